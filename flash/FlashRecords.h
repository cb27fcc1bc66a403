// The flash support's records: the flash region table, the flash-part
// description and the records built from it, and copies of the module state
// for the diagnostics interface. Layouts only; Flash.h has the functions.
#pragma once

#include "../platform/Uefi.h"

// ---------------------------------------------------------------- flash regions
#pragma pack(push, 1)
// One flash region. A table of them stands in ascending region order and
// ends with the byte FlashRegionTableEnd in the Region position.
struct FLASH_REGION_RECORD {
  UINT8 Region;      // 0 to 5
  UINT32 Base;       // byte offset in flash
  UINT32 Size;       // bytes
  UINT8 Accessible;  // 1: the host may read and write it
};
#pragma pack(pop)
static_assert(sizeof(FLASH_REGION_RECORD) == 10);
static_assert(offsetof(FLASH_REGION_RECORD, Region) == 0);
static_assert(offsetof(FLASH_REGION_RECORD, Base) == 1);
static_assert(offsetof(FLASH_REGION_RECORD, Size) == 5);
static_assert(offsetof(FLASH_REGION_RECORD, Accessible) == 9);

constexpr UINT8 FlashRegionTableEnd = 0xFF;
// Six records and the end byte.
constexpr UINTN FlashRegionTableSize = 70;

// A copy of the SPI flash support's module state.
struct SPI_FLASH_STATE {
  UINT64 SpiFlashBase;
  UINT64 SpiFlashSize;
  UINT64 SpiBar;
  UINT64 DescriptorRegion8Base;
  UINT64 DescriptorRegion8Limit;
  UINT64 BiosRegionBase;
  UINT64 BiosRegionMapped;
  VOID* SpiAccess;
  VOID* SmmSpiCompanion;
  EFI_EVENT SpiExitBootServicesEvent;
  // Addresses of the three variables registered for conversion.
  UINT64* SpiFlashBaseVariable;
  UINT64* SpiBarVariable;
  VOID** SpiAccessVariable;
  UINT8 ComponentCountCode;
  BOOLEAN SpiBootServicesEnded;
  UINT8 FlashRegionTable[FlashRegionTableSize];
};

// ---------------------------------------------------------------- flash parts
#pragma pack(push, 1)
// A part's description as the platform build keeps it, one configuration
// value per part.
struct FLASH_PART_DESCRIPTION {
  UINT8 Type;  // FlashPartType...
  UINT8 Reserved[3];
  UINT32 Id;
  UINT32 Parameter;
  UINT16 BlockSizeUnits;  // erase block size in units of 256 bytes
  UINT16 BlockCount;
};

// The description being tried, with its type data and names.
struct FLASH_PART_RECORD {
  UINT32 Length;  // 12 + the size of the description value
  VOID* TypeData;
  FLASH_PART_DESCRIPTION Description;
  UINT8 Name1[32];
  UINT8 Name2[32];
};

struct MEMORY_MAPPED_FLASH_INFO {
  UINT64 IdAddress;
  UINT64 CommandAddress1;
  UINT64 CommandAddress2;
};

struct SPI_FLASH_INFO {
  UINT8 PartBytes[12];  // byte 1: the 4 KiB erase instruction
  UINT32 Flags;         // bits 6:4: JEDEC identification bytes to read
  UINT8 ExtraBytes[4];
  UINT32 TotalSize;
  UINT32 EraseBlockSize;
  UINT32 Parameter2;
};

// The part as the flash access code uses it.
struct FLASH_DEVICE_RECORD {
  UINT32 Type;
  UINT32 Id;
  UINT32 Parameter;
  UINT8 SizeCode;
  UINT8 Name1[32];
  UINT8 Name2[32];
  UINT16 BlockSizeUnits;
  UINT16 BlockCount;
  UINT16 Reserved;  // always 0xFFFF
  UINT8 Zero[5];
  VOID* Info;  // MEMORY_MAPPED_FLASH_INFO or SPI_FLASH_INFO
};
#pragma pack(pop)

static_assert(sizeof(FLASH_PART_DESCRIPTION) == 16);
static_assert(offsetof(FLASH_PART_DESCRIPTION, Type) == 0);
static_assert(offsetof(FLASH_PART_DESCRIPTION, Id) == 4);
static_assert(offsetof(FLASH_PART_DESCRIPTION, Parameter) == 8);
static_assert(offsetof(FLASH_PART_DESCRIPTION, BlockSizeUnits) == 12);
static_assert(offsetof(FLASH_PART_DESCRIPTION, BlockCount) == 14);

static_assert(sizeof(FLASH_PART_RECORD) == 92);
static_assert(offsetof(FLASH_PART_RECORD, Length) == 0);
static_assert(offsetof(FLASH_PART_RECORD, TypeData) == 4);
static_assert(offsetof(FLASH_PART_RECORD, Description) == 12);
static_assert(offsetof(FLASH_PART_RECORD, Name1) == 28);
static_assert(offsetof(FLASH_PART_RECORD, Name2) == 60);

static_assert(sizeof(MEMORY_MAPPED_FLASH_INFO) == 24);
static_assert(offsetof(MEMORY_MAPPED_FLASH_INFO, CommandAddress1) == 8);
static_assert(offsetof(MEMORY_MAPPED_FLASH_INFO, CommandAddress2) == 16);

static_assert(sizeof(SPI_FLASH_INFO) == 32);
static_assert(offsetof(SPI_FLASH_INFO, Flags) == 12);
static_assert(offsetof(SPI_FLASH_INFO, ExtraBytes) == 16);
static_assert(offsetof(SPI_FLASH_INFO, TotalSize) == 20);
static_assert(offsetof(SPI_FLASH_INFO, EraseBlockSize) == 24);
static_assert(offsetof(SPI_FLASH_INFO, Parameter2) == 28);

static_assert(sizeof(FLASH_DEVICE_RECORD) == 96);
static_assert(offsetof(FLASH_DEVICE_RECORD, Id) == 4);
static_assert(offsetof(FLASH_DEVICE_RECORD, Parameter) == 8);
static_assert(offsetof(FLASH_DEVICE_RECORD, SizeCode) == 12);
static_assert(offsetof(FLASH_DEVICE_RECORD, Name1) == 13);
static_assert(offsetof(FLASH_DEVICE_RECORD, Name2) == 45);
static_assert(offsetof(FLASH_DEVICE_RECORD, BlockSizeUnits) == 77);
static_assert(offsetof(FLASH_DEVICE_RECORD, BlockCount) == 79);
static_assert(offsetof(FLASH_DEVICE_RECORD, Reserved) == 81);
static_assert(offsetof(FLASH_DEVICE_RECORD, Zero) == 83);
static_assert(offsetof(FLASH_DEVICE_RECORD, Info) == 88);

// Description types.
constexpr UINT8 FlashPartTypeJedecCommandSet = 0;  // memory-mapped, AA/55 unlock
constexpr UINT8 FlashPartTypeIdentifyCommand = 1;  // memory-mapped, single identify command
constexpr UINT8 FlashPartTypeNeverMatches = 2;
constexpr UINT8 FlashPartTypeSpi = 3;

// A copy of the flash-part identification's module records.
struct FLASH_PART_STATE {
  FLASH_PART_RECORD Part;
  FLASH_DEVICE_RECORD Device;
  MEMORY_MAPPED_FLASH_INFO MemoryMappedInfo;
  SPI_FLASH_INFO SpiInfo;
  FLASH_DEVICE_RECORD* CurrentFlashDevice;           // NULL before the first description was built
  FLASH_DEVICE_RECORD** CurrentFlashDeviceVariable;  // registered for conversion
};
