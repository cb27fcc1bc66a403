// Another firmware module: the runtime pointer registry. It publishes
// RUNTIME_POINTER_REGISTRY_PROTOCOL; modules hand it the address of a
// pointer-sized variable (RegisterAddress) and it rewrites that variable in
// place with the virtual address of the pointer it holds when the virtual
// address map is set. Its own notification in the virtual-address-change
// group, at TPL_NOTIFY, is made when the firmware is built, whether the
// protocol is installed then or later.
//
//   RegisterAddress(NULL)                    EFI_INVALID_PARAMETER
//   RegisterAddress(an address registered)   EFI_ALREADY_STARTED
//   RegisterAddress after the conversion     EFI_UNSUPPORTED (it will not run again)
//   UnregisterAddress(an unknown address)    EFI_NOT_FOUND
//
// At the conversion a NULL variable, or one whose pointer has no virtual
// address (Firmware::VirtualOf answers 0), is left as it is, with a note.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Protocols.h"
#include "platform/Uefi.h"

namespace sim {

class Firmware;

// One registration, kept after it is withdrawn so the report can show it.
struct RegisteredPointer {
  uint64_t address = 0;            // of the variable
  uint64_t value_at_register = 0;  // what it held when it was registered
  std::string registered_during;   // phase or step
  bool withdrawn = false;
  std::string withdrawn_during;
  bool converted = false;  // the conversion went over it (even if it left it alone)
  uint64_t before = 0;     // value just before the conversion
  uint64_t after = 0;      // value it wrote (= before when left alone)
  std::string note;        // why it was left alone
};

class PointerRegistry {
 public:
  // Creates the module's virtual-address-change notification.
  explicit PointerRegistry(Firmware& firmware);
  ~PointerRegistry();
  PointerRegistry(const PointerRegistry&) = delete;
  PointerRegistry& operator=(const PointerRegistry&) = delete;

  // Installs the protocol on a new handle of the firmware's handle database.
  // A second install answers EFI_ALREADY_STARTED.
  EFI_STATUS Install();
  bool installed() const { return handle_ != nullptr; }
  RUNTIME_POINTER_REGISTRY_PROTOCOL* protocol() { return &object_.iface; }

  // The service bodies (the EFIAPI members call these).
  EFI_STATUS Register(void* address);
  EFI_STATUS Unregister(void* address);
  // What the notification does: rewrites every registered variable.
  void Convert();

  // Every registration in the order made; active ones have withdrawn false.
  const std::vector<RegisteredPointer>& entries() const { return entries_; }
  bool conversion_done() const { return converted_; }
  EFI_EVENT event() const { return event_; }

  // Its memory: the protocol object, runtime data as a real module keeps it.
  const void* object_address() const { return &object_; }
  size_t object_size() const { return sizeof object_; }

 private:
  struct Object {
    RUNTIME_POINTER_REGISTRY_PROTOCOL iface;  // first: what LocateProtocol hands out
    uint64_t magic;
    PointerRegistry* self;
  };
  RegisteredPointer* FindActive(uint64_t address);

  Firmware& fw_;
  Object object_{};
  EFI_HANDLE handle_ = nullptr;
  EFI_EVENT event_ = nullptr;
  bool converted_ = false;
  std::vector<RegisteredPointer> entries_;
};

}  // namespace sim
