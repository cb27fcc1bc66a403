// Flash part models: SPI parts answer the identification and SFDP
// instructions over the serial bus, and memory-mapped parts enter and leave
// identification by their command sets.
#include <gtest/gtest.h>

#include "sim/hw/FlashParts.h"
#include "tests/flash/FlashTestData.h"

using namespace sim;
using testing_support::ReadSpiPartRows;
using testing_support::ReadTestFile;
using testing_support::SpiPartRowsWithSfdp;

namespace {

// Sends one instruction as a single selected transaction. Whatever the part drives while the bytes
// of `out` go in is dropped, so the result holds only the `in` bytes clocked after the header,
// index 0 being the first real answer.
Bytes Clock(SpiFlashPart& part, std::initializer_list<uint8_t> out, size_t in) {
  part.Select();
  for (uint8_t b : out) part.Transfer(b);
  Bytes got;
  for (size_t i = 0; i < in; ++i) got.push_back(part.Transfer(0));
  part.Deselect();
  return got;
}

// The address goes out high byte first, and the trailing zero is the dummy byte SFDP reads need
// before data appears. Address 0x000130 is sent as 00 01 30 00 after the opcode.
Bytes ReadSfdp(SpiFlashPart& part, uint32_t address, size_t count) {
  return Clock(part, {SpiFlashPart::kReadSfdp, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), 0},
               count);
}

// Needs four bytes from `at` onwards; callers size their reads for that. Bytes 53 46 44 50 give
// 0x50444653.
uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

TEST(SpiFlashPart, EveryChipOfTheTableAnswersItsIdentification) {
  ASSERT_FALSE(SpiChipTable().empty());
  for (const SpiChip& chip : SpiChipTable()) {
    // Identification must work without an array behind the part, hence the null contents of length
    // zero.
    SpiFlashPart part(SpiChipPart(chip.name), nullptr, 0);
    // Four bytes are clocked for a three-byte ID: the extra one must be 0xFF, which shows that the
    // ID is not repeated.
    EXPECT_EQ(Clock(part, {SpiFlashPart::kReadJedecId}, 4),
              (Bytes{chip.jedec_id[0], chip.jedec_id[1], chip.jedec_id[2], 0xFF}))
        << chip.name;
    EXPECT_EQ(part.size(), chip.size) << chip.name;
    // Compares addresses, so the lookup has to return the table's own entry. Two entries sharing a
    // name would fail here for one of them.
    EXPECT_EQ(FindSpiChip(chip.name), &chip);
  }
  EXPECT_EQ(FindSpiChip("no such part"), nullptr);
  EXPECT_THROW(SpiFlashPart(SpiChipPart("no such part"), nullptr, 0), std::invalid_argument);
}

TEST(SpiFlashPart, TheTableKnowsThePartsOfTheTestData) {
  // Identification and size as parts.tsv gives them.
  for (const auto& row : ReadSpiPartRows()) {
    const SpiChip* chip = FindSpiChip(row.chip());
    ASSERT_NE(chip, nullptr) << row.chip();
    EXPECT_EQ(Bytes(chip->jedec_id, chip->jedec_id + 3), row.jedec_id()) << row.chip();
    EXPECT_EQ(chip->size, row.size) << row.chip();
  }
}

TEST(SpiFlashPart, RealSfdpAreasAreServedByteForByte) {
  const auto rows = SpiPartRowsWithSfdp();
  // Pins the number of rows, since an empty list would let the loop below pass without checking
  // anything.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    SpiPartSpec desc;
    desc.jedec_id = row.jedec_id();
    desc.size = uint32_t(row.size);
    desc.sfdp_source = SfdpSource::Bytes;
    desc.sfdp = ReadTestFile(row.sfdp_path());
    SpiFlashPart part(desc, nullptr, 0);
    // Reads eight bytes more than the area holds, so one transaction covers both the data and what
    // follows it.
    const Bytes all = ReadSfdp(part, 0, desc.sfdp.size() + 8);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + desc.sfdp.size()), desc.sfdp) << row.chip();
    EXPECT_EQ(Bytes(all.begin() + desc.sfdp.size(), all.end()), Bytes(8, 0xFF)) << "past the area";
    // The first basic parameter double words are where the header points.
    const uint32_t table = Le32(desc.sfdp, 12) & 0xFFFFFF;
    // Both expected values are dereferenced below, so a row lacking either must stop the test
    // here.
    ASSERT_TRUE(row.bfpt_dword1 && row.bfpt_dword2);
    EXPECT_EQ(Le32(ReadSfdp(part, table, 4), 0), *row.bfpt_dword1) << row.chip();
    EXPECT_EQ(Le32(ReadSfdp(part, table + 4, 4), 0), *row.bfpt_dword2) << row.chip();
  }
}

