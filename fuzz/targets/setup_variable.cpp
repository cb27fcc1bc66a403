// The Setup variable: the input is the variable's data (any length, or no
// variable at all for an empty input) on a laptop whose setup configuration is
// ready and whose logo provider has a panel-sized picture. The console-mode
// path reads Setup for where the native resolution comes from; the driver's
// record of the settled policy goes back with its data after each input.
#include "fuzz/Harness.h"
#include "sim/modules/LogoProviders.h"

namespace {

// The size of the provider's native-resolution picture, and of one mode.
constexpr uint32_t kNativeWidth = 160, kNativeHeight = 120;
constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};

sim::Bytes Picture(uint32_t width, uint32_t height) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels(size_t(width) * height, {0x20, 0x40, 0x60, 0});
  return sim::BuildBmp24(pixels.data(), width, height);
}

fuzz::DriverHarness& Harness() {
  static fuzz::DriverHarness* harness = [] {
    sim::Board board;
    board.display.outputs.push_back({});
    // A small panel: the native resolution comes from decoding its picture
    // for every input, and the pixels of a full-size one would be most of
    // the run.
    board.display.outputs[0].modes = {{640, 480}, {800, 600}, {kNativeWidth, kNativeHeight}, {1024, 768}};
    board.setup_policy_ready = sim::Board::SetupPolicyReadyPresence::AtLoad;
    board.decoders[0].present = true;
    board.logo_provider.present = true;
    board.logo_provider.pictures.push_back({0, 0, Picture(64, 32), 0, 0, 0, false});
    board.logo_provider.pictures.push_back({0, 0, Picture(kNativeWidth, kNativeHeight), 0, 0, 0, true});
    return new fuzz::DriverHarness(board);
  }();
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::DriverHarness& h = Harness();
  auto& variables = h.firmware().variables();
  const std::pair<std::u16string, std::string> key{u"Setup", sim::FormatGuid(kSetupGuid)};
  if (size == 0) {
    variables.erase(key);
  } else {
    sim::VariableEntry v;
    v.name = key.first;
    v.guid = kSetupGuid;
    v.data.assign(data, data + size);
    variables[key] = v;
  }
  h.Run([&](std::vector<void*>&) {
    h.SetScreenMode(0);
    fuzz::NoteOutcome("SetConsoleModeForDisplay", h.services()->SetConsoleModeForDisplay(h.services()));
    PLATFORM_NATIVE_RESOLUTION_STATE state{};
    (void)h.diag()->GetNativeResolutionState(&state);
    // The native picture's size settled as the native resolution.
    fuzz::NoteOutcome("NativeFromPicture", state.NativeWidth == kNativeWidth && state.NativeHeight == kNativeHeight
                                               ? EFI_SUCCESS
                                               : EFI_NOT_FOUND);
  });
  return 0;
}
