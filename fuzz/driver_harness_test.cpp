// The boot-once harness of the driver targets: an input that leaks a pool
// block, frees one the driver holds since the boot or breaks a firmware rule
// aborts with a line naming it; what an input publishes is taken back, and
// the driver's data goes back to how the boot left it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fuzz/Harness.h"
#include "sim/modules/LogoProviders.h"

namespace {

constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
constexpr EFI_GUID kTestProtocolGuid = {0x1F0E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

// A panel whose logo provider's native-resolution picture is 96 x 64, and
// a ready setup configuration: a Setup variable whose native-from-picture
// byte is set settles the native resolution at the picture's size on the
// first console mode request.
sim::Board ConsoleBoard() {
  sim::Board board;
  board.display.outputs.push_back({});
  board.display.outputs[0].modes = {{640, 480}, {800, 600}, {96, 64}};
  board.setup_policy_ready = sim::Board::SetupPolicyReadyPresence::AtLoad;
  board.decoders[0].present = true;
  board.logo_provider.present = true;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels(96 * 64, {0x20, 0x40, 0x60, 0});
  board.logo_provider.pictures.push_back({0, 0, sim::BuildBmp24(pixels.data(), 96, 64), 0, 0, 0, true});
  return board;
}

class DriverHarnessChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness_ = new fuzz::DriverHarness(ConsoleBoard()); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  static fuzz::DriverHarness& h() { return *harness_; }

 private:
  static fuzz::DriverHarness* harness_;
};

fuzz::DriverHarness* DriverHarnessChecks::harness_ = nullptr;

TEST_F(DriverHarnessChecks, AFaultyInputAbortsNamingWhatItDid) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    std::function<void(fuzz::DriverHarness&)> input;
    const char* message;
  } cases[] = {
      {"a block left allocated",
       [](fuzz::DriverHarness& d) {
         void* p = nullptr;
         d.bs()->AllocatePool(EfiBootServicesData, 24, &p);
       },
       "fuzz harness: leak: pool block of 24 bytes"},
      {"a block of the boot freed",
       [](fuzz::DriverHarness& d) {
         const std::vector<sim::PoolBlock> live = d.firmware().pool().Live();
         ASSERT_FALSE(live.empty());
         d.bs()->FreePool(reinterpret_cast<void*>(live.back().address));
       },
       "fuzz harness: a pool block held since the boot was freed by the input"},
      {"a firmware rule broken",
       [](fuzz::DriverHarness& d) { d.firmware().Violation("a call the firmware refuses"); },
       "fuzz harness: violation: a call the firmware refuses"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(h().Run([&](std::vector<void*>&) { c.input(h()); }), c.message) << c.name;
  }
  // The checks run in the children only: the harness here is still clean.
  h().Run([](std::vector<void*>&) {});
}

TEST_F(DriverHarnessChecks, WhatAnInputPublishedIsTakenBackAndTheDriverDataRestored) {
  auto& variables = h().firmware().variables();
  sim::VariableEntry setup;
  setup.name = u"Setup";
  setup.guid = kSetupGuid;
  setup.data.assign(128, 0);
  setup.data[110] = 1;  // the native resolution from the picture
  variables[{setup.name, sim::FormatGuid(kSetupGuid)}] = setup;

  const size_t events_before = h().firmware().events().Open().size();
  const uint64_t bytes_before = h().firmware().pool().bytes_live();
  PLATFORM_NATIVE_RESOLUTION_STATE settled{};
  h().Run([&](std::vector<void*>&) {
    ASSERT_EQ(h().services()->SetConsoleModeForDisplay(h().services()), EFI_SUCCESS);
    ASSERT_EQ(h().diag()->GetNativeResolutionState(&settled), EFI_SUCCESS);
    // A protocol on a new handle, its interface a pool block, and an event.
    void* interface = nullptr;
    ASSERT_EQ(h().bs()->AllocatePool(EfiBootServicesData, 32, &interface), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(h().bs()->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&kTestProtocolGuid),
                                                 EFI_NATIVE_INTERFACE, interface),
              EFI_SUCCESS);
    EFI_EVENT event = nullptr;
    ASSERT_EQ(h().bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  });
  EXPECT_EQ(settled.NativeWidth, 96u) << "the console mode request settled the native resolution";
  EXPECT_EQ(settled.NativeHeight, 64u);

  PLATFORM_NATIVE_RESOLUTION_STATE after{};
  ASSERT_EQ(h().diag()->GetNativeResolutionState(&after), EFI_SUCCESS);
  EXPECT_EQ(after.NativeWidth, 0u) << "the driver's data is back as the boot left it";
  EXPECT_EQ(after.NativeHeight, 0u);
  EXPECT_EQ(h().firmware().events().Open().size(), events_before) << "the input's event is closed";
  EXPECT_EQ(h().firmware().pool().bytes_live(), bytes_before) << "the interface block is freed";
  void* found = nullptr;
  EXPECT_EQ(h().bs()->LocateProtocol(const_cast<EFI_GUID*>(&kTestProtocolGuid), nullptr, &found), EFI_NOT_FOUND);
  variables.erase({setup.name, sim::FormatGuid(kSetupGuid)});
}

}  // namespace
