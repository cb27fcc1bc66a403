// The driver's console code through the diagnostics image: PrintXY of the
// platform library (formatting, the font protocol, the graphics output or
// UGA Draw of the console handle, clipping) and the walk over the
// console-output devices (which ones are text-only, and writing to them).
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "platform/Guids.h"
#include "sim/console/Consoles.h"
#include "tests/display/ConsoleTestSupport.h"
#include "tests/driver/DriverBoot.h"

using namespace sim;
using namespace console_test;
using testing_support::DiagBoot;

namespace {

// The mode string is parsed into the output's one mode. A string that does not parse fails the
// calling test, but EXPECT lets it run on with whatever the resolution then holds.
DisplayOutputSetup Output(const char* mode = "320x200") {
  DisplayOutputSetup o;
  DisplayResolution r;
  EXPECT_TRUE(ParseDisplayMode(mode, &r));
  o.modes = {r};
  return o;
}

Board ScreenBoard(const char* mode = "320x200") {
  Board b;
  b.display.outputs = {Output(mode)};
  return b;
}

SerialConsoleSetup Serial(std::string name, bool device_path = true) {
  SerialConsoleSetup s;
  s.name = std::move(name);
  s.device_path = device_path;
  return s;
}

// These pixels list blue, green, red and a reserved byte, in that order. kPaint differs from both
// text colours, so counting the pixels that still hold it tells how much of the screen was left
// untouched.
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kFg = {0x20, 0xD0, 0xF0, 0};
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kBg = {0x60, 0x10, 0x00, 0};
constexpr BltPixel kPaint = {0x33, 0x44, 0x55, 0};

ConsoleModel& Consoles(DiagBoot& d) { return *ConsolesOf(d.fw()); }
// The font pointer is dereferenced unchecked, so this must not be called on a board without the
// font protocol; a test that covers such a board has to check font() first.
const std::vector<RenderedString>& Rendered(DiagBoot& d) { return Consoles(d).font()->strings(); }

// Runs `call` once with every allocation it makes failing in turn, then
// without faults; none of the runs may leave a pool block behind.
void EveryAllocationFailingInTurn(DiagBoot& d, const std::function<void()>& call, const char* what) {
  Pool& pool = d.fw().pool();
  // Once n exceeds the number of allocations the call makes, the fault is not reached and the call
  // runs to its normal end. A call with more than 12 allocations would have its later ones
  // untested.
  for (uint64_t n = 1; n <= 12; ++n) {
    // The count is taken anew for each round, so a block lost in one round is reported for that n
    // and not again for the following ones.
    const size_t live = pool.Live().size();
    // The fault is set as an absolute position in the pool's running count: after 40 allocations,
    // n = 3 makes the 43rd one fail.
    pool.faults.fail_nth = pool.allocations() + n;
    call();
    // The fault is switched off before anything else can allocate, since a position not yet
    // reached would otherwise hit a later, unrelated allocation.
    pool.faults.fail_nth = 0;
    EXPECT_EQ(pool.Live().size(), live) << what << ": allocation " << n << " failing";
  }
}

}  // namespace

// ------------------------------------------------------------------ PrintXY
class PrintXYTest : public ::testing::Test {
 protected:
  // The member d boots the driver before the body runs, so the paint goes over whatever the boot
  // left on the screen and each test starts from a uniform picture.
  explicit PrintXYTest(Board board = ScreenBoard()) : d(board) {
    d.boot.display().output(0).framebuffer().Fill(kPaint);
  }
  const Framebuffer& fb() { return d.boot.display().output(0).framebuffer(); }
  DiagBoot d;
};

