// The PCH SPI controller model: its PCI function, the registers the flash
// descriptor drives, the observability pair, and hardware-sequenced cycles
// that reach the SPI parts on both chip selects.
#include <gtest/gtest.h>

#include <memory>

#include "sim/hw/SpiController.h"
#include "tests/flash/FlashTestData.h"

using namespace sim;
using testing_support::ReadSpiPartRows;
using testing_support::ReadTestFile;

namespace {

// Exercises a simulated SPI controller through the same memory-mapped accesses a driver would
// make. Build places a controller on the machine, Reg and SetReg reach its registers at the
// configured base, and RunCycle programs an address, starts a cycle and polls until it ends. Tests
// that need flash contents attach parts backed by slices of the controller's own image, so a
// cycle's data can be compared with that image or with the part's identification. Time is
// simulated: a cycle ends only as the clock moves, through explicit advances or the cost of
// register accesses.
constexpr uint64_t kWindow = 0xE0000000ULL;
constexpr uint64_t kSpiConfig = kWindow + (31ULL << 15) + (5ULL << 12);

// Two parts in one 12 MiB address space. Region 1 fills the second part exactly, from 0x800000 to
// 0xBFFFFF, while region 8 lies inside region 2. Regions 4 to 7 are left out, so their registers
// must read as unused.
FlashLayoutSpec TwoParts() {
  FlashLayoutSpec l;
  l.components = 2;
  l.density = {4, 3};  // 8 MiB + 4 MiB
  l.regions = {{0, FlashRegionWord(0, 0xFFF)},
               {1, FlashRegionWord(0x800000, 0xBFFFFF)},
               {2, FlashRegionWord(0x3000, 0x7FFFFF)},
               {3, FlashRegionWord(0x1000, 0x2FFF)},
               {8, FlashRegionWord(0x600000, 0x7FFFFF)}};
  return l;
}

class SpiControllerTest : public ::testing::Test {
 protected:
  // The description is kept because Reg and SetReg take their base address from it. They do not
  // follow a base that a test later moves through PCI configuration space.
  void Build(SpiControllerSpec desc) {
    desc_ = std::move(desc);
    spi = std::make_unique<SpiController>(m, desc_);
  }
  uint32_t Reg(uint64_t offset, uint8_t width = 4) { return uint32_t(m.MmioRead(desc_.bar + offset, width)); }
  void SetReg(uint64_t offset, uint32_t value, uint8_t width = 4) { m.MmioWrite(desc_.bar + offset, width, value); }
  // The count field holds one less than the number of bytes, so 3 bytes are written as 2 and 64 as
  // 63. The count must be at least 1: with 0 the subtraction wraps and sets every bit from the
  // count field upwards.
  void Go(uint32_t cycle, uint32_t count) {
    SetReg(SpiController::kStatusControl,
           cycle << SpiController::kCycleShift | (count - 1) << SpiController::kByteCountShift | SpiController::kGo);
  }
  // One cycle as the platform's SPI driver runs it; the data bytes, or
  // nothing when the cycle ends in error.
  std::optional<Bytes> RunCycle(uint32_t cycle, uint32_t address, uint32_t count) {
    // The three status bits clear when written as 1. Without this, an error left by an earlier
    // cycle could be taken for the result of this one.
    SetReg(SpiController::kStatusControl, SpiController::kDone | SpiController::kError | SpiController::kAccessError);
    // The address goes in before the go bit, since a write to it during a running cycle is refused
    // and sets error.
    SetReg(SpiController::kFlashAddress, address);
    Go(cycle, count);
    uint32_t status = Reg(SpiController::kStatusControl);
    // Simulated time has to be advanced here, or the loop would depend on the cost of the status
    // reads alone. The bound of 1000 steps of a microsecond turns a cycle that never ends into a
    // failed expectation instead of a hang.
    for (int i = 0; i < 1000 && (status & SpiController::kCycleInProgress); ++i) {
      m.AdvanceUs(1);
      status = Reg(SpiController::kStatusControl);
    }
    EXPECT_FALSE(status & SpiController::kCycleInProgress) << "the cycle ends";
    // The error bits stay set on this path, so a caller can still read the status register and
    // tell a protected region from an unknown cycle.
    if (status & SpiController::kError) return std::nullopt;
    EXPECT_TRUE(status & SpiController::kDone);
    EXPECT_FALSE(status & SpiController::kGo) << "go reads 0 once the cycle is done";
    Bytes out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(uint8_t(Reg(SpiController::kData + i, 1)));
    return out;
  }

