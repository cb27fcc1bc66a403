// The variable reading helper: start-up (constructor 12) and teardown
// (destructor 4) as the entry point runs them, and reads through the
// diagnostics protocol inside and outside SMM, with the two-call size
// protocol, after exit boot services, and with a variable that grows
// between the two calls.
#include <algorithm>
#include <cstring>

#include "../driver/DriverBoot.h"
#include "core/Diagnostics.h"
#include "platform/FlashMap.h"
#include "platform/SmmVariable.h"
#include "sim/modules/LogoModules.h"
#include "sim/modules/PointerRegistry.h"

using namespace sim;
using testing_support::DiagBoot;
using testing_support::DriverBoot;

namespace {

// Vendor GUID that every test variable is stored under and every read asks for, so a failed lookup
// in these tests can only come from the name.
constexpr EFI_GUID kVendor = {0x5E7A1B2C, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Test contents of n bytes, where byte i is i * 7 + 1 cut to eight bits: byte 10 is 71, and byte
// 37 is 260 - 256 = 4. Because 7 is odd, no value repeats within 256 bytes, so data shifted by a
// few bytes does not compare equal.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
  return b;
}

// Turns a size into a variable name, 785 into u"Size785". Widening char by char is enough because
// decimal digits are plain ASCII. GrowingGetVariable spells one of these names out as a literal,
// so the two must stay in step.
std::u16string SizeName(size_t n) {
  const std::string s = std::to_string(n);
  return u"Size" + std::u16string(s.begin(), s.end());
}

// A board holding one variable per tested size: a single byte, an odd length and 4096 bytes. It
// sets nothing about the SMM variable protocol; tests inside SMM fill that in before they boot the
// board.
Board WithVariables(SmmMode smm) {
  Board b;
  b.smm = smm;
  for (size_t n : {1u, 785u, 4096u})
    b.variables.push_back({SizeName(n), kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           Counting(n)});
  return b;
}

// Counts trace entries since the start of the boot, not calls: one service call adds two, for
// entry and exit. Tests therefore compare against an earlier count, or expect 2 for a single call.
size_t Calls(DriverBoot& d, const char* name) { return d.boot.trace().Count(TraceKind::Call, name); }

// Returns a snapshot, so a test has to call it again after anything that changes the driver's
// state. If the query fails, the test is marked failed and execution goes on with whatever the
// zeroed struct holds.
PLATFORM_VARIABLE_HELPER_STATE State(DriverBoot& d) {
  PLATFORM_VARIABLE_HELPER_STATE s{};
  EXPECT_EQ(d.diag->GetVariableHelperState(&s), EFI_SUCCESS);
  return s;
}

// What one read looked like from outside.
struct Read {
  EFI_STATUS status;
  UINTN size;
  VOID* data;
};

// Presets the size and pointer to recognisable junk, so that a test can tell "left untouched" from
// "written as zero or null". The pointer 0x1234 must not be dereferenced or freed, so check the
// status before using data.
Read ReadVar(DriverBoot& d, const std::u16string& name) {
  Read r{EFI_NOT_STARTED, 0xABCD, reinterpret_cast<VOID*>(0x1234)};
  r.status = d.diag->AllocateAndReadVariable(name.c_str(), &kVendor, &r.size, &r.data);
  return r;
}

}  // namespace

