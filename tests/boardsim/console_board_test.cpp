// Board files of the consoles: the keys fill the board as written, every
// mistake is one line naming its key, and the example board runs end to end
// with its consoles in the report and the summary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/PlatformTokens.h"
#include "BoardText.h"
#include "sim/BoardFile.h"
#include "tools/boardsim/Report.h"

namespace {

// Follows board text from its keys to the printed summary. Load() gives a board whose fields are
// compared with the text, while ErrorOf() gives the message for a text that is refused. The last
// test takes a board from the source tree, runs it once, and checks both the JSON report and the
// summary made from that one result.
const std::filesystem::path kSource(PSD_SOURCE_DIR);

using board_text::ErrorOf;
using board_text::Load;

}  // namespace

// Two boards are loaded: one that sets keys in every console table, and an empty one that shows
// what holds when the tables are left out.
TEST(ConsoleBoardFile, KeysFillTheBoard) {
  const sim::Board b = Load(R"(
[display]
outputs = [{ modes = ["800x600"] }, { modes = ["800x600"], console_out_device = false }]

[text_console]
present = true
modes = ["80x25", "100x31"]
mode = 1
query_fails = [0]
set_mode_fails = [1]

[[serial_console]]
name = "com1"
columns = 132
rows = 43

[[serial_console]]
device_path = false

[font]
present = false

[console_control]
mode = "graphics"
switch_to_text_at_us = 0x1000
)");
  const sim::ConsoleSetup& c = b.consoles;
  EXPECT_EQ(c.text.present, std::optional<bool>(true));
  EXPECT_EQ(c.text.modes, (std::vector<sim::TextModeSize>{{80, 25}, {100, 31}}));
  // Modes are numbered from 0 in the order of the list, so mode 1 is the 100x31 entry.
  EXPECT_EQ(c.text.mode, 1u);
  EXPECT_EQ(c.text.query_fails, std::vector<uint32_t>{0});
  EXPECT_EQ(c.text.set_mode_fails, std::vector<uint32_t>{1});
  ASSERT_EQ(c.serial.size(), 2u);
  EXPECT_EQ(c.serial[0].name, "com1");
  EXPECT_EQ(c.serial[0].columns, 132u);
  EXPECT_EQ(c.serial[0].rows, 43u);
  EXPECT_TRUE(c.serial[0].device_path);
  // The second table gives only device_path, so its name and columns show the defaults. An empty
  // name can only mean that none was given, since writing name = "" is refused.
  EXPECT_EQ(c.serial[1].name, "");
  EXPECT_EQ(c.serial[1].columns, 80u);
  EXPECT_FALSE(c.serial[1].device_path);
  EXPECT_FALSE(c.font.present);
  EXPECT_TRUE(c.control.present) << "the table alone installs it";
  // The board keeps the mode as a number: "graphics" becomes 1.
  EXPECT_EQ(c.control.mode, 1u);
  EXPECT_EQ(c.control.switch_to_text_at_us, std::optional<uint64_t>(0x1000));
  EXPECT_TRUE(b.display.outputs[0].console_out_device);
  EXPECT_FALSE(b.display.outputs[1].console_out_device);

  const sim::Board d = Load("");
  // Presence of the text console has three states, and leaving the key out is kept apart from both
  // true and false. The font and the console control have a plain yes or no, with opposite
  // defaults.
  EXPECT_FALSE(d.consoles.text.present.has_value());
  EXPECT_EQ(d.consoles.text.modes.size(), 5u);
  EXPECT_TRUE(d.consoles.font.present);
  EXPECT_FALSE(d.consoles.control.present);
}

