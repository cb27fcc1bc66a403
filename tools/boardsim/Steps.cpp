// The step runner. Each service step locates the installed protocol as
// another module would, calls one slot by name with the board's arguments,
// and frees what a caller must free. A snapshot of the models before and
// after each step gives what the step made them see.
#include "tools/boardsim/Steps.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "core/Diagnostics.h"
#include "core/PlatformServices.h"
#include "platform/FlashMap.h"
#include "sim/BoardFile.h"
#include "sim/modules/Hooks.h"
#include "sim/modules/LogoModules.h"
#include "sim/modules/PointerRegistry.h"
#include "platform/Console.h"
#include "sim/console/Consoles.h"
#include "sim/modules/ConsoleModeModules.h"
#include "tools/boardsim/FlashReport.h"
#include "tools/boardsim/Names.h"

namespace boardsim {

namespace {

// Caps the port accesses, the CMOS selects and the screen transfers that Seen lists, one count per
// list. The totals io_accesses and cmos_accesses are worked out apart from the cap, so they stay
// right when a list is cut.
constexpr size_t kMaxListedIo = 64;
// Caps the entries RunGetBoardTable puts into the report; a table cut by it gets a note saying so.
constexpr size_t kMaxListedEntries = 64;
// Length of the preview of a raw file. A shorter file or a shorter pool block shortens the preview
// further.
constexpr size_t kFirstBytes = 16;
// Marks handlers that call no protocol slot. No offsetof result can equal it, so StepRunner::Run
// can test for it before it locates the services protocol.
constexpr size_t kNoSlot = ~size_t{0};

// ------------------------------------------------------------------ snapshots
struct Snapshot {
  // These are lengths of logs. Seen lists the entries from the stored length up to the present one
  // as the step's own, which holds as long as the logs only grow. For example, post = 3 before and
  // 5 after means codes 3 and 4 belong to the step.
  size_t post = 0, io = 0, pcd_sets = 0, relay_calls = 0, config_tables = 0, violations = 0;
  size_t hook_calls = 0, hooks = 0, pointers = 0;
  // Withdrawing a registration changes an existing entry instead of adding one, so a length cannot
  // show it. The old flag of each entry is kept for comparison.
  std::vector<bool> withdrawn;  // per registration of the pointer registry
  bool interrupts = false;
  // Running totals of the machine and the pool; the step's share is the later value minus this
  // one.
  uint64_t allocations = 0, failures = 0, cli = 0, sti = 0, time_ps = 0;
  // Addresses of the blocks held at the start. PoolDelta uses them to tell how many older blocks
  // the step freed.
  std::set<uintptr_t> live;
  size_t notifications = 0;
  size_t console_blts = 0;
};

// Reads the models without changing them. Models a board may lack (console, relay target, pointer
// registry) leave their fields at zero or empty, so a model that appears during the step shows all
// its entries as new.
Snapshot Take(sim::Boot& boot) {
  Snapshot s;
  sim::Machine& m = boot.machine();
  sim::Firmware& fw = boot.firmware();
  s.post = m.post().codes.size();
  s.io = m.io_log().size();
  s.cli = m.cli_count;
  s.sti = m.sti_count;
  s.time_ps = m.now_ps();
  if (sim::DisplayOutput* console = boot.display().console()) s.console_blts = console->calls.blts.size();
  s.pcd_sets = fw.pcd().sets().size();
  s.relay_calls = fw.relay_target() ? fw.relay_target()->calls.size() : 0;
  s.config_tables = fw.ConfigTables().size();
  s.violations = fw.violations().size();
  s.allocations = fw.pool().allocations();
  s.failures = fw.pool().failures();
  s.hook_calls = fw.hooks().calls().size();
  s.hooks = fw.hooks().hooks().size();
  // Without a registry the count stays 0 and the flags stay empty. After a step that installs one,
  // Seen then lists every entry found there as registered by that step.
  if (auto* r = fw.pointer_registry()) {
    s.pointers = r->entries().size();
    for (const auto& e : r->entries()) s.withdrawn.push_back(e.withdrawn);
  }
  s.interrupts = m.interrupts_enabled();
  for (const auto& b : fw.pool().Live()) s.live.insert(b.address);
  s.notifications = fw.events().notifications().size();
  return s;
}

// The width is in bytes: times 8 it gives the bits after "in" or "out", times 2 the hex digits of
// the value. A two-byte write thus reads "out16" with a four-digit value. IF is the processor's
// interrupt flag at the moment of the access.
std::string IoText(const sim::IoAccess& a) {
  std::string s = std::string(a.write ? "out" : "in") + std::to_string(a.width * 8) + " " + Hex(a.port, 2) +
                  (a.write ? " <- " : " -> ") + Hex(a.value, a.width * 2);
  return s + (a.interrupts_enabled ? " IF=1" : " IF=0");
}

// Works out what a step did to the pool from totals and live blocks alone. Say 10 attempts and 3
// live blocks before, then 4 more attempts of which 1 fails, leaving 2 old blocks and 1 new one.
// The result is 3 allocated, 1 failed, 1 old and 2 new ones freed, so freed is 3 and still_held is
// 1.
Json PoolDelta(sim::Boot& boot, const Snapshot& before) {
  sim::Pool& pool = boot.firmware().pool();
  auto live = pool.Live();
  // The pool's total counts attempts, failed ones included, which is why the failures are taken
  // off wherever real blocks are meant.
  uint64_t made = pool.allocations() - before.allocations;
  uint64_t failed = pool.failures() - before.failures;
  uint64_t still_live_new = 0, old_live = 0;
  for (const auto& b : live) {
    // The sequence number is tested before the address because a freed address can be handed out
    // again: a new block at an old address must count as new. This relies on block numbers running
    // in step with the pool's allocation total.
    if (b.seq > before.allocations) ++still_live_new;
    else if (before.live.count(b.address)) ++old_live;
  }
  uint64_t freed_old = before.live.size() - old_live;
  // A block taken and freed within the step is in neither list of live blocks, so it can be found
  // only by subtraction: successful allocations less those still held.
  uint64_t freed_new = (made - failed) - still_live_new;
  Json j;
  j["allocated"] = made - failed;
  j["failed"] = failed;
  j["freed"] = freed_old + freed_new;
  j["still_held"] = still_live_new;
  return j;
}

// Must run after the handler, with the snapshot taken before it. What the handler itself does on
// behalf of a caller, such as freeing a returned buffer, falls inside the same interval and is
// counted too.
Json Seen(sim::Boot& boot, const Snapshot& before) {
  sim::Machine& m = boot.machine();
  sim::Firmware& fw = boot.firmware();
  Json j;
  Json post = Json::array();
  for (size_t i = before.post; i < m.post().codes.size(); ++i) {
    const auto& c = m.post().codes[i];
    post.push_back({{"width", c.width}, {"value", Hex(c.value, c.width * 2)}});
  }
  j["post_codes"] = post;

  const auto& io = m.io_log();
  size_t cmos = 0;
  Json listed = Json::array();
  // The loop runs to the end of the log even when the list is full, because the CMOS count needs
  // every access. Ports 0x70 and 0x71 are the index and data ports of the CMOS.
  for (size_t i = before.io; i < io.size(); ++i) {
    if (io[i].port == 0x70 || io[i].port == 0x71) ++cmos;
    if (listed.size() < kMaxListedIo) listed.push_back(IoText(io[i]));
  }
  j["io_accesses"] = io.size() - before.io;
  j["cmos_accesses"] = cmos;
  j["io"] = listed;
  // What each write of the CMOS index port selected, and whether it kept
  // non-maskable interrupts off.
  Json selects = Json::array();
  // Bit 7 of the index port masks non-maskable interrupts and the low seven bits select the
  // register. A write of 0x8F is shown as register 0x0F with nmi_disabled true. The cap here
  // applies to the selects found, so other port traffic does not use it up.
  for (size_t i = before.io; i < io.size() && selects.size() < kMaxListedIo; ++i)
    if (io[i].write && io[i].port == 0x70)
      selects.push_back({{"register", Hex(io[i].value & 0x7F, 2)},
                         {"nmi_disabled", (io[i].value & 0x80) != 0},
                         {"interrupts_enabled", io[i].interrupts_enabled}});
  j["cmos_selects"] = selects;
  j["interrupts"] = {{"before", before.interrupts}, {"after", m.interrupts_enabled()}};
  j["cli"] = m.cli_count - before.cli;
  j["sti"] = m.sti_count - before.sti;
  // Picoseconds become whole nanoseconds by truncation: 1999 ps is reported as 1 ns.
  j["elapsed_ns"] = (m.now_ps() - before.time_ps) / 1000;

  Json sets = Json::array();
  for (size_t i = before.pcd_sets; i < fw.pcd().sets().size(); ++i) sets.push_back(ToJson(boot, fw.pcd().sets()[i]));
  j["pcd_sets"] = sets;

  // With no relay target the key is still written, as an empty array, so readers of the report
  // need not test for it.
  Json relays = Json::array();
  if (auto* t = fw.relay_target())
    for (size_t i = before.relay_calls; i < t->calls.size(); ++i) relays.push_back(ToJson(t->calls[i]));
  j["relay_calls"] = relays;

  Json tables = Json::array();
  auto config = fw.ConfigTables();
  for (size_t i = before.config_tables; i < config.size(); ++i)
    tables.push_back({{"guid", sim::FormatGuid(config[i].VendorGuid)},
                      {"name", GuidName(config[i].VendorGuid)},
                      {"table", DescribePointer(boot, config[i].VendorTable)}});
  j["config_tables_installed"] = tables;

  j["pool"] = PoolDelta(boot, before);

  // What was drawn on (or read from) the console's screen during the step.
  Json drawing = Json::array();
  // The console is looked up again here and may be absent; the "blt" list is then empty.
  if (sim::DisplayOutput* console = boot.display().console()) {
    const auto& blts = console->calls.blts;
    for (size_t i = before.console_blts; i < blts.size() && drawing.size() < kMaxListedIo; ++i) {
      const sim::BltRecord& b = blts[i];
      Json d{{"operation", sim::BltOperationName(b.operation)},
             {"x", b.destination_x},
             {"y", b.destination_y},
             {"width", b.width},
             {"height", b.height},
             {"status", sim::StatusName(b.status)}};
      // Only these two operations read from the screen, so only for them are the source
      // coordinates a place on it. Buffer-to-video transfers and fills are shown by their
      // destination alone.
      if (b.operation == uint32_t(sim::BltOperation::VideoToBuffer) ||
          b.operation == uint32_t(sim::BltOperation::VideoToVideo)) {
        d["source_x"] = b.source_x;
        d["source_y"] = b.source_y;
      }
      drawing.push_back(d);
    }
  }
  j["blt"] = drawing;

  // Events notified during the step, in the order of their first
  // notification, those that closed themselves included.
  Json notified = Json::array();
  // Maps an event to its row in the result, so that a repeated notification raises "times" instead
  // of adding a row. A log of events 5, 7, 5 gives two rows: event 5 with times 2, then event 7
  // with times 1.
  std::map<uint64_t, size_t> row;
  const auto& log = fw.events().notifications();
  for (size_t i = before.notifications; i < log.size(); ++i) {
    const auto& n = log[i];
    if (auto it = row.find(n.event); it != row.end()) {
      notified[it->second]["times"] = notified[it->second]["times"].get<uint64_t>() + 1;
      continue;
    }
    // The priority level and the group come from the first notification of the event; later ones
    // change nothing but the count.
    Json x{{"event", n.event}, {"times", 1}, {"tpl", n.tpl}};
    // A group without a known name is shown by its GUID text, so the key is never empty for a
    // grouped event.
    if (n.has_group) x["group"] = GuidName(n.group).empty() ? sim::FormatGuid(n.group) : GuidName(n.group);
    row[n.event] = notified.size();
    notified.push_back(x);
  }
  j["events_notified"] = notified;

  Json hook_calls = Json::array();
  // The whole list of hooks goes along with each call, because a call names its hook by index and
  // the label is kept with the hook.
  for (size_t i = before.hook_calls; i < fw.hooks().calls().size(); ++i)
    hook_calls.push_back(ToJson(fw.hooks().calls()[i], fw.hooks().hooks()));
  j["hook_calls"] = hook_calls;
  Json attached = Json::array();
  for (size_t i = before.hooks; i < fw.hooks().hooks().size(); ++i) attached.push_back(i);
  // Left out when no hook was attached, unlike most of the lists here, which are written even when
  // empty.
  if (!attached.empty()) j["hooks_attached"] = attached;

  if (auto* r = fw.pointer_registry()) {
    Json registered = Json::array(), withdrawn = Json::array();
    const auto& entries = r->entries();
    // Starts at the first entry and not at the old length, since the step may have withdrawn a
    // registration made long before it. An entry both registered and withdrawn in this step
    // appears in both lists.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i >= before.pointers) registered.push_back(DescribePointer(boot, reinterpret_cast<const void*>(entries[i].address)));
      // Entries added during the step have no saved flag, so the index is checked first and they
      // count as not withdrawn before.
      bool was = i < before.withdrawn.size() && before.withdrawn[i];
      if (entries[i].withdrawn && !was)
        withdrawn.push_back(DescribePointer(boot, reinterpret_cast<const void*>(entries[i].address)));
    }
    j["pointers_registered"] = registered;
    j["pointers_withdrawn"] = withdrawn;
  }

