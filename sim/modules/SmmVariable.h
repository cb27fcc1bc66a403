// EFI_SMM_VARIABLE_PROTOCOL of the SMM variable module: the firmware's
// variable store as SMM code reaches it, in the SMM handle database. Its
// services keep GetVariable's contract (the two-call size protocol), and do
// so after exit boot services too: SMM does not lose its variable services.
// The board decides whether it is there at load, comes later, or not at all,
// and can make every SmmGetVariable answer a status without touching its
// arguments. Variable data is never written to the trace, only names and sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SmmVariable.h"
#include "sim/Board.h"

namespace sim {

class Firmware;

class SmmVariableModule {
 public:
  SmmVariableModule(Firmware& firmware, const Board::SmmVariableSetup& setup);
  ~SmmVariableModule();
  SmmVariableModule(const SmmVariableModule&) = delete;
  SmmVariableModule& operator=(const SmmVariableModule&) = delete;

  // Installs the protocol in the SMM handle database: EFI_ALREADY_STARTED
  // once it is there, EFI_NOT_FOUND when the board has no such module.
  EFI_STATUS Install();
  bool installed() const;
  // Names asked for through SmmGetVariable, in order.
  const std::vector<std::u16string>& reads() const;

  struct Object;

 private:
  std::unique_ptr<Object> object_;
};

}  // namespace sim
