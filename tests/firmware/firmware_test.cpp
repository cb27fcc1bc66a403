// The simulated firmware, called through its tables the way a driver calls
// real firmware: the handle database, protocol notification, events and TPL
// ordering, pool accounting and faults, the configuration database,
// configuration tables, firmware volumes, device paths, GCD and SMM.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/Protocols.h"
#include "sim/Boot.h"
#include "sim/modules/FlashMap.h"

using namespace sim;

namespace {

constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
// Differs from kGuidA in the last byte only, so a lookup that compared less than the whole GUID
// would confuse the two.
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
// The token space for the configuration database tests. The published flash map's address is read
// from this space too.
constexpr EFI_GUID kSpace = {0xC51F1883, 0xDF00, 0x4F6A, {0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF}};

// Boots a simulated board and keeps shortcuts to its tables. The order of the members matters:
// boot must be constructed before st, and st before bs, because each initialiser reads the one
// before.
struct Fixture {
  explicit Fixture(Board b = Board()) : boot(b), st(boot.firmware().system_table()), bs(st->BootServices) {}
  Boot boot;
  EFI_SYSTEM_TABLE* st;
  EFI_BOOT_SERVICES* bs;
};

// Notification log shared by the notify functions below.
std::vector<std::string>* g_log = nullptr;

// The context handed to LogNotify. It must outlive its event. Where close_self is true, self must
// hold the event before the first signal, so those tests pass &ctx.self as CreateEvent's output.
struct NotifyContext {
  const char* name;
  EFI_BOOT_SERVICES* bs;
  EFI_EVENT self;
  bool close_self;
};

VOID EFIAPI LogNotify(EFI_EVENT, VOID* context) {
  auto* c = static_cast<NotifyContext*>(context);
  // g_log must point to a live vector whenever a notification can run. Tests that use it set it
  // before creating events and clear it at the end.
  g_log->push_back(c->name);
  if (c->close_self) c->bs->CloseEvent(c->self);
}

}  // namespace

TEST(HandleDatabase, InstallLocateAndUninstall) {
  Fixture f;
  int a1 = 1, a2 = 2, b1 = 3;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(f.bs->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  ASSERT_NE(h1, nullptr);
  // A second instance of the same protocol on one handle is refused.
  EXPECT_EQ(f.bs->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &a2), EFI_INVALID_PARAMETER);
  // A null handle on input asks for a new handle, while the non-null h1 on the next line gains a
  // second protocol.
  ASSERT_EQ(f.bs->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  ASSERT_EQ(f.bs->InstallProtocolInterface(&h1, &kGuidB, EFI_NATIVE_INTERFACE, &b1), EFI_SUCCESS);
  EXPECT_NE(h1, h2);

  void* got = nullptr;
  EXPECT_EQ(f.bs->LocateProtocol(&kGuidA, nullptr, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &a1) << "first in installation order";
  // A real handle that lacks the protocol gives EFI_UNSUPPORTED. The next line passes a pointer
  // that is no handle at all and gets EFI_INVALID_PARAMETER.
  EXPECT_EQ(f.bs->HandleProtocol(h2, &kGuidB, &got), EFI_UNSUPPORTED);
  EXPECT_EQ(f.bs->HandleProtocol(reinterpret_cast<EFI_HANDLE>(&a1), &kGuidA, &got), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(f.bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &handles), EFI_SUCCESS);
  // Fatal on a mismatch, because the next lines index two elements of the buffer.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  EXPECT_TRUE(f.boot.firmware().pool().Owns(handles)) << "the handle buffer is pool the caller frees";
  EXPECT_EQ(f.bs->FreePool(handles), EFI_SUCCESS);

  // a2 is installed, but on h2. The handle, the GUID and the interface must agree for a removal to
  // succeed.
  EXPECT_EQ(f.bs->UninstallProtocolInterface(h1, &kGuidA, &a2), EFI_NOT_FOUND) << "interface must match";
  EXPECT_EQ(f.bs->UninstallProtocolInterface(h1, &kGuidA, &a1), EFI_SUCCESS);
  EXPECT_EQ(f.bs->LocateProtocol(&kGuidA, nullptr, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &a2);
  // This was the last protocol on h1, so the handle ceases to exist and h1 must not be used as one
  // afterwards.
  EXPECT_EQ(f.bs->UninstallProtocolInterface(h1, &kGuidB, &b1), EFI_SUCCESS);
  EXPECT_FALSE(f.boot.firmware().handles().IsHandle(h1)) << "a handle without protocols goes away";
  EXPECT_EQ(f.bs->LocateHandleBuffer(ByProtocol, &kGuidB, nullptr, &count, &handles), EFI_NOT_FOUND);
}

TEST(HandleDatabase, ProtocolNotifySeesEachLaterInstallation) {
  Fixture f;
  std::vector<std::string> log;
  g_log = &log;
  NotifyContext ctx{"notify", f.bs, nullptr, false};
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(f.bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &ctx, &ev), EFI_SUCCESS);
  int early = 0, x = 1, y = 2;
  EFI_HANDLE h = nullptr;
  // Installed before RegisterProtocolNotify, so neither the notification nor a search with reg may
  // report it.
  f.bs->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &early);
  void* reg = nullptr;
  // reg is the key for later searches: passed to LocateProtocol, it limits the search to
  // installations made since the registration and remembers how far the caller has got.
  ASSERT_EQ(f.bs->RegisterProtocolNotify(&kGuidA, ev, &reg), EFI_SUCCESS);
  void* got = nullptr;
  EXPECT_EQ(f.bs->LocateProtocol(&kGuidA, reg, &got), EFI_NOT_FOUND) << "earlier installations are not reported";
  EFI_HANDLE hx = nullptr, hy = nullptr;
  f.bs->InstallProtocolInterface(&hx, &kGuidA, EFI_NATIVE_INTERFACE, &x);
  f.bs->InstallProtocolInterface(&hy, &kGuidA, EFI_NATIVE_INTERFACE, &y);
  // The test runs at TPL_APPLICATION, so each notification has already run by the time the
  // installation returns.
  EXPECT_EQ(log.size(), 2u);
  // Each successful search with reg uses up one installation, oldest first: x, then y, then
  // EFI_NOT_FOUND. A search with a null registration would keep returning the first instance.
  EXPECT_EQ(f.bs->LocateProtocol(&kGuidA, reg, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &x);
  EXPECT_EQ(f.bs->LocateProtocol(&kGuidA, reg, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &y);
  EXPECT_EQ(f.bs->LocateProtocol(&kGuidA, reg, &got), EFI_NOT_FOUND);
  // Closing the event ends the registration.
  EXPECT_EQ(f.bs->CloseEvent(ev), EFI_SUCCESS);
  EFI_HANDLE hz = nullptr;
  f.bs->InstallProtocolInterface(&hz, &kGuidA, EFI_NATIVE_INTERFACE, &early);
  EXPECT_EQ(log.size(), 2u);
  // log is a local vector, and the global would otherwise point to it after the test returns.
  g_log = nullptr;
}

TEST(Events, NotificationsRunByTplThenSignalOrder) {
  Fixture f;
  std::vector<std::string> log;
  g_log = &log;
  NotifyContext c1{"callback-1", f.bs, nullptr, false}, c2{"notify", f.bs, nullptr, false},
      c3{"callback-2", f.bs, nullptr, false};
  EFI_EVENT e1, e2, e3;
  ASSERT_EQ(f.bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &c1, &e1), EFI_SUCCESS);
  ASSERT_EQ(f.bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, &c2, &e2), EFI_SUCCESS);
  ASSERT_EQ(f.bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &c3, &e3), EFI_SUCCESS);
  // Raising to the highest level holds back all three notifications, so their order can be judged
  // once they are released together.
  EFI_TPL old = f.bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, (EFI_TPL)TPL_APPLICATION);
  f.bs->SignalEvent(e1);
  f.bs->SignalEvent(e2);
  f.bs->SignalEvent(e3);
  EXPECT_TRUE(log.empty()) << "nothing runs while the TPL is high";
  // Lowering the TPL runs what is pending. TPL_NOTIFY is above TPL_CALLBACK, so e2 goes first
  // although it was signalled second. e1 and e3 share a level and keep their signal order.
  f.bs->RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"notify", "callback-1", "callback-2"}));
  // At TPL_APPLICATION a signal runs the notification at once, and again on a second signal.
  log.clear();
  // Nothing holds the notification back here, so it finishes inside SignalEvent. The second signal
  // therefore finds the event no longer pending and adds a second entry.
  f.bs->SignalEvent(e1);
  f.bs->SignalEvent(e1);
  EXPECT_EQ(log, (std::vector<std::string>{"callback-1", "callback-1"}));
  g_log = nullptr;
}

