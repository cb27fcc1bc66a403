// Flash device map lookups, called through the diagnostics protocol over a
// map the test builds and publishes in the configuration database.
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include "DriverBoot.h"
#include "platform/FlashMap.h"

using namespace sim;
using testing_support::DiagBoot;

namespace {

using AreaId = std::array<uint8_t, 16>;

constexpr EFI_GUID kTypeT = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kTypeU = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};
constexpr AreaId kIdA = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr AreaId kIdB = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr AreaId kIdA15 = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};  // kIdA but for byte 15

struct MapEntry {
  EFI_GUID type;
  AreaId id;
  uint64_t offset;
  uint64_t size;
  uint32_t attributes = 0;
};

MapEntry Visible(const EFI_GUID& type, const AreaId& id, uint64_t offset, uint64_t size = 0x1000) {
  return {type, id, offset, size, 0};
}
MapEntry Hidden(const EFI_GUID& type, const AreaId& id, uint64_t offset, uint64_t size = 0x1000) {
  return {type, id, offset, size, FlashMapEntryHidden | 0x1};
}

// How a map is laid out; the defaults make a well-formed one.
struct MapSpec {
  std::vector<MapEntry> entries;
  uint32_t signature = FlashDeviceMapSignature;
  uint64_t flash_base = 0xFF000000ULL;
  uint32_t entry_size = 52;
  uint32_t entries_offset = 28;
  std::optional<uint32_t> entries_end;  // default: just after the last entry
  uint8_t checksum_error = 0;           // added to the byte sum (0: a valid header)
};

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The map's bytes: exactly EntriesEnd of them (at least the header), so that
// a read past the array's end leaves the buffer. Bytes between and after the
// entries are 0xEE.
Bytes BuildMap(const MapSpec& s) {
  const uint32_t end = s.entries_end.value_or(s.entries_offset + uint32_t(s.entries.size()) * s.entry_size);
  const size_t written = s.entries.empty() ? 0 : s.entries_offset + (s.entries.size() - 1) * s.entry_size + 52;
  Bytes bytes(std::max<size_t>({28, end, written}), 0xEE);
  for (size_t i = 0; i < s.entries.size(); ++i) {
    uint8_t* p = &bytes[s.entries_offset + i * s.entry_size];
    const MapEntry& e = s.entries[i];
    std::memcpy(p, &e.type, 16);
    std::memcpy(p + 16, e.id.data(), 16);
    Put64(p + 32, e.offset);
    Put64(p + 40, e.size);
    Put32(p + 48, e.attributes);
  }
  // The header last: where a bad layout puts entries over it, it wins.
  Put32(&bytes[0], s.signature);
  Put32(&bytes[4], end);
  Put32(&bytes[8], s.entries_offset);
  Put32(&bytes[12], s.entry_size);
  Put32(&bytes[16], 0);
  Put64(&bytes[20], s.flash_base);
  uint8_t sum = 0;
  for (int i = 0; i < 28; ++i) sum = uint8_t(sum + bytes[i]);
  bytes[16] = uint8_t(-sum + s.checksum_error);
  bytes.resize(std::max<size_t>(28, end));
  return bytes;
}

// A board whose configuration database points at `map` (nullptr: value 0).
Board BoardWithMap(const Bytes* map) {
  Board b;
  UINT64 address = map != nullptr ? reinterpret_cast<uint64_t>(map->data()) : 0;
  Bytes value(8);
  std::memcpy(value.data(), &address, 8);
  b.pcds.push_back({gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap, PcdType::U64, value, 0});
  return b;
}

// A booted diagnostics image over one map, with short forms of the lookups.
struct MapBoot {
  explicit MapBoot(const MapSpec& desc) : map(BuildMap(desc)), d(BoardWithMap(&map)) { Check(); }
  explicit MapBoot(std::nullptr_t) : d(BoardWithMap(nullptr)) { Check(); }
  void Check() {
    EXPECT_EQ(d.status, EFI_SUCCESS);
    ASSERT_NE(d.diag, nullptr);
    x = d.diag;
  }

