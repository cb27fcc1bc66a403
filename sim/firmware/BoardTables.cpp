// The firmware's tables of a board: [firmware], [[pcd]], [[fv]], [[gcd]], [[variable]],
// [[config_table]], [[hob]], [relay_target] and [pool].
#include <map>

#include "platform/Guids.h"
#include "platform/SignatureList.h"
#include "sim/BoardReader.h"
#include "sim/HandOver.h"
#include "sim/modules/LogoModules.h"

namespace sim::board_reader {

namespace {

// Turns the parsed TOML tables of a board description into the fields and lists of a Board,
// refusing bad input at the key that caused it. Each reader takes its keys through a Tab, whose
// Loader converts the values, and calls Done after the last key of a table. The code after a Fail
// or Missing call uses what was just tested, so it relies on those calls not returning. Where
// entries must be unique or apart, the reader keeps a local record of earlier ones and their
// paths, so that a clash names both places. ReadFirmware has to run before ReadConfigTables, which
// tests two flags it sets.
Bytes LittleEndian(uint64_t v, size_t width) {
  Bytes b(width);
  for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

}  // namespace

// A key that is absent leaves the Board's field as it was, so the defaults live in Board and not
// here.
void ReadFirmware(Tab t, Board& b) {
  if (auto v = t.Uint("revision", 0xFFFFFFFF)) b.system_table_revision = static_cast<uint32_t>(*v);
  if (auto v = t.String("vendor")) b.firmware_vendor = ToUtf16(*v);
  if (auto v = t.Uint("firmware_revision", 0xFFFFFFFF)) b.firmware_revision = static_cast<uint32_t>(*v);
  // Besides the names, a plain number up to 32 bits is let through by the last two arguments, so a
  // boot mode without a name here can still be given.
  if (auto* n = t.Get("boot_mode")) {
    b.boot_mode = static_cast<EFI_BOOT_MODE>(t.loader().Choice(*n, t.Key("boot_mode"),
                                                               {{"full", BOOT_WITH_FULL_CONFIGURATION},
                                                                {"minimal", BOOT_WITH_MINIMAL_CONFIGURATION},
                                                                {"no_change", BOOT_ASSUMING_NO_CONFIGURATION_CHANGES},
                                                                {"diagnostics", BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS},
                                                                {"defaults", BOOT_WITH_DEFAULT_SETTINGS},
                                                                {"s4_resume", BOOT_ON_S4_RESUME},
                                                                {"s5_resume", BOOT_ON_S5_RESUME},
                                                                {"manufacturing", BOOT_WITH_MFG_MODE_SETTINGS},
                                                                {"s2_resume", BOOT_ON_S2_RESUME},
                                                                {"s3_resume", BOOT_ON_S3_RESUME},
                                                                {"flash_update", BOOT_ON_FLASH_UPDATE},
                                                                {"recovery", BOOT_IN_RECOVERY_MODE}},
                                                               true, 0xFFFFFFFF));
  }
  if (auto* n = t.Get("image_code_type")) {
    b.image_code_type = static_cast<EFI_MEMORY_TYPE>(t.loader().Choice(
        *n, t.Key("image_code_type"), {{"runtime", EfiRuntimeServicesCode}, {"boot", EfiBootServicesCode}}, false));
  }
  // Choice yields uint64_t values, so the enumerators are widened for the table and the result is
  // cast back to SmmMode.
  if (auto* n = t.Get("smm")) {
    b.smm = static_cast<SmmMode>(t.loader().Choice(
        *n, t.Key("smm"),
        {{"absent", static_cast<uint64_t>(SmmMode::Absent)},
         {"outside", static_cast<uint64_t>(SmmMode::Outside)},
         {"inside", static_cast<uint64_t>(SmmMode::Inside)}},
        false));
  }
  if (auto v = t.Boolean("pcd_protocol")) b.install_pcd_protocol = *v;
  if (auto* n = t.Get("undefined_pcd"))
    b.undefined_pcd = static_cast<UndefinedPcd>(t.loader().Choice(
        *n, t.Key("undefined_pcd"),
        {{"strict", static_cast<uint64_t>(UndefinedPcd::Strict)}, {"lenient", static_cast<uint64_t>(UndefinedPcd::Lenient)}},
        false));
  // This flag and dxe_services below also decide whether a [[config_table]] entry may carry the
  // matching GUID; see ReadConfigTables.
  if (auto v = t.Boolean("hob_list")) b.install_hob_list = *v;
  if (auto v = t.Boolean("dxe_services")) b.install_dxe_services = *v;
  t.Done();
}

// An entry holds exactly one value, and the key it is written under decides the PCD's type. The
// number keys are tried first, then bool, then the pointer kinds; `given` remembers the key that
// was found so that a second one is refused by name.
void ReadPcds(std::vector<Tab> entries, Board& b) {
  struct NumberKind {
    const char* key;
    PcdType type;
    size_t width;
  };
  // The width is both the number of bytes stored and the source of the largest number accepted.
  static const NumberKind numbers[] = {{"uint8", PcdType::U8, 1},
                                       {"uint16", PcdType::U16, 2},
                                       {"uint32", PcdType::U32, 4},
                                       {"uint64", PcdType::U64, 8}};
  // These kinds all end up as PcdType::Ptr; they differ only in how the text of the board file
  // becomes bytes.
  static const std::vector<DataKind> pointers = {{"bytes", ReadBytes}, {"hex", ReadHexText}, {"file", ReadFile},
                                                 {"string", ReadAscii}, {"ucs2", ReadUcs2}};
  // Maps a token space and token to the path of the entry that gave them. The same token number in
  // two spaces is no clash.
  std::map<std::pair<std::string, uint64_t>, std::string> seen;
  for (auto& t : entries) {
    const Loader& l = t.loader();
    PcdEntry e;
    // Names all the keys an entry may have before any is taken, since the ones read further down
    // depend on which value was given.
    t.Declare({"space", "token", "uint8", "uint16", "uint32", "uint64", "bool", "bytes", "hex", "file", "string", "ucs2",
               "max_size"});
    e.space = t.RequiredGuid("space");
    e.token = t.RequiredUint("token", ~0ULL);
    std::string given;  // the value key used
    for (const auto& k : numbers) {
      auto* n = t.Get(k.key);
      if (!n) continue;
      if (!given.empty()) l.Fail(t.Key(k.key), "give only one value (" + t.Key(given) + " is given too)");
      given = k.key;
      e.type = k.type;
      // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined in C++. For
      // uint16 the sum is (1 << 16) - 1 = 65535, so 65536 is refused rather than cut to 0.
      uint64_t max = k.width == 8 ? ~0ULL : (1ULL << (8 * k.width)) - 1;
      e.value = LittleEndian(l.Uint(*n, t.Key(k.key), max), k.width);
    }
    if (auto* n = t.Get("bool")) {
      if (!given.empty()) l.Fail(t.Key("bool"), "give only one value (" + t.Key(given) + " is given too)");
      given = "bool";
      e.type = PcdType::Bool;
      // Stored as a single byte of 1 or 0, the same size as a uint8 value, but with its own type.
      e.value = {static_cast<uint8_t>(l.Boolean(*n, t.Key("bool")) ? 1 : 0)};
    }
    bool pointer_given = false;
    // Catches a number or bool combined with a pointer key. It has to come before the branch
    // below, which reads pointer data only when nothing else was given.
    for (const auto& k : pointers) {
      if (t.Has(k.key) && !given.empty())
        l.Fail(t.Key(k.key), "give only one value (" + t.Key(given) + " is given too)");
    }
    if (given.empty()) {
      // Passing false makes the data optional, so that the message for a missing value can list
      // the number keys and bool as well as the pointer kinds.
      auto data = Data(t, pointers, false);
      if (!data)
        l.Fail(t.path(), "no value (give one of: uint8, uint16, uint32, uint64, bool, bytes, hex, file, string, ucs2)");
      if (data->second.size() > kMaxPcdBytes)
        l.Fail(t.Key(data->first), "value of " + std::to_string(data->second.size()) + " bytes is too large (at most " +
                                       std::to_string(kMaxPcdBytes) + ")");
      given = data->first;
      e.type = PcdType::Ptr;
      e.value = std::move(data->second);
      pointer_given = true;
    } else {
      for (const auto& k : pointers) t.Get(k.key);  // known keys, checked above
    }
    // Without a max_size key the room equals the value's own size, for the fixed-width types as
    // well as for pointers.
    e.max_size = e.value.size();
    // max_size may only enlarge the room of a pointer value. With 5 bytes given, max_size = 16
    // stores 16, max_size = 5 changes nothing and max_size = 3 is refused.
    if (auto v = t.Uint("max_size", kMaxPcdBytes)) {
      if (!pointer_given) l.Fail(t.Key("max_size"), "only pointer values (bytes, hex, file, string, ucs2) have a max_size");
      if (*v < e.value.size())
        l.Fail(t.Key("max_size"), std::to_string(*v) + " is smaller than the value (" + std::to_string(e.value.size()) +
                                      " bytes)");
      e.max_size = *v;
    }
    t.Done();
    // The GUID is keyed by its formatted text, which has the ordering std::map needs. The text and
    // token also make the clash independent of how the GUID was spelled in the board file.
    auto key = std::make_pair(FormatGuid(e.space), e.token);
    if (auto it = seen.find(key); it != seen.end())
      l.Fail(t.Key("token"), "token " + Hex(e.token) + " of this space is already given by " + it->second);
    seen[key] = t.path();
    b.pcds.push_back(std::move(e));
  }
}

namespace {

// Names accepted for a [[section]] type. ReadFvFile also accepts a number there, so a section type
// missing from this list can still be built.
const std::vector<std::pair<std::string, uint64_t>> kSectionTypes = {
    {"raw", EFI_SECTION_RAW},     {"te", EFI_SECTION_TE},
    {"pe32", EFI_SECTION_PE32},   {"pic", EFI_SECTION_PIC},
    {"depex", EFI_SECTION_DXE_DEPEX}, {"version", EFI_SECTION_VERSION},
    {"ui", EFI_SECTION_USER_INTERFACE}};

// Builds one file of a volume from either shorthand keys or [[section]] entries. Shorthand
// sections come out in a fixed order whatever the order of the keys; [[section]] entries keep the
// order in which they are written, so they are the way to get another order or a repeated section
// type.
FvFile ReadFvFile(Tab t) {
  const Loader& l = t.loader();
  FvFile f;
  t.Declare({"guid", "type", "pe32", "te", "raw", "raw_bytes", "raw_hex", "ui", "section"});
  f.name = t.RequiredGuid("guid");
  if (auto* n = t.Get("type")) {
    uint64_t type = l.Choice(*n, t.Key("type"),
                             {{"raw", EFI_FV_FILETYPE_RAW},
                              {"freeform", EFI_FV_FILETYPE_FREEFORM},
                              {"driver", EFI_FV_FILETYPE_DRIVER},
                              {"application", EFI_FV_FILETYPE_APPLICATION}},
                             true, 0xFF);
    // The numeric form allows 0 to 0xFF, which fits the byte it is stored in, but 0 is ruled out
    // separately. Without a type key the default of FvFile stays.
    if (type == 0) l.Fail(t.Key("type"), "0 is not a file type");
    f.type = static_cast<uint8_t>(type);
  }
  // Shorthand sections, in this order: pe32, te, raw (or raw_bytes/raw_hex), ui.
  std::string first_shorthand;
  // Keeps only the first shorthand key met, which is enough to name one culprit when [[section]]
  // entries are present too.
  auto note = [&](const char* key) {
    if (first_shorthand.empty()) first_shorthand = key;
  };
  // The comma operator puts both the push and the note under the one if, so the key is noted only
  // when its section was added.
  if (auto* n = t.Get("pe32")) f.sections.push_back({EFI_SECTION_PE32, l.File(*n, t.Key("pe32"))}), note("pe32");
  if (auto* n = t.Get("te")) f.sections.push_back({EFI_SECTION_TE, l.File(*n, t.Key("te"))}), note("te");
  // One Data call covers the three spellings, so they fill a single raw section and not up to
  // three.
  if (auto raw = Data(t, {{"raw", ReadFile}, {"raw_bytes", ReadBytes}, {"raw_hex", ReadHexText}}, false)) {
    f.sections.push_back({EFI_SECTION_RAW, std::move(raw->second)});
    note("raw");
  }
  if (auto* n = t.Get("ui"))
    f.sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Bytes(l.String(*n, t.Key("ui")))}), note("ui");
  // Read even when shorthand keys were used, because the mix of both styles has to be detected and
  // refused.
  auto sections = t.Tables("section");
  if (!sections.empty() && !first_shorthand.empty())
    l.Fail(t.Key("section"), "give either [[section]] entries or the shorthand keys (" + t.Key(first_shorthand) +
                                 " is given), not both");
  for (auto& s : sections) {
    auto* n = s.Get("type");
    if (!n) s.Missing("type");
    uint64_t type = l.Choice(*n, s.Key("type"), kSectionTypes, true, 0xFF);
    if (type == 0) l.Fail(s.Key("type"), "0 is not a section type");
    // The data is required here, which is why data->second is used below without a test. The text
    // kind is stored as UCS-2, as the ui shorthand is.
    auto data = Data(s, {{"file", ReadFile}, {"bytes", ReadBytes}, {"hex", ReadHexText}, {"text", ReadUcs2}}, true);
    s.Done();
    f.sections.push_back({static_cast<uint8_t>(type), std::move(data->second)});
  }
  // Reached with an empty list only when neither style gave anything; a file without sections is
  // refused rather than built empty.
  if (f.sections.empty())
    l.Fail(t.path(), "no sections (give raw, te, pe32, raw_bytes, raw_hex, ui or [[section]] entries)");
  t.Done();
  return f;
}

// The index serves only to make a name for a volume that has none: the third volume becomes "fv2".
FirmwareVolume ReadVolume(Tab t, size_t index) {
  FirmwareVolume v;
  v.name = t.String("name").value_or("fv" + std::to_string(index));
  // Leaving the name out is fine, but an explicit empty string is an error and does not fall back
  // to the default.
  if (v.name.empty()) t.loader().Fail(t.Key("name"), "must not be empty");
  // Local to one volume, so the same file GUID may appear in two different volumes.
  std::map<std::string, std::string> seen;
  for (auto& f : t.Tables("file")) {
    // Taken before f is moved into ReadFvFile, since the messages below still need the path.
    std::string path = f.Key("guid");
    FvFile file = ReadFvFile(std::move(f));
    std::string g = FormatGuid(file.name);
    if (auto it = seen.find(g); it != seen.end())
      t.loader().Fail(path, "file " + g + " is already in this volume (" + it->second + ")");
    seen[g] = path;
    v.files.push_back(std::move(file));
  }
  t.Done();
  return v;
}

}  // namespace

