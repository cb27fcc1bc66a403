// A console graphics output whose mode record has no mode information (bad
// firmware): the badging and boot-logo code cannot learn the screen size
// from it, so it draws nothing rather than read through NULL.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Logo.h"
#include "sim/console/Consoles.h"
#include "sim/modules/LogoModules.h"
#include "tests/display/ConsoleTestSupport.h"
#include "tests/driver/DriverBoot.h"
#include "tests/logo/LogoBoards.h"

using namespace sim;
using testing_support::DiagBoot;

namespace {

Board NoModeInfoBoard() {
  Board b;
  DisplayOutputSetup o;
  o.modes = {{800, 600}};
  b.display.outputs = {o};
  b.display.console_mode_info = false;
  b.decoders[0].present = true;
  b.logo_provider.present = true;
  Board::ProviderPictureSetup picture;
  picture.picture_class = 2;
  picture.file = logo_boards::TaggedBmp(3, 40, 20);
  b.logo_provider.pictures = {picture};
  Board::BadgingStringSetup s;
  s.text = u"abc";
  s.x = 10;
  s.y = 10;
  b.logo_provider.strings = {s};
  b.boot_logo.present = true;
  return b;
}

// Pixels that are no longer black.
size_t PaintedPixels(const Framebuffer& fb) {
  return size_t(fb.width()) * fb.height() - console_test::PixelsOf(fb, BltPixel{0, 0, 0, 0});
}

TEST(MissingModeInfo, NothingIsDrawnAndNothingKept) {
  DiagBoot d(NoModeInfoBoard());
  ASSERT_NE(d.diag, nullptr);
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL fg = {0xFF, 0xFF, 0xFF, 0}, bg = {0, 0, 0x80, 0};
  d.diag->SetStringBaseRow(123);
  EXPECT_EQ(d.diag->DrawScreenString(10, 10, &fg, &bg, u"abc"), EFI_UNSUPPORTED);
  EXPECT_EQ(d.diag->PrintXY(10, 10, &fg, &bg, u"abc"), 0u) << "PrintXY cannot size its image either";
  EXPECT_EQ(d.diag->UpdateStringBaseRow(), EFI_UNSUPPORTED);
  UINTN row = 0;
  d.diag->GetBadgingPlacement(&row, nullptr);
  EXPECT_EQ(row, 123u);
  // Its current mode can still be queried, so the strings are asked for
  // (one is supplied: success), but none reaches the screen.
  EXPECT_EQ(d.diag->ShowBadgingStrings(LogoModulesOf(d.fw())->provider().protocol(), 0, 0), EFI_SUCCESS);
  EXPECT_NE(d.boot.Locate(gBadgingNotifyProtocolGuid), nullptr);

  // Slot 1: the reporting path cannot centre its picture and the ordinary
  // path cannot size the screen.
  const size_t live = d.fw().pool().Live().size();
  EXPECT_EQ(d.services->ShowBootLogo(d.services, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(PaintedPixels(d.boot.display().output(0).framebuffer()), 0u);
  EXPECT_TRUE(ConsolesOf(d.fw())->font()->strings().empty());
  EXPECT_TRUE(LogoModulesOf(d.fw())->boot_logo().calls().empty());
  EXPECT_EQ(d.fw().pool().Live().size(), live);
}

}  // namespace
