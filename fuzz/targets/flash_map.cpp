// The flash device map: the input is the map the configuration database
// points at, and every lookup of the driver runs over it. The header names
// the map's extent (EntriesEnd), which a platform's memory holds: the map's
// buffer is as long as the input or that extent, whichever is longer, and an
// extent past kMaxExtent is cut to the input's length (the walk over
// gigabytes of a real memory map proves nothing more than one over a page of
// entries, 78 of the smallest). A map whose header sum is wrong is also
// tried with the sum mended, so the walk past the checksum sees every input
// too.
#include <cstring>

#include "fuzz/Harness.h"
#include "platform/FlashMap.h"
#include "platform/Protocols.h"

namespace {

constexpr uint32_t kMaxExtent = 4096;

fuzz::DriverHarness& Harness() {
  static fuzz::DriverHarness* harness = [] {
    sim::Board board;
    board.pcds.push_back({gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap, sim::PcdType::U64, sim::Bytes(8, 0), 0});
    return new fuzz::DriverHarness(board);
  }();
  return *harness;
}

void PointMapAt(const std::vector<uint8_t>& map) {
  sim::PcdValue* value = Harness().firmware().pcd().Find(&gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap);
  const uint64_t address = map.empty() ? 0 : reinterpret_cast<uint64_t>(map.data());
  std::memcpy(value->storage.data(), &address, 8);
}

void Lookups(PLATFORM_DIAGNOSTICS_PROTOCOL* d, const std::vector<uint8_t>& map) {
  // Types and identifiers to ask for: the fixed area types, and whatever the
  // map holds where its first entry usually starts.
  EFI_GUID types[3] = {gLogoAreaTypeGuid, gVariableAreaTypeGuid, {}};
  UINT8 id[16] = {};
  if (map.size() >= 44) std::memcpy(&types[2], &map[28], 16);
  if (map.size() >= 60) std::memcpy(id, &map[44], 16);

  (void)d->FlashMapGetBase();
  UINT8 count = 0;
  (void)d->FlashMapCountVisibleEntries(&count);
  for (const EFI_GUID& type : types) {
    (void)d->FlashMapCountEntriesOfType(&type, &count);
    for (UINT8 instance = 0; instance < 3; ++instance) {
      UINT8 area_id[16];
      UINT64 offset = 0, size = 0, address = 0;
      UINT32 attributes = 0;
      (void)d->FlashMapGetEntry(&type, instance, area_id, &offset, &size, &attributes);
      fuzz::NoteOutcome("FlashMapGetArea", d->FlashMapGetArea(&type, instance, &address, &size));
      (void)d->FlashMapFindAreaById(&type, id, instance, &address, &size);
      // The value-returning forms only wrap the calls above; each of the
      // search's walks covers the whole map, so they are asked once.
      if (instance == 1) {
        (void)d->FlashMapGetAreaAddress(&type, instance);
        (void)d->FlashMapGetAreaAddressById(&type, id, instance);
        (void)d->FlashMapGetAreaSizeById(&type, id, instance);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::DriverHarness& h = Harness();
  std::vector<uint8_t> map(data, data + size);
  if (map.size() < FlashDeviceMapHeaderSize) map.resize(FlashDeviceMapHeaderSize, 0xEE);
  uint32_t extent = 0;
  std::memcpy(&extent, &map[4], 4);
  if (extent > kMaxExtent) {
    extent = uint32_t(map.size());
    std::memcpy(&map[4], &extent, 4);
  }
  if (map.size() < extent) map.resize(extent, 0xEE);
  h.Run([&](std::vector<void*>&) {
    PointMapAt(map);
    Lookups(h.diag(), map);
    if (map.size() >= FlashDeviceMapHeaderSize) {
      uint8_t sum = 0;
      for (uint32_t i = 0; i < FlashDeviceMapHeaderSize; ++i) sum = uint8_t(sum + map[i]);
      if (sum != 0) {
        map[16] = uint8_t(map[16] - sum);
        Lookups(h.diag(), map);
      }
    }
    PointMapAt({});
  });
  return 0;
}
