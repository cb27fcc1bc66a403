// Badging strings through the diagnostics image, as other modules call them:
// the drawing of one string (given or automatic placement, UGA Draw), the
// strings of the logo provider with the published record and its takers,
// the copies on text-only consoles, the ready-to-boot clearing after the
// logo-reporting path, the reporting path itself and slot 1 of the services
// protocol, and the image that takes its strings from BADGING_STRING_PROTOCOL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/Guids.h"
#include "platform/Logo.h"
#include "sim/console/Consoles.h"
#include "sim/modules/Hooks.h"
#include "sim/modules/LogoModules.h"
#include "tests/display/ConsoleTestSupport.h"
#include "tests/driver/DriverBoot.h"
#include "tests/logo/LogoBoards.h"

using namespace sim;
using console_test::CellShows;
using console_test::PixelsOf;
using testing_support::DiagBoot;

namespace {

// A coordinate of this value asks for automatic placement. One such coordinate is enough: the
// string is then centred on an automatic row and the other coordinate is ignored, so a call with X
// 5 and Y kAuto draws "abcd" at X 384 on an 800-pixel screen.
constexpr UINTN kAuto = MAX_UINTN;
// 0xRRGGBB as the board files write colours, and the same as pixels.
constexpr uint32_t kFgRgb = 0xF0D020;
constexpr uint32_t kBgRgb = 0x001060;
// The pixel type stores blue, green, red and a reserved byte, so 0xF0D020 becomes {0x20, 0xD0,
// 0xF0, 0}. These two constants must be changed together with the kFgRgb and kBgRgb values above,
// as the tests hand over one form and compare with the other.
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kFg = {0x20, 0xD0, 0xF0, 0};
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kBg = {0x60, 0x10, 0x00, 0};
// The tests fill the screen with this colour and later count it to find the untouched pixels. It
// must stay different from every colour drawn, background and clearing black included, or a drawn
// pixel would be counted as untouched.
constexpr BltPixel kPaint = {0x33, 0x44, 0x55, 0};
constexpr BltPixel kBlack = {0, 0, 0, 0};

// Compares all the bytes, the reserved one included, so two pixels of equal colour but different
// reserved bytes are not the same.
bool Same(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The one mode of the one output fixes the resolution, so the position arithmetic in the tests can
// rely on the width and height passed here.
Board Screen(uint32_t width, uint32_t height, bool uga = false) {
  Board b;
  DisplayOutputSetup o;
  o.modes = {{width, height}};
  b.display.outputs = {o};
  b.display.uga = uga;
  return b;
}

// Coordinates left out become all ones, which is automatic placement. The selector stays at its
// default; strings built this way are supplied for each selector the provider tests ask with, and
// a test that wants a string withheld sets a selector itself.
Board::BadgingStringSetup Str(std::u16string text, uint64_t x = ~0ULL, uint64_t y = ~0ULL, uint32_t fg = kFgRgb,
                              uint32_t bg = kBgRgb) {
  Board::BadgingStringSetup s;
  s.text = std::move(text);
  s.x = x;
  s.y = y;
  s.foreground = fg;
  s.background = bg;
  return s;
}

Board ProviderBoard(uint32_t width, uint32_t height, std::vector<Board::BadgingStringSetup> strings) {
  Board b = Screen(width, height);
  b.logo_provider.present = true;
  b.logo_provider.strings = std::move(strings);
  return b;
}

// The answer matters only with HookAction::Answer. An answer of 1 tells the publisher that the
// record was taken over and suppresses the drawing; other values, such as 2, let it go on.
HookSpec BadgingHook(HookAction action = HookAction::Record, uint32_t answer = 0) {
  HookSpec h;
  h.point = gBadgingNotifyProtocolGuid;
  h.action = action;
  h.answer = answer;
  h.label = "badging";
  return h;
}

// The board of the reporting path: the provider's class-2 picture, the BMP
// decoder and the boot-logo protocol.
Board ReportingBoard(uint32_t width, uint32_t height, uint32_t picture_width, uint32_t picture_height,
                     std::vector<Board::BadgingStringSetup> strings) {
  Board b = ProviderBoard(width, height, std::move(strings));
  b.decoders[0].present = true;
  Board::ProviderPictureSetup reported;
  // The reporting path asks the provider for class 2 only, so a picture of another class would not
  // be found there. The tag 2 in the bitmap lets the tests tell its pixels from those of the
  // ordinary logo, which carries tag 1.
  reported.picture_class = 2;
  reported.file = logo_boards::TaggedBmp(2, picture_width, picture_height);
  b.logo_provider.pictures = {reported};
  b.boot_logo.present = true;
  return b;
}

// One boot of a diagnostics image with its screen painted, and what the
// tests look at.
struct Screenful {
  // The member d boots the board before the constructor body runs, so the paint goes over whatever
  // was drawn during start. A board without outputs has no framebuffer, hence the check before
  // fb() is used.
  explicit Screenful(const Board& board, std::string image = PSD_DIAG_DRIVER_IMAGE) : d(board, std::move(image)) {
    EXPECT_NE(d.diag, nullptr);
    if (d.boot.display().output_count() != 0) fb().Fill(kPaint);
  }
  Framebuffer& fb() { return d.boot.display().output(0).framebuffer(); }
  uint64_t screen_pixels() { return uint64_t(fb().width()) * fb().height(); }
  // Hands out the font's own list, not a copy, so it grows with later drawing. A test that wants
  // to see what one call added must save the size first.
  const std::vector<RenderedString>& rendered() { return ConsolesOf(d.fw())->font()->strings(); }
  LogoModules& modules() { return *LogoModulesOf(d.fw()); }
  PLATFORM_LOGO_PROTOCOL* provider() { return modules().provider().protocol(); }
  const std::vector<LogoModuleCall>& provider_calls() { return modules().provider().calls(); }
  const std::vector<HookCall>& hook_calls() { return d.fw().hooks().calls(); }

  // The colours are parameters by value, so their addresses stay valid for the whole call and
  // callers can pass constants or temporaries.
  EFI_STATUS Draw(UINTN x, UINTN y, const char16_t* text, EFI_GRAPHICS_OUTPUT_BLT_PIXEL fg = kFg,
                  EFI_GRAPHICS_OUTPUT_BLT_PIXEL bg = kBg) {
    return d.diag->DrawScreenString(x, y, &fg, &bg, text);
  }
  // Asks for the row alone by passing null for the count. An unset base row reads as MAX_UINTN,
  // not as zero.
  UINTN base_row() {
    UINTN row = 0;
    d.diag->GetBadgingPlacement(&row, nullptr);
    return row;
  }
  UINTN auto_count() {
    UINTN count = 0;
    d.diag->GetBadgingPlacement(nullptr, &count);
    return count;
  }
  // Publishing again replaces the record, so a pointer taken from here must be saved before the
  // next publish if the test wants to follow the old one.
  BADGING_RECORD* record() { return d.boot.Locate<BADGING_RECORD>(gBadgingNotifyProtocolGuid); }
  // Handles that carry BADGING_NOTIFY_PROTOCOL.
  UINTN records_installed() {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    // With no handle the lookup fails and the answer is zero. On success the handle buffer belongs
    // to the caller and is freed at once; left allocated, it would show up as growth in the pool
    // comparisons of the tests.
    if (d.bs()->LocateHandleBuffer(ByProtocol, &gBadgingNotifyProtocolGuid, nullptr, &count, &handles) != EFI_SUCCESS)
      return 0;
    d.bs()->FreePool(handles);
    return count;
  }
  // Counts open events of the ready-to-boot group whoever created them. The group field is read
  // only for events that have one.
  size_t ready_to_boot_events() {
    size_t n = 0;
    for (const EventObject* e : d.fw().events().Open())
      n += e->has_group && std::memcmp(&e->group, &gEfiEventReadyToBootGuid, sizeof(EFI_GUID)) == 0;
    return n;
  }
  bool live(const void* address) {
    for (const PoolBlock& b : d.fw().pool().Live())
      if (b.address == reinterpret_cast<uintptr_t>(address)) return true;
    return false;
  }
  // Blocks allocated since `before` and still live.
  std::vector<PoolBlock> grown_since(const std::vector<PoolBlock>& before) {
    std::vector<PoolBlock> out;
    // Blocks are told apart by their seq and not by address, so a new block placed where an older
    // one was freed still counts as growth.
    for (const PoolBlock& b : d.fw().pool().Live())
      if (std::none_of(before.begin(), before.end(), [&](const PoolBlock& o) { return o.seq == b.seq; }))
        out.push_back(b);
    return out;
  }
  std::vector<PoolBlock> grown_besides_hook_point(const std::vector<PoolBlock>& before) {
    std::vector<PoolBlock> grown = grown_since(before);
    const HOOK_POINT* point = d.fw().hooks().FindPoint(gBadgingNotifyProtocolGuid);
    // A null point compares as address zero, which no live block has, so nothing is removed when
    // the hook point has not been made yet.
    std::erase_if(grown, [&](const PoolBlock& b) { return b.address == reinterpret_cast<uintptr_t>(point); });
    return grown;
  }
  // Pixels of rows [top, bottom) that are not `pixel`.
  uint64_t rows_not(uint32_t top, uint32_t bottom, BltPixel pixel) {
    // The bottom row is not included: rows_not(499, 500, p) looks at row 499 alone. A result of
    // zero means that the full width of every row in the range has the given colour.
    uint64_t n = 0;
    for (uint32_t y = top; y < bottom; ++y)
      for (uint32_t x = 0; x < fb().width(); ++x) n += !Same(fb().At(x, y), pixel);
    return n;
  }

  DiagBoot d;
};

// "service args" of the calls from `from` on that name `service`.
std::vector<std::string> CallsNamed(const std::vector<LogoModuleCall>& calls, const std::string& service,
                                    size_t from = 0) {
  // The tests save the length of the call list before an action and pass it as from, so the result
  // holds only what that action asked for.
  std::vector<std::string> out;
  for (size_t i = from; i < calls.size(); ++i)
    if (calls[i].service == service) out.push_back(calls[i].args);
  return out;
}

// The only live block beyond `before` is the installed record itself (and
// the badging hook point, which the registry makes at the first signal and
// keeps for good).
void ExpectOnlyTheRecordGrew(Screenful& r, const std::vector<PoolBlock>& before, const char* what) {
  const std::vector<PoolBlock> grown = r.grown_besides_hook_point(before);
  // A failed assertion here leaves only this helper, not the calling test. It has to come before
  // the two checks below, which read grown[0].
  ASSERT_EQ(grown.size(), 1u) << what;
  EXPECT_EQ(grown[0].size, 24u) << what;
  EXPECT_EQ(grown[0].address, reinterpret_cast<uintptr_t>(r.record())) << what;
}

}  // namespace

// ------------------------------------------------------------------ DrawScreenString
TEST(DrawScreenString, PlacesGivenAndAutomaticStringsAndRefusesWhatLiesBeyondTheScreen) {
  // One screen serves all the steps, and each automatic one depends on the number before it. X is
  // half of what the text leaves free, (800 - 3 * 8) / 2 = 388 for "abc"; Y is 400 plus 19 for
  // each automatic string so far.
  Screenful r(Screen(800, 600));
  r.d.diag->SetStringBaseRow(400);
  const std::u16string too_wide(101, u'W');  // 808 pixels
  const std::u16string full_width(100, u'M');
  struct Step {
    const char* what;
    UINTN x, y;
    std::u16string text;
    EFI_STATUS status;
    bool drawn;
    uint64_t at_x, at_y;
    // Rises for the too wide and the empty string as well. The refused one is the fifth and takes
    // row 476, so the next goes to 400 + 5 * 19 = 495; the empty one takes 514 and "x" follows at
    // 533. Given coordinates leave the count alone.
    UINTN count;  // automatic strings so far
  } steps[] = {
      {"three characters, automatic", kAuto, kAuto, u"abc", EFI_SUCCESS, true, 388, 400, 1},
      {"the next one a row down", kAuto, kAuto, u"abc", EFI_SUCCESS, true, 388, 419, 2},
      {"a given X with Y automatic", 5, kAuto, u"abcd", EFI_SUCCESS, true, 384, 438, 3},
      {"a given Y with X automatic", kAuto, 7, u"ab", EFI_SUCCESS, true, 392, 457, 4},
      {"wider than the screen", kAuto, kAuto, too_wide, EFI_UNSUPPORTED, false, 0, 0, 5},
      {"after the refused one, a row further still", kAuto, kAuto, u"abc", EFI_SUCCESS, true, 388, 495, 6},
      {"empty and automatic: draws nothing, uses a row", kAuto, kAuto, u"", EFI_SUCCESS, false, 0, 0, 7},
      {"after the empty one", kAuto, kAuto, u"x", EFI_SUCCESS, true, 396, 533, 8},
      {"exactly as wide as the screen", kAuto, kAuto, full_width, EFI_SUCCESS, true, 0, 552, 9},
      {"given, Y at the vertical resolution: clipped away before the font", 10, 600, u"abc", EFI_SUCCESS, false,
       0, 0, 9},
      {"given, X at the horizontal resolution: clipped away before the font", 800, 20, u"abc", EFI_SUCCESS, false,
       0, 0, 9},
      {"given, X beyond the screen", 801, 20, u"abc", EFI_UNSUPPORTED, false, 0, 0, 9},
      {"given, Y beyond the screen", 10, 601, u"abc", EFI_UNSUPPORTED, false, 0, 0, 9},
      {"given and empty", 10, 20, u"", EFI_SUCCESS, false, 0, 0, 9},
  };
  for (const Step& s : steps) {
    const size_t before = r.rendered().size();
    EXPECT_EQ(r.Draw(s.x, s.y, s.text.c_str()), s.status) << s.what;
    EXPECT_EQ(r.auto_count(), s.count) << s.what;
    // The base row itself does not move as strings are placed; the next row is worked out from it
    // and the count.
    EXPECT_EQ(r.base_row(), 400u) << s.what;
    // A string that is not drawn may still have succeeded: an origin exactly on the right or
    // bottom edge is accepted and only one beyond it is refused. In both cases nothing must reach
    // the font.
    if (!s.drawn) {
      EXPECT_EQ(r.rendered().size(), before) << s.what;
      continue;
    }
    // Has to hold before back() is used; otherwise the checks below would look at the string of an
    // earlier step, or at an empty list.
    ASSERT_EQ(r.rendered().size(), before + 1) << s.what;
    const RenderedString& got = r.rendered().back();
    EXPECT_EQ(got.text, s.text) << s.what;
    EXPECT_EQ(got.x, s.at_x) << s.what;
    EXPECT_EQ(got.y, s.at_y) << s.what;
    EXPECT_TRUE(got.direct) << s.what;
    EXPECT_TRUE(Same(got.foreground, kFg) && Same(got.background, kBg)) << s.what;
  }
  EXPECT_TRUE(CellShows(r.fb(), 388, 400, u'a', kFg, kBg));
  // The string starts at 388, so its third character stands at 388 + 2 * 8 = 404.
  EXPECT_TRUE(CellShows(r.fb(), 404, 419, u'c', kFg, kBg));
  EXPECT_TRUE(CellShows(r.fb(), 396, 533, u'x', kFg, kBg));
  // Only the cells of the strings that lie on the screen were drawn; the
  // ones at the right and bottom edges were handed over and clipped away.
  const uint64_t cells = 3 + 3 + 4 + 2 + 3 + 1 + 100;
  // A cell is filled completely, background included, so each one takes 8 * 19 = 152 painted
  // pixels away. The 116 cells make 17632, and any stray pixel outside them would lower the count
  // further.
  EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels() - cells * 8 * 19);
}

