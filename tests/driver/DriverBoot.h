// A booted board with the driver loaded, for tests that call the driver the
// way another module does: through the installed protocol and the events.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Diagnostics.h"
#include "core/PlatformServices.h"
#include "platform/HookRegistry.h"
#include "psd_paths.h"
#include "sim/Boot.h"
#include "tests/PlatformTokens.h"

namespace testing_support {

inline const sim::Board& DefaultBoard() {
  static const sim::Board board = [] {
    sim::Board b;
    b.relay_target.present = true;
    return b;
  }();
  return board;
}

// Bytes handed over as firmware hands them over (a picture, a file): a copy
// in boot-services pool, freed at the end of the scope. The simulated
// modules read nothing of the host's own memory.
struct PoolBytes {
  PoolBytes(sim::Firmware& fw, const std::vector<uint8_t>& bytes) : fw(fw), size(bytes.size()) {
    EXPECT_EQ(fw.pool().Allocate(EfiBootServicesData, bytes.size(), &data), EFI_SUCCESS);
    if (data != nullptr && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }
  ~PoolBytes() {
    if (data != nullptr) fw.pool().Free(data);
  }
  PoolBytes(const PoolBytes&) = delete;
  PoolBytes& operator=(const PoolBytes&) = delete;
  sim::Firmware& fw;
  void* data = nullptr;
  UINTN size = 0;
};

// Blocks the driver keeps for its life beyond the services record: the hook
// registry's list head, which it creates and publishes when no other module
// did, and never frees. The address is the interface of the registry protocol.
inline std::vector<sim::PoolBlock> WithoutHookRegistry(std::vector<sim::PoolBlock> live, void* registry) {
  std::erase_if(live, [&](const sim::PoolBlock& b) {
    return b.address == reinterpret_cast<uintptr_t>(registry) && b.size == sizeof(LIST_ENTRY);
  });
  return live;
}

struct DriverBoot {
  explicit DriverBoot(const sim::Board& board = DefaultBoard(), std::string driver = {})
      : board_(WithPlatformTokens(board)), boot(board_, sim::BootOptions{std::move(driver), true}) {
    // Hooks that signal their own point do it through the driver.
    boot.firmware().hooks().set_signaller([this](const EFI_GUID* g, HOOK_RECORD* record) -> EFI_STATUS {
      auto* d = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
      return d != nullptr ? d->SignalHookPoint(g, record) : EFI_NOT_FOUND;
    });
  }

  // Loads the image and runs its entry point; locates what it installed.
  EFI_STATUS Start() {
    status = boot.Start();
    EXPECT_TRUE(boot.load_error().empty()) << boot.load_error();
    services = boot.Locate<PLATFORM_SERVICES_PROTOCOL>(gPlatformServicesProtocolGuid);
    diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
    return status;
  }

  EFI_BOOT_SERVICES* bs() { return boot.firmware().system_table()->BootServices; }
  // The hook registry the firmware's handle database holds, or nullptr.
  void* hook_registry() { return boot.Locate(gHookRegistryProtocolGuid); }
  // Live pool blocks other than the hook registry's list head.
  std::vector<sim::PoolBlock> LiveBesidesRegistry() {
    return WithoutHookRegistry(boot.firmware().pool().Live(), hook_registry());
  }
  sim::Firmware& fw() { return boot.firmware(); }

  const sim::Board board_;  // the test's board with the platform's tokens
  sim::Boot boot;
  EFI_STATUS status = EFI_NOT_STARTED;
  PLATFORM_SERVICES_PROTOCOL* services = nullptr;
  PLATFORM_DIAGNOSTICS_PROTOCOL* diag = nullptr;  // diagnostics images only

  PLATFORM_RUNTIME_STATE RuntimeState() {
    PLATFORM_RUNTIME_STATE state{};
    EXPECT_NE(diag, nullptr);
    if (diag != nullptr) EXPECT_EQ(diag->GetRuntimeState(&state), EFI_SUCCESS);
    return state;
  }
};

// A boot of the image with the diagnostics protocol (or of another
// diagnostics variant), started at once.
struct DiagBoot : DriverBoot {
  explicit DiagBoot(const sim::Board& board = DefaultBoard(), std::string driver = PSD_DIAG_DRIVER_IMAGE)
      : DriverBoot(board, std::move(driver)) {
    Start();
  }
};

}  // namespace testing_support
