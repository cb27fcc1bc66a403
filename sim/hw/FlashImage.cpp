// Flash images with a descriptor: generation from a layout, decoding for the
// controller model.
#include "sim/hw/FlashImage.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

// Little-endian read. A word that would run past the end reads as all ones, as erased flash does.
uint32_t Get32(std::span<const uint8_t> b, size_t offset) {
  if (offset + 4 > b.size()) return 0xFFFFFFFFu;
  return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
         uint32_t(b[offset + 3]) << 24;
}

// Little-endian write through at(), so an offset past the end throws std::out_of_range instead of
// growing the image.
void Put32(Bytes& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(offset + i) = uint8_t(v >> (8 * i));
}

// Each code doubles the size, starting at 512 KiB: code 5 gives 0x80000 << 5, which is 16 MiB. The
// unit is widened to 64 bits before the shift, because the top codes do not fit in 32.
uint64_t DensityBytes(uint8_t code) { return code >= kFlashDensityAbsent ? 0 : uint64_t(kFlashComponentDensityUnit) << code; }

// Densities larger than this are not generated: a board that needs the
// driver to see one patches the component word of a generated image.
constexpr uint8_t kLargestGeneratedDensity = 8;  // 128 MiB

// The other masters of a generated descriptor: the management engine, the
// network controller, an unused slot and the embedded controller, each with
// the descriptor and its own region.
constexpr uint32_t MasterWord(uint16_t read, uint16_t write) { return uint32_t(write & 0xFFF) << 20 | uint32_t(read & 0xFFF) << 8; }
// Entry 0 is master 2, since the host's word comes from the layout. MasterWord(0x005, 0x004) packs
// to 0x00400500: write access from bit 20, read access from bit 8.
constexpr uint32_t kOtherMasters[kGeneratedMasterCount - 1] = {
    MasterWord(0x005, 0x004),  // 2: regions 0 and 2, writes 2
    MasterWord(0x009, 0x008),  // 3: regions 0 and 3, writes 3
    0,                         // 4
    MasterWord(0x101, 0x100),  // 5: regions 0 and 8, writes 8
};

// Clock settings of the component word: 17 MHz for reads, fast reads,
// writes/erases and status reads, fast read supported.
constexpr uint32_t kComponentClocks = 0x6u << 17 | 1u << 20 | 0x6u << 21 | 0x6u << 24 | 0x6u << 27;

}  // namespace

FlashDescriptor DecodeFlashDescriptor(std::span<const uint8_t> image) {
  FlashDescriptor d;
  if (image.size() < kFlashDescriptorSize || Get32(image, kFlashDescriptorSignatureOffset) != kFlashDescriptorSignature)
    return d;
  for (int i = 0; i < 3; ++i) d.map[i] = Get32(image, 0x14 + 4 * i);
  // Base fields count 16-byte units, so a field of 0x03 means offset 0x30. An 8-bit field reaches
  // 0xFF0 at most, which keeps the component word inside the 4 KiB whose presence was checked
  // above.
  d.component_base = (d.map[0] & 0xFF) << 4;
  d.region_base = ((d.map[0] >> 16) & 0xFF) << 4;
  d.master_base = (d.map[1] & 0xFF) << 4;
  d.pch_strap_base = ((d.map[1] >> 16) & 0xFF) << 4;
  d.component_code = (d.map[0] >> 8) & 3;
  d.component_word = Get32(image, d.component_base);
  d.component_size[0] = uint32_t(DensityBytes(d.component_word & 0xF));
  // The upper density field is ignored when the code says one component, whatever it holds.
  d.component_size[1] = d.component_code >= 1 ? uint32_t(DensityBytes((d.component_word >> 4) & 0xF)) : 0;
  for (unsigned i = 0; i < kFlashRegionCount; ++i) {
    const uint32_t at = d.region_base + 4 * i;
    // A region base of 0xFF0 leaves room for four words before the descriptor ends; the other
    // twelve become unused instead of being read from the flash that follows.
    d.region_words[i] = at + 4 <= kFlashDescriptorSize ? Get32(image, at) : kFlashRegionUnused;
  }
  for (unsigned i = 0; i < 8; ++i) {
    const uint32_t at = d.master_base + 4 * i;
    // The number of masters is fixed here and not taken from map 1, so slots 5 to 7 stay 0.
    d.master_words[i] = i < kGeneratedMasterCount && at + 4 <= kFlashDescriptorSize ? Get32(image, at) : 0;
  }
  d.valid = true;
  return d;
}

uint32_t FlashDescriptorWord(std::span<const uint8_t> image, const FlashDescriptor& d, unsigned section, unsigned index) {
  if (!d.valid) return 0xFFFFFFFFu;
  uint32_t base = 0;
  switch (section) {
    case 0: base = kFlashDescriptorSignatureOffset; break;
    case 1: base = d.component_base; break;
    case 2: base = d.region_base; break;
    case 3: base = d.master_base; break;
    case 4: base = d.pch_strap_base; break;
    default: return 0xFFFFFFFFu;
  }
  // Section 0 starts at the signature, so index 0 is the signature and index 1 is offset 0x14, map
  // 0.
  const uint32_t at = base + 4 * index;
  if (at + 4 > kFlashDescriptorSize) return 0xFFFFFFFFu;
  return Get32(image, at);
}

uint64_t FlashLayoutSize(const FlashLayoutSpec& layout) {
  uint64_t total = DensityBytes(layout.density[0]);
  // A second density left in a one-component layout does not count towards the total.
  if (layout.components >= 2) total += DensityBytes(layout.density[1]);
  return total;
}

