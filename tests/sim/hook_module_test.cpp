// The hook-attaching module against the registry layout: where it links its
// entries, the hook points it creates, and what its hooks record and answer
// when a dispatcher written from the layout calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/HookRegistry.h"
#include "sim/Boot.h"
#include "sim/modules/Hooks.h"

namespace {

constexpr EFI_GUID kPointA = {0x6F2D4A81, 0x93C5, 0x4E7B, {0xA0, 0xD6, 0x58, 0xB1, 0xC3, 0xE9, 0xF2, 0x47}};
constexpr EFI_GUID kPointB = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

// The registry exists as soon as a Boot is made from this board; without it Attach answers
// EFI_NOT_FOUND. The smm mode decides which protocol database and pool the registry lives in.
sim::Board Preinstalled(sim::SmmMode smm = sim::SmmMode::Absent) {
  sim::Board b;
  b.hook_registry_preinstalled = true;
  b.smm = smm;
  return b;
}

// The answer matters only for HookAction::Answer. An empty when answers whatever the record's
// value; a set one answers only a record carrying exactly that value.
sim::HookSpec HookOf(const EFI_GUID& point, unsigned level, sim::HookAction action = sim::HookAction::Record,
                   uint32_t answer = 0, std::optional<uint32_t> when = std::nullopt, std::string label = "") {
  sim::HookSpec s;
  s.point = point;
  s.level = level;
  s.action = action;
  s.answer = answer;
  s.when_value = when;
  s.label = std::move(label);
  return s;
}

// List links point at the Link field inside an entry, so its offset is taken off to reach the
// start. Pass only links of entries: a list head lies in the point, and the result would be
// meaningless.
HOOK_ENTRY* EntryOf(LIST_ENTRY* link) {
  return reinterpret_cast<HOOK_ENTRY*>(reinterpret_cast<uint8_t*>(link) - offsetof(HOOK_ENTRY, Link));
}

// Returns one level's entries in the order a dispatch calls them. level is an index into Hooks,
// below HookLevelCount, and not the level value that hooks see.
std::vector<HOOK_ENTRY*> Entries(HOOK_POINT* p, size_t level) {
  std::vector<HOOK_ENTRY*> out;
  LIST_ENTRY* head = &p->Hooks[level];
  // The walk ends on returning to the head; the cap of 100 ends it too if a damaged list never
  // gets back there.
  for (LIST_ENTRY* l = head->ForwardLink; l != head && out.size() < 100; l = l->ForwardLink) {
    EXPECT_EQ(l->ForwardLink->BackLink, l) << "list links agree";
    out.push_back(EntryOf(l));
  }
  return out;
}

// The same walk over the registry's own list, whose links sit inside the points.
std::vector<HOOK_POINT*> Points(LIST_ENTRY* head) {
  std::vector<HOOK_POINT*> out;
  for (LIST_ENTRY* l = head->ForwardLink; l != head && out.size() < 100; l = l->ForwardLink)
    out.push_back(reinterpret_cast<HOOK_POINT*>(reinterpret_cast<uint8_t*>(l) - offsetof(HOOK_POINT, Link)));
  return out;
}

// Calls a point's hooks as the registry's dispatcher does: level by level,
// each list in order, stopping when a hook sets the stop bit.
void Dispatch(HOOK_POINT* p, HOOK_RECORD* record) {
  // The call passes only the entry, so the record and the level reach the hook through the point.
  // Both have to be set before Function runs.
  p->CurrentRecord = record;
  for (size_t i = 0; i < HookLevelCount; ++i) {
    // Turns the list index into the value the hook sees: index 0 is 16, index 2 is 8 and index 4
    // is 6.
    p->CurrentLevel = HookLevelTable[i];
    for (HOOK_ENTRY* e : Entries(p, i)) {
      e->Function(nullptr, e);
      // Status is looked at after each single hook, so a stop also skips the later hooks of the
      // same level. Without a record nothing can stop the dispatch.
      if (record != nullptr && (record->Status & HookStatusStop)) {
        record->Status &= ~HookStatusStop;
        // Both ways out reset the level and count the signal once. Counting comes last, so a hook
        // sees the count from before its own signal.
        p->CurrentLevel = 0;
        ++p->SignalCount;
        return;
      }
    }
  }
  p->CurrentLevel = 0;
  ++p->SignalCount;
}

// Finds a live block only by its start address; a pointer into the middle of a block gives null.
// The match is copied into a static, so the result outlives the loop but the next successful call
// overwrites it.
const sim::PoolBlock* BlockAt(sim::Boot& boot, const void* p) {
  static sim::PoolBlock found;
  for (const auto& b : boot.firmware().pool().Live())
    if (b.address == reinterpret_cast<uintptr_t>(p)) return &(found = b);
  return nullptr;
}

TEST(HookModule, PreinstalledRegistryIsAnEmptyListOthersFind) {
  sim::Boot boot(Preinstalled());
  sim::HookModule& m = boot.firmware().hooks();
  LIST_ENTRY* head = m.FindRegistry();
  ASSERT_NE(head, nullptr);
  void* located = nullptr;
  ASSERT_EQ(boot.firmware().system_table()->BootServices->LocateProtocol(&gHookRegistryProtocolGuid, nullptr, &located),
            EFI_SUCCESS);
  // The protocol interface is the list head itself, with no structure around it.
  EXPECT_EQ(located, head);
  // An empty list is a head linked to itself in both directions, not one with null links.
  EXPECT_EQ(head->ForwardLink, head);
  EXPECT_EQ(head->BackLink, head);
  const sim::PoolBlock* b = BlockAt(boot, head);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, sizeof(LIST_ENTRY));
  // Others may already hold the first head, so a second install is turned down.
  EXPECT_EQ(m.InstallRegistry(), EFI_ALREADY_STARTED);
}

