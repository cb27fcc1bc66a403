// Flash-part identification: the search order over the descriptions, the
// three probes against the part models, SFDP sizing with the real tables of
// the test data and with edge-case tables, POST codes, bounded copies of the
// description values, the selection kept across boots, and the
// flash-device pointer registered for conversion.
#include <cstring>

#include "tests/flash/FlashBoards.h"

using namespace sim;
using namespace testing_support;

namespace {

// The tokens rise from A to C and the boards list them in that order. kA is also spelled out as
// the text "/0x101" where the type-data reads are counted, so changing it means changing that
// string too.
constexpr uint32_t kA = 0x00000101;
constexpr uint32_t kB = 0x00000102;
constexpr uint32_t kC = 0x00000103;
constexpr uint64_t kFwhBase = 0xFFB00000;  // a memory-mapped part below the SPI window

// A board with descriptions A, B, C for three different real parts and the
// part of `answering` (index into the rows) on chip select 0.
Board ThreePartBoard(size_t answering, std::optional<uint32_t> selected = 0) {
  // Row 0 belongs to A, row 1 to B and row 2 to C, so `answering` also says which description
  // should match. The size check does not stop the function, and the three rows are indexed right
  // after it.
  const auto rows = ReadSpiPartRows();
  EXPECT_GE(rows.size(), 3u);
  Board b;
  // A stored 0 names no description, so the search starts at the first one. An empty optional is
  // different: the board then has no selection value at all.
  b.selected_flash_part = selected;
  b.spi_parts = {PartOfRow(rows[answering])};
  // The generic description goes last, behind the three specific ones. Tests that need it
  // elsewhere build their own list.
  b.flash_parts = {SpiDescription(kA, rows[0].jedec_id(), uint32_t(rows[0].size)),
                   SpiDescription(kB, rows[1].jedec_id(), uint32_t(rows[1].size)),
                   SpiDescription(kC, rows[2].jedec_id(), uint32_t(rows[2].size)), GenericDescription()};
  return b;
}

// An SFDP area: header, one parameter header pointing at `table`, and the
// basic table's double words.
Bytes Sfdp(std::vector<uint32_t> dwords, uint8_t length_dwords, uint32_t table = 0x30) {
  // The area ends with the last double word given: a table at 0x30 with two double words makes
  // 0x30 + 8 = 56 bytes. Bytes between the header and the table stay 0xFF. `table` must be at
  // least 16, or the table would overwrite the header.
  Bytes b(table + 4 * dwords.size(), 0xFF);
  // Byte 11 holds the declared table length, which is independent of how many double words are
  // supplied, so a case can declare 9 and fill in only two. Bytes 12 to 14 hold the table pointer,
  // low byte first: 0x10040 becomes 40 00 01.
  const uint8_t head[16] = {'S', 'F', 'D', 'P', 0x06, 0x01, 0x00, 0xFF, 0x00, 0x06, 0x01, length_dwords,
                            uint8_t(table), uint8_t(table >> 8), uint8_t(table >> 16), 0xFF};
  std::memcpy(b.data(), head, 16);
  // Double words are stored low byte first, so 0xFFF920E5 lies in the area as E5 20 F9 FF.
  for (size_t i = 0; i < dwords.size(); ++i)
    for (int k = 0; k < 4; ++k) b[table + 4 * i + k] = uint8_t(dwords[i] >> (8 * k));
  return b;
}

// With no specific description on the board, whatever the device record shows afterwards comes
// from the generic description and the SFDP read it triggers.
Board GenericOnlyBoard(SpiPartSpec part, FlashPartDescriptionSpec generic = GenericDescription()) {
  Board b;
  b.spi_parts = {std::move(part)};
  b.flash_parts = {std::move(generic)};
  return b;
}

// The chip model stays the same in each use and only its SFDP area is replaced, so differences
// between cases come from the table alone.
SpiPartSpec PartWithSfdp(Bytes sfdp) {
  SpiPartSpec p = SpiChipPart("W25Q128JV");
  p.sfdp_source = SfdpSource::Bytes;
  p.sfdp = std::move(sfdp);
  return p;
}

// A name that fills its whole field has no terminator, so the length is bounded by n instead of
// relying on a zero byte.
std::string Text(const uint8_t* bytes, size_t n) { return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), n)); }

}  // namespace

// ---------------------------------------------------------------------------
// The search

TEST(FlashPartSearch, FirstStartProbesInTokenOrderUpToThePartThatAnswers) {
  // Row 1 answers, so A is loaded and fails, B matches, and neither C nor the generic description
  // is loaded. That is two SPI probes and therefore two POST codes.
  DiagBoot d(ThreePartBoard(1));
  ASSERT_EQ(d.status, EFI_SUCCESS);
  EXPECT_EQ(LoadedTokens(d.boot.trace()), (std::vector<uint32_t>{kA, kB}));
  EXPECT_EQ(SelectedFlashPart(d.fw()), kB);
  EXPECT_EQ(PostCodes(d.boot.machine(), 0x41), 2u) << "one POST code per SPI description probed";
}

TEST(FlashPartSearch, StoredSelectionStartsTheSearchAndEarlierTokensAreNotTried) {
  // Stored B, the part now answers as A: B and C fail, A is never tried, the
  // generic description is the fallback.
  DiagBoot d(ThreePartBoard(0, kB));
  EXPECT_EQ(LoadedTokens(d.boot.trace()), (std::vector<uint32_t>{kB, kC, kGenericToken}));
  EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken);
  // B, C and the generic description are all SPI descriptions, so each of the three loads reports
  // one code.
  EXPECT_EQ(PostCodes(d.boot.machine(), 0x41), 3u);
}

