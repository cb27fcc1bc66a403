// The steps a board may list ([[steps]]): the shape of each service, lookup,
// action and event, and the reader that checks a board's steps against them.
#include "sim/BoardFile.h"

#include <algorithm>
#include <map>

#include "sim/BoardReader.h"

namespace sim {

// Holds a board's [[steps]] to one static table of shapes and turns them into Step records. A
// shape says whether a step gives a status or a value to check, and which arguments it takes
// within which bounds. ReadSteps finds an entry's shape with FindStepShape, reads the arguments
// through ReadStepArg and appends the Step to Board::steps; a mismatch goes to Loader::Fail, which
// throws, so reading stops at the first error. NeedsDiagnostics walks the finished list against
// the same table, so the steps must be read before it is asked.
const std::vector<StepShape>& StepShapes() {
  using K = StepArgKind;
  using T = StepTarget;
  // A row gives the name, then is_event, has_status and has_value, then the arguments, the target
  // and the pairs that exclude each other. Rows are filled by position, so the three flags are
  // easily swapped: CmosRead8 has false, false, true, a call with a value and no status. The
  // bounds of SignalHookPoint fit together: a record has at least 8 bytes, and a payload may have
  // 8 fewer than the largest record.
  static const std::vector<StepShape> shapes = {
      // Services of the installed protocol, by slot name.
      {"GetRawFileFromFv", false, true, true, {{"file", K::Guid, true}}},
      {"ShowBootLogo", false, true, false, {{"logo_file", K::Guid, false}}},
      // The value is the text mode the console is left in.
      {"SetConsoleModeForDisplay", false, true, true, {}},
      // Reports nothing. `output` passes that display output's graphics
      // output; without it the console's is passed.
      {"SetGraphicsResolution",
       false,
       false,
       false,
       {{"width", K::U32, true}, {"height", K::U32, true}, {"output", K::U32, false}}},
      {"CmosRead8", false, false, true, {{"index", K::U8, true}}},
      {"IndexedIoRead8",
       false,
       false,
       true,
       {{"index_port", K::U8, true}, {"data_port", K::U8, true}, {"index", K::U8, true}}},
      {"CmosWrite8", false, false, false, {{"index", K::U8, true}, {"value", K::U8, true}}},
      {"IndexedIoWrite8",
       false,
       false,
       false,
       {{"index_port", K::U8, true}, {"data_port", K::U8, true}, {"index", K::U8, true}, {"value", K::U8, true}}},
      {"CmosRead16", false, false, true, {{"index", K::U8, true}}},
      {"CmosWrite16", false, false, false, {{"index", K::U8, true}, {"value", K::U16, true}}},
      {"GetBoardTable", false, true, true, {}},
      {"Slot12", false, true, false, {{"args", K::List, false, 0, kMaxRelayVarArgs}}},
      {"Slot13", false, true, false, {{"args", K::List, false, 0, kMaxRelayVarArgs}}},
      {"ReadTimeStamp", false, false, true, {}},
      {"Slot15", false, true, false, {{"args", K::List, false, 0, kMaxRelayVarArgs}}},
      {"Slot16", false, true, false, {{"args", K::List, false, 0, kMaxRelayVarArgs}}},
      {"RelayMode1", false, true, false, {{"args", K::List, true, 3, 3}}},
      {"RelayVarArgs", false, true, false, {{"args", K::List, true, 2, 2 + kMaxRelayVarArgs}}},
      {"RelayMode2", false, true, false, {{"args", K::List, true, 2, 2}}},
      {"Slot20", false, true, false, {{"args", K::List, false, 0, kMaxRelayVarArgs}}},
      // Lookups of the diagnostics image, by the driver's own function names.
      {"FlashMapGetBase", false, false, true, {}, T::Diagnostics},
      {"FlashMapCountVisibleEntries", false, true, true, {}, T::Diagnostics},
      {"FlashMapCountEntriesOfType", false, true, true, {{"type", K::AreaType, true}}, T::Diagnostics},
      {"FlashMapGetEntry", false, true, true, {{"type", K::AreaType, true}, {"instance", K::U8, true}}, T::Diagnostics},
      {"FlashMapGetArea", false, true, true, {{"type", K::AreaType, true}, {"instance", K::U8, true}}, T::Diagnostics},
      {"FlashMapGetAreaAddress",
       false,
       false,
       true,
       {{"type", K::AreaType, true}, {"instance", K::U8, true}},
       T::Diagnostics},
      {"FlashMapFindAreaById",
       false,
       true,
       true,
       {{"type", K::AreaType, true}, {"id", K::AreaId, true}, {"instance", K::U8, true}},
       T::Diagnostics},
      {"FlashMapGetAreaAddressById",
       false,
       false,
       true,
       {{"type", K::AreaType, true}, {"id", K::AreaId, true}, {"instance", K::U8, true}},
       T::Diagnostics},
      {"FlashMapGetAreaSizeById",
       false,
       false,
       true,
       {{"type", K::AreaType, true}, {"id", K::AreaId, true}, {"instance", K::U8, true}},
       T::Diagnostics},
      {"FindHookPoint", false, false, true, {{"point", K::HookPoint, true}}, T::Diagnostics},
      {"SignalHookPoint",
       false,
       true,
       true,
       {{"point", K::HookPoint, true},
        {"payload", K::Bytes, false, 0, kMaxStepRecordBytes - 8},
        {"record", K::Bytes, false, 8, kMaxStepRecordBytes},
        {"null_record", K::Bool, false}},
       T::Diagnostics,
       {{"payload", "record"}, {"payload", "null_record"}, {"record", "null_record"}}},
      {"PostCode", false, false, true, {{"value", K::U32, true}}, T::Diagnostics},
      {"PostCodeEnabled", false, false, true, {}, T::Diagnostics},
      {"RuntimeState", false, true, false, {}, T::Diagnostics},
      {"SpiFlashState", false, true, true, {}, T::Diagnostics},
      {"FlashPartState", false, true, true, {}, T::Diagnostics},
      {"TscFrequency", false, false, true, {}, T::Diagnostics},
      {"SmbusIoBase", false, false, true, {}, T::Diagnostics},
      // Actions of other modules.
      {"InstallRuntimePointerRegistry", false, true, false, {}, T::Module},
      {"InstallSmmVariable", false, true, false, {}, T::Module},
      // The default-certificate check (diagnostics images).
      {"HasDefaultCertificate", false, false, true, {}, T::Diagnostics},
      // the console-output device walk and PrintXY (diagnostics
      // images). PrintXY draws `text` literally (as the argument of "%s");
      // colours are 0xRRGGBB, the system's when left out.
      {"HasTextOnlyConsole", false, false, true, {}, T::Diagnostics},
      {"CopyStringToTextConsoles", false, false, false, {{"text", K::Text, true}}, T::Diagnostics},
      {"PrintXY",
       false,
       false,
       true,
       {{"x", K::U32, true},
        {"y", K::U32, true},
        {"text", K::Text, true},
        {"foreground", K::U32, false},
        {"background", K::U32, false}},
       T::Diagnostics},
      // the finished pictures (diagnostics images). The
      // picture is drawn on the console at its position, as the boot-logo
      // display would; `report` also hands it to EFI_BOOT_LOGO_PROTOCOL.
      {"ComposeLogoCatalogue", false, true, false, {{"draw", K::Bool, false}}, T::Diagnostics},
      {"GetBootLogoImage", false, true, false, {{"draw", K::Bool, false}, {"report", K::Bool, false}}, T::Diagnostics},
      // the setup configuration's ready signal, and the
      // native-resolution policy's state (diagnostics images)
      {"InstallSetupPolicyReady", false, true, false, {}, T::Module},
      {"NativeResolutionState", false, true, false, {}, T::Diagnostics},
      // The graphics-mode choices (diagnostics images): `output` names the
      // display output whose graphics output (or EDID) is passed, else the
      // console's; the value is the mode number (or the width).
      {"FindBestGraphicsMode",
       false,
       true,
       true,
       {{"width", K::U32, true}, {"height", K::U32, true}, {"output", K::U32, false}},
       T::Diagnostics},
      {"SelectGraphicsMode",
       false,
       true,
       true,
       {{"width", K::U32, true}, {"height", K::U32, true}, {"output", K::U32, false}},
       T::Diagnostics},
      {"GetEdidPreferredResolution", false, true, true, {{"output", K::U32, false}}, T::Diagnostics},
      // Boot events.
      {"exit_boot_services", true, true, false, {}, T::Event},
      {"virtual_address_change", true, true, false, {}, T::Event},
      {"ready_to_boot", true, false, false, {}, T::Event},
      {"group", true, false, false, {{"guid", K::Guid, true}}, T::Event},
  };
  return shapes;
}

// Names the pointer arguments that a step's `null` key may list. The map is keyed by step name
// alone, so its keys must be spelled as in StepShapes, and a step that is not in it has no such
// argument. std::less<> lets find take the string_view without building a string.
const std::vector<std::string>& StepNullablePointers(std::string_view name) {
  // Every service of the protocol takes This.
  static const std::map<std::string, std::vector<std::string>, std::less<>> pointers = {
      {"GetRawFileFromFv", {"this", "file", "buffer", "size"}},
      {"ShowBootLogo", {"this"}},
      {"SetConsoleModeForDisplay", {"this"}},
      {"SetGraphicsResolution", {"this", "graphics_output"}},
      {"CmosRead8", {"this"}},
      {"IndexedIoRead8", {"this"}},
      {"CmosWrite8", {"this"}},
      {"IndexedIoWrite8", {"this"}},
      {"CmosRead16", {"this"}},
      {"CmosWrite16", {"this"}},
      {"GetBoardTable", {"this", "table", "count"}},
      {"Slot12", {"this"}},
      {"Slot13", {"this"}},
      {"ReadTimeStamp", {"this"}},
      {"Slot15", {"this"}},
      {"Slot16", {"this"}},
      {"RelayMode1", {"this"}},
      {"RelayVarArgs", {"this"}},
      {"RelayMode2", {"this"}},
      {"Slot20", {"this"}},
      {"FindBestGraphicsMode", {"graphics_output", "mode_number", "mode_width", "mode_height"}},
      {"SelectGraphicsMode", {"graphics_output", "mode_width", "mode_height", "mode_number"}},
      {"GetEdidPreferredResolution", {"edid", "width", "height"}},
  };
  // Static because the function returns a reference; a local vector would be gone by the time the
  // caller reads it.
  static const std::vector<std::string> none;
  auto it = pointers.find(name);
  return it == pointers.end() ? none : it->second;
}

// Answers true at the first step whose shape is aimed at T::Diagnostics, such as PostCode, and
// false for an empty list.
bool NeedsDiagnostics(const Board& board) {
  for (const auto& step : board.steps) {
    const StepShape* shape = FindStepShape(step.is_event, step.name);
    // The lookup gives null for a name without a shape; such a step is passed over here, since
    // ReadSteps is where unknown names are refused.
    if (shape && shape->target == StepTarget::Diagnostics) return true;
  }
  return false;
}

// Compares the kind as well as the name, so a call and an event could share a name without being
// mixed up. The pointer leads into the static table, so callers may keep it but do not own it;
// null means no such step.
const StepShape* FindStepShape(bool is_event, std::string_view name) {
  for (const auto& s : StepShapes())
    if (s.is_event == is_event && name == s.name) return &s;
  return nullptr;
}

namespace board_reader {

namespace {

// Turns one TOML value into a StepValue as the argument's kind asks. The loader calls raise the
// error themselves, under `key`, so a value that comes back has passed its checks. The integer
// kinds fill `integer` and leave `kind` at its default; the others set `kind` next to the field
// they fill.
StepValue ReadStepArg(const Loader& l, const toml::node& n, const std::string& key, const StepArg& a) {
  StepValue v;
  switch (a.kind) {
    // The last argument is the largest value accepted: 255 here, 65535 for U16 and the full 64
    // bits for U64, so a number too wide for its argument is refused while the board is read.
    case StepArgKind::U8: v.integer = l.Uint(n, key, 0xFF); break;
    case StepArgKind::U16: v.integer = l.Uint(n, key, 0xFFFF); break;
    case StepArgKind::U32: v.integer = l.Uint(n, key, 0xFFFFFFFF); break;
    case StepArgKind::U64: v.integer = l.Uint(n, key, ~0ULL); break;
    case StepArgKind::Guid: {
      v.kind = StepValue::Kind::String;
      v.string = FormatGuid(l.Guid(n, key));
      break;
    }
    case StepArgKind::Bool: {
      v.kind = StepValue::Kind::Bool;
      v.boolean = l.Boolean(n, key);
      break;
    }
    case StepArgKind::Bytes: {
      v.kind = StepValue::Kind::Bytes;
      v.bytes = l.ByteData(n, key, a.min_items, a.max_items);
      break;
    }
    case StepArgKind::AreaType: {
      v.kind = StepValue::Kind::String;
      v.string = FormatGuid(l.AreaType(n, key));
      break;
    }
    case StepArgKind::AreaId: {
      v.kind = StepValue::Kind::Bytes;
      auto id = l.AreaId(n, key);
      v.bytes.assign(id.begin(), id.end());
      break;
    }
    case StepArgKind::Text: {
      v.kind = StepValue::Kind::String;
      v.string = l.String(n, key);
      // size() counts UTF-8 bytes, not characters: 500 two-byte letters make 1000 and pass, 501
      // make 1002 and fail.
      if (v.string.size() > 1000) l.Fail(key, "longer than 1000 bytes");
      break;
    }
    case StepArgKind::HookPoint: {
      v.kind = StepValue::Kind::String;
      // The `true` lets the board write null, which comes back as an empty optional and is stored
      // as the text "null", apart from a formatted GUID.
      auto g = l.HookPoint(n, key, true);
      v.string = g ? FormatGuid(*g) : "null";
      break;
    }
    case StepArgKind::List: {
      auto* arr = n.as_array();
      if (!arr) l.Fail(key, std::string("expected an array of integers, got ") + NodeTypeName(n));
      // Both bounds are inclusive. RelayMode1 has 3 and 3, so two values give "takes 3 values, got
      // 2"; with a lower bound of 0, as for Slot12, an empty array passes.
      if (arr->size() < a.min_items || arr->size() > a.max_items) {
        std::string want = a.min_items == a.max_items ? std::to_string(a.min_items)
                                                      : std::to_string(a.min_items) + " to " + std::to_string(a.max_items);
        l.Fail(key, "takes " + want + " values, got " + std::to_string(arr->size()));
      }
      v.kind = StepValue::Kind::List;
      for (size_t i = 0; i < arr->size(); ++i) {
        StepValue item;
        item.integer = l.Uint(*arr->get(i), Index(key, i), ~0ULL);
        v.list.push_back(item);
      }
      break;
    }
  }
  return v;
}

}  // namespace

// Tab remembers the keys it was asked for, so a key that a step may hold has to be read through it
// before Done. The shape is looked up early because the checks on expect, expect_value and the
// arguments depend on it. Steps land in b.steps in the board's order.
void ReadSteps(std::vector<Tab> entries, Board& b) {
  std::vector<std::string> calls, events;
  // Two lists, so that the hint for a misspelled event offers events and not services.
  for (const auto& s : StepShapes()) (s.is_event ? events : calls).push_back(s.name);
  for (auto& t : entries) {
    const Loader& l = t.loader();
    Step step;
    auto call = t.String("call");
    auto event = t.String("event");
    if (call && event) l.Fail(t.Key("event"), "a step is either a call or an event (call is given too)");
    if (!call && !event) l.Fail(t.path(), "give call = \"SERVICE\" or event = \"EVENT\"");
    step.is_event = event.has_value();
    step.name = call ? *call : *event;
    const char* kind_key = call ? "call" : "event";
    const StepShape* shape = FindStepShape(step.is_event, step.name);
    if (!shape)
      l.Fail(t.Key(kind_key), "unknown " + std::string(call ? "service" : "event") + " " + Quoted(step.name) +
                                  Suggest(step.name, call ? calls : events));
    if (auto v = t.String("label")) {
      if (v->empty()) l.Fail(t.Key("label"), "must not be empty");
      step.label = *v;
    }
    if (auto* n = t.Get("expect")) {
      if (!shape->has_status) l.Fail(t.Key("expect"), step.name + " returns no status");
      step.expect = StatusValue(l, *n, t.Key("expect"));
    }
    if (auto v = t.Uint("expect_value", ~0ULL)) {
      if (!shape->has_value) l.Fail(t.Key("expect_value"), step.name + " has no value to check");
      step.expect_value = *v;
    }
    // Accepted for calls and events alike, though no shape lists it. The limit is 2^40 =
    // 1099511627776. It is stored among the arguments before the shape's own are read, so a shape
    // argument named advance_us would overwrite it.
    if (auto v = t.Uint("advance_us", 1ULL << 40)) {
      StepValue sv;
      sv.integer = *v;
      step.args["advance_us"] = sv;
    }
    for (const auto& a : shape->args) {
      auto* n = t.Get(a.name);
      if (!n) {
        // Missing throws, so the `continue` is reached for optional arguments alone. An argument
        // left out gets no entry in step.args, which is what the exclusive check below relies on.
        if (a.required) t.Missing(a.name);
        continue;
      }
      step.args[a.name] = ReadStepArg(l, *n, t.Key(a.name), a);
    }
    // Pointer arguments passed as NULL, by name.
    if (auto* n = t.Get("null")) {
      const std::vector<std::string>& nullable = StepNullablePointers(step.name);
      if (nullable.empty()) l.Fail(t.Key("null"), step.name + " takes no pointer argument a step can make NULL");
      auto* a = n->as_array();
      if (a == nullptr) l.Fail(t.Key("null"), std::string("expected an array of argument names, got ") + NodeTypeName(*n));
      StepValue list;
      list.kind = StepValue::Kind::List;
      // An empty array passes and stores an empty list. Names are checked against this step's own
      // pointers: `table` is accepted for GetBoardTable and refused for CmosRead8.
      for (size_t i = 0; i < a->size(); ++i) {
        const std::string& name = l.String(*a->get(i), Index(t.Key("null"), i));
        if (std::find(nullable.begin(), nullable.end(), name) == nullable.end())
          l.Fail(Index(t.Key("null"), i), Quoted(name) + " is not a pointer argument of " + step.name +
                                              Suggest(name, nullable));
        StepValue v;
        v.kind = StepValue::Kind::String;
        v.string = name;
        list.list.push_back(v);
      }
      step.args["null"] = list;
    }
    // Tests whether the keys were given, not what they hold: null_record = false beside payload is
    // an error too. The second key of the pair is the one the message is filed under.
    for (const auto& [first, second] : shape->exclusive)
      if (step.args.count(first) && step.args.count(second))
        l.Fail(t.Key(second), std::string("give only one of ") + first + " and " + second + " (" + t.Key(first) +
                                  " is given too)");
    // Has to follow the last Get or String call: a key not asked for by now is reported as
    // unknown, which catches an argument that belongs to another step, such as `width` on
    // CmosRead8.
    t.Done();
    b.steps.push_back(std::move(step));
  }
}

}  // namespace board_reader
}  // namespace sim