// Gets the raw node instead of a list of Tabs because fv may be written in two shapes, a single
// table or an array of tables. A missing node means a board without volumes.
void ReadVolumes(const toml::node* n, const Loader& l, Board& b) {
  if (!n) return;
  if (auto* t = n->as_table()) {  // [fv] / [[fv.file]] alone: one volume
    b.volumes.push_back(ReadVolume(Tab(l, *t, "fv"), 0));
    return;
  }
  auto* a = n->as_array();
  if (!a) l.Fail("fv", std::string("expected a table or an array of tables, got ") + NodeTypeName(*n));
  // Default names take part in this check as well. If fv[0] is named "fv1" and fv[1] has no name,
  // the second one becomes "fv1" by default and is refused.
  std::map<std::string, size_t> names;
  for (size_t i = 0; i < a->size(); ++i) {
    auto* t = a->get(i)->as_table();
    if (!t) l.Fail(Index("fv", i), std::string("expected a table, got ") + NodeTypeName(*a->get(i)));
    FirmwareVolume v = ReadVolume(Tab(l, *t, Index("fv", i)), i);
    if (auto it = names.find(v.name); it != names.end())
      l.Fail(Index("fv", i) + ".name", Quoted(v.name) + " is already the name of fv[" + std::to_string(it->second) + "]");
    names[v.name] = i;
    b.volumes.push_back(std::move(v));
  }
}

