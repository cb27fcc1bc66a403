// Byte builders for flash-part descriptions, and the board's persistent store.
#include "sim/ChipsetConfig.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

// Appends, so the order of calls sets the layout; SetLe below writes into bytes that already
// exist.
void PutLe(Bytes& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

void SetLe(Bytes& out, size_t offset, uint64_t value, size_t bytes) {
  // The checked at() throws std::out_of_range for a field past the end and never grows the buffer.
  for (size_t i = 0; i < bytes; ++i) out.at(offset + i) = uint8_t(value >> (8 * i));
}

}  // namespace

// Always 16 bytes: type at 0, three zeros, id at 4, parameter at 8, block size units at 12 and
// block count at 14.
Bytes FlashPartDescriptionBytes(uint8_t type, uint32_t id, uint32_t parameter, uint16_t block_size_units,
                                uint16_t block_count) {
  Bytes b;
  b.push_back(type);
  PutLe(b, 0, 3);
  PutLe(b, id, 4);
  PutLe(b, parameter, 4);
  PutLe(b, block_size_units, 2);
  PutLe(b, block_count, 2);
  return b;
}

// After four zero bytes the addresses sit at 4, 12 and 20, so they are not aligned to eight and a
// reader must copy them out.
Bytes MemoryMappedTypeData(uint64_t id_address, uint64_t command_address1, uint64_t command_address2) {
  Bytes b(4, 0);
  PutLe(b, id_address, 8);
  PutLe(b, command_address1, 8);
  PutLe(b, command_address2, 8);
  PutLe(b, 0, 4);  // to the full 32 bytes
  return b;
}

Bytes SpiTypeData(const SpiTypeDataFields& f) {
  // 40 is the least that holds the last field, four bytes at 0x24. Bytes that no field covers,
  // such as 0 to 3 and 0x17, stay zero.
  if (f.length < 40 || f.length > 64) throw std::invalid_argument("SPI type data is 40 to 64 bytes");
  Bytes b(f.length, 0);
  for (size_t i = 0; i < f.part_bytes.size(); ++i) b[4 + i] = f.part_bytes[i];
  for (size_t i = 0; i < f.flag_bits.size(); ++i) b[0x10 + i] = f.flag_bits[i];
  b[0x14] = f.id_byte_count;
  b[0x15] = f.flag_bits_7;
  b[0x16] = f.flag_bit_10;
  for (size_t i = 0; i < f.extra_bytes.size(); ++i) b[0x18 + i] = f.extra_bytes[i];
  SetLe(b, 0x20, f.erase_block_size, 4);
  SetLe(b, 0x24, f.parameter2, 4);
  return b;
}

Bytes FlashPartName(const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

// Bytes 01 02 03 give 0x00030201. Bytes after the fourth are ignored, and missing ones count as
// zero.
uint32_t JedecIdValue(const Bytes& jedec_id) {
  uint32_t v = 0;
  for (size_t i = 0; i < jedec_id.size() && i < 4; ++i) v |= uint32_t(jedec_id[i]) << (8 * i);
  return v;
}

// ---------------------------------------------------------------- persistent store

PersistentStore::PersistentStore(std::string file) : file_(std::move(file)) {
  if (!file_.empty()) Load();
}

std::optional<Bytes> PersistentStore::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// The map changes before the file is written, so if Save throws, the new value is still held in
// memory.
void PersistentStore::Put(const std::string& key, const Bytes& value) {
  values_[key] = value;
  if (!file_.empty()) Save();
}

void PersistentStore::Load() {
  std::ifstream in(file_);
  if (!in) return;  // a store that was never written is empty
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, hex;
    // Blank lines are skipped. A key with nothing after it gives an empty value, which is how Save
    // writes one.
    if (!(fields >> key)) continue;
    fields >> hex;
    if (hex.size() % 2 != 0) throw std::runtime_error(file_ + ": odd number of hex digits for " + key);
    // Checked digit by digit because std::stoul would also accept a sign, as in "+1".
    for (char c : hex)
      if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::runtime_error(file_ + ": the value of " + key + " is not hex digits");
    Bytes value;
    for (size_t i = 0; i < hex.size(); i += 2) value.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    // When a key appears on several lines, the last one counts.
    values_[key] = value;
  }
}

// Rewrites the whole file from the map, in key order. Load reads a key up to the first white
// space, so keys must contain none.
void PersistentStore::Save() const {
  std::ofstream out(file_, std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write the persistent store " + file_);
  for (const auto& [key, value] : values_) {
    out << key << ' ';
    char hex[3];
    for (uint8_t byte : value) {
      std::snprintf(hex, sizeof hex, "%02x", byte);
      out << hex;
    }
    out << '\n';
  }
}

}  // namespace sim
