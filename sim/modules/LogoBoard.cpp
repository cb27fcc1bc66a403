// The boot-logo modules of a board: [decoders], [esrt], [logo_provider], [logo_policy], [boot_logo],
// [badging_strings], [badging_consumer], and the `file` and `logo` keys of a [[flash_map.area]].
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/FlashMap.h"
#include "platform/Logo.h"
#include "sim/BoardReader.h"
#include "sim/logo/Codecs.h"
#include "sim/modules/LogoModules.h"

namespace sim::board_reader {

namespace {

// One decoder: `true`/`false`, or a table with `present` and `fail`.
Board::DecoderSetup ReadDecoder(Tab& t, std::string_view k) {
  Board::DecoderSetup d;
  auto* n = t.Get(k);
  if (n == nullptr) return d;
  if (n->is_boolean()) {
    d.present = t.loader().Boolean(*n, t.Key(k));
    return d;
  }
  auto* table = n->as_table();
  if (table == nullptr)
    t.loader().Fail(t.Key(k), std::string("expected true, false or a table, got ") + NodeTypeName(*n));
  Tab s(t.loader(), *table, t.Key(k));
  d.present = s.Boolean("present").value_or(true);
  d.fail = FailureStatus(s, "fail");
  s.Done();
  return d;
}

}  // namespace

void ReadDecoders(Tab t, Board& b) {
  // By picture-format code; 2 has no decoder.
  static const std::pair<const char*, uint32_t> kFormats[] = {{"bmp", 0}, {"jpeg", 1}, {"gif", 3},
                                                              {"png", 4}, {"tga", 5},  {"webp", 6}};
  for (auto& [key, format] : kFormats) b.decoders[format] = ReadDecoder(t, key);
  t.Done();
}

void ReadEsrt(Tab t, Board& b) {
  const Loader& l = t.loader();
  b.esrt.present = t.Boolean("present").value_or(true);
  if (auto v = t.Uint("count", 0xFFFFFFFF)) b.esrt.count = static_cast<uint32_t>(*v);
  if (auto v = t.Uint("count_max", 0xFFFFFFFF)) b.esrt.count_max = static_cast<uint32_t>(*v);
  if (auto v = t.Uint("version", ~0ULL)) b.esrt.version = *v;
  for (auto& e : t.Tables("entry")) {
    Board::EsrtEntrySetup x;
    x.fw_class = e.RequiredGuid("fw_class");
    if (auto* n = e.Get("fw_type"))
      x.fw_type = static_cast<uint32_t>(l.Choice(*n, e.Key("fw_type"),
                                                 {{"unknown", 0}, {"system", 1}, {"device", 2}, {"driver", 3}}, true,
                                                 0xFFFFFFFF));
    auto u32 = [&](const char* k, uint32_t* out) {
      if (auto v = e.Uint(k, 0xFFFFFFFF)) *out = static_cast<uint32_t>(*v);
    };
    u32("fw_version", &x.fw_version);
    u32("lowest_supported_fw_version", &x.lowest_supported_fw_version);
    u32("capsule_flags", &x.capsule_flags);
    u32("last_attempt_version", &x.last_attempt_version);
    u32("last_attempt_status", &x.last_attempt_status);
    e.Done();
    b.esrt.entries.push_back(x);
  }
  if (b.esrt.entries.size() > 0xFFFFFFFFu) l.Fail(t.Key("entry"), "too many entries");
  t.Done();
}

namespace {

const std::vector<std::pair<std::string, uint64_t>>& PictureFormatNames() {
  static const std::vector<std::pair<std::string, uint64_t>> names = {
      {"bmp", 0}, {"jpeg", 1}, {"gif", 3}, {"png", 4}, {"tga", 5}, {"webp", 6}};
  return names;
}

// An 8-bit, 16-bit or 32-bit signed value written as a TOML integer.
int64_t SignedValue(const Loader& l, const toml::node& n, const std::string& key, int64_t min, int64_t max) {
  auto* i = n.as_integer();
  if (!i) l.Fail(key, std::string("expected an integer, got ") + NodeTypeName(n));
  const int64_t v = i->get();
  if (v < min || v > max)
    l.Fail(key, std::to_string(v) + " is out of range (" + std::to_string(min) + " .. " + std::to_string(max) + ")");
  return v;
}

// A coordinate: a number or "auto" (MAX_UINTN, automatic placement).
uint64_t Coordinate(const Loader& l, const toml::node& n, const std::string& key) {
  if (auto* s = n.as_string(); s && s->get() == "auto") return ~0ULL;
  if (n.is_string() && !n.as_string()->get().starts_with("0x"))
    l.Fail(key, Quoted(n.as_string()->get()) + " is neither a number nor \"auto\"");
  return l.Uint(n, key, ~0ULL);
}

std::vector<Board::BadgingStringSetup> ReadBadgingStrings(std::vector<Tab> entries) {
  std::vector<Board::BadgingStringSetup> out;
  for (auto& t : entries) {
    const Loader& l = t.loader();
    Board::BadgingStringSetup s;
    if (auto v = t.Boolean("null_string")) s.null_string = *v;
    auto text = t.String("text");
    if (!text && !s.null_string) t.Missing("text");
    if (text) s.text = ToUtf16(*text);
    if (auto* n = t.Get("x")) s.x = Coordinate(l, *n, t.Key("x"));
    if (auto* n = t.Get("y")) s.y = Coordinate(l, *n, t.Key("y"));
    if (auto v = t.Uint("foreground", 0xFFFFFF)) s.foreground = static_cast<uint32_t>(*v);
    if (auto v = t.Uint("background", 0xFFFFFF)) s.background = static_cast<uint32_t>(*v);
    if (auto v = t.Uint("selector", 0xFF)) s.selector = static_cast<uint8_t>(*v);
    t.Done();
    out.push_back(s);
  }
  return out;
}

}  // namespace

void ReadLogoProvider(Tab t, Board& b) {
  const Loader& l = t.loader();
  auto& p = b.logo_provider;
  p.present = t.Boolean("present").value_or(true);
  if (auto v = t.Uint("bad_class", 0xFFFFFFFF)) p.bad_class = static_cast<uint32_t>(*v);
  p.count_fails = FailureStatus(t, "count_fails");
  for (auto& e : t.Tables("image")) {
    Board::ProviderPictureSetup x;
    x.picture_class = static_cast<uint32_t>(e.RequiredUint("class", 2));
    auto* fmt = e.Get("format");
    if (!fmt) e.Missing("format");
    x.format = static_cast<uint32_t>(l.Choice(*fmt, e.Key("format"), PictureFormatNames(), true, 0xFFFFFFFF));
    auto* file = e.Get("file");
    if (!file) e.Missing("file");
    x.file = l.File(*file, e.Key("file"));
    if (auto v = e.Uint("placement", 0xFFFFFFFF)) x.placement = static_cast<uint32_t>(*v);
    if (auto v = e.Uint("x", ~0ULL)) x.x = *v;
    if (auto v = e.Uint("y", ~0ULL)) x.y = *v;
    if (auto v = e.Boolean("native")) x.native = *v;
    e.Done();
    p.pictures.push_back(std::move(x));
  }
  p.strings = ReadBadgingStrings(t.Tables("string"));
  t.Done();
}

namespace {

// A supplied logo's record may state a smaller size than its pixels (the
// driver then draws part of them) or 0 (to try the driver's checks), never a
// larger one: no firmware hands over a record whose pixels end early.
void RefuseStatedSizeBeyondPixels(Tab& t, std::string_view key, std::optional<uint16_t> stated, uint64_t side,
                                  uint64_t width, uint64_t height) {
  if (stated && *stated > side)
    t.loader().Fail(t.Key(key), std::to_string(*stated) + " is larger than the pixels (" + std::to_string(width) +
                                    "x" + std::to_string(height) + ")");
}

}  // namespace

void ReadLogoPolicy(Tab t, Board& b) {
  const Loader& l = t.loader();
  auto& p = b.logo_policy;
  p.present = t.Boolean("present").value_or(true);
  if (auto* n = t.Get("logo_mode"))
    p.logo_mode = static_cast<uint32_t>(l.Choice(*n, t.Key("logo_mode"), {{"normal", 0}, {"hidden", 1}}, true, 0xFFFFFFFF));
  if (auto* n = t.Get("flags"))
    p.flags = static_cast<uint8_t>(
        l.Flags(*n, t.Key("flags"), {{"show_supplied", LOGO_POLICY_SHOW_SUPPLIED}, {"report_logo", LOGO_POLICY_REPORT_LOGO}}, 0xFF));
  if (auto s = t.Table("supplied")) {
    auto& x = p.supplied;
    const bool file = s->Has("file"), colour = s->Has("colour");
    if (file && colour) l.Fail(s->Key("colour"), "give either file or colour");
    if (!file && !colour) l.Fail(s->Key("file"), "missing (give file, or colour with width and height)");
    if (file) {
      x.kind = Board::SuppliedLogoSetup::Kind::File;
      x.file = l.File(*s->Get("file"), s->Key("file"));
      if (auto* n = s->Get("format"))
        x.format = static_cast<uint32_t>(l.Choice(*n, s->Key("format"), PictureFormatNames(), false));
      if (auto v = s->Uint("width", 0xFFFF)) x.width_override = static_cast<uint16_t>(*v);
      if (auto v = s->Uint("height", 0xFFFF)) x.height_override = static_cast<uint16_t>(*v);
      Picture probe;
      std::string why;
      bool ok = false;
      switch (x.format) {
        case 0: ok = DecodeBmp(x.file.data(), x.file.size(), &probe, &why); break;
        case 1: ok = DecodeJpeg(x.file.data(), x.file.size(), &probe, &why); break;
        case 4: ok = DecodePng(x.file.data(), x.file.size(), &probe, &why); break;
        case 5: ok = DecodeTga(x.file.data(), x.file.size(), &probe, &why); break;
        case 6: ok = DecodeWebp(x.file.data(), x.file.size(), &probe, &why); break;
        default: {
          Animation a;
          ok = DecodeGif(x.file.data(), x.file.size(), &a, &why);
          probe.width = a.width, probe.height = a.height;
          if (ok && !a.frames.empty()) probe.bgra = std::move(a.frames.front().bgra);
        }
      }
      if (!ok) l.Fail(s->Key("file"), "cannot be decoded as the given format: " + why);
      if (probe.width > 0xFFFF || probe.height > 0xFFFF)
        l.Fail(s->Key("file"), "a supplied bitmap is at most 65535 pixels a side");
      RefuseStatedSizeBeyondPixels(*s, "width", x.width_override, probe.width, probe.width, probe.height);
      RefuseStatedSizeBeyondPixels(*s, "height", x.height_override, probe.height, probe.width, probe.height);
      // the pixels the logo policy shows (an animation without frames has none)
      if (probe.bgra.size() == size_t(probe.width) * probe.height * 4 && !probe.bgra.empty())
        x.decoded = std::make_shared<const Picture>(std::move(probe));
    } else {
      x.kind = Board::SuppliedLogoSetup::Kind::Solid;
      x.colour = static_cast<uint32_t>(*s->Uint("colour", 0xFFFFFF));
      x.width = static_cast<uint16_t>(s->RequiredUint("width", 4096));
      x.height = static_cast<uint16_t>(s->RequiredUint("height", 4096));
      if (auto v = s->Uint("record_width", 0xFFFF)) x.width_override = static_cast<uint16_t>(*v);
      if (auto v = s->Uint("record_height", 0xFFFF)) x.height_override = static_cast<uint16_t>(*v);
      RefuseStatedSizeBeyondPixels(*s, "record_width", x.width_override, x.width, x.width, x.height);
      RefuseStatedSizeBeyondPixels(*s, "record_height", x.height_override, x.height, x.width, x.height);
    }
    s->Done();
  }
  t.Done();
}

namespace {

template <size_t N>
std::array<uint8_t, N> FixedAscii(const Loader& l, Tab& t, std::string_view k, std::array<uint8_t, N> fallback) {
  auto v = t.String(k);
  if (!v) return fallback;
  if (v->size() > N) l.Fail(t.Key(k), "at most " + std::to_string(N) + " characters, got " + std::to_string(v->size()));
  std::array<uint8_t, N> out{};
  out.fill(' ');
  std::memcpy(out.data(), v->data(), v->size());
  return out;
}

}  // namespace

void ReadBootLogo(Tab t, Board& b) {
  const Loader& l = t.loader();
  auto& x = b.boot_logo;
  x.present = t.Boolean("present").value_or(true);
  x.oem_id = FixedAscii<6>(l, t, "oem_id", x.oem_id);
  x.oem_table_id = FixedAscii<8>(l, t, "oem_table_id", x.oem_table_id);
  if (auto v = t.Uint("oem_revision", 0xFFFFFFFF)) x.oem_revision = static_cast<uint32_t>(*v);
  t.Done();
}

void ReadBadgingStringProtocol(Tab t, Board& b) {
  b.badging_strings.present = t.Boolean("present").value_or(true);
  b.badging_strings.strings = ReadBadgingStrings(t.Tables("string"));
  t.Done();
}

void ReadBadgingConsumer(Tab t, Board& b) {
  b.badging_consumer.present = t.Boolean("present").value_or(true);
  b.badging_consumer.take_over = t.Boolean("take_over").value_or(false);
  t.Done();
}

namespace {

// The 16-byte logo descriptor of an area's `logo` table.
std::array<uint8_t, 16> ReadLogoDescriptor(Tab d) {
  const Loader& l = d.loader();
  std::array<uint8_t, 16> id{};
  int16_t ox = 0, oy = 0;
  if (auto* n = d.Get("offset_x")) ox = static_cast<int16_t>(SignedValue(l, *n, d.Key("offset_x"), -32768, 32767));
  if (auto* n = d.Get("offset_y")) oy = static_cast<int16_t>(SignedValue(l, *n, d.Key("offset_y"), -32768, 32767));
  uint8_t flags = 0;
  if (d.Boolean("percent_x").value_or(false)) flags |= LogoFlagPercentX;
  if (d.Boolean("percent_y").value_or(false)) flags |= LogoFlagPercentY;
  if (auto* n = d.Get("horizontal"))
    flags |= static_cast<uint8_t>(
        l.Choice(*n, d.Key("horizontal"), {{"left", 0}, {"right", 1}, {"centre", 2}, {"invalid", 3}}, true, 3) << 6);
  if (auto* n = d.Get("vertical"))
    flags |= static_cast<uint8_t>(
        l.Choice(*n, d.Key("vertical"), {{"top", 0}, {"bottom", 1}, {"centre", 2}, {"invalid", 3}}, true, 3) << 4);
  if (auto* n = d.Get("format"))
    flags |= static_cast<uint8_t>(
        l.Choice(*n, d.Key("format"), {{"bmp", 0}, {"jpeg", 1}, {"animated", 2}, {"none", 3}}, true, 3));
  uint8_t disabled = d.Boolean("disabled").value_or(false) ? 1 : 0;
  if (auto v = d.Uint("disabled_byte", 0xFF)) disabled = static_cast<uint8_t>(*v);
  int8_t priority = 0;
  if (auto* n = d.Get("priority")) priority = static_cast<int8_t>(SignedValue(l, *n, d.Key("priority"), -128, 127));
  std::array<uint8_t, 6> boards = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (auto* n = d.Get("boards")) {
    Bytes list = l.ByteArray(*n, d.Key("boards"), 6);
    boards.fill(0xFF);
    std::copy(list.begin(), list.end(), boards.begin());
  }
  d.Done();
  id[0] = uint8_t(ox), id[1] = uint8_t(uint16_t(ox) >> 8);
  id[2] = uint8_t(oy), id[3] = uint8_t(uint16_t(oy) >> 8);
  id[4] = flags;
  id[5] = disabled;
  id[6] = uint8_t(priority);
  std::copy(boards.begin(), boards.end(), id.begin() + 10);
  static_assert(offsetof(LOGO_AREA_DESCRIPTOR, BoardIds) == 10 && sizeof(LOGO_AREA_DESCRIPTOR) == 16);
  return id;
}

}  // namespace

bool ReadLogoAreaKeys(Tab& a, FlashAreaSpec& area, Board& b, size_t index) {
  const Loader& l = a.loader();
  if (auto d = a.Table("logo")) {
    area.type = gLogoAreaTypeGuid;
    area.id = ReadLogoDescriptor(std::move(*d));
  }
  auto* file = a.Get("file");
  if (!file) return false;
  b.flash_area_files.push_back({index, l.File(*file, a.Key("file"))});
  return true;
}

}  // namespace sim::board_reader
