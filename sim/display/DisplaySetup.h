// What a board says about its display: the graphics outputs with their mode
// lists, their EDIDs, the console's combined output, UGA Draw instead of the
// graphics output protocol, the legacy BIOS and the BIOS data area bytes.
// sim/display/Display.h builds the models from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct DisplayResolution {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DisplayResolution&) const = default;
};

struct DisplayOutputSetup {
  std::vector<DisplayResolution> modes;  // mode 0, 1, ... in this order
  uint32_t mode = 0;                   // current mode at power-on
  bool device_path = true;             // a real output has one; false only for odd boards
  // EFI_EDID_DISCOVERED_PROTOCOL on the output's handle: absent when neither
  // an EDID nor edid_null is given.
  std::optional<std::vector<uint8_t>> edid;  // the block's bytes
  std::string edid_source;                   // where they came from, for reports
  bool edid_null = false;                    // the protocol is there, its Edid pointer NULL
  std::optional<uint32_t> edid_size;         // SizeOfEdid when it is to differ from the block's size
  // Bad hardware: these mode numbers answer EFI_DEVICE_ERROR.
  std::vector<uint32_t> query_fails;     // QueryMode
  std::vector<uint32_t> set_mode_fails;  // SetMode
  // the output's handle carries gEfiConsoleOutDeviceGuid
  // (when it has a device path)
  bool console_out_device = true;
};

struct DisplaySetup {
  std::vector<DisplayOutputSetup> outputs;
  bool console = true;       // the console's combined output on the console-output handle
  bool uga = false;          // UGA Draw instead of the graphics output protocol
  bool legacy_bios = false;  // EFI_LEGACY_BIOS_PROTOCOL installed
  // Bad firmware: the console's graphics output keeps its mode record but
  // leaves Mode->Info NULL, so the current resolution cannot be read from it.
  bool console_mode_info = true;
  // Bad firmware: every QueryMode answer (of each output and of the console)
  // is a block of this many bytes, SizeOfInfo saying so; empty: the whole
  // record. Shorter than the record, it may not hold the resolution.
  std::optional<uint32_t> mode_info_size;
  // Bad firmware: the console's graphics output (or UGA Draw) is on the
  // console-output handle with a NULL interface, so HandleProtocol succeeds
  // and hands out NULL.
  bool console_null_interface = false;
  // BIOS data area: the current video-mode byte at 0x449 and the byte at
  // 0x4A3 that it is compared with before a mode is set again.
  uint8_t bda_449 = 0x03;
  uint8_t bda_4a3 = 0x03;
  // the console-output handle also carries the first
  // output's EDID, as where the console is that display's own handle
  bool console_edid = false;
};

// "AxB" with both numbers 1..max (decimal, no sign, at most as many digits
// as max has); false for anything else, leaving the outputs untouched.
bool ParseDimensions(const std::string& text, uint32_t max, uint32_t* first, uint32_t* second);
// "1024x768" -> {1024, 768}; false for anything else (both sides 1..65535).
bool ParseDisplayMode(const std::string& text, DisplayResolution* out);
std::string FormatDisplayMode(const DisplayResolution& mode);

}  // namespace sim
