// The setup configuration's ready signal and the console-mode listener.
#include "sim/modules/ConsoleModeModules.h"

#include <map>
#include <memory>

#include "platform/Console.h"
#include "platform/Logo.h"
#include "sim/firmware/Firmware.h"

namespace sim {

namespace {

// Keeps one pair of modules per Firmware in a static map keyed by its address, from attach to
// detach. One module publishes a protocol without an interface, during construction or through a
// later Install; the other turns each firing of its notify event into a record of the current
// owner, the text mode and the new installations. The event carries the listener as an untyped
// context pointer, so FromContext compares this number before handing the listener back.
constexpr uint64_t kListenerMagic = 0x4E5453494C444D43ULL;  // "CMDLISTN"

std::map<const Firmware*, std::unique_ptr<ConsoleModeModules>>& Attached() {
  static std::map<const Firmware*, std::unique_ptr<ConsoleModeModules>> modules;
  return modules;
}

VOID EFIAPI OnConsoleModeNotify(EFI_EVENT, VOID* Context) {
  if (ConsoleModeListener* listener = ConsoleModeListener::FromContext(Context)) listener->Notify();
}

}  // namespace

// ------------------------------------------------------------------ setup policy ready
SetupPolicyReadyModule::SetupPolicyReadyModule(Firmware& firmware, Board::SetupPolicyReadyPresence presence)
    : fw_(firmware), presence_(presence) {
  // Any other presence value leaves the protocol out until a caller runs Install.
  if (presence_ == Board::SetupPolicyReadyPresence::AtLoad) Install();
}

EFI_STATUS SetupPolicyReadyModule::Install() {
  fw_.TraceCall("SetupPolicyReady.Install", "");
  EFI_STATUS status = EFI_SUCCESS;
  if (!present()) {
    status = EFI_NOT_FOUND;
  } else if (installed()) {
    status = EFI_ALREADY_STARTED;
  } else {
    // Only its presence means anything: no interface.
    status = fw_.handles().Install(&handle_, &gSetupPolicyReadyProtocolGuid, nullptr);
    // Copies the label of the phase or step now running; a failed installation leaves it empty.
    if (status == EFI_SUCCESS) installed_during_ = fw_.events().owner;
  }
  fw_.TraceResult("SetupPolicyReady.Install", status);
  return status;
}

// ------------------------------------------------------------------ console-mode listener
ConsoleModeListener::ConsoleModeListener(Firmware& firmware, bool present) : fw_(firmware) {
  // Filled before the event exists, because the event keeps this member's address; the listener
  // must therefore stay where it was built.
  context_ = {kListenerMagic, this};
  if (!present) return;
  if (fw_.events().Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnConsoleModeNotify, &context_, nullptr, &event_) !=
      EFI_SUCCESS) {
    event_ = nullptr;
    return;
  }
  // Without a registration the event is useless, so it is closed and present() answers false.
  if (fw_.handles().RegisterNotify(&gConsoleModeNotifyProtocolGuid, event_, &registration_) != EFI_SUCCESS) {
    fw_.events().Close(event_);
    event_ = nullptr;
  }
}

ConsoleModeListener::~ConsoleModeListener() {
  if (event_ != nullptr && fw_.events().IsEvent(event_)) fw_.events().Close(event_);
}

ConsoleModeListener* ConsoleModeListener::FromContext(void* context) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || c->magic != kListenerMagic) return nullptr;
  return c->self;
}

void ConsoleModeListener::Notify() {
  fw_.TraceCall("ConsoleModeListener.Notify", "");
  // Grows in step with text_modes_, so the same index in both describes one notification.
  fired_.push_back(fw_.events().owner);
  // What a module that redraws on the notification finds: the console's mode.
  const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = fw_.system_table()->ConOut;
  text_modes_.push_back(out != nullptr && out->Mode != nullptr ? out->Mode->Mode : -1);
  // Every installation since the last notification, through the registration.
  uint64_t found = 0;
  // Each Locate through the registration yields one new installation until none is left. If two
  // are waiting when a notification runs, found is 2 while fired() grows by 1.
  for (;;) {
    void* iface = nullptr;
    if (fw_.handles().Locate(&gConsoleModeNotifyProtocolGuid, registration_, &iface) != EFI_SUCCESS) break;
    ++found;
  }
  installations_seen_ += found;
  fw_.TraceResult("ConsoleModeListener.Notify", EFI_SUCCESS, "installations=" + std::to_string(found));
}

size_t ConsoleModeListener::HandlesNow() const {
  size_t n = 0;
  for (const HandleObject* h : fw_.handles().Handles())
    for (const ProtocolEntry& p : h->protocols)
      if (GuidsEqual(&p.guid, &gConsoleModeNotifyProtocolGuid)) {
        // Leaves only the inner loop, so a handle counts once.
        ++n;
        break;
      }
  return n;
}

// ------------------------------------------------------------------ per boot
ConsoleModeModules::ConsoleModeModules(Firmware& firmware, const Board& board)
    : setup_policy_ready_(firmware, board.setup_policy_ready), listener_(firmware, board.console_mode_listener) {}

void AttachConsoleModeModules(Firmware& firmware, const Board& board) {
  // Attaching again builds the new modules before the old ones are destroyed.
  Attached()[&firmware] = std::make_unique<ConsoleModeModules>(firmware, board);
}

// Must run while the firmware is alive, since the listener's destructor closes its event through
// it.
void DetachConsoleModeModules(Firmware& firmware) { Attached().erase(&firmware); }

ConsoleModeModules* ConsoleModeModulesOf(const Firmware& firmware) {
  auto it = Attached().find(&firmware);
  return it == Attached().end() ? nullptr : it->second.get();
}

}  // namespace sim
