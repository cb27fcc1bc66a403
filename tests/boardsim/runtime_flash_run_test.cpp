// boards/runtime-and-flash.toml end to end against the diagnostics image: the
// lookups answer what the board's map says, POST codes pass or are taken by
// the board's hooks, the registry rewrites the driver's own variables at the
// virtual-address change, and the report shows all of it without host
// addresses. Smaller boards cover the registry installed later or missing,
// a preinstalled hook registry, SMM, a bad checksum and an image without the
// diagnostics protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/PlatformTokens.h"
#include "platform/FlashMap.h"
#include "platform/HookRegistry.h"
#include "platform/Protocols.h"
#include "sim/BoardFile.h"
#include "sim/Boot.h"
#include "sim/modules/FlashMap.h"
#include "tools/boardsim/Names.h"
#include "tools/boardsim/Report.h"
#include "RanBoard.h"

namespace {

using boardsim::Json;

// Numbers in the report are text such as "0x0042", which base 16 reads with its prefix. A named
// value must not come here: "flash map" would be read as its first hex digit, f, and give 15.
uint64_t HexValue(const Json& j) { return std::stoull(j.get<std::string>(), nullptr, 16); }

sim::Board Text(const std::string& text) { return sim::LoadBoardText(text, "t.toml", PSD_SOURCE_DIR "/boards"); }

// What the lookups must answer for a map, worked out from the board's own
// description of it.
struct MapModel {
  // Held by reference, so the board must outlive the model; the area pointers that the methods
  // return point into this map as well.
  const sim::FlashMapSpec& map;

