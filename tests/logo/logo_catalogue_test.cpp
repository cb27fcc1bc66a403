// The flash-map logo catalogue and its composite, through the diagnostics
// protocol of the image that takes its logos from the flash map: the board
// filter, percentages, alignments, priorities, the alternate first logo, the
// animated first frame, the composite over the screen with clipping, and
// the freeing of every buffer on every path.
#include <gtest/gtest.h>

#include "LogoBoards.h"
#include "Pattern.h"
#include "logo/DefaultCertificate.h"
#include "logo/LogoComposition.h"
#include "sim/modules/LogoModules.h"

using namespace logo_boards;
using sim::Board;
using sim::Bytes;
using testing_support::DiagBoot;

namespace {

// With no flag bit set the logo is aligned left and top, its offsets are pixels and its picture is
// a BMP, so the offsets are directly its screen position.
constexpr uint8_t kLeftTop = 0x00;

// Boots the driver image that reads its logos from the flash map; the tests below depend on that
// choice of image.
struct FlashLogoBoot : DiagBoot {
  explicit FlashLogoBoot(const Board& b) : DiagBoot(b, PSD_DRIVER_DIAG_FLASH_LOGOS) {}
};

TEST(LogoCatalogue, BoardFilterWalksTheSixIdsUpToTheFirstTerminator) {
  struct Case {
    const char* name;
    // 0x00 admits any board and 0xFF ends the list. For {0x05, 0xFF, 0x00, ...} on board 9, the 5
    // does not match and the 0xFF stops the walk, so the 0x00 behind it is never reached. A list
    // without a terminator ends after its sixth place.
    std::array<uint8_t, 6> ids;
    uint8_t board;
    bool admitted;
  } cases[] = {
      {"own id then terminator", {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 3, true},
      {"other board, same list", {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 4, false},
      {"any board before the terminator", {0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 9, true},
      {"any board after the terminator", {0x05, 0xFF, 0x00, 0xFF, 0xFF, 0xFF}, 9, false},
      {"six other ids, no terminator", {0x01, 0x02, 0x04, 0x05, 0x06, 0x07}, 3, false},
      {"own id in the sixth place", {0x01, 0x02, 0x04, 0x05, 0x06, 0x03}, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogoArea a;
    a.boards = c.ids;
    a.file = TaggedBmp(1, 8, 8);
    FlashLogoBoot d(FlashLogoBoard({a}, c.board));
    ASSERT_NE(d.diag, nullptr);
    std::vector<Logo> logos;
    // An area that is filtered out is not an error in itself; the catalogue reports EFI_NOT_FOUND
    // because no logo at all is left.
    EXPECT_EQ(Catalogue(d, &logos), c.admitted ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(logos.size(), c.admitted ? 1u : 0u);
  }
}

TEST(LogoCatalogue, OffsetsPercentagesAndAlignments) {
  // A 100 x 20 picture on 1024 x 768.
  struct Case {
    const char* name;
    // As the cases use them, the top two bits align horizontally (0x40 right, 0x80 centre) and the
    // next two vertically (0x10 bottom, 0x20 centre). 0x08 and 0x04 turn the x and y offsets into
    // percentages, and the low two bits select the picture format. 0x88 is thus centred with a
    // percentage of the width.
    uint8_t flags;
    int16_t ox, oy;
    bool kept;
    // The position is the alignment's base plus the offset. Centring gives (1024 - 100) / 2 = 462
    // across and (768 - 20) / 2 = 374 down. 10 % of 1024 is 102.4, cut to 102, and -5 % is -51.2,
    // cut to -51; rounding down would give -52. Both are ignored for a logo that is dropped.
    int64_t x, y;
  } cases[] = {
      {"centred, +10 % of the width", 0x88, 10, 0, true, 462 + 102, 0},
      {"centred, -5 % truncates toward zero", 0x88, -5, 0, true, 462 - 51, 0},
      {"101 % drops the logo", 0x88, 101, 0, false, 0, 0},
      {"-100 % is still in range", 0x08, -100, 0, true, -1024, 0},
      {"right, bottom, pixels", 0x50, -4, -6, true, 1024 - 100 - 4, 768 - 20 - 6},
      {"vertically centred, 50 % of the height", 0x24, 0, 50, true, 0, 374 + 384},
      {"horizontal alignment 0xC0 is invalid", 0xC0, 0, 0, false, 0, 0},
      {"vertical alignment 0x30 is invalid", 0x30, 0, 0, false, 0, 0},
      {"format selector 3 has no decoder", 0x03, 0, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogoArea a;
    a.flags = c.flags;
    a.offset_x = c.ox;
    a.offset_y = c.oy;
    a.file = TaggedBmp(1, 100, 20);
    FlashLogoBoot d(FlashLogoBoard({a}));
    std::vector<Logo> logos;
    // Taken before the catalogue is built. The comparison after it covers kept logos as well, so
    // the helper must have returned everything it was given.
    const size_t live = d.LiveBesidesRegistry().size();
    EXPECT_EQ(Catalogue(d, &logos), c.kept ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(d.LiveBesidesRegistry().size(), live) << "a dropped logo leaves nothing behind";
    if (!c.kept) continue;
    ASSERT_EQ(logos.size(), 1u);
    EXPECT_EQ(logos[0].x, c.x);
    EXPECT_EQ(logos[0].y, c.y);
  }
}

TEST(LogoCatalogue, DisabledLogosAndAMapWithoutLogoAreasAddNothing) {
  LogoArea off;
  off.disabled = 1;
  off.file = TaggedBmp(1, 8, 8);
  std::vector<Logo> logos;
  {
    FlashLogoBoot d(FlashLogoBoard({off}));
    EXPECT_EQ(Catalogue(d, &logos), EFI_NOT_FOUND);
  }
  FlashLogoBoot none(FlashLogoBoard({}));
  UINT8 count = 0;
  // The count is asked for directly and its status kept, so the test requires the catalogue to
  // pass on the same failure without fixing which one it is. A map whose areas are all filtered
  // out, as above, gives EFI_NOT_FOUND instead.
  const EFI_STATUS count_status = none.diag->FlashMapCountEntriesOfType(&gLogoAreaTypeGuid, &count);
  EXPECT_NE(count_status, EFI_SUCCESS);
  EXPECT_EQ(Catalogue(none, &logos), count_status) << "the status of the count, passed up";
}

TEST(LogoCatalogue, EqualPrioritiesKeepTheirOrderBehindHigherOnes) {
  // Each picture has its own width, 11 to 14, which identifies the logo after sorting. The flash
  // order is low, a, b, c; the expected order is b, a, c, low, where a stays ahead of c because
  // both have priority 5.
  LogoArea a, b, c;
  a.priority = 5, a.file = TaggedBmp(1, 11, 4);
  b.priority = 9, b.file = TaggedBmp(2, 12, 4);
  c.priority = 5, c.file = TaggedBmp(3, 13, 4);
  LogoArea low;
  // -128 is the lowest signed priority and has to come last. Compared as an unsigned byte it would
  // be 128 and would come first.
  low.priority = -128, low.file = TaggedBmp(4, 14, 4);
  FlashLogoBoot d(FlashLogoBoard({low, a, b, c}));
  std::vector<Logo> logos;
  ASSERT_EQ(Catalogue(d, &logos), EFI_SUCCESS);
  ASSERT_EQ(logos.size(), 4u);
  EXPECT_EQ(logos[0].width, 12u);
  EXPECT_EQ(logos[1].width, 11u);
  EXPECT_EQ(logos[2].width, 13u);
  EXPECT_EQ(logos[3].width, 14u);
  EXPECT_EQ(logos[0].priority, 9);
  EXPECT_EQ(logos[3].priority, -128);
}

TEST(LogoCatalogue, AnimatedAreasGiveTheirFirstFrame) {
  LogoArea a;
  // Selector 2 in the flash flags means an animation, while DecodeLogoImage takes code 3 for it.
  // The two numberings are not the same and must be translated.
  a.flags = 0x02;
  a.file = pattern::File("pattern-animated.gif");
  FlashLogoBoot d(FlashLogoBoard({a}));
  std::vector<Logo> logos;
  ASSERT_EQ(Catalogue(d, &logos), EFI_SUCCESS);
  ASSERT_EQ(logos.size(), 1u);
  ASSERT_EQ(logos[0].width, pattern::kWidth);
  EXPECT_LE(pattern::MaxColourError(logos[0].pixels.data(), 0), 2);
  // The second frame has to differ by more than the tolerance; otherwise the check above would
  // also pass if the wrong frame had been taken.
  EXPECT_GT(pattern::MaxColourError(logos[0].pixels.data(), 1), 2);
  EXPECT_EQ(sim::LogoModulesOf(d.fw())->decoders().live_animations(), 0u);
}

// The first logo that passes the filters takes the alternate JPEG when the
// boot-logo protocol is there and the resource table lists the alternate class.
// The alternate file is looked for once, for the first logo, whether or not
// it is found.
TEST(LogoCatalogue, AlternateFirstLogoOnlyWithBootLogoAndTheCertificateCheck) {
  struct Case {
    const char* what;
    bool boot_logo, alternate_file;
  } cases[] = {{"without EFI_BOOT_LOGO_PROTOCOL", false, true},
               {"with EFI_BOOT_LOGO_PROTOCOL", true, true},
               {"with it, but no alternate file", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The replacement needs both the protocol and the file. With only one of them the first logo
    // keeps its 20-pixel-wide flash picture.
    const bool boot_logo = c.boot_logo && c.alternate_file;  // the first logo is replaced
    LogoArea other_board, first, second;
    // This area comes first in the map but is for board 7 and is filtered out. The alternate
    // picture must go to the first logo that passes, not to the first area.
    other_board.boards = {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    other_board.file = TaggedBmp(1, 10, 10);
    first.file = TaggedBmp(2, 20, 10);
    second.file = TaggedBmp(3, 30, 10);
    Board b = FlashLogoBoard({other_board, first, second});
    b.boot_logo.present = c.boot_logo;
    // The hash support and the resource table entry are present in all three cases, so only the
    // two flags of the case can change the outcome.
    b.hash.present = true;
    b.esrt.present = true;
    b.esrt.entries.push_back({});
    b.esrt.entries[0].fw_class = gAlternateLogoFwClassGuid;
    sim::FvFile alt;
    alt.name = gAlternateLogoFileGuid;
    alt.sections.push_back({EFI_SECTION_RAW, pattern::File("pattern.jpg")});
    // The volume is there even without the alternate file, so the search runs and comes back empty
    // instead of having nowhere to look.
    b.volumes.push_back({"own", {}});
    if (c.alternate_file) b.volumes.back().files.push_back(alt);
    FlashLogoBoot d(b);
    ASSERT_TRUE(d.diag->HasDefaultCertificate());
    std::vector<Logo> logos;
    ASSERT_EQ(Catalogue(d, &logos), EFI_SUCCESS);
    ASSERT_EQ(logos.size(), 2u);
    EXPECT_EQ(logos[0].width, boot_logo ? pattern::kWidth : 20u);
    EXPECT_EQ(logos[1].width, 30u) << "later logos keep their flash pictures";
    if (boot_logo) EXPECT_LE(pattern::MaxColourError(logos[0].pixels.data()), 24);
    size_t jpeg = 0;
    // Here c is a recorded decoder call and hides the case of the outer loop. Format 1 is JPEG,
    // which only the alternate picture uses, as the flash pictures are BMPs.
    for (const auto& c : sim::LogoModulesOf(d.fw())->decoders().calls()) jpeg += c.format == 1;
    EXPECT_EQ(jpeg, boot_logo ? 1u : 0u);
    size_t lookups = 0;
    for (const sim::TraceEntry* e : d.boot.trace().Find(sim::TraceKind::Call, "Fv.ReadSection"))
      lookups += e->detail.find(sim::FormatGuid(gAlternateLogoFileGuid)) != std::string::npos;
    // This uses the case's own flag and not the combined one: with the protocol there but no file,
    // the search still happens once and is not repeated for the second logo.
    EXPECT_EQ(lookups, c.boot_logo ? 1u : 0u);
  }
}

// ------------------------------------------------------------------ composite
struct Composite {
  // Only the status has a meaning after a failure; position, size and pixels then keep their empty
  // defaults.
  EFI_STATUS status;
  int64_t x = 0, y = 0;
  uint64_t width = 0, height = 0;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels;
  // Rows follow one another without padding. The checked access throws for an index past the end
  // of the picture instead of reading stray memory.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL At(uint64_t px, uint64_t py) const { return pixels.at(py * width + px); }
};

// Copies the picture into a vector and frees the driver's bitmap at once, so tests can compare the
// live pool blocks before and after without cleaning up themselves.
Composite Compose(testing_support::DriverBoot& d) {
  Composite c;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  INTN x = 0, y = 0;
  UINTN w = 0, h = 0;
  c.status = d.diag->ComposeLogoCatalogue(&bitmap, &x, &y, &w, &h);
  if (c.status != EFI_SUCCESS) return c;
  c.x = x, c.y = y, c.width = w, c.height = h;
  c.pixels.assign(bitmap, bitmap + w * h);
  d.bs()->FreePool(bitmap);
  return c;
}

// The colour depends on the position, so a screen pixel taken from the wrong place is noticed.
// (30, 14), for example, is {210, 42, 0x55, 0}; each channel is cut to eight bits and repeats only
// after 256 columns or rows.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL Screen(uint32_t x, uint32_t y) { return {uint8_t(x * 7), uint8_t(y * 3), 0x55, 0}; }

// Writes straight into the first output's framebuffer, without a Blt call. It must run after the
// boot and before Compose, which reads the screen to fill the gaps between logos.
void PaintScreen(testing_support::DriverBoot& d) {
  auto& fb = d.boot.display().output(0).framebuffer();
  for (uint32_t y = 0; y < 768; ++y)
    for (uint32_t x = 0; x < 1024; ++x) fb.Set(x, y, Screen(x, y));
}

// Logos left at the default priority of 0 stay in flash order, so the order of the list handed to
// FlashLogoBoard is the order in which they are drawn.
LogoArea At(int16_t x, int16_t y, uint8_t tag, uint32_t w, uint32_t h, int8_t priority = 0) {
  LogoArea a;
  a.flags = kLeftTop;
  a.offset_x = x;
  a.offset_y = y;
  a.priority = priority;
  a.file = TaggedBmp(tag, w, h);
  return a;
}

TEST(LogoComposition, LaterLogosCoverEarlierOnesAndGapsKeepTheScreen) {
  // The first logo covers columns 100 to 149 and rows 200 to 219, the second columns 120 to 149
  // and rows 210 to 249. The box around both starts at (100, 200) and is 50 x 50.
  FlashLogoBoot d(FlashLogoBoard({At(100, 200, 0xA0, 50, 20), At(120, 210, 0xB0, 30, 40)}));
  PaintScreen(d);
  const size_t live = d.LiveBesidesRegistry().size();
  const Composite c = Compose(d);
  ASSERT_EQ(c.status, EFI_SUCCESS);
  EXPECT_EQ(c.x, 100);
  EXPECT_EQ(c.y, 200);
  EXPECT_EQ(c.width, 50u);
  EXPECT_EQ(c.height, 50u);
  for (uint64_t py = 0; py < c.height; ++py) {
    for (uint64_t px = 0; px < c.width; ++px) {
      // The second logo is tested first because it lies on top where the two overlap. What neither
      // covers, columns 0 to 19 from row 20 down, must show the painted screen.
      const bool in_b = px >= 20 && py >= 10;
      const bool in_a = py < 20;
      const auto want = in_b   ? Tagged(0xB0, uint32_t(px - 20), uint32_t(py - 10))
                        : in_a ? Tagged(0xA0, uint32_t(px), uint32_t(py))
                               : Screen(uint32_t(100 + px), uint32_t(200 + py));
      ASSERT_TRUE(Same(c.At(px, py), want)) << "at " << px << "," << py;
    }
  }
  EXPECT_EQ(d.LiveBesidesRegistry().size(), live);
}

TEST(LogoComposition, OneLogoIsItsOwnPictureAndTheScreenIsNotRead) {
  FlashLogoBoot d(FlashLogoBoard({At(-7, 30, 0xA0, 50, 20)}));
  // The screen could be read through the console's graphics output or through the display's own,
  // so the Blt calls of both are noted.
  const uint64_t console_blts = d.boot.display().console()->calls.blt;
  const uint64_t output_blts = d.boot.display().output(0).calls.blt;
  const uint64_t allocations = d.fw().pool().allocations();
  const Composite c = Compose(d);
  ASSERT_EQ(c.status, EFI_SUCCESS);
  EXPECT_EQ(c.x, -7) << "the single logo keeps its position as given";
  EXPECT_EQ(c.y, 30);
  EXPECT_EQ(c.width, 50u);
  EXPECT_TRUE(Same(c.At(3, 2), Tagged(0xA0, 3, 2)));
  EXPECT_EQ(d.boot.display().console()->calls.blt, console_blts);
  EXPECT_EQ(d.boot.display().output(0).calls.blt, output_blts);
  // The catalogue's own allocations only: the decoder's bitmap and the array.
  EXPECT_EQ(d.fw().pool().allocations() - allocations, 2u);
}

// Positions left of or above the screen, pictures past its edges and logos
// wholly off it: only what lies on the screen is composed.
TEST(LogoComposition, PartsOffTheScreenAreClipped) {
  // The first logo keeps columns 0 to 29 and rows 0 to 14, the second columns 1000 to 1023 and
  // rows 750 to 767. The third ends at x = -50 and the fourth starts at y = 800, so neither
  // counts. The box around what is left is the whole screen.
  FlashLogoBoot d(FlashLogoBoard({At(-10, -5, 0xA0, 40, 20), At(1000, 750, 0xB0, 50, 30),
                                  At(-100, 10, 0xC0, 50, 10), At(10, 800, 0xD0, 5, 5)}));
  PaintScreen(d);
  const size_t live = d.LiveBesidesRegistry().size();
  const Composite c = Compose(d);
  ASSERT_EQ(c.status, EFI_SUCCESS);
  EXPECT_EQ(c.x, 0);
  EXPECT_EQ(c.y, 0);
  ASSERT_EQ(c.width, 1024u);
  ASSERT_EQ(c.height, 768u);
  // Clipping 10 columns and 5 rows must also move the starting point inside the picture, so the
  // corner shows the logo's pixel (10, 5) and not (0, 0).
  EXPECT_TRUE(Same(c.At(0, 0), Tagged(0xA0, 10, 5)));
  EXPECT_TRUE(Same(c.At(29, 14), Tagged(0xA0, 39, 19)));
  EXPECT_TRUE(Same(c.At(30, 14), Screen(30, 14)));
  EXPECT_TRUE(Same(c.At(1000, 750), Tagged(0xB0, 0, 0)));
  EXPECT_TRUE(Same(c.At(1023, 767), Tagged(0xB0, 23, 17)));
  EXPECT_TRUE(Same(c.At(999, 767), Screen(999, 767)));
  EXPECT_EQ(d.LiveBesidesRegistry().size(), live);

  // The composite now starts on the screen, so the standard picture takes it.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  // Starting at -1 makes sure that the 0 expected below was really written.
  INTN x = -1, y = -1;
  UINTN w = 0, h = 0;
  ASSERT_EQ(d.diag->GetStandardLogoImage(&bitmap, &x, &y, &w, &h), EFI_SUCCESS);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(w, 1024u);
  d.bs()->FreePool(bitmap);
}

TEST(LogoComposition, LogosWhollyOffTheScreenGiveNoPicture) {
  {
    // Each logo only touches an edge: the first ends at -50 + 50 = 0, and the others start at
    // column 1024 and row 768, one past the last. A comparison that is off by one would let an
    // empty strip through.
    FlashLogoBoot d(FlashLogoBoard({At(-50, 10, 0xA0, 50, 10), At(1024, 0, 0xB0, 5, 5), At(0, 768, 0xC0, 5, 5)}));
    const size_t live = d.LiveBesidesRegistry().size();
    EXPECT_EQ(Compose(d).status, EFI_UNSUPPORTED);
    EXPECT_EQ(d.LiveBesidesRegistry().size(), live);
  }
  // A single such logo is passed on as it is, and the standard picture refuses it.
  FlashLogoBoot one(FlashLogoBoard({At(-100, 10, 0xA0, 50, 10)}));
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  INTN x = 0, y = 0;
  UINTN w = 0, h = 0;
  const size_t one_live = one.LiveBesidesRegistry().size();
  EXPECT_EQ(one.diag->GetStandardLogoImage(&bitmap, &x, &y, &w, &h), EFI_UNSUPPORTED);
  EXPECT_EQ(one.LiveBesidesRegistry().size(), one_live);
}

// A decoder whose bitmap is short of the size it reports gives no logo: the
// composite would copy past the bitmap's end.
TEST(LogoComposition, LogosWhoseBitmapsAreShortAreLeftOut) {
  Board b = FlashLogoBoard({At(100, 100, 0xA0, 20, 10), At(200, 100, 0xB0, 20, 10)});
  // The flag applies to the BMP decoder and so to both logos. The catalogue ends up empty, hence
  // EFI_NOT_FOUND and not the EFI_UNSUPPORTED given for logos that are off the screen.
  b.decoders[0].short_bitmap = true;
  FlashLogoBoot d(b);
  const size_t live = d.LiveBesidesRegistry().size();
  EXPECT_EQ(Compose(d).status, EFI_NOT_FOUND);
  EXPECT_EQ(d.LiveBesidesRegistry().size(), live);
}

// Every allocation on the way fails in turn; nothing may stay behind.
TEST(LogoComposition, EveryAllocationFailureIsLeakFree) {
  FlashLogoBoot d(FlashLogoBoard({At(100, 200, 0xA0, 50, 20), At(120, 210, 0xB0, 30, 40),
                                  At(300, 300, 0xC0, 10, 10)}));
  const size_t live = d.LiveBesidesRegistry().size();
  bool succeeded = false;
  // Each round lets one more allocation through before the failure. The limit of 40 only keeps the
  // loop finite; the check after it makes sure the end was reached.
  for (uint64_t n = 1; n < 40 && !succeeded; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    // The pool counts allocations from the start of the boot, so the number to fail is the current
    // count plus n: with 500 made so far and n = 3, it is number 503.
    d.fw().pool().faults.fail_nth = d.fw().pool().allocations() + n;
    const uint64_t failures = d.fw().pool().failures();
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
    INTN x = 0, y = 0;
    UINTN w = 0, h = 0;
    const EFI_STATUS s = d.diag->GetStandardLogoImage(&bitmap, &x, &y, &w, &h);
    // Switched off before anything else runs, so the failure cannot hit the code that follows the
    // call.
    d.fw().pool().faults.fail_nth = 0;
    if (s == EFI_SUCCESS) d.bs()->FreePool(bitmap);
    // The sweep ends when no allocation failed during the call, meaning n is past the last one.
    // Success alone would not prove that, since a picture may still come out when one allocation
    // has failed.
    succeeded = d.fw().pool().failures() == failures;
    EXPECT_EQ(d.LiveBesidesRegistry().size(), live);
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace
