// One run of a board and its report. Everything in report.json is the same
// from run to run: pointers are shown as pool blocks or image offsets, never
// as host addresses.
#include "tools/boardsim/Report.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/FlashMap.h"
#include "platform/Logo.h"
#include "sim/BoardFile.h"
#include "sim/Boot.h"
#include "sim/Chipset.h"
#include "sim/display/Png.h"
#include "sim/console/Consoles.h"
#include "sim/modules/LogoModules.h"
#include "sim/modules/Hooks.h"
#include "sim/modules/PointerRegistry.h"
#include "core/Diagnostics.h"
#include "core/PlatformServices.h"
#include "sim/modules/ConsoleModeModules.h"
#include "tools/boardsim/FlashReport.h"
#include "tools/boardsim/LogoReport.h"
#include "tools/boardsim/Names.h"

namespace boardsim {

namespace {

// Upper limit for the "first_bytes" that ConfigTablesJson shows of a table; less is shown when the
// pool block ends sooner.
constexpr size_t kTableBytes = 32;

// Takes the handle database as a parameter because RunBoard calls it twice, once for the ordinary
// handles and once for those of SMM.
Json ProtocolsJson(sim::Boot& boot, sim::HandleDb& db) {
  Json handles = Json::array();
  for (const auto* h : db.Handles()) {
    Json protocols = Json::array();
    for (const auto& p : h->protocols)
      protocols.push_back({{"guid", sim::FormatGuid(p.guid)},
                           {"name", GuidName(p.guid)},
                           {"interface", DescribePointer(boot, p.interface)}});
    handles.push_back({{"handle", h->id}, {"protocols", protocols}});
  }
  return handles;
}

// The services protocol as the driver installed it: its revision, every
// slot (where it points, or NULL) and the private record it sits in.
Json ServicesJson(sim::Boot& boot, std::string* summary) {
  sim::HandleDb& db = boot.firmware().handles();
  const sim::HandleObject* owner = nullptr;
  PLATFORM_SERVICES_PROTOCOL* ps = nullptr;
  // The first interface found is kept together with the handle it sits on; the comma expression
  // puts both assignments under the one condition. The owner is needed further down to check the
  // handle stored in the private record.
  for (const auto* h : db.Handles())
    for (const auto& p : h->protocols)
      if (ps == nullptr && GuidsEqual(&p.guid, &gPlatformServicesProtocolGuid))
        ps = static_cast<PLATFORM_SERVICES_PROTOCOL*>(p.interface), owner = h;
  if (ps == nullptr) {
    *summary = "services: not installed";
    return Json{{"installed", false}};
  }
  Json j{{"installed", true}, {"interface", DescribePointer(boot, ps)}, {"handle", owner->id}};
  j["revision"] = Hex(ps->Revision, 8);
  j["reserved"] = Hex(ps->Reserved, 8);
  static const char* const kSlotNames[] = {
      "GetRawFileFromFv", "ShowBootLogo", "SetConsoleModeForDisplay", "SetGraphicsResolution", "CmosRead8",
      "IndexedIoRead8",   "CmosWrite8",   "IndexedIoWrite8",          "CmosRead16",            "CmosWrite16",
      "Slot10",           "GetBoardTable", "NoOp12",                  "NoOp13",                "ReadTimeStamp",
      "NoOp15",           "NoOp16",       "RelayMode1",               "RelayVarArgs",          "RelayMode2",
      "NoOp20",           "Trailing[0]",  "Trailing[1]",              "Trailing[2]",           "Trailing[3]"};
  // Each slot is one 8-byte pointer, and the slots run from GetRawFileFromFv to the end of the
  // structure. The assertion below stops the build when a slot is added or removed without its
  // name.
  constexpr size_t kSlots = (sizeof(PLATFORM_SERVICES_PROTOCOL) - offsetof(PLATFORM_SERVICES_PROTOCOL, GetRawFileFromFv)) / 8;
  static_assert(sizeof kSlotNames / sizeof kSlotNames[0] == kSlots);
  Json slots = Json::array(), null_slots = Json::array();
  std::string nulls;
  for (size_t i = 0; i < kSlots; ++i) {
    // Slots have different function types, so each is copied bytewise into a plain pointer and not
    // read through a type that is not its own.
    const void* target;
    std::memcpy(&target, reinterpret_cast<const uint8_t*>(ps) + offsetof(PLATFORM_SERVICES_PROTOCOL, GetRawFileFromFv) + 8 * i,
                sizeof target);
    slots.push_back({{"slot", i}, {"name", kSlotNames[i]}, {"points_to", DescribePointer(boot, target)}});
    if (target == nullptr) {
      // Empty slots are gathered twice, as numbers for the report and as text for the summary:
      // with slots 10 and 20 empty the text reads "10, 20".
      null_slots.push_back(i);
      nulls += (nulls.empty() ? "" : ", ") + std::to_string(i);
    }
  }
  j["slots"] = slots;
  j["null_slots"] = null_slots;
  *summary = "services: revision " + Hex(ps->Revision, 8) + ", NULL slots " + (nulls.empty() ? "none" : nulls);
  // The record the interface sits in, when it is pool the driver took.
  const auto* record = reinterpret_cast<const uint8_t*>(ps) - offsetof(PLATFORM_SERVICES_PRIVATE, Protocol);
  // The step back from the interface is only arithmetic until this test passes: the whole record
  // must lie in one live pool block before a byte of it is read. An interface in static memory of
  // the image therefore reports a null private record.
  if (ReadableBytes(boot, record) >= sizeof(PLATFORM_SERVICES_PRIVATE)) {
    PLATFORM_SERVICES_PRIVATE priv;
    std::memcpy(&priv, record, sizeof priv);
    const bool signature_ok = priv.Signature == PlatformServicesSignature;
    // The handle stored in the record is compared with the address of the handle object on which
    // the interface was found. The summary says "good" only if this and the signature both match.
    const bool handle_ok = priv.Handle == static_cast<const void*>(owner);
    j["private"] = {{"record", DescribePointer(boot, record)},
                    {"signature", Hex(priv.Signature, 8)},
                    {"signature_ok", signature_ok},
                    {"handle_matches", handle_ok},
                    {"reserved", DescribePointer(boot, priv.Reserved)}};
    *summary += std::string(", private record ") + (signature_ok && handle_ok ? "good" : "damaged") + " (" +
                DescribePointer(boot, record) + ")";
  } else {
    j["private"] = nullptr;
    *summary += ", no private record in pool before it";
  }
  return j;
}

// the setup configuration's ready signal, the listener for
// console-mode notifications, and the native resolution (diagnostics images)
Json ConsoleModeJson(sim::Boot& boot, const sim::Board& board) {
  Json j = Json::object();
  // May be null, which is why each use below tests it first; the section then still has its fixed
  // keys, with "installed" and "present" false and no handles.
  sim::ConsoleModeModules* m = sim::ConsoleModeModulesOf(boot.firmware());
  using P = sim::Board::SetupPolicyReadyPresence;
  const char* presence = board.setup_policy_ready == P::AtLoad  ? "at_load"
                         : board.setup_policy_ready == P::Later ? "later"
                                                                : "absent";
  Json ready{{"present", presence}, {"installed", m != nullptr && m->setup_policy_ready().installed()}};
  if (m != nullptr && m->setup_policy_ready().installed())
    ready["installed_during"] = m->setup_policy_ready().installed_during();
  j["setup_policy_ready"] = ready;
  Json listener{{"present", m != nullptr && m->listener().present()}};
  if (m != nullptr && m->listener().present()) {
    listener["fired"] = m->listener().fired();
    listener["fired_during"] = m->listener().fired_during();
    listener["text_mode_at_notify"] = m->listener().text_modes();
    listener["installations_seen"] = m->listener().installations_seen();
  }
  listener["handles"] = m != nullptr ? m->listener().HandlesNow() : 0;
  j["listener"] = listener;
  j["native_resolution"] = nullptr;
  auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
  // Zeroed before the call. "native_resolution" stays null unless the protocol is there, has this
  // service and answers EFI_SUCCESS, so zeros in the report are values the driver gave and not a
  // missing answer.
  PLATFORM_NATIVE_RESOLUTION_STATE state{};
  if (diag != nullptr && diag->GetNativeResolutionState != nullptr &&
      diag->GetNativeResolutionState(&state) == EFI_SUCCESS) {
    j["native_resolution"] = {{"native_width", state.NativeWidth},
                              {"native_height", state.NativeHeight},
                              {"default_console_width", state.DefaultConsoleWidth},
                              {"default_console_height", state.DefaultConsoleHeight},
                              {"policy_done", state.PolicyDone != 0},
                              {"panel_rotation_support", state.PanelRotationSupport != 0}};
  }
  return j;
}

// Lists each section with its type and size only, which keeps file contents out of the report.
Json VolumesJson(sim::Firmware& fw) {
  Json volumes = Json::array();
  for (const auto* v : fw.volumes()) {
    Json files = Json::array();
    for (const auto& f : v->volume.files) {
      Json sections = Json::array();
      for (const auto& s : f.sections) sections.push_back({{"type", Hex(s.type, 2)}, {"size", s.data.size()}});
      files.push_back({{"guid", sim::FormatGuid(f.name)}, {"type", Hex(f.type, 2)}, {"sections", sections}});
    }
    volumes.push_back({{"name", v->volume.name}, {"files", files}, {"read_section_calls", v->read_section_calls}});
  }
  return volumes;
}

Json PcdValuesJson(sim::Boot& boot) {
  sim::Firmware& fw = boot.firmware();
  Json values = Json::array();
  for (const auto& v : fw.pcd().values()) {
    Json j{{"space", sim::FormatGuid(v->entry.space)},
           {"space_name", GuidName(v->entry.space)},
           {"token", Hex(v->entry.token)},
           {"type", PcdTypeName(v->entry.type)},
           {"size", v->size}};
    // Buffers are shown as bytes, cut at the smaller of the recorded size and the storage, so that
    // a size larger than the storage cannot cause a read past its end. Numbers go through
    // DescribeNumber because a token can hold an address.
    if (v->entry.type == sim::PcdType::Ptr)
      j["bytes"] = HexBytes(v->storage.data(), std::min(v->size, v->storage.size()));
    else
      j["value"] = DescribeNumber(boot, fw.pcd().Number(*v));
    j["sets"] = v->sets;
    values.push_back(j);
  }
  return values;
}

// Every read of a token the board does not define: the service, the token,
// the step and what the driver got back.
Json PcdUndefinedReadsJson(sim::Boot& boot) {
  Json reads = Json::array();
  for (const auto& r : boot.firmware().pcd().undefined_reads()) {
    Json j{{"service", r.service},
           {"space", r.space_null ? Json(nullptr) : Json(sim::FormatGuid(r.space))},
           {"token", Hex(r.token)},
           {"during", r.during}};
    // A null token space has no name to look up, so the key is left out and "space" is null.
    if (!r.space_null) j["space_name"] = GuidName(r.space);
    if (r.service == "Pcd.GetPtr" && r.answer != 0)
      j["answer"] = "a pointer to " + std::to_string(sim::PcdDatabase::kJunkByte) + " bytes of " +
                    Hex(sim::PcdDatabase::kJunkByte, 2);
    else j["answer"] = Hex(r.answer);
    reads.push_back(j);
  }
  return reads;
}

// GUIDs of the configuration tables at two moments, just before the driver starts and just after
// its entry point returns. RunBoard fills the sets and ConfigTablesJson compares them to tell who
// installed a table.
struct TableOrigin {
  std::set<std::string> before_entry;
  std::set<std::string> after_entry;
};

Json ConfigTablesJson(sim::Boot& boot, const TableOrigin& origin, const std::vector<StepRecord>& steps) {
  Json tables = Json::array();
  for (const auto& t : boot.firmware().ConfigTables()) {
    std::string g = sim::FormatGuid(t.VendorGuid);
    Json j{{"guid", g}, {"name", GuidName(t.VendorGuid)}, {"table", DescribePointer(boot, t.VendorTable)}};
    std::string when = "entry";
    // The earlier set is tested first, because a table the firmware had is normally in both. A
    // GUID in both gives "firmware", one only in the later set gives "entry", and one in neither
    // came with a step. Only GUIDs are compared, so a firmware table that the driver replaced
    // still reads "firmware".
    if (origin.before_entry.count(g)) {
      when = "firmware";
    } else if (!origin.after_entry.count(g)) {
      // Stays as the answer when no step recorded the installation. Otherwise the search runs
      // through all steps without stopping, so the last step that installed this GUID is the one
      // named.
      when = "a step";
      for (const auto& s : steps)
        if (s.seen.contains("config_tables_installed"))
          for (const auto& installed : s.seen.at("config_tables_installed"))
            if (installed.at("guid") == g) when = "step " + std::to_string(s.index);
    }
    j["installed_by"] = when;
    // Zero for a table outside the pool, which then gets no "first_bytes" at all.
    size_t readable = ReadableBytes(boot, t.VendorTable);
    if (readable > 0)
      j["first_bytes"] = HexBytes(static_cast<const uint8_t*>(t.VendorTable), std::min(readable, kTableBytes));
    tables.push_back(j);
  }
  return tables;
}

Json EventsJson(sim::Boot& boot) {
  Json events = Json::array();
  for (const auto* e : boot.firmware().events().Open()) {
    Json j{{"event", e->id},
           {"type", Hex(e->type, 8)},
           {"tpl", e->tpl},
           {"notify", DescribePointer(boot, reinterpret_cast<const void*>(e->notify))}};
    // The group keys appear only for events that belong to a group.
    if (e->has_group) {
      j["group"] = sim::FormatGuid(e->group);
      j["group_name"] = GuidName(e->group);
    }
    j["created_during"] = e->creator;
    j["signaled"] = e->signaled;
    j["notifications"] = e->notify_count;
    events.push_back(j);
  }
  return events;
}

// Reads a little-endian number of `width` bytes, at most 8: the bytes 00 10 00 00 give 0x1000.
// Bytes past the end of the buffer count as zero, so a map that was cut short gives small numbers
// and no read outside it.
uint64_t Le(const sim::Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

std::string AreaTypeText(const EFI_GUID& g) {
  for (const auto& a : sim::AreaTypeNames())
    if (GuidsEqual(&a.guid, &g)) return a.name;
  return "";
}

// The map as built, read back from its bytes: what the driver finds there.
Json FlashMapJson(sim::Boot& boot, const sim::Board& board) {
  const sim::Bytes& m = boot.firmware().flash_map();
  // Answered before any byte of the map is touched, since the header fields below make sense only
  // for a board that has one.
  if (!board.flash_map.present) return Json{{"present", false}};
  uint8_t sum = 0;
  // Adds up the header bytes modulo 256. The "checksum" key below shows this sum and not the value
  // stored in the header's checksum field.
  for (size_t i = 0; i < FlashDeviceMapHeaderSize && i < m.size(); ++i) sum = static_cast<uint8_t>(sum + m[i]);
  Json header{{"signature", std::string(m.begin(), m.begin() + 4)},
              {"entries_end", Le(m, offsetof(FLASH_DEVICE_MAP, EntriesEnd), 4)},
              {"entries_offset", Le(m, offsetof(FLASH_DEVICE_MAP, EntriesOffset), 4)},
              {"entry_size", Le(m, offsetof(FLASH_DEVICE_MAP, EntrySize), 4)},
              {"flash_base", Hex(Le(m, offsetof(FLASH_DEVICE_MAP, FlashBase), 8))},
              {"checksum", Hex(sum, 2)}};
  Json areas = Json::array();
  // Unlike the header, the areas come from the board's description and are not decoded from the
  // bytes. The address is flash base plus offset: base 0xFF000000 and offset 0x20000 give
  // 0xFF020000.
  for (const auto& a : board.flash_map.areas) {
    EFI_GUID id;
    // The same 16 bytes are shown in both forms, as plain hex and as a GUID, hence the copy into a
    // GUID variable.
    std::memcpy(&id, a.id.data(), sizeof id);
    areas.push_back({{"type", sim::FormatGuid(a.type)},
                     {"type_name", AreaTypeText(a.type)},
                     {"id", HexBytes(a.id.data(), a.id.size())},
                     {"id_guid", sim::FormatGuid(id)},
                     {"offset", Hex(a.offset)},
                     {"size", Hex(a.size)},
                     {"address", Hex(board.flash_map.flash_base + a.offset)},
                     {"attributes", Hex(a.attributes)},
                     {"hidden", (a.attributes & FlashMapEntryHidden) != 0}});
  }
  return {{"present", true},
          {"address", DescribePointer(boot, reinterpret_cast<const void*>(boot.firmware().flash_map_address()))},
          {"bytes", boot.firmware().flash_map_extent()},
          {"supplied_bytes", m.size()},
          {"header", header},
          {"areas", areas}};
}

// A registered variable's value now, if its memory can be read safely.
Json VariableNow(sim::Boot& boot, uint64_t address) {
  const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
  // ReadableBytes covers only the pool, so variables inside the driver image need a test of their
  // own. All 8 bytes have to fit: with an image of 0x1000 bytes the last offset accepted is 0xFF8.
  bool in_image = boot.image_size() != 0 && address >= boot.image_base() &&
                  address - boot.image_base() + 8 <= boot.image_size();
  if (!in_image && ReadableBytes(boot, p) < 8) return "not readable";
  uint64_t v;
  // Copied bytewise, because nothing here ensures that a registered address is aligned to 8.
  std::memcpy(&v, p, sizeof v);
  return DescribeNumber(boot, v);
}

const char* PresenceName(sim::RegistryPresence p) {
  switch (p) {
    case sim::RegistryPresence::AtLoad: return "at_load";
    case sim::RegistryPresence::Later: return "later";
    case sim::RegistryPresence::Absent: return "absent";
  }
  return "?";
}

Json PointerRegistryJson(sim::Boot& boot, const sim::Board& board) {
  // "present" repeats what the board asks for, while the keys that follow describe the module
  // itself. They are missing when the firmware has no registry object.
  Json j{{"present", PresenceName(board.pointer_registry)}};
  sim::PointerRegistry* r = boot.firmware().pointer_registry();
  if (r == nullptr) return j;
  j["installed"] = r->installed();
  j["converted"] = r->conversion_done();
  Json entries = Json::array();
  for (const auto& e : r->entries()) {
    Json x{{"variable", DescribePointer(boot, reinterpret_cast<const void*>(e.address))},
           {"registered_during", e.registered_during},
           {"state", e.withdrawn ? "withdrawn" : "registered"},
           {"value_at_register", DescribeNumber(boot, e.value_at_register)}};
    if (e.withdrawn) x["withdrawn_during"] = e.withdrawn_during;
    // Null stands for "not converted", which keeps it apart from a converted variable whose value
    // was 0 and is shown as "0x0".
    x["before"] = e.converted ? Json(DescribeNumber(boot, e.before)) : Json(nullptr);
    x["after"] = e.converted ? Json(DescribeNumber(boot, e.after)) : Json(nullptr);
    // Read at the time of the report, so it can differ from "after" if the variable was written
    // again after the conversion.
    x["value_now"] = VariableNow(boot, e.address);
    if (!e.note.empty()) x["note"] = e.note;
    entries.push_back(x);
  }
  j["entries"] = entries;
  return j;
}

Json HooksJson(sim::Boot& boot, const sim::Board& board) {
  sim::HookModule& m = boot.firmware().hooks();
  Json hooks = Json::array();
  for (size_t i = 0; i < m.hooks().size(); ++i) {
    const sim::AttachedHook& h = m.hooks()[i];
    Json j{{"hook", i}};
    if (!h.desc.label.empty()) j["label"] = h.desc.label;
    j["point"] = sim::FormatGuid(h.desc.point);
    if (GuidsEqual(&h.desc.point, &gPostCodeHookPointGuid)) j["point_name"] = "post_code";
    j["level"] = h.desc.level;
    // A level from the board file may lie outside the table; it is then reported with the value 0
    // and not used as an index.
    j["level_value"] = h.desc.level < HookLevelCount ? HookLevelTable[h.desc.level] : 0;
    j["action"] = h.desc.action == sim::HookAction::Answer ? "answer" : "record";
    if (h.desc.action == sim::HookAction::Answer) j["answer"] = Hex(h.desc.answer);
    if (h.desc.when_value) j["when_value"] = Hex(*h.desc.when_value);
    j["attached_during"] = h.attached_during;
    if (h.desc.resignal) j["resignal"] = h.desc.resignal;
    if (h.desc.attach_level) j["attach_level"] = *h.desc.attach_level;
    if (h.attached_by) j["attached_by"] = *h.attached_by;
    j["attach_status"] = sim::StatusName(h.status);
    j["created_point"] = h.created_point;
    j["entry"] = DescribePointer(boot, h.entry);
    Json calls = Json::array();
    // Calls are kept in one list for all hooks, and c.hook holds the index of the hook called. The
    // position i therefore has to be the position in m.hooks(), not a count of the hooks reported.
    for (const auto& c : m.calls())
      if (c.hook == i) calls.push_back(ToJson(c, m.hooks()));
    j["calls"] = calls;
    hooks.push_back(j);
  }
  Json points = Json::array();
  if (LIST_ENTRY* head = m.FindRegistry()) {
    size_t n = 0;
    // The list is circular and its head is the registry itself, not a hook point, so the walk
    // starts behind the head and ends on reaching it again. The null test and the limit of 4096
    // end it as well if the links are damaged.
    for (LIST_ENTRY* l = head->ForwardLink; l != nullptr && l != head && n < 4096; l = l->ForwardLink, ++n) {
      // Link is a member of HOOK_POINT, so taking its offset off the link's address gives the
      // start of the record.
      auto* p = reinterpret_cast<HOOK_POINT*>(reinterpret_cast<uint8_t*>(l) - offsetof(HOOK_POINT, Link));
      Json pj = ToJson(boot, *p);
      pj["point"] = DescribePointer(boot, p);
      points.push_back(pj);
    }
  }
  return {{"registry_preinstalled", board.hook_registry_preinstalled},
          {"registry", DescribePointer(boot, m.FindRegistry())},
          {"points", points},
          {"hooks", hooks},
          {"calls", m.calls().size()}};
}

// The display as the run left it: every output's modes and current mode,
// its EDID and what it was asked, the console's output, the BIOS data area.
Json DisplayJson(sim::Boot& boot) {
  sim::DisplayModel& display = boot.display();
  const sim::DisplaySetup& setup = display.setup();
  // Serves the board's outputs and the console's own output alike. The console is passed without a
  // setup, so its EDID never gets a "file" key.
  auto output_json = [&](const sim::DisplayOutput& o, const sim::DisplayOutputSetup* board_output) {
    Json modes = Json::array();
    for (const auto& m : o.modes()) modes.push_back(sim::FormatDisplayMode(m));
    Json j{{"output", o.name()},
           {"modes", modes},
           {"mode", o.current_mode()},
           {"resolution", sim::FormatDisplayMode(o.resolution())},
           {"device_path", !o.device_path().empty()},
           {"protocol", o.gop() != nullptr ? "graphics_output" : "uga_draw"}};
    if (const EFI_EDID_DISCOVERED_PROTOCOL* e = o.edid()) {
      // Size and pointer are reported apart, since a protocol can be installed with no EDID data
      // behind it.
      Json edid{{"size_of_edid", e->SizeOfEdid}, {"null", e->Edid == nullptr}};
      if (board_output != nullptr && !board_output->edid_source.empty()) edid["file"] = board_output->edid_source;
      j["edid"] = edid;
    }
    Json sets = Json::array();
    for (uint32_t m : o.calls.set_mode) sets.push_back(m);
    j["calls"] = {{"query_mode", o.calls.query_mode},
                  {"set_mode", sets},
                  {"blt", o.calls.blt},
                  {"blt_refused", o.calls.blt_refused}};
    // Only outputs that offer UGA draw have this counter in the report.
    if (o.uga() != nullptr) j["calls"]["get_mode"] = o.calls.get_mode;
    return j;
  };
  Json outputs = Json::array();
  // Output i is matched with entry i of the setup, so the two lists must have the same order and
  // the setup at least as many entries.
  for (size_t i = 0; i < display.output_count(); ++i)
    outputs.push_back(output_json(display.output(i), &setup.outputs[i]));
  Json j{{"outputs", outputs},
         {"console", display.console() != nullptr ? output_json(*display.console(), nullptr) : Json(nullptr)},
         {"uga", setup.uga},
         {"legacy_bios", display.legacy_bios() != nullptr},
         {"bda_449", Hex(display.low_memory().Byte(sim::LowMemory::kVideoMode), 2)},
         {"bda_4a3", Hex(display.low_memory().Byte(sim::LowMemory::kVideoModeCheck), 2)},
         {"mode_info_buffers_held", display.LiveModeInfoBuffers()}};
  return j;
}

// Which step (by allocation number) took a block.
int StepOf(const std::vector<StepRecord>& steps, uint64_t seq) {
  // Allocation numbers rise through the run, and a step owns those above its starting count up to
  // and including its final one. A step that began at 10 and ended at 13 took blocks 11, 12 and
  // 13. Blocks of the entry point belong to no step and give -1.
  for (const auto& s : steps)
    if (seq > s.alloc_before && seq <= s.alloc_after) return static_cast<int>(s.index);
  return -1;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// the text console, the serial consoles, console control and
// the strings the font rendered
std::string ColourText(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& p) {
  // Exactly enough for "#", six digits and the terminating zero: red 255, green 128, blue 0 gives
  // "#FF8000". The pixel's reserved byte is not shown.
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", p.Red, p.Green, p.Blue);
  return text;
}

Json TextCallJson(const sim::TextCall& c) {
  Json j{{"call", sim::TextCallName(c.kind)}};
  // What a and b mean depends on the kind of call: a mode number, an attribute, a column with its
  // row, or a flag. Kinds without a case here are reported with just their name and status.
  switch (c.kind) {
    case sim::TextCall::Kind::QueryMode:
    case sim::TextCall::Kind::SetMode: j["mode"] = c.a; break;
    case sim::TextCall::Kind::SetAttribute: j["attribute"] = Hex(c.a, 2); break;
    case sim::TextCall::Kind::SetCursorPosition: j["column"] = c.a, j["row"] = c.b; break;
    case sim::TextCall::Kind::EnableCursor: j["visible"] = c.a != 0; break;
    case sim::TextCall::Kind::OutputString: j["text"] = sim::Utf8(c.text); break;
    default: break;
  }
  j["status"] = sim::StatusName(c.status);
  return j;
}

// Shared by the text console and the serial consoles; ConsolesJson removes or adds the keys in
// which they differ.
Json TextOutputJson(const sim::TextOutput& t) {
  const SIMPLE_TEXT_OUTPUT_MODE& m = t.mode();
  Json modes = Json::array();
  for (const auto& mode : t.modes()) modes.push_back(sim::FormatTextMode(mode));
  Json calls = Json::array();
  for (const auto& c : t.calls()) calls.push_back(TextCallJson(c));
  return {{"mode", m.Mode},
          {"size", sim::FormatTextMode(t.size())},
          {"modes", modes},
          {"cursor", {{"column", m.CursorColumn}, {"row", m.CursorRow}, {"visible", m.CursorVisible != 0}}},
          {"attribute", Hex(uint64_t(m.Attribute), 2)},
          {"lines", t.Lines()},
          {"calls", calls}};
}

const char* ScreenModeText(uint32_t mode) {
  // Values other than the two named modes come out as "?".
  return mode == EfiConsoleControlScreenText ? "text" : mode == EfiConsoleControlScreenGraphics ? "graphics" : "?";
}

// The machine-check record of a caught driver fault.
Json FaultJson(const sim::DriverFault& f, size_t steps_run, size_t steps) {
  // Vector 14 is the x86 page fault, for which the present flag tells a missing page from a
  // forbidden access; any other vector is described as a non-canonical address. The count of steps
  // not completed is limited before the subtraction so that it cannot wrap: 5 steps with 2
  // completed leaves 3, and that includes the step that faulted.
  Json j{{"summary", f.Summary()},
         {"signal", f.signal == SIGBUS ? "SIGBUS" : "SIGSEGV"},
         {"address", Hex(f.address)},
         {"access", f.access()},
         {"page", f.trap == 14 ? (f.present ? "present, access forbidden" : "not present") : "non-canonical address"},
         {"vector", f.trap},
         {"error_code", Hex(f.error_code)},
         {"memory", f.memory},
         {"step", f.step},
         {"in_driver", f.in_driver},
         {"object", f.object},
         {"object_offset", Hex(f.object_offset)},
         {"instruction_pointer", Hex(f.pc)},
         {"stack_pointer", Hex(f.sp)},
         {"steps_completed", steps_run},
         {"steps_not_completed", steps - std::min(steps, steps_run)}};
  // Null when no symbol was found for the address, so that an empty name is not taken for one.
  j["symbol"] = f.symbol.empty() ? Json(nullptr) : Json(f.symbol);
  j["symbol_offset"] = Hex(f.symbol_offset);
  return j;
}

Json ConsolesJson(sim::Boot& boot) {
  sim::ConsoleModel* c = sim::ConsolesOf(boot.firmware());
  if (c == nullptr) return nullptr;
  Json serial = Json::array();
  for (size_t i = 0; i < c->serial_count(); ++i) {
    sim::SerialConsole& s = c->serial(i);
    Json j = TextOutputJson(*s.output);
    // The mode list comes with TextOutputJson but is left out for serial consoles; "size" still
    // gives the current one.
    j.erase("modes");
    j["name"] = s.setup.name;
    j["device_path"] = !s.device_path.empty();
    serial.push_back(j);
  }
  Json control = nullptr;
  // The section stays null without the console control module. Calls made by the timer are listed
  // among the driver's own, in the order recorded, and marked "timer".
  if (sim::ConsoleControlModule* cc = c->console_control()) {
    Json calls = Json::array();
    for (const auto& call : cc->calls())
      calls.push_back({{"call", call.by_timer ? "timer" : call.set ? "SetMode" : "GetMode"},
                       {"mode", ScreenModeText(call.mode)},
                       {"status", sim::StatusName(call.status)},
                       {"at_us", call.at_us}});
    control = {{"mode", ScreenModeText(cc->mode())}, {"calls", calls}};
  }
  // "file" and "strings" are added only when there is a font module, so readers must look at
  // "present" first.
  Json font = {{"present", c->font() != nullptr}};
  if (sim::HiiFontModule* f = c->font()) {
    Json strings = Json::array();
    for (const auto& r : f->strings())
      strings.push_back({{"text", sim::Utf8(r.text)},
                         {"x", r.x},
                         {"y", r.y},
                         {"foreground", ColourText(r.foreground)},
                         {"background", ColourText(r.background)},
                         {"flags", Hex(r.flags, 2)},
                         {"direct_to_screen", r.direct},
                         {"drawn", {{"x", r.drawn_x}, {"y", r.drawn_y}, {"width", r.drawn_width},
                                    {"height", r.drawn_height}}},
                         {"status", sim::StatusName(r.status)}});
    font["file"] = f->font().path;
    font["strings"] = strings;
  }
  return {{"text_console", c->text_console() ? TextOutputJson(*c->text_console()) : Json(nullptr)},
          {"serial_consoles", serial},
          {"console_control", control},
          {"font", font}};
}

std::vector<std::string> ConsoleSummary(sim::Boot& boot) {
  std::vector<std::string> lines;
  sim::ConsoleModel* c = sim::ConsolesOf(boot.firmware());
  if (c == nullptr) return lines;
  if (sim::TextOutput* t = c->text_console()) {
    const SIMPLE_TEXT_OUTPUT_MODE& m = t->mode();
    std::string line = "text console: mode " + std::to_string(m.Mode) + " (" + sim::FormatTextMode(t->size()) +
                       "), cursor " + std::to_string(m.CursorColumn) + "," + std::to_string(m.CursorRow) +
                       (m.CursorVisible ? " shown" : " hidden");
    std::string calls;
    // Picks out only the calls that change the screen as a whole or the cursor's visibility; text
    // output and cursor moves are left to the JSON report. Each piece starts with a space, which
    // is why a bare ";" joins them to the line below.
    for (const auto& call : t->calls()) {
      if (call.kind == sim::TextCall::Kind::SetMode) calls += " SetMode(" + std::to_string(call.a) + ")";
      else if (call.kind == sim::TextCall::Kind::ClearScreen) calls += " ClearScreen";
      else if (call.kind == sim::TextCall::Kind::EnableCursor) calls += call.a ? " EnableCursor(TRUE)" : " EnableCursor(FALSE)";
    }
    lines.push_back(line + (calls.empty() ? "" : ";" + calls));
  }
  for (size_t i = 0; i < c->serial_count(); ++i) {
    sim::SerialConsole& s = c->serial(i);
    const std::vector<std::string> text = s.output->Lines();
    lines.push_back("serial " + s.setup.name + " (" + sim::FormatTextMode(s.output->size()) + "): " +
                    (text.empty() ? "empty" : Plural(text.size(), "line", "lines")));
    // Shows the first four lines as a preview; the line before it gives the full count.
    for (size_t n = 0; n < text.size() && n < 4; ++n) lines.push_back("  | " + text[n]);
  }
  if (sim::ConsoleControlModule* cc = c->console_control()) {
    std::string line = std::string("console control: ") + ScreenModeText(cc->mode());
    // Calls that only asked for the mode are skipped. A change made by the timer is given with its
    // time in microseconds, one made by SetMode with the mode it asked for.
    for (const auto& call : cc->calls())
      if (call.set)
        line += std::string(call.by_timer ? "; timer switched to text at " + std::to_string(call.at_us) + " us"
                                          : "; SetMode(" + std::string(ScreenModeText(call.mode)) + ")");
    lines.push_back(line);
  }
  if (sim::HiiFontModule* f = c->font(); f != nullptr && !f->strings().empty()) {
    lines.push_back("font: " + Plural(f->strings().size(), "string", "strings") + " rendered");
    // At most six strings are spelled out; the count above covers all of them.
    for (size_t n = 0; n < f->strings().size() && n < 6; ++n) {
      const auto& r = f->strings()[n];
      lines.push_back("  \"" + sim::Utf8(r.text) + "\" at (" + std::to_string(r.x) + "," + std::to_string(r.y) + ") " +
                      std::to_string(r.drawn_width) + "x" + std::to_string(r.drawn_height) + " drawn");
    }
  }
  return lines;
}

}  // namespace

namespace {

// Blocks the driver leaves behind by contract, whichever step made them: the
// installed badging record (it stays until the next publication replaces
// it) and the hook points of the shared registry (never freed).
std::set<uintptr_t> KeptByContract(sim::Boot& boot) {
  // RunBoard looks up block addresses in this set, so every entry has to be the exact start of a
  // block; a pointer into the middle of one would not be found. The set must also be made while
  // the driver is still loaded, because it is read from installed protocols and a live list.
  std::set<uintptr_t> kept;
  for (void* record : boot.firmware().handles().Interfaces(gBadgingNotifyProtocolGuid))
    kept.insert(reinterpret_cast<uintptr_t>(record));
  // The shared registry's list head: its protocol stays installed for the
  // other modules, also when the entry point that made it fails.
  for (void* head : boot.firmware().handles().Interfaces(gHookRegistryProtocolGuid))
    kept.insert(reinterpret_cast<uintptr_t>(head));
  // The registry may be installed in the SMM database as well, so its heads are gathered from
  // both.
  for (void* head : boot.firmware().smm_handles().Interfaces(gHookRegistryProtocolGuid))
    kept.insert(reinterpret_cast<uintptr_t>(head));
  // Steps back from each link to the start of its HOOK_POINT, as HooksJson does, because that
  // start is the address of the pool block.
  if (LIST_ENTRY* head = boot.firmware().hooks().FindRegistry()) {
    size_t n = 0;
    for (LIST_ENTRY* l = head->ForwardLink; l != nullptr && l != head && n < 4096; l = l->ForwardLink, ++n)
      kept.insert(reinterpret_cast<uintptr_t>(reinterpret_cast<uint8_t*>(l) - offsetof(HOOK_POINT, Link)));
  }
  return kept;
}

// What the console shows (its first output), when the board has an output with a mode.
std::optional<RunResult::Screen> CurrentScreen(sim::Boot& boot) {
  // A framebuffer of width 0 means that no mode is set. There is then no picture, and both the
  // report and the output files go without one.
  if (boot.display().output_count() == 0 || boot.display().output(0).framebuffer().width() == 0) return std::nullopt;
  const sim::Framebuffer& fb = boot.display().output(0).framebuffer();
  // The pixels are copied, so the picture keeps this moment even when later steps draw over the
  // framebuffer.
  return RunResult::Screen{fb.width(), fb.height(), {fb.pixels().begin(), fb.pixels().end()}};
}

// "step-03-ShowBootLogo.png": the index keeps the files in step order.
std::string StepScreenName(size_t index, const sim::Step& step) {
  // Characters other than letters, digits, "_" and "-" become "_", since a step's name need not be
  // fit for a file name: index 3 with "Show Logo" gives "step-03-Show_Logo.png". WriteOutputs
  // finds old pictures by "step-" and ".png", so both places must change together.
  std::string name = step.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "step-%02zu-", index);
  return prefix + name + ".png";
}

}  // namespace

// Runs in a fixed order: choose the driver image, start it, run the steps, collect the report
// while the image is loaded, unload, and only then sort the remaining blocks and list the
// failures. Work that reads driver memory belongs before boot.Finish(), and anything that adds a
// failure belongs before the summary section is written.
RunResult RunBoard(const sim::Board& board, const RunOptions& options) {
  RunResult r;
  r.board_name = board.name;
  r.board_source = board.source;
  sim::BootOptions bo;
  // A path given in the options wins over the choice by steps, even when the board has steps that
  // need the diagnostics protocol.
  if (!options.driver_path.empty()) {
    bo.driver_path = options.driver_path;
    r.driver_image = "given";
  } else if (sim::NeedsDiagnostics(board)) {
    // The lookups the steps call are only reachable in the diagnostics image.
    bo.driver_path = sim::DiagnosticsDriverPath();
    r.driver_image = "diagnostics";
    // Counts the steps aimed at the diagnostics protocol and remembers the first. The test on
    // count++ holds only for the first hit: with hits at steps 2 and 5 the result is count 2 and
    // first 2, and the reason begins "2 steps call lookups". Steps with no known shape are passed
    // over.
    size_t count = 0, first = 0;
    for (size_t i = 0; i < board.steps.size(); ++i) {
      const sim::StepShape* shape = sim::FindStepShape(board.steps[i].is_event, board.steps[i].name);
      if (shape && shape->target == sim::StepTarget::Diagnostics && count++ == 0) first = i;
    }
    r.driver_reason = Plural(count, "step calls", "steps call") + " lookups of PLATFORM_DIAGNOSTICS_PROTOCOL (the first: step " +
                      std::to_string(first) + ", " + board.steps[first].name + ")";
    if (bo.driver_path.empty()) bo.driver_path = sim::DefaultDriverPath();
  } else {
    bo.driver_path = sim::DefaultDriverPath();
    r.driver_image = "default";
  }
  bo.trace = options.trace;
  r.driver_path = bo.driver_path;

  sim::Boot boot(board, bo);
  TableOrigin origin;
  // Has to come before boot.Start(), or the driver's own tables would pass for the firmware's.
  for (const auto& t : boot.firmware().ConfigTables()) origin.before_entry.insert(sim::FormatGuid(t.VendorGuid));
  // Number of allocations made by the time the entry point returns. Blocks numbered up to this
  // value count as resident when the leaks are sorted out below; it stays 0 until the entry point
  // is done.
  uint64_t resident_end = 0;
  // A hook that signals its own point again does it through the driver's
  // SignalHookPoint (the diagnostics image's), found when it is needed.
  boot.firmware().hooks().set_signaller([&boot](const EFI_GUID* g, HOOK_RECORD* record) -> EFI_STATUS {
    // Without the diagnostics protocol, as with the default image, the hook gets EFI_NOT_FOUND
    // back.
    auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
    return diag != nullptr ? diag->SignalHookPoint(g, record) : EFI_NOT_FOUND;
  });
  // One runner serves all steps of the run, and it works on this boot, so it must not outlive it.
  StepRunner runner(boot);
  // A driver access to memory no board gave ends the run where it happens.
  r.fault = sim::RunCatchingFaults(
      [&] {
        // The count and the second set of table GUIDs are taken straight after the start, before
        // any step can add to them. A fault in here skips whatever is left of this block.
        r.entry_status = boot.Start();
        r.load_error = boot.load_error();
        resident_end = boot.firmware().pool().allocations();
        for (const auto& t : boot.firmware().ConfigTables()) origin.after_entry.insert(sim::FormatGuid(t.VendorGuid));
        for (size_t i = 0; i < board.steps.size(); ++i) {
          // The record is added only after the step returns. A step that faults leaves none, and
          // r.steps.size() is then the number of steps completed, which FaultJson relies on.
          r.steps.push_back(runner.Run(board.steps[i], i));
          if (options.screenshot_every_step)
            if (auto shot = CurrentScreen(boot)) r.step_screens.emplace_back(StepScreenName(i, board.steps[i]), *shot);
        }
      },
      [&] { return boot.image_base(); });
  // Zero after a fault means that the entry point did not get to its end or took no memory. The
  // present count is used instead, which puts every block taken so far within the limit.
  if (r.fault && resident_end == 0) resident_end = boot.firmware().pool().allocations();

  // Everything that points into the image is gathered before it is unloaded.
  sim::Firmware& fw = boot.firmware();
  Json report;
  report["board"] = {{"name", board.name}, {"source", board.source}};
  Json driver{{"path", r.driver_path}, {"image", r.driver_image}};
  if (!r.driver_reason.empty()) driver["why"] = r.driver_reason;
  driver["entry_status"] = sim::StatusName(r.entry_status);
  if (!r.load_error.empty()) driver["load_error"] = r.load_error;
  report["driver"] = driver;
  // Also writes the summary's services line into r.services, as a side effect of building the
  // section.
  report["services"] = ServicesJson(boot, &r.services);
  report["protocols"] = ProtocolsJson(boot, fw.handles());
  report["volumes"] = VolumesJson(fw);
  // The key exists only for boards with SMM, so its absence differs from an SMM database without
  // handles.
  if (board.smm != sim::SmmMode::Absent) report["smm_protocols"] = ProtocolsJson(boot, fw.smm_handles());
  Json steps = Json::array();
  for (const auto& s : r.steps) steps.push_back(ToJson(s));
  report["steps"] = steps;
  Json post = Json::array();
  // The width is in bytes and a byte takes two hex digits: the value 0xAB written with width 2 is
  // shown as "0x00AB".
  for (const auto& c : boot.machine().post().codes) post.push_back({{"width", c.width}, {"value", Hex(c.value, c.width * 2)}});
  r.post_codes = boot.machine().post().codes.size();
  report["post_codes"] = post;
  Json sets = Json::array();
  for (const auto& s : fw.pcd().sets()) sets.push_back(ToJson(boot, s));
  report["pcd"] = {{"sets", sets},
                   {"values", PcdValuesJson(boot)},
                   {"undefined", board.undefined_pcd == sim::UndefinedPcd::Lenient ? "lenient" : "strict"},
                   {"undefined_reads", PcdUndefinedReadsJson(boot)}};
  report["config_tables"] = ConfigTablesJson(boot, origin, r.steps);
  report["events"] = EventsJson(boot);
  Json relays = Json::array();
  if (auto* t = fw.relay_target())
    for (const auto& c : t->calls) relays.push_back(ToJson(c));
  report["relay_calls"] = relays;
  report["flash_map"] = FlashMapJson(boot, board);
  report["runtime_pointer_registry"] = PointerRegistryJson(boot, board);
  report["hooks"] = HooksJson(boot, board);
  r.hook_calls = fw.hooks().calls().size();
  // Withdrawn entries are left out of both counts. An entry counts as converted only if its value
  // changed, so a pointer that kept its value is registered but not converted.
  if (auto* reg = fw.pointer_registry())
    for (const auto& e : reg->entries())
      if (!e.withdrawn) ++r.pointers_registered, r.pointers_converted += e.after != e.before;
  r.violations = fw.violations();
  report["violations"] = r.violations;
  report["display"] = DisplayJson(boot);
  report["console_mode"] = ConsoleModeJson(boot, board);
  // After a fault nothing of the driver is called again.
  auto* diagnostics =
      r.fault ? nullptr : boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
  report["flash"] = FlashJson(boot, board, diagnostics);
  // Called for the line it puts into r.spi_registers; the JSON it returns is dropped on purpose,
  // hence the cast.
  if (sim::Chipset* chipset = boot.machine().chipset.get(); chipset != nullptr && chipset->spi() != nullptr)
    (void)SpiRegistersJson(*chipset->spi(), &r.spi_registers);
  report["timing"] = TimingJson(boot, board, diagnostics);
  report["consoles"] = ConsolesJson(boot);
  r.consoles = ConsoleSummary(boot);
  r.screen = CurrentScreen(boot);
  // The file name here must match the one WriteOutputs uses, since nothing else ties the report to
  // the picture.
  if (r.screen) {
    report["screen"] = {{"file", "screen.png"}, {"output", "0"}, {"width", r.screen->width}, {"height", r.screen->height}};
  } else {
    report["screen"] = nullptr;
  }
  if (options.screenshot_every_step) {
    Json shots = Json::array();
    // Lists file names only; the pixels stay in r.step_screens until WriteOutputs turns them into
    // files.
    for (const auto& [name, shot] : r.step_screens) shots.push_back(name);
    report["step_screens"] = shots;
  }

  report["logo_modules"] = LogoModulesJson(boot, board);
  // Made from the JSON section and not from the modules, so the summary cannot say anything the
  // report does not.
  r.logo_summary = LogoModulesSummary(report["logo_modules"]);
  // Table and picture are copied into the result, because WriteOutputs works from the result
  // alone. Both stay empty without a kept logo, which WriteOutputs takes as a sign to remove old
  // files.
  if (auto* logo = sim::LogoModulesOf(fw); logo && logo->boot_logo().has_logo()) {
    r.bgrt = logo->boot_logo().bgrt();
    r.bgrt_logo = logo->boot_logo().bmp();
  }

  // The live byte count and the contract set are both taken before Finish, while the pool and the
  // installed protocols still stand as the run left them. Finish then hands back the blocks that
  // were still live.
  uint64_t live_bytes = fw.pool().bytes_live();
  const std::set<uintptr_t> contract = KeptByContract(boot);
  std::vector<sim::PoolBlock> live = boot.Finish();
  bool entry_ok = r.load_error.empty() && !EFI_ERROR(r.entry_status);
  uint64_t leaked_bytes = 0;
  Json blocks = Json::array();
  for (const auto& b : live) {
    // Every block starts out as a leak and needs a reason to be called something else; its step is
    // looked up by allocation number.
    LiveBlock lb{b, "leak", StepOf(r.steps, b.seq)};
    // After a good entry, with resident_end at 40, block 12 is resident. Block 55 is kept if its
    // step is marked keeps_memory or its address is in the contract set, and a leak otherwise.
    // After a failed entry the driver is not resident, so the allocation number excuses nothing
    // and only the contract set does.
    if (entry_ok) {
      if (b.seq <= resident_end) lb.kind = "resident";
      else if (lb.step >= 0 && r.steps[static_cast<size_t>(lb.step)].keeps_memory) lb.kind = "kept";
      else if (contract.count(b.address)) lb.kind = "kept";
    } else if (contract.count(b.address)) {
      lb.kind = "kept";  // still reachable through an installed protocol
    }
    // One condition guards both the count and the bytes, through the comma; splitting the line
    // needs braces.
    if (lb.kind == "leak") ++r.leaks, leaked_bytes += b.size;
    Json j{{"allocation", b.seq}, {"size", b.size}, {"type", MemoryTypeName(b.type)}, {"owner", b.owner},
           {"pool", b.pool},      {"kind", lb.kind}};
    // Left out for blocks that no recorded step took, where StepOf answers -1.
    if (lb.step >= 0) j["step"] = lb.step;
    blocks.push_back(j);
    r.live.push_back(lb);
  }
  report["pool"] = {{"allocations", fw.pool().allocations()},
                    {"failures", fw.pool().failures()},
                    {"peak_bytes", fw.pool().peak_bytes()},
                    {"live_bytes", live_bytes},
                    {"live_blocks", blocks},
                    {"leaks", r.leaks},
                    {"leaked_bytes", leaked_bytes}};

  // Why the run is not good, one line each.
  if (r.fault) {
    report["fault"] = FaultJson(*r.fault, r.steps.size(), board.steps.size());
    r.failures.push_back("driver fault: " + r.fault->Summary());
  }
  // A load error is reported alone, because an image that was never loaded has no entry status
  // worth a second line.
  if (!r.load_error.empty()) r.failures.push_back("the driver image was not loaded: " + r.load_error);
  else if (EFI_ERROR(r.entry_status))
    r.failures.push_back(std::string("the entry point returned ") + sim::StatusName(r.entry_status));
  Json mismatches = Json::array();
  for (const auto& s : r.steps) {
    if (s.ok()) continue;
    // Counts steps and not single differences: one step with three differences adds 1 here but
    // three lines to the failures and three entries to the JSON list.
    ++r.mismatches;
    for (const auto& m : s.mismatches) {
      std::string line = "step " + std::to_string(s.index) + " (" + s.title() + "): " + m;
      r.failures.push_back(line);
      mismatches.push_back({{"step", s.index}, {"name", s.title()}, {"what", m}});
    }
  }
  if (r.leaks) r.failures.push_back(Plural(r.leaks, "pool block", "pool blocks") + " leaked (" +
                                    std::to_string(leaked_bytes) + " bytes)");
  for (const auto& v : r.violations) r.failures.push_back("firmware rule broken: " + v);
  // Written last, because the failure list and with it the verdict are complete only now.
  report["summary"] = {{"ok", r.ok()},
                       {"steps", r.steps.size()},
                       {"mismatches", mismatches},
                       {"leaks", r.leaks},
                       {"violations", r.violations.size()},
                       {"failures", r.failures}};
  // The local report is empty after the move, so later additions would have to go to r.report.
  r.report = std::move(report);
  // Formatted at the very end, so that it covers what was traced up to here; NameGuids puts titles
  // beside the GUIDs it knows.
  r.trace_text = NameGuids(boot.trace().Format());
  return r;
}

// Builds the text from the result alone, with no running board behind it. An empty out_dir means
// that no files are written, and the lines with their paths are then left out.
std::string Summary(const RunResult& r, const std::filesystem::path& out_dir) {
  std::ostringstream o;
  o << "board:  " << r.board_name << " (" << r.board_source << ")\n";
  o << "driver: " << r.driver_path;
  if (r.driver_image == "diagnostics") o << " (the diagnostics image: " << r.driver_reason << ")";
  o << "\n";
  // The load error takes the place of the entry status, as it does in the failure list.
  o << "entry:  " << (r.load_error.empty() ? sim::StatusName(r.entry_status) : r.load_error) << "\n";
  if (r.fault) o << "DRIVER FAULT: " << r.fault->Summary() << "\n";
  if (!r.services.empty()) o << r.services << "\n";
  o << "steps:\n";
  for (const auto& s : r.steps) {
    char head[96];
    // Pads the name to 24 and the status to 21 characters so that the briefs line up; a longer
    // name shifts its own line. Steps that have no status show "-". Text beyond 95 characters is
    // cut by the buffer size and cannot overrun it.
    std::snprintf(head, sizeof head, "%3zu %-24s %-21s ", s.index, s.name.c_str(),
                  s.status ? sim::StatusName(*s.status) : "-");
    std::string line = head + s.brief;
    // The label is set off by two spaces only when there is a brief before it, since the padded
    // columns already end in a space. The loop after it strips the padding from lines with
    // neither.
    if (!s.label.empty()) line += (s.brief.empty() ? "" : "  ") + std::string("[") + s.label + "]";
    while (!line.empty() && line.back() == ' ') line.pop_back();
    o << line << "\n";
    for (const auto& m : s.mismatches) o << "      MISMATCH: " << m << "\n";
  }
  size_t resident = 0, kept = 0;
  // Each comparison adds 1 or 0, so one pass gives both counts; leaks were counted in RunBoard
  // already.
  for (const auto& b : r.live) resident += b.kind == "resident", kept += b.kind == "kept";
  o << "post codes: " << r.post_codes << "\n";
  // Lines for hook calls and runtime pointers are dropped when their count is zero.
  if (r.hook_calls) o << "hook calls: " << r.hook_calls << "\n";
  if (r.pointers_registered)
    o << "runtime pointers: " << r.pointers_registered << " registered, " << r.pointers_converted << " converted\n";
  for (const auto& line : r.consoles) o << line << "\n";
  if (!r.spi_registers.empty()) o << r.spi_registers << "\n";
  o << r.logo_summary;  // ---- logo modules
  o << "pool at the end: " << resident << " resident, " << kept << " kept, " << r.leaks
    << (r.leaks == 1 ? " leak" : " leaks") << "\n";
  for (const auto& b : r.live)
    if (b.kind == "leak")
      o << "  leak: " << b.block.size << " bytes " << MemoryTypeName(b.block.type) << " taken during " << b.block.owner
        << "\n";
  if (r.ok()) {
    o << "result: OK\n";
  } else {
    o << "result: FAILED (" << Plural(r.failures.size(), "problem", "problems") << ")\n";
    for (const auto& f : r.failures) o << "  " << f << "\n";
  }
  // These names repeat those in WriteOutputs, and the conditions are the same too: a picture or
  // table is mentioned only if there is one to write.
  if (!out_dir.empty()) {
    o << "report: " << (out_dir / "report.json").string() << "\n";
    o << "trace:  " << (out_dir / "trace.txt").string() << "\n";
    if (r.screen)
      o << "screen: " << (out_dir / "screen.png").string() << " (" << r.screen->width << "x" << r.screen->height
        << ")\n";
    if (!r.step_screens.empty())
      o << "steps:  " << Plural(r.step_screens.size(), "screenshot", "screenshots") << " in " << out_dir.string()
        << " (" << r.step_screens.front().first << " ...)\n";
    if (!r.bgrt.empty())
      o << "bgrt:   " << (out_dir / "bgrt.dat").string() << ", " << (out_dir / "bgrt-logo.bmp").string() << "\n";
  }
  return o.str();
}

// Makes the directory match this one run: what the result has is written, and files it would have
// written but has no data for are removed, so that nothing of an earlier run is left to mislead.
// Failures to create or write throw std::runtime_error; failed removals are ignored.
void WriteOutputs(const RunResult& r, const std::filesystem::path& out_dir) {
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) throw std::runtime_error("cannot create " + out_dir.string() + ": " + ec.message());
  auto write = [&](const char* name, const std::string& text) {
    std::filesystem::path p = out_dir / name;
    // Binary mode keeps line ends and the bytes of the table and bitmap unchanged; an existing
    // file is replaced.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    // Closed before the test, because a full disk may show only when the buffered data is flushed.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + p.string());
  };
  write("report.json", r.report.dump(2) + "\n");
  write("trace.txt", r.trace_text);
  const std::filesystem::path screen = out_dir / "screen.png";
  if (r.screen) {
    std::string error;
    if (!sim::WritePng(screen.string(), r.screen->width, r.screen->height, r.screen->pixels, &error))
      throw std::runtime_error("cannot write " + error);
  } else {
    // The error code is not looked at: the file is usually just not there, which is no error.
    std::filesystem::remove(screen, ec);
  }
  // Step screenshots of an earlier run would be mistaken for this one's.
  for (const auto& entry : std::filesystem::directory_iterator(out_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 can match only at the start of the name. The loop must stay ahead of
    // the one that writes the new pictures, or it would delete them again.
    if (name.rfind("step-", 0) == 0 && entry.path().extension() == ".png") std::filesystem::remove(entry.path(), ec);
  }
  for (const auto& [name, shot] : r.step_screens) {
    std::string error;
    if (!sim::WritePng((out_dir / name).string(), shot.width, shot.height, shot.pixels, &error))
      throw std::runtime_error("cannot write " + error);
  }
  for (auto [name, bytes] : {std::pair<const char*, const sim::Bytes*>{"bgrt.dat", &r.bgrt},
                             std::pair<const char*, const sim::Bytes*>{"bgrt-logo.bmp", &r.bgrt_logo}}) {
    // Both files depend on a kept boot logo. Without data the file of an earlier run is removed,
    // as with screen.png, and no empty file is written.
    if (bytes->empty()) {
      std::filesystem::remove(out_dir / name, ec);
      continue;
    }
    write(name, std::string(bytes->begin(), bytes->end()));
  }
}

}  // namespace boardsim
