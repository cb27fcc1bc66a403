// Flash parts: SPI NOR parts on the controller's chip selects, and
// memory-mapped parts on the memory bus, each described by a chip table that
// a loop walks.
//
// An SPI part is a device on a serial bus: the controller selects it, shifts
// bytes in and out one at a time, and deselects it. The part decodes the
// first byte as its instruction:
//   0x9F  JEDEC identification: the identification bytes, then 0xFF
//   0x5A  SFDP read: three address bytes, one dummy byte, then the SFDP area
//         from that address (0xFF past its end, or when the part has none)
//   0x03  read: three address bytes, then the contents from that address
//         (wrapping at the part's size)
// Any other instruction is ignored and the part answers 0xFF (the bus idles
// high).
//
// A memory-mapped part decodes bus cycles in its window. Reading the array
// gives its contents; its command set puts it in identification mode, where
// a read at an even offset gives the manufacturer byte and at an odd offset
// the device byte.
//   AA/55 unlock: AA to unlock 1, 55 to unlock 2, then 90 to unlock 1 enters
//     identification; F0 anywhere returns to the array; a write out of
//     sequence also returns to the array.
//   Single identify command: 90 anywhere enters identification, FF anywhere
//     returns to the array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/ChipsetConfig.h"
#include "sim/hw/Machine.h"

namespace sim {

// ---------------------------------------------------------------- SPI parts
struct SpiChip {
  const char* name;
  uint8_t jedec_id[3];  // manufacturer, device high, device low
  uint32_t size;        // bytes
  uint8_t erase_4k;     // 4 KiB erase instruction (for a generated SFDP table)
  SfdpSource sfdp;      // what the part carries when the board says nothing
};

// The SPI chip table.
const std::vector<SpiChip>& SpiChipTable();
// The entry named `name` (exact match), or nullptr.
const SpiChip* FindSpiChip(const std::string& name);

// A JESD216 SFDP area for a part of `size` bytes: the header with one
// parameter header, and a nine-double-word basic flash parameter table at
// 0x30 (4 KiB erase with `erase_4k`, the density in bits).
Bytes GenerateSfdp(uint32_t size, uint8_t erase_4k);

class SpiFlashPart {
 public:
  static constexpr uint8_t kReadJedecId = 0x9F;
  static constexpr uint8_t kReadSfdp = 0x5A;
  static constexpr uint8_t kRead = 0x03;
  static constexpr uint8_t kIdle = 0xFF;

  // Resolves the chip table entry the board names (std::invalid_argument for
  // an unknown name, or a part with no identification or size).
  // `contents` is the part's share of the flash image (not owned; it must
  // outlive the part), `contents_size` its length.
  SpiFlashPart(const SpiPartSpec& desc, const uint8_t* contents, uint32_t contents_size);

  const std::string& name() const { return name_; }
  const Bytes& jedec_id() const { return jedec_id_; }
  uint32_t size() const { return size_; }
  const Bytes& sfdp() const { return sfdp_; }  // empty when the part has none

  // -- the serial bus
  void Select();
  uint8_t Transfer(uint8_t out);
  void Deselect();
  void Reset();

  // Instructions seen, in order (one per selection).
  const std::vector<uint8_t>& instructions() const { return instructions_; }

 private:
  enum class State { Idle, Instruction, Address, Dummy, Data, Ignore };
  uint8_t DataByte();

  std::string name_;
  Bytes jedec_id_;
  uint32_t size_ = 0;
  Bytes sfdp_;
  const uint8_t* contents_ = nullptr;
  uint32_t contents_size_ = 0;

  State state_ = State::Idle;
  uint8_t instruction_ = 0;
  uint32_t address_ = 0;
  unsigned address_bytes_ = 0;
  uint32_t position_ = 0;
  std::vector<uint8_t> instructions_;
};

// ---------------------------------------------------------------- memory-mapped parts
struct MemoryMappedChip {
  const char* name;
  MemoryMappedCommandSet command_set;
  uint8_t manufacturer;
  uint8_t device;
  uint32_t size;
  uint32_t unlock1;  // offsets within the part (AA/55 set)
  uint32_t unlock2;
};

const std::vector<MemoryMappedChip>& MemoryMappedChipTable();
const MemoryMappedChip* FindMemoryMappedChip(const std::string& name);

class MemoryMappedFlashPart : public MmioDevice {
 public:
  static constexpr uint8_t kUnlockFirst = 0xAA;
  static constexpr uint8_t kUnlockSecond = 0x55;
  static constexpr uint8_t kReadIdentifier = 0x90;
  static constexpr uint8_t kJedecReset = 0xF0;
  static constexpr uint8_t kReadArray = 0xFF;

  // std::invalid_argument for an unknown chip or a part without a size.
  explicit MemoryMappedFlashPart(const MemoryMappedPartSpec& desc);

  const char* Name() const override { return name_.c_str(); }
  uint64_t MmioRead(uint64_t offset, uint8_t width) override;
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override;
  void Reset() override;

  uint64_t base() const { return base_; }
  uint32_t size() const { return size_; }
  uint8_t manufacturer() const { return manufacturer_; }
  uint8_t device() const { return device_; }
  MemoryMappedCommandSet command_set() const { return command_set_; }
  bool in_identification() const { return mode_ == Mode::Identify; }
  uint8_t* contents() { return contents_.data(); }
  // Commands (offset, byte) in the order written.
  const std::vector<std::pair<uint32_t, uint8_t>>& writes() const { return writes_; }

 private:
  enum class Mode { Array, Unlocked1, Unlocked2, Identify };
  uint8_t ReadByte(uint32_t offset) const;
  void WriteByte(uint32_t offset, uint8_t value);

  std::string name_;
  MemoryMappedCommandSet command_set_ = MemoryMappedCommandSet::JedecUnlock;
  uint8_t manufacturer_ = 0;
  uint8_t device_ = 0;
  uint64_t base_ = 0;
  uint32_t size_ = 0;
  uint32_t unlock1_ = 0;
  uint32_t unlock2_ = 0;
  Bytes contents_;
  Mode mode_ = Mode::Array;
  std::vector<std::pair<uint32_t, uint8_t>> writes_;
};

}  // namespace sim
