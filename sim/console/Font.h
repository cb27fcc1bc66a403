// EFI_HII_FONT_PROTOCOL over a packaged bitmap console font (PSF 1 or 2,
// optionally gzip-compressed). Every glyph is drawn in the UEFI narrow-glyph
// cell of 8 x 19 pixels: a 16-row glyph sits on cell rows 1-16, with one
// background row above it and two below (a glyph of another height is
// centred the same way, the odd row going below).
//
// StringToImage draws directly onto a graphics output (EFI_HII_DIRECT_TO_SCREEN,
// through its Blt, one transfer per line, never outside the screen) or into a
// bitmap, the caller's or one from pool; it honours CLIP, CLIP_CLEAN_X/Y,
// WRAP, TRANSPARENT, IGNORE_IF_NO_GLYPH and IGNORE_LINE_BREAK, fills the
// row-information array (pool, the caller frees it) and records every string
// it rendered. GetGlyph hands out one glyph's cell; the other members answer
// EFI_UNSUPPORTED.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Console.h"

namespace sim {

class Firmware;

constexpr uint32_t kGlyphCellWidth = 8;
constexpr uint32_t kGlyphCellHeight = 19;

// The glyph bitmaps of a PSF font and the characters they show.
struct PsfFont {
  std::string path;
  uint32_t width = 0;   // pixels; 8 for every font this model takes
  uint32_t height = 0;  // rows of a glyph, at most kGlyphCellHeight
  uint32_t bytes_per_row = 1;
  std::vector<std::vector<uint8_t>> glyphs;  // one bitmap per glyph, rows of bytes_per_row, MSB leftmost
  std::map<char16_t, uint32_t> map;          // character -> glyph (empty: glyph n shows character n)

  // The glyph of a character, or -1 when the font has none.
  int64_t GlyphOf(char16_t c) const;
  // Whether cell pixel (x, y) of glyph g is foreground.
  bool CellBit(uint32_t g, uint32_t x, uint32_t y) const;
  uint32_t top_padding() const { return (kGlyphCellHeight - height) / 2; }
};

// Reads a PSF font; throws std::runtime_error naming the file and the fault.
PsfFont LoadPsfFont(const std::string& path);
// The packaged font used when the board names none: PSD_CONSOLE_FONT from
// the environment, else the one the build found.
std::string DefaultFontPath();
// Loaded once per path and process.
const PsfFont& CachedPsfFont(const std::string& path);

// System colours, used where the display information asks for them (or is NULL).
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kSystemForeground = {0xC0, 0xC0, 0xC0, 0};
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kSystemBackground = {0x00, 0x00, 0x00, 0};

// One string StringToImage rendered.
struct RenderedString {
  std::u16string text;
  uint64_t x = 0, y = 0;  // BltX, BltY
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL foreground{}, background{};
  uint32_t flags = 0;
  bool direct = false;    // onto a graphics output
  uint32_t drawn_x = 0, drawn_y = 0;            // top-left of what was written
  uint32_t drawn_width = 0, drawn_height = 0;   // what was written (0 x 0: nothing)
  uint64_t glyphs = 0;                          // characters drawn, clipped ones included
  EFI_STATUS status = EFI_SUCCESS;
};

struct HiiFontObject;

class HiiFontModule {
 public:
  HiiFontModule(Firmware& firmware, const std::string& font_path);
  ~HiiFontModule();
  HiiFontModule(const HiiFontModule&) = delete;
  HiiFontModule& operator=(const HiiFontModule&) = delete;

  EFI_HII_FONT_PROTOCOL* protocol();
  const PsfFont& font() const { return font_; }
  const std::vector<RenderedString>& strings() const { return strings_; }
  Firmware& firmware() { return firmware_; }

  // The services (no trace, no This check).
  EFI_STATUS StringToImage(EFI_HII_OUT_FLAGS flags, const CHAR16* string, const EFI_FONT_DISPLAY_INFO* info,
                           EFI_IMAGE_OUTPUT** blt, UINTN blt_x, UINTN blt_y, EFI_HII_ROW_INFO** row_info,
                           UINTN* row_info_size, UINTN* column_info);
  EFI_STATUS GetGlyph(CHAR16 c, const EFI_FONT_DISPLAY_INFO* info, EFI_IMAGE_OUTPUT** blt, UINTN* baseline);

 private:
  Firmware& firmware_;
  const PsfFont& font_;
  std::vector<RenderedString> strings_;
  std::unique_ptr<HiiFontObject> object_;
};

}  // namespace sim
