// What firmware can hand the driver: board values that no firmware could
// give are refused at load with one line naming the key, and the flash is
// read by the driver from the board's image at its physical addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "../boardsim/BoardText.h"
#include "../driver/DriverBoot.h"
#include "platform/FlashMap.h"
#include "platform/Pi.h"
#include "sim/Chipset.h"
#include "sim/HandOver.h"
#include "sim/hw/FlashImage.h"
#include "sim/hw/MemoryMap.h"
#include "sim/modules/FlashMap.h"

using namespace sim;
using board_text::ErrorOf;
using board_text::Load;

namespace {

constexpr const char* kHobListGuid = "7739F24C-93D7-11D4-9A3A-0090273FC14D";
constexpr const char* kDxeServicesGuid = "05AD34BA-6F02-4214-952E-4DA0398E2BB9";

std::string HexText(const Bytes& b) {
  std::string s;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02X", v);
    s += two;
  }
  return s;
}

void Put(Bytes& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A HOB header of `type` and `length`, followed by zeros up to `length` (or
// only the header when length is below 8).
Bytes Hob(uint16_t type, uint16_t length) {
  Bytes b(std::max<size_t>(length, 8), 0);
  Put(b, 0, type, 2);
  Put(b, 2, length, 2);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

const Bytes kPhit = Hob(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
const Bytes kEnd = Hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);

std::string HobListBoard(const Bytes& list) {
  return std::string("[firmware]\nhob_list = false\n[[config_table]]\nguid = \"") + kHobListGuid + "\"\nhex = \"" +
         HexText(list) + "\"\n";
}

std::string DxeBoard(const Bytes& table) {
  return std::string("[firmware]\ndxe_services = false\n[[config_table]]\nguid = \"") + kDxeServicesGuid +
         "\"\nhex = \"" + HexText(table) + "\"\n";
}

std::string FlashMapPcd(const std::string& value) {
  return "[[pcd]]\nspace = \"C51F1883-DF00-4F6A-08A0-369F6098FDAF\"\ntoken = 0x30000017\n" + value + "\n";
}

Bytes DxeTable(bool signature) {
  Bytes t(sizeof(EFI_DXE_SERVICES), 0);
  if (signature) Put(t, 0, DXE_SERVICES_SIGNATURE, 8);
  Put(t, offsetof(EFI_TABLE_HEADER, HeaderSize), sizeof(EFI_DXE_SERVICES), 4);
  for (size_t at = sizeof(EFI_TABLE_HEADER); at < t.size(); at += 8) Put(t, at, 0x1000 + at, 8);
  return t;
}

struct Refusal {
  const char* what;
  std::string text;
  std::string key;
  std::string detail;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, NamesTheKeyInOneLine) {
  const Refusal& c = GetParam();
  const std::string e = ErrorOf(c.text);
  ASSERT_FALSE(e.empty()) << "the board loaded";
  EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  EXPECT_NE(e.find("t.toml: " + c.key + ": "), std::string::npos) << e;
  EXPECT_NE(e.find(c.detail), std::string::npos) << e;
}

const Refusal kRefusals[] = {
    {"flash map at 0x1234", FlashMapPcd("uint64 = 0x1234"), "pcd[0].uint64", "the 28 bytes at 0x1234 lie in no memory"},
    {"flash map as a 32-bit value", FlashMapPcd("uint32 = 0x1234"), "pcd[0].uint32", "lie in no memory"},
    {"flash map running past 4 GiB", FlashMapPcd("uint64 = 0xFFFFFFF0"), "pcd[0].uint64",
     "it maps the BIOS region at 0xff400000-0xffffffff"},
    {"flash map below the BIOS region", FlashMapPcd("uint64 = 0xFE800000"), "pcd[0].uint64", "lie in no memory"},
    {"flash map without a flash", "[spi]\npresent = false\n" + FlashMapPcd("uint64 = 0xFF800000"), "pcd[0].uint64",
     "it maps none"},
    {"4-byte HOB list", HobListBoard({1, 0, 0x40, 0}), "config_table[0].hex", "4 bytes hold no HOB header"},
    {"HOB list not starting with the hand-off table", HobListBoard(Cat({Hob(EFI_HOB_TYPE_GUID_EXTENSION, 24), kEnd})),
     "config_table[0].hex", "starts with the hand-off information table"},
    {"hand-off table too short", HobListBoard(Cat({Hob(EFI_HOB_TYPE_HANDOFF, 8), kEnd})), "config_table[0].hex",
     "shorter than its 56"},
    {"HOB length not a multiple of 8", HobListBoard(Cat({kPhit, Hob(EFI_HOB_TYPE_GUID_EXTENSION, 28), kEnd})),
     "config_table[0].hex", "the HOB at offset 0x38 has length 28"},
    {"HOB running past the table", HobListBoard(Cut(Cat({kPhit, Hob(EFI_HOB_TYPE_GUID_EXTENSION, 0x40)}), 72)),
     "config_table[0].hex", "the HOB at offset 0x38 (64 bytes) runs past the table's 72 bytes"},
    {"HOB list without its end", HobListBoard(Cat({kPhit, Hob(EFI_HOB_TYPE_GUID_EXTENSION, 24)})),
     "config_table[0].hex", "no end-of-list HOB (type 0xFFFF) inside the table's 80 bytes"},
    {"4-byte DXE services table", DxeBoard({1, 2, 3, 4}), "config_table[0].hex",
     "4 bytes are shorter than a DXE services table (168 bytes)"},
    {"DXE services table without its signature", DxeBoard(DxeTable(false)), "config_table[0].hex",
     "not \"DXE_SERV\""},
    {"DXE services table of board bytes", DxeBoard(DxeTable(true)), "config_table[0].hex",
     "service AddMemorySpace (offset 0x18) is 0x1018, which no code backs"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           std::string name;
                           for (char c : std::string(info.param.what)) name += std::isalnum((unsigned char)c) ? c : '_';
                           return name;
                         });

TEST(HandOver, ValuesFirmwareCouldGiveAreAccepted) {
  EXPECT_EQ(ErrorOf(FlashMapPcd("uint64 = 0xFF800000")), "") << "inside the BIOS region";
  EXPECT_EQ(ErrorOf(FlashMapPcd("uint64 = 0")), "") << "0: no map";
  EXPECT_EQ(ErrorOf(HobListBoard(Cat({kPhit, Hob(EFI_HOB_TYPE_GUID_EXTENSION, 24), kEnd, Bytes(8, 0xEE)}))), "")
      << "bytes after the end HOB are not the list's";
}

// The board's list is installed as given, with the hand-off table's
// EfiEndOfHobList set to where its end HOB lies, as firmware fills it in.
TEST(HandOver, ABoardsHobListLearnsWhereItEnds) {
  const Bytes list = Cat({kPhit, Hob(EFI_HOB_TYPE_GUID_EXTENSION, 24), kEnd});
  Board b = Load(HobListBoard(list));
  Boot boot(b);
  void* table = nullptr;
  for (const auto& t : boot.firmware().ConfigTables())
    if (GuidsEqual(&t.VendorGuid, &gEfiHobListGuid)) table = t.VendorTable;
  ASSERT_NE(table, nullptr);
  const auto* phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(table);
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uint64_t>(table) + 56 + 24);
  const auto* end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(phit->EfiEndOfHobList);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(table) + 8, list.data() + 8, 40), 0) << "the rest as given";
}

