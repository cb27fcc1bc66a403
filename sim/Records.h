// The records a simulated part keeps of what was asked of it (calls, register
// accesses), for reports and tests. A boot makes far fewer than the bound; a
// run of millions of inputs in one boot (a fuzzing campaign) stops recording
// there instead of growing without end.
#pragma once

#include <cstddef>
#include <utility>

namespace sim {

constexpr size_t kMaxRecords = size_t{1} << 16;

template <class Log>
void Record(Log& log, typename Log::value_type entry) {
  if (log.size() < kMaxRecords) log.push_back(std::move(entry));
}

}  // namespace sim
