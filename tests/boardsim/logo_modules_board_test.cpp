// Board-file keys of the logo modules (provider, policy, boot logo, badging
// strings and consumer, logo areas with their pictures), their errors, and
// the example board run with the flash-map image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tests/PlatformTokens.h"
#include "BoardText.h"
#include "platform/FlashMap.h"
#include "sim/BoardFile.h"
#include "sim/Boot.h"
#include "sim/logo/Codecs.h"
#include "sim/modules/LogoModules.h"
#include "tools/boardsim/Report.h"

namespace {

const std::filesystem::path kSource(PSD_SOURCE_DIR);
// Pictures named in board texts are resolved here, while the complete example board is loaded from
// kSource / "boards".
const std::filesystem::path kData = kSource / "tests" / "data";

sim::Board Load(const std::string& text) { return board_text::Load(text, kData); }
std::string ErrorOf(const std::string& text) { return board_text::ErrorOf(text, kData); }

}  // namespace

// Sets the keys of all the logo tables in one text and checks the fields they fill. The last part
// goes down to the bytes, since a logo area's settings are packed into the 16-byte id of its
// flash-map entry.
TEST(LogoModulesBoardFile, EveryModuleFromItsTable) {
  const sim::Board b = Load(R"(
[logo_provider]
bad_class = 5
count_fails = "EFI_DEVICE_ERROR"
[[logo_provider.image]]
class = 2
format = "jpeg"
file = "pattern.jpg"
placement = 4
x = 10
y = 20
native = true
[[logo_provider.image]]
class = 0
format = 9
file = "pattern.bmp"
[[logo_provider.string]]
text = "Press F2"
x = "auto"
y = 400
foreground = 0xFF0000
selector = 3
[[logo_provider.string]]
null_string = true

[logo_policy]
logo_mode = "hidden"
flags = ["report_logo"]
supplied = { colour = 0x00FF00, width = 100, height = 900, record_width = 0 }

[boot_logo]
oem_id = "ABC"

[badging_strings]
[[badging_strings.string]]
text = "x"

[badging_consumer]
take_over = true

[flash_map]
[[flash_map.area]]
offset = 0x1000
file = "pattern.bmp"
logo = { offset_x = -5, percent_x = true, horizontal = "centre", vertical = "bottom", format = "animated", priority = -3, boards = [3, 0], disabled = true }
)");
  ASSERT_EQ(b.logo_provider.pictures.size(), 2u);
  // Format names become the decoder numbers, so "jpeg" is stored as 1. The second picture gives a
  // number that is kept without being looked up.
  EXPECT_EQ(b.logo_provider.pictures[0].format, 1u);
  EXPECT_EQ(b.logo_provider.pictures[0].x, 10u);
  EXPECT_TRUE(b.logo_provider.pictures[0].native);
  EXPECT_EQ(b.logo_provider.pictures[1].format, 9u) << "a raw format number";
  EXPECT_EQ(b.logo_provider.bad_class, 5u);
  EXPECT_EQ(b.logo_provider.count_fails, EFI_DEVICE_ERROR);
  ASSERT_EQ(b.logo_provider.strings.size(), 2u);
  EXPECT_FALSE(b.logo_provider.strings[0].null_string);
  EXPECT_TRUE(b.logo_provider.strings[1].null_string) << "text may be left out";
  // "auto" is stored as a coordinate with all 64 bits set, which keeps it apart from a position
  // such as the 400 in y.
  EXPECT_EQ(b.logo_provider.strings[0].x, ~0ULL);
  EXPECT_EQ(b.logo_provider.strings[0].y, 400u);
  EXPECT_EQ(b.logo_provider.strings[0].selector, 3);
  EXPECT_EQ(b.logo_policy.logo_mode, 1u);
  // The flag names are turned into bits, and report_logo is bit 2.
  EXPECT_EQ(b.logo_policy.flags, 0x04);
  EXPECT_EQ(b.logo_policy.supplied.height, 900);
  // The record may state a size other than that of the pixels. Here record_width = 0 has to be
  // kept as 0 and must not be replaced by the width of 100.
  EXPECT_EQ(b.logo_policy.supplied.width_override, 0);
  // The OEM id is a fixed field of six characters, so a shorter one is filled up with spaces. A
  // longer one is an error, as the table of bad values shows.
  EXPECT_EQ(std::string(b.boot_logo.oem_id.begin(), b.boot_logo.oem_id.end()), "ABC   ");
  EXPECT_TRUE(b.badging_strings.present);
  EXPECT_TRUE(b.badging_consumer.take_over);
  ASSERT_EQ(b.flash_map.areas.size(), 1u);
  const auto& area = b.flash_map.areas[0];
  // The board gives no type for this area; the logo key is what makes it a logo area.
  EXPECT_TRUE(GuidsEqual(&area.type, &gLogoAreaTypeGuid));
  ASSERT_EQ(b.flash_area_files.size(), 1u);
  EXPECT_EQ(area.size, b.flash_area_files[0].bytes.size()) << "the size defaults to the file's";
  // Bytes 0 and 1 are offset_x, little-endian: -5 is 0xFFFB, stored as FB FF. Byte 4 packs several
  // of the choices into bits. Byte 6 is the priority as a signed byte, so -3 is 0xFD. The last six
  // bytes are the boards, 3 and 0, with 0xFF in the slots not used.
  const std::array<uint8_t, 16> want = {0xFB, 0xFF, 0, 0, 0x80 | 0x10 | 0x08 | 0x02, 1, 0xFD, 0, 0, 0,
                                        3,    0,    0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(area.id, want);
}

// Each row is a board with one mistake, and the message must name the key and say what is wrong.
// The limits follow from the storage: a priority is one signed byte, so 128 is the first value too
// large, and an area has six board slots, so seven do not fit. The picture rows go one past 32x16
// and the solid ones one past 10x10.
TEST(LogoModulesBoardFile, BadKeysAndValuesAreNamed) {
  struct Case {
    const char* name;
    const char* text;
    // The full path of the key to blame. Where two keys exclude each other, it is the one the
    // reader reports, for example id and not logo.
    const char* key;
    // A fragment of the explanation, so that a row cannot pass on an unrelated error about the
    // same key.
    const char* what;
  } cases[] = {
      {"unknown provider key", "[logo_provider]\nbad_klass = 1", "logo_provider.bad_klass", "unknown key"},
      {"image without file", "[[logo_provider.image]]\nclass = 0\nformat = \"bmp\"", "logo_provider.image[0].file",
       "missing"},
      {"class 3", "[[logo_provider.image]]\nclass = 3\nformat = \"bmp\"\nfile = \"pattern.bmp\"",
       "logo_provider.image[0].class", "too large"},
      {"format name", "[[logo_provider.image]]\nclass = 0\nformat = \"bnp\"\nfile = \"pattern.bmp\"",
       "logo_provider.image[0].format", "did you mean"},
      {"string coordinate", "[[logo_provider.string]]\ntext = \"a\"\nx = \"left\"", "logo_provider.string[0].x",
       "\"auto\""},
      {"supplied both", "[logo_policy.supplied]\nfile = \"pattern.bmp\"\ncolour = 1", "logo_policy.supplied.colour",
       "either"},
      {"supplied not decodable", "[logo_policy.supplied]\nfile = \"pattern.png\"\nformat = \"bmp\"",
       "logo_policy.supplied.file", "cannot be decoded"},
      {"supplied wider than its picture", "[logo_policy.supplied]\nfile = \"pattern.bmp\"\nwidth = 33",
       "logo_policy.supplied.width", "33 is larger than the pixels (32x16)"},
      {"supplied taller than its picture", "[logo_policy.supplied]\nfile = \"pattern.bmp\"\nheight = 17",
       "logo_policy.supplied.height", "17 is larger than the pixels (32x16)"},
      {"solid record wider than its pixels",
       "[logo_policy.supplied]\ncolour = 1\nwidth = 10\nheight = 10\nrecord_width = 11",
       "logo_policy.supplied.record_width", "11 is larger than the pixels (10x10)"},
      {"solid record taller than its pixels",
       "[logo_policy.supplied]\ncolour = 1\nwidth = 10\nheight = 10\nrecord_height = 11",
       "logo_policy.supplied.record_height", "larger than the pixels"},
      {"oem id too long", "[boot_logo]\noem_id = \"TOOLONGID\"", "boot_logo.oem_id", "at most 6"},
      {"consumer typo", "[badging_consumer]\ntakeover = true", "badging_consumer.takeover", "unknown key"},
      {"logo with id", "[[flash_map.area]]\noffset = 0\nsize = 4\nid = \"00\"\nlogo = {}", "flash_map.area[0].id",
       "either id or logo"},
      {"alignment", "[[flash_map.area]]\noffset = 0\nsize = 4\nlogo = { horizontal = \"middle\" }",
       "flash_map.area[0].logo.horizontal", "unknown value"},
      {"priority range", "[[flash_map.area]]\noffset = 0\nsize = 4\nlogo = { priority = 128 }",
       "flash_map.area[0].logo.priority", "out of range"},
      {"seven boards", "[[flash_map.area]]\noffset = 0\nsize = 4\nlogo = { boards = [1,2,3,4,5,6,7] }",
       "flash_map.area[0].logo.boards", "too many"},
      {"file larger than the area", "[[flash_map.area]]\noffset = 0\nsize = 4\nfile = \"pattern.bmp\"\nlogo = {}",
       "flash_map.area[0].file", "do not fit"},
      {"file beyond the window", "[[flash_map.area]]\noffset = 0x10000000\nfile = \"pattern.bmp\"\nlogo = {}",
       "flash_map.area[0].offset", "MiB"},
      {"no size, no file", "[[flash_map.area]]\noffset = 0\nlogo = {}", "flash_map.area[0].size", "missing"},
      {"descriptor typo", "[[flash_map.area]]\noffset = 0\nsize = 4\nlogo = { prio = 1 }",
       "flash_map.area[0].logo.prio", "unknown key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = ErrorOf(c.text);
    // The key is searched together with the file name before it and the colon after it, so a
    // message about a longer key does not match.
    EXPECT_NE(e.find(std::string("t.toml: ") + c.key + ":"), std::string::npos) << e;
    EXPECT_NE(e.find(c.what), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << "one line";
  }
}

// Runs the composite example, then follows the picture from the step results to the screen, the
// boot logo table and the files written out.
TEST(LogoModulesBoardRun, TheCompositeBoardReportsItsPictureAndTheBgrt) {
  const sim::Board board = sim::LoadBoardFile(kSource / "boards" / "logo-composite.toml");
  boardsim::RunOptions options;
  // This board needs the driver built with the flash-map logos, so the image is named here and not
  // left to the choice made from the steps.
  options.driver_path = PSD_DRIVER_DIAG_FLASH_LOGOS;
  const boardsim::RunResult r = testing_support::RunTestBoard(board, options);
  EXPECT_TRUE(r.ok()) << r.failures.size();
  const auto& steps = r.report.at("steps");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].at("status"), "EFI_SUCCESS");
  // The step's own status and the status of drawing are separate results, and both have to
  // succeed.
  EXPECT_EQ(steps[0].at("result").at("drawn"), "EFI_SUCCESS");
  EXPECT_EQ(steps[1].at("result").at("set_boot_logo"), "EFI_SUCCESS");
  const auto& logo = r.report.at("logo_modules");
  EXPECT_EQ(logo.at("boot_logo").at("kept"), true);
  EXPECT_EQ(logo.at("boot_logo").at("bgrt").at("file"), "bgrt.dat");
  // The table's host address and the checksum that follows from it are
  // zeros in the report, and said in words beside it.
  const std::string bytes = logo.at("boot_logo").at("bgrt").at("bytes");
  // Byte 9 is the checksum in the common ACPI table header.
  EXPECT_EQ(bytes.substr(2 * 9, 2), "00");
  // The image address is the 8 bytes from offset 40, hence 16 digits.
  EXPECT_EQ(bytes.substr(2 * 40, 16), std::string(16, '0'));
  EXPECT_EQ(logo.at("boot_logo").at("bgrt").at("image_address"), "bgrt-logo.bmp (the module's copy)");
  // This result cannot be worked out again from the text above, where the address and the checksum
  // are blanked.
  EXPECT_EQ(logo.at("boot_logo").at("bgrt").at("checksum_ok"), true);
  EXPECT_EQ(logo.at("flash_window").at("area_files"), 4);
  // A BGRT has a fixed size: the 36-byte ACPI header and 20 bytes of its own fields.
  ASSERT_EQ(r.bgrt.size(), 56u);
  // A BMP file starts with the letters BM.
  EXPECT_EQ(r.bgrt_logo.at(0), 'B');
  // The composite's top-left pixel on the screen is the main logo's.
  const int64_t x = steps[0].at("result").at("x"), y = steps[0].at("result").at("y");
  ASSERT_TRUE(r.screen.has_value());
  // Pixels are stored row by row, so the index is y times the screen width plus x. Using at makes
  // a position outside the screen throw instead of reading past the end.
  const auto& p = r.screen->pixels.at(size_t(y) * r.screen->width + size_t(x));
  EXPECT_NE(p.Blue | p.Green | p.Red, 0) << "something was drawn there";

  const auto out = std::filesystem::temp_directory_path() / ("psd-logo-composite-" + std::to_string(::getpid()));
  // The files must match what the run holds in memory, so their sizes are compared with the
  // table's 56 bytes and with r.bgrt_logo.
  boardsim::WriteOutputs(r, out);
  EXPECT_EQ(std::filesystem::file_size(out / "bgrt.dat"), 56u);
  EXPECT_EQ(std::filesystem::file_size(out / "bgrt-logo.bmp"), r.bgrt_logo.size());
  // The summary mentions the picture file when it is given the output directory.
  EXPECT_NE(boardsim::Summary(r, out).find("bgrt-logo.bmp"), std::string::npos);
  std::filesystem::remove_all(out);
}

// The policy sets its flag but supplies no bitmap, so the picture has to come from the provider.
// The call list shows that the provider was asked, and the position shows that the picture was
// centred.
TEST(LogoModulesBoardRun, TheReportListsTheProvidersAndThePolicysPart) {
  const sim::Board board = Load(R"(
[display]
outputs = [{ modes = ["1024x768"] }]

[decoders]
bmp = true

[logo_provider]
[[logo_provider.image]]
class = 2
format = "bmp"
file = "pattern.bmp"

[logo_policy]
flags = ["report_logo"]

[boot_logo]

[[steps]]
call = "GetBootLogoImage"
report = true
)");
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.driver_image, "diagnostics");
  const auto& step = r.report.at("steps").at(0);
  // The picture is 32x16 on a 1024x768 screen: (1024 - 32) / 2 is 496 across, and 384 - 8 is 376
  // down.
  EXPECT_EQ(step.at("result").at("x"), (1024 - 32) / 2);
  EXPECT_EQ(step.at("result").at("y"), 384 - 8);
  const auto& logo = r.report.at("logo_modules");
  const auto& calls = logo.at("logo_provider").at("calls");
  // One call is the whole traffic: the single class 2 picture is fetched once, as instance 0.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("service"), "GetImage");
  EXPECT_EQ(calls[0].at("args"), "instance=0 class=2");
  EXPECT_TRUE(logo.at("logo_policy").at("supplied").is_null()) << "bit 2 without a bitmap: the provider's picture";
  EXPECT_EQ(logo.at("boot_logo").at("logo").at("width"), 32);
  // The line end belongs to the match, so the count must be written in the singular and close the
  // line.
  EXPECT_NE(r.logo_summary.find("logo provider: 1 call\n"), std::string::npos) << r.logo_summary;
}

