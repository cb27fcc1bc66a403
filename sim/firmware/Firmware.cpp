// Construction of the simulated firmware from a board, configuration tables,
// the boot events and the trace point shared by every service.
#include "sim/firmware/Firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "sim/HandOver.h"
#include "sim/firmware/Services.h"
#include "sim/modules/FlashMap.h"
#include "sim/modules/Hooks.h"
#include "sim/modules/PointerRegistry.h"

namespace sim {

namespace {
// The instance that the plain function pointers in the service tables reach. It is null until a
// Firmware is constructed, and null again once the current one is destroyed, so a user of
// current() has to allow for null.
Firmware* g_current = nullptr;

}  // namespace

// The CRC-32 of UEFI's tables and CalculateCrc32 is zlib's (IEEE 802.3).
uint32_t SimCrc32(const void* data, size_t size) {
  // crc32_z takes a size_t length where crc32 takes a 32-bit one, so no size is cut short. The
  // seed 0 starts a fresh checksum.
  return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef*>(data), size));
}

Firmware* Firmware::current() { return g_current; }
void Firmware::MakeCurrent() { g_current = this; }

Firmware::Firmware(const Board& board, Machine& machine, Trace& trace)
    : board_(board),
      machine_(machine),
      trace_(trace),
      events_(machine, trace),
      handles_(pool_, events_, trace, "dxe"),
      smm_handles_(pool_, events_, trace, "smm"),
      pcd_(trace) {
  // Made current before anything is built, so that code running during construction that asks for
  // current() finds this instance and not an earlier one.
  MakeCurrent();
  pool_.faults = board.pool_faults;
  // An event may be registered for protocol notifications in either database, so a close drops it
  // from both; otherwise a later installation could signal a closed event.
  events_.on_close = [this](EFI_EVENT e) {
    handles_.DropEvent(e);
    smm_handles_.DropEvent(e);
  };
  BuildTables();
  BuildGcd();
  for (const auto& p : board.pcds) pcd_.Add(p);
  pcd_.undefined = board.undefined_pcd;
  // Evaluated at each call, not captured here, so a record carries the owner last given to
  // SetOwner.
  pcd_.during = [this] { return pool_.owner; };
  pcd_.on_undefined = [this](const PcdUndefinedRead& r) { Violation(DescribeUndefinedRead(r)); };
  if (board.flash_map.present) {
    // The platform keeps the map in memory and publishes its address.
    flash_map_ = BuildFlashMap(board.flash_map);
    // Readable for every slot a walk visits: the bytes built, then (for a
    // walk that reaches past them) zeros of the region's untouched pages,
    // which cost no memory until written.
    const uint64_t visited = std::max<uint64_t>(FlashMapByteCount(board.flash_map), flash_map_.size());
    flash_map_memory_ = GuardedRegion::Allocate(static_cast<size_t>(visited), "flash map");
    std::memcpy(flash_map_memory_->data(), flash_map_.data(), flash_map_.size());
    PcdEntry e;
    e.space = gPlatformTokenSpaceGuid;
    e.token = PcdTokenFlashDeviceMap;
    e.type = PcdType::U64;
    uint64_t address = flash_map_memory_->address();
    // The PCD value holds the address as eight bytes, lowest first: 0x12345678 becomes 78 56 34 12
    // 00 00 00 00.
    for (int i = 0; i < 8; ++i) e.value.push_back(static_cast<uint8_t>(address >> (8 * i)));
    e.max_size = e.value.size();
    pcd_.Add(e);
  }
  // Keyed by name and GUID text; of two entries with the same pair, the later replaces the
  // earlier.
  for (const auto& v : board.variables) variables_[{v.name, FormatGuid(v.guid)}] = v;
  // Runs before the board's own tables are installed below, so a board table under the HOB list
  // GUID takes the place of the built list in the system table.
  BuildHobList();
  BuildVolumes();
  InstallBoardProtocols();
  for (const auto& t : board.config_tables) {
    // An empty table still gets one byte, so that it has an address.
    auto data = GuardedRegion::Allocate(std::max<size_t>(t.data.size(), 1), "configuration table " + FormatGuid(t.guid));
    std::memset(data->data(), 0, data->size());
    if (!t.data.empty()) std::memcpy(data->data(), t.data.data(), t.data.size());
    // A board's HOB list learns where its end HOB lies, as firmware fills it in.
    if (GuidsEqual(&t.guid, &gEfiHobListGuid) && CheckHobList(t.data).empty()) {
      // The end HOB's address depends on where the region was allocated, so it can only be patched
      // into the copy, not into the board's data.
      const uint64_t end = data->address() + HobListEnd(t.data);
      std::memcpy(data->data() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, sizeof end);
    }
    // Only the pointer is recorded in the configuration table. config_data_ keeps the region alive
    // for as long as the firmware, and moving the owning pointer does not move the region.
    InstallConfigTable(&t.guid, data->data());
    config_data_.push_back(std::move(data));
  }
  // Both tables are members of an object that cannot be copied, so these addresses stay valid for
  // its whole life.
  AddRuntimeRange(reinterpret_cast<uint64_t>(&st_), sizeof st_, "system table");
  AddRuntimeRange(reinterpret_cast<uint64_t>(&rt_), sizeof rt_, "runtime services");
}

