#include "sim/hw/MemoryWindow.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/hw/FlashImage.h"
#include "sim/hw/Sanitizer.h"

namespace sim {

namespace {

// Under AddressSanitizer a window may lie in the shadow gap, whose
// addresses the library's checked copies refuse although the window's bytes
// are addressable: the copy is then not handed to the C library.
void CopyBytes(uint8_t* to, const uint8_t* from, uint64_t size) {
#ifndef PSD_ASAN
  std::memcpy(to, from, size);
#else
  uint64_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v;
    __builtin_memcpy(&v, from + i, 8);
    *reinterpret_cast<volatile uint64_t*>(to + i) = v;
  }
  for (; i < size; ++i) *reinterpret_cast<volatile uint8_t*>(to + i) = from[i];
#endif
}

// Erased bytes (0xFF), past the sanitizer's checked fill likewise.
void FillErased(uint8_t* to, uint64_t size) {
#ifndef PSD_ASAN
  std::memset(to, 0xFF, size);
#else
  for (uint64_t i = 0; i < size; ++i) *reinterpret_cast<volatile uint8_t*>(to + i) = 0xFF;
#endif
}

}  // namespace

MemoryWindow::MemoryWindow(uint64_t base, const uint8_t* bytes, uint64_t size, const std::string& what,
                           uint64_t erased_from)
    : base_(base), size_(size) {
  char name[160];
  std::snprintf(name, sizeof name, "%s at 0x%llx", what.c_str(), static_cast<unsigned long long>(base));
  const uint64_t significant = std::min(erased_from, size);
  region_ = GuardedRegion::MapErasedAt(base, size, significant, name);
  at_physical_ = region_ != nullptr;
  if (region_) {
    // The erased pages are mapped already; the bytes before them are copied,
    // up to the first of those pages.
    const uint64_t page = HostPageSize();
    const uint64_t copied = std::min(size, (base + significant + page - 1) / page * page - base);
    CopyBytes(region_->data(), bytes, significant);
    if (copied > significant) FillErased(region_->data() + significant, copied - significant);
  } else {
    region_ = GuardedRegion::Allocate(size, std::string(name) + " (a copy elsewhere)");
    CopyBytes(region_->data(), bytes, significant);
    FillErased(region_->data() + significant, size - significant);
  }
  region_->SetReadOnly();
}

uint64_t MemoryWindow::MmioRead(uint64_t offset, uint8_t width) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    v |= uint64_t(at < size_ ? region_->data()[at] : 0xFF) << (8 * i);
  }
  return v;
}

bool MemoryWindow::ReadBlock(uint64_t offset, uint64_t size, uint8_t* out) {
  if (offset > size_ || size > size_ - offset) return false;
  CopyBytes(out, region_->data() + offset, size);
  return true;
}

bool BiosRegionWindow(std::span<const uint8_t> image, uint64_t* base, uint64_t* offset, uint64_t* size) {
  return BiosRegionWindow(DecodeFlashDescriptor(image), image.size(), base, offset, size);
}

bool BiosRegionWindow(const FlashDescriptor& d, uint64_t image_size, uint64_t* base, uint64_t* offset, uint64_t* size) {
  if (image_size == 0) return false;
  uint64_t total = image_size, first = 0, last = image_size - 1;
  if (d.valid) {
    total = uint64_t{d.component_size[0]} + d.component_size[1];
    const uint32_t word = d.RegionWord(1);
    first = uint64_t{word & 0x7FFF} << 12;
    last = (uint64_t{(word >> 16) & 0x7FFF} << 12) | 0xFFF;
    if (first > last) return false;  // no BIOS region
  }
  if (total == 0 || total > kFourGiB) return false;
  last = std::min({last, image_size - 1, total - 1});
  if (first > last) return false;
  // Physical address of image offset x: 4 GiB - total + x.
  const uint64_t lowest = kFourGiB - std::min(total, kBiosDecodeBytes);
  uint64_t at = kFourGiB - total + first;
  if (at < lowest) {
    first += lowest - at;
    at = lowest;
  }
  if (first > last) return false;
  *base = at;
  *offset = first;
  *size = last - first + 1;
  return true;
}

}  // namespace sim
