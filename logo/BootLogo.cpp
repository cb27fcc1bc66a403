// The boot logo: ShowBootLogo puts the boot pictures and the badging strings
// on the screen. Three outcomes: the display policy switches the logo off;
// the logo-reporting path draws one picture and hands it to
// EFI_BOOT_LOGO_PROTOCOL; or the ordinary path draws the provider's pictures
// one by one (or the policy's bitmap, the flash-map composite, or the
// caller's fallback file), each decoded, placed by its placement code, and
// played, blended or drawn.
//
// Every buffer an iteration makes (the encoded picture, the bitmap, the
// blend background, the animation) belongs to one PICTURE record whose
// Discard() frees or releases it, so no path can leave one behind. The
// policy's supplied pixels are never ours and never freed.
#include "BootLogo.h"

#include "../display/Display.h"
#include "../platform/ByteReader.h"
#include "../platform/Console.h"
#include "../platform/Decoders.h"
#include "../platform/Guard.h"
#include "ImageDecode.h"
#include "LogoComposition.h"

namespace {

constexpr UINTN BytesPerPixel = 4;
// Rows between the bottom of the reported picture and the first badging string.
constexpr UINTN ReportedStringGap = 38;
// Animation polling interval, in microseconds.
constexpr UINTN AnimationPollMicroseconds = 1000;
// Placement code that centres a picture; given to pictures that bring none.
constexpr UINT32 PlacementCentre = 8;
// The pixel mode the TGA decoder is handed before it reports its own.
constexpr UINT32 PixelModePreset = 3;

// Embedded-location fields.
constexpr UINTN BmpLocationX = 6;  // the BMP file header's two reserved words
constexpr UINTN BmpLocationY = 8;
constexpr UINTN TgaLocationX = 8;  // the TGA header's X and Y origin
constexpr UINTN TgaLocationY = 10;
constexpr UINT8 JpegMarker = 0xFF;
constexpr UINT8 JpegComment = 0xFE;
constexpr UINT8 JpegLocationTag[4] = {'$', 'L', 'O', 'C'};
constexpr UINTN JpegTagOffset = 4;        // after the marker and the segment length
constexpr UINTN JpegLocationXOffset = 8;  // after the tag
constexpr UINTN JpegLocationYOffset = 10;
constexpr UINTN JpegLocationLength = 12;  // bytes examined from the marker on

BOOLEAN IsNegative(UINT64 Value) { return (Value >> 63) != 0 ? TRUE : FALSE; }

struct DECODERS {
  JPEG_DECODER_PROTOCOL* Jpeg;
  FORMAT4_DECODER_PROTOCOL* Format4;
  TGA_DECODER_PROTOCOL* Tga;
  ANIMATION_DECODER_PROTOCOL* Animation;
  BMP_DECODER_PROTOCOL* Bmp;
};

LOGO_DISPLAY_POLICY_PROTOCOL* LocatePolicy(VOID) {
  return LocateProtocolOrNull<LOGO_DISPLAY_POLICY_PROTOCOL>(&gLogoDisplayPolicyProtocolGuid);
}

BOOLEAN IsSuppliedLogoRequested(VOID) {
  const LOGO_DISPLAY_POLICY_PROTOCOL* Policy = LocatePolicy();
  return (Policy != nullptr && (Policy->Flags & LOGO_POLICY_SHOW_SUPPLIED) != 0 && Policy->SuppliedLogo != nullptr)
             ? TRUE
             : FALSE;
}

// The Selector of the installed badging record, 0 when there is none.
UINT8 InstalledBadgingSelector(VOID) {
  const BADGING_RECORD* Record = LocateProtocolOrNull<BADGING_RECORD>(&gBadgingNotifyProtocolGuid);
  return Record != nullptr ? Record->Selector : 0;
}

// Switches the console to graphics and hides the cursor. Returns the console
// control protocol when there is one (the animation loop watches its mode).
EFI_CONSOLE_CONTROL_PROTOCOL* EnterGraphicsConsole(VOID) {
  auto* ConsoleControl = LocateProtocolOrNull<EFI_CONSOLE_CONTROL_PROTOCOL>(&gEfiConsoleControlProtocolGuid);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut = gST->ConOut;
  if (ConsoleControl != nullptr) {
    ConsoleControl->SetMode(ConsoleControl, EfiConsoleControlScreenGraphics);
  } else if (ConOut != nullptr) {
    ConOut->ClearScreen(ConOut);
  }
  if (ConOut != nullptr) ConOut->EnableCursor(ConOut, FALSE);
  return ConsoleControl;
}

// Embedded location of a class-0 picture. FALSE when the format has none or
// the picture is too short to hold it.
BOOLEAN EmbeddedLocation(UINT32 Format, const VOID* Image, UINTN ImageSize, UINT16* X, UINT16* Y) {
  switch (Format) {
    case LogoFormatBmp:
      return (ReadLe16(Image, ImageSize, BmpLocationX, X) && ReadLe16(Image, ImageSize, BmpLocationY, Y)) ? TRUE
                                                                                                            : FALSE;
    case LogoFormatTga:
      return (ReadLe16(Image, ImageSize, TgaLocationX, X) && ReadLe16(Image, ImageSize, TgaLocationY, Y)) ? TRUE
                                                                                                            : FALSE;
    case LogoFormatJpeg: {
      // Only offsets whose twelve bytes lie inside the data are examined.
      UINT8 Window[JpegLocationLength];
      for (UINTN Offset = 0; ReadBytes(Image, ImageSize, Offset, Window, sizeof Window); Offset++) {
        if (Window[0] != JpegMarker || Window[1] != JpegComment) continue;
        if (CompareMem(Window + JpegTagOffset, JpegLocationTag, sizeof JpegLocationTag) != 0) continue;
        return (ReadLe16(Window, sizeof Window, JpegLocationXOffset, X) &&
                ReadLe16(Window, sizeof Window, JpegLocationYOffset, Y))
                   ? TRUE
                   : FALSE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Destination of a picture by its placement code, in unsigned 64-bit
// arithmetic: differences wrap and halving is a logical shift.
VOID PlacePicture(UINT32 Attribute, UINT64 ScreenWidth, UINT64 ScreenHeight, UINT64 Width, UINT64 Height,
                  UINT64 CoordinateX, UINT64 CoordinateY, UINT64* DestinationX, UINT64* DestinationY) {
  const UINT64 CentreX = (ScreenWidth - Width) >> 1;
  const UINT64 CentreY = (ScreenHeight - Height) >> 1;
  const UINT64 RightX = ScreenWidth - CoordinateX - Width;
  const UINT64 BottomY = ScreenHeight - CoordinateY - Height;
  switch (Attribute) {
    case 1: *DestinationX = CentreX; *DestinationY = CoordinateY; break;  // top centre
    case 2: *DestinationX = RightX; *DestinationY = CoordinateY; break;   // top right
    case 3: *DestinationX = RightX; *DestinationY = CentreY; break;       // centre right
    case 4: *DestinationX = RightX; *DestinationY = BottomY; break;       // bottom right
    case 5: *DestinationX = CentreX; *DestinationY = BottomY; break;      // bottom centre
    case 6: *DestinationX = CoordinateX; *DestinationY = BottomY; break;  // bottom left
    case 7: *DestinationX = CoordinateX; *DestinationY = CentreY; break;  // centre left
    case 8: *DestinationX = CentreX; *DestinationY = CentreY; break;      // centre
    default: *DestinationX = CoordinateX; *DestinationY = CoordinateY; break;  // 0 and 9 on: top left
  }
}

// One picture of the loop and everything made for it.
struct PICTURE {
  VOID* Image = nullptr;  // encoded, pool
  UINTN ImageSize = 0;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bitmap = nullptr;  // pool, unless Supplied
  UINTN BitmapSize = 0;
  BOOLEAN Supplied = FALSE;  // Bitmap is the policy's and never freed
  ANIMATION* Animation = nullptr;
  ANIMATION_DECODER_PROTOCOL* AnimationDecoder = nullptr;
  UINTN Width = 0;
  UINTN Height = 0;
  UINT32 Attribute = 0;
  UINTN CoordinateX = 0;
  UINTN CoordinateY = 0;
  UINT32 PixelMode = PixelModePreset;
  UINT8 Transparent = 0;

  VOID FreeImage() {
    FreePool(Image);
    Image = nullptr;
    ImageSize = 0;
  }
  VOID FreeBitmap() {
    if (!Supplied) FreePool(Bitmap);
    Bitmap = nullptr;
    BitmapSize = 0;
    Supplied = FALSE;
  }
  VOID ReleaseAnimation() {
    if (Animation != nullptr && AnimationDecoder != nullptr) AnimationDecoder->Release(AnimationDecoder, Animation);
    Animation = nullptr;
  }
  VOID Discard() {
    FreeImage();
    FreeBitmap();
    ReleaseAnimation();
  }
};

// Decodes Picture->Image by Format through that format's decoder.
EFI_STATUS DecodePicture(const DECODERS& Decoders, UINT32 Format, PICTURE* Picture) {
  Picture->Bitmap = nullptr;
  Picture->BitmapSize = 0;
  EFI_STATUS Status = EFI_UNSUPPORTED;
  switch (Format) {
    case LogoFormatBmp:
      if (Decoders.Bmp == nullptr) break;
      Status = Decoders.Bmp->Decode(Decoders.Bmp, Picture->Image, Picture->ImageSize, &Picture->Bitmap,
                                    &Picture->BitmapSize, &Picture->Height, &Picture->Width);
      break;
    case LogoFormat4:
      if (Decoders.Format4 == nullptr) break;
      Status = Decoders.Format4->Decode(Decoders.Format4, Picture->Image, Picture->ImageSize, &Picture->Bitmap,
                                        &Picture->BitmapSize, &Picture->Height, &Picture->Width);
      break;
    case LogoFormatJpeg: {
      if (Decoders.Jpeg == nullptr) break;
      UINT32 DecoderInfo = 0;  // filled by the decoder; not used
      Status = Decoders.Jpeg->Decode(Decoders.Jpeg, Picture->Image, Picture->ImageSize, &Picture->Bitmap,
                                     &Picture->BitmapSize, &Picture->Height, &Picture->Width, &DecoderInfo);
      break;
    }
    case LogoFormatTga:
      if (Decoders.Tga == nullptr) break;
      Status = Decoders.Tga->Decode(Decoders.Tga, Picture->Image, Picture->ImageSize, &Picture->Bitmap,
                                    &Picture->BitmapSize, &Picture->Height, &Picture->Width, &Picture->PixelMode,
                                    &Picture->Transparent);
      break;
    case LogoFormatAnimated:
      if (Decoders.Animation == nullptr) break;
      Status = ForgetOutputOfFailedCall(Decoders.Animation->Decode(Decoders.Animation, Picture->Image,
                                                                   Picture->ImageSize, nullptr, &Picture->Animation),
                                        &Picture->Animation);
      if (EFI_ERROR(Status)) return Status;
      Picture->AnimationDecoder = Decoders.Animation;
      // A decoder that reports success without a record has nothing to show.
      if (Picture->Animation == nullptr) return EFI_UNSUPPORTED;
      Picture->Width = Picture->Animation->Width;
      Picture->Height = Picture->Animation->Height;
      return Status;
    default:
      break;
  }
  Status = AcceptDecodedBitmap(Status, &Picture->Bitmap, Picture->BitmapSize, Picture->Width, Picture->Height);
  if (Picture->Bitmap == nullptr) Picture->BitmapSize = 0;
  return Status;
}

// Plays an animation at the state's destination: one DrawFrame for a single
// frame, else steps every polling interval until the decoder answers an
// error or the console has been switched to text. The animation is released.
EFI_STATUS PlayAnimation(PICTURE* Picture, EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, EFI_CONSOLE_CONTROL_PROTOCOL* Control,
                         UINT32 ScreenWidth, UINT32 ScreenHeight, UINT64 DestinationX, UINT64 DestinationY) {
  ANIMATION_DECODER_PROTOCOL* Decoder = Picture->AnimationDecoder;
  ANIMATION_STATE State;
  ZeroMem(&State, sizeof State);
  State.Animation = Picture->Animation;
  State.ScreenWidth = ScreenWidth;
  State.ScreenHeight = ScreenHeight;
  State.DestinationX = DestinationX;
  State.DestinationY = DestinationY;
  State.Playing = 1;

  EFI_STATUS Status = EFI_SUCCESS;
  const ANIMATION_FRAME* First = Picture->Animation->FirstFrame;
  if (First != nullptr && First->NextFrame == nullptr) {
    Status = Decoder->DrawFrame(Decoder, &State, Gop);
  } else {
    for (;;) {
      if (Control != nullptr) {
        EFI_CONSOLE_CONTROL_SCREEN_MODE Mode = EfiConsoleControlScreenGraphics;
        Control->GetMode(Control, &Mode, nullptr, nullptr);
        if (Mode == EfiConsoleControlScreenText) break;
      }
      Status = Decoder->StepAnimation(Decoder, &State, Gop, 0);
      if (EFI_ERROR(Status)) break;
      gBS->Stall(AnimationPollMicroseconds);
    }
  }
  Picture->ReleaseAnimation();
  return Status;
}

// The drawing interface of the ordinary path: the console's graphics output,
// or its UGA Draw output.
struct SCREEN {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  EFI_UGA_DRAW_PROTOCOL* Uga = nullptr;
  UINT32 Width = 0;
  UINT32 Height = 0;
  UINT32 ColorDepth = 0;
  UINT32 RefreshRate = 0;
};

// Reads the screen under the destination, blends a transparent TGA picture
// over it and makes the blend the picture's bitmap. Without memory for the
// background the picture is drawn as decoded.
EFI_STATUS BlendOverScreen(const SCREEN& Screen, TGA_DECODER_PROTOCOL* Tga, PICTURE* Picture, UINT64 DestinationX,
                           UINT64 DestinationY, EFI_STATUS Status) {
  const UINTN BackgroundSize = Picture->BitmapSize;
  auto* Background = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(AllocatePool(BackgroundSize));
  if (Background == nullptr) return Status;
  const UINTN Delta = Picture->Width * BytesPerPixel;
  if (Screen.Gop != nullptr) {
    Screen.Gop->Blt(Screen.Gop, Background, EfiBltVideoToBltBuffer, DestinationX, DestinationY, 0, 0, Picture->Width,
                    Picture->Height, Delta);
  } else {
    Screen.Uga->Blt(Screen.Uga, reinterpret_cast<EFI_UGA_PIXEL*>(Background), EfiUgaVideoToBltBuffer, DestinationX,
                    DestinationY, 0, 0, Picture->Width, Picture->Height, Delta);
  }
  Status = Tga->Blend(Tga, Picture->Bitmap, Picture->BitmapSize, Background, Picture->BitmapSize, Picture->PixelMode);
  Picture->FreeBitmap();
  Picture->Bitmap = Background;
  Picture->BitmapSize = BackgroundSize;
  return Status;
}

}  // namespace

EFI_STATUS ShowReportedBootLogo(EFI_BOOT_LOGO_PROTOCOL* BootLogo) {
  const LOGO_DISPLAY_POLICY_PROTOCOL* Policy = LocatePolicy();
  if (Policy != nullptr && Policy->LogoMode == LogoModeHidden) return EFI_SUCCESS;
  if (BootLogo == nullptr) return EFI_INVALID_PARAMETER;

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bitmap = nullptr;
  INTN X = 0;
  INTN Y = 0;
  UINTN Width = 0;
  UINTN Height = 0;
  EFI_STATUS Status = GetBootLogoImage(&Bitmap, &X, &Y, &Width, &Height);
  if (EFI_ERROR(Status)) return Status;
  PoolBuffer Owned(Bitmap);

  EnterGraphicsConsole();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  Status = GetConsoleGraphicsOutput(&Gop);
  if (EFI_ERROR(Status)) return Status;

  Gop->Blt(Gop, Bitmap, EfiBltBufferToVideo, 0, 0, static_cast<UINTN>(X), static_cast<UINTN>(Y), Width, Height,
           Width * BytesPerPixel);
  // The protocol keeps its own copy: the bitmap is freed below.
  BootLogo->SetBootLogo(BootLogo, Bitmap, static_cast<UINTN>(X), static_cast<UINTN>(Y), Width, Height);
  mStringBaseRow = static_cast<UINTN>(Y) + Height + ReportedStringGap;

  VOID* Interface = nullptr;
  Status = gBS->LocateProtocol(&gPlatformLogoProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto* Logo = static_cast<PLATFORM_LOGO_PROTOCOL*>(Interface);
  if (EFI_ERROR(ShowBadgingStrings(Logo, InstalledBadgingSelector(), 0))) return EFI_SUCCESS;

  // The strings are erased again when the boot manager is about to boot.
  EFI_EVENT ReadyToBoot = nullptr;
  return EfiCreateEventReadyToBootEx(TPL_CALLBACK, ClearBadgingStrings, nullptr, &ReadyToBoot);
}

EFI_STATUS ShowBootLogo(VOID* LogoFile) {
  LOGO_DISPLAY_POLICY_PROTOCOL* Policy = LocatePolicy();
  if (Policy != nullptr && Policy->LogoMode == LogoModeHidden) {
    UpdateStringBaseRow();
    return EFI_SUCCESS;
  }

  auto* BootLogo = LocateProtocolOrNull<EFI_BOOT_LOGO_PROTOCOL>(&gEfiBootLogoProtocolGuid);
  if (BootLogo != nullptr && (Policy == nullptr || (Policy->Flags & LOGO_POLICY_REPORT_LOGO) != 0)) {
    const EFI_STATUS Reported = ShowReportedBootLogo(BootLogo);
    if (!EFI_ERROR(Reported)) return Reported;
    // Whatever the reporting path drew stays on the screen.
  }

  SCREEN Screen;
  if (EFI_ERROR(GetConsoleGraphicsOutput(&Screen.Gop))) {
    Screen.Gop = nullptr;
    if (!UgaSupport) return EFI_UNSUPPORTED;
    VOID* Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiUgaDrawProtocolGuid, &Interface)) ||
        Interface == nullptr) {
      return EFI_UNSUPPORTED;
    }
    Screen.Uga = static_cast<EFI_UGA_DRAW_PROTOCOL*>(Interface);
  }

  auto* Logo = LocateProtocolOrNull<PLATFORM_LOGO_PROTOCOL>(&gPlatformLogoProtocolGuid);
  DECODERS Decoders;
  Decoders.Jpeg = LocateProtocolOrNull<JPEG_DECODER_PROTOCOL>(&gJpegDecoderProtocolGuid);
  Decoders.Format4 = LocateProtocolOrNull<FORMAT4_DECODER_PROTOCOL>(&gFormat4DecoderProtocolGuid);
  Decoders.Tga = LocateProtocolOrNull<TGA_DECODER_PROTOCOL>(&gTgaDecoderProtocolGuid);
  Decoders.Animation = LocateProtocolOrNull<ANIMATION_DECODER_PROTOCOL>(&gAnimationDecoderProtocolGuid);
  Decoders.Bmp = LocateProtocolOrNull<BMP_DECODER_PROTOCOL>(&gBmpDecoderProtocolGuid);

  EFI_CONSOLE_CONTROL_PROTOCOL* ConsoleControl = EnterGraphicsConsole();

  if (Screen.Gop != nullptr) {
    if (!CurrentModeResolution(Screen.Gop, &Screen.Width, &Screen.Height)) return EFI_UNSUPPORTED;
  } else if (EFI_ERROR(Screen.Uga->GetMode(Screen.Uga, &Screen.Width, &Screen.Height, &Screen.ColorDepth,
                                           &Screen.RefreshRate))) {
    return EFI_UNSUPPORTED;
  }

  UINT32 Instance = 0;
  UINT32 Class = LogoClassFirst;
  UINT32 Format = LogoFormatBmp;
  BOOLEAN HaveSaved = FALSE;
  BOOLEAN FirstClassDone = FALSE;  // GetImage has failed for class 0
  UINT16 SavedX = 0;
  UINT16 SavedY = 0;
  EFI_STATUS Status = EFI_SUCCESS;

  for (;;) {
    PICTURE Picture;
    auto Cleanup = MakeScopeGuard([&] { Picture.Discard(); });
    BOOLEAN Decode = FALSE;

    if (IsSuppliedLogoRequested()) {
      if (Policy == nullptr || Policy->SuppliedLogo == nullptr) return EFI_UNSUPPORTED;
      const SUPPLIED_LOGO* Supplied = Policy->SuppliedLogo;
      Picture.Bitmap = Supplied->Pixels;
      Picture.Supplied = TRUE;
      Picture.Width = Supplied->Width;
      Picture.Height = Supplied->Height;
      Picture.BitmapSize = Picture.Width * Picture.Height * BytesPerPixel;
      Picture.Attribute = PlacementCentre;
    } else if (UsePlatformLogoProtocol == 0) {
      Picture.Attribute = 0;
      INTN X = 0;
      INTN Y = 0;
      Status = ComposeLogoCatalogue(&Picture.Bitmap, &X, &Y, &Picture.Width, &Picture.Height);
      if (!EFI_ERROR(Status)) {
        Picture.BitmapSize = Picture.Width * Picture.Height * BytesPerPixel;
        Picture.CoordinateX = static_cast<UINTN>(X);
        Picture.CoordinateY = static_cast<UINTN>(Y);
      } else {
        // Nothing to draw; the strings below are still drawn.
        Picture.Bitmap = nullptr;
        Picture.Width = 0;
        Picture.Height = 0;
      }
    } else if (Logo != nullptr) {
      Status = ForgetOutputOfFailedCall(Logo->GetImage(Logo, &Instance, &Class, &Format, &Picture.Image,
                                                       &Picture.ImageSize, &Picture.Attribute,
                                                       &Picture.CoordinateX, &Picture.CoordinateY),
                                        &Picture.Image);
      if (EFI_ERROR(Status)) {
        // The provider has no (further) picture of this class.
        if (Class != LogoClassFirst) return Status;
        Class = LogoClassSecond;
        Instance = 0;
        FirstClassDone = TRUE;
        continue;
      }
      // A provider that leads back into class 0 once it has run out of
      // class-0 pictures would keep the loop going for ever.
      if (Class == LogoClassFirst && FirstClassDone) return EFI_INVALID_PARAMETER;
      if (Class == LogoClassFirst) {
        if (Format == LogoFormatBmp || Format == LogoFormatJpeg || Format == LogoFormatTga) {
          UINT16 X = 0;
          UINT16 Y = 0;
          // The newest location wins; a picture without one leaves the saved one.
          if (EmbeddedLocation(Format, Picture.Image, Picture.ImageSize, &X, &Y)) {
            SavedX = X;
            SavedY = Y;
            HaveSaved = TRUE;
          }
        } else if (Format != LogoFormatAnimated && Format != LogoFormat4) {
          continue;  // no decoder on this path
        }
      } else if (Class == LogoClassSecond) {
        if (HaveSaved) {
          Picture.CoordinateX = SavedX;
          Picture.CoordinateY = SavedY;
        }
      } else {
        return EFI_INVALID_PARAMETER;
      }
      Decode = TRUE;
    } else {
      Status = GetSectionFromAnyFv(static_cast<const EFI_GUID*>(LogoFile), EFI_SECTION_RAW, 0, &Picture.Image,
                                   &Picture.ImageSize);
      if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
      Picture.Attribute = PlacementCentre;
      Decode = TRUE;  // Format is still BMP
    }

    if (Decode) {
      Status = DecodePicture(Decoders, Format, &Picture);
      if (EFI_ERROR(Status)) {
        // With the provider the picture is skipped (and no strings drawn for it).
        if (Logo != nullptr) continue;
        return Status;
      }
    }

    if (Class == LogoClassFirst && Logo != nullptr) {
      UINT64 Ignored1 = 0;
      UINT64 Ignored2 = 0;
      if (Logo->UseImageResolution(Logo, 0, static_cast<UINT32>(Picture.Width), static_cast<UINT32>(Picture.Height),
                                   &Ignored1, &Ignored2)) {
        // Later placement uses the picture's size even if the switch fails.
        Screen.Width = static_cast<UINT32>(Picture.Width);
        Screen.Height = static_cast<UINT32>(Picture.Height);
        if (Screen.Gop != nullptr) {
          SetGraphicsResolution(Screen.Gop, Screen.Width, Screen.Height);
        } else if (EFI_ERROR(Screen.Uga->SetMode(Screen.Uga, Screen.Width, Screen.Height, Screen.ColorDepth,
                                                 Screen.RefreshRate))) {
          return EFI_UNSUPPORTED;
        }
      }
    }

    UINT64 DestinationX = 0;
    UINT64 DestinationY = 0;
    PlacePicture(Picture.Attribute, Screen.Width, Screen.Height, Picture.Width, Picture.Height, Picture.CoordinateX,
                 Picture.CoordinateY, &DestinationX, &DestinationY);
    const UINTN Delta = Picture.Width * BytesPerPixel;

    if (!IsNegative(DestinationX) && !IsNegative(DestinationY)) {
      const BOOLEAN Blend = (Format == LogoFormatTga && Picture.Bitmap != nullptr && Decoders.Tga != nullptr &&
                             Picture.Transparent != 0)
                                ? TRUE
                                : FALSE;
      if (Screen.Gop != nullptr) {
        if (Format == LogoFormatAnimated && Picture.Animation != nullptr && Decoders.Animation != nullptr) {
          Status = PlayAnimation(&Picture, Screen.Gop, ConsoleControl, Screen.Width, Screen.Height, DestinationX,
                                 DestinationY);
        } else if (Blend) {
          Status = BlendOverScreen(Screen, Decoders.Tga, &Picture, DestinationX, DestinationY, Status);
        }
        if (Picture.Bitmap != nullptr) {
          Status = Screen.Gop->Blt(Screen.Gop, Picture.Bitmap, EfiBltBufferToVideo, 0, 0, DestinationX, DestinationY,
                                   Picture.Width, Picture.Height, Delta);
        }
      } else if (Screen.Uga == nullptr || !UgaSupport) {
        Status = EFI_UNSUPPORTED;
      } else {
        // Animations are not drawn on a UGA screen.
        if (Blend) Status = BlendOverScreen(Screen, Decoders.Tga, &Picture, DestinationX, DestinationY, Status);
        if (Picture.Bitmap != nullptr) {
          Status = Screen.Uga->Blt(Screen.Uga, reinterpret_cast<EFI_UGA_PIXEL*>(Picture.Bitmap),
                                   EfiUgaBltBufferToVideo, 0, 0, DestinationX, DestinationY, Picture.Width,
                                   Picture.Height, Delta);
        }
      }
    }

    if (Class == LogoClassFirst && Logo != nullptr) {
      mStringBaseRow = Screen.Height >> 1;
      ShowBadgingStrings(Logo, InstalledBadgingSelector(), 0);
    }

    // Picture is discarded by Cleanup at the end of the iteration.
    if (Logo == nullptr || IsSuppliedLogoRequested() || UsePlatformLogoProtocol == 0) return Status;
  }
}
