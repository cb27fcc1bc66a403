// The picture-decoder modules of the simulated firmware, called through
// their protocols as the boot-logo code calls them, over the real picture
// files of tests/data.
#include <cstring>

#include "../driver/DriverBoot.h"
#include "Pattern.h"
#include "platform/Decoders.h"
#include "sim/modules/LogoModules.h"

using namespace sim;
using testing_support::DriverBoot;
using testing_support::PoolBytes;

namespace {

// Installs the decoders for formats 0, 1, 3, 4, 5 and 6, the ones the tests below use. Format 3 is
// the animation decoder; the others decode still pictures.
Board DecoderBoard() {
  Board b;
  for (uint32_t f : {0u, 1u, 3u, 4u, 5u, 6u}) b.decoders[f].present = true;
  return b;
}

// Calls the Decode of a still-picture protocol, whatever its extra arguments.
struct StillResult {
  EFI_STATUS status = EFI_NOT_STARTED;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  UINTN size = 0, width = 0, height = 0;
  // These three start with values a decoder would not report here, so an output that was not
  // written can be recognised. The JPEG decoder fills info, the TGA decoder the other two, and the
  // remaining formats leave all three as they are.
  UINT32 info = 0xFFFFFFFF;
  UINT32 pixel_mode = 3;
  UINT8 transparent = 0xEE;
};

// A missing protocol gives EFI_NOT_FOUND and leaves the outputs at their presets, which is how the
// caller tells an absent decoder from one that ran and failed. Format 3 has no case because it
// returns a record instead of a bitmap; asking for it fails the test. On success the caller owns
// the bitmap and has to free it.
StillResult DecodeAt(DriverBoot& d, uint32_t format, const void* image, UINTN n) {
  StillResult r;
  switch (format) {
    case 0: {
      auto* p = d.boot.Locate<BMP_DECODER_PROTOCOL>(gBmpDecoderProtocolGuid);
      // Height comes before width in the Decode calls. Both are UINTN pointers, so the compiler
      // would accept them swapped; the pattern is not square, so the size checks would notice.
      r.status = p ? p->Decode(p, image, n, &r.bitmap, &r.size, &r.height, &r.width) : EFI_NOT_FOUND;
      break;
    }
    case 1: {
      auto* p = d.boot.Locate<JPEG_DECODER_PROTOCOL>(gJpegDecoderProtocolGuid);
      r.status = p ? p->Decode(p, image, n, &r.bitmap, &r.size, &r.height, &r.width, &r.info) : EFI_NOT_FOUND;
      break;
    }
    case 4: {
      auto* p = d.boot.Locate<FORMAT4_DECODER_PROTOCOL>(gFormat4DecoderProtocolGuid);
      r.status = p ? p->Decode(p, image, n, &r.bitmap, &r.size, &r.height, &r.width) : EFI_NOT_FOUND;
      break;
    }
    case 5: {
      auto* p = d.boot.Locate<TGA_DECODER_PROTOCOL>(gTgaDecoderProtocolGuid);
      r.status = p ? p->Decode(p, image, n, &r.bitmap, &r.size, &r.height, &r.width, &r.pixel_mode, &r.transparent)
                   : EFI_NOT_FOUND;
      break;
    }
    case 6: {
      auto* p = d.boot.Locate<FORMAT6_DECODER_PROTOCOL>(gFormat6DecoderProtocolGuid);
      r.status = p ? p->Decode(p, image, n, &r.bitmap, &r.size, &r.height, &r.width) : EFI_NOT_FOUND;
      break;
    }
    default:
      ADD_FAILURE() << "format " << format << " has no still decoder";
  }
  return r;
}

StillResult DecodeWith(DriverBoot& d, uint32_t format, const std::vector<uint8_t>& file) {
  // The file is copied into pool because the decoders refuse memory the firmware did not hand out.
  // The copy is gone when this function returns, so the bitmap must not depend on it.
  PoolBytes picture(d.fw(), file);
  return DecodeAt(d, format, picture.data, picture.size);
}

}  // namespace

// All files hold the same pattern, so one comparison serves the five still formats. The lossless
// ones must match it exactly, including the TGA with alpha, whose colours come out unblended.
TEST(PictureDecoders, StillPicturesDecodeToThePattern) {
  struct Case {
    uint32_t format;
    const char* file;
    int tolerance;  // lossy JPEG may differ a little from the pattern
  } cases[] = {
      {0, "pattern.bmp", 0},        {1, "pattern.jpg", 24},       {4, "pattern.png", 0},
      {5, "pattern-opaque.tga", 0}, {5, "pattern-alpha.tga", 0},  {6, "pattern.webp", 0},
  };
  DriverBoot d(DecoderBoard());
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = pattern::File(c.file);
    ASSERT_FALSE(file.empty());
    // Taken before the decode. Afterwards exactly one more block may be live, the bitmap itself:
    // the copy of the file and any working memory of the decoder must be gone.
    const size_t live_before = d.fw().pool().Live().size();
    StillResult r = DecodeWith(d, c.format, file);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.width, pattern::kWidth);
    EXPECT_EQ(r.height, pattern::kHeight);
    // BitmapSize counts bytes, four per pixel, with no padding at the end of a row.
    EXPECT_EQ(r.size, r.width * r.height * 4);
    ASSERT_NE(r.bitmap, nullptr);
    EXPECT_LE(pattern::MaxColourError(r.bitmap), c.tolerance);
    EXPECT_TRUE(d.fw().pool().Owns(r.bitmap)) << "the bitmap is pool the caller frees";
    EXPECT_EQ(d.fw().pool().Live().size(), live_before + 1);
    EXPECT_EQ(d.bs()->FreePool(r.bitmap), EFI_SUCCESS);
    if (c.format == 1) EXPECT_EQ(r.info, 3u) << "the JPEG decoder reports the file's colour components";
  }
}

