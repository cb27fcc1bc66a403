// Pool memory with accounting: every block is tracked with the phase or step
// that took it, a boot ends with a leak report, a bad free stops the run, and
// any allocation can be made to fail.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Uefi.h"
#include "sim/Board.h"
#include "sim/hw/MemoryMap.h"

namespace sim {

// What a failed call of a simulated module leaves in its pointer outputs:
// firmware promises nothing there, so neither NULL nor a block of the pool
// (a caller that frees it is stopped by the pool, one that reads it faults).
inline constexpr uintptr_t kFailedCallPointer = 0x00000BAD0BAD0000ULL;
template <typename T>
void LeaveFailedOutput(T** out) {
  if (out != nullptr) *out = reinterpret_cast<T*>(kFailedCallPointer);
}

struct PoolBlock {
  uint64_t seq;            // allocation number in this boot, from 1
  uint64_t size;
  EFI_MEMORY_TYPE type;
  std::string owner;       // phase or step during which it was taken
  std::string pool;        // "boot" or "smm"
  uintptr_t address;
};

class Pool {
 public:
  Pool();
  ~Pool();  // releases what is left (after the leak report has been taken)
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // New blocks are filled with 0xAF so that reading uninitialised pool shows.
  // Each block lies between guard pages (sim/hw/MemoryMap.h): an access past
  // its end or before its start faults and is reported with the block.
  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, uint64_t size, void** buffer, const char* pool = "boot");
  EFI_STATUS Free(void* buffer, const char* pool = "boot");
  // Allocation used by the simulator itself on the firmware's behalf (for
  // buffers it hands to callers, e.g. LocateHandleBuffer): same accounting.
  void* AllocateFor(uint64_t size, const std::string& why);

  bool Owns(const void* p) const;
  // True when [p, p + size) lies inside one live block.
  bool Holds(const void* p, uint64_t size) const;
  // The live block whose first byte is at or below address and nearest to
  // it (blocks do not overlap), or nullptr: one lookup, not a walk.
  const PoolBlock* BlockAtOrBelow(uintptr_t address) const;
  std::vector<PoolBlock> Live() const;
  uint64_t allocations() const { return count_; }
  uint64_t failures() const { return failures_; }
  uint64_t bytes_live() const;
  uint64_t peak_bytes() const { return peak_; }

  PoolFaults faults;
  std::string owner = "load";  // set by the boot for each phase/step

  // Called on a bad free (unknown or already freed pointer). The default
  // prints the message and exits the process with status 3.
  std::function<void(const std::string&)> on_fatal;

 private:
  std::map<uintptr_t, PoolBlock> live_;
  // A reusable region for a block of `size` bytes, made live, or nullptr.
  std::unique_ptr<GuardedRegion> Reuse(uint64_t size, const std::string& what);
  std::map<uintptr_t, std::unique_ptr<GuardedRegion>> memory_;
  // Blocks given back, kept inaccessible for a while so that a use after
  // the free faults and their addresses are not handed out again at once.
  std::deque<std::unique_ptr<GuardedRegion>> retired_;
  // Regions past their time as retired blocks, by their page count, kept
  // for blocks of the same page count (a few at most).
  std::multimap<size_t, std::unique_ptr<GuardedRegion>> reusable_;
  std::map<uintptr_t, uint64_t> freed_;  // address -> seq, to tell double frees apart
  uint64_t count_ = 0;
  uint64_t failures_ = 0;
  uint64_t bytes_ = 0;
  uint64_t peak_ = 0;
};

}  // namespace sim