  // Keeps the order of the map, because Entry and ById number their instances by position in this
  // list. A hidden area takes no number.
  std::vector<const sim::FlashAreaSpec*> Visible(const EFI_GUID& type) const {
    std::vector<const sim::FlashAreaSpec*> out;
    for (const auto& a : map.areas)
      if (GuidsEqual(&a.type, &type) && !(a.attributes & FlashMapEntryHidden)) out.push_back(&a);
    return out;
  }
  // Counts hidden areas too, unlike VisibleCount. With two areas of a type, one of them hidden,
  // this gives 2 while Visible returns one.
  size_t OfType(const EFI_GUID& type) const {
    return std::count_if(map.areas.begin(), map.areas.end(), [&](const auto& a) { return GuidsEqual(&a.type, &type); });
  }
  size_t VisibleCount() const {
    return std::count_if(map.areas.begin(), map.areas.end(), [](const auto& a) { return !(a.attributes & FlashMapEntryHidden); });
  }
  // Instances count from 1, and testing for 0 first keeps instance - 1 from wrapping round. Zero
  // and a number past the last area both give nullptr, so a caller that expects different statuses
  // for them must look at instance itself.
  const sim::FlashAreaSpec* Entry(const EFI_GUID& type, uint64_t instance) const {
    auto v = Visible(type);
    return instance == 0 || instance > v.size() ? nullptr : v[instance - 1];
  }
  // Compares the leading id.size() bytes of an area's id, so id may be shorter than the area's but
  // must not be longer. The count goes up only on a match: with ids A, B, A, instance 2 of A is
  // the third area. Instance 0 finds nothing.
  const sim::FlashAreaSpec* ById(const EFI_GUID& type, const sim::Bytes& id, uint64_t instance) const {
    uint64_t matches = 0;
    for (const auto* a : Visible(type))
      if (std::equal(id.begin(), id.end(), a->id.begin()) && ++matches == instance) return a;
    return nullptr;
  }
};

// GoogleTest calls SetUpTestSuite once before the suite's first test, so these tests share one run
// and must treat the board and report as read-only. The helpers join the two by index: step i of
// the board is step i of the report.
class RuntimeAndFlash : public RanBoard<RuntimeAndFlash> {
 protected:
  static void SetUpTestSuite() { Run(sim::LoadBoardFile(PSD_SOURCE_DIR "/boards/runtime-and-flash.toml")); }
  static const Json& Step(size_t i) { return report()["steps"].at(i); }
  // Steps without a label read as "" and are passed over. A label the board file lacks throws with
  // its name, so the test fails with a clear cause.
  static const Json& Labelled(const std::string& label) {
    for (const auto& s : report()["steps"])
      if (s.value("label", "") == label) return s;
    throw std::runtime_error("no step labelled " + label);
  }
  // Searches the board's description, not the report. First relies on at(0) throwing when the name
  // is absent.
  static std::vector<size_t> StepsNamed(const std::string& name) {
    std::vector<size_t> out;
    for (size_t i = 0; i < board().steps.size(); ++i)
      if (board().steps[i].name == name) out.push_back(i);
    return out;
  }
  // Index of the first step with that name.
  static size_t First(const std::string& name) { return StepsNamed(name).at(0); }

};

TEST_F(RuntimeAndFlash, RunsCleanlyWithTheDiagnosticsImage) {
  EXPECT_TRUE(result().ok()) << boardsim::Summary(result());
  EXPECT_EQ(result().entry_status, EFI_SUCCESS);
  // Run got no driver path, so the run picked the image itself; the report must show that choice
  // and a reason that names the protocol.
  EXPECT_EQ(result().driver_image, "diagnostics");
  EXPECT_EQ(result().driver_path, sim::DiagnosticsDriverPath());
  EXPECT_EQ(report()["driver"]["image"], "diagnostics");
  EXPECT_NE(report()["driver"]["why"].get<std::string>().find("PLATFORM_DIAGNOSTICS_PROTOCOL"), std::string::npos);
  EXPECT_NE(boardsim::Summary(result()).find("the diagnostics image"), std::string::npos);
  ASSERT_EQ(report()["steps"].size(), board().steps.size());
  for (const auto& s : report()["steps"]) EXPECT_EQ(s["ok"], true) << s.dump();
}

TEST_F(RuntimeAndFlash, LookupsAnswerWhatTheBoardsMapSays) {
  MapModel model{board().flash_map};
  const uint64_t base = board().flash_map.flash_base;
  size_t checked = 0;
  // Stops at the end of boot services, since lookups after it answer EFI_UNSUPPORTED and would not
  // match the model.
  size_t ebs = First("exit_boot_services");
  for (size_t i = 0; i < ebs; ++i) {
    const sim::Step& step = board().steps[i];
    const Json& s = Step(i);
    EFI_GUID type{};
    // A step without a type leaves the GUID zero; the branches for the base and the visible count
    // do not read it.
    if (step.args.count("type")) ASSERT_TRUE(sim::ParseGuid(step.args.at("type").string, &type));
    // A step that gives no instance counts as instance 0, which FlashMapGetEntry is expected to
    // refuse.
    uint64_t instance = step.args.count("instance") ? step.args.at("instance").integer : 0;
    const Json& r = s["result"];
    if (step.name == "FlashMapGetBase") {
      EXPECT_EQ(HexValue(r["base"]), base);
    } else if (step.name == "FlashMapCountVisibleEntries") {
      EXPECT_EQ(r["count"], model.VisibleCount());
    } else if (step.name == "FlashMapCountEntriesOfType") {
      EXPECT_EQ(r["count"], model.OfType(type));
    } else if (step.name == "FlashMapGetEntry") {
      const sim::FlashAreaSpec* a = model.Entry(type, instance);
      // Entry returns nullptr for 0 too, so this case has to come before the not-found one.
      if (instance == 0) {
        EXPECT_EQ(s["status"], "EFI_INVALID_PARAMETER");
      } else if (a == nullptr) {
        EXPECT_EQ(s["status"], "EFI_NOT_FOUND");
        EXPECT_EQ(r["outputs_untouched"], true);
      } else {
        EXPECT_EQ(s["status"], "EFI_SUCCESS");
        EXPECT_EQ(HexValue(r["offset"]), a->offset);
        EXPECT_EQ(HexValue(r["size"]), a->size);
        EXPECT_EQ(HexValue(r["attributes"]), a->attributes);
        EXPECT_EQ(r["id"], boardsim::HexBytes(a->id.data(), a->id.size()));
      }
    } else if (step.name == "FlashMapGetArea" || step.name == "FlashMapGetAreaAddress") {
      const sim::FlashAreaSpec* a = model.Entry(type, instance);
      ASSERT_NE(a, nullptr) << i;
      // The map holds offsets and the lookups answer addresses: a base of 0xFFE00000 and an offset
      // of 0x1000 would give 0xFFE01000.
      EXPECT_EQ(HexValue(r["address"]), base + a->offset) << i;
      if (r.contains("size")) EXPECT_EQ(HexValue(r["size"]), a->size) << i;
    } else if (step.name == "FlashMapFindAreaById" || step.name == "FlashMapGetAreaAddressById" ||
               step.name == "FlashMapGetAreaSizeById") {
      const sim::FlashAreaSpec* a = model.ById(type, step.args.at("id").bytes, instance);
      ASSERT_NE(a, nullptr) << i;
      if (r.contains("address")) EXPECT_EQ(HexValue(r["address"]), base + a->offset) << i;
      if (r.contains("size")) EXPECT_EQ(HexValue(r["size"]), a->size) << i;
    } else {
      // Skips the counter below, so that checked counts lookups compared with the model and not
      // other steps.
      continue;
    }
    ++checked;
  }
  // The branches choose by step name, so a board with other steps would pass without comparing
  // anything; the floor of 10 prevents that.
  EXPECT_GE(checked, 10u) << "the board's lookups were not found";
}

TEST_F(RuntimeAndFlash, ReportShowsTheMapAsBuilt) {
  const Json& m = report()["flash_map"];
  EXPECT_EQ(m["present"], true);
  EXPECT_EQ(m["address"], "flash map");
  EXPECT_EQ(m["bytes"], sim::FlashMapByteCount(board().flash_map));
  EXPECT_EQ(m["header"]["checksum"], "0x00");
  EXPECT_EQ(m["header"]["signature"], "HFDM");
  EXPECT_EQ(m["header"]["entry_size"], board().flash_map.entry_size);
  ASSERT_EQ(m["areas"].size(), board().flash_map.areas.size());
  size_t hidden = 0;
  // Each true adds 1. Without a hidden area the filtered and unfiltered counts would agree, and
  // the lookup test could not notice a driver that ignores the attribute.
  for (const auto& a : m["areas"]) hidden += a["hidden"].get<bool>();
  EXPECT_GE(hidden, 1u);
  // The published address reads as the map, not as a host address.
  bool published = false;
  // The same token number can occur in another token space, so the space name is compared as well.
  for (const auto& v : report()["pcd"]["values"])
    if (v["space_name"] == "gPlatformTokenSpaceGuid" && HexValue(v["token"]) == PcdTokenFlashDeviceMap)
      published = v["value"] == "flash map";
  EXPECT_TRUE(published);
}

// The board's POST-code hooks, in dispatch order, decide each code's fate.
TEST_F(RuntimeAndFlash, PostCodesPassOrAreTakenAsTheHooksAnswer) {
  struct Hook {
    unsigned level;
    const sim::HookSpec* desc;
  };
  std::vector<Hook> order;
  for (const auto& h : board().hooks)
    if (GuidsEqual(&h.point, &gPostCodeHookPointGuid)) order.push_back({h.level, &h});
  // Lower levels come first, and the stable sort keeps the board's order among hooks of one level,
  // which is the order the calls are expected in.
  std::stable_sort(order.begin(), order.end(), [](const Hook& a, const Hook& b) { return a.level < b.level; });
  ASSERT_GE(order.size(), 2u);
  size_t taken = 0, passed = 0;
  for (size_t i : StepsNamed("PostCode")) {
    uint32_t value = static_cast<uint32_t>(board().steps[i].args.at("value").integer);
    uint32_t status = 0;
    // Each matching answer overwrites the one before, so the last in dispatch order decides: if
    // level 0 answers 1 and level 2 answers 3, the model expects 3. A hook that does not answer,
    // or whose when_value is another code, leaves the status alone.
    for (const auto& h : order)
      if (h.desc->action == sim::HookAction::Answer && (!h.desc->when_value || *h.desc->when_value == value))
        status = h.desc->answer;
    const Json& s = Step(i);
    EXPECT_EQ(HexValue(s["result"]["returned"]), value);
    const Json& calls = s["seen"]["hook_calls"];
    // All the point's hooks are expected to be called for each code, whether or not one of them
    // takes it.
    ASSERT_EQ(calls.size(), order.size()) << i;
    for (size_t k = 0; k < order.size(); ++k) {
      // The hook's level is an index into HookLevelTable; the report carries the table's value at
      // that index.
      EXPECT_EQ(calls[k]["current_level"], HookLevelTable[order[k].level]) << i << " " << k;
      EXPECT_EQ(HexValue(calls[k]["value"]), value);
      EXPECT_EQ(calls[k]["size"], 12);
    }
    // The status left after the last hook decides which branch below applies. With at least two
    // hooks in order, back() exists.
    EXPECT_EQ(HexValue(calls.back()["status_out"]), status);
    const Json& codes = s["seen"]["post_codes"];
    if (status == PostCodeHandled) {
      ++taken;
      EXPECT_EQ(s["result"]["reached_port"], false);
      EXPECT_TRUE(codes.empty()) << codes.dump();
    } else {
      ++passed;
      EXPECT_EQ(s["result"]["reached_port"], true);
      ASSERT_EQ(codes.size(), 1u);
      EXPECT_EQ(codes[0]["width"], 2);
      // The port write is 16 bits wide, so only the low half of the code appears: 0x12345678 would
      // show as 0x5678, while the service returns the full value.
      EXPECT_EQ(HexValue(codes[0]["value"]), value & 0xFFFF);
    }
  }
  // Both outcomes have to occur, or one of the branches above would go untested.
  EXPECT_GE(taken, 1u);
  EXPECT_GE(passed, 1u);
  EXPECT_EQ(result().hook_calls, report()["hooks"]["calls"].get<uint64_t>());
}

TEST_F(RuntimeAndFlash, AStopAnswerEndsTheDispatch) {
  size_t i = First("SignalHookPoint");
  const Json& s = Step(i);
  EFI_GUID point;
  ASSERT_TRUE(sim::ParseGuid(board().steps[i].args.at("point").string, &point));
  std::vector<size_t> hooks;
  // k is the hook's index in the report too. The first hook on the point answers stop, and the
  // second is there to show that the dispatch ended before it.
  for (size_t k = 0; k < board().hooks.size(); ++k)
    if (GuidsEqual(&board().hooks[k].point, &point)) hooks.push_back(k);
  ASSERT_EQ(hooks.size(), 2u);
  ASSERT_EQ(s["seen"]["hook_calls"].size(), 1u);
  EXPECT_EQ(s["seen"]["hook_calls"][0]["hook"], hooks[0]);
  EXPECT_EQ(HexValue(s["seen"]["hook_calls"][0]["status_out"]), HookStatusStop);
  // The stop answer is for the dispatcher: the caller's record is expected back with status 0, not
  // with the hook's HookStatusStop.
  EXPECT_EQ(s["result"]["record_status"], "0x0");
  EXPECT_TRUE(report()["hooks"]["hooks"][hooks[1]]["calls"].empty());
  // Attaching the first hook makes the point with a count of 1, and the one dispatch adds 1 when
  // it ends.
  for (const auto& p : report()["hooks"]["points"])
    if (p["guid"] == sim::FormatGuid(point)) EXPECT_EQ(p["signal_count"], 2) << "made by the attacher, signalled once";
}

TEST_F(RuntimeAndFlash, RegisteredPointersAreRewrittenInPlace) {
  const Json& reg = report()["runtime_pointer_registry"];
  EXPECT_EQ(reg["present"], "at_load");
  EXPECT_EQ(reg["installed"], true);
  EXPECT_EQ(reg["converted"], true);
  const Json& entries = reg["entries"];
  ASSERT_FALSE(entries.empty());
  // Two state steps, one at start-up and one after the address change, let the test see the
  // rewrite in the driver's own variable as well as in the registry's entries.
  const Json& before = Labelled("registry found at start-up")["result"];
  const Json& after = Labelled("after the virtual-address change")["result"];
  // The first registration is the driver's own registry pointer.
  EXPECT_EQ(entries[0]["variable"], before["registered_variables"]["RuntimePointerRegistry"]);
  EXPECT_EQ(entries[0]["before"], "runtime pointer registry");
  EXPECT_EQ(entries[0]["after"], "virtual runtime pointer registry");
  EXPECT_EQ(before["runtime_pointer_registry"], "runtime pointer registry");
  EXPECT_EQ(after["runtime_pointer_registry"], "virtual runtime pointer registry") << "the driver's variable changed";
  size_t rewritten = 0;
  for (const auto& e : entries) {
    EXPECT_EQ(e["registered_during"], "entry");
    EXPECT_EQ(e["state"], "registered");
    // An rfind at position 0 tests for a prefix. The variable is given as an offset into the
    // image, so the text does not depend on where the image was loaded.
    EXPECT_EQ(e["variable"].get<std::string>().rfind("image+", 0), 0u) << e.dump();
    EXPECT_EQ(e["value_now"], e["after"]);
    // An entry with a note is one whose value the change left alone. The others gain the prefix
    // "virtual ", and only they count as rewritten.
    if (e.contains("note")) {
      EXPECT_EQ(e["before"], e["after"]) << e.dump();
    } else {
      EXPECT_EQ(e["after"], "virtual " + e["before"].get<std::string>()) << e.dump();
      ++rewritten;
    }
    // Values are named (or shown as "host address"), never printed as host addresses.
    for (const char* k : {"before", "after", "value_at_register"}) {
      std::string v = e[k];
      // The limit is 0x100000000000. A board address below 4 GiB passes easily, while a typical
      // 64-bit host mapping near 0x7F0000000000 would fail.
      if (v.rfind("0x", 0) == 0) EXPECT_LT(std::stoull(v, nullptr, 16), 1ULL << 44) << e.dump();
    }
  }
  // Entries with a note are registered but not converted, so the first total may be larger than
  // the second.
  EXPECT_EQ(result().pointers_registered, entries.size());
  EXPECT_EQ(result().pointers_converted, rewritten);
  EXPECT_NE(boardsim::Summary(result()).find("runtime pointers: " + std::to_string(entries.size()) + " registered"),
            std::string::npos);
}

TEST_F(RuntimeAndFlash, CmosStepsShowTheNmiBitAndTheInterruptFlag) {
  const Json& select = Labelled("select 0x0E with NMI off");
  const Json& again = Labelled("0x0E again: the NMI bit stays");
  // Both steps are held to the same result: 0x0E with the NMI-disable bit 0x80 makes 0x8E at the
  // port, which the report splits into the register and nmi_disabled.
  for (const Json* s : {&select, &again}) {
    const Json& selects = (*s)["seen"]["cmos_selects"];
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0]["register"], "0x0E");
    EXPECT_EQ(selects[0]["nmi_disabled"], true);
    // Interrupts are off while the index is written, since a handler using the same ports could
    // change the index before the data access. The flag must then return to its earlier state,
    // which was on.
    EXPECT_EQ(selects[0]["interrupts_enabled"], false);
    EXPECT_EQ((*s)["seen"]["interrupts"]["before"], true);
    EXPECT_EQ((*s)["seen"]["interrupts"]["after"], true);
  }
  const Json& io = again["seen"]["io"];
  ASSERT_GE(io.size(), 2u);
  // The earlier select left 0x8E in the index port, so the read returns a value whose high digit
  // is 8. The comparison stops at that digit.
  EXPECT_EQ(io[0].get<std::string>().rfind("in8 0x70 -> 0x8", 0), 0u) << "the index port reads back the NMI bit";
  const Json& indexed = report()["steps"].at(First("IndexedIoWrite8"));
  ASSERT_EQ(indexed["seen"]["io"].size(), 2u) << "no read of the index port";
  // Index first, then data, both with the interrupt flag clear, so that no handler can come
  // between them.
  EXPECT_EQ(indexed["seen"]["io"][0], "out8 0x72 <- 0x40 IF=0");
  EXPECT_EQ(indexed["seen"]["io"][1], "out8 0x73 <- 0x55 IF=0");
}

