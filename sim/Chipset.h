// The PCH and flash of one boot, built from the board: the SPI controller
// with its flash image and SPI parts, memory-mapped flash parts, the ACPI
// power-management timer, the SMBus function, and the platform's SPI driver
// with its protocols. The machine holds it (Machine::chipset).
//
// Before the firmware is built, PrepareChipsetBoard turns the board's
// flash-part descriptions into configuration values in the four flash-part
// token spaces (SelectedFlashPart first, then each description's values),
// declares BiosRegionMappedBase, and adds the TSC-frequency table when the
// board has one (by default it does: another module published it). A board that persists its selection starts with the value
// its store kept, and the store takes the value the boot ends with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/Board.h"
#include "sim/hw/FlashParts.h"
#include "sim/hw/MemoryWindow.h"
#include "sim/hw/PmTimer.h"
#include "sim/hw/Smbus.h"
#include "sim/hw/SpiController.h"
#include "sim/modules/SpiAccess.h"

namespace sim {

class Firmware;

void PrepareChipsetBoard(Board& board);

// The configuration values of the board's flash-part descriptions, as
// PrepareChipsetBoard adds them: SelectedFlashPart (the store's value when
// the board persists it), then each description's values.
std::vector<PcdEntry> FlashPartPcdEntries(const Board& board);

// The persistent-store key of a board's SelectedFlashPart.
std::string SelectedFlashPartKey(const Board& board);

class Chipset {
 public:
  // Builds the models, maps them and installs the SPI driver's protocols in
  // the firmware's handle databases. Throws std::invalid_argument for a
  // board that names an unknown chip or an impossible layout.
  Chipset(const Board& board, Machine& machine, Firmware& firmware);
  ~Chipset();
  Chipset(const Chipset&) = delete;
  Chipset& operator=(const Chipset&) = delete;

  SpiController* spi() { return spi_.get(); }
  // The BIOS region of the flash image, memory-mapped below 4 GiB
  // (BiosRegionWindow); nullptr without a controller or a BIOS region.
  const MemoryWindow* bios_window() const { return bios_window_.get(); }
  SpiFlashPart* spi_part(unsigned component) {
    return component < spi_parts_.size() ? spi_parts_[component].get() : nullptr;
  }
  const std::vector<std::unique_ptr<MemoryMappedFlashPart>>& memory_mapped_parts() const {
    return memory_mapped_parts_;
  }
  PmTimer* pm_timer() { return pm_timer_.get(); }
  SmbusFunction* smbus() { return smbus_.get(); }
  SpiAccessModule* spi_access() { return spi_access_.get(); }
  SpiAccessModule* smm_spi_access() { return smm_spi_access_.get(); }

  // Keeps SelectedFlashPart in the board's store when the board says so.
  void SaveState(Firmware& firmware);

  // Makes what the flash start-up meets what a new boot on `board` would
  // give it, on this machine and firmware: the SPI controller (its PCI
  // function and base, descriptor-control bits, flash contents, registers),
  // the BIOS region's window (its bytes rewritten where the flash changed,
  // or the window made anew where it moved), the SPI parts, the SPI
  // driver's failures, and the configuration database's flash-part values
  // and BiosRegionMappedBase. The board must have a controller as this
  // machine does (std::invalid_argument otherwise, or for a board a boot
  // would refuse). Left as they were: the memory-mapped parts, the runtime
  // ranges of the firmware's map, the PM timer and SMBus.
  void ReconfigureFlash(const Board& board, Machine& machine, Firmware& firmware);

 private:
  void AttachSpiParts(const Board& board);
  void MapBiosWindow(Machine& machine);

  bool persist_selected_flash_part_ = false;
  std::shared_ptr<PersistentStore> store_;
  std::string selected_key_;
  std::unique_ptr<SpiController> spi_;
  std::unique_ptr<MemoryWindow> bios_window_;
  std::vector<std::unique_ptr<SpiFlashPart>> spi_parts_;
  std::vector<std::unique_ptr<MemoryMappedFlashPart>> memory_mapped_parts_;
  std::unique_ptr<PmTimer> pm_timer_;
  std::unique_ptr<SmbusFunction> smbus_;
  std::unique_ptr<SpiAccessModule> spi_access_;
  std::unique_ptr<SpiAccessModule> smm_spi_access_;
  SmmSpiCompanion smm_companion_;
};

}  // namespace sim
