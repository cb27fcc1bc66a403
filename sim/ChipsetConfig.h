// What a board says about its PCH and flash: the SPI controller and the flash
// image behind it, the SPI flash parts on its chip selects, memory-mapped
// flash parts, the platform's SPI access module, the flash-part descriptions
// the platform build keeps in the configuration database, the ACPI
// power-management timer and the SMBus controller. Plain data; the models in
// sim/hw/ and sim/modules/ take their initial state from it (sim/Chipset.h
// builds them for a boot).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Uefi.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- flash image
// A region word of the descriptor and the controller: base in bits 14:0 and
// limit in bits 30:16, both in 4 KiB blocks. `limit` is the offset of the
// region's last byte (or of any byte of its last block).
constexpr uint32_t FlashRegionWord(uint32_t base, uint32_t limit) {
  return ((base >> 12) & 0x7FFF) | (((limit >> 12) & 0x7FFF) << 16);
}
// The word of a region that is not in use (base above limit).
constexpr uint32_t kFlashRegionUnused = 0x00007FFF;
constexpr unsigned kFlashRegionCount = 16;  // region words of a 100-series descriptor

struct FlashRegionSpec {
  unsigned region = 0;  // 0 descriptor, 1 BIOS, 2 ME, 3 GbE, 4 platform data, ... 8 EC
  uint32_t word = kFlashRegionUnused;
};

// A flash layout from which a descriptor image is generated (100-series and
// later layout). Density code n means 512 KiB << n; 0xF marks an absent
// second component.
struct FlashLayoutSpec {
  unsigned components = 1;                       // 1 or 2 (number-of-components code + 1)
  std::array<uint8_t, 2> density = {0x5, 0xF};  // component 1, component 2
  // Region words; the regions not listed are not in use.
  std::vector<FlashRegionSpec> regions = {
      {0, FlashRegionWord(0x000000, 0x000FFF)},
      {1, FlashRegionWord(0x400000, 0xFFFFFF)},
      {2, FlashRegionWord(0x003000, 0x3FFFFF)},
      {3, FlashRegionWord(0x001000, 0x002FFF)},
  };
  // Host (master 1) access: bit i = region i, for regions 0 to 11.
  uint16_t host_read = 0x00B;
  uint16_t host_write = 0x00A;
  // Raw number-of-components code, when a board wants one the component
  // count does not give (the densities then still size the image).
  std::optional<uint8_t> component_code;
};

// ---------------------------------------------------------------- SPI controller
struct SpiControllerSpec {
  bool present = true;
  // Memory base of the register block (4 KiB aligned). 0: the register was
  // never assigned; kBarReadsAllOnes: it reads all ones. Neither places the
  // block anywhere, though the function answers its identifiers.
  static constexpr uint32_t kBarReadsAllOnes = 0xFFFFFFFF;
  uint32_t bar = 0xFE010000;
  // Bits of the descriptor observability control register outside the
  // section and index fields: read-only, reading as these.
  uint32_t descriptor_control_fixed = 0;
  // The SPI clock of hardware-sequenced cycles, which sets how long a cycle
  // takes (sim/hw/SpiController.h).
  uint64_t clock_hz = 17000000;
  // The flash contents with their descriptor; empty: generated from `layout`.
  Bytes image;
  // When above image's length: the flash is this many bytes, and past
  // `image` erased (0xFF).
  uint32_t image_size = 0;
  FlashLayoutSpec layout;
};

// ---------------------------------------------------------------- SPI flash parts
enum class SfdpSource {
  Generated,  // a JESD216 header and basic parameter table made from the part's size
  Bytes,      // the bytes given (an SFDP area read from a real part)
  None,       // the part has no SFDP area and leaves the bus high
};

struct SpiPartSpec {
  // Name in the SPI chip table (sim/hw/FlashParts.h); empty: the fields below
  // describe the part. Fields set here override the table's.
  std::string chip;
  Bytes jedec_id;     // bytes the part sends for the JEDEC identification command, in order
  uint32_t size = 0;  // bytes; 0: the table's (or the descriptor's component size)
  std::optional<SfdpSource> sfdp_source;  // empty: the table's
  Bytes sfdp;                              // SfdpSource::Bytes
};

// A part of the SPI chip table, as the table describes it.
inline SpiPartSpec SpiChipPart(std::string chip) {
  SpiPartSpec p;
  p.chip = std::move(chip);
  return p;
}

