// The step runner against a stand-in PLATFORM_SERVICES_PROTOCOL installed
// in code: what it passes to each slot, what it frees, and how it copes
// with NULL slots and with answers that do not add up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/PlatformServices.h"
#include "sim/BoardFile.h"
#include "tools/boardsim/Steps.h"

namespace {

using boardsim::Json;

// What the stand-in services saw, and what they answer.
struct Seen {
  // Widened to UINTN so that 8-bit indexes and 64-bit values fit one list. A fake that records
  // arguments replaces the whole list, so a test sees those of the last such call.
  std::vector<UINTN> args;
  void* hand_out = nullptr;  // GetRawFileFromFv / GetBoardTable answer
  UINTN size = 0;            // ... and its size or count
};
// The slots are plain function pointers with no place for a test object, so the fakes share this
// global; SetUp resets it for each test.
Seen g_seen;

EFI_STATUS EFIAPI FakeRawFile(PLATFORM_SERVICES_PROTOCOL*, const EFI_GUID* file, VOID** buffer, UINTN* size) {
  // Data1 is enough to show which file was asked for. The buffer is handed out uncopied, so
  // freeing it falls to the runner.
  g_seen.args = {file->Data1};
  *buffer = g_seen.hand_out;
  *size = g_seen.size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBoardTable(PLATFORM_SERVICES_PROTOCOL*, BOARD_TABLE_ENTRY** table, UINTN* count) {
  *table = static_cast<BOARD_TABLE_ENTRY*>(g_seen.hand_out);
  *count = g_seen.size;
  return EFI_SUCCESS;
}

VOID EFIAPI FakeCmosWrite16(PLATFORM_SERVICES_PROTOCOL*, UINT8 index, UINT16 value) { g_seen.args = {index, value}; }

UINT8 EFIAPI FakeIndexedRead(PLATFORM_SERVICES_PROTOCOL*, UINT8 ip, UINT8 dp, UINT8 index) {
  g_seen.args = {ip, dp, index};
  return 0x5A;
}

// Reads as many values through the marker as the first fixed argument says.
EFI_STATUS EFIAPI FakeVarArgs(PLATFORM_SERVICES_PROTOCOL*, UINTN count, UINTN tag, ...) {
  // count alone limits the reads; a caller that announces more values than it passes causes
  // undefined behaviour.
  VA_LIST marker;
  VA_START(marker, tag);
  g_seen.args = {tag};
  for (UINTN i = 0; i < count; ++i) g_seen.args.push_back(VA_ARG(marker, UINTN));
  VA_END(marker);
  // A warning, neither success nor an error, shows that the runner passes the status on unchanged.
  return EFI_WARN_STALE_DATA;
}

EFI_STATUS EFIAPI FakeRelay1(PLATFORM_SERVICES_PROTOCOL*, UINTN a, UINTN b, UINTN c) {
  g_seen.args = {a, b, c};
  return EFI_SUCCESS;
}

class StandInProtocol : public ::testing::Test {
 protected:
  // Zeroing ps_ makes every slot NULL until a test fills it. The protocol is installed by address,
  // so slots set later are seen by the runner. The boot must exist first, as it owns the handle
  // database.
  void SetUp() override {
    g_seen = Seen{};
    boot_ = std::make_unique<sim::Boot>(board_);
    std::memset(&ps_, 0, sizeof ps_);
    ps_.Revision = PlatformServicesRevision;
    ASSERT_EQ(boot_->firmware().handles().Install(&handle_, &gPlatformServicesProtocolGuid, &ps_), EFI_SUCCESS);
  }
  // Only the step comes from the text; it runs on the fixture's boot, where the test's pool blocks
  // and slots are.
  boardsim::StepRecord Run(const std::string& step_text) {
    sim::Board b = sim::LoadBoardText("[[steps]]\n" + step_text, "t.toml", ".");
    boardsim::StepRunner runner(*boot_);
    return runner.Run(b.steps.at(0), 0);
  }
  // EXPECT is used because a fatal ASSERT returns without a value, which does not compile in a
  // function that returns one.
  void* PoolBlock(size_t size) {
    void* p = nullptr;
    EXPECT_EQ(boot_->firmware().system_table()->BootServices->AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS);
    return p;
  }

  sim::Board board_;
  std::unique_ptr<sim::Boot> boot_;
  PLATFORM_SERVICES_PROTOCOL ps_;
  EFI_HANDLE handle_ = nullptr;
};

TEST_F(StandInProtocol, NullSlotsAreReportedNotCalled) {
  struct Case {
    const char* step;
    const char* slot;
  } cases[] = {{"call = \"GetBoardTable\"", "slot 11 (GetBoardTable)"},
               {"call = \"CmosWrite8\"\nindex = 1\nvalue = 2", "slot 6 (CmosWrite8)"},
               {"call = \"Slot20\"", "slot 20 (Slot20)"},
               {"call = \"ReadTimeStamp\"", "slot 14 (ReadTimeStamp)"}};
  for (const auto& c : cases) {
    boardsim::StepRecord r = Run(c.step);
    EXPECT_EQ(r.status, EFI_NOT_FOUND) << c.step;
    EXPECT_NE(r.error.find(c.slot), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("is NULL"), std::string::npos) << r.error;
    EXPECT_FALSE(r.ok());
  }
  // The same NULL slot passes once the step expects the status it gives.
  boardsim::StepRecord expected = Run("call = \"GetBoardTable\"\nexpect = \"EFI_NOT_FOUND\"");
  EXPECT_TRUE(expected.ok());
}

TEST_F(StandInProtocol, RawFileBufferIsFreedThroughThePool) {
  ps_.GetRawFileFromFv = FakeRawFile;
  auto* data = static_cast<uint8_t*>(PoolBlock(20));
  // Fills in 0xA0 to 0xB3. The record shows the first 16 of the 20 bytes, so its text ends at AF.
  for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  g_seen.hand_out = data;
  g_seen.size = 20;
  boardsim::StepRecord r = Run("call = \"GetRawFileFromFv\"\nfile = \"12345678-0000-0000-0000-000000000000\"");
  EXPECT_EQ(g_seen.args, std::vector<UINTN>{0x12345678});
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.value, 20u);
  EXPECT_EQ(r.result["first_bytes"], "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  EXPECT_EQ(r.result["freed"], true);
  // The pointer is looked up, not read: the block is gone by now.
  EXPECT_FALSE(boot_->firmware().pool().Owns(data));
  EXPECT_EQ(r.seen["pool"]["freed"], 1);
}

TEST_F(StandInProtocol, AnswersThatDoNotAddUpAreNotedNotTrusted) {
  ps_.GetRawFileFromFv = FakeRawFile;
  ps_.GetBoardTable = FakeBoardTable;

  // A size larger than the block: only the block is read.
  g_seen.hand_out = PoolBlock(4);
  std::memset(g_seen.hand_out, 0x11, 4);
  g_seen.size = 4096;
  boardsim::StepRecord big = Run("call = \"GetRawFileFromFv\"\nfile = \"12345678-0000-0000-0000-000000000000\"");
  // Four bytes of 0x11, the whole block, in spite of the 4096 claimed.
  EXPECT_EQ(big.result["first_bytes"], "11111111");
  ASSERT_EQ(big.notes.size(), 1u);
  EXPECT_NE(big.notes[0].find("larger than the buffer's pool block"), std::string::npos);

  // A buffer the pool never gave out is neither read nor freed.
  static uint8_t not_pool[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  g_seen.hand_out = not_pool;
  g_seen.size = 8;
  boardsim::StepRecord stray = Run("call = \"GetRawFileFromFv\"\nfile = \"12345678-0000-0000-0000-000000000000\"");
  EXPECT_EQ(stray.result["first_bytes"], "");
  EXPECT_EQ(stray.result["freed"], false);
  EXPECT_EQ(stray.result["buffer"], "non-null");

  // A board table whose count runs past its block lists what is there.
  g_seen.hand_out = PoolBlock(sizeof(BOARD_TABLE_ENTRY) * 2);
  std::memset(g_seen.hand_out, 0, sizeof(BOARD_TABLE_ENTRY) * 2);
  g_seen.size = 1000000;
  boardsim::StepRecord table = Run("call = \"GetBoardTable\"");
  // The value repeats the count as answered, while the list stops at the 2 entries the block
  // holds.
  EXPECT_EQ(table.value, 1000000u);
  EXPECT_EQ(table.result["entries"].size(), 2u);
  ASSERT_FALSE(table.notes.empty());
  EXPECT_NE(table.notes[0].find("room for 2 entries"), std::string::npos);
}

TEST_F(StandInProtocol, ArgumentsReachTheirSlots) {
  ps_.CmosWrite16 = FakeCmosWrite16;
  ps_.IndexedIoRead8 = FakeIndexedRead;
  ps_.RelayMode1 = FakeRelay1;
  ps_.RelayVarArgs = FakeVarArgs;

  boardsim::StepRecord w = Run("call = \"CmosWrite16\"\nindex = 0xFF\nvalue = 0xBEEF");
  // This slot returns nothing, so the record has no status at all.
  EXPECT_FALSE(w.status.has_value());
  EXPECT_EQ(g_seen.args, (std::vector<UINTN>{0xFF, 0xBEEF}));

  boardsim::StepRecord r = Run("call = \"IndexedIoRead8\"\nindex_port = 0x72\ndata_port = 0x73\nindex = 0x40");
  EXPECT_EQ(g_seen.args, (std::vector<UINTN>{0x72, 0x73, 0x40}));
  EXPECT_EQ(r.value, 0x5Au);
  EXPECT_EQ(r.brief, "value=0x5A");

  // TOML integers are signed 64-bit, so the largest UINTN is given as a string.
  Run("call = \"RelayMode1\"\nargs = [7, 8, \"0xFFFFFFFFFFFFFFFF\"]");
  EXPECT_EQ(g_seen.args, (std::vector<UINTN>{7, 8, ~0ULL}));

  // Every count of variable arguments from none to eight arrives in order.
  for (UINTN n = 0; n <= 8; ++n) {
    // The first argument is the count and 99 is the tag. For n = 2 the step passes [2, 99, 100,
    // 101] and the fake must have seen 99, 100, 101.
    std::string args = "[" + std::to_string(n) + ", 99";
    std::vector<UINTN> want = {99};
    for (UINTN i = 0; i < n; ++i) {
      args += ", " + std::to_string(100 + i);
      want.push_back(100 + i);
    }
    boardsim::StepRecord v = Run("call = \"RelayVarArgs\"\nargs = " + args + "]");
    EXPECT_EQ(g_seen.args, want) << n;
    EXPECT_EQ(v.status, EFI_WARN_STALE_DATA);
  }
}

TEST_F(StandInProtocol, ProtocolMissingAltogether) {
  // Slot 12 is NULL as well, so the error text shows that the protocol is looked for before the
  // slot.
  ASSERT_EQ(boot_->firmware().handles().Uninstall(handle_, &gPlatformServicesProtocolGuid, &ps_), EFI_SUCCESS);
  boardsim::StepRecord r = Run("call = \"Slot12\"");
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_NE(r.error.find("PLATFORM_SERVICES_PROTOCOL is not installed"), std::string::npos) << r.error;
  EXPECT_FALSE(r.ok());
}

}  // namespace