// The text is passed without any arguments, so a layer that treated it as a format string would
// fetch values nobody supplied and change the width used for centring.
TEST(DrawScreenString, APercentSignIsDrawnNotInterpreted) {
  Screenful r(Screen(800, 600));
  r.d.diag->SetStringBaseRow(100);
  EXPECT_EQ(r.Draw(16, 30, u"5%d%s"), EFI_SUCCESS);
  EXPECT_EQ(r.Draw(kAuto, kAuto, u"%%"), EFI_SUCCESS);
  ASSERT_EQ(r.rendered().size(), 2u);
  EXPECT_EQ(r.rendered()[0].text, u"5%d%s");
  EXPECT_TRUE(CellShows(r.fb(), 16, 30, u'5', kFg, kBg));
  EXPECT_TRUE(CellShows(r.fb(), 24, 30, u'%', kFg, kBg));
  EXPECT_TRUE(CellShows(r.fb(), 32, 30, u'd', kFg, kBg));
  EXPECT_TRUE(CellShows(r.fb(), 40, 30, u'%', kFg, kBg));
  EXPECT_EQ(r.rendered()[1].text, u"%%");
  // Two characters give (800 - 16) / 2 = 392. Had the pair been folded into one percent sign, the
  // string would start at 396.
  EXPECT_EQ(r.rendered()[1].x, 392u) << "centred as two characters";
  EXPECT_TRUE(CellShows(r.fb(), 400, 100, u'%', kFg, kBg));
}

