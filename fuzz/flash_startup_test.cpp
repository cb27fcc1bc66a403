// The flash start-up harness against fresh boots: for each board, what the
// driver's SPI flash support and flash-part search end with, the accesses to
// the SPI controller (its registers and its PCI function), the SPI driver's
// calls and the configuration values set must be the same whether the board
// is booted anew or the start-up reruns on the harness's machine
// reconfigured for it, in any order of boards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FlashStartup.h"
#include "fuzz/Harness.h"
#include "platform/Protocols.h"
#include "sim/Chipset.h"
#include "sim/hw/FlashImage.h"
#include "tests/PlatformTokens.h"

namespace {

struct Case {
  const char* name;
  sim::Board board;
};

sim::Board FlashBoard() {
  sim::Board b;
  fuzz::AddFlashPartPlatformValues(b);
  b.flash_parts = {fuzz::GenericSpiPart()};
  return b;
}

std::vector<Case> Cases() {
  std::vector<Case> out;
  out.push_back({"default", FlashBoard()});
  {
    // An 8 MiB flash given as its descriptor, erased after it; the block
    // elsewhere, with read-only control bits set.
    sim::Board b = FlashBoard();
    sim::FlashLayoutSpec layout;
    layout.density = {0x4, 0xF};
    layout.regions = {{0, sim::FlashRegionWord(0, 0xFFF)}, {1, sim::FlashRegionWord(0x200000, 0x7FFFFF)}};
    b.spi.image = sim::BuildFlashDescriptor(layout);
    b.spi.image_size = 8u << 20;
    b.spi.bar = 0xFED00000;
    b.spi.descriptor_control_fixed = 0xFFFF0000;
    b.spi_parts = {sim::SpiChipPart("W25Q64JV")};
    out.push_back({"8mib-descriptor-elsewhere", b});
  }
  {
    sim::Board b = FlashBoard();
    b.spi.bar = 0;
    out.push_back({"bar-unassigned", b});
  }
  {
    // Two components, two parts, and a first 64 KiB that is not erased.
    sim::Board b = FlashBoard();
    b.spi.layout.components = 2;
    b.spi.layout.density = {0x4, 0x4};
    b.spi.layout.regions = {{0, sim::FlashRegionWord(0, 0xFFF)}, {1, sim::FlashRegionWord(0x800000, 0xFFFFFF)}};
    b.spi.image = sim::BuildFlashDescriptor(b.spi.layout);
    b.spi.image.resize(64 * 1024, 0x5A);
    b.spi.image_size = 16u << 20;
    b.spi_parts = {sim::SpiChipPart("W25Q64JV"), sim::SpiChipPart("MX25L6436E")};
    out.push_back({"two-components", b});
  }
  {
    // Only the signature and the maps: the sections they point at are
    // erased, where the board before wrote a descriptor.
    sim::Board b = FlashBoard();
    b.spi.image = sim::BuildFlashDescriptor(b.spi.layout);
    b.spi.image.resize(0x20);
    b.spi.image_size = 1u << 20;
    out.push_back({"maps-only", b});
  }
  for (const uint8_t fill : {0xA5, 0xFF}) {
    // The BIOS region from 4 KiB on, its first block written, then erased:
    // the window stays where it is and must show the new bytes.
    sim::Board b = FlashBoard();
    b.spi.layout.regions = {{0, sim::FlashRegionWord(0, 0xFFF)}, {1, sim::FlashRegionWord(0x1000, 0xFFFFFF)}};
    b.spi.image = sim::BuildFlashDescriptor(b.spi.layout);
    b.spi.image.resize(0x2000, fill);
    b.spi.image_size = 16u << 20;
    out.push_back({fill == 0xFF ? "bios-block-erased" : "bios-block-written", b});
  }
  {
    // A described part whose identifier the part answers.
    sim::Board b = FlashBoard();
    sim::SpiTypeDataFields fields;
    fields.part_bytes[1] = 0x20;
    b.flash_parts.insert(b.flash_parts.begin(),
                         {0x20000002, sim::FlashPartDescriptionBytes(3, 0x1840EF, 0, 16, 4096), sim::SpiTypeData(fields),
                          sim::FlashPartName("described"), sim::FlashPartName("SPI")});
    b.selected_flash_part = 0x20000002;
    out.push_back({"described-part", b});
  }
  {
    // The generic part sized from a part's own SFDP bytes, and no JEDEC answer.
    sim::Board b = FlashBoard();
    sim::SpiPartSpec part;
    part.size = 32u << 20;
    part.sfdp_source = sim::SfdpSource::Bytes;
    part.sfdp = sim::GenerateSfdp(32u << 20, 0x21);
    b.spi_parts = {part};
    b.selected_flash_part = sim::kGenericSpiPartToken;
    out.push_back({"generic-sfdp-bytes", b});
  }
  {
    // A description of the wrong type with oversized values, and a part without SFDP.
    sim::Board b = FlashBoard();
    b.flash_parts.insert(b.flash_parts.begin(), {0x20000003, sim::Bytes(200, 0x07), sim::Bytes(700, 0x11),
                                                 sim::Bytes(120, 'N'), sim::Bytes(3, 'M')});
    b.spi_parts = {sim::SpiChipPart("MX25L12805D")};
    out.push_back({"odd-description-no-sfdp", b});
  }
  return out;
}

std::string Hex(const void* data, size_t size) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(data)[i]);
    out += b;
  }
  return out;
}

