// The boot pictures other than the provider's picture loop: the flash-map
// logo catalogue, its composite, the provider's reported picture and the
// policy's supplied bitmap, each as one finished picture with its position.
#pragma once

#include "../display/Display.h"
#include "../platform/GraphicsOutput.h"
#include "../platform/Library.h"
#include "../platform/Logo.h"

// Non-zero: pictures come from PLATFORM_LOGO_PROTOCOL; 0: from the logo
// areas of the flash device map.
#ifndef SETTING_UsePlatformLogoProtocol
#define SETTING_UsePlatformLogoProtocol 1
#endif
constexpr UINT8 UsePlatformLogoProtocol = SETTING_UsePlatformLogoProtocol;

// One logo of the catalogue. Bitmap is pool owned by the entry.
struct LOGO_ENTRY {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bitmap;
  UINTN Width;
  UINTN Height;
  INTN PositionX;  // screen position of the top-left pixel
  INTN PositionY;
  INT8 Priority;
};

// ---------------------------------------------------------------- catalogue
// The flash-map logos for this board, decoded and placed, in non-increasing
// priority (equal priorities in the order added). The caller frees every
// Bitmap and the array.
EFI_STATUS BuildLogoCatalogue(LOGO_ENTRY** List, UINTN* Count);
// Decodes Image, places it and inserts it after every entry of equal or
// higher priority.
EFI_STATUS AddLogoToCatalogue(const VOID* Image, UINTN ImageSize, INT16 OffsetX, INT16 OffsetY, UINT8 HorizontalAlign,
                              UINT8 VerticalAlign, UINT8 FormatSelector, INT8 Priority, LOGO_ENTRY** List,
                              UINTN* Count);
// Aligns a Width x Height picture on the console's screen and adds the offsets
// (64-bit wrapping arithmetic).
EFI_STATUS ComputeLogoPosition(UINTN Width, UINTN Height, INT16 OffsetX, INT16 OffsetY, UINT8 HorizontalAlign,
                               UINT8 VerticalAlign, INTN* PositionX, INTN* PositionY);

// ---------------------------------------------------------------- composition
// The picture of the logo-reporting path: the policy's supplied bitmap when
// the policy asks for it, else GetStandardLogoImage.
EFI_STATUS GetBootLogoImage(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY, UINTN* Width,
                            UINTN* Height);
// The provider's class-2 picture, decoded and centred, or the catalogue's
// composite. EFI_UNSUPPORTED when it would start off the screen.
EFI_STATUS GetStandardLogoImage(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY,
                                UINTN* Width, UINTN* Height);
// A centred pool copy of a supplied bitmap.
EFI_STATUS GetSuppliedLogoImage(const SUPPLIED_LOGO* Supplied, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap,
                                INTN* PositionX, INTN* PositionY, UINTN* Width, UINTN* Height);
// The catalogue merged into one bitmap over the screen contents below it.
EFI_STATUS ComposeLogoCatalogue(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY,
                                UINTN* Width, UINTN* Height);
// The provider's class-2 picture, still encoded (pool, the caller frees it).
EFI_STATUS GetPlatformLogoImage(VOID** Image, UINTN* ImageSize, UINT32* Format);
// ComputeCenteredPosition on the console's current screen.
EFI_STATUS CenterOnScreen(UINTN Width, UINTN Height, INTN* PositionX, INTN* PositionY);
// Horizontally centred, the middle row on the line at 500 per mille of the
// height; unsigned 64-bit arithmetic. Does nothing when an output is NULL.
VOID ComputeCenteredPosition(UINTN ScreenWidth, UINTN ScreenHeight, UINTN Width, UINTN Height, INTN* PositionX,
                             INTN* PositionY);

// The screen size of Gop's current mode, widened; FALSE when the output
// carries no mode information.
inline BOOLEAN CurrentScreenSize(const EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINTN* Width, UINTN* Height) {
  UINT32 ModeWidth = 0;
  UINT32 ModeHeight = 0;
  if (!CurrentModeResolution(Gop, &ModeWidth, &ModeHeight)) return FALSE;
  *Width = ModeWidth;
  *Height = ModeHeight;
  return TRUE;
}
