// The real SPI NOR data in the shared test data: parts.tsv (JEDEC
// identifiers, sizes, first basic-parameter double words) and the SFDP areas
// read from two parts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/ChipsetConfig.h"

namespace testing_support {

struct SpiPartRow {
  std::string part;  // as the table writes it
  uint8_t manufacturer = 0;
  uint16_t device = 0;
  uint64_t size = 0;
  std::optional<uint32_t> bfpt_dword1;
  std::optional<uint32_t> bfpt_dword2;

  // The identification bytes in reading order: manufacturer, device high, device low.
  sim::Bytes jedec_id() const { return {manufacturer, uint8_t(device >> 8), uint8_t(device)}; }
  // "W25Q128JV (also ...)" -> "W25Q128JV"
  std::string chip() const { return part.substr(0, part.find(' ')); }
  // Test-data path of the part's SFDP area ("" when there is none).
  std::string sfdp_path() const {
    std::string name = chip();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::string path = std::string(PSD_TESTDATA_DIR) + "/sfdp/" + name + ".sfdp";
    return std::filesystem::exists(path) ? path : "";
  }
};

inline sim::Bytes ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return sim::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<SpiPartRow> ReadSpiPartRows() {
  std::vector<SpiPartRow> rows;
  std::ifstream in(std::string(PSD_TESTDATA_DIR) + "/sfdp/parts.tsv");
  EXPECT_TRUE(in.good()) << "cannot read parts.tsv under " << PSD_TESTDATA_DIR;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    if (f.size() < 6) continue;
    SpiPartRow r;
    r.part = f[0];
    r.manufacturer = uint8_t(std::stoul(f[1], nullptr, 16));
    r.device = uint16_t(std::stoul(f[2], nullptr, 16));
    r.size = std::stoull(f[3]);
    if (f[4] != "-") r.bfpt_dword1 = uint32_t(std::stoul(f[4], nullptr, 16));
    if (f[5] != "-") r.bfpt_dword2 = uint32_t(std::stoul(f[5], nullptr, 16));
    rows.push_back(r);
  }
  return rows;
}

// The rows that come with an SFDP file.
inline std::vector<SpiPartRow> SpiPartRowsWithSfdp() {
  std::vector<SpiPartRow> out;
  for (const auto& r : ReadSpiPartRows())
    if (!r.sfdp_path().empty()) out.push_back(r);
  return out;
}

}  // namespace testing_support
