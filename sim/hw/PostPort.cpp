/*
 * Appends writes at offset 0 to codes; reads there give the latest one's low byte under upper
 * lanes of all ones.
 */
#include "Machine.h"

namespace sim {

uint32_t PostPort::IoRead(uint16_t offset, uint8_t width) {
  const auto all_ones = uint32_t(WidthMask(width));
  if (offset != 0 || codes.empty()) return all_ones;
  return (all_ones & ~0xFFu) | (codes.back().value & 0xFF);
}

void PostPort::IoWrite(uint16_t offset, uint8_t width, uint32_t value) {
  if (offset != 0) return;
  codes.push_back(Code{width, value & uint32_t(WidthMask(width))});
}

}  // namespace sim
