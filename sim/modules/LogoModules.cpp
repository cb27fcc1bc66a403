// The boot-logo modules of one boot, kept beside its firmware.
#include "sim/modules/LogoModules.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/Esrt.h"
#include "platform/SignatureList.h"
#include "sim/firmware/Firmware.h"

namespace sim {

namespace {

// Builds the firmware modules around the boot logo for one boot, installs what the board asks for,
// and keeps the set in a process-wide map keyed by the firmware's address. The LogoModules
// constructor does the installing, so attaching is a single step, and attaching again replaces the
// earlier set. Detaching runs the destructor, which still calls into the machine, so it must come
// before the firmware and its machine are destroyed. BuildEsrt and BuildSignatureList write their
// tables as packed bytes, integers least significant byte first.
std::map<const Firmware*, std::unique_ptr<LogoModules>>& Attached() {
  static std::map<const Firmware*, std::unique_ptr<LogoModules>> modules;
  return modules;
}

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutGuid(Bytes& b, const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  b.insert(b.end(), p, p + sizeof g);
}

}  // namespace

LogoModules::LogoModules(Firmware& firmware, const Board& board)
    : decoders_(firmware, board.decoders),
      hash_(firmware, board.hash),
      smm_variable_(firmware, board.smm_variable),
      machine_(firmware.machine()),
      provider_(firmware, board.logo_provider),
      policy_(firmware, board.logo_policy),
      boot_logo_(firmware, board.boot_logo),
      badging_strings_(firmware, board.badging_strings),
      badging_consumer_(firmware, board.badging_consumer) {
  decoders_.Install();
  hash_.Install();
  // With another presence value the module exists but is not installed here; smm_variable() still
  // reaches it.
  if (board.smm_variable.presence == Board::SmmVariablePresence::AtLoad) smm_variable_.Install();
  if (board.esrt.present) {
    esrt_ = BuildEsrt(board.esrt);
    // The pointer leads into esrt_, so that member must not be resized once the table is
    // installed.
    firmware.InstallConfigTable(&gEfiSystemResourceTableGuid, esrt_.data());
  }
  provider_.Install();
  policy_.Install();
  boot_logo_.Install();
  badging_strings_.Install();
  badging_consumer_.Install();
  if (board.flash_map.present && !board.flash_area_files.empty()) {
    Bytes window = BuildFlashWindow(board);
    if (!window.empty()) {
      // Read before the move below, which may leave window empty.
      const uint64_t size = window.size();
      flash_window_ = std::make_unique<FlashWindow>(board.flash_map.flash_base, std::move(window));
      machine_.MapMmio(board.flash_map.flash_base, size, flash_window_.get());
    }
  }
}

LogoModules::~LogoModules() {
  // The machine holds a raw pointer to the window, so the mapping has to go before the members are
  // destroyed.
  if (flash_window_) machine_.UnmapMmio(flash_window_.get());
}

void AttachLogoModules(Firmware& firmware, const Board& board) {
  Attached()[&firmware] = std::make_unique<LogoModules>(firmware, board);
}

void DetachLogoModules(Firmware& firmware) { Attached().erase(&firmware); }

LogoModules* LogoModulesOf(const Firmware& firmware) {
  auto it = Attached().find(&firmware);
  return it == Attached().end() ? nullptr : it->second.get();
}

Bytes BuildEsrt(const Board::EsrtSetup& setup) {
  Bytes b;
  const auto count = static_cast<uint32_t>(setup.entries.size());
  // The board may override either count. With two entries and a count of 5, the header says 5 and
  // two entries still follow.
  Put32(b, setup.count.value_or(count));
  Put32(b, setup.count_max.value_or(count));
  Put64(b, setup.version);
  for (const auto& e : setup.entries) {
    PutGuid(b, e.fw_class);
    Put32(b, e.fw_type);
    Put32(b, e.fw_version);
    Put32(b, e.lowest_supported_fw_version);
    Put32(b, e.capsule_flags);
    Put32(b, e.last_attempt_version);
    Put32(b, e.last_attempt_status);
  }
  static_assert(sizeof(EFI_SYSTEM_RESOURCE_TABLE) == 16 && sizeof(EFI_SYSTEM_RESOURCE_ENTRY) == 40);
  return b;
}

Bytes BuildSignatureList(const EFI_GUID& type, const EFI_GUID& owner, const std::vector<Bytes>& signatures,
                         uint32_t header_size) {
  const size_t data_size = signatures.empty() ? 0 : signatures.front().size();
  for (const Bytes& s : signatures)
    if (s.size() != data_size) throw std::invalid_argument("the signatures of one list must have one length");
  const uint64_t signature_size = sizeof(EFI_SIGNATURE_DATA) + data_size;
  // Computed in 64 bits so that an oversized list is refused before the casts to 32 bits could cut
  // its length.
  const uint64_t list_size = sizeof(EFI_SIGNATURE_LIST) + header_size + signature_size * signatures.size();
  if (list_size > UINT32_MAX) throw std::invalid_argument("a signature list is at most 4 GiB");
  Bytes b;
  PutGuid(b, type);
  Put32(b, static_cast<uint32_t>(list_size));
  Put32(b, header_size);
  Put32(b, static_cast<uint32_t>(signature_size));
  b.resize(b.size() + header_size, 0);
  for (const Bytes& s : signatures) {
    PutGuid(b, owner);
    b.insert(b.end(), s.begin(), s.end());
  }
  return b;
}

}  // namespace sim
