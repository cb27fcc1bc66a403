/*
 * Hands out simulated pool memory, each block in its own guarded region, and reports misuse when
 * blocks come back. Allocate revives an old region or maps a fresh one and files it under its
 * address in memory_ and live_. Free passes the region through retired_ and then reusable_, so a
 * stale pointer meets inaccessible memory for a while before the region serves again. The lookups
 * answer from live_, while freed_ only tells a double free from a pointer the pool never gave out.
 * The owner text names the current activity in messages and can select allocations to fail.
 */
#include "sim/firmware/Pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <new>

namespace sim {

namespace {
constexpr uint8_t kFreshFill = 0xAF;
constexpr uint8_t kFreedFill = 0xDE;
// How many freed blocks stay inaccessible before their memory is reused.
constexpr size_t kRetiredBlocks = 256;
// How many regions past that wait for a block of their page count.
constexpr size_t kReusableRegions = 64;
// How many of the latest frees are remembered for double-free reports.
constexpr size_t kRememberedFrees = 4096;

// Flushes by hand and leaves with _Exit, which runs no destructors or exit handlers. A replacement
// on_fatal may return, in which case Free answers EFI_INVALID_PARAMETER.
void DefaultFatal(const std::string& message) {
  std::fprintf(stderr, "boardsim: fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}
}  // namespace

Pool::Pool() : on_fatal(DefaultFatal) {}

Pool::~Pool() = default;

EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE type, uint64_t size, void** buffer, const char* pool) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // UEFI leaves memory types from 0x70000000 up to OEMs and OS loaders, so only the gap between
  // the standard types and that range is refused.
  if (type >= EfiMaxMemoryType && type < 0x70000000U) return EFI_INVALID_PARAMETER;
  if (type == EfiConventionalMemory || type == EfiPersistentMemory) return EFI_INVALID_PARAMETER;
  // Counts requests that passed the checks, including ones that then fail. With fail_nth at 3 the
  // third such request fails, and the next block is number 4.
  ++count_;
  bool fail = (faults.fail_nth != 0 && count_ == faults.fail_nth) ||
              (!faults.fail_during.empty() && faults.fail_during == owner) ||
              (faults.fail_size && *faults.fail_size == size);
  // Larger than any simulated memory: a real pool would run out too.
  if (size > (1ULL << 32)) fail = true;
  if (fail) {
    ++failures_;
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // A zero-byte request still yields a distinct block, as firmware pools do.
  std::unique_ptr<GuardedRegion> region;
  try {
    char what[96];
    std::snprintf(what, sizeof what, "%s pool block #%llu (%llu bytes, taken during %s)", pool,
                  (unsigned long long)count_, (unsigned long long)size, owner.c_str());
    region = Reuse(size == 0 ? 1 : size, what);
    if (region == nullptr) region = GuardedRegion::Allocate(size == 0 ? 1 : size, what);
  } catch (const std::bad_alloc&) {
    ++failures_;
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  void* p = region->data();
  std::memset(p, kFreshFill, size == 0 ? 1 : size);
  auto addr = reinterpret_cast<uintptr_t>(p);
  memory_[addr] = std::move(region);
  // An address can come back through a reused region; dropping its old record keeps live_ and
  // freed_ from both holding it.
  freed_.erase(addr);
  live_[addr] = PoolBlock{count_, size, type, owner, pool, addr};
  bytes_ += size;
  if (bytes_ > peak_) peak_ = bytes_;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Pool::Free(void* buffer, const char* pool) {
  auto addr = reinterpret_cast<uintptr_t>(buffer);
  auto it = live_.find(addr);
  if (it == live_.end()) {
    char msg[200];
    auto f = freed_.find(addr);
    // Freeing null is refused without a fatal report.
    if (buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    } else if (f != freed_.end()) {
      std::snprintf(msg, sizeof msg, "%s pool: block %p (allocation #%llu) freed twice, during %s", pool, buffer,
                    (unsigned long long)f->second, owner.c_str());
    } else {
      std::snprintf(msg, sizeof msg, "%s pool: free of pointer %p that the pool never gave out, during %s", pool,
                    buffer, owner.c_str());
    }
    on_fatal(msg);
    return EFI_INVALID_PARAMETER;
  }
  // A block must return to the pool it came from; after a mismatch it stays live and its bytes
  // stay counted.
  if (it->second.pool != pool) {
    char msg[200];
    std::snprintf(msg, sizeof msg, "block %p (allocation #%llu) came from the %s pool but was freed to the %s pool",
                  buffer, (unsigned long long)it->second.seq, it->second.pool.c_str(), pool);
    on_fatal(msg);
    return EFI_INVALID_PARAMETER;
  }
  bytes_ -= it->second.size;
  freed_[addr] = it->second.seq;
  freed_order_.emplace_back(addr, it->second.seq);
  if (freed_order_.size() > kRememberedFrees) {
    const auto [oldest, seq] = freed_order_.front();
    freed_order_.pop_front();
    auto f = freed_.find(oldest);
    // The address may have been reused and freed again since. If it was freed as #5 and later as
    // #9, dropping the old #5 record must not forget #9, so the numbers are compared.
    if (f != freed_.end() && f->second == seq) freed_.erase(f);
  }
  // Read now because live_.erase below invalidates the iterator.
  const uint64_t filled = it->second.size == 0 ? 1 : it->second.size;
  char what[120];
  std::snprintf(what, sizeof what, "%s pool block #%llu (%llu bytes, freed during %s)", pool,
                (unsigned long long)it->second.seq, (unsigned long long)it->second.size, owner.c_str());
  live_.erase(it);
  auto region = memory_.find(addr);
  // A retired block is inaccessible until it is unmapped, so its contents
  // can never be read again; only where the host refused to protect it do
  // the bytes still need overwriting.
  if (!region->second->Retire(what)) std::memset(buffer, kFreedFill, filled);
  retired_.push_back(std::move(region->second));
  memory_.erase(region);
  if (retired_.size() > kRetiredBlocks) {
    std::unique_ptr<GuardedRegion> oldest = std::move(retired_.front());
    retired_.pop_front();
    const size_t pages = oldest->inner_size();
    reusable_.emplace(pages, std::move(oldest));
    if (reusable_.size() > kReusableRegions) reusable_.erase(reusable_.begin());
  }
  return EFI_SUCCESS;
}

// Takes only a region of exactly the needed inner size. If none exists or reviving it fails, the
// null result makes Allocate map a new one.
std::unique_ptr<GuardedRegion> Pool::Reuse(uint64_t size, const std::string& what) {
  const size_t pages = GuardedRegion::InnerSizeFor(size);
  auto it = reusable_.find(pages);
  if (it == reusable_.end() || !it->second->Revive(size, what)) return nullptr;
  std::unique_ptr<GuardedRegion> region = std::move(it->second);
  reusable_.erase(it);
  return region;
}

void* Pool::AllocateFor(uint64_t size, const std::string& why) {
  void* p = nullptr;
  // The reason is added to owner for this one call, so "X" becomes "X (handle buffer)" in
  // messages, in the block record and when compared with faults.fail_during. The status is
  // dropped; a failure shows as null.
  std::string saved = owner;
  owner = owner + " (" + why + ")";
  Allocate(EfiBootServicesData, size, &p);
  owner = saved;
  return p;
}

bool Pool::Owns(const void* p) const { return live_.count(reinterpret_cast<uintptr_t>(p)) != 0; }

bool Pool::Holds(const void* p, uint64_t size) const {
  const auto address = reinterpret_cast<uintptr_t>(p);
  // Finds the first block above the address, so the one before it is the only candidate to contain
  // it.
  auto it = live_.upper_bound(address);
  if (it == live_.begin()) return false;
  --it;
  const uint64_t offset = address - it->first;
  // Subtracting instead of adding avoids overflow with a huge size. At offset 12 of a 16-byte
  // block, 4 bytes fit and 5 do not.
  return offset <= it->second.size && size <= it->second.size - offset;
}

// Gives the nearest live block starting at or below the address without checking that the address
// lies inside it. The pointer holds until that block is freed.
const PoolBlock* Pool::BlockAtOrBelow(uintptr_t address) const {
  auto it = live_.upper_bound(address);
  if (it == live_.begin()) return nullptr;
  return &std::prev(it)->second;
}

std::vector<PoolBlock> Pool::Live() const {
  std::vector<PoolBlock> out;
  for (auto& [addr, b] : live_) out.push_back(b);
  // The map is ordered by address, so the copies are sorted back into allocation order.
  std::sort(out.begin(), out.end(), [](const PoolBlock& a, const PoolBlock& b) { return a.seq < b.seq; });
  return out;
}

uint64_t Pool::bytes_live() const { return bytes_; }

}  // namespace sim
