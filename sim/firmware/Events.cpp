// Events with groups and TPL ordering. A notify-signal event that is
// signalled is queued; queued notifications run, highest TPL first and in
// signal order within a TPL, whenever the current TPL drops below theirs.
// An event may be closed from inside its own notify function: it is taken
// off the books at once and its record freed when the function returns.
#include <algorithm>
#include "sim/Records.h"
#include <cstdio>

#include "sim/Board.h"
#include "sim/firmware/Firmware.h"

namespace sim {

namespace {
// Implements event creation, signalling, timers and waiting over simulated time, with the current
// TPL in tpl_ deciding what may run. Signalling, an expired timer or a check puts an event in
// queue_, and Dispatch takes it out and calls its notify function, which may call back into this
// class. events_ owns the records while queue_ holds plain pointers to them, so Close removes an
// event from the queue before Reap can free it. Timers do not fire by themselves: they expire when
// RunTimers is called, as Check does.
std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}
}  // namespace

Events::Events(Machine& machine, Trace& trace) : machine_(machine), trace_(trace) {}
Events::~Events() = default;

// The handle is the record's address. It is compared with the known records and not dereferenced,
// so an unknown value gives null instead of a bad read. A closed record that still awaits freeing
// counts as unknown too.
EventObject* Events::Find(EFI_EVENT e) const {
  if (e == nullptr) return nullptr;
  for (auto& ev : events_) {
    if (ev.get() == e) return ev->closed ? nullptr : ev.get();
  }
  return nullptr;
}

bool Events::IsEvent(EFI_EVENT e) const { return Find(e) != nullptr; }

std::vector<const EventObject*> Events::Open() const {
  std::vector<const EventObject*> out;
  for (auto& ev : events_)
    if (!ev->closed) out.push_back(ev.get());
  return out;
}

