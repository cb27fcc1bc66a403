// Boot services, runtime services and DXE services of the simulated
// firmware. Every entry goes through one trace point; calls of boot
// services after ExitBootServices are recorded as violations.
#include "sim/firmware/Services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sim {

// The widest result, 0x plus 16 digits and the terminator, takes 19 bytes, so b cannot truncate
// it. The cast makes the argument match %llx where uint64_t is a different type, such as unsigned
// long.
std::string HexValue(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

// Tells only whether the pointer is null, so text built with it does not change with the addresses
// of a particular run.
std::string PtrText(const void* p) { return p ? "ptr" : "NULL"; }

namespace {

// The service functions get no context argument, so they reach their state through the current
// Firmware. It is dereferenced unchecked: a Firmware must be current before any table entry is
// called.
Firmware& Fw() { return *Firmware::current(); }

// Accepts null because the trace line is written before the service checks its arguments.
std::string G(const EFI_GUID* g) { return g ? FormatGuid(*g) : "NULL"; }

// Trace point of a boot service: records the call and flags use after
// ExitBootServices.
void BootEntry(const char* name, const std::string& detail) {
  // Nothing here refuses a late call; BootEntry has no result, and the service carries on with its
  // work after the violation. The DXE services below enter here as well, so they are held to the
  // same rule.
  Firmware& fw = Fw();
  fw.TraceCall(name, detail);
  if (fw.boot_services_ended()) fw.Violation(std::string("boot service ") + name + " called after ExitBootServices");
}

// Hands s back unchanged, so a service can trace its result and return it in one statement. The
// detail goes to the trace only and never affects the caller.
EFI_STATUS Exit(const char* name, EFI_STATUS s, const std::string& detail = {}) {
  Fw().TraceResult(name, s, detail);
  return s;
}

// ---------------------------------------------------------------- TPL and memory
EFI_TPL EFIAPI RaiseTpl(EFI_TPL tpl) {
  // The result is a TPL rather than a status, so it does not pass through Exit and no result is
  // traced here.
  BootEntry("RaiseTPL", std::to_string(tpl));
  return Fw().events().Raise(tpl);
}

VOID EFIAPI RestoreTpl(EFI_TPL tpl) {
  BootEntry("RestoreTPL", std::to_string(tpl));
  Fw().events().Restore(tpl);
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages, EFI_PHYSICAL_ADDRESS* mem) {
  BootEntry("AllocatePages", "pages=" + std::to_string(pages));
  if (mem == nullptr || pages == 0) return Exit("AllocatePages", EFI_INVALID_PARAMETER);
  if (type != AllocateAnyPages) return Exit("AllocatePages", EFI_NOT_FOUND);  // no fixed addresses on the host
  (void)mt;
  // The limit of 2^20 pages is 4 GiB. It also keeps pages * 4096 below from overflowing for absurd
  // counts.
  if (pages > (1ULL << 20)) return Exit("AllocatePages", EFI_OUT_OF_RESOURCES);
  std::unique_ptr<GuardedRegion> region;
  // An exception must not travel through the EFI caller, which expects a status, so a failed host
  // allocation becomes EFI_OUT_OF_RESOURCES.
  try {
    // A whole number of pages, so the block starts on a page boundary.
    region = GuardedRegion::Allocate(pages * 4096, std::to_string(pages) + " pages taken during " + Fw().pool().owner);
  } catch (const std::bad_alloc&) {
    return Exit("AllocatePages", EFI_OUT_OF_RESOURCES);
  }
  // The same fill pattern as the pool uses, so that code relying on zeroed pages shows up.
  std::memset(region->data(), 0xAF, pages * 4096);
  *mem = region->address();
  // The map takes ownership, keyed by the start address that FreePages will look up. std::move is
  // only a cast, so region->address() is still readable when the key is computed; the assignment
  // itself empties region.
  Fw().pages()[region->address()] = std::move(region);
  return Exit("AllocatePages", EFI_SUCCESS);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS mem, UINTN pages) {
  BootEntry("FreePages", HexValue(pages));
  auto it = Fw().pages().find(mem);
  // A block is given back whole or not at all: the address must be its start and the count must
  // match. For a block of 4 pages, freeing 2 of them, or naming its second page, gives
  // EFI_NOT_FOUND and changes nothing.
  if (it == Fw().pages().end() || it->second->size() / 4096 != pages) return Exit("FreePages", EFI_NOT_FOUND);
  Fw().pages().erase(it);
  return Exit("FreePages", EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize, UINT32* dver) {
  BootEntry("GetMemoryMap", "");
  if (size == nullptr) return Exit("GetMemoryMap", EFI_INVALID_PARAMETER);
  auto& gcd = Fw().gcd();
  // One descriptor is reported per GCD region. The map therefore grows when
  // SetMemorySpaceAttributes splits a region or AddMemorySpace adds one, and a size obtained
  // earlier may then be too small.
  UINTN need = gcd.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  if (dsize) *dsize = sizeof(EFI_MEMORY_DESCRIPTOR);
  if (dver) *dver = 1;
  // The size is tested before map, so a caller may probe with *size = 0 and a null map. The
  // descriptor size and version are already written by then, which lets it work out its buffer.
  if (*size < need) {
    *size = need;
    return Exit("GetMemoryMap", EFI_BUFFER_TOO_SMALL);
  }
  if (map == nullptr) return Exit("GetMemoryMap", EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < gcd.size(); ++i) {
    // Memory-mapped I/O keeps its type and the other regions are reported as conventional memory.
    // Lengths turn into 4 KiB pages: 0x10000 bytes become 16. Blocks taken from the pool or by
    // AllocatePages do not appear as separate entries.
    map[i] = EFI_MEMORY_DESCRIPTOR{gcd[i].type == EfiGcdMemoryTypeMemoryMappedIo ? (UINT32)EfiMemoryMappedIO
                                                                                   : (UINT32)EfiConventionalMemory,
                                   gcd[i].base, 0, gcd[i].length / 4096, gcd[i].attributes};
  }
  *size = need;
  // The key is the constant that BsExitBootServices accepts. It does not change with the map, so a
  // key obtained earlier stays valid after later allocations.
  if (key) *key = 1;
  return Exit("GetMemoryMap", EFI_SUCCESS);
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  BootEntry("AllocatePool", "type=" + std::to_string(type) + " size=" + std::to_string(size));
  EFI_STATUS s = Fw().pool().Allocate(type, size, buffer);
  return Exit("AllocatePool", s);
}

EFI_STATUS EFIAPI FreePool(VOID* buffer) {
  BootEntry("FreePool", "");
  // Frees from the default "boot" pool. By the contract in Pool.h a bad pointer ends the process
  // unless on_fatal is replaced, so the result trace may never be reached.
  return Exit("FreePool", Fw().pool().Free(buffer));
}

// ---------------------------------------------------------------- events
EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* event) {
  BootEntry("CreateEvent", "type=" + HexValue(type) + " tpl=" + std::to_string(tpl));
  // Same path as CreateEventEx, with nullptr standing for no event group.
  return Exit("CreateEvent", Fw().events().Create(type, tpl, fn, ctx, nullptr, event));
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx, const EFI_GUID* group,
                                EFI_EVENT* event) {
  BootEntry("CreateEventEx", "type=" + HexValue(type) + " tpl=" + std::to_string(tpl) + " group=" + G(group));
  return Exit("CreateEventEx", Fw().events().Create(type, tpl, fn, ctx, group, event));
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT e, EFI_TIMER_DELAY type, UINT64 trigger) {
  BootEntry("SetTimer", std::to_string(type) + " " + std::to_string(trigger));
  return Exit("SetTimer", Fw().events().SetTimer(e, type, trigger));
}

EFI_STATUS EFIAPI WaitForEvent(UINTN n, EFI_EVENT* e, UINTN* index) {
  BootEntry("WaitForEvent", std::to_string(n));
  return Exit("WaitForEvent", Fw().events().Wait(n, e, index));
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT e) {
  BootEntry("SignalEvent", "");
  return Exit("SignalEvent", Fw().events().Signal(e));
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT e) {
  BootEntry("CloseEvent", "");
  return Exit("CloseEvent", Fw().events().Close(e));
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT e) {
  BootEntry("CheckEvent", "");
  return Exit("CheckEvent", Fw().events().Check(e));
}

// ---------------------------------------------------------------- protocols
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* h, const EFI_GUID* g, EFI_INTERFACE_TYPE type, VOID* i) {
  // The test of h comes first so that a null handle pointer can be traced; it shows as "new", like
  // a pointer to a null handle.
  BootEntry("InstallProtocolInterface", G(g) + " handle=" + (h && *h ? "existing" : "new"));
  if (type != EFI_NATIVE_INTERFACE) return Exit("InstallProtocolInterface", EFI_INVALID_PARAMETER);
  // A board may make installation of a chosen GUID fail. The configured status is returned before
  // the handle database is touched, so an injected failure leaves no trace of the protocol there.
  // InstallMultipleProtocolInterfaces calls the database directly and does not consult this list.
  if (g != nullptr)
    for (const auto& fault : Fw().board().install_faults)
      if (GuidsEqual(&fault.guid, g)) return Exit("InstallProtocolInterface", fault.status, "(injected)");
  return Exit("InstallProtocolInterface", Fw().handles().Install(h, g, i));
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, VOID* o, VOID* n) {
  BootEntry("ReinstallProtocolInterface", G(g));
  return Exit("ReinstallProtocolInterface", Fw().handles().Reinstall(h, g, o, n));
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, VOID* i) {
  BootEntry("UninstallProtocolInterface", G(g));
  // Counterpart of the install faults: the interface stays installed when a failure is injected.
  // UninstallMultipleProtocolInterfaces does not pass through this check.
  if (g != nullptr)
    for (const auto& fault : Fw().board().uninstall_faults)
      if (GuidsEqual(&fault.guid, g)) return Exit("UninstallProtocolInterface", fault.status, "(injected)");
  return Exit("UninstallProtocolInterface", Fw().handles().Uninstall(h, g, i));
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** i) {
  BootEntry("HandleProtocol", G(g));
  return Exit("HandleProtocol", Fw().handles().Handle(h, g, i));
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* g, EFI_EVENT e, VOID** r) {
  BootEntry("RegisterProtocolNotify", G(g));
  return Exit("RegisterProtocolNotify", Fw().handles().RegisterNotify(g, e, r));
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* g, VOID* k, UINTN* size, EFI_HANDLE* b) {
  BootEntry("LocateHandle", std::to_string(t) + " " + G(g));
  return Exit("LocateHandle", Fw().handles().LocateHandle(t, g, k, size, b));
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* g, EFI_DEVICE_PATH_PROTOCOL** dp, EFI_HANDLE* dev) {
  BootEntry("LocateDevicePath", G(g));
  return Exit("LocateDevicePath", Fw().handles().LocateDevicePath(g, dp, dev));
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* g, VOID* table) {
  BootEntry("InstallConfigurationTable", G(g) + (table ? "" : " (remove)"));
  return Exit("InstallConfigurationTable", Fw().InstallConfigTable(g, table));
}

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
  BootEntry("LoadImage", "");
  // There is no image loader behind these tables. Loading, starting and exiting an image are
  // traced and refused, and the output arguments are left alone.
  return Exit("LoadImage", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN*, CHAR16**) {
  BootEntry("StartImage", "");
  return Exit("StartImage", EFI_UNSUPPORTED);
}

// Named ExitImage because Exit is already the tracing helper above; Fill puts it in the table's
// Exit slot.
EFI_STATUS EFIAPI ExitImage(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) {
  BootEntry("Exit", "");
  return Exit("Exit", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE h) {
  BootEntry("UnloadImage", "");
  // Only the firmware's own image handle can be unloaded. The work is done by the handler found in
  // its loaded image protocol, whose status is passed on; without a handler the image counts as
  // not unloadable.
  if (h != Fw().image_handle()) return Exit("UnloadImage", EFI_INVALID_PARAMETER);
  EFI_IMAGE_UNLOAD unload = Fw().loaded_image()->Unload;
  if (unload == nullptr) return Exit("UnloadImage", EFI_UNSUPPORTED);
  return Exit("UnloadImage", unload(h));
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE, UINTN key) {
  // Uses TraceCall instead of BootEntry, so calling this service again after it has succeeded is
  // not in itself flagged as late use.
  Fw().TraceCall("ExitBootServices", HexValue(key));
  // 1 is the key GetMemoryMap hands out; any other value is refused before the firmware changes
  // state.
  if (key != 1) return Exit("ExitBootServices", EFI_INVALID_PARAMETER);
  return Exit("ExitBootServices", Fw().ExitBootServices());
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* count) {
  BootEntry("GetNextMonotonicCount", "");
  if (count == nullptr) return Exit("GetNextMonotonicCount", EFI_INVALID_PARAMETER);
  *count = ++Fw().monotonic();
  return Exit("GetNextMonotonicCount", EFI_SUCCESS);
}

// Moves the machine's clock forward and then runs the timers, in that order, so that timers
// falling due within the stall are seen as expired. The return skips Exit, so only the call is
// traced.
EFI_STATUS EFIAPI Stall(UINTN us) {
  BootEntry("Stall", std::to_string(us) + "us");
  Fw().machine().AdvanceUs(us);
  Fw().events().RunTimers();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) {
  BootEntry("SetWatchdogTimer", "");
  // Reports success without arming anything: the timeout and the other arguments are ignored.
  return Exit("SetWatchdogTimer", EFI_SUCCESS);
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE h, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  BootEntry("ConnectController", "");
  // No driver is ever bound here, so a valid handle gets EFI_NOT_FOUND, the answer for a
  // controller no driver takes. DisconnectController succeeds on a valid handle because there is
  // nothing to detach.
  return Exit("ConnectController", Fw().handles().IsHandle(h) ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE h, EFI_HANDLE, EFI_HANDLE) {
  BootEntry("DisconnectController", "");
  return Exit("DisconnectController", Fw().handles().IsHandle(h) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

// Opens are not recorded: agent and controller are ignored and exclusive access is not enforced.
// Apart from the test attribute this is HandleProtocol.
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** i, EFI_HANDLE, EFI_HANDLE, UINT32 attr) {
  BootEntry("OpenProtocol", G(g) + " attr=" + HexValue(attr));
  // A test only asks whether the protocol is present, so the interface pointer may be null. The
  // lookup writes to a local and the caller's variable stays untouched.
  if (attr == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    void* dummy = nullptr;
    return Exit("OpenProtocol", Fw().handles().Handle(h, g, &dummy));
  }
  if (i == nullptr) return Exit("OpenProtocol", EFI_INVALID_PARAMETER);
  return Exit("OpenProtocol", Fw().handles().Handle(h, g, i));
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE h, const EFI_GUID* g, EFI_HANDLE, EFI_HANDLE) {
  BootEntry("CloseProtocol", G(g));
  void* dummy = nullptr;
  // With no record of opens, closing only checks that the handle carries the protocol. A missing
  // protocol comes back from the lookup as EFI_UNSUPPORTED and is turned into EFI_NOT_FOUND for
  // this service.
  EFI_STATUS s = Fw().handles().Handle(h, g, &dummy);
  return Exit("CloseProtocol", s == EFI_UNSUPPORTED ? EFI_NOT_FOUND : s);
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID* g, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**,
                                          UINTN*) {
  BootEntry("OpenProtocolInformation", G(g));
  return Exit("OpenProtocolInformation", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE h, EFI_GUID*** b, UINTN* n) {
  BootEntry("ProtocolsPerHandle", "");
  return Exit("ProtocolsPerHandle", Fw().handles().ProtocolsPerHandle(h, b, n));
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* g, VOID* k, UINTN* n, EFI_HANDLE** b) {
  BootEntry("LocateHandleBuffer", std::to_string(t) + " " + G(g));
  EFI_STATUS s = Fw().handles().LocateHandleBuffer(t, g, k, n, b);
  // *n is read only on success; after a failure it may be unset, or n itself may be null.
  return Exit("LocateHandleBuffer", s, s == EFI_SUCCESS ? "count=" + std::to_string(*n) : "");
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* g, VOID* r, VOID** i) {
  BootEntry("LocateProtocol", G(g));
  return Exit("LocateProtocol", Fw().handles().Locate(g, r, i));
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* h, ...) {
  BootEntry("InstallMultipleProtocolInterfaces", "");
  if (h == nullptr) return Exit("InstallMultipleProtocolInterfaces", EFI_INVALID_PARAMETER);
  VA_LIST args;
  VA_START(args, h);
  // The pairs are gathered before anything is installed, because an argument list is walked once
  // while a rollback has to visit the pairs again. The list ends with a single null GUID, which
  // has no interface after it; a caller that omits it makes the loop read past its arguments.
  std::vector<std::pair<const EFI_GUID*, void*>> pairs;
  for (;;) {
    auto* g = VA_ARG(args, const EFI_GUID*);
    if (g == nullptr) break;
    pairs.push_back({g, VA_ARG(args, void*)});
  }
  VA_END(args);
  // Install may write a newly created handle to *h. The caller's value is kept so that a failed
  // call can put it back.
  EFI_HANDLE original = *h;
  // Counts the pairs installed so far. If the third of three fails, done is 2 and the rollback
  // removes pairs 0 and 1, leaving out the one that never went in. The rollback needs the handle
  // in *h, so the original value is restored last.
  size_t done = 0;
  EFI_STATUS s = EFI_SUCCESS;
  for (; done < pairs.size(); ++done) {
    s = Fw().handles().Install(h, pairs[done].first, pairs[done].second);
    if (EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    // All or nothing: take back what this call installed.
    for (size_t i = 0; i < done; ++i) Fw().handles().Uninstall(*h, pairs[i].first, pairs[i].second);
    *h = original;
  }
  return Exit("InstallMultipleProtocolInterfaces", s);
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE h, ...) {
  BootEntry("UninstallMultipleProtocolInterfaces", "");
  VA_LIST args;
  VA_START(args, h);
  EFI_STATUS s = EFI_SUCCESS;
  for (;;) {
    auto* g = VA_ARG(args, const EFI_GUID*);
    if (g == nullptr) break;
    // Fetched only after its GUID proved non-null, since the terminator is not followed by an
    // interface.
    void* i = VA_ARG(args, void*);
    if (EFI_ERROR(Fw().handles().Uninstall(h, g, i))) s = EFI_INVALID_PARAMETER;
  }
  VA_END(args);
  return Exit("UninstallMultipleProtocolInterfaces", s);
}

EFI_STATUS EFIAPI CalculateCrc32(const VOID* data, UINTN size, UINT32* crc) {
  BootEntry("CalculateCrc32", std::to_string(size));
  if (data == nullptr || crc == nullptr || size == 0) return Exit("CalculateCrc32", EFI_INVALID_PARAMETER);
  *crc = SimCrc32(data, size);
  return Exit("CalculateCrc32", EFI_SUCCESS);
}

VOID EFIAPI CopyMem(VOID* d, const VOID* s, UINTN n) {
  BootEntry("CopyMem", std::to_string(n));
  // memmove rather than memcpy, because CopyMem allows source and destination to overlap.
  std::memmove(d, s, n);
}

VOID EFIAPI SetMem(VOID* b, UINTN n, UINT8 v) {
  BootEntry("SetMem", std::to_string(n));
  // The service takes the size before the value, the reverse of memset, hence the swapped
  // arguments.
  std::memset(b, v, n);
}

// ---------------------------------------------------------------- runtime services
uint8_t FromBcd(uint8_t v) { return (uint8_t)((v >> 4) * 10 + (v & 0x0F)); }

EFI_STATUS EFIAPI GetTime(EFI_TIME* t, EFI_TIME_CAPABILITIES* caps) {
  // Runtime services trace through TraceCall, not BootEntry, because they remain callable after
  // ExitBootServices.
  Fw().TraceCall("GetTime", "");
  if (t == nullptr) return Exit("GetTime", EFI_INVALID_PARAMETER);
  // From the RTC registers of the CMOS model (BCD unless register B says binary).
  auto& ram = Fw().machine().cmos().ram;
  bool binary = (ram[0x0B] & 0x04) != 0;
  // Binary registers pass through unchanged. In BCD each half byte is one decimal digit: 0x59
  // becomes 5 * 10 + 9 = 59.
  auto conv = [&](uint8_t v) { return binary ? v : FromBcd(v); };
  // Clears the fields that the registers do not supply, such as the nanoseconds.
  std::memset(t, 0, sizeof *t);
  t->Second = conv(ram[0x00]);
  t->Minute = conv(ram[0x02]);
  t->Hour = conv(ram[0x04] & 0x7F);
  t->Day = conv(ram[0x07]);
  t->Month = conv(ram[0x08]);
  // The register holds two digits, counted from 2000: BCD 0x24 gives 24 and so 2024.
  t->Year = (UINT16)(2000 + conv(ram[0x09]));
  t->TimeZone = 0x07FF;
  if (caps) *caps = EFI_TIME_CAPABILITIES{1, 50000000, FALSE};
  return Exit("GetTime", EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetTime(EFI_TIME*) {
  Fw().TraceCall("SetTime", "");
  return Exit("SetTime", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
  Fw().TraceCall("GetWakeupTime", "");
  return Exit("GetWakeupTime", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) {
  Fw().TraceCall("SetWakeupTime", "");
  return Exit("SetWakeupTime", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  Fw().TraceCall("SetVirtualAddressMap", "");
  // The map passed by the caller is ignored; the firmware makes the change with addresses of its
  // own, which ConvertPointer looks up through VirtualOf.
  return Exit("SetVirtualAddressMap", Fw().SetVirtualAddressMap());
}

EFI_STATUS EFIAPI ConvertPointer(UINTN disposition, VOID** address) {
  Firmware& fw = Fw();
  fw.TraceCall("ConvertPointer", "disposition=" + std::to_string(disposition));
  // Conversion has a meaning only while the address change is under way, so calls before or after
  // it are refused.
  if (!fw.in_virtual_change()) return Exit("ConvertPointer", EFI_UNSUPPORTED);
  if (address == nullptr) return Exit("ConvertPointer", EFI_INVALID_PARAMETER);
  // A null pointer has nothing to convert. It stays null, and this counts as success only if the
  // caller marked the pointer as optional.
  if (*address == nullptr) {
    return Exit("ConvertPointer", (disposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  }
  uint64_t v = fw.VirtualOf(reinterpret_cast<uint64_t>(*address));
  // Zero is taken to mean that the address has no virtual counterpart; the caller's pointer then
  // keeps its old value.
  if (v == 0) return Exit("ConvertPointer", EFI_NOT_FOUND);
  *address = reinterpret_cast<void*>(v);
  return Exit("ConvertPointer", EFI_SUCCESS, HexValue(v));
}

// A null name gives an empty string, so callers can trace before checking. At most 1024 characters
// are taken, which bounds the walk over an unterminated name; names that differ only beyond that
// share one key.
std::u16string Name16(const CHAR16* n) {
  std::u16string s;
  if (n) for (size_t i = 0; n[i] && i < 1024; ++i) s += n[i];
  return s;
}

// For trace text only: each UTF-16 unit outside ASCII becomes one question mark. Lookups use the
// full 16-bit name, so names that look alike in the trace can be different variables.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? (char)c : '?';
  return out;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attr, UINTN* size, VOID* data) {
  Firmware& fw = Fw();
  fw.TraceCall("GetVariable", Narrow(Name16(name)) + " " + G(guid));
  if (name == nullptr || guid == nullptr || size == nullptr) return Exit("GetVariable", EFI_INVALID_PARAMETER);
  // A variable is identified by its name together with the text form of its GUID.
  // GetNextVariableName and SetVariable build the same key, so a change to its form must be made
  // in all three.
  auto it = fw.variables().find({Name16(name), FormatGuid(*guid)});
  if (it == fw.variables().end()) return Exit("GetVariable", EFI_NOT_FOUND);
  const VariableEntry& v = it->second;
  // Once boot services have ended, a variable without runtime access is reported as if it did not
  // exist.
  if (fw.boot_services_ended() && !(v.attributes & EFI_VARIABLE_RUNTIME_ACCESS))
    return Exit("GetVariable", EFI_NOT_FOUND);
  // Tested before data, so a caller may ask for the size with *size = 0 and no buffer. For a
  // 6-byte value and *size = 4, *size becomes 6 and nothing is copied.
  if (*size < v.data.size()) {
    *size = v.data.size();
    return Exit("GetVariable", EFI_BUFFER_TOO_SMALL, "size=" + std::to_string(v.data.size()));
  }
  if (data == nullptr) return Exit("GetVariable", EFI_INVALID_PARAMETER);
  // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
  // bytes.
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  if (attr) *attr = v.attributes;
  return Exit("GetVariable", EFI_SUCCESS, "size=" + std::to_string(v.data.size()));
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  Firmware& fw = Fw();
  fw.TraceCall("GetNextVariableName", "");
  if (size == nullptr || name == nullptr || guid == nullptr) return Exit("GetNextVariableName", EFI_INVALID_PARAMETER);
  auto& vars = fw.variables();
  auto it = vars.begin();
  // An empty name starts the walk; otherwise name and guid must be the pair returned last, and its
  // successor in map order is next. If that variable has been deleted in between, the position is
  // lost and the call fails with EFI_INVALID_PARAMETER.
  if (name[0] != 0) {
    it = vars.find({Name16(name), FormatGuid(*guid)});
    if (it == vars.end()) return Exit("GetNextVariableName", EFI_INVALID_PARAMETER);
    ++it;
  }
  if (it == vars.end()) return Exit("GetNextVariableName", EFI_NOT_FOUND);
  // Size in bytes with the terminator: a name of 4 characters needs (4 + 1) * 2 = 10. When the
  // buffer is too small, name and guid stay as they were, so the caller can retry from the same
  // position.
  UINTN need = (it->second.name.size() + 1) * 2;
  if (*size < need) {
    *size = need;
    return Exit("GetNextVariableName", EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(name, it->second.name.c_str(), need);
  *guid = it->second.guid;
  *size = need;
  return Exit("GetNextVariableName", EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attr, UINTN size, const VOID* data) {
  Firmware& fw = Fw();
  fw.TraceCall("SetVariable", Narrow(Name16(name)) + " " + G(guid) + " size=" + std::to_string(size));
  // Null data is acceptable only with size 0, which is a deletion.
  if (name == nullptr || name[0] == 0 || guid == nullptr || (size && data == nullptr))
    return Exit("SetVariable", EFI_INVALID_PARAMETER);
  auto key = std::make_pair(Name16(name), FormatGuid(*guid));
  // Size 0 or attributes 0 deletes the variable. erase returns the number of entries removed, so
  // deleting an unknown one yields EFI_NOT_FOUND.
  if (size == 0 || attr == 0) {
    return Exit("SetVariable", fw.variables().erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  VariableEntry v;
  v.name = key.first;
  v.guid = *guid;
  v.attributes = attr;
  // The bytes are copied, so the caller may reuse its buffer. The entry below replaces an existing
  // one as a whole, attributes included.
  v.data.assign((const uint8_t*)data, (const uint8_t*)data + size);
  fw.variables()[key] = v;
  return Exit("SetVariable", EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* high) {
  Fw().TraceCall("GetNextHighMonotonicCount", "");
  if (high == nullptr) return Exit("GetNextHighMonotonicCount", EFI_INVALID_PARAMETER);
  // Shares its counter with GetNextMonotonicCount and raises only the upper half: 0x100000005
  // becomes 0x200000005 and *high is 2.
  Fw().monotonic() += 1ULL << 32;
  *high = (UINT32)(Fw().monotonic() >> 32);
  return Exit("GetNextHighMonotonicCount", EFI_SUCCESS);
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, VOID*) {
  Fw().TraceCall("ResetSystem", std::to_string(type) + " " + StatusName(status));
  // Control returns to the caller, which a real reset would not do, so the violation is what shows
  // that execution went on past this point.
  Fw().Violation("ResetSystem called; the simulated machine does not reset");
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
  Fw().TraceCall("UpdateCapsule", "");
  return Exit("UpdateCapsule", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  Fw().TraceCall("QueryCapsuleCapabilities", "");
  return Exit("QueryCapsuleCapabilities", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64* max_storage, UINT64* remaining, UINT64* max_var) {
  Fw().TraceCall("QueryVariableInfo", "");
  if (!max_storage || !remaining || !max_var) return Exit("QueryVariableInfo", EFI_INVALID_PARAMETER);
  uint64_t used = 0;
  // Each variable is charged its data, two bytes per character of its name and a flat 64. A 6-byte
  // value with a 4-character name costs 6 + 8 + 64 = 78. These figures are only reported;
  // SetVariable does not enforce them.
  for (auto& [k, v] : Fw().variables()) used += v.data.size() + v.name.size() * 2 + 64;
  *max_storage = 0x10000;
  *remaining = used > 0x10000 ? 0 : 0x10000 - used;
  *max_var = 0x8000;
  return Exit("QueryVariableInfo", EFI_SUCCESS);
}

// ---------------------------------------------------------------- DXE services (GCD)
GcdRegion* FindRegion(uint64_t address) {
  // Comparing address - base with the length avoids computing the region's end, which could
  // overflow. The pointer returned refers into the list itself, so it must not be kept across
  // SplitAt or AddMemorySpace, which insert elements.
  for (auto& g : Fw().gcd())
    if (address >= g.base && address - g.base < g.length) return &g;
  return nullptr;
}

// Splits the map so that a region starts at `at` (when `at` lies inside one).
void SplitAt(uint64_t at) {
  auto& gcd = Fw().gcd();
  for (size_t i = 0; i < gcd.size(); ++i) {
    GcdRegion& g = gcd[i];
    // The strict comparison skips an address that already starts a region, so no empty region is
    // created. Splitting base 0x1000, length 0x3000 at 0x2000 leaves a head of length 0x1000 and a
    // tail of length 0x2000.
    if (at > g.base && at - g.base < g.length) {
      GcdRegion tail = g;
      tail.base = at;
      // Needs the old length, so it must come before g is shortened on the next line.
      tail.length = g.base + g.length - at;
      g.length = at - g.base;
      // The insertion can move the elements and leave g dangling, so the function returns at once.
      gcd.insert(gcd.begin() + i + 1, tail);
      return;
    }
  }
}

EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* d) {
  BootEntry("GetMemorySpaceDescriptor", HexValue(base));
  if (d == nullptr) return Exit("GetMemorySpaceDescriptor", EFI_INVALID_PARAMETER);
  // Finds the region that contains base, which need not start there; the descriptor gives the
  // region's own base and length.
  GcdRegion* g = FindRegion(base);
  if (g == nullptr) return Exit("GetMemorySpaceDescriptor", EFI_NOT_FOUND);
  *d = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{g->base, g->length, g->capabilities, g->attributes, g->type, nullptr, nullptr};
  return Exit("GetMemorySpaceDescriptor", EFI_SUCCESS,
              "base=" + HexValue(g->base) + " length=" + HexValue(g->length) + " attributes=" + HexValue(g->attributes));
}

EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  BootEntry("SetMemorySpaceAttributes", HexValue(base) + " " + HexValue(length) + " " + HexValue(attributes));
  // The second test rejects a range whose end wraps around, for which the loop below would check
  // nothing.
  if (length == 0 || base + length < base) return Exit("SetMemorySpaceAttributes", EFI_INVALID_PARAMETER);
  // The whole range must be known and every part of it able to take the attributes.
  uint64_t at = base;
  // The checks are finished before the map is touched, so a refused call leaves it unsplit. Each
  // turn jumps to the end of the region found: with regions 0 to 0x1000 and 0x1000 to 0x3000, a
  // request for 0x800 to 0x1800 visits 0x800, then 0x1000, and stops at 0x3000.
  while (at < base + length) {
    GcdRegion* g = FindRegion(at);
    if (g == nullptr) return Exit("SetMemorySpaceAttributes", EFI_UNSUPPORTED);
    if (g->type == EfiGcdMemoryTypeNonExistent) return Exit("SetMemorySpaceAttributes", EFI_UNSUPPORTED);
    // Non-zero if a requested bit is missing from the capabilities: 0x2 against capabilities 0x9
    // leaves 0x2 and is refused.
    if (attributes & ~g->capabilities) return Exit("SetMemorySpaceAttributes", EFI_UNSUPPORTED);
    at = g->base + g->length;
  }
  // After both cuts a region lies either wholly inside the range or wholly outside it, which the
  // containment test below relies on. Neighbours with equal attributes are not merged again
  // afterwards.
  SplitAt(base);
  SplitAt(base + length);
  for (auto& g : Fw().gcd())
    if (g.base >= base && g.base + g.length <= base + length) g.attributes = attributes;
  return Exit("SetMemorySpaceAttributes", EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN* n, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map) {
  BootEntry("GetMemorySpaceMap", "");
  if (n == nullptr || map == nullptr) return Exit("GetMemorySpaceMap", EFI_INVALID_PARAMETER);
  auto& gcd = Fw().gcd();
  // The array comes from the pool, so it is the caller's to free, and one that is forgotten
  // appears in the leak accounting.
  auto* out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(
      Fw().pool().AllocateFor(gcd.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), "memory space map"));
  // On failure neither output has been written.
  if (out == nullptr) return Exit("GetMemorySpaceMap", EFI_OUT_OF_RESOURCES);
  for (size_t i = 0; i < gcd.size(); ++i)
    out[i] = {gcd[i].base, gcd[i].length, gcd[i].capabilities, gcd[i].attributes, gcd[i].type, nullptr, nullptr};
  *n = gcd.size();
  *map = out;
  return Exit("GetMemorySpaceMap", EFI_SUCCESS);
}

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 caps) {
  BootEntry("AddMemorySpace", HexValue(base) + " " + HexValue(length));
  if (length == 0) return Exit("AddMemorySpace", EFI_INVALID_PARAMETER);
  // Ranges are half open, so touching is allowed: beside 0x1000 to 0x2000 a new range may start at
  // 0x2000, but one starting at 0x1800 is denied.
  for (auto& g : Fw().gcd())
    if (base < g.base + g.length && g.base < base + length) return Exit("AddMemorySpace", EFI_ACCESS_DENIED);
  // A new region starts without attributes and goes to the end of the list, which is therefore not
  // necessarily sorted by base; FindRegion scans the whole list for this reason.
  Fw().gcd().push_back({base, length, caps, 0, type});
  return Exit("AddMemorySpace", EFI_SUCCESS);
}

// Defines a service that is traced under its own name and refused, without touching its outputs.
// The parameter list is variadic because it contains commas; the parameters stay unnamed as they
// are not used.
#define GCD_UNSUPPORTED(Name, ...)                    \
  EFI_STATUS EFIAPI Name(__VA_ARGS__) {               \
    BootEntry(#Name, "");                             \
    return Exit(#Name, EFI_UNSUPPORTED);              \
  }
GCD_UNSUPPORTED(AllocateMemorySpace, EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64,
                EFI_PHYSICAL_ADDRESS*, EFI_HANDLE, EFI_HANDLE)
GCD_UNSUPPORTED(FreeMemorySpace, EFI_PHYSICAL_ADDRESS, UINT64)
GCD_UNSUPPORTED(RemoveMemorySpace, EFI_PHYSICAL_ADDRESS, UINT64)
GCD_UNSUPPORTED(AddIoSpace, EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64)
GCD_UNSUPPORTED(AllocateIoSpace, EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS*,
                EFI_HANDLE, EFI_HANDLE)
GCD_UNSUPPORTED(FreeIoSpace, EFI_PHYSICAL_ADDRESS, UINT64)
GCD_UNSUPPORTED(RemoveIoSpace, EFI_PHYSICAL_ADDRESS, UINT64)
GCD_UNSUPPORTED(GetIoSpaceDescriptor, EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR*)
GCD_UNSUPPORTED(GetIoSpaceMap, UINTN*, EFI_GCD_IO_SPACE_DESCRIPTOR**)
GCD_UNSUPPORTED(Dispatch, VOID)
GCD_UNSUPPORTED(Schedule, EFI_HANDLE, const EFI_GUID*)
GCD_UNSUPPORTED(Trust, EFI_HANDLE, const EFI_GUID*)
GCD_UNSUPPORTED(ProcessFirmwareVolume, const VOID*, UINTN, EFI_HANDLE*)
GCD_UNSUPPORTED(SetMemorySpaceCapabilities, EFI_PHYSICAL_ADDRESS, UINT64, UINT64)

}  // namespace

// Connects the functions above to the tables that modules call through. Each of the three tables
// is cleared first, so an entry without an assignment is null; a new service needs both its
// function and a line here.
void Firmware::Services::Fill(EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES* rt, EFI_DXE_SERVICES* ds,
                              EFI_SMM_SYSTEM_TABLE2* smst, EFI_SMM_BASE2_PROTOCOL* smm_base) {
  *bs = EFI_BOOT_SERVICES{};
  bs->RaiseTPL = RaiseTpl;
  bs->RestoreTPL = RestoreTpl;
  bs->AllocatePages = AllocatePages;
  bs->FreePages = FreePages;
  bs->GetMemoryMap = GetMemoryMap;
  bs->AllocatePool = AllocatePool;
  bs->FreePool = FreePool;
  bs->CreateEvent = CreateEvent;
  bs->SetTimer = SetTimer;
  bs->WaitForEvent = WaitForEvent;
  bs->SignalEvent = SignalEvent;
  bs->CloseEvent = CloseEvent;
  bs->CheckEvent = CheckEvent;
  bs->InstallProtocolInterface = InstallProtocolInterface;
  bs->ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs->UninstallProtocolInterface = UninstallProtocolInterface;
  bs->HandleProtocol = HandleProtocol;
  bs->RegisterProtocolNotify = RegisterProtocolNotify;
  bs->LocateHandle = LocateHandle;
  bs->LocateDevicePath = LocateDevicePath;
  bs->InstallConfigurationTable = InstallConfigurationTable;
  bs->LoadImage = LoadImage;
  bs->StartImage = StartImage;
  bs->Exit = ExitImage;
  bs->UnloadImage = UnloadImage;
  bs->ExitBootServices = BsExitBootServices;
  bs->GetNextMonotonicCount = GetNextMonotonicCount;
  bs->Stall = Stall;
  bs->SetWatchdogTimer = SetWatchdogTimer;
  bs->ConnectController = ConnectController;
  bs->DisconnectController = DisconnectController;
  bs->OpenProtocol = OpenProtocol;
  bs->CloseProtocol = CloseProtocol;
  bs->OpenProtocolInformation = OpenProtocolInformation;
  bs->ProtocolsPerHandle = ProtocolsPerHandle;
  bs->LocateHandleBuffer = LocateHandleBuffer;
  bs->LocateProtocol = LocateProtocol;
  bs->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs->CalculateCrc32 = CalculateCrc32;
  bs->CopyMem = CopyMem;
  bs->SetMem = SetMem;
  bs->CreateEventEx = CreateEventEx;

  *rt = EFI_RUNTIME_SERVICES{};
  rt->GetTime = GetTime;
  rt->SetTime = SetTime;
  rt->GetWakeupTime = GetWakeupTime;
  rt->SetWakeupTime = SetWakeupTime;
  rt->SetVirtualAddressMap = RtSetVirtualAddressMap;
  rt->ConvertPointer = ConvertPointer;
  rt->GetVariable = GetVariable;
  rt->GetNextVariableName = GetNextVariableName;
  rt->SetVariable = SetVariable;
  rt->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  rt->ResetSystem = ResetSystem;
  rt->UpdateCapsule = UpdateCapsule;
  rt->QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  rt->QueryVariableInfo = QueryVariableInfo;

  *ds = EFI_DXE_SERVICES{};
  ds->AddMemorySpace = AddMemorySpace;
  ds->AllocateMemorySpace = AllocateMemorySpace;
  ds->FreeMemorySpace = FreeMemorySpace;
  ds->RemoveMemorySpace = RemoveMemorySpace;
  ds->GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  ds->SetMemorySpaceAttributes = SetMemorySpaceAttributes;
  ds->GetMemorySpaceMap = GetMemorySpaceMap;
  ds->AddIoSpace = AddIoSpace;
  ds->AllocateIoSpace = AllocateIoSpace;
  ds->FreeIoSpace = FreeIoSpace;
  ds->RemoveIoSpace = RemoveIoSpace;
  ds->GetIoSpaceDescriptor = GetIoSpaceDescriptor;
  ds->GetIoSpaceMap = GetIoSpaceMap;
  ds->Dispatch = Dispatch;
  ds->Schedule = Schedule;
  ds->Trust = Trust;
  ds->ProcessFirmwareVolume = ProcessFirmwareVolume;
  ds->SetMemorySpaceCapabilities = SetMemorySpaceCapabilities;

  // The SMM tables are not cleared or filled here but handed on to FillSmm.
  FillSmm(smst, smm_base);
}

}  // namespace sim