TEST_F(RuntimeAndFlash, LookupsStopWithBootServices) {
  const Json& count = Labelled("lookups after exit boot services");
  EXPECT_EQ(count["status"], "EFI_UNSUPPORTED");
  // The count lookup fails with a status and must leave the caller's variable as it was; the base
  // lookup signals the same state by answering 0.
  EXPECT_EQ(count["result"]["count_untouched"], true);
  EXPECT_EQ(Labelled("no base after exit boot services")["result"]["base"], "0x0");
  EXPECT_EQ(Labelled("after the virtual-address change")["result"]["boot_services_ended"], true);
  // The flag is clear at start-up, so the true above comes from the event and is not a constant.
  EXPECT_EQ(Labelled("registry found at start-up")["result"]["boot_services_ended"], false);
}

TEST_F(RuntimeAndFlash, ReportIsTheSameEveryRun) {
  // A second run may get different host addresses, so a raw one written into the report would make
  // the two texts differ.
  boardsim::RunResult again = testing_support::RunTestBoard(board());
  EXPECT_EQ(again.report.dump(), report().dump());
}

// ------------------------------------------------------------------ smaller boards
const char* kStateSteps = R"(
[[steps]]
call = "RuntimeState"
label = "before"
expect = "EFI_SUCCESS"
)";

