// SPI flash support at start-up, as the controller model, the configuration
// database, the memory-space map and the pointer registry see it: the
// register accesses and their order, the mapped BIOS-region base, the region
// table, the flash window made runtime, the SPI interface found inside and
// outside SMM, the exit-boot-services flag and the registered pointers.
#include <cstring>

#include "tests/flash/FlashBoards.h"

using namespace sim;
using namespace testing_support;

namespace {

// Configuration space here starts at 0xE0000000, with the device number shifted by 15 and the
// function number by 12. Device 31, function 5 on bus 0 therefore begins at 0xE00FD000, and its
// base address register is at 0xE00FD010.
constexpr uint64_t kSpiBarRegister = 0xE0000000ULL + (31ULL << 15) + (5ULL << 12) + 0x10;

// Returns the board by value, so a test can still change SMM mode, faults or the image before
// booting it.
Board LayoutBoard(const FlashLayoutSpec& layout) {
  Board b;
  b.spi.layout = layout;
  b.spi_parts.clear();  // the flash support itself talks to no part
  return b;
}

// Region 0 is fixed at the first 4 KiB, and bios_word becomes the raw word of region 1. d1 and d2
// are density codes, not sizes: code n stands for 0x80000 << n bytes, so 4 is 8 MiB and 5 is 16
// MiB.
FlashLayoutSpec Layout(unsigned components, uint8_t d1, uint8_t d2, uint32_t bios_word) {
  FlashLayoutSpec l;
  l.components = components;
  l.density = {d1, d2};
  l.regions = {{0, FlashRegionWord(0, 0xFFF)}, {1, bios_word}};
  return l;
}

// Accesses to the controller: its base address register and its block.
std::vector<MmioAccess> SpiAccesses(Machine& m, uint64_t bar) {
  // The result keeps the order of the log, because the register-order test compares it with its
  // table index by index.
  std::vector<MmioAccess> out;
  for (const auto& a : m.mmio_log())
    if (a.address == kSpiBarRegister || (a.address >= bar && a.address < bar + 0x1000)) out.push_back(a);
  return out;
}

// One row of the expected access sequence. Values are left out because they depend on the board;
// the test checks the written ones separately.
struct Expect {
  bool write;
  uint64_t offset;  // from the block; ~0 for the base address register
  uint8_t width;
};

// Splits the driver's raw byte table into records. The end marker is looked for only in the first
// byte of each record slot, where Region would otherwise be. *ended stays false if the whole table
// is walked without meeting it, so callers can tell a terminated table from one that merely ran
// out.
std::vector<FLASH_REGION_RECORD> Records(const SPI_FLASH_STATE& s, bool* ended) {
  std::vector<FLASH_REGION_RECORD> out;
  *ended = false;
  for (size_t at = 0; at < FlashRegionTableSize; at += sizeof(FLASH_REGION_RECORD)) {
    if (s.FlashRegionTable[at] == FlashRegionTableEnd) {
      *ended = true;
      break;
    }
    FLASH_REGION_RECORD r;
    // The table is a plain byte array, so copying the bytes out avoids reading a record through a
    // cast pointer.
    std::memcpy(&r, s.FlashRegionTable + at, sizeof r);
    out.push_back(r);
  }
  return out;
}

// Bits 14:0 of a region word give the base in 4 KiB units. For 0x0FFF0400 that is 0x400 << 12 =
// 0x400000.
uint32_t Base(uint32_t word) { return (word & 0x7FFF) << 12; }
// Bits 30:16 give the limit, shifted down by 4 so that they land at bit 12. For 0x0FFF0400 the
// result is 0xFFF000, the start of the region's last 4 KiB block and not its last byte. A size
// computed from it must therefore add 0x1000.
uint32_t Limit(uint32_t word) { return (word >> 4) & 0x7FFF000; }

EFI_STATUS EFIAPI NoSmst(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** smst) {
  if (smst) *smst = nullptr;
  return EFI_UNSUPPORTED;
}

size_t Calls(const Trace& t, const char* name) { return t.Count(TraceKind::Call, name); }

}  // namespace