TEST(HookModule, NoRegistryWithoutThePreinstall) {
  sim::Boot boot{sim::Board{}};
  EXPECT_EQ(boot.firmware().hooks().FindRegistry(), nullptr);
  EXPECT_EQ(boot.firmware().hooks().Attach(HookOf(kPointA, 0)), EFI_NOT_FOUND);
  ASSERT_EQ(boot.firmware().hooks().hooks().size(), 1u) << "the failed attempt is listed";
  // hooks() lists attempts and not successes, so check status or entry before using one.
  EXPECT_EQ(boot.firmware().hooks().hooks()[0].status, EFI_NOT_FOUND);
  EXPECT_EQ(boot.firmware().hooks().hooks()[0].entry, nullptr);
}

TEST(HookModule, EntriesGoToTheTailOfTheirLevelInAttachOrder) {
  sim::Boot boot(Preinstalled());
  sim::HookModule& m = boot.firmware().hooks();
  // Levels repeat and come out of order on purpose: level 0 is attached by attempts 1, 3 and 7,
  // and its list must hold exactly those three in that order.
  const unsigned levels[] = {2, 0, 4, 0, 1, 3, 2, 0};
  std::vector<size_t> index;
  for (unsigned l : levels) {
    // 99 is no index of these eight hooks, so a value Attach left unset is not mistaken for hook
    // 0.
    size_t i = 99;
    ASSERT_EQ(m.Attach(HookOf(kPointA, l), &i), EFI_SUCCESS);
    index.push_back(i);
  }
  HOOK_POINT* p = m.FindPoint(kPointA);
  ASSERT_NE(p, nullptr);
  for (size_t level = 0; level < HookLevelCount; ++level) {
    std::vector<HOOK_ENTRY*> expected;
    for (size_t k = 0; k < std::size(levels); ++k)
      if (levels[k] == level) expected.push_back(m.hooks()[index[k]].entry);
    EXPECT_EQ(Entries(p, level), expected) << "level " << level;
  }
  for (const auto& h : m.hooks()) {
    // One point serves all levels of a GUID; the level only picks the list inside it.
    EXPECT_EQ(h.point, p);
    ASSERT_NE(h.entry, nullptr);
    EXPECT_NE(h.entry->Function, nullptr);
    const sim::PoolBlock* b = BlockAt(boot, h.entry);
    ASSERT_NE(b, nullptr);
    // Written as a number and not as sizeof, so a change to the entry's layout shows up here.
    EXPECT_EQ(b->size, 96u);
  }
  EXPECT_TRUE(m.hooks()[0].created_point);
  for (size_t k = 1; k < m.hooks().size(); ++k) EXPECT_FALSE(m.hooks()[k].created_point);
}

