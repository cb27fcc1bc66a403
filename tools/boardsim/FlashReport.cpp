// Report forms of the PCH and flash, and of the driver's flash and timing state.
#include "tools/boardsim/FlashReport.h"

#include <cmath>
#include <cstring>

#include "platform/Protocols.h"
#include "platform/TscFrequencyTable.h"
#include "sim/Chipset.h"
#include "sim/hw/SpiController.h"
#include "tools/boardsim/Names.h"

namespace boardsim {

namespace {

// Decodes one region word: bits 0 to 14 are the base and bits 16 to 30 the limit, both in 4 KiB
// units. The limit names the last block, so its low 12 bits are filled with ones. The word
// 0x0FFF0200 gives base 0x200000, limit 0xFFFFFF and size 0xE00000.
Json RegionJson(unsigned region, uint32_t word) {
  const uint32_t base = (word & 0x7FFF) << 12;
  const uint32_t limit = ((word >> 16) & 0x7FFF) << 12 | 0xFFF;
  Json j{{"region", region}, {"name", sim::FlashRegionName(region)}, {"word", Hex(word, 8)}};
  // A base above the limit marks an unused region, and no size is worked out because the
  // subtraction would wrap. Equal fields are still in use: they describe a single block of 0x1000
  // bytes.
  if (base > limit) {
    j["in_use"] = false;
  } else {
    j["in_use"] = true;
    j["base"] = Hex(base, 8);
    j["limit"] = Hex(limit, 8);
    j["size"] = Hex(uint64_t(limit) - base + 1);
  }
  return j;
}

// Reads a fixed-size name field that may fill all its n bytes without a terminator. It stops at
// the first zero or at n, and bytes outside printable ASCII become '?' so the report stays plain
// text.
std::string Text(const uint8_t* bytes, size_t n) {
  size_t len = 0;
  while (len < n && bytes[len] != 0) ++len;
  std::string s;
  for (size_t i = 0; i < len; ++i) s.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '?');
  return s;
}

// Reads a T from any address, aligned or not. The fields of the driver's records go through it
// because a direct read would need proper alignment.
template <typename T>
T Copy(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The numbers match the split in the flash part report below: 0 to 2 carry memory-mapped
// information and 3 carries SPI information.
const char* TypeName(uint32_t type) {
  switch (type) {
    case 0: return "memory-mapped, AA/55 unlock";
    case 1: return "memory-mapped, identify command";
    case 2: return "never matches";
    case 3: return "SPI";
    default: return "unusable";
  }
}

// An unknown token gives nullopt, so callers can report null and keep it apart from a token whose
// value is 0.
std::optional<uint64_t> PcdValue(sim::Firmware& fw, const EFI_GUID& space, uint64_t token) {
  const sim::PcdValue* v = fw.pcd().Find(&space, token);
  if (v == nullptr) return std::nullopt;
  return fw.pcd().Number(*v);
}

// The name of the register at a double-word offset of the block.
std::string SpiRegisterName(uint64_t offset) {
  using C = sim::SpiController;
  if (offset == C::kBiosRegion) return "bios_region";
  if (offset == C::kStatusControl) return "status_control";
  if (offset == C::kFlashAddress) return "flash_address";
  // Data and region registers are runs of 4-byte words, so the index is the distance from the
  // first one divided by 4: kData + 8 is "data2". The end of the range is exclusive.
  if (offset >= C::kData && offset < C::kData + 4 * C::kDataWords) return "data" + std::to_string((offset - C::kData) / 4);
  if (offset == C::kRegionAccess) return "region_access";
  if (offset >= C::kRegion0 && offset < C::kRegion0 + 4 * C::kRegionRegisters)
    return "region" + std::to_string((offset - C::kRegion0) / 4);
  if (offset == C::kDescriptorControl) return "descriptor_control";
  if (offset == C::kDescriptorData) return "descriptor_data";
  return "unassigned";
}

}  // namespace

// Lists the register block in a fixed order, whether or not a register was written, then any
// written offsets that have no register. The summary must point to a string; it is overwritten
// with one line about the main registers.
Json SpiRegistersJson(const sim::SpiController& spi, std::string* summary) {
  using C = sim::SpiController;
  std::vector<uint64_t> offsets = {C::kBiosRegion, C::kStatusControl, C::kFlashAddress};
  for (unsigned i = 0; i < C::kDataWords; ++i) offsets.push_back(C::kData + 4 * i);
  offsets.push_back(C::kRegionAccess);
  for (unsigned i = 0; i < C::kRegionRegisters; ++i) offsets.push_back(C::kRegion0 + 4 * i);
  offsets.push_back(C::kDescriptorControl);
  offsets.push_back(C::kDescriptorData);
  // Writes to offsets no register answers at are listed too.
  for (const auto& [offset, w] : spi.last_writes())
    if (SpiRegisterName(offset) == "unassigned") offsets.push_back(offset);
  Json regs = Json::array();
  size_t written = 0;
  for (uint64_t offset : offsets) {
    Json r{{"offset", Hex(offset, 2)}, {"name", SpiRegisterName(offset)}};
    // An offset without a register has no value to peek at, so it gets null. Its last write is
    // still shown below.
    r["value"] = SpiRegisterName(offset) == "unassigned" ? Json(nullptr) : Json(Hex(spi.Peek(offset), 8));
    auto it = spi.last_writes().find(offset);
    if (it != spi.last_writes().end()) {
      // Counts offsets that were written, not single writes; those are in "writes".
      ++written;
      r["last_written"] = Hex(it->second.value, 8);
      r["lanes"] = Hex(it->second.lanes, 8);
      r["writes"] = it->second.count;
    } else {
      r["last_written"] = nullptr;
      r["writes"] = 0;
    }
    regs.push_back(r);
  }
  *summary = "SPI registers: status_control " + Hex(spi.Peek(C::kStatusControl), 8) + ", flash_address " +
             Hex(spi.Peek(C::kFlashAddress), 8) + ", " + std::to_string(written) +
             (written == 1 ? " register written" : " registers written");
  // Adds the last written value to the summary for these three, because a register may read back
  // differently from what was written. A register that was never written adds nothing.
  for (const char* name : {"status_control", "flash_address", "descriptor_control"})
    for (const auto& [offset, w] : spi.last_writes())
      if (SpiRegisterName(offset) == name) *summary += std::string(", last ") + name + " <- " + Hex(w.value, 8);
  return regs;
}

// Reports the driver's SPI state. The region table is a run of packed records closed by a marker
// byte, and has to be walked with care because the marker may be absent.
Json ToJson(sim::Boot& boot, const SPI_FLASH_STATE& s) {
  Json records = Json::array();
  bool ended = false;
  // The condition asks for one readable byte, not a whole record, so that a marker in the last
  // bytes of the table is still found.
  for (size_t at = 0; at + 1 <= FlashRegionTableSize; at += sizeof(FLASH_REGION_RECORD)) {
    if (s.FlashRegionTable[at] == FlashRegionTableEnd) {
      ended = true;
      break;
    }
    // Too few bytes are left for another record and no marker was found, so the walk stops with
    // "region_table_ended" false.
    if (at + sizeof(FLASH_REGION_RECORD) > FlashRegionTableSize) break;
    // Copied out because records follow each other at byte steps, with no promise of alignment.
    const auto r = Copy<FLASH_REGION_RECORD>(s.FlashRegionTable + at);
    records.push_back({{"region", r.Region},
                       {"base", Hex(uint32_t(r.Base), 8)},
                       {"size", Hex(uint32_t(r.Size), 8)},
                       {"accessible", r.Accessible}});
  }
  return {{"spi_bar", Hex(s.SpiBar)},
          {"flash_base", Hex(s.SpiFlashBase)},
          {"flash_size", Hex(s.SpiFlashSize)},
          {"component_count_code", s.ComponentCountCode},
          {"bios_region_base", Hex(s.BiosRegionBase)},
          {"bios_region_mapped", Hex(s.BiosRegionMapped)},
          {"descriptor_region8_base", Hex(s.DescriptorRegion8Base)},
          {"descriptor_region8_limit", Hex(s.DescriptorRegion8Limit)},
          {"region_table", records},
          {"region_table_ended", ended},
          {"spi_access", DescribePointer(boot, s.SpiAccess)},
          {"smm_spi_companion", DescribePointer(boot, s.SmmSpiCompanion)},
          {"exit_boot_services_event", s.SpiExitBootServicesEvent != nullptr},
          {"boot_services_ended", s.SpiBootServicesEnded != 0}};
}

// Reports the driver's chosen flash part. The device type decides which information block is read,
// and a type above 3 gets no "info" at all.
Json ToJson(sim::Boot& boot, const FLASH_PART_STATE& s) {
  const FLASH_DEVICE_RECORD& d = s.Device;
  const uint32_t type = Copy<uint32_t>(&d.Type);
  Json device{{"type", type},
              {"type_name", TypeName(type)},
              {"id", Hex(Copy<uint32_t>(&d.Id), 8)},
              {"parameter", Hex(Copy<uint32_t>(&d.Parameter), 8)},
              {"size_code", Hex(d.SizeCode, 2)},
              {"name1", Text(d.Name1, sizeof d.Name1)},
              {"name2", Text(d.Name2, sizeof d.Name2)},
              {"block_size_units", Copy<uint16_t>(&d.BlockSizeUnits)},
              {"block_count", Copy<uint16_t>(&d.BlockCount)},
              {"reserved", Hex(Copy<uint16_t>(&d.Reserved), 4)}};
  if (type <= 2) {
    device["info"] = {{"id_address", Hex(Copy<uint64_t>(&s.MemoryMappedInfo.IdAddress))},
                      {"command_address1", Hex(Copy<uint64_t>(&s.MemoryMappedInfo.CommandAddress1))},
                      {"command_address2", Hex(Copy<uint64_t>(&s.MemoryMappedInfo.CommandAddress2))}};
  } else if (type == 3) {
    // Bits 4 to 6 of the flags are shown as the number of JEDEC id bytes: flags 0x030 give 3.
    device["info"] = {{"part_bytes", HexBytes(s.SpiInfo.PartBytes, sizeof s.SpiInfo.PartBytes)},
                      {"erase_4k_instruction", Hex(s.SpiInfo.PartBytes[1], 2)},
                      {"flags", Hex(Copy<uint32_t>(&s.SpiInfo.Flags), 3)},
                      {"jedec_id_bytes", (Copy<uint32_t>(&s.SpiInfo.Flags) >> 4) & 7},
                      {"total_size", Hex(Copy<uint32_t>(&s.SpiInfo.TotalSize))},
                      {"erase_block_size", Hex(Copy<uint32_t>(&s.SpiInfo.EraseBlockSize))},
                      {"parameter2", Hex(Copy<uint32_t>(&s.SpiInfo.Parameter2), 8)}};
  }
  return {{"current_flash_device", DescribePointer(boot, s.CurrentFlashDevice)},
          {"part_record_length", Copy<uint32_t>(&s.Part.Length)},
          {"device", device}};
}

// Puts the hardware's view and the driver's view of the flash side by side, so that the two can be
// compared. Parts of the board that are absent show up as false, null or an empty list. The
// diagnostics protocol may be null, which costs just the driver's section.
Json FlashJson(sim::Boot& boot, const sim::Board& board, PLATFORM_DIAGNOSTICS_PROTOCOL* diag) {
  sim::Firmware& fw = boot.firmware();
  // Null on a board without a chipset, so each use below tests it first.
  sim::Chipset* chipset = boot.machine().chipset.get();
  Json j = Json::object();

  Json controller = Json::object();
  sim::SpiController* spi = chipset ? chipset->spi() : nullptr;
  controller["present"] = spi != nullptr;
  if (spi != nullptr) {
    const sim::FlashDescriptor& desc = spi->descriptor();
    controller["bar"] = Hex(spi->pci().bar(), 8);
    controller["image_bytes"] = spi->image().size();
    controller["image"] = board.spi.image.empty() ? "generated" : "file";
    controller["descriptor_valid"] = desc.valid;
    // Component and region fields are read out of the descriptor, so they are left out when it is
    // not valid.
    if (desc.valid) {
      controller["component_code"] = desc.component_code;
      controller["component_sizes"] = {Hex(desc.component_size[0]), Hex(desc.component_size[1])};
      Json regions = Json::array();
      for (unsigned r = 0; r < sim::kFlashRegionCount; ++r) regions.push_back(RegionJson(r, desc.RegionWord(r)));
      controller["regions"] = regions;
      // Joins two separate fields of master word 1: bits 8 to 15 become the low byte and bits 20
      // to 27 the high byte. The word 0x00A00B00 gives 0A0B.
      controller["host_access"] = Hex(((desc.MasterWord(1) >> 8) & 0xFF) | ((desc.MasterWord(1) >> 20) & 0xFF) << 8, 4);
    }
    controller["descriptor_control"] = Hex(spi->descriptor_control(), 8);
    // The register listing always writes a summary line, which this report has no place for.
    std::string ignored;
    controller["registers"] = SpiRegistersJson(*spi, &ignored);
    Json parts = Json::array();
    for (unsigned c = 0; c < 2; ++c) {
      sim::SpiFlashPart* p = chipset->spi_part(c);
      // Empty chip selects are skipped, so a part's position in the list may differ from its chip
      // select. That is why the number is stored with it.
      if (p == nullptr) continue;
      Json instructions = Json::array();
      for (uint8_t i : p->instructions()) instructions.push_back(Hex(i, 2));
      parts.push_back({{"chip_select", c},
                       {"name", p->name()},
                       {"jedec_id", HexBytes(p->jedec_id().data(), p->jedec_id().size())},
                       {"size", Hex(p->size())},
                       {"sfdp_bytes", p->sfdp().size()},
                       {"instructions", instructions}});
    }
    controller["parts"] = parts;
  }
  j["spi_controller"] = controller;

  Json calls = Json::array();
  // Either module may be missing, even with a chipset. The calls are grouped by module, in this
  // order, and the label tells them apart.
  for (sim::SpiAccessModule* m : {chipset ? chipset->spi_access() : nullptr, chipset ? chipset->smm_spi_access() : nullptr}) {
    if (m == nullptr) continue;
    for (const auto& c : m->calls()) {
      // At most 64 bytes of data are shown, to keep long transfers from swamping the report;
      // "count" is not cut.
      Json cj{{"module", m->label()}, {"service", c.service}, {"component", c.component}, {"count", c.count},
              {"status", sim::StatusName(c.status)}, {"data", HexBytes(c.data.data(), std::min<size_t>(c.data.size(), 64))},
              {"polls", c.polls}};
      if (c.service == "ReadSfdp") cj["address"] = Hex(c.address);
      calls.push_back(cj);
    }
  }
  j["spi_access_calls"] = calls;

  Json mm = Json::array();
  if (chipset != nullptr)
    for (const auto& p : chipset->memory_mapped_parts()) {
      Json writes = Json::array();
      for (auto [offset, value] : p->writes()) writes.push_back(Hex(offset) + " <- " + Hex(value, 2));
      // The id has the manufacturer in its low byte and the device above it: 0x12 and 0x34 give
      // 3412.
      mm.push_back({{"name", p->Name()},
                    {"base", Hex(p->base(), 8)},
                    {"size", Hex(p->size())},
                    {"id", Hex(p->manufacturer() | p->device() << 8, 4)},
                    {"identifying", p->in_identification()},
                    {"commands", writes}});
    }
  j["memory_mapped_parts"] = mm;

  if (auto v = PcdValue(fw, gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase)) {
    j["bios_region_mapped_base"] = Hex(*v, 8);
  } else {
    j["bios_region_mapped_base"] = nullptr;
  }
  if (auto v = PcdValue(fw, gFlashPartTokenSpaceGuid, PcdTokenSelectedFlashPart)) {
    Json sel{{"value", Hex(*v, 8)}};
    // The setting holds just a token, so the name is looked up in the board's list of parts. If no
    // entry matches, or the entry has no first name, the report shows the value alone.
    for (const auto& d : board.flash_parts)
      if (d.token == *v && d.name1) sel["name1"] = Text(d.name1->data(), d.name1->size());
    sel["generic"] = *v == sim::kGenericSpiPartToken;
    j["selected_flash_part"] = sel;
  } else {
    j["selected_flash_part"] = nullptr;
  }
  // The key appears when the selection is set to persist and a store exists. A store without a
  // file keeps it in memory.
  if (board.persist_selected_flash_part && board.persistent_store)
    j["selected_flash_part_kept_in"] = board.persistent_store->file().empty() ? "memory" : board.persistent_store->file();

  // Both states start zeroed, and a section is added when its call succeeds, so a failed call
  // leaves its key out. Without the protocol "driver" is a string and not an object, which readers
  // of the report must allow for.
  if (diag != nullptr) {
    SPI_FLASH_STATE spi_state{};
    FLASH_PART_STATE part_state{};
    Json driver = Json::object();
    if (diag->GetSpiFlashState(&spi_state) == EFI_SUCCESS) driver["spi"] = ToJson(boot, spi_state);
    if (diag->GetFlashPartState(&part_state) == EFI_SUCCESS) driver["flash_part"] = ToJson(boot, part_state);
    j["driver"] = driver;
  } else {
    j["driver"] = "the driver's own flash state needs the diagnostics image (boardsim --driver psdriver_diag.so)";
  }
  return j;
}

// Compares the machine's true TSC rate with what the driver measured, and shows the timer that the
// measurement can draw on.
Json TimingJson(sim::Boot& boot, const sim::Board& board, PLATFORM_DIAGNOSTICS_PROTOCOL* diag) {
  sim::Chipset* chipset = boot.machine().chipset.get();
  Json j = Json::object();
  j["tsc_hz"] = boot.machine().tsc_hz;
  Json timer = Json::object();
  sim::PmTimer* pm = chipset ? chipset->pm_timer() : nullptr;
  timer["present"] = pm != nullptr;
  if (pm != nullptr) {
    timer["port"] = Hex(pm->port(), 4);
    timer["width"] = pm->width();
    timer["frequency_hz"] = board.pm_timer.frequency_hz;
    timer["start"] = Hex(board.pm_timer.start, 8);
  }
  // Counted from the machine's I/O log by the board's configured port, so it works without a timer
  // object. The cast brings the sum back to the 16 bits of a port number.
  size_t reads = 0;
  for (const auto& a : boot.machine().io_log())
    reads += (!a.write && a.port == uint16_t(board.pm_timer.io_base + sim::PmTimer::kTimerOffset)) ? 1 : 0;
  timer["reads"] = reads;
  j["pm_timer"] = timer;

  Json table = Json::object();
  table["before_the_driver"] = board.tsc_frequency_table;
  // The table holds a single 64-bit frequency. If several entries carry the GUID, the last one is
  // reported.
  const uint64_t* installed = nullptr;
  for (const auto& t : boot.firmware().ConfigTables())
    if (GuidsEqual(&t.VendorGuid, &gTscFrequencyTableGuid)) installed = static_cast<const uint64_t*>(t.VendorTable);
  if (installed != nullptr) {
    table["value"] = *installed;
    // A table that the board supplied says nothing about the driver's measurement, so the origin
    // and error are given when the board had none.
    if (!board.tsc_frequency_table) {
      table["installed_by_driver"] = true;
      // Both values become double before the subtraction, since an unsigned difference would wrap
      // for a result that is too low. An installed 3000300000 against a true 3000000000 gives 100
      // ppm.
      table["error_ppm"] = (double(*installed) - double(boot.machine().tsc_hz)) / double(boot.machine().tsc_hz) * 1e6;
    }
  } else {
    table["value"] = nullptr;
  }
  j["tsc_frequency_table"] = table;
  // Without the diagnostics protocol these two keys are left out.
  if (diag != nullptr) {
    j["driver_tsc_frequency"] = diag->GetTscFrequency();
    j["driver_smbus_io_base"] = Hex(diag->GetSmbusIoBase(), 4);
  }
  sim::SmbusFunction* smbus = chipset ? chipset->smbus() : nullptr;
  // A present controller is shown by its base register, an absent one by "present": false.
  j["smbus"] = smbus ? Json{{"base_register", Hex(smbus->base_register(), 8)}} : Json{{"present", false}};
  return j;
}

}  // namespace boardsim
