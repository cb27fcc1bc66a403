// The driver's graphics-output code, called as its callers call it:
// SetGraphicsResolution through slot 3 of the installed services protocol,
// and the mode queries through the diagnostics image's protocol. The display
// models say what the driver asked of them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/GraphicsOutput.h"
#include "tests/driver/DriverBoot.h"

using namespace sim;
using testing_support::DiagBoot;
using testing_support::DriverBoot;

namespace {

// The list order matters to callers: position i becomes mode number i. A text that does not parse
// is reported but still pushed, so the later numbers do not shift and one bad text shows up as one
// failure.
std::vector<DisplayResolution> Modes(std::initializer_list<const char*> modes) {
  std::vector<DisplayResolution> out;
  for (const char* m : modes) {
    DisplayResolution mode;
    EXPECT_TRUE(ParseDisplayMode(m, &mode)) << m;
    out.push_back(mode);
  }
  return out;
}

// Mode numbers are positions in the list, and the second argument is such a position, not a size:
// Output(Modes({"800x600", "1024x768"}), 1) starts in 1024x768. Left out, it is mode 0. The index
// is not checked against the list here.
DisplayOutputSetup Output(std::vector<DisplayResolution> modes, uint32_t current = 0) {
  DisplayOutputSetup o;
  o.modes = std::move(modes);
  o.mode = current;
  return o;
}

// The outputs keep their order, so the tests reach the first one as display.outputs[0] before the
// boot and as output(0) after it. Faults, EDIDs and the console switch are set on the returned
// board before it is handed to a boot.
Board DisplayBoard(std::vector<DisplayOutputSetup> outputs) {
  Board b;
  b.display.outputs = std::move(outputs);
  return b;
}

std::string Text(const std::vector<DisplayResolution>& modes) {
  std::string s;
  // The separator is chosen while s still lacks the current mode, so the first mode gets none and
  // no comma leads or trails. An empty list gives an empty text.
  for (const auto& m : modes) s += (s.empty() ? "" : ",") + FormatDisplayMode(m);
  return s;
}

// The winner that the selection rules name, found independently of the
// driver's loop: among the modes that can be queried and are at least as
// large as the request, first those whose sides divided by gcd(W, H) give
// the request's own quotients; the smallest width, then the smallest height,
// and among identical sizes the highest mode number.
struct Winner {
  uint32_t mode, width, height;
};

// The tests compare the driver with this search, so it must not borrow the driver's code. The
// sides must not both be 0, as gcd(0, 0) is 0 and the quotients below would divide by it. For
// 1024x768 g is 256 and the quotients are 4 and 3.
std::optional<Winner> BestModeByTheRules(const std::vector<DisplayResolution>& modes, const std::set<uint32_t>& failing,
                                         uint32_t w, uint32_t h) {
  const uint32_t g = std::gcd(w, h);
  // The size pass runs only when the aspect pass found nothing, so a wider mode of the right shape
  // beats a narrower one of another shape. For 1024x768, 1200x900 wins over 1100x1100, because
  // 1100/256 is 4 for the height as well, not 3.
  for (bool aspect : {true, false}) {
    std::vector<Winner> candidates;
    for (uint32_t i = 0; i < modes.size(); ++i) {
      const auto& m = modes[i];
      if (failing.count(i) || m.width < w || m.height < h) continue;
      // The integer division makes this a range, not an exact ratio. With g = 256 a request for
      // 1024x768 takes widths from 1024 to 1279 and heights from 768 to 1023, so 1279x1023 passes
      // and 1280x960 does not, although its true ratio is 4:3.
      if (aspect && (m.width / g != w / g || m.height / g != h / g)) continue;
      candidates.push_back({i, m.width, m.height});
    }
    if (candidates.empty()) continue;
    return *std::min_element(candidates.begin(), candidates.end(), [](const Winner& a, const Winner& b) {
      if (a.width != b.width) return a.width < b.width;
      if (a.height != b.height) return a.height < b.height;
      // The comparison is turned round for the number: a higher mode number counts as smaller, so
      // min_element picks the last of several equal sizes. With 800x600 as modes 0 and 2, mode 2
      // wins.
      return a.mode > b.mode;
    });
  }
  return std::nullopt;
}

// The testdata EDIDs and the resolution of their first detailed timing.
struct EdidCase {
  std::string file;
  std::vector<uint8_t> bytes;
  uint32_t width, height;
};

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
  // cannot be opened gives an empty vector instead of an error here; the check for at least 128
  // bytes in EveryFileIsListedWithItsResolution is what reports it.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const std::vector<EdidCase>& TestdataEdids() {
  // The files are read on the first call and then shared by the tests that loop over them, which
  // may therefore hold references into the list. A table that cannot be opened yields an empty
  // list, and a loop over that would pass without checking anything.
  static const std::vector<EdidCase> cases = [] {
    const std::filesystem::path dir = std::filesystem::path(PSD_TESTDATA_DIR) / "edid";
    std::vector<EdidCase> out;
    std::ifstream tsv(dir / "expected.tsv");
    std::string line;
    std::getline(tsv, line);  // header
    while (std::getline(tsv, line)) {
      if (line.empty()) continue;
      std::istringstream row(line);
      EdidCase c;
      // Whitespace separates the columns, so a file name must not contain blanks. Anything after
      // the third column is ignored, which leaves room for remarks in the table.
      row >> c.file >> c.width >> c.height;
      c.bytes = ReadFile(dir / c.file);
      out.push_back(std::move(c));
    }
    return out;
  }();
  return cases;
}

// What a panel of the usual kind offers.
const std::vector<DisplayResolution> kUsualModes =
    Modes({"640x480", "800x600", "1024x768", "1152x864", "1280x720", "1280x800", "1280x1024", "1366x768", "1440x900",
           "1600x900", "1680x1050", "1920x1080", "1920x1200", "2560x1440", "3840x2160"});

// Out parameters start with this value, so finding it afterwards proves that the driver wrote
// nothing. It serves as long as no mode number, width or height in these tests equals it.
constexpr uint32_t kUntouched = 0xC0FFEE;

}  // namespace

// ------------------------------------------------------------------ the testdata EDIDs
TEST(EdidTestdata, EveryFileIsListedWithItsResolution) {
  const auto& cases = TestdataEdids();
  std::set<std::string> listed;
  for (const auto& c : cases) {
    listed.insert(c.file);
    // 128 bytes is the length of an EDID base block, which contains the first detailed timing. A
    // file that is missing or cut short fails here by name, before the tests that decode it have
    // to be puzzled over.
    EXPECT_GE(c.bytes.size(), 128u) << c.file;
    EXPECT_GT(c.width, 0u) << c.file;
  }
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(PSD_TESTDATA_DIR) / "edid"))
    if (entry.path().extension() == ".bin") present.insert(entry.path().filename().string());
  // The comparison works both ways: a .bin file without a row in the table fails, and so does a
  // row without its file. Adding an EDID therefore means adding both.
  EXPECT_EQ(listed, present) << "every EDID of the testdata is checked, none twice";
  // The set drops repeated names while the case list keeps them, so the sizes differ as soon as a
  // file is listed twice.
  EXPECT_EQ(listed.size(), cases.size());
}

