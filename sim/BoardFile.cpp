// Board files: TOML -> Board, with every key checked and one clear line for
// the first problem found. The readers of the tables sit beside their models
// (sim/BoardReader.h lists them); this file holds the loader and dispatches.
#include "sim/BoardFile.h"
#include "sim/HandOver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "platform/FlashMap.h"
#include "platform/Guids.h"
#include "platform/HookRegistry.h"
#include "platform/Protocols.h"
#include "sim/BoardReader.h"

namespace sim {

// The table is built on the first call and returned by reference, so callers may keep references
// to its entries. AreaType spells these three names out again in its fallback hint, so a name
// added here has to be added there too.
const std::vector<AreaTypeName>& AreaTypeNames() {
  static const std::vector<AreaTypeName> names = {
      {"logo", gLogoAreaTypeGuid},
      {"variable", gVariableAreaTypeGuid},
      {"fv_store", gVariableStoreAreaTypeGuid},
  };
  return names;
}

namespace board_reader {

namespace {

// Levenshtein distance, ignoring letter case, with two rows in place of the full matrix. After
// round i the row prev holds the cost of turning the first i characters of a into each prefix of
// b. "lgo" against "logo" costs 1 for the missing letter, and "LOGO" against "logo" costs 0.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Turning an empty string into the first j characters of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (std::tolower(a[i - 1]) == std::tolower(b[j - 1]) ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row becomes prev for the next round. After the last swap the result is
    // therefore in prev, also when a is empty and the loop did not run.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

// " (did you mean X?)" for a near miss, else " (expected one of: a, b, c)".
std::string Suggest(std::string_view got, const std::vector<std::string>& known) {
  std::string best;
  // Starts at the largest value, so the first name compared becomes the best so far. If the length
  // test skips every name, best stays empty and the full list is given.
  size_t best_d = ~size_t{0};
  for (const auto& k : known) {
    // The distance is at least the difference in length: a name much longer
    // than every known one is no near miss, and is not compared.
    if (got.size() > k.size() + std::max<size_t>(2, k.size() / 3)) continue;
    size_t d = EditDistance(got, k);
    // Strictly less, so among equally close names the one listed first wins.
    if (d < best_d) best_d = d, best = k;
  }
  // A suggestion may differ by a third of the known name's length, but two edits are allowed even
  // for short names: "logo" allows 2 and a name of 12 letters allows 4. AreaType and StatusValue
  // test whether the result starts with " (did", so a change to this wording must be made there as
  // well.
  if (!best.empty() && best_d <= std::max<size_t>(2, best.size() / 3)) return " (did you mean " + best + "?)";
  std::string list;
  for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
  return " (expected one of: " + list + ")";
}

// The article is part of the text because callers put it straight after "got ".
const char* NodeTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "nothing";
  }
}

// The prefix is written as literal text, so its x stays lower case while the digits are upper
// case: 255 gives 0xFF.
std::string Hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::uppercase << std::hex << v;
  return s.str();
}

// Names an array element in messages, counting from zero: key "pcd" and index 2 give "pcd[2]".
std::string Index(const std::string& key, size_t i) { return key + "[" + std::to_string(i) + "]"; }

namespace {

// The first `max` bytes of `text` (not splitting a UTF-8 character), control
// characters as \xNN; `cut` tells whether anything was left out.
std::string Escaped(std::string_view text, size_t max, bool* cut) {
  // Here max counts input bytes, not output characters. Each control byte grows to four
  // characters, so 40 of them come out as 160.
  size_t n = std::min(text.size(), max);
  // text[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a character, so n moves back to that character's lead byte. With max 40 and a
  // three-byte character starting at byte 39, n goes from 40 to 39 and the whole character is
  // dropped.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  *cut = n < text.size();
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up are copied as they are, so non-ASCII text stays readable. Newlines and
    // escape codes would break up the error line, so a newline is written as \x0A.
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// A string of the board, quoted, as an error line shows it.
std::string Quoted(std::string_view s) {
  bool cut = false;
  // The length added after a cut is that of the whole string in bytes, not of the part shown.
  std::string e = "\"" + Escaped(s, 40, &cut) + "\"";
  return cut ? e + "... (" + std::to_string(s.size()) + " bytes)" : e;
}

// UTF-8 (valid, as TOML strings are) to UTF-16.
std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  // The step is n, the length of the sequence just decoded, so i stands on a lead byte at the
  // start of each round.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    // The lead byte gives the sequence length and the top bits of the code point. For E2 82 AC it
    // gives n = 3 and cp = 2, and the two following bytes add six bits each: 0x82, then 0x20AC.
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 0x6) cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 0xE) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    // The test against s.size() stops a sequence cut short at the end of the string from reading
    // past it.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    // Code points above 0xFFFF need a surrogate pair. 0x1F600 less 0x10000 is 0xF600; its upper
    // bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Writes each 16-bit unit low byte first and ends with a 16-bit zero, so "A" becomes 41 00 00 00.
