// boardsim end to end: boards run through the step runner against the real
// driver image, and the report says what the driver did.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/PlatformTokens.h"
#include "platform/Protocols.h"
#include "sim/BoardFile.h"
#include "sim/logo/Codecs.h"
#include "tools/boardsim/DefaultBoard.h"
#include "tools/boardsim/Names.h"
#include "tools/boardsim/Report.h"
#include "RanBoard.h"

namespace {

using boardsim::Json;

// Parses board text written inside a test. The boards directory goes along as the third argument,
// so a relative path in such a text, like the "assets/panel-edid.bin" further down, names a file
// of the example boards.
sim::Board Text(const std::string& text) { return sim::LoadBoardText(text, "t.toml", PSD_SOURCE_DIR "/boards"); }

// Reads report numbers that are written as hex text. Base 16 accepts the "0x" prefix, so "0x9"
// gives 9; text that is no hex number throws and fails the test.
uint64_t HexValue(const Json& j) { return std::stoull(j.get<std::string>(), nullptr, 16); }

// ------------------------------------------------------------------ the default board
class DefaultBoard : public RanBoard<DefaultBoard> {
 protected:
  // gtest calls this once, before the first test of the suite. The tests then share that one run
  // through result(), report() and board(), so they must only read it; a test that needs other
  // options makes its own run.
  static void SetUpTestSuite() { Run(boardsim::LoadDefaultBoard()); }
  // The report entry of the index-th step that calls `name`.
  static const Json& Nth(const std::string& name, size_t nth = 0) {
    // The countdown moves only on a step whose name matches, because && stops before nth--
    // otherwise. With nth = 1 the first match compares 1 with 0 and leaves 0, and the second match
    // is returned.
    for (const auto& s : report()["steps"])
      if (s["name"] == name && nth-- == 0) return s;
    // There is no entry to return a reference to, so a board that lost the step ends the calling
    // test here, with the name in the message.
    throw std::runtime_error("no step " + name);
  }
  // Goes from a report entry back to the board step that caused it, so expected values come from
  // the board file and need not be repeated here. It relies on "index" being the position in
  // board().steps, which RunsCleanly checks.
  static const sim::Step& BoardStep(const Json& s) { return board().steps.at(s["index"].get<size_t>()); }

};

TEST_F(DefaultBoard, RunsCleanly) {
  EXPECT_TRUE(result().ok()) << boardsim::Summary(result());
  EXPECT_EQ(result().exit_code(), 0);
  EXPECT_EQ(result().entry_status, EFI_SUCCESS);
  EXPECT_EQ(result().leaks, 0u);
  EXPECT_EQ(report()["summary"]["ok"], true);
  // An ASSERT, because the loop below indexes both lists with the same i.
  ASSERT_EQ(report()["steps"].size(), board().steps.size());
  for (size_t i = 0; i < board().steps.size(); ++i) {
    const Json& s = report()["steps"][i];
    EXPECT_EQ(s["index"], i);
    EXPECT_EQ(s["name"], board().steps[i].name);
    EXPECT_EQ(s["ok"], true) << s.dump();
    // A step without an expect has no status to compare with; for those only "ok" is checked.
    if (board().steps[i].expect) EXPECT_EQ(s["status"], sim::StatusName(*board().steps[i].expect));
  }
}

TEST_F(DefaultBoard, ReportHasEverySection) {
  // The test only asks that these keys exist. Other tests read further sections by name, such as
  // "services" and "consoles".
  for (const char* key : {"board", "driver", "protocols", "volumes", "steps", "post_codes", "pcd", "config_tables",
                          "events", "relay_calls", "violations", "pool", "summary"})
    EXPECT_TRUE(report().contains(key)) << key;
  EXPECT_EQ(report()["board"]["name"], "default");
  EXPECT_EQ(report()["driver"]["entry_status"], "EFI_SUCCESS");
  // The check of the interface sits inside the loops and would not run at all if the protocol were
  // missing; this flag catches that. Comparing the find position with size() - 5 demands that the
  // text ends in the five characters "+0x18".
  bool services = false;
  for (const auto& h : report()["protocols"])
    for (const auto& p : h["protocols"])
      if (p["name"] == "gPlatformServicesProtocolGuid") {
        services = true;
        // The interface lives in the driver's private record, after its 24-byte head.
        EXPECT_EQ(p["interface"].get<std::string>().find("+0x18"), p["interface"].get<std::string>().size() - 5);
      }
  EXPECT_TRUE(services);
  // Every configuration value of the board has its final value listed: its
  // [[pcd]] entries and the four values of each flash-part description.
  EXPECT_EQ(report()["pcd"]["values"].size(), board().pcds.size() + 4 * board().flash_parts.size());
}

TEST_F(DefaultBoard, RawFilesComeBackAndAreFreed) {
  const Json& s = Nth("GetRawFileFromFv");
  const sim::Step& step = BoardStep(s);
  sim::Bytes data;
  // Looks up what the service should have returned: the first section of the file whose GUID the
  // step asked for. The GUIDs are compared as text, so the step's argument has to be spelled the
  // way FormatGuid writes it.
  for (const auto& v : board().volumes)
    for (const auto& f : v.files)
      if (sim::FormatGuid(f.name) == step.args.at("file").string) data = f.sections.at(0).data;
  // Catches a step whose file is in none of the board's volumes, which would otherwise leave the
  // checks below comparing with nothing.
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(s["result"]["size"], data.size());
  std::string first = s["result"]["first_bytes"];
  // Two hex digits a byte and at most 16 bytes: a file of 10 bytes gives 20 characters, one of 500
  // gives 32.
  ASSERT_EQ(first.size(), std::min<size_t>(data.size(), 16) * 2);
  // Byte i is the digit pair at 2 * i, so i = 3 reads characters 6 and 7.
  for (size_t i = 0; i < first.size() / 2; ++i) EXPECT_EQ(std::stoul(first.substr(2 * i, 2), nullptr, 16), data[i]);
  EXPECT_EQ(s["result"]["freed"], true);
  EXPECT_EQ(s["seen"]["pool"]["still_held"], 0);
  // Needed beside still_held == 0, which a step that allocated nothing would meet as well.
  EXPECT_GE(s["seen"]["pool"]["freed"].get<int>(), 1);
}

TEST_F(DefaultBoard, BoardTableMatchesTheRecordsAndIsCached) {
  sim::Bytes records;
  // Finds the table's raw bytes by token space and token together, as a token number has a meaning
  // only within its space.
  for (const auto& p : board().pcds)
    if (GuidsEqual(&p.space, &gPlatformTokenSpaceGuid) && p.token == PcdTokenBoardTable) records = p.value;
  const Json& first = Nth("GetBoardTable", 0);
  const Json& second = Nth("GetBoardTable", 1);
  const Json& entries = first["result"]["entries"];
  // Records are 6 bytes long and the last one ends the table, so 12 bytes make 12 / 6 - 1 = 1
  // entry.
  ASSERT_EQ(entries.size(), records.size() / 6 - 1);  // all but the terminator
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint8_t* r = &records[6 * i];
    EXPECT_EQ(entries[i]["field0"], r[0]);
    EXPECT_EQ(entries[i]["field1"], r[1]);
    EXPECT_EQ(entries[i]["field2"], r[2]);
    EXPECT_EQ(entries[i]["field3"], r[3]);
    EXPECT_EQ(entries[i]["field4"], r[4]);
    EXPECT_EQ(entries[i]["field5"], r[5]);
  }
  // The first call has no earlier table to be equal to, so the key must be absent and not merely
  // false.
  EXPECT_FALSE(first["result"].contains("same_as_previous"));
  EXPECT_EQ(second["result"]["same_as_previous"], true);
  EXPECT_EQ(second["result"]["table"], first["result"]["table"]);
  // The same address alone could also come from a block that was freed and allocated again; no
  // allocation during the step shows that the cached table was handed out.
  EXPECT_EQ(second["seen"]["pool"]["allocated"], 0);
  // The cached table stays allocated and counts as kept, not as a leak.
  bool kept = false;
  // A live block need not carry a step number. The default of -1 equals no step index, so such
  // blocks are passed over.
  for (const auto& b : report()["pool"]["live_blocks"])
    if (b.value("step", -1) == first["index"].get<int>()) kept = b["kind"] == "kept";
  EXPECT_TRUE(kept);
}