TEST(Events, CreateRejectsBadArguments) {
  Fixture f;
  NotifyContext c{"x", f.bs, nullptr, false};
  EFI_EVENT e;
  // Each row breaks one rule for CreateEventEx and is valid otherwise, so a refusal can be put
  // down to that rule.
  struct Case {
    uint32_t type;
    EFI_TPL tpl;
    bool with_fn;
    const EFI_GUID* group;
  } cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr},                      // notify TPL too low
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, nullptr},                       // notify TPL too high
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr},                        // no function
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr},      // both kinds
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, &kGuidA},               // type and group
      {0x00000001, TPL_CALLBACK, true, nullptr},                                // unknown type bit
  };
  for (const auto& k : cases) {
    // e may stay uninitialised because every call in the loop is expected to fail, and its value
    // is not read.
    EXPECT_EQ(f.bs->CreateEventEx(k.type, k.tpl, k.with_fn ? LogNotify : nullptr, &c, k.group, &e),
              EFI_INVALID_PARAMETER)
        << "type " << std::hex << k.type << " tpl " << std::dec << k.tpl;
  }
  // The address of a context is not an event, and SignalEvent must report that instead of using it
  // as one.
  EXPECT_EQ(f.bs->SignalEvent(reinterpret_cast<EFI_EVENT>(&c)), EFI_INVALID_PARAMETER);
}

TEST(Events, GroupsAndClosingFromInsideTheNotifyFunction) {
  Fixture f;
  std::vector<std::string> log;
  g_log = &log;
  // by_type closes itself from its notify function. The other two stay open, which lets the checks
  // below tell a closed event from one that has merely been signalled.
  NotifyContext by_type{"by-type", f.bs, nullptr, true}, by_group{"by-group", f.bs, nullptr, false},
      other{"ready", f.bs, nullptr, false};
  // There are two ways to be told of the end of boot services: by event type, as here, or by
  // joining the event group, as by_group does. Both must fire on the same call.
  ASSERT_EQ(f.bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, LogNotify, &by_type, &by_type.self),
            EFI_SUCCESS);
  ASSERT_EQ(f.bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, &by_group, &gEfiEventExitBootServicesGuid,
                                &by_group.self),
            EFI_SUCCESS);
  ASSERT_EQ(f.bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &other, &gEfiEventReadyToBootGuid,
                                &other.self),
            EFI_SUCCESS);
  EXPECT_EQ(f.boot.ExitBootServices(), EFI_SUCCESS);
  // by_type and by_group share a TPL and run in the order they were created. "ready" is missing
  // because leaving boot services does not signal the ready-to-boot group.
  EXPECT_EQ(log, (std::vector<std::string>{"by-type", "by-group"}));
  EXPECT_FALSE(f.boot.firmware().events().IsEvent(by_type.self)) << "closed from its own notify function";
  EXPECT_TRUE(f.boot.firmware().events().IsEvent(by_group.self));
  EXPECT_EQ(f.boot.ExitBootServices(), EFI_INVALID_PARAMETER) << "boot services end once";
  // Boot services after the end are recorded as what they are.
  void* p = nullptr;
  // The status is not checked: what matters is that the call leaves a violation naming the
  // service.
  f.bs->AllocatePool(EfiBootServicesData, 8, &p);
  // Counted before the FreePool below, which is itself a boot service called after the end. Being
  // fatal, it also protects the [0] on the next line.
  ASSERT_EQ(f.boot.firmware().violations().size(), 1u);
  EXPECT_NE(f.boot.firmware().violations()[0].find("AllocatePool"), std::string::npos);
  f.bs->FreePool(p);
  g_log = nullptr;
}

