// Board-file keys of the text-console modules (the setup configuration's
// ready signal and the console-mode listener), their steps, and what a run
// of slot 2 reports: the text mode, the native resolution settled and the
// notifications heard.
#include <gtest/gtest.h>

#include <string>

#include "BoardText.h"
#include "sim/BoardFile.h"
#include "tests/boardsim/RanBoard.h"

namespace {

using board_text::ErrorOf;
using board_text::Load;

using P = sim::Board::SetupPolicyReadyPresence;

}  // namespace

TEST(ConsoleModeBoardFile, PresenceOfTheModules) {
  struct Case {
    const char* text;
    P ready;
    bool listener;
  } cases[] = {
      {"", P::Absent, false},
      {"[setup_policy_ready]\n[console_mode_listener]\n", P::AtLoad, true},
      {"[setup_policy_ready]\npresent = \"later\"\n", P::Later, false},
      {"[setup_policy_ready]\npresent = \"absent\"\n[console_mode_listener]\npresent = false\n", P::Absent, false},
  };
  for (const auto& c : cases) {
    const sim::Board b = Load(c.text);
    EXPECT_EQ(b.setup_policy_ready, c.ready) << c.text;
    EXPECT_EQ(b.console_mode_listener, c.listener) << c.text;
  }
  const sim::Board b = Load("[display]\nconsole_edid = true\noutputs = [{ modes = [\"800x600\"], edid_hex = \"00FF\" }]\n");
  EXPECT_TRUE(b.display.console_edid);
}

