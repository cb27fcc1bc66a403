// Module entry: the revision check, the library constructors and
// destructors, the unload handler and the installation of the protocol, as
// the dispatcher and the other modules see them.
#include <cstring>

#include "DriverBoot.h"
#include "ImageSymbols.h"
#include "platform/Protocols.h"

using namespace sim;
using testing_support::DriverBoot;
using testing_support::WithoutHookRegistry;

namespace {

size_t IndexOf(const Trace& trace, TraceKind kind, const std::string& name, const std::string& detail_part) {
  for (const auto& e : trace.entries())
    if (e.kind == kind && e.name == name && e.detail.find(detail_part) != std::string::npos) return e.seq;
  return SIZE_MAX;
}

// Sets of the boot-script table's two configuration values, in order.
std::vector<uint64_t> BootScriptSets(Firmware& fw) {
  std::vector<uint64_t> out;
  for (const auto& s : fw.pcd().sets()) {
    if (!GuidsEqual(&s.space, &gBootScriptTokenSpaceGuid)) continue;
    uint64_t v = 0;
    std::memcpy(&v, s.value.data(), std::min<size_t>(8, s.value.size()));
    out.push_back(v);
  }
  return out;
}

Board BoardWithBootScriptPcds() {
  Board b;
  b.pcds.push_back({gBootScriptTokenSpaceGuid, PcdTokenBootScriptTable, PcdType::U64, Bytes(8, 0), 0});
  b.pcds.push_back({gBootScriptTokenSpaceGuid, PcdTokenBootScriptPrivate, PcdType::U64, Bytes(8, 0), 0});
  return b;
}

}  // namespace

TEST(ModuleEntry, InstallsTheProtocolOnANewHandle) {
  DriverBoot d;
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  ASSERT_NE(d.services, nullptr);
  auto installed = d.fw().handles().Interfaces(gPlatformServicesProtocolGuid);
  ASSERT_EQ(installed.size(), 1u);
  void* on_image = nullptr;
  EXPECT_EQ(d.bs()->HandleProtocol(d.fw().image_handle(), &gPlatformServicesProtocolGuid, &on_image),
            EFI_UNSUPPORTED)
      << "not on the image handle";

  // The interface and the private record around it, byte by byte.
  EXPECT_EQ(d.services->Revision, 2u);
  EXPECT_EQ(d.services->Reserved, 0u);
  EXPECT_EQ(d.services->Slot10, nullptr);
  for (void* slot : d.services->Trailing) EXPECT_EQ(slot, nullptr);
  void* const* slots = reinterpret_cast<void* const*>(&d.services->GetRawFileFromFv);
  for (int i = 0; i <= 20; ++i) {
    if (i == 10) continue;
    EXPECT_NE(slots[i], nullptr) << "slot " << i;
  }
  auto* record = reinterpret_cast<const uint8_t*>(d.services) - offsetof(PLATFORM_SERVICES_PRIVATE, Protocol);
  EXPECT_EQ(std::memcmp(record, "OFCD\0\0\0\0", 8), 0);
  auto* priv = reinterpret_cast<const PLATFORM_SERVICES_PRIVATE*>(record);
  EXPECT_TRUE(d.fw().handles().IsHandle(priv->Handle));
  void* via_handle = nullptr;
  EXPECT_EQ(d.bs()->HandleProtocol(priv->Handle, &gPlatformServicesProtocolGuid, &via_handle), EFI_SUCCESS);
  EXPECT_EQ(via_handle, d.services);
  EXPECT_EQ(priv->Reserved, nullptr);
  EXPECT_TRUE(d.fw().pool().Owns(record)) << "the record is pool memory";
}

TEST(ModuleEntry, AnyRevisionIsAcceptedWithoutTheCheck) {
  for (uint32_t revision : {0u, 1u, 0x00020046u, 0x0002004Bu, 0xFFFFFFFFu}) {
    Board b;
    b.system_table_revision = revision;
    DriverBoot d(b);
    EXPECT_EQ(d.Start(), EFI_SUCCESS) << std::hex << revision;
    EXPECT_NE(d.services, nullptr);
  }
}

