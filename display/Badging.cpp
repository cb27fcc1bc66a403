// Badging strings: short lines of text the platform shows with the boot
// logo, drawn on the graphics screen at their own coordinates or centred and
// stacked down from a base row that the boot-logo code sets, copied to the
// text-only consoles, announced beforehand through a record other modules
// may use to draw them themselves, and blanked again at ready to boot.
#include "Display.h"

#include "../core/HookRegistry.h"
#include "../platform/Guard.h"

// Publish BADGING_RECORD before drawing and honour its Status.
#ifndef SETTING_BadgingNotifySupport
#define SETTING_BadgingNotifySupport TRUE
#endif
constexpr BOOLEAN BadgingNotifySupport = SETTING_BadgingNotifySupport;

// Take the strings from BADGING_STRING_PROTOCOL instead of the logo provider.
#ifndef SETTING_BadgingStringProtocolSupport
#define SETTING_BadgingStringProtocolSupport FALSE
#endif
constexpr BOOLEAN BadgingStringProtocolSupport = SETTING_BadgingStringProtocolSupport;

UINTN mStringBaseRow = MAX_UINTN;

namespace {

// Automatically placed strings since the last reset.
UINTN mAutoStringCount = 0;

// Automatic strings are centred assuming this many pixels per character.
constexpr UINTN AutoStringCharWidth = TextCellWidth;
// Automatic strings are this many rows apart.
constexpr UINTN AutoStringRowHeight = TextCellHeight;
// The band blanked under strings with their own coordinates reaches this far
// below the lowest one's row.
constexpr UINTN PlacedStringBandExtra = 20;
// ClearBadgingStrings looks for placed strings between these rows.
constexpr UINTN NoPlacedStringRow = 0xFFFFFFFF;

constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL Black = {0, 0, 0, 0};

// The UGA Draw output of the console-output handle, or NULL.
EFI_UGA_DRAW_PROTOCOL* ConsoleUgaDraw(EFI_STATUS* Status) {
  VOID* Interface = nullptr;
  *Status = gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiUgaDrawProtocolGuid, &Interface);
  if (EFI_ERROR(*Status)) return nullptr;
  return static_cast<EFI_UGA_DRAW_PROTOCOL*>(Interface);
}

// The record of the first installed BADGING_NOTIFY_PROTOCOL, or NULL.
BADGING_RECORD* InstalledBadgingRecord(VOID) {
  return LocateProtocolOrNull<BADGING_RECORD>(&gBadgingNotifyProtocolGuid);
}

// Strings of BADGING_STRING_PROTOCOL, placed by that protocol.
EFI_STATUS ShowProtocolBadgingStrings(UINT8 Selector) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gBadgingStringProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  auto* Strings = static_cast<BADGING_STRING_PROTOCOL*>(Interface);

  UINTN Count = 0;
  Status = Strings->GetStringCount(Strings, Selector, &Count);
  if (EFI_ERROR(Status)) return Status;

  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16* String = nullptr;
    UINTN X = 0;
    UINTN Y = 0;
    Status = Strings->GetStringEntry(Strings, Index, Selector, &String, &X, &Y);
    if (EFI_ERROR(Status)) continue;
    PoolBuffer Owned(String);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground = Black;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Background = Black;
    Strings->GetStringColors(Index, Selector, &Foreground, &Background);
    Strings->PlaceStringEntry(Strings, FALSE, TRUE, mStringBaseRow, String, &X, &Y);
    DrawScreenString(X, Y, Foreground, Background, String);
  }
  Strings->PlaceStringEntry(Strings, TRUE, TRUE, 0, nullptr, nullptr, nullptr);
  return Status;
}

