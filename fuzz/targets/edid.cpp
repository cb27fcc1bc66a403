// EDID blocks of any length: the input is the block the display's
// EDID-discovered protocol holds (SizeOfEdid is the input's length) on a
// board with five modes. The driver reads it for its preferred resolution,
// directly, through the preferred-resolution query of the display's handle
// and through SetConsoleModeForDisplay.
#include <cstring>

#include "fuzz/Harness.h"
#include "platform/GraphicsOutput.h"

namespace {

fuzz::DriverHarness& Harness() {
  static fuzz::DriverHarness* harness = [] {
    sim::Board board;
    board.display.outputs.push_back({});
    board.display.outputs[0].modes = {{800, 600}, {1024, 768}, {1920, 1080}, {1280, 1024}, {640, 480}};
    board.display.outputs[0].edid = std::vector<uint8_t>(128, 0);
    board.display.console_edid = true;
    return new fuzz::DriverHarness(board);
  }();
  return *harness;
}

struct EdidSlot {
  EFI_HANDLE handle;
  EFI_EDID_DISCOVERED_PROTOCOL* edid;
  EFI_EDID_DISCOVERED_PROTOCOL saved;
};

// Every EDID-discovered interface the simulated display installed.
std::vector<EdidSlot>& Slots() {
  static std::vector<EdidSlot> slots = [] {
    std::vector<EdidSlot> out;
    for (const sim::HandleObject* h : Harness().firmware().handles().Handles())
      for (const sim::ProtocolEntry& p : h->protocols)
        if (std::memcmp(&p.guid, &gEfiEdidDiscoveredProtocolGuid, sizeof(EFI_GUID)) == 0) {
          auto* e = static_cast<EFI_EDID_DISCOVERED_PROTOCOL*>(p.interface);
          out.push_back({reinterpret_cast<EFI_HANDLE>(const_cast<sim::HandleObject*>(h)), e, *e});
        }
    if (out.empty()) std::abort();
    return out;
  }();
  return slots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::DriverHarness& h = Harness();
  std::vector<uint8_t> edid(data, data + size);
  h.Run([&](std::vector<void*>&) {
    // Every input starts from the power-on mode that the last one may have changed.
    h.SetScreenMode(0);
    EFI_EDID_DISCOVERED_PROTOCOL discovered{uint32_t(edid.size()), edid.empty() ? nullptr : edid.data()};
    UINT32 width = 0, height = 0;
    fuzz::NoteOutcome("GetEdidPreferredResolution", h.diag()->GetEdidPreferredResolution(&discovered, &width, &height));
    for (EdidSlot& s : Slots()) *s.edid = discovered;
    UINT32 console_width = 0, console_height = 0, mode = 0;
    (void)h.diag()->GetPreferredResolutions(Slots()[0].handle, &console_width, &console_height, &mode, &width,
                                            &height);
    (void)h.services()->SetConsoleModeForDisplay(h.services());
    for (EdidSlot& s : Slots()) *s.edid = s.saved;
  });
  return 0;
}
