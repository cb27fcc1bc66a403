/*
 * Keeps a screen as one row-major pixel array and carries out block transfers on it. Blt passes
 * every request through CheckBlt before it touches memory, then works row by row. Resize and copy
 * assignment both call Reserve first, then set the new size, then write every pixel in use,
 * because grown storage starts with undefined contents.
 */
#include "sim/display/Framebuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

// Takes the raw number, so a refused operation can be named too. The text for 1 differs from its
// enumerator, VideoToBuffer.
const char* BltOperationName(uint32_t operation) {
  switch (operation) {
    case 0: return "VideoFill";
    case 1: return "VideoToBltBuffer";
    case 2: return "BufferToVideo";
    case 3: return "VideoToVideo";
    default: return "unknown";
  }
}

bool RectangleInside(UINTN x, UINTN y, UINTN w, UINTN h, uint32_t screen_w, uint32_t screen_h) {
  // Each x <= screen_w style test comes before its subtraction, which therefore cannot go below
  // zero. On a 1024-wide screen, x = 1000 leaves 24: a width of 24 passes and 25 fails.
  return x <= screen_w && w <= screen_w - x && y <= screen_h && h <= screen_h - y;
}

EFI_STATUS CheckBlt(const BltRequest& r, uint32_t screen_w, uint32_t screen_h) {
  if (r.operation >= kBltOperationCount) return EFI_INVALID_PARAMETER;
  if (r.width == 0 || r.height == 0) return EFI_INVALID_PARAMETER;
  const auto op = static_cast<BltOperation>(r.operation);
  // A fill needs the buffer for its one colour; only a copy within the screen does without it.
  if (op != BltOperation::VideoToVideo && r.buffer == nullptr) return EFI_INVALID_PARAMETER;
  const bool reads_video = op == BltOperation::VideoToBuffer || op == BltOperation::VideoToVideo;
  const bool writes_video = op != BltOperation::VideoToBuffer;
  if (reads_video && !RectangleInside(r.source_x, r.source_y, r.width, r.height, screen_w, screen_h))
    return EFI_INVALID_PARAMETER;
  if (writes_video && !RectangleInside(r.destination_x, r.destination_y, r.width, r.height, screen_w, screen_h))
    return EFI_INVALID_PARAMETER;
  // Whether the buffer holds the rows is the caller's business, as in
  // firmware; only offsets no buffer could have are refused, so that the
  // model never forms a wild address.
  if (op == BltOperation::VideoToBuffer || op == BltOperation::BufferToVideo) {
    // The width has already been checked against the screen here, so the product cannot wrap.
    const UINTN delta = r.delta != 0 ? r.delta : r.width * sizeof(BltPixel);
    // Picks the corner that lies in the buffer; the other corner is on the screen and was checked
    // above.
    const UINTN x = op == BltOperation::BufferToVideo ? r.source_x : r.destination_x;
    const UINTN y = op == BltOperation::BufferToVideo ? r.source_y : r.destination_y;
    const UINTN limit = UINTN(1) << 40;
    if (delta > limit || x > limit || y > limit || r.width > limit || r.height > limit)
      return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Starts from the empty default members, so the copy allocates the pixels in use, not the source's
// whole capacity.
Framebuffer::Framebuffer(const Framebuffer& other) { *this = other; }

// Growing discards the old pixels instead of moving them, so callers must write all they use
// afterwards.
void Framebuffer::Reserve(size_t count) {
  if (count <= capacity_) return;
  storage_.reset(new BltPixel[count]);
  capacity_ = count;
}

Framebuffer& Framebuffer::operator=(const Framebuffer& other) {
  if (this == &other) return *this;
  const size_t count = other.count();
  // Done before the size changes: if the allocation throws, width and height still match the old
  // storage.
  Reserve(count);
  width_ = other.width_;
  height_ = other.height_;
  if (count != 0) std::memcpy(static_cast<void*>(storage_.get()), other.storage_.get(), count * sizeof(BltPixel));
  return *this;
}

void Framebuffer::Resize(uint32_t width, uint32_t height) {
  // Every pixel black (all bytes 0), cleared with one memset rather than
  // pixel by pixel, which dominates a run of many mode sets.
  const size_t count = size_t(width) * height;
  Reserve(count);
  width_ = width;
  height_ = height;
  if (count != 0) std::memset(static_cast<void*>(storage_.get()), 0, count * sizeof(BltPixel));
}

void Framebuffer::Fill(BltPixel pixel) { std::fill(storage_.get(), storage_.get() + count(), pixel); }

BltPixel Framebuffer::At(uint32_t x, uint32_t y) const {
  // Both sides are checked because a large x would otherwise land in a later row: on a 4-wide
  // screen, (4, 0) has the index of (0, 1).
  if (x >= width_ || y >= height_) throw std::out_of_range("Framebuffer::At: pixel outside the screen");
  return storage_[size_t(y) * width_ + x];
}

void Framebuffer::Set(uint32_t x, uint32_t y, BltPixel pixel) {
  if (x >= width_ || y >= height_) throw std::out_of_range("Framebuffer::Set: pixel outside the screen");
  storage_[size_t(y) * width_ + x] = pixel;
}

EFI_STATUS Framebuffer::Blt(const BltRequest& r) {
  EFI_STATUS status = CheckBlt(r, width_, height_);
  if (EFI_ERROR(status)) return status;
  const size_t w = r.width;
  const size_t h = r.height;
  const UINTN delta = r.delta != 0 ? r.delta : r.width * sizeof(BltPixel);
  auto video_row = [&](UINTN x, UINTN y) { return storage_.get() + size_t(y) * width_ + x; };
  auto buffer_row = [&](UINTN x, UINTN y) {
    // delta counts bytes, so the address is built from a byte pointer. With delta 4096, pixel (2,
    // 3) is at 3 * 4096 + 2 * 4 = 12296.
    return reinterpret_cast<BltPixel*>(reinterpret_cast<uint8_t*>(r.buffer) + y * delta + x * sizeof(BltPixel));
  };
  switch (static_cast<BltOperation>(r.operation)) {
    case BltOperation::VideoFill: {
      // Copied out once, so the fill keeps its colour even if the buffer lies within the rows
      // being written.
      const BltPixel colour = r.buffer[0];
      for (size_t row = 0; row < h; ++row) std::fill_n(video_row(r.destination_x, r.destination_y + row), w, colour);
      break;
    }
    case BltOperation::VideoToBuffer:
      for (size_t row = 0; row < h; ++row)
        std::memcpy(buffer_row(r.destination_x, r.destination_y + row), video_row(r.source_x, r.source_y + row),
                    w * sizeof(BltPixel));
      break;
    case BltOperation::BufferToVideo:
      for (size_t row = 0; row < h; ++row)
        std::memcpy(video_row(r.destination_x, r.destination_y + row), buffer_row(r.source_x, r.source_y + row),
                    w * sizeof(BltPixel));
      break;
    case BltOperation::VideoToVideo: {
      // Overlapping rectangles: copy rows in the order that reads each one
      // before it is overwritten.
      const bool upwards = r.destination_y > r.source_y;
      for (size_t i = 0; i < h; ++i) {
        // Moving three rows from y = 0 to y = 1 copies rows 2, 1, 0, so row 1 is read before row 0
        // lands on it. Overlap within a single row is left to memmove.
        const size_t row = upwards ? h - 1 - i : i;
        std::memmove(video_row(r.destination_x, r.destination_y + row), video_row(r.source_x, r.source_y + row),
                     w * sizeof(BltPixel));
      }
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace sim
