// A flash image with an Intel flash descriptor (100-series and later layout):
// generated from a short description, or read from a file, and decoded for
// the SPI controller model.
//
// Descriptor layout used (offsets in the image):
//   0x10  signature 0x0FF0A55A
//   0x14  map 0: component base (7:0, in 16-byte units), number-of-components
//         code (9:8), region base (23:16)
//   0x18  map 1: master base (7:0), number of masters (10:8), PCH strap base
//         (23:16), PCH strap length (31:24)
//   0x1C  map 2: processor strap base (7:0), its length (15:8)
//   component section: the component word (densities in 3:0 and 7:4, clock
//         frequencies above), then the invalid-instruction words
//   region section: sixteen region words
//   master section: one access word per master (bits 19:8 read, 31:20 write
//         access for regions 0 to 11)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/ChipsetConfig.h"

namespace sim {

constexpr uint32_t kFlashDescriptorSignature = 0x0FF0A55A;
constexpr uint32_t kFlashDescriptorSignatureOffset = 0x10;
constexpr uint32_t kFlashDescriptorSize = 0x1000;
constexpr uint32_t kFlashComponentDensityUnit = 0x80000;
constexpr uint8_t kFlashDensityAbsent = 0xF;

// Where the generated descriptor puts its sections.
constexpr uint32_t kGeneratedComponentBase = 0x30;
constexpr uint32_t kGeneratedRegionBase = 0x40;
constexpr uint32_t kGeneratedMasterBase = 0x80;
constexpr uint32_t kGeneratedPchStrapBase = 0x100;
constexpr uint32_t kGeneratedPchStrapLength = 0x12;  // map 1's length field: 4 x 0x12 double words
constexpr uint32_t kGeneratedProcessorStrapBase = 0x300;
constexpr unsigned kGeneratedMasterCount = 5;

// A descriptor decoded from an image.
struct FlashDescriptor {
  bool valid = false;  // the signature is there and the sections lie inside the image
  uint32_t map[3] = {};
  uint32_t component_base = 0;
  uint32_t region_base = 0;
  uint32_t master_base = 0;
  uint32_t pch_strap_base = 0;
  unsigned component_code = 0;  // map 0 bits 9:8
  uint32_t component_word = 0;
  uint32_t component_size[2] = {};  // bytes (second: 0 when the code says one component)

  // Region word i (0 to 15), kFlashRegionUnused outside the section.
  uint32_t RegionWord(unsigned region) const { return region < kFlashRegionCount ? region_words[region] : kFlashRegionUnused; }
  // Access word of master m (1-based as the descriptor counts them), 0 when absent.
  uint32_t MasterWord(unsigned master) const { return master >= 1 && master <= 8 ? master_words[master - 1] : 0; }

  uint32_t region_words[kFlashRegionCount] = {};
  uint32_t master_words[8] = {};
};

// Decodes the descriptor at the start of `image`. An image without the
// signature gives valid = false (and the rest zero).
FlashDescriptor DecodeFlashDescriptor(std::span<const uint8_t> image);

// The double word `index` of descriptor section `section` as the controller's
// observability pair shows it: 0 the signature and maps (from offset 0x10),
// 1 components, 2 regions, 3 masters, 4 PCH straps. Other sections, and
// words past the image or the descriptor, read all ones.
uint32_t FlashDescriptorWord(std::span<const uint8_t> image, const FlashDescriptor& descriptor, unsigned section,
                             unsigned index);

// Total flash size a layout describes (the sum of its component sizes).
uint64_t FlashLayoutSize(const FlashLayoutSpec& layout);

// A full image for the layout: the descriptor, then 0xFF in every region.
// Throws std::invalid_argument for a layout that cannot be built (no
// components, a density code above 0xE for a present component, region
// numbers above 15).
Bytes BuildFlashImage(const FlashLayoutSpec& layout);
// The first 4 KiB of that image: the descriptor alone (what the layout
// decodes to, without the erased flash after it).
Bytes BuildFlashDescriptor(const FlashLayoutSpec& layout);

// The length of the controller's flash (image_size when it is above the
// image's own), and the image's first 4 KiB as the flash holds them (erased
// past the image), what the descriptor decodes from.
uint64_t FlashImageSize(const SpiControllerSpec& spi);
Bytes FlashImageDescriptorBytes(const SpiControllerSpec& spi);

// Reads an image file; throws std::runtime_error naming the file when it
// cannot be read.
Bytes ReadFlashImageFile(const std::string& path);

// Names of the regions, as the descriptor numbers them.
const char* FlashRegionName(unsigned region);

}  // namespace sim
