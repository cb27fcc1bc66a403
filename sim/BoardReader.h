// The machinery the readers of a board's tables share (BoardFile.cpp and the
// area files beside each model): Loader reads one value and raises the error line,
// Tab reads one table and reports its unknown keys, and the value helpers below.
// Private to the board loader.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "sim/Board.h"
#include "sim/BoardFile.h"

namespace sim::board_reader {

// " (did you mean X?)" for a near miss, else " (expected one of: a, b, c)".
std::string Suggest(std::string_view got, const std::vector<std::string>& known);
const char* NodeTypeName(const toml::node& n);
std::string Hex(uint64_t v);
std::string Index(const std::string& key, size_t i);
// A string of the board, quoted, as an error line shows it.
std::string Quoted(std::string_view s);
// UTF-8 (valid, as TOML strings are) to UTF-16.
std::u16string ToUtf16(std::string_view s);
Bytes Ucs2Bytes(std::string_view s);

class Loader {
 public:
  Loader(std::string source, std::filesystem::path base) : source_(std::move(source)), base_(std::move(base)) {}

  [[noreturn]] void Fail(const std::string& key, const std::string& what) const {
    throw BoardError(source_ + ": " + key + ": " + what);
  }

  uint64_t Uint(const toml::node& n, const std::string& key, uint64_t max) const;

  const std::string& String(const toml::node& n, const std::string& key) const;

  bool Boolean(const toml::node& n, const std::string& key) const;

  EFI_GUID Guid(const toml::node& n, const std::string& key) const;

  // A name from `names` or, when `numbers` allows, an integer up to `max`.
  uint64_t Choice(const toml::node& n, const std::string& key, const std::vector<std::pair<std::string, uint64_t>>& names,
                  bool numbers, uint64_t max = 0) const;

  // A number, or an array of flag names OR-ed together.
  uint64_t Flags(const toml::node& n, const std::string& key, const std::vector<std::pair<std::string, uint64_t>>& names,
                 uint64_t max) const;

  Bytes ByteArray(const toml::node& n, const std::string& key, size_t max_count) const;

  Bytes HexBytes(const toml::node& n, const std::string& key) const;

  // A path the board names, relative to the board's folder.
  std::filesystem::path Resolve(const std::string& rel) const;

  // A file named by the board, relative to the board's folder.
  Bytes File(const toml::node& n, const std::string& key) const;

  // Bytes as an array of byte values or a hex string, min..max of them.
  Bytes ByteData(const toml::node& n, const std::string& key, size_t min, size_t max) const;

  // A flash-map area type: a GUID or a known name.
  EFI_GUID AreaType(const toml::node& n, const std::string& key) const;

  // A 16-byte area identifier: a GUID (its bytes in memory order), 32 hex
  // digits, or an array of 16 byte values.
  std::array<uint8_t, 16> AreaId(const toml::node& n, const std::string& key) const;

  // A hook point: a GUID or "post_code"; with `allow_null` also "null".
  std::optional<EFI_GUID> HookPoint(const toml::node& n, const std::string& key, bool allow_null) const;

  Bytes AsciiZ(const toml::node& n, const std::string& key) const;

 private:
  std::string source_;
  std::filesystem::path base_;
};

// One TOML table being read: remembers which keys were asked for, so that
// the rest can be reported as unknown.
class Tab {
 public:
  Tab(const Loader& l, const toml::table& t, std::string path) : l_(l), t_(t), path_(std::move(path)) {}

  std::string Key(std::string_view k) const { return path_.empty() ? std::string(k) : path_ + "." + std::string(k); }
  const std::string& path() const { return path_; }
  const Loader& loader() const { return l_; }

  const toml::node* Get(std::string_view k) {
    known_.emplace_back(k);
    return t_.get(k);
  }
  bool Has(std::string_view k) const { return t_.contains(k); }