  Trace trace;
  Machine m{trace};
  SpiControllerSpec desc_;
  std::unique_ptr<SpiController> spi;
};

}  // namespace

TEST_F(SpiControllerTest, PciFunctionAtDevice31Function5WithAFourKiBMemoryBar) {
  SpiControllerSpec s;
  s.bar = 0xFE010000;
  Build(s);
  EXPECT_EQ(m.MmioRead(kSpiConfig + 0x00, 2), SpiControllerFunction::kIntelVendorId);
  EXPECT_EQ(m.MmioRead(kSpiConfig + 0x02, 2), SpiControllerFunction::kSpiDeviceId);
  EXPECT_EQ(m.MmioRead(kSpiConfig + 0x10, 4), 0xFE010000u);

  // Sizing: all ones read back as the 4 KiB mask, and the block follows the
  // base that is written afterwards.
  m.MmioWrite(kSpiConfig + 0x10, 4, 0xFFFFFFFF);
  EXPECT_EQ(m.MmioRead(kSpiConfig + 0x10, 4), 0xFFFFF000u);
  m.MmioWrite(kSpiConfig + 0x10, 4, 0xFED1C123);
  EXPECT_EQ(m.MmioRead(kSpiConfig + 0x10, 4), 0xFED1C000u) << "the low 12 bits are read-only zero";
  EXPECT_EQ(m.MmioRead(0xFED1C000 + SpiController::kRegion0 + 4, 4), spi->descriptor().RegionWord(1));
  EXPECT_EQ(m.MmioRead(0xFE010000 + SpiController::kRegion0 + 4, 4), 0xFFFFFFFFu) << "nothing at the old base";

  // Memory decoding off hides the block.
  m.MmioWrite(kSpiConfig + 0x04, 2, 0);
  EXPECT_EQ(m.MmioRead(0xFED1C000 + SpiController::kRegion0 + 4, 4), 0xFFFFFFFFu);
  m.MmioWrite(kSpiConfig + 0x04, 2, SpiControllerFunction::kCommandMemory);
  EXPECT_EQ(m.MmioRead(0xFED1C000 + SpiController::kRegion0 + 4, 4), spi->descriptor().RegionWord(1));
}

TEST_F(SpiControllerTest, RegionRegistersAndPermissionsComeFromTheDescriptor) {
  struct Case {
    const char* what;
    FlashLayoutSpec layout;
  };
  // Permission masks wider than the register's two byte fields: reads take the low byte and writes
  // the high byte, so 0xFFF and 0x0F0 must appear as 0xF0FF, with the upper four read bits cut
  // off.
  FlashLayoutSpec readable_all = FlashLayoutSpec{};
  readable_all.host_read = 0xFFF;
  readable_all.host_write = 0x0F0;
  const Case cases[] = {{"default", FlashLayoutSpec{}}, {"two parts", TwoParts()}, {"wide permissions", readable_all}};
  for (const auto& c : cases) {
    SpiControllerSpec s;
    s.layout = c.layout;
    // Drops the previous controller before the next is built. Assigning in Build alone would
    // construct the new one while the old one still existed.
    spi.reset();
    Build(s);
    const FlashDescriptor& d = spi->descriptor();
    for (unsigned r = 0; r < SpiController::kRegionRegisters; ++r) {
      // A region the layout does not list must read as unused, so that is the starting value and a
      // matching entry replaces it.
      uint32_t expected = kFlashRegionUnused;
      for (const auto& desc : c.layout.regions)
        if (desc.region == r) expected = desc.word;
      EXPECT_EQ(Reg(SpiController::kRegion0 + 4 * r), expected) << c.what << " region " << r;
    }
    EXPECT_EQ(Reg(SpiController::kBiosRegion), d.RegionWord(1)) << c.what;
    EXPECT_EQ(Reg(SpiController::kRegionAccess, 2),
              uint32_t((c.layout.host_read & 0xFF) | (c.layout.host_write & 0xFF) << 8))
        << c.what;
    EXPECT_TRUE(Reg(SpiController::kStatusControl) & SpiController::kDescriptorValid) << c.what;
  }
}