TEST(ConsoleModeBoardFile, MistakesNameTheirKey) {
  struct Case {
    std::string text;
    std::string key;
    std::string detail;
  } cases[] = {
      {"[setup_policy_ready]\npresent = \"soon\"\n", "setup_policy_ready.present", "at_load"},
      {"[setup_policy_ready]\npresent = true\n", "setup_policy_ready.present", "expected"},
      {"[setup_policy_ready]\npresnt = \"later\"\n", "setup_policy_ready.presnt", "did you mean present?"},
      {"[console_mode_listener]\npresent = \"yes\"\n", "console_mode_listener.present", "expected true or false"},
      {"[[steps]]\ncall = \"InstallSetupPolicyReady\"\n", "steps[0].call", "no such module"},
      {"[setup_policy_ready]\n[[steps]]\ncall = \"InstallSetupPolicyReady\"\n", "steps[0].call", "\"at_load\""},
      {"[[steps]]\ncall = \"NativeResolutionState\"\nexpect_value = 1\n", "steps[0].expect_value", "no value"},
      {"[[steps]]\ncall = \"SetConsoleModeForDisplay\"\nmode = 1\n", "steps[0].mode", "unknown key"},
      {"[display]\nconsole_edid = true\noutputs = [{ modes = [\"800x600\"] }]\n", "display.console_edid", "no EDID"},
      {"[display]\nconsole_edid = 1\n", "display.console_edid", "expected true or false"},
  };
  for (const auto& c : cases) {
    const std::string e = ErrorOf(c.text);
    ASSERT_FALSE(e.empty()) << c.text;
    EXPECT_EQ(e.rfind("t.toml: " + c.key + ": ", 0), 0u) << e;
    EXPECT_NE(e.find(c.detail), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
}

// Slot 2 before and after the ready signal, on a board without an EDID: the
// first call leaves the native resolution open, the second settles it.
class ConsoleModeRun : public RanBoard<ConsoleModeRun> {
 protected:
  static void SetUpTestSuite() {
    Run(Load(std::string(R"(
[display]
outputs = [{ modes = ["800x600", "1024x768", "1920x1080"] }]

[setup_policy_ready]
present = "later"

[console_mode_listener]

[[variable]]
name = "Setup"
guid = "A04A27F4-DF00-4D42-B552-39511302113D"
hex = ")") + std::string(2 * 111, '0') + R"("

[[steps]]
call = "SetConsoleModeForDisplay"
label = "before"
[[steps]]
call = "InstallSetupPolicyReady"
expect = "EFI_SUCCESS"
[[steps]]
call = "InstallSetupPolicyReady"
expect = "EFI_ALREADY_STARTED"
[[steps]]
call = "SetConsoleModeForDisplay"
label = "after"
[[steps]]
call = "NativeResolutionState"
expect = "EFI_SUCCESS"
)"));
  }
  static const boardsim::Json& Step(size_t i) { return report()["steps"][i]; }
};

TEST_F(ConsoleModeRun, TheNativeResolutionIsSettledOnceTheSignalIsThere) {
  EXPECT_FALSE(Step(0)["result"]["native_resolution"]["policy_done"].get<bool>());
  EXPECT_FALSE(Step(0)["result"]["native_resolution"]["settled"].get<bool>());
  EXPECT_FALSE(Step(0)["result"]["console_mode_notify"]["setup_policy_ready"].get<bool>());
  // Setup byte 110 is 0: the native resolution is the default console's.
  EXPECT_TRUE(Step(3)["result"]["native_resolution"]["policy_done"].get<bool>());
  EXPECT_EQ(Step(3)["result"]["native_resolution"]["native"], "1920x1080");
  EXPECT_EQ(Step(4)["result"]["native"], "1920x1080");
  EXPECT_EQ(report()["console_mode"]["native_resolution"]["native_width"], 1920);
  EXPECT_EQ(report()["console_mode"]["setup_policy_ready"]["installed_during"], "InstallSetupPolicyReady");
  EXPECT_EQ(report()["driver"]["image"], "diagnostics");
}

TEST_F(ConsoleModeRun, EveryCallIsHeardOnceAndLeavesOneHandle) {
  for (size_t i : {0u, 3u}) {
    const auto& n = Step(i)["result"]["console_mode_notify"];
    EXPECT_EQ(n["fired_during_step"], 1) << i;
    EXPECT_EQ(n["handles"], 1) << i;
    // The listener found the mode the step reports: set before the signal.
    EXPECT_EQ(n["text_mode_at_notify"], boardsim::Json::array({Step(i)["result"]["text_mode"]["mode"]})) << i;
  }
  const auto& listener = report()["console_mode"]["listener"];
  EXPECT_EQ(listener["fired"], 2);
  EXPECT_EQ(listener["installations_seen"], 2);
  EXPECT_EQ(listener["fired_during"], boardsim::Json::array({"before", "after"}));
  EXPECT_EQ(listener["text_mode_at_notify"].size(), 2u);
  EXPECT_EQ(report()["summary"]["leaks"], 0);
}

// boards/console-mode.toml end to end: the text mode before and after the
// ready signal, the native resolution from the provider's panel-sized
// picture, and what the text console and the listener saw.
class ConsoleModeExampleBoard : public RanBoard<ConsoleModeExampleBoard> {
 protected:
  static void SetUpTestSuite() { Run(sim::LoadBoardFile(PSD_SOURCE_DIR "/boards/console-mode.toml")); }
  static const boardsim::Json& Step(size_t i) { return report()["steps"][i]; }
};

TEST_F(ConsoleModeExampleBoard, RunsCleanly) {
  EXPECT_TRUE(result().ok()) << report()["summary"].dump(1);
  EXPECT_EQ(report()["summary"]["leaks"], 0);
}

TEST_F(ConsoleModeExampleBoard, TheConsoleBeforeAndAfterTheSignal) {
  const auto& before = Step(0)["result"];
  EXPECT_EQ(before["text_mode"]["mode"], 2);
  EXPECT_EQ(before["text_mode"]["columns"], 100);
  EXPECT_EQ(before["text_mode"]["rows"], 31);
  EXPECT_TRUE(before["text_mode"]["cursor_visible"].get<bool>());
  EXPECT_FALSE(before["native_resolution"]["settled"].get<bool>());

  const auto& after = Step(2)["result"];
  EXPECT_EQ(after["text_mode"]["mode"], 4);
  EXPECT_EQ(after["text_mode"]["columns"], 240);
  EXPECT_EQ(after["text_mode"]["rows"], 56);
  EXPECT_EQ(after["native_resolution"]["native"], "1366x768");
  EXPECT_EQ(after["console_mode_notify"]["fired_during_step"], 1);
  EXPECT_EQ(Step(3)["result"]["native"], "1366x768");

  // The console's own log: each call sets the mode, clears (no console
  // control) and shows the cursor; nothing else.
  const auto& calls = report()["consoles"]["text_console"]["calls"];
  std::vector<std::string> names;
  for (const auto& c : calls)
    if (c.value("call", "") != "QueryMode") names.push_back(c.value("call", "?"));
  EXPECT_EQ(names, (std::vector<std::string>{"SetMode", "ClearScreen", "EnableCursor", "SetMode", "ClearScreen",
                                             "EnableCursor"}))
      << calls.dump();
  EXPECT_EQ(report()["console_mode"]["listener"]["fired"], 2);
  EXPECT_EQ(report()["console_mode"]["listener"]["handles"], 1);
}
