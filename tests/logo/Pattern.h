// The pattern every test picture of tests/data was made from (see
// tests/data/make-pictures.py), so that decoded pixels are compared with what
// the picture shows rather than with stored values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pattern {

constexpr uint32_t kWidth = 32;
constexpr uint32_t kHeight = 16;
constexpr uint32_t kBlock = 8;
constexpr uint32_t kFrames = 3;  // of pattern-animated.gif
constexpr uint32_t kDelaysMs[kFrames] = {100, 200, 300};

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kPalette[8] = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                             {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {255, 255, 255}};
constexpr uint8_t kAlphas[3] = {255, 128, 0};

// Frames after the first change only the right half.
inline Rgb Pixel(uint32_t x, uint32_t y, uint32_t frame = 0) {
  const uint32_t bx = x / kBlock, by = y / kBlock;
  return kPalette[(bx + 4 * by + (bx >= 2 ? frame : 0)) % 8];
}

inline uint8_t Alpha(uint32_t x, uint32_t y) { return kAlphas[(x / kBlock + y / kBlock) % 3]; }

inline std::vector<uint8_t> File(const std::string& name) {
  std::ifstream in(std::string(PSD_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Largest difference of a colour channel between a bitmap (blue, green,
// red, reserved; width kWidth) and frame `frame` of the pattern.
inline int MaxColourError(const void* bitmap, uint32_t frame = 0) {
  const auto* p = static_cast<const uint8_t*>(bitmap);
  int worst = 0;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const Rgb want = Pixel(x, y, frame);
      const uint8_t* got = p + (size_t(y) * kWidth + x) * 4;
      worst = std::max({worst, std::abs(got[0] - want.b), std::abs(got[1] - want.g), std::abs(got[2] - want.r)});
    }
  }
  return worst;
}

}  // namespace pattern
