// boardsoak: a seeded soak of many boots in one process. Each boot takes one
// of the example boards, varies it at random (display modes, provider
// pictures and their placement, badging strings, flash-map areas, SPI
// parts), runs its steps with a fresh copy of the driver and checks what the
// run left: a leak, a simulator violation, a bad free or a failed load is a
// failure. Every --every boots it prints the boots so far, the failures, the
// leaked blocks and the resident memory of the process.
//
//   boardsoak [--boots N] [--seed S] [--boards DIR] [--every K] [--only I]
//
// Boot i uses the generator seeded with (S, i), so `--only i` replays it.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sim/BoardFile.h"
#include "sim/hw/FlashParts.h"
#include "tools/boardsim/Report.h"

namespace {

using Rng = std::mt19937_64;

uint64_t Pick(Rng& rng, uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
bool Chance(Rng& rng, unsigned percent) { return Pick(rng, 100) < percent; }

constexpr sim::DisplayResolution kModes[] = {{640, 480},   {800, 600},   {1024, 768}, {1280, 1024},
                                             {1366, 768},  {1920, 1080}, {320, 200},  {1, 1},
                                             {2560, 1440}, {1024, 600}};

void VaryDisplay(sim::Board& b, Rng& rng) {
  for (auto& out : b.display.outputs) {
    if (Chance(rng, 50)) std::shuffle(out.modes.begin(), out.modes.end(), rng);
    if (Chance(rng, 40)) out.modes.push_back(kModes[Pick(rng, std::size(kModes))]);
    if (Chance(rng, 10) && out.modes.size() > 1) out.modes.erase(out.modes.begin() + Pick(rng, out.modes.size()));
    out.mode = out.modes.empty() ? 0 : uint32_t(Pick(rng, out.modes.size()));
  }
}

std::u16string RandomText(Rng& rng) {
  std::u16string s;
  const size_t n = Pick(rng, 40);
  for (size_t i = 0; i < n; ++i) s.push_back(char16_t(0x20 + Pick(rng, 0x5F)));
  return s;
}

void VaryStrings(std::vector<sim::Board::BadgingStringSetup>& strings, Rng& rng) {
  for (auto& s : strings) {
    if (Chance(rng, 50)) s.text = RandomText(rng);
    if (Chance(rng, 30)) s.x = Chance(rng, 50) ? ~0ULL : Pick(rng, 2000);
    if (Chance(rng, 30)) s.y = Chance(rng, 50) ? ~0ULL : Pick(rng, 1200);
    if (Chance(rng, 20)) s.foreground = uint32_t(Pick(rng, 1u << 24));
  }
  if (Chance(rng, 20)) strings.push_back({RandomText(rng), ~0ULL, ~0ULL, 0xFFFFFF, 0, std::nullopt});
  if (Chance(rng, 10) && !strings.empty()) strings.erase(strings.begin() + Pick(rng, strings.size()));
}

void VaryPictures(sim::Board& b, Rng& rng) {
  auto& pictures = b.logo_provider.pictures;
  for (auto& p : pictures) {
    if (Chance(rng, 30)) p.placement = uint32_t(Pick(rng, 10));
    if (Chance(rng, 30)) p.x = Pick(rng, 1500);
    if (Chance(rng, 30)) p.y = Pick(rng, 1000);
    if (Chance(rng, 15)) p.picture_class = uint32_t(Pick(rng, 3));
    if (Chance(rng, 10)) p.native = !p.native;
  }
  if (Chance(rng, 15) && !pictures.empty()) pictures.push_back(pictures[Pick(rng, pictures.size())]);
  if (Chance(rng, 10) && !pictures.empty()) pictures.erase(pictures.begin() + Pick(rng, pictures.size()));
  if (Chance(rng, 20) && pictures.size() > 1) std::shuffle(pictures.begin(), pictures.end(), rng);
}

void VaryFlashMap(sim::Board& b, Rng& rng) {
  auto& map = b.flash_map;
  if (!map.present) return;
  for (auto& a : map.areas) {
    if (Chance(rng, 10)) a.attributes ^= 0x2;  // hidden
    if (Chance(rng, 5)) a.size = Pick(rng, 0x20000);
  }
  if (Chance(rng, 10) && map.areas.size() > 1) std::shuffle(map.areas.begin(), map.areas.end(), rng);
  if (Chance(rng, 5)) map.entry_size = Chance(rng, 50) ? 64 : 52;
  if (Chance(rng, 3)) map.bad_checksum = true;
  // Pictures stored in the areas follow their area by index.
  b.flash_area_files.erase(std::remove_if(b.flash_area_files.begin(), b.flash_area_files.end(),
                                          [&](const auto& f) { return f.area >= map.areas.size(); }),
                           b.flash_area_files.end());
}

void VaryParts(sim::Board& b, Rng& rng) {
  const auto& table = sim::SpiChipTable();
  for (auto& part : b.spi_parts)
    if (Chance(rng, 30)) part = sim::SpiChipPart(table[Pick(rng, table.size())].name);
}

// A varied copy of `board`; expectations of its steps no longer hold and are dropped.
sim::Board Vary(const sim::Board& board, Rng& rng) {
  sim::Board b = board;
  VaryDisplay(b, rng);
  VaryPictures(b, rng);
  VaryStrings(b.logo_provider.strings, rng);
  VaryStrings(b.badging_strings.strings, rng);
  VaryFlashMap(b, rng);
  VaryParts(b, rng);
  for (auto& step : b.steps) {
    step.expect.reset();
    step.expect_value.reset();
  }
  return b;
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Seeded soak of many boots of varied example boards"};
  uint64_t boots = 1000;
  uint64_t seed = 1;
  uint64_t every = 1000;
  int64_t only = -1;
  std::string boards_dir = PSD_BOARDS_DIR;
  std::string driver;
  app.add_option("--boots", boots, "How many boots");
  app.add_option("--seed", seed, "Seed of the variations");
  app.add_option("--every", every, "Print a progress line every this many boots");
  app.add_option("--only", only, "Run only boot number I (to replay a failure)");
  app.add_option("--boards", boards_dir, "Folder of the example boards");
  app.add_option("--driver", driver, "Driver image (default: as boardsim chooses)");
  CLI11_PARSE(app, argc, argv);

  std::vector<sim::Board> boards;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(boards_dir))
    if (e.path().extension() == ".toml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    try {
      boards.push_back(sim::LoadBoardFile(f));
    } catch (const sim::BoardError& e) {
      std::fprintf(stderr, "%s: skipped: %s\n", f.c_str(), e.what());
    }
  }
  if (boards.empty()) {
    std::fprintf(stderr, "no boards in %s\n", boards_dir.c_str());
    return 2;
  }