TEST(SpiFlashPart, GeneratedSfdpDescribesThePartsSize) {
  struct Case {
    uint32_t size;
    // Second double word of the basic table. Up to 2 Gbit it holds the size in bits minus one: 2
    // MiB is 2^24 bits, giving 0x00FFFFFF. Above that, bit 31 is set and the rest is the power of
    // two: 512 MiB is 2^32 bits, giving 0x80000020.
    uint32_t density;
  } cases[] = {{2u << 20, 0x00FFFFFF}, {16u << 20, 0x07FFFFFF}, {256u << 20, 0x7FFFFFFF}, {512u << 20, 0x80000020}};
  for (const auto& c : cases) {
    // The SFDP source stays at its default here, and the part then answers with a table derived
    // from its size.
    SpiPartSpec desc;
    desc.jedec_id = {0xEF, 0x40, 0x18};
    desc.size = c.size;
    SpiFlashPart part(desc, nullptr, 0);
    const Bytes head = ReadSfdp(part, 0, 16);
    // The signature "SFDP" in ASCII, read as a little-endian word.
    EXPECT_EQ(Le32(head, 0), 0x50444653u);
    // Byte 11 is the table length in double words, taken from the first parameter header, which
    // starts at byte 8.
    ASSERT_GE(head[11], 9);
    // The table pointer is only three bytes wide; byte 15 belongs to another header field and is
    // masked off.
    const uint32_t table = Le32(head, 12) & 0xFFFFFF;
    const Bytes bfpt = ReadSfdp(part, table, 8);
    EXPECT_EQ(Le32(bfpt, 0) & 3, 1u) << "4 KiB erase";
    // The byte above the erase-size bits is the opcode of the 4 KiB erase.
    EXPECT_EQ((Le32(bfpt, 0) >> 8) & 0xFF, 0x20u);
    EXPECT_EQ(Le32(bfpt, 4), c.density) << c.size;
  }
}

TEST(SpiFlashPart, WithoutSfdpTheBusStaysHigh) {
  SpiFlashPart part(SpiChipPart("MX25L12805D"), nullptr, 0);
  EXPECT_TRUE(part.sfdp().empty());
  EXPECT_EQ(ReadSfdp(part, 0, 16), Bytes(16, 0xFF));
}

TEST(SpiFlashPart, ReadsTheContentsAndIgnoresOtherInstructions) {
  Bytes contents(4096);
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i * 7);
  SpiPartSpec desc;
  desc.jedec_id = {0xC2, 0x20, 0x17};
  desc.size = 4096;
  SpiFlashPart part(desc, contents.data(), uint32_t(contents.size()));
  // A plain read has no dummy byte, unlike the SFDP read: data follows the three address bytes
  // directly.
  EXPECT_EQ(Clock(part, {SpiFlashPart::kRead, 0x00, 0x01, 0x00}, 3), (Bytes{contents[256], contents[257], contents[258]}));
  // 0xFFF is the last of 4096 bytes, so the second byte comes from address 0: 0xF9, then 0x00.
  EXPECT_EQ(Clock(part, {SpiFlashPart::kRead, 0x00, 0x0F, 0xFF}, 2), (Bytes{contents[4095], contents[0]}))
      << "wraps at the part's size";
  EXPECT_EQ(Clock(part, {0x05 /* read status */}, 2), Bytes(2, 0xFF));
  EXPECT_EQ(part.Transfer(0x9F), 0xFF) << "not selected: no answer";
  // Only the first byte of each selected transaction is recorded, including the unsupported 0x05.
  // The 0x9F sent while deselected must not show up.
  EXPECT_EQ(part.instructions(), (std::vector<uint8_t>{0x03, 0x03, 0x05}));
}

// ---------------------------------------------------------------------------
// Memory-mapped parts

namespace {

// Puts one part on a machine's memory map. The first two array bytes are seeded so that a 16-bit
// read gives 0x3412 in array mode, which tells it apart from an ID answer.
struct MmFixture {
  explicit MmFixture(const std::string& chip, uint64_t base = 0xFFF00000) {
    MemoryMappedPartSpec desc;
    desc.chip = chip;
    desc.base = base;
    part = std::make_unique<MemoryMappedFlashPart>(desc);
    // The part has to exist before this call, which needs its size; the map gets a raw pointer
    // while `part` keeps ownership.
    m.MapMmio(base, part->size(), part.get());
    part->contents()[0] = 0x12;
    part->contents()[1] = 0x34;
  }
  uint64_t Read16(uint64_t offset) { return m.MmioRead(part->base() + offset, 2); }
  void Write8(uint64_t offset, uint8_t v) { m.MmioWrite(part->base() + offset, 1, v); }
  // Declared before the machine because members are built in this order and the machine is
  // constructed from the trace.
  Trace trace;
  Machine m{trace};
  std::unique_ptr<MemoryMappedFlashPart> part;
};

}  // namespace

