/*
 * Reads a PSF bitmap font and serves it as EFI_HII_FONT_PROTOCOL, turning UCS-2 strings into
 * pixels in a bitmap or on a graphics output. LoadPsfFont unpacks and checks the file, and
 * CachedPsfFont keeps the result for the life of the process, so modules naming the same path
 * share one font. A protocol call enters through a free function that maps This back to its
 * module, traces the call and hands it on. StringToImage then lays out lines, finds or allocates
 * the image, draws line by line, and finally fills the row information and the record. Images and
 * row arrays come from the firmware's pool.
 */
#include "sim/console/Font.h"
#include "sim/Records.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "sim/console/TextOutput.h"
#include "sim/firmware/Firmware.h"

namespace sim {

// ------------------------------------------------------------------ PSF fonts
namespace {

constexpr uint8_t kPsf1Magic[2] = {0x36, 0x04};
constexpr uint8_t kPsf1Mode512 = 0x01;
constexpr uint8_t kPsf1ModeHasTable = 0x02;
constexpr uint8_t kPsf1ModeSeq = 0x04;
constexpr uint8_t kPsf2Magic[4] = {0x72, 0xB5, 0x4A, 0x86};
constexpr uint32_t kPsf2HasTable = 0x01;
// Limit on the unpacked size, so a small compressed file cannot grow without bound in memory.
constexpr size_t kMaxFontBytes = 16 << 20;

[[noreturn]] void Bad(const std::string& path, const std::string& what) {
  throw std::runtime_error("console font " + path + ": " + what);
}

// Returns the whole file unpacked. gzopen also reads files that are not compressed, so plain and
// gzipped fonts take the same path.
std::vector<uint8_t> ReadGz(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  // errno can be 0 when zlib fails for a reason of its own; ENOENT then stands in so the message
  // never reads "Success".
  if (f == nullptr)
    Bad(path, std::string("cannot read: ") + std::strerror(errno ? errno : ENOENT) +
                  " (the package console-setup-linux installs the default font; scripts/deps.sh)");
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  for (;;) {
    const int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      // Bad throws and nothing else owns the handle, so it has to be closed first.
      gzclose(f);
      Bad(path, "not a readable gzip or PSF file");
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
    // Checked after every chunk, so the buffer passes the limit by at most one 64 KiB read.
    if (data.size() > kMaxFontBytes) {
      gzclose(f);
      Bad(path, "too large for a console font");
    }
  }
  gzclose(f);
  return data;
}

// Little-endian read; the caller guarantees that at + 3 is inside d. Each byte is widened before
// its shift, because a byte promoted to int could run into the sign bit at << 24. Bytes 10 02 00
// 00 (hex) give 0x210, or 528.
uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// emplace leaves an existing entry alone, so when several glyphs claim a character the
// lowest-numbered glyph wins. Codes above 0xFFFF do not fit a CHAR16 and are dropped, as are the
// two values the PSF1 table uses as markers.
void MapFirst(PsfFont& font, uint32_t code, uint32_t glyph) {
  if (code <= 0xFFFF && code != 0xFFFE && code != 0xFFFF) font.map.emplace(char16_t(code), glyph);
}

}  // namespace

// The result is 64 bits wide so that -1 stays distinct from every uint32_t glyph number. An empty
// map means the character code is itself the glyph number, limited by the number of glyphs.
int64_t PsfFont::GlyphOf(char16_t c) const {
  if (map.empty()) return c < glyphs.size() ? int64_t(c) : -1;
  auto it = map.find(c);
  return it == map.end() ? -1 : int64_t(it->second);
}

// Padding rows and out-of-range arguments read as background, so callers can walk the full 8 x 19
// cell without knowing the font's height. For a 16-row font the padding is (19 - 16) / 2 = 1: cell
// row 0 is blank, row 1 reads glyph row 0, and rows 17 and 18 are blank.
bool PsfFont::CellBit(uint32_t g, uint32_t x, uint32_t y) const {
  const uint32_t top = top_padding();
  if (g >= glyphs.size() || x >= width || y < top || y >= top + height) return false;
  const uint8_t byte = glyphs[g][size_t(y - top) * bytes_per_row + x / 8];
  // The leftmost pixel is the top bit: x = 0 shifts by 7, x = 7 by 0.
  return (byte >> (7 - x % 8)) & 1;
}

// Both formats are reduced to the same few values (glyph offset, count, bytes per glyph, table
// flag), after which the checks and the glyph copy are shared. Only the character tables need
// separate decoders.
PsfFont LoadPsfFont(const std::string& path) {
  const std::vector<uint8_t> d = ReadGz(path);
  PsfFont font;
  font.path = path;
  size_t count = 0, charsize = 0, offset = 0;
  bool table = false, psf2 = false;
  if (d.size() >= 4 && std::memcmp(d.data(), kPsf1Magic, 2) == 0) {
    const uint8_t mode = d[2];
    // PSF1 stores only the bytes per glyph. A row is always one byte there, so the same number is
    // the height.
    charsize = d[3];
    count = (mode & kPsf1Mode512) ? 512 : 256;
    // Either bit means a table follows the glyphs; sequences inside it are skipped during
    // decoding.
    table = (mode & (kPsf1ModeHasTable | kPsf1ModeSeq)) != 0;
    font.width = 8;
    font.height = uint32_t(charsize);
    font.bytes_per_row = 1;
    offset = 4;
  } else if (d.size() >= 32 && std::memcmp(d.data(), kPsf2Magic, 4) == 0) {
    psf2 = true;
    offset = Le32(d, 8);
    table = (Le32(d, 12) & kPsf2HasTable) != 0;
    count = Le32(d, 16);
    charsize = Le32(d, 20);
    font.height = Le32(d, 24);
    font.width = Le32(d, 28);
    font.bytes_per_row = (font.width + 7) / 8;
    // An offset below 32 would overlap the fields just read. Requiring charsize to match the row
    // size times the height lets CellBit index a glyph without checking its length.
    if (offset < 32 || count == 0 || count > 65536 || charsize != size_t(font.bytes_per_row) * font.height)
      Bad(path, "malformed PSF2 header");
  } else {
    Bad(path, "not a PSF font (no PSF1 or PSF2 magic)");
  }
  // Layout advances by a fixed 8-pixel cell and CellBit reads it, so another width would misplace
  // or cut the glyphs.
  if (font.width != kGlyphCellWidth)
    Bad(path, "glyphs are " + std::to_string(font.width) + " pixels wide; the narrow-glyph cell needs 8");
  // top_padding subtracts the height from the cell height in unsigned arithmetic, so a taller
  // glyph would wrap it around.
  if (font.height == 0 || font.height > kGlyphCellHeight)
    Bad(path, "glyphs are " + std::to_string(font.height) + " rows high; the cell has " +
                  std::to_string(kGlyphCellHeight));
  // By now count is at most 65536 and charsize at most 19, so the product cannot overflow. Passing
  // this check keeps every slice below inside d.
  if (d.size() < offset + count * charsize) Bad(path, "truncated glyph data");
  for (size_t g = 0; g < count; ++g)
    font.glyphs.emplace_back(d.begin() + ptrdiff_t(offset + g * charsize),
                             d.begin() + ptrdiff_t(offset + (g + 1) * charsize));
  if (!table) return font;
  size_t at = offset + count * charsize;
  // The table holds one entry per glyph in glyph order, so g advances with each terminator. A
  // table that ends early leaves the remaining glyphs unmapped.
  for (uint32_t g = 0; g < count && at < d.size(); ++g) {
    bool sequence = false;
    if (!psf2) {
      // PSF1 entries are 16-bit little-endian units: single characters first, then optional
      // sequences, each opened by 0xFFFE, and 0xFFFF as the end. Once a sequence starts, the rest
      // of the entry is ignored, because its parts only have this glyph in combination.
      for (; at + 1 < d.size(); at += 2) {
        const uint32_t u = d[at] | uint32_t(d[at + 1]) << 8;
        if (u == 0xFFFF) break;
        if (u == 0xFFFE) sequence = true;
        else if (!sequence) MapFirst(font, u, g);
      }
      // Steps over the terminator to the next glyph's entry.
      at += 2;
    } else {
      // PSF2 entries are UTF-8 with 0xFE opening a sequence and 0xFF ending the entry; neither
      // byte can occur in UTF-8 text, so testing single bytes is enough.
      while (at < d.size() && d[at] != 0xFF) {
        const uint8_t b = d[at];
        if (b == 0xFE) {
          sequence = true;
          ++at;
          continue;
        }
        // The lead byte gives the length and the top bits, and each following byte adds six more.
        // E2 94 80 starts as 2, becomes 0x94, then 0x2500.
        uint32_t u = 0;
        size_t n = 0;
        if (b < 0x80) u = b, n = 1;
        else if ((b & 0xE0) == 0xC0) u = b & 0x1F, n = 2;
        else if ((b & 0xF0) == 0xE0) u = b & 0x0F, n = 3;
        else u = b & 0x07, n = 4;
        for (size_t k = 1; k < n && at + k < d.size(); ++k) u = u << 6 | (d[at + k] & 0x3F);
        if (!sequence) MapFirst(font, u, g);
        at += n;
      }
      ++at;
    }
  }
  return font;
}

std::string DefaultFontPath() {
  // The quoted name is an environment variable, read on every call; the bare name below is a macro
  // the build may define. The variable wins over both compiled-in choices.
  if (const char* env = std::getenv("PSD_CONSOLE_FONT")) return env;
#ifdef PSD_CONSOLE_FONT
  return PSD_CONSOLE_FONT;
#else
  return "/usr/share/consolefonts/Lat15-VGA16.psf.gz";  // what console-setup-linux installs
#endif
}

// The lock is held while loading, so two threads asking for the same path cannot load it twice.
// Entries are never removed, which keeps returned references valid. If loading throws, nothing is
// stored and the next call tries again.
const PsfFont& CachedPsfFont(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<PsfFont>> fonts;
  std::lock_guard<std::mutex> guard(lock);
  auto it = fonts.find(path);
  if (it == fonts.end()) it = fonts.emplace(path, std::make_unique<PsfFont>(LoadPsfFont(path))).first;
  return *it->second;
}

// ------------------------------------------------------------------ the protocol object
namespace {
constexpr uint64_t kFontMagic = 0x544E4F46544F4C53ULL;  // "SLOTFONT"

// Addresses of the protocol interfaces that currently exist. The module's constructor adds its own
// and the destructor removes it.
std::set<const void*>& LiveObjects() {
  static std::set<const void*> objects;
  return objects;
}
}  // namespace

struct HiiFontObject {
  EFI_HII_FONT_PROTOCOL iface;  // first: recovered from This
  uint64_t magic = kFontMagic;
  HiiFontModule* owner = nullptr;
};

namespace {

// The pointer is looked up by address before anything is read through it, so a foreign or stale
// This yields nullptr without being dereferenced. The cast works only while iface is the first
// member of HiiFontObject.
HiiFontObject* Recover(const EFI_HII_FONT_PROTOCOL* This) {
  if (This == nullptr || LiveObjects().count(This) == 0) return nullptr;
  auto* o = reinterpret_cast<HiiFontObject*>(const_cast<EFI_HII_FONT_PROTOCOL*>(This));
  return o->magic == kFontMagic ? o : nullptr;
}

// Names the set bits for the trace, for example "CLIP|WRAP". Bits without a name here are left
// out, so a value made only of those prints as "0".
std::string Flags(EFI_HII_OUT_FLAGS f) {
  static const std::pair<EFI_HII_OUT_FLAGS, const char*> names[] = {
      {EFI_HII_OUT_FLAG_CLIP, "CLIP"},           {EFI_HII_OUT_FLAG_WRAP, "WRAP"},
      {EFI_HII_OUT_FLAG_CLIP_CLEAN_Y, "CLEAN_Y"}, {EFI_HII_OUT_FLAG_CLIP_CLEAN_X, "CLEAN_X"},
      {EFI_HII_OUT_FLAG_TRANSPARENT, "TRANSPARENT"}, {EFI_HII_IGNORE_IF_NO_GLYPH, "IGNORE_IF_NO_GLYPH"},
      {EFI_HII_IGNORE_LINE_BREAK, "IGNORE_LINE_BREAK"}, {EFI_HII_DIRECT_TO_SCREEN, "DIRECT_TO_SCREEN"}};
  std::string s;
  for (auto& [bit, name] : names)
    if (f & bit) s += (s.empty() ? "" : "|") + std::string(name);
  return s.empty() ? "0" : s;
}

// Each entry point follows this pattern: recover the object, trace the entry, run the module's
// method, and return through ConsoleLeave. The module's own methods can therefore assume a valid
// object.
EFI_STATUS EFIAPI FontStringToImage(const EFI_HII_FONT_PROTOCOL* This, EFI_HII_OUT_FLAGS flags, const CHAR16* string,
                                    const EFI_FONT_DISPLAY_INFO* info, EFI_IMAGE_OUTPUT** blt, UINTN x, UINTN y,
                                    EFI_HII_ROW_INFO** rows, UINTN* row_count, UINTN* columns) {
  static constexpr const char* kName = "HiiFont.StringToImage";
  HiiFontObject* o = Recover(This);
  if (o == nullptr) return ConsoleNotOurs(kName);
  Firmware& fw = o->owner->firmware();
  ConsoleEnter(fw, kName, "flags=" + Flags(flags) + " at=(" + std::to_string(x) + "," + std::to_string(y) + ")");
  return ConsoleLeave(fw, kName, o->owner->StringToImage(flags, string, info, blt, x, y, rows, row_count, columns));
}

EFI_STATUS EFIAPI FontStringIdToImage(const EFI_HII_FONT_PROTOCOL* This, EFI_HII_OUT_FLAGS, EFI_HII_HANDLE,
                                      EFI_STRING_ID, const CHAR8*, const EFI_FONT_DISPLAY_INFO*, EFI_IMAGE_OUTPUT**,
                                      UINTN, UINTN, EFI_HII_ROW_INFO**, UINTN*, UINTN*) {
  static constexpr const char* kName = "HiiFont.StringIdToImage";
  HiiFontObject* o = Recover(This);
  if (o == nullptr) return ConsoleNotOurs(kName);
  ConsoleEnter(o->owner->firmware(), kName, "");
  return ConsoleLeave(o->owner->firmware(), kName, EFI_UNSUPPORTED, "no string packages in this firmware");
}

EFI_STATUS EFIAPI FontGetGlyph(const EFI_HII_FONT_PROTOCOL* This, CHAR16 c, const EFI_FONT_DISPLAY_INFO* info,
                               EFI_IMAGE_OUTPUT** blt, UINTN* baseline) {
  static constexpr const char* kName = "HiiFont.GetGlyph";
  HiiFontObject* o = Recover(This);
  if (o == nullptr) return ConsoleNotOurs(kName);
  ConsoleEnter(o->owner->firmware(), kName, "char=" + std::to_string(unsigned(c)));
  return ConsoleLeave(o->owner->firmware(), kName, o->owner->GetGlyph(c, info, blt, baseline));
}

EFI_STATUS EFIAPI FontGetFontInfo(const EFI_HII_FONT_PROTOCOL* This, EFI_FONT_HANDLE*, const EFI_FONT_DISPLAY_INFO*,
                                  EFI_FONT_DISPLAY_INFO**, const CHAR16*) {
  static constexpr const char* kName = "HiiFont.GetFontInfo";
  HiiFontObject* o = Recover(This);
  if (o == nullptr) return ConsoleNotOurs(kName);
  ConsoleEnter(o->owner->firmware(), kName, "");
  return ConsoleLeave(o->owner->firmware(), kName, EFI_UNSUPPORTED);
}

// The system colours are the default. A caller's colour replaces one only if info is given and the
// matching SYS bit is clear, and each colour is decided separately.
void Colours(const EFI_FONT_DISPLAY_INFO* info, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* fg, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bg) {
  *fg = kSystemForeground;
  *bg = kSystemBackground;
  if (info == nullptr) return;
  if (!(info->FontInfoMask & EFI_FONT_INFO_SYS_FORE_COLOR)) *fg = info->ForegroundColor;
  if (!(info->FontInfoMask & EFI_FONT_INFO_SYS_BACK_COLOR)) *bg = info->BackgroundColor;
}

struct Placed {
  uint32_t glyph;
  uint64_t x;  // relative to BltX
};

// One row of output. An index range is kept as well as the glyphs because characters can be
// skipped without being drawn.
struct Line {
  size_t start = 0, end = 0;  // indexes into the string of its first and last character
  std::vector<Placed> glyphs;
  // What was written of it, in image coordinates.
  uint32_t drawn_x = 0, drawn_y = 0, drawn_w = 0, drawn_h = 0;
};

}  // namespace

// ------------------------------------------------------------------ the module
HiiFontModule::HiiFontModule(Firmware& firmware, const std::string& font_path)
    : firmware_(firmware), font_(CachedPsfFont(font_path)) {
  // The object lives on the heap, so the interface address handed out stays fixed. Loading the
  // font comes earlier, in the initialiser list; if that throws, nothing has been registered yet.
  object_ = std::make_unique<HiiFontObject>();
  object_->owner = this;
  // Filled by position, so the order must follow the member order of EFI_HII_FONT_PROTOCOL.
  object_->iface = {FontStringToImage, FontStringIdToImage, FontGetGlyph, FontGetFontInfo};
  LiveObjects().insert(&object_->iface);
}

// The address leaves the set before object_ is destroyed, since members are destroyed after this
// body.
HiiFontModule::~HiiFontModule() { LiveObjects().erase(&object_->iface); }

EFI_HII_FONT_PROTOCOL* HiiFontModule::protocol() { return &object_->iface; }

EFI_STATUS HiiFontModule::StringToImage(EFI_HII_OUT_FLAGS flags, const CHAR16* string,
                                        const EFI_FONT_DISPLAY_INFO* info, EFI_IMAGE_OUTPUT** blt, UINTN blt_x,
                                        UINTN blt_y, EFI_HII_ROW_INFO** row_info, UINTN* row_info_size,
                                        UINTN* column_info) {
  const bool direct = flags & EFI_HII_DIRECT_TO_SCREEN;
  if (string == nullptr || blt == nullptr || (row_info != nullptr && row_info_size == nullptr))
    return EFI_INVALID_PARAMETER;
  // Image is a union, so only the DIRECT_TO_SCREEN flag tells whether Screen or Bitmap is the
  // member to use. Direct output always needs the caller's image, as there is no screen to
  // allocate.
  if (direct && (*blt == nullptr || (*blt)->Image.Screen == nullptr)) return EFI_INVALID_PARAMETER;
  if (!direct && *blt != nullptr && (*blt)->Image.Bitmap == nullptr) return EFI_INVALID_PARAMETER;
  // Combinations the flags' definitions rule out: CLEAN_X and CLEAN_Y only
  // modify CLIP, WRAP cannot be used with CLEAN_X, and CLIP needs an image to
  // clip to.
  const bool clip = flags & EFI_HII_OUT_FLAG_CLIP;
  if (!clip && (flags & (EFI_HII_OUT_FLAG_CLIP_CLEAN_X | EFI_HII_OUT_FLAG_CLIP_CLEAN_Y))) return EFI_INVALID_PARAMETER;
  if ((flags & EFI_HII_OUT_FLAG_WRAP) && (flags & EFI_HII_OUT_FLAG_CLIP_CLEAN_X)) return EFI_INVALID_PARAMETER;
  if (clip && *blt == nullptr) return EFI_INVALID_PARAMETER;
  // The string starts inside the caller's image or not at all.
  if (*blt != nullptr && (blt_x >= (*blt)->Width || blt_y >= (*blt)->Height)) return EFI_INVALID_PARAMETER;

  RenderedString record;
  record.x = blt_x;
  record.y = blt_y;
  record.flags = flags;
  record.direct = direct;
  Colours(info, &record.foreground, &record.background);
  for (size_t i = 0; string[i] != 0; ++i) record.text += string[i];

  // Lay the characters out in lines of 8-pixel cells.
  const bool wrap = (flags & EFI_HII_OUT_FLAG_WRAP) && *blt != nullptr;
  std::vector<Line> lines(1);
  // Horizontal offset from blt_x of the next cell on the current line.
  uint64_t pen = 0;
  for (size_t i = 0; i < record.text.size(); ++i) {
    const char16_t c = record.text[i];
    // Set before the tests below, so line breaks and characters without a glyph get an entry too.
    if (column_info != nullptr) column_info[i] = UINTN(blt_x + pen);
    // Only a line feed starts a new line. A carriage return is dropped, so CR LF counts as one
    // break.
    if (!(flags & EFI_HII_IGNORE_LINE_BREAK) && (c == u'\n' || c == u'\r')) {
      if (c == u'\n') {
        lines.emplace_back();
        lines.back().start = i + 1;
        lines.back().end = i + 1;
        pen = 0;
      }
      continue;
    }
    int64_t g = font_.GlyphOf(c);
    if (g < 0) {
      if (flags & EFI_HII_IGNORE_IF_NO_GLYPH) continue;
      // Substitutes for a missing glyph: the replacement character, then a question mark. A font
      // with neither skips the character without advancing the pen.
      g = font_.GlyphOf(0xFFFD);
      if (g < 0) g = font_.GlyphOf(u'?');
      if (g < 0) continue;
    }
    // Wraps before a cell that would cross the right edge: with Width 20 and blt_x 0, the third
    // glyph would end at 24 and moves down. A line must already hold a glyph, otherwise an image
    // narrower than one cell would produce an empty line for each character.
    if (wrap && !lines.back().glyphs.empty() && blt_x + pen + kGlyphCellWidth > (*blt)->Width) {
      lines.back().end = i - 1;
      lines.emplace_back();
      lines.back().start = i;
      pen = 0;
    }
    lines.back().glyphs.push_back({uint32_t(g), pen});
    lines.back().end = i;
    pen += kGlyphCellWidth;
  }
  // The list began with one line, which an empty string does not need; the row count is then 0.
  if (record.text.empty()) lines.clear();

  // The image: the caller's, or a new one as large as the text.
  EFI_IMAGE_OUTPUT* image = *blt;
  bool allocated = false;
  if (image == nullptr) {
    uint64_t width = 0;
    for (const Line& l : lines) width = std::max<uint64_t>(width, l.glyphs.size() * kGlyphCellWidth);
    // Width and Height are 16-bit fields, hence the cap, and at least one pixel keeps the
    // allocation from being empty. "AB" at (10, 5) gives 10 + 16 = 26 by 5 + 19 = 24.
    width = std::min<uint64_t>(std::max<uint64_t>(blt_x + width, 1), 0xFFFF);
    const uint64_t height = std::min<uint64_t>(std::max<uint64_t>(blt_y + lines.size() * kGlyphCellHeight, 1), 0xFFFF);
    image = static_cast<EFI_IMAGE_OUTPUT*>(firmware_.pool().AllocateFor(sizeof(EFI_IMAGE_OUTPUT), "StringToImage image"));
    if (image == nullptr) return EFI_OUT_OF_RESOURCES;
    image->Width = uint16_t(width);
    image->Height = uint16_t(height);
    image->Image.Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(
        firmware_.pool().AllocateFor(width * height * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), "StringToImage bitmap"));
    if (image->Image.Bitmap == nullptr) {
      firmware_.pool().Free(image);
      return EFI_OUT_OF_RESOURCES;
    }
    // Pool memory has no defined content, and the area around the text must show the background
    // too.
    for (uint64_t p = 0; p < width * height; ++p) image->Image.Bitmap[p] = record.background;
    allocated = true;
  }
  // Undoes only an allocation made by this call; an image from the caller is left alone.
  auto give_back = [&] {
    if (!allocated) return;
    firmware_.pool().Free(image->Image.Bitmap);
    firmware_.pool().Free(image);
  };
  const uint64_t W = image->Width, H = image->Height;
  // Without CLIP only whole glyphs and whole lines are drawn, as if both CLEAN flags were set.
  // With CLIP alone, partly visible ones are cut at the edge.
  const bool clean_x = !clip || (flags & EFI_HII_OUT_FLAG_CLIP_CLEAN_X);
  const bool clean_y = !clip || (flags & EFI_HII_OUT_FLAG_CLIP_CLEAN_Y);
  const bool transparent = flags & EFI_HII_OUT_FLAG_TRANSPARENT;