TEST(PictureDecoders, RefusalsAndFailures) {
  const auto bmp = pattern::File("pattern.bmp");
  const auto tga = pattern::File("pattern-alpha.tga");
  // Files that end before the pixels their headers describe: the library
  // would make up the rest.
  const std::vector<uint8_t> short_bmp(bmp.begin(), bmp.end() - 1);
  // One byte is missing, and the headers still describe the full picture, so the decoder has to
  // compare the file's length with what the header needs.
  const std::vector<uint8_t> short_tga(tga.begin(), tga.end() - 1);
  // An 18-byte TGA header: type 10 is run-length true colour, 00 04 twice is 1024 x 1024, then 32
  // bits per pixel with 8 of them alpha.
  std::vector<uint8_t> short_rle_tga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 32, 8};  // 1024 x 1024
  // A packet head of FF repeats one 4-byte pixel 128 times. The picture has 1024 x 1024 =
  // 1,048,576 pixels and so needs 8192 packets; 8191 leave it 128 pixels short. The length of the
  // file alone cannot show this, since the packets have to be counted.
  for (int packet = 0; packet < 8191; ++packet) short_rle_tga.insert(short_rle_tga.end(), {0xFF, 1, 2, 3, 4});
  const auto png = pattern::File("pattern.png");
  std::vector<uint8_t> cut_png(png.begin(), png.begin() + png.size() / 2);
  const auto webp = pattern::File("pattern.webp");
  // The first 12 bytes of a WebP file: RIFF, a length and WEBP. The signature is right, but there
  // is no picture behind it.
  std::vector<uint8_t> webp_header(webp.begin(), webp.begin() + 12);
  struct Case {
    const char* name;
    uint32_t format;
    std::vector<uint8_t> file;
    // A status the board makes the decoder return; empty lets it judge the file by itself. The
    // forced cases use good files, so the status cannot have come from the data.
    std::optional<EFI_STATUS> board_fail;
    bool present;
    EFI_STATUS expected;
  } cases[] = {
      {"another format's file", 4, bmp, {}, true, EFI_UNSUPPORTED},
      {"a BMP decoder given PNG", 0, png, {}, true, EFI_UNSUPPORTED},
      {"a truncated file", 4, cut_png, {}, true, EFI_UNSUPPORTED},
      {"a BMP a byte short of its last row", 0, short_bmp, {}, true, EFI_UNSUPPORTED},
      {"a TGA a byte short of its last pixel", 5, short_tga, {}, true, EFI_UNSUPPORTED},
      {"a run-length TGA a packet short of its pixels", 5, short_rle_tga, {}, true, EFI_UNSUPPORTED},
      {"only the signature", 6, webp_header, {}, true, EFI_UNSUPPORTED},
      {"made to fail", 0, bmp, EFI_DEVICE_ERROR, true, EFI_DEVICE_ERROR},
      {"made to fail with another status", 5, pattern::File("pattern-alpha.tga"), EFI_VOLUME_CORRUPTED, true,
       EFI_VOLUME_CORRUPTED},
      {"absent", 1, pattern::File("pattern.jpg"), {}, false, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain Board instead of DecoderBoard, so the decoder under test is the one this test sets
    // up.
    Board b;
    b.decoders[c.format].present = c.present;
    b.decoders[c.format].fail = c.board_fail;
    DriverBoot d(b);
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    // Compared after the decode: a refusal may not leave a block behind, neither a bitmap nor the
    // copy of the file.
    const size_t live_before = d.fw().pool().Live().size();
    StillResult r = DecodeWith(d, c.format, c.file);
    EXPECT_EQ(r.status, c.expected);
    // Nothing is handed out on failure; what a decoder that ran leaves in the
    // output is junk, as firmware promises nothing there.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.bitmap), c.present ? kFailedCallPointer : 0u);
    EXPECT_EQ(d.fw().pool().Live().size(), live_before);
  }
}

TEST(PictureDecoders, NullArgumentsAndAnExhaustedPool) {
  const auto bmp = pattern::File("pattern.bmp");
  Board b = DecoderBoard();
  // Makes an allocation of exactly the bitmap's size fail, 32 x 16 x 4 = 2048 bytes. The board
  // boots as usual and the failure hits the decoder when it asks for its output.
  b.pool_faults.fail_size = pattern::kWidth * pattern::kHeight * 4;
  DriverBoot d(b);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  auto* p = d.boot.Locate<BMP_DECODER_PROTOCOL>(gBmpDecoderProtocolGuid);
  ASSERT_NE(p, nullptr);
  PoolBytes picture(d.fw(), bmp);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  UINTN size = 0, h = 0, w = 0;
  // Null arguments are turned down before any output is written, so bitmap keeps its null. The
  // failed allocation further down is different: the decoder has started by then, and it leaves
  // the failure marker in bitmap.
  EXPECT_EQ(p->Decode(p, nullptr, bmp.size(), &bitmap, &size, &h, &w), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Decode(p, picture.data, bmp.size(), nullptr, &size, &h, &w), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Decode(p, picture.data, bmp.size(), &bitmap, &size, nullptr, &w), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bitmap, nullptr) << "refused arguments leave the output alone";
  EXPECT_EQ(p->Decode(p, picture.data, bmp.size(), &bitmap, &size, &h, &w), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bitmap), kFailedCallPointer);
  // The size outputs must not describe a picture that was never handed out.
  EXPECT_EQ(w, 0u);
  // A pointer that is not the decoder's own is refused and noted.
  BMP_DECODER_PROTOCOL stranger = *p;
  EXPECT_EQ(p->Decode(&stranger, picture.data, bmp.size(), &bitmap, &size, &h, &w), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(d.fw().violations().empty());
}

