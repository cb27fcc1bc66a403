// Runtime support: registration of long-lived pointers with a pointer
// registry (a recording stand-in installed by the test), the image-type and
// SMM conditions, the late registry, the exit-boot-services flag and the
// runtime library's conversion at the virtual address change.
#include <algorithm>
#include <cstdio>

#include "DriverBoot.h"
#include "platform/Protocols.h"

using namespace sim;
using testing_support::DriverBoot;

namespace {

// A pointer registry that records what it is asked. Its members receive no
// interface pointer, so the one installed instance is reached globally.
struct RecordingRegistry {
  RUNTIME_POINTER_REGISTRY_PROTOCOL iface{};
  struct Request {
    bool registering;
    void* address;
    bool operator==(const Request&) const = default;
  };
  std::vector<Request> requests;
  EFI_STATUS answer = EFI_SUCCESS;

  static RecordingRegistry* current;
  RecordingRegistry() {
    iface.RegisterAddress = Register;
    iface.UnregisterAddress = Unregister;
    current = this;
  }
  ~RecordingRegistry() { current = nullptr; }
  static EFI_STATUS EFIAPI Register(VOID* address) {
    current->requests.push_back({true, address});
    return current->answer;
  }
  static EFI_STATUS EFIAPI Unregister(VOID* address) {
    current->requests.push_back({false, address});
    return current->answer;
  }
};
RecordingRegistry* RecordingRegistry::current = nullptr;

// A diagnostics image on `board`, with the recording registry installed
// before the image loads when `registry_first`.
struct RuntimeBoot {
  RuntimeBoot(const Board& board, bool registry_first, std::string driver = PSD_DIAG_DRIVER_IMAGE)
      : d(board, std::move(driver)) {
    if (registry_first) InstallRegistry(d.fw().handles());
    EXPECT_EQ(d.Start(), EFI_SUCCESS);
    EXPECT_NE(d.diag, nullptr);
  }
  void InstallRegistry(HandleDb& db) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(db.Install(&h, &gRuntimePointerRegistryProtocolGuid, &registry.iface), EFI_SUCCESS);
  }
  // Protocol-notify events: notify-signal, TPL_CALLBACK, in no group.
  size_t OpenNotifyEvents() {
    auto open = d.fw().events().Open();
    return std::count_if(open.begin(), open.end(), [](const EventObject* e) {
      return e->type == EVT_NOTIFY_SIGNAL && e->tpl == TPL_CALLBACK && !e->has_group;
    });
  }

  RecordingRegistry registry;  // outlives the boot
  DriverBoot d;
};

Board BoardWith(EFI_MEMORY_TYPE code_type, SmmMode smm = SmmMode::Absent) {
  Board b;
  b.image_code_type = code_type;
  b.smm = smm;
  return b;
}

using Request = RecordingRegistry::Request;

}  // namespace

TEST(RuntimePointers, RegistryPresentAndRuntimeImage) {
  RuntimeBoot r(BoardWith(EfiRuntimeServicesCode), true);
  PLATFORM_RUNTIME_STATE s = r.d.RuntimeState();
  EXPECT_EQ(s.RuntimePointerRegistry, &r.registry.iface);
  EXPECT_TRUE(s.IsRuntimeImage);
  EXPECT_FALSE(s.RuntimePointerRegistryEventOpen) << "no waiting when the registry was there";
  // The registry's own pointer goes first, by the address of the variable
  // that holds it; start-up only registers.
  void* own = s.RegisteredVariables[RegisteredRuntimePointerRegistry];
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(*static_cast<void**>(own), &r.registry.iface);
  // Then the variable reader's three, the flash part's and the SPI
  // support's three, each variable once, in this order.
  std::vector<Request> expected;
  for (void* variable : s.RegisteredVariables) expected.push_back({true, variable});
  EXPECT_EQ(r.registry.requests, expected);
  EXPECT_EQ(std::count(std::begin(s.RegisteredVariables), std::end(s.RegisteredVariables), nullptr), 0);

  // Other callers reach the registry with their variable's address and get its answer.
  r.registry.requests.clear();
  r.registry.answer = EFI_WARN_STALE_DATA;
  void* variable = nullptr;
  EXPECT_EQ(r.d.diag->RegisterRuntimePointer(&variable), EFI_WARN_STALE_DATA);
  EXPECT_EQ(r.d.diag->UnregisterRuntimePointer(&variable), EFI_WARN_STALE_DATA);
  EXPECT_EQ(r.registry.requests, (std::vector<Request>{{true, &variable}, {false, &variable}}));
}

