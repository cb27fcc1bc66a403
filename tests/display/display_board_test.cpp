// The [display] table of board files, the SetGraphicsResolution step and
// the screen boardsim writes after a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/PlatformTokens.h"
#include "sim/BoardFile.h"
#include "sim/display/Png.h"
#include "tools/boardsim/Report.h"

using namespace sim;

namespace {

// The folder of the files the board texts name, removed when the tests end.
struct Folder {
  // The process id in the name keeps two test processes that run at once from writing into, or
  // deleting, each other's folder.
  std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) / ("display_board_test_" + std::to_string(::getpid()));
  // The directory has to exist before the stream opens, because std::ofstream creates a file but
  // not the folders above it.
  Folder() {
    std::filesystem::create_directories(path);
    // A made-up EDID: only its length and first bytes matter here.
    std::vector<char> edid(128, 0);
    // Two bytes that are not zero let a test tell the file's contents from a zeroed block of the
    // same length; FillsTheDisplayOfTheBoard reads byte 1 back.
    edid[1] = edid[2] = 0x7F;
    std::ofstream(path / "panel.bin", std::ios::binary).write(edid.data(), long(edid.size()));
  }
  // The error_code overload reports a failed removal without throwing, since an exception leaving
  // a destructor would end the test program.
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The static is built on the first call and destroyed at program exit. Load evaluates Dir() as an
// argument, so panel.bin is on disk before the loader looks for it.
const std::filesystem::path& Dir() {
  static const Folder folder;
  return folder.path;
}

// Parses a board text under the made-up name t.toml, which is how error messages start. File names
// inside the text, such as panel.bin, are looked up in Dir().
Board Load(const std::string& text) { return LoadBoardText(text, "t.toml", Dir()); }

// Returns the message of a BoardError, or an empty string when the text loads. An empty result
// cannot pass the prefix check in BadDisplaysNameTheirKey, so a bad board that is accepted still
// fails there. Exceptions of other types go through to the test.
std::string LoadError(const std::string& text) {
  try {
    Load(text);
  } catch (const BoardError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The values given for uga, console and legacy_bios are the opposite of the defaults checked in
// the second half, so a key that the loader ignored would show up.
TEST(DisplayBoardFile, FillsTheDisplayOfTheBoard) {
  Board b = Load(R"(
[display]
uga = true
console = false
legacy_bios = true
console_mode_info = false
mode_info_size = 11
console_null_interface = true
bda_449 = 0x12
bda_4a3 = 0x34
outputs = [
  { modes = ["800x600", "1024x768", "1920x1080"], mode = 2, edid = "panel.bin", query_fails = [0], set_mode_fails = [1, 2] },
  { modes = ["640x480"], device_path = false, edid_hex = "00 FF FF 00", edid_size = 200 },
  { modes = [], edid_null = true },
]
)");
  const DisplaySetup& d = b.display;
  EXPECT_TRUE(d.uga);
  EXPECT_FALSE(d.console);
  EXPECT_TRUE(d.legacy_bios);
  EXPECT_FALSE(d.console_mode_info);
  EXPECT_EQ(d.mode_info_size, 11u);
  EXPECT_TRUE(d.console_null_interface);
  EXPECT_EQ(d.bda_449, 0x12);
  EXPECT_EQ(d.bda_4a3, 0x34);
  ASSERT_EQ(d.outputs.size(), 3u);
  const DisplayOutputSetup& a = d.outputs[0];
  EXPECT_EQ(a.modes, (std::vector<DisplayResolution>{{800, 600}, {1024, 768}, {1920, 1080}}));
  EXPECT_EQ(a.mode, 2u);
  EXPECT_TRUE(a.device_path);
  ASSERT_TRUE(a.edid.has_value());
  // The length comes from the file the fixture wrote, 128 bytes, and not from a key in the board
  // text.
  EXPECT_EQ(a.edid->size(), 128u);
  EXPECT_EQ((*a.edid)[1], 0x7F);
  EXPECT_EQ(a.edid_source, "panel.bin");
  // Without an edid_size key the field stays unset instead of being filled with the block's 128,
  // so "not given" remains distinct from "given as 128".
  EXPECT_FALSE(a.edid_size.has_value());
  EXPECT_EQ(a.query_fails, (std::vector<uint32_t>{0}));
  EXPECT_EQ(a.set_mode_fails, (std::vector<uint32_t>{1, 2}));
  const DisplayOutputSetup& c = d.outputs[1];
  EXPECT_FALSE(c.device_path);
  // The block keeps its four bytes although edid_size says 200. Loading stores the two separately
  // and does no padding.
  EXPECT_EQ(c.edid, (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(c.edid_size, 200u);
  EXPECT_FALSE(c.edid_null);
  EXPECT_TRUE(d.outputs[2].modes.empty());
  EXPECT_TRUE(d.outputs[2].edid_null);
  // A null EDID pointer needs no block beside it: the flag is set while the optional stays empty.
  EXPECT_FALSE(d.outputs[2].edid.has_value());

  // The defaults, and the same outputs written as tables.
  Board t = Load(R"(
[[display.outputs]]
modes = ["1280x1024"]
[[display.outputs]]
modes = ["800x600", "640x480"]
mode = 1
)");
  EXPECT_TRUE(t.display.console);
  EXPECT_FALSE(t.display.uga);
  EXPECT_FALSE(t.display.legacy_bios);
  ASSERT_EQ(t.display.outputs.size(), 2u);
  EXPECT_EQ(t.display.outputs[1].mode, 1u);
  EXPECT_FALSE(t.display.outputs[0].edid.has_value());
  // An empty text is a valid board with no display outputs, which later tests use as the plain
  // board.
  EXPECT_TRUE(Load("").display.outputs.empty());
}

TEST(DisplayBoardFile, BadDisplaysNameTheirKey) {
  // The key is the full path with indexes from 0, down to the array element at fault: "1024*768"
  // as the second mode gives modes[1]. The last member is a fragment of the message. Several rows
  // sit just past a limit, such as mode 2 in a list of 2 modes, where 0 and 1 are valid, or 256
  // for a byte.
  struct Case {
    const char* text;
    const char* key;
    const char* what;
  } cases[] = {
      {"[display]\noutputs = [{ mode = 0 }]", "display.outputs[0].modes", "missing"},
      {"[display]\noutputs = [{ modes = \"800x600\" }]", "display.outputs[0].modes", "expected an array"},
      {"[display]\noutputs = [{ modes = [\"800x600\", \"1024*768\"] }]", "display.outputs[0].modes[1]",
       "is not a mode"},
      {"[display]\noutputs = [{ modes = [\"0x600\"] }]", "display.outputs[0].modes[0]", "is not a mode"},
      {"[display]\noutputs = [{ modes = [800] }]", "display.outputs[0].modes[0]", "expected a string"},
      {"[display]\noutputs = [{ modes = [\"800x600\", \"640x480\"], mode = 2 }]", "display.outputs[0].mode",
       "not in the list of 2 modes"},
      {"[display]\noutputs = [{ modes = [], mode = 0 }]", "display.outputs[0].mode", "not in the list of 0 modes"},
      {"[display]\noutputs = [{ modes = [\"800x600\"], edid = \"missing.bin\" }]", "display.outputs[0].edid",
       "cannot read missing.bin"},
      {"[display]\noutputs = [{ modes = [\"800x600\"], edid = \"panel.bin\", edid_hex = \"00\" }]",
       "display.outputs[0].edid_hex", "give only one"},
      {"[display]\noutputs = [{ modes = [\"800x600\"], edid_size = 128 }]", "display.outputs[0].edid_size",
       "no EDID"},
      {"[display]\noutputs = [{ modes = [\"800x600\"], edid_hex = \"00\", edid_size = 0x100000 }]",
       "display.outputs[0].edid_size", "too large"},
      {"[display]\noutputs = [{ modes = [\"800x600\"], query_fails = [1] }]", "display.outputs[0].query_fails[0]",
       "mode 1 is not in"},
      {"[display]\noutputs = [{ modes = [\"800x600\"], set_mode_fails = 1 }]", "display.outputs[0].set_mode_fails",
       "expected an array"},
      {"[display]\noutputs = [{ modes = [\"800x600\"], colour = 1 }]", "display.outputs[0].colour", "unknown key"},
      {"[display]\nbda_449 = 256", "display.bda_449", "too large"},
      {"[display]\nuga = 1", "display.uga", "expected true or false"},
      {"[display]\noutput = []", "display.output", "did you mean outputs?"},
      {"[display]\noutputs = [{ modes = [\"800x600\"] }]\n[[steps]]\ncall = \"SetGraphicsResolution\"\nwidth = 1\n"
       "height = 1\noutput = 1",
       "steps[0].output", "the board has 1 display output"},
      {"[[steps]]\ncall = \"SetGraphicsResolution\"\nwidth = 1\nheight = 1\nexpect = \"EFI_SUCCESS\"",
       "steps[0].expect", "returns no status"},
      {"[[steps]]\ncall = \"SetGraphicsResolution\"\nwidth = 1", "steps[0].height", "missing"},
  };
  for (const auto& c : cases) {
    const std::string e = LoadError(c.text);
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test. The colon after the key makes the whole key count: an error about modes[0] does not
    // pass for one about modes.
    EXPECT_EQ(e.rfind(std::string("t.toml: ") + c.key + ": ", 0), 0u) << c.text << "\n -> " << e;
    EXPECT_NE(e.find(c.what), std::string::npos) << c.text << "\n -> " << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << "one line: " << e;
  }
}

// The steps run on one board and the display state carries over, so the expected resolutions of a
// step depend on the steps before it. Both outputs start at 640x480, in mode 0 of the first list
// and mode 2 of the second.
TEST(DisplayBoardRun, TheStepSetsModesAndTheScreenIsWritten) {
  Board b = Load(R"(
[display]
outputs = [
  { modes = ["640x480", "800x600", "1024x768"], mode = 0, edid = "panel.bin" },
  { modes = ["1024x768", "800x600", "640x480"], mode = 2 },
]

[[steps]]
call = "SetGraphicsResolution"
width = 800
height = 600

[[steps]]
call = "SetGraphicsResolution"
label = "the second output alone"
width = 1024
height = 768
output = 1

[[steps]]
call = "SetGraphicsResolution"
label = "nothing usable"
width = 1920
height = 1080
)");
  boardsim::RunResult r = testing_support::RunTestBoard(b);
  // The message is guarded because front() on an empty vector is undefined, and a run might be not
  // ok without listing a failure.
  ASSERT_TRUE(r.ok()) << (r.failures.empty() ? "" : r.failures.front());
  ASSERT_EQ(r.steps.size(), 3u);

  const auto& first = r.steps[0].result;
  EXPECT_EQ(first["graphics_output"], "console");
  EXPECT_FALSE(r.steps[0].status.has_value()) << "the service reports nothing";
  // Three entries for one request: the console's own SetMode, then one for each of the two outputs
  // it drives.
  ASSERT_EQ(first["mode_sets"].size(), 3u) << first.dump();
  EXPECT_EQ(first["mode_sets"][0]["output"], "console");
  EXPECT_EQ(first["resolutions"]["0"], "800x600");
  EXPECT_EQ(first["resolutions"]["1"], "800x600");

  const auto& second = r.steps[1].result;
  // With output = 1 the step passes that device's protocol instead of the console's, so a single
  // mode set is recorded and output 0 is left alone.
  EXPECT_EQ(second["graphics_output"], "output 1");
  ASSERT_EQ(second["mode_sets"].size(), 1u);
  // Mode numbers belong to the output's own list. 1024x768 is mode 0 here, while the first output
  // has it as mode 2.
  EXPECT_EQ(second["mode_sets"][0]["mode"], 0);
  EXPECT_EQ(second["resolutions"]["1"], "1024x768");
  // Still the size from the first step, which shows that the second step did not reach this
  // output.
  EXPECT_EQ(second["resolutions"]["0"], "800x600");

  // 1920x1080 is nowhere; 1024x768 is a mode of the console, which sets both.
  const auto& third = r.steps[2].result;
  EXPECT_EQ(third["resolutions"]["0"], "1024x768");
  EXPECT_EQ(third["resolutions"]["console"], "1024x768");

  const auto& display = r.report["display"];
  ASSERT_EQ(display["outputs"].size(), 2u);
  EXPECT_EQ(display["outputs"][0]["edid"]["file"], "panel.bin");
  // No edid_size was given, so the reported size is the length of panel.bin.
  EXPECT_EQ(display["outputs"][0]["edid"]["size_of_edid"], 128);
  EXPECT_EQ(display["outputs"][0]["resolution"], "1024x768");
  EXPECT_EQ(display["console"]["device_path"], false);
  // Mode information buffers are allocated by QueryMode and freed by the caller. Zero at the end
  // means the run gave all of them back.
  EXPECT_EQ(display["mode_info_buffers_held"], 0);

  ASSERT_TRUE(r.screen.has_value());
  // The picture has the size that the last step left behind, not the 640x480 the board started
  // with.
  EXPECT_EQ(r.screen->width, 1024u);
  EXPECT_EQ(r.screen->height, 768u);
  const std::filesystem::path out = Dir() / "run";
  boardsim::WriteOutputs(r, out);
  PngImage image;
  std::string error;
  ASSERT_TRUE(ReadPng((out / "screen.png").string(), &image, &error)) << error;
  EXPECT_EQ(image.width, 1024u);
  EXPECT_EQ(image.height, 768u);
  // The summary names the picture together with its size, so both must agree with the file just
  // read.
  EXPECT_NE(boardsim::Summary(r, out).find("screen.png (1024x768)"), std::string::npos);

  // A later run without a display leaves no stale picture behind.
  boardsim::RunResult plain = testing_support::RunTestBoard(Load(""));
  EXPECT_FALSE(plain.screen.has_value());
  EXPECT_TRUE(plain.report["screen"].is_null());
  // The same folder is used on purpose: screen.png from the run above is still there, and writing
  // a result without a screen has to remove it.
  boardsim::WriteOutputs(plain, out);
  EXPECT_FALSE(std::filesystem::exists(out / "screen.png"));
  std::filesystem::remove_all(out);
}

// Both boards have an output but no graphics output protocol on the console, one because UGA Draw
// replaces it, the other because the console is switched off. The step still runs with a null
// protocol.
TEST(DisplayBoardRun, WithoutAGraphicsOutputNullIsPassedAndNoted) {
  struct Case {
    const char* text;
    const char* note;
  } cases[] = {
      {"[display]\nuga = true\noutputs = [{ modes = [\"800x600\"] }]", "UGA Draw"},
      {"[display]\nconsole = false\noutputs = [{ modes = [\"800x600\"] }]", "no console graphics output"},
  };
  for (const auto& c : cases) {
    // The leading newline ends the last line of the case's text, so the step's table header starts
    // on a line of its own.
    Board b = Load(std::string(c.text) + "\n[[steps]]\ncall = \"SetGraphicsResolution\"\nwidth = 640\nheight = 480\n");
    boardsim::RunResult r = testing_support::RunTestBoard(b);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].result["graphics_output"], "null") << c.text;
    ASSERT_EQ(r.steps[0].notes.size(), 1u) << c.text;
    EXPECT_NE(r.steps[0].notes[0].find(c.note), std::string::npos) << r.steps[0].notes[0];
    EXPECT_EQ(r.steps[0].result["mode_sets"].size(), 0u) << c.text;
    // A null protocol is reported as a note and does not count as a failure of the run.
    EXPECT_TRUE(r.ok()) << c.text;
  }
}

TEST(DisplayBoardRun, TheExampleBoard) {
  const Board b = LoadBoardFile(PSD_SOURCE_DIR "/boards/display.toml");
  boardsim::RunResult r = testing_support::RunTestBoard(b);
  ASSERT_TRUE(r.ok()) << (r.failures.empty() ? "" : r.failures.front());
  ASSERT_EQ(r.steps.size(), 6u);
  // Per step: the SetMode calls (console first), and output 0 and 1 afterwards.
  // The last step asks for the resolution already set on both outputs: only
  // the BIOS data area's bytes being apart make it set the mode again.
  struct Expect {
    std::vector<std::pair<std::string, int>> sets;
    const char* first;
    const char* second;
  } expect[] = {
      {{{"console", 4}, {"0", 4}, {"1", 4}}, "1920x1080", "1920x1080"},
      {{{"console", 2}, {"0", 2}, {"1", 2}}, "1024x768", "1024x768"},
      {{{"1", 3}}, "1024x768", "1280x1024"},
      {{{"console", 2}, {"0", 2}, {"1", 2}}, "1024x768", "1024x768"},
      {{{"console", 2}, {"0", 2}, {"1", 2}}, "1024x768", "1024x768"},
  };
  for (size_t i = 0; i < std::size(expect); ++i) {
    const auto& result = r.steps[i].result;
    std::vector<std::pair<std::string, int>> sets;
    // Comparing vectors of pairs checks the number and the order of the calls as well as their
    // values, so the console has to come before the outputs it sets.
    for (const auto& s : result["mode_sets"]) sets.emplace_back(s["output"].get<std::string>(), s["mode"].get<int>());
    EXPECT_EQ(sets, expect[i].sets) << r.steps[i].title();
    EXPECT_EQ(result["resolutions"]["0"], expect[i].first) << r.steps[i].title();
    EXPECT_EQ(result["resolutions"]["1"], expect[i].second) << r.steps[i].title();
  }
  ASSERT_TRUE(r.screen.has_value());
  EXPECT_EQ(r.screen->width, 1024u);
  EXPECT_EQ(r.report["display"]["outputs"][0]["edid"]["file"], "assets/panel-edid.bin");
}
