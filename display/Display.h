// Display: the console's graphics output, graphics-mode search and
// selection, the display's preferred resolution, and the text-console mode.
// What the text, badging and boot-logo code may call.
#pragma once

#include "../platform/Console.h"
#include "../platform/GraphicsOutput.h"
#include "../platform/Logo.h"
#include "../platform/Library.h"

struct GRAPHICS_RESOLUTION {
  UINT32 Width;
  UINT32 Height;
};

// Graphics resolution that mode selection falls back to; the text-console
// mode also divides it into character cells for its own fallback.
#ifndef SETTING_FallbackResolution
#define SETTING_FallbackResolution {1024, 768}
#endif
constexpr GRAPHICS_RESOLUTION FallbackResolution = SETTING_FallbackResolution;

// UgaSupport: whether UGA Draw is consulted where the console has no
// graphics output protocol; kept in the platform library, which shares it.
#include "../platform/DisplaySettings.h"

// The resolution of last resort.
constexpr GRAPHICS_RESOLUTION LastResortResolution = {640, 480};

// Preferred resolutions, filled per query by the text-console code (from its
// defaults and the EDID) and possibly rewritten by the native-resolution
// policy.
struct PREFERRED_RESOLUTIONS {
  UINT32 GraphicsWidth;
  UINT32 GraphicsHeight;
  UINT32 ConsoleWidth;   // pixels that the text console is to fill
  UINT32 ConsoleHeight;
};
static_assert(sizeof(PREFERRED_RESOLUTIONS) == 16);
static_assert(offsetof(PREFERRED_RESOLUTIONS, ConsoleWidth) == 8);

// The graphics output on the system table's console-output handle. Cached
// after the first success; a failure is returned unchanged and not cached.
EFI_STATUS GetConsoleGraphicsOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL** GraphicsOutput);

// Resolution of Gop's current mode from its mode record; FALSE when the
// record (or an argument) is missing.
BOOLEAN CurrentModeResolution(const EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT32* Width, UINT32* Height);

// First mode of exactly Width x Height. EFI_UNSUPPORTED when none.
EFI_STATUS FindExactGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                                 UINT32* ModeNumber);

// Smallest mode at least Width x Height, first among those of the same aspect
// (each side less than gcd(Width, Height) above the request), then among all.
// EFI_NOT_FOUND when none.
EFI_STATUS FindBestGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                                UINT32* ModeNumber, UINT32* ModeWidth, UINT32* ModeHeight);

// Width x Height when a mode has exactly that size, else the best mode for
// FallbackResolution, else mode 0. ModeNumber may be NULL.
EFI_STATUS SelectGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                              UINT32* ModeWidth, UINT32* ModeHeight, UINT32* ModeNumber);

// Resolution of the first detailed timing descriptor of the EDID block.
EFI_STATUS GetEdidPreferredResolution(const EFI_EDID_DISCOVERED_PROTOCOL* EdidDiscovered, UINT32* Width,
                                      UINT32* Height);

// TRUE when the console has a graphics output whose current mode can be queried.
BOOLEAN IsGraphicsOutputReady(VOID);

// FALSE when a graphics output with a device path is in another resolution
// than the console's graphics output.
BOOLEAN AllGraphicsOutputsAgree(VOID);

// Puts GraphicsOutput into Width x Height, else FallbackResolution, else
// 640 x 480. Nothing is reported.
VOID SetGraphicsResolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height);

// ---------------------------------------------------------------- text-console mode
// Character cell of the text console, in pixels; automatically placed
// badging strings are one cell height apart.
constexpr UINT32 TextCellWidth = 8;
constexpr UINT32 TextCellHeight = 19;

// Sets the text-console mode whose character cells fill the preferred resolution.
EFI_STATUS SetConsoleModeForDisplay(VOID);
// Preferred resolutions for the graphics output on Handle: defaults, refined
// by the EDID, adjusted by the native-resolution policy. Each pair is
// optional but must be given whole.
EFI_STATUS GetPreferredResolutions(EFI_HANDLE Handle, UINT32* ConsoleWidth, UINT32* ConsoleHeight, UINT32* ModeNumber,
                                   UINT32* GraphicsWidth, UINT32* GraphicsHeight);
// Reinstalls CONSOLE_MODE_NOTIFY_PROTOCOL on a new handle. Always EFI_SUCCESS.
EFI_STATUS SignalConsoleModeChange(VOID);

// ---------------------------------------------------------------- native resolution
// Sets the console pair of Record, settles the panel's native resolution
// once Setup can be read, and applies the panel rotation.
VOID ApplyNativeResolutionPolicy(PREFERRED_RESOLUTIONS* Record);
// Size of the first class-0 logo picture the logo provider accepts as native.
EFI_STATUS ComputeNativeResolution(UINT32* Width, UINT32* Height);

// ---------------------------------------------------------------- badging strings
// Pixel row of the first automatically placed string; MAX_UINTN while unset.
extern UINTN mStringBaseRow;
// Draws String at (X, Y); MAX_UINTN in either places it automatically below
// mStringBaseRow.
EFI_STATUS DrawScreenString(UINTN X, UINTN Y, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground,
                            EFI_GRAPHICS_OUTPUT_BLT_PIXEL Background, const CHAR16* String);
// mStringBaseRow = half the screen height.
EFI_STATUS UpdateStringBaseRow(VOID);
// Publishes the badging record, then draws the strings of Logo (or of
// BADGING_STRING_PROTOCOL) unless another module took them over.
EFI_STATUS ShowBadgingStrings(PLATFORM_LOGO_PROTOCOL* Logo, UINT8 Selector, UINT8 Option);
// Replaces every installed BADGING_NOTIFY_PROTOCOL record by a new one and
// signals its hook point.
EFI_STATUS PublishBadgingRecord(PLATFORM_LOGO_PROTOCOL* Logo, UINT8 Selector, UINT8 Option);
// Ready-to-boot notification: blanks the rows the strings used.
VOID EFIAPI ClearBadgingStrings(EFI_EVENT Event, VOID* Context);
// The automatic placement's state: mStringBaseRow and the number of
// automatically placed strings since the last reset.
VOID GetBadgingPlacement(UINTN* BaseRow, UINTN* AutoStringCount);

// ---------------------------------------------------------------- console-output devices
// The device paths of every console-output device joined into one
// multi-instance path (pool, the caller frees it); NULL when there is none.
EFI_DEVICE_PATH_PROTOCOL* GetConsoleOutDevicePaths(VOID);
// TRUE when a console-output device has no graphics output.
BOOLEAN HasTextOnlyConsole(VOID);
// Writes String at the top-left corner of every text-only console.
VOID CopyStringToTextConsoles(const CHAR16* String);

// the policy's module state, for
// the diagnostics interface
struct NATIVE_RESOLUTION {
  UINT32 NativeWidth;           // 0 until the policy has settled it
  UINT32 NativeHeight;
  UINT32 DefaultConsoleWidth;   // what the policy gives every record's console pair
  UINT32 DefaultConsoleHeight;
};
static_assert(sizeof(NATIVE_RESOLUTION) == 16);
static_assert(offsetof(NATIVE_RESOLUTION, DefaultConsoleWidth) == 8);
// Copies of mNativeResolution and mNativePolicyDone; either pointer may be NULL.
VOID GetNativeResolutionState(NATIVE_RESOLUTION* Resolution, BOOLEAN* PolicyDone);
// The build setting PanelRotationSupport.
BOOLEAN NativeResolutionPanelRotationSupport(VOID);