TEST(Pool, FaultsAccountingAndLeaks) {
  Board b;
  // Two separate faults: one by the count of allocations, so the second fails whatever its size,
  // and one by size, so a request for 77 bytes fails whenever it comes.
  b.pool_faults.fail_nth = 2;
  b.pool_faults.fail_size = 77;
  Fixture f(b);
  void *p1 = nullptr, *p2 = nullptr, *p3 = nullptr, *p4 = nullptr;
  EXPECT_EQ(f.bs->AllocatePool(EfiBootServicesData, 16, &p1), EFI_SUCCESS);
  EXPECT_EQ(f.bs->AllocatePool(EfiBootServicesData, 16, &p2), EFI_OUT_OF_RESOURCES) << "the second allocation";
  EXPECT_EQ(p2, nullptr);
  EXPECT_EQ(f.bs->AllocatePool(EfiBootServicesData, 77, &p3), EFI_OUT_OF_RESOURCES) << "the size that fails";
  EXPECT_EQ(f.bs->AllocatePool(EfiBootServicesData, 0, &p4), EFI_SUCCESS) << "zero bytes is a real block";
  EXPECT_NE(p4, nullptr);
  // Refused because of the memory type, not by an injected fault, so it does not add to the
  // failures counted at the end.
  EXPECT_EQ(f.bs->AllocatePool(EfiConventionalMemory, 8, &p3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(static_cast<uint8_t*>(p1)[0], 0xAF) << "fresh pool is not zeroed";
  // Blocks allocated from here on are recorded under this step's name, which the leak report gives
  // as their owner.
  f.boot.BeginStep("step-x");
  void* p5 = nullptr;
  f.bs->AllocatePool(EfiRuntimeServicesData, 5, &p5);
  EXPECT_EQ(f.bs->FreePool(p1), EFI_SUCCESS);
  EXPECT_EQ(f.bs->FreePool(p4), EFI_SUCCESS);
  // Finish returns the blocks still allocated. p1 and p4 were freed and the requests for p2 and p3
  // failed, which leaves the 5 bytes of p5.
  auto live = f.boot.Finish();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].size, 5u);
  EXPECT_EQ(live[0].owner, "step-x");
  EXPECT_EQ(live[0].type, EfiRuntimeServicesData);
  // The second allocation and the 77-byte one.
  EXPECT_EQ(f.boot.firmware().pool().failures(), 2u);
}