  Json violations = Json::array();
  for (size_t i = before.violations; i < fw.violations().size(); ++i) violations.push_back(fw.violations()[i]);
  j["violations"] = violations;
  return j;
}

// ------------------------------------------------------------------ one call
struct Ctx {
  // Everything a handler needs for one call. The references point at data owned by the runner or
  // its caller, so a handler writes its outcome straight into the step's record, and what must
  // outlast the step goes into the runner's members.
  sim::Boot& boot;
  const sim::Step& step;
  StepRecord& rec;
  // Address and count from the last successful GetBoardTable, kept by the runner between steps so
  // that the next one can be compared with it.
  std::optional<std::pair<const void*, uint64_t>>& board_table;
  // Storage for signalled hook records. Appending to a deque leaves references to its older
  // elements valid, so earlier records stay where they are while later steps add more.
  std::deque<sim::Bytes>& records;
  // Run fills in one of the two protocol pointers, together with the slot, according to the
  // handler's target. For events and for steps on other modules all three stay null.
  PLATFORM_SERVICES_PROTOCOL* ps = nullptr;
  PLATFORM_DIAGNOSTICS_PROTOCOL* diag = nullptr;
  void* slot = nullptr;

  // Turns the raw slot value into a callable pointer. The bytes are copied because C++ does not
  // guarantee a cast between data and function pointers. Nothing checks Fn against the slot, so
  // each handler must name the type that belongs to its own row of kHandlers.
  template <typename Fn>
  Fn Slot() const {
    Fn fn;
    static_assert(sizeof fn == sizeof slot);
    std::memcpy(&fn, &slot, sizeof fn);
    return fn;
  }
  // A missing argument reads as 0, just like one given as 0. Handlers for which the difference
  // matters ask Has first.
  uint64_t U(const char* name) const {
    auto it = step.args.find(name);
    return it == step.args.end() ? 0 : it->second.integer;
  }
  bool Has(const char* name) const { return step.args.count(name) != 0; }
  // A missing argument gives a zeroed GUID, not a null pointer. Passing NULL to a service takes
  // Has, Null or PointArg.
  EFI_GUID G(const char* name) const {
    EFI_GUID g{};
    auto it = step.args.find(name);
    if (it != step.args.end()) sim::ParseGuid(it->second.string, &g);
    return g;
  }
  std::vector<UINTN> L(const char* name) const {
    std::vector<UINTN> v;
    auto it = step.args.find(name);
    if (it != step.args.end())
      for (const auto& item : it->second.list) v.push_back(item.integer);
    return v;
  }
  // Points into the step's own arguments, so it is valid while the step is. It is null when the
  // argument is missing; handlers that use the bytes without a test need the board to supply them.
  const sim::Bytes* B(const char* name) const {
    auto it = step.args.find(name);
    return it == step.args.end() ? nullptr : &it->second.bytes;
  }
  bool Flag(const char* name) const {
    auto it = step.args.find(name);
    return it != step.args.end() && it->second.boolean;
  }
  void Note(const std::string& s) const { rec.notes.push_back(s); }
  // Whether the board passes this pointer argument as NULL (`null = [...]`).
  bool Null(const char* name) const {
    // The list holds argument names: with null = ["this", "size"], Null("this") and Null("size")
    // are true and Null("buffer") is false.
    auto it = step.args.find("null");
    if (it == step.args.end()) return false;
    for (const auto& v : it->second.list)
      if (v.string == name) return true;
    return false;
  }
  // The services protocol as This, or NULL when the board says so.
  PLATFORM_SERVICES_PROTOCOL* This() const { return Null("this") ? nullptr : ps; }
  // Chooses between a local output and NULL in the call itself. A handler must ask Null again
  // before it reads such a local, because a NULL output leaves it at its starting value even when
  // the call succeeds.
  template <typename T>
  T* Or(const char* name, T* p) const {
    return Null(name) ? nullptr : p;
  }
};

// Variadic services are called with exactly as many UINTN arguments as given.
EFI_STATUS CallNoOp(PS_NO_OP fn, PLATFORM_SERVICES_PROTOCOL* p, const std::vector<UINTN>& v) {
  // The number of arguments of a variadic call is fixed when it is compiled, hence one case per
  // count. The elements are UINTN, so they travel at full width, which plain integer literals
  // would not. The last case may read v[7] because sizes 0 to 7 are taken above it.
  switch (v.size()) {
    case 0: return fn(p);
    case 1: return fn(p, v[0]);
    case 2: return fn(p, v[0], v[1]);
    case 3: return fn(p, v[0], v[1], v[2]);
    case 4: return fn(p, v[0], v[1], v[2], v[3]);
    case 5: return fn(p, v[0], v[1], v[2], v[3], v[4]);
    case 6: return fn(p, v[0], v[1], v[2], v[3], v[4], v[5]);
    case 7: return fn(p, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    default: return fn(p, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  }
}

EFI_STATUS CallVarArgs(PS_RELAY_VAR_ARGS fn, PLATFORM_SERVICES_PROTOCOL* p, UINTN a, UINTN b,
                       const std::vector<UINTN>& v) {
  // Same scheme as CallNoOp, behind two fixed arguments. The callee is not told how many values
  // follow, so the caller has to supply as many as it will read.
  switch (v.size()) {
    case 0: return fn(p, a, b);
    case 1: return fn(p, a, b, v[0]);
    case 2: return fn(p, a, b, v[0], v[1]);
    case 3: return fn(p, a, b, v[0], v[1], v[2]);
    case 4: return fn(p, a, b, v[0], v[1], v[2], v[3]);
    case 5: return fn(p, a, b, v[0], v[1], v[2], v[3], v[4]);
    case 6: return fn(p, a, b, v[0], v[1], v[2], v[3], v[4], v[5]);
    case 7: return fn(p, a, b, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    default: return fn(p, a, b, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  }
}

// "Relay(1, 0x11, 0x33, 0x22)" for the relay calls the step made.
std::string RelayBrief(sim::Boot& boot, size_t before) {
  // `before` is the length of the target's call log just before the service was called. A board
  // without a target and a target that was not reached give the same text.
  auto* t = boot.firmware().relay_target();
  if (!t || t->calls.size() <= before) return "target not called";
  std::string s;
  for (size_t i = before; i < t->calls.size(); ++i) {
    const auto& c = t->calls[i];
    // The texts come from the JSON form so that modes 0 and 2 show P2 as null or non-null here
    // too. A host address would make the summary differ from run to run.
    Json j = ToJson(c);
    s += (s.empty() ? "" : " ") + std::string("Relay(") + std::to_string(c.mode) + ", " + j["p1"].get<std::string>() +
         ", " + j["p2"].get<std::string>() + ", " + j["p3"].get<std::string>() + ")";
    if (c.mode == 0 && !c.varargs.empty()) {
      s += " varargs";
      for (UINTN v : c.varargs) s += " " + Hex(v);
    }
    if (c.mode == 2) s += " *p2=" + Hex(c.pointee);
  }
  return s;
}

// Plays the caller's part after a service has handed over a buffer. The address must be the exact
// start of a live block; any other pointer, null included, is noted and left alone, and "freed" is
// false.
void FreeCallerBuffer(Ctx& c, void* buf) {
  sim::Firmware& fw = c.boot.firmware();
  std::string pool_name;
  for (const auto& b : fw.pool().Live())
    if (b.address == reinterpret_cast<uintptr_t>(buf)) pool_name = b.pool;
  if (pool_name.empty()) {
    c.Note("the buffer is not a pool block the firmware gave out; not freed");
    c.rec.result["freed"] = false;
    return;
  }
  // A block has to go back to the pool it came from: SMM blocks through SmmFreePool, the rest
  // through the boot services.
  EFI_STATUS st = pool_name == "smm" ? fw.smst()->SmmFreePool(buf) : fw.system_table()->BootServices->FreePool(buf);
  c.rec.result["freed"] = st == EFI_SUCCESS;
  if (st != EFI_SUCCESS) c.Note(std::string("FreePool of the buffer returned ") + sim::StatusName(st));
}

// ------------------------------------------------------------------ services
void RunGetRawFileFromFv(Ctx& c) {
  // The outputs start as null and 0. They are read only after success and only if both were really
  // passed, and each early return still leaves the status in the record.
  EFI_GUID file = c.G("file");
  VOID* buf = nullptr;
  UINTN size = 0;
  EFI_STATUS st = c.Slot<PS_GET_RAW_FILE_FROM_FV>()(c.This(), c.Or("file", &file), c.Or("buffer", &buf),
                                                     c.Or("size", &size));
  c.rec.status = st;
  if (EFI_ERROR(st)) return;
  if (c.Null("buffer") || c.Null("size")) {
    c.Note("success with a NULL output argument");
    return;
  }
  c.rec.value = size;
  c.rec.result["size"] = size;
  c.rec.result["buffer"] = DescribePointer(c.boot, buf);
  c.rec.brief = "size=" + std::to_string(size);
  if (buf == nullptr) {
    c.Note("success with a NULL buffer");
    return;
  }
  // The service's size is not used as a read limit by itself, since it may exceed the block. With
  // size 100 in a 64-byte block the note is written and 16 bytes are shown; with size 5, just 5.
  size_t readable = ReadableBytes(c.boot, buf);
  if (size > readable && c.boot.firmware().pool().Owns(buf))
    c.Note("the size (" + std::to_string(size) + ") is larger than the buffer's pool block (" +
           std::to_string(readable) + " bytes)");
  size_t n = std::min<size_t>({size, readable, kFirstBytes});
  std::string first = HexBytes(static_cast<const uint8_t*>(buf), n);
  c.rec.result["first_bytes"] = first;
  if (!first.empty()) c.rec.brief += " first=" + first;
  // Comes last because the preview and the pointer's description need the block while it is still
  // allocated.
  FreeCallerBuffer(c, buf);
}

// Follows the same order as the raw file handler, but does not free the result: the table belongs
// to the driver.
void RunGetBoardTable(Ctx& c) {
  BOARD_TABLE_ENTRY* table = nullptr;
  UINTN count = 0;
  EFI_STATUS st = c.Slot<PS_GET_BOARD_TABLE>()(c.This(), c.Or("table", &table), c.Or("count", &count));
  c.rec.status = st;
  if (EFI_ERROR(st)) return;
  if (c.Null("table") || c.Null("count")) {
    c.Note("success with a NULL output argument");
    return;
  }
  c.rec.value = count;
  c.rec.result["count"] = count;
  c.rec.result["table"] = DescribePointer(c.boot, table);
  // Compared before the new pair is stored, otherwise the table would be compared with itself. The
  // first successful call has nothing to compare with and leaves the key out.
  if (c.board_table)
    c.rec.result["same_as_previous"] = c.board_table->first == table && c.board_table->second == count;
  c.board_table = std::make_pair(static_cast<const void*>(table), static_cast<uint64_t>(count));
  c.rec.brief = "count=" + std::to_string(count);

  size_t readable = ReadableBytes(c.boot, table);
  // Room for whole entries; a partial one at the end of the block is dropped by the division. For
  // a pointer that is not a pool block nothing is readable, so no entry is read whatever the count
  // says.
  size_t whole = readable / sizeof(BOARD_TABLE_ENTRY);
  if (count > whole)
    c.Note("the table holds room for " + std::to_string(whole) + " entries, fewer than the count " +
           std::to_string(count) + (readable == 0 && table ? " (it is not a pool block)" : ""));
  size_t listed = std::min<size_t>({count, whole, kMaxListedEntries});
  // Speaks up only when the cap did the cutting. Count 100 with room for 100 lists 64 and adds
  // this note; count 100 with room for 10 lists 10 and has had its note above.
  if (listed < std::min<size_t>(count, whole)) c.Note("only the first " + std::to_string(listed) + " entries are listed");
  Json entries = Json::array();
  for (size_t i = 0; i < listed; ++i) {
    BOARD_TABLE_ENTRY e;
    // Copied by bytes, since nothing guarantees that the table address suits the alignment of a
    // direct read.
    std::memcpy(&e, reinterpret_cast<const uint8_t*>(table) + i * sizeof e, sizeof e);
    // Packed fields are copied out before use: no reference may bind to them.
    entries.push_back({{"field0", static_cast<uint32_t>(e.Field0)},
                       {"field1", static_cast<uint32_t>(e.Field1)},
                       {"field2", static_cast<uint32_t>(e.Field2)},
                       {"field3", static_cast<uint8_t>(e.Field3)},
                       {"field4", static_cast<uint8_t>(e.Field4)},
                       {"field5", static_cast<uint64_t>(e.Field5)}});
  }
  c.rec.result["entries"] = entries;
}

// This service returns a plain value, so the record's status stays empty and is reported as null.
void RunReadTimeStamp(Ctx& c) {
  UINT64 v = c.Slot<PS_READ_TIME_STAMP>()(c.This());
  c.rec.value = v;
  c.rec.result["value"] = v;
  c.rec.brief = "value=" + std::to_string(v);
}

// Shared by the port and CMOS reads. `digits` is twice the width in bytes, 2 for a byte and 4 for
// a word, and affects the summary text alone; the report keeps the number.
void ByteResult(Ctx& c, uint64_t v, int digits) {
  c.rec.value = v;
  c.rec.result["value"] = v;
  c.rec.brief = "value=" + Hex(v, digits);
}

// The casts fit the argument to the slot's type and keep its low byte, so an index of 0x170 would
// arrive as 0x70.
void RunCmosRead8(Ctx& c) { ByteResult(c, c.Slot<PS_CMOS_READ8>()(c.This(), static_cast<UINT8>(c.U("index"))), 2); }
void RunCmosRead16(Ctx& c) { ByteResult(c, c.Slot<PS_CMOS_READ16>()(c.This(), static_cast<UINT8>(c.U("index"))), 4); }
void RunIndexedIoRead8(Ctx& c) {
  ByteResult(c,
             c.Slot<PS_INDEXED_IO_READ8>()(c.This(), static_cast<UINT8>(c.U("index_port")),
                                           static_cast<UINT8>(c.U("data_port")), static_cast<UINT8>(c.U("index"))),
             2);
}
// The writes return nothing, so the record gets neither status nor value. Their effect shows in
// the port accesses that Seen collects.
void RunCmosWrite8(Ctx& c) {
  c.Slot<PS_CMOS_WRITE8>()(c.This(), static_cast<UINT8>(c.U("index")), static_cast<UINT8>(c.U("value")));
}
void RunCmosWrite16(Ctx& c) {
  c.Slot<PS_CMOS_WRITE16>()(c.This(), static_cast<UINT8>(c.U("index")), static_cast<UINT16>(c.U("value")));
}
void RunIndexedIoWrite8(Ctx& c) {
  c.Slot<PS_INDEXED_IO_WRITE8>()(c.This(), static_cast<UINT8>(c.U("index_port")), static_cast<UINT8>(c.U("data_port")),
                                 static_cast<UINT8>(c.U("index")), static_cast<UINT8>(c.U("value")));
}

// Needs at least three values in "args", because they are indexed without a check. The log length
// is taken before the call so that the summary covers this step's relays and no earlier ones.
void RunRelayMode1(Ctx& c) {
  auto a = c.L("args");
  size_t before = c.boot.firmware().relay_target() ? c.boot.firmware().relay_target()->calls.size() : 0;
  c.rec.status = c.Slot<PS_RELAY_MODE1>()(c.This(), a[0], a[1], a[2]);
  c.rec.brief = RelayBrief(c.boot, before);
}

// As RunRelayMode1, with two values required.
void RunRelayMode2(Ctx& c) {
  auto a = c.L("args");
  size_t before = c.boot.firmware().relay_target() ? c.boot.firmware().relay_target()->calls.size() : 0;
  c.rec.status = c.Slot<PS_RELAY_MODE2>()(c.This(), a[0], a[1]);
  c.rec.brief = RelayBrief(c.boot, before);
}

// The first two values are the fixed arguments and must be there; the rest become the variable
// ones, possibly none.
void RunRelayVarArgs(Ctx& c) {
  auto a = c.L("args");
  std::vector<UINTN> rest(a.begin() + 2, a.end());
  auto* target = c.boot.firmware().relay_target();
  // The target reads its configured number of values through the marker;
  // more than were passed would read whatever follows on the stack, so the
  // missing ones are passed as zeros.
  if (target && target->config.vararg_count > rest.size()) {
    c.Note("the relay target reads " + std::to_string(target->config.vararg_count) + " variable arguments; " +
           std::to_string(rest.size()) + " given, zeros passed for the rest");
    // With args = [1, 2, 7] and a target that reads three values, rest goes from {7} to {7, 0, 0}.
    rest.resize(target->config.vararg_count, 0);
  }
  size_t before = target ? target->calls.size() : 0;
  c.rec.status = CallVarArgs(c.Slot<PS_RELAY_VAR_ARGS>(), c.This(), a[0], a[1], rest);
  c.rec.brief = RelayBrief(c.boot, before);
}

void RunNoOp(Ctx& c) { c.rec.status = CallNoOp(c.Slot<PS_NO_OP>(), c.This(), c.L("args")); }

void RunShowBootLogo(Ctx& c) {
  // Without logo_file the service gets NULL, not the zeroed GUID that G returns for a missing
  // argument.
  EFI_GUID logo = c.G("logo_file");
  sim::DisplayOutput* console = c.boot.display().console();
  const size_t before = console != nullptr ? console->calls.blts.size() : 0;
  c.rec.status = c.Slot<PS_SHOW_BOOT_LOGO>()(c.This(), c.Has("logo_file") ? &logo : nullptr);
  // The summary line: how many rectangles reached the screen.
  size_t drawn = 0;
  // Counts successful transfers from a buffer to the screen. Fills, reads of the screen and
  // refused transfers are left out, though they still appear in the step's "blt" list.
  if (console != nullptr)
    for (size_t i = before; i < console->calls.blts.size(); ++i)
      drawn += console->calls.blts[i].operation == uint32_t(sim::BltOperation::BufferToVideo) &&
               !EFI_ERROR(console->calls.blts[i].status);
  c.rec.result["drawn"] = drawn;
  c.rec.brief = "drawn=" + std::to_string(drawn);
}

// the text mode the console is left in, the native
// resolution the policy settled (diagnostics images), and the console-mode
// notifications other modules heard
// The text console's current mode as its own protocol reports it; null when
// the system table has no text console.
Json TextModeJson(Ctx& c) {
  // Checks both the console and its mode record, since either may be missing.
  // RunSetConsoleModeForDisplay tests for the null result before it looks at any key.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out = c.boot.firmware().system_table()->ConOut;
  if (con_out == nullptr || con_out->Mode == nullptr) return nullptr;
  Json j = Json::object();
  // Signed, and possibly negative when no mode is set. Such a value must not be cast and passed to
  // QueryMode, so the size is then left null.
  const INT32 mode = con_out->Mode->Mode;
  j["mode"] = mode;
  j["max_mode"] = con_out->Mode->MaxMode;
  // The simulated console's grid, read without a call the report would add
  // to its log; another console is asked through its protocol.
  sim::ConsoleModel* consoles = sim::ConsolesOf(c.boot.firmware());
  sim::TextOutput* text = consoles != nullptr ? consoles->text_console() : nullptr;
  UINTN columns = 0, rows = 0;
  // The simulated grid is used only if ConOut is that very console; if another protocol took its
  // place, the sizes of the simulated one could be wrong for it.
  if (text != nullptr && text->protocol() == con_out) {
    j["columns"] = text->size().columns;
    j["rows"] = text->size().rows;
  } else if (mode >= 0 && con_out->QueryMode != nullptr &&
             con_out->QueryMode(con_out, static_cast<UINTN>(mode), &columns, &rows) == EFI_SUCCESS) {
    j["columns"] = columns;
    j["rows"] = rows;
  } else {
    j["columns"] = nullptr;
    j["rows"] = nullptr;
  }
  j["cursor_visible"] = con_out->Mode->CursorVisible != 0;
  return j;
}

// The policy's state through the diagnostics protocol; null without it.
Json NativeResolutionJson(sim::Boot& boot) {
  // Locates the protocol itself and does not use Ctx::diag, which is empty in steps that call the
  // services protocol. This lets the console-mode step show the policy's state when the
  // diagnostics image is loaded.
  auto* diag = boot.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
  if (diag == nullptr || diag->GetNativeResolutionState == nullptr) return nullptr;
  PLATFORM_NATIVE_RESOLUTION_STATE state{};
  if (diag->GetNativeResolutionState(&state) != EFI_SUCCESS) return nullptr;
  Json j = Json::object();
  // A native width of 0 stands for "not settled yet"; "native" is null in that case, so 0x0 is not
  // reported as a resolution.
  j["settled"] = state.NativeWidth != 0;
  j["native"] = state.NativeWidth != 0
                    ? Json(std::to_string(state.NativeWidth) + "x" + std::to_string(state.NativeHeight))
                    : Json(nullptr);
  j["default_console"] = std::to_string(state.DefaultConsoleWidth) + "x" + std::to_string(state.DefaultConsoleHeight);
  j["policy_done"] = state.PolicyDone != 0;
  j["panel_rotation_support"] = state.PanelRotationSupport != 0;
  return j;
}

// The console's graphics output mode as its mode record says; null without
// one (or with UGA Draw instead).
Json GraphicsModeJson(sim::Boot& boot) {
  sim::DisplayOutput* console = boot.display().console();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = console != nullptr ? console->gop() : nullptr;
  if (gop == nullptr || gop->Mode == nullptr) return nullptr;
  Json j{{"mode", gop->Mode->Mode}, {"max_mode", gop->Mode->MaxMode}};
  j["resolution"] = gop->Mode->Info != nullptr ? Json(std::to_string(gop->Mode->Info->HorizontalResolution) + "x" +
                                                      std::to_string(gop->Mode->Info->VerticalResolution))
                                                : Json(nullptr);
  // The null is replaced by text because the summary of the console-mode step reads this key as a
  // string, and reading null that way would throw.
  if (j["resolution"].is_null()) j["resolution"] = "no mode information";
  return j;
}

void RunSetConsoleModeForDisplay(Ctx& c) {
  sim::ConsoleModeModules* modules = sim::ConsoleModeModulesOf(c.boot.firmware());
  // Read before the call; the difference afterwards is the number of notifications this step
  // caused.
  const uint64_t fired_before = modules ? modules->listener().fired() : 0;

  c.rec.status = c.Slot<PS_SET_CONSOLE_MODE_FOR_DISPLAY>()(c.This());

  Json text = TextModeJson(c);
  c.rec.result["text_mode"] = text;
  if (text.is_null()) {
    c.Note("no text console: the system table's ConOut is NULL");
    c.rec.brief = "no text console";
  } else {
    // The value is unsigned, so a negative mode is recorded as 0. The summary line and "text_mode"
    // keep the real number.
    c.rec.value = text["mode"].get<int64_t>() < 0 ? 0 : text["mode"].get<uint64_t>();
    c.rec.brief = "text mode " + std::to_string(text["mode"].get<int64_t>());
    if (!text["columns"].is_null())
      c.rec.brief += " (" + std::to_string(text["columns"].get<uint64_t>()) + "x" +
                     std::to_string(text["rows"].get<uint64_t>()) + ")";
  }

  // The other half of the pair: the console's graphics mode.
  Json graphics = GraphicsModeJson(c.boot);
  c.rec.result["graphics_mode"] = graphics;
  if (!graphics.is_null())
    c.rec.brief += ", graphics mode " + std::to_string(graphics["mode"].get<uint64_t>()) + " (" +
                   graphics["resolution"].get<std::string>() + ")";

  Json native = NativeResolutionJson(c.boot);
  c.rec.result["native_resolution"] = native;
  if (native.is_null()) {
    c.Note("the native resolution is visible only through the diagnostics image");
  } else {
    c.rec.brief += std::string(", native ") + (native["settled"].get<bool>() ? native["native"].get<std::string>()
                                                                            : std::string("not settled"));
  }

  Json notify = Json::object();
  if (modules != nullptr) {
    sim::ConsoleModeListener& listener = modules->listener();
    notify["listener"] = listener.present();
    notify["handles"] = listener.HandlesNow();
    if (listener.present()) {
      notify["fired_during_step"] = listener.fired() - fired_before;
      notify["fired_total"] = listener.fired();
      notify["installations_seen"] = listener.installations_seen();
      Json modes = Json::array();
      // Uses the notification count as an index, which relies on the listener storing one text
      // mode for each time it fires. With 2 before and 4 now, entries 2 and 3 are listed.
      for (size_t i = fired_before; i < listener.text_modes().size(); ++i) modes.push_back(listener.text_modes()[i]);
      notify["text_mode_at_notify"] = modes;
      c.rec.brief += ", " + std::to_string(listener.fired() - fired_before) + " notification" +
                     (listener.fired() - fired_before == 1 ? "" : "s");
    }
    notify["setup_policy_ready"] = modules->setup_policy_ready().installed();
  }
  c.rec.result["console_mode_notify"] = notify;
}

// The graphics output passed is the console's, or the output the step names;
// the service reports nothing, so the step has no status. The result shows
// the mode sets the display saw and every output's resolution afterwards.
void RunSetGraphicsResolution(Ctx& c) {
  sim::DisplayModel& display = c.boot.display();
  std::vector<sim::DisplayOutput*> outputs;  // the console first, then the outputs in board order
  if (display.console() != nullptr) outputs.push_back(display.console());
  // The mode-set counts taken below run parallel to this vector, so its order must not change
  // between the call and the loop that compares them.
  for (size_t i = 0; i < display.output_count(); ++i) outputs.push_back(&display.output(i));
  sim::DisplayOutput* target = c.Has("output") ? &display.output(c.U("output")) : display.console();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = target != nullptr ? target->gop() : nullptr;
  c.rec.result["graphics_output"] =
      gop == nullptr ? "null" : target->is_console() ? "console" : "output " + target->name();
  // NULL reaches the service for two different reasons, no console output at all or one without a
  // graphics output protocol. The notes keep them apart, since "graphics_output" reads "null" for
  // both.
  if (target == nullptr) c.rec.notes.push_back("the board has no console graphics output: NULL is passed");
  else if (gop == nullptr) c.rec.notes.push_back("the board draws with UGA Draw: NULL is passed");
  std::vector<size_t> before;
  for (auto* o : outputs) before.push_back(o->calls.set_mode.size());

  // An explicit null in the board overrides the output chosen above. The resolutions and mode sets
  // of all outputs are still gathered.
  if (c.Null("graphics_output")) {
    gop = nullptr;
    c.rec.result["graphics_output"] = "null";
  }
  c.Slot<PS_SET_GRAPHICS_RESOLUTION>()(c.This(), gop, static_cast<UINT32>(c.U("width")),
                                       static_cast<UINT32>(c.U("height")));

  Json sets = Json::array();
  // Looks at every output and not just the target, so a mode set on a display the step did not
  // name shows as well.
  for (size_t i = 0; i < outputs.size(); ++i)
    for (size_t k = before[i]; k < outputs[i]->calls.set_mode.size(); ++k)
      sets.push_back({{"output", outputs[i]->name()}, {"mode", outputs[i]->calls.set_mode[k]}});
  Json shown = Json::object();
  for (auto* o : outputs) shown[o->name()] = sim::FormatDisplayMode(o->resolution());
  c.rec.result["mode_sets"] = sets;
  c.rec.result["resolutions"] = shown;
  c.rec.brief = std::to_string(sets.size()) + (sets.size() == 1 ? " mode set" : " mode sets");
  if (display.output_count() != 0)
    c.rec.brief += ", output 0 at " + sim::FormatDisplayMode(display.output(0).resolution());
}

// ------------------------------------------------------------------ diagnostics lookups
// Outputs start as these, so that a lookup that leaves them alone shows.
constexpr UINT8 kUntouched8 = 0xFF;
constexpr UINT64 kUntouched64 = ~0ULL;
constexpr UINT32 kUntouched32 = ~0U;

// Slot under another name, for handlers whose slot was read from the diagnostics protocol. Those
// members take no This argument, unlike the services.
template <typename Fn>
Fn Member(const Ctx& c) {
  return c.Slot<Fn>();
}

std::string AddressText(uint64_t v) { return Hex(v); }

// Records the count even when the status is an error, so a board can expect both. A count of 255
// equals the starting value and is therefore reported as untouched.
void CountResult(Ctx& c, EFI_STATUS st, UINT8 count) {
  c.rec.status = st;
  c.rec.value = count;
  c.rec.result["count"] = count;
  c.rec.result["count_untouched"] = count == kUntouched8;
  c.rec.brief = "count=" + std::to_string(count);
}

void RunFlashMapGetBase(Ctx& c) {
  UINT64 base = Member<DIAG_FLASH_MAP_GET_BASE>(c)();
  c.rec.value = base;
  c.rec.result["base"] = AddressText(base);
  c.rec.brief = "base=" + AddressText(base);
}

void RunFlashMapCountVisibleEntries(Ctx& c) {
  UINT8 count = kUntouched8;
  EFI_STATUS st = Member<DIAG_FLASH_MAP_COUNT_VISIBLE_ENTRIES>(c)(&count);
  CountResult(c, st, count);
}

void RunFlashMapCountEntriesOfType(Ctx& c) {
  EFI_GUID type = c.G("type");
  UINT8 count = kUntouched8;
  EFI_STATUS st = Member<DIAG_FLASH_MAP_COUNT_ENTRIES_OF_TYPE>(c)(&type, &count);
  CountResult(c, st, count);
}

// All four outputs get their starting pattern before the call. The identifier is filled byte by
// byte with 0xFF so that it can be tested the same way.
void RunFlashMapGetEntry(Ctx& c) {
  EFI_GUID type = c.G("type");
  UINT8 id[16];
  std::memset(id, kUntouched8, sizeof id);
  UINT64 offset = kUntouched64, size = kUntouched64;
  UINT32 attributes = kUntouched32;
  EFI_STATUS st = Member<DIAG_FLASH_MAP_GET_ENTRY>(c)(&type, static_cast<UINT8>(c.U("instance")), id, &offset, &size,
                                                       &attributes);
  c.rec.status = st;
  // One changed output is enough to make this false. It is reported only for a failing lookup,
  // where the outputs should have been left as they were.
  bool untouched = offset == kUntouched64 && size == kUntouched64 && attributes == kUntouched32;
  for (UINT8 b : id) untouched = untouched && b == kUntouched8;
  if (EFI_ERROR(st)) {
    c.rec.result["outputs_untouched"] = untouched;
    return;
  }
  EFI_GUID id_guid;
  // Copied because a byte array need not be aligned for a GUID. The report shows both the raw
  // bytes and the GUID text.
  std::memcpy(&id_guid, id, sizeof id_guid);
  c.rec.value = offset;
  c.rec.result["id"] = HexBytes(id, sizeof id);
  c.rec.result["id_guid"] = sim::FormatGuid(id_guid);
  c.rec.result["offset"] = Hex(offset);
  c.rec.result["size"] = Hex(size);
  c.rec.result["attributes"] = Hex(attributes);
  c.rec.result["hidden"] = (attributes & FlashMapEntryHidden) != 0;
  c.rec.brief = "offset=" + Hex(offset) + " size=" + Hex(size);
}

// Common end of the two area lookups, by instance and by identifier. On failure the values are not
// reported, just whether both outputs kept their starting pattern.
void AreaResult(Ctx& c, EFI_STATUS st, UINT64 address, UINT64 size) {
  c.rec.status = st;
  if (EFI_ERROR(st)) {
    c.rec.result["outputs_untouched"] = address == kUntouched64 && size == kUntouched64;
    return;
  }
  c.rec.value = address;
  c.rec.result["address"] = AddressText(address);
  c.rec.result["size"] = Hex(size);
  c.rec.brief = "address=" + AddressText(address) + " size=" + Hex(size);
}

void RunFlashMapGetArea(Ctx& c) {
  EFI_GUID type = c.G("type");
  UINT64 address = kUntouched64, size = kUntouched64;
  EFI_STATUS st = Member<DIAG_FLASH_MAP_GET_AREA>(c)(&type, static_cast<UINT8>(c.U("instance")), &address, &size);
  AreaResult(c, st, address, size);
}

// For lookups that return the value itself and no status. `what` serves both as the key in the
// result and as the label in the summary.
void ValueResult(Ctx& c, const char* what, UINT64 v) {
  c.rec.value = v;
  c.rec.result[what] = Hex(v);
  c.rec.brief = std::string(what) + "=" + Hex(v);
}

void RunFlashMapGetAreaAddress(Ctx& c) {
  EFI_GUID type = c.G("type");
  ValueResult(c, "address", Member<DIAG_FLASH_MAP_GET_AREA_ADDRESS>(c)(&type, static_cast<UINT8>(c.U("instance"))));
}

void RunFlashMapFindAreaById(Ctx& c) {
  EFI_GUID type = c.G("type");
  const sim::Bytes* id = c.B("id");
  UINT64 address = kUntouched64, size = kUntouched64;
  // The identifier is used without a test, so the board must give "id" for this step and for the
  // two by-identifier lookups below.
  EFI_STATUS st = Member<DIAG_FLASH_MAP_FIND_AREA_BY_ID>(c)(&type, id->data(), static_cast<UINT8>(c.U("instance")),
                                                             &address, &size);
  AreaResult(c, st, address, size);
}

void RunFlashMapGetAreaAddressById(Ctx& c) {
  EFI_GUID type = c.G("type");
  ValueResult(c, "address",
              Member<DIAG_FLASH_MAP_GET_AREA_VALUE_BY_ID>(c)(&type, c.B("id")->data(), static_cast<UINT8>(c.U("instance"))));
}

// Same call type and arguments as the address lookup above. What differs is the slot, which comes
// from the row in kHandlers, and the label.
void RunFlashMapGetAreaSizeById(Ctx& c) {
  EFI_GUID type = c.G("type");
  ValueResult(c, "size",
              Member<DIAG_FLASH_MAP_GET_AREA_VALUE_BY_ID>(c)(&type, c.B("id")->data(), static_cast<UINT8>(c.U("instance"))));
}

// The hook point GUID of a step: NULL for "null".
bool PointArg(const Ctx& c, EFI_GUID* guid) {
  // A missing "point" and the word "null" both return false and leave the GUID alone; callers then
  // pass NULL.
  auto it = c.step.args.find("point");
  if (it == c.step.args.end() || it->second.string == "null") return false;
  sim::ParseGuid(it->second.string, guid);
  return true;
}

void RunFindHookPoint(Ctx& c) {
  EFI_GUID guid{};
  bool given = PointArg(c, &guid);
  HOOK_POINT* p = Member<DIAG_FIND_HOOK_POINT>(c)(given ? &guid : nullptr);
  c.rec.result["found"] = p != nullptr;
  // Set before the early return, so a missing hook point has the value 0 and not none. One that
  // was found but not yet signalled also has 0; "found" tells them apart.
  c.rec.value = 0;
  if (p == nullptr) {
    c.rec.brief = "not found";
    return;
  }
  c.rec.result["point"] = DescribePointer(c.boot, p);
  // Merges the hook point's own fields into the object that already holds "found" and "point".
  c.rec.result.update(ToJson(c.boot, *p));
  c.rec.value = p->SignalCount;
  c.rec.brief = "signal_count=" + std::to_string(p->SignalCount);
}

// The record comes in one of three ways: NULL with null_record, the exact bytes of "record", or a
// header built here around "payload", which may be empty. The null flag wins over the other two.
void RunSignalHookPoint(Ctx& c) {
  EFI_GUID guid{};
  bool given = PointArg(c, &guid);
  HOOK_RECORD* record = nullptr;
  if (!c.Flag("null_record")) {
    // The hook point keeps a pointer to the latest record, so the record
    // lives as long as the boot.
    sim::Bytes& r = c.records.emplace_back();
    if (const sim::Bytes* raw = c.B("record")) {
      r = *raw;
    } else {
      const sim::Bytes* payload = c.B("payload");
      size_t n = payload ? payload->size() : 0;
      r.assign(sizeof(HOOK_RECORD) + n, 0);
      // Size counts the header and the payload together, so a 4-byte payload gives
      // sizeof(HOOK_RECORD) + 4. It is the first field and goes to offset 0; the other header
      // fields stay zero.
      UINT32 size = static_cast<UINT32>(r.size());
      std::memcpy(r.data(), &size, sizeof size);
      if (n) std::memcpy(r.data() + sizeof(HOOK_RECORD), payload->data(), n);
    }
    c.rec.result["record_before"] = HexBytes(r.data(), r.size());
    // Points into the vector's buffer, so the vector must not be resized or reassigned from here
    // on.
    record = reinterpret_cast<HOOK_RECORD*>(r.data());
  }
  size_t calls_before = c.boot.firmware().hooks().calls().size();
  EFI_STATUS st = Member<DIAG_SIGNAL_HOOK_POINT>(c)(given ? &guid : nullptr, record);
  c.rec.status = st;
  c.rec.result["hooks_called"] = c.boot.firmware().hooks().calls().size() - calls_before;
  if (record != nullptr) {
    // The hooks work on the record in place, so it is read again after the call. The last element
    // is still this step's record, as it was added above.
    const sim::Bytes& r = c.records.back();
    UINT32 status;
    std::memcpy(&status, r.data() + offsetof(HOOK_RECORD, Status), sizeof status);
    // The step's value is the status written in the record, while its status is what the
    // signalling call returned. A board can expect them separately.
    c.rec.value = status;
    c.rec.result["record_after"] = HexBytes(r.data(), r.size());
    c.rec.result["record_status"] = Hex(status);
    c.rec.brief = "record status=" + Hex(status) + " hooks called=" + std::to_string(c.rec.result["hooks_called"].get<size_t>());
  }
}

void RunPostCode(Ctx& c) {
  size_t before = c.boot.machine().post().codes.size();
  UINT32 v = Member<DIAG_POST_CODE>(c)(static_cast<UINT32>(c.U("value")));
  c.rec.value = v;
  c.rec.result["returned"] = Hex(v);
  // Judged by whether the port's log has grown, not by the value returned.
  c.rec.result["reached_port"] = c.boot.machine().post().codes.size() > before;
  c.rec.brief = "returned=" + Hex(v) + (c.rec.result["reached_port"].get<bool>() ? " on the port" : " kept off the port");
}

void RunPostCodeEnabled(Ctx& c) {
  BOOLEAN on = Member<DIAG_POST_CODE_ENABLED>(c)();
  c.rec.value = on ? 1 : 0;
  c.rec.result["enabled"] = on != 0;
  c.rec.brief = on ? "TRUE" : "FALSE";
}

void RunRuntimeState(Ctx& c) {
  PLATFORM_RUNTIME_STATE state;
  // Zeroed first, so fields the driver leaves alone read as null or false and not as leftovers of
  // the stack.
  std::memset(&state, 0, sizeof state);
  EFI_STATUS st = Member<DIAG_GET_RUNTIME_STATE>(c)(&state);
  c.rec.status = st;
  if (EFI_ERROR(st)) return;
  c.rec.result = ToJson(c.boot, state);
  c.rec.brief = std::string("boot services ") + (state.BootServicesEnded ? "ended" : "running") +
                (state.GoneVirtual ? ", virtual" : "") + ", registry " + (state.RuntimePointerRegistry ? "found" : "none");
}

// ------------------------------------------------------------------ flash and timing
void RunSpiFlashState(Ctx& c) {
  SPI_FLASH_STATE state;
  std::memset(&state, 0, sizeof state);
  // The type is taken from the protocol's own declaration, so a changed signature shows up here as
  // a compile error instead of a wrong call.
  c.rec.status = Member<decltype(PLATFORM_DIAGNOSTICS_PROTOCOL::GetSpiFlashState)>(c)(&state);
  if (EFI_ERROR(*c.rec.status)) return;
  c.rec.result = ToJson(c.boot, state);
  // Keeps the low 32 bits, which the summary prints as eight digits: 0xFFFFFFFFFF000000 would be
  // given as 0xFF000000.
  c.rec.value = state.BiosRegionMapped & 0xFFFFFFFF;
  c.rec.brief = "BIOS region mapped at " + Hex(state.BiosRegionMapped & 0xFFFFFFFF, 8);
}

void RunFlashPartState(Ctx& c) {
  FLASH_PART_STATE state;
  std::memset(&state, 0, sizeof state);
  c.rec.status = Member<decltype(PLATFORM_DIAGNOSTICS_PROTOCOL::GetFlashPartState)>(c)(&state);
  if (EFI_ERROR(*c.rec.status)) return;
  c.rec.result = ToJson(c.boot, state);
  uint32_t id = 0;
  // Takes the first four bytes of the identifier as one number in the host's byte order, without
  // reading it through a pointer of another type.
  std::memcpy(&id, &state.Device.Id, sizeof id);
  c.rec.value = id;
  c.rec.brief = "device record id " + Hex(id, 8);
}

void RunTscFrequency(Ctx& c) {
  const uint64_t hz = Member<decltype(PLATFORM_DIAGNOSTICS_PROTOCOL::GetTscFrequency)>(c)();
  c.rec.value = hz;
  c.rec.result["hz"] = hz;
  c.rec.brief = std::to_string(hz) + " Hz";
}

void RunSmbusIoBase(Ctx& c) {
  const uint16_t base = Member<decltype(PLATFORM_DIAGNOSTICS_PROTOCOL::GetSmbusIoBase)>(c)();
  c.rec.value = base;
  c.rec.result["io_base"] = Hex(base, 4);
  c.rec.brief = Hex(base, 4);
}

// ------------------------------------------------------------------ other modules
void RunInstallRuntimePointerRegistry(Ctx& c) {
  // Acts on the simulated firmware and not on the driver. Run looks up no protocol for such a
  // step, so it works even when the driver has installed none.
  c.rec.status = c.boot.firmware().InstallPointerRegistry();
  if (c.rec.status == EFI_NOT_FOUND) c.Note("the board has no runtime pointer registry");
}

void RunInstallSmmVariable(Ctx& c) {
  sim::LogoModules* m = sim::LogoModulesOf(c.boot.firmware());
  // A board without the module gives EFI_NOT_FOUND, which a board file can expect like any other
  // status.
  c.rec.status = m ? m->smm_variable().Install() : EFI_NOT_FOUND;
  if (c.rec.status == EFI_NOT_FOUND) c.Note("the board has no SMM variable module");
  if (c.rec.status == EFI_ALREADY_STARTED) c.Note("the SMM variable protocol is installed already");
}

void RunHasDefaultCertificate(Ctx& c) {
  const BOOLEAN answer = Member<decltype(PLATFORM_DIAGNOSTICS_PROTOCOL::HasDefaultCertificate)>(c)();
  c.rec.value = answer ? 1 : 0;
  c.rec.result["answer"] = answer != 0;
  c.rec.brief = answer ? "TRUE" : "FALSE";
}

// Decodes UTF-8 from the board file into one 16-bit unit per character. The lead byte gives the
// length and the top bits, each following byte adds six more. C3 A9 starts as 3 and becomes 3 << 6
// | 0x29 = 0xE9.
std::u16string Utf16Of(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = uint8_t(s[i]);
    uint32_t u = b;
    size_t n = 1;
    if ((b & 0xE0) == 0xC0) u = b & 0x1F, n = 2;
    else if ((b & 0xF0) == 0xE0) u = b & 0x0F, n = 3;
    else if ((b & 0xF8) == 0xF0) u = b & 0x07, n = 4;
    // Stops at the end of the string when a sequence is cut short. The index then moves past the
    // end and the outer loop finishes.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) u = u << 6 | (uint8_t(s[i + k]) & 0x3F);
    // A character above 0xFFFF does not fit one unit and becomes a question mark; no surrogate
    // pairs are produced.
    out += u <= 0xFFFF ? char16_t(u) : u'?';
    i += n;
  }
  return out;
}

std::string TextArg(const Ctx& c, const char* name) {
  auto it = c.step.args.find(name);
  return it == c.step.args.end() ? std::string() : it->second.string;
}

void RunHasTextOnlyConsole(Ctx& c) {
  const BOOLEAN answer = Member<decltype(PLATFORM_DIAGNOSTICS_PROTOCOL::HasTextOnlyConsole)>(c)();
  c.rec.value = answer ? 1 : 0;
  c.rec.result["answer"] = answer != 0;
  c.rec.brief = answer ? "TRUE" : "FALSE";
}

void RunCopyStringToTextConsoles(Ctx& c) {
  const std::string text = TextArg(c, "text");
  // Held in a named variable so that the terminated text passed below lives through the call. The
  // summary quotes the board's original text.
  const std::u16string wide = Utf16Of(text);
  Member<decltype(PLATFORM_DIAGNOSTICS_PROTOCOL::CopyStringToTextConsoles)>(c)(wide.c_str());
  c.rec.brief = "\"" + text + "\"";
}

void RunPrintXY(Ctx& c) {
  const std::string text = TextArg(c, "text");
  const std::u16string wide = Utf16Of(text);
  // Gives null for a missing colour, so the driver sees "not given" and not black. The number is
  // read as 0xRRGGBB and stored in the pixel's order of blue, green, red: 0x112233 becomes 0x33,
  // 0x22, 0x11.
  auto colour = [&](const char* name, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* p) -> const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* {
    if (!c.Has(name)) return nullptr;
    const uint64_t v = c.U(name);
    *p = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 0};
    return p;
  };
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL fg{}, bg{};
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* fgp = colour("foreground", &fg);
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bgp = colour("background", &bg);
  // The board's text goes in as an argument of "%s" and not as the format, so percent signs in it
  // are printed as they stand.
  const UINTN drawn = Member<decltype(PLATFORM_DIAGNOSTICS_PROTOCOL::PrintXY)>(c)(
      UINTN(c.U("x")), UINTN(c.U("y")), fgp, bgp, u"%s", wide.c_str());
  c.rec.value = drawn;
  c.rec.result["characters"] = drawn;
  c.rec.brief = std::to_string(drawn) + " characters at (" + std::to_string(c.U("x")) + "," +
                std::to_string(c.U("y")) + ")";
}
// a finished picture, drawn and possibly reported
typedef EFI_STATUS(EFIAPI* DIAG_FINISHED_PICTURE)(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX,
                                                   INTN* PositionY, UINTN* Width, UINTN* Height);

// Receives a picture the driver allocated, shows it, passes it on if asked, and frees it. Both
// users share the call type; may_report is what sets them apart.
void FinishedPicture(Ctx& c, bool may_report) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bitmap = nullptr;
  INTN x = 0, y = 0;
  UINTN width = 0, height = 0;
  c.rec.status = Member<DIAG_FINISHED_PICTURE>(c)(&bitmap, &x, &y, &width, &height);
  // Nothing was handed over on failure, so there is no picture to draw or free.
  if (c.rec.status != EFI_SUCCESS) return;
  c.rec.result["x"] = static_cast<int64_t>(x);
  c.rec.result["y"] = static_cast<int64_t>(y);
  c.rec.result["width"] = width;
  c.rec.result["height"] = height;
  c.rec.brief = std::to_string(width) + "x" + std::to_string(height) + " at (" + std::to_string(x) + ", " +
                std::to_string(y) + ")";
  sim::Firmware& fw = c.boot.firmware();
  EFI_BOOT_SERVICES* bs = fw.system_table()->BootServices;
  // Drawing is on unless the board says draw = false. Reporting is the opposite and needs report =
  // true.
  const bool draw = !c.Has("draw") || c.Flag("draw");
  if (draw) {
    void* iface = nullptr;
    if (fw.handles().Handle(fw.system_table()->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &iface) ==
        EFI_SUCCESS) {
      auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(iface);
      // A negative position would turn into a huge unsigned number, so it is recorded as
      // EFI_INVALID_PARAMETER without a call. The row length is the picture's width in bytes, as
      // its rows follow each other without padding.
      const EFI_STATUS drawn = x < 0 || y < 0 ? EFI_INVALID_PARAMETER
                                              : gop->Blt(gop, bitmap, EfiBltBufferToVideo, 0, 0, UINTN(x), UINTN(y),
                                                         width, height, width * sizeof(*bitmap));
      c.rec.result["drawn"] = sim::StatusName(drawn);
      if (drawn != EFI_SUCCESS) c.Note("the picture could not be drawn where it was placed");
    } else {
      c.Note("the console has no graphics output to draw on");
    }
  }
  if (may_report && c.Flag("report")) {
    auto* boot_logo = c.boot.Locate<EFI_BOOT_LOGO_PROTOCOL>(gEfiBootLogoProtocolGuid);
    if (boot_logo == nullptr) {
      c.Note("no EFI_BOOT_LOGO_PROTOCOL to report the logo to");
    } else {
      const EFI_STATUS reported = boot_logo->SetBootLogo(boot_logo, bitmap, UINTN(x), UINTN(y), width, height);
      c.rec.result["set_boot_logo"] = sim::StatusName(reported);
    }
  }
  // Comes after both drawing and reporting, which read the pixels, and is reached whether or not
  // they succeeded.
  bs->FreePool(bitmap);
}

void RunComposeLogoCatalogue(Ctx& c) { FinishedPicture(c, false); }
void RunGetBootLogoImage(Ctx& c) { FinishedPicture(c, true); }
// the setup configuration's ready signal, and the native
// resolution policy's state
void RunInstallSetupPolicyReady(Ctx& c) {
  sim::ConsoleModeModules* m = sim::ConsoleModeModulesOf(c.boot.firmware());
  c.rec.status = m ? m->setup_policy_ready().Install() : EFI_NOT_FOUND;
  if (c.rec.status == EFI_NOT_FOUND) c.Note("the board has no setup configuration ready signal");
  if (c.rec.status == EFI_ALREADY_STARTED) c.Note("SETUP_POLICY_READY_PROTOCOL is installed already");
}

void RunNativeResolutionState(Ctx& c) {
  PLATFORM_NATIVE_RESOLUTION_STATE state{};
  // The driver is asked twice: here through the slot, for the status and the summary, and then by
  // NativeResolutionJson for the detailed result.
  c.rec.status = Member<decltype(PLATFORM_DIAGNOSTICS_PROTOCOL::GetNativeResolutionState)>(c)(&state);
  c.rec.result = NativeResolutionJson(c.boot);
  // Keeps "result" an object when there is no state to show, as it is for other steps.
  if (c.rec.result.is_null()) c.rec.result = Json::object();
  c.rec.brief = state.NativeWidth != 0
                    ? "native " + std::to_string(state.NativeWidth) + "x" + std::to_string(state.NativeHeight)
                    : std::string("native resolution not settled");
  if (state.PolicyDone) c.rec.brief += ", policy done";
}

// ------------------------------------------------------------------ events
// The graphics output a graphics-mode lookup is given: the display output
// the step names, or the console's.
sim::DisplayOutput* LookupTarget(Ctx& c) {
  sim::DisplayModel& display = c.boot.display();
  return c.Has("output") ? &display.output(c.U("output")) : display.console();
}

std::string TargetName(const sim::DisplayOutput* o) {
  return o == nullptr ? "none" : o->is_console() ? "console" : "output " + o->name();
}

// FindBestGraphicsMode and SelectGraphicsMode: the mode chosen (number and
// size) for the size asked. Outputs start as all ones, so one left alone
// shows.
void GraphicsModeChoice(Ctx& c, bool select) {
  sim::DisplayOutput* target = LookupTarget(c);
  // Becomes null for three reasons: the board asks for it, there is no output, or the output has
  // no graphics protocol. "graphics_output" then reads "null".
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = c.Or("graphics_output", target != nullptr ? target->gop() : nullptr);
  c.rec.result["graphics_output"] = gop == nullptr ? "null" : TargetName(target);
  UINT32 number = kUntouched32, width = kUntouched32, height = kUntouched32;
  const UINT32 w = static_cast<UINT32>(c.U("width")), h = static_cast<UINT32>(c.U("height"));
  // The two members take the same outputs in different orders: here width, height, number, and in
  // the other branch number, width, height. All are UINT32 pointers, so the compiler would not
  // notice a swap.
  if (select) {
    c.rec.status = c.diag->SelectGraphicsMode(gop, w, h, c.Or("mode_width", &width), c.Or("mode_height", &height),
                                              c.Or("mode_number", &number));
  } else {
    c.rec.status = c.diag->FindBestGraphicsMode(gop, w, h, c.Or("mode_number", &number), c.Or("mode_width", &width),
                                                c.Or("mode_height", &height));
  }
  // Turns the starting pattern into the word "untouched", so that 4294967295 is not taken for a
  // mode or a size.
  auto out = [](UINT32 v) { return v == kUntouched32 ? Json("untouched") : Json(v); };
  c.rec.result["mode"] = out(number);
  c.rec.result["width"] = out(width);
  c.rec.result["height"] = out(height);
  // Set whenever the lookup wrote a number, even with an error status. If it wrote none, an
  // expected value fails with "got none".
  if (number != kUntouched32) c.rec.value = number;
  c.rec.brief = "asked " + std::to_string(w) + "x" + std::to_string(h);
  if (!EFI_ERROR(*c.rec.status))
    c.rec.brief += ", mode " + (number == kUntouched32 ? std::string("-") : std::to_string(number)) + " (" +
                   std::to_string(width) + "x" + std::to_string(height) + ")";
}

void RunFindBestGraphicsMode(Ctx& c) { GraphicsModeChoice(c, false); }
void RunSelectGraphicsMode(Ctx& c) { GraphicsModeChoice(c, true); }

// The preferred resolution of an output's EDID (the console's without `output`).
void RunGetEdidPreferredResolution(Ctx& c) {
  sim::DisplayOutput* target = LookupTarget(c);
  // An output without an EDID gives null, like a missing output; the null is passed on so the
  // driver's own answer to it is recorded.
  const EFI_EDID_DISCOVERED_PROTOCOL* edid = c.Or("edid", target != nullptr ? target->edid() : nullptr);
  c.rec.result["edid"] = edid == nullptr ? "null" : TargetName(target);
  UINT32 width = kUntouched32, height = kUntouched32;
  c.rec.status = c.diag->GetEdidPreferredResolution(edid, c.Or("width", &width), c.Or("height", &height));
  auto out = [](UINT32 v) { return v == kUntouched32 ? Json("untouched") : Json(v); };
  c.rec.result["width"] = out(width);
  c.rec.result["height"] = out(height);
  if (width != kUntouched32) c.rec.value = width;
  if (!EFI_ERROR(*c.rec.status)) c.rec.brief = std::to_string(width) + "x" + std::to_string(height);
}

void RunExitBootServices(Ctx& c) { c.rec.status = c.boot.ExitBootServices(); }
void RunVirtualAddressChange(Ctx& c) { c.rec.status = c.boot.SetVirtualAddressMap(); }
// Signalling an event group returns nothing, so these two steps have no status. What they set off
// is found in "events_notified".
void RunReadyToBoot(Ctx& c) { c.boot.SignalReadyToBoot(); }
void RunGroup(Ctx& c) { c.boot.SignalGroup(c.G("guid")); }

// One row ties a name in the board file to the function that runs it and tells Run what to look up
// first. A new step needs a row here and a Run function with the matching call type.
struct Handler {
  const char* name;
  bool is_event;
  // This offset decides what is called. The slot number beside it is used for messages alone, and
  // nothing checks the two against each other.
  size_t slot_offset;  // in the services or diagnostics protocol; kNoSlot for others
  int slot_number;     // -1 for the diagnostics protocol's members
  // Copied into the step's record. It is true for GetBoardTable, SignalHookPoint and PostCode,
  // after which memory may stay allocated by design.
  bool keeps_memory;
  void (*run)(Ctx&);
  // The default lets the rows of the services protocol leave it out; rows for any other target
  // must name theirs, or Run would look in the wrong protocol.
  sim::StepTarget target = sim::StepTarget::Services;
};

// Fills two fields of the row at once, the offset and the number. A misspelt field fails to
// compile. Slot 10 has no row, so a board cannot call it by name.
#define SLOT(field, number) offsetof(PLATFORM_SERVICES_PROTOCOL, field), number
#define DIAG(field) offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, field), -1
const Handler kHandlers[] = {
    {"GetRawFileFromFv", false, SLOT(GetRawFileFromFv, 0), false, RunGetRawFileFromFv},
    {"ShowBootLogo", false, SLOT(ShowBootLogo, 1), false, RunShowBootLogo},
    {"SetConsoleModeForDisplay", false, SLOT(SetConsoleModeForDisplay, 2), false, RunSetConsoleModeForDisplay},
    {"SetGraphicsResolution", false, SLOT(SetGraphicsResolution, 3), false, RunSetGraphicsResolution},
    {"CmosRead8", false, SLOT(CmosRead8, 4), false, RunCmosRead8},
    {"IndexedIoRead8", false, SLOT(IndexedIoRead8, 5), false, RunIndexedIoRead8},
    {"CmosWrite8", false, SLOT(CmosWrite8, 6), false, RunCmosWrite8},
    {"IndexedIoWrite8", false, SLOT(IndexedIoWrite8, 7), false, RunIndexedIoWrite8},
    {"CmosRead16", false, SLOT(CmosRead16, 8), false, RunCmosRead16},
    {"CmosWrite16", false, SLOT(CmosWrite16, 9), false, RunCmosWrite16},
    // The driver keeps the widened board table for its whole life.
    {"GetBoardTable", false, SLOT(GetBoardTable, 11), true, RunGetBoardTable},
    {"Slot12", false, SLOT(NoOp12, 12), false, RunNoOp},
    {"Slot13", false, SLOT(NoOp13, 13), false, RunNoOp},
    {"ReadTimeStamp", false, SLOT(ReadTimeStamp, 14), false, RunReadTimeStamp},
    {"Slot15", false, SLOT(NoOp15, 15), false, RunNoOp},
    {"Slot16", false, SLOT(NoOp16, 16), false, RunNoOp},
    {"RelayMode1", false, SLOT(RelayMode1, 17), false, RunRelayMode1},
    {"RelayVarArgs", false, SLOT(RelayVarArgs, 18), false, RunRelayVarArgs},
    {"RelayMode2", false, SLOT(RelayMode2, 19), false, RunRelayMode2},
    {"Slot20", false, SLOT(NoOp20, 20), false, RunNoOp},
    {"FlashMapGetBase", false, DIAG(FlashMapGetBase), false, RunFlashMapGetBase, sim::StepTarget::Diagnostics},
    {"FlashMapCountVisibleEntries", false, DIAG(FlashMapCountVisibleEntries), false, RunFlashMapCountVisibleEntries,
     sim::StepTarget::Diagnostics},
    {"FlashMapCountEntriesOfType", false, DIAG(FlashMapCountEntriesOfType), false, RunFlashMapCountEntriesOfType,
     sim::StepTarget::Diagnostics},
    {"FlashMapGetEntry", false, DIAG(FlashMapGetEntry), false, RunFlashMapGetEntry, sim::StepTarget::Diagnostics},
    {"FlashMapGetArea", false, DIAG(FlashMapGetArea), false, RunFlashMapGetArea, sim::StepTarget::Diagnostics},
    {"FlashMapGetAreaAddress", false, DIAG(FlashMapGetAreaAddress), false, RunFlashMapGetAreaAddress,
     sim::StepTarget::Diagnostics},
    {"FlashMapFindAreaById", false, DIAG(FlashMapFindAreaById), false, RunFlashMapFindAreaById,
     sim::StepTarget::Diagnostics},
    {"FlashMapGetAreaAddressById", false, DIAG(FlashMapGetAreaAddressById), false, RunFlashMapGetAreaAddressById,
     sim::StepTarget::Diagnostics},
    {"FlashMapGetAreaSizeById", false, DIAG(FlashMapGetAreaSizeById), false, RunFlashMapGetAreaSizeById,
     sim::StepTarget::Diagnostics},
    {"FindHookPoint", false, DIAG(FindHookPoint), false, RunFindHookPoint, sim::StepTarget::Diagnostics},
    // Hook points and their records are never freed.
    {"SignalHookPoint", false, DIAG(SignalHookPoint), true, RunSignalHookPoint, sim::StepTarget::Diagnostics},
    {"PostCode", false, DIAG(PostCode), true, RunPostCode, sim::StepTarget::Diagnostics},
    {"PostCodeEnabled", false, DIAG(PostCodeEnabled), false, RunPostCodeEnabled, sim::StepTarget::Diagnostics},
    {"RuntimeState", false, DIAG(GetRuntimeState), false, RunRuntimeState, sim::StepTarget::Diagnostics},
    {"SpiFlashState", false, DIAG(GetSpiFlashState), false, RunSpiFlashState, sim::StepTarget::Diagnostics},
    {"FlashPartState", false, DIAG(GetFlashPartState), false, RunFlashPartState, sim::StepTarget::Diagnostics},
    {"TscFrequency", false, DIAG(GetTscFrequency), false, RunTscFrequency, sim::StepTarget::Diagnostics},
    {"SmbusIoBase", false, DIAG(GetSmbusIoBase), false, RunSmbusIoBase, sim::StepTarget::Diagnostics},
    {"InstallRuntimePointerRegistry", false, kNoSlot, -1, false, RunInstallRuntimePointerRegistry,
     sim::StepTarget::Module},
    {"InstallSmmVariable", false, kNoSlot, -1, false, RunInstallSmmVariable, sim::StepTarget::Module},
    {"HasDefaultCertificate", false, DIAG(HasDefaultCertificate), false, RunHasDefaultCertificate,
     sim::StepTarget::Diagnostics},
    {"HasTextOnlyConsole", false, DIAG(HasTextOnlyConsole), false, RunHasTextOnlyConsole,
     sim::StepTarget::Diagnostics},
    {"CopyStringToTextConsoles", false, DIAG(CopyStringToTextConsoles), false, RunCopyStringToTextConsoles,
     sim::StepTarget::Diagnostics},
    {"PrintXY", false, DIAG(PrintXY), false, RunPrintXY, sim::StepTarget::Diagnostics},
    {"ComposeLogoCatalogue", false, DIAG(ComposeLogoCatalogue), false, RunComposeLogoCatalogue,
     sim::StepTarget::Diagnostics},
    {"GetBootLogoImage", false, DIAG(GetBootLogoImage), false, RunGetBootLogoImage, sim::StepTarget::Diagnostics},
    {"InstallSetupPolicyReady", false, kNoSlot, -1, false, RunInstallSetupPolicyReady, sim::StepTarget::Module},
    {"NativeResolutionState", false, DIAG(GetNativeResolutionState), false, RunNativeResolutionState,
     sim::StepTarget::Diagnostics},
    {"FindBestGraphicsMode", false, DIAG(FindBestGraphicsMode), false, RunFindBestGraphicsMode,
     sim::StepTarget::Diagnostics},
    {"SelectGraphicsMode", false, DIAG(SelectGraphicsMode), false, RunSelectGraphicsMode, sim::StepTarget::Diagnostics},
    {"GetEdidPreferredResolution", false, DIAG(GetEdidPreferredResolution), false, RunGetEdidPreferredResolution,
     sim::StepTarget::Diagnostics},
    {"exit_boot_services", true, kNoSlot, -1, false, RunExitBootServices, sim::StepTarget::Event},
    {"virtual_address_change", true, kNoSlot, -1, false, RunVirtualAddressChange, sim::StepTarget::Event},
    {"ready_to_boot", true, kNoSlot, -1, false, RunReadyToBoot, sim::StepTarget::Event},
    {"group", true, kNoSlot, -1, false, RunGroup, sim::StepTarget::Event},
};
#undef SLOT
#undef DIAG

// Event and service names are kept apart: a name is found only when its kind matches too. Gives
// null for an unknown name.
const Handler* FindHandler(std::string_view name, bool is_event) {
  for (const auto& h : kHandlers)
    if (h.is_event == is_event && name == h.name) return &h;
  return nullptr;
}

// Copies an argument into the report by its kind; lists are converted item by item through the
// same function, and bytes become hex text. The null at the end covers a kind without a case.
Json ArgJson(const sim::StepValue& v) {
  switch (v.kind) {
    case sim::StepValue::Kind::Integer: return v.integer;
    case sim::StepValue::Kind::String: return v.string;
    case sim::StepValue::Kind::Bool: return v.boolean;
    case sim::StepValue::Kind::List: {
      Json a = Json::array();
      for (const auto& item : v.list) a.push_back(ArgJson(item));
      return a;
    }
    case sim::StepValue::Kind::Bytes: return HexBytes(v.bytes.data(), v.bytes.size());
  }
  return nullptr;
}

}  // namespace

// Uses the same lookup as StepRunner::Run, so a name accepted here is one that Run will find.
bool HasStepHandler(std::string_view name, bool is_event) { return FindHandler(name, is_event) != nullptr; }

StepRunner::StepRunner(sim::Boot& boot) : boot_(boot) {}

// Works in a fixed order: begin the step, move the clock, take the snapshot, make the call, gather
// what was seen, then check expectations. A step that cannot be run still passes through the later
// stages and gives a complete record.
StepRecord StepRunner::Run(const sim::Step& step, size_t index) {
  StepRecord rec;
  rec.index = index;
  rec.name = step.name;
  rec.label = step.label;
  rec.is_event = step.is_event;
  rec.expect = step.expect;
  rec.expect_value = step.expect_value;
  for (const auto& [k, v] : step.args) rec.args[k] = ArgJson(v);

  boot_.BeginStep(rec.title());
  // Moved before the snapshot, so the waiting time and whatever it changes in the models are not
  // counted as the step's own doing.
  if (auto it = step.args.find("advance_us"); it != step.args.end()) boot_.machine().AdvanceUs(it->second.integer);
  Snapshot before = Take(boot_);
  // Together with alloc_after this brackets the allocation numbers of the step. With 10 before and
  // 14 after, blocks 11 to 14 were taken during it.
  rec.alloc_before = before.allocations;

  const Handler* h = FindHandler(step.name, step.is_event);
  // Binds to this function's own record and to the runner's members, so the handler's results are
  // in `rec` as soon as it returns.
  Ctx c{boot_, step, rec, board_table_, records_};
  if (h == nullptr) {
    rec.error = "no such " + std::string(step.is_event ? "event" : "service") + " in this boardsim";
  } else {
    rec.keeps_memory = h->keeps_memory;
    if (h->target == sim::StepTarget::Diagnostics) {
      // Looked up anew in every step and not cached, as another module would do, so a protocol
      // that has gone or come since the last step is noticed.
      c.diag = boot_.Locate<PLATFORM_DIAGNOSTICS_PROTOCOL>(gPlatformDiagnosticsProtocolGuid);
      if (c.diag == nullptr) {
        rec.error = "PLATFORM_DIAGNOSTICS_PROTOCOL is not installed: the image " + boot_.driver_path() +
                    " does not carry it (leave out --driver to run the diagnostics image)";
        // Adds the likely cause when the driver did not start or its entry point failed, as the
        // missing protocol is then a consequence.
        if (!boot_.started() || EFI_ERROR(boot_.entry_status()))
          rec.error += std::string(" (the entry point returned ") + sim::StatusName(boot_.entry_status()) + ")";
      } else if (c.diag->Revision < PlatformDiagnosticsRevision) {
        // Tested before the member is read: the structure of an older revision may end before the
        // offset this row uses.
        rec.error = "PLATFORM_DIAGNOSTICS_PROTOCOL revision " + std::to_string(c.diag->Revision) + " is older than " +
                    std::to_string(PlatformDiagnosticsRevision);
      } else {
        std::memcpy(&c.slot, reinterpret_cast<const uint8_t*>(c.diag) + h->slot_offset, sizeof c.slot);
        if (c.slot == nullptr) rec.error = "the diagnostics protocol's " + step.name + " member is NULL";
      }
    } else if (h->slot_offset != kNoSlot) {
      c.ps = boot_.Locate<PLATFORM_SERVICES_PROTOCOL>(gPlatformServicesProtocolGuid);
      if (c.ps == nullptr) {
        rec.error = "PLATFORM_SERVICES_PROTOCOL is not installed";
        if (!boot_.started() || EFI_ERROR(boot_.entry_status()))
          rec.error += std::string(" (the entry point returned ") + sim::StatusName(boot_.entry_status()) + ")";
      } else {
        std::memcpy(&c.slot, reinterpret_cast<const uint8_t*>(c.ps) + h->slot_offset, sizeof c.slot);
        // An empty slot becomes an error of this step instead of a jump to address 0.
        if (c.slot == nullptr)
          rec.error = "slot " + std::to_string(h->slot_number) + " (" + step.name + ") of the installed protocol is NULL";
      }
    }
    // Handlers can rely on a non-null slot if their row has one, because any lookup problem has
    // set the error by now.
    if (rec.error.empty()) h->run(c);
  }

  rec.seen = Seen(boot_, before);
  rec.alloc_after = boot_.firmware().pool().allocations();

  // Expectations.
  if (!rec.error.empty()) {
    // A step that could not run takes the status EFI_NOT_FOUND, as if a caller had failed to find
    // the protocol. A board can thus expect that status when it means the driver not to be there.
    rec.status = EFI_NOT_FOUND;
    rec.brief = rec.error;
  }
  bool error_expected = !rec.error.empty() && step.expect && *step.expect == EFI_NOT_FOUND;
  // A missing protocol with EFI_NOT_FOUND expected is no mismatch; with any other expectation, or
  // none, it is. A status is compared only if the step has one.
  if (!rec.error.empty() && !error_expected) {
    rec.mismatches.push_back("could not run: " + rec.error);
  } else if (step.expect && rec.status && *rec.status != *step.expect) {
    rec.mismatches.push_back(std::string("expected ") + sim::StatusName(*step.expect) + ", got " +
                             sim::StatusName(*rec.status));
  }
  // Checked independently of the status, so one step can collect both mismatches. A handler that
  // set no value fails any expected value, even 0.
  if (step.expect_value) {
    if (!rec.value)
      rec.mismatches.push_back("expected value " + Hex(*step.expect_value) + ", got none");
    else if (*rec.value != *step.expect_value)
      rec.mismatches.push_back("expected value " + Hex(*step.expect_value) + ", got " + Hex(*rec.value));
  }
  return rec;
}

// Steps share the boot and the runner's stored table and records, so order matters. A mismatch
// does not stop the loop: the later steps still run, and each index is the step's place in the
// board.
std::vector<StepRecord> StepRunner::RunAll(const std::vector<sim::Step>& steps) {
  std::vector<StepRecord> out;
  for (size_t i = 0; i < steps.size(); ++i) out.push_back(Run(steps[i], i));
  return out;
}

// Keys that describe the board's wishes or a problem are left out when there are none. "status" is
// written even so and is null for calls that return no status.
Json ToJson(const StepRecord& r) {
  Json j;
  j["index"] = r.index;
  j["kind"] = r.is_event ? "event" : "call";
  j["name"] = r.name;
  if (!r.label.empty()) j["label"] = r.label;
  j["args"] = r.args;
  j["status"] = r.status ? Json(sim::StatusName(*r.status)) : Json(nullptr);
  if (r.expect) j["expect"] = sim::StatusName(*r.expect);
  if (r.expect_value) j["expect_value"] = *r.expect_value;
  j["result"] = r.result;
  j["seen"] = r.seen;
  if (!r.error.empty()) j["error"] = r.error;
  j["notes"] = r.notes;
  j["mismatches"] = r.mismatches;
  j["ok"] = r.ok();
  return j;
}

Json ToJson(const sim::RelayCall& c) {
  // P2 carries a host address in modes 0 (the variable-argument marker) and
  // 2 (the address of the copy of Arg2); show only whether it is set.
  auto p2 = (c.mode == 0 || c.mode == 2) ? (c.p2 ? std::string("non-null") : std::string("null")) : Hex(c.p2);
  Json j{{"mode", c.mode}, {"p1", Hex(c.p1)}, {"p2", p2}, {"p3", Hex(c.p3)}};
  if (c.mode == 0) {
    Json v = Json::array();
    for (UINTN x : c.varargs) v.push_back(Hex(x));
    j["varargs"] = v;
  }
  if (c.mode == 2) j["pointee"] = Hex(c.pointee);
  return j;
}

// A pointer-type setting is a buffer and is shown as bytes; the others are shown as a number.
Json ToJson(sim::Boot& boot, const sim::PcdDatabase::SetRecord& s) {
  Json j{{"space", sim::FormatGuid(s.space)},
         {"space_name", GuidName(s.space)},
         {"token", Hex(s.token)},
         {"type", PcdTypeName(s.type)}};
  if (s.type == sim::PcdType::Ptr) {
    j["bytes"] = HexBytes(s.value.data(), s.value.size());
  } else {
    uint64_t v = 0;
    // Puts the number together from the lowest byte up, so it does not depend on the stored
    // length: bytes 34 12 give 0x1234. Bytes past the eighth would not fit and are not read.
    for (size_t i = 0; i < s.value.size() && i < 8; ++i) v |= static_cast<uint64_t>(s.value[i]) << (8 * i);
    j["value"] = DescribeNumber(boot, v);
  }
  j["status"] = sim::StatusName(s.status);
  return j;
}

}  // namespace boardsim

