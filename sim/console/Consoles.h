// The consoles around the driver, made from the board for each boot after
// the display: the console's text output (gST->ConOut, on the console-output
// handle that also carries the console's combined graphics output), the
// console-output device marker on every graphics output with a device path,
// the serial consoles (text-only devices, each on its own handle with a UART
// device path and a text output of its own), EFI_HII_FONT_PROTOCOL and
// EFI_CONSOLE_CONTROL_PROTOCOL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "sim/console/ConsoleSetup.h"
#include "sim/console/Font.h"
#include "sim/console/TextOutput.h"

namespace sim {

class Firmware;
class DisplayModel;
struct ConsoleControlObject;

struct ConsoleControlCall {
  bool set = false;      // SetMode, else GetMode
  bool by_timer = false;  // the module's own switch to text
  uint32_t mode = 0;     // asked for (SetMode) or answered (GetMode)
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t at_us = 0;
};

class ConsoleControlModule {
 public:
  ConsoleControlModule(Firmware& firmware, const ConsoleControlSetup& setup, bool graphics_exists);
  ~ConsoleControlModule();
  ConsoleControlModule(const ConsoleControlModule&) = delete;
  ConsoleControlModule& operator=(const ConsoleControlModule&) = delete;

  EFI_CONSOLE_CONTROL_PROTOCOL* protocol();
  uint32_t mode() const { return mode_; }
  const std::vector<ConsoleControlCall>& calls() const { return calls_; }
  Firmware& firmware() { return firmware_; }

  EFI_STATUS GetMode(EFI_CONSOLE_CONTROL_SCREEN_MODE* mode, BOOLEAN* gop_uga_exists, BOOLEAN* std_in_locked);
  EFI_STATUS SetMode(uint32_t mode);
  void SwitchToText();  // the timer's notification

 private:
  Firmware& firmware_;
  uint32_t mode_;
  bool graphics_exists_;
  EFI_EVENT timer_ = nullptr;
  std::vector<ConsoleControlCall> calls_;
  std::unique_ptr<ConsoleControlObject> object_;
};

struct SerialConsole {
  SerialConsoleSetup setup;
  std::unique_ptr<TextOutput> output;
  std::vector<uint8_t> device_path;  // empty: none
  EFI_HANDLE handle = nullptr;
};

class ConsoleModel {
 public:
  // Installs everything into the firmware's handle database; throws
  // std::runtime_error when the font cannot be read.
  ConsoleModel(const ConsoleSetup& setup, Firmware& firmware, DisplayModel& display);
  ~ConsoleModel();
  ConsoleModel(const ConsoleModel&) = delete;
  ConsoleModel& operator=(const ConsoleModel&) = delete;

  const ConsoleSetup& setup() const { return setup_; }
  TextOutput* text_console() { return text_.get(); }  // gST->ConOut; nullptr when absent
  size_t serial_count() const { return serial_.size(); }
  SerialConsole& serial(size_t index);  // std::out_of_range past the last
  HiiFontModule* font() { return font_.get(); }
  ConsoleControlModule* console_control() { return control_.get(); }
  // The handles that carry gEfiConsoleOutDeviceGuid, in installation order.
  const std::vector<EFI_HANDLE>& console_out_devices() const { return console_out_; }

 private:
  ConsoleSetup setup_;
  Firmware& firmware_;
  std::unique_ptr<TextOutput> text_;
  std::vector<SerialConsole> serial_;
  std::unique_ptr<HiiFontModule> font_;
  std::unique_ptr<ConsoleControlModule> control_;
  std::vector<EFI_HANDLE> console_out_;
  int marker_ = 0;  // the console-output device marker's interface (no members)
};

// Called by the boot after the display is built.
void AttachConsoles(Firmware& firmware, const ConsoleSetup& setup, DisplayModel& display);
void DetachConsoles(Firmware& firmware);
// The consoles of a boot's firmware, or nullptr.
ConsoleModel* ConsolesOf(const Firmware& firmware);

// Device path of serial console `index`: ACPI PNP0501 with _UID index, a UART
// node (115200 baud, 8 data bits, no parity, 1 stop bit) and a VT100 vendor node.
std::vector<uint8_t> SerialDevicePath(size_t index);

}  // namespace sim