TEST(SpiFlashSupport, RegisterAccessesRunInTheOrderTheControllerNeeds) {
  Board b = LayoutBoard(FlashLayoutSpec{});
  // Bits 31 and 0 both lie inside the 0xFFFF8003 keep mask checked below, so a driver that wrote a
  // bare selector instead of merging it would lose them and fail.
  b.spi.descriptor_control_fixed = 0x80000001;  // bits the selections must carry over
  DiagBoot d(b);
  ASSERT_EQ(d.status, EFI_SUCCESS);
  const uint64_t bar = b.spi.bar;
  const auto seen = SpiAccesses(d.boot.machine(), bar);
  const uint64_t kBarReg = ~0ULL;
  const Expect expected[] = {
      {false, kBarReg, 4},
      {false, 0xB4, 4}, {true, 0xB4, 4}, {false, 0xB8, 2},                     // map: component count
      {false, 0xB4, 4}, {true, 0xB4, 4}, {false, 0xB8, 4}, {false, 0xB8, 4},   // component densities
      {false, 0xB4, 4}, {true, 0xB4, 4}, {false, 0xB8, 4}, {false, 0xB8, 4},   // region word 8
      {false, 0x58, 4},                                                        // BIOS region
      {false, 0x50, 2},                                                        // permissions
      {false, 0x54, 4}, {false, 0x58, 4}, {false, 0x5C, 4}, {false, 0x60, 4}, {false, 0x64, 4}, {false, 0x68, 4},
  };
  // Must be fatal: the loops below index both arrays by the same positions.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    const uint64_t at = expected[i].offset == kBarReg ? kSpiBarRegister : bar + expected[i].offset;
    EXPECT_EQ(seen[i].write, expected[i].write) << i;
    EXPECT_EQ(seen[i].address, at) << i;
    EXPECT_EQ(seen[i].width, expected[i].width) << i;
  }
  // Every selection is a read-modify-write that keeps the bits it does not own.
  const uint32_t selectors[] = {0x4, 0x1000, 0x00FF2020};
  // Positions of the three writes in the expected table. The entry just before each one is the
  // read that it modifies.
  const size_t writes[] = {2, 5, 9};
  for (int k = 0; k < 3; ++k) {
    // The value read is taken from the log instead of being assumed, so the check holds whatever
    // an earlier selection left in the register.
    const auto& read = seen[writes[k] - 1];
    EXPECT_EQ(seen[writes[k]].value, (read.value & 0xFFFF8003) | selectors[k]) << k;
    EXPECT_EQ(read.value & 0x80000001, 0x80000001u) << "the read shows the fixed bits";
  }
  // The control register is left selecting region word 8.
  EXPECT_EQ(ChipsetOf(d).spi()->descriptor_control() & 0x7FFC, 0x2020u);
}

