// PLATFORM_SERVICES_PROTOCOL: the driver's one public interface, and the
// private record that carries it.
#pragma once

#include "../platform/GraphicsOutput.h"
#include "../platform/Protocols.h"

// Lays out a driver's binary interface: a table of function pointers published under one GUID, and
// the private record that embeds it. A caller reaches each service through its slot and passes the
// table back as This, so an implementation can get from the table to the record around it. Callers
// are built separately and find a service by its offset alone, so the order and width of the
// members are the contract. The assertions stop the build when the checked offsets or sizes move.
DEFINE_GUID_CONST(gPlatformServicesProtocolGuid, 0xBD99C1DA, 0x24D9, 0x4C8D, 0x94, 0x78, 0xE6, 0x8C, 0x50, 0xD8, 0x39, 0xE1);

constexpr UINT32 PlatformServicesRevision = 2;

// Declared ahead because the function types below take a pointer to the table, while the table
// itself is made of those types.
struct PLATFORM_SERVICES_PROTOCOL;

#pragma pack(push, 1)
// What GetBoardTable hands out: 22 bytes per entry, packed.
struct BOARD_TABLE_ENTRY {
  UINT32 Field0;
  UINT32 Field1;
  UINT32 Field2;
  UINT8 Field3;
  UINT8 Field4;
  // Packing leaves this field off its natural alignment: it starts at 14, where default alignment
  // would put it at 16 and grow the entry to 24 bytes. In an array, entry 1 starts at byte 22 and
  // its Field5 at 36. Read it through the struct, not through a plain UINT64 pointer.
  UINT64 Field5;
};
#pragma pack(pop)
static_assert(sizeof(BOARD_TABLE_ENTRY) == 22);
static_assert(offsetof(BOARD_TABLE_ENTRY, Field3) == 12);
static_assert(offsetof(BOARD_TABLE_ENTRY, Field4) == 13);
static_assert(offsetof(BOARD_TABLE_ENTRY, Field5) == 14);

// Source records in the configuration database: 6 bytes each, ended by six zero bytes.
constexpr UINTN BoardTableRecordSize = 6;

typedef EFI_STATUS(EFIAPI* PS_GET_RAW_FILE_FROM_FV)(PLATFORM_SERVICES_PROTOCOL* This, const EFI_GUID* FileGuid,
                                                    VOID** Buffer, UINTN* Size);
typedef EFI_STATUS(EFIAPI* PS_SHOW_BOOT_LOGO)(PLATFORM_SERVICES_PROTOCOL* This, VOID* LogoFile);
typedef EFI_STATUS(EFIAPI* PS_SET_CONSOLE_MODE_FOR_DISPLAY)(PLATFORM_SERVICES_PROTOCOL* This);
// Reports nothing: the caller cannot tell which resolution was set.
typedef VOID(EFIAPI* PS_SET_GRAPHICS_RESOLUTION)(PLATFORM_SERVICES_PROTOCOL* This,
                                                 EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width,
                                                 UINT32 Height);
typedef UINT8(EFIAPI* PS_CMOS_READ8)(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index);
// Both ports are 8 bits wide, so only I/O ports 0 to 0xFF can be named; 0xCF8 would be cut to
// 0xF8. The result is the bare byte, with no status to report a failure.
typedef UINT8(EFIAPI* PS_INDEXED_IO_READ8)(PLATFORM_SERVICES_PROTOCOL* This, UINT8 IndexPort, UINT8 DataPort,
                                           UINT8 Index);
typedef VOID(EFIAPI* PS_CMOS_WRITE8)(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index, UINT8 Value);
// Four UINT8 arguments stand side by side, so the compiler accepts them in a wrong order without
// complaint: ports first, then index, then value.
typedef VOID(EFIAPI* PS_INDEXED_IO_WRITE8)(PLATFORM_SERVICES_PROTOCOL* This, UINT8 IndexPort, UINT8 DataPort,
                                           UINT8 Index, UINT8 Value);
typedef UINT16(EFIAPI* PS_CMOS_READ16)(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index);
typedef VOID(EFIAPI* PS_CMOS_WRITE16)(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index, UINT16 Value);
typedef EFI_STATUS(EFIAPI* PS_GET_BOARD_TABLE)(PLATFORM_SERVICES_PROTOCOL* This, BOARD_TABLE_ENTRY** Table,
                                               UINTN* Count);