// Strings of the platform logo provider.
EFI_STATUS ShowProviderBadgingStrings(PLATFORM_LOGO_PROTOCOL* Logo, UINT8 Selector, UINT8 Option) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground = Black;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Background = Black;
  UINTN Count = 0;
  if (Logo == nullptr || EFI_ERROR(Logo->GetBadgingStringCount(Logo, &Count))) return EFI_UNSUPPORTED;

  mAutoStringCount = 0;
  EFI_STATUS Result = EFI_UNSUPPORTED;
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16* String = nullptr;
    UINTN X = 0;
    UINTN Y = 0;
    if (!Logo->GetBadgingString(Logo, Index, Selector, Option, &String, &X, &Y, &Foreground, &Background)) continue;
    PoolBuffer Owned(String);
    // A provider that answers TRUE without a string has supplied nothing to show.
    if (String != nullptr) {
      if (HasTextOnlyConsole()) CopyStringToTextConsoles(String);
      DrawScreenString(X, Y, Foreground, Background, String);
    }
    Result = EFI_SUCCESS;
  }
  return Result;
}

}  // namespace

EFI_STATUS DrawScreenString(UINTN X, UINTN Y, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground,
                            EFI_GRAPHICS_OUTPUT_BLT_PIXEL Background, const CHAR16* String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;

  UINT32 ScreenWidth = 0;
  UINT32 ScreenHeight = 0;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  if (!EFI_ERROR(GetConsoleGraphicsOutput(&Gop))) {
    if (!CurrentModeResolution(Gop, &ScreenWidth, &ScreenHeight)) return EFI_UNSUPPORTED;
  } else {
    // UGA Draw is asked here whatever UgaSupport says.
    EFI_STATUS Status;
    EFI_UGA_DRAW_PROTOCOL* Uga = ConsoleUgaDraw(&Status);
    UINT32 ColorDepth = 0;
    UINT32 RefreshRate = 0;
    if (Uga == nullptr || EFI_ERROR(Uga->GetMode(Uga, &ScreenWidth, &ScreenHeight, &ColorDepth, &RefreshRate))) {
      return EFI_UNSUPPORTED;
    }
  }

  if (X == MAX_UINTN || Y == MAX_UINTN) {
    if (mStringBaseRow == MAX_UINTN) return EFI_UNSUPPORTED;
    // Unsigned on purpose: a string wider than the screen wraps to a position
    // beyond it and is refused below.
    X = (static_cast<UINTN>(ScreenWidth) - AutoStringCharWidth * StrLen(String)) / 2;
    Y = mStringBaseRow + AutoStringRowHeight * mAutoStringCount;
    // The row is used up whether or not the string fits.
    mAutoStringCount++;
  }

  if (X > ScreenWidth || Y > ScreenHeight) return EFI_UNSUPPORTED;
  if (String[0] == 0) return EFI_SUCCESS;
  // The string is an argument, never a format: a percent sign in it is drawn.
  PrintXY(X, Y, &Foreground, &Background, u"%s", String);
  return EFI_SUCCESS;
}

EFI_STATUS UpdateStringBaseRow(VOID) {
  UINT32 ScreenWidth = 0;
  UINT32 ScreenHeight = 0;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  EFI_STATUS Status = GetConsoleGraphicsOutput(&Gop);
  if (!EFI_ERROR(Status)) {
    if (!CurrentModeResolution(Gop, &ScreenWidth, &ScreenHeight)) return EFI_UNSUPPORTED;
  } else {
    if (!UgaSupport) return Status;
    EFI_UGA_DRAW_PROTOCOL* Uga = ConsoleUgaDraw(&Status);
    if (Uga == nullptr) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
    UINT32 ColorDepth = 0;
    UINT32 RefreshRate = 0;
    Status = Uga->GetMode(Uga, &ScreenWidth, &ScreenHeight, &ColorDepth, &RefreshRate);
    if (EFI_ERROR(Status)) return Status;
  }
  mStringBaseRow = ScreenHeight / 2;
  return EFI_SUCCESS;
}

EFI_STATUS ShowBadgingStrings(PLATFORM_LOGO_PROTOCOL* Logo, UINT8 Selector, UINT8 Option) {
  if (!IsGraphicsOutputReady()) return EFI_NOT_STARTED;

  if (BadgingNotifySupport) {
    PublishBadgingRecord(Logo, Selector, Option);
    const BADGING_RECORD* Record = InstalledBadgingRecord();
    // Another module has drawn the strings.
    if (Record != nullptr && Record->Status == BadgingStringsDrawn) return EFI_SUCCESS;
  }

  if (BadgingStringProtocolSupport) return ShowProtocolBadgingStrings(Selector);
  return ShowProviderBadgingStrings(Logo, Selector, Option);
}

