// boardsim sweep: a board run across panels from EDID files and sizes, the
// modes chosen, the findings and the contact sheet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/BoardFile.h"
#include "sim/console/Font.h"
#include "sim/display/Png.h"
#include "sim/modules/LogoProviders.h"
#include "tools/boardsim/DefaultBoard.h"
#include "tools/boardsim/Sweep.h"

namespace {

using boardsim::Json;

// The adjacent-literal join needs PSD_TESTDATA_DIR to be a quoted string macro supplied by the
// build.
const std::filesystem::path kEdidDir = PSD_TESTDATA_DIR "/edid";

// The process id keeps test processes running at the same time apart, and the name keeps the tests
// within one process apart. The folder is cleared but not created, so a caller that writes into it
// directly has to create it first.
std::filesystem::path Scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("psd-sweep-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  return dir;
}

// file -> (width, height) from expected.tsv.
std::map<std::string, std::pair<uint32_t, uint32_t>> ExpectedSizes() {
  std::map<std::string, std::pair<uint32_t, uint32_t>> sizes;
  std::ifstream f(kEdidDir / "expected.tsv");
  std::string line;
  std::getline(f, line);  // header
  // A line that does not yield a name and two numbers is skipped. The key is the file's stem, so
  // "a.bin" is stored as "a", the form in which the tests look up panel names.
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string file;
    uint32_t w = 0, h = 0;
    if (in >> file >> w >> h) sizes[std::filesystem::path(file).stem().string()] = {w, h};
  }
  return sizes;
}

