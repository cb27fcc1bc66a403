// A part's answers to the identification commands, as the flash-part search
// reads them at entry: the JEDEC identifier and the SFDP area. The input: the
// identifier's length (0 to 7) and bytes, a selector for the part's size
// (64 KiB to 32 MiB), a selector for its SFDP (none, or the bytes), then the
// SFDP bytes. The part sits on chip select 0 behind the default descriptor.
// One boot per input.
#include "fuzz/Harness.h"

namespace {

fuzz::BootPerInput& Booter() {
  static fuzz::BootPerInput* booter = new fuzz::BootPerInput();
  return *booter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Board board;
  sim::SpiPartSpec part;
  part.jedec_id = in.Take(in.U8() % 8);
  part.size = uint32_t(64 * 1024) << (in.U8() % 10);
  if (in.U8() & 1) {
    part.sfdp_source = sim::SfdpSource::None;
  } else {
    part.sfdp_source = sim::SfdpSource::Bytes;
    part.sfdp = in.Rest();
  }
  board.spi_parts = {part};
  Booter().Run(board, [](sim::Boot& boot) {
    auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
    if (diag == nullptr) return;
    FLASH_PART_STATE state{};
    diag->GetFlashPartState(&state);
  });
  return 0;
}
