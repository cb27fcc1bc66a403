// The other firmware modules around the boot logo and the certificate check,
// made from the board for each boot: the picture decoders (sim/logo/Decoders.h),
// EFI_HASH2_PROTOCOL (Hash2.h), EFI_SMM_VARIABLE_PROTOCOL (SmmVariable.h) and
// the EFI System Resource Table. They are attached to a boot's firmware
// before the driver loads and detached when the boot ends.
#pragma once

#include <memory>
#include <vector>

#include "sim/Board.h"
#include "sim/logo/Decoders.h"
#include "sim/modules/Hash2.h"
#include "sim/modules/LogoProviders.h"
#include "sim/modules/SmmVariable.h"

namespace sim {

class Firmware;

class LogoModules {
 public:
  LogoModules(Firmware& firmware, const Board& board);
  LogoModules(const LogoModules&) = delete;
  LogoModules& operator=(const LogoModules&) = delete;

  PictureDecoders& decoders() { return decoders_; }
  Hash2Module& hash() { return hash_; }
  SmmVariableModule& smm_variable() { return smm_variable_; }
  // The resource table's bytes as installed (empty when the board has none).
  const Bytes& esrt() const { return esrt_; }
  LogoProviderModule& provider() { return provider_; }
  LogoPolicyModule& policy() { return policy_; }
  BootLogoModule& boot_logo() { return boot_logo_; }
  BadgingStringModule& badging_strings() { return badging_strings_; }
  BadgingConsumer& badging_consumer() { return badging_consumer_; }
  // The flash window mapped at flash_base, or nullptr without area files.
  const FlashWindow* flash_window() const { return flash_window_.get(); }
  ~LogoModules();

 private:
  PictureDecoders decoders_;
  Hash2Module hash_;
  SmmVariableModule smm_variable_;
  Bytes esrt_;
  Machine& machine_;
  LogoProviderModule provider_;
  LogoPolicyModule policy_;
  BootLogoModule boot_logo_;
  BadgingStringModule badging_strings_;
  BadgingConsumer badging_consumer_;
  std::unique_ptr<FlashWindow> flash_window_;
};

// Called by the boot: makes the modules, installs what the board has.
void AttachLogoModules(Firmware& firmware, const Board& board);
void DetachLogoModules(Firmware& firmware);
// The modules of a boot's firmware, or nullptr.
LogoModules* LogoModulesOf(const Firmware& firmware);

// The resource table's bytes: the 16-byte header, then the entries.
Bytes BuildEsrt(const Board::EsrtSetup& setup);

// One EFI_SIGNATURE_LIST: the header, header_size zero bytes, then each
// signature as the owner GUID followed by its bytes. Every signature must
// have the same length (std::invalid_argument otherwise).
Bytes BuildSignatureList(const EFI_GUID& type, const EFI_GUID& owner, const std::vector<Bytes>& signatures,
                         uint32_t header_size = 0);

}  // namespace sim
