// Readable names for what the report shows: GUIDs the simulator knows,
// memory types, PCD types, and pointers described without host addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/Board.h"

namespace sim {
class Boot;
}

namespace boardsim {

// The C name of a GUID the project knows ("gPlatformServicesProtocolGuid"), or "".
std::string GuidName(const EFI_GUID& guid);
// The same as the specifications write it ("EFI_GRAPHICS_OUTPUT_PROTOCOL"), or "".
std::string GuidTitle(const EFI_GUID& guid);
// `text` with every GUID the project knows written "TITLE (GUID)":
// "LocateProtocol EFI_GRAPHICS_OUTPUT_PROTOCOL (9042A9DE-23DC-4A38-96FB-7ADED080516A)".
std::string NameGuids(std::string_view text);
std::string MemoryTypeName(uint32_t type);
std::string PcdTypeName(sim::PcdType type);

// "null", "pool block #7", "pool block #7+0x18", "image+0x1a40", memory
// the simulator owns ("flash map+0x1C", "runtime pointer registry", "system
// table"), the same with "virtual " before it for an address of the
// simulated virtual map, or "non-null": where a pointer points, in terms that
// stay the same from run to run.
std::string DescribePointer(sim::Boot& boot, const void* p);

// A number that may be an address: as DescribePointer when it points into a
// pool block or the image, "host address" when it lies where the host puts
// its memory (it changes from run to run), else the number in hex.
std::string DescribeNumber(sim::Boot& boot, uint64_t value);

// How many bytes from `p` on lie inside one live pool block: what may be read
// there safely. 0 for any other pointer.
size_t ReadableBytes(sim::Boot& boot, const void* p);

std::string Hex(uint64_t v, int digits = 0);
std::string HexBytes(const uint8_t* data, size_t size);

}  // namespace boardsim