TEST(TgaDecoder, ReportsTransparencyOnlyForPicturesWithAlpha) {
  DriverBoot d(DecoderBoard());
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  struct Case {
    const char* file;
    UINT32 pixel_mode;
    UINT8 transparent;
  } cases[] = {{"pattern-alpha.tga", 1, 1}, {"pattern-opaque.tga", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    StillResult r = DecodeWith(d, 5, pattern::File(c.file));
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.pixel_mode, c.pixel_mode) << "reported over the caller's preset 3";
    EXPECT_EQ(r.transparent, c.transparent);
    const auto* px = reinterpret_cast<const uint8_t*>(r.bitmap);
    // Byte 3 of a pixel carries the alpha; without transparency it is 255. Steps of 3 rows and 5
    // columns sample the picture without visiting each pixel.
    for (uint32_t y = 0; y < pattern::kHeight; y += 3)
      for (uint32_t x = 0; x < pattern::kWidth; x += 5)
        EXPECT_EQ(px[(y * pattern::kWidth + x) * 4 + 3], c.transparent ? pattern::Alpha(x, y) : 255) << x << "," << y;
    d.bs()->FreePool(r.bitmap);
  }
}

// Blend writes its result into the background buffer and leaves the bitmap to the caller. The
// cases reuse one decoded bitmap, so a call that changed it would show up in the case after it.
TEST(TgaDecoder, BlendMixesThePictureOverTheBackgroundByItsAlpha) {
  DriverBoot d(DecoderBoard());
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  auto* tga = d.boot.Locate<TGA_DECODER_PROTOCOL>(gTgaDecoderProtocolGuid);
  ASSERT_NE(tga, nullptr);
  StillResult r = DecodeWith(d, 5, pattern::File("pattern-alpha.tga"));
  ASSERT_EQ(r.status, EFI_SUCCESS);

  // A background with every channel different, as read back from a screen.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> background(pattern::kWidth * pattern::kHeight);
  // For a 32 x 16 picture none of these values overflows a byte (31 * 7 = 217 and 15 * 13 = 195),
  // and they differ by row and column, so a shifted or swapped read gives a wrong result.
  for (uint32_t y = 0; y < pattern::kHeight; ++y)
    for (uint32_t x = 0; x < pattern::kWidth; ++x)
      background[y * pattern::kWidth + x] = {uint8_t(x * 7), uint8_t(y * 13), uint8_t(200 - x), 0x55};
  const auto original = background;

  // The background size must match the bitmap's: four bytes less is one pixel short and is
  // refused. Mode 7 is unknown. Mode 0 ignores the alpha and simply puts the picture over the
  // background.
  struct Case {
    UINT32 mode;
    UINTN background_size;
    EFI_STATUS status;
  } cases[] = {
      {r.pixel_mode, r.size, EFI_SUCCESS},
      {r.pixel_mode, r.size - 4, EFI_INVALID_PARAMETER},
      {7, r.size, EFI_UNSUPPORTED},
      {0, r.size, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case starts from the untouched background, because the one before may have overwritten
    // it.
    background = original;
    EXPECT_EQ(tga->Blend(tga, r.bitmap, r.size, background.data(), c.background_size, c.mode), c.status);
    for (uint32_t y = 0; y < pattern::kHeight; ++y) {
      for (uint32_t x = 0; x < pattern::kWidth; ++x) {
        const auto& out = background[y * pattern::kWidth + x];
        const auto& bg = original[y * pattern::kWidth + x];
        if (c.status != EFI_SUCCESS) {
          ASSERT_EQ(std::memcmp(&out, &bg, 4), 0) << "a refused blend leaves the background alone";
          continue;
        }
        const unsigned a = c.mode == 0 ? 255 : pattern::Alpha(x, y);
        const pattern::Rgb p = pattern::Pixel(x, y);
        // Rounds to the nearest value. A picture channel of 0 over a background of 100 at alpha
        // 128 gives 100 * 127 = 12700, and (12700 + 127) / 255 is 50; without the 127 it would be
        // 49.
        auto mix = [&](unsigned fg, unsigned back) { return (fg * a + back * (255 - a) + 127) / 255; };
        ASSERT_EQ(out.Blue, mix(p.b, bg.Blue)) << x << "," << y;
        ASSERT_EQ(out.Green, mix(p.g, bg.Green)) << x << "," << y;
        ASSERT_EQ(out.Red, mix(p.r, bg.Red)) << x << "," << y;
      }
    }
  }
  d.bs()->FreePool(r.bitmap);
}

// An animation is a record with a linked list of frames. It belongs to the decoder, so it goes
// back through Release and not through FreePool as a still bitmap does.
TEST(AnimationDecoder, GivesEveryFrameWithItsDelayAndTakesTheRecordBack) {
  DriverBoot d(DecoderBoard());
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  auto* p = d.boot.Locate<ANIMATION_DECODER_PROTOCOL>(gAnimationDecoderProtocolGuid);
  ASSERT_NE(p, nullptr);
  PoolBytes gif(d.fw(), pattern::File("pattern-animated.gif"));
  ANIMATION* a = nullptr;
  ASSERT_EQ(p->Decode(p, gif.data, gif.size, nullptr, &a), EFI_SUCCESS);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Width, pattern::kWidth);
  EXPECT_EQ(a->Height, pattern::kHeight);
  uint32_t count = 0;
  // The frames are linked through NextFrame and end with null. The assertion on count stops the
  // walk if the list is longer than expected or runs in a circle.
  for (const ANIMATION_FRAME* f = a->FirstFrame; f != nullptr; f = f->NextFrame, ++count) {
    ASSERT_LT(count, pattern::kFrames);
    SCOPED_TRACE(count);
    EXPECT_EQ(pattern::MaxColourError(f->Bitmap, count), 0);
    EXPECT_EQ(f->DecoderPrivate1, pattern::kDelaysMs[count]) << "the frame's delay in milliseconds";
  }
  EXPECT_EQ(count, pattern::kFrames);
  LogoModules* m = LogoModulesOf(d.fw());
  ASSERT_NE(m, nullptr);
  // The live count goes up with a successful Decode and down with Release. Other tests use it to
  // show that no record was left behind.
  EXPECT_EQ(m->decoders().live_animations(), 1u);
  EXPECT_EQ(p->Release(p, a), EFI_SUCCESS);
  EXPECT_EQ(m->decoders().live_animations(), 0u);
  // The pointer is stale by now. The decoder must notice this from its own list of live records,
  // refuse, and note a violation instead of releasing again.
  EXPECT_EQ(p->Release(p, a), EFI_INVALID_PARAMETER) << "a second release is refused";
  EXPECT_FALSE(d.fw().violations().empty());

  PoolBytes still(d.fw(), pattern::File("pattern-still.gif"));
  ASSERT_EQ(p->Decode(p, still.data, still.size, nullptr, &a), EFI_SUCCESS);
  ASSERT_NE(a->FirstFrame, nullptr);
  // This null is what tells a caller that the picture is still and needs no timed steps.
  EXPECT_EQ(a->FirstFrame->NextFrame, nullptr) << "a one-frame picture has no further frame";
  EXPECT_EQ(p->Release(p, a), EFI_SUCCESS);
  PoolBytes png(d.fw(), pattern::File("pattern.png"));
  EXPECT_EQ(p->Decode(p, png.data, png.size, nullptr, &a), EFI_UNSUPPORTED);
}