namespace boardsim {

namespace {
// A list longer than this is taken to be damaged.
constexpr size_t kMaxListWalk = 4096;

// Entries on a list, or -1 when the list does not lead back to its head.
int64_t ListLength(const LIST_ENTRY* head) {
  // An empty list has a head that links to itself, so the loop body does not run and the result is
  // 0.
  int64_t n = 0;
  for (const LIST_ENTRY* l = head->ForwardLink; l != head; l = l->ForwardLink) {
    // The null test comes before the loop follows the link. The count stops a ring that closes
    // without passing the head; a list of exactly 4096 entries is still counted.
    if (l == nullptr || n >= static_cast<int64_t>(kMaxListWalk)) return -1;
    ++n;
  }
  return n;
}

const char* HookPointName(const EFI_GUID& g) { return GuidsEqual(&g, &gPostCodeHookPointGuid) ? "post_code" : ""; }
}  // namespace

// The boot is not needed here; the parameter keeps the call alike for all the structures that are
// turned into JSON.
Json ToJson(sim::Boot&, const HOOK_POINT& p) {
  EFI_GUID g;
  std::memcpy(&g, &p.HookPointGuid, sizeof g);
  Json levels = Json::array();
  for (size_t i = 0; i < HookLevelCount; ++i) {
    // A list head that was never set up has a null link and is shown as "damaged", like a list
    // that does not lead back. The other levels are still counted.
    int64_t n = p.Hooks[i].ForwardLink == nullptr ? -1 : ListLength(&p.Hooks[i]);
    levels.push_back(n < 0 ? Json("damaged") : Json(n));
  }
  return {{"guid", sim::FormatGuid(g)},
          {"name", HookPointName(g)},
          {"signature_ok", p.Signature == HookPointSignature},
          {"signal_count", p.SignalCount},
          {"current_level", p.CurrentLevel},
          {"hooks_per_level", levels}};
}

Json ToJson(const sim::HookCall& c, const std::vector<sim::AttachedHook>& hooks) {
  Json j{{"seq", c.seq}, {"hook", c.hook}};
  // The index is checked first, so a call whose hook is not in the list is reported without a
  // label.
  if (c.hook < hooks.size() && !hooks[c.hook].desc.label.empty()) j["label"] = hooks[c.hook].desc.label;
  j["during"] = c.during;
  j["current_level"] = c.current_level;
  j["signal_count"] = c.signal_count;
  // Without a record there is no size, status or payload to show, so the object ends here.
  if (c.record_null) {
    j["record"] = nullptr;
    return j;
  }
  j["size"] = c.size;
  if (c.short_record) {
    j["short_record"] = true;  // Size leaves no room for Status: nothing more was read
    return j;
  }
  j["status_in"] = Hex(c.status_in);
  j["status_out"] = Hex(c.status_out);
  j["answered"] = c.answered;
  if (c.resignalled) j["resignal_status"] = sim::StatusName(c.resignal_status);
  j["payload"] = HexBytes(c.payload.data(), c.payload.size());
  // Shows the first four bytes once more as a number in the host's byte order: 78 56 34 12 reads
  // as 0x12345678 on a little-endian machine. Shorter payloads have the bytes alone.
  if (c.payload.size() >= 4) {
    uint32_t v;
    std::memcpy(&v, c.payload.data(), 4);
    j["value"] = Hex(v);
  }
  if (c.cut) j["cut"] = true;
  return j;
}

Json ToJson(sim::Boot& boot, const PLATFORM_RUNTIME_STATE& s) {
  // The order must match the indexes of RegisteredVariables, since the loop below pairs them by
  // position. If RegisteredVariableCount grows, a name has to be added too: an entry without one
  // would be a null pointer used as a key.
  static const char* const kNames[RegisteredVariableCount] = {
      "RuntimePointerRegistry", "VarRuntimeServices", "VarAreaAddress", "VarStoreDataAddress",
      "CurrentFlashDevice",     "SpiFlashBase",       "SpiBar",         "SpiAccess"};
  Json vars = Json::object();
  for (size_t i = 0; i < RegisteredVariableCount; ++i) vars[kNames[i]] = DescribePointer(boot, s.RegisteredVariables[i]);
  // Pointers are described and not printed raw, and the driver's one-byte flags are compared with
  // 0 so that they appear as true or false, not as numbers.
  return {{"runtime_pointer_registry", DescribePointer(boot, s.RuntimePointerRegistry)},
          {"rt_services_copy", DescribePointer(boot, s.RtServicesCopy)},
          {"rt_services_copy_variable", DescribePointer(boot, s.RtServicesCopyVariable)},
          {"hook_registry", DescribePointer(boot, s.HookRegistry)},
          {"registered_variables", vars},
          {"is_runtime_image", s.IsRuntimeImage != 0},
          {"registry_event_open", s.RuntimePointerRegistryEventOpen != 0},
          {"boot_services_ended", s.BootServicesEnded != 0},
          {"gone_virtual", s.GoneVirtual != 0},
          {"at_runtime", s.AtRuntime != 0}};
}

}  // namespace boardsim
