// The flash device map builder: the header's fields and checksum, where each
// area's entry lands and what it holds, and that every entry slot a reader
// visits lies inside the bytes, for good maps and for the bad ones boards
// build on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/FlashMap.h"
#include "sim/modules/FlashMap.h"

namespace {

// Assembles the bytes lowest first, so 1C 00 00 00 reads as 28 whatever the host's own byte order
// is. width must not exceed 8, or the shift would reach the 64 bits of v. An offset outside the
// map makes at() throw instead of reading past the end.
uint64_t Le(const sim::Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
  return v;
}

// Adds the header modulo 256 with the checksum byte included, so a matching checksum shows as a
// sum of 0 and not as the stored value.
uint8_t HeaderSum(const sim::Bytes& b) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 28; ++i) sum = static_cast<uint8_t>(sum + b.at(i));
  return sum;
}

// The id becomes sixteen consecutive values: a seed of 0x10 gives 0x10 to 0x1F. Seeds 0x10 apart
// therefore share no byte, and a mixed-up id shows.
sim::FlashAreaSpec Area(const EFI_GUID& type, uint8_t id_seed, uint64_t offset, uint64_t size, uint32_t attributes = 0) {
  sim::FlashAreaSpec a;
  a.type = type;
  for (size_t i = 0; i < 16; ++i) a.id[i] = static_cast<uint8_t>(id_seed + i);
  a.offset = offset;
  a.size = size;
  a.attributes = attributes;
  return a;
}

// Leaves the header fields at their defaults, so each test overrides only what it is about. The
// second area carries nonzero attributes, which keeps that field from passing just because it is
// zero everywhere.
sim::FlashMapSpec ThreeAreas() {
  sim::FlashMapSpec s;
  s.present = true;
  s.areas = {Area(gLogoAreaTypeGuid, 0x10, 0x10000, 0x8000), Area(gLogoAreaTypeGuid, 0x20, 0x18000, 0x4000, 0x2),
             Area(gVariableAreaTypeGuid, 0x30, 0x100000, 0x40000)};
  return s;
}

TEST(FlashMapBuilder, EmptyMapIsAHeaderOnly) {
  sim::FlashMapSpec s;
  sim::Bytes b = sim::BuildFlashMap(s);
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "HFDM");
  EXPECT_EQ(Le(b, 0, 4), FlashDeviceMapSignature);
  EXPECT_EQ(Le(b, 4, 4), 28u) << "EntriesEnd";
  EXPECT_EQ(Le(b, 8, 4), 28u) << "EntriesOffset";
  // 16 bytes of type, 16 of id, 8 of offset, 8 of size and 4 of attributes.
  EXPECT_EQ(Le(b, 12, 4), 52u) << "EntrySize";
  EXPECT_EQ(Le(b, 20, 8), 0xFF000000u) << "FlashBase";
  EXPECT_EQ(HeaderSum(b), 0);
  // Only the first reserved byte carries the checksum.
  EXPECT_EQ(Le(b, 17, 3), 0u);
}

TEST(FlashMapBuilder, EntriesHoldTheirAreasLittleEndian) {
  sim::FlashMapSpec s = ThreeAreas();
  // Needs five bytes, so a base cut to 32 bits would lose its top 0x12.
  s.flash_base = 0x123456789AULL;
  sim::Bytes b = sim::BuildFlashMap(s);
  ASSERT_EQ(b.size(), 28u + 3 * 52);
  EXPECT_EQ(Le(b, 4, 4), 28u + 3 * 52);
  EXPECT_EQ(Le(b, 20, 8), 0x123456789AULL);
  for (size_t i = 0; i < s.areas.size(); ++i) {
    // The entries start at 28, 80 and 132, and the last ends at 184, the size asserted above.
    const size_t at = 28 + 52 * i;
    const auto& a = s.areas[i];
    EXPECT_EQ(std::memcmp(&b[at], &a.type, 16), 0) << i;
    EXPECT_EQ(std::memcmp(&b[at + 16], a.id.data(), 16), 0) << i;
    EXPECT_EQ(Le(b, at + 32, 8), a.offset) << i;
    EXPECT_EQ(Le(b, at + 40, 8), a.size) << i;
    EXPECT_EQ(Le(b, at + 48, 4), a.attributes) << i;
  }
  // The area type is the GUID's bytes in memory order.
  const uint8_t logo[16] = {0x69, 0xAB, 0xCF, 0xDA, 0x77, 0xF9, 0x84, 0x47,
                            0x8A, 0xD8, 0x77, 0x24, 0xA6, 0xF4, 0xB4, 0x40};
  EXPECT_EQ(std::memcmp(&b[28], logo, 16), 0);
}