namespace {

// The playback state as the boot-logo code builds it.
ANIMATION_STATE StateFor(ANIMATION* a, UINTN screen_w, UINTN screen_h, UINTN x, UINTN y) {
  ANIMATION_STATE s;
  std::memset(&s, 0xA5, sizeof s);  // the decoder's own fields are left as found
  s.FrameIndex = 0;
  s.Animation = a;
  s.FrameElapsed = 0;
  s.ScreenWidth = screen_w;
  s.ScreenHeight = screen_h;
  s.DestinationX = x;
  s.DestinationY = y;
  // StepAnimation moves just while this is set and answers EFI_NOT_STARTED otherwise. The decoder
  // clears it when the animation has ended, so each playback needs a new state.
  s.Playing = 1;
  s.StepCount = 0;
  s.Finished = 0;
  return s;
}

// Frame `frame` of the pattern sits at (x, y) of the pixels read through `at`.
template <typename At>
int MaxErrorAt(At at, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t frame) {
  // Returns the largest difference in any colour channel, 0 for an exact match. An area without
  // pixels also gives 0, so callers check separately that something was drawn.
  int worst = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Screen coordinates are offset by (x0, y0), while the pattern is read from its own corner.
      // An animation clipped on the right or at the bottom is thus compared by its visible part.
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL px = at(x0 + x, y0 + y);
      const pattern::Rgb want = pattern::Pixel(x, y, frame);
      worst = std::max({worst, std::abs(px.Blue - want.b), std::abs(px.Green - want.g), std::abs(px.Red - want.r)});
    }
  return worst;
}

}  // namespace

