/*
 * Builds a board's consoles and publishes them to the driver through the firmware's handle
 * database and system table. AttachConsoles creates one ConsoleModel per Firmware and keeps it in
 * a static map until DetachConsoles drops it. The model installs text outputs, serial consoles,
 * the font and console control, then renews the system table's checksum. Driver calls to console
 * control arrive at static functions, which recover the object from its interface pointer, trace
 * the call and pass it to the module. The firmware must outlive its attached model, because the
 * module's destructor may close a timer event there.
 */
#include "sim/console/Consoles.h"
#include "sim/Records.h"

#include <map>
#include <set>
#include <stdexcept>

#include "sim/display/Display.h"
#include "sim/firmware/Firmware.h"
#include "sim/firmware/Services.h"

namespace sim {

namespace {

constexpr uint64_t kControlMagic = 0x4C5254434F4C5453ULL;  // "STOLCTRL"
// Terminal type of a serial console: the VT100 vendor GUID of UEFI.
constexpr EFI_GUID kVt100Guid = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr uint64_t kSerialBaudRate = 115200;

// Addresses of the console-control interfaces currently alive. The constructor and destructor of
// ConsoleControlModule keep it up to date, and RecoverControl consults it.
std::set<const void*>& LiveObjects() {
  static std::set<const void*> objects;
  return objects;
}

// Owns the models, keyed by the firmware's address. An entry left behind after its firmware is
// gone would hold a dangling reference and could be found by a new firmware at the same address.
std::map<const Firmware*, std::unique_ptr<ConsoleModel>>& Attached() {
  static std::map<const Firmware*, std::unique_ptr<ConsoleModel>> consoles;
  return consoles;
}

const char* ScreenModeName(uint32_t mode) {
  return mode == EfiConsoleControlScreenText ? "text" : mode == EfiConsoleControlScreenGraphics ? "graphics" : "?";
}

#pragma pack(push, 1)
struct UartNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;    // 1: none
  UINT8 StopBits;  // 1: one
};
struct VendorNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
struct AcpiNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
#pragma pack(pop)
static_assert(sizeof(UartNode) == 19);
static_assert(sizeof(VendorNode) == 20);
static_assert(sizeof(AcpiNode) == 12);

}  // namespace

// Builds the path as four nodes back to back, 12 + 19 + 20 + 4 = 55 bytes. The console's index
// goes into the ACPI node's UID, which is the only part that differs between consoles.
std::vector<uint8_t> SerialDevicePath(size_t index) {
  AcpiNode acpi{{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(AcpiNode), 0}}, (0x0501u << 16) | 0x41D0, uint32_t(index)};
  // The node length is stored as low byte, then high byte; a high byte of 0 is right because each
  // node here is shorter than 256 bytes.
  UartNode uart{{MESSAGING_DEVICE_PATH, MSG_UART_DP, {sizeof(UartNode), 0}}, 0, kSerialBaudRate, 8, 1, 1};
  VendorNode vt100{{MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, {sizeof(VendorNode), 0}}, kVt100Guid};
  EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  std::vector<uint8_t> path;
  auto put = [&](const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    path.insert(path.end(), b, b + n);
  };
  put(&acpi, sizeof acpi);
  put(&uart, sizeof uart);
  put(&vt100, sizeof vt100);
  put(&end, sizeof end);
  return path;
}

// ------------------------------------------------------------------ console control
struct ConsoleControlObject {
  EFI_CONSOLE_CONTROL_PROTOCOL iface;  // first: recovered from This
  uint64_t magic = kControlMagic;
  ConsoleControlModule* owner = nullptr;
};

