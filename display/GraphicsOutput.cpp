// The console's graphics output, graphics-mode search and selection, the
// EDID's preferred resolution, and SetGraphicsResolution with its fallbacks.
//
// Every QueryMode answer is pool memory that belongs to us: it is read
// through QueryModeResolution, which frees it before returning whatever the
// outcome, so no search can leak one.
#include "Display.h"

#include "../platform/ByteReader.h"
#include "../platform/Guard.h"
#include "../platform/HwAccess.h"

namespace {

// The console's graphics output, set by the first successful lookup and kept.
EFI_GRAPHICS_OUTPUT_PROTOCOL* mConsoleGraphicsOutput = nullptr;

// BIOS data area bytes compared before a mode is set again: the current
// video mode, and the byte it is checked against.
constexpr UINTN BdaCurrentVideoMode = 0x449;
constexpr UINTN BdaVideoModeCheck = 0x4A3;

// Smallest answer that holds both resolution fields.
constexpr UINTN ModeInfoResolutionEnd =
    offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) + sizeof(UINT32);

// Detailed-timing bytes the preferred resolution is built from.
constexpr UINTN EdidHorizontalActiveLow = EdidFirstDetailedTiming + 2;   // 0x38
constexpr UINTN EdidHorizontalActiveHigh = EdidFirstDetailedTiming + 4;  // 0x3A, upper four bits
constexpr UINTN EdidVerticalActiveLow = EdidFirstDetailedTiming + 5;     // 0x3B
constexpr UINTN EdidVerticalActiveHigh = EdidFirstDetailedTiming + 7;    // 0x3D, upper four bits
// An EDID shorter than this does not hold the fields above.
constexpr UINTN EdidMinimumSize = EdidVerticalActiveHigh + 1;  // 62

// Queries one mode and reads its resolution; the answer is freed on every
// path. A failed query, or an answer too short to hold the resolution, counts
// as a mode that cannot be queried.
EFI_STATUS QueryModeResolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT32 ModeNumber, UINT32* Width,
                               UINT32* Height) {
  UINTN SizeOfInfo = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = nullptr;
  EFI_STATUS Status = Gop->QueryMode(Gop, ModeNumber, &SizeOfInfo, &Info);
  if (EFI_ERROR(Status)) return Status;
  PoolBuffer Answer(Info);
  if (Info == nullptr || SizeOfInfo < ModeInfoResolutionEnd) return EFI_DEVICE_ERROR;
  *Width = Info->HorizontalResolution;
  *Height = Info->VerticalResolution;
  return EFI_SUCCESS;
}

// A graphics output that can be asked anything: its mode record is there.
BOOLEAN UsableGraphicsOutput(const EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop) {
  return (Gop != nullptr && Gop->Mode != nullptr) ? TRUE : FALSE;
}

UINT32 GreatestCommonDivisor(UINT32 A, UINT32 B) {
  while (B != 0) {
    UINT32 Remainder = A % B;
    A = B;
    B = Remainder;
  }
  return A;
}

struct MODE_CHOICE {
  BOOLEAN Found;
  UINT32 Number;
  UINT32 Width;
  UINT32 Height;
};

// One pass of FindBestGraphicsMode. Modes are visited in increasing number;
// a candidate replaces the best so far when it is narrower, or as wide and no
// taller, so the last of several modes of one size wins.
MODE_CHOICE BestModePass(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT32 Width, UINT32 Height, BOOLEAN SameAspect,
                         UINT32 Divisor) {
  MODE_CHOICE Best = {FALSE, 0, 0, 0};
  const UINT32 AspectWidth = Width / Divisor;
  const UINT32 AspectHeight = Height / Divisor;
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; ++Mode) {
    UINT32 ModeWidth = 0;
    UINT32 ModeHeight = 0;
    if (EFI_ERROR(QueryModeResolution(Gop, Mode, &ModeWidth, &ModeHeight))) continue;
    if (ModeWidth < Width || ModeHeight < Height) continue;
    if (SameAspect && (ModeWidth / Divisor != AspectWidth || ModeHeight / Divisor != AspectHeight)) continue;
    if (!Best.Found || ModeWidth < Best.Width || (ModeWidth == Best.Width && ModeHeight <= Best.Height)) {
      Best = {TRUE, Mode, ModeWidth, ModeHeight};
    }
  }
  return Best;
}