// The generic description sits between B and C here, which makes the starting point visible: a
// search beginning at the stored generic token can reach C but not A or B.
TEST(FlashPartSearch, StoredGenericIsPassedOverUntilTheFallback) {
  struct Case {
    const char* what;
    const char* image;
    size_t answering;
    std::vector<uint32_t> loaded;
    uint32_t selected;
  };
  // In the first two cases the stored generic token only marks the starting position, so C is
  // tried next and generic comes last, if at all. In the third the other driver image probes the
  // stored token at once. It matches, so C is not loaded although its part is the one fitted.
  const Case cases[] = {
      {"a later part answers", PSD_DIAG_DRIVER_IMAGE, 2, {kC}, kC},
      {"no later part answers", PSD_DIAG_DRIVER_IMAGE, 0, {kC, kGenericToken}, kGenericToken},
      {"probed first when the build says so", PSD_DRIVER_DIAG_PROBE_STORED_DEFAULT, 2, {kGenericToken}, kGenericToken},
  };
  for (const auto& c : cases) {
    // Token order: SelectedFlashPart, A, B, generic, C.
    const auto rows = ReadSpiPartRows();
    Board b;
    b.selected_flash_part = kGenericToken;
    b.spi_parts = {PartOfRow(rows[c.answering])};
    b.flash_parts = {SpiDescription(kA, rows[0].jedec_id(), uint32_t(rows[0].size)),
                     SpiDescription(kB, rows[1].jedec_id(), uint32_t(rows[1].size)), GenericDescription(),
                     SpiDescription(kC, rows[2].jedec_id(), uint32_t(rows[2].size))};
    DiagBoot d(b, c.image);
    // The load order is what separates the images: for the first and third case the same part is
    // fitted and only the order and the final token differ.
    EXPECT_EQ(LoadedTokens(d.boot.trace()), c.loaded) << c.what;
    EXPECT_EQ(SelectedFlashPart(d.fw()), c.selected) << c.what;
  }
}

TEST(FlashPartSearch, EmptyTokenSpaceTriesOnlyTheGenericDescription) {
  struct Case {
    const char* what;
    bool selection_value;
    bool generic;
  } cases[] = {{"nothing at all", false, false}, {"only the selection", true, false}, {"selection and generic", true, true}};
  for (const auto& c : cases) {
    Board b;
    // Without this the board declares a selection value by default, and the case without one could
    // not be told from the case that has only the selection.
    if (!c.selection_value) b.selected_flash_part.reset();
    if (c.generic) b.flash_parts = {GenericDescription()};
    DiagBoot d(b);
    EXPECT_EQ(d.status, EFI_SUCCESS) << c.what;
    // The fallback asks for the generic token even on a board that does not declare it. The size
    // request is what gets traced, so it counts as a load although no value comes back.
    EXPECT_EQ(LoadedTokens(d.boot.trace()), std::vector<uint32_t>{kGenericToken}) << c.what;
    // The selection is set to the generic token whether or not it matched.
    bool set = false;
    // The recorded sets include failed ones, which is why the case without a selection value can
    // be checked here: the attempt is present with EFI_NOT_FOUND, although no value can be read
    // back later.
    for (const auto& s : d.fw().pcd().sets()) {
      if (s.token != kSelectedFlashPartToken || !GuidsEqual(&s.space, &gFlashPartTokenSpaceGuid)) continue;
      uint32_t v = 0;
      std::memcpy(&v, s.value.data(), 4);
      EXPECT_EQ(v, kGenericToken) << c.what;
      EXPECT_EQ(s.status, c.selection_value ? EFI_SUCCESS : EFI_NOT_FOUND) << c.what;
      set = true;
    }
    // Without this flag the checks inside the loop would pass when the driver made no attempt to
    // set the selection.
    EXPECT_TRUE(set) << c.what;
    // A generic token with no description behind it has no type, so the SPI probe and its POST
    // code are not reached.
    EXPECT_EQ(PostCodes(d.boot.machine(), 0x41), c.generic ? 1u : 0u) << c.what;
  }
}

TEST(FlashPartSearch, SelectionValueAfterTheGenericTokenIsNotPassedOver) {
  // The two passes are made once each and in order: behind the generic token
  // the selection value itself comes up as a candidate.
  Board generic_first;
  // This scratch board is not booted. It exists so that PrepareChipsetBoard writes the generic
  // description's values into `pcds`, to which the selection value can then be appended by hand.
  generic_first.selected_flash_part.reset();
  generic_first.declare_bios_region_mapped_base = false;
  generic_first.flash_parts = {GenericDescription()};
  PrepareChipsetBoard(generic_first);
  Board b;
  // The board's own selection is switched off because it would be declared ahead of the
  // descriptions. The one added by hand must come after the generic token for this test to mean
  // anything.
  b.selected_flash_part.reset();
  b.pcds = generic_first.pcds;
  // The value is four zero bytes, so it names no starting token, yet its own token is still found
  // when the search steps on from the generic one.
  b.pcds.push_back({gFlashPartTokenSpaceGuid, kSelectedFlashPartToken, PcdType::U32, {0, 0, 0, 0}, 4});
  b.spi_access.present = false;  // nothing answers
  DiagBoot d(b);
  // Order: generic, selection. NextCandidate(0) = generic -> step -> selection.
  const auto loaded = LoadedTokens(d.boot.trace());
  // Only the first and the last load are pinned: the selection token comes up as a candidate,
  // fails, and the generic token ends the search.
  ASSERT_GE(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], kSelectedFlashPartToken);
  EXPECT_EQ(loaded.back(), kGenericToken);
  EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken);
}

TEST(FlashPartSearch, SelectionPersistsAcrossBootsOfTheSameBoard) {
  // The store is shared by pointer and outlives every boot below. Each boot sits in its own scope,
  // so nothing but the store carries over from one to the next.
  auto store = std::make_shared<PersistentStore>();
  {
    Board b = ThreePartBoard(1);
    b.persist_selected_flash_part = true;
    b.persistent_store = store;
    DiagBoot d(b);
    // The first boot finds nothing stored and searches from A. Its match on B is what the next
    // boot starts from.
    EXPECT_EQ(LoadedTokens(d.boot.trace()), (std::vector<uint32_t>{kA, kB}));
  }
  // The key is computed from a freshly built board, so it has to depend on the board's description
  // and not on one particular object.
  ASSERT_TRUE(store->Get(SelectedFlashPartKey(ThreePartBoard(1))));
  {
    Board b = ThreePartBoard(1);
    b.persist_selected_flash_part = true;
    b.persistent_store = store;
    DiagBoot d(b);
    EXPECT_EQ(LoadedTokens(d.boot.trace()), std::vector<uint32_t>{kB}) << "the second boot starts at B";
    EXPECT_EQ(SelectedFlashPart(d.fw()), kB);
  }
  {
    // Without the flag the store is not consulted.
    Board b = ThreePartBoard(1);
    b.persistent_store = store;
    DiagBoot d(b);
    EXPECT_EQ(LoadedTokens(d.boot.trace()), (std::vector<uint32_t>{kA, kB}));
  }
  {
    // The same board with another part: the stored B is tried first and the
    // search then runs forward only.
    Board b = ThreePartBoard(0);
    // The value stored by the boards with part 1 is found by this board with part 0, so the key
    // does not depend on which part is fitted.
    b.persist_selected_flash_part = true;
    b.persistent_store = store;
    DiagBoot d(b);
    EXPECT_EQ(LoadedTokens(d.boot.trace()), (std::vector<uint32_t>{kB, kC, kGenericToken}));
  }
  uint32_t kept = 0;
  // The stored value is read back as four raw bytes. The last boot fell through to the generic
  // description, so that token has replaced B.
  std::memcpy(&kept, store->Get(SelectedFlashPartKey(ThreePartBoard(0)))->data(), 4);
  EXPECT_EQ(kept, kGenericToken);
}