// The argument holds "% s", which could pass for a conversion if the formatted text went through a
// formatter a second time. The exact text and the count of 9 show that it is formatted once.
TEST_F(PrintXYTest, APercentSignInAStringArgumentIsDrawnLiterally) {
  ASSERT_NE(d.diag, nullptr);
  EXPECT_EQ(d.diag->PrintXY(10, 20, &kFg, &kBg, u"%s", u"100% sure"), 9u);
  ASSERT_EQ(Rendered(d).size(), 1u);
  const RenderedString& r = Rendered(d).back();
  EXPECT_EQ(r.text, u"100% sure");
  EXPECT_EQ(r.x, 10u);
  EXPECT_EQ(r.y, 20u);
  EXPECT_TRUE(r.direct);
  // The comparison is for equality, so an additional flag fails the test just as a missing one
  // does.
  EXPECT_EQ(r.flags, EFI_HII_IGNORE_IF_NO_GLYPH | EFI_HII_OUT_FLAG_CLIP | EFI_HII_OUT_FLAG_CLIP_CLEAN_X |
                         EFI_HII_OUT_FLAG_CLIP_CLEAN_Y | EFI_HII_IGNORE_LINE_BREAK | EFI_HII_DIRECT_TO_SCREEN);
  // The percent sign is the fourth character, so its cell starts three glyph widths of 8 pixels
  // after x = 10, at x = 34.
  EXPECT_TRUE(CellShows(fb(), 10 + 3 * 8, 20, u'%', kFg, kBg));
  EXPECT_TRUE(CellShows(fb(), 10, 20, u'1', kFg, kBg));
  // Nine cells of 8 by 19 pixels cover 1368 of the 64000 pixels, which leaves 62632 in the paint
  // colour.
  EXPECT_EQ(PixelsOf(fb(), kPaint), 320u * 200 - 9 * 8 * 19) << "nothing but the text's cells";
}

TEST_F(PrintXYTest, FormatsItsConversions) {
  // Longer than the 320-character buffer, so the last case shows that the text is cut to 319
  // characters and the call still succeeds.
  const std::u16string long_text(400, u'x');
  struct Case {
    // Serves twice: as the text the font must receive and, by its length, as the return value. An
    // unknown conversion such as %q and a lone percent sign at the end are expected to come out
    // unchanged.
    std::u16string expect;
    std::function<UINTN()> call;
  } cases[] = {
      {u"-42|7|beef|BEEF", [&] { return d.diag->PrintXY(0, 0, &kFg, &kBg, u"%d|%u|%x|%X", -42, 7u, 0xBEEFu, 0xBEEFu); }},
      {u"ok", [&] { return d.diag->PrintXY(0, 0, &kFg, &kBg, u"%c%c", u'o', u'k'); }},
      {u"ascii and wide", [&] { return d.diag->PrintXY(0, 0, &kFg, &kBg, u"%a and %s", "ascii", u"wide"); }},
      {u"%|%q|%", [&] { return d.diag->PrintXY(0, 0, &kFg, &kBg, u"%%|%q|%"); }},
      {u"   42|7   |000000AB", [&] { return d.diag->PrintXY(0, 0, &kFg, &kBg, u"%5d|%-4u|%08X", 42, 7u, 0xABu); }},
      {u"-5000000000 ffffffffffffffff",
       [&] { return d.diag->PrintXY(0, 0, &kFg, &kBg, u"%ld %lx", INT64(-5000000000LL), ~UINT64(0)); }},
      {u"(null)", [&] { return d.diag->PrintXY(0, 0, &kFg, &kBg, u"%s", static_cast<const CHAR16*>(nullptr)); }},
      {std::u16string(319, u'x'),  // a buffer of 320 characters, the terminator included
       [&] { return d.diag->PrintXY(0, 0, &kFg, &kBg, u"%s", long_text.c_str()); }},
  };
  for (const Case& c : cases) {
    const size_t before = Rendered(d).size();
    // The return value counts formatted characters, not visible ones: 319 characters of 8 pixels
    // need 2552 columns, far more than the 320 on the screen, and the result is still 319.
    EXPECT_EQ(c.call(), c.expect.size()) << Utf8(c.expect);
    ASSERT_EQ(Rendered(d).size(), before + 1) << Utf8(c.expect);
    EXPECT_EQ(Rendered(d).back().text, c.expect);
  }
}

TEST_F(PrintXYTest, NullFormatDrawsNothingAndNullColoursAreTheSystems) {
  // A null format returns before the font is reached, which the empty list of rendered strings
  // confirms.
  EXPECT_EQ(d.diag->PrintXY(0, 0, &kFg, &kBg, nullptr), 0u);
  EXPECT_TRUE(Rendered(d).empty());
  EXPECT_EQ(d.diag->PrintXY(0, 0, nullptr, nullptr, u"A"), 1u);
  ASSERT_EQ(Rendered(d).size(), 1u);
  EXPECT_TRUE(Same(Rendered(d)[0].foreground, kSystemForeground));
  EXPECT_TRUE(Same(Rendered(d)[0].background, kSystemBackground));
  EXPECT_TRUE(CellShows(fb(), 0, 0, u'A', kSystemForeground, kSystemBackground));
}