// An unload withdraws every pointer, in the destructors' order: the SPI
// support's three (base, BAR, access), the flash part's, the variable
// reader's three, and last the registry's own.
TEST(RuntimePointers, AnUnloadWithdrawsEveryPointerInTheDestructorsOrder) {
  RuntimeBoot r(BoardWith(EfiRuntimeServicesCode), true, PSD_DRIVER_DIAG_UNLOADABLE);
  const PLATFORM_RUNTIME_STATE s = r.d.RuntimeState();
  r.registry.requests.clear();
  ASSERT_EQ(r.d.bs()->UnloadImage(r.d.fw().image_handle()), EFI_SUCCESS);
  std::vector<Request> expected;
  for (UINT32 slot : {RegisteredSpiFlashBase, RegisteredSpiBar, RegisteredSpiAccess, RegisteredCurrentFlashDevice,
                      RegisteredVarRuntimeServices, RegisteredVarAreaAddress, RegisteredVarStoreDataAddress,
                      RegisteredRuntimePointerRegistry})
    expected.push_back({false, s.RegisteredVariables[slot]});
  EXPECT_EQ(r.registry.requests, expected);
}

TEST(RuntimePointers, RefusedWithoutARuntimeImageOrInsideSmm) {
  struct Case {
    const char* what;
    EFI_MEMORY_TYPE code_type;
    SmmMode smm;
    bool registry_found;  // located at all
    bool runtime_image;
  } cases[] = {
      {"boot-services code", EfiBootServicesCode, SmmMode::Absent, true, false},
      {"boot-services code, SMM base outside", EfiBootServicesCode, SmmMode::Outside, true, false},
      {"runtime code inside SMM", EfiRuntimeServicesCode, SmmMode::Inside, false, false},
  };
  for (const auto& c : cases) {
    RuntimeBoot r(BoardWith(c.code_type, c.smm), true);
    PLATFORM_RUNTIME_STATE s = r.d.RuntimeState();
    EXPECT_EQ(s.RuntimePointerRegistry != nullptr, c.registry_found) << c.what;
    EXPECT_EQ(bool(s.IsRuntimeImage), c.runtime_image) << c.what;
    EXPECT_FALSE(s.RuntimePointerRegistryEventOpen) << c.what;
    EXPECT_TRUE(r.registry.requests.empty()) << c.what << ": the registry is never called";
    void* variable = nullptr;
    EXPECT_EQ(r.d.diag->RegisterRuntimePointer(&variable), EFI_ABORTED) << c.what;
    EXPECT_EQ(r.d.diag->UnregisterRuntimePointer(&variable), EFI_ABORTED) << c.what;
    EXPECT_TRUE(r.registry.requests.empty()) << c.what;
  }
}

TEST(RuntimePointers, RegistryInstalledLaterGetsOnlyItsOwnPointer) {
  RuntimeBoot r(BoardWith(EfiRuntimeServicesCode), false);
  PLATFORM_RUNTIME_STATE s = r.d.RuntimeState();
  EXPECT_EQ(s.RuntimePointerRegistry, nullptr);
  EXPECT_TRUE(s.RuntimePointerRegistryEventOpen);
  EXPECT_EQ(r.OpenNotifyEvents(), 1u);
  void* early = nullptr;
  EXPECT_EQ(r.d.diag->RegisterRuntimePointer(&early), EFI_ABORTED);

  // Another module installs the registry: the notification registers the
  // registry's pointer, closes its event and stops waiting.
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(r.d.bs()->InstallProtocolInterface(&h, &gRuntimePointerRegistryProtocolGuid, EFI_NATIVE_INTERFACE,
                                               &r.registry.iface),
            EFI_SUCCESS);
  s = r.d.RuntimeState();
  EXPECT_EQ(s.RuntimePointerRegistry, &r.registry.iface);
  EXPECT_FALSE(s.RuntimePointerRegistryEventOpen);
  EXPECT_EQ(r.OpenNotifyEvents(), 0u);
  EXPECT_EQ(r.registry.requests,
            (std::vector<Request>{{true, s.RegisteredVariables[RegisteredRuntimePointerRegistry]}}))
      << "refused registrations are not retried";

  void* later = nullptr;
  EXPECT_EQ(r.d.diag->RegisterRuntimePointer(&later), EFI_SUCCESS);
  EXPECT_EQ(r.registry.requests.back(), (Request{true, &later}));
}