TEST_F(SpiControllerTest, ImageWithoutDescriptorLeavesEveryRegionUnused) {
  SpiControllerSpec s;
  // One MiB of erased flash holds no descriptor signature, so the controller has nothing to take
  // regions or permissions from.
  s.image = Bytes(1 << 20, 0xFF);
  Build(s);
  for (unsigned r = 0; r < SpiController::kRegionRegisters; ++r)
    EXPECT_EQ(Reg(SpiController::kRegion0 + 4 * r), kFlashRegionUnused) << r;
  EXPECT_EQ(Reg(SpiController::kRegionAccess), 0u);
  EXPECT_FALSE(Reg(SpiController::kStatusControl) & SpiController::kDescriptorValid);
  EXPECT_EQ(Reg(SpiController::kDescriptorData), 0xFFFFFFFFu);
}

TEST_F(SpiControllerTest, ObservabilityControlKeepsOnlySectionAndIndex) {
  struct Case {
    uint32_t fixed;
    uint32_t written;
  } cases[] = {{0, 0xFFFFFFFF}, {0, 0x00FF2020}, {0x80000001, 0x00FF2020}, {0xFFFF8003, 0x00001004}, {0x00010000, 0}};
  for (const auto& c : cases) {
    SpiControllerSpec s;
    s.descriptor_control_fixed = c.fixed;
    spi.reset();
    Build(s);
    SetReg(SpiController::kDescriptorControl, c.written);
    // Bits 14:2 come from the write and the others from the fixed value. Fixed 0xFFFF8003 with
    // 0x00001004 written reads 0xFFFF9007; fixed 0x80000001 with 0x00FF2020 written reads
    // 0x80002021.
    EXPECT_EQ(Reg(SpiController::kDescriptorControl), (c.fixed & ~0x7FFCu) | (c.written & 0x7FFCu))
        << std::hex << c.fixed << " " << c.written;
  }
}

TEST_F(SpiControllerTest, ObservabilityDataShowsTheSelectedDescriptorWord) {
  SpiControllerSpec s;
  s.layout = TwoParts();
  Build(s);
  const FlashDescriptor& d = spi->descriptor();
  // The section sits in bits 14:12 and the word index in bits 11:2. Selector 0x2020 is therefore
  // section 2 with index 0x20 / 4 = 8, the word of region 8.
  struct Case {
    uint32_t selector;
    uint32_t expected;
  } cases[] = {
      {0x0000, kFlashDescriptorSignature},  // section 0, index 0
      {0x0004, d.map[0]},                   // section 0, index 1: the map with the component count
      {0x0008, d.map[1]},
      {0x1000, d.component_word},           // section 1, index 0
      {0x2000, d.RegionWord(0)},            // section 2
      {0x2004, d.RegionWord(1)},
      {0x2020, d.RegionWord(8)},
      {0x00FF2020, d.RegionWord(8)},        // bits 23:16 do not take part in the selection
      {0x3000, d.MasterWord(1)},            // section 3
      {0x7000, 0xFFFFFFFFu},                // no such section
  };
  for (const auto& c : cases) {
    SetReg(SpiController::kDescriptorControl, c.selector);
    EXPECT_EQ(Reg(SpiController::kDescriptorData), c.expected) << std::hex << c.selector;
    EXPECT_EQ(Reg(SpiController::kDescriptorData, 2), c.expected & 0xFFFF) << "16-bit read " << std::hex << c.selector;
    EXPECT_EQ(Reg(SpiController::kDescriptorData), c.expected) << "a second read gives the same word";
  }
  // The field holds the number of parts less one, so two parts read as 1.
  EXPECT_EQ((d.map[0] >> 8) & 3, 1u);
  // One density code per nibble, first part lowest: the layout's {4, 3} gives 0x34.
  EXPECT_EQ(d.component_word & 0xFF, 0x34u);
}