namespace {

ConsoleControlObject* RecoverControl(EFI_CONSOLE_CONTROL_PROTOCOL* This) {
  // Membership is tested before anything is read through the pointer, so a stray This is rejected
  // without touching its memory. The magic is looked at only after that.
  if (This == nullptr || LiveObjects().count(This) == 0) return nullptr;
  auto* o = reinterpret_cast<ConsoleControlObject*>(This);
  return o->magic == kControlMagic ? o : nullptr;
}

EFI_STATUS EFIAPI ControlGetMode(EFI_CONSOLE_CONTROL_PROTOCOL* This, EFI_CONSOLE_CONTROL_SCREEN_MODE* mode,
                                 BOOLEAN* gop_uga_exists, BOOLEAN* std_in_locked) {
  static constexpr const char* kName = "ConsoleControl.GetMode";
  ConsoleControlObject* o = RecoverControl(This);
  if (o == nullptr) return ConsoleNotOurs(kName);
  Firmware& fw = o->owner->firmware();
  ConsoleEnter(fw, kName, "");
  const EFI_STATUS s = o->owner->GetMode(mode, gop_uga_exists, std_in_locked);
  // The mode is dereferenced for the trace only on success, which GetMode does not return for a
  // null pointer.
  return ConsoleLeave(fw, kName, s, s == EFI_SUCCESS ? ScreenModeName(*mode) : "");
}

EFI_STATUS EFIAPI ControlSetMode(EFI_CONSOLE_CONTROL_PROTOCOL* This, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  static constexpr const char* kName = "ConsoleControl.SetMode";
  ConsoleControlObject* o = RecoverControl(This);
  if (o == nullptr) return ConsoleNotOurs(kName);
  Firmware& fw = o->owner->firmware();
  ConsoleEnter(fw, kName, std::string("mode=") + ScreenModeName(mode) + " (" + std::to_string(uint32_t(mode)) + ")");
  return ConsoleLeave(fw, kName, o->owner->SetMode(uint32_t(mode)));
}

EFI_STATUS EFIAPI ControlLockStdIn(EFI_CONSOLE_CONTROL_PROTOCOL* This, CHAR16*) {
  static constexpr const char* kName = "ConsoleControl.LockStdIn";
  ConsoleControlObject* o = RecoverControl(This);
  if (o == nullptr) return ConsoleNotOurs(kName);
  ConsoleEnter(o->owner->firmware(), kName, "");
  // The request is traced but changes no state and adds nothing to the module's call records.
  return ConsoleLeave(o->owner->firmware(), kName, EFI_UNSUPPORTED, "this console has no input");
}

// The context is the module that created the event, so the event must be closed before the module
// goes away.
VOID EFIAPI SwitchToTextNotify(EFI_EVENT, VOID* context) { static_cast<ConsoleControlModule*>(context)->SwitchToText(); }

}  // namespace

ConsoleControlModule::ConsoleControlModule(Firmware& firmware, const ConsoleControlSetup& setup, bool graphics_exists)
    : firmware_(firmware), mode_(setup.mode), graphics_exists_(graphics_exists) {
  object_ = std::make_unique<ConsoleControlObject>();
  object_->owner = this;
  object_->iface = {ControlGetMode, ControlSetMode, ControlLockStdIn};
  // Has to be registered before a driver can use the interface; otherwise RecoverControl would
  // turn its calls away.
  LiveObjects().insert(&object_->iface);
  if (setup.switch_to_text_at_us) {
    const uint64_t now_us = firmware_.machine().now_ps() / 1000000ULL;
    // The board gives an absolute time, while the timer is relative. With 300 us already elapsed
    // and a setting of 1000, 700 us remain; a time already past becomes 0 instead of wrapping.
    const uint64_t due = *setup.switch_to_text_at_us > now_us ? *setup.switch_to_text_at_us - now_us : 0;
    firmware_.events().Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SwitchToTextNotify, this, nullptr, &timer_);
    // UEFI timers count in units of 100 ns, hence ten per microsecond: 700 us become 7000.
    if (timer_ != nullptr) firmware_.events().SetTimer(timer_, TimerRelative, due * 10);
  }
}

ConsoleControlModule::~ConsoleControlModule() {
  // Once the address is gone from the set, a call through a pointer the driver kept is answered as
  // not ours instead of reaching a destroyed object.
  LiveObjects().erase(&object_->iface);
  if (timer_ != nullptr) firmware_.events().Close(timer_);
}

