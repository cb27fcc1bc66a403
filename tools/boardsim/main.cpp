// boardsim [BOARD.toml] [--out DIR] [--store FILE] [--driver PATH] [--screenshot-every-step] [--quiet]
// boardsim sweep [BOARD.toml] --panels PANELS [--out DIR] [--strict] (tools/boardsim/Sweep.h)
//
// Exit status: 0 when the entry point and every step did what was expected,
// nothing leaked and no firmware rule was broken; 1 when something did not
// (a violation, such as a read of an undefined configuration value, is one
// of those); 2 for a bad board file or
// command line (one line on stderr). A bad free by the driver stops the run
// with status 3 (from the pool). A driver access to memory no board gave
// (a segmentation fault or bus error in the driver) stops the run with
// status 4, once report.json and trace.txt are written.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "sim/BoardFile.h"
#include "sim/ChipsetConfig.h"
#include "tools/boardsim/DefaultBoard.h"
#include "tools/boardsim/Report.h"
#include "tools/boardsim/Sweep.h"

namespace {

constexpr int kExitBadInput = 2;

// An image given with --driver must at least be a readable file.
bool CheckDriver(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_regular_file(st)) return true;
  std::cerr << "boardsim: --driver: cannot read " << path << ": "
            << (ec ? ec.message() : std::filesystem::exists(st) ? "not a regular file" : "No such file or directory")
            << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "sweep") return boardsim::SweepMain(argc - 1, argv + 1);
  CLI::App app{"Boots a board around the platform services driver, runs the board's steps and reports what "
               "happened.\nWithout a board file the built-in default board runs."};
  std::string board_path;
  std::string out_dir = "boardsim-out";
  std::string driver;
  std::string store;
  bool quiet = false;
  bool every_step = false;
  app.add_option("board", board_path, "Board file (TOML)");
  app.add_option("--out,-o", out_dir, "Folder for report.json and trace.txt")->capture_default_str();
  app.add_option("--store", store,
                 "File that keeps what a board persists across runs (default: persistent-store.txt in the --out "
                 "folder)");
  app.add_option("--driver", driver, "Host driver image to load instead of the default one");
  app.add_flag("--screenshot-every-step,-s", every_step,
               "Also write the screen after each step as step-NN-<name>.png");
  app.add_flag("--quiet,-q", quiet, "Print only errors");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line, as for a bad board file.
    std::string what = e.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::cerr << "boardsim: " << sim::Excerpt(what, 200) << "\n";
    return kExitBadInput;
  }
  if (out_dir.empty()) {
    std::cerr << "boardsim: --out: must not be empty\n";
    return kExitBadInput;
  }
  if (!driver.empty() && !CheckDriver(driver)) return kExitBadInput;

  sim::Board board;
  try {
    board = board_path.empty() ? boardsim::LoadDefaultBoard() : sim::LoadBoardFile(board_path);
  } catch (const sim::BoardError& e) {
    std::cerr << e.what() << "\n";
    return kExitBadInput;
  }

  // What the board persists is kept where the command line says, never
  // where the board file says.
  if (board.persist_selected_flash_part) {
    std::error_code ec;
    std::filesystem::path file = store;
    if (file.empty()) {
      std::filesystem::create_directories(out_dir, ec);
      if (ec) {
        std::cerr << "boardsim: --out: cannot create " << out_dir << ": " << ec.message() << "\n";
        return kExitBadInput;
      }
      file = std::filesystem::path(out_dir) / "persistent-store.txt";
    }
    try {
      board.persistent_store = std::make_shared<sim::PersistentStore>(file.string());
    } catch (const std::exception& e) {
      std::cerr << "boardsim: --store: " << e.what() << "\n";
      return kExitBadInput;
    }
  }

  boardsim::RunResult result;
  try {
    boardsim::RunOptions options;
    options.driver_path = driver;
    options.screenshot_every_step = every_step;
    result = boardsim::RunBoard(board, options);
  } catch (const std::exception& e) {
    std::cerr << board.source << ": cannot run the board: " << e.what() << "\n";
    return kExitBadInput;
  }
  try {
    boardsim::WriteOutputs(result, out_dir);
  } catch (const std::exception& e) {
    std::cerr << "boardsim: --out: " << e.what() << "\n";
    return kExitBadInput;
  }
  if (!quiet) std::cout << boardsim::Summary(result, out_dir);
  if (result.fault) {
    // The frames between the fault and the run were dropped, not unwound:
    // leave without running anything of them.
    std::cerr << board.source << ": driver fault: " << result.fault->Summary() << "\n";
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(result.exit_code());
  }
  return result.exit_code();
}
