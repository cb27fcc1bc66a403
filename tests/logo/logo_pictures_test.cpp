// The reported picture: the provider's class-2 picture centred by the
// 500-per-mille rule, the policy's supplied bitmap, and the fallbacks between
// them, through the diagnostics protocol of the default image.
#include <gtest/gtest.h>

#include "LogoBoards.h"
#include "logo/LogoComposition.h"
#include "sim/modules/LogoModules.h"

using namespace logo_boards;
using sim::Board;
using testing_support::DiagBoot;

namespace {

// Base board for the tests below, which change it before booting. With the flash map absent, the
// pictures come from the logo provider alone.
Board ProviderBoard() {
  Board b = FlashLogoBoard({});
  b.flash_map.present = false;
  b.logo_provider.present = true;
  Board::ProviderPictureSetup first;
  // A decoy: a call that asked for class 0 would get this 10 x 10 picture, and its size and tag
  // would give it away.
  first.picture_class = 0;
  first.file = TaggedBmp(1, 10, 10);
  Board::ProviderPictureSetup reported;
  reported.picture_class = 2;
  // The odd height makes the rounding visible: 101 >> 1 is 50, so y is 384 - 50 = 334, while x is
  // (1024 - 200) / 2 = 412.
  reported.file = TaggedBmp(2, 200, 101);
  // The order matters: the failure cases reach the class-2 picture through pictures.back() and
  // drop it with pop_back().
  b.logo_provider.pictures = {first, reported};
  return b;
}

struct Picture {
  EFI_STATUS status;
  INTN x = 0, y = 0;
  UINTN width = 0, height = 0;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL first{};
};

// Calls one of the picture getters and keeps what the tests compare. On success the caller owns
// the bitmap, so the first pixel is copied out before the buffer goes back to the pool; the pool
// can then be compared with its state before the call. On failure the bitmap is never read or
// freed.
template <typename Call>
Picture Take(testing_support::DriverBoot& d, Call call) {
  Picture p;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  p.status = call(&bitmap, &p.x, &p.y, &p.width, &p.height);
  if (p.status == EFI_SUCCESS) {
    p.first = bitmap[0];
    d.bs()->FreePool(bitmap);
  }
  return p;
}

TEST(LogoPictures, TheReportedPictureIsCentredOnTheMiddleLine) {
  DiagBoot d(ProviderBoard());
  // Counted after the boot, so blocks the driver already holds do not look like leaks of the call.
  const size_t live = d.LiveBesidesRegistry().size();
  const Picture p = Take(d, d.diag->GetStandardLogoImage);
  ASSERT_EQ(p.status, EFI_SUCCESS);
  EXPECT_EQ(p.x, 412);
  EXPECT_EQ(p.y, 334) << "768 * 500 / 1000 - (101 >> 1)";
  EXPECT_EQ(p.width, 200u);
  EXPECT_EQ(p.height, 101u);
  EXPECT_TRUE(Same(p.first, Tagged(2, 0, 0)));
  EXPECT_EQ(d.LiveBesidesRegistry().size(), live) << "the encoded picture from GetImage is freed";
  const auto& calls = sim::LogoModulesOf(d.fw())->provider().calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().service, "GetImage");
  EXPECT_EQ(calls.back().args, "instance=0 class=2");
  EXPECT_EQ(Take(d, d.diag->GetBootLogoImage).x, 412) << "no policy: the standard picture";
}

TEST(LogoPictures, CentringArithmeticWrapsForLargePictures) {
  DiagBoot d(ProviderBoard());
  INTN x = 0, y = 0;
  d.diag->ComputeCenteredPosition(1024, 768, 1100, 100, &x, &y);
  // With a 64-bit UINTN, 1024 - 1100 wraps to 2^64 - 76, and the logical shift gives 2^63 - 38,
  // still positive as an INTN. An arithmetic shift would give -38.
  EXPECT_EQ(static_cast<UINTN>(x), (UINTN(1024) - 1100) >> 1) << "a logical shift of the wrapped difference";
  EXPECT_GT(x, 0);
  EXPECT_EQ(y, 384 - 50);
  d.diag->ComputeCenteredPosition(1024, 768, 10, 10, nullptr, &y);  // nothing happens
}