  std::optional<uint64_t> Uint(std::string_view k, uint64_t max) {
    auto* n = Get(k);
    return n ? std::optional(l_.Uint(*n, Key(k), max)) : std::nullopt;
  }
  uint64_t RequiredUint(std::string_view k, uint64_t max) {
    auto v = Uint(k, max);
    if (!v) Missing(k);
    return *v;
  }
  std::optional<std::string> String(std::string_view k) {
    auto* n = Get(k);
    return n ? std::optional(l_.String(*n, Key(k))) : std::nullopt;
  }
  std::optional<bool> Boolean(std::string_view k) {
    auto* n = Get(k);
    return n ? std::optional(l_.Boolean(*n, Key(k))) : std::nullopt;
  }
  EFI_GUID RequiredGuid(std::string_view k) {
    auto* n = Get(k);
    if (!n) Missing(k);
    return l_.Guid(*n, Key(k));
  }
  // An optional sub-table.
  std::optional<Tab> Table(std::string_view k) {
    auto* n = Get(k);
    if (!n) return std::nullopt;
    auto* t = n->as_table();
    if (!t) l_.Fail(Key(k), std::string("expected a table, got ") + NodeTypeName(*n));
    return Tab(l_, *t, Key(k));
  }
  // An optional array of tables ([[key]] entries); each named key[i].
  std::vector<Tab> Tables(std::string_view k) {
    std::vector<Tab> out;
    auto* n = Get(k);
    if (!n) return out;
    auto* a = n->as_array();
    if (!a) l_.Fail(Key(k), std::string("expected an array of tables ([[") + Key(k) + "]]), got " + NodeTypeName(*n));
    for (size_t i = 0; i < a->size(); ++i) {
      auto* t = a->get(i)->as_table();
      if (!t) l_.Fail(Index(Key(k), i), std::string("expected a table, got ") + NodeTypeName(*a->get(i)));
      out.emplace_back(l_, *t, Index(Key(k), i));
    }
    return out;
  }

  // Every key the table's reader knows, for a table with required keys: a
  // required key's absence is then reported as the typo beside it.
  void Declare(std::vector<std::string> keys) { declared_ = std::move(keys); }

  // A required key that is not there; when the table declares its keys and a
  // key it does not know sits beside the missing one as a near miss of it
  // ("tokn" for "token"), that typo is the error.
  [[noreturn]] void Missing(std::string_view k) const {
    for (auto&& [name, v] : t_) {
      if (declared_.empty()) break;
      if (std::find(declared_.begin(), declared_.end(), name.str()) != declared_.end()) continue;
      std::string hint = Suggest(name.str(), {std::string(k)});
      if (hint.rfind(" (did", 0) == 0) l_.Fail(Key(Excerpt(name.str())), "unknown key" + hint);
    }
    l_.Fail(Key(k), "missing (required)");
  }

  // Every key not asked for is an error: typos must not pass silently.
  void Done() const {
    // A reader that asks a key it does not declare has let its list drift
    // (the debug builds the sanitizer tests run stop here).
    for ([[maybe_unused]] const auto& k : known_)
      assert(declared_.empty() || std::find(declared_.begin(), declared_.end(), k) != declared_.end());
    for (auto&& [k, v] : t_) {
      std::string_view name = k.str();
      if (std::find(known_.begin(), known_.end(), name) == known_.end())
        l_.Fail(Key(Excerpt(name)), "unknown key" + Suggest(name, known_));
    }
  }