TEST_F(SpiControllerTest, CyclesReachThePartOnTheChipSelectTheAddressFalls) {
  SpiControllerSpec s;
  s.layout = TwoParts();
  Build(s);
  const auto rows = ReadSpiPartRows();
  ASSERT_GE(rows.size(), 2u);
  // The parts differ on purpose in identification and in having an SFDP area, so an answer from
  // the wrong chip select would show.
  SpiPartSpec first, second;
  first.jedec_id = rows[0].jedec_id();
  first.sfdp_source = SfdpSource::Bytes;
  first.sfdp = ReadTestFile(rows[0].sfdp_path());
  second.jedec_id = rows[1].jedec_id();
  second.sfdp_source = SfdpSource::None;
  // Each part is given its own slice of the controller's image. The second starts at
  // component_offset(1), which makes flash address 8 MiB its byte 0.
  SpiFlashPart p0(first, spi->image().data(), spi->component_length(0));
  SpiFlashPart p1(second, spi->image().data() + spi->component_offset(1), spi->component_length(1));
  spi->AttachPart(0, &p0);
  spi->AttachPart(1, &p1);
  ASSERT_EQ(spi->component_offset(1), 8u << 20);

  // The address only selects the part here: 0 falls in the first, and 8 MiB is the first address
  // of the second.
  EXPECT_EQ(RunCycle(SpiController::kCycleReadJedecId, 0, 3), rows[0].jedec_id());
  EXPECT_EQ(RunCycle(SpiController::kCycleReadJedecId, 8u << 20, 3), rows[1].jedec_id());
  // Past the identification bytes the bus stays high.
  auto five = RunCycle(SpiController::kCycleReadJedecId, 0, 5);
  ASSERT_TRUE(five);
  EXPECT_EQ((*five)[3], 0xFF);
  EXPECT_EQ((*five)[4], 0xFF);

  // SFDP: the first 64 bytes of the real area, then a read at an offset.
  auto head = RunCycle(SpiController::kCycleReadSfdp, 0, 64);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, Bytes(first.sfdp.begin(), first.sfdp.begin() + 64));
  auto tail = RunCycle(SpiController::kCycleReadSfdp, 16, 8);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, Bytes(first.sfdp.begin() + 16, first.sfdp.begin() + 24));
  auto none = RunCycle(SpiController::kCycleReadSfdp, 8u << 20, 4);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Bytes(4, 0xFF)) << "the second part has no SFDP area";

  // A read of the descriptor region returns the image's bytes.
  auto sig = RunCycle(SpiController::kCycleRead, 0x10, 4);
  ASSERT_TRUE(sig);
  // The descriptor signature 0x0FF0A55A as it lies in flash, low byte first.
  EXPECT_EQ(*sig, (Bytes{0x5A, 0xA5, 0xF0, 0x0F}));

  // The logs prove the routing, one opcode per cycle in order: two identifications, two SFDP reads
  // and one data read on the first part, one identification and one SFDP read on the second.
  EXPECT_EQ(p0.instructions(), (std::vector<uint8_t>{0x9F, 0x9F, 0x5A, 0x5A, 0x03}));
  EXPECT_EQ(p1.instructions(), (std::vector<uint8_t>{0x9F, 0x5A}));
}