// The exact search of SetGraphicsResolution and the SetMode that follows it.
BOOLEAN SetExactMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT32 Width, UINT32 Height) {
  UINT32 Mode = 0;
  if (EFI_ERROR(FindExactGraphicsMode(Gop, Width, Height, &Mode))) return FALSE;
  return EFI_ERROR(Gop->SetMode(Gop, Mode)) ? FALSE : TRUE;
}

BOOLEAN LegacyBiosPresent() {
  VOID* Interface = nullptr;
  return (!EFI_ERROR(gBS->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Interface)) &&
          Interface != nullptr)
             ? TRUE
             : FALSE;
}

}  // namespace

BOOLEAN CurrentModeResolution(const EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT32* Width, UINT32* Height) {
  if (Gop == nullptr || Gop->Mode == nullptr || Gop->Mode->Info == nullptr || Width == nullptr || Height == nullptr) {
    return FALSE;
  }
  *Width = Gop->Mode->Info->HorizontalResolution;
  *Height = Gop->Mode->Info->VerticalResolution;
  return TRUE;
}

EFI_STATUS GetConsoleGraphicsOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL** GraphicsOutput) {
  if (GraphicsOutput == nullptr) return EFI_INVALID_PARAMETER;
  if (mConsoleGraphicsOutput == nullptr) {
    VOID* Interface = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &Interface);
    if (EFI_ERROR(Status)) return Status;
    if (Interface == nullptr) return EFI_NOT_FOUND;
    mConsoleGraphicsOutput = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(Interface);
  }
  *GraphicsOutput = mConsoleGraphicsOutput;
  return EFI_SUCCESS;
}