// The flash is mapped so that its end meets 4 GiB, hence mapped base = region base - total flash
// size + 4 GiB, kept to 32 bits in the configuration database. With two 8 MiB parts and the BIOS
// at 8 MiB: 0x800000 - 0x1000000 + 0x100000000 = 0xFF800000.
TEST(SpiFlashSupport, BiosRegionMappedBaseFollowsTheComponentSizes) {
  struct Case {
    const char* what;
    FlashLayoutSpec layout;
    std::optional<uint8_t> patched_density1;  // written into the component word after generation
    uint32_t expected;
    uint8_t map0_reserved = 0;  // written into FLMAP0 bits 15:10, above the component count
  };
  FlashLayoutSpec nc0 = Layout(2, 4, 4, FlashRegionWord(0x800000, 0xFFFFFF));
  // Two parts are laid out but the count code says one, so the second density must not be
  // subtracted. That gives 0x800000 - 0x800000 + 4 GiB = 0x100000000, whose low 32 bits are the 0
  // expected below.
  nc0.component_code = 0;
  const Case cases[] = {
      {"one 16 MiB part, BIOS at 4 MiB", Layout(1, 5, 0xF, FlashRegionWord(0x400000, 0xFFFFFF)), {}, 0xFF400000},
      {"two 8 MiB parts, BIOS at 8 MiB", Layout(2, 4, 4, FlashRegionWord(0x800000, 0xFFFFFF)), {}, 0xFF800000},
      {"second density ignored with one component", nc0, {}, 0x00000000},
      {"8 MiB part, BIOS at 2 MiB", Layout(1, 4, 0xF, FlashRegionWord(0x200000, 0x7FFFFF)), {}, 0xFFA00000},
      {"two parts 16 + 4 MiB", Layout(2, 5, 3, FlashRegionWord(0x1000000, 0x13FFFFF)), {}, 0xFFC00000},
      {"density code 13 counts as 0 bytes", Layout(1, 5, 0xF, FlashRegionWord(0x400000, 0xFFFFFF)), 13, 0x00400000},
      {"density code 15 counts as 0 bytes", Layout(1, 5, 0xF, FlashRegionWord(0x300000, 0xFFFFFF)), 15, 0x00300000},
      {"bits above the component count are not the count", Layout(2, 4, 4, FlashRegionWord(0x800000, 0xFFFFFF)), {},
       0xFF800000, 0x3F},
  };
  for (const auto& c : cases) {
    Board b = LayoutBoard(c.layout);
    // A prebuilt image is supplied only when a case has to alter bytes; the other cases leave it
    // to the layout.
    if (c.patched_density1 || c.map0_reserved != 0) {
      b.spi.image = BuildFlashImage(c.layout);
      if (c.patched_density1)
        b.spi.image[kGeneratedComponentBase] =
            uint8_t((b.spi.image[kGeneratedComponentBase] & 0xF0) | *c.patched_density1);
      // Byte 0x15 holds bits 15:8 of the word, and the count sits in its two low bits. Shifting by
      // 2 turns 0x3F into 0xFC, which fills the upper six bits and leaves the count as generated.
      b.spi.image[0x15] = uint8_t(b.spi.image[0x15] | c.map0_reserved << 2);  // FLMAP0 bits 15:10
    }
    DiagBoot d(b);
    ASSERT_EQ(d.status, EFI_SUCCESS) << c.what;
    EXPECT_EQ(PcdNumber(d.fw(), gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase), c.expected) << c.what;
    // Cross-check against the descriptor the controller decoded.
    const FlashDescriptor& desc = ChipsetOf(d).spi()->descriptor();
    // The shift is done in 32 bits on purpose. Codes up to 12 fit (12 gives 0x80000000), while 13
    // and above push the single set bit out and yield 0, so nothing is subtracted for that part.
    const uint64_t size1 = uint32_t(0x80000u << (desc.component_word & 0xF));
    // Count code 1 means two components. With code 0 the second density nibble is ignored,
    // whatever it contains.
    const uint64_t size2 = desc.component_code == 1 ? uint32_t(0x80000u << ((desc.component_word >> 4) & 0xF)) : 0;
    const SPI_FLASH_STATE s = SpiState(d);
    EXPECT_EQ(s.BiosRegionBase, Base(desc.RegionWord(1))) << c.what;
    // The state field holds the full 64-bit sum, unlike the database value. The subtraction may
    // wrap below zero, and adding 4 GiB brings it back: 0x400000 - 0x1000000 + 0x100000000 =
    // 0xFF400000.
    EXPECT_EQ(s.BiosRegionMapped, s.BiosRegionBase - size2 - size1 + 0x100000000ULL) << c.what;
    EXPECT_EQ(s.ComponentCountCode, desc.component_code) << c.what;
    if (c.map0_reserved != 0) EXPECT_EQ(s.ComponentCountCode, 1u) << c.what;
    EXPECT_EQ(s.SpiBar, b.spi.bar) << c.what;
    // The window is the same for every layout: 0xFF400000 + 0xC00000 ends exactly at 4 GiB.
    EXPECT_EQ(s.SpiFlashBase, 0xFF400000u);
    EXPECT_EQ(s.SpiFlashSize, 0xC00000u);
  }
}

TEST(SpiFlashSupport, MappedBaseSetIsNotExaminedWhenTheValueIsMissing) {
  Board b = LayoutBoard(FlashLayoutSpec{});
  b.declare_bios_region_mapped_base = false;
  DiagBoot d(b);
  EXPECT_EQ(d.status, EFI_SUCCESS);
  // Without this flag the test would also pass if the driver never attempted the set, since the
  // loop would then check nothing.
  bool tried = false;
  for (const auto& s : d.fw().pcd().sets())
    if (s.token == PcdTokenBiosRegionMappedBase && GuidsEqual(&s.space, &gChipsetTokenSpaceGuid)) {
      tried = true;
      EXPECT_EQ(s.status, EFI_NOT_FOUND);
    }
  EXPECT_TRUE(tried);
  EXPECT_NE(SpiState(d).SpiExitBootServicesEvent, nullptr) << "initialisation went on";
}