TEST(DrawScreenString, AutomaticPlacementNeedsTheBaseRow) {
  Screenful r(Screen(800, 600));
  EXPECT_EQ(r.base_row(), MAX_UINTN) << "unset after start";
  EXPECT_EQ(r.auto_count(), 0u);
  // Either coordinate alone makes the placement automatic, so both of these calls need a base row
  // even though the other coordinate is given.
  EXPECT_EQ(r.Draw(kAuto, 10, u"abc"), EFI_UNSUPPORTED);
  EXPECT_EQ(r.Draw(10, kAuto, u"abc"), EFI_UNSUPPORTED);
  EXPECT_EQ(r.auto_count(), 0u) << "a refused automatic placement uses no row";
  EXPECT_TRUE(r.rendered().empty());
  EXPECT_EQ(r.Draw(10, 10, u"abc"), EFI_SUCCESS) << "given coordinates need no base row";

  // Sets the row to half the height, 600 / 2 = 300. The refused calls before it used no row, so
  // the first automatic string lands on the base row itself.
  EXPECT_EQ(r.d.diag->UpdateStringBaseRow(), EFI_SUCCESS);
  EXPECT_EQ(r.base_row(), 300u) << "half the screen height";
  EXPECT_EQ(r.Draw(kAuto, kAuto, u"abc"), EFI_SUCCESS);
  EXPECT_EQ(r.rendered().back().x, 388u);
  EXPECT_EQ(r.rendered().back().y, 300u);
  // Null text is refused before any placement, and the count below stays at the one string that
  // was drawn.
  EXPECT_EQ(r.d.diag->DrawScreenString(1, 1, &kFg, &kBg, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r.auto_count(), 1u);
}

// On a screen of odd width and height every half is rounded down: the base
// row (from the graphics output and from UGA Draw, and the one the boot logo
// sets), the automatic X and the centred picture.
TEST(DrawScreenString, HalvesOfAnOddScreenAreRoundedDown) {
  for (const bool uga : {false, true}) {
    SCOPED_TRACE(uga ? "UGA Draw" : "graphics output");
    Screenful r(Screen(801, 601, uga));
    EXPECT_EQ(r.d.diag->UpdateStringBaseRow(), EFI_SUCCESS);
    EXPECT_EQ(r.base_row(), 300u);
    // Half of 801 - 16 = 785 is 392.5, which becomes 392; half of 601 becomes 300. Both screen
    // interfaces must round in the same direction, or a string would move by a pixel between them.
    EXPECT_EQ(r.Draw(kAuto, kAuto, u"ab"), EFI_SUCCESS);
    EXPECT_EQ(r.rendered().back().x, 392u) << "(801 - 16) / 2";
  }
  {
    Screenful r(Screen(801, 601));
    INTN x = 0, y = 0;
    // The vertical centre is taken in thousandths of the height: 601 * 500 / 1000 = 300, less 51
    // >> 1 = 25, gives 275. The multiplication has to come first, since 500 / 1000 is zero in
    // integers.
    r.d.diag->ComputeCenteredPosition(801, 601, 100, 51, &x, &y);
    EXPECT_EQ(x, 350) << "(801 - 100) >> 1";
    EXPECT_EQ(y, 275) << "601 * 500 / 1000 - (51 >> 1)";
  }

  Board b = ProviderBoard(801, 601, {Str(u"ab")});
  b.decoders[0].present = true;
  Board::ProviderPictureSetup picture;
  picture.file = logo_boards::TaggedBmp(1, 10, 10);
  b.logo_provider.pictures = {picture};
  Screenful logo(b);
  // The board has no boot-logo protocol, so this takes the ordinary path. Its status is not
  // checked, because that path answers EFI_NOT_FOUND even after drawing a picture, as the slot 1
  // test expects.
  logo.d.services->ShowBootLogo(logo.d.services, nullptr);
  ASSERT_EQ(logo.rendered().size(), 1u);
  // The ordinary path puts the strings at half the screen height whatever the picture's size; only
  // the reporting path places them relative to the picture.
  EXPECT_EQ(logo.rendered()[0].y, 300u) << "the boot logo's base row: 601 >> 1";
}

TEST(DrawScreenString, WithoutGraphicsOutputOrUgaDrawNothingIsDrawnAndTheRowStays) {
  Board b = Screen(800, 600);
  // The output and its framebuffer still exist but are not on the console handle. That is why the
  // framebuffer can be checked below although there is no screen to draw on.
  b.display.console = false;
  b.consoles.text.present = true;
  Screenful r(b);
  r.d.diag->SetStringBaseRow(123);
  EXPECT_EQ(r.Draw(10, 10, u"abc"), EFI_UNSUPPORTED);
  EXPECT_EQ(r.Draw(kAuto, kAuto, u"abc"), EFI_UNSUPPORTED);
  // Because the size query comes before the row is handed out, a call that fails for want of a
  // screen does not shift later strings down.
  EXPECT_EQ(r.auto_count(), 0u) << "the screen size is asked first";
  EXPECT_NE(r.d.diag->UpdateStringBaseRow(), EFI_SUCCESS);
  // A failed update must not overwrite a row that was set earlier.
  EXPECT_EQ(r.base_row(), 123u);
  EXPECT_TRUE(r.rendered().empty());
  EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels());
}

TEST(DrawScreenString, OnAUgaDrawScreen) {
  Screenful r(Screen(800, 600, /*uga=*/true));
  EXPECT_EQ(r.d.diag->UpdateStringBaseRow(), EFI_SUCCESS);
  EXPECT_EQ(r.base_row(), 300u) << "the height from UGA GetMode";
  EXPECT_EQ(r.Draw(kAuto, kAuto, u"abc"), EFI_SUCCESS);
  ASSERT_EQ(r.rendered().size(), 1u);
  EXPECT_FALSE(r.rendered()[0].direct) << "rendered into a bitmap for the UGA transfer";
  EXPECT_EQ(r.rendered()[0].x, 388u) << "centred on UGA GetMode's width";
  EXPECT_TRUE(CellShows(r.fb(), 388, 300, u'a', kFg, kBg));
  EXPECT_TRUE(CellShows(r.fb(), 404, 300, u'c', kFg, kBg));
  EXPECT_EQ(r.Draw(801, 0, u"abc"), EFI_UNSUPPORTED);
  // The edge rules are those of the graphics output: an origin equal to the resolution succeeds
  // without a visible pixel, while 801 is refused. The count below therefore allows for the three
  // cells of "abc" alone.
  EXPECT_EQ(r.Draw(800, 600, u"abc"), EFI_SUCCESS);
  EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels() - 3 * 8 * 19);
}

// ------------------------------------------------------------------ ShowBadgingStrings
TEST(ShowBadgingStrings, WithoutAUsableGraphicsOutputPublishesNothing) {
  struct Case {
    const char* what;
    Board board;
  } cases[] = {
      {"UGA Draw only", Screen(800, 600, true)},
      {"the outputs share no mode: the console's current one cannot be queried",
       [] {
         Board b = Screen(800, 600);
         // Both outputs sit behind one console, so it needs a mode they have in common; 800 x 600
         // and 1024 x 768 leave none, and the query of the current mode fails.
         b.display.outputs.push_back(b.display.outputs[0]);
         b.display.outputs[1].modes = {{1024, 768}};
         return b;
       }()},
      {"no graphics output on the console handle",
       [] {
         Board b = Screen(800, 600);
         b.display.console = false;
         b.consoles.text.present = true;
         return b;
       }()},
  };
  for (Case& c : cases) {
    // Every board gets a provider with a string at given coordinates and a recording hook, so a
    // silent result can only come from the screen check and not from a lack of strings or
    // listeners.
    c.board.logo_provider.present = true;
    c.board.logo_provider.strings = {Str(u"abc", 10, 10)};
    c.board.hooks = {BadgingHook()};
    Screenful r(c.board);
    const size_t live = r.d.fw().pool().Live().size();
    // The screen is checked before anything else happens: no record is allocated or signalled and
    // the provider is not asked. UGA Draw is enough for DrawScreenString but not here.
    EXPECT_EQ(r.d.diag->ShowBadgingStrings(r.provider(), 0, 0), EFI_NOT_STARTED) << c.what;
    EXPECT_EQ(r.records_installed(), 0u) << c.what;
    EXPECT_TRUE(r.hook_calls().empty()) << c.what;
    EXPECT_TRUE(r.provider_calls().empty()) << c.what;
    EXPECT_TRUE(r.rendered().empty()) << c.what;
    EXPECT_EQ(r.d.fw().pool().Live().size(), live) << c.what;
  }
}

