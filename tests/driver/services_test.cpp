// The services of the installed protocol that live in the core: raw files
// from firmware volumes, the board table, the time stamp, the no-op slots and
// the three relays, called as another module calls them.
#include <array>
#include <cstring>

#include "DriverBoot.h"
#include "platform/Protocols.h"

using namespace sim;
using testing_support::DriverBoot;

namespace {

// Both names share every field but the first, so a lookup has to compare that field to tell the
// two files apart.
constexpr EFI_GUID kFileA = {0xA1A1A1A1, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};
constexpr EFI_GUID kFileB = {0xB2B2B2B2, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};

FvFile RawFile(const EFI_GUID& name, Bytes data) {
  FvFile f;
  f.name = name;
  f.sections.push_back({EFI_SECTION_RAW, std::move(data)});
  return f;
}

// The value goes in as raw bytes, six to a record, so a test can also give it a length that is not
// a multiple of six.
Board BoardWithTable(const Bytes& value, size_t max_size = 0) {
  Board b;
  b.pcds.push_back({gPlatformTokenSpaceGuid, PcdTokenBoardTable, PcdType::Ptr, value, max_size});
  return b;
}

}  // namespace

TEST(GetRawFileFromFv, OwnVolumeFirstThenTheOthers) {
  Board b;
  // kFileA is in the driver's own volume and in the third; kFileB only in the second.
  b.volumes.push_back({"own", {RawFile(kFileA, {1, 1, 1})}});
  FvFile b_file = RawFile(kFileB, {2, 2});
  // The PE32 section is put ahead of the RAW one, so the service has to pick by section type:
  // taking the first section would return {9} instead of {2, 2}.
  b_file.sections.insert(b_file.sections.begin(), FvSection{EFI_SECTION_PE32, {9}});
  b.volumes.push_back({"second", {b_file}});
  b.volumes.push_back({"third", {RawFile(kFileA, {3})}});
  DriverBoot d(b);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  auto volumes = d.fw().volumes();
  for (auto* v : volumes) v->read_section_calls = 0;

  // The last row borrows a protocol GUID as the name of a file that none of the volumes holds.
  struct Case {
    const EFI_GUID* file;
    EFI_STATUS status;
    Bytes bytes;
    uint64_t own_reads;  // reads of the own volume: once, never again in the walk
  } cases[] = {
      {&kFileA, EFI_SUCCESS, {1, 1, 1}, 1},
      {&kFileB, EFI_SUCCESS, {2, 2}, 1},
      {&gRelayTargetProtocolGuid, EFI_NOT_FOUND, {}, 1},
  };
  for (const auto& c : cases) {
    // The counters add up across calls, so they go back to zero here to make own_reads the count
    // for one call.
    for (auto* v : volumes) v->read_section_calls = 0;
    // Both outputs start with junk, so the failing row shows that the service itself writes NULL
    // and 0 when it finds nothing.
    VOID* buffer = reinterpret_cast<VOID*>(0x1);
    UINTN size = 77;
    EXPECT_EQ(d.services->GetRawFileFromFv(d.services, c.file, &buffer, &size), c.status);
    EXPECT_EQ(volumes[0]->read_section_calls, c.own_reads);
    if (c.status == EFI_SUCCESS) {
      ASSERT_EQ(size, c.bytes.size());
      EXPECT_EQ(std::memcmp(buffer, c.bytes.data(), size), 0);
      EXPECT_EQ(d.bs()->FreePool(buffer), EFI_SUCCESS) << "the caller frees the buffer";
    } else {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0u);
    }
  }
  // The own volume answered kFileA, so the third volume was never asked for it.
  EXPECT_EQ(d.LiveBesidesRegistry().size(), 1u) << "only the protocol record stays; handle buffers were freed";
}

