// Another firmware module that attaches hooks to the shared hook registry
// (platform/HookRegistry.h). It finds the registry as any module does
// (LocateProtocol of gHookRegistryProtocolGuid; the SMM handle database when
// the board runs the driver inside SMM), finds the hook point of a GUID or
// creates it itself as the layout prescribes (zero-filled, signature, empty
// hook lists, appended to the registry, SignalCount 1), takes a 96-byte
// HOOK_ENTRY from the pool and links it at the tail of the chosen level's
// list. Each hook records every call it gets (the record's Size, Status and
// payload, the point's CurrentLevel and SignalCount at that moment) and, when
// told to, writes its answer into the record's Status.
//
// It can also install an empty registry before the driver looks for one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/HookRegistry.h"
#include "sim/Board.h"

namespace sim {

class Firmware;

// Record bytes a hook keeps of each call; a longer record is cut there.
constexpr size_t kMaxHookRecordBytes = 4096;

struct HookCall {
  uint64_t seq = 0;        // order across every hook of the boot, from 0
  size_t hook = 0;         // index in HookModule::hooks()
  bool record_null = false;  // the point's CurrentRecord was NULL: nothing read, nothing written
  bool short_record = false; // Size was below 8: only Size was read, nothing written
  uint32_t size = 0;       // the record's Size
  uint32_t status_in = 0;  // Status as the hook found it
  uint32_t status_out = 0; // Status as the hook left it
  Bytes payload;           // the bytes after Size and Status (at most kMaxHookRecordBytes - 8)
  bool cut = false;        // Size was larger than what was kept
  bool answered = false;   // the hook wrote its answer
  bool resignalled = false;  // the hook signalled its point again from this call
  EFI_STATUS resignal_status = EFI_SUCCESS;  // what that signal answered
  uint32_t current_level = 0;
  uint64_t signal_count = 0;
  std::string during;      // phase or step
};

struct AttachedHook {
  HookSpec desc;
  EFI_STATUS status = EFI_NOT_STARTED;  // of the attach
  bool created_point = false;           // this attach created the hook point
  HOOK_ENTRY* entry = nullptr;
  HOOK_POINT* point = nullptr;
  std::string attached_during;
  unsigned resignals = 0;        // re-signals made so far
  bool attached_another = false; // its attach_level hook is attached
  std::optional<size_t> attached_by;  // the hook whose call attached this one
};

class HookModule {
 public:
  explicit HookModule(Firmware& firmware);
  HookModule(const HookModule&) = delete;
  HookModule& operator=(const HookModule&) = delete;

  // Publishes an empty registry (a list head from the pool). EFI_ALREADY_STARTED
  // when there is one already.
  EFI_STATUS InstallRegistry();
  // The registry as other modules find it, or nullptr.
  LIST_ENTRY* FindRegistry() const;
  // The hook point of `guid` in the registry, or nullptr.
  HOOK_POINT* FindPoint(const EFI_GUID& guid) const;

  // Attaches one hook. EFI_NOT_FOUND without a registry, EFI_INVALID_PARAMETER
  // for a level beyond 4, EFI_OUT_OF_RESOURCES when the pool refuses; every
  // attempt is listed in hooks() with its status. `index` gets its place there.
  EFI_STATUS Attach(const HookSpec& desc, size_t* index = nullptr);

  const std::vector<AttachedHook>& hooks() const { return hooks_; }
  const std::vector<HookCall>& calls() const { return calls_; }

  // How a hook with `resignal` signals its point: the driver's own
  // SignalHookPoint, which the boot hands over once it has the driver's
  // diagnostics protocol. Without one a re-signal is noted and skipped.
  using Signaller = std::function<EFI_STATUS(const EFI_GUID*, HOOK_RECORD*)>;
  void set_signaller(Signaller s) { signaller_ = std::move(s); }
  bool has_signaller() const { return static_cast<bool>(signaller_); }

  // The hook function's body.
  void OnCall(size_t hook, HOOK_ENTRY* entry);

 private:
  bool inside_smm() const;
  void* Allocate(size_t size);

  void Resignal(size_t hook, HOOK_POINT* point, size_t call);

  Firmware& fw_;
  std::vector<AttachedHook> hooks_;
  std::vector<HookCall> calls_;
  Signaller signaller_;
  std::deque<Bytes> records_;  // re-signalled records: a point keeps a pointer to its latest one
};

}  // namespace sim
