// CMOS and indexed-port services of the installed protocol, checked against
// what the port model saw: every access, its order, and the interrupt flag at
// the moment of each access.
#include <functional>
#include <vector>

#include "DriverBoot.h"

using namespace sim;
using testing_support::DriverBoot;

namespace {

// A started board whose CMOS register r holds 0x40 + r, with the port log
// and the cli/sti counts cleared after the boot.
struct CmosBoard {
  explicit CmosBoard(bool interrupts = true) {
    std::vector<uint8_t> cmos(128);
    for (size_t r = 0; r < cmos.size(); ++r) cmos[r] = uint8_t(0x40 + r);
    board.cmos = cmos;
    board.interrupts_enabled = interrupts;
    boot = std::make_unique<DriverBoot>(board);
    EXPECT_EQ(boot->Start(), EFI_SUCCESS);
    ps = boot->services;
    machine().ClearLogs();
  }
  Machine& machine() { return boot->boot.machine(); }
  Cmos& cmos() { return machine().cmos(); }
  const std::vector<IoAccess>& log() { return machine().io_log(); }

  Board board;
  std::unique_ptr<DriverBoot> boot;
  PLATFORM_SERVICES_PROTOCOL* ps = nullptr;
};

struct Access {
  bool write;
  uint16_t port;
  uint32_t value;  // for reads: the value the model answered
  bool operator==(const Access&) const = default;
};

std::vector<Access> Accesses(const std::vector<IoAccess>& log) {
  std::vector<Access> out;
  for (const auto& a : log) out.push_back({a.write, a.port, a.value});
  return out;
}

std::string Show(const std::vector<Access>& accesses) {
  std::string s;
  char b[32];
  for (const auto& a : accesses) {
    std::snprintf(b, sizeof b, "%s%02x=%02x ", a.write ? "out " : "in ", a.port, a.value);
    s += b;
  }
  return s;
}

constexpr bool R = false;
constexpr bool W = true;

}  // namespace

TEST(CmosServices, RegisterSelectionKeepsTheNmiBitAndOrsTheWholeIndex) {
  struct Case {
    uint8_t index_port_before;  // what port 0x70 holds before the call
    uint8_t index;
    uint8_t written;            // what the selection writes to port 0x70
  } cases[] = {
      {0x80, 0x0E, 0x8E},  // NMI disabled: stays disabled
      {0x00, 0x0E, 0x0E},  // NMI enabled: stays enabled
      {0x00, 0x8E, 0x8E},  // an index with bit 7 sets the NMI bit
      {0x80, 0x8E, 0x8E},
      {0x7F, 0x0E, 0x0E},  // the old register number is not kept
  };
  for (const auto& c : cases) {
    CmosBoard b;
    b.cmos().index_port = c.index_port_before;
    const uint8_t value = b.ps->CmosRead8(b.ps, c.index);
    EXPECT_EQ(value, 0x40 + (c.index & 0x7F)) << std::hex << int(c.index);
    std::vector<Access> expect = {{R, 0x70, c.index_port_before}, {W, 0x70, c.written}, {R, 0x71, value}};
    EXPECT_EQ(Accesses(b.log()), expect) << Show(Accesses(b.log()));
    EXPECT_EQ(b.cmos().index_port, c.written);
  }
}

TEST(CmosServices, WriteSelectsThenWritesTheDataPort) {
  CmosBoard b;
  b.cmos().index_port = 0x80;
  b.ps->CmosWrite8(b.ps, 0x21, 0x5A);
  std::vector<Access> expect = {{R, 0x70, 0x80}, {W, 0x70, 0xA1}, {W, 0x71, 0x5A}};
  EXPECT_EQ(Accesses(b.log()), expect) << Show(Accesses(b.log()));
  EXPECT_EQ(b.cmos().ram[0x21], 0x5A);
}

TEST(CmosServices, SixteenBitServicesAreTwoByteAccessesInTheirOrder) {
  {
    CmosBoard b;
    EXPECT_EQ(b.ps->CmosRead16(b.ps, 0x10), 0x5150) << "register 0x11 high, 0x10 low";
    std::vector<Access> expect = {{R, 0x70, 0x00}, {W, 0x70, 0x11}, {R, 0x71, 0x51},
                                  {R, 0x70, 0x11}, {W, 0x70, 0x10}, {R, 0x71, 0x50}};
    EXPECT_EQ(Accesses(b.log()), expect) << Show(Accesses(b.log()));
  }
  {
    CmosBoard b;
    b.ps->CmosWrite16(b.ps, 0x10, 0xABCD);
    std::vector<Access> expect = {{R, 0x70, 0x00}, {W, 0x70, 0x10}, {W, 0x71, 0xCD},
                                  {R, 0x70, 0x10}, {W, 0x70, 0x11}, {W, 0x71, 0xAB}};
    EXPECT_EQ(Accesses(b.log()), expect) << Show(Accesses(b.log()));
    EXPECT_EQ(b.cmos().ram[0x10], 0xCD);
    EXPECT_EQ(b.cmos().ram[0x11], 0xAB);
  }
}