  struct Entry {
    EFI_STATUS status;
    AreaId id{};
    UINT64 offset = 0, size = 0;
    uint32_t attributes = 0;
  };
  Entry Get(const EFI_GUID& type, uint8_t instance) {
    Entry e{};
    e.status = x->FlashMapGetEntry(&type, instance, e.id.data(), &e.offset, &e.size, &e.attributes);
    return e;
  }
  std::pair<EFI_STATUS, uint8_t> CountVisible(uint8_t start = 77) {
    uint8_t n = start;
    EFI_STATUS s = x->FlashMapCountVisibleEntries(&n);
    return {s, n};
  }
  std::pair<EFI_STATUS, uint8_t> CountOfType(const EFI_GUID& type, uint8_t start = 77) {
    uint8_t n = start;
    EFI_STATUS s = x->FlashMapCountEntriesOfType(&type, &n);
    return {s, n};
  }
  EFI_STATUS Area(const EFI_GUID& type, uint8_t instance, UINT64* address, UINT64* size) {
    return x->FlashMapGetArea(&type, instance, address, size);
  }
  EFI_STATUS ById(const EFI_GUID& type, const AreaId& id, uint8_t instance, UINT64* address, UINT64* size) {
    return x->FlashMapFindAreaById(&type, id.data(), instance, address, size);
  }

  Bytes map;  // owned here, published by address
  DiagBoot d;
  PLATFORM_DIAGNOSTICS_PROTOCOL* x = nullptr;
};

MapSpec ThreeOfTWithTheSecondHidden() {
  MapSpec s;
  s.entries = {Visible(kTypeT, kIdA, 0x1000, 0x100), Visible(kTypeU, kIdA, 0x2000, 0x200),
               Hidden(kTypeT, kIdB, 0x3000, 0x300), Visible(kTypeT, kIdB, 0x4000, 0x400)};
  return s;
}

}  // namespace

TEST(FlashMap, MapsThatCannotBeOpened) {
  // Every lookup that opens the map answers the same, and none loops; only
  // FlashMapGetBase, which checks nothing but the signature, still answers.
  struct Case {
    const char* what;
    std::function<void(MapSpec&)> change;
    EFI_STATUS status;   // count and entry lookups
    uint64_t base;       // FlashMapGetBase
  } cases[] = {
      {"signature", [](MapSpec& s) { s.signature = 0x4D444647; }, EFI_NOT_FOUND, 0},
      {"checksum sums to 0x01", [](MapSpec& s) { s.checksum_error = 1; }, EFI_SECURITY_VIOLATION, 0xFF000000},
      {"checksum sums to 0xFF", [](MapSpec& s) { s.checksum_error = 0xFF; }, EFI_SECURITY_VIOLATION, 0xFF000000},
      {"entry size 0", [](MapSpec& s) { s.entry_size = 0; s.entries_end = 28 + 3 * 52; }, EFI_NOT_FOUND, 0xFF000000},
      {"entry size 51", [](MapSpec& s) { s.entry_size = 51; }, EFI_NOT_FOUND, 0xFF000000},
      {"entries start in the header",
       [](MapSpec& s) { s.entries_offset = 27; s.entries_end = 27 + 4 * 52; }, EFI_NOT_FOUND, 0xFF000000},
      {"entries start at 0", [](MapSpec& s) { s.entries_offset = 0; s.entries_end = 4 * 52; }, EFI_NOT_FOUND,
       0xFF000000},
      {"entries start after their end", [](MapSpec& s) { s.entries_end = 27; }, EFI_NOT_FOUND, 0xFF000000},
      {"entries start one past their end",
       [](MapSpec& s) { s.entries_offset = 29; s.entries_end = 28; }, EFI_NOT_FOUND, 0xFF000000},
  };
  for (const auto& c : cases) {
    MapSpec desc = ThreeOfTWithTheSecondHidden();
    c.change(desc);
    MapBoot m(desc);
    EXPECT_EQ(m.x->FlashMapGetBase(), c.base) << c.what;
    EXPECT_EQ(m.CountVisible(), std::make_pair(c.status, uint8_t(77))) << c.what << ": Count left alone";
    EXPECT_EQ(m.CountOfType(kTypeT), std::make_pair(c.status, uint8_t(0))) << c.what << ": Count set to 0";
    EXPECT_EQ(m.Get(kTypeT, 1).status, c.status) << c.what;
    UINT64 address = 5, size = 6;
    EXPECT_EQ(m.Area(kTypeT, 1, &address, &size), EFI_NOT_FOUND) << c.what;
    EXPECT_EQ(m.ById(kTypeT, kIdA, 1, &address, &size), EFI_NOT_FOUND) << c.what;
    EXPECT_EQ(address, 5u) << c.what;
    EXPECT_EQ(m.x->FlashMapGetAreaAddress(&kTypeT, 1), 0u) << c.what;
    EXPECT_EQ(m.x->FlashMapGetAreaAddressById(&kTypeT, kIdA.data(), 1), 0u) << c.what;
    EXPECT_EQ(m.x->FlashMapGetAreaSizeById(&kTypeT, kIdA.data(), 1), 0u) << c.what;
  }
}

