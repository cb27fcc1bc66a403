// Generated flash images: the descriptor decodes back to the layout, the
// observability words land where the descriptor's map says, and an
// independent decoder (ifdtool from Debian's coreboot-utils) reads the same
// region table and densities.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include <unistd.h>

#include "sim/hw/FlashImage.h"

using namespace sim;

namespace {

// The name ends up in the gtest case name and in a temporary file name, so keep it unique and
// limited to letters, digits and underscores.
struct LayoutCase {
  const char* name;
  FlashLayoutSpec layout;
};

// A density code n stands for the density unit shifted left by n: 3 is 4 MiB, 4 is 8 MiB, 5 is 16
// MiB. The code 0xF in d2 marks an absent second part. The default masks apply unless a case
// passes its own.
FlashLayoutSpec Layout(unsigned components, uint8_t d1, uint8_t d2, std::vector<FlashRegionSpec> regions,
                       uint16_t read = 0x00B, uint16_t write = 0x00A) {
  FlashLayoutSpec l;
  l.components = components;
  l.density = {d1, d2};
  l.regions = std::move(regions);
  l.host_read = read;
  l.host_write = write;
  return l;
}

// Region limits are inclusive, and the highest one is the last byte of the image: two 8 MiB parts
// end at 0xFFFFFF, one 4 MiB part at 0x3FFFFF.
std::vector<LayoutCase> Layouts() {
  return {
      {"one_16MiB_part", FlashLayoutSpec{}},
      {"two_8MiB_parts",
       Layout(2, 4, 4,
              {{0, FlashRegionWord(0, 0xFFF)},
               {1, FlashRegionWord(0x800000, 0xFFFFFF)},
               {2, FlashRegionWord(0x3000, 0x7FFFFF)},
               {3, FlashRegionWord(0x1000, 0x2FFF)}})},
      {"one_8MiB_part_with_ec_and_platform_data",
       Layout(1, 4, 0xF,
              {{0, FlashRegionWord(0, 0xFFF)},
               {1, FlashRegionWord(0x200000, 0x7FFFFF)},
               {4, FlashRegionWord(0x100000, 0x1FFFFF)},
               {8, FlashRegionWord(0x1000, 0xFFFFF)}},
              0x10F, 0x102)},
      {"descriptor_and_bios_only_4MiB", Layout(1, 3, 0xF, {{0, FlashRegionWord(0, 0xFFF)}, {1, FlashRegionWord(0x1000, 0x3FFFFF)}}, 0x003, 0x002)},
  };
}

class FlashImageLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Each byte is widened before its shift; a promoted int would overflow for a top byte of 0x80 or
// more. The caller must make sure that four bytes exist at the offset.
uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A region the layout does not list must decode as unused, which lets the caller check every
// region number and not just the listed ones.
uint32_t ExpectedWord(const FlashLayoutSpec& l, unsigned region) {
  for (const auto& r : l.regions)
    if (r.region == region) return r.word;
  return kFlashRegionUnused;
}

// A failed popen yields an empty string and the exit status is dropped, so callers have to judge
// success by the text.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// /usr/sbin is tested separately because an ordinary user's PATH often leaves it out.
bool HaveIfdtool() { return std::system("command -v ifdtool >/dev/null 2>&1 || test -x /usr/sbin/ifdtool") == 0; }

std::string IfdtoolPath() {
  // The fallback path is returned unchecked, so call this only once HaveIfdtool has returned true.
  return std::system("command -v ifdtool >/dev/null 2>&1") == 0 ? "ifdtool" : "/usr/sbin/ifdtool";
}

// Only a whole-string match counts: "8MB" gives 8 << 20 = 8388608 and "512KB" gives 524288. Other
// text, such as "UNUSED", gives 0, which no present component's size equals.
uint64_t DensityBytesFromText(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"((\d+)(KB|MB))"))) return 0;
  return std::stoull(m[1]) << (m[2] == "KB" ? 10 : 20);
}

}  // namespace