// A flash map and a variable store placed in the board's flash image are
// read by the driver at their physical addresses: the map through the
// pointer the configuration database holds, the store's header length
// through the MMIO functions.
TEST(HandOver, TheDriverReadsTheFlashImageAtItsPhysicalAddresses) {
  FlashMapSpec map;
  map.flash_base = 0xFF000000;  // a 16 MiB part: image offset x lies at 0xFF000000 + x
  FlashAreaSpec store;
  store.type = gVariableStoreAreaTypeGuid;
  store.offset = 0x900000;
  store.size = 0x10000;
  FlashAreaSpec var;
  var.type = gVariableAreaTypeGuid;
  var.offset = 0x910000;
  var.size = 0x8000;
  map.areas = {store, var};
  const Bytes map_bytes = BuildFlashMap(map);

  Board b;
  b.spi.image = BuildFlashImage(b.spi.layout);
  ASSERT_EQ(b.spi.image.size(), 16u << 20);
  std::memcpy(&b.spi.image[0x800000], map_bytes.data(), map_bytes.size());
  b.spi.image[0x900000 + 0x30] = 0x48;  // the volume header's HeaderLength
  b.spi.image[0x900000 + 0x31] = 0x00;
  Bytes value(8);
  Put(value, 0, 0xFF800000ULL, 8);
  b.pcds.push_back({gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap, PcdType::U64, value, 8});

  testing_support::DiagBoot d(b);
  ASSERT_NE(d.diag, nullptr);
  const MemoryWindow* bios = d.boot.machine().chipset->bios_window();
  ASSERT_NE(bios, nullptr);
  EXPECT_EQ(bios->base(), 0xFF400000u);
  EXPECT_EQ(bios->size(), 0xC00000u);
  ASSERT_TRUE(bios->at_physical_address());
  // Byte by byte: a library compare would not take addresses in the
  // sanitizer's shadow gap, where the window lies in that build.
  const auto* at = reinterpret_cast<const volatile uint8_t*>(uintptr_t{0xFF800000});
  for (size_t i = 0; i < map_bytes.size(); ++i) ASSERT_EQ(at[i], map_bytes[i]) << i;

  uint8_t count = 0;
  EXPECT_EQ(d.diag->FlashMapCountVisibleEntries(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 2);
  PLATFORM_VARIABLE_HELPER_STATE s{};
  ASSERT_EQ(d.diag->GetVariableHelperState(&s), EFI_SUCCESS);
  EXPECT_EQ(s.AreaAddress, 0xFF910000u);
  EXPECT_EQ(s.StoreDataAddress, 0xFF900000u + 0x48);
}

// Only the BIOS region is seen, its top at 4 GiB, and within the top 16 MiB.
TEST(HandOver, TheBiosRegionWindowFollowsTheDescriptor) {
  struct Case {
    const char* what;
    FlashLayoutSpec layout;
    uint64_t base, offset, size;
  };
  FlashLayoutSpec sixteen;  // BIOS region 0x400000-0xFFFFFF of 16 MiB
  FlashLayoutSpec eight;
  eight.density = {0x4, 0xF};
  eight.regions = {{0, FlashRegionWord(0, 0xFFF)}, {1, FlashRegionWord(0x200000, 0x6FFFFF)}};
  FlashLayoutSpec two;  // two 16 MiB parts, a 24 MiB BIOS region
  two.components = 2;
  two.density = {0x5, 0x5};
  two.regions = {{0, FlashRegionWord(0, 0xFFF)}, {1, FlashRegionWord(0x800000, 0x1FFFFFF)}};
  FlashLayoutSpec none;
  none.regions = {{0, FlashRegionWord(0, 0xFFF)}};
  for (const Case& c : {Case{"16 MiB", sixteen, 0xFF400000, 0x400000, 0xC00000},
                        Case{"8 MiB, BIOS region not at the top", eight, 0xFFA00000, 0x200000, 0x500000},
                        Case{"32 MiB: only the top 16 MiB", two, 0xFF000000, 0x1000000, 0x1000000}}) {
    SCOPED_TRACE(c.what);
    uint64_t base = 0, offset = 0, size = 0;
    ASSERT_TRUE(BiosRegionWindow(BuildFlashImage(c.layout), &base, &offset, &size));
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(size, c.size);
  }
  uint64_t base = 0, offset = 0, size = 0;
  EXPECT_FALSE(BiosRegionWindow(BuildFlashImage(none), &base, &offset, &size)) << "no BIOS region";
}

}  // namespace
