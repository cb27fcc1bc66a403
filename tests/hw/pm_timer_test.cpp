// The ACPI power-management timer model and the SMBus function's base
// register.
#include <gtest/gtest.h>

#include "sim/hw/PmTimer.h"
#include "sim/hw/Smbus.h"

using namespace sim;

namespace {

// Reads a timer port and a PCI configuration register through the simulated machine and compares
// them with values worked out in the tests. The fixture attaches a timer to a machine; a test
// reads the port, moves simulated time forward and reads again. Trace, machine and timer are
// declared in that order because the machine is constructed from the trace and the timer from the
// machine. The register test needs no clock: it supplies values by write or at construction and
// checks which bits survive.
struct TimerFixture {
  explicit TimerFixture(PmTimerSpec desc) : timer(m, desc) {}
  Trace trace;
  Machine m{trace};
  PmTimer timer;
};

}  // namespace

TEST(PmTimer, CountsAtThreePointFiveSevenNineFiveFourFiveMegahertz) {
  struct Case {
    unsigned width;
    uint32_t start;
    uint64_t after_ps;
  } cases[] = {
      {24, 0, 1000000000000ULL},         // one second
      {24, 0x123456, 1000000000ULL},     // one millisecond
      {32, 0x80000000, 280000ULL},       // one tick
      {32, 0, 7 * 1000000000000ULL},     // seven seconds
      {24, 0x00FFFF00, 1000000000ULL},   // wraps within the millisecond
      {32, 0xFFFFFF00, 1000000000ULL},
  };
  for (const auto& c : cases) {
    PmTimerSpec s;
    s.width = c.width;
    s.start = c.start;
    TimerFixture f(s);
    f.m.io_cost_ps = 0;  // reads that cost no time, so each shows the count at one instant
    const uint64_t mask = c.width == 32 ? 0xFFFFFFFFULL : 0xFFFFFFULL;
    EXPECT_EQ(f.m.IoRead(0x1808, 4), c.start & mask);
    f.m.AdvancePs(c.after_ps);
    // The product needs 128 bits: seven seconds in picoseconds times 3579545 is about 2.5e19, past
    // the 64-bit limit of about 1.8e19. The division truncates, so 280000 ps, or 1.002 periods, is
    // one tick. A millisecond is 3579 ticks, which takes 0x00FFFF00 round to 0x000CFB.
    const auto ticks = uint64_t((unsigned __int128)c.after_ps * PmTimer::kFrequencyHz / 1000000000000ULL);
    EXPECT_EQ(f.m.IoRead(0x1808, 4), (c.start + ticks) & mask) << c.width << " " << std::hex << c.start;
    if (c.width == 24) EXPECT_EQ(f.m.IoRead(0x1808, 4) >> 24, 0u) << "the top byte of a 24-bit timer reads 0";
  }
}

TEST(PmTimer, NarrowReadsTakeTheirByteLanesAndWritesAreIgnored) {
  PmTimerSpec s;
  s.width = 32;
  s.start = 0x11223344;
  s.frequency_hz = 0;  // stopped, so every read sees the same count
  TimerFixture f(s);
  EXPECT_EQ(f.m.IoRead(0x1808, 1), 0x44u);
  EXPECT_EQ(f.m.IoRead(0x1809, 1), 0x33u);
  EXPECT_EQ(f.m.IoRead(0x180A, 2), 0x1122u);
  f.m.IoWrite(0x1808, 4, 0);
  EXPECT_EQ(f.m.IoRead(0x1808, 4), 0x11223344u);
  f.m.AdvanceUs(5000);
  EXPECT_EQ(f.m.IoRead(0x1808, 4), 0x11223344u) << "a timer of frequency 0 never advances";
}

TEST(PmTimer, SitsAtTheBasePlusEightAndRefusesOtherWidths) {
  PmTimerSpec s;
  s.io_base = 0x400;
  s.start = 0x42;
  s.frequency_hz = 0;
  TimerFixture f(s);
  EXPECT_EQ(f.m.IoRead(0x408, 4), 0x42u);
  EXPECT_EQ(f.m.IoRead(0x1808, 4), 0xFFFFFFFFu) << "nothing at the default base";
  Trace t;
  Machine m(t);
  PmTimerSpec bad;
  bad.width = 16;
  EXPECT_THROW(PmTimer(m, bad), std::invalid_argument);
}

TEST(SmbusFunction, BaseRegisterKeepsTheIoBaseBitsAndTheIoIndicator) {
  Trace t;
  Machine m(t);
  SmbusSpec s;
  s.base_register = 0x0000EFA1;
  SmbusFunction fn(m, s);
  // Configuration address of bus 0, device 31, function 4, register 0x20: a device spans 32 KiB of
  // the window and a function 4 KiB.
  const uint64_t reg = 0xE0000000ULL + (31ULL << 15) + (4ULL << 12) + 0x20;
  EXPECT_EQ(m.MmioRead(reg, 4), 0x0000EFA1u);
  EXPECT_EQ(m.MmioRead(0xE0000000ULL + (31ULL << 15) + (4ULL << 12), 2), SmbusFunction::kIntelVendorId);
  // Bits 15:5 are kept and bit 0 reads 1. For 0x1234567F the upper half is lost, 0x567F & 0xFFE0
  // leaves 0x5660, and the indicator makes it 0x5661.
  struct Case {
    uint32_t written;
    uint32_t read;
  } cases[] = {{0xFFFFFFFF, 0x0000FFE1}, {0, 0x00000001}, {0x0000F040, 0x0000F041}, {0x1234567F, 0x00005661}};
  for (const auto& c : cases) {
    m.MmioWrite(reg, 4, c.written);
    EXPECT_EQ(m.MmioRead(reg, 4), c.read) << std::hex << c.written;
  }
  // The board's value passes through the same wiring: an unprogrammed
  // controller reads the I/O indicator alone.
  for (const auto& c : cases) {
    Trace t2;
    Machine m2(t2);
    SmbusSpec as_left;
    as_left.base_register = c.written;
    SmbusFunction left(m2, as_left);
    EXPECT_EQ(m2.MmioRead(reg, 4), c.read) << "board value " << std::hex << c.written;
  }
}
