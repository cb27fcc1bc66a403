// The SPI controller's register values and the flash image behind it, with
// its descriptor: what the SPI flash support reads at entry (the descriptor's
// signature and maps, the region words, the BIOS region's mapped base). The
// input: a selector for the register block's base (the default one, never
// assigned, reading all ones, or any 4 KiB-aligned value), the read-only bits
// of the descriptor control register, a selector for the image's size
// (64 KiB to 16 MiB), then the image's first bytes; the rest of the image is
// erased flash (FF). One boot; per input the machine is reconfigured and the
// start-up run again. An input reaches the region decoding when a user
// region (0 to 4) comes out of the region registers, which only a valid
// descriptor fills.
#include "fuzz/FlashStartup.h"
#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Board board;
  const uint8_t bar = in.U8();
  const uint32_t bar_value = in.U32();
  switch (bar & 3) {
    case 0: break;  // the board's default base
    case 1: board.spi.bar = 0; break;
    case 2: board.spi.bar = sim::SpiControllerSpec::kBarReadsAllOnes; break;
    default: board.spi.bar = bar_value & ~0xFFFu; break;
  }
  board.spi.descriptor_control_fixed = in.U32();
  const size_t image_size = size_t(64 * 1024) << (in.U8() % 9);
  board.spi.image = in.Take(image_size);
  board.spi.image_size = uint32_t(image_size);
  if (board.spi.image.empty()) board.spi.image = {0xFF};
  fuzz::AddFlashPartPlatformValues(board);
  board.flash_parts = {fuzz::GenericSpiPart()};
  fuzz::FlashStartupHarness::Result r;
  if (!fuzz::FlashStartupHarness::Shared().Run(board, &r)) return 0;
  fuzz::NoteOutcome("SpiControllerFound", r.spi.SpiBar != 0 ? EFI_SUCCESS : EFI_NOT_FOUND);
  if (r.spi.SpiBar != 0) {
    const bool user_region = r.spi.FlashRegionTable[0] < 5;  // the first record's region
    fuzz::NoteOutcome("DecodeFlashRegions", user_region ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  return 0;
}