TEST(SpiFlashSupport, RegionTableFromTheRegionRegistersAndDescriptorWord8) {
  struct Case {
    const char* what;
    std::vector<FlashRegionSpec> regions;
    uint16_t read, write;
  };
  // In the fourth case word 0x00007FFF has base 0x7FFF000 and limit 0, and 0x00010002 has base
  // 0x2000 and limit 0x1000. Both have the base above the limit, so regions 1 and 2 must produce
  // no record.
  const Case cases[] = {
      {"BIOS register 0x0FFF0400", {{1, 0x0FFF0400}}, 0x0B, 0x0A},
      {"permissions 0x0A0B",
       {{0, FlashRegionWord(0, 0xFFF)}, {1, FlashRegionWord(0x400000, 0xFFFFFF)}, {2, FlashRegionWord(0x3000, 0x3FFFFF)},
        {3, FlashRegionWord(0x1000, 0x2FFF)}},
       0x0B, 0x0A},
      {"regions 0 to 4 not in use", {}, 0x0B, 0x0A},
      {"base above limit is not in use", {{1, 0x00007FFF}, {2, 0x00010002}, {4, FlashRegionWord(0x100000, 0x1FFFFF)}}, 0x1F, 0x1F},
      {"region 8 and a region-5 word the table ignores",
       {{1, FlashRegionWord(0x400000, 0xFFFFFF)}, {5, FlashRegionWord(0x100000, 0x1FFFFF)}, {8, FlashRegionWord(0x200000, 0x3FFFFF)}},
       0x02, 0x00},
  };
  for (const auto& c : cases) {
    FlashLayoutSpec l;
    l.regions = c.regions;
    l.host_read = c.read;
    l.host_write = c.write;
    DiagBoot d(LayoutBoard(l));
    ASSERT_EQ(d.status, EFI_SUCCESS) << c.what;
    const SPI_FLASH_STATE s = SpiState(d);
    bool ended = false;
    const auto records = Records(s, &ended);
    EXPECT_TRUE(ended) << c.what;

    const FlashDescriptor& desc = ChipsetOf(d).spi()->descriptor();
    // Read permissions fill the low byte and write permissions the high byte, one bit per region.
    // Read 0x0B with write 0x0A gives 0x0A0B.
    const uint16_t permissions = uint16_t((c.read & 0xFF) | (c.write & 0xFF) << 8);
    std::vector<FLASH_REGION_RECORD> expected;
    // Only regions 0 to 4 are taken from the region registers. Number 5 is left for the record
    // built from descriptor word 8, so a region-5 word in the layout must not show up in the
    // table.
    for (uint8_t r = 0; r < 5; ++r) {
      const uint32_t w = desc.RegionWord(r);
      // Equal base and limit still describe a region in use, one of 4 KiB. Skipped regions leave
      // no gap: the next one takes the slot.
      if (Base(w) > Limit(w)) continue;
      // A region counts as accessible only when it is both readable and writable. With 0x0A0B,
      // region 0 has its read bit but not its write bit and gets 0, while regions 1 and 3 get 1.
      const bool acc = ((permissions >> r) & 1) && ((permissions >> (8 + r)) & 1);
      expected.push_back({r, Base(w), Limit(w) - Base(w) + 0x1000, uint8_t(acc ? 1 : 0)});
    }
    // The last record: descriptor region word 8, always accessible; its Size
    // field holds that region's limit offset.
    const uint32_t w8 = desc.RegionWord(8);
    expected.push_back({5, Base(w8), Limit(w8), 1});
    ASSERT_EQ(records.size(), expected.size()) << c.what;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].Region, expected[i].Region) << c.what << " #" << i;
      EXPECT_EQ(uint32_t(records[i].Base), uint32_t(expected[i].Base)) << c.what << " #" << i;
      EXPECT_EQ(uint32_t(records[i].Size), uint32_t(expected[i].Size)) << c.what << " #" << i;
      EXPECT_EQ(records[i].Accessible, expected[i].Accessible) << c.what << " #" << i;
    }
    // The bytes after the end marker stay zero.
    const size_t end = records.size() * sizeof(FLASH_REGION_RECORD) + 1;
    for (size_t i = end; i < FlashRegionTableSize; ++i) EXPECT_EQ(s.FlashRegionTable[i], 0) << c.what << " byte " << i;
    EXPECT_EQ(s.DescriptorRegion8Base, Base(w8)) << c.what;
    EXPECT_EQ(s.DescriptorRegion8Limit, Limit(w8)) << c.what;
  }
}

