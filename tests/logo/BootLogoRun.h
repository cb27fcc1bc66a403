// A booted board for the boot-logo display: ShowBootLogo called as another
// module calls it (slot 1 of the services protocol), with what the tests look
// at afterwards: where a tagged picture landed on the screen, the modules'
// call logs, and the pool blocks the call left behind.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LogoBoards.h"
#include "sim/console/Consoles.h"
#include "sim/modules/LogoModules.h"

namespace boot_logo {

using logo_boards::Tagged;
using sim::Board;
using sim::Bytes;

// The fallback picture file of the tests (the LogoFile argument).
constexpr EFI_GUID kLogoFile = {0x5A1E0F11, 0x3C0D, 0x4E2B, {0x9A, 0x61, 0x0D, 0x2F, 0x7B, 0x44, 0x18, 0xC3}};

// A 1024 x 768 screen (plus `extra` modes), the decoders of formats 0, 1, 3,
// 4 and 5, no flash map, and the logo provider with `pictures`.
inline Board ScreenBoard(std::vector<Board::ProviderPictureSetup> pictures = {},
                         std::vector<sim::DisplayResolution> extra = {}) {
  Board b = logo_boards::FlashLogoBoard({});
  b.flash_map.present = false;
  for (const auto& m : extra) b.display.outputs[0].modes.push_back(m);
  b.logo_provider.present = !pictures.empty();
  b.logo_provider.pictures = std::move(pictures);
  return b;
}

inline Board::ProviderPictureSetup Pic(uint32_t picture_class, uint32_t format, Bytes file, uint32_t placement = 0,
                                       uint64_t x = 0, uint64_t y = 0) {
  Board::ProviderPictureSetup p;
  p.picture_class = picture_class;
  p.format = format;
  p.file = std::move(file);
  p.placement = placement;
  p.x = x;
  p.y = y;
  return p;
}

// A BMP whose file header's reserved words (bytes 6 and 8) hold x and y.
inline Bytes BmpWithLocation(uint8_t tag, uint32_t w, uint32_t h, uint16_t x, uint16_t y) {
  Bytes b = logo_boards::TaggedBmp(tag, w, h);
  b[6] = uint8_t(x), b[7] = uint8_t(x >> 8), b[8] = uint8_t(y), b[9] = uint8_t(y >> 8);
  return b;
}

struct LogoRun : testing_support::DiagBoot {
  explicit LogoRun(const Board& b, std::string driver = PSD_DIAG_DRIVER_IMAGE) : DiagBoot(b, std::move(driver)) {
    fw().pool().on_fatal = [this](const std::string& m) { fatal.push_back(m); };
  }
  // No run may free what the pool never gave out (the junk a failed call
  // leaves in its outputs) or free a block twice.
  ~LogoRun() { EXPECT_TRUE(fatal.empty()) << fatal.front(); }

  // ShowBootLogo through slot 1; remembers what was live before.
  EFI_STATUS Show(const EFI_GUID* file = &kLogoFile) {
    before.clear();
    for (const auto& blk : LiveBesidesRegistry()) before.insert(blk.seq);
    decoder_calls = modules().decoders().calls().size();
    provider_calls = modules().provider().calls().size();
    blts = console().calls.blt;
    refused = console().calls.blt_refused;
    text_calls = text() ? text()->calls().size() : 0;
    strings = font()->strings().size();
    return services->ShowBootLogo(services, const_cast<EFI_GUID*>(file));
  }