TEST(AnimationDecoder, PlaysOnceOnSimulatedTimeOntoAGraphicsOutputOrItsCanvas) {
  for (bool with_gop : {false, true}) {
    SCOPED_TRACE(with_gop ? "graphics output" : "canvas");
    Board b = DecoderBoard();
    // One output with a single 64 x 32 mode, large enough for the 32 x 16 picture at (20, 10),
    // which ends at column 51 and row 25.
    b.display.outputs.push_back({{{64, 32}}, 0});
    DriverBoot d(b);
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    auto* p = d.boot.Locate<ANIMATION_DECODER_PROTOCOL>(gAnimationDecoderProtocolGuid);
    ASSERT_NE(p, nullptr);
    // A null graphics output is a valid choice: the decoder then draws on its own canvas. The
    // timing must be the same in both runs.
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = with_gop ? d.boot.display().output(0).gop() : nullptr;
    if (with_gop) ASSERT_NE(gop, nullptr);
    PictureDecoders& decoders = LogoModulesOf(d.fw())->decoders();
    // Reads whichever surface this run draws on, so the checks below need not tell the two apart.
    auto at = [&](uint32_t x, uint32_t y) {
      return with_gop ? d.boot.display().output(0).Pixel(x, y) : decoders.canvas().At(x, y);
    };

    PoolBytes gif(d.fw(), pattern::File("pattern-animated.gif"));
    ANIMATION* a = nullptr;
    ASSERT_EQ(p->Decode(p, gif.data, gif.size, nullptr, &a), EFI_SUCCESS);
    ANIMATION_STATE s = StateFor(a, 64, 32, 20, 10);

    // Poll as the boot-logo code does: a step, then 1000 microseconds.
    const uint64_t start = d.fw().machine().now_ps();
    std::vector<std::pair<uint64_t, uint64_t>> shown;  // (frame, milliseconds since the start)
    EFI_STATUS status = EFI_SUCCESS;
    int steps = 0;
    // The animation needs about 600 steps of 1 ms; the limit of 2000 ends the test if it never
    // finishes.
    for (; steps < 2000; ++steps) {
      const size_t draws = decoders.draws().size();
      status = p->StepAnimation(p, &s, gop, 0);
      if (EFI_ERROR(status)) break;
      // Most steps just find that the current frame is still due. A new entry in draws() marks a
      // step that put a frame on the screen, and its pixels are checked now, before the next frame
      // replaces them.
      if (decoders.draws().size() != draws) {
        const FrameDraw& last = decoders.draws().back();
        shown.push_back({last.frame, (last.time_ps - start) / 1000000000ULL});
        EXPECT_EQ(last.on_graphics_output, with_gop);
        EXPECT_EQ(MaxErrorAt(at, 20, 10, pattern::kWidth, pattern::kHeight, last.frame), 0);
      }
      // Simulated time moves on between the steps here, so the frames change by the clock and not
      // by the number of calls.
      d.fw().machine().AdvanceUs(1000);
    }
    EXPECT_EQ(status, EFI_END_OF_FILE) << "the animation ends once its last delay has run out";
    ASSERT_EQ(shown.size(), pattern::kFrames);
    // Running sum of the delays 100, 200 and 300 ms: frames are due at 0, 100 and 300 ms and the
    // end at 600. The tolerance allows for the 1 ms raster of the polling.
    uint64_t due = 0;
    for (uint32_t f = 0; f < pattern::kFrames; ++f) {
      EXPECT_EQ(shown[f].first, f);
      EXPECT_NEAR(double(shown[f].second), double(due), 2.0) << "frame " << f << " shows when the one before is over";
      due += pattern::kDelaysMs[f];
    }
    EXPECT_NEAR(double(steps), double(due), 3.0) << "one step a millisecond until the end";
    EXPECT_EQ(p->StepAnimation(p, &s, gop, 0), EFI_END_OF_FILE) << "and it stays over";
    // Nothing was drawn outside the picture's place.
    EXPECT_EQ(at(19, 10).Red + at(19, 10).Green + at(19, 10).Blue, 0);
    EXPECT_EQ(at(20 + pattern::kWidth, 10 + pattern::kHeight).Red, 0);
    EXPECT_EQ(p->Release(p, a), EFI_SUCCESS);
  }
}

namespace {

// A booted board with every decoder, its animation decoder and what it drew.
class AnimationPlayback : public ::testing::Test {
 protected:
  // A failed assertion here keeps googletest from running the test body, so the tests can use p
  // without checking it again.
  void SetUp() override {
    ASSERT_EQ(d.Start(), EFI_SUCCESS);
    p = d.boot.Locate<ANIMATION_DECODER_PROTOCOL>(gAnimationDecoderProtocolGuid);
    ASSERT_NE(p, nullptr);
  }
  PictureDecoders& decoders() { return LogoModulesOf(d.fw())->decoders(); }
  // Decodes a pool copy of `file` (which must succeed).
  ANIMATION* Decode(const std::vector<uint8_t>& file) {
    // The copy of the file is released on return while the animation lives on, so the record may
    // not refer to the file's bytes. The caller gives it back with Release.
    PoolBytes gif(d.fw(), file);
    ANIMATION* a = nullptr;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(p->Decode(p, gif.data, gif.size, nullptr, &a), EFI_SUCCESS);
    return a;
  }
  DriverBoot d{DecoderBoard()};
  ANIMATION_DECODER_PROTOCOL* p = nullptr;
};

}  // namespace