// ---------------------------------------------------------------------------
// Probes

TEST(FlashPartProbe, SpiPartsOfTheTestDataMatchTheirOwnIdentifier) {
  const auto rows = ReadSpiPartRows();
  // Every row takes a turn as the fitted part against the full list of descriptions, so each
  // identifier is also tested against all the others. No generic description is declared, so a
  // match here must come from the identifier.
  for (size_t i = 0; i < rows.size(); ++i) {
    Board b;
    b.spi_parts = {PartOfRow(rows[i])};
    for (size_t k = 0; k < rows.size(); ++k)
      b.flash_parts.push_back(SpiDescription(0x200 + uint32_t(k), rows[k].jedec_id(), uint32_t(rows[k].size), 3,
                                             rows[k].chip()));
    // Tokens are 0x200 plus the row number, which lets the expected token be computed from the row
    // index. Rows may share an identifier, and then the lower row is expected.
    DiagBoot d(b);
    // The first description with the part's identifier wins.
    size_t first = 0;
    while (rows[first].jedec_id() != rows[i].jedec_id()) ++first;
    EXPECT_EQ(SelectedFlashPart(d.fw()), 0x200 + first) << rows[i].chip();
    const FLASH_PART_STATE s = PartState(d);
    ASSERT_NE(s.CurrentFlashDevice, nullptr);
    EXPECT_EQ(uint64_t(s.Device.Type), 3u);
    EXPECT_EQ(uint64_t(s.Device.Id), JedecIdValue(rows[i].jedec_id())) << rows[i].chip();
    // The size is that of the matching description's row, not of the fitted part. When two rows
    // share an identifier the driver can only report what the first description says.
    EXPECT_EQ(uint64_t(s.Device.SizeCode), ExpectedSizeCode(rows[first].size)) << rows[i].chip();
    EXPECT_EQ(Text(s.Device.Name1, 32), rows[first].chip());
    EXPECT_EQ(Text(s.Device.Name2, 32), "spi");
    EXPECT_EQ(uint64_t(s.Device.Reserved), 0xFFFF);
    for (uint8_t z : s.Device.Zero) EXPECT_EQ(z, 0);
    // The total comes from the description's geometry, 16 units of 256 bytes per block times the
    // block count: 4096 blocks give 4096 * 4096 bytes, or 16 MiB.
    EXPECT_EQ(uint64_t(s.SpiInfo.TotalSize), rows[first].size);
    EXPECT_EQ(s.SpiInfo.PartBytes[1], 0x20);
    // The identification was read from component 0, three bytes.
    const auto& calls = ChipsetOf(d).spi_access()->calls();
    ASSERT_FALSE(calls.empty());
    // The last call being the identifier read also shows that a specific description is accepted
    // without an SFDP read after it.
    EXPECT_EQ(calls.back().service, "ReadJedecId");
    EXPECT_EQ(calls.back().component, 0u);
    EXPECT_EQ(calls.back().count, 3u);
  }
}

TEST(FlashPartProbe, IdentifierWidthDecidesWhatMatches) {
  const auto rows = ReadSpiPartRows();
  const Bytes id = rows[0].jedec_id();
  // The first identification byte ends up lowest: bytes EF 40 18 give 0x001840EF. The cases build
  // on that: two bytes keep the low half, 0x40EF, and a fourth byte read from a high bus gives
  // 0xFF1840EF.
  const uint32_t id3 = JedecIdValue(id);
  struct Case {
    const char* what;
    // This is the number of bytes requested from the SPI interface. It can be larger than the four
    // that take part in the comparison, or 0, in which case the value compared stays 0.
    uint8_t id_bytes;
    uint32_t description_id;
    std::optional<EFI_STATUS> read_fails;
    bool matches;
  } cases[] = {
      {"three bytes, top byte 0", 3, id3, {}, true},
      {"three bytes need a top byte of 0", 3, id3 | 0xAA000000u, {}, false},
      {"four bytes: the bus is high past the identifier", 4, id3 | 0xFF000000u, {}, true},
      {"four bytes do not match a three-byte identifier", 4, id3, {}, false},
      {"seven bytes: the first four count", 7, id3 | 0xFF000000u, {}, true},
      {"two bytes", 2, id3 & 0xFFFF, {}, true},
      {"no bytes: matches only 0", 0, 0, {}, true},
      {"failed read leaves 0 and matches 0", 3, 0, EFI_DEVICE_ERROR, true},
      {"failed read does not match the real identifier", 3, id3, EFI_DEVICE_ERROR, false},
  };
  for (const auto& c : cases) {
    Board b;
    b.spi_parts = {PartOfRow(rows[0])};
    b.spi_access.read_jedec_id_fails = c.read_fails;
    auto desc = SpiDescription(kA, id, uint32_t(rows[0].size), c.id_bytes);
    // The description is rebuilt because SpiDescription derives the identifier from the same byte
    // count. Here the count and the identifier have to vary separately.
    desc.description = FlashPartDescriptionBytes(3, c.description_id, 0, 16, uint16_t(rows[0].size / 4096));
    b.flash_parts = {desc};
    DiagBoot d(b);
    // The board declares no generic description, so the generic token here simply means that A was
    // refused.
    EXPECT_EQ(SelectedFlashPart(d.fw()), c.matches ? kA : kGenericToken) << c.what;
    const auto& calls = ChipsetOf(d).spi_access()->calls();
    ASSERT_FALSE(calls.empty()) << c.what;
    // The first call is A's probe. The count reaches the interface as the type data gives it, so
    // even 7 and 0 are passed on unchanged.
    EXPECT_EQ(calls.front().count, c.id_bytes) << c.what;
  }
}

TEST(FlashPartProbe, WithoutTheSpiInterfaceSpiDescriptionsNeverMatch) {
  Board b = ThreePartBoard(1);
  // B's part is still fitted. Only the interface is gone, so every load past B is due to its
  // absence, and the generic description cannot match either because it is an SPI description as
  // well.
  b.spi_access.present = false;
  DiagBoot d(b);
  EXPECT_EQ(LoadedTokens(d.boot.trace()), (std::vector<uint32_t>{kA, kB, kC, kGenericToken}));
  EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken);
  EXPECT_EQ(PostCodes(d.boot.machine(), 0x41), 4u) << "the POST code comes before the interface is tested";
}

