/*
 * Turns raw values of a simulated run into text that stays the same between runs. GUIDs go through
 * one static table: GuidName finds the identifier, GuidTitle rewrites it, and NameGuids does this
 * for GUIDs inside a longer text. Addresses go through Place, which tries live pool blocks, the
 * driver image and the firmware's own names, and PlaceOrVirtual, which tries again with the
 * virtual offset taken off. DescribePointer and DescribeNumber build on that, and ReadableBytes
 * tells how far a pointer may be read. Answers about pool addresses hold only for the moment of
 * the call, because freed blocks are no longer found.
 */
#include "tools/boardsim/Names.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "core/PlatformServices.h"
#include "core/Diagnostics.h"
#include "platform/FlashMap.h"
#include "platform/HookRegistry.h"
#include "platform/Protocols.h"
#include "sim/Boot.h"
#include "platform/Logo.h"
#include "platform/Console.h"
#include "platform/Decoders.h"
#include "platform/Esrt.h"
#include "platform/GraphicsOutput.h"
#include "platform/Hash2.h"
#include "platform/SignatureList.h"
#include "platform/SmmVariable.h"
#include "platform/SpiAccess.h"
#include "platform/TscFrequencyTable.h"
#include "logo/DefaultCertificate.h"

namespace boardsim {

namespace {
struct NamedGuid {
  const EFI_GUID* guid;
  const char* name;
};

// The name is the identifier itself turned into a string, so the table cannot disagree with the
// code. GuidTitle relies on its form, a leading "g" and a trailing "Guid"; an entry of another
// form would lose the wrong characters there.
#define NAMED(g) {&g, #g}
// Every GUID the project defines: protocols, configuration tables, token
// spaces, event groups, files and types.
const NamedGuid kGuids[] = {
    NAMED(gPlatformServicesProtocolGuid),
    NAMED(gRelayTargetProtocolGuid),
    NAMED(gRuntimePointerRegistryProtocolGuid),
    NAMED(gHookRegistryProtocolGuid),
    NAMED(gPostCodeHookPointGuid),
    NAMED(gPlatformDiagnosticsProtocolGuid),
    NAMED(gLogoAreaTypeGuid),
    NAMED(gVariableAreaTypeGuid),
    NAMED(gVariableStoreAreaTypeGuid),
    NAMED(gPlatformTokenSpaceGuid),
    NAMED(gBootScriptTokenSpaceGuid),
    NAMED(gChipsetTokenSpaceGuid),
    NAMED(gFlashPartTokenSpaceGuid),
    NAMED(gFlashPartDataTokenSpaceGuid),
    NAMED(gFlashPartName1TokenSpaceGuid),
    NAMED(gFlashPartName2TokenSpaceGuid),
    NAMED(gEfiLoadedImageProtocolGuid),
    NAMED(gEfiDevicePathProtocolGuid),
    NAMED(gEfiFirmwareVolume2ProtocolGuid),
    NAMED(gEfiPcdProtocolGuid),
    NAMED(gEfiSmmBase2ProtocolGuid),
    NAMED(gEfiSmmCommunicationProtocolGuid),
    NAMED(gEfiDxeSmmReadyToLockProtocolGuid),
    NAMED(gEfiSmmReadyToLockProtocolGuid),
    NAMED(gEfiHiiStringProtocolGuid),
    NAMED(gEfiHiiDatabaseProtocolGuid),
    NAMED(gEfiHiiConfigRoutingProtocolGuid),
    NAMED(gEfiHiiFontProtocolGuid),
    NAMED(gEfiHiiImageProtocolGuid),
    NAMED(gEfiHobListGuid),
    NAMED(gEfiDxeServicesTableGuid),
    NAMED(gEfiEventExitBootServicesGuid),
    NAMED(gEfiEventVirtualAddressChangeGuid),
    NAMED(gEfiEventReadyToBootGuid),
    NAMED(gEfiEventMemoryMapChangeGuid),
    NAMED(gEfiEndOfDxeEventGroupGuid),
    NAMED(gConsoleModeNotifyProtocolGuid),
    NAMED(gSetupPolicyReadyProtocolGuid),
    NAMED(gSetupVariableGuid),
    NAMED(gEfiSimpleTextOutProtocolGuid),
    NAMED(gEfiConsoleOutDeviceGuid),
    NAMED(gEfiConsoleControlProtocolGuid),
    NAMED(gEfiHash2ProtocolGuid),
    NAMED(gEfiHashAlgorithmSha1Guid),
    NAMED(gEfiHashAlgorithmSha224Guid),
    NAMED(gEfiHashAlgorithmSha256Guid),
    NAMED(gEfiHashAlgorithmSha384Guid),
    NAMED(gEfiHashAlgorithmSha512Guid),
    NAMED(gEfiGraphicsOutputProtocolGuid),
    NAMED(gEfiUgaDrawProtocolGuid),
    NAMED(gEfiEdidDiscoveredProtocolGuid),
    NAMED(gEfiEdidActiveProtocolGuid),
    NAMED(gEfiLegacyBiosProtocolGuid),
    NAMED(gPlatformLogoProtocolGuid),
    NAMED(gLogoDisplayPolicyProtocolGuid),
    NAMED(gEfiBootLogoProtocolGuid),
    NAMED(gBadgingStringProtocolGuid),
    NAMED(gBadgingNotifyProtocolGuid),
    NAMED(gAlternateLogoFileGuid),
    NAMED(gBmpDecoderProtocolGuid),
    NAMED(gJpegDecoderProtocolGuid),
    NAMED(gAnimationDecoderProtocolGuid),
    NAMED(gFormat4DecoderProtocolGuid),
    NAMED(gTgaDecoderProtocolGuid),
    NAMED(gFormat6DecoderProtocolGuid),
    NAMED(gSpiAccessProtocolGuid),
    NAMED(gSmmSpiAccessProtocolGuid),
    NAMED(gSmmSpiCompanionProtocolGuid),
    NAMED(gEfiSystemResourceTableGuid),
    NAMED(gEfiGlobalVariableGuid),
    NAMED(gEfiCertX509Guid),
    NAMED(gEfiCertSha256Guid),
    NAMED(gEfiSmmVariableProtocolGuid),
    NAMED(gTscFrequencyTableGuid),
    NAMED(gAlternateLogoFwClassGuid),
    NAMED(gDefaultCertFileGuid),
};
#undef NAMED
}  // namespace

// A linear search in which the first match wins. An unknown GUID gives an empty string, which the
// callers either show as it is or test for.
std::string GuidName(const EFI_GUID& guid) {
  for (const auto& g : kGuids)
    if (GuidsEqual(g.guid, &guid)) return g.name;
  return "";
}

std::string GuidTitle(const EFI_GUID& guid) {
  std::string c = GuidName(guid);
  // "g" and "Guid" take five characters, so from six on at least one is left after the cuts below.
  // The same test catches the empty name of an unknown GUID.
  if (c.size() < 6) return "";
  // gEfiGraphicsOutputProtocolGuid -> EFI_GRAPHICS_OUTPUT_PROTOCOL
  std::string_view words(c);
  words.remove_prefix(1);
  words.remove_suffix(4);
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    const char ch = words[i];
    // An underscore goes in only where a capital follows something that is not a capital. Digits
    // count as the latter: "EfiHash2Protocol" becomes EFI_HASH2_PROTOCOL, while a run of capitals
    // stays one word.
    if (i > 0 && std::isupper(static_cast<unsigned char>(ch)) &&
        !std::isupper(static_cast<unsigned char>(words[i - 1])))
      out.push_back('_');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  return out;
}

std::string NameGuids(std::string_view text) {
  // 8-4-4-4-12 hex digits
  auto is_guid_at = [&](size_t at) {
    if (at + 36 > text.size()) return false;
    for (size_t k = 0; k < 36; ++k) {
      const char ch = text[at + k];
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        if (ch != '-') return false;
      } else if (!std::isxdigit(static_cast<unsigned char>(ch))) {
        return false;
      }
    }
    return true;
  };
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    // A hex digit directly before or after the 36 characters means they are a piece of a longer
    // run of digits, so such text is copied through unchanged, one character at a time.
    const bool boundary = i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]));
    if (boundary && is_guid_at(i) && (i + 36 == text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 36])))) {
      EFI_GUID g;
      const std::string_view found = text.substr(i, 36);
      // Text that has the right form but does not parse, or that no table entry matches, keeps its
      // plain form without a title.
      std::string title = sim::ParseGuid(std::string(found), &g) ? GuidTitle(g) : "";
      if (!title.empty()) out += title + " (" + std::string(found) + ")";
      else out += found;
      // Steps over the whole GUID, so that its own characters are not looked at again.
      i += 36;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string MemoryTypeName(uint32_t type) {
  static const char* const names[] = {"EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData",
                                      "EfiBootServicesCode", "EfiBootServicesData", "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
                                      "EfiACPIReclaimMemory", "EfiACPIMemoryNVS", "EfiMemoryMappedIO",
                                      "EfiMemoryMappedIOPortSpace", "EfiPalCode", "EfiPersistentMemory"};
  // The type is the index, so the order of the names must follow the UEFI numbering: 0 is
  // EfiReservedMemoryType, 7 is EfiConventionalMemory and 14 the last one named. Larger values,
  // such as those of an OEM or OS loader, come out in hex.
  if (type < sizeof names / sizeof names[0]) return names[type];
  return Hex(type);
}

std::string PcdTypeName(sim::PcdType type) {
  switch (type) {
    case sim::PcdType::U8: return "uint8";
    case sim::PcdType::U16: return "uint16";
    case sim::PcdType::U32: return "uint32";
    case sim::PcdType::U64: return "uint64";
    case sim::PcdType::Bool: return "bool";
    case sim::PcdType::Ptr: return "pointer";
  }
  return "?";
}

std::string Hex(uint64_t v, int digits) {
  char buf[24];
  // `digits` is a minimum width filled with zeros, not a limit: Hex(5, 2) gives "0x05" and
  // Hex(0x1A40, 2) gives "0x1A40". The buffer holds up to 21 digits after the prefix, and a 64-bit
  // value needs at most 16.
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

std::string HexBytes(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(size * 2);
  // Two digits for each byte, high half first, with no separator: 0A FF becomes "0AFF".
  for (size_t i = 0; i < size; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 0xF]);
  }
  return s;
}

