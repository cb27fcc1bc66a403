// The flash-part descriptions the configuration database holds, as the
// flash-part search reads them at entry: for one to four tokens, the
// description, the type data and the two names, each of any size (the
// platform build defines all four values of a description it keeps). The
// input: the selected part (an index into the descriptions), then per
// description a token choice and, per value, a length byte (type data: two)
// and its bytes. The generic part's token may be one of them; when none is,
// the generic part is described as usual. One boot; per input the machine is
// reconfigured and the start-up run again. The inputs reach the code when
// the search settles on a description other than the generic one.
#include "fuzz/FlashStartup.h"
#include "fuzz/Harness.h"

namespace {

constexpr uint32_t kTokens[] = {sim::kGenericSpiPartToken, 0x20000002, 0x20000003, 0x30000000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Board board;
  fuzz::AddFlashPartPlatformValues(board);
  const uint8_t selected = in.U8();
  const unsigned count = 1 + in.U8() % 4;
  for (unsigned i = 0; i < count && in.left() != 0; ++i) {
    sim::FlashPartDescriptionSpec d;
    d.token = kTokens[in.U8() % 4];
    bool taken = false;
    for (const auto& other : board.flash_parts) taken |= other.token == d.token;
    d.description = in.Take(in.U8());
    d.type_data = in.Take(in.U16() % 1024);
    d.name1 = in.Take(in.U8());
    d.name2 = in.Take(in.U8());
    if (!taken) board.flash_parts.push_back(std::move(d));
  }
  // The platform always keeps the generic part's description, the search's fallback.
  bool generic = false;
  for (const auto& d : board.flash_parts) generic |= d.token == sim::kGenericSpiPartToken;
  if (!generic) board.flash_parts.push_back(fuzz::GenericSpiPart());
  // The selected part is one the database describes.
  board.selected_flash_part = board.flash_parts[selected % board.flash_parts.size()].token;
  fuzz::FlashStartupHarness& harness = fuzz::FlashStartupHarness::Shared();
  if (!harness.Run(board)) return 0;
  const sim::PcdValue* selection =
      harness.boot().firmware().pcd().Find(&gFlashPartTokenSpaceGuid, sim::kSelectedFlashPartToken);
  const uint64_t token = selection ? harness.boot().firmware().pcd().Number(*selection) : 0;
  fuzz::NoteOutcome("IdentifyFlashPart", token != sim::kGenericSpiPartToken ? EFI_SUCCESS : EFI_NOT_FOUND);
  return 0;
}
