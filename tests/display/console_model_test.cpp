// The simulated consoles, called as firmware modules would call them: the
// console's text output and its modes, the character grid and cursor, the
// console-output device handles, the HII font's rendering checked against
// the PSF font's own bits, and console control with its timer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "platform/Guids.h"
#include "sim/Boot.h"
#include "sim/Records.h"
#include "sim/console/Consoles.h"
#include "sim/firmware/Services.h"
#include "tests/display/ConsoleTestSupport.h"

using namespace sim;
using namespace console_test;

namespace {

// Builds one output from mode strings such as "640x480". EXPECT_TRUE rather than ASSERT_TRUE is
// needed because the function returns a value; a string that does not parse fails the test but is
// still added as a mode.
DisplayOutputSetup Output(std::initializer_list<const char*> modes) {
  DisplayOutputSetup o;
  for (const char* m : modes) {
    DisplayResolution mode;
    EXPECT_TRUE(ParseDisplayMode(m, &mode)) << m;
    o.modes.push_back(mode);
  }
  return o;
}

// A board with a single output, 640x480 unless told otherwise. The consoles keep the board's
// defaults, so a test sets only the fields it is about before handing the board to Boot, which
// builds the protocols from it.
Board ScreenBoard(std::initializer_list<const char*> modes = {"640x480"}) {
  Board b;
  b.display.outputs = {Output(modes)};
  return b;
}

EFI_BOOT_SERVICES* Bs(Boot& boot) { return boot.firmware().system_table()->BootServices; }
// Dereferences the lookup directly, so it needs a booted board that has a console model. The
// reference is for use while that Boot lives.
ConsoleModel& Consoles(Boot& boot) { return *ConsolesOf(boot.firmware()); }

// The three colours differ from one another in blue, green and red alike. A pixel can thus be told
// apart as glyph, cell background or untouched screen, which is what counting the kPaint pixels
// relies on.
constexpr BltPixel kFg = {0x10, 0xE0, 0x30, 0};
constexpr BltPixel kBg = {0x40, 0x00, 0x90, 0};
constexpr BltPixel kPaint = {0x55, 0x66, 0x77, 0};

}  // namespace

// ------------------------------------------------------------------ the console's text output
TEST(TextConsole, SitsOnTheConsoleHandleBesideItsGraphicsOutput) {
  Boot boot(ScreenBoard());
  EFI_SYSTEM_TABLE* st = boot.firmware().system_table();
  ASSERT_NE(Consoles(boot).text_console(), nullptr);
  EXPECT_EQ(st->ConOut, Consoles(boot).text_console()->protocol());
  void* text = nullptr;
  void* gop = nullptr;
  ASSERT_EQ(Bs(boot)->HandleProtocol(st->ConsoleOutHandle, &gEfiSimpleTextOutProtocolGuid, &text), EFI_SUCCESS);
  ASSERT_EQ(Bs(boot)->HandleProtocol(st->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &gop), EFI_SUCCESS);
  EXPECT_EQ(text, st->ConOut);
  EXPECT_EQ(gop, boot.display().console()->gop());
  void* none = nullptr;
  EXPECT_NE(Bs(boot)->HandleProtocol(st->ConsoleOutHandle, &gEfiConsoleOutDeviceGuid, &none), EFI_SUCCESS)
      << "the console's own handle is no console-output device";
}

TEST(TextConsole, FollowsTheGraphicsConsoleUnlessTheBoardSays) {
  struct Case {
    const char* what;
    bool graphics_console;
    // No value leaves the choice to the board's default, which follows display.console. True or
    // false overrides it in either direction, as the last two cases show.
    std::optional<bool> present;
    bool text;
  } cases[] = {
      {"by default with the graphics console", true, std::nullopt, true},
      {"by default not without it", false, std::nullopt, false},
      {"turned off", true, false, false},
      {"on a handle of its own", false, true, true},
  };
  for (const Case& c : cases) {
    Board b = ScreenBoard();
    b.display.console = c.graphics_console;
    b.consoles.text.present = c.present;
    Boot boot(b);
    EFI_SYSTEM_TABLE* st = boot.firmware().system_table();
    EXPECT_EQ(st->ConOut != nullptr, c.text) << c.what;
    // The handle is needed by either console, so it is null only when both are absent. With text
    // alone ConOut still gets a handle, though no graphics output sits on it.
    EXPECT_EQ(st->ConsoleOutHandle != nullptr, c.text || c.graphics_console) << c.what;
    // A table's CRC is computed with its own CRC field as zero. The copy allows that without
    // touching the live table, and it catches a ConOut or handle changed without updating the CRC.
    EFI_SYSTEM_TABLE copy = *st;
    copy.Hdr.CRC32 = 0;
    EXPECT_EQ(st->Hdr.CRC32, SimCrc32(&copy, sizeof copy)) << c.what << ": the table's CRC follows";
  }
}