TEST_F(DefaultBoard, RelaysReachTheTargetInTheirShapes) {
  const Json& m1 = Nth("RelayMode1");
  auto a = BoardStep(m1).args.at("args").list;
  // ASSERT, since the next line takes element 0.
  ASSERT_EQ(m1["seen"]["relay_calls"].size(), 1u);
  const Json& c1 = m1["seen"]["relay_calls"][0];
  EXPECT_EQ(c1["mode"], 1);
  EXPECT_EQ(HexValue(c1["p1"]), a[0].integer);
  // The second and third arguments change places on the way: a call with (a, b, c) reaches the
  // target as p1 = a, p2 = c, p3 = b.
  EXPECT_EQ(HexValue(c1["p2"]), a[2].integer);
  EXPECT_EQ(HexValue(c1["p3"]), a[1].integer);

  const Json& v = Nth("RelayVarArgs");
  auto va = BoardStep(v).args.at("args").list;
  const Json& c0 = v["seen"]["relay_calls"].at(0);
  EXPECT_EQ(c0["mode"], 0);
  // Here the first argument travels as p3 and the second as p1. What follows them in the step's
  // list are the variable arguments, hence the 2 + i below.
  EXPECT_EQ(HexValue(c0["p1"]), va[1].integer);
  // p2 is a pointer in this mode. The report says only that it is set, because its value could
  // differ from run to run.
  EXPECT_EQ(c0["p2"], "non-null");
  EXPECT_EQ(HexValue(c0["p3"]), va[0].integer);
  // The target's vararg_count decides how many values are listed, not the number the step gives.
  // The board's step must therefore supply at least vararg_count + 2 arguments for the loop below
  // to stay inside va.
  ASSERT_EQ(c0["varargs"].size(), board().relay_target.vararg_count);
  for (size_t i = 0; i < c0["varargs"].size(); ++i) EXPECT_EQ(HexValue(c0["varargs"][i]), va[2 + i].integer);

  const Json& m2 = Nth("RelayMode2");
  auto a2 = BoardStep(m2).args.at("args").list;
  const Json& c2 = m2["seen"]["relay_calls"].at(0);
  EXPECT_EQ(c2["mode"], 2);
  EXPECT_EQ(HexValue(c2["p1"]), a2[0].integer);
  // In mode 2 the second argument is passed by address, so the value to compare is what p2 points
  // at.
  EXPECT_EQ(HexValue(c2["pointee"]), a2[1].integer);
  EXPECT_EQ(HexValue(c2["p3"]), 0u);

  // One call for each of the three relay steps looked at above, so no other step reached the
  // target.
  EXPECT_EQ(report()["relay_calls"].size(), 3u);
}

TEST_F(DefaultBoard, CmosStepsShowTheirPortAccesses) {
  const Json& write = Nth("CmosWrite8");
  // The service returns nothing, so the report has null here and the effect has to be read from
  // the port accesses.
  EXPECT_TRUE(write["status"].is_null());
  EXPECT_GT(write["seen"]["cmos_accesses"].get<int>(), 0);
  // 0x71 is the data port of the PC's CMOS memory, the one that carries the value; the register
  // number goes out through port 0x70.
  std::string data_write = "out8 0x71 <- " + boardsim::Hex(BoardStep(write).args.at("value").integer, 2);
  bool found = false;
  // rfind with position 0 succeeds only at the start of the line, so it tests for a prefix and
  // lets the trace add text after the value.
  for (const auto& io : write["seen"]["io"]) found |= io.get<std::string>().rfind(data_write, 0) == 0;
  EXPECT_TRUE(found) << write["seen"]["io"].dump();
  // Interrupts are off around every access and on again afterwards.
  EXPECT_EQ(write["seen"]["cli"], write["seen"]["sti"]);
}

TEST_F(DefaultBoard, TimeStampFollowsTheClock) {
  const Json& s = Nth("ReadTimeStamp");
  EXPECT_EQ(s["args"]["advance_us"], BoardStep(s).args.at("advance_us").integer);
  // The division below gives whole ticks per microsecond: at 2000000000 Hz that is 2000, so 50 us
  // add 100000 ticks. It rounds down, which can only lower the bound and never make it too strict.
  uint64_t us = BoardStep(s).args.at("advance_us").integer;
  // At least the advanced time has passed since power-on.
  EXPECT_GE(s["result"]["value"].get<uint64_t>(), board().tsc_start + us * (board().tsc_hz / 1000000));
}