TEST(CmosServices, IndexPlusOneWrapsInEightBits) {
  {
    CmosBoard b;
    // 0xFF + 1 selects 0x00; index 0xFF itself is register 0x7F with the NMI bit.
    EXPECT_EQ(b.ps->CmosRead16(b.ps, 0xFF), (0x40 << 8) | (0x40 + 0x7F));
    std::vector<Access> expect = {{R, 0x70, 0x00}, {W, 0x70, 0x00}, {R, 0x71, 0x40},
                                  {R, 0x70, 0x00}, {W, 0x70, 0xFF}, {R, 0x71, 0xBF}};
    EXPECT_EQ(Accesses(b.log()), expect) << Show(Accesses(b.log()));
  }
  {
    CmosBoard b;
    b.ps->CmosWrite16(b.ps, 0xFF, 0x1234);
    // The first byte's selection set the NMI bit, and the second keeps it.
    std::vector<Access> expect = {{R, 0x70, 0x00}, {W, 0x70, 0xFF}, {W, 0x71, 0x34},
                                  {R, 0x70, 0xFF}, {W, 0x70, 0x80}, {W, 0x71, 0x12}};
    EXPECT_EQ(Accesses(b.log()), expect) << Show(Accesses(b.log()));
    EXPECT_EQ(b.cmos().ram[0x7F], 0x34);
    EXPECT_EQ(b.cmos().ram[0x00], 0x12);
  }
}

TEST(IndexedIoServices, WriteTheIndexThenAccessTheDataPortWithoutReadingTheIndexPort) {
  {
    CmosBoard b;
    b.ps->IndexedIoWrite8(b.ps, 0x72, 0x73, 0x40, 0x55);
    std::vector<Access> expect = {{W, 0x72, 0x40}, {W, 0x73, 0x55}};
    EXPECT_EQ(Accesses(b.log()), expect) << Show(Accesses(b.log()));
  }
  {
    // Over the CMOS pair: the index goes out as given, with no NMI bit kept.
    CmosBoard b;
    b.cmos().index_port = 0x80;
    EXPECT_EQ(b.ps->IndexedIoRead8(b.ps, 0x70, 0x71, 0x05), 0x45);
    std::vector<Access> expect = {{W, 0x70, 0x05}, {R, 0x71, 0x45}};
    EXPECT_EQ(Accesses(b.log()), expect) << Show(Accesses(b.log()));
  }
}

TEST(CmosServices, EveryAccessRunsWithInterruptsOffAndTheFlagComesBackAsItWas) {
  struct Service {
    const char* name;
    std::function<void(PLATFORM_SERVICES_PROTOCOL*)> call;
    unsigned guarded_accesses;  // byte accesses, each with its own cli
  } services[] = {
      {"CmosRead8", [](auto* ps) { ps->CmosRead8(ps, 0x10); }, 1},
      {"CmosWrite8", [](auto* ps) { ps->CmosWrite8(ps, 0x10, 1); }, 1},
      {"CmosRead16", [](auto* ps) { ps->CmosRead16(ps, 0x10); }, 2},
      {"CmosWrite16", [](auto* ps) { ps->CmosWrite16(ps, 0x10, 0x0102); }, 2},
      {"IndexedIoRead8", [](auto* ps) { ps->IndexedIoRead8(ps, 0x70, 0x71, 0x10); }, 1},
      {"IndexedIoWrite8", [](auto* ps) { ps->IndexedIoWrite8(ps, 0x72, 0x73, 0x10, 1); }, 1},
  };
  for (bool enabled : {true, false}) {
    for (const auto& s : services) {
      CmosBoard b(enabled);
      s.call(b.ps);
      ASSERT_FALSE(b.log().empty()) << s.name;
      for (const auto& a : b.log()) EXPECT_FALSE(a.interrupts_enabled) << s.name << " port " << a.port;
      EXPECT_EQ(b.machine().interrupts_enabled(), enabled) << s.name;
      EXPECT_EQ(b.machine().cli_count, s.guarded_accesses) << s.name;
      // Enabled again after each byte, so between the two bytes of a 16-bit access too.
      EXPECT_EQ(b.machine().sti_count, enabled ? s.guarded_accesses : 0u) << s.name << (enabled ? " on" : " off");
    }
  }
}
