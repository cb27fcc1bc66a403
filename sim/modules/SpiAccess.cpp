// The platform's SPI driver: SPI_ACCESS_PROTOCOL over the controller model.
#include "sim/modules/SpiAccess.h"
#include "sim/Records.h"

#include <algorithm>
#include <cstdio>

#include "sim/firmware/Firmware.h"
#include "sim/hw/SpiController.h"

namespace sim {

namespace {

// Turns calls on the SPI protocol table into register cycles on the controller model. The thunks
// recover the module from the interface pointer, trace the call and pass it to ReadSfdp or
// ReadJedecId. Those settle on a status first, and only a good one with bytes to read leads on to
// FindRegisters and Cycle. Both record a SpiAccessCall at the end, for failures as well.
constexpr uint64_t kSpiAccessMagic = 0x5353454343414950ULL;
// What the data registers hold, and so the most one cycle can return.
constexpr uint32_t kMaxCycleBytes = 4 * SpiController::kDataWords;
// The wait for a cycle: read the status, and while the cycle is in
// progress stall kPollIntervalUs and read again, for at most kCycleTimeoutUs.
constexpr uint64_t kPollIntervalUs = 10;
constexpr uint64_t kCycleTimeoutUs = 100000;
// Device 31 gives 0xF8000 and function 5 gives 0x5000, together 0xFD000; bus 0 adds nothing.
constexpr uint64_t kSpiFunctionConfig = (31ULL << 15) | (5ULL << 12);  // 0:31:5 in the configuration window

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

}  // namespace

struct SpiAccessThunks {
  static SpiAccessModule* From(SPI_ACCESS_PROTOCOL* This, const char* service) {
    // The cast holds because iface is the first member of Object. Null is tested before the magic
    // is read.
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
    // Without a module the trace falls back to a generic label. Tracing is skipped when there is
    // no current firmware, but the read still runs.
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
  // The object points back at this module, so the module must stay at its address while the
  // protocol is in use.
  object_.self = this;
}

EFI_STATUS SpiAccessModule::CheckComponent(unsigned component) const {
  if (component > 1) return EFI_INVALID_PARAMETER;
  // A length of 0 for component 1 means the board has one flash part.
  if (component == 1 && controller_.component_length(1) == 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

uint64_t SpiAccessModule::FindRegisters() {
  const uint64_t config = machine_.pcie_window_base + kSpiFunctionConfig;
  // The mask leaves the address part of the base address register.
  return machine_.MmioRead(config + SpiControllerFunction::kBar0, 4) & SpiControllerFunction::kBarMask;
}

EFI_STATUS SpiAccessModule::Cycle(uint64_t bar, uint32_t cycle, uint32_t address, uint32_t count, uint8_t* out,
                                  uint32_t* polls) {
  // Clears results of an earlier cycle; a leftover done or error bit would otherwise be taken for
  // this cycle's outcome.
  machine_.MmioWrite(bar + SpiController::kStatusControl, 4,
                     SpiController::kDone | SpiController::kError | SpiController::kAccessError);
  machine_.MmioWrite(bar + SpiController::kFlashAddress, 4, address);
  // Go comes last, once the address is in place. The count field holds count - 1, so 64 bytes are
  // written as 63, and a count of 0 would wrap; both callers skip it.
  machine_.MmioWrite(bar + SpiController::kStatusControl, 4,
                     cycle << SpiController::kCycleShift | (count - 1) << SpiController::kByteCountShift |
                         SpiController::kGo);
  // Microseconds to picoseconds: 100000 us is 10^11 ps.
  const uint64_t deadline = machine_.now_ps() + kCycleTimeoutUs * 1000000ULL;
  uint32_t status = uint32_t(machine_.MmioRead(bar + SpiController::kStatusControl, 4));
  // The status is read again after the last stall, so a cycle that ends during it still counts.
  while ((status & SpiController::kCycleInProgress) && machine_.now_ps() < deadline) {
    machine_.AdvanceUs(kPollIntervalUs);
    *polls += 1;
    status = uint32_t(machine_.MmioRead(bar + SpiController::kStatusControl, 4));
  }
  // A cycle still in progress here has timed out.
  if ((status & (SpiController::kCycleInProgress | SpiController::kError)) || !(status & SpiController::kDone))
    return EFI_DEVICE_ERROR;
  for (uint32_t word = 0; word * 4 < count; ++word) {
    const auto value = uint32_t(machine_.MmioRead(bar + SpiController::kData + 4 * word, 4));
    // Low byte first: 0x44332211 gives 11 22 33 44. For count = 6 the second word supplies just
    // two bytes.
    for (uint32_t i = 0; i < 4 && word * 4 + i < count; ++i) out[word * 4 + i] = uint8_t(value >> (8 * i));
  }
  return EFI_SUCCESS;
}

EFI_STATUS SpiAccessModule::ReadSfdp(unsigned component, uint32_t address, uint32_t count, uint8_t* buffer) {
  SpiAccessCall call{"ReadSfdp", component, address, count, EFI_SUCCESS, {}, 0};
  EFI_STATUS s = EFI_SUCCESS;
  // An injected failure comes before the argument checks, so it is returned even for a null
  // buffer.
  if (desc_.read_sfdp_fails) {
    s = *desc_.read_sfdp_fails;
  } else if (buffer == nullptr && count > 0) {
    s = EFI_INVALID_PARAMETER;
  } else {
    s = CheckComponent(component);
  }
  // A count of 0 succeeds without touching the hardware.
  const uint64_t bar = s == EFI_SUCCESS && count > 0 ? FindRegisters() : 0;
  for (uint32_t done = 0; s == EFI_SUCCESS && done < count;) {
    // 150 bytes go out as cycles of 64, 64 and 22. If a later cycle fails, the earlier bytes stay
    // in the buffer and in call.data.
    const uint32_t n = std::min(count - done, kMaxCycleBytes);
    s = Cycle(bar, SpiController::kCycleReadSfdp, controller_.component_offset(component) + address + done, n,
              buffer + done, &call.polls);
    if (s == EFI_SUCCESS) {
      call.data.insert(call.data.end(), buffer + done, buffer + done + n);
      done += n;
    }
  }
  call.status = s;
  Record(calls_, call);
  return s;
}

EFI_STATUS SpiAccessModule::ReadJedecId(unsigned component, uint32_t count, uint8_t* buffer) {
  SpiAccessCall call{"ReadJedecId", component, 0, count, EFI_SUCCESS, {}, 0};
  EFI_STATUS s = EFI_SUCCESS;
  if (desc_.read_jedec_id_fails) {
    // Unlike ReadSfdp, this service does not split: a count above one cycle is refused.
    s = *desc_.read_jedec_id_fails;
  } else if ((buffer == nullptr && count > 0) || count > kMaxCycleBytes) {
    s = EFI_INVALID_PARAMETER;
  } else {
    s = CheckComponent(component);
  }
  if (s == EFI_SUCCESS && count > 0) {
    s = Cycle(FindRegisters(), SpiController::kCycleReadJedecId, controller_.component_offset(component), count,
              buffer, &call.polls);
    if (s == EFI_SUCCESS) call.data.assign(buffer, buffer + count);
  }
  call.status = s;
  Record(calls_, call);
  return s;
}

}  // namespace sim