// One rule over many maps: the header sums to 0 (1 with bad_checksum) and
// nothing else of it moves.
TEST(FlashMapBuilder, ChecksumOverManyHeaders) {
  // The all-ones base alone adds 8 * 0xFF = 0x7F8, so the byte sum has to wrap for the checksum to
  // come out right.
  for (uint64_t base : {0ULL, 0xFF000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0102030405060708ULL})
    for (uint32_t entry_size : {0u, 40u, 52u, 53u, 255u, 0xFFFFu})
      for (bool bad : {false, true}) {
        sim::FlashMapSpec s = ThreeAreas();
        s.flash_base = base;
        s.entry_size = entry_size;
        s.bad_checksum = bad;
        // The zero in the middle shows that the signature is copied as four raw bytes: b[3] would
        // be lost if it were treated as text ending at the zero.
        s.signature = {'X', 'y', 0x00, 0xFF};
        sim::Bytes b = sim::BuildFlashMap(s);
        EXPECT_EQ(HeaderSum(b), bad ? 1 : 0) << base << " " << entry_size;
        EXPECT_EQ(Le(b, 20, 8), base);
        EXPECT_EQ(Le(b, 12, 4), entry_size);
        EXPECT_EQ(b[0], 'X');
        EXPECT_EQ(b[3], 0xFF);
      }
}

TEST(FlashMapBuilder, LongerEntriesArePaddedWithZeros) {
  sim::FlashMapSpec s = ThreeAreas();
  s.entry_size = 64;
  sim::Bytes b = sim::BuildFlashMap(s);
  ASSERT_EQ(b.size(), 28u + 3 * 64);
  EXPECT_EQ(Le(b, 4, 4), 28u + 3 * 64);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Le(b, 28 + 64 * i + 32, 8), s.areas[i].offset) << i;
    // The 12 bytes between the 52 of the entry proper and the 64-byte stride.
    for (size_t k = 52; k < 64; ++k) EXPECT_EQ(b[28 + 64 * i + k], 0) << i << " " << k;
  }
}

TEST(FlashMapBuilder, ShorterEntriesOverlapAndTheLaterOneWins) {
  sim::FlashMapSpec s = ThreeAreas();
  // The next entry starts 12 bytes before the current one ends, so the order in which the builder
  // writes them decides which bytes remain.
  s.entry_size = 40;
  sim::Bytes b = sim::BuildFlashMap(s);
  // The last entry is read for 52 bytes.
  ASSERT_EQ(b.size(), 28u + 2 * 40 + 52);
  // Entry 0's size and attributes (bytes 40..51) are entry 1's type.
  EXPECT_EQ(std::memcmp(&b[28 + 40], &s.areas[1].type, 12), 0);
  EXPECT_EQ(Le(b, 28 + 80 + 32, 8), s.areas[2].offset);
  EXPECT_EQ(Le(b, 28 + 32, 8), s.areas[0].offset) << "what no later entry covers stays";
}

TEST(FlashMapBuilder, ZeroEntrySizePutsEveryEntryInOnePlace) {
  sim::FlashMapSpec s = ThreeAreas();
  // With no stride all three entries are written at offset 28, so one 52-byte slot is enough and
  // holds the last area.
  s.entry_size = 0;
  sim::Bytes b = sim::BuildFlashMap(s);
  ASSERT_EQ(b.size(), 28u + 52);
  EXPECT_EQ(Le(b, 4, 4), 28u) << "EntriesEnd = EntriesOffset: no entries";
  EXPECT_EQ(Le(b, 28 + 32, 8), s.areas[2].offset);
}

