// ShowBootLogo's ordinary path, called through slot 1 of the services
// protocol: placement codes, the provider's picture loop with its skips and
// its end, embedded locations, the resolution switch, blending, animations,
// the console, the supplied bitmap, the UGA screen, the fallback file and the
// flash-map composite; every path leaves no pool block behind.
#include <gtest/gtest.h>

#include <cstring>

#include "BootLogoRun.h"
#include "Pattern.h"

using namespace boot_logo;
using logo_boards::Same;
using logo_boards::TaggedBmp;
using sim::Board;
using sim::Bytes;

namespace {

using Position = std::optional<std::pair<uint32_t, uint32_t>>;
// Names the wanted top-left corner in screen pixels. An empty Position is the opposite
// expectation: the picture must not show on the screen at all.
Position At(uint32_t x, uint32_t y) { return std::make_pair(x, y); }

// ------------------------------------------------------------------ placement
TEST(BootLogo, PlacementCodesOnTheScreen) {
  // The sign bit of a 64-bit value: as an unsigned coordinate it is huge, read as signed it is
  // negative. The cases use it to tell a destination the code drops itself from one that the
  // screen refuses.
  constexpr uint64_t kNegative = 1ULL << 63;
  // The screen is 1024 x 768. For the 200 x 100 picture at (10, 20) a centred X is (1024 - 200) /
  // 2 = 412 and a right-aligned one 1024 - 200 - 10 = 814; a centred Y is (768 - 100) / 2 = 334
  // and a bottom-aligned one 768 - 100 - 20 = 648. The 201 x 101 picture shows the rounding: 823 /
  // 2 gives 411 and 667 / 2 gives 333.
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t w, h;
    uint64_t x, y;
    Position want;  // nothing: not on the screen
    // Number of Blt calls the screen turns down. The 1100-wide picture is the one case with a
    // refusal: 1024 - 1100 wraps to 2^64 - 76, and half of that is 2^63 - 38, whose top bit is
    // clear, so it passes as a positive destination and reaches Blt. Right alignment at X 900
    // gives 1024 - 200 - 900 = -76, which keeps its top bit and never gets that far.
    uint64_t refused;
  } cases[] = {
      {"0 top left", 0, 200, 100, 10, 20, At(10, 20), 0},
      {"1 top centre", 1, 200, 100, 10, 20, At(412, 20), 0},
      {"2 top right", 2, 200, 100, 10, 20, At(814, 20), 0},
      {"3 centre right", 3, 200, 100, 10, 20, At(814, 334), 0},
      {"4 bottom right", 4, 200, 100, 10, 20, At(814, 648), 0},
      {"5 bottom centre", 5, 200, 100, 10, 20, At(412, 648), 0},
      {"6 bottom left", 6, 200, 100, 10, 20, At(10, 648), 0},
      {"7 centre left", 7, 200, 100, 10, 20, At(10, 334), 0},
      {"8 centre", 8, 200, 100, 10, 20, At(412, 334), 0},
      {"9 as code 0", 9, 200, 100, 10, 20, At(10, 20), 0},
      {"200 as code 0", 200, 200, 100, 10, 20, At(10, 20), 0},
      {"8 halves the difference, not the 500 per mille rule", 8, 201, 101, 0, 0, At(411, 333), 0},
      {"0 with an X whose top bit is set", 0, 200, 100, kNegative, 20, std::nullopt, 0},
      {"0 with a Y that reads as negative", 0, 200, 100, 10, ~0ULL - 4, std::nullopt, 0},
      {"2 past the left edge wraps negative", 2, 200, 100, 900, 0, std::nullopt, 0},
      {"4 past the top edge wraps negative", 4, 200, 100, 0, 700, std::nullopt, 0},
      {"8 wider than the screen: large positive, refused by Blt", 8, 1100, 50, 0, 0, std::nullopt, 1},
  };
  // A new board is booted for each case, so neither pixels nor call counts carry over from the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogoRun r(ScreenBoard({Pic(0, 0, TaggedBmp(0x40, c.w, c.h), c.code, c.x, c.y)}));
    // EFI_NOT_FOUND is the normal result when a provider supplies the pictures: class 0 is read
    // until it runs out, then class 1, and the status of that last failed GetImage is what the
    // caller gets. Most tests below expect it for this reason, even though their pictures were
    // drawn.
    EXPECT_EQ(r.Show(), EFI_NOT_FOUND) << "the class-1 GetImage failure ends the loop";
    EXPECT_EQ(r.Where(0x40), c.want);
    if (c.want) EXPECT_TRUE(r.DrawnAt(0x40, c.want->first, c.want->second, c.w, c.h));
    // Blts() counts refused calls too, so the expected number is 1 for a drawn picture as well as
    // for a refused one, and 0 when the code drops the picture before calling Blt.
    EXPECT_EQ(r.Blts(), c.want || c.refused ? 1u : 0u) << "a negative destination is not drawn at all";
    EXPECT_EQ(r.Refused(), c.refused);
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  }
}

// ------------------------------------------------------------------ picture loop
Board::BadgingStringSetup PlacedString(std::u16string text, uint64_t x, uint64_t y) {
  // Fields not set here keep the defaults of BadgingStringSetup. The tests put their strings at
  // (600, 600), well away from the pictures whose pixels they check.
  Board::BadgingStringSetup s;
  s.text = std::move(text);
  s.x = x;
  s.y = y;
  return s;
}

