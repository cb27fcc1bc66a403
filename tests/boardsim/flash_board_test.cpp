// Board files for the PCH and flash: the keys fill the Board, mistakes are
// named by their key, and boards/flash-and-timing.toml runs end to end with
// its report sections (the controller's regions, the published values, the
// part found, the measured time-stamp frequency, the SMBus base).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/PlatformTokens.h"
#include "BoardText.h"
#include "sim/BoardFile.h"
#include "sim/hw/FlashImage.h"
#include "tools/boardsim/Report.h"

namespace {

using board_text::ErrorOf;
using board_text::Load;

// The path starts from PSD_SOURCE_DIR and not from the working directory. The tests below that
// need the shipped board all get it from here.
std::filesystem::path ExampleBoard() { return std::filesystem::path(PSD_SOURCE_DIR) / "boards" / "flash-and-timing.toml"; }

}  // namespace

// Covers parsing alone: the text becomes a Board and no driver is run. The values differ from one
// another, so a key stored in the wrong field shows up as a mismatch.
TEST(FlashBoardFile, KeysFillTheBoard) {
  const sim::Board b = Load(R"(
[spi]
bar = 0xFED00000
components = 2
density = [4, 0x400000]
component_code = 0
host_read = 0x1F
host_write = 0x02
descriptor_control_fixed = 0x80000001
clock_hz = 48000000
[[spi.region]]
region = 1
base = 0x800000
limit = 0xBFFFFF
[[spi.region]]
region = 8
word = 0x00007FFF
[[spi.part]]
chip = "MX25L6436E"
sfdp = "none"
[[spi.part]]
jedec_id = "C22018"
size = 0x400000
sfdp_hex = "53464450"
[spi_access]
read_sfdp_fails = "EFI_DEVICE_ERROR"
[[memory_mapped_part]]
chip = "82802AC"
base = 0xFFB00000
[flash_parts]
selected = 0x12345678
[[flash_parts.part]]
token = 0x300
type = 1
id = 0xAC89
id_address = 0xFFB00000
name1 = "fwh"
[[flash_parts.part]]
token = 0x301
jedec_id = "EF4018"
id_bytes = 4
flag_bits = 0x40F
erase_block_size = 0x1000
no_type_data = false
[pm_timer]
width = 32
start = 0xFFFFFF00
io_base = 0x400
frequency_hz = 0
[tsc_frequency_table]
value = 1000
[smbus]
present = false
)");
  EXPECT_EQ(b.spi.bar, 0xFED00000u);
  EXPECT_EQ(b.spi.layout.components, 2u);
  // A small number such as 4 is taken as the density code itself, while a large one is taken as a
  // size in bytes. The codes count doublings of 512 KiB: 0x80000 << 3 is 0x400000, so the second
  // component gets code 3.
  EXPECT_EQ(b.spi.layout.density[0], 4);
  EXPECT_EQ(b.spi.layout.density[1], 3) << "a size in bytes becomes its code";
  // Comparing with a filled optional tells a component_code of 0 that the board gave from a key
  // that was left out.
  EXPECT_EQ(b.spi.layout.component_code, std::optional<uint8_t>(0));
  EXPECT_EQ(b.spi.layout.host_read, 0x1F);
  EXPECT_EQ(b.spi.descriptor_control_fixed, 0x80000001u);
  EXPECT_EQ(b.spi.clock_hz, 48000000u);
  ASSERT_EQ(b.spi.layout.regions.size(), 2u);
  // The word holds the base in its low half and the limit in its high half, both in 4 KiB units.
  // Base 0x800000 gives 0x800 and limit 0xBFFFFF gives 0xBFF, so the word is 0x0BFF0800.
  EXPECT_EQ(b.spi.layout.regions[0].word, sim::FlashRegionWord(0x800000, 0xBFFFFF));
  // The list keeps the regions in the order of the text and is not indexed by region number: entry
  // 1 is region 8 here. This entry was given as a raw word, which is stored without going through
  // base and limit.
  EXPECT_EQ(b.spi.layout.regions[1].word, sim::kFlashRegionUnused);
  ASSERT_EQ(b.spi_parts.size(), 2u);
  EXPECT_EQ(b.spi_parts[0].chip, "MX25L6436E");
  EXPECT_EQ(b.spi_parts[0].sfdp_source, sim::SfdpSource::None);
  // The hex text is read from left to right, so the first pair of digits becomes the first
  // identification byte.
  EXPECT_EQ(b.spi_parts[1].jedec_id, (sim::Bytes{0xC2, 0x20, 0x18}));
  EXPECT_EQ(b.spi_parts[1].sfdp, (sim::Bytes{'S', 'F', 'D', 'P'}));
  EXPECT_EQ(b.spi_access.read_sfdp_fails, std::optional<EFI_STATUS>(EFI_DEVICE_ERROR));
  ASSERT_EQ(b.memory_mapped_parts.size(), 1u);
  EXPECT_EQ(b.memory_mapped_parts[0].base, 0xFFB00000u);
  EXPECT_EQ(b.selected_flash_part, std::optional<uint32_t>(0x12345678));
  ASSERT_EQ(b.flash_parts.size(), 2u);
  // This part says type = 1, which makes its type data memory-mapped. The next part gives no type
  // and gets the SPI layout, which is why the two accept different keys.
  EXPECT_EQ(*b.flash_parts[0].description, sim::FlashPartDescriptionBytes(1, 0xAC89, 0, 16, 0));
  // The board gives id_address alone; the two other addresses are derived from it by adding 0x5555
  // and 0x2AAA.
  EXPECT_EQ(*b.flash_parts[0].type_data, sim::MemoryMappedTypeData(0xFFB00000, 0xFFB05555, 0xFFB02AAA));
  EXPECT_EQ(*b.flash_parts[0].name1, sim::FlashPartName("fwh"));
  const sim::Bytes& spi = *b.flash_parts[1].type_data;
  EXPECT_EQ(spi[0x14], 4) << "identification bytes";
  // flag_bits = 0x40F sets bits 0 to 3 and bit 10. The type data does not keep them as one number:
  // the flags are spread over bytes that hold 1 when set.
  EXPECT_EQ(spi[0x10], 1);
  EXPECT_EQ(spi[0x13], 1);
  EXPECT_EQ(spi[0x16], 1) << "flag bit 10";
  EXPECT_EQ(spi[5], 0x20) << "default 4 KiB erase instruction";
  // The identification sits in bytes 4 to 7 of the description and is read with its first byte
  // lowest. EF 40 18 with a zero after it therefore gives 0x001840EF, the same value the run test
  // finds in the report.
  EXPECT_EQ(sim::JedecIdValue(sim::Bytes(b.flash_parts[1].description->begin() + 4,
                                         b.flash_parts[1].description->begin() + 8)),
            0x001840EFu);
  EXPECT_EQ(b.pm_timer.width, 32u);
  // This start value needs width = 32 beside it. The table of mistakes shows a start above
  // 0xFFFFFF being refused when no width is given.
  EXPECT_EQ(b.pm_timer.start, 0xFFFFFF00u);
  EXPECT_EQ(b.pm_timer.io_base, 0x400);
  // Zero is a legal frequency for this timer, unlike spi.clock_hz, where zero is an error.
  EXPECT_EQ(b.pm_timer.frequency_hz, 0u);
  EXPECT_TRUE(b.tsc_frequency_table);
  EXPECT_EQ(b.tsc_frequency_table_value, std::optional<uint64_t>(1000));
  EXPECT_FALSE(b.smbus.present);
}

