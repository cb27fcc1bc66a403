// The simulator's record of what crossed the driver boundary: firmware
// service calls, port and MMIO accesses, processor operations, event
// dispatch and board steps. Tests assert on it; boardsim writes it out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class TraceKind { Call, Io, Mmio, Cpu, Event, Step, Note };

const char* TraceKindName(TraceKind kind);

struct TraceEntry {
  uint64_t seq;       // position in the trace, from 0
  uint64_t time_ps;   // simulated time when recorded
  TraceKind kind;
  std::string name;   // e.g. "LocateProtocol", "out8", "cli", "ready_to_boot"
  std::string detail; // arguments and result, human readable
};

class Trace {
 public:
  void Add(TraceKind kind, std::string name, std::string detail, uint64_t time_ps = 0);
  const std::vector<TraceEntry>& entries() const { return entries_; }
  // Entries of one kind, optionally of one name.
  std::vector<const TraceEntry*> Find(TraceKind kind, std::string_view name = {}) const;
  size_t Count(TraceKind kind, std::string_view name) const;
  void Clear() { entries_.clear(); }
  // One line per entry: "seq time kind name detail".
  std::string Format() const;

  bool enabled = true;

 private:
  std::vector<TraceEntry> entries_;
};

}  // namespace sim