TEST(FlashPartProbe, MemoryMappedPartsAnswerTheirCommandSets) {
  struct Case {
    const char* chip;
    uint8_t type;
    bool right_id;
    bool matches;
    // Whether the part is still in its identification mode after the probe. It depends on the exit
    // command suiting the part, not on whether the identifier matched.
    bool left_identifying;
  };
  const Case cases[] = {
      {"SST49LF008A", 0, true, true, false},  {"SST49LF008A", 0, false, false, false},
      {"W39V040FA", 0, true, true, false},    {"82802AC", 1, true, true, false},
      {"82802AB", 1, false, false, false},    {"SST49LF008A", 1, true, false, false},
      {"SST49LF008A", 2, true, false, false},
      // The unlock sequence on a part of the other set: its 90 still enters
      // identification, and F0 is not the command that leaves it.
      {"82802AC", 0, true, true, true},
  };
  for (const auto& c : cases) {
    const MemoryMappedChip* chip = FindMemoryMappedChip(c.chip);
    ASSERT_NE(chip, nullptr);
    Board b;
    MemoryMappedPartSpec mm;
    mm.chip = c.chip;
    mm.base = kFwhBase;
    b.memory_mapped_parts = {mm};
    // The manufacturer is the low byte and the device the high byte, so BF and 5A give 0x5ABF. The
    // shift binds tighter than the OR.
    const uint16_t id = uint16_t(chip->manufacturer | chip->device << 8);
    // Flipping bit 8 alters only the device byte, for example 0x5ABF to 0x5BBF, so a driver that
    // compared just the manufacturer would wrongly match.
    b.flash_parts = {MemoryMappedDescription(kA, c.type, c.right_id ? id : uint16_t(id ^ 0x0100), kFwhBase)};
    b.spi_access.present = false;
    DiagBoot d(b);
    const std::string what = std::string(c.chip) + " type " + std::to_string(c.type);
    EXPECT_EQ(SelectedFlashPart(d.fw()), c.matches ? kA : kGenericToken) << what;
    const MemoryMappedFlashPart& part = *ChipsetOf(d).memory_mapped_parts()[0];
    EXPECT_EQ(part.in_identification(), c.left_identifying) << what;
    // Offsets are relative to the part's base. Type 0 sends two unlock writes, the identify
    // command and the exit command; type 1 sends only identify and exit, both at offset 0. Type 2
    // keeps the empty list: the driver must not write to the part at all.
    std::vector<std::pair<uint32_t, uint8_t>> expected;
    if (c.type == 0) expected = {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}, {0x5555, 0xF0}};
    if (c.type == 1) expected = {{0, 0x90}, {0, 0xFF}};
    // The whole write log is compared, so the exit command is required even when the identifier
    // was wrong, and extra writes fail the test.
    EXPECT_EQ(part.writes(), expected) << what;
    const FLASH_PART_STATE s = PartState(d);
    if (c.type <= 2) {
      // The addresses are expected for refused candidates as well, type 2 included: the type data
      // is copied into the driver's state before the outcome of the probe is known.
      EXPECT_EQ(uint64_t(s.MemoryMappedInfo.IdAddress), kFwhBase) << what;
      EXPECT_EQ(uint64_t(s.MemoryMappedInfo.CommandAddress1), kFwhBase + 0x5555) << what;
      EXPECT_EQ(uint64_t(s.MemoryMappedInfo.CommandAddress2), kFwhBase + 0x2AAA) << what;
    }
    EXPECT_EQ(PostCodes(d.boot.machine(), 0x41), 0u) << what << ": no SPI description was probed";
  }
}

TEST(FlashPartProbe, UnlockSequenceStoresAreEachFollowedByAFence) {
  Board b;
  MemoryMappedPartSpec mm;
  mm.chip = "SST49LF008A";
  mm.base = kFwhBase;
  b.memory_mapped_parts = {mm};
  // The identifier is the part's real one, device 5A over manufacturer BF, so the probe runs
  // through to a match.
  b.flash_parts = {MemoryMappedDescription(kA, 0, 0x5ABF, kFwhBase)};
  DiagBoot d(b);
  ASSERT_EQ(SelectedFlashPart(d.fw()), kA);
  // The part's accesses and the fences, in trace order.
  std::string seq;
  // The trace is reduced to one letter per event: W for a byte write to the part, R for a 16-bit
  // read, F for a fence. The address text "0xffb" picks out accesses near kFwhBase and drops other
  // memory-mapped traffic.
  for (const auto& e : d.boot.trace().entries()) {
    if (e.kind == TraceKind::Cpu && e.name == "fence") seq += "F";
    if (e.kind == TraceKind::Mmio && e.detail.find("address=0xffb") != std::string::npos)
      seq += e.name == "write8" ? "W" : e.name == "read16" ? "R" : "?";
  }
  // This is three unlock writes with a fence after each, the identifier read, then the exit write
  // with its fence. It is searched for as a substring, so accesses before and after it do not
  // matter.
  EXPECT_NE(seq.find("WFWFWFRWF"), std::string::npos) << seq;
}

TEST(FlashPartProbe, UnusableTypesAreNotProbedAndTheirTypeDataIsNotRead) {
  for (uint8_t type : {uint8_t(4), uint8_t(7), uint8_t(0xFF)}) {
    Board b;
    // The helper first builds complete type data for a type-0 part and only then is the type
    // replaced. The type data is therefore there to be read, and a count of 0 means the driver
    // chose not to read it.
    auto desc = MemoryMappedDescription(kA, 0, 0, kFwhBase);
    desc.description = FlashPartDescriptionBytes(type, 0, 0, 16, 16);
    b.flash_parts = {desc};
    b.spi_access.present = false;
    DiagBoot d(b);
    const std::string data_space = FormatGuid(gFlashPartDataTokenSpaceGuid);
    size_t data_reads = 0;
    // A read counts when the traced text starts with the type-data space and kA's token. The
    // description itself lives in another token space and is not counted.
    for (const auto* e : d.boot.trace().Find(TraceKind::Call, "Pcd.GetSize"))
      data_reads += e->detail.rfind(data_space + "/0x101", 0) == 0 ? 1 : 0;
    EXPECT_EQ(data_reads, 0u) << int(type);
    EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken) << int(type);
  }
}