// Feeds the reader one small board for each mistake and checks that the message starts with the
// file name and the full key. Several rows sit right at a limit: 0x1000000 is one more than the
// largest 24-bit number, and 200000001 is one hertz above 200 MHz. From 0xFFF80000 just 0x80000
// bytes remain below 4 GiB, fewer than the memory-mapped chip needs.
TEST(FlashBoardFile, MistakesNameTheirKey) {
  struct Case {
    const char* what;
    std::string text;
    // The dotted path as it appears in the message. List entries count from 0, so the second
    // [[spi.region]] is spi.region[1].
    std::string key;
    // A fragment of the explanation and not the whole sentence, so the wording around it may
    // change.
    std::string detail;
  } cases[] = {
      {"density not a power of two", "[spi]\ndensity = 0x123456\n", "spi.density", "density code"},
      {"unknown SPI chip", "[spi]\n[[spi.part]]\nchip = \"W25Q128J\"\n", "spi.part[0].chip", "did you mean"},
      {"three parts", "[spi]\n[[spi.part]]\nchip=\"W25Q128JV\"\n[[spi.part]]\nchip=\"W25Q128JV\"\n[[spi.part]]\nchip=\"W25Q128JV\"\n",
       "spi.part", "two chip selects"},
      {"image and layout", "[spi]\nimage = \"x.bin\"\ncomponents = 1\n", "spi.components", "either image"},
      {"unaligned region base", "[spi]\n[[spi.region]]\nregion = 1\nbase = 0x400100\nlimit = 0xFFFFFF\n",
       "spi.region[0].base", "4 KiB"},
      {"region limit not a block end", "[spi]\n[[spi.region]]\nregion = 1\nbase = 0x400000\nlimit = 0xFFF000\n",
       "spi.region[0].limit", "last byte"},
      {"region twice", "[spi]\n[[spi.region]]\nregion = 1\nword = 0\n[[spi.region]]\nregion = 1\nword = 0\n",
       "spi.region[1].region", "twice"},
      {"unaligned bar", "[spi]\nbar = 0xFE010010\n", "spi.bar", "aligned"},
      {"unknown key", "[spi]\nbars = 1\n", "spi.bars", "unknown key"},
      {"pm timer width", "[pm_timer]\nwidth = 16\n", "pm_timer.width", "24 or 32"},
      {"start beyond 24 bits", "[pm_timer]\nstart = 0x1000000\n", "pm_timer.start", "24-bit"},
      {"absent table with a value", "[tsc_frequency_table]\npresent = false\nvalue = 5\n", "tsc_frequency_table.value",
       "absent"},
      {"duplicate description", "[flash_parts]\n[[flash_parts.part]]\ntoken = 1\n[[flash_parts.part]]\ntoken = 1\n",
       "flash_parts.part[1].token", "twice"},
      {"the selection's own token", "[flash_parts]\n[[flash_parts.part]]\ntoken = 0x20000001\n",
       "flash_parts.part[0].token", "not a description"},
      {"memory-mapped field on an SPI description", "[flash_parts]\n[[flash_parts.part]]\ntoken = 5\nid_address = 1\n",
       "flash_parts.part[0].id_address", "no such field"},
      {"id and jedec_id", "[flash_parts]\n[[flash_parts.part]]\ntoken = 5\njedec_id = \"EF4018\"\nid = 3\n",
       "flash_parts.part[0].id", "either id or jedec_id"},
      {"memory-mapped part without base", "[[memory_mapped_part]]\nchip = \"82802AC\"\n", "memory_mapped_part[0].base",
       "missing"},
      {"memory-mapped part past 4 GiB", "[[memory_mapped_part]]\nchip = \"82802AC\"\nbase = 0xFFF80000\n",
       "memory_mapped_part[0].base", "4 GiB"},
      {"status name", "[spi_access]\nread_jedec_id_fails = \"EFI_BROKEN\"\n", "spi_access.read_jedec_id_fails", ""},
      {"a stopped SPI clock", "[spi]\nclock_hz = 0\n", "spi.clock_hz", "above 0 Hz"},
      {"an SPI clock past 200 MHz", "[spi]\nclock_hz = 200000001\n", "spi.clock_hz", ""},
  };
  for (const auto& c : cases) {
    const std::string e = ErrorOf(c.text);
    // An empty string means the board loaded. ASSERT ends the whole test here, so the rows after
    // it are not tried, while the EXPECT checks below let the loop go on.
    ASSERT_FALSE(e.empty()) << c.what << ": loaded without error";
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test. The colon after the key keeps a longer key with the same beginning from passing.
    EXPECT_EQ(e.rfind("t.toml: " + c.key + ": ", 0), 0u) << c.what << ": " << e;
    EXPECT_NE(e.find(c.detail), std::string::npos) << c.what << ": " << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
}

TEST(FlashBoardFile, ImageFileIsReadRelativeToTheBoard) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("psd-flash-board-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  sim::FlashLayoutSpec layout;
  layout.density = {3, 0xF};
  const sim::Bytes image = sim::BuildFlashImage(layout);
  {
    // The inner scope closes the stream, which flushes it, before the board reader opens the file.
    // Binary mode keeps the bytes from being translated on the way.
    std::ofstream out(dir / "flash.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  // The last argument is the directory that relative file names are resolved against. "t.toml" is
  // just the name used for the text, and no such file is written.
  const sim::Board b = sim::LoadBoardText("[spi]\nimage = \"flash.bin\"\n", "t.toml", dir);
  EXPECT_EQ(b.spi.image, image);
  // The check above is an EXPECT, so a mismatch still reaches this cleanup.
  std::filesystem::remove_all(dir);
}

// Runs the shipped board once and follows the same facts through the report, the register list,
// the summary text and the step results. A change to the board file can change the numbers
// expected here.
TEST(FlashBoardRun, ExampleBoardReportsTheFlashAndTiming) {
  const sim::Board board = sim::LoadBoardFile(ExampleBoard());
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  ASSERT_TRUE(r.ok()) << (r.failures.empty() ? "" : r.failures[0]);
  // No image is named in the test. A board with steps gets the diagnostics image, and the next
  // test shows the default one being taken when the steps are removed.
  EXPECT_EQ(r.driver_image, "diagnostics");
  const auto& flash = r.report.at("flash");
  // The BIOS region is mapped so that it ends at 4 GiB. It runs from 0x00400000 to 0x00FFFFFF,
  // which is 0xC00000 bytes, and 0x100000000 - 0xC00000 is 0xFF400000.
  EXPECT_EQ(flash.at("bios_region_mapped_base"), "0xFF400000");
  EXPECT_EQ(flash.at("selected_flash_part").at("value"), "0x00000102");
  EXPECT_EQ(flash.at("selected_flash_part").at("name1"), "W25Q128JV");
  const auto& regions = flash.at("spi_controller").at("regions");
  EXPECT_EQ(regions.at(1).at("base"), "0x00400000");
  EXPECT_EQ(regions.at(1).at("limit"), "0x00FFFFFF");
  const auto& driver = flash.at("driver");
  const auto& table = driver.at("spi").at("region_table");
  ASSERT_EQ(table.size(), 5u) << "regions 0 to 3 and the descriptor's region 8";
  // The limit is the last byte of the region and not the one after it, so the size is 0xFFFFFF -
  // 0x400000 + 1.
  EXPECT_EQ(table.at(1).at("size"), "0x00C00000");
  EXPECT_EQ(table.at(1).at("accessible"), 1);
  EXPECT_EQ(table.at(0).at("accessible"), 0);
  const auto& device = driver.at("flash_part").at("device");
  EXPECT_EQ(device.at("id"), "0x001840EF");
  EXPECT_EQ(device.at("name2"), "16 MiB, 4 KiB sectors");
  EXPECT_EQ(device.at("size_code"), "0x08");
  // Descriptions 0x101 and 0x102 were probed: one identification read each.
  EXPECT_EQ(flash.at("spi_access_calls").size(), 2u);
  // Every register, its value now and the last value written to it.
  const auto& registers = flash.at("spi_controller").at("registers");
  ASSERT_EQ(registers.size(), 3u + 16u + 1u + 12u + 2u);
  // Finds a register by name, so the checks do not depend on the order of the list. An unknown
  // name throws, which fails the test with that name as the message. The reference points into the
  // report and stays valid as long as r does.
  auto reg = [&](const char* name) -> const boardsim::Json& {
    for (const auto& x : registers)
      if (x.at("name") == name) return x;
    throw std::runtime_error(name);
  };
  // Two identification reads: an address and a go each.
  EXPECT_EQ(reg("flash_address").at("writes"), 2);
  EXPECT_EQ(reg("status_control").at("writes"), 4);
  // What the driver wrote to the observability control, and the bits the
  // register keeps of it.
  const uint64_t written = std::stoull(reg("descriptor_control").at("last_written").get<std::string>(), nullptr, 16);
  const uint64_t now = std::stoull(reg("descriptor_control").at("value").get<std::string>(), nullptr, 16);
  // The mask 0x7FFC keeps bits 2 to 14; whatever the driver wrote outside them reads back as zero.
  EXPECT_EQ(now, written & 0x7FFC);
  // Null marks a register that was not written during the run, as distinct from one that was
  // written with zero.
  EXPECT_TRUE(reg("bios_region").at("last_written").is_null());
  // Limit 0xFFF and base 0x400 in 4 KiB units, the same region as the 0x00400000 to 0x00FFFFFF
  // above.
  EXPECT_EQ(reg("region1").at("value"), "0x0FFF0400");
  EXPECT_NE(boardsim::Summary(r).find("SPI registers: status_control 0x"), std::string::npos);

  const auto& timing = r.report.at("timing");
  const uint64_t truth = timing.at("tsc_hz");
  const uint64_t installed = timing.at("tsc_frequency_table").at("value");
  EXPECT_EQ(timing.at("driver_tsc_frequency"), installed);
  EXPECT_TRUE(timing.at("tsc_frequency_table").at("installed_by_driver"));
  // The installed frequency is measured, so it may differ slightly from the simulated one. The
  // bound is relative: 0.15 percent, or 1.5 MHz at 1 GHz.
  EXPECT_LT(std::fabs(double(installed) - double(truth)) / double(truth), 0.0015);
  EXPECT_EQ(timing.at("driver_smbus_io_base"), "0xEFA0");

  // The steps saw the same.
  ASSERT_EQ(r.steps.size(), 4u);
  EXPECT_EQ(r.steps[2].value, std::optional<uint64_t>(installed));
}

TEST(FlashBoardRun, DefaultImageLeavesTheDriverStateOut) {
  sim::Board board = sim::LoadBoardFile(ExampleBoard());
  // Removing the steps is what makes the run pick the default image.
  board.steps.clear();
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.driver_image, "default");
  // The key stays in the report, but with a text in place of the object that the diagnostics image
  // fills in. The driver's time-stamp value below is left out altogether.
  EXPECT_TRUE(r.report.at("flash").at("driver").is_string());
  EXPECT_EQ(r.report.at("flash").at("bios_region_mapped_base"), "0xFF400000") << "the published value is there";
  EXPECT_FALSE(r.report.at("timing").contains("driver_tsc_frequency"));
}

TEST(FlashBoardRun, SelectionKeptInAFileAcrossRuns) {
  const auto dir = std::filesystem::temp_directory_path() / ("psd-flash-persist-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ifstream in(ExampleBoard());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 13 characters replaced are "selected = 0 " with its trailing space, and persist goes in
  // front so that it lands in the same table. If the board file no longer has this exact text,
  // find returns npos and replace throws, so the test cannot pass on an unchanged board.
  text.replace(text.find("selected = 0 "), 13, "persist = true\nselected = 0 ");
  // Cuts the text at the first [[steps]], so the board runs without steps.
  text.resize(text.find("[[steps]]"));
  // Board, store and firmware are made anew in each pass. The file selected.txt is all that
  // carries the selection from the first run to the second.
  for (int run = 0; run < 2; ++run) {
    sim::Board board = sim::LoadBoardText(text, "persist.toml", dir);
    ASSERT_TRUE(board.persist_selected_flash_part);
    EXPECT_EQ(board.persistent_store, nullptr) << "the board names no file; the caller gives the store";
    board.persistent_store = std::make_shared<sim::PersistentStore>((dir / "selected.txt").string());
    const boardsim::RunResult r = testing_support::RunTestBoard(board);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.report.at("flash").at("selected_flash_part").at("value"), "0x00000102");
    // The first run probes 0x101 and 0x102; the second starts at the kept 0x102.
    EXPECT_EQ(r.report.at("flash").at("spi_access_calls").size(), run == 0 ? 2u : 1u) << run;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "selected.txt"));
  std::filesystem::remove_all(dir);
}
