/*
 * Vets what a board supplies in place of real firmware tables before a driver sees it. The HOB and
 * DXE checks take raw bytes and return an empty string for acceptance or a sentence naming the
 * first rule broken. Both read fields through one little-endian helper that trusts its caller's
 * bounds, so each tests sizes before it reads. The pointer check is separate: BoardPhysicalMemory
 * lists the mapped ranges, PointerTokens names the values to test, and CheckPointerValue compares
 * an address with the ranges it is given.
 */
#include "sim/HandOver.h"

#include <cstdio>
#include <cstring>

#include "platform/FlashMap.h"
#include "platform/Pi.h"
#include "platform/Protocols.h"
#include "sim/hw/FlashImage.h"
#include "sim/hw/MemoryWindow.h"
#include "sim/modules/LogoProviders.h"

namespace sim {

namespace {

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Assembles a little-endian value byte by byte, so alignment does not matter: bytes 34 12 give
// 0x1234. Nothing is bounds-checked here; the caller must ensure that at + width is within b and
// that width is at most 8.
uint64_t Le(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

constexpr size_t kHobHeader = sizeof(EFI_HOB_GENERIC_HEADER);

// Walks the list; `end` gets the end HOB's offset.
std::string WalkHobList(const Bytes& t, size_t* end) {
  const std::string size = std::to_string(t.size()) + " bytes";
  for (size_t at = 0;;) {
    // The subtraction cannot wrap, because a step is only taken after the length was found to fit,
    // which keeps `at` at or below the size.
    if (t.size() - at < kHobHeader) {
      if (at == 0) return size + " hold no HOB header (8 bytes)";
      return "no end-of-list HOB (type 0xFFFF) inside the table's " + size + " (the HOBs end at offset " + Hex(at) + ")";
    }
    const auto type = static_cast<uint16_t>(Le(t, at, 2));
    const auto length = static_cast<uint16_t>(Le(t, at + 2, 2));
    const std::string where = "the HOB at offset " + Hex(at);
    if (at == 0 && type != EFI_HOB_TYPE_HANDOFF)
      return "the first HOB has type " + Hex(type) + "; a HOB list starts with the hand-off information table (type 0x1)";
    // Tested before the length rules, so the end HOB's own length field is not examined. This is
    // the one place that writes *end.
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      *end = at;
      return {};
    }
    // The minimum also guarantees progress: a length of 0 would leave `at` unchanged and the loop
    // would not finish.
    if (length < kHobHeader || length % 8 != 0)
      return where + " has length " + std::to_string(length) + " (a HOB is a multiple of 8 bytes, at least 8)";
    if (at == 0 && length < sizeof(EFI_HOB_HANDOFF_INFO_TABLE))
      return "the hand-off information table is " + std::to_string(length) + " bytes, shorter than its " +
             std::to_string(sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    // Compared with the bytes left, not just the table size: at offset 56 of a 64-byte table, a
    // 16-byte HOB is refused because 8 remain.
    if (length > t.size() - at)
      return where + " (" + std::to_string(length) + " bytes) runs past the table's " + size;
    at += length;
  }
}

}  // namespace

std::string CheckHobList(const Bytes& table) {
  size_t end = 0;
  return WalkHobList(table, &end);
}

// The walk's message is dropped, so a refused list yields 0, the same as the initial value.
size_t HobListEnd(const Bytes& table) {
  size_t end = 0;
  WalkHobList(table, &end);
  return end;
}

// Has no accepting path: a table that passes the size, signature and header tests is still refused
// at its first service.
std::string CheckDxeServicesTable(const Bytes& t) {
  if (t.size() < sizeof(EFI_DXE_SERVICES))
    return std::to_string(t.size()) + " bytes are shorter than a DXE services table (" +
           std::to_string(sizeof(EFI_DXE_SERVICES)) + " bytes)";
  if (Le(t, offsetof(EFI_TABLE_HEADER, Signature), 8) != DXE_SERVICES_SIGNATURE)
    return "the signature is " + Hex(Le(t, 0, 8)) + ", not \"DXE_SERV\" (" + Hex(DXE_SERVICES_SIGNATURE) + ")";
  const uint64_t header_size = Le(t, offsetof(EFI_TABLE_HEADER, HeaderSize), 4);
  if (header_size < sizeof(EFI_DXE_SERVICES) || header_size > t.size())
    return "Hdr.HeaderSize is " + std::to_string(header_size) + "; the table is " + std::to_string(t.size()) +
           " bytes and holds at least " + std::to_string(sizeof(EFI_DXE_SERVICES));
  static const char* const kServices[] = {
      "AddMemorySpace", "AllocateMemorySpace", "FreeMemorySpace",  "RemoveMemorySpace", "GetMemorySpaceDescriptor",
      "SetMemorySpaceAttributes", "GetMemorySpaceMap", "AddIoSpace", "AllocateIoSpace", "FreeIoSpace",
      "RemoveIoSpace", "GetIoSpaceDescriptor", "GetIoSpaceMap", "Dispatch", "Schedule", "Trust",
      "ProcessFirmwareVolume", "SetMemorySpaceCapabilities"};
  // Ties the name list to the structure: one name for each pointer-sized slot after the header.
  static_assert(sizeof kServices / sizeof kServices[0] ==
                (sizeof(EFI_DXE_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*));
  // Board bytes cannot point at code: the first service names the fault.
  const size_t at = sizeof(EFI_TABLE_HEADER);
  return std::string("service ") + kServices[0] + " (offset " + Hex(at) + ") is " + Hex(Le(t, at, 8)) +
         ", which no code backs: a board cannot give a DXE services table (leave firmware.dxe_services = true, "
         "or set it to false and give none)";
}

std::vector<PhysicalRange> BoardPhysicalMemory(const Board& board) {
  std::vector<PhysicalRange> out;
  if (board.spi.present) {
    // A generated image is erased flash after its descriptor: the window
    // follows from the descriptor and the layout's size alone.
    const FlashDescriptor d = DecodeFlashDescriptor(FlashImageDescriptorBytes(board.spi));
    const uint64_t image_size = FlashImageSize(board.spi);
    uint64_t base = 0, offset = 0, size = 0;
    // When no BIOS region window can be derived, the image simply adds no range.
    if (BiosRegionWindow(d, image_size, &base, &offset, &size)) out.push_back({base, size, "the BIOS region"});
  }
  if (board.flash_map.present && !board.flash_area_files.empty()) {
    const uint64_t size = BuildFlashWindow(board).size();
    if (size != 0) out.push_back({board.flash_map.flash_base, size, "the flash window"});
  }
  return out;
}

const std::vector<PointerToken>& PointerTokens() {
  static const std::vector<PointerToken> tokens = {
      {&gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap, FlashDeviceMapHeaderSize, "the flash map's header"},
  };
  return tokens;
}

std::string CheckPointerValue(uint64_t address, uint64_t bytes, const std::vector<PhysicalRange>& memory) {
  if (address == 0) return {};
  // Written with differences so that address + bytes cannot overflow. For base 0x1000 and size
  // 0x100, address 0x10F8 is 0xF8 in and leaves 8 bytes, so 8 bytes pass and 16 do not. A span
  // crossing two adjacent ranges is refused, since one range must hold it all.
  for (const auto& r : memory)
    if (address >= r.base && address - r.base < r.size && bytes <= r.size - (address - r.base)) return {};
  std::string mapped;
  // The printed end is inclusive: base 0x1000 with size 0x100 reads 0x1000-0x10ff.
  for (const auto& r : memory)
    mapped += (mapped.empty() ? "" : ", ") + r.what + " at " + Hex(r.base) + "-" + Hex(r.base + r.size - 1);
  return "the " + std::to_string(bytes) + " bytes at " + Hex(address) + " lie in no memory the board maps (" +
         (mapped.empty() ? std::string("it maps none") : "it maps " + mapped) + ")";
}

}  // namespace sim
