// Protocols of other firmware modules around the boot logo and the badging
// strings: the platform logo provider, the logo display policy and its
// supplied bitmap, the boot-logo protocol that keeps the logo for the
// operating system, the badging-string protocol, the badging record the
// driver publishes, and the signal-only protocols the display code installs
// or tests for. Only the members and fields the driver uses are fixed.
#pragma once

#include "GraphicsOutput.h"

// ---------------------------------------------------------------- platform logo provider
DEFINE_GUID_CONST(gPlatformLogoProtocolGuid, 0x4B11FF5B, 0x590C, 0x4BFE, 0x96, 0xA5, 0x04, 0xBC, 0x5C, 0xCA, 0x5C, 0x11);

struct PLATFORM_LOGO_PROTOCOL;
// The caller sets *Instance and *Class before its first call; the provider
// moves *Instance on. On success *Image is an encoded picture in pool memory
// that the caller frees; an error means the class has no picture there.
typedef EFI_STATUS(EFIAPI* PLATFORM_LOGO_GET_IMAGE)(PLATFORM_LOGO_PROTOCOL* This, UINT32* Instance, UINT32* Class,
                                                    UINT32* Format, VOID** Image, UINTN* ImageSize,
                                                    UINT32* Attribute, UINTN* CoordinateX, UINTN* CoordinateY);
// TRUE: the screen is to be switched to exactly Width x Height for this
// picture, and that size is the panel's native resolution. The two 64-bit
// locations are the provider's to fill; callers do not read them.
typedef BOOLEAN(EFIAPI* PLATFORM_LOGO_USE_IMAGE_RESOLUTION)(PLATFORM_LOGO_PROTOCOL* This, UINTN Reserved,
                                                            UINT32 Width, UINT32 Height, UINT64* Value1,
                                                            UINT64* Value2);
// TRUE when there is a string at Index; *String is pool memory that the
// caller frees. An X or Y of MAX_UINTN asks for automatic placement.
typedef BOOLEAN(EFIAPI* PLATFORM_LOGO_GET_BADGING_STRING)(PLATFORM_LOGO_PROTOCOL* This, UINTN Index, UINT8 Selector,
                                                          UINT8 Option, CHAR16** String, UINTN* X, UINTN* Y,
                                                          EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Foreground,
                                                          EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Background);
typedef EFI_STATUS(EFIAPI* PLATFORM_LOGO_GET_BADGING_STRING_COUNT)(PLATFORM_LOGO_PROTOCOL* This, UINTN* Count);

struct PLATFORM_LOGO_PROTOCOL {
  PLATFORM_LOGO_GET_IMAGE GetImage;
  PLATFORM_LOGO_USE_IMAGE_RESOLUTION UseImageResolution;
  PLATFORM_LOGO_GET_BADGING_STRING GetBadgingString;
  PLATFORM_LOGO_GET_BADGING_STRING_COUNT GetBadgingStringCount;
};
static_assert(offsetof(PLATFORM_LOGO_PROTOCOL, GetImage) == 0);
static_assert(offsetof(PLATFORM_LOGO_PROTOCOL, UseImageResolution) == 8);
static_assert(offsetof(PLATFORM_LOGO_PROTOCOL, GetBadgingString) == 16);
static_assert(offsetof(PLATFORM_LOGO_PROTOCOL, GetBadgingStringCount) == 24);
static_assert(sizeof(PLATFORM_LOGO_PROTOCOL) == 32);

// Picture classes of GetImage.
constexpr UINT32 LogoClassFirst = 0;     // drawn first; strings follow each
constexpr UINT32 LogoClassSecond = 1;    // drawn after every class-0 picture
constexpr UINT32 LogoClassReported = 2;  // the single picture handed to the boot-logo protocol

