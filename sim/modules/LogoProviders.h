// Other firmware modules around the boot logo and the badging strings, made
// from the board for each boot (beside the decoders of LogoModules.h):
//
//   LogoProviderModule    PLATFORM_LOGO_PROTOCOL: pictures by class and
//                         instance, the native-size question, badging strings
//   LogoPolicyModule      LOGO_DISPLAY_POLICY_PROTOCOL with its supplied bitmap
//   BootLogoModule        EFI_BOOT_LOGO_PROTOCOL: keeps a copy of the logo and
//                         builds the ACPI BGRT table and its BMP picture
//   BadgingStringModule   BADGING_STRING_PROTOCOL with the automatic placement
//   BadgingConsumer       a module that watches BADGING_NOTIFY_PROTOCOL and may
//                         take the drawing of the strings over
//   FlashWindow           the flash as memory: the picture bytes of logo areas
//                         at flash_base + offset, mapped into the machine
//
// Each protocol object is one struct whose first member is the interface,
// recovered from This by one checked helper; every entry and exit goes
// through the firmware's trace point, and every call is kept in calls().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Logo.h"
#include "sim/hw/MemoryWindow.h"
#include "sim/Board.h"
#include "sim/hw/Machine.h"

namespace sim {

class Firmware;

// One call of a module's service: its arguments and its answer.
struct LogoModuleCall {
  std::string service;
  std::string args;
  std::string answer;  // status name, TRUE/FALSE, or what came back
};

// The bytes a real flash shows at its addresses: erased (0xFF) where no area
// file lies. Reads of any width; writes are dropped. The bytes lie at their
// physical address in the host when it is free (sim/hw/MemoryWindow.h).
class FlashWindow : public MemoryWindow {
 public:
  FlashWindow(uint64_t base, const Bytes& bytes) : MemoryWindow(base, bytes, "flash window") {}
  const char* Name() const override { return "flash-window"; }
};

// The window's bytes for a board: from flash_base to the end of the last area
// that has a file. Empty when no area has one.
Bytes BuildFlashWindow(const Board& board);
// Largest flash window the simulator maps.
constexpr uint64_t kMaxFlashWindowBytes = 64ull << 20;

class LogoProviderModule {
 public:
  LogoProviderModule(Firmware& firmware, const Board::LogoProviderSetup& setup);
  ~LogoProviderModule();
  LogoProviderModule(const LogoProviderModule&) = delete;
  LogoProviderModule& operator=(const LogoProviderModule&) = delete;
  void Install();
  PLATFORM_LOGO_PROTOCOL* protocol();
  const std::vector<LogoModuleCall>& calls() const { return calls_; }
  struct Object;

 private:
  friend struct LogoProviderThunks;
  Firmware& fw_;
  Board::LogoProviderSetup setup_;
  std::optional<size_t> last_handed_out_;  // the picture of the last GetImage that found one
  std::unique_ptr<Object> object_;
  std::vector<LogoModuleCall> calls_;
};

class LogoPolicyModule {
 public:
  LogoPolicyModule(Firmware& firmware, const Board::LogoPolicySetup& setup);
  ~LogoPolicyModule();
  void Install();
  LOGO_DISPLAY_POLICY_PROTOCOL* protocol();
  // The supplied record, or nullptr; its pixels (what the record points at).
  const SUPPLIED_LOGO* supplied() const;
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& pixels() const { return pixels_; }
  struct Object;

 private:
  Firmware& fw_;
  Board::LogoPolicySetup setup_;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels_;
  std::unique_ptr<Object> object_;
};

class BootLogoModule {
 public:
  BootLogoModule(Firmware& firmware, const Board::BootLogoSetup& setup);
  ~BootLogoModule();
  void Install();
  EFI_BOOT_LOGO_PROTOCOL* protocol();
  const std::vector<LogoModuleCall>& calls() const { return calls_; }
  // The kept logo (empty when none or invalidated).
  bool has_logo() const { return !logo_.empty(); }
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& logo() const { return logo_; }
  uint64_t x() const { return x_; }
  uint64_t y() const { return y_; }
  uint64_t width() const { return width_; }
  uint64_t height() const { return height_; }
  // The ACPI BGRT table (56 bytes) and the BMP file its Image Address names;
  // both empty until a logo is kept.
  const Bytes& bgrt() const { return bgrt_; }
  const Bytes& bmp() const { return bmp_; }
  struct Object;
  EFI_STATUS SetBootLogo(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* blt, UINTN x, UINTN y, UINTN width, UINTN height);

 private:
  void Rebuild();
  Firmware& fw_;
  Board::BootLogoSetup setup_;
  std::unique_ptr<Object> object_;
  std::vector<LogoModuleCall> calls_;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> logo_;
  uint64_t x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  Bytes bgrt_;
  Bytes bmp_;
};

// The BMP file (24-bit, bottom-up rows padded to 4 bytes) of a bitmap.
Bytes BuildBmp24(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* pixels, uint64_t width, uint64_t height);
// The 56-byte BGRT table naming a picture at image_address.
Bytes BuildBgrt(const Board::BootLogoSetup& setup, uint64_t image_address, uint32_t x, uint32_t y);

class BadgingStringModule {
 public:
  BadgingStringModule(Firmware& firmware, const Board::BadgingStringProtocolSetup& setup);
  ~BadgingStringModule();
  void Install();
  BADGING_STRING_PROTOCOL* protocol();
  const std::vector<LogoModuleCall>& calls() const { return calls_; }
  // Automatic placements made in the current round.
  uint64_t round_placements() const { return round_; }
  uint64_t rounds_ended() const { return rounds_ended_; }
  struct Object;

 private:
  friend struct BadgingStringThunks;
  // The strings that answer for a selector, in board order.
  std::vector<const Board::BadgingStringSetup*> For(uint8_t selector) const;
  Firmware& fw_;
  Board::BadgingStringProtocolSetup setup_;
  std::unique_ptr<Object> object_;
  std::vector<LogoModuleCall> calls_;
  uint64_t round_ = 0;
  uint64_t rounds_ended_ = 0;
};

// What the consumer saw of one installed BADGING_RECORD.
struct BadgingRecordSeen {
  uint32_t size = 0;
  uint32_t status_in = 0;
  uint32_t status_out = 0;
  uint64_t logo = 0;
  uint8_t selector = 0;
  uint8_t option = 0;
  bool took_over = false;
  uint64_t strings_drawn = 0;  // strings it drew itself (a marker band per string)
};

class BadgingConsumer {
 public:
  BadgingConsumer(Firmware& firmware, const Board::BadgingConsumerSetup& setup);
  ~BadgingConsumer();
  // Registers the protocol notify on gBadgingNotifyProtocolGuid.
  void Install();
  const std::vector<BadgingRecordSeen>& records() const { return records_; }
  void OnNotify();

 private:
  Firmware& fw_;
  Board::BadgingConsumerSetup setup_;
  EFI_EVENT event_ = nullptr;
  void* registration_ = nullptr;
  std::vector<BadgingRecordSeen> records_;
};

// Marker colour and height of the bands the consumer draws for each string.
constexpr uint32_t kBadgingMarkerHeight = 4;
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kBadgingMarker = {0x00, 0xC0, 0xFF, 0x00};

}  // namespace sim
