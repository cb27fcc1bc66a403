// The boardsim program itself: what its command line answers, and that what a
// board persists is written where the command line says, never where the
// board file says.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/boardsim/Report.h"

namespace {

// Runs the boardsim executable as a child process and judges it by its exit status, its merged
// output and the files it leaves behind. Boardsim() starts one process and hands back a Ran, and
// Slurp() reads the files that the process wrote. The fixture gives each test a fresh folder, so
// runs inside one test can find each other's files but tests cannot. Status -1 stands for a
// process that could not be started or did not exit by itself, so it matches none of the expected
// codes.
struct Ran {
  int status = -1;
  std::string output;  // stdout and stderr
};

// The shell splits args, so one string can carry several arguments and a path in it must hold no
// spaces. The pipe is read to its end before pclose, so a child with much to print cannot block on
// a full pipe while it is being waited for.
Ran Boardsim(const std::string& args) {
  Ran r;
  FILE* p = ::popen((std::string(PSD_BOARDSIM) + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("boardsim_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The flash example board, without its steps, keeping its selection.
  std::filesystem::path PersistingBoard() {
    std::string text = Slurp(PSD_SOURCE_DIR "/boards/flash-and-timing.toml");
    // The 13 characters replaced are exactly the searched text, put back after the new key, so the
    // selection itself is unchanged. If the text is not in the board, find gives npos and replace
    // throws, so the test cannot go on with a board that does not persist.
    text.replace(text.find("selected = 0 "), 13, "persist = true\nselected = 0 ");
    text.resize(text.find("[[steps]]"));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child process opens it.
    std::ofstream(dir_ / "persist.toml") << text;
    return dir_ / "persist.toml";
  }
  static size_t SpiAccessCalls(const std::filesystem::path& out) {
    return boardsim::Json::parse(Slurp(out / "report.json"))["flash"]["spi_access_calls"].size();
  }
  std::filesystem::path dir_;
};

TEST_F(CommandLine, BadOptionsAreOneLine) {
  for (const char* args : {"--bogus", "--out", "a.toml b.toml"}) {
    const Ran r = Boardsim(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.output.rfind("boardsim: ", 0), 0u) << r.output;
    // The first newline must be the last character, which means exactly one line. With no output
    // both sides would be npos, so it is the prefix check above that catches silence.
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << args << ": " << r.output;
  }
}

TEST_F(CommandLine, PersistedSelectionIsKeptUnderOut) {
  const std::filesystem::path board = PersistingBoard();
  const std::filesystem::path out = dir_ / "out";
  for (int run = 0; run < 2; ++run) {
    const Ran r = Boardsim(board.string() + " --quiet --out " + out.string());
    ASSERT_EQ(r.status, 0) << r.output;
    // The first run probes 0x101 and 0x102; the second starts at the kept 0x102.
    EXPECT_EQ(SpiAccessCalls(out), run == 0 ? 2u : 1u) << run;
  }
  // The kept 0x102 is stored as four bytes, lowest first: 02 01 00 00.
  EXPECT_NE(Slurp(out / "persistent-store.txt").find("/SelectedFlashPart 02010000"), std::string::npos);
  // Nothing but the board and the output folder in the board's folder.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) ++entries, (void)e;
  EXPECT_EQ(entries, 2u);
}

TEST_F(CommandLine, StoreOptionNamesTheFile) {
  const std::filesystem::path board = PersistingBoard();
  const std::filesystem::path kept = dir_ / "kept.txt";
  for (int run = 0; run < 2; ++run) {
    // Each run has its own output folder, so the second run's single probe can only come from the
    // store that both runs name.
    const Ran r = Boardsim(board.string() + " --quiet --out " + (dir_ / ("out" + std::to_string(run))).string() +
                           " --store " + kept.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(SpiAccessCalls(dir_ / ("out" + std::to_string(run))), run == 0 ? 2u : 1u) << run;
  }
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out0" / "persistent-store.txt"));
  // A store that is not one is refused in one line.
  std::ofstream(kept) << "x/SelectedFlashPart zz\n";
  const Ran bad = Boardsim(board.string() + " --quiet --out " + (dir_ / "out2").string() + " --store " + kept.string());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.output.rfind("boardsim: --store: ", 0), 0u) << bad.output;
  EXPECT_NE(bad.output.find("the value of x/SelectedFlashPart is not hex digits"), std::string::npos) << bad.output;
  EXPECT_EQ(bad.output.find('\n'), bad.output.size() - 1) << bad.output;
}

TEST_F(CommandLine, FileWithoutKeysIsRefused) {
  std::ofstream(dir_ / "empty.toml") << "# nothing here yet\n\n";
  const Ran r = Boardsim((dir_ / "empty.toml").string());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, (dir_ / "empty.toml").string() +
                          ": the file holds no keys (a board of defaults is written as name = \"...\")\n");
}

// Two runs of each example board, in two processes (so the host places
// everything anew), write the same report.json byte for byte.
TEST_F(CommandLine, ReportsOfTheExampleBoardsAreTheSameEveryRun) {
  size_t boards = 0;
  for (const auto& e : std::filesystem::directory_iterator(PSD_SOURCE_DIR "/boards")) {
    if (e.path().extension() != ".toml") continue;
    ++boards;
    std::string reports[2];
    for (int run = 0; run < 2; ++run) {
      const std::filesystem::path out = dir_ / (e.path().stem().string() + std::to_string(run));
      const Ran r = Boardsim(e.path().string() + " --quiet --out " + out.string());
      // Status 1 still counts as a finished run here; 2, the status of a refused command line,
      // does not.
      ASSERT_TRUE(r.status == 0 || r.status == 1) << e.path() << ": " << r.output;
      reports[run] = Slurp(out / "report.json");
    }
    // Two missing reports would both read as empty and compare equal.
    ASSERT_FALSE(reports[0].empty()) << e.path();
    if (reports[0] == reports[1]) continue;
    size_t at = 0;
    while (reports[0][at] == reports[1][at]) ++at;
    const size_t from = reports[0].rfind('\n', at) + 1;
    ADD_FAILURE() << e.path() << " differs at byte " << at << ":\n"
                  << reports[0].substr(from, reports[0].find('\n', at) - from) << "\n"
                  << reports[1].substr(from, reports[1].find('\n', at) - from);
  }
  // Without a lower bound, a folder with no boards in it would pass with nothing compared.
  EXPECT_GE(boards, 10u);
}

}  // namespace
