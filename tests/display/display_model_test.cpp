// The simulated display, called directly as firmware modules would call it:
// block transfers and their bounds checks, QueryMode answers in accounted
// pool, SetMode and the framebuffer's size, the console's combined output,
// UGA Draw, EDID, the legacy BIOS, the BIOS data area and screenshots.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/GraphicsOutput.h"
#include "sim/Boot.h"
#include "sim/display/Png.h"

using namespace sim;

namespace {

// Builds an output from mode texts such as "800x600". The current index is stored unchecked, which
// lets ACurrentModeOutsideTheListIsRefused pass one beyond the list.
DisplayOutputSetup Output(std::initializer_list<const char*> modes, uint32_t current = 0) {
  DisplayOutputSetup o;
  for (const char* m : modes) {
    DisplayResolution mode;
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. A text that fails to parse is reported and the helper carries on.
    EXPECT_TRUE(ParseDisplayMode(m, &mode)) << m;
    o.modes.push_back(mode);
  }
  o.mode = current;
  return o;
}

// Fields not set here keep the defaults of Board, so the console is present unless a test turns it
// off.
Board DisplayBoard(std::vector<DisplayOutputSetup> outputs, bool uga = false) {
  Board b;
  b.display.outputs = std::move(outputs);
  b.display.uga = uga;
  return b;
}

// Compares all four bytes, Reserved included. Tests that read a PNG back clear that byte in the
// expected pixel first, since the picture does not carry it.
bool SamePixel(const BltPixel& a, const BltPixel& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The empty case is decided before memcmp, because the data pointer of an empty span may be null
// and memcmp must not be given a null pointer even for zero bytes.
bool SamePixels(std::span<const BltPixel> a, std::span<const BltPixel> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(BltPixel)) == 0);
}

// A framebuffer where every pixel tells where it is.
void Paint(Framebuffer& fb) {
  // Blue holds x and green holds y, both cut to a byte, so pixels are distinct on screens up to
  // 256 by 256. Red is fixed at 0x40, so no painted pixel equals black or kRed.
  for (uint32_t y = 0; y < fb.height(); ++y)
    for (uint32_t x = 0; x < fb.width(); ++x) fb.Set(x, y, BltPixel{uint8_t(x), uint8_t(y), 0x40, 0});
}

// The members are in the order blue, green, red, reserved, so this is full red.
constexpr BltPixel kRed = {0, 0, 0xFF, 0};

EFI_BOOT_SERVICES* Bs(Boot& boot) { return boot.firmware().system_table()->BootServices; }

}  // namespace

// The limits are tested from both sides: 65535 is accepted and 65536 refused, and a zero width or
// height is refused too. Signs, spaces and missing numbers do not parse.
TEST(DisplayMode, ParsedFromWidthByHeight) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t w, h;
  } cases[] = {
      {"1024x768", true, 1024, 768}, {"1x1", true, 1, 1},       {"65535x65535", true, 65535, 65535},
      {"0x768", false, 0, 0},        {"1024x0", false, 0, 0},   {"65536x10", false, 0, 0},
      {"1024*768", false, 0, 0},     {"x768", false, 0, 0},     {"1024x", false, 0, 0},
      {"10 24x768", false, 0, 0},    {"-1x5", false, 0, 0},     {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    // Starting from 7 by 7, a value found in none of the cases, makes it visible when a failed
    // parse writes to its result.
    DisplayResolution m{7, 7};
    EXPECT_EQ(ParseDisplayMode(c.text, &m), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(m.width, c.w) << c.text;
      EXPECT_EQ(m.height, c.h) << c.text;
      // Formatting a parsed mode has to give back the exact text it came from.
      EXPECT_EQ(FormatDisplayMode(m), c.text);
    } else {
      EXPECT_EQ(m.width, 7u) << "untouched: " << c.text;
    }
  }
}

