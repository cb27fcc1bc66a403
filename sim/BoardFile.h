// Board files: TOML text -> Board. Every key is checked; the first problem
// found raises a BoardError whose message is one line naming the file, the
// key and what is wrong ("boards/x.toml: pcd[2].token: expected an integer").
// The format is described in docs/board-format.md.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Board.h"

namespace sim {

class BoardError : public std::runtime_error {
 public:
  explicit BoardError(const std::string& message) : std::runtime_error(message) {}
};

// Text taken from a board for an error line: at most `max` bytes of it
// (then "..." and its length), control characters written as \xNN, so the
// line stays one short line whatever the board holds.
std::string Excerpt(std::string_view text, size_t max = 40);

// Reads and checks a board file; paths inside it are relative to its folder.
// The file name in messages is `path` as given.
Board LoadBoardFile(const std::filesystem::path& path);

// The same for text already in memory: `source_name` names it in messages and
// in Board::source, `base_dir` is where its relative paths start.
Board LoadBoardText(std::string_view text, const std::string& source_name, const std::filesystem::path& base_dir);

// The steps a board may list: each service or event with the arguments it
// takes. The loader checks steps against this table; the step runner
// dispatches by the same names.
enum class StepArgKind {
  U8,
  U16,
  U32,
  U64,
  Guid,       // registry-form GUID, kept as text in StepValue::string
  List,       // array of 64-bit integers
  Bool,       // true or false
  Bytes,      // array of byte values or a hex string, in StepValue::bytes
  AreaType,   // flash-map area type: a GUID or "logo", "variable", "fv_store"; kept as GUID text
  AreaId,     // 16 bytes: a GUID, 32 hex digits or an array of 16 byte values; in StepValue::bytes
  HookPoint,  // a GUID or "post_code", kept as GUID text; or "null" (a NULL GUID pointer), kept as "null"
  Text,  // a string, kept as UTF-8 in StepValue::string
};

struct StepArg {
  const char* name;
  StepArgKind kind;
  bool required;
  size_t min_items = 0;  // List and Bytes only
  size_t max_items = 0;  // List and Bytes only
};

// Which image a step needs.
enum class StepTarget {
  Services,     // a slot of PLATFORM_SERVICES_PROTOCOL
  Diagnostics,  // a lookup of the diagnostics image's PLATFORM_DIAGNOSTICS_PROTOCOL
  Module,       // an action of another (simulated) module
  Event,        // a boot event
};

struct StepShape {
  const char* name;
  bool is_event;
  bool has_status;  // false: the service or event returns nothing (no `expect`)
  bool has_value;   // true: it has a main result that `expect_value` can check
  std::vector<StepArg> args;
  StepTarget target = StepTarget::Services;
  std::vector<std::pair<const char*, const char*>> exclusive = {};  // arguments that may not be given together
};

const std::vector<StepShape>& StepShapes();
// The pointer arguments of a step's service that a board may pass as NULL
// (the step's `null` key), by name; empty for the others.
const std::vector<std::string>& StepNullablePointers(std::string_view name);
const StepShape* FindStepShape(bool is_event, std::string_view name);

// Limits of the format, shared with the tests.
constexpr size_t kMaxAssetBytes = 64u << 20;   // largest file a board may name
constexpr size_t kMaxPcdBytes = 1u << 20;      // largest pointer value (and max_size)
constexpr size_t kMaxRelayVarArgs = 8;         // variable arguments of RelayVarArgs and the no-op slots
constexpr size_t kMaxStepRecordBytes = 4096;   // a hook record a step signals

// Area types known by name in board files.
struct AreaTypeName {
  const char* name;
  EFI_GUID guid;
};
const std::vector<AreaTypeName>& AreaTypeNames();

// True if any step needs the diagnostics image.
bool NeedsDiagnostics(const Board& board);

}  // namespace sim