  EFI_STATUS status = EFI_SUCCESS;
  for (size_t n = 0; n < lines.size() && status == EFI_SUCCESS; ++n) {
    Line& line = lines[n];
    const uint64_t y0 = blt_y + n * kGlyphCellHeight;
    // Rows of the line that are inside the image; a partly visible line is
    // dropped whole when CLIP_CLEAN_Y (or no CLIP) asks for it.
    if (y0 >= H || (clean_y && y0 + kGlyphCellHeight > H)) continue;
    // With H = 30 and blt_y = 0, the second line starts at 19 and keeps 30 - 19 = 11 rows.
    const uint64_t rows = std::min<uint64_t>(kGlyphCellHeight, H - y0);
    // Glyphs run left to right, so the visible ones form one run.
    uint64_t first = UINT64_MAX, end = 0;
    std::vector<const Placed*> shown;
    for (const Placed& p : line.glyphs) {
      const uint64_t x0 = blt_x + p.x;
      // Later glyphs lie further right, so the first one that fails ends the line. With W = 20, a
      // glyph at 16 would end at 24: clean_x drops it, otherwise it is cut to 4 columns.
      if (x0 >= W || (clean_x && x0 + kGlyphCellWidth > W)) break;
      shown.push_back(&p);
      first = std::min(first, x0);
      end = std::min<uint64_t>(x0 + kGlyphCellWidth, W);
    }
    if (shown.empty()) continue;
    const uint64_t w = end - first;
    // The line is composed here and written in one go. For transparent text the existing pixels
    // are fetched first, so unlit glyph pixels keep what was there.
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels(w * rows, record.background);
    if (direct && transparent) {
      EFI_GRAPHICS_OUTPUT_PROTOCOL* screen = image->Image.Screen;
      // A Delta of 0 tells Blt that the buffer's rows are exactly w pixels long, which is how
      // pixels is laid out. The write back below relies on the same.
      status = screen->Blt(screen, pixels.data(), EfiBltVideoToBltBuffer, UINTN(first), UINTN(y0), 0, 0, UINTN(w),
                           UINTN(rows), 0);
      if (EFI_ERROR(status)) break;
    } else if (!direct && transparent) {
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < w; ++c) pixels[r * w + c] = image->Image.Bitmap[(y0 + r) * W + first + c];
    }
    for (const Placed* p : shown) {
      const uint64_t x0 = blt_x + p->x;
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < kGlyphCellWidth && x0 + c < end; ++c) {
          EFI_GRAPHICS_OUTPUT_BLT_PIXEL& px = pixels[r * w + (x0 - first) + c];
          if (font_.CellBit(p->glyph, uint32_t(c), uint32_t(r))) px = record.foreground;
          else if (!transparent) px = record.background;
        }
    }
    if (direct) {
      EFI_GRAPHICS_OUTPUT_PROTOCOL* screen = image->Image.Screen;
      status = screen->Blt(screen, pixels.data(), EfiBltBufferToVideo, 0, 0, UINTN(first), UINTN(y0), UINTN(w),
                           UINTN(rows), 0);
      if (EFI_ERROR(status)) break;
    } else {
      for (uint64_t r = 0; r < rows; ++r)
        std::copy(pixels.begin() + ptrdiff_t(r * w), pixels.begin() + ptrdiff_t((r + 1) * w),
                  image->Image.Bitmap + (y0 + r) * W + first);
    }
    // Set only for lines that were drawn. A width of 0 marks the others for the row information
    // and the bounding rectangle.
    line.drawn_x = uint32_t(first);
    line.drawn_y = uint32_t(y0);
    line.drawn_w = uint32_t(w);
    line.drawn_h = uint32_t(rows);
    record.glyphs += shown.size();
  }
  // Only Blt can change status, so an error means direct output and there is no allocated image to
  // release. The failed call is recorded with its status and the glyphs finished so far.
  if (EFI_ERROR(status)) {
    give_back();
    record.status = status;
    Record(strings_, record);
    return status;
  }

  if (row_info != nullptr) {
    *row_info = nullptr;
    *row_info_size = lines.size();
    if (!lines.empty()) {
      auto* out = static_cast<EFI_HII_ROW_INFO*>(
          firmware_.pool().AllocateFor(lines.size() * sizeof(EFI_HII_ROW_INFO), "StringToImage row information"));
      if (out == nullptr) {
        give_back();
        *row_info_size = 0;
        record.status = EFI_OUT_OF_RESOURCES;
        Record(strings_, record);
        return EFI_OUT_OF_RESOURCES;
      }
      for (size_t n = 0; n < lines.size(); ++n) {
        out[n].StartIndex = lines[n].start;
        out[n].EndIndex = lines[n].end;
        out[n].LineHeight = kGlyphCellHeight;
        out[n].LineWidth = lines[n].drawn_w;
        // Rows from the bottom of the cell up to the baseline, which is taken to lie three
        // quarters down the glyph. A 16-row font gives 19 - 1 - 12 = 6.
        out[n].BaselineOffset = kGlyphCellHeight - font_.top_padding() - font_.height * 3 / 4;
      }
      *row_info = out;
    }
  }

  // What was written, as one rectangle over every line.
  uint64_t left = UINT64_MAX, top = UINT64_MAX, right = 0, bottom = 0;
  for (const Line& l : lines) {
    if (l.drawn_w == 0) continue;
    left = std::min<uint64_t>(left, l.drawn_x);
    top = std::min<uint64_t>(top, l.drawn_y);
    right = std::max<uint64_t>(right, uint64_t(l.drawn_x) + l.drawn_w);
    bottom = std::max<uint64_t>(bottom, uint64_t(l.drawn_y) + l.drawn_h);
  }
  // A drawn line is at least one pixel wide, so right stays 0 only if nothing was drawn; the
  // record then keeps its 0 x 0 rectangle.
  if (right > 0) {
    record.drawn_x = uint32_t(left);
    record.drawn_y = uint32_t(top);
    record.drawn_width = uint32_t(right - left);
    record.drawn_height = uint32_t(bottom - top);
  }
  Record(strings_, record);
  // Handed over only here, so a failed call never leaves the caller with a pointer to freed
  // memory.
  if (allocated) *blt = image;
  return EFI_SUCCESS;
}

