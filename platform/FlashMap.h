// The flash device map: the platform's table of the areas of its flash part
// (logo pictures, variable stores, firmware volumes...). The platform keeps it
// in memory and publishes its address in the configuration database; the
// driver only reads it. Little-endian and packed, as the platform writes it.
#pragma once

#include "Guids.h"

// "HFDM" in memory order.
constexpr UINT32 FlashDeviceMapSignature = 0x4D444648;

#pragma pack(push, 1)
// Header at the published address. The 8-bit sum of its 28 bytes is 0.
struct FLASH_DEVICE_MAP {
  UINT32 Signature;      // FlashDeviceMapSignature
  UINT32 EntriesEnd;     // offset from the header of the end of the entry array
  UINT32 EntriesOffset;  // offset from the header of the first entry
  UINT32 EntrySize;      // distance from one entry to the next (at least 52)
  UINT32 Reserved;       // covered by the checksum, not read otherwise
  UINT64 FlashBase;      // address to which entry offsets are relative
};

// One area. Entries may be longer (EntrySize); the bytes past these are not read.
struct FLASH_MAP_ENTRY {
  EFI_GUID AreaType;  // kind of area
  UINT8 AreaId[16];   // the area within its type: a GUID, or a type's own descriptor
  UINT64 Offset;      // start of the area relative to FlashBase
  UINT64 Size;        // length of the area in bytes
  UINT32 Attributes;  // FlashMapEntryHidden
};
#pragma pack(pop)

static_assert(sizeof(FLASH_DEVICE_MAP) == 28);
static_assert(offsetof(FLASH_DEVICE_MAP, Signature) == 0);
static_assert(offsetof(FLASH_DEVICE_MAP, EntriesEnd) == 4);
static_assert(offsetof(FLASH_DEVICE_MAP, EntriesOffset) == 8);
static_assert(offsetof(FLASH_DEVICE_MAP, EntrySize) == 12);
static_assert(offsetof(FLASH_DEVICE_MAP, Reserved) == 16);
static_assert(offsetof(FLASH_DEVICE_MAP, FlashBase) == 20);

static_assert(sizeof(FLASH_MAP_ENTRY) == 52);
static_assert(offsetof(FLASH_MAP_ENTRY, AreaType) == 0);
static_assert(offsetof(FLASH_MAP_ENTRY, AreaId) == 16);
static_assert(offsetof(FLASH_MAP_ENTRY, Offset) == 32);
static_assert(offsetof(FLASH_MAP_ENTRY, Size) == 40);
static_assert(offsetof(FLASH_MAP_ENTRY, Attributes) == 48);

constexpr UINT32 FlashDeviceMapHeaderSize = sizeof(FLASH_DEVICE_MAP);
constexpr UINT32 FlashMapEntryMinimumSize = sizeof(FLASH_MAP_ENTRY);

// Attributes bit 1: the entry is hidden from the visible-entry lookups.
constexpr UINT32 FlashMapEntryHidden = 0x2;

// Area types.
DEFINE_GUID_CONST(gLogoAreaTypeGuid, 0xDACFAB69, 0xF977, 0x4784, 0x8A, 0xD8, 0x77, 0x24, 0xA6, 0xF4, 0xB4, 0x40);
DEFINE_GUID_CONST(gVariableAreaTypeGuid, 0xD9DDACA2, 0x0816, 0x48F3, 0xAD, 0xED, 0x6B, 0x71, 0x65, 0x6B, 0x24, 0x8A);
DEFINE_GUID_CONST(gVariableStoreAreaTypeGuid, 0x773C5374, 0x81D1, 0x4D43, 0xB2, 0x93, 0xF3, 0xD7, 0x4F, 0x18, 0x1D, 0x6B);

// The AreaId of a logo area (gLogoAreaTypeGuid): where the picture goes, for
// which boards, in which format and how it ranks.
#pragma pack(push, 1)
struct LOGO_AREA_DESCRIPTOR {
  INT16 OffsetX;  // pixels, or percent of the screen width with LogoFlagPercentX
  INT16 OffsetY;  // pixels, or percent of the screen height with LogoFlagPercentY
  UINT8 Flags;    // LogoAlign* | LogoFlagPercent* | format selector
  UINT8 Disabled;
  INT8 Priority;  // higher first
  UINT8 Reserved[3];
  UINT8 BoardIds[6];  // 0x00 any board, 0xFF ends the list
};
#pragma pack(pop)
static_assert(sizeof(LOGO_AREA_DESCRIPTOR) == 16);
static_assert(offsetof(LOGO_AREA_DESCRIPTOR, OffsetY) == 2);
static_assert(offsetof(LOGO_AREA_DESCRIPTOR, Flags) == 4);
static_assert(offsetof(LOGO_AREA_DESCRIPTOR, Disabled) == 5);
static_assert(offsetof(LOGO_AREA_DESCRIPTOR, Priority) == 6);
static_assert(offsetof(LOGO_AREA_DESCRIPTOR, BoardIds) == 10);

constexpr UINT8 LogoAlignHorizontalMask = 0xC0;  // 0x00 left, 0x40 right, 0x80 centred
constexpr UINT8 LogoAlignLeft = 0x00;
constexpr UINT8 LogoAlignRight = 0x40;
constexpr UINT8 LogoAlignHCentre = 0x80;
constexpr UINT8 LogoAlignVerticalMask = 0x30;    // 0x00 top, 0x10 bottom, 0x20 centred
constexpr UINT8 LogoAlignTop = 0x00;
constexpr UINT8 LogoAlignBottom = 0x10;
constexpr UINT8 LogoAlignVCentre = 0x20;
constexpr UINT8 LogoFlagPercentX = 0x08;
constexpr UINT8 LogoFlagPercentY = 0x04;
constexpr UINT8 LogoFormatSelectorMask = 0x03;   // 0 BMP, 1 JPEG, 2 animated (first frame), 3 none
constexpr UINT8 LogoBoardAny = 0x00;
constexpr UINT8 LogoBoardListEnd = 0xFF;