// Whether the screen shows the BMP file's pixels with its top-left corner at (x, y).
::testing::AssertionResult ScreenShows(const boardsim::RunResult::Screen& screen, const std::string& file, uint32_t x,
                                       uint32_t y) {
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator matter: without them the line would declare a
  // function named bytes.
  const sim::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sim::Picture picture;
  std::string why;
  // A file that cannot be decoded is a failure with the decoder's reason, not a picture of no
  // pixels that matches everything.
  if (!sim::DecodeBmp(bytes.data(), bytes.size(), &picture, &why)) return ::testing::AssertionFailure() << why;
  for (uint32_t py = 0; py < picture.height; ++py)
    for (uint32_t px = 0; px < picture.width; ++px) {
      // The picture is stored row by row with 4 bytes a pixel in the order blue, green, red,
      // alpha. Alpha is not compared. The cast to size_t comes first so that the product is not
      // formed in 32 bits.
      const uint8_t* want = &picture.bgra[(size_t(py) * picture.width + px) * 4];
      // The caller must choose x and y so that the whole picture lies within the screen's width
      // and height, as the index is a plain row-by-row offset.
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& got = screen.pixels.at(size_t(y + py) * screen.width + x + px);
      if (got.Blue != want[0] || got.Green != want[1] || got.Red != want[2])
        return ::testing::AssertionFailure() << file << " pixel (" << px << ", " << py << ") differs on the screen";
    }
  return ::testing::AssertionSuccess();
}

TEST_F(DefaultBoard, ShowsTheBootLogoTheBadgeAndTheStrings) {
  const Json& s = Nth("ShowBootLogo");
  EXPECT_EQ(s["status"], "EFI_NOT_FOUND");  // the provider's end of class 1 is the normal end
  // The step lists what reached the screen: the logo, the two strings, the badge.
  EXPECT_EQ(s["result"]["drawn"], 4);
  // Kept as {x, y, width, height} in drawing order, so that one comparison checks both the places
  // and the order.
  std::vector<std::array<uint64_t, 4>> drawn;
  for (const auto& b : s["seen"]["blt"]) {
    EXPECT_EQ(b["operation"], "BufferToVideo");
    EXPECT_EQ(b["status"], "EFI_SUCCESS");
    drawn.push_back({b["x"].get<uint64_t>(), b["y"].get<uint64_t>(), b["width"].get<uint64_t>(),
                     b["height"].get<uint64_t>()});
  }
  // Logo, automatic string, placed string, badge. The strings use cells of 8 by 19 pixels: 46
  // characters are 368 wide and start at (1024 - 368) / 2 = 328, and 28 characters are 224 wide.
  // The badge starts at x = 1024 - 24 - 64 = 936 and y = 768 - 24 - 32 = 712.
  const std::vector<std::array<uint64_t, 4>> rectangles = {
      {368, 240, 288, 96}, {328, 384, 368, 19}, {16, 16, 224, 19}, {936, 712, 64, 32}};
  EXPECT_EQ(drawn, rectangles);
  // The screen is optional in a result, so it has to be there before it is dereferenced.
  ASSERT_TRUE(result().screen.has_value());
  const auto& screen = *result().screen;
  // The positions below are worked out from 1024 by 768, so another size ends the test here.
  ASSERT_EQ(screen.width, 1024u);
  ASSERT_EQ(screen.height, 768u);
  // The logo: code 1 (centred across) at its own Y of 240.
  EXPECT_TRUE(ScreenShows(screen, PSD_SOURCE_DIR "/boards/assets/boot-logo.bmp", (1024 - 288) / 2, 240));
  // The badge: code 4 (bottom right), placed from the logo's embedded location (24, 24).
  EXPECT_TRUE(ScreenShows(screen, PSD_SOURCE_DIR "/boards/assets/badge.bmp", 1024 - 24 - 64, 768 - 24 - 32));

  // The automatic string is centred on the middle row; the other one keeps its coordinates.
  const Json& strings = report()["consoles"]["font"]["strings"];
  ASSERT_EQ(strings.size(), 2u);
  const std::string automatic = "Press F2 to enter setup, F12 for the boot menu";
  EXPECT_EQ(strings[0]["text"], automatic);
  EXPECT_EQ(strings[0]["x"], (1024 - 8 * automatic.size()) / 2);
  EXPECT_EQ(strings[0]["y"], 768 / 2);
  EXPECT_EQ(strings[1]["text"], "Board Simulator firmware 1.0");
  EXPECT_EQ(strings[1]["x"], 16);
  EXPECT_EQ(strings[1]["y"], 16);

  // The serial terminal got both, each at its top-left corner over the one before.
  const Json& serial = report()["consoles"]["serial_consoles"].at(0);
  std::string expected = automatic;
  const std::string placed = "Board Simulator firmware 1.0";
  // Both strings start in the same column of the same line, so the later, shorter one overwrites
  // 28 of the 46 characters and the tail of the first remains: "Board Simulator firmware 1.0 for
  // the boot menu".
  expected.replace(0, placed.size(), placed);
  ASSERT_EQ(serial["lines"].size(), 1u);
  EXPECT_EQ(serial["lines"][0], expected);
}