TEST(FlashMap, NoMapPublished) {
  MapBoot m(nullptr);
  EXPECT_EQ(m.x->FlashMapGetBase(), 0u);
  EXPECT_EQ(m.CountVisible(), std::make_pair(EFI_NOT_FOUND, uint8_t(77)));
  EXPECT_EQ(m.CountOfType(kTypeT), std::make_pair(EFI_NOT_FOUND, uint8_t(0)));
  EXPECT_EQ(m.Get(kTypeT, 1).status, EFI_NOT_FOUND);
  EXPECT_EQ(m.x->FlashMapGetAreaAddress(&kTypeT, 1), 0u);
}

TEST(FlashMap, EmptyEntryArray) {
  MapSpec desc;
  desc.entries_offset = 40;
  desc.entries_end = 40;
  MapBoot m(desc);
  EXPECT_EQ(m.CountVisible(), std::make_pair(EFI_SUCCESS, uint8_t(0)));
  EXPECT_EQ(m.CountOfType(kTypeT), std::make_pair(EFI_NOT_FOUND, uint8_t(0)));
  EXPECT_EQ(m.Get(kTypeT, 1).status, EFI_NOT_FOUND);
}

TEST(FlashMap, HiddenEntriesAreCountedByTypeButNotVisited) {
  MapBoot m(ThreeOfTWithTheSecondHidden());
  EXPECT_EQ(m.CountOfType(kTypeT), std::make_pair(EFI_SUCCESS, uint8_t(3)));
  EXPECT_EQ(m.CountOfType(kTypeU), std::make_pair(EFI_SUCCESS, uint8_t(1)));
  EXPECT_EQ(m.CountVisible(), std::make_pair(EFI_SUCCESS, uint8_t(3)));

  struct Case {
    uint8_t instance;
    EFI_STATUS status;
    AreaId id;
    uint64_t offset, size;
  } cases[] = {
      {1, EFI_SUCCESS, kIdA, 0x1000, 0x100},
      {2, EFI_SUCCESS, kIdB, 0x4000, 0x400},  // the hidden one in between is passed over
      {3, EFI_NOT_FOUND, {}, 0, 0},
      {0, EFI_INVALID_PARAMETER, {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto e = m.Get(kTypeT, c.instance);
    EXPECT_EQ(e.status, c.status) << int(c.instance);
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(e.id, c.id) << int(c.instance);
    EXPECT_EQ(e.offset, c.offset) << int(c.instance);
    EXPECT_EQ(e.size, c.size) << int(c.instance);
    EXPECT_EQ(e.attributes, 0u) << int(c.instance);
  }
  // Instance 0 is refused before the map is read.
  uint64_t reads = m.d.fw().pcd().get_calls;
  EXPECT_EQ(m.Get(kTypeT, 0).status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.d.fw().pcd().get_calls, reads);
}

// Bit 1 alone hides an entry: every other attribute bit leaves it visible.
TEST(FlashMap, OnlyBitOneHidesAnEntry) {
  struct Case {
    uint32_t attributes;
    bool hidden;
  } cases[] = {{0x0, false}, {0x1, false}, {0xFFFFFFFD, false}, {0x2, true}, {0xFFFFFFFF, true}};
  for (const Case& c : cases) {
    MapSpec desc;
    desc.entries = {Visible(kTypeT, kIdA, 0x1000), {kTypeT, kIdB, 0x2000, 0x200, c.attributes}};
    MapBoot m(desc);
    const auto second = m.Get(kTypeT, 2);
    EXPECT_EQ(m.CountVisible().second, c.hidden ? 1u : 2u) << std::hex << c.attributes;
    EXPECT_EQ(second.status, c.hidden ? EFI_NOT_FOUND : EFI_SUCCESS) << std::hex << c.attributes;
    if (!c.hidden) EXPECT_EQ(second.attributes, c.attributes);
  }
}

TEST(FlashMap, EntriesFollowEachOtherAtEntrySize) {
  for (uint32_t entry_size : {52u, 53u, 64u, 100u}) {
    MapSpec desc = ThreeOfTWithTheSecondHidden();
    desc.entry_size = entry_size;
    MapBoot m(desc);
    EXPECT_EQ(m.CountOfType(kTypeT), std::make_pair(EFI_SUCCESS, uint8_t(3))) << entry_size;
    auto e = m.Get(kTypeT, 2);
    EXPECT_EQ(e.status, EFI_SUCCESS) << entry_size;
    EXPECT_EQ(e.offset, 0x4000u) << entry_size;
    EXPECT_EQ(e.size, 0x400u) << entry_size;
  }
}

TEST(FlashMap, AnEntryIsReadOnlyWhenItLiesWhollyBeforeTheEnd) {
  // The map's buffer ends at EntriesEnd; an entry cut short there ends the walk.
  struct Case {
    uint32_t end_cut;  // bytes taken off the end of the last (third) entry
    uint8_t visible;
  } cases[] = {{0, 3}, {1, 2}, {51, 2}, {52, 2}, {53, 1}};
  for (const auto& c : cases) {
    MapSpec desc;
    desc.entries = {Visible(kTypeT, kIdA, 0x1000), Visible(kTypeT, kIdA, 0x2000), Visible(kTypeT, kIdA, 0x3000)};
    desc.entries_end = 28 + 3 * 52 - c.end_cut;
    MapBoot m(desc);
    EXPECT_EQ(m.map.size(), *desc.entries_end);
    EXPECT_EQ(m.CountVisible(), std::make_pair(EFI_SUCCESS, c.visible)) << c.end_cut;
    EXPECT_EQ(m.CountOfType(kTypeT), std::make_pair(EFI_SUCCESS, c.visible)) << c.end_cut;
    EXPECT_EQ(m.Get(kTypeT, c.visible + 1).status, EFI_NOT_FOUND) << c.end_cut;
  }
}

TEST(FlashMap, AreaAddressIsFlashBasePlusOffset) {
  MapSpec desc;
  desc.entries = {Visible(kTypeT, kIdA, 0x10000, 0x8000)};
  MapBoot m(desc);
  UINT64 address = 0, size = 0;
  ASSERT_EQ(m.Area(kTypeT, 1, &address, &size), EFI_SUCCESS);
  EXPECT_EQ(address, 0xFF010000u);
  EXPECT_EQ(size, 0x8000u);
  EXPECT_EQ(m.x->FlashMapGetAreaAddress(&kTypeT, 1), 0xFF010000u);
  // Failures of the entry lookup all become EFI_NOT_FOUND, or 0.
  EXPECT_EQ(m.Area(kTypeT, 2, &address, &size), EFI_NOT_FOUND);
  EXPECT_EQ(m.Area(kTypeT, 0, &address, &size), EFI_NOT_FOUND);
  EXPECT_EQ(m.x->FlashMapGetAreaAddress(&kTypeU, 1), 0u);

  // Nothing is cached: a new FlashBase (with its checksum) shows at once.
  Put64(&m.map[20], 0xFE000000ULL);
  uint8_t sum = 0;
  m.map[16] = 0;
  for (int i = 0; i < 28; ++i) sum = uint8_t(sum + m.map[i]);
  m.map[16] = uint8_t(-sum);
  EXPECT_EQ(m.x->FlashMapGetBase(), 0xFE000000u);
  EXPECT_EQ(m.x->FlashMapGetAreaAddress(&kTypeT, 1), 0xFE010000u);
}

TEST(FlashMap, FindAreaByIdCountsMatchingVisibleEntries) {
  MapSpec desc;
  desc.entries = {
      Visible(kTypeT, kIdA, 0x1000, 0x10),  // A #1
      Visible(kTypeT, kIdB, 0x2000, 0x20),
      Hidden(kTypeT, kIdA, 0x3000, 0x30),   // hidden: never an instance
      Visible(kTypeU, kIdA, 0x4000, 0x40),  // other type
      Visible(kTypeT, kIdA, 0x5000, 0x50),  // A #2
      Visible(kTypeT, kIdA15, 0x6000, 0x60),
  };
  MapBoot m(desc);
  struct Case {
    const EFI_GUID* type;
    AreaId id;
    uint8_t instance;
    EFI_STATUS status;
    uint64_t address, size;
  } cases[] = {
      {&kTypeT, kIdA, 1, EFI_SUCCESS, 0xFF001000, 0x10},
      {&kTypeT, kIdA, 2, EFI_SUCCESS, 0xFF005000, 0x50},
      {&kTypeT, kIdA, 3, EFI_NOT_FOUND, 0, 0},
      {&kTypeT, kIdA, 0, EFI_NOT_FOUND, 0, 0},
      {&kTypeT, kIdB, 1, EFI_SUCCESS, 0xFF002000, 0x20},
      {&kTypeU, kIdA, 1, EFI_SUCCESS, 0xFF004000, 0x40},
      {&kTypeU, kIdB, 1, EFI_NOT_FOUND, 0, 0},
      {&kTypeT, kIdA15, 1, EFI_SUCCESS, 0xFF006000, 0x60},  // all sixteen bytes are compared
  };
  for (const auto& c : cases) {
    UINT64 address = 0, size = 0;
    EXPECT_EQ(m.ById(*c.type, c.id, c.instance, &address, &size), c.status) << int(c.id[0]) << "/" << int(c.instance);
    EXPECT_EQ(address, c.address) << int(c.id[0]) << "/" << int(c.instance);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(m.x->FlashMapGetAreaAddressById(c.type, c.id.data(), c.instance), c.address);
    EXPECT_EQ(m.x->FlashMapGetAreaSizeById(c.type, c.id.data(), c.instance), c.size);
  }
}

TEST(FlashMap, EightBitCountsWrap) {
  // 255 visible entries: the walk over all of them ends (an 8-bit counter
  // would not) and finds the last; 256 wrap the visible count to 0.
  struct Case {
    size_t entries;
    EFI_STATUS type_status;
    uint8_t count;
    EFI_STATUS last_by_id;
  } cases[] = {
      {255, EFI_SUCCESS, 255, EFI_SUCCESS},
      {256, EFI_NOT_FOUND, 0, EFI_NOT_FOUND},
      {257, EFI_SUCCESS, 1, EFI_NOT_FOUND},  // the 257th is visible instance 1 of the wrapped count
  };
  for (const auto& c : cases) {
    MapSpec desc;
    for (size_t i = 0; i < c.entries; ++i) desc.entries.push_back(Visible(kTypeT, i + 1 == 255 ? kIdB : kIdA, i));
    MapBoot m(desc);
    EXPECT_EQ(m.CountOfType(kTypeT), std::make_pair(c.type_status, c.count)) << c.entries;
    EXPECT_EQ(m.CountVisible(), std::make_pair(EFI_SUCCESS, c.count)) << c.entries;
    UINT64 address = 0, size = 0;
    EXPECT_EQ(m.ById(kTypeT, kIdB, 1, &address, &size), c.last_by_id) << c.entries;
    if (c.last_by_id == EFI_SUCCESS) EXPECT_EQ(address, 0xFF000000u + 254);
    EXPECT_EQ(m.ById(kTypeT, kIdA, 255, &address, &size), EFI_NOT_FOUND) << c.entries;
  }
}

TEST(FlashMap, FindAreaByIdSearchesTheTypesFirstVisibleCountEntries) {
  // The search covers the type's visible instances 1 to N, N being the count
  // of visible entries of every type in 8 bits. Hidden entries and entries of
  // other types do not count as instances but do (unless hidden) count in N.
  struct Case {
    const char* name;
    size_t others;         // visible entries of type U first
    size_t hidden;         // then hidden entries of type T
    size_t before;         // then visible entries of type T with another id
    size_t tail;           // after the one matching entry, visible entries of type U
    EFI_STATUS status;
  } cases[] = {
      // N = 300 - 256 = 44; the match is T's instance 2, far past the 44th entry.
      {"instance within a wrapped N", 250, 0, 1, 48, EFI_SUCCESS},
      // N = 256 + 3 - 256 = 3 and the match is T's instance 4.
      {"instance past a wrapped N", 255, 0, 3, 0, EFI_NOT_FOUND},
      // 256 entries, but with one hidden N is 255: found.
      {"hidden entries stay out of N", 250, 1, 4, 0, EFI_SUCCESS},
      // The same with the hidden one visible and of type U: N wraps to 0.
      {"every visible entry is in N", 251, 0, 4, 0, EFI_NOT_FOUND},
      // Entries after the match still count: 255 + 1 wraps N to 0.
      {"entries after the match count", 250, 0, 4, 1, EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    MapSpec desc;
    uint64_t offset = 0;
    for (size_t i = 0; i < c.others; ++i) desc.entries.push_back(Visible(kTypeU, kIdA, offset++));
    for (size_t i = 0; i < c.hidden; ++i) desc.entries.push_back(Hidden(kTypeT, kIdA, offset++));
    for (size_t i = 0; i < c.before; ++i) desc.entries.push_back(Visible(kTypeT, kIdB, offset++));
    const uint64_t match = offset++;
    desc.entries.push_back(Visible(kTypeT, kIdA, match, 0x77));
    for (size_t i = 0; i < c.tail; ++i) desc.entries.push_back(Visible(kTypeU, kIdB, offset++));
    MapBoot m(desc);
    UINT64 address = 0, size = 0;
    EXPECT_EQ(m.ById(kTypeT, kIdA, 1, &address, &size), c.status) << c.name;
    EXPECT_EQ(address, c.status == EFI_SUCCESS ? 0xFF000000u + match : 0u) << c.name;
    EXPECT_EQ(size, c.status == EFI_SUCCESS ? 0x77u : 0u) << c.name;
  }
}

TEST(FlashMap, AfterExitBootServicesNothingIsRead) {
  MapBoot m(ThreeOfTWithTheSecondHidden());
  ASSERT_EQ(m.x->FlashMapGetAreaAddress(&kTypeT, 1), 0xFF001000u);
  ASSERT_EQ(m.d.boot.ExitBootServices(), EFI_SUCCESS);
  const uint64_t reads = m.d.fw().pcd().get_calls;

  EXPECT_EQ(m.x->FlashMapGetBase(), 0u);
  EXPECT_EQ(m.CountVisible(), std::make_pair(EFI_UNSUPPORTED, uint8_t(77)));
  EXPECT_EQ(m.CountOfType(kTypeT), std::make_pair(EFI_UNSUPPORTED, uint8_t(77))) << "Count unchanged";
  EXPECT_EQ(m.Get(kTypeT, 1).status, EFI_UNSUPPORTED);
  EXPECT_EQ(m.Get(kTypeT, 0).status, EFI_UNSUPPORTED) << "the flag comes before the instance check";
  UINT64 address = 5, size = 6;
  EXPECT_EQ(m.Area(kTypeT, 1, &address, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(m.ById(kTypeT, kIdA, 1, &address, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(address, 5u);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(m.x->FlashMapGetAreaAddress(&kTypeT, 1), 0u);
  EXPECT_EQ(m.x->FlashMapGetAreaAddressById(&kTypeT, kIdA.data(), 1), 0u);
  EXPECT_EQ(m.x->FlashMapGetAreaSizeById(&kTypeT, kIdA.data(), 1), 0u);
  EXPECT_EQ(m.d.fw().pcd().get_calls, reads) << "the database is not read";
  EXPECT_TRUE(m.d.fw().violations().empty());
}