TEST(FlashPartProbe, DescriptionsWithoutTypeDataArePassedOver) {
  Board b = ThreePartBoard(1);
  // Only the type data goes. B's description is still loaded and its identifier is right, but
  // without type data it cannot be probed, so the search goes on to C.
  b.flash_parts[1].type_data.reset();  // B, the part that would answer
  DiagBoot d(b);
  EXPECT_EQ(LoadedTokens(d.boot.trace()), (std::vector<uint32_t>{kA, kB, kC, kGenericToken}));
  EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken) << "the generic one sizes the part from its SFDP table";
}

// ---------------------------------------------------------------------------
// SFDP sizing

TEST(FlashPartSfdp, RealTablesSizeThePartThroughTheGenericDescription) {
  const auto rows = SpiPartRowsWithSfdp();
  // The count is pinned so that a missing SFDP file fails here instead of quietly shortening the
  // loop.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    SpiFlashPart probe(PartOfRow(row), nullptr, 0);  // for the header's numbers
    const Bytes& sfdp = probe.sfdp();
    // The table pointer is 24 bits, low byte first, in header bytes 12 to 14. Reading it from the
    // real area avoids a fixed address for each part.
    const uint32_t table = uint32_t(sfdp[12] | sfdp[13] << 8 | sfdp[14] << 16);
    // The driver reads at most 9 double words, 36 bytes, however long the header says the table
    // is.
    const uint32_t dwords = std::min<uint32_t>(sfdp[11], 9);

    // This geometry is wrong on purpose: one block of 256 bytes with a 64 KiB erase size. Correct
    // values in the result can then only have come from the part's own table.
    auto generic = GenericDescription(1, 1, 65536);
    // Flag bits 0 and 1 set by the type data: the SFDP read clears them.
    SpiTypeDataFields f;
    f.flag_bits = {1, 1, 0, 0};
    f.erase_block_size = 65536;
    generic.type_data = SpiTypeData(f);
    DiagBoot d(GenericOnlyBoard(PartOfRow(row), generic));
    EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken) << row.chip();
    const FLASH_PART_STATE s = PartState(d);
    ASSERT_TRUE(row.bfpt_dword1 && row.bfpt_dword2);
    const uint32_t dw1 = *row.bfpt_dword1;
    EXPECT_EQ(uint64_t(s.SpiInfo.TotalSize), row.size) << row.chip();
    EXPECT_EQ(uint64_t(s.SpiInfo.EraseBlockSize), 4096u);
    // Bits 15:8 of the first double word hold the 4 KiB erase instruction, so 0xFFF920E5 gives
    // 0x20.
    EXPECT_EQ(s.SpiInfo.PartBytes[1], (dw1 >> 8) & 0xFF) << row.chip();
    EXPECT_EQ(s.SpiInfo.Flags & 0x3, 0u) << "bits 1:0 cleared";
    EXPECT_EQ((s.SpiInfo.Flags >> 3) & 1, (dw1 >> 2) & 1) << "write granularity";
    EXPECT_EQ((s.SpiInfo.Flags >> 10) & 1, ((dw1 >> 3) & 1) ^ 1) << "volatile status register bit, inverted";
    // The mask 0x7FF covers bits 0 to 10, so this requires that nothing above the volatile status
    // bit is set.
    EXPECT_EQ(s.SpiInfo.Flags & ~0x7FFu, 0u);
    EXPECT_EQ(uint64_t(s.Device.SizeCode), ExpectedSizeCode(row.size)) << row.chip();
    // The block is the 4 KiB erase size in units of 256 bytes: 4096 / 256 = 16.
    EXPECT_EQ(uint64_t(s.Device.BlockSizeUnits), 16u);
    EXPECT_EQ(uint64_t(s.Device.BlockCount), uint16_t(row.size / 4096)) << row.chip();
    // Header first, then the first table from where the header points.
    const auto& calls = ChipsetOf(d).spi_access()->calls();
    // Exactly two calls also means that the generic description does not read the JEDEC
    // identifier.
    ASSERT_EQ(calls.size(), 2u) << row.chip();
    EXPECT_EQ(calls[0].address, 0u);
    EXPECT_EQ(calls[0].count, 16u);
    EXPECT_EQ(calls[1].address, table) << row.chip();
    EXPECT_EQ(calls[1].count, 4 * dwords) << row.chip();
    EXPECT_EQ(PostCodes(d.boot.machine(), 0x41), 1u);
  }
}