Firmware::~Firmware() {
  // Both modules were built with a reference to this firmware. Resetting them first lets their
  // destructors run while the other members still exist and before current() is cleared.
  hooks_.reset();
  pointer_registry_.reset();
  // Another Firmware may have become current since; its registration must survive this destructor.
  if (g_current == this) g_current = nullptr;
}

void Firmware::SetOwner(const std::string& owner) {
  pool_.owner = owner;
  events_.owner = owner;
}

void Firmware::UpdateCrc(EFI_TABLE_HEADER* hdr, size_t size) {
  // The checksum is defined over the table with its own CRC field zero. Any later change to a
  // table makes the stored value stale until this runs again.
  hdr->CRC32 = 0;
  hdr->CRC32 = SimCrc32(hdr, size);
}

void Firmware::BuildTables() {
  // Copied first because two tables below store vendor_.data(); changing vendor_ afterwards could
  // leave those pointers dangling.
  vendor_ = board_.firmware_vendor;
  Services::Fill(&bs_, &rt_, &ds_, &smst_, &smm_base_);
  bs_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, board_.system_table_revision, sizeof bs_, 0, 0};
  rt_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, board_.system_table_revision, sizeof rt_, 0, 0};
  ds_.Hdr = {DXE_SERVICES_SIGNATURE, board_.system_table_revision, sizeof ds_, 0, 0};
  smst_.Hdr = {SMM_SMST_SIGNATURE, board_.system_table_revision, sizeof smst_, 0, 0};
  smst_.SmmFirmwareVendor = vendor_.data();
  smst_.SmmFirmwareRevision = board_.firmware_revision;
  smst_.NumberOfCpus = 1;
  UpdateCrc(&bs_.Hdr, sizeof bs_);
  UpdateCrc(&rt_.Hdr, sizeof rt_);
  UpdateCrc(&ds_.Hdr, sizeof ds_);
  UpdateCrc(&smst_.Hdr, sizeof smst_);
  st_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, board_.system_table_revision, sizeof st_, 0, 0};
  st_.FirmwareVendor = vendor_.data();
  st_.FirmwareRevision = board_.firmware_revision;
  st_.RuntimeServices = &rt_;
  st_.BootServices = &bs_;
  // Comes after every field is filled. The sum covers the pointers to the other tables but not
  // their contents, so a change inside bs_ or rt_ needs only that table's own update.
  UpdateCrc(&st_.Hdr, sizeof st_);
}

