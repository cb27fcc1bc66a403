// The machine and the PCH of a board: [machine], [spi], [spi_access], [[memory_mapped_part]],
// [flash_parts], [pm_timer], [tsc_frequency_table] and [smbus].
#include <set>
#include <stdexcept>

#include "sim/BoardReader.h"
#include "sim/hw/FlashImage.h"
#include "sim/hw/FlashParts.h"
#include "sim/hw/Machine.h"

namespace sim::board_reader {

// Reads the chipset sections of a board description into a Board, one function for each section. A
// Tab gives access to the section's keys, and the number passed with an integer key is its largest
// allowed value. Most keys are optional, and a missing one generally leaves the Board's value
// alone. Bad input goes to Loader::Fail, which must not return, since code after it relies on the
// check having held. Each reader calls Done on its table once the keys have been read. Order
// matters where one key is checked against another or patches it.
void ReadMachine(Tab t, Board& b) {
  if (auto v = t.Uint("tsc_hz", ~0ULL)) {
    if (*v == 0) t.loader().Fail(t.Key("tsc_hz"), "must not be 0");
    b.tsc_hz = *v;
  }
  if (auto v = t.Uint("tsc_start", ~0ULL)) b.tsc_start = *v;
  // The limit is the highest 256 MiB aligned address, so the window cannot run past the end of the
  // 64-bit space.
  if (auto v = t.Uint("pcie_window", 0xFFFFFFFFF0000000ULL)) {
    // The low 28 bits have to be zero: 0xE0000000 passes, 0xE8000000 does not.
    if (*v & 0x0FFFFFFF) t.loader().Fail(t.Key("pcie_window"), Hex(*v) + " is not 256 MiB aligned");
    b.pcie_window_base = *v;
  }
  if (auto* n = t.Get("interrupts"))
    b.interrupts_enabled = t.loader().Choice(*n, t.Key("interrupts"), {{"enabled", 1}, {"disabled", 0}}, false) != 0;
  if (auto* n = t.Get("cmos")) {
    if (n->is_array()) {
      b.cmos = t.loader().ByteArray(*n, t.Key("cmos"), Cmos::kRegisterCount);
    } else if (n->is_string()) {
      // The file may be shorter than the CMOS, but not longer.
      b.cmos = t.loader().File(*n, t.Key("cmos"));
      if (b.cmos.size() > Cmos::kRegisterCount)
        t.loader().Fail(t.Key("cmos"), "the file holds " + std::to_string(b.cmos.size()) + " bytes; CMOS has " +
                                           std::to_string(Cmos::kRegisterCount));
    } else {
      t.loader().Fail(t.Key("cmos"), std::string("expected an array of bytes or a file path, got ") + NodeTypeName(*n));
    }
  }
  // Maps a register to the entry that set it, so the error for a duplicate can name the first one.
  // Values from the cmos key are not recorded, so an entry may override them.
  std::map<uint64_t, std::string> seen;
  for (auto& e : t.Tables("cmos_byte")) {
    uint64_t index = e.RequiredUint("index", Cmos::kRegisterCount - 1);
    uint64_t value = e.RequiredUint("value", 0xFF);
    e.Done();
    if (auto it = seen.find(index); it != seen.end())
      t.loader().Fail(e.Key("index"), "register " + Hex(index) + " is already set by " + it->second);
    seen[index] = e.path();
    // Grows the array just far enough and fills the gap with zeros: with no cmos key, index 0x10
    // gives 17 bytes. Index was limited above, so the array stays within the register count.
    if (b.cmos.size() <= index) b.cmos.resize(index + 1, 0);
    b.cmos[index] = static_cast<uint8_t>(value);
  }
  t.Done();
}

namespace {

// A density code 0..0xF, or a size in bytes that one of them gives.
uint8_t DensityCode(const Loader& l, const toml::node& n, const std::string& key) {
  uint64_t v = l.Uint(n, key, ~0ULL);
  // Small numbers are taken as codes, so a size of 15 bytes or less cannot be expressed.
  if (v <= 0xF) return static_cast<uint8_t>(v);
  // Tries codes 0 to 14 by doubling from 512 KiB: 8 MiB is 512 KiB shifted left by 4, so it gives
  // code 4. The 64-bit cast keeps the larger shifts from overflowing.
  for (uint8_t code = 0; code < 0xF; ++code)
    if (v == (uint64_t(kFlashComponentDensityUnit) << code)) return code;
  l.Fail(key, Hex(v) + " is neither a density code (0 to 15) nor 512 KiB times a power of two");
}

}  // namespace

// The flash contents come either from an image file or from a layout, never both, while the parts
// on the chip selects are described separately and may accompany either.
void ReadSpi(Tab t, Board& b) {
  const Loader& l = t.loader();
  SpiControllerSpec& s = b.spi;
  if (auto v = t.Boolean("present")) s.present = *v;
  if (auto v = t.Uint("bar", 0xFFFFFFFF)) {
    // The all-ones value is not aligned, so it needs its own exemption from the check.
    if ((*v & 0xFFF) && *v != SpiControllerSpec::kBarReadsAllOnes)
      l.Fail(t.Key("bar"), Hex(*v) + " is not 4 KiB aligned (0xFFFFFFFF: the register reads all ones)");
    s.bar = static_cast<uint32_t>(*v);
  }
  if (auto v = t.Uint("descriptor_control_fixed", 0xFFFFFFFF)) s.descriptor_control_fixed = static_cast<uint32_t>(*v);
  if (auto v = t.Uint("clock_hz", 200000000)) {
    if (*v == 0) l.Fail(t.Key("clock_hz"), "the SPI clock must be above 0 Hz");
    s.clock_hz = *v;
  }
  if (auto v = t.Boolean("declare_bios_region_mapped_base")) b.declare_bios_region_mapped_base = *v;
  // The flash: an image file, or a layout the simulator builds the image from.
  const char* layout_keys[] = {"components", "density", "component_code", "host_read", "host_write", "region"};
  if (auto* n = t.Get("image")) {
    // Names the layout key that clashes. Once past this loop with an image, the layout reads below
    // find nothing and the layout keeps its defaults.
    for (const char* k : layout_keys)
      if (t.Has(k)) l.Fail(t.Key(k), "give either image or a layout (" + t.Key("image") + " is given too)");
    s.image = l.File(*n, t.Key("image"));
    if (s.image.size() < kFlashDescriptorSize)
      l.Fail(t.Key("image"), std::to_string(s.image.size()) + " bytes is smaller than a flash descriptor (4096)");
  }
  FlashLayoutSpec& f = s.layout;
  if (auto v = t.Uint("components", 2)) {
    if (*v == 0) l.Fail(t.Key("components"), "a flash has one or two components");
    f.components = static_cast<unsigned>(*v);
  }
  if (auto* n = t.Get("density")) {
    auto* a = n->as_array();
    // A single value sets only the first component; the second is handled after this block.
    if (!a) f.density[0] = DensityCode(l, *n, t.Key("density"));
    else {
      // Bounds the array before the loop writes into density, which is indexed only by 0 and 1
      // here.
      if (a->size() < 1 || a->size() > 2) l.Fail(t.Key("density"), "one or two densities");
      for (size_t i = 0; i < a->size(); ++i) f.density[i] = DensityCode(l, *a->get(i), Index(t.Key("density"), i));
    }
  }
  // Two components with one density given means two equal chips: 8 MiB with components = 2 gives
  // codes 4 and 4. It has to follow both reads.
  if (f.components == 2 && f.density[1] == kFlashDensityAbsent) f.density[1] = f.density[0];
  if (auto v = t.Uint("component_code", 3)) f.component_code = static_cast<uint8_t>(*v);
  if (auto v = t.Uint("host_read", 0xFFF)) f.host_read = static_cast<uint16_t>(*v);
  if (auto v = t.Uint("host_write", 0xFFF)) f.host_write = static_cast<uint16_t>(*v);
  auto regions = t.Tables("region");
  // Regions in the board replace the default set as a whole; they are not merged with it.
  if (!regions.empty()) f.regions.clear();
  std::set<unsigned> seen;
  for (auto& r : regions) {
    FlashRegionSpec desc;
    desc.region = static_cast<unsigned>(r.RequiredUint("region", kFlashRegionCount - 1));
    if (!seen.insert(desc.region).second) l.Fail(r.Key("region"), "region " + std::to_string(desc.region) + " is given twice");
    // A raw word is stored without the alignment checks, so a board can describe register values
    // that base and limit could not express.
    if (auto w = r.Uint("word", 0xFFFFFFFF)) {
      if (r.Has("base") || r.Has("limit")) l.Fail(r.Key("word"), "give either word or base and limit");
      desc.word = static_cast<uint32_t>(*w);
    } else {
      uint64_t base = r.RequiredUint("base", 0x7FFFFFF);
      uint64_t limit = r.RequiredUint("limit", 0x7FFFFFF);
      if (base & 0xFFF) l.Fail(r.Key("base"), Hex(base) + " is not 4 KiB aligned");
      // The limit is inclusive, so it has to end in 0xFFF: a region from 0x1000 to 0x7FFFFF is
      // accepted, a limit of 0x800000 is not.
      if ((limit & 0xFFF) != 0xFFF) l.Fail(r.Key("limit"), Hex(limit) + " is not the last byte of a 4 KiB block");
      desc.word = FlashRegionWord(static_cast<uint32_t>(base), static_cast<uint32_t>(limit));
    }
    r.Done();
    f.regions.push_back(desc);
  }
  auto parts = t.Tables("part");
  // Tests for the key rather than for entries, so a part key without any tables leaves the
  // controller with no parts.
  if (t.Has("part")) b.spi_parts.clear();
  if (parts.size() > 2) l.Fail(t.Key("part"), "the controller has two chip selects");
  for (auto& p : parts) {
    SpiPartSpec part;
    if (auto v = p.String("chip")) {
      // An unknown name stops the load here, with a suggestion drawn from the names in the chip
      // table.
      if (!FindSpiChip(*v)) {
        std::vector<std::string> known;
        for (const auto& c : SpiChipTable()) known.push_back(c.name);
        l.Fail(p.Key("chip"), "unknown SPI flash chip " + Quoted(*v) + Suggest(*v, known));
      }
      part.chip = *v;
    }
    if (auto* n = p.Get("jedec_id")) part.jedec_id = l.ByteData(*n, p.Key("jedec_id"), 1, 16);
    if (auto v = p.Uint("size", 0x80000000)) part.size = static_cast<uint32_t>(*v);
    // A part needs something to identify it, either a known chip or its JEDEC bytes; both may be
    // given.
    if (part.chip.empty() && part.jedec_id.empty()) p.Missing("chip");
    if (auto* n = p.Get("sfdp")) {
      // These two words are reserved. Any other value is handed to File as a path, so a file with
      // one of these exact names needs a different spelling.
      if (auto* str = n->as_string(); str && (str->get() == "generated" || str->get() == "none")) {
        part.sfdp_source = str->get() == "none" ? SfdpSource::None : SfdpSource::Generated;
      } else {
        part.sfdp_source = SfdpSource::Bytes;
        part.sfdp = l.File(*n, p.Key("sfdp"));
      }
    }
    if (auto* n = p.Get("sfdp_hex")) {
      // sfdp_source is set only if the sfdp key was present, so that key has to be read before
      // this one.
      if (part.sfdp_source) l.Fail(p.Key("sfdp_hex"), "give either sfdp or sfdp_hex");
      part.sfdp_source = SfdpSource::Bytes;
      part.sfdp = l.ByteData(*n, p.Key("sfdp_hex"), 0, 1 << 16);
    }
    p.Done();
    b.spi_parts.push_back(std::move(part));
  }
  t.Done();
  // An image brings its own descriptor, so the layout is checked only when one will be built from
  // it.
  if (s.image.empty()) {
    try {
      (void)FlashLayoutSize(f);
      if (f.components > 2) throw std::invalid_argument("a flash has one or two components");
      // Code 8 is 512 KiB shifted left by 8, which is 128 MiB. Only components in use are checked,
      // so an absent second density does no harm with one component.
      for (unsigned c = 0; c < f.components; ++c)
        if (f.density[c] > 8) throw std::invalid_argument("component " + std::to_string(c + 1) + " is larger than 128 MiB");
    } catch (const std::invalid_argument& e) {
      // Turns the exception into a board error that points at the density key, even when
      // FlashLayoutSize objected to something else in the layout.
      l.Fail(t.Key("density"), e.what());
    }
  }
}

void ReadSpiAccess(Tab t, Board& b) {
  if (auto v = t.Boolean("present")) b.spi_access.present = *v;
  // Unlike present, the two failure fields are assigned on every call, with whatever FailureStatus
  // gives for a missing key.
  b.spi_access.read_sfdp_fails = FailureStatus(t, "read_sfdp_fails");
  b.spi_access.read_jedec_id_fails = FailureStatus(t, "read_jedec_id_fails");
  t.Done();
}

void ReadMemoryMappedParts(std::vector<Tab> entries, Board& b) {
  for (auto& t : entries) {
    const Loader& l = t.loader();
    MemoryMappedPartSpec p;
    if (auto v = t.String("chip")) {
      // Besides catching typing mistakes, this guarantees that the lookup for the size further
      // down finds an entry.
      if (!FindMemoryMappedChip(*v)) {
        std::vector<std::string> known;
        for (const auto& c : MemoryMappedChipTable()) known.push_back(c.name);
        l.Fail(t.Key("chip"), "unknown memory-mapped flash chip " + Quoted(*v) + Suggest(*v, known));
      }
      p.chip = *v;
    }
    if (auto* n = t.Get("command_set"))
      p.command_set = static_cast<MemoryMappedCommandSet>(
          l.Choice(*n, t.Key("command_set"),
                   {{"jedec_unlock", static_cast<uint64_t>(MemoryMappedCommandSet::JedecUnlock)},
                    {"identify", static_cast<uint64_t>(MemoryMappedCommandSet::IdentifyCommand)}},
                   false));
    if (auto v = t.Uint("manufacturer", 0xFF)) p.manufacturer = static_cast<uint8_t>(*v);
    if (auto v = t.Uint("device", 0xFF)) p.device = static_cast<uint8_t>(*v);
    p.base = t.RequiredUint("base", 0xFFFFFFFF);
    if (auto v = t.Uint("size", 64u << 20)) p.size = static_cast<uint32_t>(*v);
    if (auto v = t.Uint("unlock1", 0x7FFF)) p.unlock1 = static_cast<uint32_t>(*v);
    if (auto v = t.Uint("unlock2", 0x7FFF)) p.unlock2 = static_cast<uint32_t>(*v);
    // Without a chip name there is no table entry to fall back on, so the four properties have to
    // be given in full. This also means that a zero size below implies a valid chip.
    if (p.chip.empty() && (!p.command_set || !p.manufacturer || !p.device || p.size == 0))
      l.Fail(t.path(), "give chip, or command_set, manufacturer, device and size");
    const uint64_t size = p.size ? p.size : FindMemoryMappedChip(p.chip)->size;
    // The sum is made in 64 bits, so it cannot wrap. A part that ends exactly at 4 GiB is allowed:
    // 0xFFF80000 plus 0x80000 passes.
    if (p.base + size > 0x100000000ULL) l.Fail(t.Key("base"), "the part runs past 4 GiB");
    t.Done();
    b.memory_mapped_parts.push_back(p);
  }
}

namespace {

// One flash-part description: the description bytes (or their fields), the
// type data (or its fields), the two names.
FlashPartDescriptionSpec ReadFlashPartDescription(Tab t) {
  const Loader& l = t.loader();
  FlashPartDescriptionSpec d;
  d.token = static_cast<uint32_t>(t.RequiredUint("token", 0xFFFFFFFF));
  // These two values have other uses as tokens and cannot label a description.
  if (d.token == 0 || d.token == kSelectedFlashPartToken)
    l.Fail(t.Key("token"), Hex(d.token) + " is not a description's token");
  // Stays 3, an SPI type, when there is no description or its bytes are empty.
  uint8_t type = 3;
  const bool generic = d.token == kGenericSpiPartToken;
  if (auto* n = t.Get("description_hex")) {
    for (const char* k : {"type", "id", "jedec_id", "parameter", "block_size_units", "block_count"})
      if (t.Has(k)) l.Fail(t.Key(k), "give either description_hex or the description's fields");
    d.description = l.ByteData(*n, t.Key("description_hex"), 0, kMaxPcdBytes);
    // Raw bytes carry the type in their first byte, which then selects the type data fields below.
    if (!d.description->empty()) type = (*d.description)[0];
  } else if (t.Boolean("no_description").value_or(false)) {
    // No description at all is kept apart from a description of zero bytes, which description_hex
    // can give.
    d.description.reset();
  } else {
    type = static_cast<uint8_t>(t.Uint("type", 0xFF).value_or(3));
    // The generic part uses its own token as the default id; other parts default to 0. Either
    // jedec_id or id replaces it.
    uint32_t id = generic ? kGenericSpiPartToken : 0;
    if (auto* n = t.Get("jedec_id")) id = JedecIdValue(l.ByteData(*n, t.Key("jedec_id"), 1, 4));
    if (auto v = t.Uint("id", 0xFFFFFFFF)) {
      if (t.Has("jedec_id")) l.Fail(t.Key("id"), "give either id or jedec_id");
      id = static_cast<uint32_t>(*v);
    }
    d.description = FlashPartDescriptionBytes(type, id, static_cast<uint32_t>(t.Uint("parameter", 0xFFFFFFFF).value_or(0)),
                                              static_cast<uint16_t>(t.Uint("block_size_units", 0xFFFF).value_or(16)),
                                              static_cast<uint16_t>(t.Uint("block_count", 0xFFFF).value_or(0)));
  }
  const char* mm_keys[] = {"id_address", "command_address1", "command_address2"};
  const char* spi_keys[] = {"erase_instruction", "id_bytes", "flag_bits", "erase_block_size", "parameter2"};
  if (auto* n = t.Get("type_data_hex")) {
    for (const char* k : mm_keys) if (t.Has(k)) l.Fail(t.Key(k), "give either type_data_hex or the type data's fields");
    for (const char* k : spi_keys) if (t.Has(k)) l.Fail(t.Key(k), "give either type_data_hex or the type data's fields");
    d.type_data = l.ByteData(*n, t.Key("type_data_hex"), 0, kMaxPcdBytes);
  } else if (t.Boolean("no_type_data").value_or(false)) {
    d.type_data.reset();
  } else if (type <= 2) {
    // Fields of the other kind are refused rather than ignored, so a wrong type shows up at once.
    for (const char* k : spi_keys) if (t.Has(k)) l.Fail(t.Key(k), "a memory-mapped description (type " + std::to_string(type) + ") has no such field");
    const uint64_t id_address = t.Uint("id_address", ~0ULL).value_or(0);
    // The command addresses default to offsets from id_address: with 0xFFF80000 they become
    // 0xFFF85555 and 0xFFF82AAA.
    d.type_data = MemoryMappedTypeData(id_address, t.Uint("command_address1", ~0ULL).value_or(id_address + 0x5555),
                                       t.Uint("command_address2", ~0ULL).value_or(id_address + 0x2AAA));
  } else {
    for (const char* k : mm_keys) if (t.Has(k)) l.Fail(t.Key(k), "an SPI description (type " + std::to_string(type) + ") has no such field");
    SpiTypeDataFields f;
    f.part_bytes[1] = static_cast<uint8_t>(t.Uint("erase_instruction", 0xFF).value_or(0x20));
    f.id_byte_count = static_cast<uint8_t>(t.Uint("id_bytes", 7).value_or(3));
    // Splits an 11-bit value: bits 0 to 3 go to separate flags, 4 to 6 must be clear, 7 to 9 form
    // one number and 10 is a flag. For example, 0x485 sets flags 0 and 2, gives flag_bits_7 the
    // value 1 and sets flag_bit_10.
    if (auto v = t.Uint("flag_bits", 0x7FF)) {
      for (int i = 0; i < 4; ++i) f.flag_bits[i] = (*v >> i) & 1;
      if ((*v >> 4) & 7) l.Fail(t.Key("flag_bits"), "bits 6:4 are the identification byte count (give id_bytes)");
      f.flag_bits_7 = (*v >> 7) & 7;
      f.flag_bit_10 = (*v >> 10) & 1;
    }
    f.erase_block_size = static_cast<uint32_t>(t.Uint("erase_block_size", 0xFFFFFFFF).value_or(4096));
    f.parameter2 = static_cast<uint32_t>(t.Uint("parameter2", 0xFFFFFFFF).value_or(0));
    d.type_data = SpiTypeData(f);
  }
  if (auto v = t.String("name1")) d.name1 = FlashPartName(*v);
  if (auto v = t.String("name2")) d.name2 = FlashPartName(*v);
  t.Done();
  return d;
}

}  // namespace

void ReadFlashParts(Tab t, Board& b) {
  const Loader& l = t.loader();
  if (auto* n = t.Get("selected")) {
    // The word none clears the selection, which differs from leaving the key out: that keeps the
    // Board's default.
    if (auto* s = n->as_string(); s && s->get() == "none") b.selected_flash_part.reset();
    else b.selected_flash_part = static_cast<uint32_t>(l.Uint(*n, t.Key("selected"), 0xFFFFFFFF));
  }
  // A board never names a file that is written: where the kept selection
  // lives is the command line's choice (--store, or persistent-store.txt
  // under --out).
  if (auto* n = t.Get("persist")) {
    if (n->is_string())
      l.Fail(t.Key("persist"), "a board file does not choose where boardsim writes (write persist = true; the "
                               "selection is kept under --out, or in the file given with --store)");
    b.persist_selected_flash_part = l.Boolean(*n, t.Key("persist"));
  }
  std::set<uint32_t> tokens;
  for (auto& p : t.Tables("part")) {
    // Taken before p is moved into the reader, because the duplicate check still needs it for its
    // message.
    const std::string key = p.Key("token");
    FlashPartDescriptionSpec d = ReadFlashPartDescription(std::move(p));
    if (!tokens.insert(d.token).second) l.Fail(key, "token " + Hex(d.token) + " is described twice");
    b.flash_parts.push_back(std::move(d));
  }
  t.Done();
}

void ReadPmTimer(Tab t, Board& b) {
  PmTimerSpec& p = b.pm_timer;
  if (auto v = t.Boolean("present")) p.present = *v;
  if (auto v = t.Uint("io_base", 0xFFF0)) p.io_base = static_cast<uint16_t>(*v);
  // The limit alone would let through widths such as 16, so the two allowed values are tested as
  // well.
  if (auto v = t.Uint("width", 32)) {
    if (*v != 24 && *v != 32) t.loader().Fail(t.Key("width"), "the PM timer counts 24 or 32 bits");
    p.width = static_cast<unsigned>(*v);
  }
  if (auto v = t.Uint("start", 0xFFFFFFFF)) {
    // Relies on width having been read already. With width 24, a start of 0xFFFFFF passes and
    // 0x1000000 fails.
    if (p.width == 24 && *v > 0xFFFFFF) t.loader().Fail(t.Key("start"), Hex(*v) + " does not fit a 24-bit timer");
    p.start = static_cast<uint32_t>(*v);
  }
  if (auto v = t.Uint("frequency_hz", 1000000000ULL)) p.frequency_hz = *v;
  t.Done();
}

void ReadTscFrequencyTable(Tab t, Board& b) {
  // The section counts as present unless it says otherwise, so an empty one is enough to provide
  // the table.
  b.tsc_frequency_table = t.Boolean("present").value_or(true);
  if (auto v = t.Uint("value", ~0ULL)) {
    // Giving a value together with present = false is a contradiction, so it is reported instead
    // of dropped.
    if (!b.tsc_frequency_table) t.loader().Fail(t.Key("value"), "an absent table has no value");
    b.tsc_frequency_table_value = *v;
  }
  t.Done();
}

void ReadSmbus(Tab t, Board& b) {
  if (auto v = t.Boolean("present")) b.smbus.present = *v;
  // Any 32-bit value is accepted and stored as given.
  if (auto v = t.Uint("base_register", 0xFFFFFFFF)) b.smbus.base_register = static_cast<uint32_t>(*v);
  t.Done();
}

}  // namespace sim::board_reader