TEST_F(DefaultBoard, ScreenshotAfterEveryStep) {
  boardsim::RunOptions options;
  options.screenshot_every_step = true;
  // A second run of the same board, because the shared one was made without screenshots.
  const boardsim::RunResult run = testing_support::RunTestBoard(board(), options);
  ASSERT_EQ(run.step_screens.size(), board().steps.size());
  EXPECT_EQ(run.report["step_screens"].size(), board().steps.size());
  // Starting at 0 serves the check below: 0 means either that no such step was found or that it is
  // the first one, and in both cases there would be no earlier screen to look at.
  size_t logo_step = 0;
  for (size_t i = 0; i < board().steps.size(); ++i)
    if (board().steps[i].name == "ShowBootLogo") logo_step = i;
  ASSERT_GT(logo_step, 0u);
  char name[64];
  // The file name has the step index in at least two digits: index 3 gives
  // "step-03-ShowBootLogo.png".
  std::snprintf(name, sizeof name, "step-%02zu-ShowBootLogo.png", logo_step);
  EXPECT_EQ(run.step_screens[logo_step].first, name);
  // Before the logo the screen is blank; from the logo step on it shows the final picture.
  const auto& before = run.step_screens[logo_step - 1].second.pixels;
  EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](const auto& p) { return p.Red == 0 && p.Green == 0 && p.Blue == 0; }));
  // Compares with the last screen of the shared run, so this also shows that no step after the
  // logo changes the picture. memcmp includes the fourth byte of each pixel, which the checks by
  // colour leave out.
  EXPECT_EQ(std::memcmp(run.step_screens[logo_step].second.pixels.data(), result().screen->pixels.data(),
                        result().screen->pixels.size() * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL)),
            0);

  // The files are written, and those of an earlier run with more steps are gone.
  auto dir = std::filesystem::temp_directory_path() / ("boardsim_steps_" + std::to_string(::getpid()));
  // The process id keeps test processes that run at the same time apart. Ids are used again, so
  // whatever an earlier process left under this name goes first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the old file is complete on
  // disk before WriteOutputs runs.
  std::ofstream(dir / "step-99-Stale.png") << "old";
  boardsim::WriteOutputs(run, dir);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("step-", 0) == 0) ++files;
  // Counts by prefix, so a step file left over under any name would show up as well.
  EXPECT_EQ(files, board().steps.size());
  EXPECT_FALSE(std::filesystem::exists(dir / "step-99-Stale.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / name));
  std::filesystem::remove_all(dir);
}

// The reporting path's example: the strings are on the screen after ShowBootLogo
// and blanked by the ready-to-boot callback, the logo stays.
TEST(ExampleBoards, ReportedLogoLosesItsStringsAtReadyToBoot) {
  const sim::Board board = sim::LoadBoardFile(PSD_SOURCE_DIR "/boards/boot-logo-reported.toml");
  boardsim::RunOptions options;
  options.screenshot_every_step = true;
  const boardsim::RunResult run = testing_support::RunTestBoard(board, options);
  ASSERT_TRUE(run.ok()) << boardsim::Summary(run);
  // Entry 0 is the screen after ShowBootLogo and entry 1 the one after the ready-to-boot event;
  // both are read by index below.
  ASSERT_EQ(run.step_screens.size(), 2u);
  // Counts the pixels that are not black in full-width rows from top up to, but not including, top
  // + rows. Zero means that the band is blank.
  const auto lit = [](const boardsim::RunResult::Screen& screen, uint32_t top, uint32_t rows) {
    size_t n = 0;
    for (uint32_t y = top; y < top + rows; ++y)
      for (uint32_t x = 0; x < screen.width; ++x) {
        const auto& p = screen.pixels[size_t(y) * screen.width + x];
        n += p.Red != 0 || p.Green != 0 || p.Blue != 0;
      }
    return n;
  };
  const auto& shown = run.step_screens[0].second;
  const auto& cleared = run.step_screens[1].second;
  // 288 x 96 centred on the middle row: rows 336 to 431; the automatic string
  // 38 rows below it, the placed one at its row 700.
  const uint32_t auto_row = 336 + 96 + 38;
  // The string's band starts at row 336 + 96 + 38 = 470, well below the logo's last row of 431, so
  // the counts for the strings and the logo cannot mix.
  EXPECT_GT(lit(shown, auto_row, 19), 0u);
  EXPECT_GT(lit(shown, 700, 19), 0u);
  EXPECT_EQ(lit(cleared, auto_row, 19), 0u);
  EXPECT_EQ(lit(cleared, 700, 20), 0u);
  // The same number of lit pixels says that nothing was added to or taken from the logo's rows;
  // the next check compares the logo's pixels one by one.
  EXPECT_EQ(lit(cleared, 336, 96), lit(shown, 336, 96));
  EXPECT_TRUE(ScreenShows(cleared, PSD_SOURCE_DIR "/boards/assets/boot-logo.bmp", (1024 - 288) / 2, 336));
  // The boot-logo protocol kept the logo and built its table.
  EXPECT_EQ(run.bgrt.size(), 56u);
  EXPECT_FALSE(run.bgrt_logo.empty());
}

TEST_F(DefaultBoard, ReportIsTheSameEveryRun) {
  boardsim::RunResult again = testing_support::RunTestBoard(board());
  // Compares the written text, so any value that changes from one run to the next, such as a host
  // address, shows up as a difference.
  EXPECT_EQ(again.report.dump(), report().dump());
}

TEST_F(DefaultBoard, OutputsAreWritten) {
  auto dir = std::filesystem::temp_directory_path() / ("boardsim_out_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Neither dir nor "nested" exists at this point, so WriteOutputs has to create the whole path.
  boardsim::WriteOutputs(result(), dir / "nested");
  std::ifstream rj(dir / "nested" / "report.json");
  // Parsed again before the comparison, so indentation and line breaks in the file do not matter.
  EXPECT_EQ(Json::parse(rj), report());
  std::ifstream tt(dir / "nested" / "trace.txt");
  std::stringstream trace;
  trace << tt.rdbuf();
  EXPECT_EQ(trace.str(), result().trace_text);
  // Without this, a trace that was never recorded would match an empty or missing file.
  EXPECT_FALSE(result().trace_text.empty());
  std::filesystem::remove_all(dir);
}

// The trace writes the GUIDs the project knows with their names; others as
// they are.
TEST_F(DefaultBoard, TraceNamesTheGuidsItKnows) {
  const std::string& t = result().trace_text;
  for (const char* named : {"HandleProtocol EFI_GRAPHICS_OUTPUT_PROTOCOL (9042A9DE-23DC-4A38-96FB-7ADED080516A)",
                            "LocateProtocol HOOK_REGISTRY_PROTOCOL (F4540D21-18C6-4E74-BC2D-3C6FA08D8BC6)",
                            "signal_group EFI_HOB_LIST (7739F24C-93D7-11D4-9A3A-0090273FC14D)"})
    EXPECT_NE(t.find(named), std::string::npos) << named;
  struct Case {
    const char* text;
    const char* named;
  };
  // A known GUID gets its name in front and moves into parentheses, with the text around it left
  // alone. The last two cases stay as they are: one has a hex digit too many in front, the other
  // has 10 digits in its last group where a GUID has 12.
  const Case cases[] = {
      {"x 13FA7698-C831-49C7-87EA-8F43FCC25196 y", "x EFI_EVENT_VIRTUAL_ADDRESS_CHANGE (13FA7698-C831-49C7-87EA-8F43FCC25196) y"},
      {"CBDEF572-719D-426E-8A43-75AE913CFFB2", "FLASH_PART_TOKEN_SPACE (CBDEF572-719D-426E-8A43-75AE913CFFB2)"},
      {"0E5C1B7A-3F28-4D96-B1A4-7C2E90D5F613", "0E5C1B7A-3F28-4D96-B1A4-7C2E90D5F613"},  // no name known
      {"A13FA7698-C831-49C7-87EA-8F43FCC25196", "A13FA7698-C831-49C7-87EA-8F43FCC25196"},  // not a GUID
      {"13FA7698-C831-49C7-87EA-8F43FCC251", "13FA7698-C831-49C7-87EA-8F43FCC251"},
  };
  for (const Case& c : cases) EXPECT_EQ(boardsim::NameGuids(c.text), c.named);
}

// The services interface as the driver installed it.
TEST_F(DefaultBoard, ReportShowsTheServicesInterface) {
  const Json& s = report()["services"];
  ASSERT_EQ(s["installed"], true);
  EXPECT_EQ(s["revision"], "0x00000002");
  // With 25 slots numbered 0 to 24, these five are NULL and the other 20 are not. A service added
  // to or removed from the driver changes this list and the summary line checked below.
  EXPECT_EQ(s["null_slots"], Json::array({10, 21, 22, 23, 24}));
  ASSERT_EQ(s["slots"].size(), 25u);
  EXPECT_EQ(s["slots"][11]["name"], "GetBoardTable");
  // The slot is given as an offset into the driver image, which does not depend on where the image
  // was loaded.
  EXPECT_EQ(s["slots"][11]["points_to"].get<std::string>().rfind("image+", 0), 0u);
  EXPECT_EQ(s["private"]["signature"], "0x4443464F");
  EXPECT_EQ(s["private"]["signature_ok"], true);
  EXPECT_EQ(s["private"]["handle_matches"], true);
  // The leading newline pins the text to the start of a line. It stops before the block number,
  // which is free to change.
  EXPECT_NE(boardsim::Summary(result()).find("\nservices: revision 0x00000002, NULL slots 10, 21, 22, 23, 24, "
                                             "private record good (pool block #"),
            std::string::npos);
}

TEST_F(DefaultBoard, SummaryHasOneLinePerStep) {
  std::string s = boardsim::Summary(result(), "out");
  for (const auto& step : report()["steps"]) {
    char head[64];
    // Builds the start of a summary line: the index right-aligned in 3 columns and the name padded
    // to 24. Step 3 gives a newline, two spaces, "3", a space and the padded name.
    std::snprintf(head, sizeof head, "\n%3zu %-24s ", step["index"].get<size_t>(), step["name"].get<std::string>().c_str());
    EXPECT_NE(s.find(head), std::string::npos) << head;
  }
  EXPECT_NE(s.find("count=2"), std::string::npos);
  EXPECT_NE(s.find("result: OK"), std::string::npos);
  EXPECT_NE(s.find("out/report.json"), std::string::npos);
}

TEST(StepTable, EveryStepTheLoaderAcceptsCanRun) {
  // Compares two separate tables, the step shapes the loader knows and the handlers the runner
  // has. A step added to the loader alone fails here, even if no board uses it yet.
  for (const auto& shape : sim::StepShapes()) EXPECT_TRUE(boardsim::HasStepHandler(shape.name, shape.is_event)) << shape.name;
}

TEST(ExampleBoards, BadInputBoardHoldsItsExpectations) {
  sim::Board b = sim::LoadBoardFile(PSD_SOURCE_DIR "/boards/bad-input.toml");
  boardsim::RunResult r = testing_support::RunTestBoard(b);
  // ok() measures a run against what its board expects, so a service that answers an error still
  // passes when the step's expect names that error.
  EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
}

// ------------------------------------------------------------------ runs that must fail
struct FailCase {
  // Also becomes part of the test's name, so two cases must still differ after every character
  // that is no letter or digit has turned into an underscore.
  const char* what;
  std::string board;
  std::string failure;  // a line of RunResult::failures must contain it
};

// gtest finds this through the parameter's type and prints the case by its short text; without it
// a failing case would be shown as the raw bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

class FailingRun : public ::testing::TestWithParam<FailCase> {};

// The reason is looked for anywhere in the list of failures, because a run can have several: an
// entry point that fails is listed beside the step that could not run because of it.
TEST_P(FailingRun, IsReportedWithItsReason) {
  boardsim::RunResult r = testing_support::RunTestBoard(Text(GetParam().board));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.report["summary"]["ok"], false);
  bool found = false;
  for (const auto& f : r.failures) found |= f.find(GetParam().failure) != std::string::npos;
  EXPECT_TRUE(found) << boardsim::Summary(r);
}

// Each text is matched as part of a line, so a case can leave out the step's name. In "value
// differs" CMOS byte 1 holds 0x42 while the step expects 0x43. In "label names the step" the 12
// bytes make one entry and a terminator, so the value is 1 and not 5, and the message has the
// label in place of the call.
const FailCase kFailCases[] = {
    {"status differs", "[[steps]]\ncall = \"Slot12\"\nexpect = \"EFI_UNSUPPORTED\"",
     "step 0 (Slot12): expected EFI_UNSUPPORTED, got EFI_SUCCESS"},
    {"value differs", "[machine]\ncmos = [0, 0x42]\n[[steps]]\ncall = \"CmosRead8\"\nindex = 1\nexpect_value = 0x43",
     "step 0 (CmosRead8): expected value 0x43, got 0x42"},
    {"label names the step", "[[steps]]\ncall = \"GetBoardTable\"\nlabel = \"no table\"\nexpect = \"EFI_SUCCESS\"\n"
                             "expect_value = 5\n[[pcd]]\nspace = \"C51F1883-DF00-4F6A-08A0-369F6098FDAF\"\n"
                             "token = 0x20000021\nbytes = [1,2,3,4,5,6,0,0,0,0,0,0]",
     "step 0 (no table): expected value 0x5, got 0x1"},
    {"relay without target", "[[steps]]\ncall = \"RelayMode2\"\nargs = [1, 2]\nexpect = \"EFI_SUCCESS\"",
     "expected EFI_SUCCESS, got EFI_NOT_FOUND"},
    {"relay target answers an error", "[relay_target]\nstatus = \"EFI_DEVICE_ERROR\"\n[[steps]]\ncall = \"RelayMode1\"\n"
                                      "args = [1, 2, 3]\nexpect = \"EFI_SUCCESS\"",
     "expected EFI_SUCCESS, got EFI_DEVICE_ERROR"},
    {"entry point out of pool", "[pool]\nfail_during = \"entry\"", "the entry point returned EFI_OUT_OF_RESOURCES"},
    {"service without the protocol", "[pool]\nfail_during = \"entry\"\n[[steps]]\ncall = \"GetBoardTable\"",
     "step 0 (GetBoardTable): could not run: PLATFORM_SERVICES_PROTOCOL is not installed"},
    {"void service without the protocol", "[pool]\nfail_during = \"entry\"\n[[steps]]\ncall = \"CmosWrite8\"\n"
                                          "index = 1\nvalue = 1",
     "step 0 (CmosWrite8): could not run"},
    {"missing file expected to be found", "[[steps]]\ncall = \"GetRawFileFromFv\"\n"
                                          "file = \"0E5C1B7A-3F28-4D96-B1A4-7C2E90D5F613\"\nexpect = \"EFI_SUCCESS\"",
     "expected EFI_SUCCESS, got EFI_NOT_FOUND"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailingRun, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase>& info) {
                           std::string name;
                           // gtest does not accept spaces in test names, so "status differs"
                           // becomes "status_differs". The cast is needed because isalnum is
                           // undefined for a negative char.
                           for (char c : std::string(info.param.what)) name += std::isalnum((unsigned char)c) ? c : '_';
                           return name;
                         });

TEST(Runner, StepThatCannotRunPassesWhenNotFoundIsExpected) {
  boardsim::RunResult r = testing_support::RunTestBoard(
      Text("[pool]\nfail_during = \"entry\"\n[[steps]]\ncall = \"Slot12\"\nexpect = \"EFI_NOT_FOUND\""));
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_TRUE(r.steps[0].ok());
  // A step whose protocol is missing gets EFI_NOT_FOUND as its status. That matches the expect, so
  // there is no mismatch, while the error text still tells both that the protocol is absent and
  // why the entry point failed.
  EXPECT_EQ(r.steps[0].status, EFI_NOT_FOUND);
  EXPECT_NE(r.steps[0].error.find("not installed"), std::string::npos);
  EXPECT_NE(r.steps[0].error.find("EFI_OUT_OF_RESOURCES"), std::string::npos);
  EXPECT_EQ(r.mismatches, 0u);
  EXPECT_FALSE(r.ok());  // the entry point still failed
}

TEST(Runner, PoolFaultDuringOneStepOnly) {
  // fail_during names the label of the first step, so allocations fail during that step only. The
  // second step makes the same call without the label and has to succeed, which shows that the
  // failed attempt left nothing behind that stops a later one.
  boardsim::RunResult r = testing_support::RunTestBoard(Text(R"(
[pool]
fail_during = "first try"
[[pcd]]
space = "C51F1883-DF00-4F6A-08A0-369F6098FDAF"
token = 0x20000021
bytes = [1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0]
[[steps]]
call = "GetBoardTable"
label = "first try"
expect = "EFI_OUT_OF_RESOURCES"
[[steps]]
call = "GetBoardTable"
expect = "EFI_SUCCESS"
expect_value = 1
)"));
  EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0].seen["pool"]["failed"], 1);
  EXPECT_EQ(r.steps[1].seen["pool"]["failed"], 0);
  // The one block still held is the table that the driver keeps for later calls.
  EXPECT_EQ(r.steps[1].seen["pool"]["still_held"], 1);
}