TEST(HookModule, PointsItCreatesFollowTheLayout) {
  sim::Boot boot(Preinstalled());
  sim::HookModule& m = boot.firmware().hooks();
  ASSERT_EQ(m.Attach(HookOf(kPointB, 3)), EFI_SUCCESS);
  ASSERT_EQ(m.Attach(HookOf(kPointA, 0)), EFI_SUCCESS);
  std::vector<HOOK_POINT*> points = Points(m.FindRegistry());
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0], m.FindPoint(kPointB)) << "new points at the tail";
  EXPECT_EQ(points[1], m.FindPoint(kPointA));
  for (HOOK_POINT* p : points) {
    EXPECT_EQ(p->Signature, HookPointSignature);
    // A created point starts at 1, not 0, so its first dispatch runs with a count of 1 and leaves
    // 2.
    EXPECT_EQ(p->SignalCount, 1u);
    EXPECT_EQ(p->CurrentLevel, 0u);
    EXPECT_EQ(p->CurrentRecord, nullptr);
    // The pending links stay null, unlike the heads in Hooks, which link to themselves when empty.
    // Walking them as a list would follow a null pointer.
    for (const auto& pending : p->Pending) {
      EXPECT_EQ(pending.ForwardLink, nullptr);
      EXPECT_EQ(pending.BackLink, nullptr);
    }
    const sim::PoolBlock* b = BlockAt(boot, p);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, sizeof(HOOK_POINT));
  }
  EFI_GUID g;
  // Copied into a local EFI_GUID so that the compare depends on neither the field's type nor its
  // alignment.
  std::memcpy(&g, &points[0]->HookPointGuid, sizeof g);
  EXPECT_TRUE(GuidsEqual(&g, &kPointB));
  EXPECT_EQ(Entries(points[0], 3).size(), 1u);
  EXPECT_TRUE(Entries(points[0], 0).empty());
}

TEST(HookModule, UsesAPointThatIsThereAlready) {
  sim::Boot boot(Preinstalled());
  sim::HookModule& m = boot.firmware().hooks();
  // A point made by the registry's owner, as its first signal does.
  auto* p = static_cast<HOOK_POINT*>(std::calloc(1, sizeof(HOOK_POINT)));
  p->Signature = HookPointSignature;
  // calloc leaves null links, and adding at the tail goes through the head's BackLink, so each
  // level must first be made an empty list.
  for (auto& l : p->Hooks) l.ForwardLink = l.BackLink = &l;
  std::memcpy(&p->HookPointGuid, &kPointA, sizeof kPointA);
  // Differs from the 1 of a created point, so the check below shows that Attach did not initialize
  // this one again.
  p->SignalCount = 7;
  LIST_ENTRY* head = m.FindRegistry();
  // As the only element, the point has the head on both sides, and the head gets the point on both
  // sides.
  p->Link.ForwardLink = head;
  p->Link.BackLink = head;
  head->ForwardLink = head->BackLink = &p->Link;
  ASSERT_EQ(m.Attach(HookOf(kPointA, 1)), EFI_SUCCESS);
  EXPECT_FALSE(m.hooks()[0].created_point);
  EXPECT_EQ(m.hooks()[0].point, p);
  EXPECT_EQ(Entries(p, 1).size(), 1u);
  EXPECT_EQ(p->SignalCount, 7u);
  EXPECT_EQ(Points(head).size(), 1u);
  // Unlinking has to come before the free, because boot outlives the point and its registry would
  // keep a stale link.
  head->ForwardLink = head->BackLink = head;  // the point is the test's to free
  std::free(p);
}