// A pointer as an offset in the image, or whether it is set at all. (By
// value: some of them are members of packed records.)
template <typename T>
T* Relative(T* p, uint64_t image_base, uint64_t image_size) {
  const uint64_t a = reinterpret_cast<uint64_t>(p);
  const uint64_t v = a >= image_base && a < image_base + image_size ? a - image_base : a != 0 ? ~0ULL : 0;
  return reinterpret_cast<T*>(v);
}

struct Observed {
  std::string spi, part;
  std::vector<std::string> accesses, calls, sets;
  std::string window;  // where the BIOS region shows in memory, and a digest of its bytes
  std::vector<std::string> gcd;  // the memory-space map
};

Observed Observe(sim::Boot& boot, uint32_t bar, SPI_FLASH_STATE spi, FLASH_PART_STATE part,
                 const std::vector<sim::GcdRegion>& gcd) {
  Observed o;
  for (const sim::GcdRegion& g : gcd) {
    char b[128];
    std::snprintf(b, sizeof b, "0x%llx+0x%llx type %d capabilities 0x%llx attributes 0x%llx",
                  (unsigned long long)g.base, (unsigned long long)g.length, int(g.type),
                  (unsigned long long)g.capabilities, (unsigned long long)g.attributes);
    o.gcd.push_back(b);
  }
  const uint64_t base = boot.image_base(), size = boot.image_size();
  spi.SpiAccess = Relative(spi.SpiAccess, base, size);
  spi.SmmSpiCompanion = Relative(spi.SmmSpiCompanion, base, size);
  spi.SpiExitBootServicesEvent = Relative(spi.SpiExitBootServicesEvent, base, size);
  spi.SpiFlashBaseVariable = Relative(spi.SpiFlashBaseVariable, base, size);
  spi.SpiBarVariable = Relative(spi.SpiBarVariable, base, size);
  spi.SpiAccessVariable = Relative(spi.SpiAccessVariable, base, size);
  part.Part.TypeData = Relative(part.Part.TypeData, base, size);
  part.Device.Info = Relative(part.Device.Info, base, size);
  part.CurrentFlashDevice = Relative(part.CurrentFlashDevice, base, size);
  part.CurrentFlashDeviceVariable = Relative(part.CurrentFlashDeviceVariable, base, size);
  o.spi = Hex(&spi, sizeof spi);
  o.part = Hex(&part, sizeof part);

  sim::Machine& m = boot.machine();
  const uint64_t config = m.pcie_window_base + (31ULL << 15 | 5ULL << 12);
  for (const sim::MmioAccess& a : m.mmio_log()) {
    const bool registers = bar != 0 && a.address >= bar && a.address - bar < sim::SpiController::kBlockSize;
    const bool function = a.address >= config && a.address - config < 0x1000;
    if (!registers && !function) continue;
    char b[96];
    std::snprintf(b, sizeof b, "%s%u 0x%llx 0x%llx", a.write ? "w" : "r", unsigned(a.width),
                  (unsigned long long)a.address, (unsigned long long)a.value);
    o.accesses.push_back(b);
  }
  if (const sim::MemoryWindow* w = m.chipset->bios_window()) {
    uint64_t digest = 14695981039346656037ULL;
    for (uint64_t i = 0; i < w->size(); ++i) digest = (digest ^ w->bytes()[i]) * 1099511628211ULL;
    o.window = std::to_string(w->base()) + " " + std::to_string(w->size()) + " " + std::to_string(digest);
  }
  if (sim::SpiAccessModule* spi_access = m.chipset->spi_access()) {
    for (const sim::SpiAccessCall& c : spi_access->calls())
      o.calls.push_back(c.service + " " + std::to_string(c.component) + " " + std::to_string(c.address) + " " +
                        std::to_string(c.count) + " " + sim::StatusName(c.status) + " " + Hex(c.data.data(), c.data.size()));
  }
  for (const sim::PcdDatabase::SetRecord& s : boot.firmware().pcd().sets()) {
    if (!GuidsEqual(&s.space, &gFlashPartTokenSpaceGuid) && !GuidsEqual(&s.space, &gChipsetTokenSpaceGuid)) continue;
    o.sets.push_back(sim::FormatGuid(s.space) + " " + std::to_string(s.token) + " " + Hex(s.value.data(), s.value.size()) +
                     " " + sim::StatusName(s.status));
  }
  return o;
}

