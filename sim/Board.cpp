// GUIDs in registry form and status codes by their UEFI names.
#include "sim/Board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Turns text into GUIDs and status codes and back. Both parsers read their digits through one hex
// reader, which relies on the digit lookup answering -1 for any other character. They write the
// caller's output only once the whole text is accepted, and a null output pointer merely checks
// the text. Both directions of the status conversion search a single table, so an entry added
// there can be printed and parsed alike.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; false if any is not a hex digit.
bool ReadHex(const std::string& text, size_t pos, size_t digits, uint64_t* out) {
  // The caller must make sure that pos + digits stays within the text, since no length is checked
  // here. With at most 16 digits nothing is shifted out of the 64-bit value.
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// The names are string literals, so StatusName can hand out the pointer without copying and it
// stays valid.
struct StatusEntry {
  EFI_STATUS value;
  const char* name;
};

// Every status code UEFI defines, errors then warnings.
constexpr StatusEntry kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
    {ENCODE_ERROR(34), "EFI_IP_ADDRESS_CONFLICT"},
    {ENCODE_ERROR(35), "EFI_HTTP_ERROR"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
    {ENCODE_WARNING(6), "EFI_WARN_FILE_SYSTEM"},
    {ENCODE_WARNING(7), "EFI_WARN_RESET_REQUIRED"},
};

}  // namespace

bool ParseGuid(const std::string& text, EFI_GUID* out) {
  std::string s = text;
  // Braces are dropped only as a pair: 38 characters become the 36 between them, and a lone brace
  // fails the length check below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  uint64_t d1, d2, d3, d4;
  if (!ReadHex(s, 0, 8, &d1) || !ReadHex(s, 9, 4, &d2) || !ReadHex(s, 14, 4, &d3) || !ReadHex(s, 19, 4, &d4))
    return false;
  // Built in a local so that a bad digit in the last group leaves *out untouched.
  EFI_GUID g{};
  g.Data1 = static_cast<UINT32>(d1);
  g.Data2 = static_cast<UINT16>(d2);
  g.Data3 = static_cast<UINT16>(d3);
  // The fourth group is stored in the order it is written: "AB12" gives Data4[0] = 0xAB and
  // Data4[1] = 0x12.
  g.Data4[0] = static_cast<UINT8>(d4 >> 8);
  g.Data4[1] = static_cast<UINT8>(d4);
  for (int i = 0; i < 6; ++i) {
    uint64_t b;
    // The last group starts at character 24 and is read a byte at a time; i = 5 reads characters
    // 34 and 35, the end of the text.
    if (!ReadHex(s, 24 + 2 * i, 2, &b)) return false;
    g.Data4[2 + i] = static_cast<UINT8>(b);
  }
  if (out) *out = g;
  return true;
}

std::string FormatGuid(const EFI_GUID& g) {
  // The text takes 36 characters and a terminator, 37 of the 40 bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// A status without a UEFI name comes back as its value in hex ("0x8000000000000063"),
// which ParseStatus reads back. Those texts live in a small ring of per-thread
// buffers, so a few of them can be used in one expression.
const char* StatusName(EFI_STATUS status) {
  for (const auto& e : kStatuses)
    if (e.value == status) return e.name;
  thread_local char ring[8][24];
  thread_local unsigned next = 0;
  // The ninth unnamed status on a thread reuses the first buffer, so a caller that keeps the text
  // longer must copy it.
  char* buf = ring[next++ % 8];
  std::snprintf(buf, sizeof ring[0], "0x%016llX", static_cast<unsigned long long>(status));
  return buf;
}

bool ParseStatus(const std::string& name, EFI_STATUS* out) {
  for (const auto& e : kStatuses) {
    if (name == e.name) {
      if (out) *out = e.value;
      return true;
    }
  }
  // A number (as StatusName writes an unnamed one).
  if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X') && name.size() <= 18) {
    uint64_t v;
    // At most 18 characters, less the "0x", leave 16 digits, which fit v exactly; "0x1F" reads two
    // digits and gives 31.
    if (!ReadHex(name, 2, name.size() - 2, &v)) return false;
    if (out) *out = v;
    return true;
  }
  return false;
}

}  // namespace sim
