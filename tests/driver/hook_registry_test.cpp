// The hook registry: finding or creating it, hook points created by their
// first signal, dispatch over the five levels with hooks that the test
// attaches as another module would, and POST codes through the hook point
// and port 0x80.
#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <string>

#include "DriverBoot.h"

using namespace sim;
using testing_support::DiagBoot;
using testing_support::DriverBoot;

namespace {

// The two GUIDs differ in their last byte alone, so a lookup that compared less than the whole
// GUID would take kOther for kPoint.
constexpr EFI_GUID kPoint = {0x0C0C0C0C, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x01}};
constexpr EFI_GUID kOther = {0x0C0C0C0C, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x02}};

// One call of a hook, as the hook saw it. The defaulted equality lets whole call sequences be
// compared with EXPECT_EQ, and GoogleTest prints mismatches through PrintTo, which mentions the
// two flags only when they are false.
struct Call {
  std::string hook;
  uint32_t level;         // the point's CurrentLevel during the call
  bool null_context;      // first argument
  bool entry_is_the_hook; // second argument points at the start of the HOOK_ENTRY
  bool operator==(const Call&) const = default;
  friend void PrintTo(const Call& c, std::ostream* os) {
    *os << c.hook << "@" << c.level << (c.null_context ? "" : " context!") << (c.entry_is_the_hook ? "" : " entry!");
  }
};

// An empty list is a head that points at itself both ways. Null links mean something else here: a
// list that was never initialised.
void InitList(LIST_ENTRY* head) { head->ForwardLink = head->BackLink = head; }
// Inserts before the head, which is the tail of a circular list. The new link must take
// head->BackLink before that is overwritten. With A in the list, appending B gives B.BackLink = A,
// A.ForwardLink = B and head.BackLink = B.
void Append(LIST_ENTRY* head, LIST_ENTRY* link) {
  link->ForwardLink = head;
  link->BackLink = head->BackLink;
  head->BackLink->ForwardLink = link;
  head->BackLink = link;
}
// Only the neighbours change; the removed link keeps its old pointers. Unlinking it a second time
// would write those stale pointers back into the list.
void Unlink(LIST_ENTRY* link) {
  link->BackLink->ForwardLink = link->ForwardLink;
  link->ForwardLink->BackLink = link->BackLink;
}

// A hook as another module makes it: a HOOK_ENTRY at the start, the
// attacher's own state after it.
struct TestHook {
  // Must stay the first member: Function turns the HOOK_ENTRY pointer it receives straight back
  // into a TestHook pointer.
  HOOK_ENTRY entry{};
  std::string name;
  HOOK_POINT* point = nullptr;
  // Shared by the hooks of one test and not owned, so that calls from different levels land in one
  // sequence.
  std::vector<Call>* calls = nullptr;
  std::function<void(TestHook&)> action;

  static EFI_STATUS EFIAPI Function(VOID* context, HOOK_ENTRY* entry) {
    auto* self = reinterpret_cast<TestHook*>(entry);
    // Recorded before the action runs, so the calls of a dispatch nested inside the action come
    // after this one. CurrentLevel is read now because it is back at 0 once the dispatch ends.
    self->calls->push_back({self->name, self->point->CurrentLevel, context == nullptr,
                            reinterpret_cast<void*>(entry) == reinterpret_cast<void*>(&self->entry)});
    if (self->action) self->action(*self);
    return EFI_DEVICE_ERROR;  // ignored by the dispatcher
  }
};

// A booted diagnostics image with one hook point created by a first signal.
struct HookBoot {
  explicit HookBoot(const Board& board = testing_support::DefaultBoard(),
                    std::string driver = PSD_DIAG_DRIVER_IMAGE)
      : d(board, std::move(driver)) {
    EXPECT_EQ(d.status, EFI_SUCCESS);
    x = d.diag;
    // ADD_FAILURE records the failure and carries on, with x left null. GoogleTest's ASSERT macros
    // return from the function and cannot be used in a constructor.
    if (x == nullptr) ADD_FAILURE() << "no diagnostics protocol";
  }