TEST(ConsoleBoardFile, EveryMistakeIsOneLineNamingItsKey) {
  const std::string font_dir = (std::filesystem::temp_directory_path() / ("psd-console-board-test-" + std::to_string(::getpid()))).string();
  // The process id keeps test processes running at the same time apart. The folder has to exist
  // first, because an output stream does not create it and would fail without a message.
  std::filesystem::create_directories(font_dir);
  { std::ofstream(font_dir + "/not-a-font.psf") << "hello"; }
  // The key is the full path to the mistake, with list positions counted from 0: "80by50" is the
  // second mode, so it is reported as text_console.modes[1]. The detail is only a part of the
  // message, so the rest of the wording may change freely.
  struct Case {
    std::string text, key, detail;
  } cases[] = {
      {"[text_console]\nmodes = [\"80x25\", \"80by50\"]\n", "text_console.modes[1]", "is not a text mode"},
      {"[text_console]\nmodes = []\n", "text_console.modes", "at least one mode"},
      {"[text_console]\nmodes = [\"80x25\"]\nmode = 1\n", "text_console.mode", "not in the list of 1"},
      {"[text_console]\nquery_fails = [5]\n", "text_console.query_fails[0]", "mode 5"},
      {"[text_console]\nprsent = true\n", "text_console.prsent", "unknown key (did you mean present?)"},
      {"[[serial_console]]\ncolumns = 0\n", "serial_console[0].columns", "at least 1"},
      {"[[serial_console]]\nrows = 1001\n", "serial_console[0].rows", "too large"},
      {"[[serial_console]]\nname = \"\"\n", "serial_console[0].name", "must not be empty"},
      {"[[serial_console]]\ndevice_path = \"no\"\n", "serial_console[0].device_path", "expected"},
      {"[font]\nfile = \"missing.psf\"\n", "font.file", "cannot read missing.psf"},
      {"[font]\nfile = \"" + font_dir + "/not-a-font.psf\"\n", "font.file", "not a PSF font"},
      {"[console_control]\nmode = \"graphic\"\n", "console_control.mode", "unknown value \"graphic\""},
      {"[console_control]\nswitch_to_text_at = 5\n", "console_control.switch_to_text_at", "unknown key"},
      {"[display]\noutputs = [{ modes = [\"800x600\"], console_out = false }]\n", "display.outputs[0].console_out",
       "unknown key"},
      {"[[steps]]\ncall = \"PrintXY\"\nx = 0\ny = 0\n", "steps[0].text", "missing (required)"},
      {"[[steps]]\ncall = \"CopyStringToTextConsoles\"\ntext = 5\n", "steps[0].text", "expected a string"},
  };
  for (const Case& c : cases) {
    const std::string e = ErrorOf(c.text);
    ASSERT_FALSE(e.empty()) << c.text;
    // The colon after the key makes the match exact: an error at text_console.modes[1] would not
    // pass for one at text_console.modes.
    EXPECT_EQ(e.rfind("t.toml: " + c.key + ": ", 0), 0u) << e;
    EXPECT_NE(e.find(c.detail), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
  std::filesystem::remove_all(font_dir);
}

TEST(ConsoleBoardRun, TheExampleBoardReportsItsConsoles) {
  const sim::Board board = sim::LoadBoardFile(kSource / "boards" / "consoles.toml");
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
  const boardsim::Json& c = r.report["consoles"];
  ASSERT_EQ(c["serial_consoles"].size(), 2u);
  // Writing does not clear the line: "Booting" covers the first seven columns, and the tail of the
  // longer string stays from column 7 on.
  EXPECT_EQ(c["serial_consoles"][0]["lines"], boardsim::Json::array({"Booting2 to enter setup"}))
      << "the second string overwrites the first from the top-left corner";
  EXPECT_TRUE(c["serial_consoles"][1]["calls"].empty()) << "no device path: never written";
  EXPECT_EQ(c["serial_consoles"][1]["device_path"], false);
  EXPECT_EQ(c["text_console"]["size"], "80x25");
  EXPECT_EQ(c["console_control"]["mode"], "graphics");
  ASSERT_EQ(c["font"]["strings"].size(), 1u);
  // The percent sign comes through unchanged, so the text was not taken as a format string. Its 10
  // characters at 8 pixels each give the drawn width of 80 checked below.
  EXPECT_EQ(c["font"]["strings"][0]["text"], "100% ready");
  EXPECT_EQ(c["font"]["strings"][0]["drawn"]["width"], 80);
  EXPECT_EQ(c["font"]["strings"][0]["foreground"], "#FFFFFF");
  const std::string summary = boardsim::Summary(r);
  // The search covers the heading and the row together, so the text must stand directly under com1
  // and not under some other console.
  EXPECT_NE(summary.find("serial com1 (80x25): 1 line\n  | Booting2 to enter setup\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"100% ready\" at (336,400) 80x19 drawn"), std::string::npos) << summary;
  EXPECT_NE(summary.find("text console: mode 0 (80x25), cursor 0,0 shown"), std::string::npos) << summary;
}
