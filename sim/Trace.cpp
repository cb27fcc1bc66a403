/*
 * Keeps an append-only list of trace entries while tracing is enabled, and answers searches,
 * counts and a text dump from that one list.
 */
#include "Trace.h"

#include <cstdio>

namespace sim {

const char* TraceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::Call: return "call";
    case TraceKind::Io: return "io";
    case TraceKind::Mmio: return "mmio";
    case TraceKind::Cpu: return "cpu";
    case TraceKind::Event: return "event";
    case TraceKind::Step: return "step";
    case TraceKind::Note: return "note";
  }
  return "?";
}

void Trace::Add(TraceKind kind, std::string name, std::string detail, uint64_t time_ps) {
  if (!enabled) return;
  // The size before the push is the new entry's index, so numbering starts again at 0 after Clear.
  entries_.push_back(TraceEntry{entries_.size(), time_ps, kind, std::move(name), std::move(detail)});
}

std::vector<const TraceEntry*> Trace::Find(TraceKind kind, std::string_view name) const {
  std::vector<const TraceEntry*> out;
  for (const auto& e : entries_) {
    // The result points into entries_, so a later Add or Clear can leave these pointers dangling.
    // An empty name matches every entry of the kind.
    if (e.kind == kind && (name.empty() || e.name == name)) out.push_back(&e);
  }
  return out;
}

size_t Trace::Count(TraceKind kind, std::string_view name) const { return Find(kind, name).size(); }

std::string Trace::Format() const {
  std::string out;
  char head[64];
  for (const auto& e : entries_) {
    // Picoseconds divided by 1e6 are microseconds: 2500000 prints as 2.500us.
    std::snprintf(head, sizeof head, "%6llu %12.3fus %-5s ", (unsigned long long)e.seq, e.time_ps / 1e6,
                  TraceKindName(e.kind));
    out += head;
    out += e.name;
    if (!e.detail.empty()) {
      out += ' ';
      out += e.detail;
    }
    out += '\n';
  }
  return out;
}

}  // namespace sim