// A console splitter lists a mode its consoles share in QueryMode and still
// fails SetMode when one of them refuses it: the board's set_mode_fails.
TEST(TextConsole, SetModeCanRefuseAModeThatQueryModeLists) {
  Board b = ScreenBoard();
  b.consoles.text.set_mode_fails = {3};
  Boot boot(b);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = boot.firmware().system_table()->ConOut;
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(out->QueryMode(out, 3, &columns, &rows), EFI_SUCCESS) << "listed";
  EXPECT_EQ(columns, 128u);
  // Gives the refusal something to preserve: mode 1, and four characters that put the cursor in
  // column 4. Had the refused call switched or cleared before failing, one of the checks below
  // would show it.
  ASSERT_EQ(out->SetMode(out, 1), EFI_SUCCESS);
  ASSERT_EQ(out->OutputString(out, const_cast<CHAR16*>(u"kept")), EFI_SUCCESS);
  EXPECT_EQ(out->SetMode(out, 3), EFI_DEVICE_ERROR);
  EXPECT_EQ(out->Mode->Mode, 1) << "the mode stays";
  EXPECT_EQ(out->Mode->CursorColumn, 4) << "nothing cleared";
  EXPECT_EQ(out->SetMode(out, 4), EFI_SUCCESS) << "the other modes are set";
  EXPECT_EQ(out->Mode->Mode, 4);
}

// The record of calls stops growing at its bound; the console goes on
// answering each call as before.
TEST(TextConsole, AnswersAsBeforeOnceItsRecordOfCallsIsFull) {
  Board b = ScreenBoard();
  b.consoles.text.set_mode_fails = {3};
  Boot boot(b);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = boot.firmware().system_table()->ConOut;
  // The loop below fills the record with accepted calls and ends only because each SetMode adds an
  // entry. Afterwards one refused and one accepted call must still give their own answers while
  // the size stays at kMaxRecords.
  const TextOutput& text = *Consoles(boot).text_console();
  while (text.calls().size() < kMaxRecords) ASSERT_EQ(out->SetMode(out, 1), EFI_SUCCESS);
  EXPECT_EQ(out->SetMode(out, 3), EFI_DEVICE_ERROR);
  EXPECT_EQ(out->SetMode(out, 4), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Mode, 4);
  EXPECT_EQ(text.calls().size(), kMaxRecords);
}

TEST(TextConsole, QueryModeAnswersEachModeAndRefusesTheRest) {
  Board b = ScreenBoard();
  b.consoles.text.query_fails = {2};
  Boot boot(b);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = boot.firmware().system_table()->ConOut;
  EXPECT_EQ(out->Mode->MaxMode, 5);
  // Mode 2 is in range but set to fail, so it gives a device error. Mode 5 equals MaxMode and is
  // the first one out of range, which is unsupported instead. The largest UINTN would slip through
  // if the mode number were narrowed or compared as signed.
  struct Case {
    UINTN mode;
    EFI_STATUS status;
    UINTN columns, rows;
  } cases[] = {{0, EFI_SUCCESS, 80, 25},      {1, EFI_SUCCESS, 80, 50},      {2, EFI_DEVICE_ERROR, 0, 0},
               {3, EFI_SUCCESS, 128, 40},     {4, EFI_SUCCESS, 240, 56},     {5, EFI_UNSUPPORTED, 0, 0},
               {~UINTN(0), EFI_UNSUPPORTED, 0, 0}};
  for (const Case& c : cases) {
    // Zeroed for each case, so sizes left from the previous mode cannot pass for this one's
    // answer, and a refused query must leave zeros.
    UINTN columns = 0, rows = 0;
    EXPECT_EQ(out->QueryMode(out, c.mode, &columns, &rows), c.status) << "mode " << c.mode;
    EXPECT_EQ(columns, c.columns) << "mode " << c.mode;
    EXPECT_EQ(rows, c.rows) << "mode " << c.mode;
  }
  UINTN columns = 0;
  EXPECT_EQ(out->QueryMode(out, 0, &columns, nullptr), EFI_INVALID_PARAMETER);
}