EFI_STATUS FindExactGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                                 UINT32* ModeNumber) {
  if (ModeNumber == nullptr || !UsableGraphicsOutput(GraphicsOutput)) return EFI_INVALID_PARAMETER;
  for (UINT32 Mode = 0; Mode < GraphicsOutput->Mode->MaxMode; ++Mode) {
    UINT32 ModeWidth = 0;
    UINT32 ModeHeight = 0;
    if (EFI_ERROR(QueryModeResolution(GraphicsOutput, Mode, &ModeWidth, &ModeHeight))) continue;
    if (ModeWidth == Width && ModeHeight == Height) {
      *ModeNumber = Mode;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS FindBestGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                                UINT32* ModeNumber, UINT32* ModeWidth, UINT32* ModeHeight) {
  if (!UsableGraphicsOutput(GraphicsOutput) || ModeNumber == nullptr || ModeWidth == nullptr ||
      ModeHeight == nullptr || Width == 0 || Height == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Divisor = GreatestCommonDivisor(Width, Height);
  MODE_CHOICE Best = BestModePass(GraphicsOutput, Width, Height, TRUE, Divisor);
  if (!Best.Found) Best = BestModePass(GraphicsOutput, Width, Height, FALSE, Divisor);
  if (!Best.Found) return EFI_NOT_FOUND;
  *ModeNumber = Best.Number;
  *ModeWidth = Best.Width;
  *ModeHeight = Best.Height;
  return EFI_SUCCESS;
}

EFI_STATUS SelectGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                              UINT32* ModeWidth, UINT32* ModeHeight, UINT32* ModeNumber) {
  if (!UsableGraphicsOutput(GraphicsOutput) || ModeWidth == nullptr || ModeHeight == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Mode = 0;
  UINT32 ChosenWidth = Width;
  UINT32 ChosenHeight = Height;
  BOOLEAN Found = FALSE;
  if (Width != 0 && Height != 0 && !EFI_ERROR(FindExactGraphicsMode(GraphicsOutput, Width, Height, &Mode))) {
    Found = TRUE;
  }
  if (!Found && !EFI_ERROR(FindBestGraphicsMode(GraphicsOutput, FallbackResolution.Width, FallbackResolution.Height,
                                                &Mode, &ChosenWidth, &ChosenHeight))) {
    Found = TRUE;
  }
  if (!Found) {
    Mode = 0;
    if (EFI_ERROR(QueryModeResolution(GraphicsOutput, 0, &ChosenWidth, &ChosenHeight))) return EFI_NOT_FOUND;
  }
  *ModeWidth = ChosenWidth;
  *ModeHeight = ChosenHeight;
  if (ModeNumber != nullptr) *ModeNumber = Mode;
  return EFI_SUCCESS;
}

EFI_STATUS GetEdidPreferredResolution(const EFI_EDID_DISCOVERED_PROTOCOL* EdidDiscovered, UINT32* Width,
                                      UINT32* Height) {
  if (EdidDiscovered == nullptr || Width == nullptr || Height == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* Edid = EdidDiscovered->Edid;
  const UINTN Size = EdidDiscovered->SizeOfEdid;
  if (Edid == nullptr || Size < EdidMinimumSize) return EFI_UNSUPPORTED;
  UINT8 HorizontalLow = 0;
  UINT8 HorizontalHigh = 0;
  UINT8 VerticalLow = 0;
  UINT8 VerticalHigh = 0;
  if (!ReadU8(Edid, Size, EdidHorizontalActiveLow, &HorizontalLow) ||
      !ReadU8(Edid, Size, EdidHorizontalActiveHigh, &HorizontalHigh) ||
      !ReadU8(Edid, Size, EdidVerticalActiveLow, &VerticalLow) ||
      !ReadU8(Edid, Size, EdidVerticalActiveHigh, &VerticalHigh)) {
    return EFI_UNSUPPORTED;
  }
  *Width = HorizontalLow + 256U * (HorizontalHigh >> 4);
  *Height = VerticalLow + 256U * (VerticalHigh >> 4);
  return EFI_SUCCESS;
}

BOOLEAN IsGraphicsOutputReady(VOID) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  if (EFI_ERROR(GetConsoleGraphicsOutput(&Gop)) || !UsableGraphicsOutput(Gop)) return FALSE;
  UINT32 Width = 0;
  UINT32 Height = 0;
  return EFI_ERROR(QueryModeResolution(Gop, Gop->Mode->Mode, &Width, &Height)) ? FALSE : TRUE;
}

BOOLEAN AllGraphicsOutputsAgree(VOID) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Console = nullptr;
  UINT32 ConsoleWidth = 0;
  UINT32 ConsoleHeight = 0;
  // A console whose current mode cannot be read is treated as unavailable.
  if (EFI_ERROR(GetConsoleGraphicsOutput(&Console)) ||
      !CurrentModeResolution(Console, &ConsoleWidth, &ConsoleHeight)) {
    return TRUE;
  }
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &HandleCount,
                                        &Handles))) {
    return TRUE;
  }
  PoolBuffer HandleBuffer(Handles);
  BOOLEAN Agree = TRUE;
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    EFI_HANDLE Handle = Handles[Index];
    VOID* DevicePath = nullptr;
    VOID* Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &DevicePath))) continue;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiGraphicsOutputProtocolGuid, &Interface))) continue;
    UINT32 Width = 0;
    UINT32 Height = 0;
    // An output whose current mode cannot be read cannot be shown to agree.
    if (!CurrentModeResolution(static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(Interface), &Width, &Height) ||
        Width != ConsoleWidth || Height != ConsoleHeight) {
      Agree = FALSE;
    }
  }
  return Agree;
}

VOID SetGraphicsResolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height) {
  if (!UsableGraphicsOutput(GraphicsOutput)) return;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = GraphicsOutput;

  // Already in the requested resolution on every output: set the mode again
  // only when a compatibility BIOS has left the video-mode bytes apart.
  const UINT32 CurrentMode = Gop->Mode->Mode;
  UINT32 CurrentWidth = 0;
  UINT32 CurrentHeight = 0;
  if (!EFI_ERROR(QueryModeResolution(Gop, CurrentMode, &CurrentWidth, &CurrentHeight)) && CurrentWidth == Width &&
      CurrentHeight == Height && AllGraphicsOutputsAgree()) {
    if (!LegacyBiosPresent()) return;
    if (MmioRead8(BdaCurrentVideoMode) == MmioRead8(BdaVideoModeCheck)) return;
    Gop->SetMode(Gop, CurrentMode);
    return;
  }

  if (SetExactMode(Gop, Width, Height)) return;
  if (SetExactMode(Gop, FallbackResolution.Width, FallbackResolution.Height)) return;
  SetExactMode(Gop, LastResortResolution.Width, LastResortResolution.Height);
}
