// Picture bytes through the boot logo's decoding dispatch: the first byte of
// the input is the format code (any value), the rest the picture, handed to
// DecodeLogoImage with every decoder present. The picture lies in a pool
// block, as a file read from a firmware volume does (a decoder reads no
// memory the firmware did not hand out). A bitmap it hands out is freed as
// its caller would.
#include <cstring>

#include "fuzz/Harness.h"

namespace {

fuzz::DriverHarness& Harness() {
  static fuzz::DriverHarness* harness = [] {
    sim::Board board;
    for (uint32_t f : {0u, 1u, 3u, 4u, 5u, 6u}) board.decoders[f].present = true;
    return new fuzz::DriverHarness(board);
  }();
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::DriverHarness& h = Harness();
  fuzz::InputReader in(data, size);
  const uint32_t format = in.U8();
  const std::vector<uint8_t> picture = in.Rest();
  h.Run([&](std::vector<void*>&) {
    void* file = nullptr;
    if (!picture.empty()) {
      if (h.bs()->AllocatePool(EfiBootServicesData, picture.size(), &file) != EFI_SUCCESS) return;
      std::memcpy(file, picture.data(), picture.size());
    }
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
    UINTN width = 0, height = 0;
    const EFI_STATUS status = h.diag()->DecodeLogoImage(file, picture.size(), format, &bitmap, &width, &height);
    fuzz::NoteOutcome("DecodeLogoImage", status);
    if (status == EFI_SUCCESS) {
      // Every pixel of the bitmap must be there.
      volatile UINT8 sink = 0;
      if (width != 0 && height != 0) sink = bitmap[width * height - 1].Blue;
      (void)sink;
      h.FreeResult(bitmap);
    }
    h.FreeResult(file);
  });
  return 0;
}