TEST(SpiFlashSupport, SpecificRegionValues) {
  // The numbers of the examples, each on its own.
  FlashLayoutSpec l;
  // Region 1 spans 0x400000 to a limit of 0xFFF000, so its size is 0xFFF000 - 0x400000 + 0x1000 =
  // 0xC00000. Region 2 has its base above its limit and drops out, which moves region 3 up to
  // index 2.
  l.regions = {{0, FlashRegionWord(0, 0xFFF)}, {1, 0x0FFF0400}, {2, 0x00007FFF}, {3, FlashRegionWord(0x1000, 0x2FFF)}};
  l.host_read = 0x0B;
  l.host_write = 0x0A;
  DiagBoot d(LayoutBoard(l));
  bool ended = false;
  const auto r = Records(SpiState(d), &ended);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Region, 0);
  EXPECT_EQ(r[0].Accessible, 0) << "readable, not writable";
  EXPECT_EQ(r[1].Region, 1);
  EXPECT_EQ(uint32_t(r[1].Base), 0x400000u);
  EXPECT_EQ(uint32_t(r[1].Size), 0xC00000u);
  EXPECT_EQ(r[1].Accessible, 1);
  EXPECT_EQ(r[2].Region, 3) << "region 2 is not in use";
  EXPECT_EQ(r[2].Accessible, 1);
  EXPECT_EQ(r[3].Region, 5);
  EXPECT_EQ(r[3].Accessible, 1);
}

TEST(SpiFlashSupport, FlashWindowGetsTheRuntimeAttribute) {
  Board b = LayoutBoard(FlashLayoutSpec{});
  DiagBoot d(b);
  ASSERT_EQ(d.status, EFI_SUCCESS);
  // Guards against a map with no entry inside the window, where the loop would pass without
  // checking anything. The map may have been split, so several entries can match.
  bool covered = false;
  for (const auto& g : d.fw().gcd()) {
    if (g.base >= 0xFF400000ULL && g.base + g.length <= 0x100000000ULL) {
      covered = true;
      EXPECT_NE(g.attributes & EFI_MEMORY_RUNTIME, 0u) << std::hex << g.base;
      EXPECT_NE(g.attributes & EFI_MEMORY_UC, 0u) << "the descriptor's attributes are kept";
    } else if (g.base < 0xFF400000ULL && g.base >= 0xFF000000ULL) {
      EXPECT_EQ(g.attributes & EFI_MEMORY_RUNTIME, 0u) << "below the window";
    }
  }
  EXPECT_TRUE(covered);
  const auto sets = d.boot.trace().Find(TraceKind::Call, "SetMemorySpaceAttributes");
  ASSERT_FALSE(sets.empty());
  // The logged arguments are base, length and attributes. The attribute value is
  // EFI_MEMORY_RUNTIME (bit 63) combined with EFI_MEMORY_UC (bit 0): the call replaces the whole
  // set, so the existing attributes have to be passed along. Comparing at position 0 tests the
  // prefix only and allows further text after it.
  EXPECT_EQ(sets[0]->detail.rfind("0xff400000 0xc00000 0x8000000000000001", 0), 0u) << sets[0]->detail;
}