namespace {

// Shared by capabilities and attributes, so that a name means the same bit in both and the two
// masks can be compared directly.
const std::vector<std::pair<std::string, uint64_t>> kMemoryAttributes = {
    {"UC", EFI_MEMORY_UC}, {"WC", EFI_MEMORY_WC}, {"WT", EFI_MEMORY_WT}, {"WB", EFI_MEMORY_WB},
    {"UCE", EFI_MEMORY_UCE}, {"WP", EFI_MEMORY_WP}, {"RP", EFI_MEMORY_RP}, {"XP", EFI_MEMORY_XP},
    {"RUNTIME", EFI_MEMORY_RUNTIME}};

}  // namespace

// Reads memory regions that must be non-empty, stay within 64 bits and not overlap. Each is
// compared with all those before it, so the order of the entries does not matter for correctness.
void ReadGcd(std::vector<Tab> entries, Board& b) {
  // Both ends are inclusive. An exclusive end would wrap to 0 for a region that reaches the last
  // address.
  struct Span {
    uint64_t first, last;
    std::string path;
  };
  std::vector<Span> spans;
  for (auto& t : entries) {
    const Loader& l = t.loader();
    GcdRegion r;
    t.Declare({"base", "length", "type", "capabilities", "attributes"});
    r.base = t.RequiredUint("base", ~0ULL);
    r.length = t.RequiredUint("length", ~0ULL);
    // Has to come before the next test, where length - 1 would wrap for a length of 0.
    if (r.length == 0) l.Fail(t.Key("length"), "must not be 0");
    // Written as a subtraction so that nothing overflows. With base 0xFFFFFFFFFFFFF000, length
    // 0x1000 compares 0xFFF with 0xFFF and passes, while 0x1001 fails.
    if (r.length - 1 > ~0ULL - r.base) l.Fail(t.Key("length"), "the region runs past the end of the address space");
    if (auto* n = t.Get("type")) {
      r.type = static_cast<EFI_GCD_MEMORY_TYPE>(l.Choice(*n, t.Key("type"),
                                                         {{"system", EfiGcdMemoryTypeSystemMemory},
                                                          {"mmio", EfiGcdMemoryTypeMemoryMappedIo},
                                                          {"reserved", EfiGcdMemoryTypeReserved},
                                                          {"persistent", EfiGcdMemoryTypePersistent},
                                                          {"nonexistent", EfiGcdMemoryTypeNonExistent}},
                                                         false));
    }
    if (auto* n = t.Get("capabilities")) r.capabilities = l.Flags(*n, t.Key("capabilities"), kMemoryAttributes, ~0ULL);
    if (auto* n = t.Get("attributes")) r.attributes = l.Flags(*n, t.Key("attributes"), kMemoryAttributes, ~0ULL);
    // A region may only have attributes it is capable of. With capabilities UC and WB and
    // attributes WB and XP, the mask leaves XP, and the message shows just that bit.
    if (r.attributes & ~r.capabilities)
      l.Fail(t.Key("attributes"), "attributes " + Hex(r.attributes & ~r.capabilities) + " are not among the capabilities");
    t.Done();
    Span s{r.base, r.base + (r.length - 1), t.path()};
    // Two inclusive ranges overlap when each starts no later than the other ends. Regions
    // 0x0-0xFFF and 0x1000-0x1FFF only touch: 0x1000 <= 0xFFF is false, so they pass.
    for (const auto& o : spans)
      if (s.first <= o.last && o.first <= s.last) l.Fail(t.Key("base"), "the region overlaps " + o.path);
    spans.push_back(s);
    b.gcd.push_back(r);
  }
}

