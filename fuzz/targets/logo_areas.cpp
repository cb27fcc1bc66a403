// The logo-area descriptors of the flash map with arbitrary pictures and
// screen sizes: the flash holds a fixed set of pictures (every format, and
// bytes that are no picture), and the input gives the screen mode, the
// board identifier and the map's logo entries: each a descriptor (offsets,
// alignment and percent flags, format selector, disabled, priority, board
// list) and where in the flash its area lies and how long it is. The driver
// builds its catalogue over them and composes it.
//
// An area's offset and size are kept inside the simulated flash: the
// simulator treats any other address as host memory, where a read would
// prove nothing about the driver.
#include <cstring>

#include "fuzz/Harness.h"
#include "logo/LogoComposition.h"
#include "platform/FlashMap.h"
#include "platform/Protocols.h"
#include "sim/modules/LogoProviders.h"

namespace {

constexpr uint64_t kFlashBase = 0xFF000000ULL;
constexpr uint64_t kSlot = 0x4000;

std::vector<sim::Bytes> Pictures() {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels(24 * 12);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = {uint8_t(i), uint8_t(i * 3), uint8_t(i * 7), 0};
  sim::Bytes bmp = sim::BuildBmp24(pixels.data(), 24, 12);
  sim::Bytes tall = sim::BuildBmp24(pixels.data(), 1, 288);
  // An uncompressed 8 x 4 true-colour TGA with alpha, rows from the bottom.
  sim::Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 4, 0, 32, 8};
  for (int i = 0; i < 8 * 4; ++i) tga.insert(tga.end(), {uint8_t(i * 8), uint8_t(255 - i), 0x40, uint8_t(i * 8)});
  sim::Bytes junk(700);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
  return {bmp, tall, tga, junk};
}

fuzz::DriverHarness& Harness() {
  static fuzz::DriverHarness* harness = [] {
    sim::Board board;
    board.display.outputs.push_back({});
    board.display.outputs[0].modes = {{1024, 768}, {640, 480}, {1920, 1080}, {800, 600}, {16, 8}};
    for (uint32_t f : {0u, 1u, 3u, 4u, 5u}) board.decoders[f].present = true;
    board.pcds.push_back({gPlatformTokenSpaceGuid, PcdTokenBoardId, sim::PcdType::U8, {3}, 1});
    board.flash_map.present = true;
    board.flash_map.flash_base = kFlashBase;
    const std::vector<sim::Bytes> pictures = Pictures();
    for (size_t i = 0; i < pictures.size(); ++i) {
      sim::FlashAreaSpec area;
      area.type = gVariableAreaTypeGuid;  // only to lay the pictures out in the flash window
      area.offset = kSlot * i;
      area.size = pictures[i].size();
      board.flash_map.areas.push_back(area);
      board.flash_area_files.push_back({i, pictures[i]});
    }
    return new fuzz::DriverHarness(board);
  }();
  return *harness;
}

std::vector<uint8_t> MapFrom(fuzz::InputReader& in) {
  const uint64_t window = kSlot * 4;
  const unsigned entries = in.U8() % 9;
  std::vector<uint8_t> map(FlashDeviceMapHeaderSize + entries * FlashMapEntryMinimumSize, 0);
  for (unsigned i = 0; i < entries; ++i) {
    uint8_t* e = &map[FlashDeviceMapHeaderSize + i * FlashMapEntryMinimumSize];
    const EFI_GUID type = (in.U8() & 7) != 0 ? gLogoAreaTypeGuid : gVariableAreaTypeGuid;
    std::memcpy(e, &type, 16);
    for (int b = 0; b < 16; ++b) e[16 + b] = in.U8();
    const uint64_t offset = (uint64_t(in.U8() % 4) * kSlot + in.U16() % 64) % window;
    const uint64_t size = std::min<uint64_t>(in.U16(), window - offset);
    std::memcpy(e + 32, &offset, 8);
    std::memcpy(e + 40, &size, 8);
    const uint32_t attributes = in.U8() & FlashMapEntryHidden;
    std::memcpy(e + 48, &attributes, 4);
  }
  const uint32_t end = uint32_t(map.size()), offset = FlashDeviceMapHeaderSize, size = FlashMapEntryMinimumSize;
  std::memcpy(&map[0], &FlashDeviceMapSignature, 4);
  std::memcpy(&map[4], &end, 4);
  std::memcpy(&map[8], &offset, 4);
  std::memcpy(&map[12], &size, 4);
  std::memcpy(&map[20], &kFlashBase, 8);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < FlashDeviceMapHeaderSize; ++i) sum = uint8_t(sum + map[i]);
  map[16] = uint8_t(-sum);
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::DriverHarness& h = Harness();
  fuzz::InputReader in(data, size);
  const uint8_t mode = in.U8();
  const uint8_t board_id = in.U8();
  const std::vector<uint8_t> map = MapFrom(in);
  sim::PcdValue* map_pcd = h.firmware().pcd().Find(&gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap);
  sim::PcdValue* id_pcd = h.firmware().pcd().Find(&gPlatformTokenSpaceGuid, PcdTokenBoardId);
  uint64_t saved = 0;
  std::memcpy(&saved, map_pcd->storage.data(), 8);
  h.Run([&](std::vector<void*>&) {
    h.SetScreenMode(mode);
    const uint64_t address = reinterpret_cast<uint64_t>(map.data());
    std::memcpy(map_pcd->storage.data(), &address, 8);
    id_pcd->storage[0] = board_id;

    LOGO_ENTRY* list = nullptr;
    UINTN count = 0;
    const EFI_STATUS built = h.diag()->BuildLogoCatalogue(&list, &count);
    fuzz::NoteOutcome("BuildLogoCatalogue", built);
    if (built == EFI_SUCCESS) {
      for (UINTN i = 0; i < count; ++i) h.FreeResult(list[i].Bitmap);
      h.FreeResult(list);
    }
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
    INTN x = 0, y = 0;
    UINTN width = 0, height = 0;
    const EFI_STATUS composed = h.diag()->ComposeLogoCatalogue(&bitmap, &x, &y, &width, &height);
    fuzz::NoteOutcome("ComposeLogoCatalogue", composed);
    if (composed == EFI_SUCCESS) h.FreeResult(bitmap);
    std::memcpy(map_pcd->storage.data(), &saved, 8);
  });
  return 0;
}
