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

uint64_t FlashMapEntriesEnd(const FlashMapSpec& spec) {
  if (spec.entries_end) return *spec.entries_end;
  return uint64_t{spec.entries_offset} + uint64_t{spec.entry_size} * spec.areas.size();
}

uint64_t FlashMapByteCount(const FlashMapSpec& spec) {
  const uint64_t entry_read = std::max<uint64_t>(FlashMapEntryMinimumSize, spec.entry_size);
  uint64_t need = FlashDeviceMapHeaderSize;
  if (!spec.areas.empty())
    need = std::max(need, uint64_t{spec.entries_offset} + uint64_t{spec.entry_size} * (spec.areas.size() - 1) +
                              FlashMapEntryMinimumSize);
  const uint64_t end = FlashMapEntriesEnd(spec);
  if (end > spec.entries_offset) {
    // The last slot whose start lies below the end.
    uint64_t last = spec.entries_offset;
    if (spec.entry_size != 0) last += (end - 1 - spec.entries_offset) / spec.entry_size * spec.entry_size;
    need = std::max(need, last + entry_read);
  }
  return need;
}

Bytes BuildFlashMap(const FlashMapSpec& spec) {
  Bytes b(FlashMapByteCount(spec), 0);
  for (size_t i = 0; i < spec.areas.size(); ++i) {
    const FlashAreaSpec& a = spec.areas[i];
    const size_t at = spec.entries_offset + static_cast<size_t>(spec.entry_size) * i;
    std::memcpy(&b[at + offsetof(FLASH_MAP_ENTRY, AreaType)], &a.type, sizeof a.type);
    std::memcpy(&b[at + offsetof(FLASH_MAP_ENTRY, AreaId)], a.id.data(), a.id.size());
    PutLe(b, at + offsetof(FLASH_MAP_ENTRY, Offset), a.offset, 8);
    PutLe(b, at + offsetof(FLASH_MAP_ENTRY, Size), a.size, 8);
    PutLe(b, at + offsetof(FLASH_MAP_ENTRY, Attributes), a.attributes, 4);
  }
  std::memcpy(&b[offsetof(FLASH_DEVICE_MAP, Signature)], spec.signature.data(), spec.signature.size());
  PutLe(b, offsetof(FLASH_DEVICE_MAP, EntriesEnd), FlashMapEntriesEnd(spec), 4);
  PutLe(b, offsetof(FLASH_DEVICE_MAP, EntriesOffset), spec.entries_offset, 4);
  PutLe(b, offsetof(FLASH_DEVICE_MAP, EntrySize), spec.entry_size, 4);
  PutLe(b, offsetof(FLASH_DEVICE_MAP, Reserved), 0, 4);
  PutLe(b, offsetof(FLASH_DEVICE_MAP, FlashBase), spec.flash_base, 8);
  uint8_t sum = 0;
  for (size_t i = 0; i < FlashDeviceMapHeaderSize; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  const uint8_t target = spec.bad_checksum ? 1 : 0;
  b[offsetof(FLASH_DEVICE_MAP, Reserved)] = static_cast<uint8_t>(target - sum);
  return b;
}

}  // namespace sim
