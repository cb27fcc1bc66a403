#include "sim/hw/MemoryMap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "sim/hw/Sanitizer.h"

namespace sim {

namespace {

struct Live {
  uint64_t size;
  std::string what;
  bool accessible = true;
};

// Live regions by first byte.
std::map<uint64_t, Live>& Registry() {
  static std::map<uint64_t, Live> regions;
  return regions;
}

size_t RoundUp(size_t v, size_t to) { return (v + to - 1) / to * to; }

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

#ifdef PSD_ASAN
// Under AddressSanitizer on x86-64 the top of the low 4 GiB lies in the
// shadow gap: addresses the sanitizer keeps unusable (or, with
// protect_shadow_gap=0, uses as the gap's own shadow), which no program
// memory ever occupies. A window there replaces that reservation, and gets a
// shadow of its own (zero: every byte addressable); when the window goes, the
// reservation comes back.
struct ShadowLayout {
  uint64_t gap_first, gap_last;
  size_t scale, offset;
};

ShadowLayout Shadow() {
  ShadowLayout l{};
  __asan_get_shadow_mapping(&l.scale, &l.offset);
  const uint64_t low_shadow_last = ((l.offset - 1) >> l.scale) + l.offset;
  const uint64_t high_mem_first = (0x7FFFFFFFFFFFULL >> l.scale) + l.offset + 1;
  l.gap_first = low_shadow_last + 1;
  l.gap_last = (high_mem_first >> l.scale) + l.offset - 1;
  return l;
}

bool InShadowGap(uint64_t first, uint64_t size) {
  const ShadowLayout l = Shadow();
  return size != 0 && first >= l.gap_first && first + size - 1 <= l.gap_last && first + size - 1 >= first;
}

void* MapInShadowGap(uint64_t first, size_t size) {
  const ShadowLayout l = Shadow();
  const size_t page = HostPageSize();
  const uint64_t shadow_first = ((first >> l.scale) + l.offset) / page * page;
  const uint64_t shadow_end = RoundUp(((first + size) >> l.scale) + l.offset, page);
  if (!InShadowGap(first, size) || !InShadowGap(shadow_first, shadow_end - shadow_first)) return MAP_FAILED;
  if (mmap(reinterpret_cast<void*>(shadow_first), shadow_end - shadow_first, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
    return MAP_FAILED;
  return mmap(reinterpret_cast<void*>(first), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
              -1, 0);
}
#endif

// The pages of a large region are all written at once (a fill, a copy):
// asking for huge pages where the host has them and taking the pages in one
// call, instead of one fault per 4 KiB page, makes a 32 MiB region about ten
// times quicker to set up. Contents and protection are the same either way,
// and a host that does neither leaves the faults to happen as before.
void PrepareForFilling(void* first, size_t size) {
  constexpr size_t kLarge = size_t{2} << 20;
  if (size < kLarge) return;
  madvise(first, size, MADV_HUGEPAGE);
  madvise(first, size, MADV_POPULATE_WRITE);
}

// A read-only file of at least `size` erased (0xFF) bytes, shared by every
// window of erased flash; grown, and filled once, as windows need more.
// -1 when the host refuses.
int ErasedFile(size_t size) {
  static int writer = -1, reader = -1;
  static size_t length = 0;
  if (writer < 0) {
    writer = memfd_create("erased flash", MFD_CLOEXEC);
    if (writer < 0) return -1;
    reader = open(("/proc/self/fd/" + std::to_string(writer)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return -1;
  }
  if (size > length) {
    const std::vector<uint8_t> erased(size_t{1} << 20, 0xFF);
    for (size_t at = length; at < size; at += erased.size()) {
      if (pwrite(writer, erased.data(), erased.size(), off_t(at)) != ssize_t(erased.size())) return -1;
    }
    length = RoundUp(size, erased.size());
  }
  return reader;
}

}  // namespace

size_t HostPageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

GuardedRegion::GuardedRegion(void* mapping, size_t mapping_size, uint8_t* data, size_t size, std::string what)
    : mapping_(mapping), mapping_size_(mapping_size), data_(data), size_(size), what_(std::move(what)) {
  Registry()[address()] = Live{size_, what_};
}

GuardedRegion::~GuardedRegion() {
  Registry().erase(address());
#ifdef PSD_ASAN
  if (InShadowGap(reinterpret_cast<uint64_t>(mapping_), mapping_size_)) {
    mmap(mapping_, mapping_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return;
  }
  ASAN_UNPOISON_MEMORY_REGION(mapping_, mapping_size_);
#endif
  munmap(mapping_, mapping_size_);
}

void GuardedRegion::Rename(const std::string& what) {
  what_ = what;
  Registry()[address()].what = what;
}

void GuardedRegion::SetReadOnly() {
  const size_t page = HostPageSize();
  const uint64_t first = address() / page * page;
  mprotect(reinterpret_cast<void*>(first), RoundUp(address() + size_ - first, page), PROT_READ);
}

bool GuardedRegion::Retire(const std::string& what) {
  Rename(what);
  Registry()[address()].accessible = false;
  // The contents are never read again: give the pages of a large region
  // back, so a run that retires many full-screen bitmaps holds only their
  // address space. (A small one keeps its pages for a revival.)
  constexpr size_t kGiveBack = size_t{64} << 10;
  if (mapping_size_ >= kGiveBack) madvise(mapping_, mapping_size_, MADV_DONTNEED);
  return mprotect(mapping_, mapping_size_, PROT_NONE) == 0;
}

size_t GuardedRegion::inner_size() const { return mapping_size_ - 2 * HostPageSize(); }

size_t GuardedRegion::InnerSizeFor(size_t size) {
  if (size == 0) size = 1;
  const size_t inner = RoundUp(RoundUp(size, 8), HostPageSize());
  return inner < size ? 0 : inner;
}

bool GuardedRegion::Revive(size_t size, const std::string& what) {
  const size_t page = HostPageSize();
  if (size == 0) size = 1;
  if (InnerSizeFor(size) != inner_size()) return false;
  const size_t rounded = RoundUp(size, 8);
  uint8_t* inner = static_cast<uint8_t*>(mapping_) + page;
  if (mprotect(inner, inner_size(), PROT_READ | PROT_WRITE) != 0) return false;
  PrepareForFilling(inner, inner_size());
  Registry().erase(address());
  data_ = inner + inner_size() - rounded;
  size_ = size;
  what_ = what;
#ifdef PSD_ASAN
  ASAN_UNPOISON_MEMORY_REGION(inner, inner_size());
  ASAN_POISON_MEMORY_REGION(inner, static_cast<size_t>(data_ - inner));
  ASAN_POISON_MEMORY_REGION(data_ + size, rounded - size);
#endif
  Registry()[address()] = Live{size_, what_};
  return true;
}

std::unique_ptr<GuardedRegion> GuardedRegion::Allocate(size_t size, const std::string& what) {
  const size_t page = HostPageSize();
  if (size == 0) size = 1;
  const size_t inner = InnerSizeFor(size);
  if (inner == 0) throw std::bad_alloc();
  const size_t rounded = RoundUp(size, 8);
  const size_t total = inner + 2 * page;
  void* p = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<uint8_t*>(p);
  if (mprotect(base + page, inner, PROT_READ | PROT_WRITE) != 0) {
    munmap(p, total);
    throw std::bad_alloc();
  }
  // The guard pages differ from the inner pages in a flag that never
  // matters here, so the kernel keeps them apart when the inner pages are
  // retired: retiring and reviving the region then changes the protection
  // of one mapping in place instead of splitting and merging mappings.
  madvise(base, page, MADV_DONTDUMP);
  madvise(base + page + inner, page, MADV_DONTDUMP);
  PrepareForFilling(base + page, inner);
  uint8_t* data = base + page + inner - rounded;
#ifdef PSD_ASAN
  // The bytes of the block's pages outside it.
  ASAN_POISON_MEMORY_REGION(base + page, static_cast<size_t>(data - (base + page)));
  ASAN_POISON_MEMORY_REGION(data + size, rounded - size);
#endif
  return std::unique_ptr<GuardedRegion>(new GuardedRegion(p, total, data, size, what));
}

std::unique_ptr<GuardedRegion> GuardedRegion::MapAt(uint64_t address, size_t size, const std::string& what) {
  return MapErasedAt(address, size, size, what);
}

std::unique_ptr<GuardedRegion> GuardedRegion::MapErasedAt(uint64_t address, size_t size, size_t erased_from,
                                                          const std::string& what) {
  const size_t page = HostPageSize();
  const uint64_t first = address / page * page;
  const uint64_t end = RoundUp(address + size, page);
  if (size == 0 || end <= first || first < page) return nullptr;
  // The guard pages are part of the one mapping, so nothing else can be put
  // right against the window.
  const uint64_t lo = first - page;
  const size_t total = end - first + 2 * page;
  void* want = reinterpret_cast<void*>(lo);
  void* p = mmap(want, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
#ifdef PSD_ASAN
  if (p == MAP_FAILED && errno == EEXIST) p = MapInShadowGap(lo, total);
#endif
  if (p == MAP_FAILED) return nullptr;
  if (p != want) {  // a kernel that takes the flag as a hint only
    munmap(p, total);
    return nullptr;
  }
  // Pages from the first wholly erased one on come from the erased file.
  const uint64_t erased_page = std::min<uint64_t>(RoundUp(address + std::min(erased_from, size), page), end);
  const size_t filled = erased_page - first;
  auto* inner = static_cast<uint8_t*>(p) + page;
  bool ok = filled == 0 || mprotect(inner, filled, PROT_READ | PROT_WRITE) == 0;
  if (ok && erased_page < end) {
    const int fd = ErasedFile(end - erased_page);
    ok = fd >= 0 && mmap(inner + filled, end - erased_page, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
  }
  if (!ok) {
    munmap(p, total);
    return nullptr;
  }
  if (filled != 0) PrepareForFilling(inner, filled);
  return std::unique_ptr<GuardedRegion>(new GuardedRegion(p, total, reinterpret_cast<uint8_t*>(address), size, what));
}

bool MemoryBacks(uint64_t address, uint64_t size) {
  const auto& regions = Registry();
  auto it = regions.upper_bound(address);
  if (it == regions.begin()) return false;
  --it;
  const uint64_t offset = address - it->first;
  if (!it->second.accessible) return false;
  if (offset >= it->second.size && !(size == 0 && offset == 0)) return false;
  return size <= it->second.size - offset;
}

std::string DescribeAddress(uint64_t address) {
  const auto& regions = Registry();
  const uint64_t page = HostPageSize();
  auto after = regions.upper_bound(address);
  if (after != regions.begin()) {
    auto it = std::prev(after);
    const uint64_t end = it->first + it->second.size;
    if (address < end) return it->second.what + " + " + Hex(address - it->first);
    // Past the end, up to the guard page that follows it.
    const uint64_t guard_end = (end + page - 1) / page * page + page;
    if (address < guard_end) {
      if (address == end) return "the first byte past the end of " + it->second.what;
      return std::to_string(address - end) + " bytes past the end of " + it->second.what;
    }
  }
  if (after != regions.end()) {
    const uint64_t guard_start = after->first / page * page - page;
    if (address >= guard_start) return std::to_string(after->first - address) + (after->first - address == 1 ? " byte" : " bytes") + " before the start of " + after->second.what;
  }
  return {};
}

}  // namespace sim