TEST(GetEdidPreferredResolution, ReadsTheFirstDetailedTimingOfEveryTestdataEdid) {
  // An empty list would let the loop below pass without a single EDID being read.
  ASSERT_FALSE(TestdataEdids().empty());
  for (const auto& c : TestdataEdids()) {
    Board b = DisplayBoard({Output(kUsualModes, 2)});
    b.display.outputs[0].edid = c.bytes;
    DiagBoot d(b);
    ASSERT_NE(d.diag, nullptr);
    // The protocol is looked up by its GUID, the way a caller finds it, rather than taken from the
    // display model. This covers its installation too.
    auto* edid = d.boot.Locate<EFI_EDID_DISCOVERED_PROTOCOL>(gEfiEdidDiscoveredProtocolGuid);
    ASSERT_NE(edid, nullptr) << c.file;
    UINT32 w = kUntouched, h = kUntouched;
    ASSERT_EQ(d.diag->GetEdidPreferredResolution(edid, &w, &h), EFI_SUCCESS) << c.file;
    EXPECT_EQ(w, c.width) << c.file;
    EXPECT_EQ(h, c.height) << c.file;
  }
}

TEST(GetEdidPreferredResolution, TheModeChosenForEveryTestdataEdid) {
  for (const auto& c : TestdataEdids()) {
    const DisplayResolution preferred{c.width, c.height};
    // With and without a mode of the EDID's preferred size.
    std::vector<DisplayResolution> with = kUsualModes;
    // When the usual modes lack the preferred size it is appended, and so gets the highest mode
    // number. When they have it the list stays as it is, so the size never appears twice and the
    // expected mode is unambiguous.
    if (std::find(with.begin(), with.end(), preferred) == with.end()) with.push_back(preferred);
    std::vector<DisplayResolution> without;
    std::copy_if(kUsualModes.begin(), kUsualModes.end(), std::back_inserter(without),
                 [&](const DisplayResolution& m) { return !(m == preferred); });

    // Both lists go through the same steps, and comparing addresses tells which one is in use. One
    // of them equals kUsualModes: the first if the preferred size is a usual one, the second if it
    // is not.
    for (const auto* modes : {&with, &without}) {
      const bool has_it = modes == &with;
      Board b = DisplayBoard({Output(*modes, 0)});
      b.display.outputs[0].edid = c.bytes;
      DiagBoot d(b);
      DisplayModel& display = d.boot.display();
      EFI_GRAPHICS_OUTPUT_PROTOCOL* console = display.console()->gop();
      UINT32 w = 0, h = 0;
      ASSERT_EQ(d.diag->GetEdidPreferredResolution(display.output(0).edid(), &w, &h), EFI_SUCCESS) << c.file;

      UINT32 mw = kUntouched, mh = kUntouched, mode = kUntouched;
      ASSERT_EQ(d.diag->SelectGraphicsMode(console, w, h, &mw, &mh, &mode), EFI_SUCCESS) << c.file;
      if (has_it) {
        EXPECT_EQ(mw, c.width) << c.file;
        EXPECT_EQ(mh, c.height) << c.file;
        // The number belongs to the output that was asked, here the console, so it is looked up in
        // the console's own list. The console may number its modes differently from the output
        // behind it.
        EXPECT_EQ(display.console()->modes()[mode], preferred) << c.file;
      } else {
        // Without an exact match the selection turns to the best mode for 1024x768, not for the
        // EDID's size. That is why the expected winner is computed from the fallback's sides and
        // not from w and h.
        const auto best = BestModeByTheRules(display.console()->modes(), {}, 1024, 768);
        ASSERT_TRUE(best.has_value());
        EXPECT_EQ(mode, best->mode) << c.file;
        EXPECT_EQ(mw, best->width) << c.file;
      }

      // The best mode at least as large as the EDID's.
      UINT32 bw = kUntouched, bh = kUntouched, bm = kUntouched;
      const auto best = BestModeByTheRules(display.console()->modes(), {}, w, h);
      // The out parameters come in another order than in SelectGraphicsMode: here the mode number
      // is first, there it is last. All three have the same pointer type, so the compiler does not
      // notice when they are swapped.
      EFI_STATUS s = d.diag->FindBestGraphicsMode(console, w, h, &bm, &bw, &bh);
      ASSERT_EQ(s, best ? EFI_SUCCESS : EFI_NOT_FOUND) << c.file << " over " << Text(*modes);
      if (best) {
        EXPECT_EQ(bm, best->mode) << c.file << " over " << Text(*modes);
        EXPECT_EQ(bw, best->width) << c.file;
        EXPECT_EQ(bh, best->height) << c.file;
      }

      // Slot 3 puts the screen into the EDID's resolution when it can,
      // else into the fallback's.
      d.services->SetGraphicsResolution(d.services, console, w, h);
      const DisplayResolution shown = display.output(0).resolution();
      // The fallback expectation needs 1024x768 to be in the second list. An EDID that prefers
      // 1024x768 itself would have it removed from there, so adding such a file to the testdata
      // means changing this line.
      EXPECT_EQ(shown, (has_it ? preferred : DisplayResolution{1024, 768})) << c.file;
      EXPECT_EQ(display.output(0).framebuffer().width(), shown.width) << c.file;
      // QueryMode hands back an information buffer that its caller has to free. A count of 0 shows
      // that the searches and the mode change above released every one they received, also on
      // paths that stopped early.
      EXPECT_EQ(display.LiveModeInfoBuffers(), 0u) << c.file;
    }
  }
}