TEST(FlashPartSfdp, EdgeCasesOfTheBasicTable) {
  struct Case {
    const char* what;
    std::optional<Bytes> sfdp;  // empty: the part has none
    bool table_read;            // the basic table was read (flag bits 1:0 then cleared)
    bool matches;
    // With bit 31 of the density word clear, the size is the value plus one in bits: 0x00FFFFFF
    // means 0x1000000 bits, or 0x200000 bytes. With bit 31 set the low bits are an exponent:
    // 0x80000020 means 2^32 bits, or 0x20000000 bytes.
    uint32_t total_size;
    // Code n stands for 0x20000 << (n - 1), so 0x200000 gives 5 and 0x1000000 gives 8. Sizes above
    // 64 MiB have no code and give 0xFF.
    uint8_t size_code;
    uint16_t block_size_units;
    // The count is kept in 16 bits. 0x20000000 / 4096 is 0x20000, whose low 16 bits are 0, so the
    // two largest cases expect 0 beside a correct total size.
    uint16_t block_count;
  };
  // The generic description's own geometry: 256 blocks of 64 KiB = 16 MiB.
  const Case cases[] = {
      {"16 Mbit", Sfdp({0xFFF920E5, 0x00FFFFFF}, 9), true, true, 0x200000, 5, 16, 512},
      {"2^32 bits", Sfdp({0xFFF920E5, 0x80000020}, 9), true, true, 0x20000000, 0xFF, 16, 0},
      {"2^34 bits, the largest a 32-bit size holds", Sfdp({0xFFF920E5, 0x80000022}, 9), true, true, 0x80000000, 0xFF, 16, 0},
      {"2^35 bits does not fit", Sfdp({0xFFF920E5, 0x80000023}, 9), true, false, 0, 0, 0, 0},
      {"2^2 bits is less than a byte", Sfdp({0xFFF920E5, 0x80000002}, 9), true, false, 0, 0, 0, 0},
      {"4 KiB erase not available (bits 1:0 = 11)", Sfdp({0xFFF920E7, 0x00FFFFFF}, 9), true, false, 0, 0, 0, 0},
      {"erase instruction 0xFF", Sfdp({0xFFF9FFE5, 0x00FFFFFF}, 9), true, false, 0, 0, 0, 0},
      {"table of one double word: the description's geometry", Sfdp({0xFFF920E5}, 1), false, true, 0x1000000, 8, 256, 256},
      {"two double words are enough", Sfdp({0xFFF920E5, 0x03FFFFFF}, 2), true, true, 0x800000, 7, 16, 2048},
      {"no signature: the description's geometry", Bytes(64, 0x00), false, true, 0x1000000, 8, 256, 256},
      {"no SFDP area at all", std::nullopt, false, true, 0x1000000, 8, 256, 256},
      {"table elsewhere", Sfdp({0xFFF920E5, 0x01FFFFFF}, 9, 0x80), true, true, 0x400000, 6, 16, 1024},
      {"table past 64 KiB: all 24 pointer bits", Sfdp({0xFFF920E5, 0x01FFFFFF}, 9, 0x10040), true, true, 0x400000, 6,
       16, 1024},
  };
  for (const auto& c : cases) {
    SpiPartSpec part = SpiChipPart("W25Q128JV");
    // A part without an area and a part whose area lacks the signature are separate cases, but
    // both must fall back to the description's geometry and still match.
    part.sfdp_source = c.sfdp ? SfdpSource::Bytes : SfdpSource::None;
    if (c.sfdp) part.sfdp = *c.sfdp;
    auto generic = GenericDescription(256, 256, 65536);
    SpiTypeDataFields f;
    // Bits 0 and 1 are set as a marker that reading the table clears. Bit 2 is set to show that
    // the SFDP code leaves the other type-data flags alone.
    f.flag_bits = {1, 1, 1, 0};
    f.erase_block_size = 65536;
    generic.type_data = SpiTypeData(f);
    DiagBoot d(GenericOnlyBoard(part, generic));
    ASSERT_EQ(d.status, EFI_SUCCESS) << c.what;
    EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken) << c.what << ": the selection is generic either way";
    const FLASH_PART_STATE s = PartState(d);
    // This follows whether the table was read, not whether the part matched: a refused density
    // still leaves the two bits cleared.
    EXPECT_EQ(s.SpiInfo.Flags & 3, c.table_read ? 0u : 3u) << c.what;
    EXPECT_EQ((s.SpiInfo.Flags >> 2) & 1, 1u) << c.what << ": flag bit 2 is the type data's";
    if (!c.matches) {
      // Told apart from a match by the geometry, which stays the description's.
      EXPECT_EQ(uint64_t(s.Device.BlockSizeUnits), 256u) << c.what;
      EXPECT_EQ(uint64_t(s.Device.BlockCount), 256u) << c.what;
      // The size columns of the refused cases are placeholder zeros and are not compared.
      continue;
    }
    EXPECT_EQ(uint64_t(s.SpiInfo.TotalSize), c.total_size) << c.what;
    EXPECT_EQ(uint64_t(s.Device.SizeCode), c.size_code) << c.what;
    EXPECT_EQ(uint64_t(s.Device.BlockSizeUnits), c.block_size_units) << c.what;
    EXPECT_EQ(uint64_t(s.Device.BlockCount), c.block_count) << c.what;
  }
}

// Flag bit 3 is the first double word's bit 2 (write granularity), flag bit
// 10 the inverse of its bit 3 (no volatile status register), whatever the
// type data said.
TEST(FlashPartSfdp, WriteGranularityAndVolatileStatusFlagsComeFromTheFirstDword) {
  struct Case {
    uint32_t dword1;
    // The four values cover each combination of bits 2 and 3: the low digit is 1, 5, 9 or D, so
    // flag 3 runs 0, 1, 0, 1 and flag 10, being inverted, runs 1, 1, 0, 0.
    uint32_t flag3, flag10;
  } cases[] = {{0xFFF920E1, 0, 1}, {0xFFF920E5, 1, 1}, {0xFFF920E9, 0, 0}, {0xFFF920ED, 1, 0}};
  for (const Case& c : cases) {
    auto generic = GenericDescription(256, 256, 65536);
    SpiTypeDataFields f;
    f.flag_bits = {1, 1, 1, uint8_t(1 - c.flag3)};  // the opposite of what the table says
    f.flag_bit_10 = uint8_t(1 - c.flag10);
    generic.type_data = SpiTypeData(f);
    // The density is a plain 2 MiB in each case, so the table is accepted and only the first
    // double word varies.
    DiagBoot d(GenericOnlyBoard(PartWithSfdp(Sfdp({c.dword1, 0x00FFFFFF}, 9)), generic));
    ASSERT_EQ(d.status, EFI_SUCCESS);
    const FLASH_PART_STATE s = PartState(d);
    EXPECT_EQ((s.SpiInfo.Flags >> 3) & 1, c.flag3) << std::hex << c.dword1;
    EXPECT_EQ((s.SpiInfo.Flags >> 10) & 1, c.flag10) << std::hex << c.dword1;
    EXPECT_EQ((s.SpiInfo.Flags >> 2) & 1, 1u) << "the type data's own bit";
  }
}

TEST(FlashPartSfdp, AMismatchIsNotASuccess) {
  // Told apart by the device record: a matching SFDP read sets the erase size
  // to 4 KiB; a refused one leaves the description's.
  for (uint32_t density : {0x80000023u, 0x80000002u}) {
    DiagBoot d(GenericOnlyBoard(PartWithSfdp(Sfdp({0xFFF920E5, density}, 9)), GenericDescription(256, 256, 65536)));
    const FLASH_PART_STATE s = PartState(d);
    EXPECT_EQ(uint64_t(s.SpiInfo.EraseBlockSize), 4096u) << std::hex << density << ": set before the density was read";
    // The selected token is generic for a match and for a refusal, so the untouched 64 KiB block
    // geometry is the evidence that the table was refused.
    EXPECT_EQ(uint64_t(s.Device.BlockSizeUnits), 256u) << std::hex << density << ": the block geometry was not rewritten";
    EXPECT_EQ(uint64_t(s.Device.BlockCount), 256u) << std::hex << density;
  }
}

TEST(FlashPartSfdp, ZeroEraseSizeWithoutSfdpLeavesNoBlockCount) {
  SpiPartSpec part = SpiChipPart("MX25L12805D");  // no SFDP area
  // The geometry describes 16 MiB but the erase size is 0. The driver works out the block fields
  // from the erase size, and a zero there must not end up as a divisor.
  DiagBoot d(GenericOnlyBoard(part, GenericDescription(16, 4096, 0)));
  ASSERT_EQ(d.status, EFI_SUCCESS);
  const FLASH_PART_STATE s = PartState(d);
  EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken);
  // The size code was derived from the description's geometry, while the block fields were
  // rewritten from the erase size: 0 / 256 is 0 units, and the count is 0 too.
  EXPECT_EQ(uint64_t(s.Device.BlockSizeUnits), 0u);
  EXPECT_EQ(uint64_t(s.Device.BlockCount), 0u);
  EXPECT_EQ(uint64_t(s.Device.SizeCode), 8u) << "16 blocks of 256 bytes times 4096";
}

