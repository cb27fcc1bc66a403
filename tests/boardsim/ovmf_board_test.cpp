// boards/ovmf-q35.toml with the driver built for q35: the machine that the
// test command's OVMF run meets (qemu/run.sh), so that what was seen there
// holds here too. Each difference found between the simulator and OVMF is one
// of these checks: no SPI controller (nothing published), the configuration
// window at 0xB0000000 and the PM timer at 0x600, a memory-space map with
// nothing behind the flash window (its base stays unconverted), OVMF's text
// modes (mode 1 does not fit), and the shell's console-output handle, which
// has no graphics output.
#include <gtest/gtest.h>

#include <string>

#include "sim/BoardFile.h"
#include "tests/boardsim/RanBoard.h"

namespace {

sim::Board LoadOvmfBoard() { return sim::LoadBoardFile(PSD_SOURCE_DIR "/boards/ovmf-q35.toml"); }

boardsim::RunOptions Q35Driver() {
  boardsim::RunOptions o;
  o.driver_path = PSD_DRIVER_Q35;
  return o;
}

const boardsim::Json* PcdValue(const boardsim::Json& report, const std::string& token) {
  for (const auto& v : report["pcd"]["values"])
    if (v.value("token", "") == token) return &v;
  return nullptr;
}

}  // namespace

class OvmfBoard : public RanBoard<OvmfBoard> {
 protected:
  static void SetUpTestSuite() { Run(LoadOvmfBoard(), Q35Driver()); }
  static const boardsim::Json& Step(size_t i) { return report()["steps"][i]; }
};

TEST_F(OvmfBoard, RunsAsTheTestApplicationDoes) {
  EXPECT_TRUE(result().ok()) << report()["summary"].dump(1);
  EXPECT_EQ(report()["summary"]["leaks"], 0);
  EXPECT_EQ(report()["summary"]["violations"], 0);
}

TEST_F(OvmfBoard, NoSpiControllerPublishesNothing) {
  for (const auto& s : report()["pcd"]["sets"]) EXPECT_NE(s.value("token", ""), "0x101026") << s.dump();
  const boardsim::Json* mapped = PcdValue(report(), "0x101026");
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ((*mapped)["value"], "0x0");
  const boardsim::Json* selected = PcdValue(report(), "0x20000001");
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ((*selected)["value"], "0x12345678") << "no SPI description matched";
}

TEST_F(OvmfBoard, TheTimeStampIsMeasuredAtTheQ35PmTimer) {
  const auto& timing = report()["timing"];
  EXPECT_EQ(timing["pm_timer"]["port"], "0x0608");
  EXPECT_GT(timing["pm_timer"]["reads"].get<int>(), 0);
  EXPECT_TRUE(timing["tsc_frequency_table"]["installed_by_driver"].get<bool>());
  EXPECT_LT(std::abs(timing["tsc_frequency_table"]["error_ppm"].get<double>()), 20000.0) << "within 2 %";
}

TEST_F(OvmfBoard, TheFlashWindowBaseStaysUnconverted) {
  const auto& registry = report()["runtime_pointer_registry"];
  ASSERT_EQ(registry["entries"].size(), 8u);
  int converted = 0;
  for (const auto& e : registry["entries"]) {
    if (e["before"] == "0xFF400000") EXPECT_EQ(e["after"], "0xFF400000") << "nothing is mapped there at runtime";
    if (e["after"].get<std::string>().rfind("virtual ", 0) == 0) ++converted;
  }
  EXPECT_EQ(converted, 3) << registry.dump(1);
}

TEST_F(OvmfBoard, TheLogoAndStringsWhereQemuShowsThem) {
  const auto& shown = Step(5);
  ASSERT_EQ(shown["name"], "ShowBootLogo");
  const auto& blt = shown["seen"]["blt"];
  ASSERT_EQ(blt.size(), 3u) << blt.dump();
  const int expected[3][4] = {{496, 240, 288, 96}, {456, 400, 368, 19}, {16, 16, 176, 19}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(blt[i]["x"], expected[i][0]) << i;
    EXPECT_EQ(blt[i]["y"], expected[i][1]) << i;
    EXPECT_EQ(blt[i]["width"], expected[i][2]) << i;
    EXPECT_EQ(blt[i]["height"], expected[i][3]) << i;
  }
  EXPECT_EQ(Step(4)["result"]["text_mode"]["mode"], 2) << "OVMF's 100 x 31 mode; its mode 1 does not fit";
}

// The build that takes its logos from the flash device map, as the run's
// second boot: the map's one logo area, for board 3, centred at the bottom
// edge 24 pixels up, and no picture asked of the provider. The automatic
// string's row lies below that logo, off the screen: only the string at its
// own coordinates is drawn, in QEMU as here.
TEST(OvmfFlashLogoBoard, TheLogoAreaWhereQemuShowsIt) {
  boardsim::RunOptions o;
  o.driver_path = PSD_DRIVER_Q35_FLASH_LOGOS;
  const boardsim::RunResult r = boardsim::RunBoard(LoadOvmfBoard(), o);
  const auto& shown = r.report["steps"][5];
  ASSERT_EQ(shown["name"], "ShowBootLogo");
  EXPECT_EQ(shown["status"], "EFI_SUCCESS");
  const auto& blt = shown["seen"]["blt"];
  ASSERT_EQ(blt.size(), 2u) << blt.dump();
  const int expected[2][4] = {{496, 800 - 96 - 24, 288, 96}, {16, 16, 176, 19}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(blt[i]["x"], expected[i][0]) << i;
    EXPECT_EQ(blt[i]["y"], expected[i][1]) << i;
    EXPECT_EQ(blt[i]["width"], expected[i][2]) << i;
    EXPECT_EQ(blt[i]["height"], expected[i][3]) << i;
  }
  for (const auto& c : r.report["logo_modules"]["logo_provider"]["calls"])
    EXPECT_NE(c.value("service", ""), "GetImage") << c.dump();
}

// Run from the shell, a module finds the shell's own handle in
// gST->ConsoleOutHandle: text output, no graphics output. Slots 1 and 2 then
// answer EFI_UNSUPPORTED, as they do in OVMF (the test application points the
// handle at the console splitter first).
TEST(OvmfShellConsole, LogoAndConsoleModeAreUnsupported) {
  sim::Board b = LoadOvmfBoard();
  b.display.console = false;
  b.consoles.text.present = true;
  const boardsim::RunResult r = boardsim::RunBoard(b, Q35Driver());
  const auto& steps = r.report["steps"];
  ASSERT_EQ(steps[4]["name"], "SetConsoleModeForDisplay");
  EXPECT_EQ(steps[4]["status"], "EFI_UNSUPPORTED");
  ASSERT_EQ(steps[5]["name"], "ShowBootLogo");
  EXPECT_EQ(steps[5]["status"], "EFI_UNSUPPORTED");
  EXPECT_TRUE(steps[5]["seen"]["blt"].empty());
}
