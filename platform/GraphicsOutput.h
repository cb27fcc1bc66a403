// Display protocols as UEFI fixes them: the graphics output
// protocol with its mode records and block transfer, the older UGA Draw
// protocol, the EDID protocols, the presence-only legacy BIOS protocol, and
// the device-path nodes that name a display output. Shared by the driver
// and the simulator.
#pragma once

#include "Guids.h"

// ---------------------------------------------------------------- graphics output
DEFINE_GUID_CONST(gEfiGraphicsOutputProtocolGuid, 0x9042A9DE, 0x23DC, 0x4A38, 0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A);

struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  PixelBltOnly,
  PixelFormatMax
};
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;  // modes 0 .. MaxMode - 1
  UINT32 Mode;     // the current mode
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Red) == 2);

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  EfiBltVideoFill,
  EfiBltVideoToBltBuffer,
  EfiBltBufferToVideo,
  EfiBltVideoToVideo,
  EfiGraphicsOutputBltOperationMax
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_OPERATION) == 4);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// Info is pool memory that the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                                   UINT32 ModeNumber, UINTN* SizeOfInfo,
                                                                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                                 UINT32 ModeNumber);
// Delta is the bytes per row of BltBuffer; 0 means Width pixels.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                            EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                                            UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                                            UINTN DestinationY, UINTN Width, UINTN Height,
                                                            UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32);

// ---------------------------------------------------------------- UGA Draw
DEFINE_GUID_CONST(gEfiUgaDrawProtocolGuid, 0x982C298B, 0xF4FA, 0x41CB, 0xB8, 0x38, 0x77, 0xAA, 0x68, 0x8F, 0xB8, 0x39);

struct EFI_UGA_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_UGA_PIXEL) == 4);

enum EFI_UGA_BLT_OPERATION : UINT32 {
  EfiUgaVideoFill,
  EfiUgaVideoToBltBuffer,
  EfiUgaBltBufferToVideo,
  EfiUgaVideoToVideo,
  EfiUgaBltMax
};
static_assert(sizeof(EFI_UGA_BLT_OPERATION) == 4);

struct EFI_UGA_DRAW_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_UGA_DRAW_PROTOCOL_GET_MODE)(EFI_UGA_DRAW_PROTOCOL* This, UINT32* HorizontalResolution,
                                                          UINT32* VerticalResolution, UINT32* ColorDepth,
                                                          UINT32* RefreshRate);
typedef EFI_STATUS(EFIAPI* EFI_UGA_DRAW_PROTOCOL_SET_MODE)(EFI_UGA_DRAW_PROTOCOL* This, UINT32 HorizontalResolution,
                                                          UINT32 VerticalResolution, UINT32 ColorDepth,
                                                          UINT32 RefreshRate);
typedef EFI_STATUS(EFIAPI* EFI_UGA_DRAW_PROTOCOL_BLT)(EFI_UGA_DRAW_PROTOCOL* This, EFI_UGA_PIXEL* BltBuffer,
                                                     EFI_UGA_BLT_OPERATION BltOperation, UINTN SourceX,
                                                     UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                                                     UINTN Width, UINTN Height, UINTN Delta);

struct EFI_UGA_DRAW_PROTOCOL {
  EFI_UGA_DRAW_PROTOCOL_GET_MODE GetMode;
  EFI_UGA_DRAW_PROTOCOL_SET_MODE SetMode;
  EFI_UGA_DRAW_PROTOCOL_BLT Blt;
};
static_assert(offsetof(EFI_UGA_DRAW_PROTOCOL, SetMode) == 8);
static_assert(offsetof(EFI_UGA_DRAW_PROTOCOL, Blt) == 16);
static_assert(sizeof(EFI_UGA_DRAW_PROTOCOL) == 24);