namespace {

// [[variable.signature_list]]: type ("x509", "sha256" or a GUID), owner, an
// optional header_size, and `signatures`, files of one length each.
Bytes ReadSignatureLists(std::vector<Tab> lists) {
  // The lists are laid end to end in the order given, with nothing between them; that is how a
  // UEFI signature database variable holds several lists.
  Bytes out;
  for (auto& t : lists) {
    const Loader& l = t.loader();
    // X.509 is the type when none is given. A string other than the two short names is parsed as a
    // GUID, so a misspelt name is reported as a bad GUID.
    EFI_GUID type = gEfiCertX509Guid;
    if (auto* n = t.Get("type")) {
      const std::string& s = l.String(*n, t.Key("type"));
      if (s == "x509") type = gEfiCertX509Guid;
      else if (s == "sha256") type = gEfiCertSha256Guid;
      else type = l.Guid(*n, t.Key("type"));
    }
    const EFI_GUID owner = t.RequiredGuid("owner");
    const uint32_t header_size = static_cast<uint32_t>(t.Uint("header_size", 0xFFFF).value_or(0));
    std::vector<Bytes> signatures;
    auto* n = t.Get("signatures");
    if (n == nullptr) t.Missing("signatures");
    auto* a = n->as_array();
    if (a == nullptr || a->empty())
      l.Fail(t.Key("signatures"), "expected an array of one or more file names");
    // The first file sets the length and is compared with itself harmlessly. One length is needed
    // because a signature list header has a single signature size for all its entries.
    for (size_t i = 0; i < a->size(); ++i) {
      signatures.push_back(l.File(*a->get(i), Index(t.Key("signatures"), i)));
      if (signatures.back().size() != signatures.front().size())
        l.Fail(Index(t.Key("signatures"), i), "the signatures of one list must have one length (" +
                                                   std::to_string(signatures.front().size()) + " bytes here)");
    }
    t.Done();
    Bytes list = BuildSignatureList(type, owner, signatures, header_size);
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

}  // namespace

// A variable is identified by its name together with its GUID, so the same name may be used again
// under another GUID. Its data comes from signature lists or from one plain data key, never both.
void ReadVariables(std::vector<Tab> entries, Board& b) {
  std::map<std::pair<std::u16string, std::string>, std::string> seen;
  for (auto& t : entries) {
    const Loader& l = t.loader();
    VariableEntry v;
    auto name = t.String("name");
    t.Declare({"name", "guid", "attributes", "signature_list", "bytes", "hex", "file"});
    if (!name) t.Missing("name");
    if (name->empty()) l.Fail(t.Key("name"), "must not be empty");
    v.name = ToUtf16(*name);
    v.guid = t.RequiredGuid("guid");
    // The names cover three attribute bits. Without the key the default of VariableEntry applies.
    if (auto* n = t.Get("attributes")) {
      v.attributes = static_cast<uint32_t>(l.Flags(*n, t.Key("attributes"),
                                                   {{"NV", EFI_VARIABLE_NON_VOLATILE},
                                                    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
                                                    {"RT", EFI_VARIABLE_RUNTIME_ACCESS}},
                                                   0xFFFFFFFF));
    }
    // Tested with Has before any data is read, so the message can point at signature_list as the
    // key in conflict.
    if (t.Has("signature_list")) {
      if (t.Has("bytes") || t.Has("hex") || t.Has("file"))
        l.Fail(t.Key("signature_list"), "give either signature lists or bytes, hex or file");
      v.data = ReadSignatureLists(t.Tables("signature_list"));
    } else {
      // May be empty: a variable of no bytes, which firmware never keeps
      // (SetVariable of size 0 deletes), to try what a reader makes of it.
      v.data = std::move(Data(t, kPlainData, true)->second);
    }
    t.Done();
    auto key = std::make_pair(v.name, FormatGuid(v.guid));
    if (auto it = seen.find(key); it != seen.end())
      l.Fail(t.Key("name"), "variable " + Quoted(*name) + " of this GUID is already given by " + it->second);
    seen[key] = t.path();
    b.variables.push_back(std::move(v));
  }
}

// Each GUID may appear once, and the two tables the firmware can install itself are accepted only
// when their flags are off. Those flags are read from the Board, so they must have their final
// values by now.
void ReadConfigTables(std::vector<Tab> entries, Board& b) {
  std::map<std::string, std::string> seen;
  for (auto& t : entries) {
    const Loader& l = t.loader();
    ConfigTableEntry c;
    t.Declare({"guid", "bytes", "hex", "file"});
    c.guid = t.RequiredGuid("guid");
    auto data = Data(t, kPlainData, true);
    c.data = std::move(data->second);
    t.Done();
    // Refused before the contents are looked at, since two tables under one GUID would leave it
    // open which one a lookup finds.
    if (b.install_hob_list && GuidsEqual(&c.guid, &gEfiHobListGuid))
      l.Fail(t.Key("guid"), "the firmware installs the HOB list itself (set firmware.hob_list = false to give your own)");
    if (b.install_dxe_services && GuidsEqual(&c.guid, &gEfiDxeServicesTableGuid))
      l.Fail(t.Key("guid"),
             "the firmware installs the DXE services table itself (set firmware.dxe_services = false to give your own)");
    // A table given in place of the firmware's own must be one firmware could hand over.
    if (GuidsEqual(&c.guid, &gEfiHobListGuid))
      if (std::string e = CheckHobList(c.data); !e.empty()) l.Fail(t.Key(data->first), "not a HOB list: " + e);
    // The check functions return an empty string for a good table and otherwise the reason, which
    // is reported at the data key actually used (bytes, hex or file).
    if (GuidsEqual(&c.guid, &gEfiDxeServicesTableGuid))
      if (std::string e = CheckDxeServicesTable(c.data); !e.empty())
        l.Fail(t.Key(data->first), "not a DXE services table: " + e);
    std::string g = FormatGuid(c.guid);
    if (auto it = seen.find(g); it != seen.end()) l.Fail(t.Key("guid"), "table " + g + " is already given by " + it->second);
    seen[g] = t.path();
    b.config_tables.push_back(std::move(c));
  }
}

// Entries are kept in order and there is no test for duplicates, so several HOBs may share a GUID.
// An entry without data gives a HOB with an empty body.
void ReadHobs(std::vector<Tab> entries, Board& b) {
  // A GUID HOB's length is 16 bits and covers its 24-byte header and the data
  // rounded up to 8 bytes.
  constexpr size_t kMaxHobData = 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE);
  for (auto& t : entries) {
    GuidHob h;
    t.Declare({"guid", "bytes", "hex", "file"});
    h.name = t.RequiredGuid("guid");
    if (auto data = Data(t, kPlainData, false)) {
      // With the 24-byte header the limit is 65528 - 24 = 65504 bytes. One byte more would round
      // up to 65512, and 65512 + 24 = 65536 no longer fits in 16 bits.
      if (data->second.size() > kMaxHobData)
        t.loader().Fail(t.Key(data->first), std::to_string(data->second.size()) + " bytes do not fit a HOB (at most " +
                                                std::to_string(kMaxHobData) + ")");
      h.data = std::move(data->second);
    }
    t.Done();
    b.hobs.push_back(std::move(h));
  }
}

// The target counts as present unless the table says otherwise, so a table that sets only a status
// or a vararg_count still describes a target that is there.
void ReadRelayTarget(Tab t, Board& b) {
  b.relay_target.present = t.Boolean("present").value_or(true);
  if (auto* n = t.Get("status")) b.relay_target.status = StatusValue(t.loader(), *n, t.Key("status"));
  if (auto v = t.Uint("vararg_count", kMaxRelayVarArgs)) b.relay_target.vararg_count = static_cast<unsigned>(*v);
  t.Done();
}

// Three independent settings for making pool allocations fail; those left out keep the defaults of
// pool_faults.
void ReadPool(Tab t, Board& b) {
  if (auto v = t.Uint("fail_nth", ~0ULL)) b.pool_faults.fail_nth = *v;
  if (auto v = t.String("fail_during")) {
    // An explicit empty name is refused, so that it cannot be confused with leaving the key out.
    if (v->empty()) t.loader().Fail(t.Key("fail_during"), "must not be empty");
    b.pool_faults.fail_during = *v;
  }
  if (auto v = t.Uint("fail_size", ~0ULL)) b.pool_faults.fail_size = *v;
  t.Done();
}

}  // namespace sim::board_reader
