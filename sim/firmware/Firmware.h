// The simulated firmware: the system table with boot, runtime and DXE
// services, the handle database, events with groups and TPL ordering, the
// pool, configuration tables, the platform configuration database, the HOB
// list, firmware volumes, the GCD memory-space map, SMM base and variables.
// One Firmware is current at a time: the service tables hold plain function
// pointers, and those reach the current instance.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/Pi.h"
#include "platform/Protocols.h"
#include "sim/Board.h"
#include "sim/Trace.h"
#include "sim/firmware/Pool.h"
#include "sim/hw/Machine.h"
#include "sim/hw/MemoryMap.h"

namespace sim {

// ------------------------------------------------------------------ handles
struct ProtocolEntry {
  EFI_GUID guid;
  void* interface;
  uint64_t seq;  // installation order across the database
};

struct HandleObject {
  uint64_t id;
  std::vector<ProtocolEntry> protocols;
};

class Events;

// One handle database; the SMM side has its own.
class HandleDb {
 public:
  HandleDb(Pool& pool, Events& events, Trace& trace, const char* label);
  ~HandleDb();

  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID* guid, void* interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, void* interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, void* old_if, void* new_if);
  EFI_STATUS Handle(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) const;
  EFI_STATUS Locate(const EFI_GUID* guid, void* registration, void** interface);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* size,
                          EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* count,
                                EFI_HANDLE** buffer);
  EFI_STATUS RegisterNotify(const EFI_GUID* guid, EFI_EVENT event, void** registration);
  // SMM style: a function called at once for each later installation.
  EFI_STATUS RegisterNotifyFunction(const EFI_GUID* guid, EFI_SMM_NOTIFY_FN fn, void** registration);
  EFI_STATUS LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count);

  bool IsHandle(EFI_HANDLE h) const;
  // Drops the registrations made with an event that is being closed.
  void DropEvent(EFI_EVENT event);
  // Every handle in creation order with its protocols (for reports).
  std::vector<const HandleObject*> Handles() const;
  // The interfaces of one protocol in installation order.
  std::vector<void*> Interfaces(const EFI_GUID& guid) const;

 private:
  struct Registration {
    EFI_GUID guid;
    EFI_EVENT event = nullptr;
    EFI_SMM_NOTIFY_FN function = nullptr;
    std::deque<std::pair<EFI_HANDLE, void*>> pending;  // installations not yet located through it
  };
  std::vector<std::pair<HandleObject*, const ProtocolEntry*>> ByGuid(const EFI_GUID* guid) const;
  Registration* FindRegistration(void* key);

  Pool& pool_;
  Events& events_;
  Trace& trace_;
  const char* label_;
  std::vector<std::unique_ptr<HandleObject>> handles_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  uint64_t next_handle_id_ = 1;
  uint64_t next_seq_ = 1;
};

// ------------------------------------------------------------------ events
struct EventObject {
  uint64_t id;
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void* context;
  bool has_group;
  EFI_GUID group;
  bool signaled = false;
  bool queued = false;
  bool closed = false;
  int in_notify = 0;
  uint64_t notify_count = 0;
  std::string creator;  // phase/step that created it
  // timers
  uint64_t timer_due_ps = 0;
  uint64_t timer_period_ps = 0;
  bool timer_armed = false;
};

class Events {
 public:
  Events(Machine& machine, Trace& trace);
  ~Events();

