// Report forms of the PCH and flash: what the controller, the flash parts,
// the platform's SPI driver, the PM timer and the SMBus function hold and
// saw, the values the driver published, and, from an image with the
// diagnostics protocol, the driver's own flash and timing state.
#pragma once

#include "core/Diagnostics.h"
#include "sim/Board.h"
#include "sim/Boot.h"
#include "sim/hw/SpiController.h"
#include "tools/boardsim/Steps.h"

namespace boardsim {

// The driver's SPI flash state: the registers' view it took, the region
// table, the published base, the interfaces and the registered variables.
Json ToJson(sim::Boot& boot, const SPI_FLASH_STATE& state);
// The flash-part records: the description tried last, the device record of
// the part found (or of the generic description), its info record.
Json ToJson(sim::Boot& boot, const FLASH_PART_STATE& state);

// Every register of the SPI controller: its value now and the last value
// written to it; `summary` gets the summary's line.
Json SpiRegistersJson(const sim::SpiController& spi, std::string* summary);

// report.json's "flash" and "timing" sections. `diag` may be NULL (an image
// without the diagnostics protocol): the driver's own state is then left out.
Json FlashJson(sim::Boot& boot, const sim::Board& board, PLATFORM_DIAGNOSTICS_PROTOCOL* diag);
Json TimingJson(sim::Boot& boot, const sim::Board& board, PLATFORM_DIAGNOSTICS_PROTOCOL* diag);

}  // namespace boardsim