std::string Size(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The pointer refers into the sweep passed in, so it must not outlive that object. Null means no
// row has this panel name, and callers assert on it before dereferencing.
const Json* RowOf(const Json& sweep, const std::string& panel) {
  for (const auto& r : sweep["panels"])
    if (r["panel"] == panel) return &r;
  return nullptr;
}

// The names keep the order of the findings, so comparing the result with a vector checks their
// number and order as well as their names.
std::vector<std::string> Checks(const Json& row) {
  std::vector<std::string> c;
  for (const auto& f : row["findings"]) c.push_back(f["check"]);
  return c;
}

// ------------------------------------------------------------------ panels and their modes
TEST(SweepPanels, ModesAreTheStandardSizesInsideTheNativeOneAndTheNativeOne) {
  // Order matters in these lists: they are compared as vectors. The native size comes last and
  // appears once even when it is a standard size itself, as 1280x720 is. 320x200 is smaller than
  // the smallest standard size, which leaves the native one alone.
  struct Case {
    uint32_t w, h;
    std::vector<std::string> modes;
  } cases[] = {
      {800, 600, {"640x480", "800x600"}},
      {1280, 720, {"640x480", "800x600", "1280x720"}},  // 1024 x 768 is too tall
      {1366, 768,
       {"640x480", "800x600", "1024x768", "1280x720", "1280x768", "1360x768", "1366x768"}},
      {1000, 700, {"640x480", "800x600", "1000x700"}},  // a native size no table has
      {320, 200, {"320x200"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& m : boardsim::PanelModes(c.w, c.h)) got.push_back(Size(m.width, m.height));
    EXPECT_EQ(got, c.modes) << Size(c.w, c.h);
  }
}

TEST(SweepPanels, EdidFilesGiveTheirFirstDetailedTimingAsTheNativeSize) {
  std::vector<std::string> skipped;
  // The list mixes a folder with a bare size. expected.tsv lies in that folder and is no EDID, so
  // it must land in skipped instead of ending the parse; a file named directly in the list gets no
  // such leniency, as the notes.txt case in the next test shows.
  auto panels = boardsim::ParsePanels(kEdidDir.string() + ",1366x768", &skipped);
  const auto expected = ExpectedSizes();
  // One panel for each file in the table, plus one for the bare size.
  ASSERT_EQ(panels.size(), expected.size() + 1);
  EXPECT_EQ(skipped, std::vector<std::string>{(kEdidDir / "expected.tsv").string()});
  for (const auto& p : panels) {
    // An empty source marks the panel that came from a bare size, which has no row in the table.
    if (p.source.empty()) continue;
    // This has to stop the test before the lookups below, because at() throws on a name the table
    // lacks.
    ASSERT_TRUE(expected.count(p.name)) << p.name;
    EXPECT_EQ(Size(p.width, p.height), Size(expected.at(p.name).first, expected.at(p.name).second)) << p.name;
    EXPECT_FALSE(p.edid.empty());
  }
  // The bare size was written last in the list and must stay last, since panel order follows list
  // order.
  EXPECT_EQ(panels.back().name, "1366x768");
  EXPECT_TRUE(panels.back().edid.empty());
}

TEST(SweepPanels, BadPanelListsAreRefusedWithOneLine) {
  const auto scratch = Scratch("bad-panels");
  std::filesystem::create_directories(scratch / "empty");
  std::ofstream(scratch / "notes.txt") << "not an EDID";
  // A valid header with a display descriptor where the first timing belongs.
  std::vector<char> no_timing(128, 0);
  // The casts are needed because 0xFF does not fit a signed char, and brace initialization rejects
  // a narrowing constant.
  const char header[8] = {0, char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), 0};
  std::copy(header, header + 8, no_timing.begin());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // ParsePanels reads it. Binary mode keeps the bytes from being translated.
  std::ofstream(scratch / "no-timing.bin", std::ios::binary).write(no_timing.data(), no_timing.size());
  struct Case {
    std::string list, message;
  } cases[] = {
      {"", "no panel given"},
      {" , ", "no panel given"},
      {"1366by768", "neither a size (like 1366x768) nor an EDID file or folder"},
      {"0x768", "neither a size"},
      {(scratch / "notes.txt").string(), "not an EDID (no 00 FF FF FF FF FF FF 00 header)"},
      {(scratch / "empty").string(), "no EDID file in this folder"},
      {(scratch / "no-timing.bin").string(), "no detailed timing at byte 54"},
  };
  for (const auto& c : cases) {
    // A list that is accepted reaches ADD_FAILURE. An exception of another type is not caught here
    // and fails the test by escaping it.
    try {
      boardsim::ParsePanels(c.list);
      ADD_FAILURE() << "'" << c.list << "' was taken";
    } catch (const boardsim::SweepError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      // The message has to stay free of line breaks, whichever part of the list it quotes.
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  std::filesystem::remove_all(scratch);
}

TEST(SweepPanels, ThePanelStartsInTheBoardsSizeWhereItHasItElseNative) {
  sim::Board board = boardsim::LoadDefaultBoard();  // 1024 x 768 current
  // A failing mode index is planted here so that the check below can show PanelBoard drops it:
  // index 1 would mean a different mode once the panel's own list replaces the board's.
  board.display.outputs[0].set_mode_fails = {1};
  boardsim::Panel wide{"wide", "", {}, 1920, 1080};
  boardsim::Panel small{"small", "", {}, 800, 600};
  // Turns the output's current mode index into a resolution. at() throws if the index lies outside
  // the mode list, so a stale index cannot pass unnoticed.
  auto at = [](const sim::Board& b) { return b.display.outputs[0].modes.at(b.display.outputs[0].mode); };
  // 1024x768 fits inside 1920x1080, so the board's current size is kept. It does not fit inside
  // 800x600, so the next case falls back to the native size, and the native flag forces that
  // choice even where the board's size is available.
  EXPECT_EQ(at(boardsim::PanelBoard(board, wide)), (sim::DisplayResolution{1024, 768}));
  EXPECT_EQ(at(boardsim::PanelBoard(board, small)), (sim::DisplayResolution{800, 600}));
  EXPECT_EQ(at(boardsim::PanelBoard(board, wide, /*native=*/true)), (sim::DisplayResolution{1920, 1080}));
  // A bare size has no EDID; the board's faults named modes of its own list.
  sim::Board b = boardsim::PanelBoard(board, wide);
  EXPECT_FALSE(b.display.outputs[0].edid.has_value());
  EXPECT_TRUE(b.display.outputs[0].set_mode_fails.empty());
  // With no output there is nothing to attach a panel to, and that is an error, not an empty
  // result.
  board.display.outputs.clear();
  EXPECT_THROW(boardsim::PanelBoard(board, wide), boardsim::SweepError);
}

// ------------------------------------------------------------------ the default board over the shared EDIDs
class DefaultSweep : public testing::Test {
 protected:
  // The sweep runs once for the whole suite, and the tests below just read its result and its
  // files. The thumbnail width of 160 is repeated as a number in the sheet test, so the two must
  // change together.
  static void SetUpTestSuite() {
    out_ = new std::filesystem::path(Scratch("default"));
    boardsim::SweepOptions options;
    options.out_dir = *out_;
    options.native = true;
    options.jobs = 4;
    options.thumb_width = 160;
    panels_ = new std::vector<boardsim::Panel>(boardsim::ParsePanels(kEdidDir.string() + ",1366x768,800x600"));
    result_ = new boardsim::SweepResult(boardsim::RunSweep(boardsim::LoadDefaultBoard(), *panels_, options));
  }
  static void TearDownTestSuite() {
    // The folder goes before the path that names it is deleted.
    std::filesystem::remove_all(*out_);
    delete out_;
    delete panels_;
    delete result_;
  }
  // Shared by the suite's tests and null until SetUpTestSuite fills them. Being pointers, they let
  // the sweep run at that point instead of during static initialization.
  static std::filesystem::path* out_;
  static std::vector<boardsim::Panel>* panels_;
  static boardsim::SweepResult* result_;
};
std::filesystem::path* DefaultSweep::out_ = nullptr;
std::vector<boardsim::Panel>* DefaultSweep::panels_ = nullptr;
boardsim::SweepResult* DefaultSweep::result_ = nullptr;

TEST_F(DefaultSweep, ChosenModesAreThePanelsPreferredOnes) {
  const Json& sweep = result_->json;
  // Rows and panels must match in number, because the sheet test pairs them by index.
  ASSERT_EQ(sweep["panels"].size(), panels_->size());
  for (const auto& [name, size] : ExpectedSizes()) {
    const Json* row = RowOf(sweep, name);
    ASSERT_NE(row, nullptr) << name;
    const std::string want = Size(size.first, size.second);
    EXPECT_EQ((*row)["edid_preferred"], want) << name;
    EXPECT_EQ((*row)["native"], want) << name;
    EXPECT_EQ((*row)["graphics_mode"]["size"], want) << name;
    // The text console keeps the board's mode: no step let the driver choose.
    EXPECT_EQ((*row)["text_mode"]["size"], "80x25");
    EXPECT_EQ((*row)["text_mode"]["set_by_driver"], false);
  }
  const Json* bare = RowOf(sweep, "1366x768");
  ASSERT_NE(bare, nullptr);
  // A bare size brings no EDID, so the preferred size is null while the graphics mode still
  // reaches the native size.
  EXPECT_TRUE((*bare)["edid_preferred"].is_null());
  EXPECT_EQ((*bare)["graphics_mode"]["size"], "1366x768");
}

TEST_F(DefaultSweep, EachPanelHasItsScreenItsRectanglesAndItsSteps) {
  for (const auto& row : result_->json["panels"]) {
    sim::PngImage shot;
    // The row stores the screenshot's path relative to the output folder.
    ASSERT_TRUE(sim::ReadPng((*out_ / row["screen"].get<std::string>()).string(), &shot)) << row["panel"];
    EXPECT_EQ(Size(shot.width, shot.height), row["graphics_mode"]["size"]);
    // The logo and the badge, and both strings, as the font drew them.
    ASSERT_EQ(row["pictures"].size(), 2u) << row.dump();
    ASSERT_EQ(row["strings"].size(), 2u) << row.dump();
    EXPECT_EQ(row["strings"][1]["text"], "Board Simulator firmware 1.0");
    // The string has 28 characters in cells 8 pixels wide, so its rectangle is 224 pixels across
    // and a single 19-pixel row high.
    EXPECT_EQ(row["strings"][1]["rect"], (Json{{"x", 16}, {"y", 16}, {"width", 28 * 8}, {"height", 19}}));
    // The badge sits 24 pixels in from the bottom-right corner.
    const Json& badge = row["pictures"][1]["rect"];
    // The right edge must lie at the screen width less 24, for example 1342 on a 1366-pixel
    // screen. Signed 64-bit sums keep the subtraction from wrapping.
    EXPECT_EQ(badge["x"].get<int64_t>() + badge["width"].get<int64_t>(), int64_t(shot.width) - 24);
    EXPECT_EQ(badge["y"].get<int64_t>() + badge["height"].get<int64_t>(), int64_t(shot.height) - 24);
    for (const auto& s : row["steps"]) EXPECT_EQ(s["ok"], true) << row["panel"] << " " << s.dump();
  }
}

TEST_F(DefaultSweep, OnlyTheSmallPanelPutsTheStringsOverTheLogo) {
  for (const auto& row : result_->json["panels"]) {
    const auto checks = Checks(row);
    if (row["panel"] == "800x600")
      EXPECT_EQ(checks, std::vector<std::string>{"string_over_picture"}) << row["findings"].dump();
    else
      EXPECT_TRUE(checks.empty()) << row["panel"] << ": " << row["findings"].dump();
  }
  // The total covers the whole sweep, so the single finding on 800x600 accounts for it.
  EXPECT_EQ(result_->findings, 1u);
  // Table lines read as panel, check and detail joined by colons. The match stops partway through
  // the quoted string, leaving the rest of the detail open.
  EXPECT_NE(result_->table.find("800x600: string_over_picture: string \"Press F2 to enter setup, F12 for the "),
            std::string::npos)
      << result_->table;
}

TEST_F(DefaultSweep, TheSheetHoldsEveryScreenScaledDownAndLabelled) {
  sim::PngImage sheet;
  ASSERT_TRUE(sim::ReadPng((*out_ / "sheet.png").string(), &sheet));
  const Json& places = result_->json["sheet"]["thumbnails"];
  ASSERT_EQ(places.size(), panels_->size());
  EXPECT_EQ(result_->json["sheet"]["columns"], 4);
  const sim::PsfFont& font = sim::CachedPsfFont(sim::DefaultFontPath());
  for (size_t i = 0; i < places.size(); ++i) {
    const Json& p = places[i];
    // A grid of four columns, in panel order.
    EXPECT_EQ(p["x"], places[i % 4]["x"]);
    // i - i % 4 is the first thumbnail of the same row and i % 4 the first one of the same column:
    // thumbnail 6 shares its y with 4 and its x with 2.
    EXPECT_EQ(p["y"], places[i - i % 4]["y"]);
    if (i >= 4) EXPECT_GT(p["y"].get<uint32_t>(), places[i - 4]["y"].get<uint32_t>());
    EXPECT_EQ(p["width"], 160);

    sim::PngImage shot;
    ASSERT_TRUE(sim::ReadPng((*out_ / result_->json["panels"][i]["screen"].get<std::string>()).string(), &shot));
    const uint32_t tw = p["width"], th = p["height"], px = p["x"], py = p["y"];
    // The height keeps the screen's proportions, rounded to the nearest pixel: 1366x768 at 160
    // wide gives 89.95, so 90.
    EXPECT_EQ(th, uint32_t(std::lround(double(shot.height) * tw / shot.width)));
    // Every thumbnail pixel is the mean of the screen pixels it covers.
    size_t off = 0;
    for (uint32_t ty = 0; ty < th; ++ty)
      for (uint32_t tx = 0; tx < tw; ++tx) {
        // Integer division sets the box edges, so neighbouring boxes meet without gap or overlap
        // when scaling down. At 1366 to 160, column 0 covers pixels 0 to 7 and column 1 covers 8
        // to 16. The max keeps a box at least one pixel wide, so the mean never divides by zero.
        const uint32_t x0 = tx * shot.width / tw, x1 = std::max(x0 + 1, (tx + 1) * shot.width / tw);
        const uint32_t y0 = ty * shot.height / th, y1 = std::max(y0 + 1, (ty + 1) * shot.height / th);
        double r = 0, g = 0, b = 0;
        for (uint32_t y = y0; y < y1; ++y)
          for (uint32_t x = x0; x < x1; ++x) {
            r += shot.At(x, y).Red;
            g += shot.At(x, y).Green;
            b += shot.At(x, y).Blue;
          }
        const double n = double(x1 - x0) * (y1 - y0);
        const auto t = sheet.At(px + tx, py + ty);
        // A difference of one level per channel is allowed for rounding the mean to a whole
        // number. Misses are counted, so a bad thumbnail gives one failure instead of thousands.
        if (std::abs(t.Red - r / n) > 1 || std::abs(t.Green - g / n) > 1 || std::abs(t.Blue - b / n) > 1) ++off;
      }
    EXPECT_EQ(off, 0u) << "thumbnail " << i;

    // The first label line is the panel's name in the console font.
    const std::string& name = (*panels_)[i].name;
    // Label rows start below the tallest thumbnail of the row.
    uint32_t row_thumb = 0;
    // The upper bound is cut to the number of thumbnails, because the last row may hold fewer than
    // four.
    for (size_t k = i - i % 4; k < std::min(places.size(), i - i % 4 + 4); ++k)
      row_thumb = std::max(row_thumb, places[k]["height"].get<uint32_t>());
    const uint32_t label_y = py + row_thumb + boardsim::kSheetPadding / 2;
    size_t wrong = 0;
    // Characters that would run past the thumbnail's width are not compared; at 160 pixels that
    // leaves the first 20.
    for (size_t c = 0; c < name.size() && (c + 1) * 8 <= tw; ++c) {
      const int64_t g = font.GlyphOf(char16_t(name[c]));
      ASSERT_GE(g, 0);
      for (uint32_t y = 0; y < sim::kGlyphCellHeight; ++y)
        for (uint32_t x = 0; x < sim::kGlyphCellWidth; ++x) {
          const auto s = sheet.At(px + uint32_t(c) * 8 + x, label_y + y);
          const bool lit = s.Red == boardsim::kSheetLabel.Red && s.Green == boardsim::kSheetLabel.Green;
          // Counts both a glyph pixel that is missing and a label-coloured pixel where the glyph
          // has none.
          if (lit != font.CellBit(uint32_t(g), x, y)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u) << "label of " << name;
  }
}

// ------------------------------------------------------------------ findings
// The default board with a logo 1100 pixels wide, centred across, 100 rows down.
sim::Board WideLogoBoard() {
  sim::Board board = boardsim::LoadDefaultBoard();
  // The pixel structure starts with blue, then green and red, so this is a blue with some green
  // and no red.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels(1100 * 40, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0xFF, 0x80, 0x00, 0});
  board.logo_provider.pictures.at(0).file = sim::BuildBmp24(pixels.data(), 1100, 40);
  // Placement 1 centres across and leaves the row to y, so the logo's width alone decides whether
  // it fits.
  board.logo_provider.pictures.at(0).placement = 1;
  board.logo_provider.pictures.at(0).y = 100;
  return board;
}

TEST(SweepFindings, ALogoTooWideForTheScreenIsClippedThereAndNowhereElse) {
  const auto out = Scratch("wide");
  boardsim::SweepOptions options;
  options.out_dir = out;
  options.native = true;
  // The logo's 1100 pixels exceed the first width of 1024 but fit within 1280 and 1920.
  auto result = boardsim::RunSweep(WideLogoBoard(), boardsim::ParsePanels("1024x768,1280x1024,1920x1080"), options);
  for (const auto& row : result.json["panels"]) {
    const auto checks = Checks(row);
    if (row["panel"] == "1024x768") {
      EXPECT_EQ(checks, std::vector<std::string>{"clipped"}) << row["findings"].dump();
    } else {
      EXPECT_TRUE(checks.empty()) << row["panel"] << ": " << row["findings"].dump();
      // Centred across on the larger panels.
      const Json& r = row["pictures"][0]["rect"];
      // stoll stops at the "x", so "1280x1024" yields the width 1280.
      const int64_t w = std::stoll(row["native"].get<std::string>());
      // Doubling x avoids halving an odd remainder. On 1280 pixels a centred logo starts at 90,
      // and 180 + 1100 - 1280 is 0; the limit of 2 allows one pixel of shift.
      EXPECT_LE(std::abs(2 * r["x"].get<int64_t>() + 1100 - w), 2) << row.dump();
    }
  }
  std::filesystem::remove_all(out);
}

TEST(SweepFindings, ATextModeLeavingPartOfTheScreenUnusedIsNamed) {
  const auto out = Scratch("text");
  boardsim::SweepOptions options;
  options.out_dir = out;
  options.native = true;
  // The board's steps set the console mode for the 1920 x 1080 native resolution.
  auto result = boardsim::RunSweep(sim::LoadBoardFile(PSD_SOURCE_DIR "/boards/console-mode.toml"),
                                   boardsim::ParsePanels("1920x1080,3840x2160"), options);
  const Json& full = result.json["panels"][0];
  const Json& half = result.json["panels"][1];
  // 240 columns of 8 pixels fill the 1920 exactly, and 56 rows of 19 pixels take 1064 of 1080,
  // close enough to the full height to raise no finding.
  EXPECT_EQ(full["text_mode"]["size"], "240x56");
  EXPECT_EQ(full["text_mode"]["set_by_driver"], true);
  EXPECT_TRUE(Checks(full).empty()) << full["findings"].dump();
  EXPECT_EQ(half["text_mode"]["size"], "240x56");
  EXPECT_EQ(Checks(half), std::vector<std::string>{"text_mode_coverage"}) << half["findings"].dump();
  // The same text mode spans 1920 of 3840 pixels, which is 50 %, and 1064 of 2160, which is 49.3 %
  // and is printed as 49.
  EXPECT_EQ(half["findings"][0]["detail"], "text mode 240x56 covers 50 % across and 49 % down of 3840x2160");
  std::filesystem::remove_all(out);
}

// A run that drew one picture from the provider, with the placement code given.
boardsim::RunResult OnePicture(int64_t placement, int64_t x, int64_t y) {
  // Built by hand, without running a board. The blt entry supplies the picture's rectangle, and
  // the provider's entry supplies its placement code, with the GetImage answer naming picture 0 as
  // the one handed out. The screen has a size but no pixels.
  boardsim::RunResult r;
  r.screen = boardsim::RunResult::Screen{1024, 768, {}};
  r.report["steps"] = Json::array({{{"index", 0},
                                    {"name", "ShowBootLogo"},
                                    {"ok", true},
                                    {"seen",
                                     {{"blt", Json::array({{{"operation", "BufferToVideo"},
                                                            {"x", x},
                                                            {"y", y},
                                                            {"width", 200},
                                                            {"height", 100},
                                                            {"status", "EFI_SUCCESS"}}})}}}}});
  r.report["logo_modules"]["logo_provider"] = {
      {"pictures", Json::array({{{"placement", placement}}})},
      {"calls", Json::array({{{"service", "GetImage"}, {"answer", "EFI_SUCCESS picture=0 format=0 size=1"}}})}};
  return r;
}

TEST(SweepFindings, APictureOffItsPlacementsCentreIsNamed) {
  // 1024 x 768 screen, 200 x 100 picture: centred at (412, 334).
  struct Case {
    // Codes 5 and 3 sit against an edge and are centred along the other axis: 668 is 768 - 100,
    // the bottom edge, with x at the centre, while 824 is 1024 - 200, the right edge, with y at
    // 300, 34 rows from the centre.
    int64_t placement, x, y;
    bool off_centre;
  } cases[] = {
      {8, 412, 334, false}, {8, 414, 332, false},  // within two pixels
      {8, 415, 334, true},  {8, 412, 331, true},
      {1, 412, 0, false},   {1, 500, 0, true},     // centred across only
      {7, 0, 334, false},   {7, 0, 340, true},     // centred down only
      {5, 412, 668, false}, {3, 824, 300, true},
      {0, 7, 9, false},     {4, 100, 100, false},  // codes that centre nothing
  };
  for (const auto& c : cases) {
    boardsim::Panel panel{"p", "", {}, 1024, 768};
    // PanelRow is called directly, so the findings depend on nothing but the panel and the
    // handmade result.
    const Json row = boardsim::PanelRow(panel, OnePicture(c.placement, c.x, c.y));
    EXPECT_EQ(Checks(row), c.off_centre ? std::vector<std::string>{"off_centre"} : std::vector<std::string>{})
        << "placement " << c.placement << " at (" << c.x << ", " << c.y << "): " << row["findings"].dump();
  }
}

TEST(SweepFindings, StrictExitsOneOnAFindingAndBadInputTwo) {
  const auto out = Scratch("strict");
  // The arguments are taken by value because argv needs writable character pointers, and the
  // strings behind them must live until SweepMain returns.
  auto run = [&](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return boardsim::SweepMain(int(argv.size()), argv.data());
  };
  const std::string o = out.string();
  EXPECT_EQ(run({"sweep", "--quiet", "--native", "--panels", "1024x768", "-o", o}), 0);
  // Strict mode alone does not change the exit code; it takes a finding as well. 800x600 has one,
  // the strings over the logo, so it exits with 1 under --strict and with 0 without it.
  EXPECT_EQ(run({"sweep", "--quiet", "--native", "--strict", "--panels", "1024x768", "-o", o}), 0);
  EXPECT_EQ(run({"sweep", "--quiet", "--native", "--strict", "--panels", "800x600", "-o", o}), 1);
  EXPECT_EQ(run({"sweep", "--quiet", "--native", "--panels", "800x600", "-o", o}), 0);
  // "huge" is neither a size nor an existing path. Input errors exit with 2 even without --strict,
  // which keeps them distinct from findings.
  EXPECT_EQ(run({"sweep", "--quiet", "--panels", "huge", "-o", o}), 2);
  EXPECT_EQ(run({"sweep", "--quiet", "-o", o}), 2);  // --panels is required
  EXPECT_EQ(run({"sweep", "--quiet", "--panels", "800x600", "--bogus"}), 2);
  std::filesystem::remove_all(out);
}

}  // namespace