TEST(ModuleEntry, RevisionCheckRefusesOlderFirmwareBeforeAnything) {
  // This image requires revision 2.70 (0x00020046).
  struct Case {
    uint32_t revision;
    EFI_STATUS status;
  } cases[] = {{0, EFI_INCOMPATIBLE_VERSION},
               {0x00020045, EFI_INCOMPATIBLE_VERSION},
               {0x00010046, EFI_INCOMPATIBLE_VERSION},
               {0x00020046, EFI_SUCCESS},
               {0x00020050, EFI_SUCCESS}};
  for (const auto& c : cases) {
    Board b;
    b.system_table_revision = c.revision;
    DriverBoot d(b, PSD_DRIVER_REVISION_CHECK);
    size_t before = d.boot.trace().entries().size();
    EXPECT_EQ(d.Start(), c.status) << std::hex << c.revision;
    if (c.status != EFI_INCOMPATIBLE_VERSION) continue;
    // Nothing ran: no firmware call at all, no allocation, no event, no protocol.
    size_t calls = 0;
    for (size_t i = before; i < d.boot.trace().entries().size(); ++i)
      if (d.boot.trace().entries()[i].kind == TraceKind::Call) ++calls;
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(d.fw().pool().allocations(), 0u);
    EXPECT_TRUE(d.fw().events().Open().empty());
    EXPECT_EQ(d.services, nullptr);
    EXPECT_TRUE(d.fw().pcd().sets().empty());
  }
}

TEST(ModuleEntry, ConstructorsRunInOrderBeforeTheInstallation) {
  DriverBoot d(BoardWithBootScriptPcds());
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  const Trace& t = d.boot.trace();
  // The HII pointers are located in this order.
  const char* hii[] = {"0FD96974", "EF9FC172", "587E72D7", "E9CA4775", "31A6406A"};
  size_t last = 0;
  for (const char* g : hii) {
    size_t at = IndexOf(t, TraceKind::Call, "LocateProtocol", g);
    ASSERT_NE(at, SIZE_MAX) << g;
    EXPECT_GT(at, last) << g;
    last = at;
  }
  // The boot-script library (a later constructor) comes after them, and the
  // protocol is installed after every constructor.
  size_t script = IndexOf(t, TraceKind::Call, "RegisterProtocolNotify", "60FF8964");
  size_t install = IndexOf(t, TraceKind::Call, "InstallProtocolInterface", "BD99C1DA");
  ASSERT_NE(script, SIZE_MAX);
  ASSERT_NE(install, SIZE_MAX);
  EXPECT_GT(script, last);
  EXPECT_GT(install, script);
  // The boot-script table is published in both values and stays allocated.
  auto sets = BootScriptSets(d.fw());
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_NE(sets[0], 0u);
  EXPECT_NE(sets[1], 0u);
  EXPECT_TRUE(d.fw().pool().Owns(reinterpret_cast<void*>(sets[0])));
}

// The whole order: the sixteen library constructors as the entry point runs
// them, then the seven destructors as the unload handler runs them, each
// named from the image's symbol table.
TEST(ModuleEntry, TheSixteenConstructorsAndSevenDestructorsRunInTheirOrder) {
  DriverBoot d(BoardWithBootScriptPcds(), PSD_DRIVER_DIAG_UNLOADABLE);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  ASSERT_NE(d.diag, nullptr);
  ASSERT_EQ(d.bs()->UnloadImage(d.fw().image_handle()), EFI_SUCCESS);
  const UINTN* entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(d.diag->GetLibraryEntriesRun(&entries, &count), EFI_SUCCESS);
  std::vector<std::string> run;
  for (UINTN i = 0; i < count; ++i) run.push_back(testing_support::FunctionNameAt(entries[i]));
  const std::vector<std::string> expected = {
      "RuntimeServicesTableLibConstructor", "BootServicesTableLibConstructor", "TscFrequencyInit",
      "HookRegistryInit", "HiiServicesLibConstructor", "HobLibConstructor", "SmbusBaseInit",
      "RuntimePointerSupportInit", "BootServicesFlagInit", "DxeServicesTableLibConstructor",
      "S3BootScriptLibInitialize", "VariableReaderInit", "RegisterCurrentFlashDevice", "SpiFlashSupportInit",
      "RuntimeLibInit", "IdentifyFlashPart",
      // the unload handler
      "RuntimeLibTeardown", "SpiFlashSupportTeardown", "UnregisterCurrentFlashDevice", "VariableReaderTeardown",
      "S3BootScriptLibDeinitialize", "BootServicesFlagTeardown", "RuntimePointerSupportTeardown"};
  EXPECT_EQ(run, expected);
}