TEST(Runner, MissingVarArgsArePassedAsZeros) {
  boardsim::RunResult r = testing_support::RunTestBoard(Text(R"(
[relay_target]
vararg_count = 4
[[steps]]
call = "RelayVarArgs"
args = [1, 2, 9]
expect = "EFI_SUCCESS"
)"));
  ASSERT_EQ(r.steps.size(), 1u);
  ASSERT_EQ(r.steps[0].notes.size(), 1u);
  // The first two arguments are the fixed ones, so of [1, 2, 9] only the 9 counts as a variable
  // argument. The target reads 4, and the runner fills the other three with zeros and leaves a
  // note.
  EXPECT_NE(r.steps[0].notes[0].find("1 given"), std::string::npos);
  const Json& call = r.steps[0].seen["relay_calls"].at(0);
  EXPECT_EQ(call["varargs"], Json({"0x9", "0x0", "0x0", "0x0"}));
}

TEST(Runner, EventsWithoutStatus) {
  boardsim::RunResult r = testing_support::RunTestBoard(Text(R"(
[[steps]]
event = "ready_to_boot"
[[steps]]
event = "group"
guid = "02CE967A-DD7E-4FFC-9EE7-810CF0470880"
[[steps]]
event = "exit_boot_services"
expect = "EFI_SUCCESS"
[[steps]]
event = "virtual_address_change"
expect = "EFI_SUCCESS"
)"));
  EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
  ASSERT_EQ(r.steps.size(), 4u);
  // Signalling an event has no result of its own, so these steps have no status at all, which the
  // report writes as null. Leaving boot services and changing the address map are calls that
  // return one.
  EXPECT_FALSE(r.steps[0].status.has_value());
  EXPECT_FALSE(r.steps[1].status.has_value());
  EXPECT_EQ(r.steps[2].status, EFI_SUCCESS);
  EXPECT_EQ(r.report["steps"][0]["status"], nullptr);
  EXPECT_EQ(r.report["steps"][0]["kind"], "event");
}

TEST(Runner, AnotherDriverImage) {
  // This variant refuses firmware older than UEFI 2.70.
  boardsim::RunOptions options;
  options.driver_path = PSD_DRIVER_REVISION_CHECK;
  // A UEFI revision has the major version in the upper 16 bits and ten times the minor version in
  // the lower ones, so 0x00020000 is 2.0 and lies below the 2.70 (0x00020046) that this image asks
  // for.
  boardsim::RunResult r = testing_support::RunTestBoard(
      Text("[firmware]\nrevision = 0x00020000\n[[steps]]\ncall = \"Slot12\"\nexpect = \"EFI_NOT_FOUND\""), options);
  EXPECT_EQ(r.driver_path, PSD_DRIVER_REVISION_CHECK);
  EXPECT_EQ(r.entry_status, EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(r.report["driver"]["entry_status"], "EFI_INCOMPATIBLE_VERSION");
  // The refused entry installs no protocol, so the step gets the EFI_NOT_FOUND it expects; the
  // exit code of 1 comes from the entry point alone.
  EXPECT_TRUE(r.steps.at(0).ok());
  EXPECT_EQ(r.exit_code(), 1);
}

TEST(Runner, ImageThatDoesNotLoad) {
  boardsim::RunOptions options;
  // A file that exists but is no driver image, so it is the loading that fails and not the opening
  // of a missing path.
  options.driver_path = PSD_SOURCE_DIR "/boards/default.toml";
  boardsim::RunResult r = testing_support::RunTestBoard(Text("[[steps]]\ncall = \"Slot12\"\nexpect = \"EFI_NOT_FOUND\""), options);
  EXPECT_EQ(r.entry_status, EFI_LOAD_ERROR);
  EXPECT_FALSE(r.load_error.empty());
  EXPECT_TRUE(r.report["driver"].contains("load_error"));
  EXPECT_EQ(r.exit_code(), 1);
}

}  // namespace

namespace {

// Values of no bytes reach the configuration database as values of size 0
// (nothing copied from a data pointer that is not there).
TEST(Runner, EmptyPointerValuesAreValuesOfNoBytes) {
  const sim::Board board = Text(
      "[[pcd]]\nspace = \"C51F1883-DF00-4F6A-08A0-369F6098FDAF\"\ntoken = 0x20000021\nbytes = []\n"
      "[flash_parts]\nselected = 0\n[[flash_parts.part]]\ntoken = 0x101\ndescription_hex = \"\"\ntype_data_hex = \"\"\n");
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  size_t empty = 0;
  for (const auto& v : r.report["pcd"]["values"])
    if (v["type"] == "pointer" && v["size"] == 0) {
      ++empty;
      EXPECT_EQ(v["bytes"], "") << v.dump();
    }
  // The three are the [[pcd]] entry with no bytes and the flash part's description and type data,
  // both given as empty hex.
  EXPECT_EQ(empty, 3u) << r.report["pcd"]["values"].dump();
}

}  // namespace

namespace {

// What the report says of addresses: never the host's, so two runs compare.
TEST(Runner, BadgingRecordNamesTheProviderItPointsAt) {
  // A board of its own, so setting badging_consumer here does not touch the one the DefaultBoard
  // tests share.
  sim::Board board = boardsim::LoadDefaultBoard();
  board.badging_consumer.present = true;
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  const Json& records = r.report["logo_modules"]["badging_consumer"]["records"];
  // The loop below would pass without checking anything if there were no records.
  ASSERT_FALSE(records.empty());
  for (const auto& rec : records) EXPECT_EQ(rec["logo"], "PLATFORM_LOGO_PROTOCOL (installed)") << rec.dump();
}

}  // namespace

namespace {

// An entry point that fails after publishing the shared hook registry leaves
// the registry's list head behind on purpose: the protocol stays installed
// for the other modules, so the head is kept, not leaked.
TEST(Runner, RegistryHeadOfAFailedEntryIsKept) {
  // The services record is the allocation that fails, after the registry.
  const boardsim::RunResult r = testing_support::RunTestBoard(Text("[pool]\nfail_size = 232"));
  ASSERT_EQ(r.entry_status, EFI_OUT_OF_RESOURCES);
  bool installed = false;
  for (const auto& h : r.report["protocols"])
    for (const auto& p : h["protocols"]) installed |= p["name"] == "gHookRegistryProtocolGuid";
  ASSERT_TRUE(installed);
  // The list head must be the only block left. ASSERT, because the next line reads element 0.
  ASSERT_EQ(r.live.size(), 1u);
  EXPECT_EQ(r.live[0].kind, "kept");
  EXPECT_EQ(r.leaks, 0u);
  EXPECT_EQ(r.failures.size(), 1u) << "only the entry point's status";
}

}  // namespace

namespace {

// The graphics-mode choices, the EDID's preferred resolution and the NULL
// answers, run from a board and shown in the report and the summary.
TEST(Runner, GraphicsChoicesAndNullArguments) {
  // One output with three modes in rising size, numbered 0 to 2. The steps cover a request smaller
  // than every mode, one between two modes, one larger than all, an exact one, and calls with a
  // missing or NULL argument.
  const sim::Board board = Text(R"(
[display]
outputs = [{ modes = ["800x600", "1024x768", "1280x1024"], edid = "assets/panel-edid.bin" }]
[[steps]]
call = "FindBestGraphicsMode"
width = 640
height = 480
[[steps]]
call = "FindBestGraphicsMode"
width = 1000
height = 700
output = 0
[[steps]]
call = "FindBestGraphicsMode"
width = 1600
height = 1200
[[steps]]
call = "SelectGraphicsMode"
width = 1280
height = 1024
[[steps]]
call = "GetEdidPreferredResolution"
output = 0
[[steps]]
call = "GetEdidPreferredResolution"
[[steps]]
call = "FindBestGraphicsMode"
width = 640
height = 480
null = ["mode_height"]
[[steps]]
call = "GetBoardTable"
null = ["this", "count"]
[[steps]]
call = "SetConsoleModeForDisplay"
)");
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  ASSERT_EQ(r.steps.size(), 9u);
  struct Want {
    const char* status;
    // A number is the mode chosen, "untouched" means the call left the caller's variable alone,
    // and null means that there is nothing to compare.
    Json mode;  // or the width, for the EDID
    const char* brief;
  };
  // 640x480 fits the first mode; 1000x700 is too large for 800x600 and gets 1024x768; 1600x1200 is
  // larger than all three, so nothing is chosen.
  const Want want[] = {
      {"EFI_SUCCESS", 0, "asked 640x480, mode 0 (800x600)"},
      {"EFI_SUCCESS", 1, "asked 1000x700, mode 1 (1024x768)"},
      {"EFI_NOT_FOUND", "untouched", "asked 1600x1200"},
      {"EFI_SUCCESS", 2, "asked 1280x1024, mode 2 (1280x1024)"},
      {"EFI_SUCCESS", nullptr, "1920x1080"},
      {"EFI_INVALID_PARAMETER", nullptr, ""},  // the console's handle has no EDID
      {"EFI_INVALID_PARAMETER", "untouched", "asked 640x480"},
  };
  // Covers the first seven steps; the last two have results of another shape and are checked after
  // the loop.
  for (size_t i = 0; i < std::size(want); ++i) {
    const Json& step = r.report["steps"][i];
    EXPECT_EQ(step["status"], want[i].status) << i;
    if (!want[i].mode.is_null()) EXPECT_EQ(step["result"]["mode"], want[i].mode) << i;
    EXPECT_EQ(r.steps[i].brief, want[i].brief) << i;
  }
  EXPECT_EQ(r.report["steps"][4]["result"]["height"], 1080);
  EXPECT_EQ(r.report["steps"][5]["result"]["edid"], "null");
  EXPECT_EQ(r.report["steps"][7]["status"], "EFI_INVALID_PARAMETER");
  EXPECT_EQ(r.report["steps"][7]["args"]["null"], Json::array({"this", "count"}));
  // The pair SetConsoleModeForDisplay leaves: text mode and graphics mode.
  const Json& console = r.report["display"]["console"];
  // The expected pair comes from the report's display section and not from fixed numbers, so the
  // test holds whichever mode the console ends up in.
  EXPECT_EQ(r.report["steps"][8]["result"]["graphics_mode"]["resolution"], console["resolution"]);
  EXPECT_EQ(r.report["steps"][8]["result"]["graphics_mode"]["mode"], console["mode"]);
  EXPECT_NE(r.steps[8].brief.find(", graphics mode " + console["mode"].dump() + " (" +
                                  console["resolution"].get<std::string>() + ")"),
            std::string::npos)
      << r.steps[8].brief;
  EXPECT_NE(boardsim::Summary(r).find("asked 1000x700, mode 1 (1024x768)"), std::string::npos);
}

}  // namespace

namespace {

// Boards that show the driver what no real platform writes: a map whose walk
// runs past the bytes the board supplies (they read as 0), an EntrySize of
// 0xFFFFFFFF, a variable of no bytes and an EDID of 10 bytes.
TEST(Runner, EdgeCasesTheBoardCanWrite) {
  // One area that the first two boards below share; they differ only in the map's header, so the
  // count should be 1 for both.
  const std::string area = "[[flash_map.area]]\ntype = \"logo\"\noffset = 0x1000\nsize = 0x100\n";
  const std::string count = "[[steps]]\ncall = \"FlashMapCountEntriesOfType\"\ntype = \"logo\"\n";
  {
    const boardsim::RunResult r = testing_support::RunTestBoard(Text("[flash_map]\nentries_end = 0x200000\n" + area + count));
    // Readable up to the last slot whose start lies below EntriesEnd, and its 52 bytes.
    EXPECT_EQ(r.report["flash_map"]["bytes"], 28 + (0x200000 - 1 - 28) / 52 * 52 + 52);
    // The board itself supplies a header of 28 bytes and one entry of 52. Everything from there to
    // the end of the readable range worked out above, (2097123 / 52) * 52 + 80 = 2097188 bytes,
    // reads as zero.
    EXPECT_EQ(r.report["flash_map"]["supplied_bytes"], 80);
    EXPECT_EQ(r.report["flash_map"]["header"]["entries_end"], 0x200000);
    EXPECT_EQ(r.report["steps"][0]["status"], "EFI_SUCCESS");
    EXPECT_EQ(r.steps[0].value, std::optional<uint64_t>(1)) << "the zeros past the map are no logo entries";
  }
  {
    // entries_end = 80 covers the header and one entry. Added in 32 bits, the next slot would lie
    // at 28 + 0xFFFFFFFF = 27, in front of the end again, so a count of 1 shows that the walk did
    // not come round and count the entry twice.
    const boardsim::RunResult r = testing_support::RunTestBoard(
        Text("[flash_map]\nentry_size = 0xFFFFFFFF\nentries_end = 80\n" + area + count));
    EXPECT_EQ(r.report["flash_map"]["header"]["entry_size"], 0xFFFFFFFFu);
    EXPECT_EQ(r.steps[0].value, std::optional<uint64_t>(1));
  }
  {
    const boardsim::RunResult r = testing_support::RunTestBoard(
        Text("[[variable]]\nname = \"dbDefault\"\nguid = \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"\nbytes = []\n"
             "[[steps]]\ncall = \"HasDefaultCertificate\"\nexpect_value = 0\n"));
    EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
    // The expected 0 could also come from a service that never looked; the trace shows that the
    // variable was really asked for.
    EXPECT_NE(r.trace_text.find("call  GetVariable dbDefault"), std::string::npos);
  }
  {
    // The hex text is 10 bytes long, while an EDID base block has 128, so there is no room for the
    // timing that would give a preferred resolution.
    const boardsim::RunResult r = testing_support::RunTestBoard(
        Text("[display]\noutputs = [{ modes = [\"800x600\"], edid_hex = \"00FFFFFFFFFFFF000000\" }]\n"
             "[[steps]]\ncall = \"GetEdidPreferredResolution\"\noutput = 0\nexpect = \"EFI_UNSUPPORTED\"\n"));
    EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
    EXPECT_EQ(r.report["display"]["outputs"][0]["edid"]["size_of_edid"], 10);
  }
}

}  // namespace

// Every example board defines every configuration value the driver reads:
// run as given (no token added), no read of an undefined token.
TEST(ExampleBoards, DefineEveryTokenTheDriverReads) {
  // Walks the directory and not a fixed list, so a new example board is covered as soon as its
  // file is there.
  for (const auto& entry : std::filesystem::directory_iterator(PSD_SOURCE_DIR "/boards")) {
    if (entry.path().extension() != ".toml") continue;
    const sim::Board board = sim::LoadBoardFile(entry.path().string());
    const boardsim::RunResult r = testing_support::RunTestBoard(board);
    EXPECT_EQ(r.report.at("pcd").at("undefined_reads"), Json::array()) << entry.path();
    // A board with any other setting than "strict" fails here, even when its list of undefined
    // reads is empty.
    EXPECT_EQ(r.report.at("pcd").at("undefined"), "strict") << entry.path();
  }
}

// A board that forgets a value the driver reads fails visibly: the read is a
// violation naming the service, the token, its space and the step, in the
// report and the summary, and the run's exit status is 1.
TEST(ExampleBoards, AForgottenValueIsAViolationWithItsTokenAndStep) {
  std::ifstream in(PSD_SOURCE_DIR "/boards/default.toml");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t table = text.find("token = 0x20000021");  // the board table
  ASSERT_NE(table, std::string::npos);
  // Moves the value to the neighbouring token and leaves the rest of the board as it is. The board
  // still loads, but the token that GetBoardTable reads is no longer defined.
  text.replace(table, std::string("token = 0x20000021").size(), "token = 0x20000022");
  const sim::Board board = sim::LoadBoardText(text, "forgot.toml", PSD_SOURCE_DIR "/boards");
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  EXPECT_EQ(r.exit_code(), 1);
  const Json& reads = r.report.at("pcd").at("undefined_reads");
  ASSERT_FALSE(reads.empty());
  bool found = false;
  // All four facts have to stand in the same record; spread over several records they would not
  // count.
  for (const auto& j : reads)
    found = found || (j.at("token") == "0x20000021" && j.at("space") == "C51F1883-DF00-4F6A-08A0-369F6098FDAF" &&
                      j.at("service") == "Pcd.GetPtr" && j.at("during").get<std::string>().find("GetBoardTable") !=
                                                                 std::string::npos);
  EXPECT_TRUE(found) << reads.dump(1);
  bool listed = false;
  // The same violation has to reach the list of failures, as one line that names the service, the
  // token, its space and the step.
  for (const auto& f : r.report.at("summary").at("failures")) {
    const std::string line = f.get<std::string>();
    listed = listed || (line.find("firmware rule broken: Pcd.GetPtr of token 0x20000021 in space "
                                  "C51F1883-DF00-4F6A-08A0-369F6098FDAF") != std::string::npos &&
                        line.find("GetBoardTable") != std::string::npos);
  }
  EXPECT_TRUE(listed) << r.report.at("summary").dump(1);
  EXPECT_NE(boardsim::Summary(r).find("firmware rule broken: Pcd.GetPtr of token 0x20000021"), std::string::npos);
}