// Instances are counted within a class, not over the whole list: the third entry is instance 1 of
// class 0, and the second is instance 0 of class 1. Tag 3 therefore comes last and takes (100,
// 100) from tag 2, not (200, 0) from tag 1 and not its own (7, 7).
TEST(BootLogo, TwoFirstClassPicturesAndOneSecondClassPicture) {
  // Every class-0 BMP carries a location (its reserved words); the newest
  // places the class-1 picture.
  Board b =
      ScreenBoard({Pic(0, 0, BmpWithLocation(1, 20, 10, 200, 0), 0, 0, 0), Pic(1, 0, TaggedBmp(3, 20, 10), 0, 7, 7),
                   Pic(0, 0, BmpWithLocation(2, 20, 10, 100, 100), 0, 50, 0)});
  b.logo_provider.strings = {PlacedString(u"Badge", 600, 600)};
  LogoRun r(b);
  EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
  EXPECT_TRUE(r.DrawnAt(1, 0, 0, 20, 10));
  EXPECT_TRUE(r.DrawnAt(2, 50, 0, 20, 10));
  EXPECT_TRUE(r.DrawnAt(3, 100, 100, 20, 10));
  EXPECT_EQ(r.StringsDrawn(), 2u) << "strings follow each class-0 picture only";
  // The whole log is compared, so one extra provider call fails the test. A drawn class-0 picture
  // costs four calls with one string installed; a class-1 picture costs just its GetImage, with no
  // question about resolution and no strings.
  const std::vector<std::string> want = {
      "GetImage", "UseImageResolution", "GetBadgingStringCount", "GetBadgingString",  // class 0, instance 0
      "GetImage", "UseImageResolution", "GetBadgingStringCount", "GetBadgingString",  // class 0, instance 1
      "GetImage",                                                                     // class 0 exhausted
      "GetImage",                                                                     // class 1, instance 0
      "GetImage"};                                                                    // class 1 exhausted
  EXPECT_EQ(r.ProviderLog(), want);
  const auto calls = r.ProviderCalls();
  std::vector<std::string> gets;
  // Keeps the first word of the answer, which is the status, and drops the details behind it. An
  // answer without a space is taken whole, since substr accepts npos as a length.
  for (const auto& c : calls)
    if (c.service == "GetImage") gets.push_back(c.args + " " + c.answer.substr(0, c.answer.find(' ')));
  EXPECT_EQ(gets, (std::vector<std::string>{"instance=0 class=0 EFI_SUCCESS", "instance=1 class=0 EFI_SUCCESS",
                                            "instance=2 class=0 EFI_NOT_FOUND", "instance=0 class=1 EFI_SUCCESS",
                                            "instance=1 class=1 EFI_NOT_FOUND"}));
  // Starts at 0 so that the 384 (768 / 2) must have been written by the query. The second output
  // is not wanted here and is passed as null.
  UINTN row = 0;
  r.diag->GetBadgingPlacement(&row, nullptr);
  EXPECT_EQ(row, 384u) << "the base row is half the screen height";
  EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  EXPECT_TRUE(r.fatal.empty());
}