EFI_CONSOLE_CONTROL_PROTOCOL* ConsoleControlModule::protocol() { return &object_->iface; }

EFI_STATUS ConsoleControlModule::GetMode(EFI_CONSOLE_CONTROL_SCREEN_MODE* mode, BOOLEAN* gop_uga_exists,
                                         BOOLEAN* std_in_locked) {
  const uint64_t at = firmware_.machine().now_ps() / 1000000ULL;
  // A null mode is refused before any output is written, and the failed call is still recorded,
  // with mode 0.
  if (mode == nullptr) {
    Record(calls_, {false, false, 0, EFI_INVALID_PARAMETER, at});
    return EFI_INVALID_PARAMETER;
  }
  *mode = EFI_CONSOLE_CONTROL_SCREEN_MODE(mode_);
  // The two flags are optional outputs. Standard input is always reported as unlocked, in line
  // with ControlLockStdIn refusing to lock it.
  if (gop_uga_exists != nullptr) *gop_uga_exists = graphics_exists_ ? TRUE : FALSE;
  if (std_in_locked != nullptr) *std_in_locked = FALSE;
  Record(calls_, {false, false, mode_, EFI_SUCCESS, at});
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleControlModule::SetMode(uint32_t mode) {
  const uint64_t at = firmware_.machine().now_ps() / 1000000ULL;
  EFI_STATUS status = EFI_SUCCESS;
  // The range test comes first, so an unknown number is an invalid parameter, while graphics on a
  // board without graphics output is unsupported. Either way mode_ keeps its value, and the record
  // holds the mode that was asked for.
  if (mode >= EfiConsoleControlScreenMaxValue) status = EFI_INVALID_PARAMETER;
  else if (mode == EfiConsoleControlScreenGraphics && !graphics_exists_) status = EFI_UNSUPPORTED;
  if (status == EFI_SUCCESS) mode_ = mode;
  Record(calls_, {true, false, mode, status, at});
  return status;
}

// Runs from the timer event and sets the mode directly, without SetMode's checks. The second flag
// of its record tells this switch from one requested by the driver.
void ConsoleControlModule::SwitchToText() {
  const uint64_t at = firmware_.machine().now_ps() / 1000000ULL;
  firmware_.TraceCall("ConsoleControl.timer", "the console switches itself to text");
  mode_ = EfiConsoleControlScreenText;
  Record(calls_, {true, true, EfiConsoleControlScreenText, EFI_SUCCESS, at});
  firmware_.TraceResult("ConsoleControl.timer", EFI_SUCCESS);
}

// ------------------------------------------------------------------ the model
ConsoleModel::ConsoleModel(const ConsoleSetup& setup, Firmware& firmware, DisplayModel& display)
    : setup_(setup), firmware_(firmware) {
  HandleDb& db = firmware_.handles();
  EFI_SYSTEM_TABLE* st = firmware_.system_table();

  // The text output beside the console's graphics output.
  const bool text = setup_.text.present.value_or(display.console() != nullptr);
  if (text) {
    // Repeats the reader's rule for setups that did not come through ReadTextConsole. An empty
    // mode list fails here too, since even mode 0 is then out of range.
    if (setup_.text.mode >= setup_.text.modes.size())
      throw std::invalid_argument("text console: current mode " + std::to_string(setup_.text.mode) +
                                  " is not in its list of " + std::to_string(setup_.text.modes.size()) + " modes");
    text_ = std::make_unique<TextOutput>(firmware_, "console", setup_.text.modes, setup_.text.mode,
                                         setup_.text.query_fails, setup_.text.set_mode_fails);
    // Starts from the handle already in the table, so the text output joins the graphics output
    // there. The variable is stored back afterwards, so the table carries whatever handle Install
    // leaves in it.
    EFI_HANDLE handle = st->ConsoleOutHandle;
    db.Install(&handle, &gEfiSimpleTextOutProtocolGuid, text_->protocol());
    st->ConsoleOutHandle = handle;
    st->ConOut = text_->protocol();
  }

  // Every graphics output with a device path is a console-output device
  // unless the board says otherwise; then the serial consoles.
  for (size_t i = 0; i < display.output_count(); ++i) {
    DisplayOutput& o = display.output(i);
    if (o.device_path().empty() || !display.setup().outputs[i].console_out_device) continue;
    EFI_HANDLE handle = o.handle();
    // The same marker_ serves as the interface on every console-output device; it must live as
    // long as the handles refer to it.
    db.Install(&handle, &gEfiConsoleOutDeviceGuid, &marker_);
    console_out_.push_back(handle);
  }
  serial_.reserve(setup_.serial.size());
  for (size_t i = 0; i < setup_.serial.size(); ++i) {
    SerialConsole s;
    s.setup = setup_.serial[i];
    // Only this console's copy is named; setup_ keeps the empty name. The index counts all serial
    // consoles, so an unnamed one after a named one is "serial1".
    if (s.setup.name.empty()) s.setup.name = "serial" + std::to_string(i);
    // A serial console has a single mode, number 0, with the board's columns and rows, and no mode
    // that fails.
    s.output = std::make_unique<TextOutput>(firmware_, s.setup.name,
                                            std::vector<TextModeSize>{{s.setup.columns, s.setup.rows}}, 0,
                                            std::vector<uint32_t>{});
    if (s.setup.device_path) {
      s.device_path = SerialDevicePath(i);
      // The database receives a pointer into the vector's buffer. Moving the console into serial_
      // below hands over that buffer without relocating it, so the pointer stays valid; changing
      // the path's size later could break it.
      db.Install(&s.handle, &gEfiDevicePathProtocolGuid, s.device_path.data());
    }
    db.Install(&s.handle, &gEfiSimpleTextOutProtocolGuid, s.output->protocol());
    db.Install(&s.handle, &gEfiConsoleOutDeviceGuid, &marker_);
    console_out_.push_back(s.handle);
    serial_.push_back(std::move(s));
  }

  if (setup_.font.present) {
    font_ = std::make_unique<HiiFontModule>(firmware_, setup_.font.file.empty() ? DefaultFontPath() : setup_.font.file);
    EFI_HANDLE handle = nullptr;
    db.Install(&handle, &gEfiHiiFontProtocolGuid, font_->protocol());
  }
  if (setup_.control.present) {
    // Any graphics output counts, not just the console's own; with none, the module refuses a
    // switch to graphics.
    control_ = std::make_unique<ConsoleControlModule>(firmware_, setup_.control, display.output_count() != 0);
    EFI_HANDLE handle = nullptr;
    db.Install(&handle, &gEfiConsoleControlProtocolGuid, control_->protocol());
  }
  // The checksum covers its own field as zero, so it is cleared first. This must follow the
  // changes to ConOut and ConsoleOutHandle above, or the table would no longer match its CRC.
  st->Hdr.CRC32 = 0;
  st->Hdr.CRC32 = SimCrc32(st, sizeof *st);
}

ConsoleModel::~ConsoleModel() = default;

SerialConsole& ConsoleModel::serial(size_t index) {
  if (index >= serial_.size())
    throw std::out_of_range("serial console " + std::to_string(index) + ": the board has " +
                            std::to_string(serial_.size()));
  return serial_[index];
}

void AttachConsoles(Firmware& firmware, const ConsoleSetup& setup, DisplayModel& display) {
  // The new model is fully built before it replaces one already attached to this firmware, so for
  // a moment both exist. If construction throws, the earlier model stays.
  Attached()[&firmware] = std::make_unique<ConsoleModel>(setup, firmware, display);
}

// Destroys the model while the firmware is still usable, which closing the console-control timer
// needs. With nothing attached it does nothing.
void DetachConsoles(Firmware& firmware) { Attached().erase(&firmware); }

// Gives null when no consoles are attached. The map keeps ownership, so the pointer is good only
// until the next attach or detach for this firmware.
ConsoleModel* ConsolesOf(const Firmware& firmware) {
  auto it = Attached().find(&firmware);
  return it == Attached().end() ? nullptr : it->second.get();
}

}  // namespace sim