TEST(ModuleEntry, MissingPlatformPiecesDoNotChangeTheResult) {
  Board b;
  b.install_pcd_protocol = false;
  b.install_hob_list = false;
  b.install_dxe_services = false;
  b.smm = SmmMode::Outside;
  DriverBoot d(b);
  EXPECT_EQ(d.Start(), EFI_SUCCESS);
  EXPECT_NE(d.services, nullptr);
}

TEST(ModuleEntry, FailedInstallationRunsTheDestructorsOnce) {
  struct Case {
    const char* what;
    bool fail_install;
    bool fail_record;
    EFI_STATUS expected;
  } cases[] = {
      {"installation refused", true, false, EFI_DEVICE_ERROR},
      {"record not allocated", false, true, EFI_OUT_OF_RESOURCES},
  };
  for (const auto& c : cases) {
    Board b = BoardWithBootScriptPcds();
    if (c.fail_install) b.install_faults.push_back({gPlatformServicesProtocolGuid, EFI_DEVICE_ERROR});
    if (c.fail_record) b.pool_faults.fail_size = sizeof(PLATFORM_SERVICES_PRIVATE);
    DriverBoot d(b);
    EXPECT_EQ(d.Start(), c.expected) << c.what;
    EXPECT_EQ(d.services, nullptr) << c.what;
    // The boot-script teardown ran exactly once: table published, then cleared.
    auto sets = BootScriptSets(d.fw());
    ASSERT_EQ(sets.size(), 4u) << c.what;
    EXPECT_NE(sets[0], 0u);
    EXPECT_EQ(sets[2], 0u);
    EXPECT_EQ(sets[3], 0u);
    EXPECT_TRUE(d.fw().events().Open().empty()) << c.what << ": the destructors close their events";
    // The hook registry is published for other modules and outlives the driver.
    void* registry = d.hook_registry();
    ASSERT_NE(registry, nullptr) << c.what;
    auto live = d.boot.Finish();
    ASSERT_EQ(live.size(), 1u) << c.what << ": nothing but the registry stays allocated";
    EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(registry)) << c.what;
  }
}

TEST(ModuleEntry, UnloadFieldLeftAloneWhenNotUnloadable) {
  DriverBoot d;
  auto sentinel = reinterpret_cast<EFI_IMAGE_UNLOAD>(0x1234);
  d.fw().loaded_image()->Unload = sentinel;
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  EXPECT_EQ(d.fw().loaded_image()->Unload, sentinel);
}

TEST(ModuleEntry, UnloadHandlerRunsTheDestructors) {
  DriverBoot d(BoardWithBootScriptPcds(), PSD_DRIVER_UNLOADABLE);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  EFI_IMAGE_UNLOAD unload = d.fw().loaded_image()->Unload;
  ASSERT_NE(unload, nullptr);
  EXPECT_EQ(BootScriptSets(d.fw()).size(), 2u);
  EXPECT_EQ(d.bs()->UnloadImage(d.fw().image_handle()), EFI_SUCCESS);
  auto sets = BootScriptSets(d.fw());
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[2], 0u);
  EXPECT_EQ(sets[3], 0u);
  // What stays is the protocol record (never uninstalled) and the published
  // hook registry, nothing of the libraries.
  void* registry = d.hook_registry();
  EXPECT_TRUE(d.fw().events().Open().empty()) << "the destructors close their events";
  auto live = WithoutHookRegistry(d.boot.Finish(), registry);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].size, sizeof(PLATFORM_SERVICES_PRIVATE));
}

TEST(ModuleEntry, ManyBootsInOneProcessGetFreshGlobals) {
  // Each boot has its own board table; a driver that kept its cache across
  // loads would answer with the first one.
  for (int i = 0; i < 200; ++i) {
    Board b;
    Bytes table;
    for (int r = 0; r < (i % 5) + 1; ++r) table.insert(table.end(), {uint8_t(i), 1, 2, 3, 4, 5});
    table.insert(table.end(), 6, 0);
    b.pcds.push_back({gPlatformTokenSpaceGuid, PcdTokenBoardTable, PcdType::Ptr, table, 0});
    DriverBoot d(b);
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    BOARD_TABLE_ENTRY* entries = nullptr;
    UINTN count = 0;
    ASSERT_EQ(d.services->GetBoardTable(d.services, &entries, &count), EFI_SUCCESS);
    ASSERT_EQ(count, UINTN((i % 5) + 1)) << "boot " << i;
    EXPECT_EQ(UINT64{entries[0].Field0}, UINT32(uint8_t(i)));
  }
}