TEST(HookModule, RefusedAttachesAndTheirStatuses) {
  struct Case {
    const char* what;
    // The pool refuses requests of this size. The point and the entry differ in size, so a case
    // can let one allocation through and fail the other.
    std::optional<uint64_t> fail_size;
    unsigned level;
    EFI_STATUS status;
    // The level is checked before anything is created. A failed entry comes after the point was
    // made and linked, and that point stays in the registry.
    bool point_made;
  } cases[] = {
      {"level beyond 4", std::nullopt, 5, EFI_INVALID_PARAMETER, false},
      {"no room for the hook point", sizeof(HOOK_POINT), 0, EFI_OUT_OF_RESOURCES, false},
      {"no room for the entry", sizeof(HOOK_ENTRY), 0, EFI_OUT_OF_RESOURCES, true},
  };
  for (const auto& c : cases) {
    sim::Board b = Preinstalled();
    b.pool_faults.fail_size = c.fail_size;
    // Each case needs its own boot: the fault belongs to the board, and the list of attempts must
    // start empty.
    sim::Boot boot(b);
    sim::HookModule& m = boot.firmware().hooks();
    EXPECT_EQ(m.Attach(HookOf(kPointA, c.level)), c.status) << c.what;
    EXPECT_EQ(m.FindPoint(kPointA) != nullptr, c.point_made) << c.what;
    ASSERT_EQ(m.hooks().size(), 1u);
    EXPECT_EQ(m.hooks()[0].entry, nullptr) << c.what;
    EXPECT_EQ(m.hooks()[0].status, c.status);
  }
}

TEST(HookModule, HooksRecordEveryCallAndAnswer) {
  sim::Boot boot(Preinstalled());
  sim::HookModule& m = boot.firmware().hooks();
  // Level 0: records, then answers 2; level 2: answers 1 for 0x41 only; level 4 records.
  ASSERT_EQ(m.Attach(HookOf(kPointA, 0, sim::HookAction::Record, 0, std::nullopt, "first")), EFI_SUCCESS);
  ASSERT_EQ(m.Attach(HookOf(kPointA, 0, sim::HookAction::Answer, 2)), EFI_SUCCESS);
  ASSERT_EQ(m.Attach(HookOf(kPointA, 2, sim::HookAction::Answer, 1, 0x41)), EFI_SUCCESS);
  ASSERT_EQ(m.Attach(HookOf(kPointA, 4)), EFI_SUCCESS);
  HOOK_POINT* p = m.FindPoint(kPointA);

  struct Case {
    // 0x12341 ends in the byte 0x41 yet gets no answer from the third hook, which shows that the
    // whole 32-bit value is compared.
    uint32_t value;
    uint32_t final_status;
    bool third_answers;
  } cases[] = {{0x41, 1, true}, {0x42, 2, false}, {0x12341, 2, false}};
  // The call log is never cleared, so the three cases start at calls 0, 4 and 8.
  size_t seq = 0;
  for (const auto& c : cases) {
    POST_CODE_HOOK_RECORD r{{sizeof r, 0}, c.value};
    // Taken before the dispatch, which raises it by one.
    uint64_t count = p->SignalCount;
    Dispatch(p, &r.Header);
    EXPECT_EQ(r.Header.Status, c.final_status) << std::hex << c.value;
    ASSERT_EQ(m.calls().size(), seq + 4);
    const uint32_t levels[] = {16, 16, 8, 6};
    // Each hook finds the status the one before it left. For 0x41 the statuses going in are 0, 0,
    // 2, 1 and those coming out 0, 2, 1, 1: an answer replaces the status, since combining 2 with
    // 1 would give 3.
    const uint32_t in[] = {0, 0, 2, c.final_status};
    const uint32_t out[] = {0, 2, c.final_status, c.final_status};
    for (size_t k = 0; k < 4; ++k) {
      const sim::HookCall& call = m.calls()[seq + k];
      EXPECT_EQ(call.seq, seq + k);
      EXPECT_EQ(call.hook, k);
      EXPECT_EQ(call.current_level, levels[k]) << k;
      EXPECT_EQ(call.signal_count, count) << "counted after the dispatch";
      EXPECT_EQ(call.size, sizeof r);
      EXPECT_EQ(call.status_in, in[k]) << k;
      EXPECT_EQ(call.status_out, out[k]) << k;
      ASSERT_EQ(call.payload.size(), 4u);
      uint32_t v;
      std::memcpy(&v, call.payload.data(), 4);
      EXPECT_EQ(v, c.value);
      EXPECT_FALSE(call.record_null);
      EXPECT_FALSE(call.cut);
    }
    EXPECT_EQ(m.calls()[seq + 2].answered, c.third_answers);
    EXPECT_FALSE(m.calls()[seq].answered);
    seq += 4;
  }
}

