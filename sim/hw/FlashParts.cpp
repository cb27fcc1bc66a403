// SPI and memory-mapped flash parts, and their chip tables.
#include "sim/hw/FlashParts.h"
#include "sim/Records.h"

#include <stdexcept>

namespace sim {

// ---------------------------------------------------------------- chip tables

const std::vector<SpiChip>& SpiChipTable() {
  // Built on the first call and kept until the program ends, so pointers from FindSpiChip stay
  // valid. MX25L12835F and MX25L12805D share identification bytes and differ here only in SFDP, so
  // the name is what tells them apart.
  static const std::vector<SpiChip> table = {
      {"W25Q64JV", {0xEF, 0x40, 0x17}, 8u << 20, 0x20, SfdpSource::Generated},
      {"W25Q128JV", {0xEF, 0x40, 0x18}, 16u << 20, 0x20, SfdpSource::Generated},
      {"W25Q256JV", {0xEF, 0x40, 0x19}, 32u << 20, 0x20, SfdpSource::Generated},
      {"MX25L6436E", {0xC2, 0x20, 0x17}, 8u << 20, 0x20, SfdpSource::Generated},
      {"MX25L12835F", {0xC2, 0x20, 0x18}, 16u << 20, 0x20, SfdpSource::Generated},
      {"MX25L12805D", {0xC2, 0x20, 0x18}, 16u << 20, 0x20, SfdpSource::None},
      {"GD25Q64", {0xC8, 0x40, 0x17}, 8u << 20, 0x20, SfdpSource::Generated},
      {"S25FL128L", {0x01, 0x60, 0x18}, 16u << 20, 0x20, SfdpSource::Generated},
      {"N25Q128", {0x20, 0xBA, 0x18}, 16u << 20, 0x20, SfdpSource::Generated},
      {"SST25VF016B", {0xBF, 0x25, 0x41}, 2u << 20, 0x20, SfdpSource::None},
  };
  return table;
}

const SpiChip* FindSpiChip(const std::string& name) {
  for (const auto& chip : SpiChipTable())
    if (name == chip.name) return &chip;
  return nullptr;
}

const std::vector<MemoryMappedChip>& MemoryMappedChipTable() {
  // The IdentifyCommand rows have zero unlock offsets because WriteByte does not compare addresses
  // for that command set.
  static const std::vector<MemoryMappedChip> table = {
      {"SST49LF004B", MemoryMappedCommandSet::JedecUnlock, 0xBF, 0x60, 512u << 10, 0x5555, 0x2AAA},
      {"SST49LF008A", MemoryMappedCommandSet::JedecUnlock, 0xBF, 0x5A, 1u << 20, 0x5555, 0x2AAA},
      {"W39V040FA", MemoryMappedCommandSet::JedecUnlock, 0xDA, 0x34, 512u << 10, 0x5555, 0x2AAA},
      {"82802AB", MemoryMappedCommandSet::IdentifyCommand, 0x89, 0xAD, 512u << 10, 0, 0},
      {"82802AC", MemoryMappedCommandSet::IdentifyCommand, 0x89, 0xAC, 1u << 20, 0, 0},
  };
  return table;
}

const MemoryMappedChip* FindMemoryMappedChip(const std::string& name) {
  for (const auto& chip : MemoryMappedChipTable())
    if (name == chip.name) return &chip;
  return nullptr;
}

// ---------------------------------------------------------------- SFDP

Bytes GenerateSfdp(uint32_t size, uint8_t erase_4k) {
  constexpr uint32_t kTable = 0x30;
  constexpr uint8_t kTableDwords = 9;
  // The table follows at 0x30. The gap after the two 8-byte headers, and table words 3 to 7, keep
  // the 0xFF fill.
  Bytes b(kTable + 4 * kTableDwords, 0xFF);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  // SFDP header: signature, revision 1.6, one parameter header.
  b[0] = 'S';
  b[1] = 'F';
  b[2] = 'D';
  b[3] = 'P';
  b[4] = 0x06;
  b[5] = 0x01;
  b[6] = 0x00;
  // This count is zero-based, so 0 stands for one parameter header.
  b[7] = 0xFF;
  // Parameter header 0: the basic flash parameter table, revision 1.0.
  b[8] = 0x00;
  b[9] = 0x00;
  b[10] = 0x01;
  b[11] = kTableDwords;
  // The table's offset is stored in three bytes, lowest first.
  b[12] = uint8_t(kTable);
  b[13] = uint8_t(kTable >> 8);
  b[14] = uint8_t(kTable >> 16);
  b[15] = 0xFF;
  // 1: 4 KiB erase available (bits 1:0 = 01) with its instruction, 64-byte
  // write granularity, non-volatile status register, fast reads supported.
  put32(kTable + 0, 0xFFF900E5u | uint32_t(erase_4k) << 8);
  // 2: density in bits, minus one; 2^N above 2 Gbit.
  const uint64_t bits = uint64_t(size) * 8;
  if (bits <= (1ULL << 31)) {
    // An 8 MiB part has 0x4000000 bits, so the word is 0x03FFFFFF.
    put32(kTable + 4, uint32_t(bits - 1));
  } else {
    uint32_t n = 0;
    while ((1ULL << n) < bits) ++n;
    // Bit 31 marks the exponent form. A 512 MiB part has 2^32 bits, so n is 32 and the word is
    // 0x80000020. The loop rounds up when the size is not a power of two.
    put32(kTable + 4, 0x80000000u | n);
  }
  // 8 and 9: erase types 4 KiB, 32 KiB and 64 KiB.
  put32(kTable + 28, 0x0C | uint32_t(erase_4k) << 8 | 0x0F << 16 | 0x52u << 24);
  // 0x10 is 2^16 bytes with instruction 0xD8. The fourth type has exponent 0, which marks it as
  // unused.
  put32(kTable + 32, 0x10 | 0xD8 << 8 | 0xFF00u << 16);
  return b;
}

// ---------------------------------------------------------------- SPI parts

SpiFlashPart::SpiFlashPart(const SpiPartSpec& desc, const uint8_t* contents, uint32_t contents_size)
    : contents_(contents), contents_size_(contents_size) {
  const SpiChip* chip = nullptr;
  if (!desc.chip.empty()) {
    chip = FindSpiChip(desc.chip);
    if (chip == nullptr) throw std::invalid_argument("unknown SPI flash chip '" + desc.chip + "'");
    name_ = chip->name;
    jedec_id_.assign(chip->jedec_id, chip->jedec_id + 3);
    size_ = chip->size;
  }
  // The board's own values go on top of the chip's, so a named chip can be changed one property at
  // a time.
  if (!desc.jedec_id.empty()) jedec_id_ = desc.jedec_id;
  if (desc.size != 0) size_ = desc.size;
  // With no size from the chip or the board, the part is as large as its contents. The size must
  // end up nonzero because DataByte takes addresses modulo it.
  if (size_ == 0) size_ = contents_size;
  if (name_.empty()) name_ = "spi-part";
  if (size_ == 0) throw std::invalid_argument("SPI flash part " + name_ + " has no size");

  // The board's choice comes first, then the chip's default; a part with no chip gets a generated
  // table.
  const SfdpSource source = desc.sfdp_source ? *desc.sfdp_source : chip ? chip->sfdp : SfdpSource::Generated;
  switch (source) {
    case SfdpSource::Generated: sfdp_ = GenerateSfdp(size_, chip ? chip->erase_4k : 0x20); break;
    case SfdpSource::Bytes: sfdp_ = desc.sfdp; break;
    case SfdpSource::None: sfdp_.clear(); break;
  }
}

// Each selection starts a fresh command. Clearing the address matters for 0x9F too, which takes no
// address bytes and so reads its identification from offset 0.
void SpiFlashPart::Select() {
  state_ = State::Instruction;
  address_ = 0;
  address_bytes_ = 0;
  position_ = 0;
}

void SpiFlashPart::Deselect() { state_ = State::Idle; }

void SpiFlashPart::Reset() {
  state_ = State::Idle;
  // The instruction log outlives Select and Deselect; this is where it is emptied.
  instructions_.clear();
}

uint8_t SpiFlashPart::DataByte() {
  // The position moves on with every data byte, so a read continues for as long as the part stays
  // selected.
  const uint32_t at = address_ + position_++;
  switch (instruction_) {
    case kReadJedecId: return at < jedec_id_.size() ? jedec_id_[at] : kIdle;
    case kReadSfdp: return at < sfdp_.size() ? sfdp_[at] : kIdle;
    case kRead: {
      // In a 16 MiB part, a read from 0xFFFFFF returns the last byte and then goes on at 0.
      const uint32_t wrapped = at % size_;
      // Contents shorter than the part, or none, read as erased past their end.
      return contents_ != nullptr && wrapped < contents_size_ ? contents_[wrapped] : kIdle;
    }
    default: return kIdle;
  }
}

uint8_t SpiFlashPart::Transfer(uint8_t out) {
  switch (state_) {
    case State::Idle:
    case State::Ignore: return kIdle;
    case State::Instruction:
      instruction_ = out;
      instructions_.push_back(out);
      // The reply to the instruction byte itself is still 0xFF. Shifting four bytes with 0x9F into
      // a W25Q64JV returns FF, EF, 40, 17.
      if (out == kReadJedecId) {
        state_ = State::Data;
      } else if (out == kReadSfdp || out == kRead) {
        state_ = State::Address;
      } else {
        state_ = State::Ignore;
      }
      return kIdle;
    case State::Address:
      // Address bytes arrive highest first: 12, 34, 56 make 0x123456.
      address_ = address_ << 8 | out;
      // SFDP reads spend one more byte as a dummy before data; plain reads go straight to data.
      if (++address_bytes_ == 3) state_ = instruction_ == kReadSfdp ? State::Dummy : State::Data;
      return kIdle;
    case State::Dummy: state_ = State::Data; return kIdle;
    case State::Data: return DataByte();
  }
  return kIdle;
}

// ---------------------------------------------------------------- memory-mapped parts

MemoryMappedFlashPart::MemoryMappedFlashPart(const MemoryMappedPartSpec& desc) {
  if (!desc.chip.empty()) {
    const MemoryMappedChip* chip = FindMemoryMappedChip(desc.chip);
    if (chip == nullptr) throw std::invalid_argument("unknown memory-mapped flash chip '" + desc.chip + "'");
    name_ = chip->name;
    command_set_ = chip->command_set;
    manufacturer_ = chip->manufacturer;
    device_ = chip->device;
    size_ = chip->size;
    unlock1_ = chip->unlock1;
    unlock2_ = chip->unlock2;
  } else {
    name_ = "memory-mapped-part";
    unlock1_ = 0x5555;
    unlock2_ = 0x2AAA;
  }
  // Board values replace the chip's one by one. These fields are optional, so an explicit 0 counts
  // as a value, while a size of 0 means not given.
  if (desc.command_set) command_set_ = *desc.command_set;
  if (desc.manufacturer) manufacturer_ = *desc.manufacturer;
  if (desc.device) device_ = *desc.device;
  if (desc.size != 0) size_ = desc.size;
  if (desc.unlock1) unlock1_ = *desc.unlock1;
  if (desc.unlock2) unlock2_ = *desc.unlock2;
  base_ = desc.base;
  if (size_ == 0) throw std::invalid_argument("memory-mapped flash part " + name_ + " has no size");
  // The array starts erased; its bytes are filled in through contents().
  contents_.assign(size_, 0xFF);
}

void MemoryMappedFlashPart::Reset() {
  // Only the command state and the write log are reset; the array keeps its bytes, as flash does.
  mode_ = Mode::Array;
  writes_.clear();
}

uint8_t MemoryMappedFlashPart::ReadByte(uint32_t offset) const {
  // Only the lowest offset bit matters here, so the two identification bytes repeat through the
  // whole window.
  if (mode_ == Mode::Identify) return (offset & 1) ? device_ : manufacturer_;
  return offset < contents_.size() ? contents_[offset] : 0xFF;
}

// Command cycles decode the low 15 address bits, as these parts do.
void MemoryMappedFlashPart::WriteByte(uint32_t offset, uint8_t value) {
  Record(writes_, {offset, value});
  // Higher address bits are dropped, so a write at 0xD555 also matches an unlock offset of 0x5555.
  // The log above keeps the full offset.
  const uint32_t a = offset & 0x7FFF;
  if (command_set_ == MemoryMappedCommandSet::IdentifyCommand) {
    if (value == kReadIdentifier) {
      mode_ = Mode::Identify;
    } else if (value == kReadArray) {
      mode_ = Mode::Array;
    }
    // Other values leave the mode as it is, and the unlock sequence below is not used by this
    // command set.
    return;
  }
  // Tested before the sequence, so the reset works at any offset and in every mode.
  if (value == kJedecReset) {
    mode_ = Mode::Array;
    return;
  }
  switch (mode_) {
    // The full sequence with the usual offsets is AA at 0x5555, 55 at 0x2AAA, 90 at 0x5555. Any
    // mismatch drops back to Array, so the sequence has to start again from AA.
    case Mode::Array: mode_ = (a == (unlock1_ & 0x7FFF) && value == kUnlockFirst) ? Mode::Unlocked1 : Mode::Array; break;
    case Mode::Unlocked1:
      mode_ = (a == (unlock2_ & 0x7FFF) && value == kUnlockSecond) ? Mode::Unlocked2 : Mode::Array;
      break;
    case Mode::Unlocked2:
      mode_ = (a == (unlock1_ & 0x7FFF) && value == kReadIdentifier) ? Mode::Identify : Mode::Array;
      break;
    case Mode::Identify: break;  // only the reset leaves identification
  }
}

uint64_t MemoryMappedFlashPart::MmioRead(uint64_t offset, uint8_t width) {
  uint64_t v = 0;
  // Bytes are joined lowest first. In identification mode a two-byte read at an even offset of an
  // SST49LF008A gives 0x5ABF, device above manufacturer.
  for (uint8_t i = 0; i < width; ++i) v |= uint64_t(ReadByte(uint32_t(offset + i))) << (8 * i);
  return v;
}

// A wider store reaches the part as one byte cycle per lane, lowest first.
void MemoryMappedFlashPart::MmioWrite(uint64_t offset, uint8_t width, uint64_t value) {
  // Every lane counts as a command cycle. Under the AA/55 set, a two-byte store of 0xFFAA at
  // 0x5555 matches the first unlock, then its 0xFF at 0x5556 breaks the sequence.
  for (uint8_t i = 0; i < width; ++i) WriteByte(uint32_t(offset + i), uint8_t(value >> (8 * i)));
}

}  // namespace sim
