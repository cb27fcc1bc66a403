// Host memory that backs simulated memory: pool blocks, tables the firmware
// hands over, and windows mapped at their physical address below 4 GiB (the
// flash). Every region has an inaccessible guard page on each side, so that
// an access running past either end faults at once instead of reading or
// writing the host's own data; the fault catcher (sim/Faults.h) turns that
// fault into a report. A registry of the live regions tells which simulated
// memory an address lies in or next to, and whether a range a board names is
// backed at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class GuardedRegion {
 public:
  // `size` bytes (at least one) anywhere in the host's address space. The
  // start is 8-byte aligned, as firmware pool is, and the end lies as close
  // to the upper guard page as that alignment allows (under AddressSanitizer
  // the few bytes between are poisoned). Throws std::bad_alloc when the host
  // has no room.
  static std::unique_ptr<GuardedRegion> Allocate(size_t size, const std::string& what);
  // `size` bytes at host address `address`, so that the physical address the
  // driver uses is the host address of the bytes. The pages that hold them
  // are mapped, with a guard page on each side. nullptr when any of those
  // pages is already in use in this process, or the host refuses.
  static std::unique_ptr<GuardedRegion> MapAt(uint64_t address, size_t size, const std::string& what);
  // The same for read-only bytes of which those from `erased_from` on are
  // all 0xFF (erased flash): the pages wholly past it are one shared,
  // read-only mapping of erased bytes, neither filled nor copied, so a large
  // window of erased flash costs next to nothing. Only the bytes before
  // erased_from are writable (to be filled), until SetReadOnly.
  static std::unique_ptr<GuardedRegion> MapErasedAt(uint64_t address, size_t size, size_t erased_from,
                                                    const std::string& what);

  ~GuardedRegion();
  GuardedRegion(const GuardedRegion&) = delete;
  GuardedRegion& operator=(const GuardedRegion&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(data_); }
  const std::string& what() const { return what_; }
  // Renames the region in the registry ("pool block #3, 16 bytes, entry").
  void Rename(const std::string& what);
  // Makes the bytes readable only: a write faults (memory-mapped flash).
  void SetReadOnly();
  // Makes every byte inaccessible and renames the region, for memory that
  // was given back: a later access faults and is reported under `what`,
  // and the addresses are not handed out again while the region lives.
  // False when the host refused, and the bytes are still accessible.
  bool Retire(const std::string& what);
  // Makes a retired region of Allocate() live again for a block of `size`
  // bytes, laid out as Allocate() would lay it out (the same end against
  // the upper guard page), with every byte written over. False, and the
  // region still retired, when the block needs a different number of pages
  // or the host refuses. Spares a busy pool a mapping per block.
  bool Revive(size_t size, const std::string& what);
  // The accessible pages between the guard pages.
  size_t inner_size() const;
  // The accessible pages Allocate() gives a block of `size` bytes (its
  // inner_size()), or 0 when the size cannot be laid out.
  static size_t InnerSizeFor(size_t size);

 private:
  GuardedRegion(void* mapping, size_t mapping_size, uint8_t* data, size_t size, std::string what);
  void* mapping_;
  size_t mapping_size_;
  uint8_t* data_;
  size_t size_;
  std::string what_;
};

// True when [address, address + size) lies inside one live region (size 0:
// the address itself). Registered regions only: host memory the simulator
// does not hand out as simulated memory does not count.
bool MemoryBacks(uint64_t address, uint64_t size);
// Where `address` lies relative to the live regions, for fault reports:
// "flash window at 0xff000000 + 0x10", "8 bytes past the end of pool block
// #3 ...", "guard page 0x20 before ...", or "" when it is near none of them.
std::string DescribeAddress(uint64_t address);
// The host's page size.
size_t HostPageSize();

}  // namespace sim