TEST(HookModule, AStopAnswerEndsTheDispatch) {
  sim::Boot boot(Preinstalled());
  sim::HookModule& m = boot.firmware().hooks();
  // 0x81 is the stop bit 0x80 together with a status of 1. It keeps both the second hook of level
  // 1 and the hook of level 3 from being called.
  ASSERT_EQ(m.Attach(HookOf(kPointA, 1, sim::HookAction::Answer, 0x81)), EFI_SUCCESS);
  ASSERT_EQ(m.Attach(HookOf(kPointA, 1)), EFI_SUCCESS);
  ASSERT_EQ(m.Attach(HookOf(kPointA, 3)), EFI_SUCCESS);
  HOOK_RECORD r{sizeof r, 0};
  Dispatch(m.FindPoint(kPointA), &r);
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].status_out, 0x81u);
  EXPECT_EQ(r.Status, 0x01u) << "the dispatcher clears the stop bit";
  // The record is only a header, so no bytes are left over for a payload.
  EXPECT_TRUE(m.calls()[0].payload.empty());
}

TEST(HookModule, RecordsThatAreMissingOrLong) {
  sim::Boot boot(Preinstalled());
  sim::HookModule& m = boot.firmware().hooks();
  ASSERT_EQ(m.Attach(HookOf(kPointA, 0, sim::HookAction::Answer, 5)), EFI_SUCCESS);
  HOOK_POINT* p = m.FindPoint(kPointA);
  // The hook is still called and logged, but it has no status field to answer in.
  Dispatch(p, nullptr);
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_TRUE(m.calls()[0].record_null);
  EXPECT_FALSE(m.calls()[0].answered);

  std::vector<uint8_t> big(sim::kMaxHookRecordBytes + 100, 0xA5);
  auto* r = reinterpret_cast<HOOK_RECORD*>(big.data());
  r->Size = static_cast<UINT32>(big.size());
  r->Status = 0;
  Dispatch(p, r);
  ASSERT_EQ(m.calls().size(), 2u);
  EXPECT_TRUE(m.calls()[1].cut);
  // The limit counts the header as well, so the payload kept is that much shorter.
  EXPECT_EQ(m.calls()[1].payload.size(), sim::kMaxHookRecordBytes - sizeof(HOOK_RECORD));
  EXPECT_EQ(m.calls()[1].payload.back(), 0xA5);
  // Only the logged copy is cut; the record itself is still answered.
  EXPECT_EQ(r->Status, 5u);
}