TEST(VariableHelper, ReadsEachVariableIntoABufferOfItsSize) {
  struct Where {
    const char* name;
    SmmMode smm;
    Board::SmmVariablePresence smm_variable;
    const char* service;  // the variable service the reads go through
    const char* pool;     // and where their buffers come from
    EFI_MEMORY_TYPE type;
  } places[] = {
      {"no SMM", SmmMode::Absent, Board::SmmVariablePresence::Absent, "GetVariable", "boot", EfiBootServicesData},
      {"outside SMM", SmmMode::Outside, Board::SmmVariablePresence::AtLoad, "GetVariable", "boot",
       EfiBootServicesData},
      {"inside SMM", SmmMode::Inside, Board::SmmVariablePresence::AtLoad, "SmmVariable.SmmGetVariable", "smm",
       EfiRuntimeServicesData},
  };
  // Each place gets a fresh boot, and its board is finished before DiagBoot takes it. The table
  // pairs each SMM mode with the service and the pool expected to serve it, so a read taking the
  // wrong route fails on the call count or on the pool name.
  for (const Where& w : places) {
    SCOPED_TRACE(w.name);
    Board b = WithVariables(w.smm);
    b.smm_variable.presence = w.smm_variable;
    DiagBoot d(b);
    ASSERT_NE(d.diag, nullptr);
    for (size_t n : {1u, 785u, 4096u}) {
      SCOPED_TRACE(n);
      // Both counters are sampled right before the read, because booting and the earlier sizes
      // have already added to them.
      const size_t calls = Calls(d, w.service);
      const uint64_t allocations = d.fw().pool().allocations();
      Read r = ReadVar(d, SizeName(n));
      // This has to stop the test on failure: r.data would still be the 0x1234 marker, and
      // building the byte range below would read from it.
      ASSERT_EQ(r.status, EFI_SUCCESS);
      EXPECT_EQ(r.size, n);
      ASSERT_NE(r.data, nullptr);
      EXPECT_EQ(Bytes(static_cast<uint8_t*>(r.data), static_cast<uint8_t*>(r.data) + n), Counting(n));
      // Two calls of the service: the size query (answered EFI_BUFFER_TOO_SMALL), then the read.
      EXPECT_EQ(Calls(d, w.service) - calls, 2u * 2u) << "each call is traced on entry and exit";
      EXPECT_EQ(d.fw().pool().allocations() - allocations, 1u) << "one buffer of the exact size";
      // Finds the buffer's own record by address, to check the size that was requested and the
      // pool and memory type it came from, none of which the pointer alone reveals.
      auto live = d.fw().pool().Live();
      auto it = std::find_if(live.begin(), live.end(),
                             [&](const PoolBlock& blk) { return blk.address == reinterpret_cast<uintptr_t>(r.data); });
      ASSERT_NE(it, live.end());
      EXPECT_EQ(it->size, n);
      EXPECT_EQ(it->pool, w.pool);
      EXPECT_EQ(it->type, w.type);
      const size_t before = d.fw().pool().Live().size();
      d.diag->FreeVariableBuffer(r.data);
      EXPECT_EQ(d.fw().pool().Live().size(), before - 1) << "freed to the pool that gave it";
    }
    // This variant returns only the buffer, with no size or status, and the caller still has to
    // free it. One byte is compared, index 10, which holds 71.
    void* data = d.diag->ReadVariableData(SizeName(785).c_str(), &kVendor);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(data)[10], Counting(785)[10]);
    d.diag->FreeVariableBuffer(data);
    EXPECT_TRUE(d.fw().violations().empty());
  }
}

