// The text-console mode for the display: SetConsoleModeForDisplay puts the
// console into the text mode whose 8 x 19 character cells fill the preferred
// resolution (from the build's defaults, the EDID and the native-resolution
// policy), falls back to the cells of FallbackResolution and then to mode 0,
// and tells other modules of the change by installing
// CONSOLE_MODE_NOTIFY_PROTOCOL anew.
#include "Display.h"

#include "../platform/Guard.h"

// The preferred resolutions every query starts from: graphics pair, then
// console pair.
#ifndef SETTING_DefaultResolutions
#define SETTING_DefaultResolutions {800, 600, 800, 600}
#endif
constexpr PREFERRED_RESOLUTIONS DefaultResolutions = SETTING_DefaultResolutions;

namespace {

// Text modes 0 and 1 are the console's standard ones; the search for the
// preferred size starts above them.
constexpr INT32 FirstPreferredTextMode = 2;

// The fallback text mode: FallbackResolution divided into cells (128 x 40).
constexpr UINTN FallbackColumns = FallbackResolution.Width / TextCellWidth;
constexpr UINTN FallbackRows = FallbackResolution.Height / TextCellHeight;

// First text mode from FirstMode on of Columns x Rows; a mode whose query
// fails does not match. FALSE when there is none.
BOOLEAN FindTextMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut, INT32 FirstMode, UINTN Columns, UINTN Rows,
                     UINTN* ModeNumber) {
  for (INT32 Mode = FirstMode; Mode < ConOut->Mode->MaxMode; ++Mode) {
    UINTN ModeColumns = 0;
    UINTN ModeRows = 0;
    if (EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(Mode), &ModeColumns, &ModeRows))) continue;
    if (ModeColumns == Columns && ModeRows == Rows) {
      *ModeNumber = static_cast<UINTN>(Mode);
      return TRUE;
    }
  }
  return FALSE;
}

// Steps 4 and 5 of SetConsoleModeForDisplay: the text mode of the preferred
// Width x Height when Status is a success, else (or when setting it failed)
// the fallback mode, else mode 0. Returns the final status.
EFI_STATUS SetTextModeForResolution(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut, EFI_STATUS Status, UINT32 Width,
                                    UINT32 Height) {
  UINTN Mode = 0;
  if (!EFI_ERROR(Status)) {
    if (FindTextMode(ConOut, FirstPreferredTextMode, Width / TextCellWidth, Height / TextCellHeight, &Mode)) {
      Status = ConOut->SetMode(ConOut, Mode);
    } else {
      ConOut->SetMode(ConOut, 0);
    }
  }
  if (EFI_ERROR(Status)) {
    if (FindTextMode(ConOut, 0, FallbackColumns, FallbackRows, &Mode)) Status = ConOut->SetMode(ConOut, Mode);
    if (EFI_ERROR(Status)) ConOut->SetMode(ConOut, 0);
  }
  return Status;
}

BOOLEAN HasGraphicsOrUga() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  if (!EFI_ERROR(GetConsoleGraphicsOutput(&Gop))) return TRUE;
  VOID* Uga = nullptr;
  return EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiUgaDrawProtocolGuid, &Uga)) ? FALSE : TRUE;
}

}  // namespace

EFI_STATUS GetPreferredResolutions(EFI_HANDLE Handle, UINT32* ConsoleWidth, UINT32* ConsoleHeight, UINT32* ModeNumber,
                                   UINT32* GraphicsWidth, UINT32* GraphicsHeight) {
  if (Handle == nullptr || (ConsoleWidth == nullptr) != (ConsoleHeight == nullptr) ||
      (GraphicsWidth == nullptr) != (GraphicsHeight == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiGraphicsOutputProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Status;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(Interface);

  PoolBuffer Copy(AllocateCopyPool(sizeof(PREFERRED_RESOLUTIONS), &DefaultResolutions));
  if (!Copy) return EFI_OUT_OF_RESOURCES;
  PREFERRED_RESOLUTIONS* Record = Copy.As<PREFERRED_RESOLUTIONS>();

  // The EDID's preferred resolution, as the nearest mode the output has.
  VOID* Edid = nullptr;
  UINT32 EdidWidth = 0;
  UINT32 EdidHeight = 0;
  UINT32 Mode = 0;
  UINT32 ModeWidth = 0;
  UINT32 ModeHeight = 0;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiEdidDiscoveredProtocolGuid, &Edid)) &&
      !EFI_ERROR(GetEdidPreferredResolution(static_cast<EFI_EDID_DISCOVERED_PROTOCOL*>(Edid), &EdidWidth,
                                            &EdidHeight)) &&
      !EFI_ERROR(FindBestGraphicsMode(Gop, EdidWidth, EdidHeight, &Mode, &ModeWidth, &ModeHeight))) {
    Record->GraphicsWidth = ModeWidth;
    Record->GraphicsHeight = ModeHeight;
  }

  ApplyNativeResolutionPolicy(Record);

  if (GraphicsWidth != nullptr) {
    Status = SelectGraphicsMode(Gop, Record->GraphicsWidth, Record->GraphicsHeight, GraphicsWidth, GraphicsHeight,
                                ModeNumber);
    if (EFI_ERROR(Status)) return Status;
  }
  if (ConsoleWidth != nullptr) {
    return SelectGraphicsMode(Gop, Record->ConsoleWidth, Record->ConsoleHeight, ConsoleWidth, ConsoleHeight, nullptr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetConsoleModeForDisplay(VOID) {
  // Other modules hear of the change on every path out, failures included.
  auto Signal = MakeScopeGuard([] { SignalConsoleModeChange(); });

  if (!HasGraphicsOrUga()) return EFI_UNSUPPORTED;

  VOID* Interface = nullptr;
  EFI_CONSOLE_CONTROL_PROTOCOL* ConsoleControl = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiConsoleControlProtocolGuid, nullptr, &Interface)) && Interface != nullptr) {
    ConsoleControl = static_cast<EFI_CONSOLE_CONTROL_PROTOCOL*>(Interface);
    ConsoleControl->SetMode(ConsoleControl, EfiConsoleControlScreenText);
  }

  UINT32 Width = 0;
  UINT32 Height = 0;
  EFI_STATUS Status = GetPreferredResolutions(gST->ConsoleOutHandle, &Width, &Height, nullptr, nullptr, nullptr);

  // Without a text console there is no mode to set: that is no success.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut = gST->ConOut;
  if (ConOut == nullptr || ConOut->Mode == nullptr) return EFI_UNSUPPORTED;

  Status = SetTextModeForResolution(ConOut, Status, Width, Height);
  if (ConsoleControl == nullptr) ConOut->ClearScreen(ConOut);
  ConOut->EnableCursor(ConOut, TRUE);
  return Status;
}

EFI_STATUS SignalConsoleModeChange(VOID) {
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gConsoleModeNotifyProtocolGuid, nullptr, &HandleCount,
                                         &Handles))) {
    PoolBuffer HandleBuffer(Handles);
    for (UINTN Index = 0; Index < HandleCount; ++Index) {
      VOID* Interface = nullptr;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gConsoleModeNotifyProtocolGuid, &Interface))) continue;
      gBS->UninstallProtocolInterface(Handles[Index], &gConsoleModeNotifyProtocolGuid, Interface);
    }
  }
  EFI_HANDLE Handle = nullptr;
  gBS->InstallProtocolInterface(&Handle, &gConsoleModeNotifyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  return EFI_SUCCESS;
}