TEST_F(PrintXYTest, ClippedAtTheScreenEdgesWithoutAnOffScreenBlt) {
  // Two whole glyphs fit before the right edge; the third would be cut.
  d.diag->PrintXY(320 - 20, 0, &kFg, &kBg, u"ABC");
  // The text starts at x = 300, so A takes columns 300 to 307 and B 308 to 315. C would need 316
  // to 323 and crosses the edge at 320.
  EXPECT_TRUE(CellShows(fb(), 300, 0, u'A', kFg, kBg));
  EXPECT_TRUE(CellShows(fb(), 308, 0, u'B', kFg, kBg));
  EXPECT_EQ(PixelsOf(fb(), kPaint), 320u * 200 - 16 * 19);
  // A row cut by the bottom edge is left out, and so is one at the screen's height.
  d.diag->PrintXY(0, 200 - 10, &kFg, &kBg, u"ABC");
  d.diag->PrintXY(0, 200, &kFg, &kBg, u"ABC");
  // The row at y = 190 would need 19 lines and has 10, so it is dropped whole. The count is
  // therefore the same as after the first call.
  EXPECT_EQ(PixelsOf(fb(), kPaint), 320u * 200 - 16 * 19);
  // Both the console handle and the output behind it are checked, so clipping must have happened
  // before a transfer was requested, not by having one rejected.
  EXPECT_EQ(d.boot.display().console()->calls.blt_refused, 0u);
  EXPECT_EQ(d.boot.display().output(0).calls.blt_refused, 0u);
}

TEST_F(PrintXYTest, LeavesNoPoolBehindAlsoWhenAllocationsFail) {
  const size_t live = d.fw().pool().Live().size();
  d.diag->PrintXY(4, 4, &kFg, &kBg, u"%s %d", u"text", 5);
  EXPECT_EQ(d.fw().pool().Live().size(), live) << "buffer and row information freed";
  // Results are ignored here, because a call whose allocation failed may draw nothing; what counts
  // is that the pool is balanced afterwards.
  EveryAllocationFailingInTurn(d, [&] { d.diag->PrintXY(4, 4, &kFg, &kBg, u"%s", u"text"); }, "PrintXY");
}