// ---------------------------------------------------------------- memory-mapped flash parts
enum class MemoryMappedCommandSet {
  JedecUnlock,      // AA to unlock 1, 55 to unlock 2, then the command to unlock 1 (F0 resets)
  IdentifyCommand,  // 90 anywhere enters identification, FF returns to reading the array
};

struct MemoryMappedPartSpec {
  std::string chip;  // name in the memory-mapped chip table; empty: the fields below
  std::optional<MemoryMappedCommandSet> command_set;
  std::optional<uint8_t> manufacturer;
  std::optional<uint8_t> device;
  uint64_t base = 0;  // memory address of the part's first byte
  uint32_t size = 0;  // 0: the table's
  std::optional<uint32_t> unlock1;  // offsets within the part; empty: the table's
  std::optional<uint32_t> unlock2;
};

// ---------------------------------------------------------------- SPI access module
struct SpiAccessSpec {
  bool present = true;  // SPI_ACCESS_PROTOCOL (and, inside SMM, its SMM twin and companion)
  // A failure the hardware rarely gives: ReadSfdp / ReadJedecId answer this
  // status and read nothing.
  std::optional<EFI_STATUS> read_sfdp_fails;
  std::optional<EFI_STATUS> read_jedec_id_fails;
};

// ---------------------------------------------------------------- flash-part descriptions
// One description as the platform build keeps it: four configuration values
// of the same token, in the four flash-part token spaces. An absent optional
// value is not in the database at all.
struct FlashPartDescriptionSpec {
  uint32_t token = 0;
  std::optional<Bytes> description;  // gFlashPartTokenSpaceGuid
  std::optional<Bytes> type_data;    // gFlashPartDataTokenSpaceGuid
  std::optional<Bytes> name1;        // gFlashPartName1TokenSpaceGuid
  std::optional<Bytes> name2;        // gFlashPartName2TokenSpaceGuid
};

constexpr uint32_t kGenericSpiPartToken = 0x12345678;
constexpr uint32_t kSelectedFlashPartToken = 0x20000001;

// Byte builders for the description values (little-endian, as the platform
// build writes them).
Bytes FlashPartDescriptionBytes(uint8_t type, uint32_t id, uint32_t parameter, uint16_t block_size_units,
                                uint16_t block_count);
Bytes MemoryMappedTypeData(uint64_t id_address, uint64_t command_address1, uint64_t command_address2);
struct SpiTypeDataFields {
  std::array<uint8_t, 12> part_bytes{};  // byte 1: the 4 KiB erase instruction
  std::array<uint8_t, 4> flag_bits{};    // bit 0 of each: flags 0 to 3
  uint8_t id_byte_count = 3;             // 0 to 7
  uint8_t flag_bits_7 = 0;               // 3 bits
  uint8_t flag_bit_10 = 0;
  std::array<uint8_t, 4> extra_bytes{};
  uint32_t erase_block_size = 4096;
  uint32_t parameter2 = 0;
  size_t length = 40;  // 40 to 64 bytes
};
Bytes SpiTypeData(const SpiTypeDataFields& fields);
// A name value: the text's bytes and a terminating zero.
Bytes FlashPartName(const std::string& text);
// The JEDEC identifier as a description's Id: the bytes in reading order,
// first byte lowest.
uint32_t JedecIdValue(const Bytes& jedec_id);

// ---------------------------------------------------------------- persistence
// Values a board keeps across boots (its non-volatile configuration), by key.
// With a file, the store loads it when made and writes it after every change
// (one "key hex-bytes" line per value).
class PersistentStore {
 public:
  explicit PersistentStore(std::string file = {});
  std::optional<Bytes> Get(const std::string& key) const;
  void Put(const std::string& key, const Bytes& value);
  const std::map<std::string, Bytes>& values() const { return values_; }
  const std::string& file() const { return file_; }

 private:
  void Load();
  void Save() const;
  std::string file_;
  std::map<std::string, Bytes> values_;
};

// ---------------------------------------------------------------- PM timer and SMBus
struct PmTimerSpec {
  bool present = true;
  uint16_t io_base = 0x1800;      // ACPI power-management block; the timer is at + 8
  unsigned width = 24;            // 24 or 32 counting bits
  uint32_t start = 0;             // count at power-on
  uint64_t frequency_hz = 3579545;  // 0: a timer that never advances
};

struct SmbusSpec {
  bool present = true;  // PCI 0:31:4
  uint32_t base_register = 0x0000EFA1;  // what the firmware wrote at 0x20 (bits 15:5 kept, bit 0 reads 1)
};

}  // namespace sim