TEST(ShowBadgingStrings, AnswersUnsupportedWhenNoStringIsSupplied) {
  struct Case {
    const char* what;
    std::optional<EFI_STATUS> count_fails;
    std::vector<Board::BadgingStringSetup> strings;
    EFI_STATUS status;
    // Shows when the automatic count starts over. A failing count call leaves it at 1, while a
    // successful one resets it to 0 even if it reports no strings, so a new set of strings begins
    // on the base row.
    UINTN count_after;  // one automatic string was drawn before
  } cases[] = {
      {"the count fails", EFI_DEVICE_ERROR, {Str(u"abc")}, EFI_UNSUPPORTED, 1},
      {"the count is zero", std::nullopt, {}, EFI_UNSUPPORTED, 0},
      {"no string answers for the selector", std::nullopt,
       {[] {
         // The test asks with selector 4, so the provider counts this string but does not hand it
         // over. A positive count is not enough for success; at least one string must be supplied.
         auto s = Str(u"abc");
         s.selector = 9;
         return s;
       }()},
       EFI_UNSUPPORTED, 0},
      {"one string supplied", std::nullopt, {Str(u"abc", 5, 5)}, EFI_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    Board b = ProviderBoard(800, 600, c.strings);
    b.logo_provider.count_fails = c.count_fails;
    Screenful r(b);
    r.d.diag->SetStringBaseRow(100);
    // Uses up one automatic row beforehand, so that a reset of the count can be told from a count
    // that was zero all along.
    ASSERT_EQ(r.Draw(kAuto, kAuto, u"x"), EFI_SUCCESS);
    const size_t drawn = r.rendered().size();
    const auto before = r.d.fw().pool().Live();
    EXPECT_EQ(r.d.diag->ShowBadgingStrings(r.provider(), 4, 1), c.status) << c.what;
    EXPECT_EQ(r.auto_count(), c.count_after) << c.what;
    EXPECT_EQ(r.rendered().size(), drawn + (c.status == EFI_SUCCESS ? 1 : 0)) << c.what;
    ASSERT_NE(r.record(), nullptr) << c.what << ": the record is published before the strings are asked for";
    EXPECT_EQ(r.record()->Selector, 4u) << c.what;
    ExpectOnlyTheRecordGrew(r, before, c.what);
  }
}

TEST(ShowBadgingStrings, DrawsTheProvidersStringsForTheSelectorAndOption) {
  // Works on its own copy and ties it to one selector, so the string is withheld when another
  // selector is asked for.
  auto only = [](Board::BadgingStringSetup s, uint8_t selector) {
    s.selector = selector;
    return s;
  };
  Board b = ProviderBoard(800, 600,
                          {Str(u"abc"), Str(u"Given", 20, 40, 0x00FF00, 0x000000), only(Str(u"xyz"), 5),
                           only(Str(u"never", 30, 80), 6)});
  Screenful r(b);
  r.d.diag->SetStringBaseRow(400);
  const auto before = r.d.fw().pool().Live();
  EXPECT_EQ(r.d.diag->ShowBadgingStrings(r.provider(), 5, 2), EFI_SUCCESS);

  EXPECT_EQ(CallsNamed(r.provider_calls(), "GetBadgingStringCount").size(), 1u);
  // Each index is asked for, the withheld last one included; a refusal does not end the loop. The
  // selector and option reach the provider unchanged.
  EXPECT_EQ(CallsNamed(r.provider_calls(), "GetBadgingString"),
            (std::vector<std::string>{"index=0 selector=5 option=2", "index=1 selector=5 option=2",
                                      "index=2 selector=5 option=2", "index=3 selector=5 option=2"}));
  // The provider's order is kept. "Given" has its own coordinates and uses no automatic row, so
  // "xyz" is the second automatic string and goes to 400 + 19 = 419.
  struct Drawn {
    std::u16string text;
    uint64_t x, y;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL fg;
  } expect[] = {{u"abc", 388, 400, kFg}, {u"Given", 20, 40, {0, 0xFF, 0, 0}}, {u"xyz", 388, 419, kFg}};
  ASSERT_EQ(r.rendered().size(), std::size(expect));
  for (size_t i = 0; i < std::size(expect); ++i) {
    EXPECT_EQ(r.rendered()[i].text, expect[i].text);
    EXPECT_EQ(r.rendered()[i].x, expect[i].x) << i;
    EXPECT_EQ(r.rendered()[i].y, expect[i].y) << i;
    EXPECT_TRUE(Same(r.rendered()[i].foreground, expect[i].fg)) << i;
  }
  EXPECT_TRUE(CellShows(r.fb(), 20, 40, u'G', {0, 0xFF, 0, 0}, kBlack));
  EXPECT_EQ(r.auto_count(), 2u);

  const BADGING_RECORD* rec = r.record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Logo, r.provider());
  EXPECT_EQ(rec->Selector, 5u);
  EXPECT_EQ(rec->Option, 2u);
  ExpectOnlyTheRecordGrew(r, before, "the strings are freed, the record stays");
}

// Publishing offers the record to others before any drawing. If its status comes back as exactly
// 1, someone else draws the strings and ShowBadgingStrings leaves them alone, still answering
// success. The four cases set that status, or fail to, by protocol notify and by hook.
TEST(ShowBadgingStrings, ARecordTakenOverSuppressesTheDrawing) {
  struct Case {
    const char* what;
    bool consumer, take_over;
    std::vector<HookSpec> hooks;
    bool suppressed;
  } cases[] = {
      {"a protocol-notify consumer sets Status 1", true, true, {}, true},
      {"a hook on the badging point answers 1", false, false, {BadgingHook(HookAction::Answer, 1)}, true},
      {"a consumer that only looks", true, false, {}, false},
      {"a hook that answers 2", false, false, {BadgingHook(HookAction::Answer, 2)}, false},
  };
  for (const Case& c : cases) {
    Board b = ProviderBoard(800, 600, {Str(u"abc", 40, 50), Str(u"auto")});
    b.badging_consumer.present = c.consumer;
    b.badging_consumer.take_over = c.take_over;
    b.hooks = c.hooks;
    Screenful r(b);
    r.d.diag->SetStringBaseRow(300);
    EXPECT_EQ(r.d.diag->ShowBadgingStrings(r.provider(), 3, 1), EFI_SUCCESS) << c.what;
    EXPECT_EQ(r.rendered().size(), c.suppressed ? 0u : 2u) << c.what;
    if (c.consumer) {
      const auto& seen = r.modules().badging_consumer().records();
      ASSERT_EQ(seen.size(), 1u) << c.what;
      EXPECT_EQ(seen[0].size, 24u) << c.what;
      // The record must reach the consumer with status zero, since a leftover 1 would look as if
      // it had already been taken over.
      EXPECT_EQ(seen[0].status_in, 0u) << c.what;
      EXPECT_EQ(seen[0].logo, reinterpret_cast<uint64_t>(r.provider())) << c.what;
      EXPECT_EQ(seen[0].selector, 3u) << c.what;
      EXPECT_EQ(seen[0].option, 1u) << c.what;
      if (c.take_over) EXPECT_EQ(seen[0].strings_drawn, 2u) << c.what << ": the consumer drew its markers";
    }
    if (!c.hooks.empty()) {
      ASSERT_EQ(r.hook_calls().size(), 1u) << c.what;
      EXPECT_EQ(r.hook_calls()[0].size, 24u) << c.what;
      // When the record is taken over the provider is not even asked for its strings, rather than
      // asked and the result thrown away.
      EXPECT_TRUE(CallsNamed(r.provider_calls(), "GetBadgingString").empty() == c.suppressed) << c.what;
      if (c.suppressed) EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels()) << c.what;
    }
  }
}

