// Pictures for the benchmarks: a full-screen boot picture (a dark vertical
// gradient with a lit disc in the middle, as a boot logo drawn over the
// whole screen looks), encoded as BMP, PNG or a TGA with alpha, and a small
// animated GIF. Made in memory, so nothing large sits in the repository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Board.h"

namespace bench {

using sim::Bytes;

struct Rgba {
  uint8_t r, g, b, a;
};

// The boot picture's pixel at (x, y) of a width x height picture.
Rgba ScreenPixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

Bytes ScreenBmp(uint32_t width, uint32_t height);
Bytes ScreenPng(uint32_t width, uint32_t height);
// 32-bit TGA, rows top-down: the disc opaque, its rim fading out, the rest
// fully transparent, so the blend reads the screen back under most of it.
Bytes ScreenTga(uint32_t width, uint32_t height);
// A GIF of `frames` frames of size x size: a spinner, 2/100 s per frame.
Bytes SpinnerGif(uint32_t size, uint32_t frames);

// Writes bytes to a file; false when it cannot.
bool WriteFile(const std::string& path, const Bytes& bytes);

}  // namespace bench