// Always allocates, so *blt must arrive as nullptr. A substituted glyph still produces an image
// but returns EFI_WARN_UNKNOWN_GLYPH, a warning that EFI_ERROR does not treat as failure;
// EFI_NOT_FOUND means no substitute exists either.
EFI_STATUS HiiFontModule::GetGlyph(CHAR16 c, const EFI_FONT_DISPLAY_INFO* info, EFI_IMAGE_OUTPUT** blt,
                                   UINTN* baseline) {
  if (blt == nullptr || *blt != nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  int64_t g = font_.GlyphOf(c);
  if (g < 0) {
    status = EFI_WARN_UNKNOWN_GLYPH;
    g = font_.GlyphOf(0xFFFD);
    if (g < 0) g = font_.GlyphOf(u'?');
    if (g < 0) return EFI_NOT_FOUND;
  }
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL fg, bg;
  Colours(info, &fg, &bg);
  auto* image = static_cast<EFI_IMAGE_OUTPUT*>(firmware_.pool().AllocateFor(sizeof(EFI_IMAGE_OUTPUT), "GetGlyph image"));
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(firmware_.pool().AllocateFor(
      kGlyphCellWidth * kGlyphCellHeight * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), "GetGlyph bitmap"));
  if (bitmap == nullptr) {
    firmware_.pool().Free(image);
    return EFI_OUT_OF_RESOURCES;
  }
  // Covers the whole cell with its padding rows, so a glyph occupies the same rows here as in
  // StringToImage.
  for (uint32_t y = 0; y < kGlyphCellHeight; ++y)
    for (uint32_t x = 0; x < kGlyphCellWidth; ++x)
      bitmap[y * kGlyphCellWidth + x] = font_.CellBit(uint32_t(g), x, y) ? fg : bg;
  image->Width = kGlyphCellWidth;
  image->Height = kGlyphCellHeight;
  image->Image.Bitmap = bitmap;
  *blt = image;
  if (baseline != nullptr) *baseline = kGlyphCellHeight - font_.top_padding() - font_.height * 3 / 4;
  return status;
}

}  // namespace sim
