// One run of a board (boot, steps, finish) and what it leaves: report.json,
// trace.txt and a short summary for people.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/Board.h"
#include "sim/Faults.h"
#include "tools/boardsim/Steps.h"

namespace boardsim {

struct RunOptions {
  // Empty: sim::DefaultDriverPath(), or sim::DiagnosticsDriverPath() when a
  // step calls a lookup of the diagnostics protocol.
  std::string driver_path;
  bool trace = true;
  // Also keep what the screen showed after each step (step-NN-<name>.png).
  bool screenshot_every_step = false;
};

// A block still allocated when the run ended, and what it is.
struct LiveBlock {
  sim::PoolBlock block;
  // "resident": taken at load or by the entry point; the driver stays loaded.
  // "kept":     kept by contract: the board table, the installed badging
  //             record, the hook points of the shared registry.
  // "leak":     anything else (when the entry point failed: everything not
  //             reachable from a protocol that stays installed).
  std::string kind;
  int step = -1;  // index of the step that took it, -1 if none
};

struct RunResult {
  std::string board_name;
  std::string board_source;
  std::string driver_path;
  // "default", "diagnostics" (chosen because steps call its lookups) or "given".
  std::string driver_image;
  std::string driver_reason;  // why the diagnostics image was chosen
  EFI_STATUS entry_status = EFI_NOT_STARTED;
  std::string load_error;
  std::vector<StepRecord> steps;
  std::vector<LiveBlock> live;
  std::vector<std::string> violations;
  uint64_t post_codes = 0;
  uint64_t hook_calls = 0;
  size_t pointers_registered = 0;  // registrations still in place at the end
  size_t pointers_converted = 0;   // of those, rewritten at the virtual-address change
  size_t leaks = 0;
  size_t mismatches = 0;  // steps that did not do what they were expected to
  std::vector<std::string> failures;  // every reason for a non-zero exit, one line each
  // The driver reached memory no board gave it: the run stopped there.
  std::optional<sim::DriverFault> fault;
  Json report;
  std::string trace_text;
  // What the screen showed at the end (the console's first output), when
  // the board has a display output with a mode.
  struct Screen {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels;
  };
  std::optional<Screen> screen;
  // With RunOptions::screenshot_every_step: the screen after each step, by
  // file name, in step order.
  std::vector<std::pair<std::string, Screen>> step_screens;
  // lines of the summary about the text and serial consoles,
  // console control and the strings the font rendered
  std::vector<std::string> consoles;
  // the BGRT table and its picture, when the boot-logo
  // protocol kept a logo (written as bgrt.dat and bgrt-logo.bmp)
  sim::Bytes bgrt;
  sim::Bytes bgrt_logo;
  std::string logo_summary;
  // the summary's line about the installed services protocol
  std::string services;
  // the summary's line about the SPI controller's registers
  std::string spi_registers;

  bool ok() const { return failures.empty(); }
  int exit_code() const { return fault ? sim::kExitDriverFault : ok() ? 0 : 1; }
};

// Boots the board with a fresh copy of the driver, runs its steps, unloads
// the image and gathers everything the report shows.
RunResult RunBoard(const sim::Board& board, const RunOptions& options = {});

// The short summary printed on stdout; `out_dir` empty: no "files" lines.
std::string Summary(const RunResult& result, const std::filesystem::path& out_dir = {});

// Writes report.json, trace.txt and, when there is a screen, screen.png
// (and the per-step screenshots) into `out_dir` (created if missing; a
// screen.png or step screenshot of an earlier run is removed when this one
// has none).
// Throws std::runtime_error with the path and the reason on failure.
void WriteOutputs(const RunResult& result, const std::filesystem::path& out_dir);

}  // namespace boardsim