TEST(ShowBadgingStrings, TextOnlyConsolesGetEveryStringAtTheTopLeftCorner) {
  Board b = ProviderBoard(800, 600, {Str(u"first longer"), Str(u"second", 10, 10)});
  SerialConsoleSetup serial;
  serial.name = "com1";
  b.consoles.serial = {serial};
  Screenful r(b);
  r.d.diag->SetStringBaseRow(300);
  EXPECT_EQ(r.d.diag->ShowBadgingStrings(r.provider(), 0, 0), EFI_SUCCESS);
  TextOutput& out = *ConsolesOf(r.d.fw())->serial(0).output;
  // Both strings start in the top left corner and the line is not cleared between them. The six
  // letters of "second" replace "first " and the rest of the longer string stays, which gives
  // "secondlonger".
  EXPECT_EQ(out.Lines(), std::vector<std::string>{"secondlonger"});
  std::vector<std::string> order;
  // The cursor is set before each output. Without that the second string would continue after the
  // first one.
  for (const TextCall& c : out.calls()) {
    order.push_back(TextCallName(c.kind));
    if (c.kind == TextCall::Kind::SetCursorPosition) EXPECT_EQ(c.a + c.b, 0u) << "column 0, row 0";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"SetCursorPosition", "OutputString", "SetCursorPosition",
                                             "OutputString"}));
  EXPECT_EQ(r.rendered().size(), 2u) << "and on the screen as well";
  // Each string is copied to the text console before it is drawn.
  std::vector<std::string> copy_then_draw;
  // Searching from position 0 matches only at the start of detail, so trace entries that begin
  // with an arrow are left out and the list keeps just the calls.
  for (const TraceEntry& e : r.d.boot.trace().entries())
    if (e.kind == TraceKind::Call && e.detail.rfind("->", 0) != 0 &&
        (e.name == "SimpleTextOutput.OutputString" || e.name == "HiiFont.StringToImage"))
      copy_then_draw.push_back(e.name);
  EXPECT_EQ(copy_then_draw, (std::vector<std::string>{"SimpleTextOutput.OutputString", "HiiFont.StringToImage",
                                                      "SimpleTextOutput.OutputString", "HiiFont.StringToImage"}));
}

// A provider that answers TRUE with a NULL string has supplied nothing: it
// is not drawn, not copied and takes no automatic row; the next string is
// drawn as if it were the first; the ready-to-boot clearing survives it too.
TEST(ShowBadgingStrings, AProvidersNullStringIsPassedOver) {
  // One NULL string has coordinates and the other is automatic, since each takes its own way
  // through the placement. Both come before the real string, so a row wrongly used by either would
  // push "abc" below 300.
  Board::BadgingStringSetup null_string = Str(u"", 30, 30);
  null_string.null_string = true;
  Board::BadgingStringSetup null_automatic = Str(u"");
  null_automatic.null_string = true;
  Board b = ProviderBoard(800, 600, {null_automatic, null_string, Str(u"abc")});
  SerialConsoleSetup serial;
  serial.name = "com1";
  b.consoles.serial = {serial};
  Screenful r(b);
  r.d.diag->SetStringBaseRow(300);
  const auto before = r.d.fw().pool().Live();
  EXPECT_EQ(r.d.diag->ShowBadgingStrings(r.provider(), 0, 0), EFI_SUCCESS);
  ASSERT_EQ(r.rendered().size(), 1u);
  EXPECT_EQ(r.rendered()[0].text, u"abc");
  EXPECT_EQ(r.rendered()[0].y, 300u) << "the first automatic row";
  EXPECT_EQ(r.auto_count(), 1u);
  EXPECT_EQ(ConsolesOf(r.d.fw())->serial(0).output->Lines(), std::vector<std::string>{"abc"});
  ExpectOnlyTheRecordGrew(r, before, "nothing kept for the NULL strings");
}

TEST(ShowBadgingStrings, OnlyGraphicsConsolesGetNoCopies) {
  Board b = ProviderBoard(800, 600, {Str(u"abc"), Str(u"def", 10, 10)});
  // The second output is a copy of the first, so the two share a mode. With different modes the
  // console could not be queried and ShowBadgingStrings would stop early, proving nothing about
  // copies.
  b.display.outputs.push_back(b.display.outputs[0]);
  Screenful r(b);
  r.d.diag->SetStringBaseRow(300);
  // The rest of the test means something only if no text-only console is found. A text console
  // object still exists, and it must receive no output.
  ASSERT_EQ(r.d.diag->HasTextOnlyConsole(), FALSE);
  EXPECT_EQ(r.d.diag->ShowBadgingStrings(r.provider(), 0, 0), EFI_SUCCESS);
  EXPECT_EQ(r.rendered().size(), 2u);
  TextOutput* con = ConsolesOf(r.d.fw())->text_console();
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(con->Count(TextCall::Kind::OutputString), 0u);
}

// ------------------------------------------------------------------ PublishBadgingRecord
TEST(PublishBadgingRecord, OneRecordOfTwentyFourBytesSignalledAndReplaced) {
  Board b = ProviderBoard(800, 600, {});
  b.hooks = {BadgingHook()};
  Screenful r(b);
  const size_t live = r.d.fw().pool().Live().size();
  ASSERT_EQ(r.d.diag->PublishBadgingRecord(r.provider(), 0xA5, 0x5A), EFI_SUCCESS);
  BADGING_RECORD* first = r.record();
  ASSERT_NE(first, nullptr);
  // Bytes 0 to 7 hold the size and a zero status, 8 to 15 the provider pointer with its lowest
  // byte first, 16 the selector and 17 the option. The comparison covers the six bytes after them
  // too, so the publisher has to zero the whole record.
  uint8_t expect[24] = {24, 0, 0, 0, 0, 0, 0, 0};
  const uint64_t logo = reinterpret_cast<uint64_t>(r.provider());
  for (int i = 0; i < 8; ++i) expect[8 + i] = uint8_t(logo >> (8 * i));
  expect[16] = 0xA5;
  expect[17] = 0x5A;
  EXPECT_EQ(std::memcmp(first, expect, sizeof expect), 0);
  // Kept in a local vector so that the search and the comparison with end() work on the same
  // container.
  std::vector<PoolBlock> blocks = r.d.fw().pool().Live();
  auto block = std::find_if(blocks.begin(), blocks.end(),
                            [&](const PoolBlock& p) { return p.address == reinterpret_cast<uintptr_t>(first); });
  ASSERT_NE(block, blocks.end()) << "the record is pool memory";
  EXPECT_EQ(block->size, 24u);
  EXPECT_EQ(r.d.fw().pool().Live().size(), live + 1);
  ASSERT_EQ(r.hook_calls().size(), 1u);
  EXPECT_EQ(r.hook_calls()[0].size, 24u);
  // The payload starts after the first eight bytes, so it is 16 bytes long although the reported
  // size of 24 covers the whole record.
  EXPECT_EQ(r.hook_calls()[0].payload, Bytes(expect + 8, expect + 24)) << "the hook gets the same record";

  // The earlier record is uninstalled and freed on the way, so publishing repeatedly leaves one
  // record installed and one block allocated.
  ASSERT_EQ(r.d.diag->PublishBadgingRecord(r.provider(), 1, 2), EFI_SUCCESS);
  EXPECT_FALSE(r.live(first)) << "the first record is freed";
  EXPECT_EQ(r.records_installed(), 1u);
  ASSERT_NE(r.record(), nullptr);
  EXPECT_EQ(r.record()->Selector, 1u);
  EXPECT_EQ(r.record()->Option, 2u);
  EXPECT_EQ(r.d.fw().pool().Live().size(), live + 1);

  // The allocation of the third fails: the old record is gone all the same.
  BADGING_RECORD* second = r.record();
  // Makes 24-byte allocations fail, which is the size of a record. The old record is removed
  // before the new one is allocated, so a failure leaves none installed. The fault is lifted right
  // after the call to keep it away from later allocations.
  r.d.fw().pool().faults.fail_size = 24;
  EXPECT_EQ(r.d.diag->PublishBadgingRecord(r.provider(), 3, 4), EFI_OUT_OF_RESOURCES);
  r.d.fw().pool().faults.fail_size.reset();
  EXPECT_FALSE(r.live(second));
  EXPECT_EQ(r.records_installed(), 0u);
  EXPECT_EQ(r.d.fw().pool().Live().size(), live);
  EXPECT_EQ(r.hook_calls().size(), 2u) << "nothing to signal";
}

// A record another module keeps open cannot be uninstalled: it stays
// installed and allocated (it may still be read), and the new one is
// published beside it.
TEST(PublishBadgingRecord, ARecordThatCannotBeUninstalledIsKept) {
  Board b = ProviderBoard(800, 600, {});
  // The refused uninstall is not passed on to the caller: the second publish still succeeds.
  // Freeing the first record here would leave its protocol installed on freed memory.
  b.uninstall_faults = {{gBadgingNotifyProtocolGuid, EFI_ACCESS_DENIED}};
  Screenful r(b);
  const auto before = r.d.fw().pool().Live();
  ASSERT_EQ(r.d.diag->PublishBadgingRecord(r.provider(), 1, 0), EFI_SUCCESS);
  BADGING_RECORD* first = r.record();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(r.d.diag->PublishBadgingRecord(r.provider(), 2, 0), EFI_SUCCESS);
  EXPECT_TRUE(r.live(first)) << "the first record is not freed";
  EXPECT_EQ(first->Selector, 1u) << "nor written";
  EXPECT_EQ(r.records_installed(), 2u);
  EXPECT_EQ(r.grown_besides_hook_point(before).size(), 2u) << "the two records";
}