typedef EFI_STATUS(EFIAPI* PS_NO_OP)(PLATFORM_SERVICES_PROTOCOL* This, ...);
typedef UINT64(EFIAPI* PS_READ_TIME_STAMP)(PLATFORM_SERVICES_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* PS_RELAY_MODE1)(PLATFORM_SERVICES_PROTOCOL* This, UINTN Arg1, UINTN Arg2, UINTN Arg3);
// Arguments after Arg2 are not converted to UINTN by the prototype. A plain 0 travels as a 32-bit
// int, so a pointer-sized value needs a cast at the call.
typedef EFI_STATUS(EFIAPI* PS_RELAY_VAR_ARGS)(PLATFORM_SERVICES_PROTOCOL* This, UINTN Arg1, UINTN Arg2, ...);
typedef EFI_STATUS(EFIAPI* PS_RELAY_MODE2)(PLATFORM_SERVICES_PROTOCOL* This, UINTN Arg1, UINTN Arg2);

struct PLATFORM_SERVICES_PROTOCOL {
  UINT32 Revision;
  UINT32 Reserved;
  PS_GET_RAW_FILE_FROM_FV GetRawFileFromFv;                 // slot 0
  PS_SHOW_BOOT_LOGO ShowBootLogo;                           // slot 1
  PS_SET_CONSOLE_MODE_FOR_DISPLAY SetConsoleModeForDisplay;  // slot 2
  PS_SET_GRAPHICS_RESOLUTION SetGraphicsResolution;         // slot 3
  PS_CMOS_READ8 CmosRead8;                                  // slot 4
  PS_INDEXED_IO_READ8 IndexedIoRead8;                       // slot 5
  PS_CMOS_WRITE8 CmosWrite8;                                // slot 6
  PS_INDEXED_IO_WRITE8 IndexedIoWrite8;                     // slot 7
  PS_CMOS_READ16 CmosRead16;                                // slot 8
  PS_CMOS_WRITE16 CmosWrite16;                              // slot 9
  // Keeps its place although empty: removing it would move GetBoardTable from offset 96 to 88 and
  // shift every later slot with it.
  VOID* Slot10;                                             // slot 10, always NULL
  PS_GET_BOARD_TABLE GetBoardTable;                         // slot 11
  PS_NO_OP NoOp12;                                          // slot 12
  PS_NO_OP NoOp13;                                          // slot 13
  PS_READ_TIME_STAMP ReadTimeStamp;                         // slot 14
  PS_NO_OP NoOp15;                                          // slot 15
  PS_NO_OP NoOp16;                                          // slot 16
  PS_RELAY_MODE1 RelayMode1;                                // slot 17
  PS_RELAY_VAR_ARGS RelayVarArgs;                           // slot 18
  PS_RELAY_MODE2 RelayMode2;                                // slot 19
  PS_NO_OP NoOp20;                                          // slot 20
  VOID* Trailing[4];                                        // always NULL
};
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, GetRawFileFromFv) == 8);
// Slot n lies at 8 + n * 8, here 40. The factor assumes 8-byte pointers, so a 32-bit build fails
// at this line.
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, CmosRead8) == 8 + 4 * 8);
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, Slot10) == 8 + 10 * 8);
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, ReadTimeStamp) == 8 + 14 * 8);
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, RelayMode1) == 8 + 17 * 8);
static_assert(offsetof(PLATFORM_SERVICES_PROTOCOL, NoOp20) == 8 + 20 * 8);
static_assert(sizeof(PLATFORM_SERVICES_PROTOCOL) == 8 + 25 * 8);

// "OFCD" in memory order, zero-extended to pointer size.
constexpr UINTN PlatformServicesSignature = 0x4443464FULL;

struct PLATFORM_SERVICES_PRIVATE {
  UINTN Signature;
  EFI_HANDLE Handle;
  VOID* Reserved;
  // Held by value, not by pointer, so the record's address is the protocol's address minus 24.
  // This works only for a table that lives inside such a record, not for a copy of it.
  PLATFORM_SERVICES_PROTOCOL Protocol;
};
static_assert(offsetof(PLATFORM_SERVICES_PRIVATE, Handle) == 8);
static_assert(offsetof(PLATFORM_SERVICES_PRIVATE, Protocol) == 24);

EFI_STATUS EFIAPI PlatformServicesEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