Bytes BuildFlashDescriptor(const FlashLayoutSpec& layout) {
  if (layout.components < 1 || layout.components > 2)
    throw std::invalid_argument("a flash layout has one or two components");
  for (unsigned c = 0; c < layout.components; ++c) {
    if (layout.density[c] > kLargestGeneratedDensity)
      throw std::invalid_argument("component " + std::to_string(c + 1) + " density code " +
                                  std::to_string(layout.density[c]) + " is larger than 128 MiB");
  }
  const uint64_t size = FlashLayoutSize(layout);
  if (size < kFlashDescriptorSize) throw std::invalid_argument("the flash is smaller than its descriptor");

  // Starting from erased bytes leaves 0xFF wherever no section is written below.
  Bytes image(kFlashDescriptorSize, 0xFF);
  Put32(image, kFlashDescriptorSignatureOffset, kFlashDescriptorSignature);
  // An explicit code wins over the component count, so the map can disagree with the densities.
  // The mask to two bits keeps it out of the neighbouring fields.
  const uint32_t code = layout.component_code ? *layout.component_code & 3 : layout.components - 1;
  // With two components and no explicit code this is 0x03 | 1 << 8 | 0x04 << 16, or 0x00040103.
  Put32(image, 0x14, kGeneratedComponentBase >> 4 | code << 8 | (kGeneratedRegionBase >> 4) << 16);
  Put32(image, 0x18, kGeneratedMasterBase >> 4 | kGeneratedMasterCount << 8 | (kGeneratedPchStrapBase >> 4) << 16 |
                         kGeneratedPchStrapLength << 24);
  Put32(image, 0x1C, kGeneratedProcessorStrapBase >> 4 | 1u << 8);

  // A single component gets the absent code 0xF in the second density field, which DensityBytes
  // turns into size 0.
  const uint8_t second = layout.components >= 2 ? layout.density[1] : kFlashDensityAbsent;
  Put32(image, kGeneratedComponentBase, (layout.density[0] & 0xF) | (second & 0xF) << 4 | kComponentClocks);
  Put32(image, kGeneratedComponentBase + 4, 0);  // no invalid instructions
  Put32(image, kGeneratedComponentBase + 8, 0);

  // Every slot is set to unused before the layout's regions go in, so unlisted regions stay
  // unused. If a region is listed twice, the later word wins.
  for (unsigned i = 0; i < kFlashRegionCount; ++i) Put32(image, kGeneratedRegionBase + 4 * i, kFlashRegionUnused);
  for (const auto& r : layout.regions) {
    if (r.region >= kFlashRegionCount) throw std::invalid_argument("region " + std::to_string(r.region) + " (0 to 15)");
    Put32(image, kGeneratedRegionBase + 4 * r.region, r.word);
  }

  // Master 1 is the host, the one master whose access comes from the layout.
  Put32(image, kGeneratedMasterBase, MasterWord(layout.host_read, layout.host_write));
  for (unsigned m = 1; m < kGeneratedMasterCount; ++m) Put32(image, kGeneratedMasterBase + 4 * m, kOtherMasters[m - 1]);

  // The length field counts groups of four words, so 0x12 clears 72 words, from 0x100 up to 0x21F.
  // That ends short of the processor strap at 0x300.
  for (uint32_t i = 0; i < 4 * kGeneratedPchStrapLength; ++i) Put32(image, kGeneratedPchStrapBase + 4 * i, 0);
  Put32(image, kGeneratedProcessorStrapBase, 0);
  Put32(image, 0xEFC, 0);  // upper map: no component property table
  return image;
}

Bytes BuildFlashImage(const FlashLayoutSpec& layout) {
  Bytes image = BuildFlashDescriptor(layout);
  // The resize only appends erased bytes, so the descriptor at the front is kept as built.
  image.resize(FlashLayoutSize(layout), 0xFF);
  return image;
}

uint64_t FlashImageSize(const SpiControllerSpec& spi) {
  if (spi.image.empty()) return FlashLayoutSize(spi.layout);
  // Taking the larger value means an image_size below the image's own length never cuts the image
  // short.
  return std::max<uint64_t>(spi.image.size(), spi.image_size);
}

Bytes FlashImageDescriptorBytes(const SpiControllerSpec& spi) {
  if (spi.image.empty()) return BuildFlashDescriptor(spi.layout);
  const uint64_t size = std::min<uint64_t>(FlashImageSize(spi), kFlashDescriptorSize);
  // Copies no more than the image holds, then pads. A 1 KiB image with an image_size of 16 MiB
  // gives 1 KiB of data and 3 KiB of 0xFF; with image_size 0 the result is just 1 KiB.
  Bytes head(spi.image.begin(), spi.image.begin() + std::min<size_t>(spi.image.size(), size));
  head.resize(size, 0xFF);
  return head;
}

Bytes ReadFlashImageFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open the flash image");
  // The extra parentheses make this a variable definition; without them it would declare a
  // function. The stream buffer iterators copy whitespace bytes too, which formatted reads would
  // skip.
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(path + ": cannot read the flash image");
  return b;
}

const char* FlashRegionName(unsigned region) {
  static const char* const kNames[kFlashRegionCount] = {
      "Flash Descriptor", "BIOS",  "Intel ME", "GbE",    "Platform Data", "Device Expansion", "Secondary BIOS",
      "Reserved",         "EC",    "Device Expansion 2", "IE", "10GbE 0", "10GbE 1", "Reserved", "Reserved", "PTT"};
  return region < kFlashRegionCount ? kNames[region] : "?";
}

}  // namespace sim
