// The logo modules in the report.
#include "tools/boardsim/LogoReport.h"

#include "platform/Logo.h"
#include "sim/Boot.h"
#include "sim/modules/LogoModules.h"
#include "tools/boardsim/Names.h"

namespace boardsim {

namespace {

Json Calls(const std::vector<sim::LogoModuleCall>& calls) {
  Json out = Json::array();
  for (const auto& c : calls) out.push_back({{"service", c.service}, {"args", c.args}, {"answer", c.answer}});
  return out;
}

// The table's bytes with the two fields that hold or follow from a host
// address (Checksum at 9, ImageAddress at 40) written as zeros, so the report
// stays the same from run to run; what they held is said beside them.
// bgrt.dat keeps the table as built.
Json BgrtJson(sim::Boot& boot, const sim::BootLogoModule& b) {
  // Byte offsets into the table: one checksum byte at 9 and eight address bytes at 40, so a table
  // that holds both fields in full has at least 48 bytes. The tests against t.size() below let a
  // shorter one pass through without a read past its end.
  constexpr size_t kChecksum = 9, kImageAddress = 40;
  // A local copy, because the loop below overwrites fields in it and the module's own table must
  // stay as built.
  sim::Bytes t = b.bgrt();
  uint8_t sum = 0;
  // The sum has to be taken before any byte is zeroed, since it covers the table as built. The
  // bytes of an ACPI table add up to 0 modulo 256, for example 0xF0 + 0x10 = 0x100, which leaves
  // 0x00 here and makes checksum_ok true.
  for (uint8_t byte : t) sum = static_cast<uint8_t>(sum + byte);
  uint64_t address = 0;
  // Puts the address together with the lowest byte first and clears each byte once it is read. The
  // bytes 00 10 00 00 and four more zeros give 0x1000.
  for (size_t i = 0; i < 8 && kImageAddress + i < t.size(); ++i) {
    address |= uint64_t(t[kImageAddress + i]) << (8 * i);
    t[kImageAddress + i] = 0;
  }
  if (t.size() > kChecksum) t[kChecksum] = 0;
  // The empty test matters: data() of an empty picture may be null, and a zero address field would
  // then pass for the module's copy.
  const bool own_copy = !b.bmp().empty() && address == reinterpret_cast<uintptr_t>(b.bmp().data());
  return {{"file", "bgrt.dat"},
          {"bytes", HexBytes(t.data(), t.size())},
          {"image_address", own_copy ? std::string("bgrt-logo.bmp (the module's copy)") : DescribeNumber(boot, address)},
          {"checksum_ok", sum == 0}};
}

// The record's Logo: the installed logo provider, or where else it points.
std::string LogoProviderText(sim::Boot& boot, uint64_t logo) {
  if (logo == 0) return "null";
  // Looks through the interfaces installed at the time of the report, so a provider that has been
  // uninstalled since the record was made falls through to DescribeNumber.
  for (void* iface : boot.firmware().handles().Interfaces(gPlatformLogoProtocolGuid))
    if (reinterpret_cast<uintptr_t>(iface) == logo) return "PLATFORM_LOGO_PROTOCOL (installed)";
  return DescribeNumber(boot, logo);
}

}  // namespace

Json LogoModulesJson(sim::Boot& boot, const sim::Board& board) {
  sim::LogoModules* m = sim::LogoModulesOf(boot.firmware());
  // The null pointer becomes a JSON null, which LogoModulesSummary turns into an empty text.
  if (m == nullptr) return nullptr;
  Json j = Json::object();
  if (board.logo_provider.present) {
    Json pictures = Json::array();
    for (const auto& p : board.logo_provider.pictures)
      pictures.push_back({{"class", p.picture_class}, {"format", p.format}, {"bytes", p.file.size()},
                          {"placement", p.placement}, {"x", p.x}, {"y", p.y}, {"native", p.native}});
    j["logo_provider"] = {{"pictures", pictures},
                          {"strings", board.logo_provider.strings.size()},
                          {"calls", Calls(m->provider().calls())}};
  }
  if (board.logo_policy.present) {
    Json policy = {{"logo_mode", board.logo_policy.logo_mode}, {"flags", Hex(board.logo_policy.flags, 2)}};
    if (const SUPPLIED_LOGO* s = m->policy().supplied())
      policy["supplied"] = {{"width", s->Width}, {"height", s->Height}, {"pixels", s->Pixels != nullptr}};
    else
      policy["supplied"] = nullptr;
    j["logo_policy"] = policy;
  }
  if (board.boot_logo.present) {
    sim::BootLogoModule& b = m->boot_logo();
    Json bl = {{"calls", Calls(b.calls())}, {"kept", b.has_logo()}};
    // Position, size and table are read only while a logo is kept; otherwise the section has just
    // the calls and "kept": false.
    if (b.has_logo()) {
      bl["logo"] = {{"x", b.x()}, {"y", b.y()}, {"width", b.width()}, {"height", b.height()}};
      bl["bgrt"] = BgrtJson(boot, b);
      bl["bgrt_logo"] = {{"file", "bgrt-logo.bmp"}, {"size", b.bmp().size()}};
    }
    j["boot_logo"] = bl;
  }
  if (board.badging_strings.present)
    j["badging_strings"] = {{"strings", board.badging_strings.strings.size()},
                            {"rounds_ended", m->badging_strings().rounds_ended()},
                            {"calls", Calls(m->badging_strings().calls())}};
  if (board.badging_consumer.present) {
    Json records = Json::array();
    for (const auto& r : m->badging_consumer().records())
      records.push_back({{"size", r.size},
                         {"status_in", r.status_in},
                         {"status_out", r.status_out},
                         {"logo", LogoProviderText(boot, r.logo)},
                         {"selector", r.selector},
                         {"option", r.option},
                         {"took_over", r.took_over},
                         {"strings_drawn", r.strings_drawn}});
    j["badging_consumer"] = {{"take_over", board.badging_consumer.take_over}, {"records", records}};
  }
  Json refused = Json::array();
  // Only calls with a reason in `why` are listed, and the "decoders" key is left out when there
  // are none, so its absence means that no refusal was recorded.
  for (const auto& c : m->decoders().calls())
    if (!c.why.empty())
      refused.push_back({{"format", c.format},
                         {"service", c.service},
                         {"bytes", c.image_size},
                         {"status", sim::StatusName(c.status)},
                         {"why", c.why}});
  if (!refused.empty()) j["decoders"] = {{"refused", refused}};
  if (const sim::FlashWindow* w = m->flash_window())
    j["flash_window"] = {{"base", Hex(w->base())}, {"size", w->size()}, {"area_files", board.flash_area_files.size()}};
  // The board can have the module set and still fill in no section; the answer is then the same
  // null as without modules.
  if (j.empty()) return nullptr;
  return j;
}

// Works from the finished section alone and so depends on the key names that LogoModulesJson
// writes; a key renamed there has to be renamed here too.
std::string LogoModulesSummary(const Json& s) {
  if (s.is_null()) return {};
  std::string o;
  // The contains test has to come first, because s is const and indexing cannot add a missing key.
  auto count = [&](const char* key) { return s.contains(key) ? s[key]["calls"].size() : 0; };
  // Picks singular or plural and puts in the service name if there is one: (1, "SetBootLogo")
  // gives "1 SetBootLogo call" and (3, "") gives "3 calls".
  auto calls = [](size_t n, const char* what) {
    return std::to_string(n) + (*what != 0 ? " " + std::string(what) : std::string()) + (n == 1 ? " call" : " calls");
  };
  if (s.contains("logo_provider")) o += "logo provider: " + calls(count("logo_provider"), "") + "\n";
  if (s.contains("logo_policy"))
    o += "logo policy: mode " + s["logo_policy"]["logo_mode"].dump() + ", flags " +
         s["logo_policy"]["flags"].get<std::string>() +
         (s["logo_policy"]["supplied"].is_null() ? ", no supplied bitmap\n" : ", a supplied bitmap\n");
  if (s.contains("boot_logo")) {
    o += "boot logo: " + calls(count("boot_logo"), "SetBootLogo");
    o += s["boot_logo"]["kept"].get<bool>() ? ", BGRT kept\n" : ", nothing kept\n";
  }
  if (s.contains("badging_strings")) o += "badging strings: " + calls(count("badging_strings"), "") + "\n";
  if (s.contains("badging_consumer"))
    o += "badging records seen: " + std::to_string(s["badging_consumer"]["records"].size()) + "\n";
  return o;
}

}  // namespace boardsim
