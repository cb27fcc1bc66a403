// Time-stamp calibration against the PM timer model (24- and 32-bit timers,
// wraps, a timer that never counts) and the SMBus base discovery.
#include <cmath>
#include <cstring>

#include "platform/TscFrequencyTable.h"
#include "tests/flash/FlashBoards.h"

using namespace sim;
using namespace testing_support;

namespace {

constexpr uint16_t kTimerPort = 0x1808;

Board MeasuringBoard(uint64_t tsc_hz, unsigned width, uint32_t start, uint64_t tsc_start = 0) {
  Board b;
  b.tsc_frequency_table = false;
  b.tsc_hz = tsc_hz;
  b.tsc_start = tsc_start;
  b.pm_timer.width = width;
  b.pm_timer.start = start;
  return testing_support::WithPlatformTokens(b);
}

const uint64_t* InstalledTable(Firmware& fw) {
  for (const auto& t : fw.ConfigTables())
    if (GuidsEqual(&t.VendorGuid, &gTscFrequencyTableGuid)) return static_cast<const uint64_t*>(t.VendorTable);
  return nullptr;
}

size_t TableInstalls(const Trace& t) {
  size_t n = 0;
  for (const auto* e : t.Find(TraceKind::Call, "InstallConfigurationTable"))
    n += e->detail.find(FormatGuid(gTscFrequencyTableGuid)) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<uint32_t> TimerReads(Machine& m) {
  std::vector<uint32_t> v;
  for (const auto& a : m.io_log())
    if (!a.write && a.port == kTimerPort) v.push_back(a.value);
  return v;
}

// Error of a measurement relative to the truth, in parts per million.
double ErrorPpm(uint64_t measured, uint64_t truth) {
  return (double(measured) - double(truth)) / double(truth) * 1e6;
}

// What the method itself allows: it waits until the timer has moved 3580
// ticks (3579 to 3581 ticks of 3.579545 MHz, given where the start read falls
// within a tick) and counts that as one millisecond, and it sees the end only
// at the next poll. In ppm of the millisecond: from -153 to +407, plus one
// poll period (a port read, a pause and a time-stamp read).
struct Window {
  double low, high;
};
Window Allowed(const Machine& m) {
  const double tick_ppm = 1e6 / 3579.545;  // one tick of the millisecond
  const double poll_ppm = double(m.io_cost_ps + m.pause_cost_ps + m.tsc_cost_ps) / 1e3;
  return {(3579 / 3579.545 - 1) * 1e6 - 1, (3581 / 3579.545 - 1) * 1e6 + poll_ppm + tick_ppm / 100};
}

}  // namespace

TEST(TscFrequency, PublishedTableIsTakenWithoutMeasuring) {
  Board b;
  b.tsc_frequency_table = true;
  b.tsc_frequency_table_value = 1234567890;
  DiagBoot d(b);
  ASSERT_EQ(d.status, EFI_SUCCESS);
  EXPECT_EQ(d.diag->GetTscFrequency(), 1234567890u);
  EXPECT_TRUE(TimerReads(d.boot.machine()).empty()) << "the timer is not read";
  EXPECT_EQ(TableInstalls(d.boot.trace()), 0u) << "no second table";
  ASSERT_NE(InstalledTable(d.fw()), nullptr);
  EXPECT_EQ(*InstalledTable(d.fw()), 1234567890u);
}

TEST(TscFrequency, MeasuredAgainstTheTimerWithinATightTolerance) {
  struct Case {
    const char* what;
    const char* image;
    uint64_t tsc_hz;
    unsigned width;
    uint32_t start;
    uint64_t tsc_start;
    uint64_t io_cost_ps;  // a port read
  };
  const Case cases[] = {
      {"24-bit timer from 0", PSD_DIAG_DRIVER_IMAGE, 2400000000ULL, 24, 0, 0, 1000000},
      {"24-bit timer wrapping", PSD_DIAG_DRIVER_IMAGE, 2400000000ULL, 24, 0x00FFFF00, 0, 1000000},
      {"24-bit timer, slow counter", PSD_DIAG_DRIVER_IMAGE, 1000000000ULL, 24, 0x00ABCDEF, 0, 1000000},
      {"24-bit timer, fast counter", PSD_DIAG_DRIVER_IMAGE, 5200000000ULL, 24, 0x00FFFFFF, 0, 1000000},
      {"24-bit timer, fast port", PSD_DIAG_DRIVER_IMAGE, 2400000000ULL, 24, 0x00FFFF00, 0, 100000},
      {"24-bit timer, uneven port", PSD_DIAG_DRIVER_IMAGE, 2900000000ULL, 24, 0x00FFF777, 0, 730123},
      {"time-stamp counter wrapping", PSD_DIAG_DRIVER_IMAGE, 3000000000ULL, 24, 0x1234, ~0ULL - 1000000, 1000000},
      {"32-bit timer from 0", PSD_DRIVER_DIAG_PM_TIMER_32, 2400000000ULL, 32, 0, 0, 1000000},
      {"32-bit timer wrapping", PSD_DRIVER_DIAG_PM_TIMER_32, 3700000000ULL, 32, 0xFFFFFF00, 0, 1000000},
      {"32-bit timer wrapping, fast port", PSD_DRIVER_DIAG_PM_TIMER_32, 3700000000ULL, 32, 0xFFFFFA00, 0, 150000},
      {"32-bit timer above 24 bits", PSD_DRIVER_DIAG_PM_TIMER_32, 2100000000ULL, 32, 0x80FFFF00, 0, 1000000},
      {"32-bit timer read by a 24-bit build", PSD_DIAG_DRIVER_IMAGE, 2400000000ULL, 32, 0x00FFFF00, 0, 1000000},
  };
  double worst = 0;
  for (const auto& c : cases) {
    DriverBoot d(MeasuringBoard(c.tsc_hz, c.width, c.start, c.tsc_start), c.image);
    d.boot.machine().io_cost_ps = c.io_cost_ps;
    ASSERT_EQ(d.Start(), EFI_SUCCESS) << c.what;
    const uint64_t measured = d.diag->GetTscFrequency();
    const double ppm = ErrorPpm(measured, c.tsc_hz);
    const Window allowed = Allowed(d.boot.machine());
    worst = std::max(worst, std::fabs(ppm));
    EXPECT_GE(ppm, allowed.low) << c.what << ": measured " << measured;
    EXPECT_LE(ppm, allowed.high) << c.what << ": measured " << measured;
    EXPECT_LT(std::fabs(ppm), 1500.0) << c.what;
    const uint64_t* table = InstalledTable(d.fw());
    ASSERT_NE(table, nullptr) << c.what;
    EXPECT_EQ(*table, measured) << c.what;
    EXPECT_EQ(TableInstalls(d.boot.trace()), 1u) << c.what;
    EXPECT_TRUE(d.fw().pool().Owns(table)) << c.what << ": the table is pool memory";
    RecordProperty(std::string("error_ppm ") + c.what, std::to_string(ppm));
  }
  RecordProperty("worst_error_ppm", std::to_string(worst));
}

TEST(TscFrequency, LoopEndsAtTheFirstReadMoreThan3579TicksPastTheStart) {
  struct Case {
    const char* image;
    unsigned width;
    uint32_t start;
  } cases[] = {{PSD_DIAG_DRIVER_IMAGE, 24, 0x00FFFF00},
               {PSD_DIAG_DRIVER_IMAGE, 24, 0x00FFF300},
               {PSD_DRIVER_DIAG_PM_TIMER_32, 32, 0xFFFFFF00},
               {PSD_DRIVER_DIAG_PM_TIMER_32, 32, 0x00000010}};
  for (const auto& c : cases) {
    DiagBoot d(MeasuringBoard(2400000000ULL, c.width, c.start), c.image);
    const auto reads = TimerReads(d.boot.machine());
    ASSERT_GE(reads.size(), 3u);
    const uint64_t mask = c.width == 32 ? 0xFFFFFFFFULL : 0xFFFFFFULL;
    EXPECT_EQ(reads.front(), c.start);
    auto moved = [&](uint32_t v) { return (uint64_t(v) - c.start) & mask; };
    EXPECT_GE(moved(reads.back()), 3580u) << std::hex << c.start;
    EXPECT_LE(moved(reads[reads.size() - 2]), 3579u) << std::hex << c.start;
    if (uint64_t(c.start) + 3580 > mask) EXPECT_LT(reads.back(), c.start) << "the timer wrapped";
    // Polls pause between reads.
    EXPECT_EQ(d.boot.trace().Count(TraceKind::Cpu, "pause"), reads.size() - 2);
  }
  // The example value: from 0x00FFFF00 the loop ends once the 24-bit timer
  // reads 0x000CFC, 3580 ticks later.
  Board b = MeasuringBoard(2400000000ULL, 24, 0x00FFFF00);
  DiagBoot d(b);
  EXPECT_GE(TimerReads(d.boot.machine()).back(), 0x000CFCu);
}

TEST(TscFrequency, TimerThatNeverCountsEndsTheWaitAndPublishesNothing) {
  struct Case {
    const char* what;
    bool present;
    unsigned width;
    uint64_t frequency;
    uint32_t start;
  } cases[] = {
      {"no timer: the port reads all ones", false, 24, 0, 0},
      {"a timer stopped at a value", true, 24, 0, 0x00123456},
      {"a stopped 32-bit timer", true, 32, 0, 0xFFFFFFF0},
  };
  for (const auto& c : cases) {
    Board b = MeasuringBoard(2400000000ULL, c.width, c.start);
    b.pm_timer.present = c.present;
    b.pm_timer.frequency_hz = c.frequency;
    // Hundreds of thousands of polls: the trace stays off.
    Boot boot(b, BootOptions{PSD_DIAG_DRIVER_IMAGE, false});
    ASSERT_EQ(boot.Start(), EFI_SUCCESS) << c.what;
    auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
    ASSERT_NE(diag, nullptr);
    EXPECT_EQ(diag->GetTscFrequency(), 0u) << c.what;
    EXPECT_EQ(InstalledTable(boot.firmware()), nullptr) << c.what;
    // The wait is bounded far beyond a millisecond, and well below a second.
    const double waited_ms = double(boot.machine().now_ps()) / 1e9;
    EXPECT_GT(waited_ms, 50.0) << c.what;
    EXPECT_LT(waited_ms, 1000.0) << c.what;
    RecordProperty(std::string("wait_ms_") + (c.present ? "stopped" : "absent"), std::to_string(waited_ms));
    EXPECT_TRUE(boot.Locate(gPlatformServicesProtocolGuid) != nullptr) << c.what << ": the driver came up";
  }
}

TEST(TscFrequency, TwentyFourBitTimerWithAThirtyTwoBitBuildAfterAWrap) {
  // The build expects 32 bits: once a 24-bit timer wraps the difference never
  // reaches bit 31, so the bound ends the wait instead of a hang.
  Board b = MeasuringBoard(2400000000ULL, 24, 0x00FFFF00);
  Boot boot(b, BootOptions{PSD_DRIVER_DIAG_PM_TIMER_32, false});
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->GetTscFrequency(), 0u);
  EXPECT_EQ(InstalledTable(boot.firmware()), nullptr);
}