// Each case runs against a freshly painted 64x48 screen and a red buffer, then compares both with
// copies taken before the call. The status alone would not reveal a transfer that draws a part and
// then fails.
TEST(GraphicsOutputBlt, RectanglesOffTheScreenAreRefusedAndDrawNothing) {
  Boot boot(DisplayBoard({Output({"64x48"})}));
  DisplayOutput& out = boot.display().output(0);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = out.gop();
  ASSERT_NE(gop, nullptr);
  // The buffer is larger than the screen in both directions, so a position such as (100, 100) is
  // off the screen yet inside the buffer. That separates checks on the video side from checks on
  // the buffer side.
  std::vector<BltPixel> buffer(128 * 128, kRed);
  // The largest UINTN makes sums wrap: a position of kMax plus a width of 2 gives 1, which a plain
  // "x + width <= 64" would accept.
  constexpr UINTN kMax = ~UINTN(0);
  // Which pair of coordinates refers to the screen depends on the operation: the source for video
  // to buffer, the destination for fill and buffer to video, both for video to video. The
  // operation is a plain integer so that a row can hold a value outside the valid operations.
  struct Case {
    const char* what;
    uint32_t op;
    bool with_buffer;
    UINTN sx, sy, dx, dy, w, h;
    EFI_STATUS status;
  } cases[] = {
      {"fill the whole screen", EfiBltVideoFill, true, 0, 0, 0, 0, 64, 48, EFI_SUCCESS},
      {"fill ending at the right edge", EfiBltVideoFill, true, 0, 0, 60, 0, 4, 1, EFI_SUCCESS},
      {"fill one past the right edge", EfiBltVideoFill, true, 0, 0, 60, 0, 5, 1, EFI_INVALID_PARAMETER},
      {"fill below the screen", EfiBltVideoFill, true, 0, 0, 0, 48, 1, 1, EFI_INVALID_PARAMETER},
      {"fill whose size wraps", EfiBltVideoFill, true, 0, 0, 2, 0, kMax, 1, EFI_INVALID_PARAMETER},
      {"fill at a wrapping position", EfiBltVideoFill, true, 0, 0, kMax, kMax, 2, 2, EFI_INVALID_PARAMETER},
      {"fill of width 0", EfiBltVideoFill, true, 0, 0, 0, 0, 0, 5, EFI_INVALID_PARAMETER},
      {"fill of height 0", EfiBltVideoFill, true, 0, 0, 0, 0, 5, 0, EFI_INVALID_PARAMETER},
      {"fill without a colour", EfiBltVideoFill, false, 0, 0, 0, 0, 5, 5, EFI_INVALID_PARAMETER},
      {"video to buffer inside", EfiBltVideoToBltBuffer, true, 60, 40, 0, 0, 4, 8, EFI_SUCCESS},
      {"video to buffer from off the screen", EfiBltVideoToBltBuffer, true, 61, 0, 0, 0, 4, 1,
       EFI_INVALID_PARAMETER},
      {"video to buffer below", EfiBltVideoToBltBuffer, true, 0, 41, 0, 0, 1, 8, EFI_INVALID_PARAMETER},
      {"video to buffer: the buffer side is not the screen", EfiBltVideoToBltBuffer, true, 0, 0, 100, 100, 4, 4,
       EFI_SUCCESS},
      {"video to buffer without a buffer", EfiBltVideoToBltBuffer, false, 0, 0, 0, 0, 1, 1, EFI_INVALID_PARAMETER},
      {"buffer to video inside", EfiBltBufferToVideo, true, 0, 0, 32, 24, 32, 24, EFI_SUCCESS},
      {"buffer to video from far in the buffer", EfiBltBufferToVideo, true, 90, 90, 0, 0, 8, 8, EFI_SUCCESS},
      {"buffer to video past the bottom", EfiBltBufferToVideo, true, 0, 0, 0, 40, 8, 9, EFI_INVALID_PARAMETER},
      {"buffer to video without a buffer", EfiBltBufferToVideo, false, 0, 0, 0, 0, 1, 1, EFI_INVALID_PARAMETER},
      {"video to video inside", EfiBltVideoToVideo, false, 0, 0, 10, 10, 20, 20, EFI_SUCCESS},
      {"video to video from off the screen", EfiBltVideoToVideo, false, 50, 0, 0, 0, 15, 1, EFI_INVALID_PARAMETER},
      {"video to video onto off the screen", EfiBltVideoToVideo, false, 0, 0, 0, 47, 1, 2, EFI_INVALID_PARAMETER},
      {"unknown operation", EfiGraphicsOutputBltOperationMax, true, 0, 0, 0, 0, 1, 1, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Painting again for each case removes what the previous one drew, so a change can only come
    // from this call.
    Paint(out.framebuffer());
    std::fill(buffer.begin(), buffer.end(), kRed);
    const std::vector<BltPixel> screen_before(out.framebuffer().pixels().begin(), out.framebuffer().pixels().end());
    const std::vector<BltPixel> buffer_before = buffer;
    // The stride is 128 pixels in all cases, matching the width of the buffer.
    EFI_STATUS s = gop->Blt(gop, c.with_buffer ? buffer.data() : nullptr,
                            static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(c.op), c.sx, c.sy, c.dx, c.dy, c.w, c.h,
                            128 * sizeof(BltPixel));
    EXPECT_EQ(s, c.status) << c.what;
    const bool screen_same = SamePixels(out.framebuffer().pixels(), screen_before);
    const bool buffer_same = SamePixels(buffer, buffer_before);
    if (EFI_ERROR(c.status)) {
      EXPECT_TRUE(screen_same) << c.what << ": a refused transfer draws nothing";
      EXPECT_TRUE(buffer_same) << c.what << ": a refused transfer writes no buffer";
    } else if (c.op == EfiBltVideoToBltBuffer) {
      EXPECT_TRUE(screen_same) << c.what;
      // The buffer was all red and painted pixels have red 0x40, so a transfer of even one pixel
      // must make a difference.
      EXPECT_FALSE(buffer_same) << c.what << ": the buffer received the pixels";
    } else {
      // Fills and buffer transfers draw kRed over painted pixels, and the video to video case
      // moves pixels by (10, 10), so a successful draw cannot leave the screen looking the same.
      EXPECT_FALSE(screen_same) << c.what << ": the screen changed";
    }
  }
  // The counter goes up for refused transfers as well, so it equals the number of cases and not
  // the number of successes.
  EXPECT_EQ(out.calls.blt, std::size(cases));
}

// Delta is the length of a buffer row in bytes, and 0 means rows of exactly Width pixels. The same
// buffer is read with both strides to show which pixels are chosen.
TEST(GraphicsOutputBlt, DeltaChoosesTheBufferRows) {
  Boot boot(DisplayBoard({Output({"32x16"})}));
  DisplayOutput& out = boot.display().output(0);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = out.gop();
  // A 10 x 10 buffer whose pixels tell where they are.
  std::vector<BltPixel> buffer(100);
  for (uint8_t y = 0; y < 10; ++y)
    for (uint8_t x = 0; x < 10; ++x) buffer[y * 10 + x] = BltPixel{x, y, 0x77, 0};

  struct Case {
    const char* what;
    UINTN sx, sy, w, h, delta;
    // For delta 0 this is the width of the transfer. With source (1, 2) and width 5, the first
    // pixel read is entry 2 * 5 + 1 = 11, which in the 10-wide layout is the pixel marked (1, 1).
    UINTN row_pixels;  // the stride the transfer is expected to use
  } cases[] = {
      {"a sub-rectangle of a wider buffer", 2, 3, 4, 2, 10 * sizeof(BltPixel), 10},
      {"delta 0: rows of Width pixels", 0, 0, 5, 3, 0, 5},
      {"delta 0 with an offset", 1, 2, 5, 3, 0, 5},
  };
  for (const auto& c : cases) {
    // A black screen before each case makes pixels outside the rectangle easy to check, since all
    // buffer pixels have red 0x77.
    out.framebuffer().Fill(BltPixel{0, 0, 0, 0});
    ASSERT_EQ(gop->Blt(gop, buffer.data(), EfiBltBufferToVideo, c.sx, c.sy, 7, 5, c.w, c.h, c.delta), EFI_SUCCESS)
        << c.what;
    for (UINTN r = 0; r < c.h; ++r)
      for (UINTN col = 0; col < c.w; ++col) {
        // The expected pixel is worked out from row_pixels, independently of the delta that is
        // passed to the call.
        const BltPixel want = buffer[(c.sy + r) * c.row_pixels + c.sx + col];
        EXPECT_TRUE(SamePixel(out.Pixel(uint32_t(7 + col), uint32_t(5 + r)), want))
            << c.what << " at " << col << "," << r;
      }
    // The rectangle starts at x = 7, so x = 6 is its left neighbour, and 7 + w in the next check
    // is the first column to its right.
    EXPECT_TRUE(SamePixel(out.Pixel(6, 5), BltPixel{0, 0, 0, 0})) << c.what << ": left of the rectangle untouched";
    EXPECT_TRUE(SamePixel(out.Pixel(uint32_t(7 + c.w), 5), BltPixel{0, 0, 0, 0})) << c.what;
  }

  // Video to buffer at (3, 4) of a 10-pixel-wide buffer: only that rectangle changes.
  Paint(out.framebuffer());
  std::vector<BltPixel> target(100, kRed);
  ASSERT_EQ(gop->Blt(gop, target.data(), EfiBltVideoToBltBuffer, 20, 10, 3, 4, 5, 2, 10 * sizeof(BltPixel)),
            EFI_SUCCESS);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) {
      // Destination (3, 4) with size 5 by 2 covers columns 3 to 7 and rows 4 and 5. Outside them
      // the buffer must still be red.
      const bool inside = x >= 3 && x < 8 && y >= 4 && y < 6;
      const BltPixel want = inside ? out.Pixel(20 + (x - 3), 10 + (y - 4)) : kRed;
      EXPECT_TRUE(SamePixel(target[y * 10 + x], want)) << x << "," << y;
    }
}