// For tests that make their own run. The reference points into r.report, so r must stay alive
// while it is used. Inside the RuntimeAndFlash fixture the member of the same name hides this
// function.
const Json& Labelled(const boardsim::RunResult& r, const std::string& label) {
  for (const auto& s : r.report["steps"])
    if (s.value("label", "") == label) return s;
  throw std::runtime_error("no step labelled " + label);
}

TEST(RuntimeAndFlashBoards, RegistryInstalledLaterGetsOnlyItsOwnPointer) {
  boardsim::RunResult r = testing_support::RunTestBoard(Text(std::string(R"(
[runtime_pointer_registry]
present = "later"
)") + kStateSteps + R"(
[[steps]]
call = "InstallRuntimePointerRegistry"
label = "install"
expect = "EFI_SUCCESS"
[[steps]]
call = "RuntimeState"
label = "after"
expect = "EFI_SUCCESS"
[[steps]]
event = "exit_boot_services"
[[steps]]
event = "virtual_address_change"
)"));
  EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
  const Json& before = Labelled(r, "before")["result"];
  const Json& after = Labelled(r, "after")["result"];
  // With no registry at start-up the driver's pointer is null and its event waits for one. The
  // install step notifies the driver, which takes the registry and closes the event.
  EXPECT_EQ(before["runtime_pointer_registry"], "null");
  EXPECT_EQ(before["registry_event_open"], true);
  EXPECT_EQ(after["runtime_pointer_registry"], "runtime pointer registry");
  EXPECT_EQ(after["registry_event_open"], false);
  const Json& install = Labelled(r, "install");
  // The one registration is that of the variable holding the registry pointer. A driver that
  // registers another pointer at this moment changes this count and the number of entries below.
  ASSERT_EQ(install["seen"]["pointers_registered"].size(), 1u);
  EXPECT_EQ(install["seen"]["pointers_registered"][0], after["registered_variables"]["RuntimePointerRegistry"]);
  EXPECT_FALSE(install["seen"]["events_notified"].empty()) << "the driver's protocol notification ran";
  const Json& entries = r.report["runtime_pointer_registry"]["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["registered_during"], "install");
  EXPECT_EQ(entries[0]["after"], "virtual runtime pointer registry");
}

TEST(RuntimeAndFlashBoards, NoRegistrationsWithoutARegistryOrAsBootCode) {
  struct Case {
    const char* what;
    std::string board;
    const char* registry;
  } cases[] = {
      {"no registry", "", "null"},
      {"registry absent", "[runtime_pointer_registry]\npresent = \"absent\"\n", "null"},
      {"boot-services image", "[firmware]\nimage_code_type = \"boot\"\n[runtime_pointer_registry]\n",
       "runtime pointer registry"},
  };
  // The third case finds a registry but registers nothing: boot-services memory is given up after
  // ExitBootServices, so an image loaded there has no pointers to carry into runtime. The first
  // two have no registry to register with.
  for (const auto& c : cases) {
    boardsim::RunResult r = testing_support::RunTestBoard(Text(c.board + kStateSteps));
    EXPECT_TRUE(r.ok()) << c.what << "\n" << boardsim::Summary(r);
    EXPECT_EQ(Labelled(r, "before")["result"]["runtime_pointer_registry"], c.registry) << c.what;
    EXPECT_EQ(r.pointers_registered, 0u) << c.what;
    const Json& reg = r.report["runtime_pointer_registry"];
    // The entries key may be absent, so it is tested before it is read.
    if (reg.contains("entries")) EXPECT_TRUE(reg["entries"].empty()) << c.what;
  }
}

TEST(RuntimeAndFlashBoards, ThePreinstalledHookRegistryIsTheOneTheDriverUses) {
  boardsim::RunResult r = testing_support::RunTestBoard(Text(std::string(R"(
[hook_registry]
preinstalled = true
[[hook]]
point = "post_code"
level = 9
)") + kStateSteps + R"(
[[steps]]
call = "PostCode"
value = 0x42
expect_value = 0x42
)"));
  EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
  const Json& hooks = r.report["hooks"];
  EXPECT_EQ(hooks["registry_preinstalled"], true);
  // The registry the driver holds must be the one that was installed before it, not a second one.
  EXPECT_EQ(Labelled(r, "before")["result"]["hook_registry"], hooks["registry"]);
  ASSERT_EQ(hooks["hooks"].size(), 1u);
  EXPECT_EQ(hooks["hooks"][0]["attached_during"], "load");
  EXPECT_EQ(hooks["hooks"][0]["created_point"], true);
  ASSERT_EQ(hooks["hooks"][0]["calls"].size(), 1u);
  // Attaching made the point with a count of 1, and it is still 1 during this call because a
  // dispatch is counted when it ends.
  EXPECT_EQ(hooks["hooks"][0]["calls"][0]["current_level"], 9);
  EXPECT_EQ(hooks["hooks"][0]["calls"][0]["signal_count"], 1) << "the driver dispatched the point the attacher made";
  ASSERT_EQ(r.report["post_codes"].size(), 1u);
  // The hook gives no answer, so the code goes on to the port.
  EXPECT_EQ(r.report["post_codes"][0]["value"], "0x0042");
}

TEST(RuntimeAndFlashBoards, HooksReachTheDriverInsideSmm) {
  boardsim::RunResult r = testing_support::RunTestBoard(Text(R"(
[firmware]
smm = "inside"
[[hook]]
point = "post_code"
answer = 1
[[steps]]
call = "PostCode"
value = 0x41
expect_value = 0x41
)"));
  ASSERT_EQ(r.entry_status, EFI_SUCCESS) << boardsim::Summary(r);
  const Json& hooks = r.report["hooks"]["hooks"];
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["attach_status"], "EFI_SUCCESS") << "found in the SMM handle database";
  const Json& step = r.report["steps"][0];
  // step is const, so step["error"] may be used only when the key exists. The message is built
  // only if the assertion fails, which is just that case.
  ASSERT_FALSE(step.contains("error")) << step["error"];
  EXPECT_EQ(step["seen"]["hook_calls"].size(), 1u);
  // The hook's answer of 1 takes the code, so it does not go to the port.
  EXPECT_EQ(step["result"]["reached_port"], false);
  bool smm_registry = false;
  for (const auto& h : r.report["smm_protocols"])
    for (const auto& p : h["protocols"]) smm_registry |= p["name"] == "gHookRegistryProtocolGuid";
  EXPECT_TRUE(smm_registry);
}

TEST(RuntimeAndFlashBoards, HookPointsThroughTheLookups) {
  const std::string point = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  // The steps build on each other, so their order matters. FindHookPoint's expected value is the
  // signal count: 0 while the point does not exist, 1 after the first signal has made it, 2 after
  // the second.
  boardsim::RunResult r = testing_support::RunTestBoard(Text(R"(
[[steps]]
call = "SignalHookPoint"
point = "null"
expect = "EFI_INVALID_PARAMETER"
[[steps]]
call = "SignalHookPoint"
point = "post_code"
null_record = true
expect = "EFI_INVALID_PARAMETER"
[[steps]]
call = "FindHookPoint"
label = "not yet"
point = ")" + point + R"("
expect_value = 0
[[steps]]
call = "SignalHookPoint"
label = "first signal"
point = ")" + point + R"("
expect = "EFI_SUCCESS"
[[steps]]
call = "FindHookPoint"
label = "made"
point = ")" + point + R"("
expect_value = 1
[[steps]]
call = "SignalHookPoint"
label = "second signal"
point = ")" + point + R"("
record = "10000000 00000000 01020304 05060708"
expect = "EFI_SUCCESS"
[[steps]]
call = "FindHookPoint"
label = "signalled"
point = ")" + point + R"("
expect_value = 2
)"));
  EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
  EXPECT_EQ(Labelled(r, "not yet")["result"]["found"], false);
  // The record starts with its own total size, little-endian: 08 is the 8-byte header alone. The
  // second signal's record starts with 10, which is 16 for the header and 8 bytes of payload.
  EXPECT_EQ(Labelled(r, "first signal")["result"]["record_before"], "0800000000000000") << "an empty payload";
  EXPECT_EQ(Labelled(r, "first signal")["result"]["hooks_called"], 0);
  const Json& made = Labelled(r, "made")["result"];
  EXPECT_EQ(made["found"], true);
  EXPECT_EQ(made["signature_ok"], true);
  EXPECT_EQ(made["guid"], point);
  EXPECT_EQ(made["current_level"], 0);
  // None of the five levels has a hook: the point exists only because it was signalled.
  EXPECT_EQ(made["hooks_per_level"], Json({0, 0, 0, 0, 0}));
  EXPECT_EQ(Labelled(r, "second signal")["result"]["record_after"], "10000000000000000102030405060708")
      << "no hook attached: the record comes back as it went";
  // The points the driver made stay for the boot and are not leaks.
  EXPECT_EQ(r.leaks, 0u);
}

TEST(RuntimeAndFlashBoards, ABadChecksumIsRefusedButTheBaseIsRead) {
  // The count is refused for the checksum, and the area lookup finds nothing although the map does
  // hold a logo area. The base is answered all the same, so it must not depend on the checksum.
  boardsim::RunResult r = testing_support::RunTestBoard(Text(R"(
[flash_map]
bad_checksum = true
flash_base = 0xFFE00000
[[flash_map.area]]
type = "logo"
offset = 0x1000
size = 0x100
[[steps]]
call = "FlashMapCountVisibleEntries"
expect = "EFI_SECURITY_VIOLATION"
expect_value = 0xFF
[[steps]]
call = "FlashMapGetBase"
expect_value = 0xFFE00000
[[steps]]
call = "FlashMapGetArea"
type = "logo"
instance = 1
expect = "EFI_NOT_FOUND"
)"));
  EXPECT_TRUE(r.ok()) << boardsim::Summary(r);
  EXPECT_EQ(r.report["flash_map"]["header"]["checksum"], "0x01");
}

TEST(RuntimeAndFlashBoards, AnImageWithoutTheDiagnosticsProtocolGivesAClearError) {
  boardsim::RunOptions options;
  options.driver_path = sim::DefaultDriverPath();
  boardsim::RunResult r = testing_support::RunTestBoard(Text(R"(
[[steps]]
call = "FlashMapCountVisibleEntries"
expect = "EFI_NOT_FOUND"
[[steps]]
call = "FlashMapGetBase"
)"),
                                             options);
  // A path passed in the options is reported as "given", whichever image it leads to.
  EXPECT_EQ(r.driver_image, "given");
  EXPECT_EQ(r.entry_status, EFI_SUCCESS);
  ASSERT_EQ(r.steps.size(), 2u);
  // The missing protocol gives the step the status EFI_NOT_FOUND, which is what it expects, so it
  // passes although its error text is set.
  EXPECT_TRUE(r.steps[0].ok());
  EXPECT_NE(r.steps[0].error.find("PLATFORM_DIAGNOSTICS_PROTOCOL is not installed"), std::string::npos)
      << r.steps[0].error;
  EXPECT_FALSE(r.steps[1].ok()) << "no expectation of the error: the run fails";
  EXPECT_FALSE(r.ok());
  bool named = false;
  // Steps are numbered from 0, so step 1 is the second one, the step without an expectation.
  for (const auto& f : r.failures) named |= f.find("step 1 (FlashMapGetBase): could not run") != std::string::npos;
  EXPECT_TRUE(named) << boardsim::Summary(r);
}

}  // namespace

// The driver's registry under hooks that act during a dispatch, from the
// board's [[hook]] keys: a hook that signals its own point again starts a
// nested dispatch that runs every hook, after which the outer one ends; a
// hook attached during a dispatch is first called at the next signal.
TEST(RuntimeAndFlashBoards, HooksThatResignalOrAttachDuringADispatch) {
  // Hooks are numbered in the order they stand here: A 0, B 1, C 2, D 3. D has a point of its own,
  // so the first signal does not touch it.
  const sim::Board board = sim::LoadBoardText(R"(
[[hook]]
point = "0C0C0C0C-1111-2222-3333-444444444401"
level = 0
resignal = 1
label = "A"

[[hook]]
point = "0C0C0C0C-1111-2222-3333-444444444401"
level = 0
label = "B"

[[hook]]
point = "0C0C0C0C-1111-2222-3333-444444444401"
level = 2
label = "C"

[[hook]]
point = "0C0C0C0C-1111-2222-3333-444444444402"
level = 0
attach_level = 0
label = "D"

[[steps]]
call = "SignalHookPoint"
point = "0C0C0C0C-1111-2222-3333-444444444401"
payload = [1, 2, 3, 4]

[[steps]]
call = "SignalHookPoint"
point = "0C0C0C0C-1111-2222-3333-444444444402"

[[steps]]
call = "SignalHookPoint"
point = "0C0C0C0C-1111-2222-3333-444444444402"
)", "t.toml", ".");
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  ASSERT_TRUE(r.ok()) << r.report.at("summary").dump(1);
  // Gives the hook indexes in call order, with the calls of a nested dispatch in their place.
  auto hooks_called = [&](size_t step) {
    std::vector<size_t> order;
    for (const auto& c : r.report.at("steps").at(step).at("seen").at("hook_calls")) order.push_back(c.at("hook").get<size_t>());
    return order;
  };
  // A, then inside A's re-signal A (its one re-signal spent), B and C; the
  // outer dispatch then finds its pending lists empty.
  EXPECT_EQ(hooks_called(0), (std::vector<size_t>{0, 0, 1, 2}));
  // Call 0 is A in the outer dispatch and call 1 is A in the nested one, which signals no further
  // because resignal = 1 allows one.
  const auto& calls = r.report.at("steps").at(0).at("seen").at("hook_calls");
  EXPECT_EQ(calls.at(0).at("resignal_status"), "EFI_SUCCESS");
  EXPECT_FALSE(calls.at(1).contains("resignal_status"));
  EXPECT_EQ(calls.at(1).at("payload"), calls.at(0).at("payload")) << "the nested record carries the payload";
  EXPECT_EQ(calls.at(1).at("signal_count"), calls.at(0).at("signal_count")) << "a dispatch is counted when it ends";
  // D attaches E at its own level during the first dispatch: not called then.
  EXPECT_EQ(hooks_called(1), (std::vector<size_t>{3}));
  const auto& hooks = r.report.at("hooks").at("hooks");
  // Four hooks from the board and the one D attaches. D is called at two signals but attaches
  // once, or there would be six.
  ASSERT_EQ(hooks.size(), 5u);
  EXPECT_EQ(hooks.at(4).at("attached_by"), 3);
  EXPECT_EQ(hooks.at(4).at("attach_status"), "EFI_SUCCESS");
  EXPECT_EQ(hooks.at(4).at("attached_during"), r.report.at("steps").at(1).at("name"));
  EXPECT_EQ(hooks_called(2), (std::vector<size_t>{3, 4})) << "the next signal calls both";
}
