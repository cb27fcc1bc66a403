// Memory-mapped flash as the processor sees it: read-only bytes at a
// physical address. Where the host leaves those addresses free (below 4 GiB
// they normally are), the bytes are host memory at that very address, so the
// driver reads them through a pointer exactly as through the MMIO functions;
// a write through a pointer faults (flash is not written by storing to it).
// MMIO writes are dropped, as the flash ignores them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/FlashImage.h"
#include "sim/hw/Machine.h"
#include "sim/hw/MemoryMap.h"

namespace sim {

class MemoryWindow : public MmioDevice {
 public:
  // `what` names the window in fault reports ("BIOS region").
  // Bytes from `erased_from` on are 0xFF and not read from `bytes`.
  MemoryWindow(uint64_t base, const uint8_t* bytes, uint64_t size, const std::string& what,
               uint64_t erased_from = UINT64_MAX);
  MemoryWindow(uint64_t base, const std::vector<uint8_t>& bytes, const std::string& what)
      : MemoryWindow(base, bytes.data(), bytes.size(), what) {}
  const char* Name() const override { return "memory-window"; }
  uint64_t MmioRead(uint64_t offset, uint8_t width) override;
  void MmioWrite(uint64_t, uint8_t, uint64_t) override {}
  bool ReadBlock(uint64_t offset, uint64_t size, uint8_t* out) override;
  uint64_t base() const { return base_; }
  uint64_t size() const { return size_; }
  // The bytes lie at their physical address in the host (false: another
  // mapping of this process took those addresses, and only the MMIO
  // functions reach them).
  bool at_physical_address() const { return at_physical_; }
  const uint8_t* bytes() const { return region_->data(); }

 private:
  uint64_t base_;
  uint64_t size_;
  bool at_physical_ = false;
  std::unique_ptr<GuardedRegion> region_;
};

// Where the processor sees the BIOS region of a flash image: the flash is
// decoded so that its last byte lies at 4 GiB - 1 (the total of the
// descriptor's component sizes, or the image's size without a descriptor),
// and of it the top 16 MiB below 4 GiB reach the flash, of which the BIOS
// region's bytes are readable. Without a descriptor the whole image is the
// BIOS region. Fills the physical address, the offset in the image and the
// length; false when no byte of the BIOS region is visible.
bool BiosRegionWindow(std::span<const uint8_t> image, uint64_t* base, uint64_t* offset, uint64_t* size);
// The same from the image's decoded descriptor and its length.
bool BiosRegionWindow(const FlashDescriptor& d, uint64_t image_size, uint64_t* base, uint64_t* offset, uint64_t* size);
constexpr uint64_t kFourGiB = 1ULL << 32;
constexpr uint64_t kBiosDecodeBytes = 16ULL << 20;

}  // namespace sim