TEST(MemoryMappedFlashPart, UnlockSequenceEntersIdentificationAndResetLeavesIt) {
  for (const auto& chip : MemoryMappedChipTable()) {
    if (chip.command_set != MemoryMappedCommandSet::JedecUnlock) continue;
    MmFixture f(chip.name);
    // Manufacturer at the even offset, device at the odd one, so a 16-bit little-endian read
    // returns both at once.
    const uint64_t id = chip.manufacturer | uint64_t(chip.device) << 8;
    EXPECT_EQ(f.Read16(0), 0x3412u) << chip.name << ": the array";
    f.Write8(chip.unlock1, 0xAA);
    f.Write8(chip.unlock2, 0x55);
    f.Write8(chip.unlock1, 0x90);
    EXPECT_TRUE(f.part->in_identification());
    EXPECT_EQ(f.Read16(0), id) << chip.name;
    EXPECT_EQ(f.Read16(0x100), id) << chip.name << ": repeats through the window";
    // One write is enough to leave; no unlock cycles come first.
    f.Write8(chip.unlock1, 0xF0);
    EXPECT_EQ(f.Read16(0), 0x3412u) << chip.name;
  }
}

TEST(MemoryMappedFlashPart, OutOfSequenceWritesStayInTheArray) {
  // Each sequence ends with the 0x90 command but breaks a rule on the way there, so the part has
  // to stay in array mode.
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint8_t>> writes;
  } cases[] = {
      {"unlock bytes swapped", {{0x5555, 0x55}, {0x2AAA, 0xAA}, {0x5555, 0x90}}},
      {"second unlock at the first address", {{0x5555, 0xAA}, {0x5555, 0x55}, {0x5555, 0x90}}},
      {"command without unlock", {{0x5555, 0x90}}},
      {"reset before the command", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xF0}, {0x5555, 0x90}}},
      {"command to the second address", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x2AAA, 0x90}}},
  };
  for (const auto& c : cases) {
    // A new part for each case, so that a half-finished sequence cannot carry over into the next
    // one.
    MmFixture f("SST49LF008A");
    for (auto [offset, value] : c.writes) f.Write8(offset, value);
    EXPECT_FALSE(f.part->in_identification()) << c.what;
    EXPECT_EQ(f.Read16(0), 0x3412u) << c.what;
  }
  // Command cycles decode the low 15 address bits only.
  MmFixture f("SST49LF008A");
  // Masked with 0x7FFF, 0x15555 becomes 0x5555 and 0x42AAA becomes 0x2AAA, so the three writes
  // form a valid sequence.
  f.Write8(0x15555, 0xAA);
  f.Write8(0x42AAA, 0x55);
  f.Write8(0x05555, 0x90);
  EXPECT_TRUE(f.part->in_identification());
}

TEST(MemoryMappedFlashPart, IdentifyCommandPartsUseNinetyAndFf) {
  for (const auto& chip : MemoryMappedChipTable()) {
    if (chip.command_set != MemoryMappedCommandSet::IdentifyCommand) continue;
    MmFixture f(chip.name);
    // No unlock is needed and the offset does not matter: the command is accepted at 0x40, and
    // 0xFF at 0 ends the mode.
    f.Write8(0x40, 0x90);
    EXPECT_EQ(f.Read16(0), chip.manufacturer | uint64_t(chip.device) << 8) << chip.name;
    EXPECT_EQ(f.m.MmioRead(f.part->base() + 1, 1), chip.device) << chip.name << ": odd offsets give the device";
    f.Write8(0, 0xAA);  // not a command of this set
    EXPECT_TRUE(f.part->in_identification());
    f.Write8(0, 0xFF);
    EXPECT_EQ(f.Read16(0), 0x3412u) << chip.name;
  }
}

TEST(MemoryMappedFlashPart, BoardValuesOverrideTheTableAndUnknownChipsAreRefused) {
  MemoryMappedPartSpec desc;
  desc.chip = "82802AC";
  // Device and size are overridden while the manufacturer is left unset, so that one still comes
  // from the table.
  desc.device = 0x77;
  desc.size = 4096;
  MemoryMappedFlashPart part(desc);
  EXPECT_EQ(part.device(), 0x77);
  EXPECT_EQ(part.manufacturer(), 0x89);
  EXPECT_EQ(part.size(), 4096u);
  desc.chip = "nothing";
  // Braces are required: with parentheses the statement would declare a new variable called `desc`
  // instead of building a part from the existing one.
  EXPECT_THROW(MemoryMappedFlashPart{desc}, std::invalid_argument);
  // Neither a chip name nor a size is given, so there is nothing to take the size from.
  MemoryMappedPartSpec sizeless;
  EXPECT_THROW(MemoryMappedFlashPart{sizeless}, std::invalid_argument);
}
