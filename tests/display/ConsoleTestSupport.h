// What the console tests share: a PSF glyph read straight from the font
// file (not through the simulator's font code), and checks of a character
// cell and of untouched pixels on a framebuffer.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/console/Font.h"
#include "sim/display/Framebuffer.h"

namespace console_test {

using sim::BltPixel;
using sim::Framebuffer;
using sim::DefaultFontPath;

inline bool Same(const BltPixel& a, const BltPixel& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The glyph bits of one character, read straight from the PSF1 file with
// its own Unicode table, without the simulator's font code.
inline std::vector<uint8_t> PsfGlyphRows(char16_t c, uint32_t* height) {
  gzFile f = gzopen(DefaultFontPath().c_str(), "rb");
  EXPECT_NE(f, nullptr) << DefaultFontPath();
  std::vector<uint8_t> d;
  uint8_t buf[4096];
  for (int n; f != nullptr && (n = gzread(f, buf, sizeof buf)) > 0;) d.insert(d.end(), buf, buf + n);
  if (f != nullptr) gzclose(f);
  EXPECT_GE(d.size(), 4u);
  EXPECT_EQ(d[0], 0x36);
  EXPECT_EQ(d[1], 0x04) << "the default font is a PSF1 font";
  const size_t count = (d[2] & 1) ? 512 : 256, size = d[3];
  *height = uint32_t(size);
  size_t at = 4 + count * size;
  for (size_t g = 0; g < count && at + 1 < d.size(); ++g) {
    bool seq = false;
    for (;; at += 2) {
      const uint16_t u = uint16_t(d[at] | d[at + 1] << 8);
      if (u == 0xFFFF) break;
      if (u == 0xFFFE) seq = true;
      if (!seq && u == c) return std::vector<uint8_t>(d.begin() + ptrdiff_t(4 + g * size),
                                                      d.begin() + ptrdiff_t(4 + (g + 1) * size));
    }
    at += 2;
  }
  ADD_FAILURE() << "no glyph for " << unsigned(c);
  return {};
}

// Whether the 8 x 19 cell at (x, y) of the framebuffer shows the PSF glyph
// of c: glyph row r on cell row r + 1, the rows above and below background.
inline ::testing::AssertionResult CellShows(const Framebuffer& fb, uint32_t x, uint32_t y, char16_t c, BltPixel fg,
                                     BltPixel bg) {
  uint32_t height = 0;
  const std::vector<uint8_t> rows = PsfGlyphRows(c, &height);
  if (rows.empty()) return ::testing::AssertionFailure() << "no glyph";
  const uint32_t top = (19 - height) / 2;
  for (uint32_t r = 0; r < 19; ++r)
    for (uint32_t col = 0; col < 8; ++col) {
      const bool on = r >= top && r < top + height && ((rows[r - top] >> (7 - col)) & 1);
      if (!Same(fb.At(x + col, y + r), on ? fg : bg))
        return ::testing::AssertionFailure() << "cell pixel (" << col << ", " << r << ") of '" << char(c) << "'";
    }
  return ::testing::AssertionSuccess();
}

inline size_t PixelsOf(const Framebuffer& fb, BltPixel p) {
  size_t n = 0;
  for (uint32_t y = 0; y < fb.height(); ++y)
    for (uint32_t x = 0; x < fb.width(); ++x) n += Same(fb.At(x, y), p);
  return n;
}

}  // namespace console_test