// ---------------------------------------------------------------- logo display policy
DEFINE_GUID_CONST(gLogoDisplayPolicyProtocolGuid, 0xC5D30C2C, 0xD1F6, 0x401B, 0xBB, 0xD3, 0x74, 0xE6, 0xDE, 0x1B, 0x4F, 0x0F);

#pragma pack(push, 1)
// A ready bitmap the policy's producer keeps; never freed by its readers.
struct SUPPLIED_LOGO {
  UINT32 Reserved;
  UINT16 Width;
  UINT16 Height;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Pixels;  // Width x Height, rows without gap
};
#pragma pack(pop)
static_assert(offsetof(SUPPLIED_LOGO, Width) == 4);
static_assert(offsetof(SUPPLIED_LOGO, Height) == 6);
static_assert(offsetof(SUPPLIED_LOGO, Pixels) == 8);
static_assert(sizeof(SUPPLIED_LOGO) == 16);

struct LOGO_DISPLAY_POLICY_PROTOCOL {
  UINT32 Reserved;
  UINT32 LogoMode;  // LogoModeHidden: no logo is shown
  UINT8 Flags;      // LOGO_POLICY_*
  UINT8 Reserved2[7];
  SUPPLIED_LOGO* SuppliedLogo;  // may be NULL
};
static_assert(offsetof(LOGO_DISPLAY_POLICY_PROTOCOL, LogoMode) == 4);
static_assert(offsetof(LOGO_DISPLAY_POLICY_PROTOCOL, Flags) == 8);
static_assert(offsetof(LOGO_DISPLAY_POLICY_PROTOCOL, SuppliedLogo) == 16);
static_assert(sizeof(LOGO_DISPLAY_POLICY_PROTOCOL) == 24);

constexpr UINT32 LogoModeHidden = 1;
constexpr UINT8 LOGO_POLICY_SHOW_SUPPLIED = 0x01;  // the ordinary display shows the supplied bitmap
constexpr UINT8 LOGO_POLICY_REPORT_LOGO = 0x04;    // the reporting path is allowed, with the supplied bitmap

// ---------------------------------------------------------------- boot logo (UEFI)
DEFINE_GUID_CONST(gEfiBootLogoProtocolGuid, 0xCDEA2BD3, 0xFC25, 0x4C1C, 0xB9, 0x7C, 0xB3, 0x11, 0x86, 0x06, 0x49, 0x90);

struct EFI_BOOT_LOGO_PROTOCOL;
// Keeps a copy of the logo; the caller frees BltBuffer right after the call.
typedef EFI_STATUS(EFIAPI* EFI_SET_BOOT_LOGO)(EFI_BOOT_LOGO_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                              UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height);
struct EFI_BOOT_LOGO_PROTOCOL {
  EFI_SET_BOOT_LOGO SetBootLogo;
};
static_assert(sizeof(EFI_BOOT_LOGO_PROTOCOL) == 8);

// ---------------------------------------------------------------- badging strings
DEFINE_GUID_CONST(gBadgingStringProtocolGuid, 0xD804FDEF, 0xD62A, 0x464A, 0x8B, 0x7D, 0xAD, 0xC6, 0x9B, 0xC1, 0x9C, 0xBB);

struct BADGING_STRING_PROTOCOL;
typedef EFI_STATUS(EFIAPI* BADGING_STRING_GET_COUNT)(BADGING_STRING_PROTOCOL* This, UINT8 Selector, UINTN* Count);
// *String is pool memory that the caller frees.
typedef EFI_STATUS(EFIAPI* BADGING_STRING_GET_ENTRY)(BADGING_STRING_PROTOCOL* This, UINTN Index, UINT8 Selector,
                                                     CHAR16** String, UINTN* X, UINTN* Y);
// Receives the string's index where the other members receive the interface.
typedef EFI_STATUS(EFIAPI* BADGING_STRING_GET_COLORS)(UINTN Index, UINT8 Selector,
                                                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Foreground,
                                                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Background);
