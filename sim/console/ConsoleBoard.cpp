// The consoles of a board: [text_console], [[serial_console]], [font] and [console_control].
#include <stdexcept>

#include "platform/Console.h"
#include "sim/BoardReader.h"
#include "sim/console/Font.h"

namespace sim::board_reader {

namespace {

constexpr size_t kMaxTextModes = 256;
constexpr size_t kMaxSerialConsoles = 64;
constexpr uint64_t kMaxTextSide = 1000;

}  // namespace

// The mode list is read first because the current mode and both failure lists are checked against
// its final length. Without a "modes" key the setup's default list stays in force, so with its
// five entries "mode" may be 0 to 4.
void ReadTextConsole(Tab t, Board& b) {
  const Loader& l = t.loader();
  TextConsoleSetup& c = b.consoles.text;
  if (auto v = t.Boolean("present")) c.present = *v;
  if (auto* n = t.Get("modes")) {
    auto* list = n->as_array();
    // The code below dereferences `list`, so it relies on Fail not returning.
    if (!list) l.Fail(t.Key("modes"), std::string("expected an array of text modes such as \"80x25\", got ") +
                                         NodeTypeName(*n));
    if (list->empty()) l.Fail(t.Key("modes"), "a text console needs at least one mode");
    if (list->size() > kMaxTextModes)
      l.Fail(t.Key("modes"), std::to_string(list->size()) + " modes is too many (at most " +
                                 std::to_string(kMaxTextModes) + ")");
    // A given list replaces the defaults instead of extending them, so its first entry becomes
    // mode 0.
    c.modes.clear();
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string& text = l.String(*list->get(i), Index(t.Key("modes"), i));
      TextModeSize m;
      if (!ParseTextMode(text, &m))
        l.Fail(Index(t.Key("modes"), i),
               Quoted(text) + " is not a text mode (write COLUMNSxROWS, such as \"80x25\", each 1..1000)");
      c.modes.push_back(m);
    }
  }
  if (auto v = t.Uint("mode", 0xFFFFFFFF)) {
    // Mode numbers count from 0, so a number equal to the list's length is already out of range.
    if (*v >= c.modes.size())
      l.Fail(t.Key("mode"), "mode " + std::to_string(*v) + " is not in the list of " + std::to_string(c.modes.size()) +
                                " text modes");
    c.mode = static_cast<uint32_t>(*v);
  }
  c.query_fails = ModeNumbers(t, "query_fails", c.modes.size());
  c.set_mode_fails = ModeNumbers(t, "set_mode_fails", c.modes.size());
  t.Done();
}

void ReadSerialConsoles(std::vector<Tab> entries, Board& b) {
  // Being over the limit also proves that the vector is not empty, which front() needs.
  if (entries.size() > kMaxSerialConsoles)
    entries.front().loader().Fail("serial_console", std::to_string(entries.size()) +
                                                        " serial consoles is too many (at most " +
                                                        std::to_string(kMaxSerialConsoles) + ")");
  for (auto& t : entries) {
    const Loader& l = t.loader();
    // A fresh setup for each entry: keys left out fall back to the structure's defaults, not to
    // the previous entry's values.
    SerialConsoleSetup s;
    if (auto v = t.String("name")) {
      // An empty name is how the setup says "not given", and ConsoleModel then substitutes
      // "serial" plus the index; a written empty name is therefore refused.
      if (v->empty()) l.Fail(t.Key("name"), "must not be empty");
      s.name = *v;
    }
    if (auto v = t.Uint("columns", kMaxTextSide)) {
      // The limit passed to Uint covers only the upper end, so zero needs its own test.
      if (*v == 0) l.Fail(t.Key("columns"), "must be at least 1");
      s.columns = static_cast<uint32_t>(*v);
    }
    if (auto v = t.Uint("rows", kMaxTextSide)) {
      if (*v == 0) l.Fail(t.Key("rows"), "must be at least 1");
      s.rows = static_cast<uint32_t>(*v);
    }
    if (auto v = t.Boolean("device_path")) s.device_path = *v;
    t.Done();
    b.consoles.serial.push_back(std::move(s));
  }
}

void ReadFont(Tab t, Board& b) {
  const Loader& l = t.loader();
  FontSetup& f = b.consoles.font;
  if (auto v = t.Boolean("present")) f.present = *v;
  if (auto* n = t.Get("file")) {
    l.File(*n, t.Key("file"));  // readable, within the size limit
    // The resolved path is stored, since ConsoleModel later hands it to the font module as it
    // stands.
    f.file = l.Resolve(l.String(*n, t.Key("file"))).string();
    try {
      // Loaded only to see whether it throws; the result is discarded, and a bad font is reported
      // against the board's key instead of surfacing when the consoles are built.
      LoadPsfFont(f.file);
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      const std::string prefix = "console font " + f.file + ": ";
      // Drops the loader's own lead-in, so "console font a.psf: too short" is reported as "too
      // short" beside the key. A message without that exact prefix is kept whole.
      if (what.rfind(prefix, 0) == 0) what = what.substr(prefix.size());
      l.Fail(t.Key("file"), what);
    }
  }
  t.Done();
}

void ReadConsoleControl(Tab t, Board& b) {
  ConsoleControlSetup& c = b.consoles.control;
  c.present = true;  // the table says there is one unless present = false
  if (auto v = t.Boolean("present")) c.present = *v;
  if (auto* n = t.Get("mode"))
    c.mode = static_cast<uint32_t>(t.loader().Choice(
        *n, t.Key("mode"), {{"text", EfiConsoleControlScreenText}, {"graphics", EfiConsoleControlScreenGraphics}},
        false));
  // The bound, about 12.7 days in microseconds, leaves ample room for the multiplication by 10
  // when ConsoleControlModule sets its timer.
  if (auto v = t.Uint("switch_to_text_at_us", 1ULL << 40)) c.switch_to_text_at_us = *v;
  t.Done();
}

}  // namespace sim::board_reader
