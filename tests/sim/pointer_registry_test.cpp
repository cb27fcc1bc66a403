// The runtime pointer registry module, called through its protocol as a
// driver calls it: registrations and their refusals, and the conversion that
// rewrites each registered variable in place at the virtual-address change.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Protocols.h"
#include "sim/Boot.h"
#include "sim/modules/PointerRegistry.h"

namespace {

// The presence decides whether the registry is installed at load, installed later on request, or
// not there at all.
sim::Board WithRegistry(sim::RegistryPresence presence) {
  sim::Board b;
  b.pointer_registry = presence;
  return b;
}

// A booted board and its boot services table, with the registry present from load unless a test
// asks otherwise.
struct Fixture {
  explicit Fixture(sim::RegistryPresence presence = sim::RegistryPresence::AtLoad)
      : boot(WithRegistry(presence)), bs(boot.firmware().system_table()->BootServices) {}

  // Returns null when the protocol is not installed, so tests use it to check for absence as well.
  RUNTIME_POINTER_REGISTRY_PROTOCOL* Locate() {
    void* iface = nullptr;
    if (bs->LocateProtocol(&gRuntimePointerRegistryProtocolGuid, nullptr, &iface) != EFI_SUCCESS) return nullptr;
    return static_cast<RUNTIME_POINTER_REGISTRY_PROTOCOL*>(iface);
  }
  // The memory type matters to the conversion tests: runtime memory gets a virtual address, boot
  // services memory does not.
  void* Pool(EFI_MEMORY_TYPE type, size_t size) {
    void* p = nullptr;
    EXPECT_EQ(bs->AllocatePool(type, size, &p), EFI_SUCCESS);
    return p;
  }
  // Boot services must have ended before the address map is set, so the order is fixed. The
  // function returns void because the ASSERT macros return without a value.
  void GoVirtual() {
    ASSERT_EQ(boot.ExitBootServices(), EFI_SUCCESS);
    ASSERT_EQ(boot.SetVirtualAddressMap(), EFI_SUCCESS);
  }

  // Declared before bs, whose initialiser reads the system table out of boot; members are
  // initialised in declaration order.
  sim::Boot boot;
  EFI_BOOT_SERVICES* bs;
};

TEST(PointerRegistry, InstalledAtLoadWithItsMembers) {
  Fixture f;
  RUNTIME_POINTER_REGISTRY_PROTOCOL* r = f.Locate();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, f.boot.firmware().pointer_registry()->protocol());
  EXPECT_NE(r->RegisterAddress, nullptr);
  EXPECT_NE(r->UnregisterAddress, nullptr);
  EXPECT_TRUE(f.boot.firmware().pointer_registry()->installed());
}