TEST(SpiFlashSupport, AttributesAreLeftAloneWhenTheDescriptorCannotBeRead) {
  struct Case {
    const char* what;
    bool dxe_services;
    bool window_in_map;
  } cases[] = {{"no DXE services table", false, true}, {"window not in the memory-space map", true, false}};
  for (const auto& c : cases) {
    Board b = LayoutBoard(FlashLayoutSpec{});
    b.install_dxe_services = c.dxe_services;
    // The map is reduced to the first 2 GiB of system memory, so a lookup of the flash window
    // finds no descriptor.
    if (!c.window_in_map) b.gcd = {{0, 0x80000000ULL, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, EFI_MEMORY_WB, EfiGcdMemoryTypeSystemMemory}};
    DiagBoot d(b);
    EXPECT_EQ(d.status, EFI_SUCCESS) << c.what;
    // With no descriptor the current attributes are unknown, and setting the runtime bit alone
    // would discard them.
    EXPECT_EQ(Calls(d.boot.trace(), "SetMemorySpaceAttributes"), 0u) << c.what;
    EXPECT_NE(SpiState(d).SpiAccess, nullptr) << c.what << ": the rest of the preparation ran";
    EXPECT_NE(SpiState(d).SpiExitBootServicesEvent, nullptr) << c.what;
  }
}

TEST(SpiFlashSupport, FindsTheSpiInterfaceOrLeavesItNull) {
  for (bool present : {true, false}) {
    Board b = LayoutBoard(FlashLayoutSpec{});
    b.spi_access.present = present;
    DiagBoot d(b);
    const SPI_FLASH_STATE s = SpiState(d);
    if (present) {
      EXPECT_EQ(s.SpiAccess, ChipsetOf(d).spi_access()->protocol());
    } else {
      EXPECT_EQ(s.SpiAccess, nullptr);
    }
    EXPECT_EQ(s.SmmSpiCompanion, nullptr) << "outside SMM";
  }
}

TEST(SpiFlashSupport, ExitBootServicesSetsTheFlag) {
  DiagBoot d(LayoutBoard(FlashLayoutSpec{}));
  // A copy taken before the event fires. It does not follow later changes, which is why the state
  // is read again after ExitBootServices.
  const SPI_FLASH_STATE before = SpiState(d);
  ASSERT_NE(before.SpiExitBootServicesEvent, nullptr);
  const EventObject* ev = d.fw().events().Find(before.SpiExitBootServicesEvent);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(ev->tpl, TPL_NOTIFY);
  ASSERT_TRUE(ev->has_group);
  EXPECT_TRUE(GuidsEqual(&ev->group, &gEfiEventExitBootServicesGuid));
  EXPECT_FALSE(before.SpiBootServicesEnded);
  ASSERT_EQ(d.boot.ExitBootServices(), EFI_SUCCESS);
  const SPI_FLASH_STATE after = SpiState(d);
  EXPECT_TRUE(after.SpiBootServicesEnded);
  EXPECT_NE(d.fw().events().Find(after.SpiExitBootServicesEvent), nullptr) << "the notification keeps its event";
}

// The SMM variant takes its interface from the SMM side and skips the steps that rely on boot or
// DXE services: no exit event is created and no memory attributes are changed.
TEST(SpiFlashSupport, InsideSmmTheSmmInterfacesAndNothingElse) {
  Board b = LayoutBoard(FlashLayoutSpec{});
  b.smm = SmmMode::Inside;
  DiagBoot d(b);
  ASSERT_EQ(d.status, EFI_SUCCESS);
  const SPI_FLASH_STATE s = SpiState(d);
  EXPECT_EQ(s.SpiAccess, ChipsetOf(d).smm_spi_access()->protocol());
  EXPECT_NE(s.SmmSpiCompanion, nullptr);
  EXPECT_EQ(s.SpiExitBootServicesEvent, nullptr);
  EXPECT_EQ(Calls(d.boot.trace(), "SetMemorySpaceAttributes"), 0u);
  EXPECT_EQ(PcdNumber(d.fw(), gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase), 0xFF400000u)
      << "the layout is read inside SMM as well";
}

