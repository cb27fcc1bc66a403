// The harness of the inputs the driver reads only in its flash start-up (the
// SPI controller and its flash, the SPI parts' answers, the flash-part
// descriptions): one boot of the diagnostics image on a base board, kept
// loaded for the whole run, and per input the machine reconfigured for the
// input's board (sim::Chipset::ReconfigureFlash) and the start-up the entry
// point runs run again through the diagnostics protocol.
//
// After the boot the start-up is undone once (its teardown), and a clean
// copy of the driver's writable data and its pool blocks is taken. Per
// input: the machine is reconfigured, the start-up runs, the state copies of
// the SPI flash support and the flash-part search are read, the teardown
// runs; then the interfaces the input installed are taken back, and the
// pool, the open events, the runtime-pointer registry and the firmware's
// violations must be as before the input (anything else aborts, so the
// fuzzer keeps the input); last the driver's data is put back, and the
// flash files' own variables are put back as the image was loaded, so the
// next start-up meets them as a fresh boot's does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Diagnostics.h"
#include "fuzz/ImageData.h"
#include "sim/Boot.h"

namespace fuzz {

class FlashStartupHarness {
 public:
  // Boots `base` (with the platform's configuration values where it gives
  // none) on the diagnostics image; aborts when the boot fails. The boards
  // given to Run must differ from it only in what the reconfiguration
  // covers (the SPI controller and flash, the SPI parts, the SPI driver's
  // failures, the flash-part descriptions and the selection).
  explicit FlashStartupHarness(const sim::Board& base);
  ~FlashStartupHarness();
  FlashStartupHarness(const FlashStartupHarness&) = delete;
  FlashStartupHarness& operator=(const FlashStartupHarness&) = delete;

  struct Result {
    SPI_FLASH_STATE spi{};
    FLASH_PART_STATE part{};
    std::vector<sim::GcdRegion> gcd;  // the memory-space map the start-up left
  };
  // Runs the start-up on the machine as `board` has it. False (nothing run)
  // for a board the simulator refuses to build. The machine's access logs,
  // the SPI driver's calls and the database's set log then hold this
  // input's only.
  bool Run(const sim::Board& board, Result* result = nullptr);

  // The one instance of a target, on the default board, made on first use.
  static FlashStartupHarness& Shared();

  sim::Boot& boot() { return *boot_; }
  PLATFORM_DIAGNOSTICS_PROTOCOL* diag() const { return diag_; }

 private:
  struct Range {
    uint8_t* address;
    std::vector<uint8_t> copy;
  };
  static std::vector<Range> Copy(const std::vector<Segment>& segments);
  static void Put(const std::vector<Range>& ranges);
  void Check();
  std::vector<uintptr_t> ActiveRegistrations() const;

  std::string path_;
  void* image_ = nullptr;  // our own reference: the image stays loaded
  std::unique_ptr<sim::Boot> boot_;
  PLATFORM_DIAGNOSTICS_PROTOCOL* diag_ = nullptr;
  std::vector<Range> loaded_flash_data_;  // the flash files' variables as loaded
  std::vector<Range> image_data_;         // writable data after the boot and the teardown
  std::vector<Range> boot_blocks_;        // the pool blocks live then, with their contents
  std::vector<sim::GcdRegion> entry_gcd_;  // the memory-space map the entry point met
  std::vector<sim::GcdRegion> boot_gcd_;   // and the one it left
  size_t post_codes_ = 0;
  size_t violations_ = 0;
  uint64_t allocations_ = 0;  // the pool's allocation count at the last check
  uint64_t bytes_live_ = 0;   // bytes live after the boot
  std::vector<std::pair<const void*, void*>> boot_interfaces_;
  std::vector<const void*> boot_events_;
  std::vector<uintptr_t> boot_registrations_;
};

// What a platform that keeps flash-part descriptions also defines: its
// boot-script table (none here).
void AddFlashPartPlatformValues(sim::Board& board);
// The generic SPI part's description as a platform keeps it.
sim::FlashPartDescriptionSpec GenericSpiPart();

}  // namespace fuzz