TEST(PublishBadgingRecord, ARecordThatCannotBeInstalledIsStillSignalledThenFreed) {
  Board b = ProviderBoard(800, 600, {Str(u"abc", 10, 10)});
  b.hooks = {BadgingHook()};
  b.install_faults = {{gBadgingNotifyProtocolGuid, EFI_OUT_OF_RESOURCES}};
  b.badging_consumer.present = true;
  Screenful r(b);
  const size_t live = r.d.fw().pool().Live().size();
  EXPECT_EQ(r.d.diag->PublishBadgingRecord(r.provider(), 7, 8), EFI_SUCCESS);
  ASSERT_EQ(r.hook_calls().size(), 1u);
  EXPECT_EQ(r.hook_calls()[0].size, 24u);
  // Guards the two indexed reads below. The payload begins at byte 8 of the record, so its bytes 8
  // and 9 are record bytes 16 and 17.
  ASSERT_EQ(r.hook_calls()[0].payload.size(), 16u);
  EXPECT_EQ(r.hook_calls()[0].payload[8], 7u) << "Selector";
  EXPECT_EQ(r.hook_calls()[0].payload[9], 8u) << "Option";
  EXPECT_EQ(r.records_installed(), 0u);
  EXPECT_TRUE(r.modules().badging_consumer().records().empty()) << "no protocol notify without an install";
  // A record that could not be installed is reachable by nobody after the signal, so the publisher
  // has to free it itself.
  EXPECT_EQ(r.d.fw().pool().Live().size(), live) << "the record is not left behind";

  // Nothing installed: the strings are drawn here.
  EXPECT_EQ(r.d.diag->ShowBadgingStrings(r.provider(), 0, 0), EFI_SUCCESS);
  EXPECT_EQ(r.rendered().size(), 1u);
  EXPECT_EQ(r.d.fw().pool().Live().size(), live);
}

// ------------------------------------------------------------------ ready-to-boot clearing
TEST(ClearBadgingStrings, BlanksTheBandOfStringsWithTheirOwnCoordinatesOnce) {
  Screenful r(ReportingBoard(1024, 768, 200, 101, {Str(u"one", 100, 500), Str(u"two", 300, 540)}));
  // Published by hand so that a record is already installed when the reporting path starts. Its
  // values, 7 and 3, show that the path takes over the selector but asks with option 0.
  ASSERT_EQ(r.d.diag->PublishBadgingRecord(r.provider(), 7, 3), EFI_SUCCESS);
  const size_t asked = r.provider_calls().size();
  ASSERT_EQ(r.d.diag->ShowReportedBootLogo(r.modules().boot_logo().protocol()), EFI_SUCCESS);
  EXPECT_EQ(CallsNamed(r.provider_calls(), "GetBadgingString", asked),
            (std::vector<std::string>{"index=0 selector=7 option=0", "index=1 selector=7 option=0"}))
      << "the installed record's selector, option 0";
  EXPECT_EQ(r.rendered().size(), 2u);
  EXPECT_EQ(r.ready_to_boot_events(), 1u);

  // Painting again wipes the picture and the strings, so every pixel that changes from here on
  // comes from the clearing.
  r.fb().Fill(kPaint);
  const size_t live = r.d.fw().pool().Live().size();
  const size_t before_clear = r.provider_calls().size();
  // The clearing asks the provider for the strings again, this time with selector 0, and works out
  // the rows from their coordinates.
  r.d.boot.SignalReadyToBoot();
  EXPECT_EQ(CallsNamed(r.provider_calls(), "GetBadgingString", before_clear),
            (std::vector<std::string>{"index=0 selector=0 option=0", "index=1 selector=0 option=0"}));
  // The band runs from the smallest Y to the largest Y plus 20, one row more than a character
  // cell: 540 + 20 = 560. The checks of rows 499 and 560 pin down both edges.
  EXPECT_EQ(r.rows_not(500, 560, kBlack), 0u) << "full width from row 500, 60 rows";
  EXPECT_EQ(r.rows_not(499, 500, kPaint), 0u);
  EXPECT_EQ(r.rows_not(560, 561, kPaint), 0u);
  EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels() - 1024 * 60);
  EXPECT_EQ(r.d.fw().pool().Live().size(), live) << "the strings asked for are freed";
  EXPECT_EQ(r.ready_to_boot_events(), 0u) << "the event closed itself";
  EXPECT_EQ(r.base_row(), 334u + 101 + 38) << "no automatic string: the row is left";

  // The event is closed after its first signal, so a second one must leave a freshly painted
  // screen as it is.
  r.fb().Fill(kPaint);
  r.d.boot.SignalReadyToBoot();
  EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels()) << "it runs once";
}

// A string with only Y given is placed automatically, so the clearing
// blanks its automatic row and leaves its Y out of the band of placed strings.
TEST(ClearBadgingStrings, AStringWithOnlyYGivenIsClearedAsAnAutomaticOne) {
  Screenful r(ReportingBoard(1024, 768, 200, 101, {Str(u"one", 100, 500), Str(u"three", kAuto, 700)}));
  ASSERT_EQ(r.d.diag->ShowReportedBootLogo(r.modules().boot_logo().protocol()), EFI_SUCCESS);
  ASSERT_EQ(r.rendered().size(), 2u);
  EXPECT_EQ(r.rendered()[1].y, 473u) << "the first automatic row: 334 + 101 + 38";
  r.fb().Fill(kPaint);
  r.d.boot.SignalReadyToBoot();
  EXPECT_EQ(r.rows_not(473, 492, kBlack), 0u) << "the automatic row";
  EXPECT_EQ(r.rows_not(500, 520, kBlack), 0u) << "the band of the one placed string";
  // An automatic string clears exactly its 19 rows, 473 to 491, while the band of placed strings
  // adds one, 500 to 519. Rows 492 to 499 between them stay painted, as the total of 39 rows
  // proves.
  EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels() - 1024 * (19 + 20)) << "row 700 is left as it was";
  // Clearing an automatic string unsets the base row. With placed strings only, as in the test
  // before, the row is left in place.
  EXPECT_EQ(r.base_row(), MAX_UINTN);
}

TEST(ClearBadgingStrings, BlanksTheAutomaticRowsAndUnsetsTheBaseRow) {
  // 600 / 2 - 124 / 2 = 238; 238 + 124 + 38 = 400.
  Screenful r(ReportingBoard(1024, 600, 200, 124, {Str(u"first"), Str(u"second")}));
  ASSERT_EQ(r.d.diag->ShowReportedBootLogo(r.modules().boot_logo().protocol()), EFI_SUCCESS);
  EXPECT_EQ(r.base_row(), 400u);
  EXPECT_EQ(r.auto_count(), 2u);
  ASSERT_EQ(r.rendered().size(), 2u);
  EXPECT_EQ(r.rendered()[0].y, 400u);
  EXPECT_EQ(r.rendered()[1].y, 419u);

  r.fb().Fill(kPaint);
  r.d.boot.SignalReadyToBoot();
  EXPECT_EQ(r.rows_not(400, 438, kBlack), 0u) << "rows 400 to 437";
  // Two automatic strings take 2 * 19 = 38 rows, and their own X has no influence because the rows
  // are cleared over the full width.
  EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels() - 1024 * 38);
  EXPECT_EQ(r.base_row(), MAX_UINTN);
  EXPECT_EQ(r.auto_count(), 0u);
  EXPECT_EQ(r.Draw(kAuto, kAuto, u"later"), EFI_UNSUPPORTED) << "until the row is set again";
  // Setting the row is all it takes to use automatic placement again; the clearing does not switch
  // it off for good.
  r.d.diag->SetStringBaseRow(100);
  EXPECT_EQ(r.Draw(kAuto, kAuto, u"later"), EFI_SUCCESS);
}