TEST(GetEdidPreferredResolution, ShortNullAndPaddedBlocks) {
  const EdidCase& real = TestdataEdids().front();
  struct Case {
    const char* what;
    std::optional<size_t> block_bytes;  // the first n bytes of the real block; empty: no block
    bool null_pointer;
    // The size the protocol states, given where it is to differ from the block's real length. The
    // rows show that the driver goes by the stated size: a 128-byte block stated as 61 is refused,
    // and 62 bytes stated as 256 are read.
    std::optional<uint32_t> size_of_edid;
    EFI_STATUS status;
  } cases[] = {
      {"the whole block", real.bytes.size(), false, {}, EFI_SUCCESS},
      {"62 bytes: just enough", 62, false, {}, EFI_SUCCESS},
      {"61 bytes", 61, false, {}, EFI_UNSUPPORTED},
      {"60 bytes", 60, false, {}, EFI_UNSUPPORTED},
      {"one byte", 1, false, {}, EFI_UNSUPPORTED},
      {"a 128-byte block that says it is 61", real.bytes.size(), false, 61, EFI_UNSUPPORTED},
      {"a 128-byte block that says it is 0", real.bytes.size(), false, 0, EFI_UNSUPPORTED},
      {"62 bytes that say they are 256", 62, false, 256, EFI_SUCCESS},
      {"a NULL block of 128 bytes", real.bytes.size(), true, {}, EFI_UNSUPPORTED},
      {"a NULL block and no size", {}, true, {}, EFI_UNSUPPORTED},
  };
  // The limit is 62 because the last byte needed is at offset 61, whose upper half completes the
  // height. With 61 bytes that offset is already outside the block, so the answer is
  // EFI_UNSUPPORTED and neither side may be written.
  for (const auto& c : cases) {
    Board b = DisplayBoard({Output(kUsualModes)});
    DisplayOutputSetup& o = b.display.outputs[0];
    // A row without a length leaves the output's EDID unset, which differs from a block of length
    // 0. The cast gives the iterator the signed offset it expects.
    if (c.block_bytes) o.edid = std::vector<uint8_t>(real.bytes.begin(), real.bytes.begin() + long(*c.block_bytes));
    o.edid_null = c.null_pointer;
    o.edid_size = c.size_of_edid;
    DiagBoot d(b);
    EFI_EDID_DISCOVERED_PROTOCOL* edid = d.boot.display().output(0).edid();
    ASSERT_NE(edid, nullptr) << c.what;
    UINT32 w = kUntouched, h = kUntouched;
    EXPECT_EQ(d.diag->GetEdidPreferredResolution(edid, &w, &h), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(w, real.width) << c.what;
      EXPECT_EQ(h, real.height) << c.what;
    } else {
      EXPECT_EQ(w, kUntouched) << c.what << ": nothing written";
      EXPECT_EQ(h, kUntouched) << c.what;
    }
  }

  Board b = DisplayBoard({Output(kUsualModes)});
  b.display.outputs[0].edid = real.bytes;
  DiagBoot d(b);
  EFI_EDID_DISCOVERED_PROTOCOL* edid = d.boot.display().output(0).edid();
  UINT32 w = 0, h = 0;
  // One pointer is NULL in each call while the others are usable, so a refusal can be traced to
  // that pointer alone. A bad argument gives EFI_INVALID_PARAMETER, a bad block EFI_UNSUPPORTED.
  EXPECT_EQ(d.diag->GetEdidPreferredResolution(nullptr, &w, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.diag->GetEdidPreferredResolution(edid, nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.diag->GetEdidPreferredResolution(edid, &w, nullptr), EFI_INVALID_PARAMETER);
}

TEST(GetEdidPreferredResolution, TwelveBitSidesFromTheirUpperNibbles) {
  // A block made up here: only the detailed-timing bytes matter.
  struct Case {
    // Bytes 56 and 59 hold the low eight bits of width and height, the upper halves of 58 and 61
    // the top four. 0x80 with 0x70 gives 0x780, or 1920, and 0x38 with 0x40 gives 0x438, or 1080.
    // In the last row 0xAB adds only its A, giving 0xA56.
    uint8_t b56, b58, b59, b61;
    uint32_t w, h;
  } cases[] = {
      {0x00, 0x00, 0x00, 0x00, 0, 0},         {0x80, 0x70, 0x38, 0x40, 0x780, 0x438},
      {0xFF, 0xF0, 0xFF, 0xF0, 0xFFF, 0xFFF}, {0x00, 0x0F, 0x00, 0x0F, 0, 0},
      {0x56, 0xAB, 0x34, 0x2C, 0xA56, 0x234},
  };
  for (const auto& c : cases) {
    // The header and checksum stay zero and EFI_SUCCESS is still expected, so the function decodes
    // without validating the block. It also passes on a resolution of 0x0 as a success, which
    // leaves it to the caller to cope with a side of 0.
    std::vector<uint8_t> block(128, 0);
    block[56] = c.b56;
    block[58] = c.b58;
    block[59] = c.b59;
    block[61] = c.b61;
    // In a detailed timing these two bytes hold the low parts of the blanking intervals, which lie
    // between the bytes under test. With all bits set, reading an offset that is one too high
    // changes the result at once.
    block[57] = block[60] = 0xFF;  // neighbours that must not leak in
    Board b = DisplayBoard({Output(kUsualModes)});
    b.display.outputs[0].edid = block;
    DiagBoot d(b);
    UINT32 w = 0, h = 0;
    ASSERT_EQ(d.diag->GetEdidPreferredResolution(d.boot.display().output(0).edid(), &w, &h), EFI_SUCCESS);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

// ------------------------------------------------------------------ mode search
TEST(FindBestGraphicsMode, AspectPassThenSizePassWithTheirTieRules) {
  // Most rows ask for 800x600, where g is 200 and the quotients are 4 and 3. The aspect pass then
  // takes widths 800 to 999 and heights 600 to 799: 960x720 is in, while 1024/200 is 5 and puts
  // 1024x768 out, so it can win only in the size pass.
  struct Case {
    const char* what;
    std::vector<DisplayResolution> modes;
    std::set<uint32_t> failing;  // modes whose query fails
    uint32_t w, h;
    EFI_STATUS status;
    // These are compared only in rows that expect EFI_SUCCESS; the zeros in the other rows are
    // fillers. There the out parameters must still hold what the test put in.
    uint32_t mode, mw, mh;
  } cases[] = {
      {"800x600 among 640x480, 800x600, 1024x768", Modes({"640x480", "800x600", "1024x768"}), {}, 800, 600,
       EFI_SUCCESS, 1, 800, 600},
      {"aspect pass empty: 1024 is not below 1000", Modes({"1024x768", "1280x1024"}), {}, 800, 600, EFI_SUCCESS, 0,
       1024, 768},
      {"960x720 shares 800x600's quotients", Modes({"1024x768", "960x720"}), {}, 800, 600, EFI_SUCCESS, 1, 960, 720},
      {"the smaller width wins although its area is larger", Modes({"1024x600", "1000x900"}), {}, 800, 600,
       EFI_SUCCESS, 1, 1000, 900},
      {"two modes of 800x600: the higher number", Modes({"800x600", "1024x768", "800x600"}), {}, 800, 600,
       EFI_SUCCESS, 2, 800, 600},
      {"equal widths: the smaller height", Modes({"1024x1000", "1024x768", "1024x900"}), {}, 1024, 768, EFI_SUCCESS,
       1, 1024, 768},
      {"aspect bounds for 1024x768: 1279x1023 qualifies", Modes({"1280x1024", "1279x1023"}), {}, 1024, 768,
       EFI_SUCCESS, 1, 1279, 1023},
      {"aspect bounds: 1280 is out, size pass takes the narrowest", Modes({"1280x960", "1300x800"}), {}, 1024, 768,
       EFI_SUCCESS, 0, 1280, 960},
      {"the aspect pass wins over a narrower size candidate", Modes({"1100x1100", "1200x900"}), {}, 1024, 768,
       EFI_SUCCESS, 1, 1200, 900},
      {"nothing large enough", Modes({"640x480", "800x600"}), {}, 1024, 768, EFI_NOT_FOUND, 0, 0, 0},
      {"a failing query is not a candidate", Modes({"800x600", "1024x768"}), {0}, 800, 600, EFI_SUCCESS, 1, 1024,
       768},
      {"all queries fail", Modes({"800x600", "1024x768"}), {0, 1}, 800, 600, EFI_NOT_FOUND, 0, 0, 0},
      {"a failing query among equal sizes", Modes({"800x600", "800x600", "800x600"}), {2}, 800, 600, EFI_SUCCESS,
       1, 800, 600},
      {"coprime sides: g = 1 asks the exact size in pass 1", Modes({"1366x768", "1367x768"}), {}, 1366, 767,
       EFI_SUCCESS, 0, 1366, 768},
      {"no modes", {}, {}, 800, 600, EFI_NOT_FOUND, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Board b = DisplayBoard({Output(c.modes)});
    // The entries are mode numbers, not sizes. A failing mode keeps its place in the list, so the
    // numbers of the modes after it do not change.
    b.display.outputs[0].query_fails.assign(c.failing.begin(), c.failing.end());
    DiagBoot d(b);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = d.boot.display().output(0).gop();
    UINT32 mode = kUntouched, mw = kUntouched, mh = kUntouched;
    ASSERT_EQ(d.diag->FindBestGraphicsMode(gop, c.w, c.h, &mode, &mw, &mh), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(mode, c.mode) << c.what;
      EXPECT_EQ(mw, c.mw) << c.what;
      EXPECT_EQ(mh, c.mh) << c.what;
    } else {
      EXPECT_EQ(mode, kUntouched) << c.what;
      EXPECT_EQ(mw, kUntouched) << c.what;
    }
    // The rules restated agree with the table.
    const auto best = BestModeByTheRules(c.modes, c.failing, c.w, c.h);
    // This checks the helper rather than the driver. AgreesWithTheRulesOverManyRequests trusts
    // BestModeByTheRules for its expected values, so the helper must first reproduce the rows
    // written out by hand.
    EXPECT_EQ(best.has_value(), c.status == EFI_SUCCESS) << c.what;
    if (best) EXPECT_EQ(best->mode, c.mode) << c.what;
    EXPECT_EQ(d.boot.display().LiveModeInfoBuffers(), 0u) << c.what;
  }
}

// The list is unsorted, has 1024x768 twice, as modes 2 and 6, and cannot be queried for mode 5,
// 960x720. A request for 960x720 thus has to skip the exact size and end at mode 6: 1024/240 is 4,
// 768/240 is 3, and the higher of the equal pair wins.
TEST(FindBestGraphicsMode, AgreesWithTheRulesOverManyRequests) {
  const std::vector<DisplayResolution> modes =
      Modes({"1920x1080", "800x600", "1024x768", "1280x1024", "1280x960", "960x720", "1024x768", "1600x1200",
             "1280x720", "1366x768", "640x480", "2560x1600", "1152x864", "1440x900"});
  const std::set<uint32_t> failing = {5};
  Board b = DisplayBoard({Output(modes)});
  b.display.outputs[0].query_fails.assign(failing.begin(), failing.end());
  DiagBoot d(b);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = d.boot.display().output(0).gop();
  size_t found = 0;
  for (uint32_t w : {320u, 640u, 720u, 800u, 960u, 1000u, 1024u, 1152u, 1280u, 1366u, 1600u, 1920u, 2560u, 4096u})
    for (uint32_t h : {200u, 480u, 576u, 600u, 720u, 768u, 800u, 864u, 900u, 1024u, 1080u, 1200u, 1600u}) {
      UINT32 mode = kUntouched, mw = 0, mh = 0;
      const auto best = BestModeByTheRules(modes, failing, w, h);
      EFI_STATUS s = d.diag->FindBestGraphicsMode(gop, w, h, &mode, &mw, &mh);
      ASSERT_EQ(s, best ? EFI_SUCCESS : EFI_NOT_FOUND) << w << "x" << h;
      if (!best) continue;
      ++found;
      EXPECT_EQ(mode, best->mode) << w << "x" << h;
      EXPECT_EQ(mw, best->width) << w << "x" << h;
      EXPECT_EQ(mh, best->height) << w << "x" << h;
    }
  // The grid has 14 widths and 13 heights, 182 requests, and those 4096 wide can find nothing. The
  // bound makes sure that the comparison above did not mostly consist of both sides finding no
  // mode.
  EXPECT_GT(found, 100u);
  EXPECT_EQ(d.boot.display().LiveModeInfoBuffers(), 0u);
}

TEST(FindBestGraphicsMode, RefusesNullPointersAndEmptyRequests) {
  DiagBoot d(DisplayBoard({Output(Modes({"800x600"}))}));
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = d.boot.display().output(0).gop();
  UINT32 a = 0, b = 0, c = 0;
  struct Case {
    const char* what;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop;
    uint32_t w, h;
    UINT32 *mode, *mw, *mh;
  } cases[] = {
      {"no output", nullptr, 800, 600, &a, &b, &c}, {"no mode number", gop, 800, 600, nullptr, &b, &c},
      {"no width out", gop, 800, 600, &a, nullptr, &c}, {"no height out", gop, 800, 600, &a, &b, nullptr},
      {"width 0", gop, 0, 600, &a, &b, &c},           {"height 0", gop, 800, 0, &a, &b, &c},
  };
  for (const auto& k : cases) {
    // The count is taken anew for each row, so the check below covers this one call. The arguments
    // have to be judged before the search begins, otherwise a NULL out pointer would be noticed
    // only after firmware calls.
    const uint64_t queries = d.boot.display().output(0).calls.query_mode;
    EXPECT_EQ(d.diag->FindBestGraphicsMode(k.gop, k.w, k.h, k.mode, k.mw, k.mh), EFI_INVALID_PARAMETER) << k.what;
    EXPECT_EQ(d.boot.display().output(0).calls.query_mode, queries) << k.what << ": no mode was queried";
  }
}

// Two things differ from FindBestGraphicsMode. Among equal sizes the first number wins, so
// 800x600, 1024x768, 800x600 gives mode 0 here and mode 2 there. And a search without result ends
// in EFI_UNSUPPORTED instead of EFI_NOT_FOUND.
TEST(FindExactGraphicsMode, FirstModeOfExactlyThatSize) {
  struct Case {
    const char* what;
    std::vector<DisplayResolution> modes;
    std::set<uint32_t> failing;
    uint32_t w, h;
    EFI_STATUS status;
    uint32_t mode;
  } cases[] = {
      {"found", Modes({"640x480", "800x600", "1024x768"}), {}, 1024, 768, EFI_SUCCESS, 2},
      {"the first of two", Modes({"800x600", "1024x768", "800x600"}), {}, 800, 600, EFI_SUCCESS, 0},
      {"a failing query is passed over", Modes({"800x600", "1024x768", "800x600"}), {0}, 800, 600, EFI_SUCCESS, 2},
      {"the same width is not enough", Modes({"800x480", "640x600"}), {}, 800, 600, EFI_UNSUPPORTED, 0},
      {"none", Modes({"640x480"}), {}, 800, 600, EFI_UNSUPPORTED, 0},
      {"no modes at all", {}, {}, 800, 600, EFI_UNSUPPORTED, 0},
  };
  for (const auto& c : cases) {
    Board b = DisplayBoard({Output(c.modes)});
    b.display.outputs[0].query_fails.assign(c.failing.begin(), c.failing.end());
    DiagBoot d(b);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = d.boot.display().output(0).gop();
    UINT32 mode = kUntouched;
    ASSERT_EQ(d.diag->FindExactGraphicsMode(gop, c.w, c.h, &mode), c.status) << c.what;
    EXPECT_EQ(mode, c.status == EFI_SUCCESS ? c.mode : kUntouched) << c.what;
    // This is repeated for every row, including the one without modes, so the NULL pointer is
    // refused whatever the search would have found.
    EXPECT_EQ(d.diag->FindExactGraphicsMode(gop, c.w, c.h, nullptr), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(d.boot.display().LiveModeInfoBuffers(), 0u) << c.what;
  }
  DiagBoot d(DisplayBoard({Output(Modes({"800x600"}))}));
  UINT32 mode = 0;
  EXPECT_EQ(d.diag->FindExactGraphicsMode(nullptr, 800, 600, &mode), EFI_INVALID_PARAMETER);
}

TEST(SelectGraphicsMode, ExactThenFallbackThenModeZero) {
  struct Case {
    const char* what;
    std::vector<DisplayResolution> modes;
    std::set<uint32_t> failing;
    uint32_t w, h;
    EFI_STATUS status;
    uint32_t mode, mw, mh;
    // The count shows which steps ran. An exact search stops at its match, so mode 1 costs 2
    // queries. With two modes and no match it is 2 for the exact search, 2 for the aspect pass, 2
    // for the size pass and 1 for mode 0, together 7. With no modes only that last query remains.
    uint64_t queries;  // QueryMode calls the selection makes
  } cases[] = {
      {"exact", Modes({"640x480", "800x600", "1024x768"}), {}, 800, 600, EFI_SUCCESS, 1, 800, 600, 2},
      {"no exact: the best for 1024x768", Modes({"640x480", "1280x1024", "1024x768"}), {}, 1920, 1080, EFI_SUCCESS,
       2, 1024, 768, 3 + 3},
      {"width 0 goes straight to the fallback search", Modes({"640x480", "1024x768"}), {}, 0, 600, EFI_SUCCESS, 1,
       1024, 768, 2},
      {"height 0 as well", Modes({"640x480", "1024x768"}), {}, 800, 0, EFI_SUCCESS, 1, 1024, 768, 2},
      {"the fallback search by its aspect", Modes({"1280x1024", "1152x864"}), {}, 0, 0, EFI_SUCCESS, 1, 1152, 864,
       2},
      {"nothing found: mode 0", Modes({"640x480", "800x600"}), {}, 1920, 1080, EFI_SUCCESS, 0, 640, 480,
       2 + 2 + 2 + 1},
      {"mode 0 cannot be queried either", Modes({"640x480", "800x600"}), {0}, 1920, 1080, EFI_NOT_FOUND, 0, 0, 0,
       7},
      {"no modes at all", {}, {}, 800, 600, EFI_NOT_FOUND, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    Board b = DisplayBoard({Output(c.modes)});
    b.display.outputs[0].query_fails.assign(c.failing.begin(), c.failing.end());
    DiagBoot d(b);
    DisplayOutput& out = d.boot.display().output(0);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = out.gop();
    UINT32 mode = kUntouched, mw = kUntouched, mh = kUntouched;
    // Booting may have queried modes already, so only the difference counts. The second selection
    // further down comes after the count has been checked and does not disturb it.
    const uint64_t before = out.calls.query_mode;
    ASSERT_EQ(d.diag->SelectGraphicsMode(gop, c.w, c.h, &mw, &mh, &mode), c.status) << c.what;
    EXPECT_EQ(out.calls.query_mode - before, c.queries) << c.what;
    // Success does not promise a mode as large as the request. With 640x480 and 800x600 available,
    // a request for 1920x1080 ends at mode 0 and reports 640x480, so callers have to use the
    // returned size and not the one they asked for.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(mode, c.mode) << c.what;
      EXPECT_EQ(mw, c.mw) << c.what;
      EXPECT_EQ(mh, c.mh) << c.what;
      UINT32 w2 = 0, h2 = 0;
      EXPECT_EQ(d.diag->SelectGraphicsMode(gop, c.w, c.h, &w2, &h2, nullptr), EFI_SUCCESS)
          << c.what << ": the mode number is optional";
      EXPECT_EQ(w2, c.mw) << c.what;
    } else {
      EXPECT_EQ(mode, kUntouched) << c.what << ": nothing written";
      EXPECT_EQ(mw, kUntouched) << c.what;
      EXPECT_EQ(mh, kUntouched) << c.what;
    }
    // Choosing and setting are separate steps: the selection only queries, and the screen stays as
    // it was until someone calls SetMode.
    EXPECT_TRUE(out.calls.set_mode.empty()) << c.what << ": selection sets no mode";
    EXPECT_EQ(d.boot.display().LiveModeInfoBuffers(), 0u) << c.what;
  }

  DiagBoot d(DisplayBoard({Output(Modes({"800x600"}))}));
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = d.boot.display().output(0).gop();
  UINT32 w = 0, h = 0, m = 0;
  EXPECT_EQ(d.diag->SelectGraphicsMode(nullptr, 800, 600, &w, &h, &m), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.diag->SelectGraphicsMode(gop, 800, 600, nullptr, &h, &m), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.diag->SelectGraphicsMode(gop, 800, 600, &w, nullptr, &m), EFI_INVALID_PARAMETER);
}

// ------------------------------------------------------------------ the console's graphics output
TEST(GetConsoleGraphicsOutput, FoundOnceAndKept) {
  // Two outputs are needed so that the console handle can later be pointed at a different, equally
  // valid one. With a single output a fresh lookup and the kept pointer would give the same
  // answer.
  DiagBoot d(DisplayBoard({Output(Modes({"800x600"})), Output(Modes({"800x600"}))}));
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  const size_t lookups = d.boot.trace().Count(TraceKind::Call, "HandleProtocol");
  ASSERT_EQ(d.diag->GetConsoleGraphicsOutput(&gop), EFI_SUCCESS);
  EXPECT_EQ(gop, d.boot.display().console()->gop());
  // The first request has to reach the firmware. This shows that nothing was kept from the boot,
  // and makes the unchanged count after the second request meaningful.
  EXPECT_GT(d.boot.trace().Count(TraceKind::Call, "HandleProtocol"), lookups);
  const size_t after_first = d.boot.trace().Count(TraceKind::Call, "HandleProtocol");

  // Another handle becomes the console's: the driver keeps what it found.
  d.fw().system_table()->ConsoleOutHandle = d.boot.display().output(1).handle();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* again = nullptr;
  ASSERT_EQ(d.diag->GetConsoleGraphicsOutput(&again), EFI_SUCCESS);
  EXPECT_EQ(again, gop);
  EXPECT_EQ(d.boot.trace().Count(TraceKind::Call, "HandleProtocol"), after_first) << "answered from the cache";
  EXPECT_EQ(d.diag->GetConsoleGraphicsOutput(nullptr), EFI_INVALID_PARAMETER);
}

TEST(GetConsoleGraphicsOutput, AFailureIsReturnedAndNotKept) {
  Board b = DisplayBoard({Output(Modes({"800x600"}))});
  b.display.console = false;
  DiagBoot d(b);
  // A recognisable pointer value that is compared but never followed. NULL would not do, because a
  // function that clears its out parameter on failure would then look like one that leaves it
  // alone.
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = reinterpret_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(0x1);
  EXPECT_EQ(d.diag->GetConsoleGraphicsOutput(&gop), EFI_INVALID_PARAMETER) << "HandleProtocol's answer for no handle";
  EXPECT_EQ(gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(0x1)) << "nothing written";

  // A console-output handle without a graphics output.
  EFI_HANDLE text_console = nullptr;
  // The handle has to carry some protocol in order to exist, and only the address is needed as its
  // interface. Install creates the handle because text_console is NULL on entry.
  static int some_interface = 0;
  const EFI_GUID text_guid = {0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  ASSERT_EQ(d.fw().handles().Install(&text_console, &text_guid, &some_interface), EFI_SUCCESS);
  d.fw().system_table()->ConsoleOutHandle = text_console;
  // The handle is now valid but lacks the protocol, so the answer changes from
  // EFI_INVALID_PARAMETER to EFI_UNSUPPORTED. The driver passes on the status of this lookup and
  // does not repeat the earlier failure.
  EXPECT_EQ(d.diag->GetConsoleGraphicsOutput(&gop), EFI_UNSUPPORTED);

  // Once the graphics output arrives there, the next call finds it.
  EFI_GRAPHICS_OUTPUT_PROTOCOL* output = d.boot.display().output(0).gop();
  // text_console is no longer NULL, so this adds the protocol to the same handle instead of making
  // another. The next request succeeds only because neither of the two failures was kept.
  ASSERT_EQ(d.fw().handles().Install(&text_console, &gEfiGraphicsOutputProtocolGuid, output), EFI_SUCCESS);
  ASSERT_EQ(d.diag->GetConsoleGraphicsOutput(&gop), EFI_SUCCESS);
  EXPECT_EQ(gop, output);
}

// A console-output handle whose graphics output is there with a NULL
// interface (bad firmware): not found, nothing kept, nothing drawn.
TEST(GetConsoleGraphicsOutput, AnInterfaceFoundAsNullIsNotFound) {
  Board b = DisplayBoard({Output(Modes({"800x600"}))});
  b.display.console_null_interface = true;
  DiagBoot d(b);
  ASSERT_NE(d.diag, nullptr);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = reinterpret_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(0x1);
  // Finding the protocol is not enough, the interface pointer is checked as well. Kept or returned
  // as NULL, it would be followed by the next user, such as the readiness query or the logo
  // drawing tested below.
  EXPECT_EQ(d.diag->GetConsoleGraphicsOutput(&gop), EFI_NOT_FOUND);
  EXPECT_EQ(gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(0x1)) << "nothing written";
  EXPECT_EQ(d.diag->IsGraphicsOutputReady(), FALSE);
  EXPECT_EQ(d.services->ShowBootLogo(d.services, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(d.boot.display().output(0).calls.blt, 0u);
}

TEST(IsGraphicsOutputReady, WhenTheConsolesCurrentModeCanBeQueried) {
  struct Case {
    const char* what;
    Board board;
    // Makes the allocation for the mode information fail, so that the output is found but its
    // current mode cannot be read. Readiness needs both.
    bool fail_query_pool;
    bool ready;
  } cases[] = {
      {"a console output", DisplayBoard({Output(Modes({"800x600", "1024x768"}), 1)}), false, true},
      {"no console output",
       [] {
         Board b = DisplayBoard({Output(Modes({"800x600"}))});
         b.display.console = false;
         return b;
       }(),
       false, false},
      {"UGA Draw only",
       [] {
         Board b = DisplayBoard({Output(Modes({"800x600"}))});
         b.display.uga = true;
         return b;
       }(),
       false, false},
      {"no display at all", Board{}, false, false},
      {"a console without modes", DisplayBoard({Output({})}), false, false},
      {"the query cannot get its pool", DisplayBoard({Output(Modes({"800x600"}))}), true, false},
      {"an answer that ends before VerticalResolution",
       [] {
         Board b = DisplayBoard({Output(Modes({"800x600"}))});
         // The mode information begins with three 32-bit fields: version, horizontal and vertical
         // resolution. The height therefore ends at byte 12, and an answer of 11 bytes cuts it
         // off. The row after this one uses exactly 12, which is enough although the pixel format
         // is missing.
         b.display.mode_info_size = 11;
         return b;
       }(),
       false, false},
      {"an answer that just holds the resolution",
       [] {
         Board b = DisplayBoard({Output(Modes({"800x600"}))});
         b.display.mode_info_size = 12;
         return b;
       }(),
       false, true},
  };
  for (auto& c : cases) {
    DiagBoot d(c.board);
    // The fault is set after the boot and picks allocations by their size, so start-up is
    // undisturbed and the query's own buffer is the one refused.
    if (c.fail_query_pool) d.fw().pool().faults.fail_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    EXPECT_EQ(d.diag->IsGraphicsOutputReady(), c.ready ? TRUE : FALSE) << c.what;
    EXPECT_EQ(d.boot.display().LiveModeInfoBuffers(), 0u) << c.what;
  }
}

// Outputs are compared with the console by resolution, not by mode number. Mode 1 of one and mode
// 0 of the other agree when both are 1024x768, while two outputs both in mode 1 disagree when
// their lists are ordered differently. Without a console output there is nothing to compare with,
// and the answer is TRUE even for 800x600 beside 1024x768.
TEST(AllGraphicsOutputsAgree, ComparesEveryOutputWithADevicePath) {
  struct Case {
    const char* what;
    std::vector<DisplayOutputSetup> outputs;
    bool console;
    std::vector<bool> device_paths;  // per output; empty: all have one
    bool agree;
  } cases[] = {
      {"one output", {Output(Modes({"800x600"}))}, true, {}, true},
      {"two in the same resolution", {Output(Modes({"800x600", "1024x768"}), 1), Output(Modes({"1024x768"}), 0)},
       true, {}, true},
      {"the second differs", {Output(Modes({"800x600", "1024x768"}), 0), Output(Modes({"800x600", "1024x768"}), 1)},
       true, {}, false},
      {"the console follows the first output, the second differs",
       {Output(Modes({"800x600", "1024x768"}), 1), Output(Modes({"1024x768", "800x600"}), 1)}, true, {}, false},
      {"the first output is in a mode the console does not have",
       {Output(Modes({"800x600", "1024x768"}), 1), Output(Modes({"800x600"}), 0)}, true, {}, false},
      {"the differing one has no device path",
       {Output(Modes({"800x600", "1024x768"}), 0), Output(Modes({"800x600", "1024x768"}), 1)}, true, {true, false},
       true},
      {"no console output", {Output(Modes({"800x600", "1024x768"}), 0), Output(Modes({"1024x768"}), 0)}, false, {},
       true},
  };
  for (const auto& c : cases) {
    Board b = DisplayBoard(c.outputs);
    b.display.console = c.console;
    // The list may be shorter than the outputs or empty; those without an entry keep the default.
    // It must not be longer, since the index is used on the outputs unchecked.
    for (size_t i = 0; i < c.device_paths.size(); ++i) b.display.outputs[i].device_path = c.device_paths[i];
    DiagBoot d(b);
    // The baseline is taken after the boot, so buffers the driver holds for good do not count. Any
    // rise afterwards is memory the comparison itself left behind.
    const auto live = d.fw().pool().Live().size();
    EXPECT_EQ(d.diag->AllGraphicsOutputsAgree(), c.agree ? TRUE : FALSE) << c.what;
    EXPECT_EQ(d.fw().pool().Live().size(), live) << c.what << ": the handle buffer is freed";
  }
}

TEST(AllGraphicsOutputsAgree, FollowsModeChangesAndVisitsEveryHandle) {
  DiagBoot d(DisplayBoard({Output(Modes({"800x600", "1024x768"})), Output(Modes({"800x600", "1024x768"})),
                           Output(Modes({"800x600", "1024x768"}))}));
  DisplayModel& display = d.boot.display();
  EXPECT_EQ(d.diag->AllGraphicsOutputsAgree(), TRUE);

  // Another module puts the first output into another mode.
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first = display.output(0).gop();
  // Setting the mode on the output directly goes past the console, which stays at 800x600. This is
  // how the outputs drift apart in the first place.
  ASSERT_EQ(first->SetMode(first, 1), EFI_SUCCESS);
  // The trace records every HandleProtocol call, so the GUID in its detail is used to pick out the
  // device-path lookups. One of these is made per handle, which makes them a count of handles
  // visited.
  auto device_path_lookups = [&] {
    size_t n = 0;
    for (const auto* e : d.boot.trace().Find(TraceKind::Call, "HandleProtocol"))
      if (e->detail == FormatGuid(gEfiDevicePathProtocolGuid)) ++n;
    return n;
  };
  const size_t before = device_path_lookups();
  EXPECT_EQ(d.diag->AllGraphicsOutputsAgree(), FALSE);
  EXPECT_EQ(device_path_lookups() - before, 4u) << "three outputs and the console, although the first differed";

  // Through the console every output follows.
  EFI_GRAPHICS_OUTPUT_PROTOCOL* console = display.console()->gop();
  ASSERT_EQ(console->SetMode(console, 1), EFI_SUCCESS);
  EXPECT_EQ(d.diag->AllGraphicsOutputsAgree(), TRUE);

  // No handle buffer to be had: nothing to compare.
  ASSERT_EQ(first->SetMode(first, 0), EFI_SUCCESS);
  // The handle buffer has room for four handles, the three outputs and the console, and refusing
  // that size makes the search for them fail. The first output really differs at this point, so
  // TRUE comes from the failure, as the FALSE after the reset confirms.
  d.fw().pool().faults.fail_size = 4 * sizeof(EFI_HANDLE);
  EXPECT_EQ(d.diag->AllGraphicsOutputsAgree(), TRUE);
  d.fw().pool().faults.fail_size.reset();
  EXPECT_EQ(d.diag->AllGraphicsOutputsAgree(), FALSE);
}

// ------------------------------------------------------------------ slot 3
namespace {

// Which protocol the call is made on. The rows with failing queries or mode sets use Output0,
// because the faults are configured on that output and its mode numbers are then the ones the call
// sees.
enum class Target { Console, Output0 };

// The rows fill this by position, and several neighbouring fields convert into each other without
// complaint. A field inserted or moved here silently shifts the values of every row.
struct ResolutionCase {
  const char* what;
  std::vector<DisplayOutputSetup> outputs;
  bool legacy_bios = false;
  // The two BIOS data area bytes, at 0x449 and 0x4A3. They matter only when a legacy BIOS is
  // present and the requested size is already set: if they differ, the current mode is set once
  // more.
  uint8_t bda_449 = 3, bda_4a3 = 3;
  Target target = Target::Console;
  uint32_t w = 0, h = 0;
  // Failed attempts are included and the order counts: 3, 2, 0 means that mode 3 was refused, then
  // mode 2, and mode 0 was tried last. An empty list means SetMode was never called.
  std::vector<uint32_t> set_modes;  // SetMode calls the target sees
  DisplayResolution shown;            // output 0's resolution afterwards
};

// Works on its own copy, so the setup passed in can be reused. Both lists are replaced, not
// extended; mode numbers from an earlier call would be lost.
DisplayOutputSetup Failing(DisplayOutputSetup o, std::vector<uint32_t> query, std::vector<uint32_t> set) {
  o.query_fails = std::move(query);
  o.set_mode_fails = std::move(set);
  return o;
}

DisplayOutputSetup NoDevicePath(DisplayOutputSetup o) {
  o.device_path = false;
  return o;
}

}  // namespace

TEST(SetGraphicsResolution, TheRequestThenTheFallbacks) {
  // The numbers in the rows refer to this order: 0 is 640x480, 1 is 800x600, 2 is 1024x768 and 3
  // is 1280x1024. A request for 1280x1024 whose mode sets fail thus goes through 3, 2 and 0.
  const auto usual = Modes({"640x480", "800x600", "1024x768", "1280x1024"});
  // Each step wants an exact size: the request, then 1024x768, then 640x480. With 800x600 and
  // 1280x720 alone, none fits 1920x1080 and the screen stays as it is, whereas SelectGraphicsMode
  // would have settled for mode 0. A matching current size ends the call early, unless an output
  // differs from the console or the BIOS bytes do.
  const ResolutionCase cases[] = {
      {"already set, no legacy BIOS: no mode set", {Output(usual, 1)}, false, 3, 3, Target::Console, 800, 600, {},
       {800, 600}},
      {"already set, legacy BIOS, bytes equal", {Output(usual, 1)}, true, 0x12, 0x12, Target::Console, 800, 600, {},
       {800, 600}},
      {"already set, legacy BIOS, bytes apart: the current mode again", {Output(usual, 1)}, true, 0x03, 0x12,
       Target::Console, 800, 600, {1}, {800, 600}},
      {"another size", {Output(usual, 1)}, false, 3, 3, Target::Console, 1280, 1024, {3}, {1280, 1024}},
      {"another size, legacy BIOS and bytes apart change nothing", {Output(usual, 1)}, true, 1, 2, Target::Console,
       1280, 1024, {3}, {1280, 1024}},
      {"a size no mode has: 1024x768", {Output(usual, 1)}, false, 3, 3, Target::Console, 1920, 1080, {2}, {1024, 768}},
      {"no 1024x768 either: 640x480", {Output(Modes({"800x600", "640x480"}), 0)}, false, 3, 3, Target::Console, 1920,
       1080, {1}, {640, 480}},
      {"nothing usable: no mode set", {Output(Modes({"800x600", "1280x720"}), 1)}, false, 3, 3, Target::Console,
       1920, 1080, {}, {1280, 720}},
      {"the requested mode fails: 1024x768", {Failing(Output(usual, 1), {}, {3})}, false, 3, 3, Target::Output0, 1280,
       1024, {3, 2}, {1024, 768}},
      {"1024x768 fails too: 640x480", {Failing(Output(usual, 1), {}, {3, 2})}, false, 3, 3, Target::Output0, 1280,
       1024, {3, 2, 0}, {640, 480}},
      {"every mode set fails: nothing reported", {Failing(Output(usual, 1), {}, {3, 2, 0})}, false, 3, 3,
       Target::Output0, 1280, 1024, {3, 2, 0}, {800, 600}},
      {"the current mode cannot be queried: searched as any other size", {Failing(Output(usual, 1), {1}, {})}, false,
       3, 3, Target::Output0, 800, 600, {2}, {1024, 768}},
      {"already set on the console, but an output differs: set through the console",
       {Output(usual, 1), Output(Modes({"800x600", "1024x768"}), 1)}, false, 3, 3, Target::Console, 800, 600, {0},
       {800, 600}},
      {"the differing output has no device path", {Output(usual, 1), NoDevicePath(Output(usual, 2))}, false, 3, 3,
       Target::Console, 800, 600, {}, {800, 600}},
      {"an output itself, already set", {Output(usual, 2)}, false, 3, 3, Target::Output0, 1024, 768, {}, {1024, 768}},
      {"a width of 0", {Output(usual, 1)}, false, 3, 3, Target::Console, 0, 768, {2}, {1024, 768}},
  };
  for (const auto& c : cases) {
    Board b = DisplayBoard(c.outputs);
    b.display.legacy_bios = c.legacy_bios;
    b.display.bda_449 = c.bda_449;
    b.display.bda_4a3 = c.bda_4a3;
    DriverBoot d(b);
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    DisplayModel& display = d.boot.display();
    // The console numbers its modes itself. In the row where a second output offers only 800x600
    // and 1024x768, the expected call is mode 0 for 800x600, although output 0 knows that size as
    // mode 1.
    DisplayOutput& target = c.target == Target::Console ? *display.console() : display.output(0);
    d.services->SetGraphicsResolution(d.services, target.gop(), c.w, c.h);
    EXPECT_EQ(target.calls.set_mode, c.set_modes) << c.what;
    // Read from output 0 even when the call went to the console, so this also shows that a mode
    // set there reaches the screen behind it. The call itself gives the test no status to look at.
    EXPECT_EQ(display.output(0).resolution(), c.shown) << c.what;
    EXPECT_EQ(display.output(0).framebuffer().width(), c.shown.width) << c.what;
    EXPECT_EQ(display.LiveModeInfoBuffers(), 0u) << c.what << ": every QueryMode answer freed";
    EXPECT_TRUE(d.fw().violations().empty()) << c.what;
  }
}

TEST(SetGraphicsResolution, ReadsTheBiosDataAreaOnlyWithALegacyBios) {
  for (bool legacy : {false, true}) {
    Board b = DisplayBoard({Output(Modes({"800x600", "1024x768"}), 0)});
    b.display.legacy_bios = legacy;
    DriverBoot d(b);
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    // Drops the memory accesses of the boot and the driver's start, so that the log holds those of
    // the call below and nothing else.
    d.boot.machine().ClearLogs();
    // 800x600 is already the current size, and this is the path on which the two bytes are
    // compared. A request for another size would not have to look at them.
    d.services->SetGraphicsResolution(d.services, d.boot.display().console()->gop(), 800, 600);
    std::vector<uint64_t> read;
    for (const auto& a : d.boot.machine().mmio_log()) {
      EXPECT_FALSE(a.write) << "nothing is written";
      read.push_back(a.address);
      EXPECT_EQ(a.width, 1u);
    }
    // The whole sequence is compared, so the order and the number of reads are fixed too. Without
    // a legacy BIOS the list must be empty: those addresses mean nothing there.
    EXPECT_EQ(read, (legacy ? std::vector<uint64_t>{0x449, 0x4A3} : std::vector<uint64_t>{}));
  }
}

TEST(SetGraphicsResolution, ANullOutputIsLeftAlone) {
  DriverBoot d(DisplayBoard({Output(Modes({"800x600", "1024x768"}), 0)}));
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  // The complete trace is counted instead of one kind of call, so a firmware call of any sort made
  // before the NULL check would show.
  const size_t calls = d.boot.trace().entries().size();
  d.services->SetGraphicsResolution(d.services, nullptr, 1024, 768);
  EXPECT_EQ(d.boot.trace().entries().size(), calls) << "no firmware call at all";
  EXPECT_EQ(d.boot.display().output(0).resolution(), (DisplayResolution{800, 600}));
}

TEST(SetGraphicsResolution, QueryFailuresFromThePoolAreModesThatDoNotMatch) {
  DriverBoot d(DisplayBoard({Output(Modes({"640x480", "800x600", "1024x768"}), 0)}));
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  d.fw().pool().faults.fail_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* console = d.boot.display().console()->gop();
  d.services->SetGraphicsResolution(d.services, console, 1024, 768);
  EXPECT_TRUE(d.boot.display().console()->calls.set_mode.empty()) << "no query answered, so no mode matched";
  // One query for the current mode, then three modes for each of the three searches: the request,
  // 1024x768 and 640x480. The request equals the first fallback here and is searched again all the
  // same.
  EXPECT_EQ(d.boot.display().console()->calls.query_mode, 1u + 3 + 3 + 3);
  // The same call works as soon as memory is available again, so the driver remembers nothing of
  // the failed attempt.
  d.fw().pool().faults.fail_size.reset();
  d.services->SetGraphicsResolution(d.services, console, 1024, 768);
  EXPECT_EQ(d.boot.display().output(0).resolution(), (DisplayResolution{1024, 768}));
  EXPECT_EQ(d.boot.display().LiveModeInfoBuffers(), 0u);
}

// ------------------------------------------------------------------ the build setting
TEST(FallbackResolutionSetting, ABuildWithAnotherFallbackFallsBackThere) {
  // The screen starts in 640x480, which is neither build's fallback, so reaching the expected size
  // proves that a mode was set. Both fallbacks are in the list, and each image has to pass over
  // the other's.
  const Board b = DisplayBoard({Output(Modes({"640x480", "800x600", "1024x768", "1280x960"}), 0)});
  struct Case {
    const char* image;
    DisplayResolution fallback;
  } cases[] = {
      {PSD_DIAG_DRIVER_IMAGE, {1024, 768}},
      {PSD_DRIVER_DIAG_FALLBACK_800X600, {800, 600}},
  };
  for (const auto& c : cases) {
    // The second argument picks the driver image to boot. The board is the same for both, so a
    // different result can come only from the build.
    DiagBoot d(b, c.image);
    ASSERT_NE(d.diag, nullptr) << c.image;
    DisplayModel& display = d.boot.display();
    EFI_GRAPHICS_OUTPUT_PROTOCOL* console = display.console()->gop();
    UINT32 w = 0, h = 0, mode = kUntouched;
    // A side of 0 skips the exact search and leads straight to the fallback. This shows the
    // setting in the mode selection; the request for 1920x1080 below, which no mode offers, shows
    // it in slot 3.
    ASSERT_EQ(d.diag->SelectGraphicsMode(console, 0, 0, &w, &h, &mode), EFI_SUCCESS) << c.image;
    EXPECT_EQ((DisplayResolution{w, h}), c.fallback) << c.image;
    EXPECT_EQ(display.console()->modes()[mode], c.fallback) << c.image;
    d.services->SetGraphicsResolution(d.services, console, 1920, 1080);
    EXPECT_EQ(display.output(0).resolution(), c.fallback) << c.image;
  }
}
