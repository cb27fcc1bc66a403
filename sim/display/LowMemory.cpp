/*
 * Splits each access into bytes, the lowest address in the lowest bits, so a 2-byte read at 0xFFF
 * returns the page's last byte with 0xFF above it.
 */
#include "sim/display/LowMemory.h"

namespace sim {

uint64_t LowMemory::MmioRead(uint64_t offset, uint8_t width) {
  uint64_t value = 0;
  for (uint8_t i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    const uint64_t byte = at < kSize ? bytes[at] : 0xFF;
    value |= byte << (8 * i);
  }
  return value;
}

void LowMemory::MmioWrite(uint64_t offset, uint8_t width, uint64_t value) {
  for (uint8_t i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    if (at < kSize) bytes[at] = uint8_t(value >> (8 * i));
  }
}

}  // namespace sim