TEST(RuntimePointers, TeardownWithdrawsTheRegistryPointerOrStopsWaiting) {
  struct Case {
    const char* what;
    bool registry_first;
    EFI_MEMORY_TYPE code_type;
    bool unregisters;
  } cases[] = {
      {"registry present, runtime image", true, EfiRuntimeServicesCode, true},
      {"registry present, boot image", true, EfiBootServicesCode, false},
      {"registry awaited", false, EfiRuntimeServicesCode, false},
  };
  for (const auto& c : cases) {
    Board b = BoardWith(c.code_type);
    b.install_faults.push_back({gPlatformServicesProtocolGuid, EFI_DEVICE_ERROR});
    RecordingRegistry registry;
    DriverBoot d(b, PSD_DIAG_DRIVER_IMAGE);
    EFI_HANDLE h = nullptr;
    if (c.registry_first) d.fw().handles().Install(&h, &gRuntimePointerRegistryProtocolGuid, &registry.iface);
    EXPECT_EQ(d.Start(), EFI_DEVICE_ERROR) << c.what;
    EXPECT_EQ(d.diag, nullptr) << c.what << ": no diagnostics without the services protocol";
    EXPECT_TRUE(d.fw().events().Open().empty()) << c.what;
    if (c.unregisters) {
      ASSERT_GE(registry.requests.size(), 2u) << c.what;
      // The registry's own pointer was the first registered and is the last withdrawn.
      EXPECT_EQ(registry.requests.back(), (Request{false, registry.requests.front().address})) << c.what;
    } else {
      EXPECT_TRUE(registry.requests.empty()) << c.what;
    }
  }
}

TEST(BootEvents, ExitBootServicesSetsTheFlagsOnce) {
  RuntimeBoot r(BoardWith(EfiRuntimeServicesCode), true);
  PLATFORM_RUNTIME_STATE s = r.d.RuntimeState();
  EXPECT_FALSE(s.BootServicesEnded);
  EXPECT_FALSE(s.AtRuntime);
  EXPECT_TRUE(s.BootServicesEndedEventOpen);
  ASSERT_EQ(r.d.boot.ExitBootServices(), EFI_SUCCESS);
  s = r.d.RuntimeState();
  EXPECT_TRUE(s.BootServicesEnded);
  EXPECT_TRUE(s.AtRuntime);
  EXPECT_FALSE(s.BootServicesEndedEventOpen) << "the flag's event closed itself";
  EXPECT_FALSE(s.GoneVirtual);
  EXPECT_TRUE(r.d.fw().violations().empty()) << r.d.fw().violations().front();
}

namespace {

// The boot-event groups the driver's events are in, by name.
std::string GroupName(const std::string& guid) {
  if (guid == FormatGuid(gEfiEventExitBootServicesGuid)) return "exit-boot-services";
  if (guid == FormatGuid(gEfiEventVirtualAddressChangeGuid)) return "virtual-address-change";
  return guid;
}

// The events in a group the entry point created, as "group@tpl" by event
// number, in creation order; and which of them were closed since trace
// entry `from`, in order.
std::vector<std::pair<uint64_t, std::string>> GroupEventsCreatedByEntry(const Trace& trace) {
  std::vector<std::pair<uint64_t, std::string>> out;
  bool entered = false;
  for (const auto& e : trace.entries()) {
    if (e.kind == TraceKind::Step) entered = e.name == "entry";
    if (!entered || e.kind != TraceKind::Event || e.name != "create") continue;
    const size_t group = e.detail.find("group=");
    if (group == std::string::npos) continue;
    uint64_t id = 0;
    unsigned tpl = 0;
    std::sscanf(e.detail.c_str(), "event#%lu", &id);
    std::sscanf(e.detail.c_str() + e.detail.find("tpl="), "tpl=%u", &tpl);
    out.push_back({id, GroupName(e.detail.substr(group + 6)) + "@" + std::to_string(tpl)});
  }
  return out;
}

std::vector<uint64_t> EventsClosedSince(const Trace& trace, size_t from) {
  const auto created = GroupEventsCreatedByEntry(trace);
  std::vector<uint64_t> out;
  for (size_t i = from; i < trace.entries().size(); ++i) {
    const auto& e = trace.entries()[i];
    uint64_t id = 0;
    if (e.kind != TraceKind::Event || e.name != "close" || std::sscanf(e.detail.c_str(), "event#%lu", &id) != 1)
      continue;
    if (std::any_of(created.begin(), created.end(), [&](const auto& c) { return c.first == id; })) out.push_back(id);
  }
  return out;
}

}  // namespace

