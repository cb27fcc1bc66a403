// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL over a character grid: the console's text
// output (gST->ConOut) and each serial console. A list of text modes (mode 0
// first), modes whose QueryMode fails, the mode record kept as UEFI lays it
// out, OutputString into the grid (carriage return, line feed, backspace,
// wrap at the right edge, scroll at the bottom), and a log of the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "sim/console/ConsoleSetup.h"

namespace sim {

class Firmware;

// Trace point of every console service: records the call and flags a call
// made after ExitBootServices.
void ConsoleEnter(Firmware& firmware, const char* name, const std::string& detail);
EFI_STATUS ConsoleLeave(Firmware& firmware, const char* name, EFI_STATUS status, const std::string& detail = {});
// A service called with an interface pointer that is not the firmware's.
EFI_STATUS ConsoleNotOurs(const char* name);
std::string Utf8(const std::u16string& text);

struct TextCall {
  enum class Kind { Reset, OutputString, QueryMode, SetMode, SetAttribute, ClearScreen, SetCursorPosition, EnableCursor };
  Kind kind;
  uint64_t a = 0;  // mode, attribute, column, visible
  uint64_t b = 0;  // row
  std::u16string text;  // OutputString
  EFI_STATUS status = EFI_SUCCESS;
};
const char* TextCallName(TextCall::Kind kind);

struct TextOutputObject;

class TextOutput {
 public:
  TextOutput(Firmware& firmware, std::string name, std::vector<TextModeSize> modes, uint32_t mode,
             std::vector<uint32_t> query_fails, std::vector<uint32_t> set_mode_fails = {});
  ~TextOutput();
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  const std::string& name() const { return name_; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* protocol();
  const SIMPLE_TEXT_OUTPUT_MODE& mode() const;
  const std::vector<TextModeSize>& modes() const { return modes_; }
  TextModeSize size() const { return modes_[current_]; }  // of the current mode

  // The grid: blanks where nothing was written.
  char16_t At(uint32_t column, uint32_t row) const;
  std::u16string Row(uint32_t row) const;
  // Every row as UTF-8 without trailing blanks; trailing empty rows dropped.
  std::vector<std::string> Lines() const;

  // Every call in order; set_modes() etc. pick one kind out of it.
  const std::vector<TextCall>& calls() const { return calls_; }
  std::vector<uint64_t> Calls(TextCall::Kind kind) const;  // their first argument
  size_t Count(TextCall::Kind kind) const;

  // The services (no trace, no This check).
  EFI_STATUS Reset();
  EFI_STATUS OutputString(const CHAR16* text);
  EFI_STATUS TestString(const CHAR16* text) const;
  EFI_STATUS QueryMode(UINTN mode, UINTN* columns, UINTN* rows);
  EFI_STATUS SetMode(UINTN mode);
  EFI_STATUS SetAttribute(UINTN attribute);
  EFI_STATUS ClearScreen();
  EFI_STATUS SetCursorPosition(UINTN column, UINTN row);
  EFI_STATUS EnableCursor(BOOLEAN visible);

  Firmware& firmware() { return firmware_; }

 private:
  EFI_STATUS Record(TextCall call);
  void Clear();
  void NewLine();
  bool Fails(UINTN mode) const;

  Firmware& firmware_;
  std::string name_;
  std::vector<TextModeSize> modes_;
  std::vector<uint32_t> query_fails_;
  std::vector<uint32_t> set_mode_fails_;
  uint32_t current_ = 0;
  std::vector<char16_t> grid_;  // rows x columns of the current mode
  std::vector<TextCall> calls_;
  std::unique_ptr<TextOutputObject> object_;
};

}  // namespace sim
