// Builds the flash device map's bytes from a board's description.
#include "sim/modules/FlashMap.h"

#include <algorithm>
#include <cstring>

#include "platform/FlashMap.h"

namespace sim {

namespace {

void PutLe(Bytes& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint64_t FlashMapEntriesEnd(const FlashMapSpec& desc) {
  if (desc.entries_end) return *desc.entries_end;
  return uint64_t{desc.entries_offset} + uint64_t{desc.entry_size} * desc.areas.size();
}

uint64_t FlashMapByteCount(const FlashMapSpec& desc) {
  const uint64_t entry_read = std::max<uint64_t>(FlashMapEntryMinimumSize, desc.entry_size);
  uint64_t need = FlashDeviceMapHeaderSize;
  if (!desc.areas.empty())
    need = std::max(need, uint64_t{desc.entries_offset} + uint64_t{desc.entry_size} * (desc.areas.size() - 1) +
                              FlashMapEntryMinimumSize);
  const uint64_t end = FlashMapEntriesEnd(desc);
  if (end > desc.entries_offset) {
    // The last slot whose start lies below the end.
    uint64_t last = desc.entries_offset;
    if (desc.entry_size != 0) last += (end - 1 - desc.entries_offset) / desc.entry_size * desc.entry_size;
    need = std::max(need, last + entry_read);
  }
  return need;
}

uint64_t FlashMapSuppliedBytes(const FlashMapSpec& desc) {
  uint64_t need = FlashDeviceMapHeaderSize;
  if (!desc.areas.empty())
    need = std::max(need, uint64_t{desc.entries_offset} + uint64_t{desc.entry_size} * (desc.areas.size() - 1) +
                              FlashMapEntryMinimumSize);
  return need;
}

Bytes BuildFlashMap(const FlashMapSpec& desc) {
  const uint64_t visited = FlashMapByteCount(desc);
  Bytes b(visited <= kMaxFlashMapBytes ? visited : FlashMapSuppliedBytes(desc), 0);
  for (size_t i = 0; i < desc.areas.size(); ++i) {
    const FlashAreaSpec& a = desc.areas[i];
    const size_t at = desc.entries_offset + static_cast<size_t>(desc.entry_size) * i;
    std::memcpy(&b[at + offsetof(FLASH_MAP_ENTRY, AreaType)], &a.type, sizeof a.type);
    std::memcpy(&b[at + offsetof(FLASH_MAP_ENTRY, AreaId)], a.id.data(), a.id.size());
    PutLe(b, at + offsetof(FLASH_MAP_ENTRY, Offset), a.offset, 8);
    PutLe(b, at + offsetof(FLASH_MAP_ENTRY, Size), a.size, 8);
    PutLe(b, at + offsetof(FLASH_MAP_ENTRY, Attributes), a.attributes, 4);
  }
  std::memcpy(&b[offsetof(FLASH_DEVICE_MAP, Signature)], desc.signature.data(), desc.signature.size());
  PutLe(b, offsetof(FLASH_DEVICE_MAP, EntriesEnd), FlashMapEntriesEnd(desc), 4);
  PutLe(b, offsetof(FLASH_DEVICE_MAP, EntriesOffset), desc.entries_offset, 4);
  PutLe(b, offsetof(FLASH_DEVICE_MAP, EntrySize), desc.entry_size, 4);
  PutLe(b, offsetof(FLASH_DEVICE_MAP, Reserved), 0, 4);
  PutLe(b, offsetof(FLASH_DEVICE_MAP, FlashBase), desc.flash_base, 8);
  uint8_t sum = 0;
  for (size_t i = 0; i < FlashDeviceMapHeaderSize; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  const uint8_t target = desc.bad_checksum ? 1 : 0;
  b[offsetof(FLASH_DEVICE_MAP, Reserved)] = static_cast<uint8_t>(target - sum);
  return b;
}

}  // namespace sim
