// Another firmware module: the platform's SPI driver. It publishes
// SPI_ACCESS_PROTOCOL (and, for code inside SMM, SMM_SPI_ACCESS_PROTOCOL and
// its SMM companion protocol) and serves ReadSfdp and ReadJedecId by running
// hardware-sequenced cycles on the PCH SPI controller through its registers,
// as the real driver does: find the register block from the base address
// register of 0:31:5 in PCI configuration space (read once per call), clear
// the status, write the flash address, start the cycle with its byte count,
// poll the status every 10 us while the cycle is in progress (for at most
// 100 ms of simulated time), check done and error, take the data registers.
// The component number selects the chip: component 1 lies past component
// 0's share of the flash (the sizes the descriptor gives, which the platform
// driver knows from its own start).
//
//   ReadSfdp / ReadJedecId with a NULL buffer (count > 0)    EFI_INVALID_PARAMETER
//   a component other than 0 or 1, or 1 on a one-part board  EFI_INVALID_PARAMETER
//   ReadJedecId of more than 64 bytes (one cycle)            EFI_INVALID_PARAMETER
//   the controller ends a cycle in error, or not in time     EFI_DEVICE_ERROR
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
  uint32_t polls = 0;  // status reads that found a cycle still in progress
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
  // Serves as a new module for `desc` would (the protocol stays where it
  // is), with no call recorded.
  void Reconfigure(const SpiAccessSpec& desc) {
    desc_ = desc;
    calls_.clear();
  }
  void ClearCalls() { calls_.clear(); }
  const std::string& label() const { return label_; }

 private:
  struct Object {
    SPI_ACCESS_PROTOCOL iface;  // first: what LocateProtocol hands out
    uint64_t magic;
    SpiAccessModule* self;
  };
  friend struct SpiAccessThunks;
  EFI_STATUS CheckComponent(unsigned component) const;
  // The controller's register block, from its base address register.
  uint64_t FindRegisters();
  // One hardware-sequenced cycle of at most 64 bytes at the block `bar`;
  // *polls counts the status reads that found it still running.
  EFI_STATUS Cycle(uint64_t bar, uint32_t cycle, uint32_t address, uint32_t count, uint8_t* out, uint32_t* polls);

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
