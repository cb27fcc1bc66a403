// The ACPI power-management timer model.
#include "sim/hw/PmTimer.h"

#include <stdexcept>

namespace sim {

PmTimer::PmTimer(Machine& machine, const PmTimerSpec& desc)
    : machine_(machine),
      port_(uint16_t(desc.io_base + kTimerOffset)),
      width_(desc.width),
      start_(desc.start),
      frequency_hz_(desc.frequency_hz) {
  if (width_ != 24 && width_ != 32) throw std::invalid_argument("the PM timer counts 24 or 32 bits");
  // The sum is taken in 32 bits because port_ is already cut to 16 and would hide a wrap; 0xFFF4
  // is the highest base accepted.
  if (uint32_t(desc.io_base) + kTimerOffset + kPorts > 0x10000)
    throw std::invalid_argument("the PM timer's port runs past 0xFFFF");
  if (width_ == 24) start_ &= 0xFFFFFF;
  machine.MapIo(port_, kPorts, this);
}

uint32_t PmTimer::CountAt(uint64_t ps) const {
  // Multiplied in 128 bits: at 3579545 Hz a 64-bit product would overflow after about 5 simulated
  // seconds. Partial ticks are dropped, so 1000000 ps gives 3.
  const auto ticks = uint64_t((unsigned __int128)ps * frequency_hz_ / 1000000000000ULL);
  const uint64_t mask = width_ == 32 ? 0xFFFFFFFFULL : 0xFFFFFFULL;
  // This mask makes the count wrap: a 24-bit timer started at 0xFFFFFF reads 0 one tick later.
  return uint32_t((start_ + ticks) & mask);
}

// Byte lanes past the register's four bytes read as zero.
uint32_t PmTimer::IoRead(uint16_t offset, uint8_t width) {
  const uint64_t value = count();
  const uint64_t shifted = offset < 4 ? value >> (8 * offset) : 0;
  return uint32_t(shifted & WidthMask(width));
}

void PmTimer::IoWrite(uint16_t, uint8_t, uint32_t) {}  // read-only

}  // namespace sim