TEST(PrintXY, DrawsNothingWithoutItsProtocols) {
  // Each board lacks one thing and is built by a lambda that is called on the spot, so the table
  // holds finished boards and every case boots its own driver.
  struct Case {
    const char* what;
    Board board;
  } cases[] = {
      {"no font protocol",
       [] {
         Board b = ScreenBoard();
         b.consoles.font.present = false;
         return b;
       }()},
      {"no simple text output on the console handle",
       [] {
         Board b = ScreenBoard();
         b.consoles.text.present = false;
         return b;
       }()},
      {"neither graphics output nor UGA Draw on the console handle",
       [] {
         Board b = ScreenBoard();
         b.display.console = false;
         // Text output is requested explicitly, so that the missing graphics protocols are the one
         // reason left for drawing nothing.
         b.consoles.text.present = true;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    DiagBoot d(c.board);
    d.boot.display().output(0).framebuffer().Fill(kPaint);
    EXPECT_EQ(d.diag->PrintXY(0, 0, &kFg, &kBg, u"%s", u"text"), 0u) << c.what;
    EXPECT_EQ(PixelsOf(d.boot.display().output(0).framebuffer(), kPaint), 320u * 200) << c.what;
    // The first case has no font at all, and Rendered would dereference a null pointer there.
    if (ConsolesOf(d.fw())->font() != nullptr) EXPECT_TRUE(Rendered(d).empty()) << c.what;
    EXPECT_EQ(d.boot.display().output(0).calls.blt, 0u) << c.what;
  }
}

TEST(PrintXY, ThroughUgaDrawIntoABitmapThenOneClippedBlt) {
  Board b = ScreenBoard();
  b.display.uga = true;
  DiagBoot d(b);
  Framebuffer& fb = d.boot.display().output(0).framebuffer();
  fb.Fill(kPaint);
  const size_t live = d.fw().pool().Live().size();
  // Transfers are counted as a difference from here, so those made while booting do not matter.
  const uint64_t blts = d.boot.display().console()->calls.blt;

  EXPECT_EQ(d.diag->PrintXY(16, 30, &kFg, &kBg, u"%s", u"A%"), 2u);
  EXPECT_FALSE(Rendered(d).back().direct) << "rendered into a bitmap";
  EXPECT_TRUE(CellShows(fb, 16, 30, u'A', kFg, kBg));
  EXPECT_TRUE(CellShows(fb, 24, 30, u'%', kFg, kBg));
  EXPECT_EQ(PixelsOf(fb, kPaint), 320u * 200 - 2 * 8 * 19) << "only what the text covers";
  EXPECT_EQ(d.boot.display().console()->calls.blt - blts, 1u);

  // At the right and bottom edges the transfer is cut to the screen.
  fb.Fill(kPaint);
  // The text starts at x = 308 and y = 191. A fits into columns 308 to 315, B would cross the edge
  // at 320, and nine rows remain. Unlike the direct path, which drops a cut row, the bitmap path
  // shows its upper part: 8 * 9 = 72 pixels.
  d.diag->PrintXY(320 - 12, 200 - 9, &kFg, &kBg, u"AB");
  EXPECT_EQ(PixelsOf(fb, kPaint), 320u * 200 - 8 * 9) << "one glyph, its top nine rows";
  d.diag->PrintXY(0, 200, &kFg, &kBg, u"AB");
  EXPECT_EQ(d.boot.display().console()->calls.blt_refused, 0u);
  EXPECT_EQ(d.fw().pool().Live().size(), live) << "bitmap, buffer and row information freed";
  EveryAllocationFailingInTurn(d, [&] { d.diag->PrintXY(0, 0, &kFg, &kBg, u"%s", u"AB"); }, "PrintXY on UGA");
}

// Text that starts at or past the right or bottom edge is clipped away whole
// on both paths; the font is never asked to draw it.
TEST(PrintXY, TextStartingOutsideTheScreenNeverReachesTheFont) {
  // The starts sit exactly on the edges, where an off-by-one would show, and at MAX_UINTN, where
  // adding a width or height to the position would wrap around to a small number. The last start
  // is the bottom right pixel, still inside.
  struct Start {
    UINTN x, y;
    bool inside;
  } starts[] = {{320, 0, false}, {0, 200, false}, {320, 200, false}, {MAX_UINTN, 0, false}, {0, MAX_UINTN, false},
                {319, 199, true}};
  for (const bool uga : {false, true}) {
    Board b = ScreenBoard();
    b.display.uga = uga;
    DiagBoot d(b);
    ASSERT_NE(d.diag, nullptr);
    d.boot.display().output(0).framebuffer().Fill(kPaint);
    for (const Start& s : starts) {
      SCOPED_TRACE(testing::Message() << (uga ? "UGA " : "GOP ") << s.x << "," << s.y);
      const size_t rendered = Rendered(d).size();
      EXPECT_EQ(d.diag->PrintXY(s.x, s.y, &kFg, &kBg, u"AB"), 2u) << "clipped text counts as drawn";
      // Rendered strings are compared per start, since the list keeps growing over the loop. The
      // inside start must reach the font once even though nothing of it becomes visible.
      EXPECT_EQ(Rendered(d).size() - rendered, s.inside ? 1u : 0u);
    }
    // This holds for the start at 319,199 too: one column is left there and a glyph needs eight,
    // so no pixel changes.
    EXPECT_EQ(PixelsOf(d.boot.display().output(0).framebuffer(), kPaint), 320u * 200);
    EXPECT_EQ(d.boot.display().console()->calls.blt_refused, 0u);
  }
}

// ------------------------------------------------------------------ console-output devices
TEST(ConsoleOutDeviceWalk, FindsTextOnlyConsolesAndWritesToEachOne) {
  struct Case {
    const char* what;
    size_t outputs;
    std::vector<SerialConsoleSetup> serial;
    bool text_only;
    // Runs parallel to serial, index by index, and must have the same length because the loop
    // below reads both with one index. In the last case the third console has no path, which must
    // not stop the walk before the fourth.
    std::vector<bool> written;  // per serial console
  } cases[] = {
      {"no console-output device", 0, {}, false, {}},
      {"one graphics and one serial console", 1, {Serial("com1")}, true, {true}},
      {"only graphics consoles", 2, {}, false, {}},
      {"a serial console without device path is never examined", 1, {Serial("nopath", false)}, false, {false}},
      {"many serial consoles, all written", 1,
       {Serial("a"), Serial("b"), Serial("c", false), Serial("d"), Serial("e"), Serial("f")}, true,
       {true, true, false, true, true, true}},
  };
  for (const Case& c : cases) {
    Board b;
    for (size_t i = 0; i < c.outputs; ++i) b.display.outputs.push_back(Output());
    b.consoles.serial = c.serial;
    DiagBoot d(b);
    ASSERT_NE(d.diag, nullptr);
    const size_t live = d.fw().pool().Live().size();
    EXPECT_EQ(d.diag->HasTextOnlyConsole(), c.text_only ? TRUE : FALSE) << c.what;
    d.diag->CopyStringToTextConsoles(u"Badge");
    // Taken after both calls, so a block left by either the query or the writing shows up here.
    EXPECT_EQ(d.fw().pool().Live().size(), live) << c.what << ": joined path, instances and handle buffer freed";
    for (size_t i = 0; i < c.serial.size(); ++i) {
      TextOutput& out = *Consoles(d).serial(i).output;
      if (c.written[i]) {
        EXPECT_EQ(out.Lines(), std::vector<std::string>{"Badge"}) << c.what << ": " << out.name();
      } else {
        // Not even a cursor move is allowed, so a console that is skipped keeps its state.
        EXPECT_TRUE(out.calls().empty()) << c.what << ": " << out.name() << " was not to be touched";
      }
    }
    if (TextOutput* con = Consoles(d).text_console())
      EXPECT_EQ(con->Count(TextCall::Kind::OutputString), 0u) << c.what << ": the screen's text output is not one";
  }
}

TEST(ConsoleOutDeviceWalk, EveryStringOverwritesThePreviousAtTheTopLeftCorner) {
  Board b = ScreenBoard();
  b.consoles.serial = {Serial("com1")};
  DiagBoot d(b);
  TextOutput& serial = *Consoles(d).serial(0).output;
  // The cursor is moved away from the corner first; text that lands at the top left then proves
  // that the driver sets the position itself.
  serial.protocol()->SetCursorPosition(serial.protocol(), 5, 3);
  d.diag->CopyStringToTextConsoles(u"FIRST LONGER");
  d.diag->CopyStringToTextConsoles(u"SECOND");
  // Nothing is cleared between strings: the six characters of SECOND replace "FIRST " and the
  // remaining LONGER stays on the line.
  EXPECT_EQ(serial.Lines(), std::vector<std::string>{"SECONDLONGER"});
  std::vector<std::string> order;
  for (const TextCall& c : serial.calls()) order.push_back(TextCallName(c.kind));
  // The first entry is the test's own cursor move. Each string then adds a pair, with the position
  // set before the output, which makes five calls in all.
  EXPECT_EQ(order, (std::vector<std::string>{"SetCursorPosition", "SetCursorPosition", "OutputString",
                                             "SetCursorPosition", "OutputString"}));
  EXPECT_EQ(serial.calls()[1].a, 0u);
  EXPECT_EQ(serial.calls()[1].b, 0u);
  d.diag->CopyStringToTextConsoles(nullptr);
  EXPECT_EQ(serial.calls().size(), 5u) << "no string, nothing written";
}

// A console-output device whose path has a second instance that no handle
// answers to: that instance is skipped, the walk goes on with the next.
TEST(ConsoleOutDeviceWalk, AnInstanceNoHandleAnswersToIsSkipped) {
  // The third and fourth bytes are the node length, low byte first: 4 bytes of header and 16 of
  // GUID make 20. The closing end node takes 4 more.
  const std::vector<uint8_t> stray = {
      // vendor node with a GUID no handle carries, then the end of the instance
      MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
      END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
  // Expects a path that finishes with a 4-byte end node, which is cut off so that the caller can
  // append the end that fits the position in a joined path.
  auto instance_of = [](const std::vector<uint8_t>& path) {
    return std::vector<uint8_t>(path.begin(), path.end() - 4);  // without its end node
  };
  const std::vector<uint8_t> end_all = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  const std::vector<uint8_t> end_one = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};

  {  // [output 0 | stray]: the stray one is no text-only console
    DiagBoot d(ScreenBoard());
    std::vector<uint8_t> path = instance_of(d.boot.display().output(0).device_path());
    path.insert(path.end(), end_one.begin(), end_one.end());
    // The stray instance comes last here, so its own end-of-instance node is left out and the end
    // of the entire path follows instead.
    path.insert(path.end(), stray.begin(), stray.end() - 4);
    path.insert(path.end(), end_all.begin(), end_all.end());
    // The handle starts out null and is passed to both calls, so the path and the console-output
    // tag end up on one new handle.
    EFI_HANDLE h = nullptr;
    static int marker;
    ASSERT_EQ(d.fw().handles().Install(&h, &gEfiDevicePathProtocolGuid, path.data()), EFI_SUCCESS);
    ASSERT_EQ(d.fw().handles().Install(&h, &gEfiConsoleOutDeviceGuid, &marker), EFI_SUCCESS);
    EXPECT_EQ(d.diag->HasTextOnlyConsole(), FALSE);
  }
  {  // [stray | serial 0]: the serial console after it is still written
    Board b = ScreenBoard();
    b.consoles.serial = {Serial("com1", false)};  // reachable only through the stray device's path
    DiagBoot d(b);
    std::vector<uint8_t> serial_path = SerialDevicePath(0);
    EFI_HANDLE serial = Consoles(d).serial(0).handle;
    // The serial console gets its path only now, after booting, so that an instance in another
    // device's path can be resolved to its handle.
    ASSERT_EQ(d.fw().handles().Install(&serial, &gEfiDevicePathProtocolGuid, serial_path.data()), EFI_SUCCESS);
    // The console-output tag is taken off the serial handle, so the walk does not list it as a
    // device of its own. The interface is looked up as the last one installed, which is why this
    // must come before the marker is installed below.
    ASSERT_EQ(d.fw().handles().Uninstall(serial, &gEfiConsoleOutDeviceGuid,
                                         d.fw().handles().Interfaces(gEfiConsoleOutDeviceGuid).back()),
              EFI_SUCCESS);
    // The stray bytes already finish with an end-of-instance node, so the serial instance can be
    // appended directly.
    std::vector<uint8_t> path = stray;
    const std::vector<uint8_t> s = instance_of(serial_path);
    path.insert(path.end(), s.begin(), s.end());
    path.insert(path.end(), end_all.begin(), end_all.end());
    EFI_HANDLE h = nullptr;
    static int marker;
    ASSERT_EQ(d.fw().handles().Install(&h, &gEfiDevicePathProtocolGuid, path.data()), EFI_SUCCESS);
    ASSERT_EQ(d.fw().handles().Install(&h, &gEfiConsoleOutDeviceGuid, &marker), EFI_SUCCESS);
    EXPECT_EQ(d.diag->HasTextOnlyConsole(), TRUE);
    d.diag->CopyStringToTextConsoles(u"after the stray one");
    EXPECT_EQ(Consoles(d).serial(0).output->Lines(), std::vector<std::string>{"after the stray one"});
  }
}

TEST(ConsoleOutDeviceWalk, JoinsOneInstancePerDeviceInHandleOrder) {
  Board b;
  b.display.outputs = {Output(), Output()};
  b.consoles.serial = {Serial("com1")};
  DiagBoot d(b);
  EFI_DEVICE_PATH_PROTOCOL* joined = d.diag->GetConsoleOutDevicePaths();
  ASSERT_NE(joined, nullptr);
  std::vector<uint8_t> expect;
  for (const std::vector<uint8_t>& p : {d.boot.display().output(0).device_path(),
                                        d.boot.display().output(1).device_path(), SerialDevicePath(0)}) {
    expect.insert(expect.end(), p.begin(), p.end());
    // An end node is type, subtype and two length bytes, so the subtype is the third byte from the
    // end. Each path's final end becomes a separator between instances.
    expect[expect.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  }
  // The last separator is turned back into the end of the entire path, since no instance follows
  // it.
  expect[expect.size() - 3] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  // As many bytes are read from the joined path as are expected, so the comparison covers the
  // closing end node as well.
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(joined), reinterpret_cast<uint8_t*>(joined) + expect.size()),
            expect);
  EXPECT_EQ(d.fw().pool().Free(joined), EFI_SUCCESS) << "the caller's pool";
}

TEST(ConsoleOutDeviceWalk, LeavesNoPoolBehindWhenAllocationsFail) {
  Board b = ScreenBoard();
  b.consoles.serial = {Serial("a"), Serial("b")};
  DiagBoot d(b);
  // With one graphics and two serial consoles the walk has several paths to join, so failures can
  // strike while earlier results are already held.
  EveryAllocationFailingInTurn(d, [&] { d.diag->HasTextOnlyConsole(); }, "HasTextOnlyConsole");
  EveryAllocationFailingInTurn(d, [&] { d.diag->CopyStringToTextConsoles(u"x"); }, "CopyStringToTextConsoles");
}