// The first three moves have source and destination overlapping, where the copying order matters.
// Moving rows 2 to 16 down to 6 to 20 from the top would overwrite row 6 before it was read;
// moving up needs the opposite order, and a move within the same rows needs care along x.
TEST(GraphicsOutputBlt, FillAndVideoToVideoDrawWhatTheyShould) {
  Boot boot(DisplayBoard({Output({"40x30"})}));
  DisplayOutput& out = boot.display().output(0);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = out.gop();

  struct Case {
    const char* what;
    UINTN sx, sy, dx, dy, w, h;
  } moves[] = {
      {"down and right, overlapping", 2, 2, 5, 6, 20, 15},
      {"up and left, overlapping", 10, 10, 8, 7, 25, 18},
      {"same row, to the right", 0, 5, 3, 5, 30, 4},
      {"apart", 0, 0, 30, 20, 8, 8},
  };
  for (const auto& c : moves) {
    Paint(out.framebuffer());
    // This has to be a copy and not a reference, because the transfer changes the framebuffer and
    // the expected pixels come from its earlier contents.
    const Framebuffer before = out.framebuffer();
    // Video to video uses no buffer, so a null pointer and a delta of 0 are accepted.
    ASSERT_EQ(gop->Blt(gop, nullptr, EfiBltVideoToVideo, c.sx, c.sy, c.dx, c.dy, c.w, c.h, 0), EFI_SUCCESS) << c.what;
    for (uint32_t y = 0; y < 30; ++y)
      for (uint32_t x = 0; x < 40; ++x) {
        const bool inside = x >= c.dx && x < c.dx + c.w && y >= c.dy && y < c.dy + c.h;
        // A pixel inside the destination comes from the same offset in the source; any other pixel
        // keeps its old value.
        const BltPixel want =
            inside ? before.At(uint32_t(c.sx + (x - c.dx)), uint32_t(c.sy + (y - c.dy))) : before.At(x, y);
        ASSERT_TRUE(SamePixel(out.Pixel(x, y), want)) << c.what << " at " << x << "," << y;
      }
  }

  Paint(out.framebuffer());
  BltPixel colour = {1, 2, 3, 0};
  // Source (99, 99) is outside this 40x30 screen, so the call would be refused if a fill checked
  // its source.
  ASSERT_EQ(gop->Blt(gop, &colour, EfiBltVideoFill, 99, 99, 4, 5, 6, 7, 12345), EFI_SUCCESS)
      << "a fill ignores the source and the delta";
  for (uint32_t y = 0; y < 30; ++y)
    for (uint32_t x = 0; x < 40; ++x) {
      const bool inside = x >= 4 && x < 10 && y >= 5 && y < 12;
      // Comparing the result with inside tests both directions at once: pixels in the rectangle
      // have the colour, and none outside it do.
      EXPECT_EQ(SamePixel(out.Pixel(x, y), colour), inside) << x << "," << y;
    }
}