// ------------------------------------------------------------------ the reporting path
TEST(ShowReportedBootLogo, DrawsReportsAndPlacesTheStringsBelowThePicture) {
  Screenful r(ReportingBoard(1024, 768, 200, 101, {Str(u"abc")}));
  const auto before = r.d.fw().pool().Live();
  ASSERT_EQ(r.d.diag->ShowReportedBootLogo(r.modules().boot_logo().protocol()), EFI_SUCCESS);

  uint64_t wrong = 0;
  // The picture is centred: (1024 - 200) / 2 = 412 across, and 768 / 2 - 101 / 2 = 384 - 50 = 334
  // down. Every pixel is compared, so a shifted or flipped picture fails.
  for (uint32_t y = 0; y < 101; ++y)
    for (uint32_t x = 0; x < 200; ++x) wrong += !logo_boards::Same(r.fb().At(412 + x, 334 + y), logo_boards::Tagged(2, x, y));
  EXPECT_EQ(wrong, 0u) << "the picture at (412, 334)";
  // The pixels just left of and just above the corner must still be paint, which shows that
  // nothing spills over those edges.
  EXPECT_TRUE(Same(r.fb().At(411, 334), kPaint));
  EXPECT_TRUE(Same(r.fb().At(412, 333), kPaint));

  const BootLogoModule& kept = r.modules().boot_logo();
  ASSERT_EQ(kept.calls().size(), 1u);
  EXPECT_EQ(kept.x(), 412u);
  EXPECT_EQ(kept.y(), 334u);
  EXPECT_EQ(kept.width(), 200u);
  EXPECT_EQ(kept.height(), 101u);
  ASSERT_EQ(kept.logo().size(), 200u * 101);
  wrong = 0;
  for (uint32_t y = 0; y < 101; ++y)
    for (uint32_t x = 0; x < 200; ++x) wrong += !logo_boards::Same(kept.logo()[y * 200 + x], logo_boards::Tagged(2, x, y));
  EXPECT_EQ(wrong, 0u) << "SetBootLogo got the drawn bitmap";
  ASSERT_EQ(kept.bgrt().size(), 56u);
  uint32_t offset_x = 0, offset_y = 0;
  // Bytes 48 and 52 of the 56-byte ACPI boot graphics table hold the X and Y offsets of the image.
  // Copying them out avoids reading 32-bit values through a byte pointer.
  std::memcpy(&offset_x, kept.bgrt().data() + 48, 4);
  std::memcpy(&offset_y, kept.bgrt().data() + 52, 4);
  EXPECT_EQ(offset_x, 412u) << "the table reports where the picture was drawn";
  EXPECT_EQ(offset_y, 334u);
  EXPECT_FALSE(kept.bmp().empty());

  // The strings begin 38 rows, two character heights, below the picture's lower edge: 334 + 101 +
  // 38 = 473.
  EXPECT_EQ(r.base_row(), 334u + 101 + 38);
  ASSERT_EQ(r.rendered().size(), 1u);
  EXPECT_EQ(r.rendered()[0].x, 500u);
  EXPECT_EQ(r.rendered()[0].y, 473u);
  EXPECT_EQ(r.ready_to_boot_events(), 1u);
  ExpectOnlyTheRecordGrew(r, before, "picture and bitmap freed");
}

// Each case stops the path at a different point, and the expected columns tell how far it got.
// Whatever the point, the bitmap and the picture are freed, and a ready-to-boot event is made only
// when there are strings to clear later.
TEST(ShowReportedBootLogo, OutcomesWhenSomethingIsMissing) {
  struct Case {
    const char* what;
    Board board;
    bool null_protocol;
    EFI_STATUS status;
    bool drawn;       // the picture on the screen and handed to SetBootLogo
    UINTN base_row;
    size_t events;
    size_t records;   // records published
  } cases[] = {
      {"the policy hides the logo",
       [] {
         Board b = ReportingBoard(1024, 768, 200, 101, {Str(u"abc")});
         b.logo_policy.present = true;
         b.logo_policy.logo_mode = LogoModeHidden;
         // Reporting stays allowed, so the hidden mode alone decides this case. Hiding the logo
         // counts as success, not as an error.
         b.logo_policy.flags = LOGO_POLICY_REPORT_LOGO;
         return b;
       }(),
       false, EFI_SUCCESS, false, MAX_UINTN, 0, 0},
      {"no boot-logo protocol pointer", ReportingBoard(1024, 768, 200, 101, {Str(u"abc")}), true,
       EFI_INVALID_PARAMETER, false, MAX_UINTN, 0, 0},
      {"no class-2 picture",
       [] {
         Board b = ReportingBoard(1024, 768, 200, 101, {Str(u"abc")});
         b.logo_provider.pictures.clear();
         return b;
       }(),
       false, EFI_NOT_FOUND, false, MAX_UINTN, 0, 0},
      {"no logo provider: the supplied bitmap is drawn, then the lookup's status",
       [] {
         Board b = ReportingBoard(1024, 768, 200, 101, {});
         // The policy supplies the bitmap, so the picture can be drawn and reported without a
         // provider. The provider is needed only afterwards, for the strings, and its failed
         // lookup becomes the result although the screen has changed.
         b.logo_provider.present = false;
         b.logo_policy.present = true;
         b.logo_policy.flags = LOGO_POLICY_REPORT_LOGO;
         b.logo_policy.supplied.kind = Board::SuppliedLogoSetup::Kind::Solid;
         b.logo_policy.supplied.colour = 0x112233;
         b.logo_policy.supplied.width = 200;
         b.logo_policy.supplied.height = 101;
         return b;
       }(),
       false, EFI_NOT_FOUND, true, 334 + 101 + 38, 0, 0},
      {"no badging string: success without a ready-to-boot event",
       ReportingBoard(1024, 768, 200, 101, {}), false, EFI_SUCCESS, true, 334 + 101 + 38, 0, 1},
  };
  for (const Case& c : cases) {
    Screenful r(c.board);
    const auto before = r.d.fw().pool().Live();
    EFI_BOOT_LOGO_PROTOCOL* boot_logo = c.null_protocol ? nullptr : r.modules().boot_logo().protocol();
    EXPECT_EQ(r.d.diag->ShowReportedBootLogo(boot_logo), c.status) << c.what;
    EXPECT_EQ(r.modules().boot_logo().calls().size(), c.drawn ? 1u : 0u) << c.what;
    if (c.drawn) {
      EXPECT_EQ(r.modules().boot_logo().x(), 412u) << c.what;
      EXPECT_EQ(r.modules().boot_logo().y(), 334u) << c.what;
      // The picture covers 200 * 101 = 20200 pixels. The exact count also shows that no string was
      // drawn in these cases.
      EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels() - 200 * 101) << c.what;
    } else {
      EXPECT_EQ(PixelsOf(r.fb(), kPaint), r.screen_pixels()) << c.what;
    }
    EXPECT_EQ(r.base_row(), c.base_row) << c.what;
    EXPECT_EQ(r.ready_to_boot_events(), c.events) << c.what;
    EXPECT_EQ(r.records_installed(), c.records) << c.what;
    // What stays allocated is the published record, if there is one, so the growth equals the
    // number of records.
    EXPECT_EQ(r.grown_besides_hook_point(before).size(), c.records) << c.what << ": bitmap and picture freed";
  }
}

