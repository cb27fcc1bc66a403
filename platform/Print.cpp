// PrintXY: formats a string and draws it with EFI_HII_FONT_PROTOCOL glyphs
// at pixel coordinates on the console's graphics output (or its UGA Draw
// output when it has none and UgaSupport is TRUE).
#include "Console.h"
#include "DisplaySettings.h"
#include "Guard.h"
#include "Guids.h"
#include "Library.h"

namespace {

// The narrow-glyph cell is 19 pixels high: one glyph row of text.
constexpr UINT16 GlyphRowHeight = 19;

// What StringToImage is asked to do: skip characters without a glyph, clip
// to the screen and leave out characters that would be cut, keep the text on
// one line, and (for a graphics output) draw straight onto the screen.
constexpr EFI_HII_OUT_FLAGS PrintXYFlags = EFI_HII_IGNORE_IF_NO_GLYPH | EFI_HII_OUT_FLAG_CLIP |
                                           EFI_HII_OUT_FLAG_CLIP_CLEAN_X | EFI_HII_OUT_FLAG_CLIP_CLEAN_Y |
                                           EFI_HII_IGNORE_LINE_BREAK;

// A bounded CHAR16 output: characters past Capacity are dropped; the text is
// always terminated.
struct TEXT_SINK {
  CHAR16* Buffer;
  UINTN Capacity;  // characters, the terminator excluded
  UINTN Length;
};

VOID Put(TEXT_SINK* Sink, CHAR16 Char) {
  if (Sink->Length < Sink->Capacity) Sink->Buffer[Sink->Length++] = Char;
}

VOID PutPadded(TEXT_SINK* Sink, const CHAR16* Digits, UINTN Count, UINTN Width, BOOLEAN ZeroPad, BOOLEAN Left,
               BOOLEAN Negative) {
  const UINTN Length = Count + (Negative ? 1 : 0);
  const UINTN Pad = Width > Length ? Width - Length : 0;
  if (!Left && !ZeroPad)
    for (UINTN i = 0; i < Pad; ++i) Put(Sink, u' ');
  if (Negative) Put(Sink, u'-');
  if (!Left && ZeroPad)
    for (UINTN i = 0; i < Pad; ++i) Put(Sink, u'0');
  for (UINTN i = 0; i < Count; ++i) Put(Sink, Digits[i]);
  if (Left)
    for (UINTN i = 0; i < Pad; ++i) Put(Sink, u' ');
}

VOID PutNumber(TEXT_SINK* Sink, UINT64 Value, UINT32 Base, BOOLEAN Upper, BOOLEAN Negative, UINTN Width,
               BOOLEAN ZeroPad, BOOLEAN Left) {
  CHAR16 Reversed[24];
  UINTN Count = 0;
  do {
    const UINT32 Digit = static_cast<UINT32>(Value % Base);
    Reversed[Count++] = static_cast<CHAR16>(Digit < 10 ? u'0' + Digit : (Upper ? u'A' : u'a') + Digit - 10);
    Value /= Base;
  } while (Value != 0 && Count < sizeof(Reversed) / sizeof(Reversed[0]));
  CHAR16 Digits[24];
  for (UINTN i = 0; i < Count; ++i) Digits[i] = Reversed[Count - 1 - i];
  PutPadded(Sink, Digits, Count, Width, ZeroPad, Left, Negative);
}

// %s (CHAR16 string), %a (CHAR8 string), %c (CHAR16), %d and %i (signed),
// %u, %x, %X, %%, each with optional '-', '0', a width and 'l' (64-bit
// argument). A conversion it does not know is copied as written. Returns
// the number of characters in Buffer.
UINTN FormatText(CHAR16* Buffer, UINTN BufferLength, const CHAR16* Format, VA_LIST& Marker) {
  TEXT_SINK Sink = {Buffer, BufferLength - 1, 0};
  for (const CHAR16* p = Format; *p != 0; ++p) {
    if (*p != u'%') {
      Put(&Sink, *p);
      continue;
    }
    const CHAR16* Start = p++;
    BOOLEAN Left = FALSE, ZeroPad = FALSE, Long = FALSE;
    for (;; ++p) {
      if (*p == u'-') Left = TRUE;
      else if (*p == u'0') ZeroPad = TRUE;
      else break;
    }
    UINTN Width = 0;
    while (*p >= u'0' && *p <= u'9') {
      if (Width < 1000) Width = Width * 10 + static_cast<UINTN>(*p - u'0');
      ++p;
    }
    if (*p == u'l' || *p == u'L') {
      Long = TRUE;
      ++p;
    }
    switch (*p) {
      case u'%':
        Put(&Sink, u'%');
        break;
      case u's': {
        const CHAR16* Text = reinterpret_cast<const CHAR16*>(VA_ARG(Marker, UINTN));
        if (Text == nullptr) Text = u"(null)";
        UINTN Length = 0;
        while (Text[Length] != 0) ++Length;
        PutPadded(&Sink, Text, Length, Width, FALSE, Left, FALSE);
        break;
      }
      case u'a': {
        const CHAR8* Text = reinterpret_cast<const CHAR8*>(VA_ARG(Marker, UINTN));
        if (Text == nullptr) Text = reinterpret_cast<const CHAR8*>("(null)");
        UINTN Length = 0;
        while (Text[Length] != 0) ++Length;
        const UINTN Pad = Width > Length ? Width - Length : 0;
        if (!Left)
          for (UINTN i = 0; i < Pad; ++i) Put(&Sink, u' ');
        for (UINTN i = 0; i < Length; ++i) Put(&Sink, static_cast<CHAR16>(static_cast<UINT8>(Text[i])));
        if (Left)
          for (UINTN i = 0; i < Pad; ++i) Put(&Sink, u' ');
        break;
      }
      case u'c': {
        const CHAR16 Char = static_cast<CHAR16>(VA_ARG(Marker, UINTN));
        PutPadded(&Sink, &Char, 1, Width, FALSE, Left, FALSE);
        break;
      }
      case u'd':
      case u'i': {
        const INT64 Value = Long ? static_cast<INT64>(VA_ARG(Marker, UINT64))
                                 : static_cast<INT64>(static_cast<INT32>(VA_ARG(Marker, UINTN)));
        const UINT64 Magnitude = Value < 0 ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
        PutNumber(&Sink, Magnitude, 10, FALSE, Value < 0, Width, ZeroPad, Left);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        const UINT64 Value = Long ? VA_ARG(Marker, UINT64) : static_cast<UINT32>(VA_ARG(Marker, UINTN));
        PutNumber(&Sink, Value, *p == u'u' ? 10 : 16, *p == u'X', FALSE, Width, ZeroPad, Left);
        break;
      }
      default:
        // Unknown, or the format ends inside the conversion: copy what was
        // written, and stop at the format's end.
        for (const CHAR16* q = Start; q <= p && *q != 0; ++q) Put(&Sink, *q);
        if (*p == 0) --p;
        break;
    }
  }
  Sink.Buffer[Sink.Length] = 0;
  return Sink.Length;
}

// Text whose first pixel lies outside a Width x Height screen is clipped
// away whole. The font is never asked to start there: a font need not be safe
// when not one character fits.
BOOLEAN StartsOffScreen(UINTN PointX, UINTN PointY, UINT32 Width, UINT32 Height) {
  return (PointX >= Width || PointY >= Height) ? TRUE : FALSE;
}

// Draws Text on the graphics output, straight to the screen.
BOOLEAN DrawOnGraphicsOutput(EFI_HII_FONT_PROTOCOL* Font, EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINTN PointX,
                             UINTN PointY, const EFI_FONT_DISPLAY_INFO* Info, const CHAR16* Text) {
  if (Gop->Mode == nullptr || Gop->Mode->Info == nullptr) return FALSE;
  const UINT32 Width = Gop->Mode->Info->HorizontalResolution;
  const UINT32 Height = Gop->Mode->Info->VerticalResolution;
  if (StartsOffScreen(PointX, PointY, Width, Height)) return TRUE;
  EFI_IMAGE_OUTPUT Image;
  ZeroMem(&Image, sizeof(Image));
  Image.Width = static_cast<UINT16>(Width > 0xFFFF ? 0xFFFF : Width);
  Image.Height = static_cast<UINT16>(Height > 0xFFFF ? 0xFFFF : Height);
  Image.Image.Screen = Gop;
  EFI_IMAGE_OUTPUT* Blt = &Image;
  EFI_HII_ROW_INFO* RowInfoArray = nullptr;
  UINTN RowInfoArraySize = 0;
  const EFI_STATUS Status = Font->StringToImage(Font, PrintXYFlags | EFI_HII_DIRECT_TO_SCREEN, Text, Info, &Blt,
                                                PointX, PointY, &RowInfoArray, &RowInfoArraySize, nullptr);
  PoolBuffer RowInfo(RowInfoArray);
  return !EFI_ERROR(Status);
}

// Renders Text into a bitmap one glyph row high and as wide as the screen,
// then puts what the text covers onto the UGA Draw output, clipped to it.
BOOLEAN DrawOnUgaDraw(EFI_HII_FONT_PROTOCOL* Font, EFI_UGA_DRAW_PROTOCOL* Uga, UINTN PointX, UINTN PointY,
                      const EFI_FONT_DISPLAY_INFO* Info, const CHAR16* Text) {
  UINT32 Width = 0, Height = 0, Depth = 0, Refresh = 0;
  if (EFI_ERROR(Uga->GetMode(Uga, &Width, &Height, &Depth, &Refresh)) || Width == 0 || Height == 0) return FALSE;
  if (StartsOffScreen(PointX, PointY, Width, Height)) return TRUE;
  if (Width > 0xFFFF) Width = 0xFFFF;
  PoolBuffer Bitmap(AllocateZeroPool(static_cast<UINTN>(Width) * GlyphRowHeight * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL)));
  if (!Bitmap) return FALSE;
  EFI_IMAGE_OUTPUT Image;
  ZeroMem(&Image, sizeof(Image));
  Image.Width = static_cast<UINT16>(Width);
  Image.Height = GlyphRowHeight;
  Image.Image.Bitmap = Bitmap.As<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>();
  EFI_IMAGE_OUTPUT* Blt = &Image;
  EFI_HII_ROW_INFO* RowInfoArray = nullptr;
  UINTN RowInfoArraySize = 0;
  const EFI_STATUS Status =
      Font->StringToImage(Font, PrintXYFlags, Text, Info, &Blt, PointX, 0, &RowInfoArray, &RowInfoArraySize, nullptr);
  PoolBuffer RowInfo(RowInfoArray);
  if (EFI_ERROR(Status)) return FALSE;
  if (RowInfoArray == nullptr || RowInfoArraySize == 0) return TRUE;
  UINTN BltWidth = RowInfoArray[0].LineWidth;
  if (BltWidth > Width - PointX) BltWidth = Width - PointX;
  UINTN BltHeight = GlyphRowHeight;
  if (BltHeight > Height - PointY) BltHeight = Height - PointY;
  if (BltWidth == 0) return TRUE;
  return !EFI_ERROR(Uga->Blt(Uga, Bitmap.As<EFI_UGA_PIXEL>(), EfiUgaBltBufferToVideo, PointX, 0, PointX, PointY,
                             BltWidth, BltHeight, static_cast<UINTN>(Width) * sizeof(EFI_UGA_PIXEL)));
}

}  // namespace

