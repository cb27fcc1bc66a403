// psd_screen_check: checks a screenshot of the boot logo and writes it as PNG.
//
//   psd_screen_check SCREEN [--png OUT.png] --logo LOGO.bmp [--logo-y Y]
//                    [--text RRGGBB:BOX:MIN ...]
//
// SCREEN is a binary PPM (P6, as QEMU's screendump writes it) or a PNG (the
// simulator's screen.png). Checks, each reported on one line:
//   - the logo (an uncompressed 24-bit BMP) lies pixel for pixel where its
//     placement puts it: across the middle, ((width - w) / 2), and at row Y
//     with --logo-y (top centre), else in the middle ((height - h) / 2);
//   - for each --text: at least MIN pixels of exactly colour RRGGBB lie
//     inside BOX and none outside it. BOX is X0,Y0,X1,Y1 (X1, Y1 excluded) or
//     "below-logo" (every row under the logo).
// Exit status 0 when every check passes, 1 when one fails, 2 for bad input.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/display/Png.h"

namespace {

// Both readers turn their file into this form: rows from the top down, pixels left to right, width
// * height of them, so screen and logo compare directly. At does no bounds check; with a width of
// 10, At(2, 1) reads index 12.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<sim::BltPixel> pixels;
  const sim::BltPixel& At(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

// An empty result means the file could not be opened. An empty file gives an empty vector, so the
// readers check sizes themselves.
std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// P6 with a maximum of 255: "P6", width, height, maxval, one whitespace byte, RGB.
bool ReadPpm(const std::vector<uint8_t>& bytes, Picture* out, std::string* error) {
  size_t at = 2;
  // Skips whitespace and # comments, then reads one decimal number and leaves at on the byte after
  // its last digit.
  auto number = [&](uint64_t* value) {
    while (at < bytes.size()) {
      if (bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
      } else if (bytes[at] == ' ' || bytes[at] == '\n' || bytes[at] == '\r' || bytes[at] == '\t') {
        ++at;
      } else {
        break;
      }
    }
    // Digits stop being taken once the value reaches 1000000, so a long run of them cannot
    // overflow; the result is at most 9999999 and fails the limits below.
    if (at >= bytes.size() || bytes[at] < '0' || bytes[at] > '9') return false;
    *value = 0;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && *value < 1000000) *value = *value * 10 + (bytes[at++] - '0');
    return true;
  };
  uint64_t w = 0, h = 0, max = 0;
  // The order matters: the size is tested before the bytes are read, and the three calls share at,
  // so they must run in header order.
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6' || !number(&w) || !number(&h) || !number(&max)) {
    *error = "not a binary PPM (P6)";
    return false;
  }
  // With both sides at most 16384, w * h * 3 stays at or below 805306368.
  if (max != 255 || w == 0 || h == 0 || w > 16384 || h > 16384) {
    *error = "unsupported PPM: " + std::to_string(w) + "x" + std::to_string(h) + " max " + std::to_string(max);
    return false;
  }
  // Exactly one byte is skipped, because a first pixel value of 10 or 32 would look like
  // whitespace too.
  ++at;  // the single whitespace byte before the pixels
  // If the file ends right after the maximum, at is now one past the end; the first test keeps the
  // unsigned subtraction from wrapping.
  if (bytes.size() < at || bytes.size() - at < w * h * 3) {
    *error = "PPM pixel data is short";
    return false;
  }
  out->width = uint32_t(w);
  out->height = uint32_t(h);
  out->pixels.resize(w * h);
  for (size_t i = 0; i < w * h; ++i) {
    const uint8_t* p = &bytes[at + 3 * i];
    // PPM stores red first, BltPixel blue first, so the order is reversed here.
    out->pixels[i] = sim::BltPixel{p[2], p[1], p[0], 0};
  }
  return true;
}

