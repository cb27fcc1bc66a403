// The simulated logo modules' own contracts: the provider's instance
// stepping and pool copies, the boot-logo protocol's argument checks, BMP and
// BGRT (checked with iasl), the badging-string protocol's placement rounds,
// the badging-record consumer, a hook answering a 24-byte record, and
// pictures read in place from the flash window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../driver/DriverBoot.h"
#include "../logo/LogoBoards.h"
#include "sim/logo/Codecs.h"
#include "sim/modules/Hooks.h"
#include "sim/modules/LogoModules.h"

using namespace logo_boards;
using sim::Board;
using sim::Bytes;

namespace {

// One 800 x 600 output, and a provider with three pictures and two strings. Class 0 owns the first
// and third pictures, with the class 1 picture between them, so stepping through class 0 has to
// pass over an entry. The tests depend on this order and on the values below.
Board ProviderBoard() {
  Board b;
  b.display.outputs.push_back({});
  b.display.outputs[0].modes = {{800, 600}};
  b.logo_provider.present = true;
  // The tag also sets the placement and x, so a returned attribute or x tells which picture came
  // back: tag 3 gives placement 3 and x 30. The height is 4 for all three, while the widths
  // differ.
  auto picture = [](uint32_t cls, uint8_t tag, uint32_t w, bool native = false) {
    Board::ProviderPictureSetup p;
    p.picture_class = cls;
    p.file = TaggedBmp(tag, w, 4);
    p.placement = tag;
    p.x = tag * 10;
    p.native = native;
    return p;
  };
  b.logo_provider.pictures = {picture(0, 1, 8), picture(1, 2, 9), picture(0, 3, 10, true)};
  Board::BadgingStringSetup any, only7;
  any.text = u"abc";
  only7.text = u"seven";
  only7.selector = 7;
  only7.x = 5;
  only7.y = 6;
  // List position is the index that GetBadgingString takes. The first string sets no selector and
  // no coordinates, which makes it answer to any selector the tests pass and ask for automatic
  // placement.
  b.logo_provider.strings = {any, only7};
  return b;
}

// GetImage reads the instance and class, and on success moves the instance on by one, so a caller
// walks a class by calling until EFI_NOT_FOUND. Every image is a pool block that the caller frees.
// UseImageResolution depends on the GetImage call before it, so the order of calls in the second
// half matters.
TEST(LogoProviderModule, InstancesStepWithinAClassAndImagesArePoolCopies) {
  sim::Boot boot(ProviderBoard());
  auto& provider = sim::LogoModulesOf(boot.firmware())->provider();
  PLATFORM_LOGO_PROTOCOL* p = provider.protocol();
  ASSERT_EQ(boot.Locate(gPlatformLogoProtocolGuid), p);
  // Format starts at 99 so that the 0 expected below must have been written by the provider.
  UINT32 instance = 0, cls = 0, format = 99, attribute = 0;
  UINTN size = 0, x = 0, y = 0;
  VOID* image = nullptr;
  std::vector<UINTN> xs;
  while (p->GetImage(p, &instance, &cls, &format, &image, &size, &attribute, &x, &y) == EFI_SUCCESS) {
    EXPECT_TRUE(boot.firmware().pool().Owns(image));
    EXPECT_EQ(format, 0u);
    xs.push_back(x);
    boot.firmware().pool().Free(image);
  }
  EXPECT_EQ(xs, (std::vector<UINTN>{10, 30})) << "class 0 in board order";
  // Two successes moved the instance from 0 to 2, and the call that ended the loop left it there.
  EXPECT_EQ(instance, 2u);
  // The instance counts within one class, so it has to go back to 0 when the class changes.
  cls = 1, instance = 0;
  ASSERT_EQ(p->GetImage(p, &instance, &cls, &format, &image, &size, &attribute, &x, &y), EFI_SUCCESS);
  EXPECT_EQ(attribute, 2u);
  EXPECT_EQ(instance, 1u);
  // An image left unfreed shows in the pool's live blocks.
  EXPECT_EQ(boot.firmware().pool().Live().size(), 1u);
  boot.firmware().pool().Free(image);
  cls = 2, instance = 0;
  EXPECT_EQ(p->GetImage(p, &instance, &cls, &format, &image, &size, &attribute, &x, &y), EFI_NOT_FOUND);
  // Native size: the answer is the board's mark on the picture handed out
  // last, whatever size the caller passes.
  EXPECT_FALSE(p->UseImageResolution(p, 0, 10, 4, nullptr, nullptr)) << "the last GetImage found nothing";
  // Makes one picture the last one handed out, which is the state UseImageResolution answers from.
  // The image is freed at once because the answer comes from the picture's mark and not from its
  // pixels.
  auto hand_out = [&](uint32_t of_class, uint32_t at) {
    cls = of_class, instance = at;
    ASSERT_EQ(p->GetImage(p, &instance, &cls, &format, &image, &size, &attribute, &x, &y), EFI_SUCCESS);
    boot.firmware().pool().Free(image);
  };
  // Both values start at 5, an answer neither case gives, so the checks show that the provider
  // writes them on TRUE and on FALSE alike.
  UINT64 value1 = 5, value2 = 5;
  hand_out(0, 1);  // tag 3, 10 x 4, marked native
  EXPECT_TRUE(p->UseImageResolution(p, 0, 8, 4, &value1, &value2)) << "not the picture's size, still its answer";
  // On TRUE the outputs repeat the caller's 8 x 4, not the 10 x 4 of the picture itself.
  EXPECT_EQ(std::make_pair(value1, value2), std::make_pair(UINT64(8), UINT64(4)));
  hand_out(0, 0);  // tag 1, 8 x 4, not marked
  EXPECT_FALSE(p->UseImageResolution(p, 0, 10, 4, &value1, &value2)) << "the marked picture's size, another picture";
  EXPECT_EQ(std::make_pair(value1, value2), std::make_pair(UINT64(0), UINT64(0)));
  EXPECT_EQ(provider.calls().front().service, "GetImage");
  // The log holds the arguments as they were on entry: the first call of the loop is recorded with
  // instance 0, although the same call then advanced it to 1.
  EXPECT_EQ(provider.calls().front().args, "instance=0 class=0");
}

// Index and selector must both match: index 0 answers selector 3 because it names none, index 1
// refuses 3 and accepts 7, and index 2 is past the end. The two board faults are independent of
// this, so the strings can still be fetched although the count fails.
TEST(LogoProviderModule, BadgingStringsBySelectorAndTheBoardsFaults) {
  Board b = ProviderBoard();
  b.logo_provider.bad_class = 9;
  b.logo_provider.count_fails = EFI_DEVICE_ERROR;
  sim::Boot boot(b);
  PLATFORM_LOGO_PROTOCOL* p = sim::LogoModulesOf(boot.firmware())->provider().protocol();
  UINTN count = 0;
  EXPECT_EQ(p->GetBadgingStringCount(p, &count), EFI_DEVICE_ERROR);
  CHAR16* s = nullptr;
  UINTN x = 0, y = 0;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL fg{}, bg{};
  ASSERT_TRUE(p->GetBadgingString(p, 0, 3, 0, &s, &x, &y, &fg, &bg));
  EXPECT_EQ(std::u16string(s), u"abc");
  EXPECT_EQ(x, ~UINTN(0)) << "automatic placement";
  EXPECT_EQ(fg.Red, 0xFF);
  // The text is a pool copy that belongs to the caller, like the images.
  boot.firmware().pool().Free(s);
  EXPECT_FALSE(p->GetBadgingString(p, 1, 3, 0, &s, &x, &y, &fg, &bg)) << "selector 7 only";
  ASSERT_TRUE(p->GetBadgingString(p, 1, 7, 0, &s, &x, &y, &fg, &bg));
  EXPECT_EQ(x, 5u);
  boot.firmware().pool().Free(s);
  EXPECT_FALSE(p->GetBadgingString(p, 2, 7, 0, &s, &x, &y, &fg, &bg));
  UINT32 instance = 0, cls = 0, format = 0, attribute = 0;
  VOID* image = nullptr;
  ASSERT_EQ(p->GetImage(p, &instance, &cls, &format, &image, &x, &attribute, &x, &y), EFI_SUCCESS);
  EXPECT_EQ(cls, 9u) << "the fault leaves Class at the board's value";
  boot.firmware().pool().Free(image);
}

// Goes through the life of one logo: refused calls, a good one, the table and bitmap made from it,
// and its removal. The table is checked by hand first and then by iasl where that is installed.
TEST(BootLogoModule, KeepsACopyAndBuildsTheBgrtWithItsBmp) {
  Board b;
  b.boot_logo.present = true;
  sim::Boot boot(b);
  auto& m = sim::LogoModulesOf(boot.firmware())->boot_logo();
  EFI_BOOT_LOGO_PROTOCOL* p = m.protocol();
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> logo(3 * 2);
  // Index i is column i % 3 of row i / 3, so i = 4 is pixel (1, 1). A distinct value for every
  // pixel lets the later checks notice swapped rows or columns.
  for (uint32_t i = 0; i < logo.size(); ++i) logo[i] = Tagged(0x40, i % 3, i / 3);
  // The last two arguments are width and height, so this call has a width of 0.
  EXPECT_EQ(p->SetBootLogo(p, logo.data(), 10, 20, 0, 2), EFI_INVALID_PARAMETER);
  // 2^40 x 2^40 is 2^80, which wraps to 0 in 64 bits. A plain multiplication would take this for
  // an empty picture, so the size has to be checked for overflow before it is used.
  EXPECT_EQ(p->SetBootLogo(p, logo.data(), 10, 20, UINTN(1) << 40, UINTN(1) << 40), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(m.has_logo());
  ASSERT_EQ(p->SetBootLogo(p, logo.data(), 10, 20, 3, 2), EFI_SUCCESS);
  logo[0] = {};  // the caller frees or reuses its buffer: the module kept its own copy
  ASSERT_TRUE(m.has_logo());
  EXPECT_TRUE(Same(m.logo()[0], Tagged(0x40, 0, 0)));

  const Bytes& t = m.bgrt();
  // 36 bytes of common ACPI header and 20 of BGRT fields. The offsets used below count from the
  // start of the table: status at 38, image type at 39 and image address at 40.
  ASSERT_EQ(t.size(), 56u);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "BGRT");
  uint8_t sum = 0;
  for (uint8_t v : t) sum = uint8_t(sum + v);
  EXPECT_EQ(sum, 0) << "the checksum makes the table add up to 0";
  uint64_t address = 0;
  std::memcpy(&address, t.data() + 40, 8);
  // The table holds the raw address of the module's own BMP bytes, so that buffer must stay where
  // it is for as long as the table is in use.
  EXPECT_EQ(address, reinterpret_cast<uint64_t>(m.bmp().data()));
  EXPECT_EQ(t[38], 1) << "displayed";
  EXPECT_EQ(t[39], 0) << "a bitmap";

  const Bytes& bmp = m.bmp();
  // Three pixels of 3 bytes make 9, padded to a multiple of 4, so the file has 54 + 2 x 12 = 78
  // bytes.
  ASSERT_EQ(bmp.size(), 54u + 2 * 12) << "rows of 9 bytes padded to 12";
  sim::Picture decoded;
  std::string why;
  ASSERT_TRUE(sim::DecodeBmp(bmp.data(), bmp.size(), &decoded, &why)) << why;
  ASSERT_EQ(decoded.width, 3u);
  for (uint32_t i = 0; i < 6; ++i) {
    const uint8_t* px = decoded.bgra.data() + i * 4;
    // The decoder returns the top row first although the file stores the bottom row first, so i
    // maps to the same pixel as in the source. The fourth byte is set to 0 here and not compared.
    EXPECT_TRUE(Same({px[0], px[1], px[2], 0}, Tagged(0x40, i % 3, i / 3))) << i;
  }
  EXPECT_EQ(bmp[54], 0) << "bottom-up: the file starts with the last row (blue of pixel (0, 1))";
  EXPECT_EQ(bmp[55], 1);

  // iasl reads the table as an ACPI BGRT.
  const char* found = nullptr;
  for (const char* candidate : {"/usr/bin/iasl", "/usr/local/bin/iasl"})
    if (std::filesystem::exists(candidate)) found = candidate;
  // The shell lookup runs when neither fixed path exists, and finds iasl elsewhere on the PATH.
  if (found == nullptr && std::system("command -v iasl >/dev/null 2>&1") == 0) found = "iasl";
  // The checks above need no outside tool and have already run. GTEST_SKIP returns from the test
  // at this point.
  if (found == nullptr) GTEST_SKIP() << "iasl (acpica-tools) is not installed";
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("psd-bgrt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "bgrt.dat", std::ios::binary).write(reinterpret_cast<const char*>(t.data()), t.size()); }
  // The stream that wrote bgrt.dat was a temporary, closed at the end of its statement, so the
  // file is complete before iasl opens it. With -d, iasl disassembles the table into bgrt.dsl
  // beside it.
  const std::string cmd = std::string(found) + " -d " + (dir / "bgrt.dat").string() + " > " +
                          (dir / "iasl.log").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "bgrt.dsl");
  std::stringstream text;
  text << in.rdbuf();
  std::ifstream log_in(dir / "iasl.log");
  std::stringstream log;
  log << log_in.rdbuf();
  // Both files are in memory by now, so the folder can go before the checks that might end the
  // test.
  std::filesystem::remove_all(dir);
  const std::string dsl = text.str();
  EXPECT_NE(dsl.find("Signature : \"BGRT\""), std::string::npos) << dsl;
  // Offsets are printed in hexadecimal: x 10 is 0A and, below, y 20 is 14.
  EXPECT_NE(dsl.find("Image OffsetX : 0000000A"), std::string::npos) << dsl;
  EXPECT_NE(dsl.find("Image OffsetY : 00000014"), std::string::npos) << dsl;
  EXPECT_NE(dsl.find("Displayed : 1"), std::string::npos) << dsl;
  EXPECT_EQ(log.str().find("Incorrect checksum"), std::string::npos) << log.str();
  EXPECT_EQ(dsl.find("Incorrect checksum"), std::string::npos) << dsl;

  // A NULL buffer takes the logo back.
  ASSERT_EQ(p->SetBootLogo(p, nullptr, 0, 0, 0, 0), EFI_SUCCESS);
  EXPECT_FALSE(m.has_logo());
  EXPECT_TRUE(m.bgrt().empty());
}

// The module keeps state between PlaceStringEntry calls: automatic strings take successive lines
// until a final call ends the round, and the next round starts again at the first line.
TEST(BadgingStringModule, AutomaticStringsStackPerRoundAndFinalEndsIt) {
  Board b;
  b.display.outputs.push_back({});
  b.display.outputs[0].modes = {{800, 600}};
  b.badging_strings.present = true;
  Board::BadgingStringSetup a, fixed, seven;
  a.text = u"abc";
  a.foreground = 0x112233;
  fixed.text = u"fixed";
  fixed.x = 40, fixed.y = 50;
  seven.text = u"seven";
  seven.selector = 7;
  b.badging_strings.strings = {a, fixed, seven};
  sim::Boot boot(b);
  auto& m = sim::LogoModulesOf(boot.firmware())->badging_strings();
  BADGING_STRING_PROTOCOL* p = m.protocol();
  UINTN count = 0;
  ASSERT_EQ(p->GetStringCount(p, 0, &count), EFI_SUCCESS);
  // The strings without a selector count for any selector, so 0 finds two of them and 7 finds the
  // same two plus "seven".
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(p->GetStringCount(p, 7, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL fg{}, bg{};
  ASSERT_EQ(p->GetStringColors(0, 0, &fg, &bg), EFI_SUCCESS) << "no interface pointer in the first place";
  // The board's 0x112233 has red in its top byte and blue in its lowest.
  EXPECT_EQ(fg.Red, 0x11);
  EXPECT_EQ(fg.Blue, 0x33);

  CHAR16 abc[] = u"abc";
  // The second pass expects the same positions as the first, which fails if the final call does
  // not reset the stack.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    UINTN x = ~UINTN(0), y = 17;
    ASSERT_EQ(p->PlaceStringEntry(p, FALSE, TRUE, 400, abc, &x, &y), EFI_SUCCESS);
    // "abc" is centred on the 800-pixel output with cells 8 wide: (800 - 3 x 8) / 2 = 388. The 17
    // passed in y is replaced by the base line, 400.
    EXPECT_EQ(x, 388u);
    EXPECT_EQ(y, 400u);
    UINTN fx = 40, fy = 50;
    ASSERT_EQ(p->PlaceStringEntry(p, FALSE, TRUE, 400, abc, &fx, &fy), EFI_SUCCESS);
    EXPECT_EQ(fx, 40u) << "a string with its own coordinates keeps them";
    x = 3, y = ~UINTN(0);
    ASSERT_EQ(p->PlaceStringEntry(p, FALSE, TRUE, 400, abc, &x, &y), EFI_SUCCESS);
    EXPECT_EQ(x, 388u) << "either coordinate automatic places both";
    // One line of 19 below the first: 400 + 19. The fixed string placed in between used up no
    // line, and the count of 2 below leaves it out too.
    EXPECT_EQ(y, 419u);
    EXPECT_EQ(m.round_placements(), 2u);
    // The first flag marks the final call, which ends the round and needs no text or coordinates.
    ASSERT_EQ(p->PlaceStringEntry(p, TRUE, TRUE, 0, nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(m.round_placements(), 0u);
  }
  EXPECT_EQ(m.rounds_ended(), 2u);
  CHAR16* s = nullptr;
  UINTN x = 0, y = 0;
  ASSERT_EQ(p->GetStringEntry(p, 2, 7, &s, &x, &y), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(s), u"seven");
  boot.firmware().pool().Free(s);
  EXPECT_EQ(p->GetStringEntry(p, 2, 0, &s, &x, &y), EFI_NOT_FOUND);
}

// A module that watches for badging records, and a hook on the badging hook
// point, both setting Status 1 in the driver's 24-byte record.
TEST(BadgingConsumers, TheNotifyConsumerAndAHookTakeTheRecordOver) {
  // The two takers are reached by different routes: the consumer by installing the record as a
  // protocol interface, the hook by signalling the hook point through the diagnostics protocol.
  // Each route gets its own record, so one Status cannot hide the other.
  Board b = ProviderBoard();
  b.badging_consumer.present = true;
  b.badging_consumer.take_over = true;
  sim::HookSpec hook;
  hook.point = gBadgingNotifyProtocolGuid;
  hook.action = sim::HookAction::Answer;
  hook.answer = BadgingStringsDrawn;
  b.hooks.push_back(hook);
  testing_support::DiagBoot d(b);
  ASSERT_NE(d.diag, nullptr);
  auto& consumer = sim::LogoModulesOf(d.fw())->badging_consumer();
  PLATFORM_LOGO_PROTOCOL* logo = sim::LogoModulesOf(d.fw())->provider().protocol();

  // Status starts at 0, so the value checked later must have been written by the consumer. The
  // selector is 7, which both strings of the board answer to.
  BADGING_RECORD record{BadgingRecordSize, 0, logo, 7, 2, {}};
  EFI_HANDLE handle = nullptr;
  // The record itself is the interface. The consumer runs inside this call and writes to the
  // record through that pointer, so the result can be read as soon as the call returns.
  ASSERT_EQ(d.bs()->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&gBadgingNotifyProtocolGuid),
                                             EFI_NATIVE_INTERFACE, &record),
            EFI_SUCCESS);
  ASSERT_EQ(consumer.records().size(), 1u);
  const auto& seen = consumer.records()[0];
  EXPECT_EQ(seen.size, 24u);
  EXPECT_EQ(seen.selector, 7);
  EXPECT_EQ(seen.option, 2);
  EXPECT_EQ(seen.logo, reinterpret_cast<uint64_t>(logo));
  EXPECT_EQ(record.Status, BadgingStringsDrawn);
  EXPECT_EQ(seen.strings_drawn, 2u) << "both strings answer for selector 7";
  // "abc" is 24 pixels wide, so it starts at (800 - 24) / 2 = 388, on the output's middle row,
  // 300.
  EXPECT_TRUE(Same(d.boot.display().output(0).Pixel(388, 300), sim::kBadgingMarker));

  BADGING_RECORD signalled{BadgingRecordSize, 0, logo, 1, 0, {}};
  ASSERT_EQ(d.diag->SignalHookPoint(&gBadgingNotifyProtocolGuid, reinterpret_cast<HOOK_RECORD*>(&signalled)),
            EFI_SUCCESS);
  EXPECT_EQ(signalled.Status, BadgingStringsDrawn);
  ASSERT_FALSE(d.fw().hooks().calls().empty());
  const auto& call = d.fw().hooks().calls().back();
  EXPECT_EQ(call.size, 24u);
  // The payload is the record without its first 8 bytes, 24 - 8 = 16, so payload index 8 is record
  // offset 16.
  EXPECT_EQ(call.payload.size(), 16u);
  EXPECT_EQ(call.payload[8], 1) << "the Selector, at offset 16 of the record";
  EXPECT_TRUE(call.answered);
}

// The picture lies in simulated flash at a machine address, so the decoder has to fetch it through
// the machine's reads. The first area sits one stride above the window's base, and the base itself
// reads as erased.
TEST(FlashWindow, DecodersReadLogoAreasThroughTheMachineInOneBlock) {
  LogoArea a;
  a.file = TaggedBmp(5, 16, 16);
  Board b = FlashLogoBoard({a});
  testing_support::DiagBoot d(b);
  const auto* window = sim::LogoModulesOf(d.fw())->flash_window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->base(), kFlashBase);
  // Two bytes read little-endian: 'B' is 0x42 and 'M' is 0x4D.
  EXPECT_EQ(d.boot.machine().MmioRead(kFlashBase + kAreaStride, 2), 0x4D42u) << "\"BM\" at the area's offset";
  EXPECT_EQ(d.boot.machine().MmioRead(kFlashBase, 1), 0xFFu) << "erased flash between areas";
  // Taken after the two reads above, so they do not count against the decoder.
  const size_t mmio_before = d.boot.machine().mmio_log().size();
  std::vector<Logo> logos;
  ASSERT_EQ(Catalogue(d, &logos), EFI_SUCCESS);
  ASSERT_EQ(logos.size(), 1u);
  // In a picture 16 wide, index 17 is row 1, column 1.
  EXPECT_TRUE(Same(logos[0].pixels[17], Tagged(5, 1, 1)));
  // The picture has 256 pixels, so reading it piece by piece would log far more than 8 accesses.
  EXPECT_LT(d.boot.machine().mmio_log().size() - mmio_before, 8u) << "no access per byte";
  EXPECT_FALSE(d.boot.trace().Find(sim::TraceKind::Mmio, "read-block").empty());

  // A range that runs past the window cannot be read whole: the decoder refuses it.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  UINTN w = 0, h = 0;
  const auto* in_flash = reinterpret_cast<const VOID*>(kFlashBase + kAreaStride);
  // The start is one stride into the window and the length is the whole window, so the range ends
  // one stride past the window's end.
  EXPECT_EQ(d.diag->DecodeLogoImage(in_flash, window->size(), 0, &bitmap, &w, &h), EFI_UNSUPPORTED);
  ASSERT_EQ(d.diag->DecodeLogoImage(in_flash, a.file.size(), 0, &bitmap, &w, &h), EFI_SUCCESS);
  EXPECT_EQ(w, 16u);
  // The decoded bitmap is a pool block that the caller frees.
  d.bs()->FreePool(bitmap);
}

}  // namespace