// GetImage succeeds here but leaves class 7 behind, neither of the two classes the loop asks for.
// The call must end at once with its own status: nothing is decoded, nothing is drawn, and the
// picture already received still has to be released.
TEST(BootLogo, GetImageLeavingAnotherClassIsAnInvalidParameter) {
  Board b = ScreenBoard({Pic(0, 0, TaggedBmp(1, 20, 10))});
  b.logo_provider.bad_class = 7;
  LogoRun r(b);
  EXPECT_EQ(r.Show(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r.Where(1), std::nullopt);
  EXPECT_TRUE(r.DecoderLog().empty());
  EXPECT_TRUE(r.Leaked().empty()) << "the picture GetImage handed out is freed";
}

// Skipping must not end the loop. The drawable class-0 picture stands last in its class, behind
// five that cannot be shown, and class 1 also opens with a skipped one, so reaching tags 1 and 2
// proves that each skip moves on to the next instance.
TEST(BootLogo, PicturesWithoutAUsableDecoderAreSkippedWithoutStrings) {
  Board b = ScreenBoard({
      Pic(0, 6, pattern::File("pattern.webp")),                   // format 6 is not used on this path
      Pic(0, 2, TaggedBmp(4, 8, 8)),                              // format 2 has no decoder
      Pic(0, 7, TaggedBmp(5, 8, 8)),                              // nor has 7
      Pic(0, 4, pattern::File("pattern.png")),                    // decoder absent
      Pic(0, 1, pattern::File("pattern.jpg")),                    // decoder fails
      Pic(0, 0, BmpWithLocation(1, 20, 10, 300, 40), 0, 30, 40),  // drawn; places the class-1 BMP
      Pic(1, 6, pattern::File("pattern.webp")),                   // class 1: skipped as well
      Pic(1, 0, TaggedBmp(2, 20, 10), 0, 300, 40),                // drawn
  });
  // The format 6 decoder is installed on purpose. The WebP pictures are then skipped because this
  // path does not use the format, not because a decoder is lacking.
  b.decoders[6].present = true;
  b.decoders[4].present = false;
  b.decoders[1].fail = EFI_DEVICE_ERROR;
  b.logo_provider.strings = {PlacedString(u"Badge", 600, 600)};
  LogoRun r(b);
  EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
  // Just the pictures that reach a decoder leave an entry: the failing JPEG and the two BMPs.
  // Formats 2, 4, 6 and 7 must leave none.
  EXPECT_EQ(r.DecoderLog(),
            (std::vector<std::string>{"1.Decode EFI_DEVICE_ERROR", "0.Decode EFI_SUCCESS", "0.Decode EFI_SUCCESS"}));
  EXPECT_TRUE(r.DrawnAt(1, 30, 40, 20, 10));
  EXPECT_TRUE(r.DrawnAt(2, 300, 40, 20, 10));
  EXPECT_EQ(r.Where(4), std::nullopt);
  EXPECT_EQ(r.StringsDrawn(), 1u) << "only the drawn class-0 picture has strings";
  const auto log = r.ProviderLog();
  // Class 0 has six pictures and class 1 has two, and each class needs one more call to find its
  // end: 7 + 3 = 10. UseImageResolution is asked once, for the single class-0 picture that
  // decoded.
  EXPECT_EQ(std::count(log.begin(), log.end(), "GetImage"), 10);
  EXPECT_EQ(std::count(log.begin(), log.end(), "UseImageResolution"), 1);
  EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
}

// The ordinary path looks the decoders up once each, in this order.
TEST(BootLogo, TheDecodersAreLookedUpInTheirOrder) {
  LogoRun r(ScreenBoard({Pic(0, 0, TaggedBmp(1, 20, 10))}));
  // Lookups made while the board booted are already in the trace. Scanning from this index leaves
  // just those made by Show.
  const size_t from = r.boot.trace().entries().size();
  EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
  const std::pair<const EFI_GUID*, const char*> decoders[] = {
      {&gJpegDecoderProtocolGuid, "JPEG"}, {&gFormat4DecoderProtocolGuid, "format 4"}, {&gTgaDecoderProtocolGuid, "TGA"},
      {&gAnimationDecoderProtocolGuid, "animation"}, {&gBmpDecoderProtocolGuid, "BMP"}, {&gFormat6DecoderProtocolGuid, "format 6"}};
  std::vector<std::string> looked_up;
  for (size_t i = from; i < r.boot.trace().entries().size(); ++i) {
    const auto& e = r.boot.trace().entries()[i];
    if (e.kind != sim::TraceKind::Call || e.name != "LocateProtocol") continue;
    // The trace holds the protocol as text, so the GUID is formatted the same way and searched for
    // in the detail. Lookups of protocols outside the table are ignored.
    for (const auto& [guid, name] : decoders)
      if (e.detail.find(sim::FormatGuid(*guid)) != std::string::npos) looked_up.push_back(name);
  }
  // Format 6 is in the table above but not in this list, so a lookup of it would fail the
  // comparison. The list also fixes that a decoder is looked up once and not again for each
  // picture.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"JPEG", "format 4", "TGA", "animation", "BMP"}));
}

// A bitmap smaller than the size it claims is never drawn (Blt would read
// past it) and is freed; an animation decoder that reports success without a
// record has nothing to show or release.
TEST(BootLogo, DecodersThatMisreportTheirOutputAreNotTrusted) {
  // The good PNG comes after the two misreporting decoders, so its pixels show that the loop went
  // on past both.
  Board b = ScreenBoard({Pic(0, 0, TaggedBmp(1, 20, 10)), Pic(0, 3, pattern::File("pattern-animated.gif")),
                         Pic(0, 4, pattern::File("pattern.png"), 0, 100, 100)});
  b.decoders[0].short_bitmap = true;
  b.decoders[3].no_animation_record = true;
  b.logo_provider.strings = {PlacedString(u"Badge", 600, 600)};
  {
    // This run lives in its own block and is destroyed before the second board is booted below.
    LogoRun r(b);
    EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
    EXPECT_EQ(r.DecoderLog(),
              (std::vector<std::string>{"0.Decode EFI_SUCCESS", "3.Decode EFI_SUCCESS", "4.Decode EFI_SUCCESS"}));
    EXPECT_EQ(r.Where(1), std::nullopt);
    // The PNG is at (100, 100), so this is its pixel (8, 0), which lies in a red block. The
    // initialiser lists blue, green, red and then the reserved byte.
    EXPECT_TRUE(Same(r.screen().At(108, 100), {0, 0, 255, 0})) << "the PNG is drawn";
    EXPECT_EQ(r.Blts(), 1u + 1u) << "the PNG and its string";
    EXPECT_EQ(r.StringsDrawn(), 1u) << "the skipped pictures have no strings";
    // The text after << is evaluated just when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(r.fw().violations().empty()) << r.fw().violations().front();
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  }
  // The same short bitmap on the path without provider pictures. There is no next picture to go on
  // to, so the call itself reports EFI_UNSUPPORTED and leaves the screen untouched.
  Board f = ScreenBoard();
  sim::FvFile file;
  file.name = kLogoFile;
  file.sections.push_back({EFI_SECTION_RAW, TaggedBmp(5, 10, 10)});
  f.volumes.push_back({"logo", {file}});
  f.decoders[0].short_bitmap = true;
  LogoRun fallback(f);
  EXPECT_EQ(fallback.Show(), EFI_UNSUPPORTED);
  EXPECT_EQ(fallback.Blts(), 0u);
  EXPECT_TRUE(fallback.Leaked().empty()) << fallback.LeakReport();
}

// ------------------------------------------------------------------ fallback file
TEST(BootLogo, WithoutProviderTheFallbackFileIsDecodedAsBmpAndCentred) {
  // With no provider the status comes from the step that ended the call: the decoder's own error,
  // the Blt status, or EFI_UNSUPPORTED when the file or the decoder is missing or the data is no
  // BMP. The drawn picture is centred with halves rounded down: (1024 - 100) / 2 = 462 and (768 -
  // 51) / 2 = 358.
  struct Case {
    const char* name;
    // Empty means that no firmware volume is added to the board at all.
    std::optional<Bytes> file;
    // Adjusts the board before it boots; cases that pass nullptr leave it as it is.
    std::function<void(Board&)> change;
    EFI_STATUS want;
    Position at;
  } cases[] = {
      {"drawn centred", TaggedBmp(5, 100, 51), nullptr, EFI_SUCCESS, At(462, 358)},
      {"file missing", std::nullopt, nullptr, EFI_UNSUPPORTED, std::nullopt},
      {"decoder fails", TaggedBmp(5, 100, 51), [](Board& b) { b.decoders[0].fail = EFI_VOLUME_CORRUPTED; },
       EFI_VOLUME_CORRUPTED, std::nullopt},
      {"no BMP decoder", TaggedBmp(5, 100, 51), [](Board& b) { b.decoders[0].present = false; }, EFI_UNSUPPORTED,
       std::nullopt},
      {"not a BMP", pattern::File("pattern.png"), nullptr, EFI_UNSUPPORTED, std::nullopt},
      {"wider than the screen: the Blt status", TaggedBmp(5, 1100, 10), nullptr, EFI_INVALID_PARAMETER, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b = ScreenBoard();
    if (c.file) {
      sim::FvFile f;
      f.name = kLogoFile;
      // A section of another type stands in front of the picture, so the code has to pick the raw
      // section by its type and cannot simply take the first one.
      f.sections.push_back({EFI_SECTION_USER_INTERFACE, Bytes(4, 0)});
      f.sections.push_back({EFI_SECTION_RAW, *c.file});
      b.volumes.push_back({"logo", {f}});
    }
    if (c.change) c.change(b);
    LogoRun r(b);
    EXPECT_EQ(r.Show(), c.want);
    EXPECT_EQ(r.Where(5), c.at);
    // EFI_INVALID_PARAMETER is expected just for the 1100-wide picture. It must come from a Blt
    // the screen refused, not from a check made before drawing.
    EXPECT_EQ(r.Refused(), c.want == EFI_INVALID_PARAMETER ? 1u : 0u);
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  }
}

// ------------------------------------------------------------------ embedded locations
Bytes JpegWithLocation(uint16_t x, uint16_t y) {
  Bytes j = pattern::File("pattern.jpg");
  // A JPEG comment segment: marker FF FE, then a big-endian length of 10 that counts its own two
  // bytes, the four of the tag and four of coordinates. The coordinates are little-endian, unlike
  // the length, so X = 100 is stored as 64 00.
  const Bytes segment = {0xFF,       0xFE,           0x00, 0x0A, '$', 'L', 'O', 'C', uint8_t(x), uint8_t(x >> 8),
                         uint8_t(y), uint8_t(y >> 8)};
  j.insert(j.begin() + 2, segment.begin(), segment.end());  // after the start-of-image marker
  return j;
}

Bytes TgaWithOrigin(uint16_t x, uint16_t y) {
  Bytes t = pattern::File("pattern-opaque.tga");
  // Bytes 8 to 11 of a TGA header are the X and Y origin, low byte first: (77, 66) becomes 4D 00
  // 42 00. The pixels are not changed, so the file still decodes.
  t[8] = uint8_t(x), t[9] = uint8_t(x >> 8), t[10] = uint8_t(y), t[11] = uint8_t(y >> 8);
  return t;
}

// Each case shows some class-0 pictures and then one class-1 picture whose own coordinates are (1,
// 2). If that picture lands at (1, 2), no location was found; anywhere else, it was placed by the
// newest location read.
TEST(BootLogo, EmbeddedLocationsPlaceTheLaterSecondClassPictures) {
  // A BMP keeps the location in its reserved words, X in bytes 6 and 7 and Y in bytes 8 and 9.
  // That is why the 7-byte cut splits X and the 9-byte cut splits Y, and either must give no
  // location rather than half of one. The 11-byte TGA lacks the high byte of its Y in the same
  // way.
  const Bytes bmp = BmpWithLocation(1, 20, 10, 300, 200);
  // The 12 bytes of the segment alone, with no start-of-image marker. No decoder can use them, yet
  // the location is expected to be read, so finding it must not depend on the decode succeeding.
  const Bytes location_only = {0xFF, 0xFE, 0x00, 0x0A, '$', 'L', 'O', 'C', 100, 0, 50, 0};
  struct Case {
    const char* name;
    std::vector<Board::ProviderPictureSetup> first;
    // Placement code of the class-1 picture. A location replaces the coordinates, not the code:
    // under code 4 the picture goes to 1024 - 300 - 30 = 694 and 768 - 200 - 10 = 558.
    uint32_t code;
    Position want;
  } cases[] = {
      {"BMP reserved words", {Pic(0, 0, bmp, 0, 5, 6)}, 0, At(300, 200)},
      {"BMP location under code 4", {Pic(0, 0, bmp, 0, 5, 6)}, 4, At(1024 - 300 - 30, 768 - 200 - 10)},
      {"JPEG comment segment", {Pic(0, 1, JpegWithLocation(100, 50), 0, 400, 400)}, 0, At(100, 50)},
      {"the newest location wins",
       {Pic(0, 0, bmp, 0, 5, 6), Pic(0, 1, JpegWithLocation(100, 50), 0, 400, 400)},
       0,
       At(100, 50)},
      {"a JPEG without the tag keeps the one before",
       {Pic(0, 0, bmp, 0, 5, 6), Pic(0, 1, pattern::File("pattern.jpg"), 0, 400, 400)},
       0,
       At(300, 200)},
      {"TGA origin fields", {Pic(0, 5, TgaWithOrigin(77, 66), 0, 400, 400)}, 0, At(77, 66)},
      {"a JPEG that is only its location segment: undecodable, yet located",
       {Pic(0, 1, location_only)},
       0,
       At(100, 50)},
      {"animations carry none", {Pic(0, 3, pattern::File("pattern-still.gif"), 0, 400, 400)}, 0, At(1, 2)},
      // Too short for the field: no location, and nothing read past the end.
      {"7-byte BMP", {Pic(0, 0, Bytes(bmp.begin(), bmp.begin() + 7))}, 0, At(1, 2)},
      {"9-byte BMP: X fits, Y does not", {Pic(0, 0, Bytes(bmp.begin(), bmp.begin() + 9))}, 0, At(1, 2)},
      {"11-byte TGA", {Pic(0, 5, Bytes(11, 0x01))}, 0, At(1, 2)},
      {"JPEG segment one byte short", {Pic(0, 1, Bytes(location_only.begin(), location_only.end() - 1))}, 0, At(1, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pictures = c.first;
    // Added last, but the order between the classes does not depend on it: class 1 is requested
    // after class 0 has run out.
    pictures.push_back(Pic(1, 0, TaggedBmp(2, 30, 10), c.code, 1, 2));
    LogoRun r(ScreenBoard(pictures));
    EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
    EXPECT_EQ(r.Where(2), c.want);
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
    // rfind with position 0 tests whether the name starts with this text. The check applies to the
    // first case, where the class-0 BMP must stay at (5, 6) although it carries (300, 200).
    if (std::string(c.name).rfind("BMP reserved", 0) == 0)
      EXPECT_TRUE(r.DrawnAt(1, 5, 6, 20, 10)) << "the BMP stays where its own coordinates put it";
  }
  // The JPEG itself is drawn at its own coordinates: block (1, 0) is red.
  LogoRun r(ScreenBoard({Pic(0, 1, JpegWithLocation(100, 50), 0, 400, 400)}));
  r.Show();
  // A point inside the red block, away from its edges. JPEG is lossy, so the channels are held to
  // limits instead of exact values.
  const auto p = r.screen().At(400 + 12, 400 + 4);
  EXPECT_GT(p.Red, 200);
  EXPECT_LT(p.Green, 60);
}

// ------------------------------------------------------------------ resolution
TEST(BootLogo, ImageResolutionSwitchesTheScreenForTheRestOfTheCall) {
  // A graphics output that refuses the new mode does not end the call. The rest of the layout goes
  // on with the picture's 800 x 600 although the screen stays at 1024 x 768.
  for (bool switch_fails : {false, true}) {
    SCOPED_TRACE(switch_fails ? "the switch fails" : "the switch works");
    auto native = Pic(0, 0, TaggedBmp(1, 800, 600), 0, 0, 0);
    native.native = true;
    Board b = ScreenBoard({native, Pic(1, 0, TaggedBmp(2, 100, 50), 8)}, {{800, 600}});
    // Mode 0 is the 1024 x 768 the board starts in and mode 1 is the added 800 x 600, so the
    // switch is the call that fails.
    if (switch_fails) b.display.outputs[0].set_mode_fails = {1};
    LogoRun r(b);
    EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
    bool asked = false;
    for (const auto& c : r.ProviderCalls())
      if (c.service == "UseImageResolution") asked = c.args == "reserved=0 size=800x600" && c.answer == "TRUE";
    EXPECT_TRUE(asked);
    const auto& set_modes = r.console().calls.set_mode;
    ASSERT_FALSE(set_modes.empty());
    EXPECT_EQ(set_modes.front(), 1u) << "SetGraphicsResolution(800, 600): mode 1";
    EXPECT_EQ(r.console().resolution(),
              (sim::DisplayResolution{switch_fails ? 1024u : 800u, switch_fails ? 768u : 600u}));
    // (800 - 100) / 2 = 350 and (600 - 50) / 2 = 275. Centring on the real screen after the failed
    // switch would have given (462, 359).
    EXPECT_EQ(r.Where(2), At(350, 275)) << "centred on 800 x 600 either way";
    UINTN row = 0;
    r.diag->GetBadgingPlacement(&row, nullptr);
    // Half of 600, in both runs: the base row for strings follows the new layout size too.
    EXPECT_EQ(row, 300u);
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  }
}

// ------------------------------------------------------------------ TGA
EFI_GRAPHICS_OUTPUT_BLT_PIXEL Under(uint32_t x, uint32_t y) { return Tagged(9, x, y); }

// The 64 x 32 BMP at (100, 100) is the background and the TGA at (110, 105) lies wholly inside it.
// Picture pixel (x, y) therefore covers background pixel (10 + x, 5 + y), which is what Under is
// asked for.
TEST(BootLogo, TransparentTgaIsBlendedOverTheScreenAndOpaqueTgaDrawnAsDecoded) {
  for (bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "alpha" : "opaque");
    const char* file = alpha ? "pattern-alpha.tga" : "pattern-opaque.tga";
    LogoRun r(ScreenBoard({Pic(0, 0, TaggedBmp(9, 64, 32), 0, 100, 100), Pic(0, 5, pattern::File(file), 0, 110, 105)}));
    EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
    const auto log = r.DecoderLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "5.Blend EFI_SUCCESS"), alpha ? 1 : 0);
    int worst = 0;
    for (uint32_t y = 0; y < pattern::kHeight; ++y) {
      for (uint32_t x = 0; x < pattern::kWidth; ++x) {
        const auto got = r.screen().At(110 + x, 105 + y);
        const pattern::Rgb p = pattern::Pixel(x, y);
        // An alpha of 255 makes mix return the picture's own channel, so one formula serves both
        // files.
        const unsigned a = alpha ? pattern::Alpha(x, y) : 255;
        const auto b = Under(10 + x, 5 + y);
        // Adding 127 rounds to the nearest value. With picture 100 over 0 at alpha 130, 13000 /
        // 255 is 50.98: (13000 + 127) / 255 gives 51, where plain division would give 50.
        auto mix = [a](unsigned pc, unsigned bc) { return int((pc * a + bc * (255 - a) + 127) / 255); };
        worst = std::max({worst, std::abs(got.Blue - mix(p.b, b.Blue)), std::abs(got.Green - mix(p.g, b.Green)),
                          std::abs(got.Red - mix(p.r, b.Red))});
      }
    }
    EXPECT_EQ(worst, 0);
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  }
}

// Every allocation of a call fails in turn: the call never leaves a block
// behind, and when the blend background is the one refused, the picture is
// drawn as decoded.
TEST(BootLogo, EveryAllocationFailureIsLeakFreeAndATgaWithoutBackgroundIsDrawnAsDecoded) {
  // The pictures spread the allocations over different paths: a plain bitmap, a blended TGA, an
  // animation record, a class-1 picture and a string. Each of them has to release what it holds
  // when a later step fails.
  Board b = ScreenBoard(
      {Pic(0, 0, TaggedBmp(9, 64, 32), 0, 100, 100), Pic(0, 5, pattern::File("pattern-alpha.tga"), 0, 110, 105),
       Pic(0, 3, pattern::File("pattern-still.gif"), 0, 300, 300), Pic(1, 1, JpegWithLocation(500, 500), 0, 0, 0)});
  b.logo_provider.strings = {PlacedString(u"Badge", 600, 600)};
  LogoRun r(b);
  bool completed = false, unblended_seen = false;
  // Run n lets the nth allocation of that call fail. The loop ends with the first run in which
  // nothing failed, because the call then makes fewer than n allocations. The bound of 60 merely
  // stops a loop that never gets there, and the check on completed below reports it.
  for (uint64_t n = 1; n < 60 && !completed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    // fail_nth counts from the start of the firmware's life, so the allocations already made are
    // added to n.
    r.fw().pool().faults.fail_nth = r.fw().pool().allocations() + n;
    const uint64_t failures = r.fw().pool().failures();
    r.Show();
    // Switched off before the checks, so that nothing they allocate can be the one that fails.
    r.fw().pool().faults.fail_nth = 0;
    completed = r.fw().pool().failures() == failures;
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
    EXPECT_EQ(r.modules().decoders().live_animations(), 0u);
    const auto log = r.DecoderLog();
    const bool tga_decoded = std::count(log.begin(), log.end(), "5.Decode EFI_SUCCESS") == 1;
    const bool blended = std::count(log.begin(), log.end(), "5.Blend EFI_SUCCESS") == 1;
    // Decoded but not blended means that the background buffer was refused. The picture must then
    // appear with its plain colours, the alpha ignored, instead of being left out.
    if (tga_decoded && !blended) {
      unblended_seen = true;
      for (uint32_t y = 0; y < pattern::kHeight; ++y)
        for (uint32_t x = 0; x < pattern::kWidth; ++x) {
          const pattern::Rgb p = pattern::Pixel(x, y);
          ASSERT_TRUE(Same(r.screen().At(110 + x, 105 + y), {p.b, p.g, p.r, 0})) << x << "," << y;
        }
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_TRUE(unblended_seen) << "one of the runs refused the blend background";
  EXPECT_TRUE(r.fatal.empty());
}

// ------------------------------------------------------------------ animations
uint64_t StallsSince(LogoRun& r, size_t from, std::string* other) {
  // The first `from` entries are skipped; the caller counted them before its call. Stalls of 1000
  // microseconds are counted, and the text of any other goes to *other, which stays untouched when
  // there is none.
  const auto stalls = r.boot.trace().Find(sim::TraceKind::Call, "Stall");
  uint64_t n = 0;
  for (size_t i = from; i < stalls.size(); ++i) {
    if (stalls[i]->detail == "1000us")
      ++n;
    else
      *other = stalls[i]->detail;
  }
  return n;
}

TEST(BootLogo, AnAnimationIsSteppedEveryMillisecondUntilItEnds) {
  LogoRun r(ScreenBoard({Pic(0, 3, pattern::File("pattern-animated.gif"), 0, 40, 30)}));
  // Taken after the boot and before Show, so stalls of the boot do not count as steps.
  const size_t stalls = r.boot.trace().Find(sim::TraceKind::Call, "Stall").size();
  EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
  const auto& draws = r.modules().decoders().draws();
  ASSERT_EQ(draws.size(), 3u);
  for (uint64_t f = 0; f < 3; ++f) {
    EXPECT_EQ(draws[f].frame, f);
    EXPECT_EQ(draws[f].x, 40u);
    EXPECT_EQ(draws[f].y, 30u);
    EXPECT_TRUE(draws[f].on_graphics_output);
  }
  // The frame delays are 100, 200 and 300 ms, so frames 1 and 2 are due 100 and 300 ms after frame
  // 0. A frame may never come early; the upper limits leave a little room because time is checked
  // about once a millisecond.
  constexpr uint64_t kMs = 1000000000ULL;  // picoseconds
  EXPECT_GE(draws[1].time_ps - draws[0].time_ps, 100 * kMs);
  EXPECT_LT(draws[1].time_ps - draws[0].time_ps, 102 * kMs);
  EXPECT_GE(draws[2].time_ps - draws[0].time_ps, 300 * kMs);
  EXPECT_LT(draws[2].time_ps - draws[0].time_ps, 303 * kMs);
  const auto log = r.DecoderLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "3.Decode EFI_SUCCESS");
  EXPECT_EQ(log[log.size() - 2], "3.StepAnimation EFI_END_OF_FILE");
  EXPECT_EQ(log.back(), "3.Release EFI_SUCCESS");
  const auto steps = std::count(log.begin(), log.end(), "3.StepAnimation EFI_SUCCESS");
  EXPECT_GE(steps, 595);
  EXPECT_LE(steps, 600) << "600 ms of frames in 1000-microsecond steps";
  std::string other;
  // The last StepAnimation reports the end and is not followed by a stall, which makes the stalls
  // equal to the successful steps.
  EXPECT_EQ(StallsSince(r, stalls, &other), uint64_t(steps)) << "one Stall(1000) after each step";
  EXPECT_EQ(other, "");
  // DrawFrame belongs to one-frame pictures; an animation is drawn by StepAnimation alone.
  EXPECT_EQ(std::count(log.begin(), log.end(), "3.DrawFrame EFI_SUCCESS"), 0);
  EXPECT_EQ(r.modules().decoders().live_animations(), 0u);
  // Read after the record was released: the pixels of frame 2 stay on the screen.
  for (uint32_t y = 0; y < pattern::kHeight; ++y)
    for (uint32_t x = 0; x < pattern::kWidth; ++x) {
      const pattern::Rgb p = pattern::Pixel(x, y, 2);
      ASSERT_TRUE(Same(r.screen().At(40 + x, 30 + y), {p.b, p.g, p.r, 0}))
          << "the last frame shows at " << x << "," << y;
    }
  EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
}

TEST(BootLogo, PlayingStopsWhenTheConsoleTurnsToText) {
  Board b = ScreenBoard({Pic(0, 3, pattern::File("pattern-animated.gif"), 0, 40, 30)});
  b.consoles.control.present = true;
  // 150 ms of simulated time, chosen to fall between frame 1, due 100 ms after frame 0, and frame
  // 2, due 300 ms after it.
  b.consoles.control.switch_to_text_at_us = 150000;
  LogoRun r(b);
  // Frame 0 must appear before 50 ms (50,000,000,000 ps), or frame 1 would not be due before the
  // switch and the count of two draws below would not hold.
  ASSERT_LT(r.fw().machine().now_ps(), 50000000000ULL) << "the boot leaves time before the switch";
  EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
  const auto& draws = r.modules().decoders().draws();
  ASSERT_EQ(draws.size(), 2u) << "frames 0 and 1; the switch comes before frame 2 is due";
  const auto& calls = r.consoles().console_control()->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.front().set && !calls.front().by_timer);
  EXPECT_EQ(calls.front().mode, uint32_t(EfiConsoleControlScreenGraphics));
  // Playing polls the console mode, so the last call is a query and not a set. It comes within 2
  // ms of the switch, which shows that the mode is looked at again between steps and not just once
  // per frame.
  const auto& last = calls.back();
  EXPECT_FALSE(last.set);
  EXPECT_EQ(last.mode, uint32_t(EfiConsoleControlScreenText)) << "the last GetMode saw text and playing stopped";
  EXPECT_GE(last.at_us, 150000u);
  EXPECT_LT(last.at_us, 152000u);
  const auto log = r.DecoderLog();
  // An early stop has to release the record like a normal end does, though the animation never
  // reported its end.
  EXPECT_EQ(log.back(), "3.Release EFI_SUCCESS");
  EXPECT_EQ(std::count(log.begin(), log.end(), "3.StepAnimation EFI_END_OF_FILE"), 0);
  EXPECT_EQ(r.modules().decoders().live_animations(), 0u);
  EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
}

// A GIF with a single frame takes DrawFrame and no timed steps. On a UGA screen it is decoded and
// released without being drawn, so the record is given back in both runs.
TEST(BootLogo, AStillGifIsDrawnOnceAndNotOnUga) {
  for (bool uga : {false, true}) {
    SCOPED_TRACE(uga ? "UGA screen" : "graphics output");
    Board b = ScreenBoard({Pic(0, 3, pattern::File("pattern-still.gif"), 0, 40, 30)});
    b.display.uga = uga;
    LogoRun r(b);
    EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
    const auto want =
        uga ? std::vector<std::string>{"3.Decode EFI_SUCCESS", "3.Release EFI_SUCCESS"}
            : std::vector<std::string>{"3.Decode EFI_SUCCESS", "3.DrawFrame EFI_SUCCESS", "3.Release EFI_SUCCESS"};
    EXPECT_EQ(r.DecoderLog(), want);
    EXPECT_EQ(r.modules().decoders().draws().size(), uga ? 0u : 1u);
    EXPECT_EQ(r.Blts(), uga ? 0u : 1u);
    EXPECT_EQ(r.modules().decoders().live_animations(), 0u);
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  }
}

// ------------------------------------------------------------------ console
TEST(BootLogo, TheConsoleIsSwitchedToGraphicsOrClearedAndTheCursorHidden) {
  for (bool control : {true, false}) {
    SCOPED_TRACE(control ? "console control" : "no console control");
    Board b = ScreenBoard({Pic(0, 0, TaggedBmp(1, 20, 10))});
    b.consoles.control.present = control;
    LogoRun r(b);
    r.Show();
    // The text screen is cleared just when there is no console control to switch it to graphics.
    EXPECT_EQ(r.TextCount(sim::TextCall::Kind::ClearScreen), control ? 0u : 1u);
    std::vector<uint64_t> cursor;
    for (size_t i = r.text_calls; i < r.text()->calls().size(); ++i)
      if (r.text()->calls()[i].kind == sim::TextCall::Kind::EnableCursor) cursor.push_back(r.text()->calls()[i].a);
    // Exactly one EnableCursor call, with the argument 0, which hides the cursor.
    EXPECT_EQ(cursor, std::vector<uint64_t>{0});
    if (control) {
      const auto& calls = r.consoles().console_control()->calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_TRUE(calls.front().set);
      EXPECT_EQ(calls.front().mode, uint32_t(EfiConsoleControlScreenGraphics));
      EXPECT_EQ(r.consoles().console_control()->mode(), uint32_t(EfiConsoleControlScreenGraphics));
    }
  }
}

TEST(BootLogo, WithoutATextConsoleOnlyTheDrawingHappens) {
  Board b = ScreenBoard({Pic(0, 0, TaggedBmp(1, 20, 10), 0, 3, 4)});
  b.consoles.text.present = false;
  LogoRun r(b);
  // Makes sure the board really has no ConOut. Clearing the screen or hiding the cursor through it
  // would then go through a null pointer.
  ASSERT_EQ(r.fw().system_table()->ConOut, nullptr);
  EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
  EXPECT_TRUE(r.DrawnAt(1, 3, 4, 20, 10));
  EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
}

// ------------------------------------------------------------------ policy
TEST(BootLogo, TheSuppliedBitmapIsDrawnCentredOnceAndNeverFreed) {
  // The supplied bitmap takes precedence: with or without a provider the result is the same single
  // draw, and its status is returned instead of the EFI_NOT_FOUND of the picture loop.
  for (bool provider : {true, false}) {
    SCOPED_TRACE(provider ? "with provider" : "without provider");
    Board b = ScreenBoard({Pic(0, 0, TaggedBmp(1, 20, 10))});
    b.logo_provider.present = provider;
    b.logo_policy.present = true;
    b.logo_policy.flags = 0x01;
    b.logo_policy.supplied.kind = Board::SuppliedLogoSetup::Kind::Solid;
    b.logo_policy.supplied.colour = 0x123456;
    b.logo_policy.supplied.width = 100;
    b.logo_policy.supplied.height = 51;
    LogoRun r(b);
    // Kept for comparison after the call: the supplied bitmap belongs to the policy module and
    // must come out with the same size and the same bytes, four per pixel.
    const auto pixels = r.modules().policy().pixels();
    EXPECT_EQ(r.Show(), EFI_SUCCESS) << "the status of the draw";
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = {0x56, 0x34, 0x12, 0};
    // The two corners of the 100 x 51 bitmap: it starts at (462, 358) and ends at 462 + 99 = 561
    // and 358 + 50 = 408. The two checks after them look one pixel to the left and one above.
    // Colour 0x123456 is red 12, green 34, blue 56, and blue comes first in the pixel.
    EXPECT_TRUE(Same(r.screen().At(462, 358), colour));
    EXPECT_TRUE(Same(r.screen().At(561, 408), colour));
    EXPECT_FALSE(Same(r.screen().At(461, 358), colour));
    EXPECT_FALSE(Same(r.screen().At(462, 357), colour));
    EXPECT_EQ(r.Blts(), 1u);
    const auto log = r.ProviderLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "GetImage"), 0) << "one iteration, no provider pictures";
    EXPECT_TRUE(r.DecoderLog().empty());
    EXPECT_TRUE(r.fatal.empty()) << r.fatal.front();
    EXPECT_EQ(r.modules().policy().pixels().size(), pixels.size());
    EXPECT_EQ(std::memcmp(r.modules().policy().pixels().data(), pixels.data(), pixels.size() * 4), 0);
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  }
}