void Firmware::BuildGcd() {
  gcd_ = board_.gcd;
  // A board that lists any region replaces the default map entirely; the two are not merged.
  if (!gcd_.empty()) return;
  constexpr uint64_t caching = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  // The defaults are 2 GiB of system memory from 0, 256 MiB of memory-mapped I/O from 0xE0000000,
  // and the last 16 MiB below 4 GiB. All three carry EFI_MEMORY_RUNTIME, so VirtualOf finds a
  // mapping for addresses inside them.
  gcd_.push_back({0, 0x80000000ULL, caching | EFI_MEMORY_RUNTIME | EFI_MEMORY_XP | EFI_MEMORY_RP, EFI_MEMORY_WB,
                  EfiGcdMemoryTypeSystemMemory});
  gcd_.push_back({0xE0000000ULL, 0x10000000ULL, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC,
                  EfiGcdMemoryTypeMemoryMappedIo});
  gcd_.push_back({0xFF000000ULL, 0x01000000ULL, caching | EFI_MEMORY_WP | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC,
                  EfiGcdMemoryTypeMemoryMappedIo});
}

void Firmware::BuildHobList() {
  if (!board_.install_hob_list) return;
  Bytes bytes;
  auto put = [&](const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  };
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof handoff, 0};
  handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff.BootMode = board_.boot_mode;
  handoff.EfiMemoryTop = 0x80000000ULL;
  handoff.EfiMemoryBottom = 0x00100000ULL;
  handoff.EfiFreeMemoryTop = 0x7F000000ULL;
  handoff.EfiFreeMemoryBottom = 0x00200000ULL;
  put(&handoff, sizeof handoff);
  for (const auto& h : board_.hobs) {
    // HOB lengths are multiples of 8, because a walker steps from one header to the next by this
    // length. With a 24-byte header and 5 data bytes, 24 + 5 + 7 = 36 rounds down to 32, and the
    // resize below adds the 3 bytes of zero padding.
    size_t len = (sizeof(EFI_HOB_GUID_TYPE) + h.data.size() + 7) & ~size_t(7);
    EFI_HOB_GUID_TYPE g{};
    g.Header = {EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)len, 0};
    g.Name = h.name;
    put(&g, sizeof g);
    put(h.data.data(), h.data.size());
    bytes.resize(bytes.size() + (len - sizeof g - h.data.size()), 0);
  }
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  put(&end, sizeof end);
  hob_storage_ = GuardedRegion::Allocate(bytes.size(), "HOB list");
  std::memcpy(hob_storage_->data(), bytes.data(), bytes.size());
  auto* first = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_storage_->data());
  // Filled in through the final copy, since the address is unknown while the bytes are being
  // collected. It points at the start of the end HOB, not past it.
  first->EfiEndOfHobList = hob_storage_->address() + bytes.size() - sizeof end;
  InstallConfigTable(&gEfiHobListGuid, hob_storage_->data());
}

void Firmware::InstallBoardProtocols() {
  if (board_.install_pcd_protocol) {
    // A null handle asks the database to create a new one, so each protocol here sits on its own
    // handle.
    EFI_HANDLE h = nullptr;
    handles_.Install(&h, &gEfiPcdProtocolGuid, pcd_.protocol());
  }
  if (board_.install_dxe_services) InstallConfigTable(&gEfiDxeServicesTableGuid, &ds_);
  if (board_.smm != SmmMode::Absent) {
    EFI_HANDLE h = nullptr;
    handles_.Install(&h, &gEfiSmmBase2ProtocolGuid, &smm_base_);
  }
  if (board_.relay_target.present) {
    relay_ = std::make_unique<RelayTargetObject>();
    Services::InitRelayTarget(relay_.get(), board_.relay_target);
    EFI_HANDLE h = nullptr;
    handles_.Install(&h, &gRelayTargetProtocolGuid, &relay_->iface);
  }
  if (board_.pointer_registry != RegistryPresence::Absent) {
    pointer_registry_ = std::make_unique<PointerRegistry>(*this);
    // Registered even when the protocol is installed later, so NameOf and VirtualOf know the
    // object from the start.
    AddRuntimeRange(reinterpret_cast<uint64_t>(pointer_registry_->object_address()), pointer_registry_->object_size(),
                    "runtime pointer registry");
    if (board_.pointer_registry == RegistryPresence::AtLoad) pointer_registry_->Install();
  }
  // Created for every board, because hooks() dereferences the pointer without a check.
  hooks_ = std::make_unique<HookModule>(*this);
  if (board_.hook_registry_preinstalled) {
    hooks_->InstallRegistry();
    AttachBoardHooks();
  }
}

