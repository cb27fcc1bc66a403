// Console protocols as UEFI fixes them: simple text output with its mode
// record, the console-output device marker, the HII font protocol that
// renders text onto a graphics output, and the older console-control
// protocol that switches the console between text and graphics. Shared by
// the driver and the simulator.
#pragma once

#include "GraphicsOutput.h"

// ---------------------------------------------------------------- simple text output
DEFINE_GUID_CONST(gEfiSimpleTextOutProtocolGuid, 0x387477C2, 0x69C7, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
// Carried by every handle of a console-output device (screen or terminal).
DEFINE_GUID_CONST(gEfiConsoleOutDeviceGuid, 0xD3B36F2C, 0xD551, 0x11D4, 0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;  // text modes 0 .. MaxMode - 1
  INT32 Mode;     // the current one
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, Mode) == 4);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorColumn) == 12);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorRow) == 16);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 20);
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

typedef EFI_STATUS(EFIAPI* EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber,
                                                UINTN* Columns, UINTN* Rows);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column,
                                                         UINTN Row);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetMode) == 32);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == 48);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 56);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 64);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

// ---------------------------------------------------------------- HII font
struct EFI_HII_FONT_PROTOCOL;

typedef UINT32 EFI_HII_OUT_FLAGS;
constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_CLIP = 0x00000001;
constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_WRAP = 0x00000002;
constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_CLIP_CLEAN_Y = 0x00000004;
constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_CLIP_CLEAN_X = 0x00000008;
constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_TRANSPARENT = 0x00000010;
constexpr EFI_HII_OUT_FLAGS EFI_HII_IGNORE_IF_NO_GLYPH = 0x00000020;
constexpr EFI_HII_OUT_FLAGS EFI_HII_IGNORE_LINE_BREAK = 0x00000040;
constexpr EFI_HII_OUT_FLAGS EFI_HII_DIRECT_TO_SCREEN = 0x00000080;

typedef UINT32 EFI_HII_FONT_STYLE;
typedef UINT32 EFI_FONT_INFO_MASK;
constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_FONT = 0x00000001;
constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_SIZE = 0x00000002;
constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_STYLE = 0x00000004;
constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_FORE_COLOR = 0x00000010;
constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_BACK_COLOR = 0x00000020;

struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;     // character cell height in pixels
  CHAR16 FontName[1];  // NUL-terminated, may run past the record
};
static_assert(offsetof(EFI_FONT_INFO, FontSize) == 4);
static_assert(offsetof(EFI_FONT_INFO, FontName) == 6);
static_assert(sizeof(EFI_FONT_INFO) == 8);

struct EFI_FONT_DISPLAY_INFO {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL ForegroundColor;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL BackgroundColor;
  EFI_FONT_INFO_MASK FontInfoMask;
  EFI_FONT_INFO FontInfo;
};
static_assert(offsetof(EFI_FONT_DISPLAY_INFO, BackgroundColor) == 4);
static_assert(offsetof(EFI_FONT_DISPLAY_INFO, FontInfoMask) == 8);
static_assert(offsetof(EFI_FONT_DISPLAY_INFO, FontInfo) == 12);
static_assert(sizeof(EFI_FONT_DISPLAY_INFO) == 20);

// Where rendered text goes: a bitmap of Width x Height, or, with
// EFI_HII_DIRECT_TO_SCREEN, a graphics output whose screen is Width x Height.
struct EFI_IMAGE_OUTPUT {
  UINT16 Width;
  UINT16 Height;
  union {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bitmap;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* Screen;
  } Image;
};
static_assert(offsetof(EFI_IMAGE_OUTPUT, Height) == 2);
static_assert(offsetof(EFI_IMAGE_OUTPUT, Image) == 8);
static_assert(sizeof(EFI_IMAGE_OUTPUT) == 16);

struct EFI_HII_ROW_INFO {
  UINTN StartIndex;
  UINTN EndIndex;
  UINTN LineHeight;
  UINTN LineWidth;
  UINTN BaselineOffset;
};
static_assert(sizeof(EFI_HII_ROW_INFO) == 40);

typedef VOID* EFI_FONT_HANDLE;
typedef VOID* EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;

// Renders String at (BltX, BltY) of *Blt (a new bitmap when *Blt is NULL).
typedef EFI_STATUS(EFIAPI* EFI_HII_STRING_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL* This, EFI_HII_OUT_FLAGS Flags,
                                                    const CHAR16* String, const EFI_FONT_DISPLAY_INFO* StringInfo,
                                                    EFI_IMAGE_OUTPUT** Blt, UINTN BltX, UINTN BltY,
                                                    EFI_HII_ROW_INFO** RowInfoArray, UINTN* RowInfoArraySize,
                                                    UINTN* ColumnInfoArray);
