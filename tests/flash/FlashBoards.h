// Boards and observations for the flash and timing tests: flash-part
// descriptions as the platform build writes them, the driver's flash state
// through the diagnostics protocol, and what the models saw.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Protocols.h"
#include "sim/Chipset.h"
#include "sim/modules/PointerRegistry.h"
#include "tests/driver/DriverBoot.h"
#include "tests/flash/FlashTestData.h"

namespace testing_support {

constexpr uint32_t kGenericToken = sim::kGenericSpiPartToken;

// A type-3 description for a part answering `jedec_id` (its first
// `id_bytes` bytes), of `size` bytes in 4 KiB blocks.
inline sim::FlashPartDescriptionSpec SpiDescription(uint32_t token, const sim::Bytes& jedec_id, uint32_t size,
                                                    uint8_t id_bytes = 3, const std::string& name = "") {
  sim::FlashPartDescriptionSpec d;
  d.token = token;
  sim::Bytes id(jedec_id.begin(), jedec_id.begin() + std::min<size_t>(id_bytes, jedec_id.size()));
  d.description = sim::FlashPartDescriptionBytes(3, sim::JedecIdValue(id), 0, 16, uint16_t(size / 4096));
  sim::SpiTypeDataFields f;
  f.id_byte_count = id_bytes;
  f.part_bytes[1] = 0x20;
  d.type_data = sim::SpiTypeData(f);
  d.name1 = sim::FlashPartName(name.empty() ? "part-" + std::to_string(token) : name);
  d.name2 = sim::FlashPartName("spi");
  return d;
}

// The generic SPI description, with its own geometry for parts without SFDP.
inline sim::FlashPartDescriptionSpec GenericDescription(uint16_t block_size_units = 16, uint16_t block_count = 256,
                                                        uint32_t erase_block_size = 4096) {
  sim::FlashPartDescriptionSpec d;
  d.token = kGenericToken;
  d.description = sim::FlashPartDescriptionBytes(3, kGenericToken, 0, block_size_units, block_count);
  sim::SpiTypeDataFields f;
  f.id_byte_count = 3;
  f.erase_block_size = erase_block_size;
  d.type_data = sim::SpiTypeData(f);
  d.name1 = sim::FlashPartName("generic");
  d.name2 = sim::FlashPartName("sfdp");
  return d;
}

// A memory-mapped description (type 0 or 1) for a part at `base`.
inline sim::FlashPartDescriptionSpec MemoryMappedDescription(uint32_t token, uint8_t type, uint16_t id, uint64_t base,
                                                             uint32_t unlock1 = 0x5555, uint32_t unlock2 = 0x2AAA) {
  sim::FlashPartDescriptionSpec d;
  d.token = token;
  d.description = sim::FlashPartDescriptionBytes(type, id, 0x55AA, 256, 4);
  d.type_data = sim::MemoryMappedTypeData(base, base + unlock1, base + unlock2);
  d.name1 = sim::FlashPartName("mm-" + std::to_string(token));
  return d;
}

// A board whose SPI part is the test data's row, with its real SFDP area when
// there is one.
inline sim::SpiPartSpec PartOfRow(const SpiPartRow& row) {
  sim::SpiPartSpec p = sim::SpiChipPart(row.chip());
  p.jedec_id = row.jedec_id();
  p.size = uint32_t(row.size);
  if (!row.sfdp_path().empty()) {
    p.sfdp_source = sim::SfdpSource::Bytes;
    p.sfdp = ReadTestFile(row.sfdp_path());
  }
  return p;
}

// Tokens whose description the driver loaded, in order (each load starts
// with the size of its value in the description space).
inline std::vector<uint32_t> LoadedTokens(const sim::Trace& trace) {
  const std::string space = sim::FormatGuid(gFlashPartTokenSpaceGuid) + "/0x";
  std::vector<uint32_t> out;
  for (const auto* e : trace.Find(sim::TraceKind::Call, "Pcd.GetSize")) {
    if (e->detail.rfind(space, 0) != 0) continue;
    out.push_back(uint32_t(std::stoul(e->detail.substr(space.size()), nullptr, 16)));
  }
  return out;
}

inline uint64_t PcdNumber(sim::Firmware& fw, const EFI_GUID& space, uint64_t token) {
  const sim::PcdValue* v = fw.pcd().Find(&space, token);
  EXPECT_NE(v, nullptr);
  return v ? fw.pcd().Number(*v) : 0;
}

inline uint32_t SelectedFlashPart(sim::Firmware& fw) {
  return uint32_t(PcdNumber(fw, gFlashPartTokenSpaceGuid, sim::kSelectedFlashPartToken));
}

inline size_t PostCodes(sim::Machine& m, uint32_t value) {
  size_t n = 0;
  for (const auto& c : m.post().codes) n += c.value == value ? 1 : 0;
  return n;
}

inline SPI_FLASH_STATE SpiState(DriverBoot& d) {
  SPI_FLASH_STATE s{};
  EXPECT_NE(d.diag, nullptr);
  if (d.diag) EXPECT_EQ(d.diag->GetSpiFlashState(&s), EFI_SUCCESS);
  return s;
}

inline FLASH_PART_STATE PartState(DriverBoot& d) {
  FLASH_PART_STATE s{};
  EXPECT_NE(d.diag, nullptr);
  if (d.diag) EXPECT_EQ(d.diag->GetFlashPartState(&s), EFI_SUCCESS);
  return s;
}

inline sim::Chipset& ChipsetOf(DriverBoot& d) { return *d.boot.machine().chipset; }

// The size code of a size in bytes: 1 for 128 KiB, one more for each
// doubling up to 64 MiB; 0xFF for anything else.
inline uint8_t ExpectedSizeCode(uint64_t size) {
  for (uint8_t code = 1; code <= 10; ++code)
    if (size == (0x20000ULL << (code - 1))) return code;
  return 0xFF;
}

}  // namespace testing_support