TEST(SpiFlashSupport, InsideSmmWithoutItsSystemTableNothingIsLocated) {
  Board b = LayoutBoard(FlashLayoutSpec{});
  b.smm = SmmMode::Inside;
  // DriverBoot separates loading from starting. That leaves room to replace the protocol function
  // before the driver's entry point calls it.
  DriverBoot d(b, PSD_DIAG_DRIVER_IMAGE);
  auto* base = d.boot.Locate<EFI_SMM_BASE2_PROTOCOL>(gEfiSmmBase2ProtocolGuid);
  ASSERT_NE(base, nullptr);
  base->GetSmstLocation = NoSmst;
  ASSERT_EQ(d.Start(), EFI_SUCCESS) << "initialisation still reports success";
  const SPI_FLASH_STATE s = SpiState(d);
  EXPECT_EQ(s.SpiAccess, nullptr);
  EXPECT_EQ(s.SmmSpiCompanion, nullptr);
  EXPECT_EQ(s.SpiExitBootServicesEvent, nullptr);
  EXPECT_EQ(Calls(d.boot.trace(), "SetMemorySpaceAttributes"), 0u);
  // The lookup goes through the SMM system table, so without that table it must not even be
  // attempted.
  EXPECT_EQ(Calls(d.boot.trace(), "SmmLocateProtocol"), 0u);
  bool ended = false;
  // The table comes from controller registers alone and does not depend on an SPI interface.
  EXPECT_FALSE(Records(s, &ended).empty()) << "the region table is built all the same";
}