TEST(FlashPartSfdp, AFailedSfdpReadFailsTheGenericDescription) {
  SpiPartSpec part = SpiChipPart("W25Q128JV");
  Board b = GenericOnlyBoard(part, GenericDescription(256, 256, 65536));
  // The interface is present and the part is fitted, but every SFDP read returns an error. That
  // must be a refusal, unlike an area without a signature, which falls back to the description.
  b.spi_access.read_sfdp_fails = EFI_DEVICE_ERROR;
  DiagBoot d(b);
  // A refused generic description does not stop the driver from starting. The outcome has to be
  // read from the flash state instead.
  EXPECT_EQ(d.status, EFI_SUCCESS);
  EXPECT_EQ(SelectedFlashPart(d.fw()), kGenericToken);
  const FLASH_PART_STATE s = PartState(d);
  EXPECT_EQ(uint64_t(s.SpiInfo.EraseBlockSize), 65536u) << "nothing was taken from SFDP";
  EXPECT_EQ(uint64_t(s.Device.BlockSizeUnits), 256u);
  const auto& calls = ChipsetOf(d).spi_access()->calls();
  ASSERT_EQ(calls.size(), 1u) << "stopped after the failed header read";
  EXPECT_EQ(calls[0].status, EFI_DEVICE_ERROR);
}

// ---------------------------------------------------------------------------
// Values of any size

