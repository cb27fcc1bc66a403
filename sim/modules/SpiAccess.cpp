// The platform's SPI driver: SPI_ACCESS_PROTOCOL over the controller model.
#include "sim/modules/SpiAccess.h"

#include <algorithm>
#include <cstdio>

#include "sim/firmware/Firmware.h"
#include "sim/hw/SpiController.h"

namespace sim {

namespace {

constexpr uint64_t kSpiAccessMagic = 0x5353454343414950ULL;
constexpr uint32_t kMaxCycleBytes = 4 * SpiController::kDataWords;
constexpr unsigned kMaxPolls = 1000;

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

}  // namespace

struct SpiAccessThunks {
  static SpiAccessModule* From(SPI_ACCESS_PROTOCOL* This, const char* service) {
    auto* object = reinterpret_cast<SpiAccessModule::Object*>(This);
    if (object == nullptr || object->magic != kSpiAccessMagic) {
      if (Firmware* fw = Firmware::current())
        fw->Violation(std::string(service) + " called with an interface pointer that is not the SPI driver's");
      return nullptr;
    }
    return object->self;
  }

  static EFI_STATUS EFIAPI ReadSfdp(SPI_ACCESS_PROTOCOL* This, UINT8 component, UINT32 address, UINT32 count,
                                    UINT8* buffer) {
    SpiAccessModule* m = From(This, "ReadSfdp");
    Firmware* fw = Firmware::current();
    const std::string name = (m ? m->label() : std::string("SpiAccess")) + ".ReadSfdp";
    if (fw) fw->TraceCall(name.c_str(), "component=" + std::to_string(component) + " address=" + Hex(address) +
                                            " count=" + std::to_string(count));
    const EFI_STATUS s = m ? m->ReadSfdp(component, address, count, buffer) : EFI_INVALID_PARAMETER;
    if (fw) fw->TraceResult(name.c_str(), s);
    return s;
  }

  static EFI_STATUS EFIAPI ReadJedecId(SPI_ACCESS_PROTOCOL* This, UINT8 component, UINT32 count, UINT8* buffer) {
    SpiAccessModule* m = From(This, "ReadJedecId");
    Firmware* fw = Firmware::current();
    const std::string name = (m ? m->label() : std::string("SpiAccess")) + ".ReadJedecId";
    if (fw) fw->TraceCall(name.c_str(), "component=" + std::to_string(component) + " count=" + std::to_string(count));
    const EFI_STATUS s = m ? m->ReadJedecId(component, count, buffer) : EFI_INVALID_PARAMETER;
    if (fw) fw->TraceResult(name.c_str(), s);
    return s;
  }
};

SpiAccessModule::SpiAccessModule(Machine& machine, SpiController& controller, const SpiAccessSpec& desc,
                                 std::string label)
    : machine_(machine), controller_(controller), desc_(desc), label_(std::move(label)) {
  object_.iface.ReadSfdp = SpiAccessThunks::ReadSfdp;
  object_.iface.ReadJedecId = SpiAccessThunks::ReadJedecId;
  object_.magic = kSpiAccessMagic;
  object_.self = this;
}

EFI_STATUS SpiAccessModule::CheckComponent(unsigned component) const {
  if (component > 1) return EFI_INVALID_PARAMETER;
  if (component == 1 && controller_.component_length(1) == 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS SpiAccessModule::Cycle(uint32_t cycle, uint32_t address, uint32_t count, uint8_t* out) {
  const uint64_t bar = controller_.pci().bar();
  machine_.MmioWrite(bar + SpiController::kStatusControl, 4,
                     SpiController::kDone | SpiController::kError | SpiController::kAccessError);
  machine_.MmioWrite(bar + SpiController::kFlashAddress, 4, address);
  machine_.MmioWrite(bar + SpiController::kStatusControl, 4,
                     cycle << SpiController::kCycleShift | (count - 1) << SpiController::kByteCountShift |
                         SpiController::kGo);
  uint32_t status = 0;
  for (unsigned poll = 0; poll < kMaxPolls; ++poll) {
    status = uint32_t(machine_.MmioRead(bar + SpiController::kStatusControl, 4));
    if (status & (SpiController::kDone | SpiController::kError)) break;
  }
  if ((status & SpiController::kError) || !(status & SpiController::kDone)) return EFI_DEVICE_ERROR;
  for (uint32_t word = 0; word * 4 < count; ++word) {
    const auto value = uint32_t(machine_.MmioRead(bar + SpiController::kData + 4 * word, 4));
    for (uint32_t i = 0; i < 4 && word * 4 + i < count; ++i) out[word * 4 + i] = uint8_t(value >> (8 * i));
  }
  return EFI_SUCCESS;
}

EFI_STATUS SpiAccessModule::ReadSfdp(unsigned component, uint32_t address, uint32_t count, uint8_t* buffer) {
  SpiAccessCall call{"ReadSfdp", component, address, count, EFI_SUCCESS, {}};
  EFI_STATUS s = EFI_SUCCESS;
  if (desc_.read_sfdp_fails) {
    s = *desc_.read_sfdp_fails;
  } else if (buffer == nullptr && count > 0) {
    s = EFI_INVALID_PARAMETER;
  } else {
    s = CheckComponent(component);
  }
  for (uint32_t done = 0; s == EFI_SUCCESS && done < count;) {
    const uint32_t n = std::min(count - done, kMaxCycleBytes);
    s = Cycle(SpiController::kCycleReadSfdp, controller_.component_offset(component) + address + done, n,
              buffer + done);
    if (s == EFI_SUCCESS) {
      call.data.insert(call.data.end(), buffer + done, buffer + done + n);
      done += n;
    }
  }
  call.status = s;
  calls_.push_back(call);
  return s;
}

EFI_STATUS SpiAccessModule::ReadJedecId(unsigned component, uint32_t count, uint8_t* buffer) {
  SpiAccessCall call{"ReadJedecId", component, 0, count, EFI_SUCCESS, {}};
  EFI_STATUS s = EFI_SUCCESS;
  if (desc_.read_jedec_id_fails) {
    s = *desc_.read_jedec_id_fails;
  } else if ((buffer == nullptr && count > 0) || count > kMaxCycleBytes) {
    s = EFI_INVALID_PARAMETER;
  } else {
    s = CheckComponent(component);
  }
  if (s == EFI_SUCCESS && count > 0) {
    s = Cycle(SpiController::kCycleReadJedecId, controller_.component_offset(component), count, buffer);
    if (s == EFI_SUCCESS) call.data.assign(buffer, buffer + count);
  }
  call.status = s;
  calls_.push_back(call);
  return s;
}

}  // namespace sim
