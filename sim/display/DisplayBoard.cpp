// [display] of a board: the graphics outputs, their EDIDs and the console's output.
#include "platform/GraphicsOutput.h"
#include "sim/BoardReader.h"

namespace sim::board_reader {

namespace {

// [display]: the graphics outputs, their EDIDs and the console's output.
constexpr size_t kMaxDisplayModes = 256;
// Comes to 32768 bytes, and limits both the EDID data and a separately given edid_size.
constexpr size_t kMaxEdidBytes = 256 * EdidBlockSize;  // 256 blocks of 128 bytes

// Reads one output's table. The mode list comes first because mode, query_fails and set_mode_fails
// all need its length. Missing and Fail must not return: the pointers they guard are dereferenced
// straight after.
DisplayOutputSetup ReadDisplayOutput(Tab t) {
  const Loader& l = t.loader();
  DisplayOutputSetup o;
  auto* modes = t.Get("modes");
  if (!modes) t.Missing("modes");
  auto* list = modes->as_array();
  if (!list) l.Fail(t.Key("modes"), std::string("expected an array of modes such as \"1024x768\", got ") +
                                        NodeTypeName(*modes));
  if (list->size() > kMaxDisplayModes)
    l.Fail(t.Key("modes"), std::to_string(list->size()) + " modes is too many (at most " +
                               std::to_string(kMaxDisplayModes) + ")");
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string& text = l.String(*list->get(i), Index(t.Key("modes"), i));
    DisplayResolution m;
    if (!ParseDisplayMode(text, &m))
      l.Fail(Index(t.Key("modes"), i), Quoted(text) + " is not a mode (write WIDTHxHEIGHT, such as \"1024x768\")");
    o.modes.push_back(m);
  }
  // With three modes, 0 to 2 pass; with an empty list every given number is refused, while leaving
  // the key out keeps the default 0. A number that passes is below 256, so the cast loses nothing.
  if (auto v = t.Uint("mode", 0xFFFFFFFF)) {
    if (*v >= o.modes.size())
      l.Fail(t.Key("mode"), "mode " + std::to_string(*v) + " is not in the list of " +
                                std::to_string(o.modes.size()) + " modes");
    o.mode = static_cast<uint32_t>(*v);
  }
  if (auto v = t.Boolean("device_path")) o.device_path = *v;
  // The pair's first member names the key that supplied the bytes, so a size error points at that
  // key.
  if (auto edid = Data(t, {{"edid", ReadFile}, {"edid_hex", ReadHexText}}, false)) {
    if (edid->second.size() > kMaxEdidBytes)
      l.Fail(t.Key(edid->first), std::to_string(edid->second.size()) + " bytes is too large for an EDID (at most " +
                                     std::to_string(kMaxEdidBytes) + ")");
    // Only a file has a source to report; hex text leaves edid_source empty.
    if (edid->first == "edid") o.edid_source = *t.String("edid");
    o.edid = std::move(edid->second);
  }
  if (auto v = t.Boolean("edid_null")) o.edid_null = *v;
  if (auto v = t.Uint("edid_size", 0xFFFFFFFF)) {
    // Needs edid and edid_null already read. Either is enough, so a size can also go with a NULL
    // Edid pointer.
    if (!o.edid && !o.edid_null) l.Fail(t.Key("edid_size"), "there is no EDID to give a size (give edid or edid_null)");
    if (*v > kMaxEdidBytes)
      l.Fail(t.Key("edid_size"), std::to_string(*v) + " is too large for an EDID (at most " +
                                     std::to_string(kMaxEdidBytes) + ")");
    o.edid_size = static_cast<uint32_t>(*v);
  }
  o.query_fails = ModeNumbers(t, "query_fails", o.modes.size());
  o.set_mode_fails = ModeNumbers(t, "set_mode_fails", o.modes.size());
  if (auto v = t.Boolean("console_out_device")) o.console_out_device = *v;
  t.Done();
  return o;
}

}  // namespace

void ReadDisplay(Tab t, Board& b) {
  DisplaySetup& d = b.display;
  // Outputs keep their table order, and are read before console_edid, whose check looks at the
  // first of them.
  for (auto& o : t.Tables("outputs")) d.outputs.push_back(ReadDisplayOutput(std::move(o)));
  if (auto v = t.Boolean("console")) d.console = *v;
  if (auto v = t.Boolean("uga")) d.uga = *v;
  if (auto v = t.Boolean("legacy_bios")) d.legacy_bios = *v;
  if (auto v = t.Boolean("console_mode_info")) d.console_mode_info = *v;
  // Left out, the optional stays empty, which differs from a given 0.
  if (auto v = t.Uint("mode_info_size", 0xFFFF)) d.mode_info_size = static_cast<uint32_t>(*v);
  if (auto v = t.Boolean("console_null_interface")) d.console_null_interface = *v;
  if (auto v = t.Uint("bda_449", 0xFF)) d.bda_449 = static_cast<uint8_t>(*v);
  if (auto v = t.Uint("bda_4a3", 0xFF)) d.bda_4a3 = static_cast<uint8_t>(*v);
  if (auto v = t.Boolean("console_edid")) {
    d.console_edid = *v;
    // The empty list is tested first so that outputs[0] exists when it is looked at. An edid_null
    // output passes, and a false console_edid needs no output.
    if (d.console_edid && (d.outputs.empty() || (!d.outputs[0].edid && !d.outputs[0].edid_null)))
      t.loader().Fail(t.Key("console_edid"), "the first output has no EDID (give outputs[0].edid)");
  }
  t.Done();
}

}  // namespace sim::board_reader