TEST_F(SpiControllerTest, UnknownCyclesAndProtectedReadsEndInError) {
  SpiControllerSpec s;  // host reads regions 0, 1 and 3 only
  Build(s);
  SpiFlashPart p0(SpiChipPart("W25Q128JV"), spi->image().data(), spi->component_length(0));
  spi->AttachPart(0, &p0);

  EXPECT_FALSE(RunCycle(2 /* write */, 0x400000, 4));
  // An unknown cycle sets the error bit alone; the access error is kept for regions the host may
  // not use.
  EXPECT_FALSE(Reg(SpiController::kStatusControl) & SpiController::kAccessError);
  EXPECT_FALSE(RunCycle(SpiController::kCycleRead, 0x100000, 4)) << "the ME region is not readable by the host";
  EXPECT_TRUE(Reg(SpiController::kStatusControl) & SpiController::kAccessError);
  // The error bits clear when written as 1.
  SetReg(SpiController::kStatusControl, SpiController::kError | SpiController::kAccessError);
  EXPECT_EQ(Reg(SpiController::kStatusControl) & (SpiController::kError | SpiController::kAccessError), 0u);
  EXPECT_TRUE(RunCycle(SpiController::kCycleRead, 0x400000, 4)) << "the BIOS region is";
  EXPECT_TRUE(p0.instructions().size() == 1 && p0.instructions()[0] == SpiFlashPart::kRead)
      << "refused cycles never reach the part";

  // An empty chip select answers all ones.
  spi->AttachPart(0, nullptr);
  // An absent part is not an error: RunCycle returns three bytes of 0xFF, where a failed cycle
  // would return nothing.
  EXPECT_EQ(RunCycle(SpiController::kCycleReadJedecId, 0, 3), Bytes(3, 0xFF));
}

