// Another firmware module: the platform's SPI driver. It publishes
// SPI_ACCESS_PROTOCOL (and, for code inside SMM, SMM_SPI_ACCESS_PROTOCOL and
// its SMM companion protocol) and serves ReadSfdp and ReadJedecId by running
// hardware-sequenced cycles on the PCH SPI controller through its registers,
// as the real driver does: clear the status, write the flash address, start
// the cycle with its byte count, wait for done or error, take the data
// registers. The component number selects the chip: component 1 lies past
// component 0's share of the flash.
//
//   ReadSfdp / ReadJedecId with a NULL buffer (count > 0)    EFI_INVALID_PARAMETER
//   a component other than 0 or 1, or 1 on a one-part board  EFI_INVALID_PARAMETER
//   ReadJedecId of more than 64 bytes (one cycle)            EFI_INVALID_PARAMETER
//   the controller ends a cycle in error                     EFI_DEVICE_ERROR
//   a failure the board injects                              that status, nothing read
// The four members ahead of ReadSfdp are the driver's own and left NULL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SpiAccess.h"
#include "sim/ChipsetConfig.h"

namespace sim {

class Machine;
class SpiController;

struct SpiAccessCall {
  std::string service;  // "ReadSfdp" or "ReadJedecId"
  unsigned component = 0;
  uint32_t address = 0;  // ReadSfdp only
  uint32_t count = 0;
  EFI_STATUS status = EFI_SUCCESS;
  Bytes data;  // what it put in the buffer
};

class SpiAccessModule {
 public:
  // `label` names the instance in the trace ("SpiAccess", "SmmSpiAccess").
  SpiAccessModule(Machine& machine, SpiController& controller, const SpiAccessSpec& desc, std::string label);
  SpiAccessModule(const SpiAccessModule&) = delete;
  SpiAccessModule& operator=(const SpiAccessModule&) = delete;

  SPI_ACCESS_PROTOCOL* protocol() { return &object_.iface; }

  // The service bodies (the EFIAPI members call these).
  EFI_STATUS ReadSfdp(unsigned component, uint32_t address, uint32_t count, uint8_t* buffer);
  EFI_STATUS ReadJedecId(unsigned component, uint32_t count, uint8_t* buffer);

  const std::vector<SpiAccessCall>& calls() const { return calls_; }
  const std::string& label() const { return label_; }

 private:
  struct Object {
    SPI_ACCESS_PROTOCOL iface;  // first: what LocateProtocol hands out
    uint64_t magic;
    SpiAccessModule* self;
  };
  friend struct SpiAccessThunks;
  EFI_STATUS CheckComponent(unsigned component) const;
  // One hardware-sequenced cycle of at most 64 bytes.
  EFI_STATUS Cycle(uint32_t cycle, uint32_t address, uint32_t count, uint8_t* out);

  Machine& machine_;
  SpiController& controller_;
  SpiAccessSpec desc_;
  std::string label_;
  Object object_{};
  std::vector<SpiAccessCall> calls_;
};

// The SMM companion protocol of the same driver: an interface this driver
// only looks up.
struct SmmSpiCompanion {
  VOID* Members[4] = {};
  uint64_t magic = 0x4e41504d4f434953ULL;
};

}  // namespace sim