TEST(LogoModulesBoardFile, TheSuppliedPictureIsDecodedOnceWhenTheBoardIsRead) {
  // The board reader decodes the file to check it; the policy module shows
  // those pixels, without decoding the file a second time: with the file's
  // bytes spoiled after reading, the picture is still there. An animation's
  // first frame goes the same way.
  for (const char* picture : {"{ file = \"pattern.bmp\" }", "{ file = \"pattern-animated.gif\", format = \"gif\" }"}) {
    // The two pictures differ in how the format is given: the GIF names it, the BMP leaves it out.
    sim::Board b = Load(std::string("[logo_policy]\nsupplied = ") + picture + "\n");
    ASSERT_NE(b.logo_policy.supplied.decoded, nullptr) << picture;
    // Taken before the file bytes are overwritten, as the value to compare the policy's bitmap
    // with.
    const uint32_t width = b.logo_policy.supplied.decoded->width;
    // The length stays the same and just the contents become zeros, so a second decoding would
    // have no picture to find.
    std::fill(b.logo_policy.supplied.file.begin(), b.logo_policy.supplied.file.end(), uint8_t(0));
    sim::Boot boot(b);
    // The policy object belongs to the firmware inside boot, so this reference must not outlive
    // it.
    const auto& policy = sim::LogoModulesOf(boot.firmware())->policy();
    ASSERT_NE(policy.supplied(), nullptr) << picture;
    EXPECT_EQ(policy.supplied()->Width, width) << picture;
    // Width alone would not show a damaged picture, so the pixels are compared byte for byte over
    // the length of the decoded data.
    EXPECT_EQ(std::memcmp(policy.pixels().data(), b.logo_policy.supplied.decoded->bgra.data(),
                          b.logo_policy.supplied.decoded->bgra.size()),
              0)
        << picture;
  }
}