TEST_P(FlashImageLayouts, DescriptorDecodesBackToTheLayout) {
  const FlashLayoutSpec& l = GetParam().layout;
  const Bytes image = BuildFlashImage(l);
  ASSERT_EQ(image.size(), FlashLayoutSize(l));
  EXPECT_EQ(Le32(image, kFlashDescriptorSignatureOffset), kFlashDescriptorSignature);

  const FlashDescriptor d = DecodeFlashDescriptor(image);
  ASSERT_TRUE(d.valid);
  // The map stores the number of components minus one, so two parts read back as 1.
  EXPECT_EQ(d.component_code, l.components - 1);
  EXPECT_EQ(d.component_size[0], uint64_t(kFlashComponentDensityUnit) << l.density[0]);
  EXPECT_EQ(d.component_size[1], l.components == 2 ? uint64_t(kFlashComponentDensityUnit) << l.density[1] : 0u);
  for (unsigned r = 0; r < kFlashRegionCount; ++r) EXPECT_EQ(d.RegionWord(r), ExpectedWord(l, r)) << "region " << r;
  // Read access sits in bits 19:8 and write access in bits 31:20. The default masks 0x00B and
  // 0x00A therefore contribute 0x00A00B00 to the word.
  EXPECT_EQ((d.MasterWord(1) >> 8) & 0xFFF, l.host_read);
  EXPECT_EQ((d.MasterWord(1) >> 20) & 0xFFF, l.host_write);

  // The observability words follow the map: section 0 from the signature,
  // then the component, region and master sections.
  EXPECT_EQ(FlashDescriptorWord(image, d, 0, 0), kFlashDescriptorSignature);
  EXPECT_EQ(FlashDescriptorWord(image, d, 0, 1), d.map[0]);
  EXPECT_EQ(FlashDescriptorWord(image, d, 1, 0), d.component_word);
  for (unsigned r = 0; r < kFlashRegionCount; ++r) EXPECT_EQ(FlashDescriptorWord(image, d, 2, r), d.RegionWord(r));
  EXPECT_EQ(FlashDescriptorWord(image, d, 3, 0), d.MasterWord(1));
  EXPECT_EQ(FlashDescriptorWord(image, d, 6, 0), 0xFFFFFFFFu) << "no such section";
  EXPECT_EQ(FlashDescriptorWord(image, d, 2, 0x3FF), 0xFFFFFFFFu) << "past the descriptor";
  // Region contents start erased.
  EXPECT_EQ(image[kFlashDescriptorSize], 0xFF);
  EXPECT_EQ(image.back(), 0xFF);
}

TEST_P(FlashImageLayouts, IfdtoolReadsTheSameRegionsAndDensities) {
  if (!HaveIfdtool()) GTEST_SKIP() << "ifdtool is not installed (Debian package coreboot-utils); cross-check skipped";
  const FlashLayoutSpec& l = GetParam().layout;
  const Bytes image = BuildFlashImage(l);
  const FlashDescriptor d = DecodeFlashDescriptor(image);
  // The process id keeps test processes running in parallel from overwriting each other's image.
  const auto path = std::filesystem::temp_directory_path() / (std::string("psd-ifd-") + GetParam().name + "-" +
                                                              std::to_string(::getpid()) + ".bin");
  {
    // The enclosing block closes the stream, which flushes the image to disk before ifdtool opens
    // it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  const std::string dump = RunCommand(IfdtoolPath() + " -p sklkbl -d " + path.string() + " 2>&1");
  // Removal comes before the assertions, because a failing ASSERT returns at once and would leave
  // the file behind.
  std::filesystem::remove(path);
  ASSERT_NE(dump.find("Found Region Section"), std::string::npos) << dump.substr(0, 2000);

  // "  Flash Region 1 (BIOS): 00400000 - 00ffffff"
  const std::regex line(R"(Flash Region (\d+) \([^)]*\):\s+([0-9a-fA-F]{8}) - ([0-9a-fA-F]{8}))");
  std::map<unsigned, std::pair<uint32_t, uint32_t>> seen;
  // The iterator refers to both the dump and the regex, so both must be named objects that outlive
  // the loop.
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it) {
    seen[unsigned(std::stoul((*it)[1]))] = {uint32_t(std::stoul((*it)[2], nullptr, 16)),
                                            uint32_t(std::stoul((*it)[3], nullptr, 16))};
  }
  ASSERT_GE(seen.size(), 5u) << dump.substr(0, 2000);
  for (const auto& [region, range] : seen) {
    const uint32_t word = d.RegionWord(region);
    // Base and limit are 4 KiB block numbers in the low and high halves. For 0x200000 to 0x7FFFFF
    // the word is 0x07FF0200: 0x200 << 12 gives the base, and 0x7FF << 12 with the low twelve bits
    // filled gives the inclusive limit.
    EXPECT_EQ(range.first, (word & 0x7FFF) << 12) << "region " << region << " base";
    EXPECT_EQ(range.second, ((word >> 16) & 0x7FFF) << 12 | 0xFFF) << "region " << region << " limit";
  }
  // Listed regions up to number 8 must appear in the dump; higher numbers are excused.
  for (const auto& r : l.regions) EXPECT_TRUE(seen.count(r.region) || r.region > 8) << "region " << r.region;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(Component 1 Density:\s+(\S+))"))) << dump.substr(0, 2000);
  EXPECT_EQ(DensityBytesFromText(m[1]), d.component_size[0]);
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(Component 2 Density:\s+(\S+))")));
  if (l.components == 2) {
    EXPECT_EQ(DensityBytesFromText(m[1]), d.component_size[1]);
  } else {
    EXPECT_EQ(m[1].str(), "UNUSED");
  }
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(NC:\s+(\d+))")));
  // ifdtool prints the number of parts here, not the minus-one code held in the descriptor.
  EXPECT_EQ(std::stoul(m[1]), l.components);
  // The host's access word, as ifdtool reads it.
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(FLMSTR1:\s+0x([0-9a-fA-F]{8}))")));
  EXPECT_EQ(uint32_t(std::stoul(m[1], nullptr, 16)), d.MasterWord(1));
}

