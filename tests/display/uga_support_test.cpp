// A console that draws with UGA Draw only, under the image built with
// UgaSupport off: the operations that honour the setting leave UGA Draw
// alone, the one that does not (the screen size of DrawScreenString) still
// asks it.
#include <gtest/gtest.h>

#include "platform/Logo.h"
#include "sim/console/Consoles.h"
#include "sim/modules/LogoModules.h"
#include "tests/display/ConsoleTestSupport.h"
#include "tests/driver/DriverBoot.h"
#include "tests/logo/LogoBoards.h"

using namespace sim;
using testing_support::DiagBoot;

namespace {

// An 800 x 600 UGA screen with the font, a logo provider with one class-0
// picture and one automatic string, and the BMP decoder.
Board UgaBoard() {
  Board b;
  DisplayOutputSetup o;
  o.modes = {{800, 600}};
  b.display.outputs = {o};
  b.display.uga = true;
  b.decoders[0].present = true;
  b.logo_provider.present = true;
  Board::ProviderPictureSetup picture;
  picture.file = logo_boards::TaggedBmp(7, 40, 20);
  picture.placement = 8;
  b.logo_provider.pictures = {picture};
  Board::BadgingStringSetup s;
  s.text = u"abc";
  b.logo_provider.strings = {s};
  return b;
}

// Pixels that are no longer black.
size_t PaintedPixels(const Framebuffer& fb) {
  return size_t(fb.width()) * fb.height() - console_test::PixelsOf(fb, BltPixel{0, 0, 0, 0});
}

TEST(UgaSupportOff, TheBaseRowIsNotTakenFromUgaDraw) {
  for (const char* image : {PSD_DIAG_DRIVER_IMAGE, PSD_DRIVER_DIAG_NO_UGA}) {
    SCOPED_TRACE(image);
    const bool off = std::string(image) == PSD_DRIVER_DIAG_NO_UGA;
    DiagBoot d(UgaBoard(), image);
    ASSERT_NE(d.diag, nullptr);
    d.diag->SetStringBaseRow(123);
    const EFI_STATUS status = d.diag->UpdateStringBaseRow();
    UINTN row = 0;
    d.diag->GetBadgingPlacement(&row, nullptr);
    if (off) {
      // The failure of the graphics-output lookup comes back; the row stays.
      EXPECT_TRUE(EFI_ERROR(status));
      EXPECT_EQ(row, 123u);
    } else {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(row, 300u);
    }
  }
}

TEST(UgaSupportOff, StringsArePlacedButNotDrawn) {
  DiagBoot d(UgaBoard(), PSD_DRIVER_DIAG_NO_UGA);
  ASSERT_NE(d.diag, nullptr);
  d.diag->SetStringBaseRow(300);
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL fg = {0xFF, 0xFF, 0xFF, 0}, bg = {0, 0, 0x80, 0};
  // The screen size still comes from UGA Draw, so the string is placed and
  // its row used up; PrintXY, which honours the setting, draws nothing.
  EXPECT_EQ(d.diag->DrawScreenString(MAX_UINTN, MAX_UINTN, &fg, &bg, u"abc"), EFI_SUCCESS);
  UINTN count = 0;
  d.diag->GetBadgingPlacement(nullptr, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(ConsolesOf(d.fw())->font()->strings().empty());
  EXPECT_EQ(PaintedPixels(d.boot.display().output(0).framebuffer()), 0u);
}

TEST(UgaSupportOff, ShowBootLogoDrawsNothingOnAUgaScreen) {
  for (const char* image : {PSD_DIAG_DRIVER_IMAGE, PSD_DRIVER_DIAG_NO_UGA}) {
    SCOPED_TRACE(image);
    const bool off = std::string(image) == PSD_DRIVER_DIAG_NO_UGA;
    DiagBoot d(UgaBoard(), image);
    ASSERT_NE(d.services, nullptr);
    const auto live_before = d.fw().pool().Live().size();
    const EFI_STATUS status = d.services->ShowBootLogo(d.services, nullptr);
    const size_t painted = PaintedPixels(d.boot.display().output(0).framebuffer());
    if (off) {
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      EXPECT_EQ(painted, 0u);
      // Nothing was asked of the provider or the decoders, nothing kept.
      EXPECT_TRUE(LogoModulesOf(d.fw())->provider().calls().empty());
      EXPECT_TRUE(LogoModulesOf(d.fw())->decoders().calls().empty());
      EXPECT_EQ(d.fw().pool().Live().size(), live_before);
    } else {
      // The provider's end of class 1 ends the loop; the 40 x 20 picture was drawn.
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_GE(painted, 40u * 20u);
    }
  }
}

}  // namespace
