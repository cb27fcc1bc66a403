// Two other firmware modules around the text-console mode, made from the
// board for each boot:
//
// - the setup configuration's SETUP_POLICY_READY_PROTOCOL, a signal without
//   an interface whose presence tells that the Setup variable can be relied
//   on: installed before the driver loads, by a later step, or never;
// - a listener for CONSOLE_MODE_NOTIFY_PROTOCOL, as a module that redraws on
//   console-mode changes has one: a notify-signal event registered for the
//   protocol, whose notification locates every new installation through its
//   registration and counts them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Uefi.h"
#include "sim/Board.h"

namespace sim {

class Firmware;

class SetupPolicyReadyModule {
 public:
  SetupPolicyReadyModule(Firmware& firmware, Board::SetupPolicyReadyPresence presence);

  // Installs the protocol on a new handle: EFI_NOT_FOUND when the board has
  // no such module, EFI_ALREADY_STARTED once it is there.
  EFI_STATUS Install();
  bool present() const { return presence_ != Board::SetupPolicyReadyPresence::Absent; }
  bool installed() const { return handle_ != nullptr; }
  Board::SetupPolicyReadyPresence presence() const { return presence_; }
  // The phase or step that installed it ("" while not installed).
  const std::string& installed_during() const { return installed_during_; }

 private:
  Firmware& fw_;
  Board::SetupPolicyReadyPresence presence_;
  EFI_HANDLE handle_ = nullptr;
  std::string installed_during_;
};

class ConsoleModeListener {
 public:
  // Creates the event and its registration when `present`.
  ConsoleModeListener(Firmware& firmware, bool present);
  ~ConsoleModeListener();
  ConsoleModeListener(const ConsoleModeListener&) = delete;
  ConsoleModeListener& operator=(const ConsoleModeListener&) = delete;

  bool present() const { return event_ != nullptr; }
  // How often the notification ran, and the installations it found through
  // its registration (one per installation of the protocol).
  uint64_t fired() const { return fired_.size(); }
  uint64_t installations_seen() const { return installations_seen_; }
  // The phase or step during which each notification ran, in order.
  const std::vector<std::string>& fired_during() const { return fired_; }
  // The text mode current at each notification (gST->ConOut->Mode->Mode;
  // -1 without a text console), so that "mode set, then notify" shows.
  const std::vector<int32_t>& text_modes() const { return text_modes_; }
  // Handles that carry the protocol now.
  size_t HandlesNow() const;

  // What the notification does (the EFIAPI function calls this).
  void Notify();

 private:
  struct Context {
    uint64_t magic;
    ConsoleModeListener* self;
  };
  Firmware& fw_;
  Context context_{};
  EFI_EVENT event_ = nullptr;
  void* registration_ = nullptr;
  std::vector<std::string> fired_;
  std::vector<int32_t> text_modes_;
  uint64_t installations_seen_ = 0;

 public:
  // The listener behind a notification context; nullptr for anything else.
  static ConsoleModeListener* FromContext(void* context);
};

class ConsoleModeModules {
 public:
  ConsoleModeModules(Firmware& firmware, const Board& board);
  SetupPolicyReadyModule& setup_policy_ready() { return setup_policy_ready_; }
  ConsoleModeListener& listener() { return listener_; }

 private:
  SetupPolicyReadyModule setup_policy_ready_;
  ConsoleModeListener listener_;
};

// Called by the boot: makes the modules (installing what is there at load).
void AttachConsoleModeModules(Firmware& firmware, const Board& board);
void DetachConsoleModeModules(Firmware& firmware);
// The modules of a boot's firmware, or nullptr.
ConsoleModeModules* ConsoleModeModulesOf(const Firmware& firmware);

}  // namespace sim
