// Picture formats of the boot logo and the dispatch that turns an encoded
// picture of any supported format into one plain bitmap through the
// format's decoder protocol.
#pragma once

#include "../platform/Decoders.h"
#include "../platform/Library.h"

// Picture-format codes, as the platform logo provider reports them.
constexpr UINT32 LogoFormatBmp = 0;
constexpr UINT32 LogoFormatJpeg = 1;
constexpr UINT32 LogoFormatNone = 2;      // no decoder: EFI_UNSUPPORTED everywhere
constexpr UINT32 LogoFormatAnimated = 3;  // one or more frames
constexpr UINT32 LogoFormat4 = 4;
constexpr UINT32 LogoFormatTga = 5;       // may carry transparency
constexpr UINT32 LogoFormat6 = 6;
constexpr UINT32 LogoFormatCount = 7;     // codes from here on are unsupported

// Decodes Image (ImageSize bytes, format Format) into a new pool bitmap of
// *Width x *Height pixels that the caller frees. A missing decoder answers
// the status of LocateProtocol, a decoder's failure its own status. An
// animated picture becomes a still one: its first frame. A TGA picture's
// transparency is dropped: callers draw the bitmap without blending.
EFI_STATUS DecodeLogoImage(const VOID* Image, UINTN ImageSize, UINT32 Format, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap,
                           UINTN* Width, UINTN* Height);

// The check every decoding of a still picture passes, whichever path asked
// for it: a failed decoding hands nothing out (what it left in *Bitmap is
// forgotten, never freed), and a successful one must hand out a bitmap of
// BitmapSize bytes that holds the Width x Height pixels it claims, or the
// bitmap is freed and EFI_UNSUPPORTED answered, since Blt and every copy read
// Width x Height pixels from it.
EFI_STATUS AcceptDecodedBitmap(EFI_STATUS Status, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN BitmapSize,
                               UINTN Width, UINTN Height);
