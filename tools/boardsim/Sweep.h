// boardsim sweep: one board run across many panels. Each panel replaces the
// board's first display output (its EDID, and the modes a graphics driver
// would offer for it); the board's steps run as in a normal run, one driver
// image per boot, the panels in parallel child processes. The sweep writes
// one screen per panel, a contact sheet of them all, sweep.json and a table,
// and names what looks wrong on each panel (findings).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Board.h"
#include "sim/display/Png.h"
#include "tools/boardsim/Report.h"

namespace boardsim {

// A bad --panels item or an unusable board: one line for the user.
class SweepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Panel {
  std::string name;            // the EDID file's stem, or "WxH"
  std::string source;          // the EDID file, empty for a bare size
  std::vector<uint8_t> edid;   // empty for a bare size
  uint32_t width = 0;          // native size: the EDID's first detailed timing, or the size given
  uint32_t height = 0;
};

// PANELS is a comma-separated list whose items are sizes ("1366x768"), EDID
// files or folders of EDID files (every file in it that starts with the EDID
// header, by name; other files are listed in *skipped). Throws SweepError.
std::vector<Panel> ParsePanels(const std::string& list, std::vector<std::string>* skipped = nullptr);

// The active size of the block's first detailed timing descriptor (the
// preferred timing); false when the block is too short or that descriptor is
// not a timing.
bool EdidPreferredSize(std::span<const uint8_t> edid, uint32_t* width, uint32_t* height);

// The modes a graphics driver offers for a panel of that native size: the
// standard sizes that fit inside it, and the native size, in increasing
// width, then height.
std::vector<sim::DisplayResolution> PanelModes(uint32_t width, uint32_t height);

// The board with its first display output showing the panel. The output
// starts in the mode of the board's own current size when the panel offers
// it (and `native` is false), else in the native mode. Throws SweepError
// when the board has no display output.
sim::Board PanelBoard(const sim::Board& board, const Panel& panel, bool native = false);

// What a finished run of a panel shows: modes chosen, rectangles drawn,
// step results and findings (sweep.json's row, without the screen).
Json PanelRow(const Panel& panel, const RunResult& result);

// An area-averaged copy of the pixels at `width` pixels across (the height
// keeps the aspect ratio, at least 1 row).
struct Thumbnail {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<sim::BltPixel> pixels;
};
Thumbnail ScaleToWidth(uint32_t width, uint32_t height, std::span<const sim::BltPixel> pixels,
                       uint32_t target_width);

// One panel on the contact sheet: its screen and the lines of its label.
struct SheetCell {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<sim::BltPixel> pixels;  // empty: the panel has no screen
  std::vector<std::string> label;
};
struct SheetLayout {
  uint32_t columns = 0;
  struct Place {
    uint32_t x = 0, y = 0;                  // top-left of the thumbnail
    uint32_t width = 0, height = 0;         // the thumbnail's size
    uint32_t label_x = 0, label_y = 0;      // top-left of the first label line
  };
  std::vector<Place> places;
};
constexpr uint32_t kSheetColumns = 4;
constexpr uint32_t kSheetPadding = 8;
constexpr sim::BltPixel kSheetBackground = {0x20, 0x20, 0x20, 0};
constexpr sim::BltPixel kSheetLabel = {0xE0, 0xE0, 0xE0, 0};
// The sheet: thumbnails `thumb_width` wide in a grid of up to kSheetColumns
// columns, each labelled below with the console font's glyphs.
sim::PngImage ContactSheet(const std::vector<SheetCell>& cells, uint32_t thumb_width, SheetLayout* layout);

struct SweepOptions {
  std::filesystem::path out_dir = "boardsim-sweep";
  std::string driver_path;      // empty: as a normal run chooses
  unsigned jobs = 0;            // 0: one per processor
  uint32_t thumb_width = 320;
  bool native = false;          // every panel starts in its native mode
  bool progress = false;        // "panel n of N" on stderr
};

struct SweepResult {
  Json json;                    // sweep.json
  std::string table;            // the printed table
  size_t findings = 0;
};

// Runs the board on every panel and writes <panel>.png, sheet.png and
// sweep.json into options.out_dir. Throws SweepError for a board the sweep
// cannot use, std::runtime_error when the outputs cannot be written.
SweepResult RunSweep(const sim::Board& board, const std::vector<Panel>& panels, const SweepOptions& options);

// `boardsim sweep ...` (argv[0] is "sweep").
int SweepMain(int argc, char** argv);

}  // namespace boardsim