// Covers a missing variable and null output arguments. The size query already fails for the
// missing name, so no buffer is requested and both markers from ReadVar survive.
TEST(VariableHelper, FailuresLeaveTheOutputsAlone) {
  DiagBoot d(WithVariables(SmmMode::Absent));
  ASSERT_NE(d.diag, nullptr);
  const uint64_t allocations = d.fw().pool().allocations();
  Read r = ReadVar(d, u"Absent");
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_EQ(r.size, 0xABCDu);
  EXPECT_EQ(r.data, reinterpret_cast<VOID*>(0x1234));
  EXPECT_EQ(d.fw().pool().allocations(), allocations) << "nothing allocated for an absent variable";
  EXPECT_EQ(d.diag->ReadVariableData(u"Absent", &kVendor), nullptr);
  // Valid targets for the two calls below, so that each call has exactly one null argument and the
  // refusal can be put down to that one.
  UINTN size = 0;
  VOID* data = nullptr;
  EXPECT_EQ(d.diag->AllocateAndReadVariable(u"Size1", &kVendor, nullptr, &data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.diag->AllocateAndReadVariable(u"Size1", &kVendor, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST(VariableHelper, AnExhaustedPoolIsReported) {
  Board b = WithVariables(SmmMode::Absent);
  // Only the 785-byte request is made to fail; the 64-byte request further down still succeeds on
  // the same board.
  b.pool_faults.fail_size = 785;
  DiagBoot d(b);
  ASSERT_NE(d.diag, nullptr);
  Read r = ReadVar(d, SizeName(785));
  EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(r.data, reinterpret_cast<VOID*>(0x1234));
  // Two trace entries are one call. This is a total since boot, so it also shows that start-up
  // read nothing through this service.
  EXPECT_EQ(Calls(d, "GetVariable"), 2u) << "only the size query was made";
  EXPECT_EQ(d.diag->AllocateVariableBuffer(785), nullptr);
  // Buffers from this call come back zero-filled, which the comparison with 64 zero bytes checks.
  void* zeroed = d.diag->AllocateVariableBuffer(64);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(zeroed), static_cast<uint8_t*>(zeroed) + 64), Bytes(64, 0));
  d.diag->FreeVariableBuffer(zeroed);
}

namespace {

// Runtime services' GetVariable that lets the variable grow right after
// answering the size query, as if another agent wrote it in between.
EFI_GET_VARIABLE gOriginalGetVariable = nullptr;
// Stands in for the service table's entry. The signature has no context argument, so the original
// function has to be reached through a global that is set before this is installed.
EFI_STATUS EFIAPI GrowingGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attr, UINTN* size,
                                     VOID* data) {
  // The original runs first so that the caller is told the old size, 785. The variable then
  // becomes 786 bytes, and the second call with a 785-byte buffer is too small.
  EFI_STATUS s = gOriginalGetVariable(name, guid, attr, size, data);
  // A null buffer marks the size query. Without that test, the failing second call would make the
  // variable grow again.
  if (s == EFI_BUFFER_TOO_SMALL && data == nullptr) {
    for (auto& [key, v] : Firmware::current()->variables())
      if (v.name == u"Size785") v.data.push_back(0x99);
  }
  return s;
}

}  // namespace

TEST(VariableHelper, AVariableThatGrowsBetweenTheTwoCallsFailsAndFreesItsBuffer) {
  DiagBoot d(WithVariables(SmmMode::Absent));
  ASSERT_NE(d.diag, nullptr);
  EFI_RUNTIME_SERVICES* rt = d.fw().system_table()->RuntimeServices;
  gOriginalGetVariable = rt->GetVariable;
  rt->GetVariable = GrowingGetVariable;
  // Sampled after the boot, so the driver's own lasting allocations cancel out and only a buffer
  // leaked by the read would show.
  const size_t live = d.fw().pool().Live().size();
  Read r = ReadVar(d, SizeName(785));
  // Put back before the checks, so that nothing running later, the end of the boot object
  // included, goes through the replacement.
  rt->GetVariable = gOriginalGetVariable;
  EXPECT_EQ(r.status, EFI_BUFFER_TOO_SMALL) << "the second read's status";
  EXPECT_EQ(r.size, 0xABCDu);
  EXPECT_EQ(r.data, reinterpret_cast<VOID*>(0x1234));
  EXPECT_EQ(d.fw().pool().Live().size(), live) << "the buffer was freed";
}

// The event state is checked on both sides of ExitBootServices: open before, closed after, with
// the ended flag set. After that both reading and plain allocation are refused.
TEST(VariableHelper, OutsideSmmReadsAreRefusedOnceBootServicesEnd) {
  for (SmmMode smm : {SmmMode::Absent, SmmMode::Outside}) {
    DiagBoot d(WithVariables(smm));
    ASSERT_NE(d.diag, nullptr);
    EXPECT_TRUE(State(d).ExitBootServicesEventOpen);
    ASSERT_EQ(d.boot.ExitBootServices(), EFI_SUCCESS);
    const PLATFORM_VARIABLE_HELPER_STATE s = State(d);
    EXPECT_TRUE(s.BootServicesEnded);
    EXPECT_FALSE(s.ExitBootServicesEventOpen) << "the notification closed its own event";
    const size_t calls = Calls(d, "GetVariable");
    const uint64_t allocations = d.fw().pool().allocations();
    Read r = ReadVar(d, SizeName(1));
    // The same status as for an exhausted pool, so the unchanged call and allocation counts below
    // are what show that the read was refused up front.
    EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(r.data, reinterpret_cast<VOID*>(0x1234));
    EXPECT_EQ(d.diag->AllocateVariableBuffer(16), nullptr);
    EXPECT_EQ(Calls(d, "GetVariable"), calls) << "no variable service was called";
    EXPECT_EQ(d.fw().pool().allocations(), allocations);
  }
}

TEST(VariableHelper, InsideSmmWaitsForTheSmmVariableProtocol) {
  struct Case {
    const char* name;
    Board::SmmVariablePresence presence;
    bool notification;
  } cases[] = {{"there at load", Board::SmmVariablePresence::AtLoad, false},
               {"installed later", Board::SmmVariablePresence::Later, true}};
  // The protocol is either present when the driver loads, so no notification is needed, or arrives
  // afterwards, so the driver registers one. Both cases must end with the same protocol pointer
  // and a working read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b = WithVariables(SmmMode::Inside);
    b.smm_variable.presence = c.presence;
    DiagBoot d(b);
    ASSERT_NE(d.diag, nullptr);
    PLATFORM_VARIABLE_HELPER_STATE s = State(d);
    EXPECT_EQ(s.Smst, d.fw().smst());
    EXPECT_EQ(s.RuntimeServices, nullptr) << "inside SMM the runtime services are not used";
    EXPECT_FALSE(s.ExitBootServicesEventOpen) << "no event inside SMM";
    EXPECT_EQ(s.SmmNotificationRegistered, c.notification);
    if (c.notification) {
      EXPECT_EQ(s.SmmVariable, nullptr);
      // Until the protocol arrives a read fails instead of falling back to the runtime services;
      // the zero count at the end of the test confirms that.
      EXPECT_EQ(ReadVar(d, SizeName(1)).status, EFI_UNSUPPORTED);
      // Installing the protocol is what sets off the driver's notification; the test calls nothing
      // else in the driver before looking at the state again.
      EXPECT_EQ(LogoModulesOf(d.fw())->smm_variable().Install(), EFI_SUCCESS);
    }
    s = State(d);
    EXPECT_NE(s.SmmVariable, nullptr);
    EXPECT_EQ(s.SmmVariable, d.fw().smm_handles().Interfaces(gEfiSmmVariableProtocolGuid).at(0));
    // SMM keeps its variable services after exit boot services.
    ASSERT_EQ(d.boot.ExitBootServices(), EFI_SUCCESS);
    Read r = ReadVar(d, SizeName(4096));
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 4096u);
    EXPECT_EQ(Calls(d, "GetVariable"), 0u) << "inside SMM the runtime services' GetVariable is never called";
    d.diag->FreeVariableBuffer(r.data);
  }
}