// ---------------------------------------------------------------- EDID
// The EDID read from the display (discovered) and the one in use after any
// override (active); both carry the block's size and a pointer to it.
DEFINE_GUID_CONST(gEfiEdidDiscoveredProtocolGuid, 0x1C0C34F6, 0xD380, 0x41FA, 0xA0, 0x49, 0x8A, 0xD0, 0x6C, 0x1A, 0x66, 0xAA);
DEFINE_GUID_CONST(gEfiEdidActiveProtocolGuid, 0xBD8C1056, 0x9F36, 0x44EC, 0x92, 0xA8, 0xA6, 0x33, 0x7F, 0x81, 0x79, 0x86);

struct EFI_EDID_DISCOVERED_PROTOCOL {
  UINT32 SizeOfEdid;
  UINT8* Edid;
};
static_assert(offsetof(EFI_EDID_DISCOVERED_PROTOCOL, Edid) == 8);
static_assert(sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);

struct EFI_EDID_ACTIVE_PROTOCOL {
  UINT32 SizeOfEdid;
  UINT8* Edid;
};
static_assert(offsetof(EFI_EDID_ACTIVE_PROTOCOL, Edid) == 8);
static_assert(sizeof(EFI_EDID_ACTIVE_PROTOCOL) == 16);

// VESA E-EDID base block: 128 bytes; the first 18-byte detailed timing
// descriptor, the preferred timing, begins at byte 54.
constexpr UINTN EdidBlockSize = 128;
constexpr UINTN EdidFirstDetailedTiming = 0x36;
constexpr UINTN EdidDetailedTimingSize = 18;

// ---------------------------------------------------------------- legacy BIOS
// Present when the platform carries a compatibility BIOS. The driver only
// tests whether it is installed and calls none of its services, so the
// members are listed by name only.
DEFINE_GUID_CONST(gEfiLegacyBiosProtocolGuid, 0xDB9A1E3D, 0x45CB, 0x4ABB, 0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D);

struct EFI_LEGACY_BIOS_PROTOCOL {
  VOID* Int86;
  VOID* FarCall86;
  VOID* CheckPciRom;
  VOID* InstallPciRom;
  VOID* LegacyBoot;
  VOID* UpdateKeyboardLedStatus;
  VOID* GetBbsInfo;
  VOID* ShadowAllLegacyOproms;
  VOID* PrepareToBootEfi;
  VOID* GetLegacyRegion;
  VOID* CopyLegacyRegion;
  VOID* BootUnconventionalDevice;
};
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 12 * 8);

// ---------------------------------------------------------------- device-path nodes of a display output
#pragma pack(push, 1)
// ACPI device by its _HID and _UID (the host bridge: PNP0A03).
struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);
static_assert(offsetof(ACPI_HID_DEVICE_PATH, HID) == 4);

// PCI device and function under the bridge before it.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(offsetof(PCI_DEVICE_PATH, Function) == 4);

// A display output of the graphics controller, by its ACPI _ADR.
struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
};
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);
static_assert(offsetof(ACPI_ADR_DEVICE_PATH, ADR) == 4);
#pragma pack(pop)

// EISA-compressed _HID: "PNP" in the low half, the product number above.
constexpr UINT32 EisaPnpId(UINT32 Product) { return (Product << 16) | 0x41D0; }

// ACPI _ADR of a display output (ACPI 3.0 scheme): bit 31 set, bit 16 (the
// firmware can detect the display) set, the output's type in bits 8-11 and
// its index in bits 0-3.
constexpr UINT32 AcpiDisplayAdr(UINT32 Type, UINT32 Index) { return 0x80010000U | (Type << 8) | (Index & 0xF); }
constexpr UINT32 AcpiDisplayTypeOther = 0;
constexpr UINT32 AcpiDisplayTypeVga = 1;
constexpr UINT32 AcpiDisplayTypeTvComposite = 2;
constexpr UINT32 AcpiDisplayTypeExternalDigital = 3;
constexpr UINT32 AcpiDisplayTypeInternalDigital = 4;