TEST_F(AnimationPlayback, DrawFrameDrawsTheFirstFrameClippedToTheScreen) {
  ANIMATION* a = Decode(pattern::File("pattern-animated.gif"));
  ASSERT_NE(a, nullptr);
  // The state says the screen is 48 x 24. At (40, 20) there is room for 48 - 40 = 8 columns and 24
  // - 20 = 4 rows. At (48, 24) and (100, 0) nothing is visible: the call still succeeds but
  // records no draw, so it must not compute a negative width.
  struct Case {
    UINTN x, y;
    uint64_t drawn_w, drawn_h;
    size_t draws;
  } cases[] = {{0, 0, 32, 16, 1}, {40, 20, 8, 4, 1}, {48, 24, 0, 0, 0}, {100, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const size_t before = decoders().draws().size();
    ANIMATION_STATE s = StateFor(a, 48, 24, c.x, c.y);
    EXPECT_EQ(p->DrawFrame(p, &s, nullptr), EFI_SUCCESS);
    ASSERT_EQ(decoders().draws().size() - before, c.draws);
    // Without a new draw, back() would return the entry of an earlier case, so the size checks are
    // left out.
    if (c.draws == 0) continue;
    EXPECT_EQ(decoders().draws().back().width, c.drawn_w);
    EXPECT_EQ(decoders().draws().back().height, c.drawn_h);
    EXPECT_EQ(MaxErrorAt([&](uint32_t x, uint32_t y) { return decoders().canvas().At(x, y); }, uint32_t(c.x),
                         uint32_t(c.y), uint32_t(c.drawn_w), uint32_t(c.drawn_h), 0),
              0);
  }
  ANIMATION_STATE bad = StateFor(nullptr, 48, 24, 0, 0);
  EXPECT_EQ(p->DrawFrame(p, &bad, nullptr), EFI_INVALID_PARAMETER) << "a state without a live animation";
  EXPECT_EQ(p->DrawFrame(p, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Release(p, a), EFI_SUCCESS);
}

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Low byte first, as BMP, TGA and GIF store their numbers. Bits above the lowest 16 are dropped,
  // which Put32 relies on. The vector must already reach to at + 1, since nothing is grown here.
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // 16384 is 0x4000 and is stored as 00 40 00 00: the low half comes first, then the high half two
  // bytes on.
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

// A 4 KiB BMP whose header claims w x h pixels of 24 bits.
std::vector<uint8_t> ClaimingBmp(uint32_t w, uint32_t h) {
  // All fields are valid except that 4096 bytes cannot hold the pixels claimed. The header has to
  // be well formed so that the size is what gets the file refused, not a broken field.
  std::vector<uint8_t> b(4096, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, uint32_t(b.size()));
  Put32(b, 10, 54);  // pixels follow the headers
  Put32(b, 14, 40);  // BITMAPINFOHEADER
  Put32(b, 18, w);
  Put32(b, 22, h);
  // One colour plane, then 24 bits per pixel.
  Put16(b, 26, 1);
  Put16(b, 28, 24);
  return b;
}

// A 4 KiB TGA (uncompressed true colour) claiming w x h.
std::vector<uint8_t> ClaimingTga(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b(4096, 0);
  // Type 2 is uncompressed true colour. Width and height are 16-bit fields at bytes 12 and 14,
  // followed by the depth at byte 16.
  b[2] = 2;
  Put16(b, 12, w);
  Put16(b, 14, h);
  b[16] = 24;
  return b;
}

// A GIF with a w x h screen and `frames` frames of fw x fh, each with an
// empty image data stream.
std::vector<uint8_t> ClaimingGif(uint32_t w, uint32_t h, uint32_t frames, uint32_t fw, uint32_t fh) {
  // Six bytes of signature and the seven of the screen descriptor. The 0x80 says that a global
  // colour table follows, and its size bits of 0 mean two entries, which are the six bytes
  // inserted below.
  std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0x80, 0, 0};
  Put16(b, 6, w);
  Put16(b, 8, h);
  b.insert(b.end(), {0, 0, 0, 255, 255, 255});  // two-colour global table
  for (uint32_t f = 0; f < frames; ++f) {
    const size_t at = b.size();
    // An image descriptor with its width at byte 5 and height at byte 7, filled in below, then the
    // LZW code size 2 and a 0 that ends the data at once. A frame costs 12 bytes however large it
    // claims to be.
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0});
    Put16(b, at + 5, fw);
    Put16(b, at + 7, fh);
  }
  b.push_back(0x3B);
  // Padding after the 0x3B trailer. Five frames need 13 + 6 + 5 * 12 + 1 = 80 bytes, so the resize
  // cuts nothing off.
  b.resize(4096, 0);
  return b;
}

}  // namespace

