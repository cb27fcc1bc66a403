// The native-resolution policy. While the text-console code builds a record
// of preferred resolutions, the policy gives the record's console pair the
// default console resolution and, once the setup configuration is ready,
// settles the panel's native resolution: the default console resolution on a
// recovery boot or with the Setup option off, otherwise the size of the first
// class-0 logo picture that the platform logo provider accepts as native. A
// build setting and a platform setting may turn the panel by a quarter turn.
#include "Display.h"

#include "../logo/ImageDecode.h"
#include "../platform/ByteReader.h"
#include "../platform/Decoders.h"
#include "../platform/Guard.h"
#include "../platform/Protocols.h"
#include "../runtime/Runtime.h"

// Initial native-resolution record: native width and height (0: not yet
// determined), then the resolution given to the console pair of every record.
#ifndef SETTING_NativeResolutionDefaults
#define SETTING_NativeResolutionDefaults {0, 0, 1920, 1080}
#endif
constexpr NATIVE_RESOLUTION NativeResolutionDefaults = SETTING_NativeResolutionDefaults;

// Whether the panel-rotation platform setting is consulted at all.
#ifndef SETTING_PanelRotationSupport
#define SETTING_PanelRotationSupport FALSE
#endif
constexpr BOOLEAN PanelRotationSupport = SETTING_PanelRotationSupport;