// The section reader itself: a TE section that is not there is asked for
// once more as PE32, in each volume; no other type is retried.
TEST(GetSectionFromAnyFv, AMissingTeSectionIsReadAsPe32) {
  Board b;
  FvFile pe32_only;
  pe32_only.name = kFileA;
  pe32_only.sections = {{EFI_SECTION_PE32, {4, 5, 6}}};
  FvFile te_too;
  te_too.name = kFileB;
  // PE32 comes before TE here, so the expected {8, 8} shows that the TE section was really asked
  // for first; a reader that took PE32 would return {7}.
  te_too.sections = {{EFI_SECTION_PE32, {7}}, {EFI_SECTION_TE, {8, 8}}};
  // The driver's own volume holds no files, so each hit has to come from the walk over the other
  // volumes.
  b.volumes.push_back({"own", {}});
  b.volumes.push_back({"other", {pe32_only, te_too}});
  testing_support::DiagBoot d(b);
  ASSERT_NE(d.diag, nullptr);
  struct Case {
    const char* what;
    const EFI_GUID* file;
    EFI_SECTION_TYPE type;
    EFI_STATUS status;
    Bytes bytes;
    uint64_t reads;  // ReadSection calls of the volume that holds the files
  } cases[] = {
      {"TE missing: the PE32 section", &kFileA, EFI_SECTION_TE, EFI_SUCCESS, {4, 5, 6}, 2},
      {"TE there: no retry", &kFileB, EFI_SECTION_TE, EFI_SUCCESS, {8, 8}, 1},
      {"RAW missing: no retry as PE32", &kFileA, EFI_SECTION_RAW, EFI_NOT_FOUND, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto* v : d.fw().volumes()) v->read_section_calls = 0;
    VOID* buffer = nullptr;
    UINTN size = 0;
    EXPECT_EQ(d.diag->GetSectionFromAnyFv(c.file, c.type, 0, &buffer, &size), c.status);
    // For kFileA asked as TE the count is 2: one read that misses TE, then one for PE32 in the
    // same volume. The other two rows stop after a single read, one because it hits and one
    // because RAW has no fallback.
    EXPECT_EQ(d.fw().volumes()[1]->read_section_calls, c.reads);
    // When nothing is found, buffer is NULL and size 0, which makes an empty range equal to the
    // row's empty bytes, so the failing row needs no branch.
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), c.bytes);
    if (buffer != nullptr) EXPECT_EQ(d.bs()->FreePool(buffer), EFI_SUCCESS);
  }
}

