// The other modules of a board: [flash_map], [runtime_pointer_registry], [hook_registry],
// [[hook]], [hash], [smm_variable], [setup_policy_ready] and [console_mode_listener].
#include <cstring>

#include "platform/FlashMap.h"
#include "platform/HookRegistry.h"
#include "sim/BoardReader.h"
#include "sim/modules/FlashMap.h"
#include "sim/modules/LogoProviders.h"

namespace sim::board_reader {

namespace {

// `present = "at_load" | "later" | "absent"` of a module that may be there
// before the driver loads, be installed by a step, or be missing; at load
// when the key is not given.
template <typename Presence>
Presence ReadPresence(Tab& t) {
  const auto* n = t.Get("present");
  if (n == nullptr) return Presence::AtLoad;
  return static_cast<Presence>(t.loader().Choice(*n, t.Key("present"),
                                                 {{"at_load", static_cast<uint64_t>(Presence::AtLoad)},
                                                  {"later", static_cast<uint64_t>(Presence::Later)},
                                                  {"absent", static_cast<uint64_t>(Presence::Absent)}},
                                                 false));
}

}  // namespace

// Takes the header fields first, then the areas in board order, and checks the finished map last.
// A header key that is not given leaves the default of FlashMapSpec in place, and the table being
// there is enough to set present.
void ReadFlashMap(Tab t, Board& b) {
  const Loader& l = t.loader();
  FlashMapSpec& m = b.flash_map;
  m.present = true;
  if (auto v = t.String("signature")) {
    // The copy below takes exactly 4 bytes whatever the string holds, so the length has to be
    // settled before it. A shorter string would be read past its end.
    if (v->size() != 4)
      l.Fail(t.Key("signature"), "a signature is 4 characters, got " + std::to_string(v->size()) + " bytes");
    std::memcpy(m.signature.data(), v->data(), 4);
  }
  if (auto v = t.Uint("entry_size", 0xFFFFFFFF)) m.entry_size = static_cast<uint32_t>(*v);
  if (auto v = t.Uint("entries_offset", 0xFFFFFFFF)) m.entries_offset = static_cast<uint32_t>(*v);
  if (auto v = t.Uint("entries_end", 0xFFFFFFFF)) m.entries_end = static_cast<uint32_t>(*v);
  if (auto v = t.Uint("flash_base", ~0ULL)) m.flash_base = *v;
  if (auto v = t.Boolean("bad_checksum")) m.bad_checksum = *v;
  for (auto& a : t.Tables("area")) {
    // The index handed over is the place this area will have once it is pushed at the end of the
    // loop body, so nothing may be added to m.areas in between.
    FlashAreaSpec area;
    // a `logo` descriptor makes the type "logo" and the id
    const bool has_file = ReadLogoAreaKeys(a, area, b, m.areas.size());
    auto* type = a.Get("type");
    // Only a logo area may leave the type out. A type given beside a logo replaces the one the
    // descriptor set, because it is stored after ReadLogoAreaKeys has run; an id beside a logo is
    // refused instead.
    if (!type && !a.Has("logo")) a.Missing("type");
    if (type) area.type = l.AreaType(*type, a.Key("type"));
    if (auto* id = a.Get("id")) {
      if (a.Has("logo")) l.Fail(a.Key("id"), "give either id or logo (the logo descriptor is the area's id)");
      area.id = l.AreaId(*id, a.Key("id"));
    }
    area.offset = a.RequiredUint("offset", ~0ULL);
    // An explicit size wins, even when it is larger than the file. Without one, an area with a
    // file takes the file's length further down, and an area without a file cannot be sized at
    // all.
    if (auto v = a.Uint("size", ~0ULL)) area.size = *v;
    else if (!has_file) a.Missing("size");
    if (has_file) {
      // ReadLogoAreaKeys has just appended this area's file, so it is the last one in the list.
      // The reference holds only while no other file is added.
      const Bytes& file = b.flash_area_files.back().bytes;
      if (!a.Has("size")) area.size = file.size();
      if (file.size() > area.size)
        l.Fail(a.Key("file"), std::to_string(file.size()) + " bytes do not fit the area (size " + Hex(area.size) + ")");
      // Written as a subtraction because offset + size could wrap in 64 bits, and the first test
      // keeps the subtraction from going below zero. With the 64 MiB limit, an area at offset
      // 0x3000000 has 0x1000000 bytes left: that size passes and one byte more fails. Areas
      // without a file are not bounded here, as they add nothing to the flash window.
      if (area.offset > kMaxFlashWindowBytes || area.size > kMaxFlashWindowBytes - area.offset)
        l.Fail(a.Key("offset"), "an area with a file must end within the first " +
                                    std::to_string(kMaxFlashWindowBytes >> 20) + " MiB of the flash");
    }
    if (auto* n = a.Get("attributes"))
      area.attributes = static_cast<uint32_t>(l.Flags(*n, a.Key("attributes"), {{"hidden", FlashMapEntryHidden}}, 0xFFFFFFFF));
    a.Done();
    m.areas.push_back(area);
  }
  t.Done();
  // The header holds entries_end in 32 bits, and the simulator keeps the map in memory.
  uint64_t end = FlashMapEntriesEnd(m);
  // Both size checks take the whole map, so they wait until the last area has been read.
  if (end > 0xFFFFFFFF)
    l.Fail(t.Key("entry_size"), "the entries end at " + Hex(end) + ", beyond what the header's 32-bit EntriesEnd holds");
  // A walk may reach past the entries given (the bytes there read as 0);
  // the header and the entries themselves are built byte for byte.
  if (uint64_t bytes = FlashMapSuppliedBytes(m); bytes > kMaxFlashMapBytes)
    l.Fail(t.Key("entry_size"), "the areas' entries would take " + std::to_string(bytes) + " bytes (at most " +
                                    std::to_string(kMaxFlashMapBytes) + ")");
}

// A table without a present key means the registry is there at load.
void ReadPointerRegistry(Tab t, Board& b) {
  b.pointer_registry = ReadPresence<RegistryPresence>(t);
  t.Done();
}

void ReadHookRegistry(Tab t, Board& b) {
  b.hook_registry_preinstalled = t.Boolean("preinstalled").value_or(false);
  t.Done();
}

// Reads each table into its own HookSpec and appends it, so b.hooks keeps the board order. The
// action is settled before when_value, which depends on it.
void ReadHooks(std::vector<Tab> entries, Board& b) {
  for (auto& t : entries) {
    const Loader& l = t.loader();
    HookSpec h;
    auto* point = t.Get("point");
    if (!point) t.Missing("point");
    h.point = *l.HookPoint(*point, t.Key("point"), false);
    if (auto* n = t.Get("level")) {
      // The level may be given as a list index or as a level value, and the index is what gets
      // stored. For example, 2 matches as an index, while 9 matches the table entry holding 9 and
      // is stored as that entry's index. The two sets, 0..4 and 6..16, do not overlap, so the loop
      // need not stop at the first match.
      uint64_t v = l.Uint(*n, t.Key("level"), 0xFF);
      bool found = false;
      for (size_t i = 0; i < HookLevelCount; ++i)
        if (v == i || v == HookLevelTable[i]) h.level = static_cast<unsigned>(i), found = true;
      if (!found)
        l.Fail(t.Key("level"), std::to_string(v) + " is neither a list index 0..4 nor a level value 16, 9, 8, 7 or 6");
    }
    // Read ahead of the action because it can decide it: an answer with no action key makes the
    // hook an answering one. With the key given, "answer" requires a value and "record" refuses
    // it.
    std::optional<uint64_t> answer = t.Uint("answer", 0xFFFFFFFF);
    if (auto* n = t.Get("action")) {
      h.action = static_cast<HookAction>(l.Choice(*n, t.Key("action"),
                                                  {{"record", static_cast<uint64_t>(HookAction::Record)},
                                                   {"answer", static_cast<uint64_t>(HookAction::Answer)}},
                                                  false));
      if (h.action == HookAction::Answer && !answer) t.Missing("answer");
      if (h.action == HookAction::Record && answer)
        l.Fail(t.Key("answer"), "a hook with action = \"record\" gives no answer");
    } else if (answer) {
      h.action = HookAction::Answer;
    }
    if (answer) h.answer = static_cast<uint32_t>(*answer);
    if (auto v = t.Uint("when_value", 0xFFFFFFFF)) {
      if (h.action != HookAction::Answer) l.Fail(t.Key("when_value"), "only a hook that answers has a when_value");
      h.when_value = static_cast<uint32_t>(*v);
    }
    if (auto v = t.String("label")) {
      if (v->empty()) l.Fail(t.Key("label"), "must not be empty");
      h.label = *v;
    }
    // A hook that signals its point from inside a dispatch recurses once per
    // call, so the count is bounded.
    if (auto v = t.Uint("resignal", 16)) h.resignal = static_cast<unsigned>(*v);
    // Only a list index is taken here, unlike level above: 3 is accepted, but 9 is refused
    // although it is a valid level value.
    if (auto v = t.Uint("attach_level", 0xFF)) {
      if (*v >= HookLevelCount) l.Fail(t.Key("attach_level"), std::to_string(*v) + " is not a list index 0..4");
      h.attach_level = static_cast<unsigned>(*v);
    }
    t.Done();
    b.hooks.push_back(h);
  }
}

// The table alone turns the module on; present = false is needed to have the table and still leave
// the module out.
void ReadHash(Tab t, Board& b) {
  b.hash.present = t.Boolean("present").value_or(true);
  b.hash.fail = FailureStatus(t, "fail");
  t.Done();
}

void ReadSmmVariable(Tab t, Board& b) {
  b.smm_variable.presence = ReadPresence<Board::SmmVariablePresence>(t);
  b.smm_variable.fail = FailureStatus(t, "fail");
  t.Done();
}

void ReadSetupPolicyReady(Tab t, Board& b) {
  b.setup_policy_ready = ReadPresence<Board::SetupPolicyReadyPresence>(t);
  t.Done();
}

// As with the hash table, a table without the present key counts as true.
void ReadConsoleModeListener(Tab t, Board& b) {
  b.console_mode_listener = t.Boolean("present").value_or(true);
  t.Done();
}

}  // namespace sim::board_reader