// A logo area that the flash map places past the flash window, below the
// BIOS region the flash image maps (0xFF400000 on), holds no picture: the decoder refuses it (it never reads it as a host pointer), the
// report says why, and the other logo is still composed.
TEST(LogoModulesBoardRun, ALogoAreaOutsideTheFlashWindowIsRefusedAndReported) {
  // The second area lies at flash_base + offset, 0xFF000000 + 0x200000 = 0xFF200000, which is
  // below 0xFF400000. It has no file, so it needs a size of its own.
  const sim::Board board = Load(R"(
[display]
outputs = [{ modes = ["800x600"], mode = 0 }]
[decoders]
bmp = true
[flash_map]
flash_base = 0xFF000000
[[flash_map.area]]
offset = 0x10000
file = "pattern.bmp"
logo = { horizontal = "centre", vertical = "centre" }
[[flash_map.area]]
offset = 0x200000
size = 0x1000
logo = { horizontal = "left", vertical = "top" }
[[steps]]
call = "ComposeLogoCatalogue"
)");
  boardsim::RunOptions options;
  options.driver_path = PSD_DRIVER_DIAG_FLASH_LOGOS;
  const boardsim::RunResult r = boardsim::RunBoard(board, options);
  ASSERT_EQ(r.report.at("steps").size(), 1u);
  // A refused picture does not fail the composition; the step succeeds with the logo that remains.
  EXPECT_EQ(r.report.at("steps")[0].at("status"), "EFI_SUCCESS");
  const auto& refused = r.report.at("logo_modules").at("decoders").at("refused");
  // Exactly one refusal also means that the first area, whose file is pattern.bmp, was accepted.
  ASSERT_EQ(refused.size(), 1u) << refused.dump();
  EXPECT_EQ(refused[0].at("format"), 0);
  EXPECT_EQ(refused[0].at("status"), "EFI_UNSUPPORTED");
  // The decoder was offered the whole area, so the count is the area's size of 4096 and not a
  // picture's length.
  EXPECT_EQ(refused[0].at("bytes"), 0x1000);
  // The reason contains the address worked out above, written with lower-case digits.
  EXPECT_NE(refused[0].at("why").get<std::string>().find("0xff200000"), std::string::npos) << refused[0].dump();
}
