// What a board says about its consoles: the text output on the console-output
// handle (its text modes and the ones that cannot be queried), the serial
// consoles, the font behind EFI_HII_FONT_PROTOCOL and the console-control
// protocol. sim/console/Consoles.h builds the models from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct TextModeSize {
  uint32_t columns = 0;
  uint32_t rows = 0;
  bool operator==(const TextModeSize&) const = default;
};

// The console's text output, gST->ConOut, on gST->ConsoleOutHandle.
struct TextConsoleSetup {
  // Unset: present exactly when the display has the console's combined
  // graphics output (and then on the same handle).
  std::optional<bool> present;
  // Mode 0 first. 80x25 and 80x50 are the two modes every console has; the
  // others are the character grids of 800x600, 1024x768 and 1920x1080 in
  // 8 x 19 cells.
  std::vector<TextModeSize> modes = {{80, 25}, {80, 50}, {100, 31}, {128, 40}, {240, 56}};
  uint32_t mode = 0;                 // current mode at power-on
  std::vector<uint32_t> query_fails;  // QueryMode (and SetMode) of these answer EFI_DEVICE_ERROR
  // SetMode of these answers EFI_DEVICE_ERROR while QueryMode lists them, as
  // a console splitter does when one of its consoles refuses the mode.
  std::vector<uint32_t> set_mode_fails;
};

// A text-only console (a terminal on a serial port) on its own handle.
struct SerialConsoleSetup {
  std::string name;  // for reports; "serial0", "serial1", ... by default
  uint32_t columns = 80;
  uint32_t rows = 25;
  bool device_path = true;  // false: a console-output device without a device path
};

struct FontSetup {
  bool present = true;
  std::string file;  // a PSF font (.psf or .psf.gz); empty: the packaged default
};

struct ConsoleControlSetup {
  bool present = false;
  uint32_t mode = 0;  // EfiConsoleControlScreenText (0) or EfiConsoleControlScreenGraphics (1)
  // The console switches itself to text at this simulated time (a timer event
  // of the module), as a key press on a real board would.
  std::optional<uint64_t> switch_to_text_at_us;
};

struct ConsoleSetup {
  TextConsoleSetup text;
  std::vector<SerialConsoleSetup> serial;
  FontSetup font;
  ConsoleControlSetup control;
};

// "80x25" -> {80, 25}; false for anything else (both sides 1..1000).
bool ParseTextMode(const std::string& text, TextModeSize* out);
std::string FormatTextMode(const TextModeSize& mode);

}  // namespace sim
