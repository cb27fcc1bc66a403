// A part's answers to the identification commands, as the flash-part search
// reads them at entry: the JEDEC identifier (compared with a described part's
// identifier) and the SFDP area (read for the generic part, which the search
// sizes from it). The database describes one part and the generic one. The
// input: which of the two is selected (bit 0) and how many identifier bytes
// the described part's type data asks for (bits 3:1), the described part's
// identifier, then the identifier the part sends, its length (0 to 7) first,
// a selector for the part's size (64 KiB to 32 MiB), a selector for its SFDP
// (none, or the bytes), then the SFDP bytes. The part sits on chip select 0
// behind the default descriptor. One boot; per input the machine is
// reconfigured and the start-up run again. The inputs reach the code when
// the described part is identified by its identifier, and when the generic
// part is sized from an SFDP area.
#include "fuzz/FlashStartup.h"
#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Board board;
  const uint8_t choice = in.U8();
  const uint32_t described_id = in.U32();
  sim::SpiTypeDataFields fields;
  fields.id_byte_count = uint8_t((choice >> 1) & 7);
  fields.part_bytes[1] = 0x20;  // 4 KiB erase
  board.flash_parts = {
      {0x20000002, sim::FlashPartDescriptionBytes(3, described_id, 0, 16, 4096), sim::SpiTypeData(fields),
       sim::FlashPartName("described"), sim::FlashPartName("SPI")},
      fuzz::GenericSpiPart()};
  board.selected_flash_part = (choice & 1) ? sim::kGenericSpiPartToken : 0x20000002;
  fuzz::AddFlashPartPlatformValues(board);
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
  fuzz::FlashStartupHarness::Result r;
  if (!fuzz::FlashStartupHarness::Shared().Run(board, &r)) return 0;
  const bool generic = r.part.Device.Id == sim::kGenericSpiPartToken;
  fuzz::NoteOutcome("IdentifyDescribedPart", !generic && r.part.Device.Id == described_id ? EFI_SUCCESS : EFI_NOT_FOUND);
  // The generic description gives no size: a size code comes only from an SFDP area.
  if (generic) fuzz::NoteOutcome("SizeGenericPart", r.part.Device.SizeCode != 0xFF ? EFI_SUCCESS : EFI_NOT_FOUND);
  return 0;
}