TEST(FlashPartValues, OversizedValuesAreCutToTheirRecords) {
  Board b;
  b.spi_parts = {SpiChipPart("W25Q128JV")};
  FlashPartDescriptionSpec desc;
  desc.token = kA;
  // The record is 16 bytes long. The identifier 0x001840EF is the fitted part's, so the
  // description matches and its oversized values reach the final state.
  desc.description = FlashPartDescriptionBytes(3, 0x001840EF, 0x11223344, 16, 4096);
  desc.description->resize(40, 0xEE);  // 24 bytes past the record
  SpiTypeDataFields f;
  f.length = 64;
  f.id_byte_count = 3;
  // Each byte gets its own value, A0 to AB, so a shifted or shortened copy shows up at the exact
  // index.
  for (size_t i = 0; i < 12; ++i) f.part_bytes[i] = uint8_t(0xA0 + i);
  f.erase_block_size = 4096;
  desc.type_data = SpiTypeData(f);
  desc.type_data->resize(300, 0x5A);  // far past the 64-byte buffer
  // One name is far longer than its 32-byte field and the other longer by a single byte, to catch
  // a copy that is off by one.
  desc.name1 = Bytes(100, 'x');
  desc.name2 = Bytes(33, 'y');
  b.flash_parts = {desc};
  DiagBoot d(b);
  ASSERT_EQ(SelectedFlashPart(d.fw()), kA);
  const FLASH_PART_STATE s = PartState(d);
  // The length counts the value as declared, 40 bytes, plus 12, even though only 16 of those bytes
  // were copied.
  EXPECT_EQ(uint64_t(s.Part.Length), 40u + 12u) << "the value's own size";
  EXPECT_EQ(uint64_t(s.Part.Description.Parameter), 0x11223344u);
  EXPECT_EQ(uint64_t(s.Device.Parameter), 0x11223344u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(s.SpiInfo.PartBytes[i], 0xA0 + i);
  EXPECT_EQ(uint64_t(s.SpiInfo.EraseBlockSize), 4096u);
  // The full 32 bytes are compared because the cut name fills the field and leaves no terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Device.Name1), 32), std::string(32, 'x'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Device.Name2), 32), std::string(32, 'y'));
}

TEST(FlashPartValues, ShortValuesLeaveTheRestZeroNotThePreviousCandidates) {
  const auto rows = ReadSpiPartRows();
  Board b;
  b.spi_parts = {PartOfRow(rows[0])};
  // A: complete, another part's identifier, with a geometry of its own.
  auto a = SpiDescription(kA, rows[1].jedec_id(), uint32_t(rows[1].size));
  // A is loaded first and refused. The repeated 0x77 bytes would stand out in B's result if the
  // driver did not clear its buffers between candidates.
  a.description = FlashPartDescriptionBytes(3, JedecIdValue(rows[1].jedec_id()), 0x77777777, 0x7777, 0x7777);
  // B: only Type and Id; short type data (identification byte count present).
  auto bdesc = SpiDescription(kB, rows[0].jedec_id(), uint32_t(rows[0].size));
  // Eight bytes hold just the type and the identifier, enough to match. Parameter, block size and
  // block count lie past the end and must read as zero.
  bdesc.description->resize(8);
  // The value is cut to 21 bytes, which still includes the identification byte count that the
  // probe needs but ends before the erase block size.
  bdesc.type_data->resize(0x15);
  bdesc.name2.reset();
  b.flash_parts = {a, bdesc};
  b.undefined_pcd = sim::UndefinedPcd::Lenient;  // the missing name answers size 0 and NULL
  DiagBoot d(b);
  ASSERT_EQ(SelectedFlashPart(d.fw()), kB);
  const FLASH_PART_STATE s = PartState(d);
  EXPECT_EQ(uint64_t(s.Part.Length), 8u + 12u);
  EXPECT_EQ(uint64_t(s.Device.Parameter), 0u);
  EXPECT_EQ(uint64_t(s.Device.BlockSizeUnits), 0u);
  EXPECT_EQ(uint64_t(s.Device.BlockCount), 0u);
  // The missing geometry makes the size 0, which is not one of the sizes that have a code.
  EXPECT_EQ(uint64_t(s.Device.SizeCode), 0xFF);
  EXPECT_EQ(uint64_t(s.SpiInfo.EraseBlockSize), 0u) << "past the short type data";
  for (uint8_t c : s.Device.Name2) EXPECT_EQ(c, 0) << "a missing name leaves the field zero";
}

// ---------------------------------------------------------------------------
// POST codes, registration

TEST(FlashPartReporting, PostCodeBeforeEverySpiProbeWhenTheBuildReportsThem) {
  struct Case {
    const char* image;
    size_t expected;
  } cases[] = {{PSD_DIAG_DRIVER_IMAGE, 3}, {PSD_DRIVER_DIAG_POSTCODES_OFF, 0}};
  for (const auto& c : cases) {
    Board b = ThreePartBoard(0, kB);
    // Index 2 places the new description between B and C. Its token 0x102A is numerically above
    // kC, yet it is expected before C, so the order of the list decides and not the token's value.
    b.flash_parts.insert(b.flash_parts.begin() + 2, MemoryMappedDescription(0x102A, 2, 0, kFwhBase));
    DiagBoot d(b, c.image);
    // B, a type-2 description (not an SPI probe), C, generic; A lies before B.
    EXPECT_EQ(LoadedTokens(d.boot.trace()), (std::vector<uint32_t>{kB, 0x102A, kC, kGenericToken})) << c.image;
    // Four descriptions are loaded but only B, C and the generic one are SPI probes. The second
    // image makes the same loads and reports none of them.
    EXPECT_EQ(PostCodes(d.boot.machine(), 0x41), c.expected) << c.image;
    for (const auto& code : d.boot.machine().post().codes) EXPECT_EQ(code.width, 2) << "written as 16 bits";
  }
}

TEST(FlashPartReporting, FlashDevicePointerIsRegisteredBeforeTheSearchAndConverted) {
  Board b = ThreePartBoard(1);
  // The registry has to be there when the driver loads, so that its entry code can register the
  // pointer during start.
  b.pointer_registry = RegistryPresence::AtLoad;
  DiagBoot d(b);
  const FLASH_PART_STATE s = PartState(d);
  ASSERT_NE(s.CurrentFlashDeviceVariable, nullptr);
  EXPECT_EQ(d.RuntimeState().RegisteredVariables[RegisteredCurrentFlashDevice], s.CurrentFlashDeviceVariable);
  const RegisteredPointer* entry = nullptr;
  // The entry is looked up by the address of the variable, because what the registry converts is
  // the stored pointer and not the device record it points to.
  for (const auto& e : d.fw().pointer_registry()->entries())
    if (e.address == reinterpret_cast<uint64_t>(s.CurrentFlashDeviceVariable)) entry = &e;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value_at_register, 0u) << "registered while still NULL, before the search";
  ASSERT_NE(s.CurrentFlashDevice, nullptr);
  // The pointer is saved as a number before the address map changes. Afterwards the variable holds
  // the converted value and the original could not be compared.
  const auto physical = reinterpret_cast<uint64_t>(s.CurrentFlashDevice);
  // Boot services have to be ended before the virtual address map is set; the conversion happens
  // during the second call.
  ASSERT_EQ(d.boot.ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(d.boot.SetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(*s.CurrentFlashDeviceVariable), physical + d.fw().virtual_offset);
}

TEST(FlashPartReporting, FailedStartWithdrawsTheFlashDevicePointer) {
  Board b = ThreePartBoard(1);
  b.pointer_registry = RegistryPresence::AtLoad;
  // Installing this protocol is made to fail late enough in the start that the pointer is already
  // registered, so the driver has something to undo.
  b.install_faults.push_back({gPlatformServicesProtocolGuid, EFI_OUT_OF_RESOURCES});
  // DriverBoot is used so that the start can be called here and its error checked.
  DriverBoot d(b, PSD_DIAG_DRIVER_IMAGE);
  EXPECT_EQ(d.Start(), EFI_OUT_OF_RESOURCES);
  // The flash-device pointer is registered while still NULL, before the
  // search; every registration of the start is withdrawn again.
  bool found = false;
  for (const auto& e : d.fw().pointer_registry()->entries()) {
    // The wanted entry is recognised by what it held and when it was registered: NULL, and during
    // the driver's entry. Other registrations are skipped.
    if (e.value_at_register != 0 || e.registered_during != "entry") continue;
    found = true;
    EXPECT_TRUE(e.withdrawn) << std::hex << e.address;
  }
  // If no entry fitted the filter, the withdrawal check above would not have run, and this catches
  // that.
  EXPECT_TRUE(found);
}

// The platform's SPI driver finds the controller as firmware does, from the
// base address register of 0:31:5 in configuration space, and waits for each
// cycle by polling its status while the cycle is in progress.
TEST(FlashPartProbe, TheSpiDriverFindsTheControllerInConfigurationSpaceAndWaitsForEachCycle) {
  const auto rows = ReadSpiPartRows();
  ASSERT_FALSE(rows.empty());
  DiagBoot d(GenericOnlyBoard(PartOfRow(rows[0])));
  SpiAccessModule* module = ChipsetOf(d).spi_access();
  ASSERT_NE(module, nullptr);
  // The boot itself must have used the SPI driver. An empty call list would make the loop below
  // pass without checking anything.
  ASSERT_FALSE(module->calls().empty());
  for (const SpiAccessCall& c : module->calls()) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(c.status, EFI_SUCCESS);
    EXPECT_GT(c.polls, 0u) << "the driver saw its cycles in progress";
  }

  Machine& m = d.boot.machine();
  // Configuration space is mapped with the device number from bit 15 and the function number from
  // bit 12. Device 31, function 5, register 0x10 gives 0xE00FD010.
  constexpr uint64_t kBarRegister = 0xE0000000ULL + (31ULL << 15) + (5ULL << 12) + 0x10;
  // Two different addresses are used after the boot, so a driver that kept the address it found
  // earlier would fail on at least one of them.
  for (uint64_t bar : {0xFE010000ULL, 0xFE020000ULL}) {
    SCOPED_TRACE(bar);
    m.MmioWrite(kBarRegister, 4, bar);  // the firmware moves the block
    // The write that moves the block is itself an access, so the log is emptied to make its first
    // entry the driver's own.
    m.ClearLogs();
    SPI_ACCESS_PROTOCOL* p = module->protocol();
    uint8_t id[3] = {};
    ASSERT_EQ(p->ReadJedecId(p, 0, 3, id), EFI_SUCCESS);
    // The right identifier shows that the read really went through the moved block and did not
    // merely return success.
    EXPECT_EQ(Bytes(id, id + 3), rows[0].jedec_id());
    const auto& log = m.mmio_log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_FALSE(log[0].write);
    EXPECT_EQ(log[0].address, kBarRegister) << "first the base address register";
    EXPECT_EQ(log[0].width, 4u);
    // Clearing the low 12 bits leaves the 4 KiB block an access falls in. From the second access
    // on it must be the block named by the register, which also rules out another read of
    // configuration space.
    for (size_t i = 1; i < log.size(); ++i)
      EXPECT_EQ(log[i].address & ~0xFFFULL, bar) << "then only the register block it names, access " << i;
  }
}