// QueryMode allocates its answer from pool and hands ownership to the caller. The test follows the
// buffers through the pool's allocation count and through the model's count of answers not yet
// freed.
TEST(GraphicsOutputQueryMode, AnswersArePoolTheCallerFrees) {
  Board b = DisplayBoard({Output({"640x480", "800x600", "1024x768", "1920x1080"}, 1)});
  // Mode 2 is in the list but its query fails, which gives a device error. Modes 4 and 0xFFFFFFFF
  // are outside the list and give an invalid parameter.
  b.display.outputs[0].query_fails = {2};
  Boot boot(b);
  DisplayModel& display = boot.display();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = display.output(0).gop();
  Pool& pool = boot.firmware().pool();
  // The mode with the failing query still counts, so a caller that loops up to MaxMode will meet
  // the error.
  ASSERT_EQ(gop->Mode->MaxMode, 4u);

  struct Case {
    uint32_t mode;
    EFI_STATUS status;
    uint32_t w, h;
  } cases[] = {
      {0, EFI_SUCCESS, 640, 480},       {1, EFI_SUCCESS, 800, 600},     {2, EFI_DEVICE_ERROR, 0, 0},
      {3, EFI_SUCCESS, 1920, 1080},     {4, EFI_INVALID_PARAMETER, 0, 0}, {0xFFFFFFFF, EFI_INVALID_PARAMETER, 0, 0},
  };
  for (const auto& c : cases) {
    const uint64_t allocations = pool.allocations();
    // Both results are reset for each case, so the null check after a failed query cannot be upset
    // by a pointer from an earlier round.
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    ASSERT_EQ(gop->QueryMode(gop, c.mode, &size, &info), c.status) << "mode " << c.mode;
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(pool.allocations(), allocations) << "a failed query allocates nothing";
      continue;
    }
    EXPECT_EQ(size, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    EXPECT_EQ(info->HorizontalResolution, c.w);
    EXPECT_EQ(info->VerticalResolution, c.h);
    // A scan line is as long as the visible width, with no padding at the end of a row.
    EXPECT_EQ(info->PixelsPerScanLine, c.w);
    EXPECT_EQ(info->PixelFormat, PixelBlueGreenRedReserved8BitPerColor);
    EXPECT_TRUE(pool.Owns(info));
    EXPECT_EQ(display.LiveModeInfoBuffers(), 1u);
    // The answer is given back through the boot service, as a firmware module would do it, and the
    // model notices: its count drops from 1 to 0.
    EXPECT_EQ(Bs(boot)->FreePool(info), EFI_SUCCESS);
    EXPECT_EQ(display.LiveModeInfoBuffers(), 0u);
  }

  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  EXPECT_EQ(gop->QueryMode(gop, 0, nullptr, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->QueryMode(gop, 0, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->QueryMode(nullptr, 0, &size, &info), EFI_INVALID_PARAMETER);
  // The two calls with a null result pointer are plain errors and record nothing. The one
  // violation comes from the call with a null This.
  EXPECT_EQ(boot.firmware().violations().size(), 1u) << "a foreign This is a violation";

  // Allocations of exactly this size now fail, so QueryMode itself runs out of memory while blocks
  // of other sizes are unaffected.
  pool.faults.fail_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  EXPECT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(display.LiveModeInfoBuffers(), 0u);

  // Held answers are counted until freed, and named in the leak report.
  pool.faults.fail_size.reset();
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* a = nullptr;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* c = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 0, &size, &a), EFI_SUCCESS);
  ASSERT_EQ(gop->QueryMode(gop, 3, &size, &c), EFI_SUCCESS);
  // Two answers held at once need separate buffers; a shared one would be overwritten by the
  // second query and freed twice.
  EXPECT_NE(a, c);
  EXPECT_EQ(display.LiveModeInfoBuffers(), 2u);
  Bs(boot)->FreePool(a);
  EXPECT_EQ(display.LiveModeInfoBuffers(), 1u);
  Bs(boot)->FreePool(c);
  // Six table cases, two null result pointers, one failed allocation and two held answers make 11.
  // The call with a null This is left out.
  EXPECT_EQ(display.output(0).calls.query_mode, std::size(cases) + 2 + 1 + 2) << "a foreign This never reaches the output";
}

// The cases build on each other: the mode and size expected after a refused call are those set by
// the call before it. Mode 1 appears twice in a row to show that setting the current mode again
// still clears the screen.
TEST(GraphicsOutputSetMode, TheFramebufferTakesTheModesSizeAndTurnsBlack) {
  Board b = DisplayBoard({Output({"640x480", "800x600", "1366x768", "320x200"}, 2)});
  // Mode 3 is listed but refuses to be set, a device error. Mode 4 does not exist and is
  // unsupported instead.
  b.display.outputs[0].set_mode_fails = {3};
  Boot boot(b);
  DisplayOutput& out = boot.display().output(0);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = out.gop();
  EXPECT_EQ(gop->Mode->Mode, 2u) << "the board's current mode";
  EXPECT_EQ(out.framebuffer().width(), 1366u);

  struct Case {
    uint32_t mode;
    EFI_STATUS status;
    uint32_t w, h;  // the screen afterwards
  } cases[] = {
      {0, EFI_SUCCESS, 640, 480}, {1, EFI_SUCCESS, 800, 600},       {1, EFI_SUCCESS, 800, 600},
      {2, EFI_SUCCESS, 1366, 768}, {3, EFI_DEVICE_ERROR, 1366, 768}, {4, EFI_UNSUPPORTED, 1366, 768},
      {0, EFI_SUCCESS, 640, 480},
  };
  for (const auto& c : cases) {
    const uint32_t mode_before = gop->Mode->Mode;
    // Filling with red before the call shows whether the screen was cleared, in either direction.
    out.framebuffer().Fill(kRed);
    ASSERT_EQ(gop->SetMode(gop, c.mode), c.status) << "mode " << c.mode;
    // The mode structure is read again after the call, since SetMode may have changed what it
    // points to.
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* m = gop->Mode;
    EXPECT_EQ(m->Mode, c.status == EFI_SUCCESS ? c.mode : mode_before);
    EXPECT_EQ(m->Info->HorizontalResolution, c.w);
    EXPECT_EQ(m->Info->VerticalResolution, c.h);
    EXPECT_EQ(m->Info->PixelsPerScanLine, c.w);
    EXPECT_EQ(m->SizeOfInfo, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    // Four bytes per pixel with no padding: 640x480 gives 1228800 bytes.
    EXPECT_EQ(m->FrameBufferSize, UINTN(c.w) * c.h * 4);
    // The published address must follow the framebuffer, whose storage may move when its size
    // changes. A stale address would send direct drawing to freed memory.
    EXPECT_EQ(m->FrameBufferBase, reinterpret_cast<uint64_t>(out.framebuffer().data()));
    EXPECT_EQ(out.framebuffer().width(), c.w);
    EXPECT_EQ(out.framebuffer().height(), c.h);
    // The last pixel exists only if the framebuffer really has the full size, and it is the one
    // that a clear of too few pixels would miss.
    const BltPixel corner = out.Pixel(c.w - 1, c.h - 1);
    if (c.status == EFI_SUCCESS)
      EXPECT_TRUE(SamePixel(corner, BltPixel{0, 0, 0, 0})) << "mode " << c.mode << ": cleared, even when unchanged";
    else
      EXPECT_TRUE(SamePixel(corner, kRed)) << "mode " << c.mode << ": a refused mode set leaves the screen";
  }
  // Refused calls are recorded too, in the order they were made.
  EXPECT_EQ(out.calls.set_mode, (std::vector<uint32_t>{0, 1, 1, 2, 3, 4, 0}));
}

// The console's graphics output is a third protocol instance on the ConsoleOut handle. Code that
// looks for real devices can tell it apart by the missing device path.
TEST(ConsoleOutput, CombinesTheOutputsWithoutADevicePath) {
  Board b = DisplayBoard({Output({"640x480", "800x600", "1024x768", "1280x1024"}, 2),
                          Output({"1280x1024", "1024x768", "640x480"}, 1)});
  Boot boot(b);
  DisplayModel& display = boot.display();
  DisplayOutput* console = display.console();
  ASSERT_NE(console, nullptr);
  EFI_BOOT_SERVICES* bs = Bs(boot);
  EFI_HANDLE console_handle = boot.firmware().system_table()->ConsoleOutHandle;
  ASSERT_NE(console_handle, nullptr);
  EXPECT_EQ(console->handle(), console_handle);

  void* iface = nullptr;
  ASSERT_EQ(bs->HandleProtocol(console_handle, &gEfiGraphicsOutputProtocolGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, console->gop());
  EXPECT_EQ(bs->HandleProtocol(console_handle, &gEfiDevicePathProtocolGuid, &iface), EFI_UNSUPPORTED)
      << "the console's output has no device path";
  // The real outputs do carry a device path, and the interface found on the handle is the model's
  // own data, not a copy.
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(bs->HandleProtocol(display.output(i).handle(), &gEfiDevicePathProtocolGuid, &iface), EFI_SUCCESS);
    EXPECT_EQ(iface, display.output(i).device_path().data());
  }
  EXPECT_NE(display.output(0).device_path(), display.output(1).device_path()) << "each output has its own path";

  // The modes every output has, in the first output's order.
  EXPECT_EQ(console->modes(), (std::vector<DisplayResolution>{{640, 480}, {1024, 768}, {1280, 1024}}));
  // 800x600 drops out because the second output does not have it, which leaves three of the first
  // output's four modes.
  EXPECT_EQ(console->gop()->Mode->MaxMode, 3u);
  // The first output is in its mode 2, 1024x768. Without 800x600 that size is number 1 in the
  // console's list, so mode numbers must not be passed between the two.
  EXPECT_EQ(console->gop()->Mode->Mode, 1u) << "1024x768, as the first output shows";
  // Blt-only means there is no memory to draw into directly, which is why the framebuffer address
  // below is 0. The console spreads over several framebuffers, so no single address would serve.
  EXPECT_EQ(console->gop()->Mode->Info->PixelFormat, PixelBltOnly);
  EXPECT_EQ(console->gop()->Mode->FrameBufferBase, 0u);

  // LocateHandleBuffer sees three graphics outputs: two devices and the console.
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &count, &handles),
            EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  // The handle array is allocated for the caller, who has to free it.
  bs->FreePool(handles);
}