// The Later board has no protocol installed yet, which shows that the event does not depend on the
// installation.
TEST(PointerRegistry, ItsNotificationIsInTheVirtualAddressChangeGroupAtNotify) {
  Fixture f(sim::RegistryPresence::Later);
  const sim::EventObject* ev = f.boot.firmware().events().Find(f.boot.firmware().pointer_registry()->event());
  ASSERT_NE(ev, nullptr) << "made when the firmware is built, before the protocol is installed";
  EXPECT_EQ(ev->tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(ev->type, static_cast<uint32_t>(EVT_NOTIFY_SIGNAL));
  ASSERT_TRUE(ev->has_group);
  EXPECT_TRUE(GuidsEqual(&ev->group, &gEfiEventVirtualAddressChangeGuid));
}

// The rows form one sequence and each result depends on the rows before it: a is unknown, then
// registered, refused as a duplicate, withdrawn, and accepted again. Moving a row changes the
// expected statuses.
TEST(PointerRegistry, RefusalsAndTheirStatuses) {
  Fixture f;
  RUNTIME_POINTER_REGISTRY_PROTOCOL* r = f.Locate();
  ASSERT_NE(r, nullptr);
  void* a = nullptr;
  void* b = nullptr;
  // The lambdas capture nothing, so they convert to the plain function pointer held here and both
  // services fit in one table.
  struct Case {
    const char* what;
    EFI_STATUS (*call)(RUNTIME_POINTER_REGISTRY_PROTOCOL*, void*);
    void* address;
    EFI_STATUS expected;
  } cases[] = {
      {"register NULL", [](auto* p, void* x) { return p->RegisterAddress(x); }, nullptr, EFI_INVALID_PARAMETER},
      {"unregister NULL", [](auto* p, void* x) { return p->UnregisterAddress(x); }, nullptr, EFI_INVALID_PARAMETER},
      {"unregister unknown", [](auto* p, void* x) { return p->UnregisterAddress(x); }, &a, EFI_NOT_FOUND},
      {"register a", [](auto* p, void* x) { return p->RegisterAddress(x); }, &a, EFI_SUCCESS},
      {"register a again", [](auto* p, void* x) { return p->RegisterAddress(x); }, &a, EFI_ALREADY_STARTED},
      {"register b", [](auto* p, void* x) { return p->RegisterAddress(x); }, &b, EFI_SUCCESS},
      {"unregister a", [](auto* p, void* x) { return p->UnregisterAddress(x); }, &a, EFI_SUCCESS},
      {"unregister a again", [](auto* p, void* x) { return p->UnregisterAddress(x); }, &a, EFI_NOT_FOUND},
      {"register a after withdrawing it", [](auto* p, void* x) { return p->RegisterAddress(x); }, &a, EFI_SUCCESS},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(r, c.address), c.expected) << c.what;
  const auto& entries = f.boot.firmware().pointer_registry()->entries();
  // The entries are a, b and a again. Withdrawing marks an entry and keeps it in the list, so
  // registering a a second time adds a new entry and does not revive the first.
  ASSERT_EQ(entries.size(), 3u) << "refused calls leave no entry";
  EXPECT_TRUE(entries[0].withdrawn);
  EXPECT_FALSE(entries[1].withdrawn);
  EXPECT_FALSE(entries[2].withdrawn);
  // The key is the address of the variable, not the pointer stored in it: a and b both hold NULL
  // and still count as different.
  EXPECT_EQ(entries[2].address, reinterpret_cast<uint64_t>(&a));
}

// Each slot of vars is one case, and the registry is given the address of the slot. The change is
// then checked twice, in the variables themselves and in the registry's own entries.
TEST(PointerRegistry, ConversionRewritesRegisteredVariablesInPlace) {
  Fixture f;
  RUNTIME_POINTER_REGISTRY_PROTOCOL* r = f.Locate();
  ASSERT_NE(r, nullptr);
  sim::Firmware& fw = f.boot.firmware();
  void* runtime_block = f.Pool(EfiRuntimeServicesData, 32);
  void* boot_block = f.Pool(EfiBootServicesData, 32);
  // The variables themselves live in runtime pool, as a runtime driver's would.
  auto* vars = static_cast<void**>(f.Pool(EfiRuntimeServicesData, 6 * sizeof(void*)));
  // Points 8 bytes into the block, so the conversion has to handle addresses inside an allocation
  // and not just its start.
  vars[0] = static_cast<uint8_t*>(runtime_block) + 8;  // into runtime pool
  vars[1] = boot_block;                                 // boot-time memory: no virtual address
  vars[2] = nullptr;
  vars[3] = runtime_block;                              // registered, then withdrawn
  vars[4] = r;                                          // the registry's own interface
  vars[5] = fw.system_table();                          // not registered at all
  // Stops before vars[5], which stays unregistered.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(r->RegisterAddress(&vars[i]), EFI_SUCCESS) << i;
  ASSERT_EQ(r->UnregisterAddress(&vars[3]), EFI_SUCCESS);

  // Everything the checks compare with is saved before GoVirtual, since the conversion overwrites
  // the variables in place.
  const uint64_t offset = fw.virtual_offset;
  const uint64_t v0 = reinterpret_cast<uint64_t>(vars[0]);
  const uint64_t v4 = reinterpret_cast<uint64_t>(vars[4]);
  void* const untouched[] = {vars[1], vars[3], vars[5]};
  f.GoVirtual();

  EXPECT_EQ(reinterpret_cast<uint64_t>(vars[0]), v0 + offset);
  EXPECT_EQ(vars[1], untouched[0]) << "no virtual address: left alone";
  EXPECT_EQ(vars[2], nullptr);
  EXPECT_EQ(vars[3], untouched[1]) << "withdrawn before the change";
  EXPECT_EQ(reinterpret_cast<uint64_t>(vars[4]), v4 + offset);
  EXPECT_EQ(vars[5], untouched[2]) << "never registered";

  // Entries keep the order of registration, so e[i] belongs to vars[i]. The withdrawn e[3] still
  // has its place, which is why there are five.
  const auto& e = fw.pointer_registry()->entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_TRUE(fw.pointer_registry()->conversion_done());
  EXPECT_TRUE(e[0].converted);
  EXPECT_EQ(e[0].before, v0);
  EXPECT_EQ(e[0].after, v0 + offset);
  EXPECT_TRUE(e[0].note.empty());
  // An address that cannot be converted is recorded with before and after equal, and the note
  // gives the reason.
  EXPECT_EQ(e[1].before, e[1].after);
  EXPECT_NE(e[1].note.find("no virtual address"), std::string::npos) << e[1].note;
  EXPECT_NE(e[2].note.find("NULL"), std::string::npos) << e[2].note;
  EXPECT_FALSE(e[3].converted);
  EXPECT_EQ(e[4].after, v4 + offset);
  EXPECT_EQ(e[0].value_at_register, v0);

  // The change happens once; registering afterwards is refused.
  void* late = nullptr;
  EXPECT_EQ(r->RegisterAddress(&late), EFI_UNSUPPORTED);
}

// Ready-to-boot and the end of boot services must both leave the variable alone, because code
// still runs at physical addresses until the map is set.
TEST(PointerRegistry, ConversionRunsOnlyAtTheVirtualAddressChange) {
  Fixture f;
  RUNTIME_POINTER_REGISTRY_PROTOCOL* r = f.Locate();
  // Both the variable and the block it points to are runtime memory. The target has to be, or it
  // would have no virtual address and the last check would fail.
  auto* var = static_cast<void**>(f.Pool(EfiRuntimeServicesData, sizeof(void*)));
  *var = f.Pool(EfiRuntimeServicesData, 8);
  void* const physical = *var;
  ASSERT_EQ(r->RegisterAddress(var), EFI_SUCCESS);
  f.boot.SignalReadyToBoot();
  ASSERT_EQ(f.boot.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(*var, physical);
  EXPECT_FALSE(f.boot.firmware().pointer_registry()->conversion_done());
  ASSERT_EQ(f.boot.SetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_NE(*var, physical);
}

// Counts its own calls in the int that the event's context points to.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

// The waiting side registers its notification before the installation, so it is the installation
// that signals the event.
TEST(PointerRegistry, InstalledLaterWhenAsked) {
  Fixture f(sim::RegistryPresence::Later);
  EXPECT_EQ(f.Locate(), nullptr);
  // A module waiting for it is told through its protocol notification.
  EFI_EVENT ev = nullptr;
  int notified = 0;
  ASSERT_EQ(f.bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notified, &ev), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(f.bs->RegisterProtocolNotify(&gRuntimePointerRegistryProtocolGuid, ev, &registration), EFI_SUCCESS);
  EXPECT_EQ(f.boot.firmware().InstallPointerRegistry(), EFI_SUCCESS);
  EXPECT_EQ(notified, 1);
  EXPECT_NE(f.Locate(), nullptr);
  // A second request is refused as already started, whereas a board without the module answers
  // EFI_NOT_FOUND.
  EXPECT_EQ(f.boot.firmware().InstallPointerRegistry(), EFI_ALREADY_STARTED);
}

TEST(PointerRegistry, AbsentMeansNoModule) {
  Fixture f(sim::RegistryPresence::Absent);
  EXPECT_EQ(f.boot.firmware().pointer_registry(), nullptr);
  EXPECT_EQ(f.Locate(), nullptr);
  EXPECT_EQ(f.boot.firmware().InstallPointerRegistry(), EFI_NOT_FOUND);
}

// Drivers keep the interface pointer in variables of their own and register those, so the
// interface has to lie in memory that the address change covers.
TEST(PointerRegistry, ItsInterfaceHasAVirtualAddress) {
  Fixture f;
  sim::Firmware& fw = f.boot.firmware();
  auto a = reinterpret_cast<uint64_t>(f.Locate());
  EXPECT_EQ(fw.VirtualOf(a), a + fw.virtual_offset);
  EXPECT_EQ(fw.NameOf(a), "runtime pointer registry");
}

}  // namespace
