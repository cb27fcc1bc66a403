// A linear framebuffer of 32-bit blue-green-red-reserved pixels, one row
// after the other, and the block transfer that graphics-output and UGA Draw
// firmware offers on it: fill, video to buffer, buffer to video and video to
// video, with the firmware's own checks made before a pixel is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/GraphicsOutput.h"

namespace sim {

using BltPixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

// The four operations, numbered as both protocols number them.
enum class BltOperation : uint32_t { VideoFill = 0, VideoToBuffer = 1, BufferToVideo = 2, VideoToVideo = 3 };
constexpr uint32_t kBltOperationCount = 4;
const char* BltOperationName(uint32_t operation);

struct BltRequest {
  BltPixel* buffer = nullptr;
  uint32_t operation = 0;
  UINTN source_x = 0, source_y = 0;
  UINTN destination_x = 0, destination_y = 0;
  UINTN width = 0, height = 0;
  UINTN delta = 0;  // bytes per buffer row; 0: width pixels
};

// TRUE when the w x h rectangle at (x, y) lies inside a screen of
// screen_w x screen_h; no sum can wrap.
bool RectangleInside(UINTN x, UINTN y, UINTN w, UINTN h, uint32_t screen_w, uint32_t screen_h);

// The checks firmware makes before drawing: a known operation, a non-empty
// rectangle, a buffer for every operation that uses one, and the video
// rectangles (source, destination or both) inside the screen.
// EFI_INVALID_PARAMETER when one fails; EFI_SUCCESS otherwise.
EFI_STATUS CheckBlt(const BltRequest& request, uint32_t screen_w, uint32_t screen_h);

class Framebuffer {
 public:
  // New size; every pixel black, as firmware leaves the screen after a mode set.
  void Resize(uint32_t width, uint32_t height);
  void Fill(BltPixel pixel);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  size_t size_bytes() const { return pixels_.size() * sizeof(BltPixel); }
  BltPixel* data() { return pixels_.data(); }
  const std::vector<BltPixel>& pixels() const { return pixels_; }
  // Throws std::out_of_range outside the screen.
  BltPixel At(uint32_t x, uint32_t y) const;
  void Set(uint32_t x, uint32_t y, BltPixel pixel);

  // CheckBlt, then the transfer. Refused requests change nothing.
  EFI_STATUS Blt(const BltRequest& request);

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<BltPixel> pixels_;
};

}  // namespace sim
