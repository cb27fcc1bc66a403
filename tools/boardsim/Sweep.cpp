/*
 * Runs one board once per panel and reports where the picture or text on its screen goes wrong. A
 * list of sizes, EDID files and folders becomes panels; each gets a copy of the board whose first
 * output offers that panel's modes, and each copy boots in a forked child. The child hands back a
 * JSON row and a screen image through the output folder. When all children have ended, the parent
 * builds the contact sheet, sweep.json and the text table from them. Rows, sheet cells and sheet
 * places share the panel's index, so the panel order must not change during a sweep.
 */
#include "tools/boardsim/Sweep.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>

#include "sim/BoardFile.h"
#include "sim/console/Font.h"
#include "tools/boardsim/DefaultBoard.h"

namespace boardsim {
namespace {

constexpr uint8_t kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// The first detailed timing descriptor of an EDID base block.
constexpr size_t kFirstTimingDescriptor = 54;
// A picture whose centre lies further than this from where its placement
// code centres it is off-centre (the placement divides by two, truncating).
constexpr int64_t kCentreTolerance = 2;
// A text mode must cover this share of the screen in each direction.
constexpr double kTextCoverage = 0.9;
constexpr uint32_t kCellWidth = sim::kGlyphCellWidth;
constexpr uint32_t kCellHeight = sim::kGlyphCellHeight;
// Text lines reserved under each thumbnail. ContactSheet drops label lines beyond this, so raise
// it together with the label that RunSweep builds, which has four.
constexpr size_t kLabelLines = 4;

// Sizes that graphics drivers commonly offer (VESA and the usual panel sizes).
constexpr sim::DisplayResolution kStandardModes[] = {
    {640, 480},   {800, 600},   {1024, 768},  {1152, 864},  {1280, 720},  {1280, 768},  {1280, 800},
    {1280, 960},  {1280, 1024}, {1360, 768},  {1366, 768},  {1400, 1050}, {1440, 900},  {1600, 900},
    {1600, 1200}, {1680, 1050}, {1920, 1080}, {1920, 1200}, {2048, 1152}, {2560, 1080}, {2560, 1440},
    {2560, 1600}, {3440, 1440}, {3840, 2160}, {4096, 2160}, {5120, 2880}, {7680, 4320},
};

std::string SizeText(uint64_t w, uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }


// Strips spaces and tabs only. Blank text is caught by the npos test on the first search; if that
// search finds a character, the second does too, so the length is valid.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Compares the eight header bytes and nothing else. The size test must come first, because
// std::equal reads eight bytes from `bytes` without checking its end.
bool LooksLikeEdid(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= sizeof kEdidHeader && std::equal(std::begin(kEdidHeader), std::end(kEdidHeader), bytes.begin());
}

// An empty file gives an empty vector, which LooksLikeEdid then rejects.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw SweepError("boardsim sweep: --panels: cannot read " + path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Names the panel after the file without its extension. An EDID without a usable timing throws
// here, even inside a folder, where files without the EDID header are merely skipped.
Panel EdidPanel(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  Panel p;
  p.name = path.stem().string();
  p.source = path.string();
  p.edid = bytes;
  if (!EdidPreferredSize(bytes, &p.width, &p.height))
    throw SweepError("boardsim sweep: --panels: " + path.string() + ": no detailed timing at byte 54, so no native size");
  return p;
}

// ------------------------------------------------------------------ rectangles and findings
// Coordinates as the driver passed them (UINTN), wide enough that no sum of
// two of them overflows.
using Coord = __int128;

// std::to_string has no __int128 form, so the magnitude goes through 64 bits and must fit there.
std::string Str(Coord v) {
  if (v >= 0) return std::to_string(uint64_t(v));
  return "-" + std::to_string(uint64_t(-v));
}
// Non-negative values are stored unsigned, so a UINTN above the int64_t maximum keeps its value in
// the report.
Json JsonOf(Coord v) { return v >= 0 ? Json(uint64_t(v)) : Json(int64_t(v)); }

// The default, all zero, stands for "nothing drawn". Equality is exact and is what ties a block
// transfer to the string that caused it in PanelRow.
struct Rect {
  Coord x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// A missing or non-integer key counts as 0. The unsigned test comes first because
// is_number_integer is also true for unsigned numbers, and reading a large one as int64_t would
// make it negative.
Coord CoordOf(const Json& j, const char* key) {
  if (!j.contains(key)) return 0;
  const Json& v = j[key];
  if (v.is_number_unsigned()) return Coord(v.get<uint64_t>());
  if (v.is_number_integer()) return Coord(v.get<int64_t>());
  return 0;
}
Rect RectOf(const Json& j) { return {CoordOf(j, "x"), CoordOf(j, "y"), CoordOf(j, "width"), CoordOf(j, "height")}; }
Json ToJson(const Rect& r) { return {{"x", JsonOf(r.x)}, {"y", JsonOf(r.y)}, {"width", JsonOf(r.w)}, {"height", JsonOf(r.h)}}; }

// The far edges may touch the screen edge: on a 1920 wide screen, x=1880 with w=40 ends at 1920
// and is still inside.
bool Inside(const Rect& r, Coord W, Coord H) { return r.x >= 0 && r.y >= 0 && r.x + r.w <= W && r.y + r.h <= H; }
// True when no pixel can show. On a 1920 wide screen x=1920 is off, while x=1900 with w=40 is
// neither Off nor Inside, which callers report as cut.
bool Off(const Rect& r, Coord W, Coord H) { return r.x >= W || r.y >= H || r.x + r.w <= 0 || r.y + r.h <= 0; }
// Rectangles that merely share an edge do not overlap, and an empty one overlaps nothing, so
// strings that were not drawn drop out by themselves.
bool Overlap(const Rect& a, const Rect& b) {
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

std::string At(Coord x, Coord y) { return "(" + Str(x) + ", " + Str(y) + ")"; }
std::string RectSize(const Rect& r) { return Str(r.w) + "x" + Str(r.h); }

struct Finding {
  std::string check;
  std::string detail;
};

// Placement codes whose X, and whose Y, centre the picture on the screen.
bool CentresX(int64_t code) { return code == 1 || code == 5 || code == 8; }
bool CentresY(int64_t code) { return code == 3 || code == 7 || code == 8; }

// "EFI_SUCCESS picture=3 format=0 ..." -> 3; -1 for other answers.
int64_t PictureOfAnswer(const std::string& answer) {
  // rfind from position 0 can match only at the start, so this is a prefix test.
  if (answer.rfind("EFI_SUCCESS", 0) != 0) return -1;
  size_t at = answer.find("picture=");
  if (at == std::string::npos) return -1;
  // The 8 skips "picture="; strtoll then stops at the first character that is not part of the
  // number.
  return std::strtoll(answer.c_str() + at + 8, nullptr, 10);
}

// Lengths count bytes and the dots are within the limit: with max 40, a text of 45 bytes becomes
// its first 37 plus "...". `max` must be at least 3.
std::string Utf8Label(const std::string& s, size_t max) { return s.size() <= max ? s : s.substr(0, max - 3) + "..."; }

// ------------------------------------------------------------------ the contact sheet's glyphs
void DrawText(sim::PngImage& image, uint32_t x, uint32_t y, const std::string& text, uint32_t max_width) {
  const sim::PsfFont& font = sim::CachedPsfFont(sim::DefaultFontPath());
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t cx = x + uint32_t(i) * kCellWidth;
    // Stops at the first cell that would not fit whole in the column or the image; later cells lie
    // further right, so none of them could fit either.
    if (cx + kCellWidth > x + max_width || cx + kCellWidth > image.width) break;
    // Text is taken byte by byte. The cast to unsigned char keeps bytes from 0x80 up from being
    // sign-extended into a wrong character code.
    const int64_t g = font.GlyphOf(char16_t(static_cast<unsigned char>(text[i])));
    // A character without a glyph leaves a blank cell, since positions follow the index in the
    // text and not the glyphs drawn.
    if (g < 0) continue;
    // Only set bits are painted, so the sheet's background shows between strokes. Rows below the
    // image are cut.
    for (uint32_t gy = 0; gy < kCellHeight && y + gy < image.height; ++gy)
      for (uint32_t gx = 0; gx < kCellWidth; ++gx)
        if (font.CellBit(uint32_t(g), gx, gy)) image.pixels[size_t(y + gy) * image.width + cx + gx] = kSheetLabel;
  }
}

// ------------------------------------------------------------------ running one panel
struct PanelOutcome {
  Json row;
  std::optional<RunResult::Screen> screen;
};

// The stream is closed before the check because the write may only have filled a buffer; a full
// disk can show up as late as the close.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// One rule for the file name, shared by the cleanup before a sweep and the child that writes the
// image.
std::string ScreenFile(const Panel& p) { return p.name + ".png"; }

// In the child: the run, its screen and its row.
int RunPanelChild(const sim::Board& board, const Panel& panel, const SweepOptions& options,
                  const std::filesystem::path& row_file) {
  // A failed run is still a result: its exception becomes an error row and the child returns 0. If
  // the row itself cannot be written, the exception leaves this function and RunSweep's child
  // exits with 1.
  Json row;
  try {
    RunOptions run;
    run.driver_path = options.driver_path;
    run.trace = false;
    RunResult result = RunBoard(PanelBoard(board, panel, options.native), run);
    row = PanelRow(panel, result);
    if (result.screen) {
      std::string error;
      if (!sim::WritePng((options.out_dir / ScreenFile(panel)).string(), result.screen->width, result.screen->height,
                         result.screen->pixels, &error))
        throw std::runtime_error("cannot write " + error);
      // Set after the image is written, so the parent can take this key as proof that there is a
      // file to read back.
      row["screen"] = ScreenFile(panel);
    }
  } catch (const std::exception& e) {
    // Replaces whatever was gathered so far. Such a row has "error" but no "findings", by which
    // the parent recognises it and completes it with FailedRow.
    row = {{"panel", panel.name}, {"error", e.what()}};
  }
  WriteText(row_file, row.dump());
  return 0;
}

// Gives a failed panel the "findings" array that the totals and the table read from each row. The
// mode keys stay absent and are shown as "-".
Json FailedRow(const Panel& panel, const std::string& why) {
  Json row{{"panel", panel.name}, {"error", why}};
  row["findings"] = Json::array({{{"check", "run_failed"}, {"detail", why}}});
  return row;
}

// Pads but does not cut: text that fills or exceeds the width gets one space, so neighbouring
// columns stay apart even if the line shifts.
std::string Column(const std::string& s, size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

std::string ModeText(const Json& mode) {
  if (!mode.is_object()) return "-";
  return "#" + std::to_string(mode["number"].get<int64_t>()) + " " + mode["size"].get<std::string>();
}

// "(board)" marks a size that was in place without any SetConsoleModeForDisplay step; PanelRow
// does not judge the coverage of such a size.
std::string TextModeText(const Json& text) {
  if (!text.is_object()) return "-";
  std::string s = text["size"].get<std::string>();
  if (!text.value("set_by_driver", false)) s += " (board)";
  return s;
}

}  // namespace

// ------------------------------------------------------------------ panels
bool EdidPreferredSize(std::span<const uint8_t> edid, uint32_t* width, uint32_t* height) {
  // A descriptor is 18 bytes, so at least 54 + 18 = 72 bytes are needed. On every false return the
  // outputs are left untouched.
  if (edid.size() < kFirstTimingDescriptor + 18) return false;
  const uint8_t* d = edid.data() + kFirstTimingDescriptor;
  if (d[0] == 0 && d[1] == 0) return false;  // a display descriptor, not a timing
  // The low eight bits have a byte of their own and the top four sit in the high nibble of a
  // shared byte. For 1920 (0x780), d[2] is 0x80 and d[4] has 0x7 on top: 0x70 << 4 is 0x700, and
  // 0x700 | 0x80 gives 0x780.
  const uint32_t w = d[2] | uint32_t(d[4] & 0xF0) << 4;
  // Same packing for the height: 1080 is 0x438, so d[5] is 0x38 and the high nibble of d[7] is 4.
  const uint32_t h = d[5] | uint32_t(d[7] & 0xF0) << 4;
  if (w == 0 || h == 0) return false;
  *width = w;
  *height = h;
  return true;
}

std::vector<Panel> ParsePanels(const std::string& list, std::vector<std::string>* skipped) {
  std::vector<Panel> panels;
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    item = Trim(item);
    // Empty items are ignored, so a trailing or doubled comma does no harm.
    if (item.empty()) continue;
    sim::DisplayResolution size;
    // Sizes are tried before paths, so a file whose name reads as a size needs a path such as
    // ./1366x768 to be looked up, provided the parser refuses that form.
    if (sim::ParseDisplayMode(item, &size)) {
      // The empty EDID is what marks a panel given as a size; PanelBoard and PanelRow both go by
      // it.
      panels.push_back({SizeText(size.width, size.height), "", {}, size.width, size.height});
      continue;
    }
    std::error_code ec;
    const std::filesystem::path path(item);
    // The overloads taking an error code return false for a missing path instead of throwing, so
    // it falls through to the message at the end of the chain.
    if (std::filesystem::is_directory(path, ec)) {
      std::vector<std::filesystem::path> files;
      // Looks at this folder alone, not at folders inside it.
      for (const auto& entry : std::filesystem::directory_iterator(path, ec))
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
      // Directory order is unspecified; sorting keeps the panel order, the numbering of equal
      // names and the sheet the same from run to run.
      std::sort(files.begin(), files.end());
      size_t found = 0;
      for (const auto& f : files) {
        std::vector<uint8_t> bytes = ReadFile(f);
        if (!LooksLikeEdid(bytes)) {
          // Inside a folder a stray file is noted and passed over, while the same file named
          // directly in the list is an error.
          if (skipped != nullptr) skipped->push_back(f.string());
          continue;
        }
        panels.push_back(EdidPanel(f, bytes));
        ++found;
      }
      if (found == 0) throw SweepError("boardsim sweep: --panels: " + item + ": no EDID file in this folder");
    } else if (std::filesystem::is_regular_file(path, ec)) {
      std::vector<uint8_t> bytes = ReadFile(path);
      if (!LooksLikeEdid(bytes))
        throw SweepError("boardsim sweep: --panels: " + item + ": not an EDID (no 00 FF FF FF FF FF FF 00 header)");
      panels.push_back(EdidPanel(path, bytes));
    } else {
      throw SweepError("boardsim sweep: --panels: " + item +
                       ": neither a size (like 1366x768) nor an EDID file or folder");
    }
  }
  if (panels.empty()) throw SweepError("boardsim sweep: --panels: no panel given");
  // Two panels of one name would write one screen file; number the later ones.
  std::map<std::string, int> seen;
  for (Panel& p : panels) {
    // The count before this panel decides its name: the first of a name keeps it and the second
    // gets "-2". Three panels 1366x768 become 1366x768, 1366x768-2 and 1366x768-3.
    int n = seen[p.name]++;
    if (n != 0) p.name += "-" + std::to_string(n + 1);
  }
  return panels;
}

// Keeps the standard modes that fit in both directions and adds the native size if it is not among
// them. A 1366x768 panel gets 640x480, 800x600, 1024x768, 1280x720, 1280x768, 1360x768 and
// 1366x768. A panel smaller than 640x480 gets just its own size.
std::vector<sim::DisplayResolution> PanelModes(uint32_t width, uint32_t height) {
  std::vector<sim::DisplayResolution> modes;
  for (const auto& m : kStandardModes)
    if (m.width <= width && m.height <= height) modes.push_back(m);
  if (std::find(modes.begin(), modes.end(), sim::DisplayResolution{width, height}) == modes.end())
    modes.push_back({width, height});
  // Mode numbers are positions in this sorted list. Nothing kept exceeds the native size in either
  // direction, so that size ends up last.
  std::sort(modes.begin(), modes.end(), [](const auto& a, const auto& b) {
    return a.width != b.width ? a.width < b.width : a.height < b.height;
  });
  return modes;
}

sim::Board PanelBoard(const sim::Board& board, const Panel& panel, bool native) {
  if (board.display.outputs.empty())
    throw SweepError(board.source + ": the sweep needs a board with a display output ([display] outputs)");
  // The change is made on a copy. `old` refers to the caller's board, because the copy's mode list
  // is overwritten before the old size is looked up.
  sim::Board b = board;
  sim::DisplayOutputSetup& out = b.display.outputs[0];
  const sim::DisplayOutputSetup& old = board.display.outputs[0];
  out.modes = PanelModes(panel.width, panel.height);
  // A board whose mode number is outside its list gives 0x0, which matches no standard mode and so
  // leads to the native size below.
  const sim::DisplayResolution board_size =
      old.mode < old.modes.size() ? old.modes[old.mode] : sim::DisplayResolution{0, 0};
  // Starting from end() under `native` forces the second search, which succeeds because PanelModes
  // always includes the native size. Otherwise the board's size is kept where possible: 1920x1080
  // is not offered by a 1366x768 panel, so that one starts in its last mode, number 6.
  auto at = native ? out.modes.end() : std::find(out.modes.begin(), out.modes.end(), board_size);
  if (at == out.modes.end()) at = std::find(out.modes.begin(), out.modes.end(), sim::DisplayResolution{panel.width, panel.height});
  out.mode = uint32_t(at - out.modes.begin());
  // The board's faults name modes of its own list.
  out.query_fails.clear();
  out.set_mode_fails.clear();
  // The board's own EDID settings are cleared first, so that they cannot override or shorten the
  // panel's.
  out.edid_null = false;
  out.edid_size.reset();
  if (panel.edid.empty()) {
    // A panel given as a size must not keep the board's EDID, which would describe another panel
    // than the mode list does.
    out.edid.reset();
    out.edid_source.clear();
  } else {
    out.edid = panel.edid;
    out.edid_source = panel.source;
  }
  // Panels run side by side: none may write a store another one reads.
  b.persist_selected_flash_part = false;
  b.persistent_store.reset();
  return b;
}

// ------------------------------------------------------------------ one panel's row
Json PanelRow(const Panel& panel, const RunResult& result) {
  const Json& report = result.report;
  Json row{{"panel", panel.name}};
  row["source"] = panel.source.empty() ? Json("size") : Json(panel.source);
  row["native"] = SizeText(panel.width, panel.height);
  uint32_t pw = 0, ph = 0;
  // Null for a panel given as a size: its empty EDID fails the length test.
  row["edid_preferred"] = EdidPreferredSize(panel.edid, &pw, &ph) ? Json(SizeText(pw, ph)) : Json(nullptr);

  // Width 0 means the run left no screen. The checks against the screen are then skipped, but
  // strings, pictures and steps are still listed.
  Coord W = 0, H = 0;
  const Json* out0 = nullptr;
  if (report.contains("display") && report["display"].contains("outputs") && !report["display"]["outputs"].empty())
    out0 = &report["display"]["outputs"][0];
  if (result.screen) {
    W = result.screen->width;
    H = result.screen->height;
  }
  row["graphics_mode"] = out0 != nullptr ? Json{{"number", (*out0)["mode"]}, {"size", (*out0)["resolution"]}}
                                         : Json(nullptr);

  // The text mode, and whether a step let the driver choose it.
  bool text_set = false;
  // Goes by the step's name alone; whether the step succeeded plays no part here.
  for (const auto& s : report["steps"])
    if (s["name"] == "SetConsoleModeForDisplay") text_set = true;
  Json text = nullptr;
  uint64_t columns = 0, rows = 0;
  if (report.contains("consoles") && report["consoles"].is_object() && report["consoles"].contains("text_console") &&
      report["consoles"]["text_console"].is_object()) {
    const Json& tc = report["consoles"]["text_console"];
    std::string size = tc.value("size", "");
    // Both numbers must be read, as in "80x25". Otherwise `text` stays null and the coverage check
    // is skipped as well.
    if (std::sscanf(size.c_str(), "%lux%lu", &columns, &rows) == 2)
      text = {{"number", tc["mode"]}, {"size", size}, {"set_by_driver", text_set}};
  }
  row["text_mode"] = text;

  // Strings as the font drew them; every other block transfer to the screen is a picture.
  std::vector<Finding> findings;
  Json strings = Json::array();
  std::vector<Rect> string_rects;
  if (report.contains("consoles") && report["consoles"].is_object() && report["consoles"].contains("font") &&
      report["consoles"]["font"].is_object()) {
    for (const auto& s : report["consoles"]["font"].value("strings", Json::array())) {
      // Strings drawn into a buffer have no place on the screen yet, so they are left out.
      if (!s.value("direct_to_screen", false)) continue;
      const std::string t = s.value("text", "");
      // `want` is the room the whole string needs, one cell per byte, and `drawn` is what the font
      // reported. A missing `drawn` becomes the empty rectangle, which counts as lying off the
      // screen.
      Rect want{CoordOf(s, "x"), CoordOf(s, "y"), Coord(t.size()) * kCellWidth, kCellHeight};
      Rect drawn = s.contains("drawn") && s["drawn"].is_object() ? RectOf(s["drawn"]) : Rect{};
      strings.push_back({{"text", t}, {"rect", ToJson(want)}, {"drawn", ToJson(drawn)}, {"status", s["status"]}});
      // Added before the check for a screen, so string_rects[i] and strings[i] stay the same
      // string; the overlap check below depends on it.
      string_rects.push_back(drawn);
      if (W == 0) continue;
      if (Off(want, W, H) || drawn.w == 0 || drawn.h == 0)
        findings.push_back({"clipped", "string \"" + Utf8Label(t, 40) + "\" at " + At(want.x, want.y) +
                                           " lies entirely off the " + SizeText(W, H) + " screen"});
      else if (!Inside(want, W, H))
        findings.push_back({"clipped", "string \"" + Utf8Label(t, 40) + "\" (" + RectSize(want) + " at " +
                                           At(want.x, want.y) + ") is cut by the screen edge"});
    }
  }
  // A working copy that is used up: each string accounts for one transfer of exactly its
  // rectangle.
  std::vector<Rect> unmatched = string_rects;
  Json pictures = Json::array();
  std::vector<Rect> picture_rects;
  for (const auto& s : report["steps"]) {
    if (!s.contains("seen") || !s["seen"].contains("blt")) continue;
    for (const auto& b : s["seen"]["blt"]) {
      if (b.value("operation", "") != "BufferToVideo") continue;
      Rect r = RectOf(b);
      auto m = std::find(unmatched.begin(), unmatched.end(), r);
      if (m != unmatched.end()) {
        // Removing the match means a second transfer to the same rectangle is a picture, unless a
        // second string was drawn there too.
        unmatched.erase(m);
        continue;
      }
      // A refused draw is still listed and checked, since its position shows what the driver asked
      // for; the finding then says that it was refused.
      const bool drawn = b.value("status", "") == "EFI_SUCCESS";
      pictures.push_back({{"step", s["index"]}, {"rect", ToJson(r)}, {"status", b["status"]}});
      picture_rects.push_back(r);
      if (W == 0) continue;
      if (Off(r, W, H))
        findings.push_back({"clipped", "picture " + RectSize(r) + " at " + At(r.x, r.y) +
                                           " lies entirely off the " + SizeText(W, H) + " screen" +
                                           (drawn ? "" : " (its draw was refused)")});
      else if (!Inside(r, W, H))
        findings.push_back({"clipped", "picture " + RectSize(r) + " at " + At(r.x, r.y) +
                                           " reaches past the " + SizeText(W, H) + " screen" +
                                           (drawn ? "" : " (its draw was refused)")});
    }
  }
  row["pictures"] = pictures;
  row["strings"] = strings;

  // Pictures that are not wholly on the screen are left out here, as they already have a "clipped"
  // finding. The break gives a string at most one finding however many pictures it crosses.
  for (size_t i = 0; i < string_rects.size(); ++i)
    for (const Rect& p : picture_rects)
      if (Overlap(string_rects[i], p) && Inside(p, W, H)) {
        findings.push_back({"string_over_picture", "string \"" + Utf8Label(strings[i]["text"].get<std::string>(), 40) +
                                                       "\" overlaps the picture at " + At(p.x, p.y)});
        break;
      }

  // Centring: the provider's pictures in the order it handed them out, paired
  // with the pictures drawn when each was drawn once.
  std::vector<int64_t> codes;
  if (report.contains("logo_modules") && report["logo_modules"].contains("logo_provider")) {
    const Json& lp = report["logo_modules"]["logo_provider"];
    for (const auto& c : lp.value("calls", Json::array())) {
      if (c.value("service", "") != "GetImage") continue;
      int64_t n = PictureOfAnswer(c.value("answer", ""));
      // The picture number comes from a text answer, so it is checked against the list before it
      // is used as an index.
      if (n >= 0 && size_t(n) < lp["pictures"].size()) codes.push_back(lp["pictures"][size_t(n)]["placement"]);
    }
  }
  // Pairing is by position alone, so it needs equal counts. One extra or missing draw could shift
  // all pairs, and then no picture is checked for centring.
  if (W != 0 && codes.size() == picture_rects.size()) {
    for (size_t i = 0; i < codes.size(); ++i) {
      const Rect& r = picture_rects[i];
      if (!Inside(r, W, H)) continue;  // already named as clipped
      // Doubling avoids halves. A picture 301 wide on a 1366 wide screen is placed at (1366 - 301)
      // / 2 = 532, and 2 * 532 + 301 - 1366 = -1: the truncation costs half a pixel.
      const Coord dx = 2 * r.x + r.w - W, dy = 2 * r.y + r.h - H;  // twice the distance from the centre
      std::string axis;
      auto abs = [](Coord v) { return v < 0 ? -v : v; };
      // The limit is doubled too, so a doubled distance of 4 passes and 5 is reported, as 5 / 2 =
      // 2 pixels.
      if (CentresX(codes[i]) && abs(dx) > 2 * kCentreTolerance) axis = "across";
      if (CentresY(codes[i]) && abs(dy) > 2 * kCentreTolerance) axis += axis.empty() ? "down" : " and down";
      // When both axes are off, the text names both but the distance is the one across, because
      // `axis` then starts with "across".
      if (!axis.empty())
        findings.push_back({"off_centre", "picture " + std::to_string(i) + " (placement " + std::to_string(codes[i]) +
                                              ") is " + Str(abs(axis.rfind("across", 0) == 0 ? dx : dy) / 2) +
                                              " pixels off centre " + axis});
    }
  }

  // Needs a size the driver chose and a real screen; the tests for zero also guard the divisions.
  if (text_set && text.is_object() && W != 0 && H != 0) {
    const double across = double(columns * kCellWidth) / double(int64_t(W));
    const double down = double(rows * kCellHeight) / double(int64_t(H));
    // Written into the row, which holds its own copy of `text` since it was stored above.
    row["text_mode"]["coverage"] = {{"across", across}, {"down", down}};
    if (across < kTextCoverage || down < kTextCoverage) {
      char detail[160];
      std::snprintf(detail, sizeof detail, "text mode %s covers %.0f %% across and %.0f %% down of %s",
                    text["size"].get<std::string>().c_str(), across * 100, down * 100, SizeText(W, H).c_str());
      findings.push_back({"text_mode_coverage", detail});
    }
  }

  Json steps = Json::array();
  for (const auto& s : report["steps"]) {
    Json e{{"index", s["index"]}, {"name", s["name"]}};
    if (s.contains("label")) e["label"] = s["label"];
    if (s.contains("status")) e["status"] = s["status"];
    // A step without an "ok" key counts as met, here and in the test below.
    e["ok"] = s.value("ok", true);
    if (s.contains("mismatches") && !s["mismatches"].empty()) e["mismatches"] = s["mismatches"];
    steps.push_back(e);
    if (!s.value("ok", true)) {
      // The finding quotes the first mismatch; the full list stays in the step's entry.
      std::string why = s.contains("mismatches") && !s["mismatches"].empty() ? s["mismatches"][0].get<std::string>()
                                                                             : std::string("not as expected");
      findings.push_back({"step_failed", "step " + std::to_string(s["index"].get<int64_t>()) + " " +
                                             s["name"].get<std::string>() + ": " + why});
    }
  }
  row["steps"] = steps;
  // Failures starting with "step " are left out because failing steps got their finding in the
  // loop above, and would otherwise count twice.
  for (const std::string& f : result.failures)
    if (f.rfind("step ", 0) != 0) findings.push_back({"run_failed", f});

  Json fj = Json::array();
  for (const auto& f : findings) fj.push_back({{"check", f.check}, {"detail", f.detail}});
  row["findings"] = fj;
  return row;
}

// ------------------------------------------------------------------ the contact sheet
Thumbnail ScaleToWidth(uint32_t width, uint32_t height, std::span<const sim::BltPixel> pixels, uint32_t target) {
  Thumbnail t;
  // An empty thumbnail is a normal result here: a panel that left no screen passes 0x0 and still
  // gets its place and label on the sheet.
  if (width == 0 || height == 0 || target == 0 || pixels.size() < size_t(width) * height) return t;
  t.width = target;
  // Rounded to the nearest row: 1366x768 at width 320 gives (768 * 320 + 683) / 1366 = 180. The
  // minimum of 1 keeps a very flat picture visible, and 64-bit products avoid overflow.
  t.height = std::max<uint32_t>(1, uint32_t((uint64_t(height) * target + width / 2) / width));
  t.pixels.resize(size_t(t.width) * t.height);
  for (uint32_t ty = 0; ty < t.height; ++ty) {
    // Each thumbnail row averages a band of source rows. Going from 768 to 180 rows, the bands are
    // 0 to 4, 4 to 8, 8 to 12, 12 to 17 and so on, end excluded, so none is skipped or used twice.
    const uint32_t y0 = uint32_t(uint64_t(ty) * height / t.height);
    // When enlarging, both ends can fall on the same row. At least one row is taken, so the pixel
    // count `n` below cannot be 0.
    const uint32_t y1 = std::max(y0 + 1, uint32_t(uint64_t(ty + 1) * height / t.height));
    for (uint32_t tx = 0; tx < t.width; ++tx) {
      const uint32_t x0 = uint32_t(uint64_t(tx) * width / t.width);
      const uint32_t x1 = std::max(x0 + 1, uint32_t(uint64_t(tx + 1) * width / t.width));
      uint64_t b = 0, g = 0, r = 0;
      for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) {
          const sim::BltPixel& p = pixels[size_t(y) * width + x];
          b += p.Blue;
          g += p.Green;
          r += p.Red;
        }
      // Adding n / 2 rounds each mean to nearest: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2,
      // where plain division would give 1.
      const uint64_t n = uint64_t(y1 - y0) * (x1 - x0);
      t.pixels[size_t(ty) * t.width + tx] = {uint8_t((b + n / 2) / n), uint8_t((g + n / 2) / n),
                                             uint8_t((r + n / 2) / n), 0};
    }
  }
  return t;
}

sim::PngImage ContactSheet(const std::vector<SheetCell>& cells, uint32_t thumb_width, SheetLayout* layout) {
  SheetLayout l;
  // No more columns than cells, so a small sweep gives a narrow sheet. At least one, so the sheet
  // has a width even without cells.
  l.columns = std::max<uint32_t>(1, std::min<uint32_t>(kSheetColumns, uint32_t(cells.size())));
  std::vector<Thumbnail> thumbs;
  for (const auto& c : cells) thumbs.push_back(ScaleToWidth(c.width, c.height, c.pixels, thumb_width));
  const uint32_t cell_width = thumb_width + 2 * kSheetPadding;
  const uint32_t label_height = uint32_t(kLabelLines) * kCellHeight;
  // Places are worked out for all rows first, since the sheet's height must be known before its
  // pixels can be allocated and painted.
  uint32_t top = 0;
  for (size_t first = 0; first < cells.size(); first += l.columns) {
    const size_t last = std::min(cells.size(), first + l.columns);
    uint32_t row_thumb = 0;
    // The tallest thumbnail sets the height of its row, so the labels of a row line up although
    // panels differ in shape.
    for (size_t i = first; i < last; ++i) row_thumb = std::max(row_thumb, thumbs[i].height);
    for (size_t i = first; i < last; ++i) {
      SheetLayout::Place p;
      p.x = uint32_t(i - first) * cell_width + kSheetPadding;
      p.y = top + kSheetPadding;
      p.width = thumbs[i].width;
      p.height = thumbs[i].height;
      p.label_x = p.x;
      p.label_y = p.y + row_thumb + kSheetPadding / 2;
      l.places.push_back(p);
    }
    // Must add up the same distances as the places above: padding, thumbnail, half padding, label,
    // padding. If label_y changes alone, the labels run into the next row.
    top += kSheetPadding + row_thumb + kSheetPadding / 2 + label_height + kSheetPadding;
  }
  sim::PngImage sheet;
  sheet.width = l.columns * cell_width;
  sheet.height = std::max<uint32_t>(top, 1);
  sheet.pixels.assign(size_t(sheet.width) * sheet.height, kSheetBackground);
  for (size_t i = 0; i < cells.size(); ++i) {
    const auto& p = l.places[i];
    // Copied line by line because the sheet's lines are longer than the thumbnail's. An empty
    // thumbnail has height 0 and copies nothing.
    for (uint32_t y = 0; y < p.height; ++y)
      std::copy_n(thumbs[i].pixels.begin() + size_t(y) * p.width, p.width,
                  sheet.pixels.begin() + size_t(p.y + y) * sheet.width + p.x);
    for (size_t k = 0; k < cells[i].label.size() && k < kLabelLines; ++k)
      DrawText(sheet, p.label_x, p.label_y + uint32_t(k) * kCellHeight, cells[i].label[k], thumb_width);
  }
  // Moved out last, because the painting loop above still reads the places.
  if (layout != nullptr) *layout = std::move(l);
  return sheet;
}

// ------------------------------------------------------------------ the sweep
SweepResult RunSweep(const sim::Board& board, const std::vector<Panel>& panels, const SweepOptions& options) {
  if (panels.empty()) throw SweepError("boardsim sweep: no panel given");
  (void)PanelBoard(board, panels.front());  // refuses an unusable board before anything runs

  std::error_code ec;
  std::filesystem::create_directories(options.out_dir, ec);
  if (ec) throw std::runtime_error("cannot create " + options.out_dir.string() + ": " + ec.message());
  // Images of an earlier sweep go first, so a panel that fails now does not leave an old screen
  // that looks like its own. A file that is not there is no error.
  for (const Panel& p : panels) std::filesystem::remove(options.out_dir / ScreenFile(p), ec);
  // The process number keeps the row files of two sweeps into the same folder apart.
  const std::filesystem::path rows_dir = options.out_dir / (".sweep-rows-" + std::to_string(getpid()));
  std::filesystem::create_directories(rows_dir, ec);
  if (ec) throw std::runtime_error("cannot create " + rows_dir.string() + ": " + ec.message());
  auto row_file = [&](size_t i) { return rows_dir / (std::to_string(i) + ".json"); };

  // The panels run in child processes, at most `jobs` at a time: each boot
  // loads its own driver image, and a panel whose run dies takes no other
  // panel with it.
  const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, unsigned(sysconf(_SC_NPROCESSORS_ONLN)));
  // Sized up front because children end in any order and each row is stored at its panel's index.
  std::vector<Json> rows(panels.size());
  std::map<pid_t, size_t> running;
  size_t next = 0, done = 0;
  // A forked child inherits a copy of unwritten output and could print it a second time, so the
  // buffers are emptied first.
  std::cout.flush();
  std::cerr.flush();
  // Waits for one child to end, frees its slot and fills its row. Each way a child can end gives a
  // row with findings, so the code after the loop need not tell failed panels apart.
  auto reap = [&] {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid <= 0) return;
    auto it = running.find(pid);
    if (it == running.end()) return;
    const size_t i = it->second;
    running.erase(it);
    std::ifstream f(row_file(i));
    std::stringstream text;
    text << f.rdbuf();
    // A normal exit with code 0 and a file that opened are both needed before the text is parsed.
    // An empty or cut file fails in the parser and becomes a failed row.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && f) {
      try {
        rows[i] = Json::parse(text.str());
      } catch (const std::exception&) {
        rows[i] = FailedRow(panels[i], "the panel's run left an unreadable result");
      }
      // The child caught an exception of its own; its message becomes the finding.
      if (rows[i].contains("error") && !rows[i].contains("findings"))
        rows[i] = FailedRow(panels[i], rows[i]["error"].get<std::string>());
    } else {
      rows[i] = FailedRow(panels[i], WIFSIGNALED(status)
                                         ? "the run died with signal " + std::to_string(WTERMSIG(status))
                                         : "the run ended with status " + std::to_string(WEXITSTATUS(status)));
    }
    ++done;
    // The carriage return rewrites one terminal line, and the padding wipes the rest of a longer
    // name shown before.
    if (options.progress)
      std::cerr << "\rpanel " << done << " of " << panels.size() << ": " << Column(panels[i].name, 28) << std::flush;
  };
  // Starts children until all slots are taken, then waits for one before starting the next; after
  // the last start it keeps waiting until none is running.
  while (next < panels.size() || !running.empty()) {
    if (next < panels.size() && running.size() < jobs) {
      pid_t pid = fork();
      if (pid == 0) {
        // Stays 1 if an exception escapes, which the parent reports as a failed run.
        int code = 1;
        try {
          code = RunPanelChild(board, panels[next], options, row_file(next));
        } catch (...) {
        }
        // The child must not fall back into the parent's loop, where it would start panels itself.
        // _Exit also skips exit handlers and static destructors set up by the parent.
        std::_Exit(code);
      }
      if (pid < 0) throw std::runtime_error("cannot start a process for panel " + panels[next].name);
      // The index moves on in the parent alone; the child keeps the value from the moment of the
      // fork.
      running[pid] = next++;
      continue;
    }
    reap();
  }
  if (options.progress) std::cerr << "\n";
  std::filesystem::remove_all(rows_dir, ec);

  // The sheet from the screens the panels wrote.
  std::vector<SheetCell> cells;
  // Builds a cell for every panel, with or without a screen, because places[i] is read below for
  // each panel.
  for (size_t i = 0; i < panels.size(); ++i) {
    SheetCell c;
    const Json& r = rows[i];
    if (r.contains("screen")) {
      sim::PngImage shot;
      std::string error;
      if (!sim::ReadPng((options.out_dir / r["screen"].get<std::string>()).string(), &shot, &error))
        throw std::runtime_error("cannot read back " + error);
      c.width = shot.width;
      c.height = shot.height;
      c.pixels = std::move(shot.pixels);
    }
    c.label = {panels[i].name, "native " + SizeText(panels[i].width, panels[i].height),
               "graphics " + ModeText(r.value("graphics_mode", Json(nullptr))),
               "text " + TextModeText(r.value("text_mode", Json(nullptr)))};
    cells.push_back(std::move(c));
  }
  SheetLayout layout;
  sim::PngImage sheet = ContactSheet(cells, options.thumb_width, &layout);
  std::string error;
  if (!sim::WritePng((options.out_dir / "sheet.png").string(), sheet.width, sheet.height, sheet.pixels, &error))
    throw std::runtime_error("cannot write " + error);

  SweepResult out;
  Json sheet_json{{"file", "sheet.png"}, {"columns", layout.columns}, {"thumbnail_width", options.thumb_width}};
  Json places = Json::array();
  for (size_t i = 0; i < panels.size(); ++i) {
    const auto& p = layout.places[i];
    places.push_back({{"panel", panels[i].name}, {"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}});
    // Counts the findings of failed panels too, so --strict also notices a run that died.
    out.findings += rows[i]["findings"].size();
  }
  sheet_json["thumbnails"] = places;
  out.json = {{"board", {{"name", board.name}, {"source", board.source}}},
              {"panels", rows},
              {"sheet", sheet_json},
              {"findings", out.findings}};
  WriteText(options.out_dir / "sweep.json", out.json.dump(2) + "\n");

  std::ostringstream t;
  t << Column("panel", 28) << Column("native", 11) << Column("EDID", 11) << Column("graphics", 16)
    << Column("text", 16) << "findings\n";
  for (size_t i = 0; i < panels.size(); ++i) {
    const Json& r = rows[i];
    // Failed rows lack these keys; the null defaults make each of their columns a dash.
    const Json pref = r.value("edid_preferred", Json(nullptr));
    t << Column(panels[i].name, 28) << Column(SizeText(panels[i].width, panels[i].height), 11)
      << Column(pref.is_string() ? pref.get<std::string>() : "-", 11)
      << Column(ModeText(r.value("graphics_mode", Json(nullptr))), 16)
      << Column(TextModeText(r.value("text_mode", Json(nullptr))), 16);
    // The set names each kind of check once, in alphabetical order; the single findings follow
    // below the table.
    std::set<std::string> checks;
    for (const auto& f : r["findings"]) checks.insert(f["check"].get<std::string>());
    if (checks.empty()) t << "-";
    bool first = true;
    for (const auto& c : checks) t << (first ? "" : ", ") << c, first = false;
    t << "\n";
  }
  for (size_t i = 0; i < panels.size(); ++i)
    for (const auto& f : rows[i]["findings"])
      t << "  " << panels[i].name << ": " << f["check"].get<std::string>() << ": " << f["detail"].get<std::string>()
        << "\n";
  t << panels.size() << (panels.size() == 1 ? " panel, " : " panels, ") << out.findings
    << (out.findings == 1 ? " finding" : " findings") << "; files in " << options.out_dir.string() << "\n";
  out.table = t.str();
  return out;
}

// Returns 0 when the sweep ran, 1 under --strict when there are findings, and 2 when the input is
// refused or the sweep cannot finish.
int SweepMain(int argc, char** argv) {
  constexpr int kExitBadInput = 2;
  CLI::App app{"Runs a board on many panels: each replaces the board's first display output with its EDID and "
               "the modes a graphics driver would offer for it.",
               "boardsim sweep"};
  std::string board_path;
  std::string panels_spec;
  SweepOptions options;
  // The option is bound to a string that starts from the default in SweepOptions, and is copied
  // back after parsing.
  std::string out_dir = options.out_dir.string();
  bool strict = false;
  bool quiet = false;
  app.add_option("board", board_path, "Board file (TOML); without one the built-in default board")->required(false);
  app.add_option("--panels,-p", panels_spec,
                 "Comma-separated sizes (1366x768), EDID files and folders of EDID files")
      ->required();
  app.add_option("--out,-o", out_dir, "Folder for sheet.png, sweep.json and one screen per panel")
      ->capture_default_str();
  app.add_option("--driver", options.driver_path, "Host driver image to load instead of the default one");
  app.add_option("--jobs,-j", options.jobs, "Panels run at once (default: one per processor)");
  app.add_option("--thumbnail-width", options.thumb_width, "Width of each screen on the sheet")
      ->check(CLI::Range(16u, 3840u))
      ->capture_default_str();
  app.add_flag("--native", options.native,
               "Start every panel in its native mode (default: in the board's own size where the panel offers it)");
  app.add_flag("--strict", strict, "Exit 1 when any panel has a finding");
  app.add_flag("--quiet,-q", quiet, "Print only errors");
  try {
    // Asking for help also arrives as an exception, of a type derived from ParseError, so its
    // handler has to come first.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "boardsim sweep: " << e.what() << "\n";
    return kExitBadInput;
  }
  if (out_dir.empty()) {
    std::cerr << "boardsim sweep: --out: must not be empty\n";
    return kExitBadInput;
  }
  options.out_dir = out_dir;
  // Progress is drawn over itself with carriage returns, so it is shown on a terminal but not when
  // errors go to a file.
  options.progress = !quiet && isatty(STDERR_FILENO);

  sim::Board board;
  std::vector<Panel> panels;
  std::vector<std::string> skipped;
  try {
    // Board, list and a trial copy are checked before the output folder is touched. The front
    // panel exists because ParsePanels throws on an empty list.
    board = board_path.empty() ? LoadDefaultBoard() : sim::LoadBoardFile(board_path);
    panels = ParsePanels(panels_spec, &skipped);
    (void)PanelBoard(board, panels.front());
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return kExitBadInput;
  }
  SweepResult result;
  try {
    result = RunSweep(board, panels, options);
  } catch (const SweepError& e) {
    std::cerr << e.what() << "\n";
    return kExitBadInput;
  } catch (const std::exception& e) {
    std::cerr << "boardsim sweep: --out: " << e.what() << "\n";
    return kExitBadInput;
  }
  // Errors have gone to the error stream by now, so --quiet drops the skipped files and the table;
  // sheet.png and sweep.json are written regardless.
  if (!quiet) {
    for (const auto& s : skipped) std::cout << "skipped " << s << ": not an EDID\n";
    std::cout << result.table;
  }
  return strict && result.findings != 0 ? 1 : 0;
}

}  // namespace boardsim
