/*
 * Models a CMOS register file reached through an index port and a data port: writing the index
 * port picks the register that later data-port accesses use, so the index has to be set first.
 * Wider accesses are split into one-byte lanes.
 */
#include <algorithm>
#include <stdexcept>

#include "Machine.h"

namespace sim {

uint8_t Cmos::ReadRegister(uint8_t reg) const {
  reg &= kIndexMask;
  if (reg == kStatusD) return ram[reg] | kStatusDValid;
  return ram[reg];
}

uint32_t Cmos::IoRead(uint16_t offset, uint8_t width) {
  uint32_t value = 0;
  for (uint8_t lane = 0; lane < width; ++lane) {
    uint8_t byte = 0xFF;
    switch (offset + lane) {
      case kIndexPort: byte = index_port; break;
      case kDataPort: byte = ReadRegister(index_port); break;
      default: break;  // past port 0x71: nothing drives the lane
    }
    value |= uint32_t(byte) << (8 * lane);
  }
  return value;
}

void Cmos::IoWrite(uint16_t offset, uint8_t width, uint32_t value) {
  // Lanes run lowest first, so an index written by one lane already applies to a data byte in a
  // later lane.
  for (uint8_t lane = 0; lane < width; ++lane) {
    const auto byte = uint8_t(value >> (8 * lane));
    switch (offset + lane) {
      case kIndexPort: index_port = byte; break;
      case kDataPort: ram[index_port & kIndexMask] = byte; break;
      default: break;
    }
  }
}

// Register contents survive a reset; only the index is cleared.
void Cmos::Reset() { index_port = 0; }

void Cmos::Load(std::span<const uint8_t> bytes, uint8_t first) {
  // Checking first on its own keeps the subtraction from going negative and turning into a huge
  // size_t.
  if (first >= kRegisterCount || bytes.size() > size_t(kRegisterCount - first)) {
    throw std::out_of_range("Cmos::Load: contents run past register 0x7f");
  }
  std::copy(bytes.begin(), bytes.end(), ram + first);
}

}  // namespace sim
