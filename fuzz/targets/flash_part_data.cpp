// The flash-part descriptions the configuration database holds, as the
// flash-part search reads them at entry: for one to four tokens, the
// description, the type data and the two names, each of any size (the
// platform build defines all four values of a description it keeps). The
// input: the selected part (an index into the descriptions),
// then per description a token choice and, per value,
// a length byte (type data: two) and its bytes. The generic part's token may
// be one of them; when none is, the generic part is described as usual. One boot per input.
#include "fuzz/Harness.h"
#include "platform/Protocols.h"

namespace {

fuzz::BootPerInput& Booter() {
  static fuzz::BootPerInput* booter = new fuzz::BootPerInput();
  return *booter;
}

constexpr uint32_t kTokens[] = {sim::kGenericSpiPartToken, 0x20000002, 0x20000003, 0x30000000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Board board;
  // A platform that keeps flash-part descriptions also defines its boot-script table (none here).
  board.pcds.push_back({gBootScriptTokenSpaceGuid, PcdTokenBootScriptTable, sim::PcdType::U64, sim::Bytes(8, 0), 8});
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
  if (!generic) {
    board.flash_parts.push_back({sim::kGenericSpiPartToken, sim::FlashPartDescriptionBytes(3, 0, 0, 16, 4096),
                                 sim::SpiTypeData({}), sim::FlashPartName("SPI"), sim::FlashPartName("generic")});
  }
  // The selected part is one the database describes (a stale token is a fault of the board, not a value it holds).
  board.selected_flash_part = board.flash_parts[selected % board.flash_parts.size()].token;
  Booter().Run(board, [](sim::Boot& boot) {
    auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
    if (diag == nullptr) return;
    FLASH_PART_STATE state{};
    diag->GetFlashPartState(&state);
  });
  return 0;
}
