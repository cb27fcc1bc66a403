// One boot of a board: a fresh machine, firmware and driver image. Load the
// image, call its entry point, let tests and steps call what it installed,
// signal the boot events, then unload and take the leak report.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/Board.h"
#include "sim/Trace.h"
#include "sim/display/Display.h"
#include "sim/firmware/Firmware.h"
#include "sim/hw/Machine.h"

namespace sim {

struct BootOptions {
  std::string driver_path;  // host image (.so); empty: the default one built with the project
  bool trace = true;
};

// Path of the default host driver image built with the project.
std::string DefaultDriverPath();
// Path of the host image that also installs the diagnostics protocol (its
// internal lookups), for boards whose steps call them; PSD_DIAG_DRIVER in the
// environment overrides it. Empty when the build has none.
std::string DiagnosticsDriverPath();

class Boot {
 public:
  Boot(const Board& board, BootOptions options = {});
  ~Boot();
  Boot(const Boot&) = delete;
  Boot& operator=(const Boot&) = delete;

  // Loads the image (dlopen of a fresh copy), hands it the hardware table and
  // calls _ModuleEntryPoint(ImageHandle, SystemTable), then attaches the
  // board's hooks (unless the board's preinstalled registry has them). Returns
  // the entry point's status;
  // a load failure returns EFI_LOAD_ERROR with load_error() telling why.
  EFI_STATUS Start();
  bool started() const { return started_; }
  EFI_STATUS entry_status() const { return entry_status_; }
  const std::string& load_error() const { return load_error_; }

  // As another module would: the first interface of a protocol, or nullptr.
  void* Locate(const EFI_GUID& guid);
  template <typename T>
  T* Locate(const EFI_GUID& guid) { return static_cast<T*>(Locate(guid)); }

  // Boot events.
  EFI_STATUS ExitBootServices() { return firmware_->ExitBootServices(); }
  EFI_STATUS SetVirtualAddressMap() { return firmware_->SetVirtualAddressMap(); }
  void SignalReadyToBoot();
  void SignalGroup(const EFI_GUID& group);

  // Names the step that runs now, for allocations, events and the trace.
  void BeginStep(const std::string& name);

  // Unloads the image (dlclose) and returns the blocks still allocated.
  std::vector<PoolBlock> Finish();

  Machine& machine() { return *machine_; }
  Firmware& firmware() { return *firmware_; }
  DisplayModel& display() { return *display_; }
  Trace& trace() { return trace_; }
  const Board& board() const { return board_; }
  const std::string& driver_path() const { return options_.driver_path; }
  uint64_t image_base() const { return image_base_; }
  uint64_t image_size() const { return image_size_; }

 private:
  Board board_;
  BootOptions options_;
  Trace trace_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Firmware> firmware_;
  std::unique_ptr<DisplayModel> display_;  // graphics outputs, EDID, legacy BIOS, low memory
  void* dl_ = nullptr;
  bool started_ = false;
  bool finished_ = false;
  EFI_STATUS entry_status_ = EFI_NOT_STARTED;
  std::string load_error_;
  uint64_t image_base_ = 0;
  uint64_t image_size_ = 0;
};

}  // namespace sim