  // Signals once and looks the point up. For a new GUID no hook can run and SignalCount becomes 1,
  // which is why later counts in these tests start from 1. On an existing point the same call
  // would be an ordinary dispatch.
  HOOK_POINT* CreatePoint(const EFI_GUID& guid = kPoint) {
    HOOK_RECORD record{sizeof(HOOK_RECORD), 0};
    EXPECT_EQ(x->SignalHookPoint(&guid, &record), EFI_SUCCESS);
    return x->FindHookPoint(&guid);
  }

  // Links the hook into the point's own list without calling the driver, so the next signal is the
  // first to see it. The level is an index from 0 to 4 and is not checked; hooks on these levels
  // see CurrentLevel 16, 9, 8, 7 and 6. An empty action only records the call.
  TestHook& Attach(HOOK_POINT* point, size_t level, const std::string& name,
                   std::function<void(TestHook&)> action = {}) {
    TestHook& h = hooks.emplace_back();
    h.name = name;
    h.point = point;
    h.calls = &calls;
    h.action = std::move(action);
    h.entry.Function = TestHook::Function;
    Append(&point->Hooks[level], &h.entry.Link);
    return h;
  }

  EFI_STATUS Signal(HOOK_RECORD* record, const EFI_GUID& guid = kPoint) { return x->SignalHookPoint(&guid, record); }

  DiagBoot d;
  PLATFORM_DIAGNOSTICS_PROTOCOL* x = nullptr;
  std::list<TestHook> hooks;  // stable addresses
  std::vector<Call> calls;
};

// The expected record of a well-formed call. The level is the CurrentLevel value, not the list
// index: a hook on Hooks[1] is At(name, 9).
Call At(const std::string& hook, uint32_t level) { return {hook, level, true, true}; }

}  // namespace

TEST(HookRegistry, FirstSignalCreatesThePointAndCallsNothing) {
  HookBoot b;
  EXPECT_EQ(b.x->FindHookPoint(&kPoint), nullptr);
  HOOK_RECORD record{sizeof(HOOK_RECORD), 0};
  EXPECT_EQ(b.Signal(&record), EFI_SUCCESS);
  HOOK_POINT* p = b.x->FindHookPoint(&kPoint);
  ASSERT_NE(p, nullptr);
  // Compares the bytes as they lie in memory, so the check doesn't depend on how the signature
  // constant is written as an integer.
  EXPECT_EQ(std::memcmp(&p->Signature, "HPCH", 4), 0);
  EXPECT_EQ(p->SignalCount, 1u);
  EXPECT_EQ(p->CurrentLevel, 0u);
  EXPECT_EQ(p->CurrentRecord, nullptr) << "set by dispatches only";
  EXPECT_TRUE(GuidsEqual(&p->HookPointGuid, &kPoint));
  for (auto& l : p->Hooks) EXPECT_EQ(l.ForwardLink, &l);
  for (auto& l : p->Pending) EXPECT_EQ(l.ForwardLink, nullptr) << "zero-filled until a dispatch";
  EXPECT_TRUE(b.d.fw().pool().Owns(p));

  // New points go to the tail of the registry list.
  HOOK_POINT* q = b.CreatePoint(kOther);
  ASSERT_NE(q, nullptr);
  LIST_ENTRY* head = b.d.RuntimeState().HookRegistry;
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->ForwardLink, &p->Link);
  EXPECT_EQ(p->Link.ForwardLink, &q->Link);
  EXPECT_EQ(q->Link.ForwardLink, head);
  EXPECT_EQ(head->BackLink, &q->Link);
  EXPECT_EQ(b.x->FindHookPoint(&kPoint), p);
}

