// The logo provider's answers: the input describes the pictures (class,
// format code, placement, coordinates, bytes, whether UseImageResolution
// takes their size) and the badging strings a platform logo provider hands
// out, and the screen mode. The simulator's provider module answers from
// that description; ShowBootLogo draws with it (the embedded-location search
// of BMP, JPEG "$LOC" and TGA pictures, the decoders, placement, the strings)
// and ComputeNativeResolution measures with it.
#include <memory>

#include "fuzz/Harness.h"
#include "platform/HookRegistry.h"
#include "platform/Logo.h"
#include "sim/modules/LogoProviders.h"

namespace {

fuzz::DriverHarness& Harness() {
  static fuzz::DriverHarness* harness = [] {
    sim::Board board;
    board.display.outputs.push_back({});
    board.display.outputs[0].modes = {{1024, 768}, {640, 480}, {1920, 1080}, {800, 600}, {16, 8}};
    for (uint32_t f : {0u, 1u, 3u, 4u, 5u, 6u}) board.decoders[f].present = true;
    return new fuzz::DriverHarness(board);
  }();
  return *harness;
}

sim::Board::LogoProviderSetup SetupFrom(fuzz::InputReader& in) {
  sim::Board::LogoProviderSetup setup;
  setup.present = true;
  const unsigned pictures = in.U8() % 5;
  for (unsigned i = 0; i < pictures; ++i) {
    sim::Board::ProviderPictureSetup p;
    const uint8_t picture_class = in.U8();
    p.picture_class = picture_class < 0xF0 ? picture_class % 3 : picture_class;
    p.format = in.U8() % 8;
    p.placement = in.U8();
    p.x = in.U16();
    p.y = in.U16();
    p.native = (in.U8() & 1) != 0;
    p.file = in.Take(in.U16());
    setup.pictures.push_back(std::move(p));
  }
  const uint8_t flags = in.U8();
  if (flags & 1) setup.bad_class = in.U8();
  if (flags & 2) setup.count_fails = EFI_DEVICE_ERROR;
  const unsigned strings = in.U8() % 4;
  for (unsigned i = 0; i < strings; ++i) {
    sim::Board::BadgingStringSetup s;
    const unsigned length = in.U8() % 64;
    for (unsigned n = 0; n < length; ++n) s.text.push_back(char16_t(in.U8()));
    const uint16_t x = in.U16(), y = in.U16();
    s.x = x == 0xFFFF ? ~0ULL : x;
    s.y = y == 0xFFFF ? ~0ULL : y;
    s.foreground = in.U32() & 0xFFFFFF;
    s.background = in.U32() & 0xFFFFFF;
    setup.strings.push_back(std::move(s));
  }
  return setup;
}

EFI_HANDLE HandleOf(sim::Firmware& fw, void* iface) {
  for (const sim::HandleObject* h : fw.handles().Handles())
    for (const sim::ProtocolEntry& p : h->protocols)
      if (p.interface == iface) return reinterpret_cast<EFI_HANDLE>(const_cast<sim::HandleObject*>(h));
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::DriverHarness& h = Harness();
  fuzz::InputReader in(data, size);
  const uint8_t mode = in.U8();
  const sim::Board::LogoProviderSetup setup = SetupFrom(in);
  h.Run([&](std::vector<void*>& kept) {
    const bool had_hook_point = h.diag()->FindHookPoint(&gBadgingNotifyProtocolGuid) != nullptr;
    h.SetScreenMode(mode);
    auto provider = std::make_unique<sim::LogoProviderModule>(h.firmware(), setup);
    provider->Install();
    fuzz::NoteOutcome("ShowBootLogo", h.services()->ShowBootLogo(h.services(), nullptr));
    UINT32 width = 0, height = 0;
    fuzz::NoteOutcome("ComputeNativeResolution", h.diag()->ComputeNativeResolution(&width, &height));
    h.firmware().handles().Uninstall(HandleOf(h.firmware(), provider->protocol()), &gPlatformLogoProtocolGuid,
                                     provider->protocol());
    // Publishing the badging record makes its hook point on first use; the
    // registry's list forgets it when the driver's data is put back.
    if (!had_hook_point) kept.push_back(h.diag()->FindHookPoint(&gBadgingNotifyProtocolGuid));
  });
  return 0;
}