// A picture is read only where firmware memory holds it: a pool block or
// pages someone handed out (here as the logo provider and a volume do), or
// the flash window. Anything else is refused as no picture, with the
// reason, and never read as a host pointer.
TEST(PictureDecoders, ReadPicturesOnlyFromMemoryTheFirmwareHandedOut) {
  DriverBoot d(DecoderBoard());
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  const auto bmp = pattern::File("pattern.bmp");
  PoolBytes pool(d.fw(), bmp);
  // Sixteen bytes ahead of the picture make its address one inside a block. The decoder has to
  // accept a range that lies within a block, not just the address the allocation returned.
  std::vector<uint8_t> padded(16, 0);
  padded.insert(padded.end(), bmp.begin(), bmp.end());
  PoolBytes inside(d.fw(), padded);
  EFI_PHYSICAL_ADDRESS pages = 0;
  // The picture has to fit this single 4 KiB page, since the copy below does not check it. A
  // larger pattern needs a larger page count here and in the FreePages at the end.
  ASSERT_EQ(d.bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  std::memcpy(reinterpret_cast<void*>(pages), bmp.data(), bmp.size());
  // The refused cases differ from the good ones by little: the pool case asks for one byte more
  // than its block holds, and the host case points at the same picture bytes in the test's own
  // vector. Address and length must both be checked before the first byte is read.
  struct Case {
    const char* name;
    const void* image;
    UINTN size;
    EFI_STATUS expected;
  } cases[] = {
      {"a pool block", pool.data, pool.size, EFI_SUCCESS},
      {"inside a pool block", static_cast<uint8_t*>(inside.data) + 16, bmp.size(), EFI_SUCCESS},
      {"pages", reinterpret_cast<void*>(pages), bmp.size(), EFI_SUCCESS},
      {"past the end of its pool block", pool.data, pool.size + 1, EFI_UNSUPPORTED},
      {"the host's own memory", bmp.data(), bmp.size(), EFI_UNSUPPORTED},
      {"an address nothing backs", reinterpret_cast<void*>(uintptr_t(0xFE000000)), 0x1000, EFI_UNSUPPORTED},
  };
  PictureDecoders& decoders = LogoModulesOf(d.fw())->decoders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // DecodeAt and not DecodeWith, which would copy the picture into pool and so hide where it
    // came from.
    StillResult r = DecodeAt(d, 0, c.image, c.size);
    EXPECT_EQ(r.status, c.expected);
    // The entry of the decode just made; `why` is empty on success and gives the reason for a
    // refusal.
    const DecoderCall& call = decoders.calls().back();
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(r.width, pattern::kWidth);
      EXPECT_TRUE(call.why.empty());
      d.bs()->FreePool(r.bitmap);
    } else {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r.bitmap), kFailedCallPointer) << "nothing handed out";
      EXPECT_NE(call.why.find("no buffer the firmware handed out"), std::string::npos) << call.why;
    }
  }
  auto* gif = d.boot.Locate<ANIMATION_DECODER_PROTOCOL>(gAnimationDecoderProtocolGuid);
  ASSERT_NE(gif, nullptr);
  ANIMATION* a = nullptr;
  // The animation decoder reads its picture through a different call and must apply the same rule.
  EXPECT_EQ(gif->Decode(gif, reinterpret_cast<void*>(uintptr_t(0xFE000000)), 0x1000, nullptr, &a), EFI_UNSUPPORTED);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a), kFailedCallPointer);
  EXPECT_NE(decoders.calls().back().why.find("no buffer the firmware handed out"), std::string::npos);
  EXPECT_NE(d.boot.trace().Format().find("no buffer the firmware handed out"), std::string::npos)
      << "the trace notes the refusal";
  d.bs()->FreePages(pages, 1);
}

// A small file whose header claims a huge picture is refused from its header,
// before anything is allocated for the pixels (64 Mi pixels at most, all
// frames of an animation together).
TEST(PictureDecoders, HeadersClaimingMoreThanTheCapAreRefused) {
  // 64 Mi is 67,108,864 pixels. 16384 x 16384 is four times that, and 8192 x 8193 is one row of
  // 8192 pixels too many. The five GIF frames are 1 x 1 each but count at the size of the screen:
  // 5 x 4096 x 4096 is 80 Mi, where four would be exactly 64 Mi.
  struct Case {
    const char* name;
    uint32_t format;
    std::vector<uint8_t> file;
  } cases[] = {
      {"BMP of 16384 x 16384", 0, ClaimingBmp(16384, 16384)},
      {"BMP one row past 64 Mi pixels", 0, ClaimingBmp(8192, 8193)},
      {"TGA of 16384 x 16384", 5, ClaimingTga(16384, 16384)},
      {"GIF screen of 16384 x 16384", 3, ClaimingGif(16384, 16384, 1, 1, 1)},
      {"GIF frame of 16384 x 16384 on a small screen", 3, ClaimingGif(16, 16, 1, 16384, 16384)},
      {"GIF of five 4096 x 4096 frames", 3, ClaimingGif(4096, 4096, 5, 1, 1)},
  };
  DriverBoot d(DecoderBoard());
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  PictureDecoders& decoders = LogoModulesOf(d.fw())->decoders();
  auto* gif = d.boot.Locate<ANIMATION_DECODER_PROTOCOL>(gAnimationDecoderProtocolGuid);
  ASSERT_NE(gif, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the file is copied into pool, for the comparison at the end of the loop.
    const uint64_t peak = d.fw().pool().peak_bytes();
    PoolBytes file(d.fw(), c.file);
    if (c.format == 3) {
      ANIMATION* a = nullptr;
      EXPECT_EQ(gif->Decode(gif, file.data, file.size, nullptr, &a), EFI_UNSUPPORTED);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a), kFailedCallPointer);
    } else {
      StillResult r = DecodeAt(d, c.format, file.data, file.size);
      EXPECT_EQ(r.status, EFI_UNSUPPORTED);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r.bitmap), kFailedCallPointer);
    }
    EXPECT_NE(decoders.calls().back().why.find("larger than the decoder takes"), std::string::npos)
        << decoders.calls().back().why;
    // A buffer allocated for the pixels and freed again would show in the peak even though nothing
    // is live any more. The peak may be at most the earlier one or what is held now, which
    // includes the copy of the file.
    EXPECT_LE(d.fw().pool().peak_bytes(), std::max<uint64_t>(peak, d.fw().pool().bytes_live()));
  }
  EXPECT_EQ(decoders.live_animations(), 0u);
}