// All three outputs start at 640x480 under different mode numbers. The test goes on to set a mode
// that all can follow, draw through the console, read back, and finally try a mode that one output
// refuses.
TEST(ConsoleOutput, SetModeAndBltReachEveryOutput) {
  Board b = DisplayBoard({Output({"640x480", "800x600", "1024x768"}, 0), Output({"1024x768", "640x480"}, 1),
                          Output({"800x600", "1024x768", "640x480"}, 2)});
  b.display.outputs[2].set_mode_fails = {2};  // its 640x480
  Boot boot(b);
  DisplayModel& display = boot.display();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* console = display.console()->gop();
  // An ASSERT, because the mode numbers used from here on are positions in this list.
  ASSERT_EQ(display.console()->modes(), (std::vector<DisplayResolution>{{640, 480}, {1024, 768}}));

  ASSERT_EQ(console->SetMode(console, 1), EFI_SUCCESS);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(display.output(i).resolution(), (DisplayResolution{1024, 768})) << "output " << i;
    EXPECT_EQ(display.output(i).framebuffer().width(), 1024u) << "output " << i;
  }
  // The console finds the requested size in each list: 1024x768 is mode 0 of output 1 and mode 1
  // of output 2.
  EXPECT_EQ(display.output(1).current_mode(), 0u) << "each output in its own mode of that size";
  EXPECT_EQ(display.output(2).current_mode(), 1u);
  EXPECT_EQ(console->Mode->Mode, 1u);
  EXPECT_EQ(console->Mode->Info->HorizontalResolution, 1024u);

  BltPixel colour = {9, 8, 7, 0};
  // 1000 + 24 = 1024 and 700 + 68 = 768, so the fill ends exactly in the bottom right corner.
  ASSERT_EQ(console->Blt(console, &colour, EfiBltVideoFill, 0, 0, 1000, 700, 24, 68, 0), EFI_SUCCESS);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(SamePixel(display.output(i).Pixel(1023, 767), colour)) << "output " << i;
    // Column 999 is just left of the fill and still black from the mode set.
    EXPECT_TRUE(SamePixel(display.output(i).Pixel(999, 767), BltPixel{})) << "output " << i;
  }
  // One column wider, 1000 + 25 = 1025, is past the console's 1024 and is refused.
  EXPECT_EQ(console->Blt(console, &colour, EfiBltVideoFill, 0, 0, 1000, 700, 25, 1, 0), EFI_INVALID_PARAMETER)
      << "the console's own screen bounds the transfer";
  EXPECT_TRUE(SamePixel(display.output(0).Pixel(1000, 700), colour));

  // Reading the console reads the first output.
  display.output(0).framebuffer().Set(5, 5, kRed);
  BltPixel read{};
  // The red pixel was put on output 0 alone, so reading red shows which output the console reads
  // from.
  ASSERT_EQ(console->Blt(console, &read, EfiBltVideoToBltBuffer, 5, 5, 0, 0, 1, 1, 0), EFI_SUCCESS);
  EXPECT_TRUE(SamePixel(read, kRed));
  EXPECT_TRUE(SamePixel(display.console()->Pixel(5, 5), kRed)) << "the console shows its first output";

  // An output that cannot follow makes the console's mode set fail; the
  // console keeps its mode.
  EXPECT_EQ(console->SetMode(console, 0), EFI_DEVICE_ERROR);
  // The mode number changes only when all outputs follow. After this failure the outputs differ in
  // size, with output 0 at 640x480 while the console still reports 1024x768.
  EXPECT_EQ(console->Mode->Mode, 1u);
  EXPECT_EQ(display.output(0).resolution(), (DisplayResolution{640, 480})) << "the others were set";
  EXPECT_EQ(display.output(2).resolution(), (DisplayResolution{1024, 768}));
}