EFI_STATUS Events::Create(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void* ctx, const EFI_GUID* group,
                          EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // The two signal types are whole values; otherwise only the flag bits may be set.
  const uint32_t flags = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  // The two signal types carry low bits outside the flag mask, so they would fail the mask test if
  // they were not let through by name.
  if (type != EVT_SIGNAL_EXIT_BOOT_SERVICES && type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE && (type & ~flags))
    return EFI_INVALID_PARAMETER;
  const EFI_GUID* implied = nullptr;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) implied = &gEfiEventExitBootServicesGuid;
  if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) implied = &gEfiEventVirtualAddressChangeGuid;
  if (implied != nullptr && group != nullptr) return EFI_INVALID_PARAMETER;
  if (implied != nullptr) group = implied;
  // Both signal types include EVT_NOTIFY_SIGNAL, so they also need a notify function and a valid
  // TPL. An event with neither notify flag may have no function, and its TPL is not checked.
  bool wait = (type & EVT_NOTIFY_WAIT) != 0;
  bool signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  if (wait && signal) return EFI_INVALID_PARAMETER;
  if (wait || signal) {
    if (fn == nullptr) return EFI_INVALID_PARAMETER;
    if (tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  auto ev = std::make_unique<EventObject>();
  ev->id = next_id_++;
  ev->type = type;
  ev->tpl = tpl;
  ev->notify = fn;
  ev->context = const_cast<void*>(ctx);
  ev->has_group = group != nullptr;
  if (group) ev->group = *group;
  ev->creator = owner;
  *event = ev.get();
  trace_.Add(TraceKind::Event, "create",
             "event#" + std::to_string(ev->id) + " type=" + Hex(type) + " tpl=" + std::to_string(tpl) +
                 (group ? " group=" + FormatGuid(*group) : std::string()),
             machine_.now_ps());
  events_.push_back(std::move(ev));
  return EFI_SUCCESS;
}

// An event is in the queue at most once: signalling it again before its notification has run adds
// no second call.
void Events::Queue(EventObject* ev) {
  if (ev->queued || ev->closed) return;
  ev->queued = true;
  queue_.push_back(ev);
}

// An event in a group signals the whole group, itself included. An ungrouped event that is already
// signalled is not queued again.
EFI_STATUS Events::Signal(EFI_EVENT event) {
  EventObject* ev = Find(event);
  if (ev == nullptr) return EFI_INVALID_PARAMETER;
  if (ev->has_group) {
    SignalGroup(ev->group);
    return EFI_SUCCESS;
  }
  if (!ev->signaled) {
    ev->signaled = true;
    if (ev->type & EVT_NOTIFY_SIGNAL) Queue(ev);
  }
  Dispatch(tpl_);
  return EFI_SUCCESS;
}

// All members are marked and queued before any notification runs, so the TPL alone decides the
// order between them, not their place in events_.
void Events::SignalGroup(const EFI_GUID& group) {
  trace_.Add(TraceKind::Event, "signal_group", FormatGuid(group), machine_.now_ps());
  for (auto& ev : events_) {
    if (ev->closed || !ev->has_group || !GuidsEqual(&ev->group, &group)) continue;
    ev->signaled = true;
    if (ev->type & EVT_NOTIFY_SIGNAL) Queue(ev.get());
  }
  Dispatch(tpl_);
}

void Events::Dispatch(EFI_TPL above) {
  for (;;) {
    // Highest TPL first; within one TPL, in the order they were signalled.
    EventObject* next = nullptr;
    for (EventObject* ev : queue_) {
      // The strict > keeps the earliest of equal TPLs. With TPLs 8, 16, 16 queued and `above` at
      // 4, the first 16 runs, then the second, then 8.
      if (ev->tpl > above && (next == nullptr || ev->tpl > next->tpl)) next = ev;
    }
    if (next == nullptr) break;
    // Taken out before the call, so the notify function can signal its own event again and have it
    // queued afresh.
    queue_.erase(std::find(queue_.begin(), queue_.end(), next));
    next->queued = false;
    // A notify-signal event goes back to the waiting state as it is dispatched.
    if (next->type & EVT_NOTIFY_SIGNAL) next->signaled = false;
    EFI_TPL saved = tpl_;
    // The function runs at its event's TPL, so a nested Dispatch from inside it can only start
    // events of a higher TPL.
    tpl_ = next->tpl;
    ++next->in_notify;
    ++next->notify_count;
    Record(notifications_, {next->id, next->tpl, next->has_group, next->group});
    // While this is above 0, Reap frees nothing. The counters are lowered through `next` after the
    // call, so the record must outlive a Close made by its own function.
    ++dispatching_;
    trace_.Add(TraceKind::Event, "notify", "event#" + std::to_string(next->id) + " tpl=" + std::to_string(next->tpl),
               machine_.now_ps());
    next->notify(next, next->context);
    --dispatching_;
    --next->in_notify;
    tpl_ = saved;
  }
  Reap();
}

// Frees closed records, but only once the outermost notification has returned; Dispatch calls it
// again at its end to collect what was closed meanwhile.
void Events::Reap() {
  if (dispatching_ != 0) return;
  events_.erase(std::remove_if(events_.begin(), events_.end(),
                               [](const std::unique_ptr<EventObject>& e) { return e->closed && e->in_notify == 0; }),
                events_.end());
}

EFI_STATUS Events::Close(EFI_EVENT event) {
  EventObject* ev = Find(event);
  if (ev == nullptr) return EFI_INVALID_PARAMETER;
  ev->closed = true;
  ev->timer_armed = false;
  queue_.erase(std::remove(queue_.begin(), queue_.end(), ev), queue_.end());
  ev->queued = false;
  trace_.Add(TraceKind::Event, "close", "event#" + std::to_string(ev->id), machine_.now_ps());
  // The callback runs before Reap, so the record behind the handle still exists while it is told.
  if (on_close) on_close(event);
  Reap();
  return EFI_SUCCESS;
}

// Success uses up the signalled state, so a second check gives EFI_NOT_READY unless the event is
// signalled again. For a notify-wait event that is not signalled, its function is queued first and
// may signal it.
EFI_STATUS Events::Check(EFI_EVENT event) {
  EventObject* ev = Find(event);
  if (ev == nullptr) return EFI_INVALID_PARAMETER;
  if (ev->type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  RunTimers();
  if (!ev->signaled && (ev->type & EVT_NOTIFY_WAIT)) {
    Queue(ev);
    Dispatch(tpl_);
  }
  if (ev->signaled) {
    ev->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Events::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_100ns) {
  EventObject* ev = Find(event);
  if (ev == nullptr || !(ev->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  if (type == TimerCancel) {
    ev->timer_armed = false;
    return EFI_SUCCESS;
  }
  if (type != TimerPeriodic && type != TimerRelative) return EFI_INVALID_PARAMETER;
  // One unit of 100 ns is 100000 ps, so a trigger of 10 (1 us) becomes 1000000 ps.
  uint64_t ps = trigger_100ns * 100000ULL;
  ev->timer_armed = true;
  ev->timer_due_ps = machine_.now_ps() + ps;
  // A period of 0 marks a one-shot timer, so a periodic timer with a zero trigger gets the
  // shortest period instead, one 100 ns unit.
  ev->timer_period_ps = type == TimerPeriodic ? (ps == 0 ? 100000ULL : ps) : 0;
  return EFI_SUCCESS;
}

void Events::RunTimers() {
  uint64_t now = machine_.now_ps();
  bool any = false;
  for (auto& ev : events_) {
    if (ev->closed || !ev->timer_armed || ev->timer_due_ps > now) continue;
    any = true;
    // Periods missed since the last call are merged into one signal. With a period of 100, due at
    // 1000 and now at 1250, the next due time becomes 1300 and the event is signalled once.
    if (ev->timer_period_ps) {
      while (ev->timer_due_ps <= now) ev->timer_due_ps += ev->timer_period_ps;
    } else {
      ev->timer_armed = false;
    }
    ev->signaled = true;
    if (ev->type & EVT_NOTIFY_SIGNAL) Queue(ev.get());
  }
  if (any) Dispatch(tpl_);
}

EFI_STATUS Events::Wait(UINTN count, EFI_EVENT* events, UINTN* index) {
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  // Waiting is allowed only at the lowest TPL.
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  // Simulated time moves on until one of the events is signalled; a wait that
  // nothing can end gives up after one simulated hour rather than hang.
  for (uint64_t spent = 0; spent < 3600ULL * 1000000ULL; spent += 1000) {
    // The events are checked in array order, so the lowest index wins when several are signalled,
    // and the later ones keep their state.
    for (UINTN i = 0; i < count; ++i) {
      EventObject* ev = Find(events[i]);
      if (ev == nullptr || (ev->type & EVT_NOTIFY_SIGNAL)) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (Check(events[i]) == EFI_SUCCESS) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    // Moves time on by 1 ms per round, matching the step of `spent`, which is counted in
    // microseconds.
    machine_.AdvanceUs(1000);
  }
  return EFI_TIMEOUT;
}

// Never lowers the TPL: a request below the current one changes nothing. The old level is returned
// for the caller to pass to Restore.
EFI_TPL Events::Raise(EFI_TPL tpl) {
  EFI_TPL old = tpl_;
  if (tpl > TPL_HIGH_LEVEL) tpl = TPL_HIGH_LEVEL;
  if (tpl > tpl_) tpl_ = tpl;
  return old;
}

// Sets the level first, then runs whatever was held back above it.
void Events::Restore(EFI_TPL tpl) {
  tpl_ = tpl;
  Dispatch(tpl_);
}

}  // namespace sim