// A character above 0xFFFF takes four bytes, because ToUtf16 splits it in two units.
Bytes Ucs2Bytes(std::string_view s) {
  Bytes b;
  for (char16_t c : ToUtf16(s)) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// Accepts a TOML integer or a "0x" string and applies max to both. Fail throws, so the code after
// a failed check does not run, and the same holds for the other readers here.
uint64_t Loader::Uint(const toml::node& n, const std::string& key, uint64_t max) const {
  uint64_t v = 0;
  if (auto* i = n.as_integer()) {
    int64_t s = i->get();
    if (s < 0) Fail(key, "must not be negative (got " + std::to_string(s) + ")");
    v = static_cast<uint64_t>(s);
  } else if (auto* str = n.as_string()) {
    // Values above 0x7FFFFFFFFFFFFFFF do not fit a TOML integer; they may be
    // written as a string of hex digits after "0x".
    const std::string& t = str->get();
    // The digits are checked before strtoull sees them, because strtoull itself skips leading
    // blanks, takes a sign and stops quietly at the first bad character. A bare "0x" fails the
    // length test.
    bool ok = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
              std::all_of(t.begin() + 2, t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good value. A one followed by sixteen zeros after "0x" overflows and is refused
    // here.
    errno = 0;
    unsigned long long parsed = ok ? std::strtoull(t.c_str() + 2, nullptr, 16) : 0;
    if (!ok || errno == ERANGE) Fail(key, "expected an integer, got the string " + Quoted(t));
    v = parsed;
  } else {
    Fail(key, std::string("expected an integer, got ") + NodeTypeName(n));
  }
  if (v > max) Fail(key, Hex(v) + " is too large (at most " + Hex(max) + ")");
  return v;
}

// The reference points into the parsed TOML tree, so it is good only as long as that tree lives.
const std::string& Loader::String(const toml::node& n, const std::string& key) const {
  auto* s = n.as_string();
  if (!s) Fail(key, std::string("expected a string, got ") + NodeTypeName(n));
  return s->get();
}

bool Loader::Boolean(const toml::node& n, const std::string& key) const {
  auto* b = n.as_boolean();
  if (!b) Fail(key, std::string("expected true or false, got ") + NodeTypeName(n));
  return b->get();
}

EFI_GUID Loader::Guid(const toml::node& n, const std::string& key) const {
  const std::string& s = String(n, key);
  EFI_GUID g;
  if (!ParseGuid(s, &g)) Fail(key, Quoted(s) + " is not a GUID (write it as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  return g;
}

// Names are compared exactly, case included; a value that differs only in case is refused, but
// Suggest then offers the right spelling. The limit max applies to the number form, while the
// values in names are returned as they are listed.
uint64_t Loader::Choice(const toml::node& n, const std::string& key, const std::vector<std::pair<std::string, uint64_t>>& names,
                        bool numbers, uint64_t max) const {
  std::vector<std::string> known;
  for (auto& [name, value] : names) known.push_back(name);
  if (auto* s = n.as_string()) {
    for (auto& [name, value] : names)
      if (s->get() == name) return value;
    Fail(key, "unknown value " + Quoted(s->get()) + Suggest(s->get(), known) + (numbers ? " or a number" : ""));
  }
  if (numbers && n.is_integer()) return Uint(n, key, max);
  Fail(key, std::string("expected ") + (numbers ? "a name or a number" : "a string") + ", got " + NodeTypeName(n));
}

// Takes an array of names, whose values are ORed together, or one number. Names worth 1 and 4 give
// 5, a repeated name changes nothing and an empty array gives 0. A string outside an array goes to
// Uint, so it has to be a "0x" number and not a flag name.
uint64_t Loader::Flags(const toml::node& n, const std::string& key, const std::vector<std::pair<std::string, uint64_t>>& names,
                       uint64_t max) const {
  if (auto* a = n.as_array()) {
    uint64_t v = 0;
    // Numbers are switched off for the elements, so an array cannot mix names and raw bits.
    for (size_t i = 0; i < a->size(); ++i) v |= Choice(*a->get(i), Index(key, i), names, false);
    return v;
  }
  if (!n.is_integer() && !n.is_string())
    Fail(key, std::string("expected a number or an array of names, got ") + NodeTypeName(n));
  return Uint(n, key, max);
}

Bytes Loader::ByteArray(const toml::node& n, const std::string& key, size_t max_count) const {
  auto* a = n.as_array();
  if (!a) Fail(key, std::string("expected an array of byte values, got ") + NodeTypeName(n));
  // The count is checked before any element is converted, so an oversized array is refused without
  // building its bytes.
  if (a->size() > max_count) Fail(key, std::to_string(a->size()) + " bytes is too many (at most " + std::to_string(max_count) + ")");
  Bytes b;
  for (size_t i = 0; i < a->size(); ++i) b.push_back(static_cast<uint8_t>(Uint(*a->get(i), Index(key, i), 0xFF)));
  return b;
}

// Pairs hex digits into bytes and lets white space stand between bytes, but not between the two
// digits of one: "0A 1B" gives two bytes, while "0 A1B" fails. An empty string gives no bytes.
Bytes Loader::HexBytes(const toml::node& n, const std::string& key) const {
  const std::string& s = String(n, key);
  Bytes b;
  // Holds the first digit of a byte until its partner arrives; -1 means that none is waiting.
  int high = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (high >= 0) Fail(key, "odd number of hex digits before position " + std::to_string(i));
      continue;
    }
    int d = !std::isxdigit(static_cast<unsigned char>(c)) ? -1
            : std::isdigit(static_cast<unsigned char>(c))  ? c - '0'
                                                            : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (d < 0) Fail(key, std::string("'") + c + "' at position " + std::to_string(i) + " is not a hex digit");
    if (high < 0) {
      high = d;
    } else {
      // For "4F", high is 4 and d is 15, which gives 0x4F.
      b.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) Fail(key, "odd number of hex digits");
  if (b.size() > kMaxAssetBytes) Fail(key, "too many bytes");
  return b;
}

std::filesystem::path Loader::Resolve(const std::string& rel) const {
  std::filesystem::path p(rel);
  return p.is_relative() ? base_ / p : p;
}

Bytes Loader::File(const toml::node& n, const std::string& key) const {
  const std::string& rel = String(n, key);
  if (rel.empty()) Fail(key, "empty path");
  // A TOML string can hold a NUL through an escape. The system's file calls would end the path
  // there and open a different file from the one named.
  if (rel.find('\0') != std::string::npos) Fail(key, "path contains a NUL character");
  std::filesystem::path p(rel);
  if (p.is_relative()) p = base_ / p;
  std::error_code ec;
  // The kind of file is checked before opening, so a missing file or a directory gets its own
  // message, and a pipe or device is not opened, where a read could block or go on without end.
  auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st))
    Fail(key, "cannot read " + rel + ": " + std::strerror(ec ? ec.value() : ENOENT));
  if (std::filesystem::is_directory(st)) Fail(key, "cannot read " + rel + ": " + std::strerror(EISDIR));
  if (!std::filesystem::is_regular_file(st)) Fail(key, "cannot read " + rel + ": not a regular file");
  std::ifstream in(p, std::ios::binary);
  if (!in) Fail(key, "cannot read " + rel + ": " + std::strerror(errno ? errno : EACCES));
  Bytes data;
  // Read in chunks (a file may still grow or shrink while it is read), into
  // room reserved for its size, and as bytes, so the chunks are block copies.
  const uint64_t size_now = std::filesystem::file_size(p, ec);
  // The reserve is capped at one byte over the limit, so a huge file does not claim memory for its
  // full size before the loop refuses it. If the size cannot be read, the buffer simply grows as
  // needed.
  if (!ec) data.reserve(size_t(std::min<uint64_t>(size_now, kMaxAssetBytes + 1)));
  uint8_t buf[65536];
  while (in) {
    in.read(reinterpret_cast<char*>(buf), sizeof buf);
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells how many bytes arrived. They are stored before the loop tests the stream again, or the
    // tail of the file would be lost.
    data.insert(data.end(), buf, buf + in.gcount());
    if (data.size() > kMaxAssetBytes)
      Fail(key, "cannot read " + rel + ": larger than " + std::to_string(kMaxAssetBytes >> 20) + " MiB");
  }
  if (in.bad()) Fail(key, "cannot read " + rel + ": read error");
  return data;
}