// ------------------------------------------------------------------ slot 1
TEST(ShowBootLogoService, TakesTheReportingPathWhenAllowedAndFallsBackWhenItFails) {
  struct Case {
    const char* what;
    bool boot_logo;
    bool policy;
    uint8_t flags;
    bool class2;
    bool reported;  // SetBootLogo got the picture
    EFI_STATUS status;
  } cases[] = {
      {"boot-logo protocol, no policy", true, false, 0, true, true, EFI_SUCCESS},
      {"boot-logo protocol, policy allowing it", true, true, LOGO_POLICY_REPORT_LOGO, true, true, EFI_SUCCESS},
      {"boot-logo protocol, policy not allowing it", true, true, 0, true, false, EFI_NOT_FOUND},
      {"no boot-logo protocol", false, false, 0, true, false, EFI_NOT_FOUND},
      {"the reporting path fails", true, false, 0, false, false, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    Board b = ReportingBoard(1024, 768, 200, 101, {});
    b.boot_logo.present = c.boot_logo;
    b.logo_policy.present = c.policy;
    b.logo_policy.flags = c.flags;
    Board::ProviderPictureSetup first;
    first.picture_class = 0;
    first.file = logo_boards::TaggedBmp(1, 10, 10);
    first.x = 5;
    first.y = 6;
    // The class 2 picture has to be dropped before the class 0 one is inserted; in the other order
    // both would go, and the ordinary path would have nothing to fall back on.
    if (!c.class2) b.logo_provider.pictures.clear();
    b.logo_provider.pictures.insert(b.logo_provider.pictures.begin(), first);
    Screenful r(b);
    ASSERT_NE(r.d.services, nullptr);
    EFI_GUID logo_file = gAlternateLogoFileGuid;
    EXPECT_EQ(r.d.services->ShowBootLogo(r.d.services, &logo_file), c.status) << c.what;
    EXPECT_EQ(r.modules().boot_logo().calls().size(), c.reported ? 1u : 0u) << c.what;
    const std::vector<std::string> images = CallsNamed(r.provider_calls(), "GetImage");
    ASSERT_FALSE(images.empty()) << c.what;
    if (c.reported) {
      // A reporting path that succeeds ends the service. If the ordinary path ran as well,
      // GetImage would be called again and the picture at (5, 6) would cover the paint.
      EXPECT_EQ(images, std::vector<std::string>{"instance=0 class=2"}) << c.what << ": only the reported picture";
      EXPECT_TRUE(logo_boards::Same(r.fb().At(412, 334), logo_boards::Tagged(2, 0, 0))) << c.what;
      EXPECT_TRUE(Same(r.fb().At(5, 6), kPaint)) << c.what;
    } else {
      EXPECT_TRUE(logo_boards::Same(r.fb().At(5, 6), logo_boards::Tagged(1, 0, 0))) << c.what << ": the ordinary path ran";
      EXPECT_EQ(r.ready_to_boot_events(), 0u) << c.what;
    }
  }
}

// ------------------------------------------------------------------ strings of BADGING_STRING_PROTOCOL
namespace {

// There is no logo provider on this board, so the strings can come only from the string protocol.
Board StringProtocolBoard(std::vector<Board::BadgingStringSetup> strings) {
  Board b = Screen(800, 600);
  b.badging_strings.present = true;
  b.badging_strings.strings = std::move(strings);
  return b;
}

std::vector<std::string> StringProtocolCalls(Screenful& r) {
  std::vector<std::string> out;
  for (const LogoModuleCall& c : r.modules().badging_strings().calls()) out.push_back(c.service + " " + c.args);
  return out;
}

}  // namespace

TEST(BadgingStringProtocol, PlacesEachEntryThenEndsTheRound) {
  Screenful r(StringProtocolBoard({Str(u"abc"), Str(u"Given", 20, 40, 0x00FF00, 0x000000), Str(u"xy")}),
        PSD_DRIVER_DIAG_BADGING_PROTOCOL);
  r.d.diag->SetStringBaseRow(400);
  const auto before = r.d.fw().pool().Live();
  // The provider argument is null because this image takes its strings from the protocol instead.
  // The record is still published.
  EXPECT_EQ(r.d.diag->ShowBadgingStrings(nullptr, 0, 0), EFI_SUCCESS);
  // Each entry is fetched, given its colours and placed before the next is asked for. A last call
  // with final TRUE and null coordinates ends the round, so the protocol can start its rows afresh
  // for the next one.
  EXPECT_EQ(StringProtocolCalls(r),
            (std::vector<std::string>{
                "GetStringCount selector=0",
                "GetStringEntry index=0 selector=0",
                "GetStringColors index=0 selector=0",
                "PlaceStringEntry final=FALSE enable=TRUE base_row=400 x=MAX_UINTN y=MAX_UINTN",
                "GetStringEntry index=1 selector=0",
                "GetStringColors index=1 selector=0",
                "PlaceStringEntry final=FALSE enable=TRUE base_row=400 x=20 y=40",
                "GetStringEntry index=2 selector=0",
                "GetStringColors index=2 selector=0",
                "PlaceStringEntry final=FALSE enable=TRUE base_row=400 x=MAX_UINTN y=MAX_UINTN",
                "PlaceStringEntry final=TRUE enable=TRUE base_row=0 x=NULL y=NULL",
            }));
  ASSERT_EQ(r.rendered().size(), 3u);
  EXPECT_EQ(r.rendered()[0].x, 388u);
  EXPECT_EQ(r.rendered()[0].y, 400u);
  EXPECT_TRUE(Same(r.rendered()[0].foreground, kFg)) << "the colours GetStringColors gave";
  EXPECT_EQ(r.rendered()[1].x, 20u);
  EXPECT_EQ(r.rendered()[1].y, 40u);
  EXPECT_TRUE(Same(r.rendered()[1].foreground, {0, 0xFF, 0, 0}));
  EXPECT_EQ(r.rendered()[2].x, 392u);
  // The caller passes base row 400 every time and the protocol counts the rows itself. "xy" is its
  // second automatic entry, hence 400 + 19 = 419.
  EXPECT_EQ(r.rendered()[2].y, 419u) << "placed by the protocol";
  EXPECT_TRUE(CellShows(r.fb(), 392, 419, u'x', kFg, kBg));
  // The drawing gets coordinates that are already worked out, so it takes them as given and its
  // own count does not move.
  EXPECT_EQ(r.auto_count(), 0u) << "positions came placed: no automatic string here";
  EXPECT_EQ(r.modules().badging_strings().rounds_ended(), 1u);
  ExpectOnlyTheRecordGrew(r, before, "every entry's string freed");
  EXPECT_TRUE(r.d.fw().violations().empty());
}

TEST(BadgingStringProtocol, ResultIsTheLastEntrysStatusAndFailingEntriesAreSkipped) {
  // Ten 16-bit characters with the terminator make 20 bytes. The fault on that size hits this
  // string alone: "aa" needs 6 bytes and the record 24.
  const std::u16string failing = u"bbbbbbbbb";  // 20 bytes with its terminator
  struct Case {
    const char* what;
    std::vector<Board::BadgingStringSetup> strings;
    uint8_t selector;
    std::optional<uint64_t> fail_size;
    EFI_STATUS status;
    std::vector<std::u16string> drawn;
  } cases[] = {
      {"no entry for the selector: the count's status", {Str(u"abc", 1, 1)}, 3, std::nullopt, EFI_SUCCESS, {}},
      {"a failing entry in the middle is skipped",
       {Str(u"aa", 1, 1), Str(failing, 1, 30), Str(u"cc", 1, 60)}, 0, 20, EFI_SUCCESS, {u"aa", u"cc"}},
      {"the last entry fails", {Str(u"aa", 1, 1), Str(failing, 1, 30)}, 0, 20, EFI_OUT_OF_RESOURCES, {u"aa"}},
  };
  for (Case& c : cases) {
    // Binds the strings to selector 0, so that none of them answers for selector 3. The round is
    // then empty but still succeeds, whereas the provider path answers unsupported when no string
    // is supplied.
    if (c.selector != 0)
      for (auto& s : c.strings) s.selector = 0;
    Screenful r(StringProtocolBoard(c.strings), PSD_DRIVER_DIAG_BADGING_PROTOCOL);
    const auto before = r.d.fw().pool().Live();
    // An empty optional sets no fault. It is set only after the boot and lifted right after the
    // call, so it affects nothing but the strings being shown.
    r.d.fw().pool().faults.fail_size = c.fail_size;
    EXPECT_EQ(r.d.diag->ShowBadgingStrings(nullptr, c.selector, 0), c.status) << c.what;
    r.d.fw().pool().faults.fail_size.reset();
    std::vector<std::u16string> drawn;
    for (const RenderedString& s : r.rendered()) drawn.push_back(s.text);
    EXPECT_EQ(drawn, c.drawn) << c.what;
    const std::vector<std::string> calls = StringProtocolCalls(r);
    // An entry that failed has no string to colour, so the number of colour calls equals the
    // number of strings drawn.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& s) { return s.starts_with("GetStringColors"); }),
              std::ssize(c.drawn))
        << c.what << ": colours only for the entries that came";
    // The closing call is made even when the round had no entries or its last one failed; leaving
    // it out would keep the protocol's round open.
    EXPECT_EQ(calls.back(), "PlaceStringEntry final=TRUE enable=TRUE base_row=0 x=NULL y=NULL") << c.what;
    EXPECT_EQ(r.modules().badging_strings().rounds_ended(), 1u) << c.what;
    ExpectOnlyTheRecordGrew(r, before, c.what);
  }

  // A board without the string protocol is a failure for this image, in contrast to a protocol
  // that is there but has no entry for the selector.
  Screenful none(Screen(800, 600), PSD_DRIVER_DIAG_BADGING_PROTOCOL);
  EXPECT_EQ(none.d.diag->ShowBadgingStrings(nullptr, 0, 0), EFI_NOT_FOUND) << "no such protocol";
}
