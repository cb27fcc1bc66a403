// A linear framebuffer of 32-bit blue-green-red-reserved pixels, one row
// after the other, and the block transfer that graphics-output and UGA Draw
// firmware offers on it: fill, video to buffer, buffer to video and video to
// video, with the firmware's own checks made before a pixel is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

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
  Framebuffer() = default;
  Framebuffer(const Framebuffer& other);
  Framebuffer& operator=(const Framebuffer& other);
  // The moved-from framebuffer is left 0 x 0.
  Framebuffer(Framebuffer&& other) noexcept { *this = std::move(other); }
  Framebuffer& operator=(Framebuffer&& other) noexcept {
    std::swap(width_, other.width_);
    std::swap(height_, other.height_);
    std::swap(storage_, other.storage_);
    std::swap(capacity_, other.capacity_);
    other.Resize(0, 0);
    return *this;
  }

  // New size; every pixel black, as firmware leaves the screen after a mode set.
  void Resize(uint32_t width, uint32_t height);
  void Fill(BltPixel pixel);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  size_t size_bytes() const { return count() * sizeof(BltPixel); }
  BltPixel* data() { return storage_.get(); }
  std::span<const BltPixel> pixels() const { return {storage_.get(), count()}; }
  // Throws std::out_of_range outside the screen.
  BltPixel At(uint32_t x, uint32_t y) const;
  void Set(uint32_t x, uint32_t y, BltPixel pixel);

  // CheckBlt, then the transfer. Refused requests change nothing.
  EFI_STATUS Blt(const BltRequest& request);

 private:
  size_t count() const { return size_t(width_) * height_; }
  // Storage for at least `count` pixels; their values are left as they are.
  void Reserve(size_t count);

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  // The pixels, width_ x height_ of them at the start of storage_. Storage
  // is only ever grown, and new storage is not set pixel by pixel: Resize
  // clears what it uses with one memset.
  std::unique_ptr<BltPixel[]> storage_;
  size_t capacity_ = 0;
};

}  // namespace sim
