// Screenshots: a framebuffer's pixels written as an 8-bit RGB PNG (the
// reserved byte of each pixel is dropped), and read back for checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/display/Framebuffer.h"

namespace sim {

// pixels holds width x height pixels, rows without gaps. False, with the
// reason in *error when given, if the file cannot be written or the sizes
// do not match.
bool WritePng(const std::string& path, uint32_t width, uint32_t height, std::span<const BltPixel> pixels,
              std::string* error = nullptr);
bool WritePng(const std::string& path, const Framebuffer& framebuffer, std::string* error = nullptr);

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<BltPixel> pixels;  // reserved bytes 0
  BltPixel At(uint32_t x, uint32_t y) const { return pixels.at(size_t(y) * width + x); }
};

bool ReadPng(const std::string& path, PngImage* image, std::string* error = nullptr);

}  // namespace sim