TEST(LogoPictures, StandardPictureFailuresArePassedUpAndLeakFree) {
  struct Case {
    const char* name;
    std::function<void(Board&)> change;
    EFI_STATUS want;
  } cases[] = {
      {"no provider", [](Board& b) { b.logo_provider.present = false; }, EFI_NOT_FOUND},
      {"no class-2 picture", [](Board& b) { b.logo_provider.pictures.pop_back(); }, EFI_NOT_FOUND},
      {"format without decoder", [](Board& b) { b.logo_provider.pictures.back().format = 7; }, EFI_UNSUPPORTED},
      {"decoder absent", [](Board& b) { b.decoders[0].present = false; }, EFI_NOT_FOUND},
      {"bytes the decoder refuses", [](Board& b) { b.logo_provider.pictures.back().file.assign(64, 0x11); },
       EFI_UNSUPPORTED},
      {"a bitmap short of the size decoded", [](Board& b) { b.decoders[0].short_bitmap = true; }, EFI_UNSUPPORTED},
      {"taller than the screen: negative position",
       [](Board& b) { b.logo_provider.pictures.back().file = TaggedBmp(2, 10, 900); }, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh board for each case, so that one change cannot carry over into the next.
    Board b = ProviderBoard();
    c.change(b);
    DiagBoot d(b);
    const size_t live = d.LiveBesidesRegistry().size();
    EXPECT_EQ(Take(d, d.diag->GetStandardLogoImage).status, c.want);
    EXPECT_EQ(d.LiveBesidesRegistry().size(), live);
  }
  // An unchanged board, on which the call would succeed, so the null y pointer alone accounts for
  // the error.
  DiagBoot d(ProviderBoard());
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  INTN x = 0;
  UINTN w = 0, h = 0;
  EXPECT_EQ(d.diag->GetStandardLogoImage(&bitmap, &x, nullptr, &w, &h), EFI_INVALID_PARAMETER);
}

TEST(LogoPictures, SuppliedBitmapsAreCopiedCentredAndChecked) {
  struct Case {
    const char* name;
    uint8_t flags;
    Board::SuppliedLogoSetup supplied;
    EFI_STATUS want;
    // Compared only when the call succeeds.
    INTN x, y;
  };
  Board::SuppliedLogoSetup solid;
  solid.kind = Board::SuppliedLogoSetup::Kind::Solid;
  // Red 0x12, green 0x34, blue 0x56; a pixel stores blue first, hence {0x56, 0x34, 0x12, 0} below.
  solid.colour = 0x123456;
  solid.width = 100;
  solid.height = 50;
  // As with the provider's tall picture, y would be 384 - 450 = -66.
  Board::SuppliedLogoSetup tall = solid;
  tall.height = 900;
  Board::SuppliedLogoSetup zero_width = solid;
  zero_width.width_override = 0;
  Board::SuppliedLogoSetup none;
  // The position tells which source was used: the supplied 100 x 50 bitmap lands at (512 - 50, 384
  // - 25) = (462, 359), the provider's picture at (412, 334).
  const Case cases[] = {
      {"supplied 100 x 50", 0x04, solid, EFI_SUCCESS, 462, 384 - 25},
      {"supplied 100 x 900 starts above the screen", 0x04, tall, EFI_UNSUPPORTED, 0, 0},
      {"supplied width 0", 0x04, zero_width, EFI_INVALID_PARAMETER, 0, 0},
      {"bit 2 without a supplied bitmap: the provider's picture", 0x04, none, EFI_SUCCESS, 412, 334},
      {"bit 0 only: the provider's picture", 0x01, solid, EFI_SUCCESS, 412, 334},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b = ProviderBoard();
    b.logo_policy.present = true;
    b.logo_policy.flags = c.flags;
    b.logo_policy.supplied = c.supplied;
    DiagBoot d(b);
    const size_t live = d.LiveBesidesRegistry().size();
    const Picture p = Take(d, d.diag->GetBootLogoImage);
    EXPECT_EQ(p.status, c.want);
    EXPECT_EQ(d.LiveBesidesRegistry().size(), live);
    if (p.status != EFI_SUCCESS) continue;
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
  // The copy is the caller's; the record's pixels stay with the policy.
  Board b = ProviderBoard();
  b.logo_policy.present = true;
  b.logo_policy.flags = 0x04;
  b.logo_policy.supplied = solid;
  DiagBoot d(b);
  auto& policy = sim::LogoModulesOf(d.fw())->policy();
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  INTN x = 0, y = 0;
  UINTN w = 0, h = 0;
  // Handing over the policy's record directly tests the copy without the choice GetBootLogoImage
  // makes from the flags.
  ASSERT_EQ(d.diag->GetSuppliedLogoImage(policy.supplied(), &bitmap, &x, &y, &w, &h), EFI_SUCCESS);
  EXPECT_NE(static_cast<const void*>(bitmap), static_cast<const void*>(policy.pixels().data()));
  // Index 4999 is the last of the 100 * 50 pixels, so the copy must reach the end of the bitmap.
  EXPECT_TRUE(Same(bitmap[4999], {0x56, 0x34, 0x12, 0}));
  d.bs()->FreePool(bitmap);
  EXPECT_EQ(d.diag->GetSuppliedLogoImage(nullptr, &bitmap, &x, &y, &w, &h), EFI_INVALID_PARAMETER);
}

}  // namespace

namespace {

// Each allocation on the way fails in turn (the provider's copy, the
// decoder's bitmap, the supplied copy); the call fails and nothing stays behind.
TEST(LogoPictures, EveryAllocationFailureIsLeakFree) {
  Board::SuppliedLogoSetup solid;
  solid.kind = Board::SuppliedLogoSetup::Kind::Solid;
  solid.width = 20;
  solid.height = 10;
  for (bool supplied : {false, true}) {
    SCOPED_TRACE(supplied ? "supplied bitmap" : "provider's picture");
    Board b = ProviderBoard();
    if (supplied) {
      b.logo_policy.present = true;
      b.logo_policy.flags = 0x04;
      b.logo_policy.supplied = solid;
    }
    DiagBoot d(b);
    const size_t live = d.LiveBesidesRegistry().size();
    bool succeeded = false;
    uint64_t failures_seen = 0;
    // Moves the failure one allocation further each round until a call finishes without meeting
    // it. The bound of 20 ends the loop if that never happens, and the check of succeeded then
    // reports it.
    for (uint64_t n = 1; n < 20 && !succeeded; ++n) {
      // fail_nth counts from the pool's start, not from this call, so the allocations made so far
      // are added.
      d.fw().pool().faults.fail_nth = d.fw().pool().allocations() + n;
      const uint64_t failures = d.fw().pool().failures();
      const Picture p = Take(d, d.diag->GetBootLogoImage);
      // Disarmed at once: when the call makes fewer than n allocations, the fault is still pending
      // and could hit a later one.
      d.fw().pool().faults.fail_nth = 0;
      // An unchanged failure count means the fault was not reached, so every allocation of the
      // call has had its turn.
      succeeded = d.fw().pool().failures() == failures;
      if (!succeeded) {
        ++failures_seen;
        EXPECT_EQ(p.status, EFI_OUT_OF_RESOURCES) << "allocation " << n;
      }
      EXPECT_EQ(d.LiveBesidesRegistry().size(), live) << "allocation " << n;
    }
    EXPECT_TRUE(succeeded);
    // Pins the number of allocations on each path, so one added or removed shows here: the
    // supplied path makes only its copy, and the provider path fails at n = 1 and n = 2 and
    // succeeds at n = 3.
    EXPECT_EQ(failures_seen, supplied ? 1u : 2u);
  }
}

}  // namespace