namespace {

// Pool block, image offset or simulator-owned memory; "" for anything else.
std::string Place(sim::Boot& boot, uintptr_t a) {
  // Live blocks do not overlap, so only the nearest one at or below a can hold it.
  if (const sim::PoolBlock* b = boot.firmware().pool().BlockAtOrBelow(a)) {
    // A block of size zero counts as one byte long, so that a pointer to its start still gets the
    // block's name.
    uint64_t extent = b->size == 0 ? 1 : b->size;
    if (a - b->address < extent) {
      std::string s = "pool block #" + std::to_string(b->seq);
      if (a != b->address) s += "+" + Hex(a - b->address);
      return s;
    }
  }
  // Comparing the distance from the base, and not base plus size, keeps the test right even near
  // the top of the address space.
  if (boot.image_size() != 0 && a >= boot.image_base() && a - boot.image_base() < boot.image_size())
    return "image+" + Hex(a - boot.image_base());
  return boot.firmware().NameOf(a);
}

// As Place, and for an address of the simulated virtual map, "virtual " and
// the place of its physical address.
std::string PlaceOrVirtual(sim::Boot& boot, uint64_t a) {
  // The address is tried as it stands first, so a place found directly wins over one that is found
  // only through the virtual offset.
  std::string where = Place(boot, static_cast<uintptr_t>(a));
  if (!where.empty()) return where;
  uint64_t offset = boot.firmware().virtual_offset;
  // Without this test the subtraction would wrap around for addresses below the offset.
  if (a >= offset) {
    std::string physical = Place(boot, static_cast<uintptr_t>(a - offset));
    if (!physical.empty()) return "virtual " + physical;
  }
  return "";
}

}  // namespace