// Final TRUE (String and the positions NULL) ends a round of placements.
typedef EFI_STATUS(EFIAPI* BADGING_STRING_PLACE_ENTRY)(BADGING_STRING_PROTOCOL* This, BOOLEAN Final, BOOLEAN Enable,
                                                       UINTN BaseRow, CHAR16* String, UINTN* X, UINTN* Y);
struct BADGING_STRING_PROTOCOL {
  VOID* Member1;  // not used by the driver
  VOID* Member2;  // not used by the driver
  BADGING_STRING_GET_COUNT GetStringCount;
  BADGING_STRING_GET_ENTRY GetStringEntry;
  BADGING_STRING_GET_COLORS GetStringColors;
  VOID* Member6;  // not used by the driver
  BADGING_STRING_PLACE_ENTRY PlaceStringEntry;
};
static_assert(offsetof(BADGING_STRING_PROTOCOL, GetStringCount) == 16);
static_assert(offsetof(BADGING_STRING_PROTOCOL, GetStringEntry) == 24);
static_assert(offsetof(BADGING_STRING_PROTOCOL, GetStringColors) == 32);
static_assert(offsetof(BADGING_STRING_PROTOCOL, PlaceStringEntry) == 48);
static_assert(sizeof(BADGING_STRING_PROTOCOL) == 56);

// The record published before the strings are drawn: the interface of
// BADGING_NOTIFY_PROTOCOL and the hook record of the hook point of the same
// GUID. A module that draws the strings itself sets Status to 1.
DEFINE_GUID_CONST(gBadgingNotifyProtocolGuid, 0x9BA004E5, 0xF300, 0x453A, 0xB3, 0xBE, 0x3B, 0x7C, 0xEB, 0x21, 0xB7, 0x74);

struct PLATFORM_LOGO_PROTOCOL;
#pragma pack(push, 1)
struct BADGING_RECORD {
  UINT32 Size;    // BadgingRecordSize
  UINT32 Status;  // 0 when published; BadgingStringsDrawn when taken over
  PLATFORM_LOGO_PROTOCOL* Logo;
  UINT8 Selector;
  UINT8 Option;
  UINT8 Reserved[6];
};
#pragma pack(pop)
static_assert(offsetof(BADGING_RECORD, Status) == 4);
static_assert(offsetof(BADGING_RECORD, Logo) == 8);
static_assert(offsetof(BADGING_RECORD, Selector) == 16);
static_assert(offsetof(BADGING_RECORD, Option) == 17);
static_assert(sizeof(BADGING_RECORD) == 24);
constexpr UINT32 BadgingRecordSize = sizeof(BADGING_RECORD);
constexpr UINT32 BadgingStringsDrawn = 1;

// ---------------------------------------------------------------- signals
// Installed anew (without an interface) after every text-mode setting.
DEFINE_GUID_CONST(gConsoleModeNotifyProtocolGuid, 0x301DC83E, 0xB533, 0x4E1F, 0x83, 0xCC, 0xF3, 0xA6, 0x19, 0x64, 0x57, 0xAA);
// Installed by the setup configuration once Setup can be relied on; only its
// presence is tested.
DEFINE_GUID_CONST(gSetupPolicyReadyProtocolGuid, 0xFE3542FE, 0xC1D3, 0x4EF8, 0x65, 0x7C, 0x80, 0x48, 0x60, 0x6F, 0xF6, 0x70);
// Vendor GUID of the Setup variable.
DEFINE_GUID_CONST(gSetupVariableGuid, 0xA04A27F4, 0xDF00, 0x4D42, 0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D);

// ---------------------------------------------------------------- firmware files
// The alternate first logo of the flash-map catalogue (a JPEG raw section).
DEFINE_GUID_CONST(gAlternateLogoFileGuid, 0x771F77D1, 0x13AF, 0x48BF, 0x25, 0x84, 0x77, 0x3D, 0x38, 0x9E, 0x33, 0xCA);