// A provider picture and a supplied bitmap are both available, so an empty screen is the effect of
// the logo mode and not of having nothing to draw.
TEST(BootLogo, LogoModeOneDrawsNothingAndSetsTheBaseRow) {
  Board b = ScreenBoard({Pic(0, 0, TaggedBmp(1, 20, 10))});
  b.logo_policy.present = true;
  b.logo_policy.logo_mode = 1;
  b.logo_policy.flags = 0x01;
  b.logo_policy.supplied.kind = Board::SuppliedLogoSetup::Kind::Solid;
  b.logo_policy.supplied.width = 10;
  b.logo_policy.supplied.height = 10;
  LogoRun r(b);
  // A value other than the expected one goes in first, so the 384 at the end proves that Show set
  // the row.
  r.diag->SetStringBaseRow(7);
  EXPECT_EQ(r.Show(), EFI_SUCCESS);
  EXPECT_EQ(r.Blts(), 0u);
  EXPECT_TRUE(r.ProviderLog().empty());
  EXPECT_EQ(r.TextCount(sim::TextCall::Kind::EnableCursor), 0u);
  UINTN row = 0;
  r.diag->GetBadgingPlacement(&row, nullptr);
  EXPECT_EQ(row, 384u);
}

// ------------------------------------------------------------------ UGA
TEST(BootLogo, OnAUgaScreenPicturesAreDrawnThroughUgaDraw) {
  Board b = ScreenBoard({Pic(0, 0, TaggedBmp(1, 20, 10), 4, 10, 20)});
  b.display.uga = true;
  LogoRun r(b);
  // Confirms that there is no graphics output, so the one Blt counted below must have gone through
  // UGA Draw.
  ASSERT_EQ(r.console().gop(), nullptr);
  EXPECT_EQ(r.Show(), EFI_NOT_FOUND);
  // Code 4 works as on a graphics output: 1024 - 10 - 20 = 994 and 768 - 20 - 10 = 738.
  EXPECT_TRUE(r.DrawnAt(1, 1024 - 10 - 20, 768 - 20 - 10, 20, 10));
  EXPECT_EQ(r.Blts(), 1u);
  EXPECT_GE(r.console().calls.get_mode, 1u);
  EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
}