// Switching the console off leaves the outputs themselves in place, whereas a board without
// outputs has no graphics output anywhere.
TEST(ConsoleOutput, AbsentWhenTheBoardSaysSoOrHasNoOutput) {
  {
    Board b = DisplayBoard({Output({"800x600"})});
    b.display.console = false;
    Boot boot(b);
    EXPECT_EQ(boot.display().console(), nullptr);
    EXPECT_EQ(boot.firmware().system_table()->ConsoleOutHandle, nullptr);
    EXPECT_NE(boot.Locate(gEfiGraphicsOutputProtocolGuid), nullptr) << "the output itself is there";
  }
  {
    Boot boot(Board{});
    EXPECT_EQ(boot.display().console(), nullptr);
    EXPECT_EQ(boot.display().output_count(), 0u);
    EXPECT_EQ(boot.Locate(gEfiGraphicsOutputProtocolGuid), nullptr);
    // An index outside the list throws instead of returning a null pointer, so tests may use the
    // result as a reference.
    EXPECT_THROW(boot.display().output(0), std::out_of_range);
  }
}

// With UGA requested, both the outputs and the console offer UGA Draw and no graphics output
// protocol exists. UGA has no mode numbers: a mode is given by its size and colour depth.
TEST(UgaDraw, ReplacesTheGraphicsOutputProtocolOnRequest) {
  // The outputs both start at 800x600, in mode 1 of the first list and mode 0 of the second.
  Board b = DisplayBoard({Output({"640x480", "800x600"}, 1), Output({"800x600", "1024x768"}, 0)}, true);
  Boot boot(b);
  DisplayModel& display = boot.display();
  EXPECT_EQ(boot.Locate(gEfiGraphicsOutputProtocolGuid), nullptr);
  EXPECT_EQ(display.output(0).gop(), nullptr);
  EFI_UGA_DRAW_PROTOCOL* console = display.console()->uga();
  ASSERT_NE(console, nullptr);
  void* iface = nullptr;
  ASSERT_EQ(Bs(boot)->HandleProtocol(boot.firmware().system_table()->ConsoleOutHandle, &gEfiUgaDrawProtocolGuid,
                                     &iface),
            EFI_SUCCESS);
  EXPECT_EQ(iface, console);

  UINT32 h = 0, v = 0, depth = 0, refresh = 0;
  ASSERT_EQ(console->GetMode(console, &h, &v, &depth, &refresh), EFI_SUCCESS);
  EXPECT_EQ(h, 800u);
  EXPECT_EQ(v, 600u);
  EXPECT_EQ(depth, 32u);
  // A single null result pointer is enough for the whole call to be refused.
  EXPECT_EQ(console->GetMode(console, &h, nullptr, &depth, &refresh), EFI_INVALID_PARAMETER);

  EFI_UGA_DRAW_PROTOCOL* first = display.output(0).uga();
  // The width afterwards repeats the last successful one when a case is refused. 1024x768 belongs
  // to the second output alone, and a depth other than 32 is not accepted even for a listed size.
  struct Case {
    uint32_t w, h, depth;
    EFI_STATUS status;
    uint32_t after_w;
  } cases[] = {
      {640, 480, 32, EFI_SUCCESS, 640},
      {800, 600, 32, EFI_SUCCESS, 800},
      {1024, 768, 32, EFI_UNSUPPORTED, 800},
      {640, 480, 24, EFI_UNSUPPORTED, 800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first->SetMode(first, c.w, c.h, c.depth, 60), c.status) << c.w << "x" << c.h << "x" << c.depth;
    // The second case puts the first output back to 800x600 and the refused ones leave it there,
    // which the full-screen fill below relies on.
    EXPECT_EQ(display.output(0).framebuffer().width(), c.after_w);
  }

  EFI_UGA_PIXEL colour = {1, 2, 3, 0};
  EXPECT_EQ(console->Blt(console, &colour, EfiUgaVideoFill, 0, 0, 0, 0, 800, 600, 0), EFI_SUCCESS);
  // Output 1 is checked although the fill went to the console, so the drawing reached the second
  // output up to its last pixel.
  EXPECT_EQ(display.output(1).Pixel(799, 599).Red, 3u);
  // Starting at column 1, the same width ends at 801, one past the edge.
  EXPECT_EQ(console->Blt(console, &colour, EfiUgaVideoFill, 0, 0, 1, 0, 800, 600, 0), EFI_INVALID_PARAMETER);
  EFI_UGA_PIXEL read{};
  // The pixel read from the first output was drawn by the fill through the console, so both
  // interfaces work on the same framebuffer.
  EXPECT_EQ(first->Blt(first, &read, EfiUgaVideoToBltBuffer, 10, 10, 0, 0, 1, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(read.Green, 2u);
}

// The board can give a block, a null pointer and a size independently, so inconsistent answers can
// be produced as well. Each case says whether the protocol is installed, which size it reports and
// whether its pointer is set.
TEST(EdidDiscovered, CarriesTheBoardsBlockAsGiven) {
  const std::vector<uint8_t> block = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 1, 2, 3, 4};
  struct Case {
    const char* what;
    bool edid, null;
    // When unset, the reported size is the block's own length, 12 here, or 0 without a block.
    std::optional<uint32_t> size;
    bool installed;
    uint32_t reported;
    bool pointer;
  } cases[] = {
      {"no EDID", false, false, {}, false, 0, false},
      {"the block", true, false, {}, true, 12, true},
      {"a NULL pointer", true, true, {}, true, 12, false},
      {"a NULL pointer and no block", false, true, {}, true, 0, false},
      {"a size below the block's", true, false, 5, true, 5, true},
      {"a size above the block's", true, false, 40, true, 40, true},
  };
  for (const auto& c : cases) {
    Board b = DisplayBoard({Output({"800x600"})});
    if (c.edid) b.display.outputs[0].edid = block;
    b.display.outputs[0].edid_null = c.null;
    b.display.outputs[0].edid_size = c.size;
    Boot boot(b);
    DisplayOutput& out = boot.display().output(0);
    void* iface = nullptr;
    EFI_STATUS s = Bs(boot)->HandleProtocol(out.handle(), &gEfiEdidDiscoveredProtocolGuid, &iface);
    // The protocol is installed when there is a block or when a null pointer was asked for.
    // Otherwise the handle does not have it at all.
    ASSERT_EQ(s == EFI_SUCCESS, c.installed) << c.what;
    if (!c.installed) {
      EXPECT_EQ(out.edid(), nullptr);
      continue;
    }
    auto* edid = static_cast<EFI_EDID_DISCOVERED_PROTOCOL*>(iface);
    EXPECT_EQ(edid, out.edid());
    EXPECT_EQ(edid->SizeOfEdid, c.reported) << c.what;
    ASSERT_EQ(edid->Edid != nullptr, c.pointer) << c.what;
    if (!c.pointer) continue;
    // Only the bytes covered by both sizes can be compared: 5 when the size is cut to 5, all 12
    // when it is raised to 40.
    EXPECT_EQ(std::memcmp(edid->Edid, block.data(), std::min<size_t>(block.size(), c.reported)), 0) << c.what;
    // With a reported size of 40, bytes 12 to 39 must exist and be zero, so a reader that believes
    // SizeOfEdid stays within the buffer. The loop does not run when the size is 12 or less.
    for (uint32_t i = uint32_t(block.size()); i < c.reported; ++i)
      EXPECT_EQ(edid->Edid[i], 0) << c.what << ": padding at " << i;
  }
}

TEST(LegacyBios, PresentOnlyWhenTheBoardSaysSo) {
  for (bool present : {false, true}) {
    Board b;
    b.display.legacy_bios = present;
    Boot boot(b);
    void* iface = nullptr;
    EXPECT_EQ(Bs(boot)->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &iface),
              present ? EFI_SUCCESS : EFI_NOT_FOUND);
    // This holds in both cases: when the protocol is not found, iface stays null and the model
    // returns null as well.
    EXPECT_EQ(iface, boot.display().legacy_bios());
    EXPECT_EQ(boot.display().legacy_bios() != nullptr, present);
  }
}