// Like ReadPpm, fills out only after every check has passed; on failure only error is set.
bool ReadBmp24(const std::vector<uint8_t>& b, Picture* out, std::string* error) {
  // Reads a little-endian value without a bounds check, so it may only be used once the 54 header
  // bytes are known to be there.
  auto le32 = [&](size_t o) { return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24; };
  // 54 bytes are the 14-byte file header and the 40-byte info header; offset 28 holds the bits per
  // pixel and 30 the compression, 0 for none.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || (b[28] | b[29] << 8) != 24 || le32(30) != 0) {
    *error = "the logo is not an uncompressed 24-bit BMP";
    return false;
  }
  const uint32_t offset = le32(10);
  const int32_t w = int32_t(le32(18));
  const int32_t h = int32_t(le32(22));
  const bool top_down = h < 0;
  // Widened before negating, since the lowest int32_t has no positive counterpart; it becomes
  // 2147483648 and is refused below.
  const uint32_t rows = uint32_t(top_down ? -int64_t(h) : h);
  if (w <= 0 || rows == 0 || w > 16384 || rows > 16384) {
    *error = "bad logo size";
    return false;
  }
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
  const uint64_t stride = (uint64_t(w) * 3 + 3) & ~uint64_t(3);
  if (offset > b.size() || stride * rows > b.size() - offset) {
    *error = "the logo's pixels are short";
    return false;
  }
  out->width = uint32_t(w);
  out->height = rows;
  out->pixels.resize(size_t(w) * rows);
  for (uint32_t y = 0; y < rows; ++y) {
    // A positive height means the bottom row is stored first: with 3 rows, y = 0 reads stored row
    // 2.
    const uint8_t* row = &b[offset + stride * (top_down ? y : rows - 1 - y)];
    for (uint32_t x = 0; x < uint32_t(w); ++x) out->pixels[size_t(y) * w + x] = sim::BltPixel{row[3 * x], row[3 * x + 1], row[3 * x + 2], 0};
  }
  return true;
}

// The fourth byte is ignored, so only colour decides.
bool Same(const sim::BltPixel& a, const sim::BltPixel& b) { return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red; }

// The box stays text until the logo's position is known, because "below-logo" depends on it.
struct TextCheck {
  uint32_t rgb = 0;
  std::string box;
  uint64_t min = 0;
};