// The driver's boot events: the exit-boot-services flag at TPL_NOTIFY, the
// variable reader's at TPL_CALLBACK, the SPI support's and the runtime
// library's two at TPL_NOTIFY. At exit boot services the flag's and the
// reader's close themselves, the others stay open; an unload closes the
// runtime library's (address change first), then the SPI support's, the
// reader's and the flag's, in the destructors' order.
TEST(BootEvents, TheDriversBootEventsTheirTplsAndTheirClosing) {
  const std::vector<std::string> expected = {"exit-boot-services@16", "exit-boot-services@8", "exit-boot-services@16",
                                             "virtual-address-change@16", "exit-boot-services@16"};
  auto names = [](const std::vector<std::pair<uint64_t, std::string>>& events) {
    std::vector<std::string> out;
    for (const auto& [id, name] : events) out.push_back(name);
    return out;
  };
  {
    RuntimeBoot r(BoardWith(EfiRuntimeServicesCode), true);
    const auto created = GroupEventsCreatedByEntry(r.d.boot.trace());
    ASSERT_EQ(names(created), expected);
    const size_t from = r.d.boot.trace().entries().size();
    ASSERT_EQ(r.d.boot.ExitBootServices(), EFI_SUCCESS);
    EXPECT_EQ(EventsClosedSince(r.d.boot.trace(), from), (std::vector<uint64_t>{created[0].first, created[1].first}));
    std::vector<uint64_t> open;
    for (const EventObject* e : r.d.fw().events().Open()) open.push_back(e->id);
    for (size_t i : {2, 3, 4}) EXPECT_NE(std::find(open.begin(), open.end(), created[i].first), open.end()) << i;
  }
  DriverBoot d(BoardWith(EfiRuntimeServicesCode), PSD_DRIVER_DIAG_UNLOADABLE);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  const auto created = GroupEventsCreatedByEntry(d.boot.trace());
  ASSERT_EQ(names(created), expected);
  const size_t from = d.boot.trace().entries().size();
  ASSERT_EQ(d.bs()->UnloadImage(d.fw().image_handle()), EFI_SUCCESS);
  EXPECT_EQ(EventsClosedSince(d.boot.trace(), from),
            (std::vector<uint64_t>{created[3].first, created[4].first, created[2].first, created[1].first,
                                   created[0].first}));
}

TEST(BootEvents, InsideSmmTheFlagHasNoEvent) {
  RuntimeBoot r(BoardWith(EfiRuntimeServicesCode, SmmMode::Inside), false);
  PLATFORM_RUNTIME_STATE s = r.d.RuntimeState();
  EXPECT_FALSE(s.BootServicesEndedEventOpen);
  EXPECT_FALSE(s.RuntimePointerRegistryEventOpen) << "nothing is awaited inside SMM";
  EXPECT_EQ(r.OpenNotifyEvents(), 0u);
  ASSERT_EQ(r.d.boot.ExitBootServices(), EFI_SUCCESS);
  s = r.d.RuntimeState();
  EXPECT_FALSE(s.BootServicesEnded) << "stays FALSE inside SMM";
  EXPECT_TRUE(s.AtRuntime) << "the runtime library's event exists inside SMM too";
  // So the flash-map lookups keep working.
  uint8_t count = 77;
  EXPECT_EQ(r.d.diag->FlashMapCountVisibleEntries(&count), EFI_NOT_FOUND) << "no map, but not EFI_UNSUPPORTED";
}

TEST(BootEvents, VirtualAddressChangeConvertsTheRuntimeServicesCopy) {
  RuntimeBoot r(BoardWith(EfiRuntimeServicesCode), true);
  auto* rt = r.d.fw().system_table()->RuntimeServices;
  PLATFORM_RUNTIME_STATE s = r.d.RuntimeState();
  EXPECT_EQ(s.RtServicesCopy, rt);
  ASSERT_NE(s.RtServicesCopyVariable, nullptr);
  EXPECT_EQ(*s.RtServicesCopyVariable, rt);
  ASSERT_EQ(r.d.boot.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(r.d.RuntimeState().RtServicesCopy, rt) << "unchanged at exit boot services";
  ASSERT_EQ(r.d.boot.SetVirtualAddressMap(), EFI_SUCCESS);
  s = r.d.RuntimeState();
  EXPECT_TRUE(s.GoneVirtual);
  EXPECT_EQ(reinterpret_cast<uint64_t>(s.RtServicesCopy),
            reinterpret_cast<uint64_t>(rt) + r.d.fw().virtual_offset);
  // One conversion, of a pointer that must not be NULL (disposition 0).
  std::vector<std::string> conversions;
  for (const TraceEntry* e : r.d.boot.trace().Find(TraceKind::Call, "ConvertPointer"))
    if (e->detail.rfind("->", 0) != 0) conversions.push_back(e->detail);
  EXPECT_EQ(conversions, std::vector<std::string>{"disposition=0"});
}