// The two bytes from the board can be reached through the machine's memory reads and writes, and
// through the model's low memory. Both have to show the same storage.
TEST(BiosDataArea, BytesLiveInLowMemoryAtTheirPhysicalAddresses) {
  Board b;
  b.display.bda_449 = 0x12;
  b.display.bda_4a3 = 0x34;
  Boot boot(b);
  Machine& m = boot.machine();
  EXPECT_EQ(m.MmioRead(0x449, 1), 0x12u);
  EXPECT_EQ(m.MmioRead(0x4A3, 1), 0x34u);
  // The two bytes are combined in little-endian order: 0x448 holds 0 and is the low byte, 0x449
  // holds 0x12 and is the high one.
  EXPECT_EQ(m.MmioRead(0x448, 2), 0x1200u) << "ordinary memory: neighbours read as stored";
  m.MmioWrite(0x449, 1, 0x03);
  // The write through the machine is seen in low memory, so it did not go to a separate copy.
  EXPECT_EQ(boot.display().low_memory().Byte(0x449), 0x03u);
  EXPECT_EQ(m.MmioRead(0x449, 1), 0x03u);
  // The read starts two bytes before the end of the page at 0x1000. Those two give 0, and the two
  // beyond it read as 0xFF each, in the upper half of the value.
  EXPECT_EQ(m.MmioRead(0xFFE, 4), 0xFFFF0000u) << "bytes past the page are not memory of this model";
  ASSERT_FALSE(m.mmio_log().empty());
  // The log is in order of access, so its oldest entry has to be the first read of this test. An
  // access elsewhere logged during boot would come before it.
  EXPECT_EQ(m.mmio_log().front().address, 0x449u);
}

TEST(Screenshot, WritesTheFramebufferAsPng) {
  Boot boot(DisplayBoard({Output({"64x32", "16x8"}, 0)}));
  DisplayOutput& out = boot.display().output(0);
  Paint(out.framebuffer());
  // Three different colour values catch channels written in the wrong order, and the Reserved byte
  // of 0xFF shows that it is dropped.
  out.framebuffer().Set(3, 2, BltPixel{0x11, 0x22, 0x33, 0xFF});
  const std::string path = ::testing::TempDir() + "display_model_screen_" + std::to_string(::getpid()) + ".png";
  std::string error;
  ASSERT_TRUE(boot.display().Screenshot(path, &error)) << error;
  PngImage image;
  ASSERT_TRUE(ReadPng(path, &image, &error)) << error;
  ASSERT_EQ(image.width, 64u);
  ASSERT_EQ(image.height, 32u);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      BltPixel want = out.Pixel(x, y);
      want.Reserved = 0;  // not part of the picture
      ASSERT_TRUE(SamePixel(image.At(x, y), want)) << x << "," << y;
    }
  // The picture is removed before the failing calls below, which use the same path again.
  std::filesystem::remove(path);

  const std::vector<BltPixel> three(3);
  // 2 by 2 needs four pixels and three are given. The mismatch is reported with the number
  // received.
  EXPECT_FALSE(WritePng(path, 2, 2, three, &error));
  EXPECT_NE(error.find("3 pixels"), std::string::npos) << error;
  // Here the count does match, 1 by 3, so the missing folder is the one thing left to fail.
  EXPECT_FALSE(WritePng(::testing::TempDir() + "no/such/dir/x.png", 1, 3, three, &error));
  EXPECT_FALSE(ReadPng(::testing::TempDir() + "no-such-file.png", &image, &error));
  Boot empty(Board{});
  // Without an output there is no framebuffer to take a picture of, and the call returns false.
  EXPECT_FALSE(empty.display().Screenshot(path, &error));
}