// ValuesIn copies the cases, so the temporary vector may go away. Without the name generator the
// tests would be told apart by index only.
INSTANTIATE_TEST_SUITE_P(Cases, FlashImageLayouts, ::testing::ValuesIn(Layouts()),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty region list is acceptable in itself, as RawComponentCodeIsWrittenAsGiven builds one, so
// the component count or density causes the refusal in the first four cases.
TEST(FlashImage, ImpossibleLayoutsAreRefused) {
  struct Case {
    const char* what;
    FlashLayoutSpec layout;
  } cases[] = {
      {"no component", Layout(0, 5, 0xF, {})},
      {"three components", Layout(3, 5, 5, {})},
      {"a present component larger than 128 MiB", Layout(1, 9, 0xF, {})},
      {"second component absent although counted", Layout(2, 5, 0xF, {})},
      {"region number past 15", Layout(1, 5, 0xF, {{16, kFlashRegionUnused}})},
  };
  for (const auto& c : cases) EXPECT_THROW(BuildFlashImage(c.layout), std::invalid_argument) << c.what;
}

TEST(FlashImage, ImageWithoutSignatureIsNotADescriptor) {
  Bytes image = BuildFlashImage(FlashLayoutSpec{});
  // Flipping all eight bits guarantees a mismatch whatever the signature byte is.
  image[kFlashDescriptorSignatureOffset] ^= 0xFF;
  const FlashDescriptor d = DecodeFlashDescriptor(image);
  EXPECT_FALSE(d.valid);
  // An invalid descriptor answers all ones even for a section and index that a valid one would
  // have.
  EXPECT_EQ(FlashDescriptorWord(image, d, 2, 1), 0xFFFFFFFFu);
  EXPECT_FALSE(DecodeFlashDescriptor(Bytes(0x800, 0xFF)).valid) << "shorter than a descriptor";
}

TEST(FlashImage, RawComponentCodeIsWrittenAsGiven) {
  // Two components' densities, but the map says one: the second is not counted.
  FlashLayoutSpec l = Layout(2, 4, 4, {});
  // An explicit code replaces the one derived from the component count; 0 means one part.
  l.component_code = 0;
  const FlashDescriptor d = DecodeFlashDescriptor(BuildFlashImage(l));
  EXPECT_EQ(d.component_code, 0u);
  EXPECT_EQ((d.component_word >> 4) & 0xF, 4u) << "the density is still in the word";
  // The decoded size follows the map's count, not the density bits, so it is zero although bits
  // 7:4 still hold 4.
  EXPECT_EQ(d.component_size[1], 0u);
}
