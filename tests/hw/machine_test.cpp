/*
 * Checks how a simulated machine routes port, MMIO and PCI Express accesses, and how its CMOS,
 * POST port, clock, interrupt flag and logs react. Probe devices are mapped by raw pointer, note
 * the offset, width and value that arrive and answer with fixed patterns, so a test can compare
 * the caller's view with the device's. Along the way the machine masks values to the access width,
 * advances simulated time and appends to its logs. These effects accumulate within a test, so
 * loops clear state, build new objects or measure differences where a case depends on them.
 */
#include "sim/hw/Machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
namespace {

// A port or MMIO device that records what reached it and answers reads with
// a fixed pattern, so the tests see which offset and width the bus passed on.
struct Seen {
  bool write;
  uint64_t offset;
  uint8_t width;
  // Zero for reads, because the probes do not record their reply here.
  uint64_t value;
  // Lets a test compare a whole sequence of accesses at once, order and count included.
  bool operator==(const Seen&) const = default;
};

class ProbeIo : public IoDevice {
 public:
  const char* Name() const override { return "probe"; }
  // Returns the full reply whatever the width, which leaves the narrowing to the machine and makes
  // it observable.
  uint32_t IoRead(uint16_t offset, uint8_t width) override {
    seen.push_back({false, offset, width, 0});
    return reply;
  }
  void IoWrite(uint16_t offset, uint8_t width, uint32_t value) override {
    seen.push_back({true, offset, width, value});
  }
  // Four different bytes, so each width gives its own result: 0x78, 0x5678 or 0x12345678.
  uint32_t reply = 0x12345678;
  std::vector<Seen> seen;
};

class ProbeMmio : public MmioDevice {
 public:
  const char* Name() const override { return "probe"; }
  // As with the port probe, the reply is not narrowed here; a 2-byte read has to come out as
  // 0x7788 through the machine's masking.
  uint64_t MmioRead(uint64_t offset, uint8_t width) override {
    seen.push_back({false, offset, width, 0});
    return reply;
  }
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override {
    seen.push_back({true, offset, width, value});
  }
  uint64_t reply = 0x1122334455667788ULL;
  std::vector<Seen> seen;
};

// GoogleTest builds a new fixture for each test, so time, logs and device state start afresh. The
// trace must stay ahead of the machine, which is constructed from it.
class MachineTest : public ::testing::Test {
 protected:
  Trace trace;
  Machine m{trace};
};

// ---------------------------------------------------------------------------
// Port I/O bus

using MachineIoTest = MachineTest;

TEST_F(MachineIoTest, UnclaimedPortsReadAllOnesOfTheWidthAndDropWrites) {
  struct Case {
    uint16_t port;
    uint8_t width;
    uint32_t expect;
  };
  // 0x72 lies just above the CMOS ports and 0x81 just above the POST port, so a decoder that
  // claims too much fails here. The 4-byte access at 0xFFFF runs over the end of the port space
  // and still reads as all ones instead of throwing.
  for (const Case& c : {Case{0x00, 1, 0xFF}, Case{0x1234, 2, 0xFFFF}, Case{0xFFFF, 4, 0xFFFFFFFF},
                        Case{0x72, 1, 0xFF}, Case{0x81, 2, 0xFFFF}}) {
    SCOPED_TRACE(c.port);
    // Writing zero first would expose a port that stores what it is given, since the read must
    // still return ones.
    m.IoWrite(c.port, c.width, 0);
    EXPECT_EQ(m.IoRead(c.port, c.width), c.expect);
  }
  // The 16-bit write to 0x81 in particular must not be taken for a POST code.
  EXPECT_TRUE(m.post().codes.empty());
}

TEST_F(MachineIoTest, DeviceGetsThePortOffsetWithinItsRange) {
  ProbeIo dev;
  m.MapIo(0x1800, 8, &dev);
  struct Case {
    uint16_t port;
    std::optional<uint16_t> offset;  // nullopt: outside the device
  };
  // The range is half open: 0x1800 up to but not including 0x1808. Only the starting port decides,
  // so the 4-byte read at 0x1807 reaches the device whole, as offset 7 and width 4, although it
  // extends beyond the mapping.
  for (const Case& c : {Case{0x17FF, std::nullopt}, Case{0x1800, 0}, Case{0x1803, 3}, Case{0x1807, 7},
                        Case{0x1808, std::nullopt}}) {
    SCOPED_TRACE(c.port);
    dev.seen.clear();
    m.IoRead(c.port, 4);
    m.IoWrite(c.port, 2, 0xBEEF);
    if (c.offset) {
      EXPECT_EQ(dev.seen, (std::vector<Seen>{{false, *c.offset, 4, 0}, {true, *c.offset, 2, 0xBEEF}}));
    } else {
      EXPECT_TRUE(dev.seen.empty());
    }
  }
}

TEST_F(MachineIoTest, ValuesAreMaskedToTheWidthBothWays) {
  ProbeIo dev;
  m.MapIo(0x400, 4, &dev);
  struct Case {
    uint8_t width;
    uint32_t read, written;
  };
  for (const Case& c : {Case{1, 0x78, 0xDD}, Case{2, 0x5678, 0xCCDD}, Case{4, 0x12345678, 0xAABBCCDD}}) {
    SCOPED_TRACE(int(c.width));
    // The probe outlives the loop pass, so its record is emptied to make the comparison cover this
    // case alone.
    dev.seen.clear();
    // Keeps the log indices below at 0 for the read and 1 for the write in each pass.
    m.ClearLogs();
    EXPECT_EQ(m.IoRead(0x400, c.width), c.read);
    m.IoWrite(0x400, c.width, 0xAABBCCDD);
    ASSERT_EQ(dev.seen.size(), 2u);
    EXPECT_EQ(dev.seen[1].value, c.written);
    ASSERT_EQ(m.io_log().size(), 2u);
    // The log holds the masked value the caller got, not the device's raw reply: 0x5678 for a
    // 2-byte read of 0x12345678.
    EXPECT_EQ(m.io_log()[0].value, c.read);
    EXPECT_EQ(m.io_log()[1].value, c.written);
  }
}

TEST_F(MachineIoTest, LaterMappingTakesPrecedenceOverABuiltInDevice) {
  ProbeIo dev;
  // Port 0x80 already belongs to the POST recorder. The new mapping must take the write away from
  // it entirely, not share it.
  m.MapIo(0x80, 1, &dev);
  m.IoWrite(0x80, 1, 0x41);
  EXPECT_TRUE(m.post().codes.empty());
  EXPECT_EQ(dev.seen, (std::vector<Seen>{{true, 0, 1, 0x41}}));
}

TEST_F(MachineIoTest, RejectsBadWidthsAndRanges) {
  ProbeIo dev;
  EXPECT_THROW(m.IoRead(0x70, 3), std::invalid_argument);
  // Eight bytes is a valid MMIO width but not a port width.
  EXPECT_THROW(m.IoWrite(0x70, 8, 0), std::invalid_argument);
  // Two ports starting at 0xFFFF would end past the 64 Ki port space, while a single one, tried
  // next, just fits.
  EXPECT_THROW(m.MapIo(0xFFFF, 2, &dev), std::invalid_argument);
  EXPECT_NO_THROW(m.MapIo(0xFFFF, 1, &dev));
  // Widths are checked before anything is logged, so the refused accesses leave no entry.
  EXPECT_TRUE(m.io_log().empty());
}

// ---------------------------------------------------------------------------
// MMIO map

using MachineMmioTest = MachineTest;

TEST_F(MachineMmioTest, UnmappedAddressesReadAllOnesOfTheWidth) {
  for (uint8_t width : {1, 2, 4, 8}) {
    SCOPED_TRACE(int(width));
    // Dropped without effect: the read that follows must still see ones, not the zero written.
    m.MmioWrite(0xFED00000, width, 0);
    EXPECT_EQ(m.MmioRead(0xFED00000, width), WidthMask(width));
  }
  EXPECT_THROW(m.MmioRead(0xFED00000, 3), std::invalid_argument);
}

TEST_F(MachineMmioTest, DeviceGetsTheOffsetAndMaskedValues) {
  ProbeMmio dev;
  m.MapMmio(0xFED1F000, 0x1000, &dev);
  EXPECT_EQ(m.MmioRead(0xFED1F010, 2), 0x7788u);
  // The last eight bytes of the window, offsets 0xFF8 to 0xFFF, so the access ends exactly at its
  // edge.
  EXPECT_EQ(m.MmioRead(0xFED1FFF8, 8), dev.reply);
  // Bit 8 lies outside a one-byte access, so the device must receive 0xFF.
  m.MmioWrite(0xFED1F3FC, 1, 0x1FF);
  // First address after the window. The probe must not see it, which the exact list below
  // confirms.
  EXPECT_EQ(m.MmioRead(0xFED20000, 4), 0xFFFFFFFFu);
  EXPECT_EQ(dev.seen, (std::vector<Seen>{{false, 0x10, 2, 0}, {false, 0xFF8, 8, 0}, {true, 0x3FC, 1, 0xFF}}));
  // The base is 16 bytes short of 2^64, so a 32-byte range would wrap around to address 0.
  EXPECT_THROW(m.MapMmio(~0ULL - 0xF, 0x20, &dev), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// PCI function configuration space

TEST(PciFunctionTest, IdsSitLittleEndianAtOffsetsZeroAndTwo) {
  PciFunction fn(0x8086, 0xA324);
  const uint8_t* s = fn.space();
  EXPECT_EQ((std::vector<uint8_t>{s[0], s[1], s[2], s[3]}), (std::vector<uint8_t>{0x86, 0x80, 0x24, 0xA3}));
  // As one double word, the device ID forms the upper half and the vendor ID the lower.
  EXPECT_EQ(fn.ReadConfig(0, 4), 0xA3248086u);
}

TEST(PciFunctionTest, ReadsAndWritesAnyWidthAtAnyOffset) {
  struct Case {
    uint16_t offset;
    uint8_t width;
    uint32_t value;  // written, then read back
  };
  // Covers unaligned offsets, such as four bytes at 0x43, and accesses that end exactly at 0x1000,
  // the limit of the space.
  for (const Case& c : {Case{0x40, 1, 0x5A}, Case{0x41, 2, 0xBEEF}, Case{0x43, 4, 0x11223344},
                        Case{0xFFC, 4, 0xCAFEF00D}, Case{0xFFF, 1, 0x77}, Case{0xFFE, 2, 0x1234}}) {
    SCOPED_TRACE(c.offset);
    // Starts from a new function each time, so the byte after the written range is still zero when
    // it is checked.
    PciFunction fn(0x8086, 0x1234);
    fn.WriteConfig(c.offset, c.width, c.value);
    EXPECT_EQ(fn.ReadConfig(c.offset, c.width), c.value);
    // Lowest byte first: 0x11223344 written at 0x43 leaves 0x44 at 0x43 and 0x11 at 0x46.
    for (uint8_t i = 0; i < c.width; ++i) EXPECT_EQ(fn.space()[c.offset + i], uint8_t(c.value >> (8 * i)));
    // A write must not spill into the next byte. The guard skips cases ending at 4096, where no
    // next byte exists.
    if (c.offset + c.width < 4096) EXPECT_EQ(fn.space()[c.offset + c.width], 0);
  }
}

TEST(PciFunctionTest, AccessesPastTheEndTouchNothing) {
  PciFunction fn(0x8086, 0x1234);
  fn.Set16(0xFFE, 0xA55A);
  struct Case {
    uint16_t offset;
    uint8_t width;
    uint32_t expect;
  };
  // An access that only partly fits is refused as a whole, not clipped: 0xFFD plus 4 overshoots by
  // one byte, yet the read returns all ones. For 0xFFFF with width 4, an end computed in 16 bits
  // would wrap to 3 and look valid.
  for (const Case& c : {Case{0xFFD, 4, 0xFFFFFFFF}, Case{0xFFF, 2, 0xFFFF}, Case{0x1000, 1, 0xFF},
                        Case{0xFFFF, 4, 0xFFFFFFFF}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(fn.ReadConfig(c.offset, c.width), c.expect);
    fn.WriteConfig(c.offset, c.width, 0);
    // The bytes set at the very end must survive, even though two of the refused writes overlap
    // them.
    EXPECT_EQ(fn.ReadConfig(0xFFE, 2), 0xA55Au);
  }
  // The setters throw on a bad offset, whereas a configuration write there is silently dropped.
  EXPECT_THROW(fn.Set32(0xFFD, 0), std::out_of_range);
  EXPECT_THROW(fn.Set8(0x1000, 0), std::out_of_range);
}

// ---------------------------------------------------------------------------
// PCI Express window

// Vendor and device ID are read-only, as in real functions.
class FixedIdFunction : public PciFunction {
 public:
  using PciFunction::PciFunction;
  // Works byte by byte so that a write straddling offset 4 keeps its writable part: four bytes at
  // offset 2 lose the first two and store the rest at 4 and 5. The qualified call goes to the base
  // class directly; an unqualified one would recurse into this override.
  void WriteConfig(uint16_t offset, uint8_t width, uint32_t value) override {
    for (uint8_t i = 0; i < width; ++i) {
      if (offset + i >= 4) PciFunction::WriteConfig(uint16_t(offset + i), 1, (value >> (8 * i)) & 0xFF);
    }
  }
};

class PciExpressWindowTest : public MachineTest {
 protected:
  // Attaches by address, so the functions stay owned by the fixture. They include two functions of
  // one device and the highest possible slot, 255:31.7, to reach the edges of the decoding.
  PciExpressWindowTest() {
    m.AttachPci(0, 31, 5, &spi);
    m.AttachPci(0, 31, 4, &smbus);
    m.AttachPci(2, 3, 1, &bridge);
    m.AttachPci(255, 31, 7, &last);
    // Stored directly in the function, without going through the window, so the window tests have
    // a known value to find.
    spi.Set32(0x10, 0xFE010000);
    last.Set8(0xFFF, 0x3C);
  }
  // Builds the address by OR, so each argument must be within its field: dev below 32, fn below 8,
  // reg below 4096. With base 0xE0000000, function 0:31.5 and register 0x10 give 0xE00FD010.
  static uint64_t Address(uint64_t base, unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    return base + (uint64_t(bus) << 20 | dev << 15 | fn << 12 | reg);
  }
  // Uses the base in force at the moment of the call, so addresses follow a moved window. Use the
  // static helper to keep aiming at an earlier base.
  uint64_t At(unsigned bus, unsigned dev, unsigned fn, unsigned reg) const {
    return Address(m.pcie_window_base, bus, dev, fn, reg);
  }
  FixedIdFunction spi{0x8086, 0xA324};
  PciFunction smbus{0x8086, 0xA323};
  PciFunction bridge{0x1B21, 0x1080};
  PciFunction last{0x10EC, 0x8168};
};

TEST_F(PciExpressWindowTest, DecodesBusDeviceFunctionAndRegister) {
  struct Case {
    unsigned bus, dev, fn, reg;
    uint8_t width;
    uint64_t expect;
  };
  // The one-byte read at 0x12 picks the third byte of 0xFE010000, which is 0x01. The 8-byte read
  // at 0x10 joins two double words, the upper of which is still zero.
  for (const Case& c : {Case{0, 31, 5, 0, 2, 0x8086}, Case{0, 31, 5, 2, 2, 0xA324}, Case{0, 31, 4, 2, 2, 0xA323},
                        Case{0, 31, 5, 0x10, 4, 0xFE010000}, Case{0, 31, 5, 0x12, 1, 0x01},
                        Case{2, 3, 1, 0, 4, 0x10801B21}, Case{255, 31, 7, 2, 2, 0x8168},
                        Case{255, 31, 7, 0xFFF, 1, 0x3C}, Case{0, 31, 5, 0x10, 8, 0xFE010000}}) {
    SCOPED_TRACE(testing::Message() << c.bus << ":" << c.dev << "." << c.fn << " reg " << c.reg);
    EXPECT_EQ(m.MmioRead(At(c.bus, c.dev, c.fn, c.reg), c.width), c.expect);
  }
}

TEST_F(PciExpressWindowTest, AbsentFunctionsReadAllOnes) {
  struct Case {
    unsigned bus, dev, fn;
  };
  // Apart from 0:0.0, the cases differ from an attached function in a single field, so ignoring
  // bus, device or function bits would find the wrong one.
  for (const Case& c : {Case{0, 31, 6}, Case{1, 31, 5}, Case{0, 30, 5}, Case{0, 0, 0}, Case{254, 31, 7}}) {
    for (uint8_t width : {1, 2, 4, 8}) {
      SCOPED_TRACE(testing::Message() << c.bus << ":" << c.dev << "." << c.fn << " width " << int(width));
      // Aimed at the register that holds a known value in 0:31.5, so a misrouted write is caught
      // after the loop.
      m.MmioWrite(At(c.bus, c.dev, c.fn, 0x10), width, 0);
      EXPECT_EQ(m.MmioRead(At(c.bus, c.dev, c.fn, 0), width), WidthMask(width));
    }
  }
  EXPECT_EQ(spi.ReadConfig(0x10, 4), 0xFE010000u);
  EXPECT_EQ(smbus.ReadConfig(0x10, 4), 0u);
}

TEST_F(PciExpressWindowTest, WritesReachConfigSpaceThroughTheFunctionModel) {
  m.MmioWrite(At(0, 31, 4, 0x20), 4, 0x0000EFA1);
  m.MmioWrite(At(0, 31, 5, 0xDC), 1, 0x0B);
  m.MmioWrite(At(0, 31, 5, 0x00), 4, 0xFFFFFFFF);  // read-only IDs
  // A 64-bit write covers two double words: the low half lands at 0x18 and the high half at 0x1C.
  m.MmioWrite(At(2, 3, 1, 0x18), 8, 0x0000000100020300ULL);
  EXPECT_EQ(smbus.ReadConfig(0x20, 4), 0xEFA1u);
  EXPECT_EQ(spi.ReadConfig(0xDC, 1), 0x0Bu);
  // The function's own override discards this write, which shows that the window goes through the
  // virtual call and does not store into the space directly.
  EXPECT_EQ(spi.ReadConfig(0, 4), 0xA3248086u);
  EXPECT_EQ(bridge.ReadConfig(0x18, 4), 0x00020300u);
  EXPECT_EQ(bridge.ReadConfig(0x1C, 4), 0x00000001u);
  // The write to 0x20 went to function 4; its neighbour, function 5, must not have received it.
  EXPECT_EQ(spi.ReadConfig(0x20, 4), 0u);
}

TEST_F(PciExpressWindowTest, WindowIsDecodedBeforeTheMmioMapAndFollowsItsBase) {
  ProbeMmio dev;
  m.MapMmio(0xD0000000, 0x40000000, &dev);  // covers the whole window and beyond
  // Saved because the base is changed below and the old addresses are needed again.
  const uint64_t old_base = m.pcie_window_base;
  EXPECT_EQ(m.MmioRead(At(0, 31, 5, 0), 2), 0x8086u);
  EXPECT_TRUE(dev.seen.empty());
  // The first address past the window and, next, the last four bytes before it both belong to the
  // probe, which fixes the window's edges on either side.
  EXPECT_EQ(m.MmioRead(old_base + Machine::kPcieWindowSize, 4), dev.reply & 0xFFFFFFFF);
  EXPECT_EQ(m.MmioRead(old_base - 4, 4), dev.reply & 0xFFFFFFFF);
  EXPECT_EQ(dev.seen.size(), 2u);

  m.pcie_window_base = 0xF0000000;
  EXPECT_EQ(m.MmioRead(Address(0xF0000000, 0, 31, 4, 2), 2), 0xA323u);
  // Once the window has moved away, the mapping it used to cover becomes visible at the old
  // addresses.
  EXPECT_EQ(m.MmioRead(Address(old_base, 0, 31, 4, 2), 2), dev.reply & 0xFFFF);
}

TEST_F(PciExpressWindowTest, AttachReplacesAndDetaches) {
  PciFunction other(0x1234, 0x5678);
  EXPECT_EQ(m.FindPci(0, 31, 5), &spi);
  m.AttachPci(0, 31, 5, &other);
  EXPECT_EQ(m.FindPci(0, 31, 5), &other);
  EXPECT_EQ(m.MmioRead(At(0, 31, 5, 0), 2), 0x1234u);
  // A null pointer empties the slot, after which reads return ones as for a function that was
  // never attached.
  m.AttachPci(0, 31, 5, nullptr);
  EXPECT_EQ(m.FindPci(0, 31, 5), nullptr);
  EXPECT_EQ(m.FindPci(0, 31, 4), &smbus);
  EXPECT_EQ(m.MmioRead(At(0, 31, 5, 0), 2), 0xFFFFu);
  // Device numbers end at 31. Shifted by 15, a 32 would become bit 20 and alias device 0 of the
  // next bus.
  EXPECT_THROW(m.AttachPci(0, 32, 0, &other), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// CMOS / RTC

using CmosTest = MachineTest;

TEST_F(CmosTest, IndexPortSelectsRegisterAndKeepsTheNmiBit) {
  struct Case {
    uint8_t index;     // byte written to port 0x70
    uint8_t value;     // byte written to port 0x71
    uint8_t reg;       // register it must land in
    uint8_t readback;  // what port 0x71 then reads
  };
  // The low seven bits choose the register, so 0x0E and 0x8E both reach 0x0E. Register 0x0D reads
  // with bit 7 set whatever was written: 0x05 comes back as 0x85.
  for (const Case& c : {Case{0x0E, 0x5A, 0x0E, 0x5A}, Case{0x8E, 0xA5, 0x0E, 0xA5}, Case{0x00, 0x59, 0x00, 0x59},
                        Case{0x7F, 0x01, 0x7F, 0x01}, Case{0xFF, 0x02, 0x7F, 0x02}, Case{0x0C, 0x70, 0x0C, 0x70},
                        Case{0x0D, 0x00, 0x0D, 0x80}, Case{0x8D, 0x05, 0x0D, 0x85}}) {
    SCOPED_TRACE(int(c.index));
    m.IoWrite(0x70, 1, c.index);
    m.IoWrite(0x71, 1, c.value);
    // Reads back the whole index byte, NMI bit included, not just the register number.
    EXPECT_EQ(m.IoRead(0x70, 1), c.index);
    EXPECT_EQ(m.IoRead(0x71, 1), c.readback);
    // The RAM keeps the byte as written; the extra bit of register 0x0D is added only on a port
    // read.
    EXPECT_EQ(m.cmos().ram[c.reg], c.value);
    // The same register through the other state of the NMI bit.
    m.IoWrite(0x70, 1, c.index ^ Cmos::kNmiDisable);
    EXPECT_EQ(m.IoRead(0x71, 1), c.readback);
  }
}

TEST_F(CmosTest, WideAccessAtTheIndexPortSplitsIntoByteLanes) {
  m.IoWrite(0x70, 2, 0x3C8E);  // index 0x8E, then 0x3C into register 0x0E
  // The low byte has to be handled first: the index must be in place before the high byte arrives
  // at the data port, or 0x3C would land in the previously selected register.
  EXPECT_EQ(m.cmos().index_port, 0x8E);
  EXPECT_EQ(m.cmos().ram[0x0E], 0x3C);
  EXPECT_EQ(m.IoRead(0x70, 2), 0x3C8Eu);
  // The upper two lanes are ports 0x72 and 0x73, which nothing claims, so each contributes 0xFF.
  EXPECT_EQ(m.IoRead(0x70, 4), 0xFFFF3C8Eu);
  EXPECT_EQ(m.IoRead(0x71, 2), 0xFF3Cu);  // port 0x72 is not the CMOS
}

TEST_F(CmosTest, ResetKeepsTheBatteryBackedRamAndClearsTheIndex) {
  // Selects register 0x12 with the top bit set, so the reset has both parts of the index to clear.
  m.IoWrite(0x70, 1, 0x92);
  m.IoWrite(0x71, 1, 0x44);
  m.cmos().Reset();
  EXPECT_EQ(m.IoRead(0x70, 1), 0x00u);
  EXPECT_EQ(m.cmos().ram[0x12], 0x44);
}

TEST_F(CmosTest, LoadSetsRegistersAndRefusesToRunPastTheEnd) {
  const uint8_t bytes[] = {0x11, 0x22, 0x33};
  // Three bytes from 0x7D fill the RAM exactly up to its last register, 0x7F.
  m.cmos().Load(bytes, 0x7D);
  m.IoWrite(0x70, 1, 0x7E);
  EXPECT_EQ(m.IoRead(0x71, 1), 0x22u);
  EXPECT_EQ(m.cmos().ram[0x7F], 0x33);
  const uint8_t more[] = {0xAA, 0xBB};
  EXPECT_THROW(m.cmos().Load(more, 0x7F), std::out_of_range);
  // The length is checked before anything is copied: 0xAA alone would have fitted at 0x7F, yet the
  // old byte remains.
  EXPECT_EQ(m.cmos().ram[0x7F], 0x33);
  // One byte more than the 128 registers.
  const std::vector<uint8_t> all(129, 0xEE);
  EXPECT_THROW(m.cmos().Load(all), std::out_of_range);
  EXPECT_EQ(m.cmos().ram[0], 0x00);
}

// ---------------------------------------------------------------------------
// POST-code port

using PostPortTest = MachineTest;

TEST_F(PostPortTest, RecordsEveryWriteWithItsWidthInOrder) {
  m.IoWrite(0x80, 1, 0x41);
  m.IoWrite(0x80, 2, 0x1234);
  // Only the low byte belongs to a one-byte write, so 0xFF is recorded.
  m.IoWrite(0x80, 1, 0x1FF);
  m.IoWrite(0x80, 2, 0xAB);
  const auto& codes = m.post().codes;
  ASSERT_EQ(codes.size(), 4u);
  // A 16-bit write is one entry with its width, not two byte entries, and 0xAB written as a word
  // stays distinguishable from a byte.
  const std::vector<std::pair<int, uint32_t>> expect = {{1, 0x41}, {2, 0x1234}, {1, 0xFF}, {2, 0x00AB}};
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i].width, expect[i].first) << i;
    EXPECT_EQ(codes[i].value, expect[i].second) << i;
  }
  m.post().Reset();
  EXPECT_TRUE(m.post().codes.empty());
}

TEST_F(PostPortTest, ReadReturnsTheLastByteWritten) {
  struct Write {
    uint8_t width;
    uint32_t value;
  };
  struct Case {
    std::vector<Write> writes;
    uint8_t read_width;
    uint32_t expect;
  };
  // With nothing written since the reset, the port reads 0xFF. After a word write it returns the
  // byte that fell on port 0x80 itself, so 0xBEEF reads as 0xEF.
  const std::vector<Case> cases = {
      {{}, 1, 0xFF},
      {{{1, 0x41}}, 1, 0x41},
      {{{1, 0x41}, {1, 0x07}}, 1, 0x07},
      {{{2, 0xBEEF}}, 1, 0xEF},
      {{{1, 0x41}}, 2, 0xFF41},  // port 0x81 is not the POST port
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    m.post().Reset();
    for (const Write& w : cases[i].writes) m.IoWrite(0x80, w.width, w.value);
    EXPECT_EQ(m.IoRead(0x80, cases[i].read_width), cases[i].expect);
  }
}

// ---------------------------------------------------------------------------
// Clock and time-stamp counter

using MachineClockTest = MachineTest;

TEST_F(MachineClockTest, TscIsStartPlusElapsedTimeAtItsFrequency) {
  struct Case {
    uint64_t hz, start, now_ps, expect;
  };
  // Expected is start + hz * now_ps / 10^12, rounded down and taken modulo 2^64. At 3 GHz, 334 ps
  // make 1.002 ticks and count as 1, while 333 ps count as 0. In the last case two ticks on top of
  // the highest value give 1.
  for (const Case& c : {
           Case{2400000000ULL, 0, 1000000000000ULL, 2400000000ULL},        // 1 s
           Case{2400000000ULL, 1000, 1000000ULL, 3400},                    // 1 us
           Case{3000000000ULL, 0, 333, 0},                                 // 0.999 tick
           Case{3000000000ULL, 0, 334, 1},                                 // 1.002 ticks
           Case{1500000000ULL, 7, 1234567, 7 + 1851},                      // 1851.85 ticks
           Case{4000000000ULL, 0, 1ULL << 63, 36893488147419103ULL},      // product needs 96 bits
           Case{5000000000ULL, 0, ~0ULL, 92233720368547758ULL},           // end of simulated time
           Case{1000000000ULL, ~0ULL, 2000, 1},                            // counter wraps
       }) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.now_ps << " ps");
    Trace t;
    // Each case needs a clock that starts at zero, so the fixture's machine is not used.
    Machine fresh(t);
    fresh.tsc_hz = c.hz;
    fresh.tsc_start = c.start;
    fresh.AdvancePs(c.now_ps);
    // The counter is sampled before the read's own cost is charged; otherwise the 333 ps case
    // could not give 0.
    EXPECT_EQ(fresh.ReadTsc(), c.expect);
  }
}

TEST_F(MachineClockTest, EveryAccessCostsItsTime) {
  // Four different costs, so charging the wrong kind of access shows up. Unclaimed ports and empty
  // PCI slots cost the same as answered ones.
  m.io_cost_ps = 1000000;
  m.mmio_cost_ps = 100000;
  m.tsc_cost_ps = 10000;
  m.pause_cost_ps = 7000;
  struct Case {
    const char* what;
    std::function<void()> op;
    uint64_t cost;
  };
  const std::vector<Case> cases = {
      {"in", [&] { m.IoRead(0x71, 1); }, 1000000},
      {"out unclaimed", [&] { m.IoWrite(0x1234, 4, 0); }, 1000000},
      {"mmio read", [&] { m.MmioRead(0xFED00000, 8); }, 100000},
      {"config write", [&] { m.MmioWrite(m.pcie_window_base, 4, 0); }, 100000},
      {"rdtsc", [&] { m.ReadTsc(); }, 10000},
      {"pause", [&] { m.Pause(); }, 7000},
      {"fence", [&] { m.Fence(); }, 0},
      {"cli", [&] { m.SetInterruptFlag(false); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Time keeps adding up over the cases, so each is judged by the difference.
    const uint64_t before = m.now_ps();
    c.op();
    EXPECT_EQ(m.now_ps() - before, c.cost);
  }
}

TEST_F(MachineClockTest, PollingSeesTheCounterAdvance) {
  m.tsc_hz = 2400000000ULL;
  // Its value excludes the cost of this very read, which therefore appears in the next one.
  const uint64_t t0 = m.ReadTsc();
  EXPECT_EQ(m.ReadTsc() - t0, 24u);  // one 10 ns read at 2.4 GHz
  for (int i = 0; i < 10; ++i) m.IoRead(0x61, 1);
  EXPECT_EQ(m.ReadTsc() - t0, 48u + 24000u);  // two reads and 10 us of port accesses
}

// ---------------------------------------------------------------------------
// Interrupt flag

using MachineInterruptTest = MachineTest;

TEST_F(MachineInterruptTest, FlagsRegisterCarriesTheInterruptFlag) {
  // 0x200 is the x86 interrupt flag, bit 9, and 0x002 is bit 1, which always reads as one.
  EXPECT_EQ(m.ReadFlags(), 0x202u);
  m.SetInterruptFlag(false);
  EXPECT_EQ(m.ReadFlags(), 0x002u);
  m.SetInterruptFlag(true);
  EXPECT_EQ(m.ReadFlags(), 0x202u);
  m.set_interrupts_enabled(false);
  EXPECT_EQ(m.ReadFlags(), 0x002u);
}

TEST_F(MachineInterruptTest, CliAndStiAreCountedTracedAndSeenByTheIoLog) {
  m.IoWrite(0x70, 1, 0x0E);
  m.SetInterruptFlag(false);
  m.IoRead(0x71, 1);
  // Repeated while the flag is already clear: the counters and the trace count executions, not
  // changes of state.
  m.SetInterruptFlag(false);
  m.SetInterruptFlag(true);
  m.IoWrite(0x80, 1, 0x41);
  EXPECT_EQ(m.cli_count, 2u);
  EXPECT_EQ(m.sti_count, 1u);
  EXPECT_EQ(trace.Count(TraceKind::Cpu, "cli"), 2u);
  EXPECT_EQ(trace.Count(TraceKind::Cpu, "sti"), 1u);
  std::vector<bool> flags;
  // Each log entry carries the flag as it was at the time of its access, which lets a test check
  // that an index/data pair ran with interrupts off.
  for (const IoAccess& a : m.io_log()) flags.push_back(a.interrupts_enabled);
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));

  m.ClearLogs();
  EXPECT_TRUE(m.io_log().empty());
  // ClearLogs resets both counters along with the access logs.
  EXPECT_EQ(m.cli_count + m.sti_count, 0u);
}

// ---------------------------------------------------------------------------
// Logs and trace

using MachineTraceTest = MachineTest;

TEST_F(MachineTraceTest, EveryAccessIsLoggedAndTracedAtItsTime) {
  m.IoWrite(0x70, 1, 0x8E);
  m.IoRead(0x1234, 2);
  // Wider than the access on purpose; the trace and the MMIO log must both show 0xffffffff.
  m.MmioWrite(0xFED00000, 4, 0x1FFFFFFFFULL);
  m.MmioRead(m.pcie_window_base, 2);
  m.SetInterruptFlag(false);
  m.ReadTsc();

  struct Line {
    TraceKind kind;
    std::string name, detail;
    uint64_t time_ps;
  };
  // Each line is stamped with the time at which the operation starts, before its cost is added: 1
  // us for a port access, 100 ns for an MMIO access. Clearing the interrupt flag costs nothing, so
  // the last two lines share 2.2 us.
  const std::vector<Line> expect = {
      {TraceKind::Io, "out8", "port=0x70 value=0x8e", 0},
      {TraceKind::Io, "in16", "port=0x1234 value=0xffff", 1000000},
      {TraceKind::Mmio, "write32", "address=0xfed00000 value=0xffffffff", 2000000},
      {TraceKind::Mmio, "read16", "address=0xe0000000 value=0xffff", 2100000},
      {TraceKind::Cpu, "cli", "", 2200000},
      {TraceKind::Cpu, "rdtsc", "value=0x14a0", 2200000},  // 2.2 us at 2.4 GHz: 5280 ticks
  };
  // Stops here on a missing or extra entry, since the loop indexes both lists together.
  ASSERT_EQ(trace.entries().size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    SCOPED_TRACE(i);
    const TraceEntry& e = trace.entries()[i];
    EXPECT_EQ(e.kind, expect[i].kind);
    EXPECT_EQ(e.name, expect[i].name);
    EXPECT_EQ(e.detail, expect[i].detail);
    EXPECT_EQ(e.time_ps, expect[i].time_ps);
  }

  // Port and memory accesses go to separate logs, each in its own order, whereas the trace
  // interleaves them.
  ASSERT_EQ(m.io_log().size(), 2u);
  EXPECT_TRUE(m.io_log()[0].write);
  EXPECT_EQ(m.io_log()[0].port, 0x70);
  EXPECT_EQ(m.io_log()[1].width, 2);
  ASSERT_EQ(m.mmio_log().size(), 2u);
  EXPECT_EQ(m.mmio_log()[0].value, 0xFFFFFFFFu);
  EXPECT_FALSE(m.mmio_log()[1].write);
  EXPECT_EQ(m.mmio_log()[1].address, m.pcie_window_base);
}

TEST_F(MachineTraceTest, DisabledTraceStillLeavesTheAccessLogs) {
  // Turns off the trace entries only; the access logs and the devices' own records are kept
  // independently of it.
  trace.enabled = false;
  m.IoWrite(0x80, 1, 0x41);
  m.MmioRead(0xFED00000, 4);
  m.SetInterruptFlag(false);
  EXPECT_TRUE(trace.entries().empty());
  EXPECT_EQ(m.io_log().size(), 1u);
  EXPECT_EQ(m.mmio_log().size(), 1u);
  EXPECT_EQ(m.post().codes.size(), 1u);
}

}  // namespace
}  // namespace sim
