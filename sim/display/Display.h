// The display around the driver: graphics outputs with a framebuffer and a
// mode list each, behind EFI_GRAPHICS_OUTPUT_PROTOCOL (or UGA Draw, when the
// board asks for it), on handles with a device path and an EDID; the
// console's combined output on the system table's console-output handle,
// which has no device path and sets and draws on every output as a console
// splitter does; the legacy BIOS protocol; and the first page of real-mode
// memory with the BIOS data area.
//
// Protocol objects follow one shape: the interface table first, the state
// after it, and every service recovers its object from This with one checked
// helper and passes through one trace point.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/GraphicsOutput.h"
#include "sim/display/DisplaySetup.h"
#include "sim/display/Framebuffer.h"
#include "sim/display/LowMemory.h"

namespace sim {

class Firmware;
class Machine;
class DisplayModel;
struct GraphicsOutputObject;
struct UgaDrawObject;

// What one output (or the console) was asked, for tests and reports.
// One block transfer asked of an output: what, where, and the answer.
struct BltRecord {
  uint32_t operation = 0;
  UINTN source_x = 0, source_y = 0;
  UINTN destination_x = 0, destination_y = 0;
  UINTN width = 0, height = 0;
  EFI_STATUS status = EFI_SUCCESS;
  bool operator==(const BltRecord&) const = default;
};

struct OutputCalls {
  uint64_t query_mode = 0;
  std::vector<uint32_t> set_mode;  // mode numbers asked for, in order, refused ones included
  uint64_t blt = 0;
  uint64_t blt_refused = 0;
  uint64_t get_mode = 0;  // UGA Draw
  std::vector<BltRecord> blts;  // every Blt, in order (at most kMaxBltRecords)
};
constexpr size_t kMaxBltRecords = 4096;

class DisplayOutput {
 public:
  DisplayOutput(DisplayModel& display, std::string name, DisplayOutputSetup setup);

  const std::string& name() const { return name_; }  // "0", "1", ... or "console"
  bool is_console() const { return console_; }
  DisplayModel& model() const { return display_; }
  const std::vector<DisplayResolution>& modes() const { return setup_.modes; }
  uint32_t current_mode() const { return current_; }
  DisplayResolution resolution() const;  // of the current mode ({0, 0} when there are no modes)
  EFI_HANDLE handle() const { return handle_; }
  const std::vector<uint8_t>& device_path() const { return device_path_; }  // empty: none
  // The console's outputs, in board order; empty for an output.
  const std::vector<DisplayOutput*>& children() const { return children_; }

  // The screen. The console has none of its own: it shows its first output's.
  const Framebuffer& framebuffer() const;
  Framebuffer& framebuffer();
  BltPixel Pixel(uint32_t x, uint32_t y) const { return framebuffer().At(x, y); }

  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop() const;        // nullptr under UGA Draw
  EFI_UGA_DRAW_PROTOCOL* uga() const;               // nullptr under the graphics output protocol
  EFI_EDID_DISCOVERED_PROTOCOL* edid() const;       // nullptr when there is none

  OutputCalls calls;
  // Called after every Blt asked of this output (with its record, refused
  // ones included) and after every mode switch (with nullptr), for tests
  // that follow the screen change by change.
  std::function<void(const DisplayOutput&, const BltRecord*)> on_change;

  // The services behind both protocols (no trace, no This check).
  EFI_STATUS QueryMode(uint32_t mode, UINTN* size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
  EFI_STATUS SetMode(uint32_t mode);
  EFI_STATUS Blt(const BltRequest& request);
  // First mode of width x height, or -1.
  int64_t FindMode(uint32_t width, uint32_t height) const;

 private:
  friend class DisplayModel;
  void Apply(uint32_t mode);  // switch, clear the screen, refresh the mode record
  void RefreshModeRecord();
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(uint32_t mode) const;

  DisplayModel& display_;
  std::string name_;
  DisplayOutputSetup setup_;
  bool console_ = false;
  uint32_t current_ = 0;
  Framebuffer framebuffer_;
  std::vector<DisplayOutput*> children_;
  std::vector<uint8_t> device_path_;
  EFI_HANDLE handle_ = nullptr;
  std::unique_ptr<GraphicsOutputObject> gop_;
  std::unique_ptr<UgaDrawObject> uga_;
  struct EdidObject;
  std::unique_ptr<EdidObject> edid_;
};

class DisplayModel {
 public:
  // Installs the protocols into the firmware's handle database, puts the
  // console's output on the system table's console-output handle and maps
  // the low-memory page into the machine. Allocates no pool.
  DisplayModel(const DisplaySetup& setup, Firmware& firmware, Machine& machine);
  ~DisplayModel();
  DisplayModel(const DisplayModel&) = delete;
  DisplayModel& operator=(const DisplayModel&) = delete;

  const DisplaySetup& setup() const { return setup_; }
  size_t output_count() const { return outputs_.size(); }
  DisplayOutput& output(size_t index);  // std::out_of_range past the last
  DisplayOutput* console() { return console_.get(); }  // nullptr when the board has none
  LowMemory& low_memory() { return low_memory_; }
  EFI_LEGACY_BIOS_PROTOCOL* legacy_bios();  // nullptr when absent

  // QueryMode answers still held by their receiver (pool blocks).
  size_t LiveModeInfoBuffers() const;
  // Writes what the console shows (its first output's framebuffer) as PNG.
  bool Screenshot(const std::string& path, std::string* error = nullptr) const;

  Firmware& firmware() { return firmware_; }

  // Trace point of every display service: records the call, and flags a
  // call made after ExitBootServices.
  void Enter(const char* name, const std::string& detail);
  EFI_STATUS Leave(const char* name, EFI_STATUS status, const std::string& detail = {});

 private:
  void InstallOutput(DisplayOutput& output, bool with_device_path, size_t index);
  void InstallConsole();

  DisplaySetup setup_;
  Firmware& firmware_;
  Machine& machine_;
  LowMemory low_memory_;
  std::vector<std::unique_ptr<DisplayOutput>> outputs_;
  std::unique_ptr<DisplayOutput> console_;
  struct LegacyBiosObject;
  std::unique_ptr<LegacyBiosObject> legacy_bios_;
};

}  // namespace sim