EFI_STATUS Firmware::InstallPointerRegistry() {
  if (pointer_registry_ == nullptr) return EFI_NOT_FOUND;
  return pointer_registry_->Install();
}

void Firmware::AttachBoardHooks() {
  // The hooks attach once, whether the constructor or a later caller gets here first. The flag is
  // set before the loop, so a nested call returns at once too.
  if (board_hooks_attached_) return;
  board_hooks_attached_ = true;
  for (const auto& h : board_.hooks) hooks_->Attach(h);
}

std::string Firmware::NameOf(uint64_t address) const {
  auto within = [&](uint64_t base, uint64_t size, const std::string& what) -> std::string {
    // Comparing address - base with size avoids the overflow that base + size could have. With
    // base 0x1000 and size 0x20, 0x101C gives "+0x1C", while 0x1020 is outside and gives "".
    if (size == 0 || address < base || address - base >= size) return "";
    char off[24];
    std::snprintf(off, sizeof off, "+0x%llX", static_cast<unsigned long long>(address - base));
    return address == base ? what : what + off;
  };
  if (!flash_map_.empty()) {
    std::string s = within(flash_map_address(), flash_map_extent(), "flash map");
    if (!s.empty()) return s;
  }
  for (const auto& r : runtime_ranges_) {
    if (r.what == "driver image") continue;  // named by its offset elsewhere
    std::string s = within(r.base, r.size, r.what);
    if (!s.empty()) return s;
  }
  return "";
}

EFI_STATUS Firmware::InstallConfigTable(const EFI_GUID* guid, void* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto it = config_.begin();
  for (; it != config_.end(); ++it)
    if (GuidsEqual(&it->VendorGuid, guid)) break;
  // A null table means removal, and removing an absent GUID fails before anything changes. A known
  // GUID keeps its position and only its pointer changes; a new one goes to the end.
  if (table == nullptr) {
    if (it == config_.end()) return EFI_NOT_FOUND;
    config_.erase(it);
  } else if (it != config_.end()) {
    it->VendorTable = table;
  } else {
    config_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  }
  st_.NumberOfTableEntries = config_.size();
  // The vector may have moved or become empty, so the count, the pointer and the checksum are
  // refreshed together, before the group is signalled and its handlers look at the table.
  st_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
  UpdateCrc(&st_.Hdr, sizeof st_);
  trace_.Add(TraceKind::Note, "config_table",
             (table ? "installed " : "removed ") + FormatGuid(*guid), machine_.now_ps());
  // Modules waiting for this table are told through its event group.
  events_.SignalGroup(*guid);
  return EFI_SUCCESS;
}

std::vector<EFI_CONFIGURATION_TABLE> Firmware::ConfigTables() const { return config_; }

std::string DescribeUndefinedRead(const PcdUndefinedRead& r) {
  char token[24];
  std::snprintf(token, sizeof token, "0x%llX", static_cast<unsigned long long>(r.token));
  std::string answer;
  // The answer of GetPtr is an address, which means little in a report, so the text tells what it
  // leads to instead of printing it.
  if (r.service == "Pcd.GetPtr") {
    answer = "a pointer to " + std::to_string(PcdDatabase::kJunkByte) + " bytes of junk";
  } else {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(r.answer));
    answer = b;
  }
  return r.service + " of token " + token + " in space " + (r.space_null ? "NULL" : FormatGuid(r.space)) +
         ", which the board does not define, during " + (r.during.empty() ? "the boot" : r.during) +
         ": real firmware answers junk or hangs; the driver got " + answer;
}