UINTN EFIAPI PrintXY(UINTN PointX, UINTN PointY, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Foreground,
                     const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Background, const CHAR16* Format, ...) {
  if (Format == nullptr || gST == nullptr || gBS == nullptr) return 0;
  EFI_HANDLE Console = gST->ConsoleOutHandle;

  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  EFI_UGA_DRAW_PROTOCOL* Uga = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Console, &gEfiGraphicsOutputProtocolGuid, reinterpret_cast<VOID**>(&Gop))))
    Gop = nullptr;
  if (Gop == nullptr && UgaSupport &&
      EFI_ERROR(gBS->HandleProtocol(Console, &gEfiUgaDrawProtocolGuid, reinterpret_cast<VOID**>(&Uga))))
    Uga = nullptr;
  VOID* TextOut = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Console, &gEfiSimpleTextOutProtocolGuid, &TextOut)) || TextOut == nullptr)
    return 0;
  EFI_HII_FONT_PROTOCOL* Font = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiFontProtocolGuid, nullptr, reinterpret_cast<VOID**>(&Font))) ||
      Font == nullptr)
    return 0;
  if (Gop == nullptr && Uga == nullptr) return 0;

  PoolBuffer Buffer(AllocateZeroPool(PrintXYBufferLength * sizeof(CHAR16)));
  if (!Buffer) return 0;
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatText(Buffer.As<CHAR16>(), PrintXYBufferLength, Format, Marker);
  VA_END(Marker);

  // The system's colours stand in for a colour that is not given.
  EFI_FONT_DISPLAY_INFO Info;
  ZeroMem(&Info, sizeof(Info));
  Info.FontInfoMask = EFI_FONT_INFO_SYS_FONT | EFI_FONT_INFO_SYS_SIZE | EFI_FONT_INFO_SYS_STYLE;
  if (Foreground != nullptr) Info.ForegroundColor = *Foreground;
  else Info.FontInfoMask |= EFI_FONT_INFO_SYS_FORE_COLOR;
  if (Background != nullptr) Info.BackgroundColor = *Background;
  else Info.FontInfoMask |= EFI_FONT_INFO_SYS_BACK_COLOR;

  const BOOLEAN Drawn = Gop != nullptr ? DrawOnGraphicsOutput(Font, Gop, PointX, PointY, &Info, Buffer.As<CHAR16>())
                                       : DrawOnUgaDraw(Font, Uga, PointX, PointY, &Info, Buffer.As<CHAR16>());
  return Drawn ? Length : 0;
}