// The PNG file's IDAT data inflated by zlib, which, unlike a PNG reader
// that stops at the last row, checks the stream's own checksum at its end.
bool IdatInflates(const std::string& path, size_t want_bytes) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> idat;
  // The 8-byte file signature is skipped. A chunk is 4 bytes of length, 4 of type, the data and a
  // 4-byte checksum, so it takes up 12 bytes more than its data.
  for (size_t at = 8; at + 12 <= file.size();) {
    // PNG stores lengths with the highest byte first.
    const size_t length = size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 | file[at + 3];
    // A length that reaches past the end of the file is refused here, before the copy below could
    // read outside the vector.
    if (at + 12 + length > file.size()) return false;
    // A picture's data may be split over several IDAT chunks that form one zlib stream, so they
    // are joined before inflating.
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &file[at + 8], &file[at + 8] + length);
    at += 12 + length;
  }
  // The extra byte exposes a stream that is too long: one byte too many changes raw_size, and more
  // than that makes uncompress fail for lack of room.
  std::vector<uint8_t> raw(want_bytes + 1);
  uLongf raw_size = raw.size();
  return uncompress(raw.data(), &raw_size, idat.data(), idat.size()) == Z_OK && raw_size == want_bytes;
}

TEST(Screenshot, EveryPixelReadsBackExactly) {
  // Screens of the kinds the writer codes differently: runs of every length
  // around the code table's steps and its 258-byte limit, literals of every
  // value among long runs, a picture with no runs at all, rows that repeat.
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so a failing picture is the same in the
  // next run. The comma stores the new seed first and then returns bits 16 to 23 of it.
  auto random = [&seed] { return seed = seed * 1103515245u + 12345u, uint8_t(seed >> 16); };
  struct Case {
    const char* name;
    uint32_t width, height;
    // The picture is a function of the position, though the one without runs ignores x and y and
    // gives a new colour at each call.
    std::function<BltPixel(uint32_t x, uint32_t y)> pixel;
  };
  std::vector<uint8_t> runs;  // colour changes after runs of 1, 2, 3, ... 300 bytes
  // One row of 1500 pixels takes 4500 bytes. The runs ignore pixel boundaries, so a colour change
  // can fall between the channels of one pixel.
  for (uint32_t length = 1; runs.size() < 3 * 1500; ++length) runs.insert(runs.end(), length, uint8_t(length));
  const std::vector<Case> cases = {
      {"one pixel", 1, 1, [](uint32_t, uint32_t) { return BltPixel{1, 2, 3, 0}; }},
      {"runs of every length", 1500, 3,
       [&runs](uint32_t x, uint32_t y) { return BltPixel{runs[3 * x], runs[3 * x + 1], uint8_t(runs[3 * x + 2] + y), 0}; }},
      {"every value among runs", 257, 40,
       [](uint32_t x, uint32_t y) { return y % 13 == 0 ? BltPixel{uint8_t(x), uint8_t(255 - x), uint8_t(x * 7), 0}
                                                        : BltPixel{9, 9, 9, 0}; }},
      {"no runs", 97, 61, [&random](uint32_t, uint32_t) { return BltPixel{random(), random(), random(), 0}; }},
      {"flat", 640, 480, [](uint32_t, uint32_t) { return BltPixel{0x20, 0x10, 0x00, 0xFF}; }},
  };
  for (const auto& c : cases) {
    // The pixels are stored before writing because the random picture cannot be produced a second
    // time for the comparison.
    std::vector<BltPixel> pixels(size_t(c.width) * c.height);
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x) pixels[size_t(y) * c.width + x] = c.pixel(x, y);
    const std::string path = ::testing::TempDir() + "screenshot_" + std::to_string(::getpid()) + ".png";
    std::string error;
    ASSERT_TRUE(WritePng(path, c.width, c.height, pixels, &error)) << c.name << ": " << error;
    PngImage image;
    ASSERT_TRUE(ReadPng(path, &image, &error)) << c.name << ": " << error;
    // Each row has one filter byte in front of its three bytes per pixel. The one-pixel picture
    // therefore inflates to 4 bytes, and the flat one to (1 + 1920) * 480 = 922080.
    EXPECT_TRUE(IdatInflates(path, (1 + size_t(c.width) * 3) * c.height)) << c.name;
    // The file is deleted before the size checks, which leave the test when they fail and would
    // otherwise leave it behind.
    std::filesystem::remove(path);
    ASSERT_EQ(image.width, c.width) << c.name;
    ASSERT_EQ(image.height, c.height) << c.name;
    // Differences are counted and reported once per picture; a badly wrong 640x480 screen would
    // otherwise print up to 307200 failures.
    size_t wrong = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      BltPixel want = pixels[i];
      want.Reserved = 0;
      // Indexing image.pixels with the positions of the original relies on the width and height
      // checks above.
      if (!SamePixel(image.pixels[i], want)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << c.name;
  }
}

// Two modes have the numbers 0 and 1, so 2 is the first one outside. Boards built in code do not
// pass through the board file's checks, so the constructor has to refuse them itself.
TEST(DisplayModel, ACurrentModeOutsideTheListIsRefused) {
  Board b = DisplayBoard({Output({"800x600", "1024x768"}, 2)});
  EXPECT_THROW(Boot boot(b), std::invalid_argument);
}

// The same call is made before and after ExitBootServices, so what differs can only come from the
// boot phase having ended.
TEST(DisplayModel, CallsAfterExitBootServicesAreViolations) {
  Boot boot(DisplayBoard({Output({"800x600"})}));
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = boot.display().output(0).gop();
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  EXPECT_TRUE(boot.firmware().violations().empty());
  ASSERT_EQ(boot.ExitBootServices(), EFI_SUCCESS);
  // The result is ignored on purpose: what counts is that the model records the call, by name, as
  // a violation.
  gop->SetMode(gop, 0);
  ASSERT_EQ(boot.firmware().violations().size(), 1u);
  EXPECT_NE(boot.firmware().violations()[0].find("GraphicsOutput.SetMode"), std::string::npos);
  // Two calls with two entries each. The late call is traced in full even though it is a
  // violation.
  EXPECT_EQ(boot.trace().Count(TraceKind::Call, "GraphicsOutput.SetMode"), 4u) << "entry and result, twice";
}