TEST(TextConsole, SetModeSwitchesClearsAndRefusesWhatItCannotShow) {
  Board b = ScreenBoard();
  b.consoles.text.query_fails = {1};
  Boot boot(b);
  TextOutput& text = *Consoles(boot).text_console();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = text.protocol();
  // Moves the cursor off the origin and fills cells, so the checks after SetMode(3) can tell a
  // cleared grid from one that was empty all along.
  out->OutputString(out, const_cast<CHAR16*>(u"hello"));
  ASSERT_EQ(out->Mode->CursorColumn, 5);

  ASSERT_EQ(out->SetMode(out, 3), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Mode, 3);
  EXPECT_EQ(text.size(), (TextModeSize{128, 40}));
  EXPECT_TRUE(text.Lines().empty()) << "the grid is cleared";
  EXPECT_EQ(out->Mode->CursorColumn, 0);
  EXPECT_EQ(out->Mode->CursorRow, 0);

  out->OutputString(out, const_cast<CHAR16*>(u"kept"));
  // The two refusals differ: mode 5 does not exist, while mode 1 exists but cannot be queried.
  // Neither may clear the grid or move to another mode, so "kept" must survive both.
  EXPECT_EQ(out->SetMode(out, 5), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetMode(out, 1), EFI_DEVICE_ERROR) << "a mode that cannot be queried";
  EXPECT_EQ(out->Mode->Mode, 3) << "a refused mode changes nothing";
  EXPECT_EQ(text.Lines(), std::vector<std::string>{"kept"});

  // Setting the current mode is not a no-op: it clears the screen like any other switch. Code that
  // calls SetMode merely to be sure of the mode loses the text on it.
  ASSERT_EQ(out->SetMode(out, 3), EFI_SUCCESS) << "the same mode again";
  EXPECT_TRUE(text.Lines().empty());
  EXPECT_EQ(text.Calls(TextCall::Kind::SetMode), (std::vector<uint64_t>{3, 5, 1, 3})) << "refused ones logged too";
}

