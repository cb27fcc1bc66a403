// The ACPI power-management timer: a free-running up-counter at 3.579545 MHz,
// 24 or 32 bits wide, read-only, at the power-management I/O base + 8. Its
// count follows the machine's simulated clock: start + elapsed time x
// frequency, modulo 2^width. A frequency of 0 makes a timer that never
// advances.
#pragma once

#include <cstdint>

#include "sim/ChipsetConfig.h"
#include "sim/hw/Machine.h"

namespace sim {

class PmTimer : public IoDevice {
 public:
  static constexpr uint16_t kTimerOffset = 8;  // from the power-management I/O base
  static constexpr uint16_t kPorts = 4;
  static constexpr uint64_t kFrequencyHz = 3579545;

  // Maps itself at desc.io_base + 8 (std::invalid_argument for a width other
  // than 24 or 32).
  PmTimer(Machine& machine, const PmTimerSpec& desc);

  const char* Name() const override { return "pm-timer"; }
  uint32_t IoRead(uint16_t offset, uint8_t width) override;
  void IoWrite(uint16_t offset, uint8_t width, uint32_t value) override;
  void Reset() override {}

  // The count at simulated time `ps`.
  uint32_t CountAt(uint64_t ps) const;
  uint32_t count() const { return CountAt(machine_.now_ps()); }
  unsigned width() const { return width_; }
  uint16_t port() const { return port_; }

 private:
  const Machine& machine_;
  uint16_t port_;
  unsigned width_;
  uint32_t start_;
  uint64_t frequency_hz_;
};

}  // namespace sim