  EFI_STATUS Create(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void* ctx, const EFI_GUID* group,
                    EFI_EVENT* event);
  EFI_STATUS Signal(EFI_EVENT event);
  EFI_STATUS Close(EFI_EVENT event);
  EFI_STATUS Check(EFI_EVENT event);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_100ns);
  EFI_STATUS Wait(UINTN count, EFI_EVENT* events, UINTN* index);
  // Signals every event of a group (exit boot services, ready to boot, ...).
  void SignalGroup(const EFI_GUID& group);
  EFI_TPL Raise(EFI_TPL tpl);
  void Restore(EFI_TPL tpl);
  EFI_TPL current_tpl() const { return tpl_; }
  // Fires timers that are due at the machine's current time.
  void RunTimers();

  bool IsEvent(EFI_EVENT e) const;
  EventObject* Find(EFI_EVENT e) const;
  std::vector<const EventObject*> Open() const;
  // Every notification run, in order, closed events' included.
  struct Notification {
    uint64_t event;
    EFI_TPL tpl;
    bool has_group;
    EFI_GUID group;
  };
  const std::vector<Notification>& notifications() const { return notifications_; }
  std::string owner = "load";
  // Told of every close, so protocol-notify registrations can be dropped.
  std::function<void(EFI_EVENT)> on_close;

 private:
  void Queue(EventObject* ev);
  void Dispatch(EFI_TPL above);
  void Reap();

  Machine& machine_;
  Trace& trace_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  uint64_t next_id_ = 1;
  std::vector<std::unique_ptr<EventObject>> events_;
  std::vector<EventObject*> queue_;  // pending notifications, in signal order
  std::vector<Notification> notifications_;
  int dispatching_ = 0;
};

// ------------------------------------------------------------------ PCD database
struct PcdValue {
  PcdEntry entry;
  std::vector<uint8_t> storage;  // max_size bytes for pointers; stable address
  size_t size = 0;               // current size
  uint64_t sets = 0;             // how often a set succeeded
  size_t space_position = 0;     // index among the values of its token space
};

// A read of a token the database does not hold.
struct PcdUndefinedRead {
  std::string service;  // "Pcd.Get32", "Pcd.GetSize", ...
  EFI_GUID space{};
  bool space_null = false;
  uint64_t token = 0;
  std::string during;   // phase or step
  uint64_t answer = 0;  // what the driver got (a pointer as its address)
};

class PcdDatabase {
 public:
  // The junk a strict database answers for a token it does not hold: this
  // byte in every byte of a number, as a boolean, as GetSize, and in each of
  // the kJunkByte bytes that GetPtr's pointer leads to.
  static constexpr uint8_t kJunkByte = 0xAF;

  PcdDatabase(Trace& trace);
  void Add(const PcdEntry& entry);
  PcdValue* Find(const EFI_GUID* space, uint64_t token);
  const std::vector<std::unique_ptr<PcdValue>>& values() const { return values_; }
  EFI_PCD_PROTOCOL* protocol() { return &protocol_; }
  // What the driver set during the boot, in order: (space, token, type, bytes).
  struct SetRecord {
    EFI_GUID space;
    uint64_t token;
    PcdType type;
    Bytes value;
    EFI_STATUS status;
  };
  const std::vector<SetRecord>& sets() const { return set_log_; }
  // Drops every value of `space` and adds `entries` (all of that space) in
  // their order, as a database built with them would hold them.
  void ReplaceSpace(const EFI_GUID& space, const std::vector<PcdEntry>& entries);
  // Forgets the record of sets and of reads of undefined tokens.
  void ClearRecords() {
    set_log_.clear();
    undefined_reads_.clear();
  }
  uint64_t Number(const PcdValue& v) const;

  // Service bodies (the EFIAPI thunks call these; `service` names the call
  // in the record of a read of an undefined token).
  uint64_t GetNumber(const EFI_GUID* g, UINTN t, PcdType want, const char* service = nullptr);
  void* GetPtr(const EFI_GUID* g, UINTN t, const char* service = nullptr);
  UINTN GetSize(const EFI_GUID* g, UINTN t, const char* service = nullptr);
  EFI_STATUS SetNumber(const EFI_GUID* g, UINTN t, PcdType type, uint64_t value);
  EFI_STATUS SetPtr(const EFI_GUID* g, UINTN t, UINTN* size, const void* buffer);
  EFI_STATUS GetNextToken(const EFI_GUID* g, UINTN* token);
  EFI_STATUS GetNextTokenSpace(const EFI_GUID** g);
  uint64_t get_calls = 0;  // every get, for tests that count database reads

  // Reads of tokens the database does not hold, in order. In strict mode
  // each one also goes to on_undefined (the firmware makes it a violation).
  UndefinedPcd undefined = UndefinedPcd::Strict;
  std::function<std::string()> during;  // the current phase or step
  std::function<void(const PcdUndefinedRead&)> on_undefined;
  const std::vector<PcdUndefinedRead>& undefined_reads() const { return undefined_reads_; }

