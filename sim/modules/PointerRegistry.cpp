// The runtime pointer registry module: registrations by address, and their
// conversion in place when the virtual address map is set.
#include "sim/modules/PointerRegistry.h"

#include <cstring>

#include "sim/firmware/Firmware.h"
#include "sim/firmware/Services.h"

namespace sim {

namespace {

constexpr uint64_t kRegistryMagic = 0x5254505452474552ULL;  // "REGRTPTR"

// Traces the entry before looking the registry up, so a call is recorded even when there is no
// registry. The result may then be null, which both services below answer with EFI_NOT_READY.
PointerRegistry* Current(const char* name, const void* address) {
  Firmware* fw = Firmware::current();
  fw->TraceCall(name, address ? "variable" : "NULL");
  return fw->pointer_registry();
}

EFI_STATUS Exit(const char* name, EFI_STATUS s) {
  Firmware::current()->TraceResult(name, s);
  return s;
}

// The service gets no This pointer, so the registry is found through the current firmware and not
// through the object the caller used.
EFI_STATUS EFIAPI RegisterAddress(VOID* Address) {
  PointerRegistry* r = Current("PointerRegistry.RegisterAddress", Address);
  return Exit("PointerRegistry.RegisterAddress", r ? r->Register(Address) : EFI_NOT_READY);
}

EFI_STATUS EFIAPI UnregisterAddress(VOID* Address) {
  PointerRegistry* r = Current("PointerRegistry.UnregisterAddress", Address);
  return Exit("PointerRegistry.UnregisterAddress", r ? r->Unregister(Address) : EFI_NOT_READY);
}

VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID* Context) { static_cast<PointerRegistry*>(Context)->Convert(); }

// Copies eight bytes from the raw address, so a registered variable must stay readable until it is
// withdrawn or the conversion has passed.
uint64_t ReadVariable(uint64_t address) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), sizeof v);
  return v;
}

}  // namespace

// The event keeps this as its context and callers get a pointer into object_, so the registry must
// stay at one address for its whole life.
PointerRegistry::PointerRegistry(Firmware& firmware) : fw_(firmware) {
  object_.iface.Reserved[0] = nullptr;
  object_.iface.Reserved[1] = nullptr;
  object_.iface.RegisterAddress = RegisterAddress;
  object_.iface.UnregisterAddress = UnregisterAddress;
  object_.magic = kRegistryMagic;
  object_.self = this;
  fw_.events().Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnVirtualAddressChange, this, &gEfiEventVirtualAddressChangeGuid,
                      &event_);
}

PointerRegistry::~PointerRegistry() = default;

EFI_STATUS PointerRegistry::Install() {
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  EFI_HANDLE h = nullptr;
  EFI_STATUS s = fw_.handles().Install(&h, &gRuntimePointerRegistryProtocolGuid, &object_.iface);
  // The handle is kept only on success, so installed() stays false after a failure and Install can
  // be tried again.
  if (!EFI_ERROR(s)) handle_ = h;
  fw_.trace().Add(TraceKind::Note, "pointer_registry", std::string("protocol installed: ") + StatusName(s),
                  fw_.machine().now_ps());
  return s;
}

// Withdrawn entries are passed over, so an address can be registered again and gets a second
// entry. The pointer returned is good only until entries_ grows.
RegisteredPointer* PointerRegistry::FindActive(uint64_t address) {
  for (auto& e : entries_)
    if (!e.withdrawn && e.address == address) return &e;
  return nullptr;
}

EFI_STATUS PointerRegistry::Register(void* address) {
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  // Tested before the search, so after the conversion even an address already registered gets
  // EFI_UNSUPPORTED.
  if (converted_) return EFI_UNSUPPORTED;
  auto a = reinterpret_cast<uint64_t>(address);
  if (FindActive(a) != nullptr) return EFI_ALREADY_STARTED;
  RegisteredPointer e;
  e.address = a;
  e.value_at_register = ReadVariable(a);
  e.registered_during = fw_.pool().owner;
  entries_.push_back(e);
  return EFI_SUCCESS;
}

// Only marks the entry. A second call for the same address finds nothing active and answers
// EFI_NOT_FOUND, and after the conversion the variable keeps its virtual address.
EFI_STATUS PointerRegistry::Unregister(void* address) {
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  RegisteredPointer* e = FindActive(reinterpret_cast<uint64_t>(address));
  if (e == nullptr) return EFI_NOT_FOUND;
  e->withdrawn = true;
  e->withdrawn_during = fw_.pool().owner;
  return EFI_SUCCESS;
}

void PointerRegistry::Convert() {
  // A second pass would take the virtual addresses already written for physical ones, so the
  // conversion runs once.
  if (converted_) return;
  converted_ = true;
  size_t rewritten = 0, left = 0;
  for (auto& e : entries_) {
    if (e.withdrawn) continue;
    e.converted = true;
    // Read again now, since the variable may have changed after it was registered;
    // value_at_register plays no part in the result.
    e.before = ReadVariable(e.address);
    e.after = e.before;
    if (e.before == 0) {
      e.note = "NULL: left as it is";
    } else if (uint64_t v = fw_.VirtualOf(e.before); v == 0) {
      e.note = "the pointer has no virtual address: left as it is";
    } else {
      // When the virtual address equals the old value, the entry counts as left, though it has no
      // note.
      e.after = v;
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(e.address)), &v, sizeof v);
    }
    (e.after != e.before ? rewritten : left) += 1;
  }
  fw_.trace().Add(TraceKind::Note, "pointer_registry",
                  "converted " + std::to_string(rewritten) + " variables, left " + std::to_string(left),
                  fw_.machine().now_ps());
}

}  // namespace sim