// An array is held to max by ByteArray before conversion. A hex string is decoded first, under the
// general asset limit, and then measured against max here. The minimum is checked last for both
// forms.
Bytes Loader::ByteData(const toml::node& n, const std::string& key, size_t min, size_t max) const {
  Bytes b;
  if (n.is_array()) b = ByteArray(n, key, max);
  else if (n.is_string()) b = HexBytes(n, key);
  else Fail(key, std::string("expected an array of byte values or a hex string, got ") + NodeTypeName(n));
  if (b.size() > max) Fail(key, std::to_string(b.size()) + " bytes is too many (at most " + std::to_string(max) + ")");
  if (b.size() < min) Fail(key, std::to_string(b.size()) + " bytes is too few (at least " + std::to_string(min) + ")");
  return b;
}

EFI_GUID Loader::AreaType(const toml::node& n, const std::string& key) const {
  std::vector<std::string> names;
  for (const auto& a : AreaTypeNames()) names.push_back(a.name);
  const std::string& s = String(n, key);
  for (const auto& a : AreaTypeNames())
    if (s == a.name) return a.guid;
  EFI_GUID g;
  if (ParseGuid(s, &g)) return g;
  std::string hint = Suggest(s, names);
  // If no name is close, the list from Suggest is replaced, since it would leave out that a GUID
  // is accepted too. The call to rfind with position 0 tests for a prefix.
  if (hint.rfind(" (did", 0) != 0) hint = " (write a GUID or one of: logo, variable, fv_store)";
  Fail(key, Quoted(s) + " is neither an area type name nor a GUID" + hint);
}

