// SPI_ACCESS_PROTOCOL and its SMM twin, published by the platform's SPI
// driver, through which the flash part's identification and SFDP area are
// read. Only the fifth and sixth pointer-sized members are called; both take
// the interface pointer first. The SMM protocol of the same driver that the
// flash support looks up inside SMM is named here too.
#pragma once

#include "Guids.h"

DEFINE_GUID_CONST(gSpiAccessProtocolGuid, 0x00C7D289, 0x1347, 0x4DE0, 0xBF, 0x42, 0x0E, 0x26, 0x9D, 0x0E, 0xF3, 0x4A);
DEFINE_GUID_CONST(gSmmSpiAccessProtocolGuid, 0x56521F06, 0x0A62, 0x4822, 0x99, 0x63, 0xDF, 0x01, 0x9D, 0x72, 0xC7, 0xE1);
DEFINE_GUID_CONST(gSmmSpiCompanionProtocolGuid, 0x17565311, 0x4B71, 0x4340, 0x88, 0xAA, 0xDC, 0x9F, 0x44, 0x22, 0xE5, 0x3A);

struct SPI_ACCESS_PROTOCOL;

// Reads ByteCount bytes of the SFDP area of flash component ComponentNumber,
// starting at Address, into Buffer.
typedef EFI_STATUS(EFIAPI* SPI_ACCESS_READ_SFDP)(SPI_ACCESS_PROTOCOL* This, UINT8 ComponentNumber, UINT32 Address,
                                                 UINT32 ByteCount, UINT8* Buffer);
// Reads the first ByteCount bytes the part answers to its JEDEC
// identification command, in the order it sends them.
typedef EFI_STATUS(EFIAPI* SPI_ACCESS_READ_JEDEC_ID)(SPI_ACCESS_PROTOCOL* This, UINT8 ComponentNumber,
                                                     UINT32 ByteCount, UINT8* Buffer);

struct SPI_ACCESS_PROTOCOL {
  VOID* Members[4];  // the SPI driver's own; not used by this driver
  SPI_ACCESS_READ_SFDP ReadSfdp;
  SPI_ACCESS_READ_JEDEC_ID ReadJedecId;
};
static_assert(offsetof(SPI_ACCESS_PROTOCOL, ReadSfdp) == 32);
static_assert(offsetof(SPI_ACCESS_PROTOCOL, ReadJedecId) == 40);
static_assert(sizeof(SPI_ACCESS_PROTOCOL) == 48);