int Usage() {
  std::fprintf(stderr, "usage: psd_screen_check SCREEN.ppm|SCREEN.png [--png OUT.png] --logo LOGO.bmp [--logo-y Y] [--text RRGGBB:BOX:MIN ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string screen_path = argv[1];
  std::string png_out, logo_path;
  std::optional<uint32_t> logo_y;
  std::vector<TextCheck> texts;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--png") {
      png_out = value;
    } else if (arg == "--logo-y") {
      logo_y = uint32_t(std::stoul(value));
    } else if (arg == "--logo") {
      logo_path = value;
    } else if (arg == "--text") {
      TextCheck t;
      // Splits at the first and last colon: "FF8000:0,0,100,20:50" gives the colour, the box
      // "0,0,100,20" and the minimum 50. A single colon makes a and b equal and is refused.
      const size_t a = value.find(':'), b = value.rfind(':');
      if (a == std::string::npos || b == a) return Usage();
      t.rgb = uint32_t(std::stoul(value.substr(0, a), nullptr, 16));
      t.box = value.substr(a + 1, b - a - 1);
      t.min = std::stoull(value.substr(b + 1));
      texts.push_back(t);
    } else {
      return Usage();
    }
  }
  if (logo_path.empty()) return Usage();

  Picture screen, logo;
  std::string error;
  const auto bytes = ReadFile(screen_path);
  if (!bytes) {
    std::fprintf(stderr, "%s: cannot be read\n", screen_path.c_str());
    return 2;
  }
  // A PNG signature starts with 0x89, so the first byte is enough to choose the reader.
  if (bytes->size() >= 2 && (*bytes)[0] == 'P') {
    if (!ReadPpm(*bytes, &screen, &error)) {
      std::fprintf(stderr, "%s: %s\n", screen_path.c_str(), error.c_str());
      return 2;
    }
  } else {
    sim::PngImage png;
    if (!sim::ReadPng(screen_path, &png, &error)) {
      std::fprintf(stderr, "%s: %s\n", screen_path.c_str(), error.c_str());
      return 2;
    }
    screen.width = png.width;
    screen.height = png.height;
    screen.pixels = png.pixels;
  }
  const auto logo_bytes = ReadFile(logo_path);
  if (!logo_bytes || !ReadBmp24(*logo_bytes, &logo, &error)) {
    std::fprintf(stderr, "%s: %s\n", logo_path.c_str(), logo_bytes ? error.c_str() : "cannot be read");
    return 2;
  }
  // Written before the checks run, so a failing screen still leaves its PNG behind.
  if (!png_out.empty() && !sim::WritePng(png_out, screen.width, screen.height, screen.pixels, &error)) {
    std::fprintf(stderr, "%s: %s\n", png_out.c_str(), error.c_str());
    return 2;
  }

  bool ok = true;
  std::printf("screen %ux%u\n", screen.width, screen.height);
  // Must precede the centring, whose unsigned subtractions would wrap for a larger logo. The text
  // checks are skipped as well.
  if (logo.width > screen.width || logo.height > screen.height) {
    std::printf("FAIL logo %ux%u does not fit the screen\n", logo.width, logo.height);
    return 1;
  }
  // An odd remainder rounds down: a 193-pixel logo on a 1280-pixel screen starts at column 543.
  const uint32_t x0 = (screen.width - logo.width) / 2;
  const uint32_t y0 = logo_y ? *logo_y : (screen.height - logo.height) / 2;
  if (y0 + logo.height > screen.height) {
    std::printf("FAIL logo %ux%u at row %u does not fit the screen\n", logo.width, logo.height, y0);
    return 1;
  }
  // Counting goes on past the first mismatch, so the report shows the extent; first is set
  // whenever wrong is not zero.
  uint64_t wrong = 0;
  std::optional<std::pair<uint32_t, uint32_t>> first;
  for (uint32_t y = 0; y < logo.height; ++y)
    for (uint32_t x = 0; x < logo.width; ++x)
      if (!Same(screen.At(x0 + x, y0 + y), logo.At(x, y))) {
        ++wrong;
        if (!first) first = {x0 + x, y0 + y};
      }
  if (wrong == 0) {
    std::printf("ok logo %ux%u at (%u, %u), every pixel\n", logo.width, logo.height, x0, y0);
  } else {
    ok = false;
    std::printf("FAIL logo %ux%u at (%u, %u): %llu pixels differ, first at (%u, %u)\n", logo.width, logo.height, x0, y0,
                (unsigned long long)wrong, first->first, first->second);
  }

  for (const auto& t : texts) {
    uint32_t bx0 = 0, by0 = 0, bx1 = screen.width, by1 = screen.height;
    if (t.box == "below-logo") {
      // The other edges stay at the screen's, so pixels of this colour in the logo itself count as
      // outside and fail the check.
      by0 = y0 + logo.height;
    } else {
      std::istringstream in(t.box);
      char c1 = 0, c2 = 0, c3 = 0;
      if (!(in >> bx0 >> c1 >> by0 >> c2 >> bx1 >> c3 >> by1) || c1 != ',' || c2 != ',' || c3 != ',') return Usage();
    }
    // The lowest byte is blue: FF8000 gives blue 00, green 80, red FF.
    const sim::BltPixel want{uint8_t(t.rgb), uint8_t(t.rgb >> 8), uint8_t(t.rgb >> 16), 0};
    uint64_t inside = 0, outside = 0;
    // The whole screen is scanned, not just the box, to find stray pixels of the colour.
    for (uint32_t y = 0; y < screen.height; ++y)
      for (uint32_t x = 0; x < screen.width; ++x)
        if (Same(screen.At(x, y), want)) (x >= bx0 && x < bx1 && y >= by0 && y < by1 ? inside : outside)++;
    // A failure is remembered but does not stop the loop, so the remaining texts are still
    // reported.
    const bool pass = inside >= t.min && outside == 0;
    ok = ok && pass;
    std::printf("%s text %06X in %s: %llu pixels inside (at least %llu), %llu outside\n", pass ? "ok" : "FAIL", t.rgb,
                t.box.c_str(), (unsigned long long)inside, (unsigned long long)t.min, (unsigned long long)outside);
  }
  return ok ? 0 : 1;
}