TEST(SpiFlashSupport, ThreePointersAreRegisteredAndConverted) {
  Board b = LayoutBoard(FlashLayoutSpec{});
  b.pointer_registry = RegistryPresence::AtLoad;
  DiagBoot d(b);
  const SPI_FLASH_STATE s = SpiState(d);
  const PLATFORM_RUNTIME_STATE rt = d.RuntimeState();
  // What is registered is the address of each driver variable, not the pointer stored in it, so
  // that the stored value can be converted in place later.
  EXPECT_EQ(rt.RegisteredVariables[RegisteredSpiFlashBase], s.SpiFlashBaseVariable);
  EXPECT_EQ(rt.RegisteredVariables[RegisteredSpiBar], s.SpiBarVariable);
  EXPECT_EQ(rt.RegisteredVariables[RegisteredSpiAccess], s.SpiAccessVariable);
  const auto& entries = d.fw().pointer_registry()->entries();
  std::vector<uint64_t> order;
  for (const auto& e : entries) order.push_back(e.address);
  const uint64_t want[] = {reinterpret_cast<uint64_t>(s.SpiFlashBaseVariable), reinterpret_cast<uint64_t>(s.SpiBarVariable),
                           reinterpret_cast<uint64_t>(s.SpiAccessVariable)};
  // Searches for the three addresses as one unbroken run. Other registrations may come before or
  // after, but none in between.
  auto at = std::search(order.begin(), order.end(), std::begin(want), std::end(want));
  ASSERT_NE(at, order.end()) << "registered one after the other, in this order";

  // UEFI allows SetVirtualAddressMap only after boot services have ended, so these two calls
  // cannot be swapped.
  ASSERT_EQ(d.boot.ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(d.boot.SetVirtualAddressMap(), EFI_SUCCESS);
  const uint64_t offset = d.fw().virtual_offset;
  // Read through the variable's address, so this sees the converted value and not the one in the
  // earlier snapshot. Conversion needs the address to lie in a range marked runtime.
  EXPECT_EQ(*s.SpiFlashBaseVariable, 0xFF400000ULL + offset) << "the window is runtime memory now";
  EXPECT_EQ(*s.SpiBarVariable, b.spi.bar + offset);
  EXPECT_EQ(reinterpret_cast<uint64_t>(*s.SpiAccessVariable),
            reinterpret_cast<uint64_t>(ChipsetOf(d).spi_access()->protocol()) + offset);
}

TEST(SpiFlashSupport, TeardownClosesTheEventAndWithdrawsThePointers) {
  Board b = LayoutBoard(FlashLayoutSpec{});
  b.pointer_registry = RegistryPresence::AtLoad;
  // Makes the installation of this protocol fail, so that the entry point returns an error after
  // the pointers have been registered and must undo its work.
  b.install_faults.push_back({gPlatformServicesProtocolGuid, EFI_DEVICE_ERROR});
  DriverBoot d(b, PSD_DIAG_DRIVER_IMAGE);
  EXPECT_EQ(d.Start(), EFI_DEVICE_ERROR);
  // The destructors closed what the driver opened; of its variables none
  // stays registered.
  for (const auto* ev : d.fw().events().Open()) EXPECT_NE(ev->creator, "entry") << "event " << ev->id << " left open";
  // Counted as well as checked one by one, because an empty registry would satisfy the loop.
  size_t withdrawn = 0;
  for (const auto& e : d.fw().pointer_registry()->entries()) {
    EXPECT_TRUE(e.withdrawn) << std::hex << e.address;
    withdrawn += e.withdrawn ? 1 : 0;
  }
  EXPECT_GE(withdrawn, 4u) << "three SPI variables and the flash-device pointer at least";
}

// A machine without the controller (OVMF on q35 has none at 0:31:5): the
// function absent, or its base address register never assigned or reading
// all ones. The driver touches no address the register would give, leaves
// the mapped base as it was, keeps an empty region table and uses no SPI
// interface, so SPI flash descriptions do not match.
TEST(SpiFlashSupport, AbsentControllerTouchesNothingAndPublishesNothing) {
  struct Case {
    const char* what;
    bool present;
    uint32_t bar;
  };
  const Case cases[] = {
      {"no function at 0:31:5", false, 0xFE010000},
      {"base address register 0", true, 0},
      {"base address register all ones", true, SpiControllerSpec::kBarReadsAllOnes},
  };
  // A marker for the value being untouched. A mapped base computed from a layout is a multiple of
  // 4 KiB, so it could not equal this number by chance.
  constexpr uint32_t kEarlierMappedBase = 0x5AA5F00D;
  for (const auto& c : cases) {
    // Starts from the plain board instead of LayoutBoard, which would clear the SPI parts.
    Board b;
    b.spi.present = c.present;
    b.spi.bar = c.bar;
    // The same number as kEarlierMappedBase, stored as little-endian bytes.
    b.pcds.push_back({gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase, PcdType::U32,
                      {0x0D, 0xF0, 0xA5, 0x5A}, 4});
    // A generic description stands behind the SPI one, so selection still succeeds and its result
    // shows whether the SPI description matched.
    b.flash_parts = {SpiDescription(0x100, {0xEF, 0x40, 0x18}, 0x1000000), GenericDescription()};
    DiagBoot d(b);
    ASSERT_EQ(d.status, EFI_SUCCESS) << c.what;

    // Only the function's identifier and base address register were read.
    const uint64_t function = 0xE0000000ULL + (31ULL << 15) + (5ULL << 12);
    std::vector<uint64_t> config_reads;
    for (const auto& a : d.boot.machine().mmio_log()) {
      if (a.address >= function && a.address < function + 0x1000) {
        EXPECT_FALSE(a.write) << c.what;
        config_reads.push_back(a.address - function);
      }
      // What a register of 0 or all ones would point at: low memory and the
      // top of the flash window.
      EXPECT_FALSE(a.address < 0x1000 || (a.address >= 0xFFFFF000 && a.address < 0x100000000ULL))
          << c.what << ": access at " << std::hex << a.address;
    }
    if (c.present) {
      // Identifier first, then the base address register. An absent function is given up after the
      // identifier, so its other registers are not read.
      EXPECT_EQ(config_reads, (std::vector<uint64_t>{0x00, 0x10})) << c.what;
    } else {
      EXPECT_EQ(config_reads, (std::vector<uint64_t>{0x00})) << c.what;
    }

    EXPECT_EQ(PcdNumber(d.fw(), gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase), kEarlierMappedBase) << c.what;
    // Comparing the value alone would miss a set that wrote the same number back, so the log of
    // sets is checked too.
    for (const auto& s : d.fw().pcd().sets())
      EXPECT_FALSE(s.token == PcdTokenBiosRegionMappedBase && GuidsEqual(&s.space, &gChipsetTokenSpaceGuid)) << c.what;

    const SPI_FLASH_STATE s = SpiState(d);
    EXPECT_EQ(s.SpiBar, 0u) << c.what;
    // The marker in the very first byte means that even the record for descriptor word 8, which is
    // otherwise always added, is missing.
    EXPECT_EQ(s.FlashRegionTable[0], FlashRegionTableEnd) << c.what << ": no region records";
    EXPECT_EQ(s.SpiAccess, nullptr) << c.what;
    EXPECT_NE(s.SpiExitBootServicesEvent, nullptr) << c.what << ": the rest of the set-up still runs";
    // The interface can exist on this board although the controller does not. In that case the
    // driver must not have called it.
    if (SpiAccessModule* m = ChipsetOf(d).spi_access()) EXPECT_TRUE(m->calls().empty()) << c.what;
    EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken) << c.what << ": no SPI description matched";
  }
}