 private:
  uint64_t Undefined(const char* service, const EFI_GUID* g, UINTN t, uint64_t junk, const std::string& lenient_note);

  Trace& trace_;
  using SpaceKey = std::array<uint8_t, sizeof(EFI_GUID)>;
  static SpaceKey KeyOf(const EFI_GUID& g);
  std::vector<PcdUndefinedRead> undefined_reads_;
  std::vector<uint8_t> junk_ = std::vector<uint8_t>(kJunkByte, kJunkByte);  // what GetPtr of an undefined token leads to
  std::vector<std::unique_ptr<PcdValue>> values_;  // board order
  std::vector<std::unique_ptr<EFI_GUID>> spaces_;  // distinct spaces, first-seen order
  // Lookups by space and token, and each space's values in board order, so
  // that a board of many values builds and answers in logarithmic time.
  std::map<std::pair<SpaceKey, uint64_t>, PcdValue*> index_;
  std::map<SpaceKey, std::vector<PcdValue*>> by_space_;
  std::vector<SetRecord> set_log_;
  EFI_PCD_PROTOCOL protocol_{};
};

// One line for the report: the service, the token, the step and the answer.
std::string DescribeUndefinedRead(const PcdUndefinedRead& r);

// ------------------------------------------------------------------ firmware volumes
class Firmware;
struct VolumeObject {
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv;  // first member: recovered from This
  uint64_t magic;
  Firmware* firmware;
  FirmwareVolume volume;
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> device_path;
  uint64_t read_section_calls = 0;
};

// ------------------------------------------------------------------ relay target
struct RelayCall {
  UINTN mode, p1, p2, p3;
  std::vector<UINTN> varargs;  // mode 0: values read through the marker
  UINTN pointee = 0;           // mode 2: the value P2 points at
};

struct RelayTargetObject {
  RELAY_TARGET_PROTOCOL iface;
  uint64_t magic;
  RelayTargetConfig config;
  std::vector<RelayCall> calls;
};

// ------------------------------------------------------------------ the firmware
class PointerRegistry;
class HookModule;

class Firmware {
 public:
  Firmware(const Board& board, Machine& machine, Trace& trace);
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  static Firmware* current();
  void MakeCurrent();

  EFI_SYSTEM_TABLE* system_table() { return &st_; }
  EFI_HANDLE image_handle() const { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return &loaded_image_; }

  Pool& pool() { return pool_; }
  HandleDb& handles() { return handles_; }
  HandleDb& smm_handles() { return smm_handles_; }
  Events& events() { return events_; }
  PcdDatabase& pcd() { return pcd_; }
  Machine& machine() { return machine_; }
  Trace& trace() { return trace_; }
  const Board& board() const { return board_; }

  // Phase or step name recorded against allocations and events.
  void SetOwner(const std::string& owner);

  // Configuration tables as the system table shows them.
  EFI_STATUS InstallConfigTable(const EFI_GUID* guid, void* table);
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables() const;

  // Boot events, as steps.
  EFI_STATUS ExitBootServices();
  EFI_STATUS SetVirtualAddressMap();
  bool boot_services_ended() const { return boot_services_ended_; }
  bool virtual_mode() const { return virtual_mode_; }
  // Virtual address the simulated map gives a physical one (0 if it has none).
  uint64_t VirtualOf(uint64_t physical) const;
  // Runtime memory ranges known to the map (image, runtime pool).
  void AddRuntimeRange(uint64_t base, uint64_t size, const std::string& what);
  uint64_t virtual_offset = 0xFFFF800000000000ULL;

  // Variables
  std::map<std::pair<std::u16string, std::string>, VariableEntry>& variables() { return variables_; }

  // GCD
  std::vector<GcdRegion>& gcd() { return gcd_; }

