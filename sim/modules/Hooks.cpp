// The hook-attaching module: finds or creates hook points in the shared
// registry, links its hook entries into their level lists, and records every
// call its hooks get.
#include "sim/modules/Hooks.h"
#include "sim/Records.h"

#include <algorithm>
#include <cstring>

#include "sim/firmware/Firmware.h"

namespace sim {

namespace {

// Reserved0 of every entry this module makes; the fields after the
// dispatcher's ones hold the module, the hook's index and its point.
constexpr uintptr_t kEntryMagic = 0x4B4F4F484D495355ULL;  // "USIMHOOK"
// A registry list longer than this is taken to be damaged.
constexpr size_t kMaxPoints = 1u << 16;

LIST_ENTRY* Next(LIST_ENTRY* l) { return l->ForwardLink; }

HOOK_POINT* PointOf(LIST_ENTRY* link) {
  return reinterpret_cast<HOOK_POINT*>(reinterpret_cast<uint8_t*>(link) - offsetof(HOOK_POINT, Link));
}

void InitList(LIST_ENTRY* head) { head->ForwardLink = head->BackLink = head; }

void InsertTail(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->ForwardLink = head;
  entry->BackLink = head->BackLink;
  head->BackLink->ForwardLink = entry;
  head->BackLink = entry;
}

EFI_STATUS EFIAPI HookFunction(VOID* Context, HOOK_ENTRY* Entry) {
  Firmware* fw = Firmware::current();
  if (Entry == nullptr || reinterpret_cast<uintptr_t>(Entry->Reserved0) != kEntryMagic) {
    if (fw) fw->Violation("a hook function was called with an entry that is not its own");
    return EFI_INVALID_PARAMETER;
  }
  if (Context != nullptr && fw) fw->Violation("a hook function was called with a non-NULL context");
  auto* module = static_cast<HookModule*>(Entry->Reserved1[0]);
  module->OnCall(reinterpret_cast<uintptr_t>(Entry->Reserved1[1]), Entry);
  return EFI_SUCCESS;
}

}  // namespace

HookModule::HookModule(Firmware& firmware) : fw_(firmware) {}

bool HookModule::inside_smm() const { return fw_.smm_mode() == SmmMode::Inside; }

void* HookModule::Allocate(size_t size) {
  void* p = nullptr;
  EFI_MEMORY_TYPE type = inside_smm() ? EfiRuntimeServicesData : EfiBootServicesData;
  if (EFI_ERROR(fw_.pool().Allocate(type, size, &p, inside_smm() ? "smm" : "boot")) || p == nullptr) return nullptr;
  std::memset(p, 0, size);
  return p;
}

EFI_STATUS HookModule::InstallRegistry() {
  if (FindRegistry() != nullptr) return EFI_ALREADY_STARTED;
  auto* head = static_cast<LIST_ENTRY*>(Allocate(sizeof(LIST_ENTRY)));
  if (head == nullptr) return EFI_OUT_OF_RESOURCES;
  InitList(head);
  EFI_HANDLE h = nullptr;
  HandleDb& db = inside_smm() ? fw_.smm_handles() : fw_.handles();
  EFI_STATUS s = db.Install(&h, &gHookRegistryProtocolGuid, head);
  if (EFI_ERROR(s)) fw_.pool().Free(head, inside_smm() ? "smm" : "boot");
  fw_.trace().Add(TraceKind::Note, "hooks", std::string("registry installed: ") + StatusName(s), fw_.machine().now_ps());
  return s;
}

LIST_ENTRY* HookModule::FindRegistry() const {
  void* iface = nullptr;
  HandleDb& db = inside_smm() ? fw_.smm_handles() : fw_.handles();
  if (db.Locate(&gHookRegistryProtocolGuid, nullptr, &iface) != EFI_SUCCESS) return nullptr;
  return static_cast<LIST_ENTRY*>(iface);
}

HOOK_POINT* HookModule::FindPoint(const EFI_GUID& guid) const {
  LIST_ENTRY* head = FindRegistry();
  if (head == nullptr) return nullptr;
  size_t n = 0;
  for (LIST_ENTRY* l = Next(head); l != nullptr && l != head && n < kMaxPoints; l = Next(l), ++n) {
    HOOK_POINT* p = PointOf(l);
    EFI_GUID g;
    std::memcpy(&g, &p->HookPointGuid, sizeof g);
    if (GuidsEqual(&g, &guid)) return p;
  }
  return nullptr;
}

EFI_STATUS HookModule::Attach(const HookSpec& desc, size_t* index) {
  AttachedHook a;
  a.desc = desc;
  a.attached_during = fw_.pool().owner;
  size_t at = hooks_.size();
  if (index) *index = at;
  auto done = [&](EFI_STATUS s) {
    a.status = s;
    hooks_.push_back(a);
    fw_.trace().Add(TraceKind::Note, "hooks",
                    "attach " + FormatGuid(desc.point) + " level " + std::to_string(desc.level) + ": " + StatusName(s),
                    fw_.machine().now_ps());
    return s;
  };
  if (desc.level >= HookLevelCount) return done(EFI_INVALID_PARAMETER);
  LIST_ENTRY* head = FindRegistry();
  if (head == nullptr) return done(EFI_NOT_FOUND);

  HOOK_POINT* point = FindPoint(desc.point);
  if (point == nullptr) {
    point = static_cast<HOOK_POINT*>(Allocate(sizeof(HOOK_POINT)));
    if (point == nullptr) return done(EFI_OUT_OF_RESOURCES);
    point->Signature = HookPointSignature;
    for (auto& l : point->Hooks) InitList(&l);
    std::memcpy(&point->HookPointGuid, &desc.point, sizeof desc.point);
    point->SignalCount = 1;
    InsertTail(head, &point->Link);
    a.created_point = true;
  }
  auto* entry = static_cast<HOOK_ENTRY*>(Allocate(sizeof(HOOK_ENTRY)));
  if (entry == nullptr) {
    // A point made here stays: points are never freed, and it is linked already.
    a.point = point;
    return done(EFI_OUT_OF_RESOURCES);
  }
  entry->Reserved0 = reinterpret_cast<VOID*>(kEntryMagic);
  entry->Reserved1[0] = this;
  entry->Reserved1[1] = reinterpret_cast<VOID*>(static_cast<uintptr_t>(at));
  entry->Reserved1[2] = point;
  entry->Function = HookFunction;
  InsertTail(&point->Hooks[desc.level], &entry->Link);
  a.entry = entry;
  a.point = point;
  return done(EFI_SUCCESS);
}

void HookModule::OnCall(size_t hook, HOOK_ENTRY* entry) {
  if (hook >= hooks_.size()) return;
  const HookSpec desc = hooks_[hook].desc;  // hooks_ may grow below
  auto* point = static_cast<HOOK_POINT*>(entry->Reserved1[2]);
  HookCall c;
  c.seq = calls_.size();
  c.hook = hook;
  c.current_level = point->CurrentLevel;
  c.signal_count = point->SignalCount;
  c.during = fw_.pool().owner;
  auto* record = reinterpret_cast<uint8_t*>(point->CurrentRecord);
  if (record == nullptr) {
    c.record_null = true;
    Record(calls_, c);
    return;
  }
  std::memcpy(&c.size, record + offsetof(HOOK_RECORD, Size), 4);
  // A record too short to hold its Status has nothing more to read or answer.
  if (c.size < offsetof(HOOK_RECORD, Status) + sizeof(UINT32)) {
    c.short_record = true;
    Record(calls_, c);
    return;
  }
  std::memcpy(&c.status_in, record + offsetof(HOOK_RECORD, Status), 4);
  if (c.size > sizeof(HOOK_RECORD)) {
    size_t keep = std::min<size_t>(c.size, kMaxHookRecordBytes);
    c.cut = keep < c.size;
    c.payload.assign(record + sizeof(HOOK_RECORD), record + keep);
  }
  c.status_out = c.status_in;
  if (desc.action == HookAction::Answer) {
    bool match = true;
    if (desc.when_value) {
      uint32_t v = 0;
      match = c.payload.size() >= 4;
      if (match) std::memcpy(&v, c.payload.data(), 4);
      match = match && v == *desc.when_value;
    }
    if (match) {
      c.status_out = desc.answer;
      c.answered = true;
      std::memcpy(record + offsetof(HOOK_RECORD, Status), &c.status_out, 4);
    }
  }
  const size_t call = calls_.size();
  Record(calls_, c);

  // What a hook may do while the dispatch runs: attach another hook (which
  // the dispatch's snapshot leaves for the next signal) and signal its own
  // point again (a nested dispatch).
  if (desc.attach_level && !hooks_[hook].attached_another) {
    hooks_[hook].attached_another = true;
    HookSpec more;
    more.point = desc.point;
    more.level = *desc.attach_level;
    more.label = (desc.label.empty() ? "hook " + std::to_string(hook) : desc.label) + ", attached during a dispatch";
    size_t at = 0;
    Attach(more, &at);
    hooks_[at].attached_by = hook;
  }
  if (hooks_[hook].resignals < desc.resignal) {
    ++hooks_[hook].resignals;
    Resignal(hook, point, call);
  }
}

void HookModule::Resignal(size_t hook, HOOK_POINT* point, size_t call) {
  const HookCall& c = calls_[call];
  // A fresh record of the same size and payload, Status 0, kept for the
  // boot since the point keeps a pointer to its latest record.
  Bytes& r = records_.emplace_back(sizeof(HOOK_RECORD) + c.payload.size(), 0);
  const UINT32 size = static_cast<UINT32>(r.size());
  std::memcpy(r.data(), &size, sizeof size);
  if (!c.payload.empty()) std::memcpy(r.data() + sizeof(HOOK_RECORD), c.payload.data(), c.payload.size());
  EFI_GUID guid;
  std::memcpy(&guid, &point->HookPointGuid, sizeof guid);
  EFI_STATUS s = EFI_UNSUPPORTED;
  if (signaller_) s = signaller_(&guid, reinterpret_cast<HOOK_RECORD*>(r.data()));
  calls_[call].resignalled = static_cast<bool>(signaller_);
  calls_[call].resignal_status = s;
  fw_.trace().Add(TraceKind::Note, "hooks",
                  "hook " + std::to_string(hook) + " signals " + FormatGuid(guid) + " again: " +
                      (signaller_ ? StatusName(s) : std::string("no driver signaller, skipped")),
                  fw_.machine().now_ps());
}

}  // namespace sim