Observed FreshBoot(const sim::Board& board) {
  sim::Boot boot(testing_support::WithPlatformTokens(board), sim::BootOptions{fuzz::DiagnosticsImagePath(), false});
  EXPECT_EQ(boot.Start(), EFI_SUCCESS) << boot.load_error();
  auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
  EXPECT_NE(diag, nullptr);
  SPI_FLASH_STATE spi{};
  FLASH_PART_STATE part{};
  if (diag != nullptr) {
    diag->GetSpiFlashState(&spi);
    diag->GetFlashPartState(&part);
  }
  EXPECT_TRUE(boot.firmware().violations().empty()) << boot.firmware().violations()[0];
  Observed o = Observe(boot, board.spi.bar, spi, part, boot.firmware().gcd());
  boot.Finish();
  return o;
}

void ExpectSame(const Observed& fresh, const Observed& rerun, const std::string& what) {
  EXPECT_EQ(fresh.spi, rerun.spi) << what << ": SPI flash state";
  EXPECT_EQ(fresh.part, rerun.part) << what << ": flash-part state";
  EXPECT_EQ(fresh.accesses, rerun.accesses) << what << ": SPI controller accesses";
  EXPECT_EQ(fresh.calls, rerun.calls) << what << ": SPI driver calls";
  EXPECT_EQ(fresh.sets, rerun.sets) << what << ": configuration values set";
  EXPECT_EQ(fresh.window, rerun.window) << what << ": BIOS region window";
  EXPECT_EQ(fresh.gcd, rerun.gcd) << what << ": memory-space map";
}

TEST(FlashStartupHarness, RerunOnAReconfiguredMachineEndsAsAFreshBoot) {
  const std::vector<Case> cases = Cases();
  std::vector<Observed> fresh;
  for (const Case& c : cases) fresh.push_back(FreshBoot(c.board));
  // The boards differ where they should: not every start-up ends alike.
  EXPECT_NE(fresh[0].spi, fresh[1].spi);
  EXPECT_NE(fresh[0].part, fresh[7].part);
  EXPECT_NE(fresh[5].window, fresh[6].window);

  fuzz::FlashStartupHarness harness(FlashBoard());
  // Forwards, then backwards: nothing of one board may stay for the next.
  std::vector<size_t> order;
  for (size_t i = 0; i < cases.size(); ++i) order.push_back(i);
  for (size_t i = cases.size(); i-- > 0;) order.push_back(i);
  for (size_t i : order) {
    fuzz::FlashStartupHarness::Result r;
    ASSERT_TRUE(harness.Run(cases[i].board, &r)) << cases[i].name;
    ExpectSame(fresh[i], Observe(harness.boot(), cases[i].board.spi.bar, r.spi, r.part, r.gcd), cases[i].name);
  }
}

}  // namespace
