// Picture-decoder protocols of other firmware modules: one protocol per
// picture format, each turning an encoded picture into a pool bitmap of
// EFI_GRAPHICS_OUTPUT_BLT_PIXEL (4 bytes a pixel, rows without gap), plus the
// animation decoder's records. Only the members and fields the boot-logo code
// uses are fixed; the rest of each record belongs to its decoder.
#pragma once

#include "Guids.h"

// Declared in GraphicsOutput.h; pointers to them are all these layouts need.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

DEFINE_GUID_CONST(gBmpDecoderProtocolGuid, 0xA6396A81, 0x8031, 0x4FD7, 0xBD, 0x14, 0x2E, 0x6B, 0xFB, 0xEC, 0x83, 0xC2);
DEFINE_GUID_CONST(gJpegDecoderProtocolGuid, 0xA9396A81, 0x6231, 0x4DD7, 0xBD, 0x9B, 0x2E, 0x6B, 0xF7, 0xEC, 0x73, 0xC2);
DEFINE_GUID_CONST(gAnimationDecoderProtocolGuid, 0xD3E104CB, 0xD03E, 0x44B3, 0x85, 0xCF, 0x13, 0x06, 0x74, 0x84, 0xCB, 0x11);
DEFINE_GUID_CONST(gFormat4DecoderProtocolGuid, 0x5CBA0791, 0xE45B, 0x4B3B, 0xBE, 0xDB, 0x03, 0xFD, 0x2C, 0xDB, 0x53, 0x31);
DEFINE_GUID_CONST(gTgaDecoderProtocolGuid, 0xD7B3A214, 0x29B0, 0x499E, 0xA7, 0xDD, 0x73, 0x53, 0xB1, 0x66, 0x20, 0xBB);
DEFINE_GUID_CONST(gFormat6DecoderProtocolGuid, 0xDB585F02, 0x1DD1, 0x41E2, 0xA7, 0xE5, 0xD4, 0x7B, 0x79, 0x08, 0xCF, 0x7C);

// ---------------------------------------------------------------- still pictures
// Decode(This, Image, ImageSize, Bitmap, BitmapSize, Height, Width): note
// that the height comes before the width. On success *Bitmap is a new pool
// bitmap of *BitmapSize bytes that the caller frees.
struct BMP_DECODER_PROTOCOL;
typedef EFI_STATUS(EFIAPI* BMP_DECODER_DECODE)(BMP_DECODER_PROTOCOL* This, const VOID* Image, UINTN ImageSize,
                                               EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN* BitmapSize,
                                               UINTN* Height, UINTN* Width);
struct BMP_DECODER_PROTOCOL {
  BMP_DECODER_DECODE Decode;
};
static_assert(offsetof(BMP_DECODER_PROTOCOL, Decode) == 0);
static_assert(sizeof(BMP_DECODER_PROTOCOL) == 8);

// Formats 4 and 6 have the same Decode as BMP.
struct FORMAT4_DECODER_PROTOCOL;
typedef EFI_STATUS(EFIAPI* FORMAT4_DECODER_DECODE)(FORMAT4_DECODER_PROTOCOL* This, const VOID* Image,
                                                   UINTN ImageSize, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap,
                                                   UINTN* BitmapSize, UINTN* Height, UINTN* Width);
struct FORMAT4_DECODER_PROTOCOL {
  FORMAT4_DECODER_DECODE Decode;
};
static_assert(offsetof(FORMAT4_DECODER_PROTOCOL, Decode) == 0);
static_assert(sizeof(FORMAT4_DECODER_PROTOCOL) == 8);

struct FORMAT6_DECODER_PROTOCOL;
typedef EFI_STATUS(EFIAPI* FORMAT6_DECODER_DECODE)(FORMAT6_DECODER_PROTOCOL* This, const VOID* Image,
                                                   UINTN ImageSize, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap,
                                                   UINTN* BitmapSize, UINTN* Height, UINTN* Width);
struct FORMAT6_DECODER_PROTOCOL {
  FORMAT6_DECODER_DECODE Decode;
};
static_assert(offsetof(FORMAT6_DECODER_PROTOCOL, Decode) == 0);
static_assert(sizeof(FORMAT6_DECODER_PROTOCOL) == 8);

// JPEG: an eighth argument, at least 32 bits that the decoder may fill; the
// boot-logo code does not use its value.
struct JPEG_DECODER_PROTOCOL;
typedef EFI_STATUS(EFIAPI* JPEG_DECODER_DECODE)(JPEG_DECODER_PROTOCOL* This, const VOID* Image, UINTN ImageSize,
                                                EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN* BitmapSize,
                                                UINTN* Height, UINTN* Width, UINT32* DecoderInfo);
struct JPEG_DECODER_PROTOCOL {
  JPEG_DECODER_DECODE Decode;
};
static_assert(offsetof(JPEG_DECODER_PROTOCOL, Decode) == 0);
static_assert(sizeof(JPEG_DECODER_PROTOCOL) == 8);

// TGA: Decode also reports a pixel mode (handed on to Blend) and sets
// *Transparent non-zero when the picture has to be blended with what lies
// behind it. Blend mixes the decoded picture over Background, a bitmap of the
// same dimensions read back from the screen, and leaves the result there.
struct TGA_DECODER_PROTOCOL;
typedef EFI_STATUS(EFIAPI* TGA_DECODER_DECODE)(TGA_DECODER_PROTOCOL* This, const VOID* Image, UINTN ImageSize,
                                               EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN* BitmapSize,
                                               UINTN* Height, UINTN* Width, UINT32* PixelMode,
                                               UINT8* Transparent);