// Inside SMM the teardown cancels the notification it waits with: a
// variable protocol that arrives after the unload reaches nothing of the
// driver.
TEST(VariableHelper, InsideSmmTheTeardownCancelsTheNotification) {
  Board b = WithVariables(SmmMode::Inside);
  b.smm_variable.presence = Board::SmmVariablePresence::Later;
  DiagBoot d(b, PSD_DRIVER_DIAG_UNLOADABLE);
  ASSERT_NE(d.diag, nullptr);
  // Without this check the test could pass for the wrong reason: a notification that was never
  // registered would also read as not registered after the unload.
  ASSERT_TRUE(State(d).SmmNotificationRegistered);
  ASSERT_EQ(d.bs()->UnloadImage(d.fw().image_handle()), EFI_SUCCESS);
  EXPECT_FALSE(State(d).SmmNotificationRegistered);
  // The protocol is installed after the unload on purpose. A registration still in place would
  // fire here and fill in SmmVariable, which the next check would catch.
  EXPECT_EQ(LogoModulesOf(d.fw())->smm_variable().Install(), EFI_SUCCESS);
  EXPECT_EQ(State(d).SmmVariable, nullptr) << "the driver's notification function was not called";
}

// A size query normally ends in EFI_BUFFER_TOO_SMALL. If it reports success, there is nothing more
// to fetch: no buffer is allocated, and unlike on failure both outputs are written, as zero and
// null.
TEST(VariableHelper, AServiceThatAnswersTheSizeQueryWithSuccessHandsOutNothing) {
  Board b = WithVariables(SmmMode::Inside);
  b.smm_variable.presence = Board::SmmVariablePresence::AtLoad;
  b.smm_variable.fail = EFI_SUCCESS;  // answers without touching its arguments
  DiagBoot d(b);
  ASSERT_NE(d.diag, nullptr);
  const uint64_t allocations = d.fw().pool().allocations();
  Read r = ReadVar(d, SizeName(785));
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 0u) << "an empty variable, not the caller's stale size";
  EXPECT_EQ(r.data, nullptr) << "and no buffer, not the caller's stale pointer";
  EXPECT_EQ(d.fw().pool().allocations(), allocations);
  // Null here goes with a successful read, while for an absent variable it goes with an error;
  // callers of this variant cannot tell the two apart.
  EXPECT_EQ(d.diag->ReadVariableData(SizeName(785).c_str(), &kVendor), nullptr);
}

