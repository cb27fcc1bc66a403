// A booted board with the driver loaded, for tests that call the driver the
// way another module does: through the installed protocol and the events.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/PlatformServices.h"
#include "sim/Boot.h"

namespace testing_support {

inline const sim::Board& DefaultBoard() {
  static const sim::Board board = [] {
    sim::Board b;
    b.relay_target.present = true;
    return b;
  }();
  return board;
}

struct DriverBoot {
  explicit DriverBoot(const sim::Board& board = DefaultBoard(), std::string driver = {})
      : boot(board, sim::BootOptions{std::move(driver), true}) {}

  // Loads the image and runs its entry point; locates what it installed.
  EFI_STATUS Start() {
    status = boot.Start();
    EXPECT_TRUE(boot.load_error().empty()) << boot.load_error();
    services = boot.Locate<PLATFORM_SERVICES_PROTOCOL>(gPlatformServicesProtocolGuid);
    return status;
  }

  EFI_BOOT_SERVICES* bs() { return boot.firmware().system_table()->BootServices; }
  sim::Firmware& fw() { return boot.firmware(); }

  sim::Boot boot;
  EFI_STATUS status = EFI_NOT_STARTED;
  PLATFORM_SERVICES_PROTOCOL* services = nullptr;
};

}  // namespace testing_support
