// One boot: loads a fresh copy of the driver image with dlopen, hands it the
// hardware-access table and the system table, and unloads it at the end.
#include "sim/Boot.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/HostBridge.h"
#include "sim/modules/LogoModules.h"
#include "sim/Chipset.h"
#include "sim/console/Consoles.h"
#include "sim/modules/ConsoleModeModules.h"

#if __has_include("psd_paths.h")
#include "psd_paths.h"
#endif

namespace sim {

namespace {

// Runs one boot of a driver image against a simulated machine. The constructor builds the machine,
// firmware and attached modules from the board; Start loads the image, gives it kHostAccess and
// calls its entry point; Finish unloads it. The functions in that table carry no context argument,
// so they reach the machine through g_machine, which Start sets and Finish clears. That shared
// pointer is why g_active admits one loaded image at a time.
Machine* g_machine = nullptr;  // the machine of the boot whose image is loaded
Boot* g_active = nullptr;      // at most one image is loaded at a time

UINT32 HostIoRead(UINT16 port, UINT8 width) { return g_machine->IoRead(port, width); }
VOID HostIoWrite(UINT16 port, UINT8 width, UINT32 value) { g_machine->IoWrite(port, width, value); }
UINT64 HostMmioRead(UINTN address, UINT8 width) { return g_machine->MmioRead(address, width); }
VOID HostMmioWrite(UINTN address, UINT8 width, UINT64 value) { g_machine->MmioWrite(address, width, value); }
UINT64 HostReadTsc() { return g_machine->ReadTsc(); }
UINTN HostReadFlags() { return g_machine->ReadFlags(); }
VOID HostSetInterruptFlag(BOOLEAN enable) { g_machine->SetInterruptFlag(enable != 0); }
VOID HostPause() { g_machine->Pause(); }
VOID HostFence() { g_machine->Fence(); }

// Filled by position, so the order must follow HOST_HARDWARE_ACCESS; HostPause and HostFence have
// the same type and would swap without a compile error.
const HOST_HARDWARE_ACCESS kHostAccess = {
    HOST_HARDWARE_ACCESS_VERSION, sizeof(HOST_HARDWARE_ACCESS), HostIoRead, HostIoWrite, HostMmioRead, HostMmioWrite,
    HostReadTsc, HostReadFlags, HostSetInterruptFlag, HostPause, HostFence,
};

struct ImageRange {
  uintptr_t base = 0;
  uintptr_t end = 0;
};

// Extent of the loaded object that holds `symbol`, from its load segments.
ImageRange RangeOf(void* symbol) {
  Dl_info info{};
  ImageRange range;
  if (dladdr(symbol, &info) == 0) return range;
  // dladdr gives the object's base address but no size, so the loaded objects are walked to find
  // the one whose range holds that base.
  struct Search {
    uintptr_t base;
    ImageRange* range;
  } search{reinterpret_cast<uintptr_t>(info.dli_fbase), &range};
  dl_iterate_phdr(
      [](dl_phdr_info* pi, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        uintptr_t lo = UINTPTR_MAX, hi = 0;
        for (int i = 0; i < pi->dlpi_phnum; ++i) {
          const auto& ph = pi->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          lo = std::min<uintptr_t>(lo, pi->dlpi_addr + ph.p_vaddr);
          // Addresses are the load bias plus p_vaddr, and p_memsz counts zero-filled data too.
          // With bias 0x7000 and segments at 0 (0x1800 long) and 0x2000 (0x500 long), the range is
          // 0x7000 to 0x9500, end excluded.
          hi = std::max<uintptr_t>(hi, pi->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        if (lo <= s->base && s->base < hi) {
          s->range->base = lo;
          s->range->end = hi;
          return 1;
        }
        return 0;
      },
      &search);
  return range;
}

}  // namespace

// The environment variable wins over the path set at build time. The last resort has no slash, so
// dlopen looks for it in the library search path, not the working directory.
std::string DefaultDriverPath() {
  if (const char* env = std::getenv("PSD_DRIVER")) return env;
#ifdef PSD_DEFAULT_DRIVER
  return PSD_DEFAULT_DRIVER;
#else
  return "psdriver.so";
#endif
}

std::string DiagnosticsDriverPath() {
  if (const char* env = std::getenv("PSD_DIAG_DRIVER")) return env;
#ifdef PSD_DIAG_DRIVER_IMAGE
  return PSD_DIAG_DRIVER_IMAGE;
#else
  return "";
#endif
}

// The order follows the dependencies: the firmware takes the machine, the chipset takes both, and
// the consoles take the display. The default driver path is settled here, not in Start.
Boot::Boot(const Board& board, BootOptions options) : board_(board), options_(std::move(options)) {
  trace_.enabled = options_.trace;
  machine_ = std::make_unique<Machine>(trace_);
  machine_->tsc_hz = board_.tsc_hz;
  machine_->pcie_window_base = board_.pcie_window_base;
  machine_->tsc_start = board_.tsc_start;
  machine_->set_interrupts_enabled(board_.interrupts_enabled);
  if (!board_.cmos.empty()) machine_->cmos().Load(std::span<const uint8_t>(board_.cmos.data(), board_.cmos.size()));
  PrepareChipsetBoard(board_);
  firmware_ = std::make_unique<Firmware>(board_, *machine_, trace_);
  machine_->chipset = std::make_shared<Chipset>(board_, *machine_, *firmware_);
  display_ = std::make_unique<DisplayModel>(board_.display, *firmware_, *machine_);
  AttachLogoModules(*firmware_, board_);
  AttachConsoles(*firmware_, board_.consoles, *display_);
  AttachConsoleModeModules(*firmware_, board_);
  if (options_.driver_path.empty()) options_.driver_path = DefaultDriverPath();
}

// Unloads the image first, while the firmware and modules still exist; the modules are then
// detached before the members go.
Boot::~Boot() {
  Finish();
  DetachLogoModules(*firmware_);
  DetachConsoles(*firmware_);
  DetachConsoleModeModules(*firmware_);
}

// Once the entry point has run, further calls return its stored status. started_ stays false when
// loading fails, so a later call does not take that shortcut.
EFI_STATUS Boot::Start() {
  if (started_) return entry_status_;
  if (g_active != nullptr && g_active != this) {
    load_error_ = "another boot still holds a driver image; finish it first";
    return entry_status_ = EFI_LOAD_ERROR;
  }
  firmware_->MakeCurrent();
  firmware_->SetOwner("load");
  // RTLD_NOW resolves function symbols here, so a missing one shows up as a load error and not in
  // the middle of the entry point.
  dl_ = dlopen(options_.driver_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl_ == nullptr) {
    const char* e = dlerror();
    load_error_ = std::string("cannot load ") + options_.driver_path + ": " + (e ? e : "unknown error");
    return entry_status_ = EFI_LOAD_ERROR;
  }
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(dl_, "_ModuleEntryPoint"));
  auto set_access = reinterpret_cast<HOST_SET_HARDWARE_ACCESS>(dlsym(dl_, HOST_SET_HARDWARE_ACCESS_SYMBOL));
  if (entry == nullptr || set_access == nullptr) {
    load_error_ = options_.driver_path + " is not a driver image (no _ModuleEntryPoint or " +
                  HOST_SET_HARDWARE_ACCESS_SYMBOL + ")";
    dlclose(dl_);
    dl_ = nullptr;
    return entry_status_ = EFI_LOAD_ERROR;
  }
  g_active = this;
  g_machine = machine_.get();
  // Must precede the entry call, and g_machine must be set by then, since the table's functions
  // dereference it.
  set_access(&kHostAccess);

  ImageRange range = RangeOf(reinterpret_cast<void*>(entry));
  image_base_ = range.base;
  image_size_ = range.end - range.base;
  firmware_->loaded_image()->ImageBase = reinterpret_cast<void*>(image_base_);
  firmware_->loaded_image()->ImageSize = image_size_;
  if (board_.image_code_type == EfiRuntimeServicesCode && image_size_ != 0)
    firmware_->AddRuntimeRange(image_base_, image_size_, "driver image");

  trace_.Add(TraceKind::Step, "entry", options_.driver_path, machine_->now_ps());
  firmware_->SetOwner("entry");
  entry_status_ = entry(firmware_->image_handle(), firmware_->system_table());
  // The board's hooks are attached by another module once the driver has
  // found or made the registry (a preinstalled registry has them already).
  if (!firmware_->board_hooks_attached()) {
    firmware_->SetOwner("board hooks");
    firmware_->AttachBoardHooks();
  }
  firmware_->SetOwner("resident");
  machine_->chipset->SaveState(*firmware_);
  started_ = true;
  return entry_status_;
}

void* Boot::Locate(const EFI_GUID& guid) {
  void* iface = nullptr;
  if (firmware_->handles().Locate(&guid, nullptr, &iface) != EFI_SUCCESS) return nullptr;
  return iface;
}

void Boot::SignalReadyToBoot() { SignalGroup(gEfiEventReadyToBootGuid); }

void Boot::SignalGroup(const EFI_GUID& group) { firmware_->events().SignalGroup(group); }

void Boot::BeginStep(const std::string& name) {
  firmware_->SetOwner(name);
  trace_.Add(TraceKind::Step, name, "", machine_->now_ps());
}

// Returns the pool blocks still live, listed before the image is unloaded. A second call unloads
// nothing and lists the pool as it is then.
std::vector<PoolBlock> Boot::Finish() {
  if (finished_) return firmware_->pool().Live();
  finished_ = true;
  std::vector<PoolBlock> live = firmware_->pool().Live();
  if (started_) machine_->chipset->SaveState(*firmware_);
  if (dl_ != nullptr) {
    dlclose(dl_);
    dl_ = nullptr;
  }
  // A boot that holds no image must leave another boot's pointers alone. Clearing comes after
  // dlclose, so code the image runs while unloading can still reach the machine.
  if (g_active == this) {
    g_active = nullptr;
    g_machine = nullptr;
  }
  return live;
}

}  // namespace sim