typedef EFI_STATUS(EFIAPI* TGA_DECODER_BLEND)(TGA_DECODER_PROTOCOL* This, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bitmap,
                                              UINTN BitmapSize, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Background,
                                              UINTN BackgroundSize, UINT32 PixelMode);
struct TGA_DECODER_PROTOCOL {
  TGA_DECODER_DECODE Decode;
  TGA_DECODER_BLEND Blend;
};
static_assert(offsetof(TGA_DECODER_PROTOCOL, Decode) == 0);
static_assert(offsetof(TGA_DECODER_PROTOCOL, Blend) == 8);
static_assert(sizeof(TGA_DECODER_PROTOCOL) == 16);

// ---------------------------------------------------------------- animated pictures
// One frame of an animation (decoder-owned). Bitmap holds Width x Height
// pixels of the whole picture.
struct ANIMATION_FRAME {
  UINT64 DecoderPrivate0[2];              //  0: the decoder's
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bitmap;  // 16
  UINT64 DecoderPrivate1;                 // 24: the decoder's
  ANIMATION_FRAME* NextFrame;             // 32: NULL when no further frame follows
};
static_assert(offsetof(ANIMATION_FRAME, Bitmap) == 16);
static_assert(offsetof(ANIMATION_FRAME, NextFrame) == 32);
static_assert(sizeof(ANIMATION_FRAME) == 40);

// A decoded animation, owned by the decoder until handed back with Release.
struct ANIMATION {
  UINT64 DecoderPrivate0[3];    //  0: the decoder's
  UINTN Width;                  // 24: pixels
  UINTN Height;                 // 32: pixels
  UINT64 DecoderPrivate1;       // 40: the decoder's
  ANIMATION_FRAME* FirstFrame;  // 48: may be NULL
};
static_assert(offsetof(ANIMATION, Width) == 24);
static_assert(offsetof(ANIMATION, Height) == 32);
static_assert(offsetof(ANIMATION, FirstFrame) == 48);
static_assert(sizeof(ANIMATION) == 56);

// Playback state, built by the caller in its own storage before the first
// DrawFrame or StepAnimation; the decoder keeps its playback position in the
// fields marked as its own. The comments give what the caller sets.
struct ANIMATION_STATE {
  UINT64 DecoderPrivate[2];  //  0: left as found
  UINT64 FrameIndex;         // 16: 0
  ANIMATION* Animation;      // 24: the decoded animation
  UINT64 FrameElapsed;       // 32: 0
  UINTN ScreenWidth;         // 40: pixels
  UINTN ScreenHeight;        // 48: pixels
  UINTN DestinationX;        // 56: of the picture's top-left pixel
  UINTN DestinationY;        // 64
  UINT32 Playing;            // 72: 1
  UINT32 DecoderFlags;       // 76: left as found
  UINT64 StepCount;          // 80: 0
  UINT8 Finished;            // 88: 0
  UINT8 Padding[7];
};
static_assert(offsetof(ANIMATION_STATE, FrameIndex) == 16);
static_assert(offsetof(ANIMATION_STATE, Animation) == 24);
static_assert(offsetof(ANIMATION_STATE, FrameElapsed) == 32);
static_assert(offsetof(ANIMATION_STATE, ScreenWidth) == 40);
static_assert(offsetof(ANIMATION_STATE, ScreenHeight) == 48);
static_assert(offsetof(ANIMATION_STATE, DestinationX) == 56);
static_assert(offsetof(ANIMATION_STATE, DestinationY) == 64);
static_assert(offsetof(ANIMATION_STATE, Playing) == 72);
static_assert(offsetof(ANIMATION_STATE, DecoderFlags) == 76);
static_assert(offsetof(ANIMATION_STATE, StepCount) == 80);
static_assert(offsetof(ANIMATION_STATE, Finished) == 88);
static_assert(sizeof(ANIMATION_STATE) >= 89);

// Decode(This, Image, ImageSize, NULL, Animation): a new animation record.
// Release gives it and its frames back. DrawFrame draws a single-frame
// picture at the state's destination; StepAnimation advances by one step and
// draws what is due, and answers an error once the animation is over or
// cannot go on.
struct ANIMATION_DECODER_PROTOCOL;
typedef EFI_STATUS(EFIAPI* ANIMATION_DECODER_DECODE)(ANIMATION_DECODER_PROTOCOL* This, const VOID* Image,
                                                     UINTN ImageSize, VOID* Reserved, ANIMATION** Animation);
typedef EFI_STATUS(EFIAPI* ANIMATION_DECODER_RELEASE)(ANIMATION_DECODER_PROTOCOL* This, ANIMATION* Animation);
typedef EFI_STATUS(EFIAPI* ANIMATION_DECODER_DRAW_FRAME)(ANIMATION_DECODER_PROTOCOL* This, ANIMATION_STATE* State,
                                                         EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput);
typedef EFI_STATUS(EFIAPI* ANIMATION_DECODER_STEP)(ANIMATION_DECODER_PROTOCOL* This, ANIMATION_STATE* State,
                                                   EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINTN Reserved);
struct ANIMATION_DECODER_PROTOCOL {
  ANIMATION_DECODER_DECODE Decode;
  ANIMATION_DECODER_RELEASE Release;
  ANIMATION_DECODER_DRAW_FRAME DrawFrame;
  ANIMATION_DECODER_STEP StepAnimation;
};
static_assert(offsetof(ANIMATION_DECODER_PROTOCOL, Decode) == 0);
static_assert(offsetof(ANIMATION_DECODER_PROTOCOL, Release) == 8);
static_assert(offsetof(ANIMATION_DECODER_PROTOCOL, DrawFrame) == 16);
static_assert(offsetof(ANIMATION_DECODER_PROTOCOL, StepAnimation) == 24);
static_assert(sizeof(ANIMATION_DECODER_PROTOCOL) == 32);