TEST(FlashMapBuilder, HeaderIsWrittenOverEntriesThatReachIntoIt) {
  sim::FlashMapSpec s = ThreeAreas();
  // Entry 0 now begins at byte 0, and the header covers its type and the first 12 bytes of its id.
  // The header has to be written after the entries, or the signature and the checksum would be
  // lost.
  s.entries_offset = 0;
  sim::Bytes b = sim::BuildFlashMap(s);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "HFDM");
  EXPECT_EQ(Le(b, 8, 4), 0u);
  EXPECT_EQ(HeaderSum(b), 0);
  // Past the header the first entry is intact.
  EXPECT_EQ(Le(b, 32, 8), s.areas[0].offset);
}

// Wherever entries_end is put, every slot a reader visits (start below
// entries_end, read for max(52, entry_size) bytes) lies inside the bytes.
struct WalkCase {
  const char* what;
  uint32_t entry_size;
  uint32_t entries_offset;
  // When empty, the builder works out the end from the areas; a value is written to the header as
  // it stands.
  std::optional<uint32_t> entries_end;
  size_t visited;  // slots a reader visits
};

// Must stay in the namespace of WalkCase, where gtest finds it by argument lookup; failures then
// show the case's name instead of a byte dump.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.what; }

class FlashMapWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FlashMapWalk, EveryVisitedSlotIsInsideTheBytes) {
  const WalkCase& c = GetParam();
  sim::FlashMapSpec s = ThreeAreas();
  s.entry_size = c.entry_size;
  s.entries_offset = c.entries_offset;
  s.entries_end = c.entries_end;
  sim::Bytes b = sim::BuildFlashMap(s);
  EXPECT_EQ(b.size(), sim::FlashMapByteCount(s));
  // The walk goes by the header's own fields, as a reader has to, and not by the spec.
  const uint64_t end = Le(b, 4, 4), offset = Le(b, 8, 4), size = Le(b, 12, 4);
  EXPECT_EQ(end, sim::FlashMapEntriesEnd(s));
  size_t visited = 0;
  // The cap ends the walk if a wrong end field would make it run on.
  for (uint64_t at = offset; at < end && visited < 1000; at += size) {
    ++visited;
    // A full entry is read even when the stride is shorter. With stride 30 and an end of 328, the
    // last slot starts at 298 and is read up to 350, past EntriesEnd.
    EXPECT_LE(at + std::max<uint64_t>(52, size), b.size()) << "slot " << visited;
    // A zero stride never moves on, so the one slot is counted and the walk ends.
    if (size == 0) break;
  }
  EXPECT_EQ(visited, c.visited);
}

// The visited count is the distance from offset to end divided by the stride, rounded up. An end
// of 90 admits the slots at 28 and 80, hence 2; an end of 429 with stride 100 still admits the one
// at 428, hence 5.
const WalkCase kWalkCases[] = {
    {"default end", 52, 28, std::nullopt, 3},
    {"end past the areas", 52, 28, 28 + 52 * 6, 6},
    {"end inside a slot", 52, 28, 28 + 52 + 10, 2},
    {"end before the areas' end", 52, 28, 28 + 52, 1},
    {"end at the first entry", 52, 28, 28, 0},
    {"end before the first entry", 52, 100, 28, 0},
    {"long entries, end past them", 100, 28, 28 + 100 * 4 + 1, 5},
    {"short entries", 30, 28, std::nullopt, 3},
    {"short entries, end far out", 30, 28, 28 + 30 * 10, 10},
    {"entries far from the header", 52, 500, std::nullopt, 3},
    {"zero entry size with an end", 0, 28, 200, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlashMapWalk, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                           std::string name;
                           // gtest takes only letters, digits and underscores in these names, and
                           // they must stay unique after the replacement. The cast is needed
                           // because isalnum is undefined for negative char values.
                           for (char ch : std::string(info.param.what)) name += std::isalnum((unsigned char)ch) ? ch : '_';
                           return name;
                         });

}  // namespace