// A decoder made to misreport hands out a block one pixel short of the
// picture, so reading the whole picture overruns it.
TEST(PictureDecoders, AShortBitmapIsReallyAllocatedShort) {
  Board b = DecoderBoard();
  b.decoders[0].short_bitmap = true;
  DriverBoot d(b);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  StillResult r = DecodeWith(d, 0, pattern::File("pattern.bmp"));
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // 32 x 16 x 4 = 2048 bytes for the whole picture, while the decoder reports 2044. A caller can
  // notice this by comparing BitmapSize with width and height.
  const UINTN whole = r.width * r.height * 4;
  EXPECT_EQ(r.size, whole - 4);
  EXPECT_TRUE(d.fw().pool().Holds(r.bitmap, r.size));
  EXPECT_FALSE(d.fw().pool().Holds(r.bitmap, whole)) << "the block ends where BitmapSize says";
  d.bs()->FreePool(r.bitmap);
}

namespace {

// pattern-animated.gif with a NETSCAPE2.0 loop extension ahead of its frames.
std::vector<uint8_t> LoopingGif(uint16_t loops) {
  std::vector<uint8_t> gif = pattern::File("pattern-animated.gif");
  // Signature and screen descriptor take 13 bytes. The extension has to go behind the global
  // colour table, if there is one, or it would be read as colours.
  size_t at = 13;
  // The low three bits n of byte 10 give a table of 2^(n+1) entries of three bytes: n = 7 makes 3
  // << 8 = 768 bytes.
  if (gif[10] & 0x80) at += size_t(3) << ((gif[10] & 7) + 1);
  // An application extension: 21 FF, a block of 11 bytes with the name, a block of 3 bytes holding
  // 1 and the loop count with its low byte first, and a closing 0.
  const uint8_t ext[] = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                         3,    1,    uint8_t(loops), uint8_t(loops >> 8), 0};
  gif.insert(gif.begin() + ptrdiff_t(at), std::begin(ext), std::end(ext));
  return gif;
}

}  // namespace

TEST_F(AnimationPlayback, PlaysAsOftenAsTheLoopCountSaysWithACap) {
  // The loop count says how often the animation is repeated after the first time, so count 2 gives
  // three plays. A count of 0 means endless, and both it and 1000 stop after 8 plays; without that
  // cap a boot would wait on the logo for as long as the file says.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t plays;
  } cases[] = {
      {"no loop extension: once", pattern::File("pattern-animated.gif"), 1},
      {"loop count 1: once more", LoopingGif(1), 2},
      {"loop count 2", LoopingGif(2), 3},
      {"loop count 0: endless, held to the cap", LoopingGif(0), 8},
      {"loop count 1000: held to the cap", LoopingGif(1000), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ANIMATION* a = Decode(c.file);
    ASSERT_NE(a, nullptr);
    ANIMATION_STATE s = StateFor(a, 64, 32, 0, 0);
    const size_t before = decoders().draws().size();
    EFI_STATUS status = EFI_SUCCESS;
    // Eight plays of 600 ms take about 4800 steps, so 20000 is never reached unless the animation
    // fails to end.
    for (int steps = 0; steps < 20000 && !EFI_ERROR(status); ++steps) {
      status = p->StepAnimation(p, &s, nullptr, 0);
      d.fw().machine().AdvanceUs(1000);
    }
    EXPECT_EQ(status, EFI_END_OF_FILE);
    EXPECT_EQ(s.Playing, 0u) << "an animation that ended no longer plays";
    std::vector<uint64_t> frames;
    for (size_t i = before; i < decoders().draws().size(); ++i) frames.push_back(decoders().draws()[i].frame);
    std::vector<uint64_t> want;
    // Every play must show all frames in order from 0, so a repeat may neither skip the first
    // frame nor show the last one twice.
    for (uint32_t play = 0; play < c.plays; ++play)
      for (uint32_t f = 0; f < pattern::kFrames; ++f) want.push_back(f);
    EXPECT_EQ(frames, want);
    EXPECT_EQ(p->Release(p, a), EFI_SUCCESS);
  }
}

TEST_F(AnimationPlayback, AStoppedStateDoesNotMove) {
  ANIMATION* a = Decode(pattern::File("pattern-animated.gif"));
  ASSERT_NE(a, nullptr);
  ANIMATION_STATE s = StateFor(a, 64, 32, 0, 0);
  // Cleared by hand, as a caller would to pause. The state is otherwise ready to start, so the
  // refusal can come from this field alone.
  s.Playing = 0;
  EXPECT_EQ(p->StepAnimation(p, &s, nullptr, 0), EFI_NOT_STARTED) << "not playing before the first step";
  EXPECT_TRUE(decoders().draws().empty());
  s.Playing = 1;
  ASSERT_EQ(p->StepAnimation(p, &s, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(decoders().draws().size(), 1u);
  // Time passes between the two steps, so frame 1 is due by now and an unchecked step would have
  // drawn it.
  d.fw().machine().AdvanceUs(150000);  // the first frame's 100 ms are over
  s.Playing = 0;
  EXPECT_EQ(p->StepAnimation(p, &s, nullptr, 0), EFI_NOT_STARTED) << "stopped half way";
  EXPECT_EQ(decoders().draws().size(), 1u) << "nothing moved while stopped";
  EXPECT_EQ(s.FrameIndex, 0u);
  s.Playing = 1;
  // No more time passes before this step. Frame 1 appears at once because the refused step used up
  // none of the waiting time, which shows that a pause does not restart the delay of the current
  // frame.
  EXPECT_EQ(p->StepAnimation(p, &s, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(decoders().draws().size(), 2u);
  EXPECT_EQ(decoders().draws().back().frame, 1u) << "playing again moves on";
  EXPECT_EQ(p->Release(p, a), EFI_SUCCESS);
}
