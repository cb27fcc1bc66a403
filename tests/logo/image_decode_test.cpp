// DecodeLogoImage, the boot logo's decoding dispatch, reached through the
// diagnostics protocol: real pictures through the simulated decoder
// modules, and stand-in decoders for answers a good decoder never gives.
#include <cstring>

#include "../driver/DriverBoot.h"
#include "Pattern.h"
#include "core/Diagnostics.h"
#include "platform/Decoders.h"
#include "sim/modules/LogoModules.h"

using namespace sim;
using testing_support::DiagBoot;

namespace {

// Formats 0, 1, 3, 4, 5 and 6 each get a simulated decoder. Number 2 is skipped because the
// dispatch refuses it before it looks for any protocol.
Board AllDecoders() {
  Board b;
  for (uint32_t f : {0u, 1u, 3u, 4u, 5u, 6u}) b.decoders[f].present = true;
  return b;
}

// LocateProtocol calls the driver made for one of the decoder GUIDs.
size_t DecoderLookups(DiagBoot& d) {
  // The trace is cumulative, so the count also holds lookups made before the call under test.
  // Callers take it once before and once after and compare the two.
  size_t n = 0;
  for (const EFI_GUID* g : {&gBmpDecoderProtocolGuid, &gJpegDecoderProtocolGuid, &gAnimationDecoderProtocolGuid,
                            &gFormat4DecoderProtocolGuid, &gTgaDecoderProtocolGuid, &gFormat6DecoderProtocolGuid}) {
    // A LocateProtocol entry counts when its detail text contains the formatted GUID, so this
    // depends on the trace writing GUIDs just as FormatGuid does.
    for (const TraceEntry* e : d.boot.trace().Find(TraceKind::Call, "LocateProtocol"))
      if (e->detail.find(FormatGuid(*g)) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

TEST(DecodeLogoImage, EveryFormatThroughItsDecoder) {
  struct Case {
    uint32_t format;
    const char* file;
    // Largest colour error accepted in the decoded picture. JPEG is lossy and is allowed 24; the
    // other formats must match the pattern exactly.
    int tolerance;
  } cases[] = {
      {0, "pattern.bmp", 0},       {1, "pattern.jpg", 24}, {3, "pattern-animated.gif", 0},
      {4, "pattern.png", 0},       {5, "pattern-alpha.tga", 0}, {6, "pattern.webp", 0},
  };
  // One boot serves all six cases, so the animation and violation checks after the loop cover
  // every decode made here.
  DiagBoot d(AllDecoders());
  ASSERT_NE(d.diag, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing_support::PoolBytes file(d.fw(), pattern::File(c.file));
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
    UINTN w = 0, h = 0;
    ASSERT_EQ(d.diag->DecodeLogoImage(file.data, file.size, c.format, &bitmap, &w, &h), EFI_SUCCESS);
    EXPECT_EQ(w, pattern::kWidth);
    EXPECT_EQ(h, pattern::kHeight);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_LE(pattern::MaxColourError(bitmap), c.tolerance);
    if (c.format == 5) {
      // Returned as decoded: no blending, the alpha still in the reserved byte.
      const auto* px = reinterpret_cast<const uint8_t*>(bitmap);
      // Pixels are four bytes, blue, green, red, reserved, stored row by row. Pixel (1, 9)
      // therefore starts at byte (9 * width + 1) * 4, and its alpha is 3 bytes further on.
      EXPECT_EQ(px[(9 * pattern::kWidth + 1) * 4 + 3], pattern::Alpha(1, 9));
    }
    // The caller frees the result with FreePool, so it has to be a pool block of its own, also for
    // the animation, whose frames belong to the decoder.
    EXPECT_TRUE(d.fw().pool().Owns(bitmap));
    EXPECT_EQ(d.bs()->FreePool(bitmap), EFI_SUCCESS);
  }
  EXPECT_EQ(LogoModulesOf(d.fw())->decoders().live_animations(), 0u) << "the animation went back to its decoder";
  EXPECT_TRUE(d.fw().violations().empty());
}

TEST(DecodeLogoImage, CodesWithoutADecoderAreRefusedWithoutALookup) {
  DiagBoot d(AllDecoders());
  ASSERT_NE(d.diag, nullptr);
  const auto bmp = pattern::File("pattern.bmp");
  // Taken after the boot, so that lookups the driver made while starting do not count against the
  // refused codes.
  const size_t before = DecoderLookups(d);
  // 2 is the gap inside the range and 7 the first code past its end. The two large values would be
  // negative in a signed 32-bit comparison and so slip under a check of the upper bound alone.
  for (UINT32 format : {2u, 7u, 8u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(format);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
    // Non-zero starting values make a stray write of zero visible; with w = 0 the check below
    // could not tell it from no write.
    UINTN w = 5, h = 6;
    EXPECT_EQ(d.diag->DecodeLogoImage(bmp.data(), bmp.size(), format, &bitmap, &w, &h), EFI_UNSUPPORTED);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(w, 5u);
  }
  EXPECT_EQ(DecoderLookups(d), before) << "no decoder protocol was located";
}

TEST(DecodeLogoImage, MissingAndFailingDecodersGiveTheirStatus) {
  struct Case {
    const char* name;
    uint32_t format;
    const char* file;
    bool present;
    // Status the decoder is told to fail with. Left empty, the decoder answers for itself, as in
    // the last two cases, where it gets a picture of another format and refuses it.
    std::optional<EFI_STATUS> fail;
    EFI_STATUS expected;
  } cases[] = {
      {"no BMP decoder", 0, "pattern.bmp", false, {}, EFI_NOT_FOUND},
      {"no animation decoder", 3, "pattern-animated.gif", false, {}, EFI_NOT_FOUND},
      {"JPEG decoder fails", 1, "pattern.jpg", true, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"animation decoder fails", 3, "pattern-animated.gif", true, EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED},
      {"TGA decoder fails", 5, "pattern-alpha.tga", true, EFI_ABORTED, EFI_ABORTED},
      {"format 6 given a PNG", 6, "pattern.png", true, {}, EFI_UNSUPPORTED},
      {"format 4 given a GIF", 4, "pattern-still.gif", true, {}, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    // Only the decoder of the case's own format is configured, so the status that comes back
    // cannot be owed to another one set up here.
    b.decoders[c.format].present = c.present;
    b.decoders[c.format].fail = c.fail;
    DiagBoot d(b);
    ASSERT_NE(d.diag, nullptr);
    testing_support::PoolBytes file(d.fw(), pattern::File(c.file));
    // Counted once the input file is in place, so whatever that holds in the pool is on both sides
    // of the comparison.
    const size_t live = d.fw().pool().Live().size();
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
    UINTN w = 0, h = 0;
    EXPECT_EQ(d.diag->DecodeLogoImage(file.data, file.size, c.format, &bitmap, &w, &h), c.expected);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(d.fw().pool().Live().size(), live) << "nothing was left allocated";
  }
}

// A bitmap one pixel short of the size its decoder claims would be read
// past its end by every user: it is freed and refused, whatever the format.
TEST(DecodeLogoImage, ABitmapShorterThanItsPicturesIsFreedAndRefused) {
  // Format 3 is not listed: an animation decoder hands out a record with a width and height but no
  // bitmap size, so there is no claimed size to compare.
  const std::pair<uint32_t, const char*> files[] = {
      {0, "pattern.bmp"}, {1, "pattern.jpg"}, {4, "pattern.png"}, {5, "pattern-alpha.tga"}, {6, "pattern.webp"}};
  Board b = AllDecoders();
  for (const auto& [format, name] : files) b.decoders[format].short_bitmap = true;
  DiagBoot d(b);
  ASSERT_NE(d.diag, nullptr);
  for (const auto& [format, name] : files) {
    SCOPED_TRACE(name);
    const auto file = pattern::File(name);
    // The decoder succeeds and really allocates its short bitmap, so an unchanged count after the
    // refusal means the dispatch freed it.
    const size_t live = d.fw().pool().Live().size();
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
    UINTN w = 0, h = 0;
    EXPECT_EQ(d.diag->DecodeLogoImage(file.data(), file.size(), format, &bitmap, &w, &h), EFI_UNSUPPORTED);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(d.fw().pool().Live().size(), live) << "the decoder's bitmap was freed";
  }
}

TEST(DecodeLogoImage, TheFirstFrameCopyFailsCleanlyWhenThePoolIsExhausted) {
  Board b;
  b.decoders[3].present = true;
  // Four bytes for each pixel of the picture is the size of the still that is copied out of the
  // first frame. The failure thus falls after the decoder has handed out its animation and before
  // the dispatch has a result, the path where a release is easily forgotten.
  b.pool_faults.fail_size = pattern::kWidth * pattern::kHeight * 4;
  DiagBoot d(b);
  ASSERT_NE(d.diag, nullptr);
  testing_support::PoolBytes gif(d.fw(), pattern::File("pattern-animated.gif"));
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  UINTN w = 0, h = 0;
  EXPECT_EQ(d.diag->DecodeLogoImage(gif.data, gif.size, 3, &bitmap, &w, &h), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bitmap, nullptr) << "nothing is returned in Bitmap";
  EXPECT_EQ(LogoModulesOf(d.fw())->decoders().live_animations(), 0u) << "the animation was released all the same";
}

TEST(DecodeLogoImage, NullOutputsAreRefused) {
  DiagBoot d(AllDecoders());
  ASSERT_NE(d.diag, nullptr);
  const auto bmp = pattern::File("pattern.bmp");
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  UINTN w = 0, h = 0;
  // Each of the three calls has one null output and valid others, so a check dropped for a single
  // pointer shows up. The last one asks for format 3, which takes the animation route instead of
  // the bitmap one.
  EXPECT_EQ(d.diag->DecodeLogoImage(bmp.data(), bmp.size(), 0, nullptr, &w, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.diag->DecodeLogoImage(bmp.data(), bmp.size(), 0, &bitmap, nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.diag->DecodeLogoImage(bmp.data(), bmp.size(), 3, &bitmap, &w, nullptr), EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- stand-ins
namespace {

// A BMP decoder that answers with fixed dimensions in its sixth and seventh
// arguments, to show which one the dispatch takes as the width.
struct FixedSizeBmpDecoder {
  BMP_DECODER_PROTOCOL iface{};
  static FixedSizeBmpDecoder* current;
  FixedSizeBmpDecoder() {
    iface.Decode = Decode;
    current = this;
  }
  ~FixedSizeBmpDecoder() { current = nullptr; }
  // The input is ignored. The bitmap comes from the firmware's pool because ownership passes
  // through the dispatch to the test, which frees it with FreePool. The reported size is the full
  // 3 * 2 * 4 = 24 bytes. Width and height differ, so swapping them shows, while their product,
  // and with it any size check, stays the same.
  static EFI_STATUS EFIAPI Decode(BMP_DECODER_PROTOCOL*, const VOID*, UINTN, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** bitmap,
                                  UINTN* size, UINTN* sixth, UINTN* seventh) {
    void* p = nullptr;
    if (Firmware::current()->pool().Allocate(EfiBootServicesData, 3 * 2 * 4, &p) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    *bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(p);
    *size = 3 * 2 * 4;
    *sixth = 2;
    *seventh = 3;
    return EFI_SUCCESS;
  }
};
FixedSizeBmpDecoder* FixedSizeBmpDecoder::current = nullptr;

// An animation decoder that hands out a record built by the test.
struct ScriptedAnimationDecoder {
  // The record, the frame and the pixels all live inside this object and not in the pool. The
  // dispatch may read them and give the record back, but must not free them.
  ANIMATION_DECODER_PROTOCOL iface{};
  ANIMATION record{};
  ANIMATION_FRAME frame{};
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels;
  // When false, Decode reports success and yet gives a null record, an answer the dispatch has to
  // survive.
  bool hand_out_record = true;
  int decodes = 0, releases = 0;
  ANIMATION* released = nullptr;

  // The protocol functions are static and have no context argument, so they reach the test's
  // object through this pointer. Only one such decoder can be in use at a time.
  static ScriptedAnimationDecoder* current;
  ScriptedAnimationDecoder() {
    iface.Decode = Decode;
    iface.Release = Release;
    current = this;
  }
  ~ScriptedAnimationDecoder() { current = nullptr; }
  static EFI_STATUS EFIAPI Decode(ANIMATION_DECODER_PROTOCOL*, const VOID*, UINTN, VOID*, ANIMATION** out) {
    current->decodes++;
    *out = current->hand_out_record ? &current->record : nullptr;
    return EFI_SUCCESS;
  }
  // Nothing is freed here. The call is counted and its pointer kept, so the test can check that
  // exactly the record handed out came back, and how often.
  static EFI_STATUS EFIAPI Release(ANIMATION_DECODER_PROTOCOL*, ANIMATION* a) {
    current->releases++;
    current->released = a;
    return EFI_SUCCESS;
  }
};
ScriptedAnimationDecoder* ScriptedAnimationDecoder::current = nullptr;

}  // namespace

TEST(DecodeLogoImage, WidthComesFromTheSeventhArgument) {
  // Declared before the boot so that it is destroyed after it: the firmware's handle database
  // holds a pointer to its interface.
  FixedSizeBmpDecoder decoder;
  DiagBoot d(Board{});
  ASSERT_NE(d.diag, nullptr);
  EFI_HANDLE h = nullptr;
  // Installed after the driver has started, so the dispatch must locate the decoder when it is
  // called and cannot rely on a pointer kept from start-up.
  ASSERT_EQ(d.fw().handles().Install(&h, &gBmpDecoderProtocolGuid, &decoder.iface), EFI_SUCCESS);
  const uint8_t bytes[4] = {'B', 'M', 0, 0};
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  UINTN w = 0, height = 0;
  ASSERT_EQ(d.diag->DecodeLogoImage(bytes, sizeof bytes, 0, &bitmap, &w, &height), EFI_SUCCESS);
  EXPECT_EQ(w, 3u) << "the decoder's seventh argument is the width";
  EXPECT_EQ(height, 2u);
  d.bs()->FreePool(bitmap);
}

TEST(DecodeLogoImage, AnimationsThatCannotBecomeAStillAreRefused) {
  struct Case {
    const char* name;
    // The size that wraps is 2^32 by 2^31. The pixel count, 2^63, still fits in 64 bits, but times
    // four it is 2^65, which wraps to 0, so an unchecked product would ask for an empty buffer.
    UINTN width, height;
    // Each flag keeps one link of the chain from record to frame to pixels; clearing it leaves a
    // null pointer at that point.
    bool record, frame, frame_pixels;
    EFI_STATUS expected;
    // Every record handed out must be released once, also when the picture is refused. Zero is
    // right only where there was no record to give back.
    int releases;
  } cases[] = {
      {"a 100 x 50 picture", 100, 50, true, true, true, EFI_SUCCESS, 1},
      {"no first frame", 100, 50, true, false, false, EFI_UNSUPPORTED, 1},
      {"a first frame without pixels", 100, 50, true, true, false, EFI_UNSUPPORTED, 1},
      {"a size that wraps", UINTN(1) << 32, UINTN(1) << 31, true, true, true, EFI_UNSUPPORTED, 1},
      {"success without a record", 100, 50, false, false, false, EFI_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAnimationDecoder decoder;
    decoder.hand_out_record = c.record;
    decoder.record.Width = c.width;
    decoder.record.Height = c.height;
    decoder.pixels.resize(100 * 50);
    // Neighbouring pixels differ, so a shifted or cut copy fails the comparison. Pixel 300, for
    // example, is {44, 1, 132, 0x11}; the 0x11 shows that the reserved byte is copied too.
    for (size_t i = 0; i < decoder.pixels.size(); ++i)
      decoder.pixels[i] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i * 3), 0x11};
    decoder.frame.Bitmap = c.frame_pixels ? decoder.pixels.data() : nullptr;
    // The frame is its own successor, so code that followed the list to its end would never
    // return.
    decoder.frame.NextFrame = &decoder.frame;  // "more frames follow": only the first is copied
    decoder.record.FirstFrame = c.frame ? &decoder.frame : nullptr;
    DiagBoot d(Board{});
    ASSERT_NE(d.diag, nullptr);
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(d.fw().handles().Install(&h, &gAnimationDecoderProtocolGuid, &decoder.iface), EFI_SUCCESS);
    const size_t live = d.fw().pool().Live().size();
    const uint8_t bytes[6] = {'G', 'I', 'F', '8', '9', 'a'};
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
    UINTN w = 0, height = 0;
    EXPECT_EQ(d.diag->DecodeLogoImage(bytes, sizeof bytes, 3, &bitmap, &w, &height), c.expected);
    EXPECT_EQ(decoder.releases, c.releases);
    if (c.releases) EXPECT_EQ(decoder.released, &decoder.record);
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(bitmap, nullptr);
      EXPECT_EQ(d.fw().pool().Live().size(), live);
      continue;
    }
    EXPECT_EQ(w, 100u);
    EXPECT_EQ(height, 50u);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_NE(static_cast<void*>(bitmap), static_cast<void*>(decoder.pixels.data())) << "a copy, not the frame";
    // Exactly one new block: the still itself, with no working buffer left beside it.
    EXPECT_EQ(d.fw().pool().Live().size(), live + 1);
    auto blocks = d.fw().pool().Live();
    bool found = false;
    // Finds the block that starts at the returned address and checks its allocated size, 100 * 50
    // * 4 bytes; comparing contents alone would not notice a block of the wrong length.
    for (const PoolBlock& blk : blocks)
      if (blk.address == reinterpret_cast<uintptr_t>(bitmap)) found = blk.size == 20000;
    EXPECT_TRUE(found) << "a 100 x 50 picture is a 20,000-byte still";
    EXPECT_EQ(std::memcmp(bitmap, decoder.pixels.data(), 20000), 0);
    d.bs()->FreePool(bitmap);
  }
}
