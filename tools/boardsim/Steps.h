// The step runner: plays the board's "other modules". Each step calls one
// service of the installed PLATFORM_SERVICES_PROTOCOL by its slot name, one
// lookup of the diagnostics image's PLATFORM_DIAGNOSTICS_PROTOCOL by the
// driver's function name, an action of a simulated module, or signals a boot
// event, and records its status, its result and what the machine and firmware
// models saw while it ran.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/Board.h"
#include "sim/Boot.h"
#include "core/Diagnostics.h"
#include "sim/firmware/Firmware.h"
#include "sim/modules/Hooks.h"

namespace boardsim {

using Json = nlohmann::ordered_json;

struct StepRecord {
  size_t index = 0;  // position in the board's steps, from 0 (as in "steps[3]")
  std::string name;  // service or event
  std::string label;
  bool is_event = false;
  Json args = Json::object();
  std::optional<EFI_STATUS> status;  // empty: the service returns nothing
  std::optional<uint64_t> value;     // the main result that expect_value checks
  std::optional<EFI_STATUS> expect;  // as the board gave them
  std::optional<uint64_t> expect_value;
  Json result = Json::object();
  Json seen = Json::object();        // what the models saw during the step
  std::string error;                 // why the step could not run; empty if it ran
  std::vector<std::string> notes;    // oddities worth a look (not failures)
  std::vector<std::string> mismatches;  // expectations that were not met
  std::string brief;                 // one-line result for the summary ("count=2")
  // Pool allocation numbers taken during the step: (alloc_before, alloc_after].
  uint64_t alloc_before = 0;
  uint64_t alloc_after = 0;
  // The service keeps what it allocates by contract (the board-table cache),
  // so those blocks are not leaks.
  bool keeps_memory = false;

  bool ok() const { return mismatches.empty(); }
  // The name shown for the step: its label, or the service / event name.
  const std::string& title() const { return label.empty() ? name : label; }
};

class StepRunner {
 public:
  // `boot` must have been started (its entry point called).
  explicit StepRunner(sim::Boot& boot);

  StepRecord Run(const sim::Step& step, size_t index);
  std::vector<StepRecord> RunAll(const std::vector<sim::Step>& steps);

 private:
  sim::Boot& boot_;
  // The previous successful GetBoardTable answer (table, count), to show
  // whether later calls hand out the same table.
  std::optional<std::pair<const void*, uint64_t>> board_table_;
  // Records signalled by SignalHookPoint steps: a hook point keeps a pointer
  // to its latest record, so they live as long as the runner.
  std::deque<sim::Bytes> records_;
};

// True if the runner knows how to run the service or event of that name.
bool HasStepHandler(std::string_view name, bool is_event);

Json ToJson(const StepRecord& record);
// Report forms of what the firmware models record.
Json ToJson(const sim::RelayCall& call);
Json ToJson(sim::Boot& boot, const sim::PcdDatabase::SetRecord& set);
Json ToJson(const sim::HookCall& call, const std::vector<sim::AttachedHook>& hooks);
Json ToJson(sim::Boot& boot, const HOOK_POINT& point);
Json ToJson(sim::Boot& boot, const PLATFORM_RUNTIME_STATE& state);

}  // namespace boardsim
