// Building the PCH and flash models of a boot from its board.
#include "sim/Chipset.h"

#include <cstring>
#include <stdexcept>

#include "platform/Protocols.h"
#include "platform/TscFrequencyTable.h"
#include "sim/firmware/Firmware.h"

namespace sim {

namespace {

// Lowest byte first, so 0x12345678 becomes 78 56 34 12. FlashPartPcdEntries puts a kept value
// together again in the same order, so the two must change together.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A token number means something only within its space, so both must match; the same number in
// another space does not count.
bool HasPcd(const Board& board, const EFI_GUID& space, uint64_t token) {
  for (const auto& p : board.pcds)
    if (p.token == token && GuidsEqual(&p.space, &space)) return true;
  return false;
}

// An absent value adds no entry at all, while a present but empty one adds an entry of size 0. The
// maximum size is the length the value has now.
void AddPointer(std::vector<PcdEntry>& out, const EFI_GUID& space, uint32_t token, const std::optional<Bytes>& value) {
  if (!value) return;
  PcdEntry e;
  e.space = space;
  e.token = token;
  e.type = PcdType::Ptr;
  e.value = *value;
  e.max_size = value->size();
  out.push_back(std::move(e));
}

}  // namespace

// The board's name is part of the key, so boards with different names can share one store without
// overwriting each other's selection.
std::string SelectedFlashPartKey(const Board& board) { return board.name + "/SelectedFlashPart"; }

// Reads the board and its store and changes neither. A board without selected_flash_part gets no
// such entry, even when the store holds a value for it.
std::vector<PcdEntry> FlashPartPcdEntries(const Board& board) {
  std::vector<PcdEntry> out;
  if (board.selected_flash_part) {
    uint32_t selected = *board.selected_flash_part;
    // The kept value wins over the board's own only when it is exactly four bytes long, the size
    // SaveState writes. With a missing value or another length the board's value stays.
    if (board.persist_selected_flash_part && board.persistent_store) {
      if (auto kept = board.persistent_store->Get(SelectedFlashPartKey(board)); kept && kept->size() == 4)
        selected = uint32_t((*kept)[0]) | uint32_t((*kept)[1]) << 8 | uint32_t((*kept)[2]) << 16 |
                   uint32_t((*kept)[3]) << 24;
    }
    out.push_back(PcdEntry{gFlashPartTokenSpaceGuid, kSelectedFlashPartToken, PcdType::U32, Le32(selected), 4});
  }
  // Each description gives up to four entries with the same token, told apart only by their space.
  for (const auto& d : board.flash_parts) {
    AddPointer(out, gFlashPartTokenSpaceGuid, d.token, d.description);
    AddPointer(out, gFlashPartDataTokenSpaceGuid, d.token, d.type_data);
    AddPointer(out, gFlashPartName1TokenSpaceGuid, d.token, d.name1);
    AddPointer(out, gFlashPartName2TokenSpaceGuid, d.token, d.name2);
  }
  return out;
}

// Meant to run once on a board: the flash-part entries and the frequency table are appended
// without looking for earlier ones. Only the mapped base is checked first, so a value the board
// already gives is kept.
void PrepareChipsetBoard(Board& board) {
  for (PcdEntry& e : FlashPartPcdEntries(board)) board.pcds.push_back(std::move(e));
  if (board.declare_bios_region_mapped_base &&
      !HasPcd(board, gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase)) {
    board.pcds.push_back(PcdEntry{gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase, PcdType::U32, Le32(0), 4});
  }
  if (board.tsc_frequency_table) {
    // A value set for the table alone goes first, so the table can differ from the rate in tsc_hz.
    const uint64_t hz = board.tsc_frequency_table_value.value_or(board.tsc_hz);
    ConfigTableEntry t;
    t.guid = gTscFrequencyTableGuid;
    // Eight bytes, lowest first: 0x0102 becomes 02 01 and six zeros.
    for (int i = 0; i < 8; ++i) t.data.push_back(uint8_t(hz >> (8 * i)));
    board.config_tables.push_back(std::move(t));
  }
}

// The controller comes first because the BIOS window and the SPI parts are built from its image,
// and the access modules refer to it. The store and key are copied here since SaveState is not
// given the board.
Chipset::Chipset(const Board& board, Machine& machine, Firmware& firmware)
    : persist_selected_flash_part_(board.persist_selected_flash_part),
      store_(board.persistent_store),
      selected_key_(SelectedFlashPartKey(board)) {
  if (board.spi.present) {
    spi_ = std::make_unique<SpiController>(machine, board.spi);
    MapBiosWindow(machine);
    AttachSpiParts(board);
    // A runtime driver: its registers and its protocol stay reachable after
    // the switch to virtual addresses.
    if (spi_->pci().decodes())
      firmware.AddRuntimeRange(board.spi.bar, SpiController::kBlockSize, "SPI controller registers");
    // Nested under the controller: a board without one gets no access protocol, whatever
    // spi_access says.
    if (board.spi_access.present) {
      spi_access_ = std::make_unique<SpiAccessModule>(machine, *spi_, board.spi_access, "SpiAccess");
      firmware.AddRuntimeRange(reinterpret_cast<uint64_t>(spi_access_->protocol()), sizeof(SPI_ACCESS_PROTOCOL),
                               "SPI access protocol");
      EFI_HANDLE h = nullptr;
      firmware.handles().Install(&h, &gSpiAccessProtocolGuid, spi_access_->protocol());
      if (board.smm != SmmMode::Absent) {
        smm_spi_access_ = std::make_unique<SpiAccessModule>(machine, *spi_, board.spi_access, "SmmSpiAccess");
        // Both installs below pass the same variable, so the companion goes on the handle that the
        // first call leaves in it.
        EFI_HANDLE s = nullptr;
        firmware.smm_handles().Install(&s, &gSmmSpiAccessProtocolGuid, smm_spi_access_->protocol());
        firmware.smm_handles().Install(&s, &gSmmSpiCompanionProtocolGuid, &smm_companion_);
      }
    }
  }
  for (const auto& desc : board.memory_mapped_parts) {
    // Held by pointer, so a part keeps its address when the vector grows; the machine is given
    // that address on the next line.
    memory_mapped_parts_.push_back(std::make_unique<MemoryMappedFlashPart>(desc));
    machine.MapMmio(memory_mapped_parts_.back()->base(), memory_mapped_parts_.back()->size(),
                    memory_mapped_parts_.back().get());
  }
  if (board.pm_timer.present) pm_timer_ = std::make_unique<PmTimer>(machine, board.pm_timer);
  if (board.smbus.present) smbus_ = std::make_unique<SmbusFunction>(machine, board.smbus);
}

Chipset::~Chipset() = default;

// The flash as memory: its bytes as they were at power-on.
void Chipset::MapBiosWindow(Machine& machine) {
  uint64_t base = 0, offset = 0, size = 0;
  const std::span<const uint8_t> image = spi_->image();
  // The old window's pages go before the new one takes them, and the new
  // one takes the old one's place among the mappings.
  const uintptr_t old = reinterpret_cast<uintptr_t>(bios_window_.get());
  bios_window_.reset();
  const bool visible = BiosRegionWindow(image, &base, &offset, &size);
  // The erased flash past what the image wrote is not copied.
  const uint64_t erased_from = spi_->erased_from() > offset ? spi_->erased_from() - offset : 0;
  if (visible)
    bios_window_ = std::make_unique<MemoryWindow>(base, image.data() + offset, size, "BIOS region", erased_from);
  // Called even when no window was made, then with zeros and a null device, since the old window
  // has already been freed.
  machine.ReplaceMmio(reinterpret_cast<const MmioDevice*>(old), visible ? base : 0, visible ? size : 0,
                      bios_window_.get());
}

void Chipset::AttachSpiParts(const Board& board) {
  // Checked before anything is detached, so a refused board leaves the present parts attached.
  if (board.spi_parts.size() > 2) throw std::invalid_argument("the SPI controller has two chip selects");
  // Both selects are cleared before the parts are destroyed, so the controller holds no pointer to
  // a freed part.
  for (unsigned c = 0; c < 2; ++c) spi_->AttachPart(c, nullptr);
  spi_parts_.clear();
  for (unsigned c = 0; c < board.spi_parts.size(); ++c) {
    // Taken from the controller's current image, so after a change of flash this must follow
    // SpiController::Reconfigure.
    const uint8_t* contents = spi_->image().data() + spi_->component_offset(c);
    spi_parts_.push_back(std::make_unique<SpiFlashPart>(board.spi_parts[c], contents, spi_->component_length(c)));
    spi_->AttachPart(c, spi_parts_.back().get());
  }
}

// Expects a board that has not been through PrepareChipsetBoard: the description values are worked
// out here and added to the board's own, so a prepared board would supply them twice.
void Chipset::ReconfigureFlash(const Board& board, Machine& machine, Firmware& firmware) {
  if (!spi_ || !board.spi.present) throw std::invalid_argument("only a machine with an SPI controller is reconfigured");
  // Must precede the next two calls, which read the new image and its layout from the controller.
  spi_->Reconfigure(board.spi);
  MapBiosWindow(machine);
  AttachSpiParts(board);
  // Only modules that exist are given the new failures; none is created or removed here.
  if (spi_access_) spi_access_->Reconfigure(board.spi_access);
  if (smm_spi_access_) smm_spi_access_->Reconfigure(board.spi_access);

  // The flash-part spaces as a new database would hold them: the board's
  // own values of those spaces first, then the descriptions'.
  PcdDatabase& pcd = firmware.pcd();
  const std::vector<PcdEntry> parts = FlashPartPcdEntries(board);
  for (const EFI_GUID* space : {&gFlashPartTokenSpaceGuid, &gFlashPartDataTokenSpaceGuid,
                                &gFlashPartName1TokenSpaceGuid, &gFlashPartName2TokenSpaceGuid}) {
    std::vector<PcdEntry> entries;
    for (const auto* list : {&board.pcds, &parts})
      for (const PcdEntry& e : *list)
        if (GuidsEqual(&e.space, space)) entries.push_back(e);
    // Done for an empty list too, so values of the former board do not stay behind in a space the
    // new one leaves empty.
    pcd.ReplaceSpace(*space, entries);
  }
  // BiosRegionMappedBase as the board gives it, else as declared (0).
  if (board.declare_bios_region_mapped_base || HasPcd(board, gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase)) {
    // Starts as the declared zero; if the board lists the token more than once, the last entry is
    // used.
    PcdEntry mapped{gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase, PcdType::U32, Le32(0), 4};
    for (const PcdEntry& e : board.pcds)
      if (e.token == PcdTokenBiosRegionMappedBase && GuidsEqual(&e.space, &gChipsetTokenSpaceGuid)) mapped = e;
    if (pcd.Find(&gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase) == nullptr)
      throw std::invalid_argument("the machine's database has no BiosRegionMappedBase to give a value");
    pcd.Add(mapped);
  }
}

// Does nothing unless the board persists its selection and has a store. If the database lacks the
// token, the store keeps its earlier value.
void Chipset::SaveState(Firmware& firmware) {
  if (!persist_selected_flash_part_ || !store_) return;
  const PcdValue* v = firmware.pcd().Find(&gFlashPartTokenSpaceGuid, kSelectedFlashPartToken);
  if (v == nullptr) return;
  store_->Put(selected_key_, Le32(uint32_t(firmware.pcd().Number(*v))));
}

}  // namespace sim