TEST(BootLogo, ScreenlessAndUgaSwitchFailuresAreUnsupported) {
  {
    SCOPED_TRACE("no graphics output and no UGA Draw");
    Board b = ScreenBoard({Pic(0, 0, TaggedBmp(1, 20, 10))});
    b.display.console = false;
    LogoRun r(b);
    // Counted before the call: without a screen the call has to give up before it asks the
    // provider for anything.
    const size_t provider_calls = r.modules().provider().calls().size();
    EXPECT_EQ(r.services->ShowBootLogo(r.services, const_cast<EFI_GUID*>(&kLogoFile)), EFI_UNSUPPORTED);
    EXPECT_EQ(r.modules().provider().calls().size(), provider_calls);
  }
  // Unlike on a graphics output, where a failed switch is passed over, a failed UGA mode ends the
  // call. Neither the 800 x 600 picture nor the class-1 picture after it is drawn.
  SCOPED_TRACE("UGA SetMode fails after UseImageResolution");
  auto native = Pic(0, 0, TaggedBmp(1, 800, 600));
  native.native = true;
  Board b = ScreenBoard({native, Pic(1, 0, TaggedBmp(2, 20, 10))});
  b.display.uga = true;  // 1024 x 768 only: no 800 x 600 mode
  LogoRun r(b);
  EXPECT_EQ(r.Show(), EFI_UNSUPPORTED);
  EXPECT_EQ(r.Blts(), 0u);
  EXPECT_EQ(r.Where(1), std::nullopt);
  EXPECT_EQ(r.boot.display().output(0).resolution(), (sim::DisplayResolution{1024, 768}));
  EXPECT_TRUE(r.Leaked().empty()) << "the picture and its bitmap are freed";
}

