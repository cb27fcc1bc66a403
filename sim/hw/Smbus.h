// The PCH SMBus controller's PCI function, 0:31:4. Only its I/O base register
// at 0x20 is modelled: bit 0 reads 1 (I/O space), bits 15:5 hold the base,
// the rest reads 0. The board gives the value the firmware wrote there (any
// value, 0 for a controller it never programmed); the register keeps of it
// what the hardware does, so 0 reads 0x00000001 and all ones 0x0000FFE1.
// Only an absent function reads all ones.
#pragma once

#include <cstdint>

#include "sim/ChipsetConfig.h"
#include "sim/hw/Machine.h"

namespace sim {

class SmbusFunction : public PciFunction {
 public:
  static constexpr uint16_t kIntelVendorId = 0x8086;
  static constexpr uint16_t kSmbusDeviceId = 0xA123;
  static constexpr uint16_t kBaseRegister = 0x20;
  static constexpr uint32_t kBaseWritable = 0x0000FFE0;
  static constexpr uint32_t kIoSpace = 0x1;

  // Attaches itself at 0:31:4.
  SmbusFunction(Machine& machine, const SmbusSpec& desc);
  ~SmbusFunction() override;
  void WriteConfig(uint16_t offset, uint8_t width, uint32_t value) override;
  uint32_t base_register() const { return Get(kBaseRegister, 4); }

 private:
  Machine& machine_;
};

}  // namespace sim