// A GUID is stored in its memory layout, while hex text and arrays are stored in the order
// written. On a little-endian machine the GUID 00112233-4455-... starts with the bytes 33 22 11 00
// 55 44, whereas the hex text 001122334455... starts with 00 11 22 33.
std::array<uint8_t, 16> Loader::AreaId(const toml::node& n, const std::string& key) const {
  std::array<uint8_t, 16> id{};
  if (auto* str = n.as_string()) {
    EFI_GUID g;
    if (ParseGuid(str->get(), &g)) {
      std::memcpy(id.data(), &g, sizeof g);
      return id;
    }
    // A dash cannot occur in hex text, so the string was meant as a GUID. Without this test
    // HexBytes would complain about the dash instead.
    if (str->get().find('-') != std::string::npos)
      Fail(key, Quoted(str->get()) + " is not a GUID (write it as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  } else if (!n.is_array()) {
    Fail(key, std::string("expected a GUID, a hex string or an array of 16 bytes, got ") + NodeTypeName(n));
  }
  // No limits are passed, so a wrong count reaches the next line and its message about 16 bytes.
  Bytes b = ByteData(n, key, 0, ~size_t{0});
  if (b.size() != 16) Fail(key, "an area identifier is 16 bytes, got " + std::to_string(b.size()));
  std::memcpy(id.data(), b.data(), 16);
  return id;
}

// An empty result stands for a NULL GUID pointer. It is given only for "null" and only when
// allow_null is set; otherwise "null" is tried as a GUID like other text.
std::optional<EFI_GUID> Loader::HookPoint(const toml::node& n, const std::string& key, bool allow_null) const {
  const std::string& s = String(n, key);
  if (s == "post_code") return gPostCodeHookPointGuid;
  if (allow_null && s == "null") return std::nullopt;
  EFI_GUID g;
  if (!ParseGuid(s, &g))
    Fail(key, Quoted(s) + " is not a hook point (write a GUID or \"post_code\"" + (allow_null ? ", or \"null\")" : ")"));
  return g;
}

// Refuses the first byte of 0x80 or above, giving its position from zero, then adds the closing
// zero. An empty string gives that one zero byte.
Bytes Loader::AsciiZ(const toml::node& n, const std::string& key) const {
  const std::string& s = String(n, key);
  for (size_t i = 0; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80)
      Fail(key, "character at byte " + std::to_string(i) + " is not ASCII (use ucs2 for other text)");
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// These five give the readers one common signature, so a DataKind entry can pair a key with any of
// them.
Bytes ReadBytes(const Loader& l, const toml::node& n, const std::string& k) { return l.ByteArray(n, k, kMaxAssetBytes); }
Bytes ReadHexText(const Loader& l, const toml::node& n, const std::string& k) { return l.HexBytes(n, k); }
Bytes ReadFile(const Loader& l, const toml::node& n, const std::string& k) { return l.File(n, k); }
Bytes ReadAscii(const Loader& l, const toml::node& n, const std::string& k) { return l.AsciiZ(n, k); }
Bytes ReadUcs2(const Loader& l, const toml::node& n, const std::string& k) { return Ucs2Bytes(l.String(n, k)); }

// Reads whichever of the given keys is present and returns its name with the bytes, so the caller
// knows which form was used. A key with empty data counts as given. An empty result means that no
// key was present, which is possible only when required is false.
std::optional<std::pair<std::string, Bytes>> Data(Tab& t, const std::vector<DataKind>& kinds, bool required) {
  std::optional<std::pair<std::string, Bytes>> found;
  for (const auto& kind : kinds) {
    auto* n = t.Get(kind.key);
    if (!n) continue;
    // The search goes on after a hit so that a second key is noticed. With both bytes and file
    // present in kPlainData order, the error is reported at file and mentions bytes.
    if (found) t.loader().Fail(t.Key(kind.key), "give only one of these (" + t.Key(found->first) + " is given too)");
    found.emplace(kind.key, kind.read(t.loader(), *n, t.Key(kind.key)));
  }
  if (!found && required) {
    std::string list;
    for (const auto& kind : kinds) list += (list.empty() ? "" : ", ") + std::string(kind.key);
    t.loader().Fail(t.path(), "no data (give one of: " + list + ")");
  }
  return found;
}

// This order is also the order in the message for absent data: "bytes, hex, file".
const std::vector<DataKind> kPlainData = {{"bytes", ReadBytes}, {"hex", ReadHexText}, {"file", ReadFile}};

EFI_STATUS StatusValue(const Loader& l, const toml::node& n, const std::string& key) {
  // A TOML integer ends at 0x7FFFFFFFFFFFFFFF and Uint refuses negative ones, while 64-bit UEFI
  // error codes have the top bit set. The integer form therefore cannot express those errors.
  if (n.is_integer()) return l.Uint(n, key, ~0ULL);
  const std::string& s = l.String(n, key);
  EFI_STATUS st;
  if (!ParseStatus(s, &st)) {
    std::vector<std::string> known;
    // This list feeds the hint alone; ParseStatus decides which names are accepted.
    for (EFI_STATUS v : {EFI_SUCCESS, EFI_NOT_FOUND, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER,
                         EFI_DEVICE_ERROR, EFI_ACCESS_DENIED, EFI_BUFFER_TOO_SMALL, EFI_LOAD_ERROR, EFI_ABORTED})
      known.push_back(StatusName(v));
    std::string hint = Suggest(s, known);
    if (hint.rfind(" (did", 0) != 0) hint = " (write a UEFI status name such as EFI_SUCCESS or EFI_NOT_FOUND)";
    l.Fail(key, Quoted(s) + " is not a UEFI status name" + hint);
  }
  return st;
}

// An absent key gives an empty result, which callers can tell apart from a status of EFI_SUCCESS
// written in the board.
std::optional<EFI_STATUS> FailureStatus(Tab& t, std::string_view k) {
  auto* n = t.Get(k);
  if (!n) return std::nullopt;
  return StatusValue(t.loader(), *n, t.Key(k));
}

// Here modes is the number of modes, so with 3 of them the numbers 0 to 2 pass. Order and
// duplicates are kept. An absent key and an empty array both give an empty list.
std::vector<uint32_t> ModeNumbers(Tab& t, std::string_view k, size_t modes) {
  std::vector<uint32_t> out;
  auto* n = t.Get(k);
  if (!n) return out;
  const Loader& l = t.loader();
  auto* a = n->as_array();
  if (!a) l.Fail(t.Key(k), std::string("expected an array of mode numbers, got ") + NodeTypeName(*n));
  for (size_t i = 0; i < a->size(); ++i) {
    const uint64_t v = l.Uint(*a->get(i), Index(t.Key(k), i), 0xFFFFFFFF);
    if (v >= modes)
      l.Fail(Index(t.Key(k), i), "mode " + std::to_string(v) + " is not in the output's list of " +
                                     std::to_string(modes) + " modes");
    out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

namespace {

// Fills the board section by section, then runs the checks that span sections. Those need the
// finished board, for example its memory and its list of steps, so they stay below the last
// reader. An absent single-table section leaves the board's defaults in place.
Board Load(const toml::table& root, const Loader& l, const std::string& source, const std::string& default_name) {
  Board b;
  b.source = source;
  b.name = default_name;
  Tab t(l, root, "");
  if (auto v = t.String("name")) {
    if (v->empty()) l.Fail("name", "must not be empty");
    b.name = *v;
  }
  // Firmware first: config_table checks depend on what the firmware installs.
  if (auto s = t.Table("firmware")) ReadFirmware(std::move(*s), b);
  if (auto s = t.Table("machine")) ReadMachine(std::move(*s), b);
  ReadPcds(t.Tables("pcd"), b);
  // Get returns null when the key is absent, so ReadVolumes has to accept a null node.
  ReadVolumes(t.Get("fv"), l, b);
  ReadGcd(t.Tables("gcd"), b);
  ReadVariables(t.Tables("variable"), b);
  ReadConfigTables(t.Tables("config_table"), b);
  ReadHobs(t.Tables("hob"), b);
  if (auto s = t.Table("relay_target")) ReadRelayTarget(std::move(*s), b);
  if (auto s = t.Table("pool")) ReadPool(std::move(*s), b);
  if (auto s = t.Table("flash_map")) ReadFlashMap(std::move(*s), b);
  if (auto s = t.Table("runtime_pointer_registry")) ReadPointerRegistry(std::move(*s), b);
  if (auto s = t.Table("hook_registry")) ReadHookRegistry(std::move(*s), b);
  ReadHooks(t.Tables("hook"), b);
  if (auto s = t.Table("display")) ReadDisplay(std::move(*s), b);
  if (auto s = t.Table("spi")) ReadSpi(std::move(*s), b);
  if (auto s = t.Table("spi_access")) ReadSpiAccess(std::move(*s), b);
  ReadMemoryMappedParts(t.Tables("memory_mapped_part"), b);
  if (auto s = t.Table("flash_parts")) ReadFlashParts(std::move(*s), b);
  if (auto s = t.Table("pm_timer")) ReadPmTimer(std::move(*s), b);
  if (auto s = t.Table("tsc_frequency_table")) ReadTscFrequencyTable(std::move(*s), b);
  if (auto s = t.Table("smbus")) ReadSmbus(std::move(*s), b);
  if (auto s = t.Table("decoders")) ReadDecoders(std::move(*s), b);
  if (auto s = t.Table("hash")) ReadHash(std::move(*s), b);
  if (auto s = t.Table("smm_variable")) ReadSmmVariable(std::move(*s), b);
  if (auto s = t.Table("esrt")) ReadEsrt(std::move(*s), b);
  if (auto s = t.Table("text_console")) ReadTextConsole(std::move(*s), b);
  ReadSerialConsoles(t.Tables("serial_console"), b);
  if (auto s = t.Table("font")) ReadFont(std::move(*s), b);
  if (auto s = t.Table("console_control")) ReadConsoleControl(std::move(*s), b);
  if (auto s = t.Table("logo_provider")) ReadLogoProvider(std::move(*s), b);
  if (auto s = t.Table("logo_policy")) ReadLogoPolicy(std::move(*s), b);
  if (auto s = t.Table("boot_logo")) ReadBootLogo(std::move(*s), b);
  if (auto s = t.Table("badging_strings")) ReadBadgingStringProtocol(std::move(*s), b);
  if (auto s = t.Table("badging_consumer")) ReadBadgingConsumer(std::move(*s), b);
  if (auto s = t.Table("setup_policy_ready")) ReadSetupPolicyReady(std::move(*s), b);
  if (auto s = t.Table("console_mode_listener")) ReadConsoleModeListener(std::move(*s), b);
  ReadSteps(t.Tables("steps"), b);
  // The top-level keys are all asked for above this call, and a new section has to be read above
  // it too.
  t.Done();
  // The simulator publishes the flash map's address itself.
  if (b.flash_map.present)
    for (size_t i = 0; i < b.pcds.size(); ++i)
      if (GuidsEqual(&b.pcds[i].space, &gPlatformTokenSpaceGuid) && b.pcds[i].token == PcdTokenFlashDeviceMap)
        l.Fail(Index("pcd", i) + ".token",
               "the flash map's address (token " + Hex(PcdTokenFlashDeviceMap) +
                   ") is published from [flash_map]; give either this value or [flash_map]");
  // A value the driver takes as an address must point at memory the board maps.
  for (size_t i = 0; i < b.pcds.size(); ++i)
    for (const auto& p : PointerTokens())
      if (GuidsEqual(&b.pcds[i].space, p.space) && b.pcds[i].token == p.token && b.pcds[i].type != PcdType::Ptr) {
        uint64_t address = 0;
        // The value is stored low byte first, so the bytes 34 12 give 0x1234. No more than eight
        // bytes are taken, as a shift of 64 or more would be undefined.
        for (size_t k = 0; k < b.pcds[i].value.size() && k < 8; ++k) address |= uint64_t{b.pcds[i].value[k]} << (8 * k);
        // Indexed by PcdType, so the names must follow the order of that enum. Ptr is excluded by
        // the condition above and has no entry.
        static const char* const kKeys[] = {"uint8", "uint16", "uint32", "uint64", "bool"};
        // An empty string from CheckPointerValue means that the address is accepted.
        if (std::string e = CheckPointerValue(address, p.bytes, BoardPhysicalMemory(b)); !e.empty())
          l.Fail(Index("pcd", i) + "." + kKeys[static_cast<int>(b.pcds[i].type)], std::string(p.what) + ": " + e);
      }
  // The registry's protocol is installed by a step only when the board says so.
  for (size_t i = 0; i < b.steps.size(); ++i)
    if (!b.steps[i].is_event && b.steps[i].name == "InstallRuntimePointerRegistry" &&
        b.pointer_registry != RegistryPresence::Later)
      l.Fail(Index("steps", i) + ".call",
             "InstallRuntimePointerRegistry needs runtime_pointer_registry.present = \"later\" (the board has " +
                 (b.pointer_registry == RegistryPresence::AtLoad ? std::string("\"at_load\"")
                                                                 : std::string("no registry")) + ")");
  // the ready signal is installed by a step only when the board says so.
  for (size_t i = 0; i < b.steps.size(); ++i)
    if (!b.steps[i].is_event && b.steps[i].name == "InstallSetupPolicyReady" &&
        b.setup_policy_ready != Board::SetupPolicyReadyPresence::Later)
      l.Fail(Index("steps", i) + ".call",
             "InstallSetupPolicyReady needs setup_policy_ready.present = \"later\" (the board has " +
                 (b.setup_policy_ready == Board::SetupPolicyReadyPresence::AtLoad ? std::string("\"at_load\"")
                                                                                  : std::string("no such module")) +
                 ")");
  // A step that names a display output needs the board to have it.
  for (size_t i = 0; i < b.steps.size(); ++i) {
    // The lookup comes first, but the iterator is used only once the next line has ruled out
    // events, other steps and steps without an output argument.
    auto it = b.steps[i].args.find("output");
    if (b.steps[i].is_event || b.steps[i].name != "SetGraphicsResolution" || it == b.steps[i].args.end()) continue;
    // Outputs count from zero: a board with two accepts 0 and 1, and one with none refuses any
    // output named.
    if (it->second.integer >= b.display.outputs.size())
      l.Fail(Index("steps", i) + ".output", "the board has " + std::to_string(b.display.outputs.size()) +
                                                " display output" + (b.display.outputs.size() == 1 ? "" : "s") +
                                                " ([display] outputs)");
  }
  // fail_during names a phase of the boot or a step.
  if (!b.pool_faults.fail_during.empty()) {
    std::vector<std::string> owners = {"load", "entry"};
    // A label takes the place of the step's name, so a labelled step can be named in fail_during
    // by its label, and by its service name only if another step without a label has that name.
    for (const auto& s : b.steps) owners.push_back(s.label.empty() ? s.name : s.label);
    if (std::find(owners.begin(), owners.end(), b.pool_faults.fail_during) == owners.end())
      l.Fail("pool.fail_during", Quoted(b.pool_faults.fail_during) + " is neither \"load\", \"entry\" nor a step" +
                                     Suggest(b.pool_faults.fail_during, owners));
  }
  return b;
}

// Gives the board its default name: "boards/x.toml" becomes "x", and an empty source name becomes
// "board".
std::string StemOf(const std::string& source) {
  std::string stem = std::filesystem::path(source).stem().string();
  return stem.empty() ? "board" : stem;
}

// Parses the text and passes the tree to Load. The tree is a local that lives until Load returns,
// which the references handed out by Loader::String depend on.
Board LoadText(std::string_view text, const std::string& source_name, const std::filesystem::path& base_dir,
               bool whole_file) {
  Loader l(source_name, base_dir);
  toml::table root;
  try {
    root = toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    std::string what(e.description());
    // A newline in the parser's message becomes a space here; otherwise Excerpt would show it as
    // \x0A.
    std::replace(what.begin(), what.end(), '\n', ' ');
    what = Excerpt(what, 200);
    throw BoardError(source_name + ": line " + std::to_string(where.line) + ", column " + std::to_string(where.column) +
                     ": " + what);
  }
  // A file with no keys at all (empty, or only comments) is almost always the
  // wrong file or a truncated one; a board of defaults says so with a key
  // (name = "...").
  if (whole_file && root.empty())
    throw BoardError(source_name + ": the file holds no keys (a board of defaults is written as name = \"...\")");
  return Load(root, l, source_name, StemOf(source_name));
}

}  // namespace

}  // namespace board_reader

std::string Excerpt(std::string_view text, size_t max) {
  bool cut = false;
  std::string e = board_reader::Escaped(text, max, &cut);
  return cut ? e + "... (" + std::to_string(text.size()) + " bytes)" : e;
}

// Passing false for whole_file lets text without keys through, which yields a board of defaults
// named after source_name.
Board LoadBoardText(std::string_view text, const std::string& source_name, const std::filesystem::path& base_dir) {
  return board_reader::LoadText(text, source_name, base_dir, false);
}

// No Loader exists yet at this point, so these errors name the file alone, without a key.
Board LoadBoardFile(const std::filesystem::path& path) {
  std::string name = path.string();
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st))
    throw BoardError(name + ": cannot read: " + std::strerror(ec ? ec.value() : ENOENT));
  if (std::filesystem::is_directory(st)) throw BoardError(name + ": cannot read: " + std::strerror(EISDIR));
  if (!std::filesystem::is_regular_file(st)) throw BoardError(name + ": cannot read: not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BoardError(name + ": cannot read: " + std::strerror(errno ? errno : EACCES));
  std::string text;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each chunk, so a file that keeps growing is given up soon after it passes the
    // limit.
    if (text.size() > kMaxAssetBytes) throw BoardError(name + ": cannot read: the file is too large");
  }
  std::filesystem::path base = path.parent_path();
  // A bare file name such as "x.toml" has an empty parent path; its relative paths then start at
  // the current folder.
  if (base.empty()) base = ".";
  return board_reader::LoadText(text, name, base, true);
}

}  // namespace sim