TEST(TextConsole, GridWrapsScrollsAndKeepsTheCursor) {
  Board b = ScreenBoard();
  // One tiny mode of 10 columns and 3 rows, so a few characters reach the right edge and the last
  // row.
  b.consoles.text.modes = {{10, 3}};
  Boot boot(b);
  TextOutput& text = *Consoles(boot).text_console();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = text.protocol();

  // Traced: "abc" on row 0, then carriage return and line feed to column 0 of row 1. "de" leaves
  // the cursor at column 2, the backspace moves it to 1 without erasing, and X replaces the e,
  // ending at column 2. Lines() leaves out the empty third row.
  out->OutputString(out, const_cast<CHAR16*>(u"abc\r\nde\bX"));
  EXPECT_EQ(text.Lines(), (std::vector<std::string>{"abc", "dX"}));
  EXPECT_EQ(out->Mode->CursorColumn, 2);
  EXPECT_EQ(out->Mode->CursorRow, 1);

  // Wrap at the right edge, then a line feed on the last row scrolls.
  out->OutputString(out, const_cast<CHAR16*>(u"12345678wrap\n\rlast"));
  // From column 2 of row 1 the eight digits fill columns 2 to 9, so "wrap" starts on row 2. The
  // line feed there scrolls "abc" off the top, the carriage return goes back to column 0, and
  // "last" ends at column 4.
  EXPECT_EQ(text.Lines(), (std::vector<std::string>{"dX12345678", "wrap", "last"}));
  EXPECT_EQ(out->Mode->CursorRow, 2);
  EXPECT_EQ(out->Mode->CursorColumn, 4);

  // A line feed alone keeps the column.
  out->OutputString(out, const_cast<CHAR16*>(u"\nZ"));
  // The cursor was at column 4 when the line feed scrolled the grid, so Z lands there after four
  // blanks and the cursor moves on to column 5.
  EXPECT_EQ(text.Lines(), (std::vector<std::string>{"wrap", "last", "    Z"}));

  // Positions count from zero: in a 10 x 3 grid, column 10 and row 3 are each the first value
  // outside. The last cell, 9,2, is accepted below.
  EXPECT_EQ(out->SetCursorPosition(out, 10, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetCursorPosition(out, 0, 3), EFI_UNSUPPORTED);
  EXPECT_EQ(out->Mode->CursorColumn, 5) << "a refused position leaves the cursor";
  ASSERT_EQ(out->SetCursorPosition(out, 9, 2), EFI_SUCCESS);
  out->OutputString(out, const_cast<CHAR16*>(u"!"));
  // The "!" fills column 9 of the last row and the wrap that follows scrolls at once, not at the
  // next character. "wrap" leaves the top and the new bottom row is empty, so two lines remain.
  EXPECT_EQ(text.Lines(), (std::vector<std::string>{"last", "    Z    !"})) << "the last cell wraps and scrolls";

  EXPECT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  EXPECT_TRUE(text.Lines().empty());
  EXPECT_EQ(out->EnableCursor(out, FALSE), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorVisible, FALSE);
  EXPECT_EQ(out->SetAttribute(out, 0x1F), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Attribute, 0x1F);
  // An attribute has a foreground and a background colour within the low seven bits; 0x80 is the
  // first value beyond them.
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(out->TestString(out, const_cast<CHAR16*>(u"ok\r\n")), EFI_SUCCESS);
  EXPECT_EQ(out->TestString(out, const_cast<CHAR16*>(u"bell\a")), EFI_UNSUPPORTED);
  EXPECT_EQ(out->OutputString(out, nullptr), EFI_INVALID_PARAMETER);
  // Undoes the two changes made above: attribute 0x1F goes back to 0x07 and the hidden cursor is
  // shown again.
  EXPECT_EQ(out->Reset(out, FALSE), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Attribute, 0x07);
  EXPECT_EQ(out->Mode->CursorVisible, TRUE);
  // Reset showed the cursor without adding an EnableCursor entry, so the record holds just the
  // explicit call with FALSE. The ClearScreen count likewise stays at the one call made above.
  EXPECT_EQ(text.Calls(TextCall::Kind::EnableCursor), std::vector<uint64_t>{0});
  EXPECT_EQ(text.Count(TextCall::Kind::ClearScreen), 1u);
}

TEST(TextConsole, RefusesAnInterfaceThatIsNotOne) {
  Boot boot(ScreenBoard());
  boot.firmware().MakeCurrent();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = boot.firmware().system_table()->ConOut;
  // The copy holds the same function pointers, so the call does reach the model, but with a This
  // pointer at another address. The model must go by the address, not the contents, refuse the
  // call and record one violation.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL fake = *out;
  EXPECT_EQ(out->ClearScreen(&fake), EFI_INVALID_PARAMETER);
  EXPECT_EQ(boot.firmware().violations().size(), 1u);
}

// ------------------------------------------------------------------ console-output devices
TEST(ConsoleOutDevices, OutputsThenSerialConsolesInBoardOrder) {
  Board b;
  b.display.outputs = {Output({"800x600"}), Output({"800x600"}), Output({"800x600"})};
  // Output 1 is kept out by its flag, output 2 by having no device path. A serial console follows
  // another rule: the second one has no path either, yet is still listed as a console-output
  // device.
  b.display.outputs[1].console_out_device = false;
  b.display.outputs[2].device_path = false;
  b.consoles.serial = {{"com1", 80, 25, true}, {"", 40, 10, false}};
  Boot boot(b);
  ConsoleModel& c = Consoles(boot);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(Bs(boot)->LocateHandleBuffer(ByProtocol, &gEfiConsoleOutDeviceGuid, nullptr, &count, &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 3u) << "output 0, and both serial consoles";
  EXPECT_EQ(handles[0], boot.display().output(0).handle());
  EXPECT_EQ(handles[1], c.serial(0).handle);
  EXPECT_EQ(handles[2], c.serial(1).handle);
  // LocateHandleBuffer allocates the list from pool and the caller owns it. The handles themselves
  // stay valid after it is freed.
  Bs(boot)->FreePool(handles);

  // An empty name in the board is replaced by one made from the console's index.
  EXPECT_EQ(c.serial(1).setup.name, "serial1");
  void* iface = nullptr;
  EXPECT_NE(Bs(boot)->HandleProtocol(c.serial(1).handle, &gEfiDevicePathProtocolGuid, &iface), EFI_SUCCESS);
  EXPECT_NE(Bs(boot)->HandleProtocol(c.serial(0).handle, &gEfiGraphicsOutputProtocolGuid, &iface), EFI_SUCCESS);
  ASSERT_EQ(Bs(boot)->HandleProtocol(c.serial(0).handle, &gEfiSimpleTextOutProtocolGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, c.serial(0).output->protocol());
  EXPECT_EQ(c.serial(1).output->size(), (TextModeSize{40, 10}));

  // The serial path resolves to its own handle: ACPI PNP0501, UART, VT100.
  ASSERT_EQ(Bs(boot)->HandleProtocol(c.serial(0).handle, &gEfiDevicePathProtocolGuid, &iface), EFI_SUCCESS);
  const auto* path = static_cast<const uint8_t*>(iface);
  // The offsets follow from the node sizes: the ACPI node takes 12 bytes and the UART node 19, so
  // the vendor node starts at 31. In each node the type is byte 0 and the subtype byte 1.
  EXPECT_EQ(path[0], ACPI_DEVICE_PATH);
  EXPECT_EQ(path[12], MESSAGING_DEVICE_PATH);
  EXPECT_EQ(path[13], MSG_UART_DP);
  EXPECT_EQ(path[31 + 1], MSG_VENDOR_DP);
  // LocateDevicePath moves the pointer it is given past the part it matched, so it gets a variable
  // of its own rather than iface.
  auto* cursor = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(Bs(boot)->LocateDevicePath(&gEfiDevicePathProtocolGuid, &cursor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, c.serial(0).handle);
}

// ------------------------------------------------------------------ the font
class FontTest : public ::testing::Test {
 protected:
  // A 64x40 screen holds eight cells of 8 pixels across and two of 19 rows down, with two rows
  // over, so edges are near. The paint goes on last, and each test starts from a screen where a
  // drawn pixel stands out.
  FontTest() : boot(ScreenBoard({"64x40"})) {
    boot.firmware().MakeCurrent();
    font = ConsolesOf(boot.firmware())->font()->protocol();
    gop = boot.display().console()->gop();
    info.ForegroundColor = kFg;
    info.BackgroundColor = kBg;
    boot.display().output(0).framebuffer().Fill(kPaint);
  }
  // Draws straight to the screen: DIRECT_TO_SCREEN is added to the caller's flags, and the image
  // carries the graphics output and the 64 x 40 bounds used for clipping. Colours come from the
  // shared info member, so a test changes them there first. Row information is not returned; a
  // test that wants it calls StringToImage itself.
  EFI_STATUS Draw(const char16_t* text, UINTN x, UINTN y, EFI_HII_OUT_FLAGS flags) {
    EFI_IMAGE_OUTPUT screen{64, 40, {}};
    screen.Image.Screen = gop;
    EFI_IMAGE_OUTPUT* blt = &screen;
    return font->StringToImage(font, flags | EFI_HII_DIRECT_TO_SCREEN, text, &info, &blt, x, y, nullptr, nullptr,
                               nullptr);
  }
  const Framebuffer& fb() { return boot.display().output(0).framebuffer(); }
  // The latest string the font rendered. A refused call adds none, so use this only after a
  // successful draw; on an empty record back() is undefined.
  const RenderedString& last() { return ConsolesOf(boot.firmware())->font()->strings().back(); }

  Boot boot;
  EFI_HII_FONT_PROTOCOL* font = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  EFI_FONT_DISPLAY_INFO info{};
};

TEST_F(FontTest, OneGlyphLandsExactlyInItsCell) {
  ASSERT_EQ(Draw(u"A", 5, 7, 0), EFI_SUCCESS);
  EXPECT_TRUE(CellShows(fb(), 5, 7, u'A', kFg, kBg));
  // One cell is 8 * 19 = 152 pixels, so 2408 of the screen's 2560 must still be paint.
  EXPECT_EQ(PixelsOf(fb(), kPaint), 64u * 40 - 8 * 19) << "nothing outside the cell";
  EXPECT_EQ(last().text, u"A");
  EXPECT_EQ(last().drawn_width, 8u);
  EXPECT_EQ(last().drawn_height, 19u);
}

// What the flags' definitions and the image rule out is refused before a
// pixel is drawn.
TEST_F(FontTest, RefusesStartsOutsideTheImageAndFlagsThatDoNotGoTogether) {
  struct Case {
    const char* what;
    UINTN x, y;
    EFI_HII_OUT_FLAGS flags;
  } cases[] = {
      {"Y at the image's height", 0, 40, EFI_HII_OUT_FLAG_CLIP},
      {"X at the image's width", 64, 0, EFI_HII_OUT_FLAG_CLIP},
      {"X past the image's width", 65, 0, 0},
      {"CLEAN_X without CLIP", 0, 0, EFI_HII_OUT_FLAG_CLIP_CLEAN_X},
      {"CLEAN_Y without CLIP", 0, 0, EFI_HII_OUT_FLAG_CLIP_CLEAN_Y},
      {"WRAP with CLEAN_X", 0, 0, EFI_HII_OUT_FLAG_CLIP | EFI_HII_OUT_FLAG_WRAP | EFI_HII_OUT_FLAG_CLIP_CLEAN_X},
  };
  for (const Case& c : cases) {
    // Both counts are taken before the call, so the checks hold whatever earlier cases did. A
    // refusal must leave no Blt, no changed pixel and no entry in the record of strings.
    const size_t strings = ConsolesOf(boot.firmware())->font()->strings().size();
    const uint64_t blts = boot.display().console()->calls.blt;
    EXPECT_EQ(Draw(u"ABC", c.x, c.y, c.flags), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(boot.display().console()->calls.blt, blts) << c.what;
    EXPECT_EQ(PixelsOf(fb(), kPaint), 64u * 40) << c.what;
    EXPECT_EQ(ConsolesOf(boot.firmware())->font()->strings().size(), strings) << c.what;
  }
  // CLIP needs an image to clip to: a NULL *Blt with it is refused, and no
  // image is made.
  EFI_IMAGE_OUTPUT* none = nullptr;
  const uint64_t live = boot.firmware().pool().Live().size();
  EXPECT_EQ(font->StringToImage(font, EFI_HII_OUT_FLAG_CLIP, u"ABC", &info, &none, 0, 0, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(boot.firmware().pool().Live().size(), live);
  // Without CLIP a new image is made as before.
  ASSERT_EQ(font->StringToImage(font, 0, u"ABC", &info, &none, 0, 0, nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_NE(none, nullptr);
  // Three glyphs of 8 pixels each.
  EXPECT_EQ(none->Width, 24u);
  // The bitmap goes first, since its address is read from the image record that is freed next.
  boot.firmware().pool().Free(none->Image.Bitmap);
  boot.firmware().pool().Free(none);
}

TEST_F(FontTest, ClippingAtTheScreenEdgesWritesNothingOffScreen) {
  struct Case {
    const char* what;
    UINTN x, y;
    EFI_HII_OUT_FLAGS flags;
    // At x 44 there are 20 pixels left: A and B take 16 and C has room for 4, giving 20 when
    // clipped and 16 when cut glyphs are left out. At y 30 ten of the 19 rows fit, so clipping
    // draws 24 x 10 and the clean variant nothing.
    uint32_t width, height;  // what is drawn
  } cases[] = {
      {"right edge, clean: the cut glyph is left out", 44, 0, EFI_HII_OUT_FLAG_CLIP | EFI_HII_OUT_FLAG_CLIP_CLEAN_X,
       16, 19},
      {"right edge, clipped: the cut glyph's left half", 44, 0, EFI_HII_OUT_FLAG_CLIP, 20, 19},
      {"right edge without CLIP: only whole glyphs", 44, 0, 0, 16, 19},
      {"bottom edge, clean: nothing", 0, 30, EFI_HII_OUT_FLAG_CLIP | EFI_HII_OUT_FLAG_CLIP_CLEAN_Y, 0, 0},
      {"bottom edge, clipped: the top rows", 0, 30, EFI_HII_OUT_FLAG_CLIP, 24, 10},
  };
  for (const Case& c : cases) {
    // Repainted for each case; otherwise pixels drawn by the previous one would count as drawn
    // here.
    boot.display().output(0).framebuffer().Fill(kPaint);
    const uint64_t blts = boot.display().console()->calls.blt;
    ASSERT_EQ(Draw(u"ABC", c.x, c.y, c.flags), EFI_SUCCESS) << c.what;
    EXPECT_EQ(boot.display().console()->calls.blt_refused, 0u) << c.what << ": every Blt was inside the screen";
    EXPECT_EQ(last().drawn_width, c.width) << c.what;
    EXPECT_EQ(last().drawn_height, c.height) << c.what;
    EXPECT_EQ(PixelsOf(fb(), kPaint), 64u * 40 - c.width * c.height) << c.what;
    // A visible row goes out as a single Blt, not one per glyph. With nothing to draw there must
    // be none at all.
    EXPECT_EQ(boot.display().console()->calls.blt - blts, c.width == 0 ? 0u : 1u) << c.what;
  }
  // The first whole glyph at the right edge is the PSF glyph.
  boot.display().output(0).framebuffer().Fill(kPaint);
  ASSERT_EQ(Draw(u"ABC", 44, 0, EFI_HII_OUT_FLAG_CLIP | EFI_HII_OUT_FLAG_CLIP_CLEAN_X), EFI_SUCCESS);
  EXPECT_TRUE(CellShows(fb(), 44, 0, u'A', kFg, kBg));
  EXPECT_TRUE(CellShows(fb(), 52, 0, u'B', kFg, kBg));
}

TEST_F(FontTest, TransparentKeepsTheBackgroundAndSystemColoursStandIn) {
  // The cell's unset pixels must still show the paint under them, not kBg, which info holds but
  // this flag leaves unused.
  ASSERT_EQ(Draw(u"A", 0, 0, EFI_HII_OUT_FLAG_TRANSPARENT), EFI_SUCCESS);
  EXPECT_TRUE(CellShows(fb(), 0, 0, u'A', kFg, kPaint));
  // With these mask bits the colours in info are ignored in favour of the system's. Drawing at x 8
  // keeps this cell clear of the transparent one.
  info.FontInfoMask = EFI_FONT_INFO_SYS_FORE_COLOR | EFI_FONT_INFO_SYS_BACK_COLOR;
  ASSERT_EQ(Draw(u"A", 8, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE(CellShows(fb(), 8, 0, u'A', kSystemForeground, kSystemBackground));
}

TEST_F(FontTest, LineBreaksAndMissingGlyphs) {
  // Without IGNORE_LINE_BREAK a line feed starts a new row 19 pixels down.
  EFI_HII_ROW_INFO* rows = nullptr;
  UINTN count = 0;
  EFI_IMAGE_OUTPUT screen{64, 40, {}};
  screen.Image.Screen = gop;
  EFI_IMAGE_OUTPUT* blt = &screen;
  ASSERT_EQ(font->StringToImage(font, EFI_HII_DIRECT_TO_SCREEN, u"AB\nC", &info, &blt, 0, 0, &rows, &count, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // Indexes count characters of the string, and EndIndex is inclusive: A is 0 and B is 1. The line
  // feed at 2 belongs to neither row, so the second starts at 3.
  EXPECT_EQ(rows[0].StartIndex, 0u);
  EXPECT_EQ(rows[0].EndIndex, 1u);
  EXPECT_EQ(rows[0].LineWidth, 16u);
  EXPECT_EQ(rows[1].StartIndex, 3u);
  EXPECT_EQ(rows[1].LineHeight, 19u);
  EXPECT_TRUE(CellShows(fb(), 0, 19, u'C', kFg, kBg));
  EXPECT_EQ(boot.firmware().pool().Free(rows), EFI_SUCCESS) << "row information is the caller's pool";

  // IGNORE_LINE_BREAK with IGNORE_IF_NO_GLYPH: the line feed has no glyph
  // and is left out, and the text stays on one row.
  boot.display().output(0).framebuffer().Fill(kPaint);
  ASSERT_EQ(Draw(u"A\nB", 0, 0, EFI_HII_IGNORE_LINE_BREAK | EFI_HII_IGNORE_IF_NO_GLYPH), EFI_SUCCESS);
  EXPECT_TRUE(CellShows(fb(), 0, 0, u'A', kFg, kBg));
  EXPECT_TRUE(CellShows(fb(), 8, 0, u'B', kFg, kBg));
  EXPECT_EQ(PixelsOf(fb(), kPaint), 64u * 40 - 16 * 19);
  // U+E123 is a private-use character. At y 20 a cell would still fit, ending at row 39, so the
  // zero width comes from the missing glyph and not from the screen's edge. It counts as success.
  ASSERT_EQ(Draw(u"\uE123", 0, 20, EFI_HII_IGNORE_IF_NO_GLYPH), EFI_SUCCESS);
  EXPECT_EQ(last().drawn_width, 0u) << "a character without a glyph is left out";
}

TEST_F(FontTest, IntoANewPoolBitmap) {
  EFI_IMAGE_OUTPUT* blt = nullptr;
  const auto live = boot.firmware().pool().Live().size();
  ASSERT_EQ(font->StringToImage(font, 0, u"AB", &info, &blt, 0, 0, nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_NE(blt, nullptr);
  EXPECT_EQ(blt->Width, 16);
  EXPECT_EQ(blt->Height, 19);
  Framebuffer copy;
  // The bitmap is copied into a framebuffer so CellShows can compare it with the font. Its rows
  // follow each other without padding, hence the index y * 16 + x.
  copy.Resize(16, 19);
  for (uint32_t y = 0; y < 19; ++y)
    for (uint32_t x = 0; x < 16; ++x) copy.Set(x, y, blt->Image.Bitmap[y * 16 + x]);
  EXPECT_TRUE(CellShows(copy, 8, 0, u'B', kFg, kBg));
  EXPECT_EQ(boot.firmware().pool().Live().size(), live + 2) << "the image record and its bitmap";
  boot.firmware().pool().Free(blt->Image.Bitmap);
  boot.firmware().pool().Free(blt);
  // Back to null, so the next call asks for the screen without naming one; the freed pointer must
  // not be passed in again either.
  blt = nullptr;
  EXPECT_EQ(font->StringToImage(font, EFI_HII_DIRECT_TO_SCREEN, u"A", &info, &blt, 0, 0, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER)
      << "direct to a screen it was not given";

  EFI_IMAGE_OUTPUT* glyph = nullptr;
  UINTN baseline = 0;
  ASSERT_EQ(font->GetGlyph(font, u'A', &info, &glyph, &baseline), EFI_SUCCESS);
  EXPECT_EQ(glyph->Width, 8);
  EXPECT_EQ(glyph->Height, 19);
  boot.firmware().pool().Free(glyph->Image.Bitmap);
  boot.firmware().pool().Free(glyph);
  // Back at the starting count: the glyph's record and bitmap are returned like the string's, and
  // the refused call in between left nothing allocated.
  EXPECT_EQ(boot.firmware().pool().Live().size(), live);
}

TEST(Font, AbsentWhenTheBoardSaysSoAndAClearErrorForAMissingFile) {
  Board b = ScreenBoard();
  b.consoles.font.present = false;
  Boot boot(b);
  EXPECT_EQ(boot.Locate(gEfiHiiFontProtocolGuid), nullptr);
  // The text console does not depend on the HII font: it is there although the font protocol is
  // not.
  EXPECT_NE(boot.Locate(gEfiSimpleTextOutProtocolGuid), nullptr);

  // A plain try block, because the message is checked as well as the type: it must name the file
  // that could not be read.
  try {
    LoadPsfFont("/nonexistent/font.psf.gz");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/font.psf.gz: cannot read"), std::string::npos) << e.what();
  }
}

// ------------------------------------------------------------------ console control
TEST(ConsoleControl, AbsentByDefault) {
  Boot boot(ScreenBoard());
  EXPECT_EQ(boot.Locate(gEfiConsoleControlProtocolGuid), nullptr);
}

TEST(ConsoleControl, KeepsItsModeAndSwitchesToTextWhenTimeComes) {
  Board b = ScreenBoard();
  b.consoles.control.present = true;
  b.consoles.control.mode = EfiConsoleControlScreenGraphics;
  b.consoles.control.switch_to_text_at_us = 5000;
  Boot boot(b);
  boot.firmware().MakeCurrent();
  auto* control = boot.Locate<EFI_CONSOLE_CONTROL_PROTOCOL>(gEfiConsoleControlProtocolGuid);
  ASSERT_NE(control, nullptr);
  // Starts at a value that is no real mode, so the check below passes only if GetMode wrote to it.
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenMaxValue;
  BOOLEAN graphics = FALSE;
  ASSERT_EQ(control->GetMode(control, &mode, &graphics, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mode, EfiConsoleControlScreenGraphics);
  EXPECT_EQ(graphics, TRUE);
  EXPECT_EQ(control->SetMode(control, EfiConsoleControlScreenMaxValue), EFI_INVALID_PARAMETER);
  // The mode pointer is required, while the other two outputs may be null, as the later calls
  // show.
  EXPECT_EQ(control->GetMode(control, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);

  // Simulated time stands at 4000 of the 5000 microseconds after this Stall. The next one brings
  // it to 6000, past the switch.
  Bs(boot)->Stall(4000);
  ASSERT_EQ(control->GetMode(control, &mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mode, EfiConsoleControlScreenGraphics) << "not yet";
  Bs(boot)->Stall(2000);
  ASSERT_EQ(control->GetMode(control, &mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mode, EfiConsoleControlScreenText) << "the timer switched it";

  const auto& calls = ConsolesOf(boot.firmware())->console_control()->calls();
  ASSERT_GE(calls.size(), 2u);
  // Timer switches share the record with the callers' own calls, so the entry is found by its
  // by_timer mark and not by position.
  const auto timer = std::find_if(calls.begin(), calls.end(), [](const ConsoleControlCall& c) { return c.by_timer; });
  ASSERT_NE(timer, calls.end());
  EXPECT_EQ(timer->at_us, 6000u) << "noticed at the first Stall that passed the time";
}

// A PSF2 font written here: two glyphs 8 x 19, the second mapped from 'Z'
// and from U+00E9 (two UTF-8 bytes) through the Unicode table.
TEST(Font, ReadsPsf2FontsWithTheirUnicodeTable) {
  // PSF2 header fields are 32-bit little-endian, written byte by byte so the host's byte order
  // does not matter.
  auto le32 = [](std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto font_file = [&](uint32_t width, uint32_t height) {
    std::vector<uint8_t> b = {0x72, 0xB5, 0x4A, 0x86};
    const uint32_t row_bytes = (width + 7) / 8;
    // After the four magic bytes come version, header size, flags, glyph count, bytes per glyph,
    // height and width: 4 + 7 * 4 = 32 bytes, the header size given. Flag 1 announces the Unicode
    // table. A width of 9 needs two bytes a row, so 9 x 16 gives 32 bytes per glyph.
    le32(b, 0), le32(b, 32), le32(b, 1), le32(b, 2), le32(b, row_bytes * height), le32(b, height), le32(b, width);
    for (uint32_t g = 0; g < 2; ++g)
      for (uint32_t r = 0; r < height * row_bytes; ++r) b.push_back(g == 1 && r == 0 ? 0x81 : 0x00);
    // The table has one entry per glyph in order, each ended by 0xFF: A for glyph 0, then Z and C3
    // A9 for glyph 1. Those two bytes decode to 0xC0 + 0x29 = 0xE9.
    for (uint8_t u : {uint8_t('A'), uint8_t(0xFF), uint8_t('Z'), uint8_t(0xC3), uint8_t(0xA9), uint8_t(0xFF)})
      b.push_back(u);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("psd-psf2-" + std::to_string(width) + "-" + std::to_string(::getpid()) + ".psf")).string();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before LoadPsfFont opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return path;
  };
  std::vector<std::string> written;
  const auto load = [&](uint32_t width, uint32_t height) {
    // The path is noted before loading, so a file whose load throws is removed too.
    written.push_back(font_file(width, height));
    return LoadPsfFont(written.back());
  };
  // Deletes the files on every exit from the test, a failed ASSERT or an exception included. Both
  // fonts 8 wide share one path, so it may be listed twice; removing a file already gone is no
  // error.
  struct RemoveWritten {
    std::vector<std::string>& paths;
    ~RemoveWritten() {
      for (const std::string& p : paths) std::filesystem::remove(p);
    }
  } remove_written{written};
  const PsfFont f = load(8, 19);
  EXPECT_EQ(f.height, 19u);
  EXPECT_EQ(f.top_padding(), 0u);
  EXPECT_EQ(f.GlyphOf(u'A'), 0);
  EXPECT_EQ(f.GlyphOf(u'Z'), 1);
  EXPECT_EQ(f.GlyphOf(u'\u00E9'), 1);
  EXPECT_EQ(f.GlyphOf(u'B'), -1);
  // The first row of glyph 1 is 0x81, whose top bit is the leftmost pixel: columns 0 and 7 are
  // set, those between are not, and the next row is blank. The arguments are glyph, column and
  // row.
  EXPECT_TRUE(f.CellBit(1, 0, 0));
  EXPECT_FALSE(f.CellBit(1, 1, 0));
  EXPECT_TRUE(f.CellBit(1, 7, 0));
  EXPECT_FALSE(f.CellBit(1, 0, 1));
  EXPECT_THROW(load(9, 16), std::runtime_error) << "the narrow cell is 8 pixels wide";
  EXPECT_THROW(load(8, 20), std::runtime_error) << "and 19 rows high";
}