std::string DescribePointer(sim::Boot& boot, const void* p) {
  if (p == nullptr) return "null";
  std::string where = PlaceOrVirtual(boot, reinterpret_cast<uintptr_t>(p));
  // The number itself is held back when no place is known, since a host address would make two
  // reports differ.
  return where.empty() ? "non-null" : where;
}

std::string DescribeNumber(sim::Boot& boot, uint64_t value) {
  if (value == 0) return "0x0";
  std::string where = PlaceOrVirtual(boot, value);
  if (!where.empty()) return where;
  // A virtual address of the simulated map whose physical address is no
  // memory of this process (flash, MMIO).
  uint64_t offset = boot.firmware().virtual_offset;
  // The value counts as virtual only if the firmware maps the reduced address back to exactly this
  // value. Being above the offset alone would not be enough.
  if (value >= offset && boot.firmware().VirtualOf(value - offset) == value) return "virtual " + Hex(value - offset);
  // Heap and mappings of an x86-64 Linux process; the simulated platform
  // keeps its own addresses far below.
  if (value >= (1ULL << 44) && value < (1ULL << 47)) return "host address";
  return Hex(value);
}

size_t ReadableBytes(sim::Boot& boot, const void* p) {
  if (p == nullptr) return 0;
  auto a = reinterpret_cast<uintptr_t>(p);
  // Counts from p to the end of the block: 0x18 bytes into a block of 0x40 leaves 0x28. A pointer
  // just past the end gives 0, and so does a block of size zero, although Place still names it.
  if (const sim::PoolBlock* b = boot.firmware().pool().BlockAtOrBelow(a))
    if (a - b->address < b->size) return b->size - (a - b->address);
  // Not the image: its extent can include gaps between segments that are not
  // mapped readable.
  return 0;
}

}  // namespace boardsim