  uint64_t failures = 0, leaks = 0, violations = 0, ran = 0;
  const long first_rss = ResidentKb();
  const uint64_t begin = only >= 0 ? uint64_t(only) : 0;
  const uint64_t end = only >= 0 ? begin + 1 : boots;
  for (uint64_t i = begin; i < end; ++i) {
    std::seed_seq seq{seed, i};
    Rng rng(seq);
    const sim::Board& base = boards[Pick(rng, boards.size())];
    // One boot in ten runs the board as written, with its expectations.
    const bool varied = !Chance(rng, 10);
    const sim::Board board = varied ? Vary(base, rng) : base;
    boardsim::RunOptions options;
    options.driver_path = driver;
    options.trace = false;
    const boardsim::RunResult r = boardsim::RunBoard(board, options);
    ++ran;
    leaks += r.leaks;
    violations += r.violations.size();
    // A varied board's steps may fail where the variation says so; what a
    // run must never do is leak, break a firmware rule or fail to load.
    std::vector<std::string> reasons;
    if (!r.load_error.empty()) reasons.push_back(r.load_error);
    if (r.leaks != 0) reasons.push_back(std::to_string(r.leaks) + " blocks leaked");
    for (const auto& v : r.violations) reasons.push_back("violation: " + v);
    if (!varied)
      for (const auto& f : r.failures) reasons.push_back(f);
    if (!reasons.empty()) {
      ++failures;
      std::printf("boot %llu (%s): FAILED\n", (unsigned long long)i, base.name.c_str());
      for (const auto& reason : reasons) std::printf("  %s\n", reason.c_str());
    }
    if (every != 0 && ran % every == 0) {
      std::printf("boots=%llu failures=%llu leaked_blocks=%llu violations=%llu rss_kb=%ld\n",
                  (unsigned long long)ran, (unsigned long long)failures, (unsigned long long)leaks,
                  (unsigned long long)violations, ResidentKb());
      std::fflush(stdout);
    }
  }
  std::printf("done: boots=%llu failures=%llu leaked_blocks=%llu violations=%llu rss_kb first=%ld last=%ld\n",
              (unsigned long long)ran, (unsigned long long)failures, (unsigned long long)leaks,
              (unsigned long long)violations, first_rss, ResidentKb());
  return failures == 0 ? 0 : 1;
}