namespace {

// The graphics pair that lets the Setup-dependent steps run: a record whose
// width is 800 or whose height is 600 (the defaults, or an EDID of either).
constexpr UINT32 PolicyGraphicsWidth = 800;
constexpr UINT32 PolicyGraphicsHeight = 600;
// Native resolution when no logo picture was accepted.
constexpr UINT32 UnknownNativeWidth = 800;
constexpr UINT32 UnknownNativeHeight = 600;

// The Setup variable's byte that selects where the native resolution comes
// from: 0 the default console resolution, anything else a logo picture.
constexpr CHAR16 SetupVariableName[] = u"Setup";
constexpr UINTN SetupNativeFromLogoOffset = 110;

// Pixel mode and transparency flag preset before every TGA decoding.
constexpr UINT32 TgaPresetPixelMode = 3;
constexpr UINT8 TgaPresetTransparent = 0;

constexpr UINTN MaxUint32 = 0xFFFFFFFFu;

NATIVE_RESOLUTION mNativeResolution = NativeResolutionDefaults;
// Set once the Setup-dependent steps have run to their end.
BOOLEAN mNativePolicyDone = FALSE;

BOOLEAN DecodeSucceeded(EFI_STATUS Status, PoolBuffer& Bitmap) { return !EFI_ERROR(Bitmap.Received(Status)); }

// The decoders' bitmaps go to Bitmap, which the caller frees after the
// picture itself. BMP and format 4 share one Decode shape.
template <typename Protocol>
BOOLEAN MeasureStill(const EFI_GUID* Guid, const VOID* Image, UINTN ImageSize, PoolBuffer& Bitmap, UINTN* Width,
                     UINTN* Height) {
  Protocol* Decoder = LocateProtocolOrNull<Protocol>(Guid);
  if (Decoder == nullptr) return FALSE;
  UINTN BitmapSize = 0;
  const EFI_STATUS Status =
      Decoder->Decode(Decoder, Image, ImageSize, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL**>(Bitmap.Receive()),
                      &BitmapSize, Height, Width);
  return DecodeSucceeded(Status, Bitmap);
}

BOOLEAN MeasureJpeg(const VOID* Image, UINTN ImageSize, PoolBuffer& Bitmap, UINTN* Width, UINTN* Height) {
  JPEG_DECODER_PROTOCOL* Decoder = LocateProtocolOrNull<JPEG_DECODER_PROTOCOL>(&gJpegDecoderProtocolGuid);
  if (Decoder == nullptr) return FALSE;
  UINTN BitmapSize = 0;
  UINT32 DecoderInfo = 0;  // filled by the decoder; not used
  const EFI_STATUS Status =
      Decoder->Decode(Decoder, Image, ImageSize, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL**>(Bitmap.Receive()),
                      &BitmapSize, Height, Width, &DecoderInfo);
  return DecodeSucceeded(Status, Bitmap);
}

BOOLEAN MeasureTga(const VOID* Image, UINTN ImageSize, PoolBuffer& Bitmap, UINTN* Width, UINTN* Height) {
  TGA_DECODER_PROTOCOL* Decoder = LocateProtocolOrNull<TGA_DECODER_PROTOCOL>(&gTgaDecoderProtocolGuid);
  if (Decoder == nullptr) return FALSE;
  UINTN BitmapSize = 0;
  UINT32 PixelMode = TgaPresetPixelMode;
  UINT8 Transparent = TgaPresetTransparent;
  const EFI_STATUS Status =
      Decoder->Decode(Decoder, Image, ImageSize, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL**>(Bitmap.Receive()),
                      &BitmapSize, Height, Width, &PixelMode, &Transparent);
  return DecodeSucceeded(Status, Bitmap);
}

// The animation record is read and handed straight back to its decoder; it
// leaves no bitmap.
BOOLEAN MeasureAnimation(const VOID* Image, UINTN ImageSize, UINTN* Width, UINTN* Height) {
  ANIMATION_DECODER_PROTOCOL* Decoder = LocateProtocolOrNull<ANIMATION_DECODER_PROTOCOL>(&gAnimationDecoderProtocolGuid);
  if (Decoder == nullptr) return FALSE;
  ANIMATION* Animation = nullptr;
  if (EFI_ERROR(Decoder->Decode(Decoder, Image, ImageSize, nullptr, &Animation))) return FALSE;
  // A decoder that reports success without a record has told us nothing.
  if (Animation == nullptr) return FALSE;
  *Width = Animation->Width;
  *Height = Animation->Height;
  Decoder->Release(Decoder, Animation);
  return TRUE;
}

// Width and height of an encoded picture, through the decoder of its format.
// FALSE for a format that is not measured, a missing decoder, a failed
// decoding, or a size that does not fit the provider's 32-bit arguments.
BOOLEAN MeasurePicture(UINT32 Format, const VOID* Image, UINTN ImageSize, PoolBuffer& Bitmap, UINT32* Width,
                       UINT32* Height) {
  UINTN DecodedWidth = 0;
  UINTN DecodedHeight = 0;
  BOOLEAN Decoded = FALSE;
  switch (Format) {
    case LogoFormatBmp:
      Decoded = MeasureStill<BMP_DECODER_PROTOCOL>(&gBmpDecoderProtocolGuid, Image, ImageSize, Bitmap, &DecodedWidth,
                                                   &DecodedHeight);
      break;
    case LogoFormatJpeg:
      Decoded = MeasureJpeg(Image, ImageSize, Bitmap, &DecodedWidth, &DecodedHeight);
      break;
    case LogoFormatAnimated:
      Decoded = MeasureAnimation(Image, ImageSize, &DecodedWidth, &DecodedHeight);
      break;
    case LogoFormat4:
      Decoded = MeasureStill<FORMAT4_DECODER_PROTOCOL>(&gFormat4DecoderProtocolGuid, Image, ImageSize, Bitmap,
                                                       &DecodedWidth, &DecodedHeight);
      break;
    case LogoFormatTga:
      Decoded = MeasureTga(Image, ImageSize, Bitmap, &DecodedWidth, &DecodedHeight);
      break;
    default:  // format 2, format 6 and unknown codes are not measured
      return FALSE;
  }
  if (!Decoded || DecodedWidth > MaxUint32 || DecodedHeight > MaxUint32) return FALSE;
  *Width = static_cast<UINT32>(DecodedWidth);
  *Height = static_cast<UINT32>(DecodedHeight);
  return TRUE;
}

// Steps 3 to 5 of the policy. FALSE when the setup configuration is not
// ready yet (no ready protocol, no readable Setup byte): the caller leaves
// the record alone and the next call tries again.
BOOLEAN SettleNativeResolution(PREFERRED_RESOLUTIONS* Record) {
  const EFI_BOOT_MODE BootMode = GetBootModeHob();
  VOID* Ready = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gSetupPolicyReadyProtocolGuid, nullptr, &Ready))) return FALSE;

  UINTN SetupSize = 0;
  VOID* Setup = nullptr;
  if (EFI_ERROR(AllocateAndReadVariable(SetupVariableName, &gSetupVariableGuid, &SetupSize, &Setup))) return FALSE;
  auto FreeSetup = MakeScopeGuard([&] { FreeVariableBuffer(Setup); });
  // A Setup variable too short to hold the byte is not one we can read.
  UINT8 NativeFromLogo = 0;
  if (!ReadU8(Setup, SetupSize, SetupNativeFromLogoOffset, &NativeFromLogo)) return FALSE;

  if (BootMode == BOOT_IN_RECOVERY_MODE || NativeFromLogo == 0) {
    mNativeResolution.NativeWidth = mNativeResolution.DefaultConsoleWidth;
    mNativeResolution.NativeHeight = mNativeResolution.DefaultConsoleHeight;
  } else if (mNativeResolution.NativeWidth == 0) {
    UINT32 Width = 0;
    UINT32 Height = 0;
    if (!EFI_ERROR(ComputeNativeResolution(&Width, &Height))) {
      mNativeResolution.NativeWidth = Width;
      mNativeResolution.NativeHeight = Height;
      Record->GraphicsWidth = Width;
      Record->GraphicsHeight = Height;
    } else {
      mNativeResolution.NativeWidth = UnknownNativeWidth;
      mNativeResolution.NativeHeight = UnknownNativeHeight;
    }
  }
  mNativePolicyDone = TRUE;
  return TRUE;
}