TEST(Pool, FailDuringOneStepOnly) {
  Board b;
  // The fault is tied to a step name and holds only while that step is current. The same 8-byte
  // request succeeds before it, fails during it and succeeds again after the next BeginStep.
  b.pool_faults.fail_during = "GetBoardTable";
  Fixture f(b);
  void* p = nullptr;
  EXPECT_EQ(f.bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  f.bs->FreePool(p);
  f.boot.BeginStep("GetBoardTable");
  EXPECT_EQ(f.bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_OUT_OF_RESOURCES);
  f.boot.BeginStep("next");
  EXPECT_EQ(f.bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  f.bs->FreePool(p);
}

TEST(PoolDeathTest, BadFreesStopTheRun) {
  Fixture f;
  void* p = nullptr;
  f.bs->AllocatePool(EfiBootServicesData, 8, &p);
  f.bs->FreePool(p);
  // The statement runs in a child process, which must exit with code 3 and print the message. The
  // test itself goes on, so a second bad free can be tried below.
  EXPECT_EXIT(f.bs->FreePool(p), ::testing::ExitedWithCode(3), "freed twice");
  int local = 0;
  EXPECT_EXIT(f.bs->FreePool(&local), ::testing::ExitedWithCode(3), "never gave out");
}

TEST(ConfigurationDatabase, TypedValuesTokenOrderAndSets) {
  Board b;
  // The tokens of kSpace are listed as 0x30, 0x10, 0x20. Since that is not ascending, the walk
  // further down can tell the board's order from a sorted one.
  b.pcds.push_back({kSpace, 0x30, PcdType::U8, {0x12}, 0});
  // The value is given as little-endian bytes, so 78 56 34 12 reads back as 0x12345678.
  b.pcds.push_back({kSpace, 0x10, PcdType::U32, {0x78, 0x56, 0x34, 0x12}, 0});
  // Three bytes of value with 8 reserved: GetSize reports the 3, while the 8 limits what SetPtr
  // accepts.
  b.pcds.push_back({kSpace, 0x20, PcdType::Ptr, {1, 2, 3}, 8});
  b.pcds.push_back({kGuidA, 0x99, PcdType::Bool, {1}, 0});
  Fixture f(b);
  void* iface = nullptr;
  ASSERT_EQ(f.bs->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  auto* pcd = static_cast<EFI_PCD_PROTOCOL*>(iface);
  EXPECT_EQ(pcd->Get8(&kSpace, 0x30), 0x12);
  EXPECT_EQ(pcd->Get32(&kSpace, 0x10), 0x12345678u);
  EXPECT_EQ(pcd->GetSize(&kSpace, 0x20), 3u);
  EXPECT_EQ(pcd->GetBool(&kGuidA, 0x99), TRUE);
  EXPECT_EQ(pcd->Get64(&kSpace, 0x77), 0xAFAFAFAFAFAFAFAFull) << "unknown token: junk, as firmware gives";

  // GetNextToken walks the space in the board's order and ends with 0.
  std::vector<UINTN> order;
  // The token is both input and output. 0 asks for the first one, and each call replaces t with
  // its successor.
  UINTN t = 0;
  do {
    ASSERT_EQ(pcd->GetNextToken(&kSpace, &t), EFI_SUCCESS);
    // The closing 0 marks the end of the space and is not a token, so it stays out of the list.
    if (t) order.push_back(t);
  } while (t != 0);
  // Token 0x99 does not appear because it belongs to another space.
  EXPECT_EQ(order, (std::vector<UINTN>{0x30, 0x10, 0x20}));
  // Starting from a token the space lacks is an error, unlike reaching the end, which succeeds and
  // gives 0.
  t = 0x55;
  EXPECT_EQ(pcd->GetNextToken(&kSpace, &t), EFI_NOT_FOUND);

  // Pointer sets up to the reserved size; beyond it the size that fits comes back.
  uint8_t data[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  UINTN size = 9;
  // 9 bytes do not fit into the 8 reserved. The call changes size to 8, so it has to be set again
  // before the next attempt.
  EXPECT_EQ(pcd->SetPtr(&kSpace, 0x20, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 8u);
  size = 5;
  EXPECT_EQ(pcd->SetPtr(&kSpace, 0x20, &size, data), EFI_SUCCESS);
  // A successful SetPtr also changes the current size, here from 3 to 5, still within the 8
  // reserved.
  EXPECT_EQ(pcd->GetSize(&kSpace, 0x20), 5u);
  EXPECT_EQ(std::memcmp(pcd->GetPtr(&kSpace, 0x20), data, 5), 0);
  EXPECT_EQ(pcd->Set32(&kSpace, 0x10, 0xCAFEF00D), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(&kSpace, 0x10), 0xCAFEF00Du);
  // Token 0x10 was declared U32, and a set must use the service of the token's own width. An
  // unknown token gives EFI_NOT_FOUND instead, as the next line shows.
  EXPECT_EQ(pcd->Set8(&kSpace, 0x10, 1), EFI_INVALID_PARAMETER) << "wrong type";
  EXPECT_EQ(pcd->Set8(&kSpace, 0x1234, 1), EFI_NOT_FOUND);
  // Refused sets are recorded too: two SetPtr, one Set32 and two Set8 calls make 5, of which only
  // two succeeded.
  EXPECT_EQ(f.boot.firmware().pcd().sets().size(), 5u);
}

// A read of a token the board does not define: junk and a violation naming
// the service, the token, its space and the step; lenient boards get 0, NULL
// or size 0. Either way the read is listed.
TEST(ConfigurationDatabase, UndefinedTokensAnswerJunkAndAreReported) {
  // One row for each service that returns a number. The functions widen their result to 64 bits so
  // that a single loop can compare them. The lambdas capture nothing, which lets them convert to
  // plain function pointers.
  struct Read {
    const char* service;
    uint64_t junk;
    uint64_t (*get)(EFI_PCD_PROTOCOL*, const EFI_GUID*, UINTN);
  };
  const Read reads[] = {
      {"Pcd.Get8", 0xAF, [](EFI_PCD_PROTOCOL* p, const EFI_GUID* g, UINTN t) -> uint64_t { return p->Get8(g, t); }},
      {"Pcd.Get16", 0xAFAF, [](EFI_PCD_PROTOCOL* p, const EFI_GUID* g, UINTN t) -> uint64_t { return p->Get16(g, t); }},
      {"Pcd.Get32", 0xAFAFAFAF,
       [](EFI_PCD_PROTOCOL* p, const EFI_GUID* g, UINTN t) -> uint64_t { return p->Get32(g, t); }},
      {"Pcd.Get64", 0xAFAFAFAFAFAFAFAFull,
       [](EFI_PCD_PROTOCOL* p, const EFI_GUID* g, UINTN t) -> uint64_t { return p->Get64(g, t); }},
      {"Pcd.GetBool", 0xAF, [](EFI_PCD_PROTOCOL* p, const EFI_GUID* g, UINTN t) -> uint64_t { return p->GetBool(g, t); }},
      {"Pcd.GetSize", 0xAF, [](EFI_PCD_PROTOCOL* p, const EFI_GUID* g, UINTN t) -> uint64_t { return p->GetSize(g, t); }},
  };
  for (const bool lenient : {false, true}) {
    Board b;
    b.pcds.push_back({kSpace, 0x30, PcdType::U8, {0x12}, 0});
    if (lenient) b.undefined_pcd = sim::UndefinedPcd::Lenient;
    Fixture f(b);
    void* iface = nullptr;
    ASSERT_EQ(f.bs->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &iface), EFI_SUCCESS);
    auto* pcd = static_cast<EFI_PCD_PROTOCOL*>(iface);
    // The step's name must turn up both in the violation text and in the list of undefined reads.
    f.boot.BeginStep("step 4 (ShowBootLogo)");
    for (const Read& r : reads) {
      // A copy of the count, taken before the read, so the check below can tell that this one read
      // added exactly one violation, or none on a lenient board.
      const size_t before = f.boot.firmware().violations().size();
      EXPECT_EQ(r.get(pcd, &kSpace, 0x31), lenient ? 0 : r.junk) << r.service << " lenient=" << lenient;
      const auto& v = f.boot.firmware().violations();
      // Fatal, because v.back() below needs a violation to exist.
      ASSERT_EQ(v.size(), before + (lenient ? 0 : 1)) << r.service;
      if (!lenient) {
        EXPECT_NE(v.back().find(std::string(r.service) + " of token 0x31 in space " + FormatGuid(kSpace)),
                  std::string::npos) << v.back();
        EXPECT_NE(v.back().find("during step 4 (ShowBootLogo)"), std::string::npos) << v.back();
      }
    }
    void* p = pcd->GetPtr(&kSpace, 0x31);
    if (lenient) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr) << "a pointer to junk, not NULL";
      // kJunkByte serves as the length here, so the memory behind the pointer must hold at least
      // that many bytes, each of them 0xAF.
      for (size_t i = 0; i < sim::PcdDatabase::kJunkByte; ++i) EXPECT_EQ(static_cast<uint8_t*>(p)[i], 0xAF);
    }
    EXPECT_EQ(pcd->Get8(&kSpace, 0x30), 0x12) << "a defined token is not affected";
    UINTN t = 0x31;
    // This service can return a status, so it neither adds a violation nor appears among the
    // undefined reads. The counts below would be off by one if it did.
    EXPECT_EQ(pcd->GetNextToken(&kSpace, &t), EFI_NOT_FOUND) << "only GetNextToken reports the token missing";
    const auto& listed = f.boot.firmware().pcd().undefined_reads();
    // The six reads of the table plus GetPtr make 7. Get8 of the defined token 0x30 is not among
    // them.
    ASSERT_EQ(listed.size(), std::size(reads) + 1) << "every read is listed";
    EXPECT_EQ(listed.back().service, "Pcd.GetPtr");
    EXPECT_EQ(listed.back().token, 0x31u);
    EXPECT_EQ(listed.back().during, "step 4 (ShowBootLogo)");
    // Lenient boards still list the reads but record no violation. Strict ones record one for each
    // listed read.
    EXPECT_EQ(f.boot.firmware().violations().size(), lenient ? 0u : std::size(reads) + 1);
  }
}

TEST(ConfigurationTables, InstallReplaceRemove) {
  Fixture f;
  // A new table is added at the end, so the old count is also the index at which kGuidA's entry
  // appears.
  UINTN base = f.st->NumberOfTableEntries;  // HOB list and DXE services of the default board
  int t1 = 0, t2 = 0;
  ASSERT_EQ(f.bs->InstallConfigurationTable(&kGuidA, &t1), EFI_SUCCESS);
  ASSERT_EQ(f.st->NumberOfTableEntries, base + 1);
  EXPECT_EQ(f.bs->InstallConfigurationTable(&kGuidA, &t2), EFI_SUCCESS);
  EXPECT_EQ(f.st->NumberOfTableEntries, base + 1) << "same GUID replaces";
  EXPECT_EQ(f.st->ConfigurationTable[base].VendorTable, &t2);
  // The header CRC covers the table with the CRC field zero.
  EFI_SYSTEM_TABLE copy = *f.st;
  // The CRC is worked out on a copy, since clearing the field in the live table would destroy the
  // value to compare with.
  copy.Hdr.CRC32 = 0;
  UINT32 crc = 0;
  f.bs->CalculateCrc32(&copy, sizeof copy, &crc);
  EXPECT_EQ(crc, f.st->Hdr.CRC32);
  // UEFI's CRC-32 is the IEEE 802.3 one: its check value.
  f.bs->CalculateCrc32(const_cast<char*>("123456789"), 9, &crc);
  EXPECT_EQ(crc, 0xCBF43926u);
  // A null table means removal. The count returns to base, and a second removal finds nothing to
  // remove.
  EXPECT_EQ(f.bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);
  EXPECT_EQ(f.st->NumberOfTableEntries, base);
  EXPECT_EQ(f.bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
}

TEST(HobList, HandOffCarriesTheBootMode) {
  Board b;
  b.boot_mode = BOOT_IN_RECOVERY_MODE;
  b.hobs.push_back({kGuidB, {1, 2, 3}});
  Fixture f(b);
  void* list = nullptr;
  // The list is looked up by GUID among the configuration tables, as a driver would do it, without
  // relying on its position.
  for (UINTN i = 0; i < f.st->NumberOfTableEntries; ++i)
    if (GuidsEqual(&f.st->ConfigurationTable[i].VendorGuid, &gEfiHobListGuid))
      list = f.st->ConfigurationTable[i].VendorTable;
  ASSERT_NE(list, nullptr);
  auto* handoff = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  EXPECT_EQ(handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(handoff->BootMode, (EFI_BOOT_MODE)BOOT_IN_RECOVERY_MODE);
  // HOBs lie one after another, so adding a HOB's length to its address gives the next. The
  // hand-off HOB comes first, then the board's GUID HOB, then the end marker.
  auto* next = reinterpret_cast<EFI_HOB_GUID_TYPE*>(static_cast<uint8_t*>(list) + handoff->Header.HobLength);
  EXPECT_EQ(next->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(next->Header.HobLength, 32);  // 24 + 3, rounded up to 8
  EXPECT_TRUE(GuidsEqual(&next->Name, &kGuidB));
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<uint8_t*>(next) + next->Header.HobLength);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The hand-off HOB records the address of the end marker itself, so walking the list and
  // following this field must lead to the same place.
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<uint64_t>(end));
}

TEST(FirmwareVolumes, ReadSectionByTypeAndInstance) {
  Board b;
  FvFile file;
  file.name = kGuidA;
  // A PE32 section sits between the two RAW ones. The instance number counts sections of the
  // requested type only, so RAW instance 1 is {3, 4, 5}.
  file.sections = {{EFI_SECTION_RAW, {1, 2}}, {EFI_SECTION_PE32, {7}}, {EFI_SECTION_RAW, {3, 4, 5}}};
  // The first volume is empty and the file is in the second, so the reads below must go through
  // handles[1].
  b.volumes.push_back({"main", {}});
  b.volumes.push_back({"other", {file}});
  Fixture f(b);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(f.bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EFI_LOADED_IMAGE_PROTOCOL* li = f.boot.firmware().loaded_image();
  EXPECT_EQ(li->DeviceHandle, handles[0]) << "the image lives in the first volume";
  void* iface = nullptr;
  // The interface is fetched before the handle buffer is freed, because handles[1] is read from
  // that buffer.
  f.bs->HandleProtocol(handles[1], &gEfiFirmwareVolume2ProtocolGuid, &iface);
  f.bs->FreePool(handles);
  auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(iface);
  struct Case {
    EFI_SECTION_TYPE type;
    UINTN instance;
    EFI_STATUS status;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {EFI_SECTION_RAW, 0, EFI_SUCCESS, {1, 2}},
      {EFI_SECTION_RAW, 1, EFI_SUCCESS, {3, 4, 5}},
      {EFI_SECTION_RAW, 2, EFI_NOT_FOUND, {}},
      {EFI_SECTION_PE32, 0, EFI_SUCCESS, {7}},
      {EFI_SECTION_TE, 0, EFI_NOT_FOUND, {}},
  };
  for (const auto& c : cases) {
    // A null buffer asks ReadSection to allocate one from pool, which the caller then frees. On
    // failure the pointer must still be null, so there is nothing to free.
    void* buf = nullptr;
    UINTN size = 0;
    UINT32 auth = 0;
    EXPECT_EQ(fv->ReadSection(fv, &kGuidA, c.type, c.instance, &buf, &size, &auth), c.status);
    if (c.status == EFI_SUCCESS) {
      ASSERT_EQ(size, c.bytes.size());
      EXPECT_EQ(std::memcmp(buf, c.bytes.data(), size), 0);
      EXPECT_EQ(f.bs->FreePool(buf), EFI_SUCCESS);
    } else {
      EXPECT_EQ(buf, nullptr);
    }
  }
  void* buf = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  // Here the file itself is missing from the volume. The status is the same as for a missing
  // section in a file that exists.
  EXPECT_EQ(fv->ReadSection(fv, &kGuidB, EFI_SECTION_RAW, 0, &buf, &size, &auth), EFI_NOT_FOUND);
  // An empty result shows that the handle buffer and the section buffers were all freed, and that
  // the failed reads left no allocation behind.
  EXPECT_TRUE(f.boot.Finish().empty());
}

TEST(DevicePaths, LocateDevicePathTakesTheLongestMatch) {
  Fixture f;
  // Two handles with paths PCI(0,2) and PCI(0,2)/PCI(0,0)/end.
  auto node = [](uint8_t dev) { return std::vector<uint8_t>{HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, dev}; };
  // The end node is a bare 4-byte header, while a PCI node takes 6 bytes. The offsets further down
  // follow from these two sizes.
  std::vector<uint8_t> end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  std::vector<uint8_t> short_path = node(2);
  short_path.insert(short_path.end(), end.begin(), end.end());
  std::vector<uint8_t> long_path = node(2);
  auto n0 = node(0);
  long_path.insert(long_path.end(), n0.begin(), n0.end());
  long_path.insert(long_path.end(), end.begin(), end.end());
  int a = 0, b = 0;
  EFI_HANDLE hs = nullptr, hl = nullptr;
  // The installed interface is the vector's own storage, so short_path and long_path must not be
  // resized or destroyed while the handles are in use.
  f.bs->InstallProtocolInterface(&hs, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, short_path.data());
  // LocateDevicePath considers only handles that carry the requested protocol besides a device
  // path, so both handles get kGuidA.
  f.bs->InstallProtocolInterface(&hs, &kGuidA, EFI_NATIVE_INTERFACE, &a);
  f.bs->InstallProtocolInterface(&hl, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, long_path.data());
  f.bs->InstallProtocolInterface(&hl, &kGuidA, EFI_NATIVE_INTERFACE, &b);
  // Query PCI(0,2)/PCI(0,0)/PCI(0,5)/end: the longer path matches, the rest remains.
  std::vector<uint8_t> query = long_path;
  // Drops the 4-byte end node of the copy, so that the path can go on with another PCI node before
  // it is closed again.
  query.resize(query.size() - 4);
  auto n5 = node(5);
  query.insert(query.end(), n5.begin(), n5.end());
  query.insert(query.end(), end.begin(), end.end());
  auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(query.data());
  EFI_HANDLE dev = nullptr;
  ASSERT_EQ(f.bs->LocateDevicePath(&kGuidA, &dp, &dev), EFI_SUCCESS);
  EXPECT_EQ(dev, hl);
  // dp is moved past the part that matched, two nodes of 6 bytes each, and now points to PCI(0,5).
  // A match on the shorter path would have stopped at 6.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(dp), query.data() + 12);
  // Nothing carries a path that starts with PCI(0,3).
  std::vector<uint8_t> miss = node(3);
  miss.insert(miss.end(), end.begin(), end.end());
  dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(miss.data());
  EXPECT_EQ(f.bs->LocateDevicePath(&kGuidA, &dp, &dev), EFI_NOT_FOUND);
}

TEST(MemorySpace, SetAttributesSplitsAndChecksCapabilities) {
  Board b;
  // The region's capabilities are UC, WP and RUNTIME, and only UC is set at first. Capabilities
  // limit what SetMemorySpaceAttributes may turn on later.
  b.gcd.push_back({0xFF000000ULL, 0x01000000ULL, EFI_MEMORY_UC | EFI_MEMORY_WP | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC,
                   EfiGcdMemoryTypeMemoryMappedIo});
  Fixture f(b);
  EFI_DXE_SERVICES* ds = nullptr;
  for (UINTN i = 0; i < f.st->NumberOfTableEntries; ++i)
    if (GuidsEqual(&f.st->ConfigurationTable[i].VendorGuid, &gEfiDxeServicesTableGuid))
      ds = static_cast<EFI_DXE_SERVICES*>(f.st->ConfigurationTable[i].VendorTable);
  ASSERT_NE(ds, nullptr);
  // 0xFF400000 + 0x00C00000 is 0x100000000, exactly the end of the region. The call therefore
  // splits it into two pieces: 4 MB in front that stay as they were and 12 MB with the new
  // attributes.
  EXPECT_EQ(ds->SetMemorySpaceAttributes(0xFF400000ULL, 0x00C00000ULL, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0xFF400000ULL, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, 0xFF400000ULL);
  EXPECT_EQ(d.Length, 0x00C00000ULL);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0xFF000000ULL, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Length, 0x00400000ULL);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_UC) << "the part outside the range keeps its attributes";
  EXPECT_EQ(ds->SetMemorySpaceAttributes(0xFF400000ULL, 0x1000, EFI_MEMORY_WB), EFI_UNSUPPORTED)
      << "not a capability of the region";
  // The range ends at 0x100001000, which is 0x1000 past the end of the region, so it is refused
  // although its first page is covered.
  EXPECT_EQ(ds->SetMemorySpaceAttributes(0xFFFFF000ULL, 0x2000, EFI_MEMORY_UC), EFI_UNSUPPORTED)
      << "runs past the map";
  // The end of the region is exclusive, so this address is the first one that no descriptor
  // covers.
  EXPECT_EQ(ds->GetMemorySpaceDescriptor(0x100000000ULL, &d), EFI_NOT_FOUND);
}

TEST(Smm, BaseProtocolAnswersByBoard) {
  // The three kinds of board: no SMM protocol, a driver running outside SMM, and one running
  // inside. In the first row smst_status has no effect, because the loop moves on once the
  // protocol is found missing.
  struct Case {
    SmmMode mode;
    bool present;
    BOOLEAN inside;
    EFI_STATUS smst_status;
  } cases[] = {
      {SmmMode::Absent, false, FALSE, EFI_SUCCESS},
      {SmmMode::Outside, true, FALSE, EFI_UNSUPPORTED},
      {SmmMode::Inside, true, TRUE, EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    Board b;
    b.smm = c.mode;
    Fixture f(b);
    void* iface = nullptr;
    EFI_STATUS s = f.bs->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &iface);
    ASSERT_EQ(s == EFI_SUCCESS, c.present);
    if (!c.present) continue;
    auto* base = static_cast<EFI_SMM_BASE2_PROTOCOL*>(iface);
    // Neither TRUE nor FALSE, so the comparison below passes only if InSmm really wrote an answer.
    BOOLEAN inside = 2;
    EXPECT_EQ(base->InSmm(base, &inside), EFI_SUCCESS);
    EXPECT_EQ(inside, c.inside);
    EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
    EXPECT_EQ(base->GetSmstLocation(base, &smst), c.smst_status);
    // Without a system table there is nothing further to try, and smst must not be dereferenced.
    if (c.smst_status != EFI_SUCCESS) continue;
    // SMM has its own database: what is installed there is not seen outside.
    int x = 0;
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(smst->SmmInstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
    void* got = nullptr;
    EXPECT_EQ(smst->SmmLocateProtocol(&kGuidA, nullptr, &got), EFI_SUCCESS);
    EXPECT_EQ(got, &x);
    // The same GUID that the SMM lookup has just found is unknown to boot services.
    EXPECT_EQ(f.bs->LocateProtocol(&kGuidA, nullptr, &got), EFI_NOT_FOUND);
    void* p = nullptr;
    EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 4, &p), EFI_SUCCESS);
    EXPECT_EQ(smst->SmmFreePool(p), EFI_SUCCESS);
  }
}

TEST(VirtualAddressMap, ConvertPointerOnlyDuringTheChange) {
  Fixture f;
  EFI_RUNTIME_SERVICES* rt = f.st->RuntimeServices;
  void* p = rt;
  EXPECT_EQ(rt->ConvertPointer(0, &p), EFI_UNSUPPORTED) << "before the change";
  // The order is fixed: boot services must end before the address map can change, and the change
  // can happen once. A second call is refused below.
  EXPECT_EQ(f.boot.SetVirtualAddressMap(), EFI_UNSUPPORTED) << "boot services still running";
  ASSERT_EQ(f.boot.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(f.boot.SetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_TRUE(f.boot.firmware().virtual_mode());
  EXPECT_EQ(f.boot.SetVirtualAddressMap(), EFI_UNSUPPORTED) << "only once";
  // The runtime services table lies in runtime memory, so its virtual address is the physical one
  // plus the firmware's offset.
  EXPECT_EQ(f.boot.firmware().VirtualOf(reinterpret_cast<uint64_t>(rt)),
            reinterpret_cast<uint64_t>(rt) + f.boot.firmware().virtual_offset);
  int stack_value = 0;
  // 0 is the answer for an address that has no virtual counterpart, such as one on the test's own
  // stack.
  EXPECT_EQ(f.boot.firmware().VirtualOf(reinterpret_cast<uint64_t>(&stack_value)), 0u);
}

TEST(Variables, TwoCallSizeProtocol) {
  Board b;
  b.variables.push_back({u"Setup", kGuidA, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 2, 3, 4, 5}});
  Fixture f(b);
  EFI_RUNTIME_SERVICES* rt = f.st->RuntimeServices;
  // With size 0 the first call fails but stores the 5 bytes needed in size. The second call passes
  // that value back with a buffer of the same length.
  UINTN size = 0;
  UINT32 attr = 0;
  EXPECT_EQ(rt->GetVariable(u"Setup", &kGuidA, &attr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  uint8_t buf[5] = {};
  EXPECT_EQ(rt->GetVariable(u"Setup", &kGuidA, &attr, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(buf[4], 5);
  EXPECT_EQ(attr, (UINT32)EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // A variable is identified by name and vendor GUID together, so the right name under another
  // GUID is not found.
  EXPECT_EQ(rt->GetVariable(u"Setup", &kGuidB, &attr, &size, buf), EFI_NOT_FOUND);
  // The variable was given boot-service access without runtime access, so it disappears when boot
  // services end.
  f.boot.ExitBootServices();
  EXPECT_EQ(rt->GetVariable(u"Setup", &kGuidA, &attr, &size, buf), EFI_NOT_FOUND)
      << "a boot-time variable is gone at runtime";
}

// A variable of no bytes (a board may hold one): the size protocol answers 0,
// a NULL buffer is refused as UEFI says, and a buffer gets nothing copied.
TEST(Variables, EmptyVariable) {
  Board b;
  b.variables.push_back({u"Empty", kGuidA, EFI_VARIABLE_BOOTSERVICE_ACCESS, {}});
  Fixture f(b);
  EFI_RUNTIME_SERVICES* rt = f.st->RuntimeServices;
  UINTN size = 0;
  UINT32 attr = 0;
  // A size of 0 is already enough for 0 bytes, so the call cannot answer EFI_BUFFER_TOO_SMALL and
  // judges the null buffer instead.
  EXPECT_EQ(rt->GetVariable(u"Empty", &kGuidA, &attr, &size, nullptr), EFI_INVALID_PARAMETER);
  uint8_t buf[1] = {0x5A};
  size = sizeof buf;
  EXPECT_EQ(rt->GetVariable(u"Empty", &kGuidA, &attr, &size, buf), EFI_SUCCESS);
  // size went in as 1 and comes back as the variable's real length. The marker byte 0x5A shows
  // that the buffer was left alone.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buf[0], 0x5A);
}

TEST(PublishedFlashMap, TheBoardsMapIsPublishedAtItsToken) {
  Board b;
  b.flash_map.present = true;
  b.flash_map.flash_base = 0xFFE00000;
  FlashAreaSpec area;
  area.type = kGuidA;
  area.offset = 0x1000;
  area.size = 0x200;
  b.flash_map.areas = {area, area};
  Fixture f(b);
  void* iface = nullptr;
  ASSERT_EQ(f.bs->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  auto* pcd = static_cast<EFI_PCD_PROTOCOL*>(iface);
  const Bytes& map = f.boot.firmware().flash_map();
  // The published bytes must be exactly what BuildFlashMap makes of the same specification. The
  // checks below compare memory with this copy.
  ASSERT_EQ(map, BuildFlashMap(b.flash_map));
  // The token holds the address of the map, not the map itself, so a driver reads 64 bits and
  // follows them as a pointer.
  uint64_t address = pcd->Get64(&kSpace, PcdTokenFlashDeviceMap);
  EXPECT_EQ(address, f.boot.firmware().flash_map_address());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(address), map.data(), map.size()), 0);
  EXPECT_EQ(f.boot.firmware().NameOf(address), "flash map");
  // An address inside the block is named by the block and the offset into it. The end is
  // exclusive, as the next check shows.
  EXPECT_EQ(f.boot.firmware().NameOf(address + 0x1C), "flash map+0x1C");
  EXPECT_EQ(f.boot.firmware().NameOf(address + map.size()), "") << "one past the end";
  EXPECT_EQ(f.boot.firmware().VirtualOf(address), 0u) << "boot-time memory";
}

TEST(PublishedFlashMap, NoMapNoValue) {
  Fixture f;
  EXPECT_TRUE(f.boot.firmware().flash_map().empty());
  // Without a map the token is not defined at all, so reading it would count as an undefined read
  // and would not give address 0.
  EXPECT_EQ(f.boot.firmware().pcd().Find(&kSpace, PcdTokenFlashDeviceMap), nullptr);
}

TEST(EventLog, EveryNotificationIsLoggedEvenOfClosedEvents) {
  Fixture f;
  std::vector<std::string> log;
  g_log = &log;
  NotifyContext a{"a", f.bs, nullptr, true};
  NotifyContext b{"b", f.bs, nullptr, false};
  ASSERT_EQ(f.bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &a, &kGuidA, &a.self), EFI_SUCCESS);
  ASSERT_EQ(f.bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, &b, &kGuidA, &b.self), EFI_SUCCESS);
  // Booting may have logged notifications already, so the checks count from here.
  const size_t before = f.boot.firmware().events().notifications().size();
  // The first signal runs b and then a, because TPL_NOTIFY is above TPL_CALLBACK, and a closes
  // itself. The second signal finds only b left in the group, which makes 3 notifications.
  f.boot.SignalGroup(kGuidA);
  f.boot.SignalGroup(kGuidA);
  const auto& n = f.boot.firmware().events().notifications();
  ASSERT_EQ(n.size() - before, 3u) << "a closed itself after its first notification";
  EXPECT_EQ(n[before].tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(n[before + 1].tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(n[before + 2].tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  // The first and third entries belong to b. The entry between them belongs to a and stays in the
  // log although that event no longer exists.
  EXPECT_EQ(n[before].event, n[before + 2].event);
  EXPECT_NE(n[before].event, n[before + 1].event);
  EXPECT_TRUE(n[before + 1].has_group);
  EXPECT_TRUE(GuidsEqual(&n[before + 1].group, &kGuidA));
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "b"}));
  g_log = nullptr;
}