void Firmware::Violation(const std::string& what) {
  // Recording does not stop the boot: violations gather in order and the caller carries on.
  violations_.push_back(what);
  trace_.Add(TraceKind::Note, "violation", what, machine_.now_ps());
}

void Firmware::TraceCall(const char* name, const std::string& detail) {
  if (!tracing()) return;
  trace_.Add(TraceKind::Call, name, detail, machine_.now_ps());
}

void Firmware::TraceResult(const char* name, EFI_STATUS status, const std::string& detail) {
  if (!tracing()) return;
  std::string d = std::string("-> ") + StatusName(status);
  if (!detail.empty()) d += " " + detail;
  trace_.Add(TraceKind::Call, name, d, machine_.now_ps());
}

EFI_STATUS Firmware::ExitBootServices() {
  if (boot_services_ended_) return EFI_INVALID_PARAMETER;
  trace_.Add(TraceKind::Event, "exit_boot_services", "", machine_.now_ps());
  events_.SignalGroup(gEfiEventExitBootServicesGuid);
  // Set after the group is signalled, so the notification functions still see boot services as
  // running. A second call is refused and signals nothing.
  boot_services_ended_ = true;
  return EFI_SUCCESS;
}

void Firmware::AddRuntimeRange(uint64_t base, uint64_t size, const std::string& what) {
  runtime_ranges_.push_back({base, size, what});
}

// Looks through the registered ranges, then live runtime pool blocks, then GCD regions with the
// runtime attribute; the first match decides. With the default offset, 0x1000 becomes
// 0xFFFF800000001000, and 0 means unmapped.
uint64_t Firmware::VirtualOf(uint64_t physical) const {
  for (const auto& r : runtime_ranges_)
    if (physical >= r.base && physical - r.base < r.size) return physical + virtual_offset;
  for (const auto& b : pool_.Live())
    if ((b.type == EfiRuntimeServicesData || b.type == EfiRuntimeServicesCode) && physical >= b.address &&
        physical - b.address < (b.size ? b.size : 1))
      return physical + virtual_offset;
  for (const auto& g : gcd_)
    if ((g.attributes & EFI_MEMORY_RUNTIME) && physical >= g.base && physical - g.base < g.length)
      return physical + virtual_offset;
  return 0;
}

EFI_STATUS Firmware::SetVirtualAddressMap() {
  // Allowed once, and only after ExitBootServices has succeeded.
  if (!boot_services_ended_ || virtual_mode_) return EFI_UNSUPPORTED;
  trace_.Add(TraceKind::Event, "set_virtual_address_map", "", machine_.now_ps());
  // True only while the address-change notifications run; virtual_mode_ follows when they are
  // done, so a service can tell the change itself from the state after it.
  in_virtual_change_ = true;
  events_.SignalGroup(gEfiEventVirtualAddressChangeGuid);
  in_virtual_change_ = false;
  virtual_mode_ = true;
  return EFI_SUCCESS;
}

// The pointers are borrowed: volumes_ keeps ownership, and they must not outlive the firmware.
std::vector<VolumeObject*> Firmware::volumes() {
  std::vector<VolumeObject*> out;
  for (auto& v : volumes_) out.push_back(v.get());
  return out;
}

EFI_STATUS RefuseForeignInterface(const char* service) {
  Firmware* fw = Firmware::current();
  // With no current firmware there is nowhere to record the call, but it is refused all the same.
  if (fw != nullptr) {
    fw->TraceCall(service, "This is not an interface of this protocol");
    fw->Violation(std::string(service) + " called with an interface pointer that is not one of the firmware's");
    fw->TraceResult(service, EFI_INVALID_PARAMETER);
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace sim