 private:
  const Loader& l_;
  const toml::table& t_;
  std::string path_;
  std::vector<std::string> known_;
  std::vector<std::string> declared_;
};

// A data key a table may offer, and how its value becomes bytes.
struct DataKind {
  const char* key;
  Bytes (*read)(const Loader&, const toml::node&, const std::string&);
};

Bytes ReadBytes(const Loader& l, const toml::node& n, const std::string& k);
Bytes ReadHexText(const Loader& l, const toml::node& n, const std::string& k);
Bytes ReadFile(const Loader& l, const toml::node& n, const std::string& k);
Bytes ReadAscii(const Loader& l, const toml::node& n, const std::string& k);
Bytes ReadUcs2(const Loader& l, const toml::node& n, const std::string& k);

// Exactly one (or, with `optional`, at most one) of the data keys a table
// offers. Returns the key used and its bytes.
std::optional<std::pair<std::string, Bytes>> Data(Tab& t, const std::vector<DataKind>& kinds, bool required);

extern const std::vector<DataKind> kPlainData;

// A UEFI status: a number or a name such as "EFI_NOT_FOUND".
EFI_STATUS StatusValue(const Loader& l, const toml::node& n, const std::string& key);
// The status a simulated call is to fail with, when the table gives one.
std::optional<EFI_STATUS> FailureStatus(Tab& t, std::string_view k);
// An array of mode numbers, each below `modes`.
std::vector<uint32_t> ModeNumbers(Tab& t, std::string_view k, size_t modes);

// The readers of the tables, by area; Load() in BoardFile.cpp calls them.

// sim/BoardSteps.cpp
void ReadSteps(std::vector<Tab> entries, Board& b);

// sim/firmware/BoardTables.cpp
void ReadFirmware(Tab t, Board& b);
void ReadPcds(std::vector<Tab> entries, Board& b);
void ReadVolumes(const toml::node* n, const Loader& l, Board& b);
void ReadGcd(std::vector<Tab> entries, Board& b);
void ReadVariables(std::vector<Tab> entries, Board& b);
void ReadConfigTables(std::vector<Tab> entries, Board& b);
void ReadHobs(std::vector<Tab> entries, Board& b);
void ReadRelayTarget(Tab t, Board& b);
void ReadPool(Tab t, Board& b);

// sim/hw/ChipsetBoard.cpp
void ReadMachine(Tab t, Board& b);
void ReadSpi(Tab t, Board& b);
void ReadSpiAccess(Tab t, Board& b);
void ReadMemoryMappedParts(std::vector<Tab> entries, Board& b);
void ReadFlashParts(Tab t, Board& b);
void ReadPmTimer(Tab t, Board& b);
void ReadTscFrequencyTable(Tab t, Board& b);
void ReadSmbus(Tab t, Board& b);

// sim/modules/ModuleBoard.cpp
void ReadFlashMap(Tab t, Board& b);
void ReadPointerRegistry(Tab t, Board& b);
void ReadHookRegistry(Tab t, Board& b);
void ReadHooks(std::vector<Tab> entries, Board& b);
void ReadHash(Tab t, Board& b);
void ReadSmmVariable(Tab t, Board& b);
void ReadSetupPolicyReady(Tab t, Board& b);
void ReadConsoleModeListener(Tab t, Board& b);

// sim/display/DisplayBoard.cpp
void ReadDisplay(Tab t, Board& b);

// sim/console/ConsoleBoard.cpp
void ReadTextConsole(Tab t, Board& b);
void ReadSerialConsoles(std::vector<Tab> entries, Board& b);
void ReadFont(Tab t, Board& b);
void ReadConsoleControl(Tab t, Board& b);

// sim/modules/LogoBoard.cpp
void ReadDecoders(Tab t, Board& b);
void ReadEsrt(Tab t, Board& b);
void ReadLogoProvider(Tab t, Board& b);
void ReadLogoPolicy(Tab t, Board& b);
void ReadBootLogo(Tab t, Board& b);
void ReadBadgingStringProtocol(Tab t, Board& b);
void ReadBadgingConsumer(Tab t, Board& b);
// `file` and `logo` of a [[flash_map.area]]; true if the area has a file.
bool ReadLogoAreaKeys(Tab& a, FlashAreaSpec& area, Board& b, size_t index);

}  // namespace sim::board_reader