// ------------------------------------------------------------------ flash-map composite
logo_boards::LogoArea Area(int16_t x, int16_t y, uint8_t tag, uint32_t w, uint32_t h) {
  // The offsets are signed, so an area may begin to the left of or above the screen.
  logo_boards::LogoArea a;
  a.flags = 0x00;  // left, top, pixels, BMP
  a.offset_x = x;
  a.offset_y = y;
  a.file = TaggedBmp(tag, w, h);
  return a;
}

// Area A covers x 100 to 149 and y 200 to 219, area B x 120 to 149 and y 210 to 249. They overlap
// from (120, 210) on, where the later area must win. The provider contributes its strings but none
// of its pictures, and the status is that of the composite.
TEST(BootLogo, TheFlashMapCompositeIsDrawnAtItsPosition) {
  struct Case {
    const char* name;
    std::vector<logo_boards::LogoArea> areas;
    bool provider;
    // Where the first area must appear. An offset of -7 makes the destination negative, so nothing
    // is drawn, yet the call succeeds. An offset of -50 with a width of 50 ends at column -1, and
    // 1024 is one past the last column, so neither logo touches the screen.
    Position a_at;
    uint64_t strings;
    EFI_STATUS status;
  } cases[] = {
      {"two logos", {Area(100, 200, 0xA0, 50, 20), Area(120, 210, 0xB0, 30, 40)}, false, At(100, 200), 0,
       EFI_SUCCESS},
      {"two logos, strings from the provider",
       {Area(100, 200, 0xA0, 50, 20), Area(120, 210, 0xB0, 30, 40)},
       true,
       At(100, 200),
       1,
       EFI_SUCCESS},
      {"a single logo left of the screen: composed, but not drawn", {Area(-7, 30, 0xA0, 50, 20)}, true, std::nullopt,
       1, EFI_SUCCESS},
      {"no logo areas: the composition's status, strings still drawn", {}, true, std::nullopt, 1, EFI_NOT_FOUND},
      {"logos wholly off the screen", {Area(-50, 10, 0xA0, 50, 10), Area(1024, 0, 0xB0, 5, 5)}, true, std::nullopt, 1,
       EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b = logo_boards::FlashLogoBoard(c.areas);
    b.logo_provider.present = c.provider;
    // The provider offers a real picture with tag 1, so its absence later means it was passed
    // over, not that there was none.
    b.logo_provider.pictures = {Pic(0, 0, TaggedBmp(1, 20, 10))};
    b.logo_provider.strings = {PlacedString(u"Badge", 600, 600)};
    LogoRun r(b, PSD_DRIVER_DIAG_FLASH_LOGOS);
    EXPECT_EQ(r.Show(), c.status);
    EXPECT_EQ(r.Where(0xA0), c.a_at);
    if (c.a_at) {
      // The first pixel of B at the overlap, then the first pixel of A's last row, which B does
      // not reach.
      EXPECT_TRUE(Same(r.screen().At(120, 210), Tagged(0xB0, 0, 0)));
      EXPECT_TRUE(Same(r.screen().At(100, 219), Tagged(0xA0, 0, 19)));
    }
    EXPECT_EQ(r.Where(1), std::nullopt) << "the provider's pictures are not used";
    const auto log = r.ProviderLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "GetImage"), 0);
    EXPECT_EQ(r.StringsDrawn(), c.strings);
    EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  }
}

}  // namespace
