// The first page of real-mode memory: the interrupt vector table at 0 and
// the BIOS data area at 0x400. Ordinary memory, so reads return what was
// last written; the driver reaches it by physical address, as in firmware,
// through the machine's memory map.
#pragma once

#include <array>
#include <cstdint>

#include "sim/hw/Machine.h"

namespace sim {

class LowMemory : public MmioDevice {
 public:
  static constexpr uint64_t kBase = 0;
  static constexpr uint64_t kSize = 0x1000;
  static constexpr uint64_t kBiosDataArea = 0x400;
  static constexpr uint64_t kVideoMode = 0x449;       // current video mode
  static constexpr uint64_t kVideoModeCheck = 0x4A3;  // compared with it before a mode is set again

  const char* Name() const override { return "low-memory"; }
  // Bytes past the page read all ones and their writes are dropped.
  uint64_t MmioRead(uint64_t offset, uint8_t width) override;
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override;
  // Memory keeps its contents over a reset of the devices.

  uint8_t Byte(uint64_t address) const { return bytes.at(address); }
  void SetByte(uint64_t address, uint8_t value) { bytes.at(address) = value; }

  std::array<uint8_t, kSize> bytes{};
};

}  // namespace sim