TEST(TscFrequency, MeasuredValueIsKeptWhenTheTableCannotBeAllocated) {
  Board b = MeasuringBoard(2400000000ULL, 24, 0);
  b.pool_faults.fail_size = sizeof(uint64_t);
  DiagBoot d(b);
  ASSERT_EQ(d.status, EFI_SUCCESS);
  const double ppm = ErrorPpm(d.diag->GetTscFrequency(), 2400000000ULL);
  EXPECT_GE(ppm, Allowed(d.boot.machine()).low);
  EXPECT_LE(ppm, Allowed(d.boot.machine()).high);
  EXPECT_EQ(InstalledTable(d.fw()), nullptr);
  EXPECT_EQ(TableInstalls(d.boot.trace()), 0u);
}

// ---------------------------------------------------------------------------
// SMBus base

TEST(SmbusBase, TakesTheIoBaseOfTheBaseRegister) {
  // `written` is what the firmware put in register 0x20; the function keeps
  // bits 15:5 and reads bit 0 as 1, so only an absent function reads all ones.
  struct Case {
    const char* what;
    bool present;
    uint32_t written;
    uint32_t reads;
    uint16_t expected;
  } cases[] = {
      {"programmed", true, 0x0000EFA1, 0x0000EFA1, 0xEFA0},
      {"programmed, other bits set", true, 0x0000F05F, 0x0000F041, 0xF040},
      {"upper half ignored", true, 0xABCD0401, 0x00000401, 0x0400},
      {"not programmed: only the I/O indicator", true, 0x00000000, 0x00000001, 0},
      {"all ones written", true, 0xFFFFFFFF, 0x0000FFE1, 0xFFE0},
      {"low half zero", true, 0xFFFF0000, 0x00000001, 0},
      {"no controller: all ones", false, 0, 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    Board b;
    b.smbus.present = c.present;
    b.smbus.base_register = c.written;
    DiagBoot d(b);
    EXPECT_EQ(d.diag->GetSmbusIoBase(), c.expected) << c.what;
    std::vector<uint64_t> reads;
    for (const auto& a : d.boot.machine().mmio_log())
      if (!a.write && a.address == 0xE00FC020 && a.width == 4) reads.push_back(a.value);
    EXPECT_EQ(reads, std::vector<uint64_t>{c.reads}) << c.what << ": one 32-bit read of 0:31:4 register 0x20";
  }
}