// A hook reads no more of a record than its Size: a record too short for its
// Status (here only the 4 bytes of Size exist) is neither read past nor
// answered; the call shows the size.
TEST(HookModule, AShortRecordIsReadOnlyAsFarAsItsSize) {
  sim::Boot boot(Preinstalled());
  sim::HookModule& m = boot.firmware().hooks();
  ASSERT_EQ(m.Attach(HookOf(kPointA, 0, sim::HookAction::Answer, 5)), EFI_SUCCESS);
  HOOK_POINT* p = m.FindPoint(kPointA);
  // Size 7 ends one byte short of the 8-byte header, so Status is there only in part and must be
  // left alone just as with 0 or 4.
  for (const uint32_t size : {0u, 4u, 7u}) {
    // At least 4 bytes are needed to store the size itself, even when that size is 0.
    std::vector<uint8_t> bytes(std::max<size_t>(size, 4), 0xEE);  // exactly the record
    std::memcpy(bytes.data(), &size, 4);
    const std::vector<uint8_t> before = bytes;
    // The hook is called directly because Dispatch reads Status after each call, which would run
    // past the end of these short buffers.
    p->CurrentRecord = reinterpret_cast<HOOK_RECORD*>(bytes.data());
    HOOK_ENTRY* e = m.hooks()[0].entry;
    e->Function(nullptr, e);
    ASSERT_FALSE(m.calls().empty());
    const sim::HookCall& call = m.calls().back();
    EXPECT_EQ(call.size, size);
    EXPECT_TRUE(call.short_record) << size;
    EXPECT_FALSE(call.answered) << size;
    EXPECT_TRUE(call.payload.empty()) << size;
    EXPECT_EQ(bytes, before) << "nothing written, size " << size;
  }
  // The buffers are gone once the loop ends, so the point must not keep the address of the last
  // one.
  p->CurrentRecord = nullptr;
}

TEST(HookModule, AForeignEntryIsAViolation) {
  sim::Boot boot(Preinstalled());
  sim::HookModule& m = boot.firmware().hooks();
  ASSERT_EQ(m.Attach(HookOf(kPointA, 0)), EFI_SUCCESS);
  // The module's real function is called with an entry the module never made.
  HOOK_ENTRY foreign{};
  EXPECT_EQ(m.hooks()[0].entry->Function(nullptr, &foreign), EFI_INVALID_PARAMETER);
  // The entry is checked before anything is logged, so the call leaves a violation and no call
  // record.
  EXPECT_TRUE(m.calls().empty());
  ASSERT_EQ(boot.firmware().violations().size(), 1u);
  EXPECT_NE(boot.firmware().violations()[0].find("not its own"), std::string::npos);
}

TEST(HookModule, InsideSmmItUsesTheSmmDatabaseAndPool) {
  sim::Boot boot(Preinstalled(sim::SmmMode::Inside));
  sim::HookModule& m = boot.firmware().hooks();
  LIST_ENTRY* head = m.FindRegistry();
  ASSERT_NE(head, nullptr);
  void* iface = nullptr;
  // The two protocol databases are separate: inside SMM the registry must be missing from the
  // ordinary one, not present in both.
  EXPECT_EQ(boot.firmware().handles().Locate(&gHookRegistryProtocolGuid, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(boot.firmware().smm_handles().Locate(&gHookRegistryProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, head);
  ASSERT_EQ(m.Attach(HookOf(kPointA, 0)), EFI_SUCCESS);
  for (const void* p : {static_cast<const void*>(head), static_cast<const void*>(m.FindPoint(kPointA)),
                        static_cast<const void*>(m.hooks()[0].entry)}) {
    const sim::PoolBlock* b = BlockAt(boot, p);
    ASSERT_NE(b, nullptr);
    // The head, the point and the entry must all come from the SMM pool; one taken from the
    // ordinary pool fails here.
    EXPECT_EQ(b->pool, "smm");
  }
}

TEST(HookModule, BoardHooksOfAPreinstalledRegistryAreThereAtLoad) {
  sim::Board b = Preinstalled();
  b.hooks = {HookOf(gPostCodeHookPointGuid, 0, sim::HookAction::Answer, 1), HookOf(kPointA, 4)};
  sim::Boot boot(b);
  sim::HookModule& m = boot.firmware().hooks();
  EXPECT_TRUE(boot.firmware().board_hooks_attached());
  // No test code calls Attach here: making the Boot alone attaches the board's hooks, and
  // attached_during records that.
  ASSERT_EQ(m.hooks().size(), 2u);
  for (const auto& h : m.hooks()) {
    EXPECT_EQ(h.status, EFI_SUCCESS);
    EXPECT_EQ(h.attached_during, "load");
  }
  EXPECT_NE(m.FindPoint(gPostCodeHookPointGuid), nullptr);
  EXPECT_EQ(Entries(m.FindPoint(kPointA), 4).size(), 1u);
}

}  // namespace
