// Allocation-failure sweeps: each service path is run once on a clean boot to
// count its pool allocations, then once per allocation k on a fresh boot with
// exactly that allocation failing. Every such run must end without a bad free,
// with the clean answer or the status a failed allocation gives, and, once
// the pool is whole again, the path run a second time must give the clean
// second answer and leave the pool holding the same blocks as two clean runs:
// a block the failed run lost track of shows there as one too many.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../driver/DriverBoot.h"
#include "platform/HookRegistry.h"
#include "platform/Logo.h"
#include "platform/SignatureList.h"
#include "sim/BoardFile.h"
#include "tools/boardsim/DefaultBoard.h"

using sim::Board;
using testing_support::DiagBoot;

namespace {

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// What a run of a path answered: its status, and what it handed out or drew.
struct Answer {
  std::string status;
  std::string detail;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << a.status << a.detail; }

struct SweepPath {
  const char* name;
  std::function<Board()> board;
  std::function<Answer(DiagBoot&)> run;
  // Statuses besides the clean one that a failed allocation may give.
  std::vector<EFI_STATUS> on_failure = {EFI_OUT_OF_RESOURCES};
  // Whether the second run after a failed one must draw or hand out exactly
  // what a second clean run does. Not for the boot logo: where the failed run
  // drew fewer strings, the automatic placement of the next run's strings
  // starts elsewhere, as the placement rules say.
  bool same_detail_after_failure = true;
  std::string driver = PSD_DIAG_DRIVER_IMAGE;
};

Board BoardFile(const char* name) { return sim::LoadBoardFile(std::string(PSD_SOURCE_DIR) + "/boards/" + name); }

// A short digest of the first output's screen, so that what a path drew is
// part of its answer.
std::string ScreenDigest(DiagBoot& d) {
  if (d.boot.display().output_count() == 0) return "";
  uint64_t h = 1469598103934665603ULL;
  for (const auto& p : d.boot.display().output(0).framebuffer().pixels()) {
    uint32_t v;
    std::memcpy(&v, &p, 4);
    h = (h ^ v) * 1099511628211ULL;
  }
  return " screen=" + Hex(h);
}

Answer ShowBootLogo(DiagBoot& d, const EFI_GUID* file) {
  const EFI_STATUS s = d.services->ShowBootLogo(d.services, const_cast<EFI_GUID*>(file));
  return {sim::StatusName(s), ScreenDigest(d)};
}

constexpr EFI_GUID kDefaultLogoFile = {0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kSweepHookPoint = {0x5EE95EE9, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};

const std::vector<SweepPath>& Paths() {
  static const std::vector<SweepPath> paths = {
      {"ShowBootLogo on the default board", boardsim::LoadDefaultBoard,
       [](DiagBoot& d) { return ShowBootLogo(d, &kDefaultLogoFile); }, {EFI_OUT_OF_RESOURCES}, false},
      {"ShowBootLogo of the flash-map composite", [] { return BoardFile("logo-composite.toml"); },
       [](DiagBoot& d) { return ShowBootLogo(d, nullptr); }, {EFI_OUT_OF_RESOURCES}, false,
       PSD_DRIVER_DIAG_FLASH_LOGOS},
      // A reporting path that fails falls back to the ordinary picture loop,
      // whose normal end on this board is the provider's EFI_NOT_FOUND.
      {"ShowBootLogo through the reporting path", [] { return BoardFile("boot-logo-reported.toml"); },
       [](DiagBoot& d) { return ShowBootLogo(d, nullptr); }, {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}, false},
      {"SetConsoleModeForDisplay", [] { return BoardFile("console-mode.toml"); },
       [](DiagBoot& d) {
         const EFI_STATUS s = d.services->SetConsoleModeForDisplay(d.services);
         return Answer{sim::StatusName(s),
                       ScreenDigest(d) + " mode=" + std::to_string(d.boot.display().output(0).current_mode())};
       }},
      {"GetBoardTable", boardsim::LoadDefaultBoard,
       [](DiagBoot& d) {
         BOARD_TABLE_ENTRY* table = nullptr;
         UINTN count = 0;
         const EFI_STATUS s = d.services->GetBoardTable(d.services, &table, &count);
         Answer a{sim::StatusName(s), ""};
         if (s == EFI_SUCCESS) {
           a.detail += " count=" + std::to_string(count);
           for (UINTN i = 0; i < count; ++i) a.detail += " " + Hex(table[i].Field0) + "." + Hex(table[i].Field5);
         }
         return a;
       }},
      {"a hook signal", [] { return testing_support::DefaultBoard(); },
       [](DiagBoot& d) {
         HOOK_RECORD record{};
         const EFI_STATUS s = d.diag->SignalHookPoint(&kSweepHookPoint, &record);
         return Answer{sim::StatusName(s), d.diag->FindHookPoint(&kSweepHookPoint) ? " point" : " none"};
       }},
      {"a variable read", [] { return BoardFile("console-mode.toml"); },
       [](DiagBoot& d) {
         UINTN size = 0;
         VOID* data = nullptr;
         const EFI_STATUS s = d.diag->AllocateAndReadVariable(u"Setup", &kSetupGuid, &size, &data);
         Answer a{sim::StatusName(s), " size=" + std::to_string(size)};
         if (data != nullptr) {
           a.detail += " byte110=" + Hex(size > 110 ? static_cast<uint8_t*>(data)[110] : 0);
           d.diag->FreeVariableBuffer(data);
         }
         return a;
       }},
      {"badging publication", boardsim::LoadDefaultBoard,
       [](DiagBoot& d) {
         auto* logo = d.boot.Locate<PLATFORM_LOGO_PROTOCOL>(gPlatformLogoProtocolGuid);
         const EFI_STATUS s = d.diag->PublishBadgingRecord(logo, 1, 2);
         void* record = d.boot.Locate(gBadgingNotifyProtocolGuid);
         Answer a{sim::StatusName(s), ""};
         if (record != nullptr) {
           const auto* r = static_cast<const BADGING_RECORD*>(record);
           a.detail += " record " + std::to_string(r->Selector) + "." + std::to_string(r->Option);
         }
         return a;
       }},
      {"HasDefaultCertificate", [] { return BoardFile("certificate-check.toml"); },
       [](DiagBoot& d) { return Answer{d.diag->HasDefaultCertificate() ? "TRUE" : "FALSE", ""}; }, {}},
  };
  return paths;
}

std::map<uint64_t, int> SizesOf(const std::vector<sim::PoolBlock>& blocks) {
  std::map<uint64_t, int> sizes;
  for (const auto& b : blocks) ++sizes[b.size];
  return sizes;
}

std::string Describe(const std::map<uint64_t, int>& sizes) {
  std::string out;
  for (auto [size, n] : sizes) out += " " + std::to_string(n) + "x" + std::to_string(size);
  return out;
}

struct CleanRun {
  uint64_t allocations_before = 0;  // allocations made by the boot
  uint64_t allocations = 0;         // made by the path's first run
  Answer first, second;
  std::map<uint64_t, int> live;  // after the second run
};

CleanRun Clean(const SweepPath& path) {
  CleanRun c;
  DiagBoot d(path.board(), path.driver);
  EXPECT_EQ(d.status, EFI_SUCCESS);
  c.allocations_before = d.fw().pool().allocations();
  c.first = path.run(d);
  c.allocations = d.fw().pool().allocations() - c.allocations_before;
  c.second = path.run(d);
  c.live = SizesOf(d.fw().pool().Live());
  return c;
}

}  // namespace

class AllocationSweep : public testing::TestWithParam<size_t> {};

TEST_P(AllocationSweep, EveryAllocationOfThePathFailsInTurn) {
  const SweepPath& path = Paths()[GetParam()];
  SCOPED_TRACE(path.name);
  const CleanRun clean = Clean(path);
  ASSERT_GT(clean.allocations, 0u) << "the path allocates nothing: nothing to sweep";
  for (uint64_t k = 1; k <= clean.allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(clean.allocations) + " fails");
    Board board = path.board();
    board.pool_faults.fail_nth = clean.allocations_before + k;
    DiagBoot d(board, path.driver);
    std::vector<std::string> fatal;
    d.fw().pool().on_fatal = [&](const std::string& m) { fatal.push_back(m); };
    ASSERT_EQ(d.status, EFI_SUCCESS);
    ASSERT_EQ(d.fw().pool().allocations(), clean.allocations_before) << "the boot itself allocated differently";

    const Answer failed = path.run(d);
    EXPECT_EQ(d.fw().pool().failures(), 1u) << "the failing allocation was not reached";
    bool allowed = failed.status == clean.first.status;
    for (EFI_STATUS s : path.on_failure) allowed = allowed || failed.status == sim::StatusName(s);
    EXPECT_TRUE(allowed) << "answered \"" << failed << "\"; clean: \"" << clean.first << "\"";

    d.fw().pool().faults.fail_nth = 0;
    const Answer after = path.run(d);
    if (path.same_detail_after_failure) {
      EXPECT_EQ(after, clean.second) << "the driver answers differently after the failure";
    } else {
      EXPECT_EQ(after.status, clean.second.status) << "the driver answers differently after the failure";
    }
    const auto live = SizesOf(d.fw().pool().Live());
    EXPECT_EQ(live, clean.live) << "pool after the failed run and a clean one:" << Describe(live)
                                << "\nafter two clean runs:" << Describe(clean.live);
    EXPECT_TRUE(fatal.empty()) << fatal.front();
  }
}