// The hook on level 0 would record a call if a dispatch began, and SignalCount would move past the
// 1 left by the creation.
TEST(HookRegistry, BadArgumentsCallNothing) {
  HookBoot b;
  HOOK_POINT* p = b.CreatePoint();
  b.Attach(p, 0, "A");
  HOOK_RECORD record{sizeof(HOOK_RECORD), 0};
  EXPECT_EQ(b.x->SignalHookPoint(nullptr, &record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b.x->SignalHookPoint(&kPoint, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b.x->FindHookPoint(nullptr), nullptr);
  EXPECT_TRUE(b.calls.empty());
  EXPECT_EQ(p->SignalCount, 1u);
}

// The hooks are attached out of level order on purpose: E on level 4 comes first yet must run
// last. A and B share level 0 and keep the order in which they were attached.
TEST(HookRegistry, LevelsRunInTheirOrderAndEachListInItsOrder) {
  HookBoot b;
  HOOK_POINT* p = b.CreatePoint();
  b.Attach(p, 4, "E");
  b.Attach(p, 0, "A");
  b.Attach(p, 2, "C");
  b.Attach(p, 0, "B");
  b.Attach(p, 1, "D");
  b.Attach(p, 3, "F");
  HOOK_RECORD record{sizeof(HOOK_RECORD), 0};
  EXPECT_EQ(b.Signal(&record), EFI_SUCCESS);
  std::vector<Call> expect = {At("A", 16), At("B", 16), At("D", 9), At("C", 8), At("F", 7), At("E", 6)};
  EXPECT_EQ(b.calls, expect);
  EXPECT_EQ(p->CurrentLevel, 0u);
  EXPECT_EQ(p->SignalCount, 2u);
  EXPECT_EQ(p->CurrentRecord, &record) << "left in place after the dispatch";
  for (const auto& h : b.hooks) EXPECT_EQ(h.entry.PendingLink.ForwardLink, nullptr) << h.name;
  for (auto& l : p->Pending) EXPECT_EQ(l.ForwardLink, &l) << "drained";

  // The lists are rebuilt on every signal.
  b.calls.clear();
  EXPECT_EQ(b.Signal(&record), EFI_SUCCESS);
  EXPECT_EQ(b.calls, expect);
  EXPECT_EQ(p->SignalCount, 3u);
}

// Bit 7 of Status asks the dispatcher to stop, and the dispatcher clears that bit in the caller's
// record while keeping the others: 0x180 ends as 0x100. 0x7F and 0x100 have bit 7 clear, so C
// still runs and Status stays as written.
TEST(HookRegistry, StatusBitSevenStopsTheDispatch) {
  struct Case {
    uint32_t written_by_b;
    bool stops;
    uint32_t status_after;
  } cases[] = {{0x80, true, 0x00}, {0x81, true, 0x01}, {0x180, true, 0x100}, {0x7F, false, 0x7F}, {0x100, false, 0x100}};
  for (const auto& c : cases) {
    HookBoot b;
    HOOK_POINT* p = b.CreatePoint();
    HOOK_RECORD record{sizeof(HOOK_RECORD), 0};
    b.Attach(p, 0, "A");
    b.Attach(p, 0, "B", [&](TestHook&) { record.Status = c.written_by_b; });
    b.Attach(p, 2, "C");
    EXPECT_EQ(b.Signal(&record), EFI_SUCCESS);
    std::vector<Call> expect = {At("A", 16), At("B", 16)};
    if (!c.stops) expect.push_back(At("C", 8));
    EXPECT_EQ(b.calls, expect) << std::hex << c.written_by_b;
    EXPECT_EQ(record.Status, c.status_after) << std::hex << c.written_by_b;
    EXPECT_EQ(p->CurrentLevel, 0u);
    EXPECT_EQ(p->SignalCount, 2u) << "a stopped dispatch counts too";
  }
}

TEST(HookRegistry, PendingListsAreSnapshots) {
  HookBoot b;
  HOOK_POINT* p = b.CreatePoint();
  // Filled in after A is attached, because B does not exist yet. A's action captures the pointer
  // by reference and so reads it at call time.
  TestHook* b_hook = nullptr;
  b.Attach(p, 0, "A", [&](TestHook& self) {
    // Two hooks exist at A's first call and four after it. On the second signal this returns
    // early, so X and Y are not attached again and B is not unlinked twice.
    if (b.hooks.size() > 3) return;
    b.Attach(self.point, 0, "X");  // attached during the dispatch
    // Level 3 has not run yet at this moment, but Y is still not called. This shows that the
    // pending lists of all levels are filled before the first hook runs, not level by level.
    b.Attach(self.point, 3, "Y");
    Unlink(&b_hook->entry.Link);   // detached during the dispatch
  });
  b_hook = &b.Attach(p, 0, "B");
  HOOK_RECORD record{sizeof(HOOK_RECORD), 0};
  EXPECT_EQ(b.Signal(&record), EFI_SUCCESS);
  EXPECT_EQ(b.calls, (std::vector<Call>{At("A", 16), At("B", 16)}));
  b.calls.clear();
  EXPECT_EQ(b.Signal(&record), EFI_SUCCESS);
  EXPECT_EQ(b.calls, (std::vector<Call>{At("A", 16), At("X", 16), At("Y", 7)}));
}

TEST(HookRegistry, AHookThatSignalsItsPointRunsANestedDispatch) {
  HookBoot b;
  HOOK_POINT* p = b.CreatePoint();
  HOOK_RECORD outer{sizeof(HOOK_RECORD), 0};
  HOOK_RECORD inner{sizeof(HOOK_RECORD), 0};
  bool signalled = false;
  EFI_STATUS nested = EFI_NOT_STARTED;
  b.Attach(p, 0, "A", [&](TestHook&) {
    if (signalled) return;
    // Set before signalling, since the nested dispatch calls A again and would otherwise signal
    // once more.
    signalled = true;
    nested = b.Signal(&inner);
  });
  b.Attach(p, 0, "B");
  b.Attach(p, 2, "C");
  EXPECT_EQ(b.Signal(&outer), EFI_SUCCESS);
  EXPECT_EQ(nested, EFI_SUCCESS);
  // The nested dispatch calls everything; the outer then finds its lists empty.
  EXPECT_EQ(b.calls, (std::vector<Call>{At("A", 16), At("A", 16), At("B", 16), At("C", 8)}));
  EXPECT_EQ(p->SignalCount, 3u);
  EXPECT_EQ(p->CurrentLevel, 0u);
  // The outer dispatch doesn't put its own record back after the nested one, so the inner record
  // stays. The count of 3 is the creation plus two dispatches.
  EXPECT_EQ(p->CurrentRecord, &inner);
}

TEST(HookRegistry, AHookThatAlwaysResignalsItsPointEnds) {
  HookBoot b;
  HOOK_POINT* p = b.CreatePoint();
  std::vector<EFI_STATUS> results;
  HOOK_RECORD outer{sizeof(HOOK_RECORD), 0};
  HOOK_RECORD inner{sizeof(HOOK_RECORD), 0};
  // The status is stored only after the nested signal returns, so results fill from the innermost
  // dispatch outwards.
  b.Attach(p, 0, "A", [&](TestHook&) { results.push_back(b.Signal(&inner)); });
  b.Attach(p, 1, "B");
  EXPECT_EQ(b.Signal(&outer), EFI_SUCCESS);
  // Eight dispatches run inside one another; the ninth signal calls nothing.
  std::vector<Call> expect(8, At("A", 16));
  // B runs once. The eighth dispatch, whose own signal was refused, goes on to level 1 and drains
  // the lists; the seven around it then find nothing left. The refused signal is not counted,
  // hence 1 + 8 below.
  expect.push_back(At("B", 9));
  EXPECT_EQ(b.calls, expect);
  std::vector<EFI_STATUS> statuses(7, EFI_SUCCESS);
  statuses.insert(statuses.begin(), EFI_ABORTED);  // the innermost answers first
  EXPECT_EQ(results, statuses);
  EXPECT_EQ(p->SignalCount, 1u + 8u);
  EXPECT_EQ(p->CurrentLevel, 0u);
  // The bound is on nesting, not on signals: the next signal starts afresh.
  b.calls.clear();
  results.clear();
  EXPECT_EQ(b.Signal(&outer), EFI_SUCCESS);
  EXPECT_EQ(b.calls.size(), 9u);
}

TEST(HookRegistry, PointAllocationFailureLeavesTheRegistryAlone) {
  HookBoot b;
  HOOK_POINT* p = b.CreatePoint();
  // Set only after the first point exists, since that one needs an allocation of the same size.
  b.d.fw().pool().faults.fail_size = sizeof(HOOK_POINT);
  HOOK_RECORD record{sizeof(HOOK_RECORD), 0};
  EXPECT_EQ(b.Signal(&record, kOther), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(b.x->FindHookPoint(&kOther), nullptr);
  LIST_ENTRY* head = b.d.RuntimeState().HookRegistry;
  EXPECT_EQ(head->ForwardLink, &p->Link);
  EXPECT_EQ(head->BackLink, &p->Link);
}

namespace {

// A registry published by another module before the driver loads, holding
// one point with one hook.
struct ForeignRegistry {
  LIST_ENTRY head{};
  HOOK_POINT point{};
  TestHook hook;
  std::vector<Call> calls;
  // The links point into this object, so it must not be copied or moved, and it must outlive the
  // driver that finds it. Pending stays null, as in a point that was never dispatched. SignalCount
  // starts at 1, as if a creating signal had been sent, so one dispatch makes it 2.
  ForeignRegistry() {
    InitList(&head);
    point.Signature = HookPointSignature;
    for (auto& l : point.Hooks) InitList(&l);
    point.HookPointGuid = kPoint;
    point.SignalCount = 1;
    Append(&head, &point.Link);
    hook.name = "H";
    hook.point = &point;
    hook.calls = &calls;
    hook.entry.Function = TestHook::Function;
    Append(&point.Hooks[1], &hook.entry.Link);
  }
};

}  // namespace

TEST(HookRegistry, FoundWhenAnotherModuleInstalledItCreatedOtherwise) {
  struct Case {
    const char* what;
    SmmMode smm;
    bool foreign;
  } cases[] = {
      {"created, no SMM base", SmmMode::Absent, false},
      {"created, outside SMM", SmmMode::Outside, false},
      {"created, inside SMM", SmmMode::Inside, false},
      {"found, outside SMM", SmmMode::Outside, true},
      {"found, inside SMM", SmmMode::Inside, true},
  };
  for (const auto& c : cases) {
    Board board;
    board.smm = c.smm;
    ForeignRegistry foreign;
    DriverBoot d(board, PSD_DIAG_DRIVER_IMAGE);
    const bool inside = c.smm == SmmMode::Inside;
    // Inside SMM the registry belongs in the SMM handle database, otherwise in the boot one. The
    // other database is checked too, so a registry published on both sides fails.
    HandleDb& db = inside ? d.fw().smm_handles() : d.fw().handles();
    HandleDb& other_db = inside ? d.fw().handles() : d.fw().smm_handles();
    if (c.foreign) {
      EFI_HANDLE h = nullptr;
      // Installed before Start, because the driver looks for a registry while it loads and creates
      // one only if there is none.
      ASSERT_EQ(db.Install(&h, &gHookRegistryProtocolGuid, &foreign.head), EFI_SUCCESS);
    }
    ASSERT_EQ(d.Start(), EFI_SUCCESS) << c.what;
    ASSERT_NE(d.diag, nullptr);

    auto published = db.Interfaces(gHookRegistryProtocolGuid);
    ASSERT_EQ(published.size(), 1u) << c.what << ": one registry, installed once";
    EXPECT_TRUE(other_db.Interfaces(gHookRegistryProtocolGuid).empty()) << c.what;
    LIST_ENTRY* head = d.RuntimeState().HookRegistry;
    EXPECT_EQ(head, published[0]) << c.what;

    HOOK_RECORD record{sizeof(HOOK_RECORD), 0};
    if (c.foreign) {
      EXPECT_EQ(head, &foreign.head) << c.what;
      EXPECT_EQ(d.diag->FindHookPoint(&kPoint), &foreign.point) << c.what;
      EXPECT_EQ(d.diag->SignalHookPoint(&kPoint, &record), EFI_SUCCESS);
      EXPECT_EQ(foreign.calls, (std::vector<Call>{At("H", 9)})) << c.what;
      EXPECT_EQ(foreign.point.SignalCount, 2u);
    } else {
      // A 16-byte list head from the pool of its side, empty.
      auto live = d.fw().pool().Live();
      auto block = std::find_if(live.begin(), live.end(),
                                [&](const PoolBlock& b) { return b.address == reinterpret_cast<uintptr_t>(head); });
      ASSERT_NE(block, live.end()) << c.what;
      EXPECT_EQ(block->size, sizeof(LIST_ENTRY));
      EXPECT_EQ(block->pool, inside ? "smm" : "boot") << c.what;
      EXPECT_EQ(head->ForwardLink, head) << c.what;
      EXPECT_EQ(head->BackLink, head) << c.what;
      // New points come from the same side's pool.
      EXPECT_EQ(d.diag->SignalHookPoint(&kPoint, &record), EFI_SUCCESS);
      HOOK_POINT* p = d.diag->FindHookPoint(&kPoint);
      ASSERT_NE(p, nullptr);
      live = d.fw().pool().Live();
      // Searched again because assigning to live invalidated the earlier iterator.
      block = std::find_if(live.begin(), live.end(),
                           [&](const PoolBlock& b) { return b.address == reinterpret_cast<uintptr_t>(p); });
      ASSERT_NE(block, live.end()) << c.what;
      EXPECT_EQ(block->pool, inside ? "smm" : "boot") << c.what;
    }
  }
}

TEST(HookRegistry, WithoutARegistryNothingIsDispatched) {
  Board board;
  board.pool_faults.fail_size = sizeof(LIST_ENTRY);  // the list head cannot be allocated
  DiagBoot d(board);
  ASSERT_EQ(d.status, EFI_SUCCESS);
  // Allocations work again from here, so the EFI_NOT_READY below comes from the missing registry
  // and not from a failing pool.
  d.fw().pool().faults.fail_size.reset();
  EXPECT_EQ(d.RuntimeState().HookRegistry, nullptr);
  EXPECT_TRUE(d.fw().handles().Interfaces(gHookRegistryProtocolGuid).empty());
  HOOK_RECORD record{sizeof(HOOK_RECORD), 0};
  EXPECT_EQ(d.diag->SignalHookPoint(&kPoint, &record), EFI_NOT_READY);
  EXPECT_EQ(d.diag->SignalHookPoint(nullptr, &record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.diag->FindHookPoint(&kPoint), nullptr);
  d.boot.machine().post().codes.clear();
  EXPECT_EQ(d.diag->PostCode(0x41), 0x41u);
  ASSERT_EQ(d.boot.machine().post().codes.size(), 1u) << "the code still reaches the port";
  EXPECT_EQ(d.boot.machine().post().codes[0].value, 0x41u);
}

// ---------------------------------------------------------------- POST codes

namespace {

// (width, value) of every write to the POST-code port.
using PostWrite = std::pair<uint8_t, uint32_t>;
// The width is kept with the value so that one two-byte write can be told from two one-byte
// writes.
std::vector<PostWrite> PostWrites(DriverBoot& d) {
  std::vector<PostWrite> out;
  for (const auto& c : d.boot.machine().post().codes) out.emplace_back(c.width, c.value);
  return out;
}

}  // namespace

TEST(PostCode, WithNoHookTheLowSixteenBitsGoToThePortInOneWrite) {
  HookBoot b;
  b.d.boot.machine().post().codes.clear();
  b.d.boot.machine().ClearLogs();
  EXPECT_EQ(b.x->PostCode(0x41), 0x41u);
  HOOK_POINT* p = b.x->FindHookPoint(&gPostCodeHookPointGuid);
  ASSERT_NE(p, nullptr) << "the first code creates the POST-code hook point";
  EXPECT_EQ(p->SignalCount, 1u);
  EXPECT_EQ(b.x->PostCode(0x12345678), 0x12345678u) << "returned whole";
  EXPECT_EQ(p->SignalCount, 2u);
  EXPECT_EQ(PostWrites(b.d), (std::vector<PostWrite>{{2, 0x0041}, {2, 0x5678}}));
  ASSERT_EQ(b.d.boot.machine().io_log().size(), 2u);
  EXPECT_TRUE(b.d.boot.machine().io_log()[0].write);
  EXPECT_EQ(b.d.boot.machine().io_log()[0].port, 0x80);
}

// The answer is judged after the dispatcher has cleared bit 7: 0x81 becomes 1 and keeps the code
// off the port, while 0x80 becomes 0 and lets it through. The whole value must equal 1, so 0x101
// doesn't count.
TEST(PostCode, AHookThatAnswersOneKeepsTheCodeOffThePort) {
  struct Case {
    uint32_t answer;
    bool on_port;
  } cases[] = {{1, false}, {0x81, false}, {2, true}, {0x80, true}, {0, true}, {0x101, true}};
  for (const auto& c : cases) {
    HookBoot b;
    HOOK_POINT* p = b.CreatePoint(gPostCodeHookPointGuid);
    ASSERT_NE(p, nullptr);
    POST_CODE_HOOK_RECORD seen{};
    b.Attach(p, 2, "post", [&](TestHook& self) {
      auto* record = reinterpret_cast<POST_CODE_HOOK_RECORD*>(self.point->CurrentRecord);
      // Copied before Status is overwritten, so the checks below see the record as PostCode passed
      // it.
      seen = *record;
      record->Header.Status = c.answer;
    });
    b.d.boot.machine().post().codes.clear();
    EXPECT_EQ(b.x->PostCode(0xABCD41), 0xABCD41u) << c.answer;
    EXPECT_EQ(seen.Header.Size, 12u);
    EXPECT_EQ(seen.Header.Status, 0u);
    EXPECT_EQ(seen.Value, 0xABCD41u);
    std::vector<PostWrite> expect;
    if (c.on_port) expect.push_back({2, 0xCD41});
    EXPECT_EQ(PostWrites(b.d), expect) << std::hex << c.answer;
  }
}

TEST(PostCode, BuildSettings) {
  {
    HookBoot b;
    EXPECT_TRUE(b.x->PostCodeEnabled()) << "mask 0x08";
  }
  {
    HookBoot b(testing_support::DefaultBoard(), PSD_DRIVER_DIAG_POSTCODES_OFF);
    EXPECT_FALSE(b.x->PostCodeEnabled()) << "mask 0x07";
  }
  {
    // With the hook path off, a hook that would answer 1 is never asked.
    HookBoot b(testing_support::DefaultBoard(), PSD_DRIVER_DIAG_NO_POSTCODE_HOOK);
    HOOK_POINT* p = b.CreatePoint(gPostCodeHookPointGuid);
    ASSERT_NE(p, nullptr);
    b.Attach(p, 0, "post", [](TestHook& self) { self.point->CurrentRecord->Status = 1; });
    b.d.boot.machine().post().codes.clear();
    EXPECT_EQ(b.x->PostCode(0x41), 0x41u);
    EXPECT_TRUE(b.calls.empty());
    // Still the 1 from CreatePoint: with the hook path off the point is not even signalled.
    EXPECT_EQ(p->SignalCount, 1u);
    EXPECT_EQ(PostWrites(b.d), (std::vector<PostWrite>{{2, 0x41}}));
  }
}

TEST(Diagnostics, OnlyDiagnosticsImagesInstallTheProtocol) {
  {
    DriverBoot d;
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    EXPECT_EQ(d.diag, nullptr);
    EXPECT_TRUE(d.fw().handles().Interfaces(gPlatformDiagnosticsProtocolGuid).empty());
  }
  {
    DiagBoot d;
    ASSERT_EQ(d.status, EFI_SUCCESS);
    ASSERT_NE(d.diag, nullptr);
    EXPECT_EQ(d.diag->Revision, PlatformDiagnosticsRevision);
    // On a handle of its own, not the services protocol's.
    auto* record = reinterpret_cast<const PLATFORM_SERVICES_PRIVATE*>(
        reinterpret_cast<const uint8_t*>(d.services) - offsetof(PLATFORM_SERVICES_PRIVATE, Protocol));
    void* on_services_handle = nullptr;
    // EFI_UNSUPPORTED means that the handle exists but does not carry this protocol.
    EXPECT_EQ(d.bs()->HandleProtocol(record->Handle, &gPlatformDiagnosticsProtocolGuid, &on_services_handle),
              EFI_UNSUPPORTED);
    EXPECT_EQ(d.diag->GetRuntimeState(nullptr), EFI_INVALID_PARAMETER);
  }
}