typedef EFI_STATUS(EFIAPI* EFI_HII_STRING_ID_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL* This, EFI_HII_OUT_FLAGS Flags,
                                                       EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                                       const CHAR8* Language, const EFI_FONT_DISPLAY_INFO* StringInfo,
                                                       EFI_IMAGE_OUTPUT** Blt, UINTN BltX, UINTN BltY,
                                                       EFI_HII_ROW_INFO** RowInfoArray, UINTN* RowInfoArraySize,
                                                       UINTN* ColumnInfoArray);
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_GLYPH)(const EFI_HII_FONT_PROTOCOL* This, CHAR16 Char,
                                              const EFI_FONT_DISPLAY_INFO* StringInfo, EFI_IMAGE_OUTPUT** Blt,
                                              UINTN* Baseline);
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_FONT_INFO)(const EFI_HII_FONT_PROTOCOL* This, EFI_FONT_HANDLE* FontHandle,
                                                  const EFI_FONT_DISPLAY_INFO* StringInfoIn,
                                                  EFI_FONT_DISPLAY_INFO** StringInfoOut, const CHAR16* String);

struct EFI_HII_FONT_PROTOCOL {
  EFI_HII_STRING_TO_IMAGE StringToImage;
  EFI_HII_STRING_ID_TO_IMAGE StringIdToImage;
  EFI_HII_GET_GLYPH GetGlyph;
  EFI_HII_GET_FONT_INFO GetFontInfo;
};
static_assert(offsetof(EFI_HII_FONT_PROTOCOL, GetGlyph) == 16);
static_assert(sizeof(EFI_HII_FONT_PROTOCOL) == 32);

// ---------------------------------------------------------------- console control
DEFINE_GUID_CONST(gEfiConsoleControlProtocolGuid, 0xF42F7782, 0x012E, 0x4C12, 0x99, 0x56, 0x49, 0xF9, 0x43, 0x04, 0xF7, 0x21);

enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
  EfiConsoleControlScreenText = 0,
  EfiConsoleControlScreenGraphics = 1,
  EfiConsoleControlScreenMaxValue = 2
};
static_assert(sizeof(EFI_CONSOLE_CONTROL_SCREEN_MODE) == 4);

struct EFI_CONSOLE_CONTROL_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_CONSOLE_CONTROL_PROTOCOL_GET_MODE)(EFI_CONSOLE_CONTROL_PROTOCOL* This,
                                                                 EFI_CONSOLE_CONTROL_SCREEN_MODE* Mode,
                                                                 BOOLEAN* GopUgaExists, BOOLEAN* StdInLocked);
typedef EFI_STATUS(EFIAPI* EFI_CONSOLE_CONTROL_PROTOCOL_SET_MODE)(EFI_CONSOLE_CONTROL_PROTOCOL* This,
                                                                 EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
typedef EFI_STATUS(EFIAPI* EFI_CONSOLE_CONTROL_PROTOCOL_LOCK_STD_IN)(EFI_CONSOLE_CONTROL_PROTOCOL* This,
                                                                    CHAR16* Password);
struct EFI_CONSOLE_CONTROL_PROTOCOL {
  EFI_CONSOLE_CONTROL_PROTOCOL_GET_MODE GetMode;
  EFI_CONSOLE_CONTROL_PROTOCOL_SET_MODE SetMode;
  EFI_CONSOLE_CONTROL_PROTOCOL_LOCK_STD_IN LockStdIn;
};
static_assert(offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, SetMode) == 8);
static_assert(sizeof(EFI_CONSOLE_CONTROL_PROTOCOL) == 24);

// ---------------------------------------------------------------- platform library
// Formats Format and its arguments (%s CHAR16 string, %a CHAR8 string, %c,
// %d, %u, %x, %X, %%) into a buffer of PrintXYBufferLength characters and
// renders the text with EFI_HII_FONT_PROTOCOL at (PointX, PointY), clipped to
// the screen, on the graphics output of the console-output handle (or its
// UGA Draw output when it has none and UgaSupport is TRUE). Draws nothing
// without such an output, without simple text output on that handle, or
// without the font protocol. Returns the number of characters formatted
// (0 when nothing was drawn).
constexpr UINTN PrintXYBufferLength = 320;
UINTN EFIAPI PrintXY(UINTN PointX, UINTN PointY, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Foreground,
                     const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Background, const CHAR16* Format, ...);
