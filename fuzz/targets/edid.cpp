// EDID blocks of any length: the input is what an EDID-discovered protocol
// holds (SizeOfEdid is the input's length), asked for its preferred mode.
#include "fuzz/Harness.h"

namespace {

fuzz::DriverHarness& Harness() {
  static fuzz::DriverHarness* harness = new fuzz::DriverHarness(sim::Board{});
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::DriverHarness& h = Harness();
  std::vector<uint8_t> edid(data, data + size);
  h.Run([&](std::vector<void*>&) {
    EFI_EDID_DISCOVERED_PROTOCOL discovered{uint32_t(edid.size()), edid.empty() ? nullptr : edid.data()};
    UINT32 width = 0, height = 0;
    (void)h.diag()->GetEdidPreferredResolution(&discovered, &width, &height);
  });
  return 0;
}
