// Boards for the logo catalogue and composition tests: logo areas in the
// flash map with their pictures in the flash window, a 1024 x 768 screen, the
// decoders, and the pictures themselves, made as BMP files of known pixels.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "../driver/DriverBoot.h"
#include "logo/LogoComposition.h"
#include "platform/FlashMap.h"
#include "platform/Protocols.h"
#include "sim/modules/LogoProviders.h"

namespace logo_boards {

using sim::Board;
using sim::Bytes;

// A pixel of a test picture, by its coordinates.
using PixelFn = std::function<EFI_GRAPHICS_OUTPUT_BLT_PIXEL(uint32_t x, uint32_t y)>;

// Distinct colours per picture and position, so that a pixel tells where it came from.
inline EFI_GRAPHICS_OUTPUT_BLT_PIXEL Tagged(uint8_t tag, uint32_t x, uint32_t y) {
  return {static_cast<UINT8>(x), static_cast<UINT8>(y), tag, 0};
}

inline Bytes Bmp(uint32_t width, uint32_t height, const PixelFn& pixel) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> p(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) p[size_t(y) * width + x] = pixel(x, y);
  return sim::BuildBmp24(p.data(), width, height);
}

inline Bytes TaggedBmp(uint8_t tag, uint32_t width, uint32_t height) {
  return Bmp(width, height, [tag](uint32_t x, uint32_t y) { return Tagged(tag, x, y); });
}

struct LogoArea {
  int16_t offset_x = 0;
  int16_t offset_y = 0;
  uint8_t flags = 0;  // alignment, percent bits, format selector
  uint8_t disabled = 0;
  int8_t priority = 0;
  std::array<uint8_t, 6> boards = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes file;
};

inline std::array<uint8_t, 16> Descriptor(const LogoArea& a) {
  std::array<uint8_t, 16> id{};
  id[0] = uint8_t(a.offset_x);
  id[1] = uint8_t(uint16_t(a.offset_x) >> 8);
  id[2] = uint8_t(a.offset_y);
  id[3] = uint8_t(uint16_t(a.offset_y) >> 8);
  id[4] = a.flags;
  id[5] = a.disabled;
  id[6] = uint8_t(a.priority);
  for (size_t i = 0; i < 6; ++i) id[10 + i] = a.boards[i];
  return id;
}

constexpr uint64_t kFlashBase = 0xFF000000ULL;
constexpr uint64_t kAreaStride = 0x10000;

inline Board FlashLogoBoard(const std::vector<LogoArea>& areas, uint8_t board_id = 3, uint32_t width = 1024,
                            uint32_t height = 768) {
  Board b = testing_support::DefaultBoard();
  b.display.outputs.push_back({});
  b.display.outputs[0].modes = {{width, height}};
  for (uint32_t f : {0u, 1u, 3u, 4u, 5u}) b.decoders[f].present = true;
  b.pcds.push_back({gPlatformTokenSpaceGuid, PcdTokenBoardId, sim::PcdType::U8, {board_id}, 1});
  b.flash_map.present = true;
  b.flash_map.flash_base = kFlashBase;
  for (size_t i = 0; i < areas.size(); ++i) {
    sim::FlashAreaSpec s;
    s.type = gLogoAreaTypeGuid;
    s.id = Descriptor(areas[i]);
    s.offset = kAreaStride * (i + 1);
    s.size = areas[i].file.size();
    b.flash_map.areas.push_back(s);
    b.flash_area_files.push_back({i, areas[i].file});
  }
  return b;
}

// The catalogue as the driver built it, copied out and freed.
struct Logo {
  uint64_t width, height;
  int64_t x, y;
  int8_t priority;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels;
};

inline EFI_STATUS Catalogue(testing_support::DriverBoot& d, std::vector<Logo>* out) {
  LOGO_ENTRY* list = nullptr;
  UINTN count = 0;
  const EFI_STATUS s = d.diag->BuildLogoCatalogue(&list, &count);
  out->clear();
  if (s != EFI_SUCCESS) return s;
  for (UINTN i = 0; i < count; ++i) {
    const LOGO_ENTRY& e = list[i];
    out->push_back({e.Width, e.Height, e.PositionX, e.PositionY, e.Priority,
                    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>(e.Bitmap, e.Bitmap + e.Width * e.Height)});
    d.bs()->FreePool(e.Bitmap);
  }
  d.bs()->FreePool(list);
  return s;
}

inline bool Same(EFI_GRAPHICS_OUTPUT_BLT_PIXEL a, EFI_GRAPHICS_OUTPUT_BLT_PIXEL b) {
  return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red;
}

}  // namespace logo_boards