// A cycle takes its time on the wire: the set-up and one SPI clock per bit
// of instruction, address, dummy byte and data. Until then it is in
// progress, not done, and the data registers hold what they held; a refused
// cycle ends in error after the set-up alone.
TEST_F(SpiControllerTest, CyclesTakeTheirTimeOnTheWire) {
  struct Case {
    const char* name;
    uint64_t clock_hz;
    uint32_t cycle, address, count;
    uint64_t bits;  // on the wire
    uint32_t ends_with;
  } cases[] = {
      {"JEDEC identification, 3 bytes", 17000000, SpiController::kCycleReadJedecId, 0, 3, 8 + 24, SpiController::kDone},
      {"SFDP, 64 bytes", 17000000, SpiController::kCycleReadSfdp, 0, 64, 8 + 24 + 8 + 512, SpiController::kDone},
      {"read, 4 bytes", 17000000, SpiController::kCycleRead, 0x400000, 4, 8 + 24 + 32, SpiController::kDone},
      {"SFDP, 64 bytes at 48 MHz", 48000000, SpiController::kCycleReadSfdp, 0, 64, 8 + 24 + 8 + 512,
       SpiController::kDone},
      {"a region the host may not read", 17000000, SpiController::kCycleRead, 0x100000, 4, 0,
       SpiController::kError | SpiController::kAccessError},
      {"an unknown cycle", 17000000, 2, 0x400000, 4, 0, SpiController::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpiControllerSpec s;
    s.clock_hz = c.clock_hz;
    Build(s);
    SpiFlashPart p0(SpiChipPart("W25Q128JV"), spi->image().data(), spi->component_length(0));
    spi->AttachPart(0, &p0);
    // The division truncates to whole picoseconds. The 552 bits of a 64-byte SFDP read take
    // 11500000 ps at 48 MHz and 32470588 ps at 17 MHz, each on top of the set-up.
    const uint64_t duration = SpiController::kCycleSetupPs + c.bits * 1000000000000ULL / c.clock_hz;
    // A known pattern in every data word lets the checks below tell registers that were filled by
    // the cycle from registers left alone.
    for (uint32_t w = 0; w < SpiController::kDataWords; ++w) SetReg(SpiController::kData + 4 * w, 0x11111111);
    SetReg(SpiController::kStatusControl, SpiController::kDone | SpiController::kError | SpiController::kAccessError);
    SetReg(SpiController::kFlashAddress, c.address);
    // Taken directly before the go write, because register accesses move the clock too and the
    // cycle's time counts from that write.
    const uint64_t start = m.now_ps();  // the go write's time
    Go(c.cycle, c.count);
    uint32_t status = Reg(SpiController::kStatusControl);
    EXPECT_TRUE(status & SpiController::kCycleInProgress);
    EXPECT_EQ(status & (SpiController::kDone | SpiController::kError | SpiController::kGo), 0u);
    EXPECT_EQ(Reg(SpiController::kData), 0x11111111u) << "the data registers change only at the end";
    const uint64_t ends = start + (c.bits ? duration : SpiController::kCycleSetupPs);
    // Stops one picosecond short of the end. The subtraction is unsigned, so the go write and the
    // two reads after it must together have taken less time than the cycle.
    m.AdvancePs(ends - m.now_ps() - 1);
    EXPECT_TRUE(Reg(SpiController::kStatusControl) & SpiController::kCycleInProgress) << "one picosecond early";
    // No advance is needed here: the status read just before it costs time itself and carries the
    // clock past the end.
    status = Reg(SpiController::kStatusControl);
    EXPECT_FALSE(status & SpiController::kCycleInProgress);
    EXPECT_EQ(status & (SpiController::kDone | SpiController::kError | SpiController::kAccessError), c.ends_with);
    if (c.ends_with == SpiController::kDone)
      EXPECT_NE(Reg(SpiController::kData), 0x11111111u);
    else
      EXPECT_EQ(Reg(SpiController::kData), 0x11111111u);
  }
}

// Writing the cycle's registers while it runs changes none of them and sets
// error; the running cycle still ends with its own data.
TEST_F(SpiControllerTest, ProgrammingDuringACycleIsAnError) {
  Build(SpiControllerSpec{});
  SpiFlashPart p0(SpiChipPart("W25Q128JV"), spi->image().data(), spi->component_length(0));
  spi->AttachPart(0, &p0);
  // An undisturbed run supplies the bytes that each disturbed run must still deliver.
  const auto id = RunCycle(SpiController::kCycleReadJedecId, 0, 3);
  ASSERT_TRUE(id);
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t value;
  } cases[] = {
      {"a second go", SpiController::kStatusControl,
       SpiController::kCycleReadSfdp << SpiController::kCycleShift | SpiController::kGo},
      {"the address", SpiController::kFlashAddress, 0x123456},
      {"a data register", SpiController::kData, 0xA5A5A5A5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetReg(SpiController::kStatusControl, SpiController::kDone | SpiController::kError | SpiController::kAccessError);
    SetReg(SpiController::kFlashAddress, 0);
    // Started by hand rather than with RunCycle, which polls to the end and leaves no point at
    // which to write in between.
    Go(SpiController::kCycleReadJedecId, 3);
    SetReg(c.offset, c.value);
    uint32_t status = Reg(SpiController::kStatusControl);
    EXPECT_TRUE(status & SpiController::kCycleInProgress);
    // The error shows at once, while the cycle is still running, and does not stop it.
    EXPECT_TRUE(status & SpiController::kError);
    EXPECT_EQ(Reg(SpiController::kFlashAddress), 0u);
    m.AdvanceUs(10);
    status = Reg(SpiController::kStatusControl);
    EXPECT_FALSE(status & SpiController::kCycleInProgress);
    // The cycle field must still name the identification cycle; in the first case this shows that
    // the SFDP code of the second go was not taken over.
    EXPECT_EQ((status & SpiController::kCycleMask) >> SpiController::kCycleShift, SpiController::kCycleReadJedecId);
    Bytes got;
    for (uint32_t i = 0; i < 3; ++i) got.push_back(uint8_t(Reg(SpiController::kData + i, 1)));
    EXPECT_EQ(got, *id) << "the running cycle's data";
  }
}