INSTANTIATE_TEST_SUITE_P(ServicePaths, AllocationSweep, testing::Range<size_t>(0, 9),
                         [](const testing::TestParamInfo<size_t>& info) {
                           std::string name = Paths()[info.param].name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Driver entry: each allocation the entry point makes fails in turn. The
// entry either succeeds without the failed piece (the hook registry it would
// have made) or fails with EFI_OUT_OF_RESOURCES having installed nothing;
// either way, once the image is unloaded, no block taken at entry is left
// that a clean boot would not leave too (both boots ask for the board table
// once, which the driver keeps for its life).
TEST(AllocationSweep, EveryAllocationOfTheDriverEntryFailsInTurn) {
  const Board board = boardsim::LoadDefaultBoard();
  std::map<uint64_t, int> clean_live;
  uint64_t entry_allocations = 0;
  {
    DiagBoot d(board);
    ASSERT_EQ(d.status, EFI_SUCCESS);
    entry_allocations = d.fw().pool().allocations();
    BOARD_TABLE_ENTRY* table = nullptr;
    UINTN count = 0;
    EXPECT_EQ(d.services->GetBoardTable(d.services, &table, &count), EFI_SUCCESS);
    clean_live = SizesOf(d.boot.Finish());
  }
  ASSERT_GT(entry_allocations, 0u);
  for (uint64_t k = 1; k <= entry_allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(entry_allocations) + " fails");
    Board b = board;
    b.pool_faults.fail_nth = k;
    DiagBoot d(b);
    std::vector<std::string> fatal;
    d.fw().pool().on_fatal = [&](const std::string& m) { fatal.push_back(m); };
    EXPECT_EQ(d.fw().pool().failures(), 1u);
    if (d.status == EFI_SUCCESS) {
      ASSERT_NE(d.services, nullptr);
      BOARD_TABLE_ENTRY* table = nullptr;
      UINTN count = 0;
      EXPECT_EQ(d.services->GetBoardTable(d.services, &table, &count), EFI_SUCCESS) << "the driver does not answer";
    } else {
      EXPECT_EQ(d.status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(d.services, nullptr) << "a failed entry left its protocol installed";
    }
    const auto left = d.boot.Finish();
    const auto live = SizesOf(left);
    for (auto [size, n] : live) {
      auto it = clean_live.find(size);
      std::string owners;
      for (const auto& b : left)
        if (b.size == size) owners += " #" + std::to_string(b.seq) + " (" + b.owner + ")";
      EXPECT_LE(n, it == clean_live.end() ? 0 : it->second)
          << n << " blocks of " << size << " bytes left:" << owners << "; a clean boot leaves" << Describe(clean_live);
    }
    EXPECT_TRUE(fatal.empty()) << fatal.front();
  }
}
