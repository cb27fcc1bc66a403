// What real firmware can hand a driver, checked when a board is loaded: the
// tables a board gives in place of the firmware's own must be well formed,
// and a configuration value that the driver takes as an address must point
// at memory the simulated machine maps for the board. Each check answers ""
// when the value could come from firmware, and otherwise says what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Board.h"

namespace sim {

// A HOB list (PI): the hand-off information table first, every HOB a
// multiple of 8 bytes (at least its 8-byte header) inside the table, and an
// end-of-list HOB inside the table.
std::string CheckHobList(const Bytes& table);
// Offset of the end-of-list HOB of a list CheckHobList accepts.
size_t HobListEnd(const Bytes& table);

// A DXE services table: its size, its signature and header, and every
// service a pointer to code. No board bytes can point at code, so a board's
// own table is always refused with the first of these that fails.
std::string CheckDxeServicesTable(const Bytes& table);

// Physical memory the simulator maps for the board before the driver runs:
// the BIOS region of the flash image and the flash window of the flash-map
// area files.
struct PhysicalRange {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string what;
};
std::vector<PhysicalRange> BoardPhysicalMemory(const Board& board);

// A configuration value the driver dereferences: its space and token, and
// how many bytes at the address it reads.
struct PointerToken {
  const EFI_GUID* space;
  uint64_t token;
  uint64_t bytes;
  const char* what;
};
// The values of this kind that the driver reads.
const std::vector<PointerToken>& PointerTokens();
// "" when [address, address + bytes) lies inside one range of `memory` (or
// the address is 0, which the driver takes as "none"); else what is wrong.
std::string CheckPointerValue(uint64_t address, uint64_t bytes, const std::vector<PhysicalRange>& memory);

}  // namespace sim