EFI_STATUS PublishBadgingRecord(PLATFORM_LOGO_PROTOCOL* Logo, UINT8 Selector, UINT8 Option) {
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gBadgingNotifyProtocolGuid, nullptr, &HandleCount, &Handles))) {
    PoolBuffer HandleBuffer(Handles);
    for (UINTN Index = 0; Index < HandleCount; Index++) {
      VOID* Old = nullptr;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gBadgingNotifyProtocolGuid, &Old))) continue;
      // A record that stays installed stays allocated: others may still read it.
      if (EFI_ERROR(gBS->UninstallProtocolInterface(Handles[Index], &gBadgingNotifyProtocolGuid, Old))) continue;
      FreePool(Old);
    }
  }

  auto* Record = static_cast<BADGING_RECORD*>(AllocateZeroPool(sizeof(BADGING_RECORD)));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  Record->Size = BadgingRecordSize;
  Record->Status = 0;
  Record->Logo = Logo;
  Record->Selector = Selector;
  Record->Option = Option;

  // Protocol-notify registrations of other modules fire here.
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Installed = gBS->InstallProtocolInterface(&Handle, &gBadgingNotifyProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, Record);
  // Hooks may draw the strings themselves and say so in Status.
  SignalHookPoint(&gBadgingNotifyProtocolGuid, reinterpret_cast<HOOK_RECORD*>(Record));
  // A record nobody could install would never be found again, so it is not kept.
  if (EFI_ERROR(Installed)) FreePool(Record);
  return EFI_SUCCESS;
}

VOID GetBadgingPlacement(UINTN* BaseRow, UINTN* AutoStringCount) {
  if (BaseRow != nullptr) *BaseRow = mStringBaseRow;
  if (AutoStringCount != nullptr) *AutoStringCount = mAutoStringCount;
}

VOID EFIAPI ClearBadgingStrings(EFI_EVENT Event, VOID*) {
  gBS->CloseEvent(Event);

  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gPlatformLogoProtocolGuid, nullptr, &Interface)) || Interface == nullptr) return;
  auto* Logo = static_cast<PLATFORM_LOGO_PROTOCOL*>(Interface);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  if (EFI_ERROR(GetConsoleGraphicsOutput(&Gop))) return;

  UINTN Count = 0;
  if (EFI_ERROR(Logo->GetBadgingStringCount(Logo, &Count)) || Count == 0) return;

  // The strings are asked for with selector 0 and option 0, whatever was
  // used when they were drawn.
  UINTN Top = NoPlacedStringRow;
  UINTN Bottom = 0;
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16* String = nullptr;
    UINTN X = 0;
    UINTN Y = 0;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground = Black;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Background = Black;
    if (!Logo->GetBadgingString(Logo, Index, 0, 0, &String, &X, &Y, &Foreground, &Background)) continue;
    Found = TRUE;
    FreePool(String);
    if (X != MAX_UINTN && Y != MAX_UINTN) {
      if (Y < Top) Top = Y;
      if (Y > Bottom) Bottom = Y;
    }
  }
  if (!Found) return;

  UINT32 ScreenWidth = 0;
  UINT32 ScreenHeight = 0;
  if (!CurrentModeResolution(Gop, &ScreenWidth, &ScreenHeight)) return;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Fill = Black;
  // A band that does not fit on the screen is refused by Blt and stays drawn.
  if (Top != NoPlacedStringRow) {
    Gop->Blt(Gop, &Fill, EfiBltVideoFill, 0, 0, 0, Top, ScreenWidth, Bottom - Top + PlacedStringBandExtra, 0);
  }
  if (mAutoStringCount != 0 && mStringBaseRow != MAX_UINTN) {
    Gop->Blt(Gop, &Fill, EfiBltVideoFill, 0, 0, 0, mStringBaseRow, ScreenWidth,
             AutoStringRowHeight * mAutoStringCount, 0);
    mAutoStringCount = 0;
    mStringBaseRow = MAX_UINTN;
  }
}