  RelayTargetObject* relay_target() { return relay_.get(); }
  // The runtime pointer registry module; nullptr when the board has none.
  PointerRegistry* pointer_registry() { return pointer_registry_.get(); }
  // Installs the registry's protocol when the board said "later".
  EFI_STATUS InstallPointerRegistry();
  // The module that attaches hooks to the shared hook registry.
  HookModule& hooks() { return *hooks_; }
  // Attaches the board's [[hook]] entries (after the driver's entry point,
  // or at load when the board preinstalls the registry).
  void AttachBoardHooks();
  bool board_hooks_attached() const { return board_hooks_attached_; }
  // The flash device map built from [flash_map] (empty without one); the
  // address of its copy in guarded memory (flash_map_address()) is the
  // 64-bit value of (gPlatformTokenSpaceGuid, 0x30000017).
  const Bytes& flash_map() const { return flash_map_; }
  uint64_t flash_map_address() const { return flash_map_memory_ ? flash_map_memory_->address() : 0; }
  // How many bytes from there a reader may visit: the built bytes, followed
  // (for a walk that reaches past them) by zeros up to FlashMapByteCount.
  uint64_t flash_map_extent() const { return flash_map_memory_ ? flash_map_memory_->size() : 0; }
  // What a host address in simulator-owned memory is ("flash map+0x1C",
  // "system table", "runtime pointer registry"), or "".
  std::string NameOf(uint64_t address) const;
  // Things the driver did that real firmware would not survive or allow
  // (boot services after ExitBootServices, and the like).
  const std::vector<std::string>& violations() const { return violations_; }
  void Violation(const std::string& what);
  std::vector<VolumeObject*> volumes();

  // Trace point of every service entry: records the call and flags calls
  // of boot services after ExitBootServices.
  // Whether the boot keeps a trace: callers that format a detail for the
  // trace ask first, so a boot without one (a fuzzing run, a soak) spends
  // nothing on it.
  bool tracing() const { return trace_.enabled; }
  void TraceCall(const char* name, const std::string& detail);
  void TraceResult(const char* name, EFI_STATUS status, const std::string& detail = {});

  // SMM
  SmmMode smm_mode() const { return board_.smm; }
  EFI_SMM_SYSTEM_TABLE2* smst() { return &smst_; }

  // Entry points for the service thunks (implementation detail).
  struct Services;
  std::map<uintptr_t, std::unique_ptr<GuardedRegion>>& pages() { return pages_; }
  bool in_virtual_change() const { return in_virtual_change_; }
  uint64_t& monotonic() { return monotonic_; }

 private:
  void BuildTables();
  void BuildHobList();
  void BuildVolumes();
  void BuildGcd();
  void InstallBoardProtocols();
  void UpdateCrc(EFI_TABLE_HEADER* hdr, size_t size);

  const Board& board_;
  Machine& machine_;
  Trace& trace_;
  Pool pool_;
  Events events_;
  HandleDb handles_;
  HandleDb smm_handles_;
  PcdDatabase pcd_;

  EFI_SYSTEM_TABLE st_{};
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  EFI_DXE_SERVICES ds_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_SMM_BASE2_PROTOCOL smm_base_{};
  std::u16string vendor_;
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  // Tables the firmware hands over, each between guard pages.
  std::vector<std::unique_ptr<GuardedRegion>> config_data_;
  std::unique_ptr<GuardedRegion> hob_storage_;
  EFI_HANDLE image_handle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::vector<std::unique_ptr<VolumeObject>> volumes_;
  std::map<std::pair<std::u16string, std::string>, VariableEntry> variables_;
  std::vector<GcdRegion> gcd_;
  std::unique_ptr<RelayTargetObject> relay_;
  Bytes flash_map_;
  std::unique_ptr<GuardedRegion> flash_map_memory_;  // the copy whose address is published
  std::unique_ptr<PointerRegistry> pointer_registry_;
  std::unique_ptr<HookModule> hooks_;
  bool board_hooks_attached_ = false;
  struct RuntimeRange {
    uint64_t base, size;
    std::string what;
  };
  std::vector<RuntimeRange> runtime_ranges_;
  std::vector<std::string> violations_;
  std::map<uintptr_t, std::unique_ptr<GuardedRegion>> pages_;  // AllocatePages blocks by address
  bool boot_services_ended_ = false;
  bool virtual_mode_ = false;
  bool in_virtual_change_ = false;
  uint64_t monotonic_ = 0;
};

// The answer of a simulated service whose This is not one of its protocol's
// interfaces: the call is traced and flagged as a violation, and refused with
// EFI_INVALID_PARAMETER.
EFI_STATUS RefuseForeignInterface(const char* service);

}  // namespace sim