// Each call passes NULL for just one of file, buffer and size, so a missing check on one of them
// cannot hide behind another.
TEST(GetRawFileFromFv, NullArgumentsAreRefused) {
  DriverBoot d;
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  VOID* buffer = nullptr;
  UINTN size = 0;
  EXPECT_EQ(d.services->GetRawFileFromFv(d.services, nullptr, &buffer, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.services->GetRawFileFromFv(d.services, &kFileA, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.services->GetRawFileFromFv(d.services, &kFileA, &buffer, nullptr), EFI_INVALID_PARAMETER);
}

TEST(GetBoardTable, WidensEveryRecordUpToTheTerminator) {
  // Records are judged at offsets 0, 6, 12 and so on, and only six zero bytes starting at such an
  // offset end the table. In the row with 0xFF, offset 0 ends in 7, offset 6 starts with 0xFF and
  // offset 12 is all zero, so the count is 2. In the nine-byte row, offset 6 leaves three bytes,
  // too few for a record, so the count is 1.
  struct Case {
    const char* what;
    Bytes value;
    std::vector<std::array<uint8_t, 6>> records;
  } cases[] = {
      {"empty table", Bytes(6, 0), {}},
      {"one record", {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}, {{1, 2, 3, 4, 5, 6}}},
      {"zeros inside a record do not end the table",
       {0, 0, 0, 0, 0, 7, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {{0, 0, 0, 0, 0, 7}, {0xFF, 0, 0, 0, 0, 0}}},
      {"records after the terminator are not read", {9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8},
       {{9, 9, 9, 9, 9, 9}}},
      {"no terminator: the value's size ends it", {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, {{1, 1, 1, 1, 1, 1},
                                                                                      {2, 2, 2, 2, 2, 2}}},
      {"a partial record at the end is not a record", {5, 5, 5, 5, 5, 5, 6, 6, 6}, {{5, 5, 5, 5, 5, 5}}},
      {"shorter than one record", {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    // Each row needs its own boot, because the driver keeps the first table it reads and would
    // answer later rows from it.
    DriverBoot d(BoardWithTable(c.value));
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    BOARD_TABLE_ENTRY* table = nullptr;
    // Starting at 99 makes the rows without records prove that 0 is written; they still succeed
    // and return a table pointer that is not NULL.
    UINTN count = 99;
    ASSERT_EQ(d.services->GetBoardTable(d.services, &table, &count), EFI_SUCCESS) << c.what;
    ASSERT_EQ(count, c.records.size()) << c.what;
    ASSERT_NE(table, nullptr) << c.what;
    for (size_t i = 0; i < c.records.size(); ++i) {
      const auto& r = c.records[i];
      // Little-endian bytes of the 22-byte entry.
      uint8_t expect[22] = {};
      // The first three bytes of a record land four bytes apart and the last three side by side.
      // Record {1, 2, 3, 4, 5, 6} becomes 1, 2 and 3 at offsets 0, 4 and 8, then 4, 5 and 6 at 12,
      // 13 and 14; everything else, including offsets 15 to 21, must be zero.
      expect[0] = r[0];
      expect[4] = r[1];
      expect[8] = r[2];
      expect[12] = r[3];
      expect[13] = r[4];
      expect[14] = r[5];
      // The stride of 22 also fixes the array layout: if padding made an entry 24 bytes long, the
      // second record would fail the comparison.
      EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(table) + 22 * i, expect, 22), 0) << c.what << " #" << i;
    }
  }
}

TEST(GetBoardTable, SecondCallAnswersFromTheCache) {
  DriverBoot d(BoardWithTable({1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  BOARD_TABLE_ENTRY *t1 = nullptr, *t2 = nullptr;
  UINTN c1 = 0, c2 = 0;
  // The baseline is taken after start-up, so reads made while the driver loads do not count.
  uint64_t reads_before = d.fw().pcd().get_calls;
  ASSERT_EQ(d.services->GetBoardTable(d.services, &t1, &c1), EFI_SUCCESS);
  uint64_t reads_first = d.fw().pcd().get_calls - reads_before;
  // The database changes; the driver keeps what it read.
  PcdValue* v = d.fw().pcd().Find(&gPlatformTokenSpaceGuid, PcdTokenBoardTable);
  // The stored value is changed in place, from 1 to 0x77, so a driver that read it again would
  // return 0x77 in Field0.
  v->storage[0] = 0x77;
  ASSERT_EQ(d.services->GetBoardTable(d.services, &t2, &c2), EFI_SUCCESS);
  // Both callers get the same array, so unlike the buffer from GetRawFileFromFv it is not the
  // caller's to free.
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(c1, c2);
  // The braces copy the field into a temporary. EXPECT_EQ takes its arguments by reference, and a
  // member of a 22-byte entry may be misaligned: entry 1 starts at offset 22.
  EXPECT_EQ(UINT64{t2[0].Field0}, 1u);
  EXPECT_EQ(d.fw().pcd().get_calls - reads_before, reads_first) << "the database is read once";
  EXPECT_EQ(UINT64{t1[0].Field5}, 6u);
  EXPECT_TRUE(d.fw().pool().Owns(t1)) << "kept by the driver, in pool";
}

TEST(GetBoardTable, OutOfResourcesLeavesTheCacheEmpty) {
  Board b = BoardWithTable({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0, 0, 0});
  // The fault is aimed at the array for the two records, 2 * 22 = 44 bytes, with no room counted
  // for the terminator. If the driver's allocation size changes, this has to change with it.
  b.pool_faults.fail_size = 2 * sizeof(BOARD_TABLE_ENTRY);
  DriverBoot d(b);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  BOARD_TABLE_ENTRY* table = nullptr;
  UINTN count = 0;
  EXPECT_EQ(d.services->GetBoardTable(d.services, &table, &count), EFI_OUT_OF_RESOURCES);
  d.fw().pool().faults.fail_size.reset();
  ASSERT_EQ(d.services->GetBoardTable(d.services, &table, &count), EFI_SUCCESS) << "the next call starts again";
  EXPECT_EQ(count, 2u);
  // Field0 of the second entry is byte 6 of the value, so the retry is shown to have built the
  // whole table.
  EXPECT_EQ(UINT64{table[1].Field0}, 7u);
}

TEST(GetBoardTable, BadArgumentsAndMissingValue) {
  {
    DriverBoot d(BoardWithTable(Bytes(6, 0)));
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    BOARD_TABLE_ENTRY* table = nullptr;
    UINTN count = 0;
    EXPECT_EQ(d.services->GetBoardTable(d.services, nullptr, &count), EFI_INVALID_PARAMETER);
    EXPECT_EQ(d.services->GetBoardTable(d.services, &table, nullptr), EFI_INVALID_PARAMETER);
  }
  {
    DriverBoot d;  // no board-table value in the database
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    BOARD_TABLE_ENTRY* table = nullptr;
    UINTN count = 5;
    // A value that is absent is an error, whereas a value holding only the terminator succeeds
    // with a count of 0.
    EXPECT_EQ(d.services->GetBoardTable(d.services, &table, &count), EFI_NOT_FOUND);
    EXPECT_EQ(d.LiveBesidesRegistry().size(), 1u) << "nothing allocated for a missing value";
  }
}

TEST(ReadTimeStamp, ReturnsTheWholeCounter) {
  Board b;
  b.tsc_start = 0xFFFFFFF0ULL;  // the low half is about to wrap
  b.tsc_hz = 3000000000ULL;
  DriverBoot d(b);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  // At 3 GHz, 1000 us is 3,000,000 ticks, which takes the counter from 0xFFFFFFF0 past 32 bits to
  // about 0x1002DC6B0. A result without its high half would be near 0x2DC6B0 and fail below.
  d.boot.machine().AdvanceUs(1000);
  uint64_t before = d.boot.machine().ReadTsc();
  uint64_t value = d.services->ReadTimeStamp(d.services);
  uint64_t after = d.boot.machine().ReadTsc();
  EXPECT_GT(value, 0xFFFFFFFFULL) << "the high half is there";
  // The strict comparisons rely on the simulated counter moving on between one read and the next.
  EXPECT_GT(value, before);
  EXPECT_LT(value, after);
}

TEST(NoOpSlots, AnswerSuccessAndTouchNothing) {
  DriverBoot d;
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  size_t before = d.boot.trace().entries().size();
  PS_NO_OP slots[] = {d.services->NoOp12, d.services->NoOp13, d.services->NoOp15, d.services->NoOp16,
                      d.services->NoOp20};
  for (PS_NO_OP slot : slots) {
    EXPECT_EQ(slot(d.services), EFI_SUCCESS);
    // The slots take a variable argument list, so one type serves calls with one argument and with
    // seven. The NULL first argument shows that they do not use it.
    EXPECT_EQ(slot(nullptr, UINTN(1), UINTN(2), UINTN(3), UINTN(4), UINTN(5), UINTN(6)), EFI_SUCCESS);
  }
  EXPECT_EQ(d.boot.trace().entries().size(), before) << "no firmware call, no port access";
}

TEST(Relays, ArgumentsReachTheTargetInEachModesShape) {
  Board b;
  b.relay_target.present = true;
  // A warning differs from both success and the locate error, so a relay that replaced the
  // target's status would be noticed.
  b.relay_target.status = EFI_WARN_STALE_DATA;
  // A variable argument list carries no length, so the target is told how many values to take;
  // this must match the three passed to RelayVarArgs.
  b.relay_target.vararg_count = 3;
  DriverBoot d(b);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  RelayTargetObject* target = d.fw().relay_target();
  ASSERT_NE(target, nullptr);
  PLATFORM_SERVICES_PROTOCOL* ps = d.services;

  EXPECT_EQ(ps->RelayMode1(ps, 0xA, 0xB, 0xC), EFI_WARN_STALE_DATA) << "the target's status, unchanged";
  EXPECT_EQ(ps->RelayVarArgs(ps, 0x1A, 0x1B, UINTN(0x100), UINTN(0x200), UINTN(0x300)), EFI_WARN_STALE_DATA);
  EXPECT_EQ(ps->RelayMode2(ps, 0x2A, 0x2B), EFI_WARN_STALE_DATA);

  ASSERT_EQ(target->calls.size(), 3u);
  const RelayCall& m1 = target->calls[0];
  EXPECT_EQ(m1.mode, 1u);
  EXPECT_EQ(m1.p1, 0xAu);
  EXPECT_EQ(m1.p2, 0xCu) << "Arg2 and Arg3 change places";
  EXPECT_EQ(m1.p3, 0xBu);
  const RelayCall& m0 = target->calls[1];
  EXPECT_EQ(m0.mode, 0u);
  EXPECT_EQ(m0.p1, 0x1Bu);
  EXPECT_EQ(m0.p3, 0x1Au);
  EXPECT_EQ(m0.varargs, (std::vector<UINTN>{0x100, 0x200, 0x300})) << "the marker starts after Arg2";
  const RelayCall& m2 = target->calls[2];
  EXPECT_EQ(m2.mode, 2u);
  EXPECT_EQ(m2.p1, 0x2Au);
  EXPECT_NE(m2.p2, 0x2Bu) << "an address, not the value";
  // The target's record holds the value found behind the address, so the check does not have to
  // follow that pointer after the relay has returned.
  EXPECT_EQ(m2.pointee, 0x2Bu);
  EXPECT_EQ(m2.p3, 0u);
}

TEST(Relays, NoTargetMeansTheLocateStatusAndNoCall) {
  Board b;  // no relay target
  DriverBoot d(b);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  PLATFORM_SERVICES_PROTOCOL* ps = d.services;
  EXPECT_EQ(ps->RelayMode1(ps, 1, 2, 3), EFI_NOT_FOUND);
  EXPECT_EQ(ps->RelayVarArgs(ps, 1, 2, UINTN(3)), EFI_NOT_FOUND);
  EXPECT_EQ(ps->RelayMode2(ps, 1, 2), EFI_NOT_FOUND);
  EXPECT_EQ(d.boot.trace().Count(TraceKind::Call, "RelayTarget.Relay"), 0u);
}

TEST(Relays, TargetIsLocatedAnewOnEveryCall) {
  Board b;
  DriverBoot d(b);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  PLATFORM_SERVICES_PROTOCOL* ps = d.services;
  // This failure comes first on purpose: a driver that remembered it would miss the target
  // installed below.
  EXPECT_EQ(ps->RelayMode2(ps, 1, 2), EFI_NOT_FOUND);
  // Another module installs its target later; the next call reaches it.
  struct LateTarget {
    RELAY_TARGET_PROTOCOL iface;
    static EFI_STATUS EFIAPI Relay(RELAY_TARGET_PROTOCOL*, UINTN mode, UINTN p1, UINTN, UINTN) {
      // Success depends on the mode and the first argument, so the status alone proves that the
      // call arrived with the right values.
      return mode == 2 && p1 == 1 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    }
  } late{};
  late.iface.Relay = LateTarget::Relay;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(d.bs()->InstallProtocolInterface(&h, &gRelayTargetProtocolGuid, EFI_NATIVE_INTERFACE, &late.iface),
            EFI_SUCCESS);
  EXPECT_EQ(ps->RelayMode2(ps, 1, 2), EFI_SUCCESS);
  ASSERT_EQ(d.bs()->UninstallProtocolInterface(h, &gRelayTargetProtocolGuid, &late.iface), EFI_SUCCESS);
  // The object still exists at this point, so a driver that had kept its pointer would get
  // EFI_SUCCESS here. The uninstall also matters because late is destroyed before d, which would
  // otherwise still list its interface.
  EXPECT_EQ(ps->RelayMode2(ps, 1, 2), EFI_NOT_FOUND);
}
