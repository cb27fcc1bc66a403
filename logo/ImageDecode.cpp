// Decoding dispatch: each picture format is decoded by the decoder protocol
// another module installs for it; this file picks the protocol by format
// code and brings every result to one shape, a plain pool bitmap.
#include "ImageDecode.h"

#include "../platform/Guard.h"

namespace {

constexpr UINTN BytesPerPixel = 4;
constexpr UINTN MaxUintn = ~static_cast<UINTN>(0);

template <typename Protocol>
EFI_STATUS LocateDecoder(const EFI_GUID* Guid, Protocol** Decoder) {
  VOID* Interface = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(Guid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  *Decoder = static_cast<Protocol*>(Interface);
  return EFI_SUCCESS;
}

// BMP, format 4 and format 6 share one Decode shape.
template <typename Protocol>
EFI_STATUS DecodeStill(const EFI_GUID* Guid, const VOID* Image, UINTN ImageSize,
                       EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN* Width, UINTN* Height) {
  Protocol* Decoder = nullptr;
  const EFI_STATUS Status = LocateDecoder(Guid, &Decoder);
  if (EFI_ERROR(Status)) return Status;
  UINTN BitmapSize = 0;
  const EFI_STATUS Decoded = Decoder->Decode(Decoder, Image, ImageSize, Bitmap, &BitmapSize, Height, Width);
  return AcceptDecodedBitmap(Decoded, Bitmap, BitmapSize, *Width, *Height);
}

EFI_STATUS DecodeJpeg(const VOID* Image, UINTN ImageSize, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN* Width,
                      UINTN* Height) {
  JPEG_DECODER_PROTOCOL* Decoder = nullptr;
  const EFI_STATUS Status = LocateDecoder(&gJpegDecoderProtocolGuid, &Decoder);
  if (EFI_ERROR(Status)) return Status;
  UINTN BitmapSize = 0;
  UINT32 DecoderInfo = 0;  // filled by the decoder; not used
  const EFI_STATUS Decoded =
      Decoder->Decode(Decoder, Image, ImageSize, Bitmap, &BitmapSize, Height, Width, &DecoderInfo);
  return AcceptDecodedBitmap(Decoded, Bitmap, BitmapSize, *Width, *Height);
}

EFI_STATUS DecodeTga(const VOID* Image, UINTN ImageSize, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN* Width,
                     UINTN* Height) {
  TGA_DECODER_PROTOCOL* Decoder = nullptr;
  const EFI_STATUS Status = LocateDecoder(&gTgaDecoderProtocolGuid, &Decoder);
  if (EFI_ERROR(Status)) return Status;
  UINTN BitmapSize = 0;
  // Reported by the decoder and dropped: callers of this function draw
  // without blending.
  UINT32 PixelMode = 0;
  UINT8 Transparent = 0;
  const EFI_STATUS Decoded =
      Decoder->Decode(Decoder, Image, ImageSize, Bitmap, &BitmapSize, Height, Width, &PixelMode, &Transparent);
  return AcceptDecodedBitmap(Decoded, Bitmap, BitmapSize, *Width, *Height);
}

// An animated picture becomes a still one: a copy of its first frame. The
// animation goes back to its decoder before this returns, on every path.
EFI_STATUS DecodeAnimatedFirstFrame(const VOID* Image, UINTN ImageSize, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap,
                                    UINTN* Width, UINTN* Height) {
  ANIMATION_DECODER_PROTOCOL* Decoder = nullptr;
  EFI_STATUS Status = LocateDecoder(&gAnimationDecoderProtocolGuid, &Decoder);
  if (EFI_ERROR(Status)) return Status;

  ANIMATION* Animation = nullptr;
  const EFI_STATUS DecodeStatus =
      ForgetOutputOfFailedCall(Decoder->Decode(Decoder, Image, ImageSize, nullptr, &Animation), &Animation);
  if (EFI_ERROR(DecodeStatus)) return DecodeStatus;
  // A decoder that reports success without a record has nothing to show.
  if (Animation == nullptr) return EFI_UNSUPPORTED;
  auto GiveBack = MakeScopeGuard([&] { Decoder->Release(Decoder, Animation); });

  const UINTN PictureWidth = Animation->Width;
  const UINTN PictureHeight = Animation->Height;
  *Width = PictureWidth;
  *Height = PictureHeight;

  // Width x Height x 4 must not wrap.
  if (PictureWidth != 0 && PictureHeight > MaxUintn / BytesPerPixel / PictureWidth) return EFI_UNSUPPORTED;
  const UINTN Size = PictureWidth * PictureHeight * BytesPerPixel;

  // Without a first frame, or a frame without pixels, there is nothing to copy.
  const ANIMATION_FRAME* First = Animation->FirstFrame;
  if (First == nullptr || First->Bitmap == nullptr) return EFI_UNSUPPORTED;

  VOID* Still = AllocateZeroPool(Size);
  if (Still == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Still, First->Bitmap, Size);
  *Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(Still);
  return DecodeStatus;
}

}  // namespace

EFI_STATUS AcceptDecodedBitmap(EFI_STATUS Status, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN BitmapSize,
                               UINTN Width, UINTN Height) {
  if (EFI_ERROR(ForgetOutputOfFailedCall(Status, Bitmap))) return Status;
  const BOOLEAN Wraps = (Width != 0 && Height > MaxUintn / BytesPerPixel / Width) ? TRUE : FALSE;
  if (*Bitmap != nullptr && !Wraps && Width * Height * BytesPerPixel <= BitmapSize) return Status;
  FreePool(*Bitmap);
  *Bitmap = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS DecodeLogoImage(const VOID* Image, UINTN ImageSize, UINT32 Format, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap,
                           UINTN* Width, UINTN* Height) {
  if (Bitmap == nullptr || Width == nullptr || Height == nullptr) return EFI_INVALID_PARAMETER;
  switch (Format) {
    case LogoFormatBmp:
      return DecodeStill<BMP_DECODER_PROTOCOL>(&gBmpDecoderProtocolGuid, Image, ImageSize, Bitmap, Width, Height);
    case LogoFormatJpeg:
      return DecodeJpeg(Image, ImageSize, Bitmap, Width, Height);
    case LogoFormatAnimated:
      return DecodeAnimatedFirstFrame(Image, ImageSize, Bitmap, Width, Height);
    case LogoFormat4:
      return DecodeStill<FORMAT4_DECODER_PROTOCOL>(&gFormat4DecoderProtocolGuid, Image, ImageSize, Bitmap, Width,
                                                   Height);
    case LogoFormatTga:
      return DecodeTga(Image, ImageSize, Bitmap, Width, Height);
    case LogoFormat6:
      return DecodeStill<FORMAT6_DECODER_PROTOCOL>(&gFormat6DecoderProtocolGuid, Image, ImageSize, Bitmap, Width,
                                                   Height);
    default:
      // Format 2 and every code from 7 on have no decoder.
      return EFI_UNSUPPORTED;
  }
}