TEST(VariableHelper, KeepsTheVariableAreasAndRegistersItsPointers) {
  struct Case {
    const char* name;
    bool with_areas;
  } cases[] = {{"with both areas", true}, {"without them", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    b.pointer_registry = RegistryPresence::AtLoad;
    b.flash_map.present = true;
    b.flash_map.flash_base = 0xFF000000ULL;
    // An area of an unrelated type, present in both cases. Without the variable areas it is the
    // only entry, and it must not be taken for one of them.
    FlashAreaSpec other;
    other.type = gLogoAreaTypeGuid;
    other.offset = 0x1000;
    other.size = 0x800;
    b.flash_map.areas.push_back(other);
    if (c.with_areas) {
      FlashAreaSpec named;  // same type, an identifier that is not all zero: skipped
      named.type = gVariableAreaTypeGuid;
      named.id[3] = 1;
      named.offset = 0x2000;
      named.size = 0x100;
      FlashAreaSpec var;
      var.type = gVariableAreaTypeGuid;
      var.offset = 0x40000;
      var.size = 0x20000;
      FlashAreaSpec store;
      store.type = gVariableStoreAreaTypeGuid;
      store.offset = 0x60000;
      store.size = 0x10000;
      b.flash_map.areas.insert(b.flash_map.areas.end(), {named, var, store});
      // The store's volume header, its 16-bit header length 0x0148 at 0x30.
      Bytes header(0x40, 0xEE);
      // Stored low byte first: 0x48 then 0x01 gives 0x0148. The rest of the header is 0xEE, so a
      // length read from a wrong offset would give a visibly wrong address.
      header[0x30] = 0x48;
      header[0x31] = 0x01;
      // The file is tied to its area by index, so this must follow the insert: with four areas,
      // size() - 1 is 3, the store.
      b.flash_area_files.push_back({b.flash_map.areas.size() - 1, header});
    }
    DiagBoot d(b);
    ASSERT_NE(d.diag, nullptr);
    const PLATFORM_VARIABLE_HELPER_STATE s = State(d);
    if (c.with_areas) {
      // Flash base plus area offset: 0xFF000000 + 0x40000. The skipped area would have given
      // 0xFF002000 and a size of 0x100.
      EXPECT_EQ(s.AreaAddress, 0xFF040000ULL);
      EXPECT_EQ(s.AreaSize, 0x20000u);
      // The store's data starts past the header length its volume header gives.
      EXPECT_EQ(s.StoreDataAddress, 0xFF060000ULL + 0x148);
    } else {
      EXPECT_EQ(s.AreaAddress, 0u);
      EXPECT_EQ(s.AreaSize, 0u);
      EXPECT_EQ(s.StoreDataAddress, 0u);
    }
    EXPECT_EQ(s.RuntimeServices, d.fw().system_table()->RuntimeServices);
    const PLATFORM_RUNTIME_STATE rt = d.RuntimeState();
    for (auto slot : {RegisteredVarRuntimeServices, RegisteredVarAreaAddress, RegisteredVarStoreDataAddress})
      EXPECT_NE(rt.RegisteredVariables[slot], nullptr) << slot;
    // The registry slots hold the addresses of the driver's variables, not their values, so each
    // is dereferenced once before it is compared with the reported state.
    EXPECT_EQ(*static_cast<VOID**>(rt.RegisteredVariables[RegisteredVarRuntimeServices]), s.RuntimeServices);
    EXPECT_EQ(*static_cast<UINT64*>(rt.RegisteredVariables[RegisteredVarAreaAddress]), s.AreaAddress);
    EXPECT_EQ(*static_cast<UINT64*>(rt.RegisteredVariables[RegisteredVarStoreDataAddress]), s.StoreDataAddress);
  }
}

TEST(VariableHelper, TeardownClosesItsEventWhenTheDriverFailsToStart) {
  Board b = WithVariables(SmmMode::Absent);
  // Refusing this protocol install makes the entry point fail after the helper has been set up,
  // which forces the teardown to run. DriverBoot is used because the start is expected to fail.
  b.install_faults.push_back({gPlatformServicesProtocolGuid, EFI_OUT_OF_RESOURCES});
  DriverBoot d(b);
  EXPECT_EQ(d.Start(), EFI_OUT_OF_RESOURCES);
  // Every exit-boot-services event at TPL_CALLBACK (the helper's) is closed again.
  for (const EventObject* e : d.fw().events().Open()) {
    // The group is compared only for events that have one. The TPL test then narrows the match to
    // the helper's event, since other exit-boot-services events may use a different level.
    const bool exit_group = e->has_group && GuidsEqual(&e->group, &gEfiEventExitBootServicesGuid);
    EXPECT_FALSE(exit_group && e->tpl == TPL_CALLBACK) << "event " << e->id << " was left open";
  }
  // And the helper's exit-boot-services event had been made at TPL_CALLBACK.
  bool created = false;
  // Guards against an empty pass: the loop above would also succeed if the event had never been
  // created. The space after "tpl=8" keeps longer numbers that begin with 8 from matching.
  for (const TraceEntry* e : d.boot.trace().Find(TraceKind::Call, "CreateEventEx"))
    if (e->detail.find("tpl=8 ") != std::string::npos &&
        e->detail.find(FormatGuid(gEfiEventExitBootServicesGuid)) != std::string::npos)
      created = true;
  EXPECT_TRUE(created);
}

TEST(VariableHelper, TeardownWithdrawsItsPointersFromTheRegistry) {
  Board b = WithVariables(SmmMode::Absent);
  b.pointer_registry = RegistryPresence::AtLoad;
  b.install_faults.push_back({gPlatformServicesProtocolGuid, EFI_OUT_OF_RESOURCES});
  DriverBoot d(b, PSD_DIAG_DRIVER_IMAGE);
  EXPECT_EQ(d.Start(), EFI_OUT_OF_RESOURCES);
  PointerRegistry* registry = d.fw().pointer_registry();
  ASSERT_NE(registry, nullptr);
  // The registry pointer itself comes first; then the helper's three, in order.
  const auto& entries = registry->entries();
  // One entry for the registry pointer plus three for the helper; fewer would make the indexing
  // below run past the end.
  ASSERT_GE(entries.size(), 4u);
  const uint64_t runtime_services = reinterpret_cast<uint64_t>(d.fw().system_table()->RuntimeServices);
  // Compares the value recorded at registration, so the variable must already have been filled in
  // before its address was handed to the registry.
  EXPECT_EQ(entries[1].value_at_register, runtime_services) << "VarRuntimeServices holds gRT";
  for (size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].registered_during, "entry");
    EXPECT_TRUE(entries[i].withdrawn) << "destructor 4 unregistered it";
  }
}