  // Blocks taken during the call and still live, besides the installed
  // badging record (which stays for other modules to read) and the hook
  // point its first signal creates in the registry (kept for the driver's life).
  std::vector<sim::PoolBlock> Leaked() {
    std::set<uintptr_t> kept = {reinterpret_cast<uintptr_t>(diag->FindHookPoint(&gBadgingNotifyProtocolGuid))};
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (bs()->LocateHandleBuffer(ByProtocol, &gBadgingNotifyProtocolGuid, nullptr, &count, &handles) == EFI_SUCCESS) {
      for (UINTN i = 0; i < count; ++i) {
        void* record = nullptr;
        if (bs()->HandleProtocol(handles[i], &gBadgingNotifyProtocolGuid, &record) == EFI_SUCCESS)
          kept.insert(reinterpret_cast<uintptr_t>(record));
      }
      bs()->FreePool(handles);
    }
    std::vector<sim::PoolBlock> out;
    for (const auto& blk : LiveBesidesRegistry())
      if (!before.count(blk.seq) && !kept.count(blk.address)) out.push_back(blk);
    return out;
  }

  // The leaked blocks, for messages.
  std::string LeakReport() {
    std::string out;
    for (const auto& blk : Leaked())
      out += " #" + std::to_string(blk.seq) + " " + std::to_string(blk.size) + " bytes (" + blk.owner + ")";
    return out;
  }

  sim::LogoModules& modules() { return *sim::LogoModulesOf(fw()); }
  sim::ConsoleModel& consoles() { return *sim::ConsolesOf(fw()); }
  sim::HiiFontModule* font() { return consoles().font(); }
  sim::TextOutput* text() { return consoles().text_console(); }
  sim::DisplayOutput& console() { return *boot.display().console(); }
  const sim::Framebuffer& screen() { return boot.display().output(0).framebuffer(); }

  // Decoder calls of the last Show, as "format.service status".
  std::vector<std::string> DecoderLog() {
    std::vector<std::string> out;
    const auto& calls = modules().decoders().calls();
    for (size_t i = decoder_calls; i < calls.size(); ++i)
      out.push_back(std::to_string(calls[i].format) + "." + calls[i].service + " " + sim::StatusName(calls[i].status));
    return out;
  }
  // Provider services of the last Show, in order.
  std::vector<std::string> ProviderLog() {
    std::vector<std::string> out;
    const auto& calls = modules().provider().calls();
    for (size_t i = provider_calls; i < calls.size(); ++i) out.push_back(calls[i].service);
    return out;
  }
  std::vector<sim::LogoModuleCall> ProviderCalls() {
    const auto& calls = modules().provider().calls();
    return {calls.begin() + static_cast<ptrdiff_t>(provider_calls), calls.end()};
  }
  size_t StringsDrawn() { return font()->strings().size() - strings; }
  uint64_t Blts() { return console().calls.blt - blts; }
  uint64_t Refused() { return console().calls.blt_refused - refused; }
  size_t TextCount(sim::TextCall::Kind kind) {
    size_t n = 0;
    for (size_t i = text_calls; i < text()->calls().size(); ++i) n += text()->calls()[i].kind == kind;
    return n;
  }

  // Top-left corner of the tagged picture `tag` on the screen (its pixel
  // (0, 0) is the only one of blue 0, green 0, red tag), or nothing.
  std::optional<std::pair<uint32_t, uint32_t>> Where(uint8_t tag) {
    const auto& fb = screen();
    for (uint32_t y = 0; y < fb.height(); ++y)
      for (uint32_t x = 0; x < fb.width(); ++x)
        if (logo_boards::Same(fb.At(x, y), Tagged(tag, 0, 0))) return std::make_pair(x, y);
    return std::nullopt;
  }
  // The whole w x h tagged picture lies at (x, y).
  bool DrawnAt(uint8_t tag, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const auto& fb = screen();
    if (uint64_t(x) + w > fb.width() || uint64_t(y) + h > fb.height()) return false;
    for (uint32_t py = 0; py < h; ++py)
      for (uint32_t px = 0; px < w; ++px)
        if (!logo_boards::Same(fb.At(x + px, y + py), Tagged(tag, px, py))) return false;
    return true;
  }

  std::set<uint64_t> before;
  size_t decoder_calls = 0, provider_calls = 0, text_calls = 0, strings = 0;
  uint64_t blts = 0, refused = 0;
  std::vector<std::string> fatal;
};

}  // namespace boot_logo