VOID Swap(UINT32* A, UINT32* B) {
  const UINT32 Value = *A;
  *A = *B;
  *B = Value;
}

}  // namespace

VOID ApplyNativeResolutionPolicy(PREFERRED_RESOLUTIONS* Record) {
  if (Record == nullptr) return;
  const BOOLEAN PolicyApplies =
      (Record->GraphicsWidth == PolicyGraphicsWidth || Record->GraphicsHeight == PolicyGraphicsHeight) ? TRUE : FALSE;
  if (PolicyApplies && !mNativePolicyDone && !SettleNativeResolution(Record)) return;

  Record->ConsoleWidth = mNativeResolution.DefaultConsoleWidth;
  Record->ConsoleHeight = mNativeResolution.DefaultConsoleHeight;

  if (PanelRotationSupport && PcdGetExBool(&gPlatformTokenSpaceGuid, PcdTokenPanelRotation)) {
    Swap(&Record->GraphicsWidth, &Record->GraphicsHeight);
    Swap(&Record->ConsoleWidth, &Record->ConsoleHeight);
  }
}

EFI_STATUS ComputeNativeResolution(UINT32* Width, UINT32* Height) {
  if (Width == nullptr || Height == nullptr) return EFI_INVALID_PARAMETER;
  VOID* GraphicsOutput = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &GraphicsOutput))) {
    return EFI_UNSUPPORTED;
  }
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gPlatformLogoProtocolGuid, nullptr, &Interface)) || Interface == nullptr) {
    return EFI_UNSUPPORTED;
  }
  PLATFORM_LOGO_PROTOCOL* Logo = static_cast<PLATFORM_LOGO_PROTOCOL*>(Interface);

  // Set once; the provider moves them on from picture to picture.
  UINT32 Instance = 0;
  UINT32 Class = LogoClassFirst;
  UINT32 Format = LogoFormatBmp;
  for (;;) {
    PoolBuffer Image;
    UINTN ImageSize = 0;
    UINT32 Attribute = 0;
    UINTN CoordinateX = 0;
    UINTN CoordinateY = 0;
    const EFI_STATUS Status = Image.Received(Logo->GetImage(Logo, &Instance, &Class, &Format, Image.Receive(),
                                                            &ImageSize, &Attribute, &CoordinateX, &CoordinateY));
    if (EFI_ERROR(Status)) return Status;
    if (Class != LogoClassFirst) continue;

    PoolBuffer Bitmap;
    UINT32 PictureWidth = 0;
    UINT32 PictureHeight = 0;
    if (!MeasurePicture(Format, Image.Get(), ImageSize, Bitmap, &PictureWidth, &PictureHeight)) continue;
    Image.Reset(nullptr);
    Bitmap.Reset(nullptr);

    UINT64 Value1 = 0;  // the provider's to fill; not read
    UINT64 Value2 = 0;
    if (Logo->UseImageResolution(Logo, 0, PictureWidth, PictureHeight, &Value1, &Value2)) {
      *Width = PictureWidth;
      *Height = PictureHeight;
      return EFI_SUCCESS;
    }
  }
}

VOID GetNativeResolutionState(NATIVE_RESOLUTION* Resolution, BOOLEAN* PolicyDone) {
  if (Resolution != nullptr) *Resolution = mNativeResolution;
  if (PolicyDone != nullptr) *PolicyDone = mNativePolicyDone;
}

BOOLEAN NativeResolutionPanelRotationSupport(VOID) { return PanelRotationSupport; }
