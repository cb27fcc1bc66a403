// The GUID-keyed hook registry that firmware modules share: a list head
// published as a protocol, holding one HOOK_POINT per hook-point GUID, each
// with five priority lists of HOOK_ENTRY records attached by other modules.
// Every module that carries the registry code meets these records, so their
// layouts are fixed.
#pragma once

#include "Guids.h"

// A doubly linked list link, and a list head when it stands alone.
struct LIST_ENTRY {
  LIST_ENTRY* ForwardLink;
  LIST_ENTRY* BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(offsetof(LIST_ENTRY, ForwardLink) == 0);
static_assert(offsetof(LIST_ENTRY, BackLink) == 8);

// The registry itself is a bare LIST_ENTRY installed as this protocol's interface.
DEFINE_GUID_CONST(gHookRegistryProtocolGuid, 0xF4540D21, 0x18C6, 0x4E74, 0xBC, 0x2D, 0x3C, 0x6F, 0xA0, 0x8D, 0x8B, 0xC6);

// The hook point through which POST codes pass before they reach the port.
DEFINE_GUID_CONST(gPostCodeHookPointGuid, 0x3CBDD55B, 0x9AD7, 0x4F86, 0x89, 0x57, 0x80, 0xE4, 0x81, 0x91, 0xFC, 0x28);

// "HPCH" in memory order.
constexpr UINT32 HookPointSignature = 0x48435048;

constexpr UINTN HookLevelCount = 5;
// Level value of each list, in dispatch order (list 0 runs first).
static constexpr UINT32 HookLevelTable[HookLevelCount] = {16, 9, 8, 7, 6};

struct HOOK_RECORD;

// One hook point. Allocated zero-filled and never freed.
struct HOOK_POINT {
  UINT32 Signature;                    // HookPointSignature
  LIST_ENTRY Link;                     // in the registry list, in order of creation
  LIST_ENTRY Hooks[HookLevelCount];    // attached HOOK_ENTRY records, through their Link
  LIST_ENTRY Pending[HookLevelCount];  // work lists of a dispatch, through their PendingLink
  UINT64 SignalCount;                  // 1 after creation, plus 1 per dispatch
  UINT32 CurrentLevel;                 // level value being dispatched; 0 when idle
  EFI_GUID HookPointGuid;
  HOOK_RECORD* CurrentRecord;          // record of the latest signal
};
static_assert(offsetof(HOOK_POINT, Signature) == 0);
static_assert(offsetof(HOOK_POINT, Link) == 8);
static_assert(offsetof(HOOK_POINT, Hooks) == 24);
static_assert(offsetof(HOOK_POINT, Pending) == 104);
static_assert(offsetof(HOOK_POINT, SignalCount) == 184);
static_assert(offsetof(HOOK_POINT, CurrentLevel) == 192);
static_assert(offsetof(HOOK_POINT, HookPointGuid) == 196);
static_assert(offsetof(HOOK_POINT, CurrentRecord) == 216);
static_assert(sizeof(HOOK_POINT) == 224);

struct HOOK_ENTRY;
// Called as Function(NULL, Entry); the result is not examined.
typedef EFI_STATUS(EFIAPI* HOOK_FUNCTION)(VOID* Context, HOOK_ENTRY* Entry);

// A hook, made and attached by another module. The dispatcher reads only
// Link, PendingLink and Function; the other fields belong to the attacher.
struct HOOK_ENTRY {
  VOID* Reserved0;
  LIST_ENTRY Link;         // in one of the point's Hooks lists
  LIST_ENTRY PendingLink;  // in the matching Pending list during a dispatch
  VOID* Reserved1[3];
  HOOK_FUNCTION Function;
  VOID* Reserved2[3];
};
static_assert(offsetof(HOOK_ENTRY, Reserved0) == 0);
static_assert(offsetof(HOOK_ENTRY, Link) == 8);
static_assert(offsetof(HOOK_ENTRY, PendingLink) == 24);
static_assert(offsetof(HOOK_ENTRY, Reserved1) == 40);
static_assert(offsetof(HOOK_ENTRY, Function) == 64);
static_assert(sizeof(HOOK_ENTRY) == 96);

// Bit 7 of Status, set by a hook: stop the dispatch (the dispatcher clears it).
constexpr UINT32 HookStatusStop = 0x80;

// Head of every record passed to SignalHookPoint; the payload follows.
struct HOOK_RECORD {
  UINT32 Size;    // whole record, in bytes
  UINT32 Status;  // 0 when signalled; the hooks' answer
};
static_assert(sizeof(HOOK_RECORD) == 8);
static_assert(offsetof(HOOK_RECORD, Size) == 0);
static_assert(offsetof(HOOK_RECORD, Status) == 4);

// The POST-code hook point's record. A hook that dealt with the code sets
// Status to exactly PostCodeHandled.
struct POST_CODE_HOOK_RECORD {
  HOOK_RECORD Header;
  UINT32 Value;
};
static_assert(sizeof(POST_CODE_HOOK_RECORD) == 12);
static_assert(offsetof(POST_CODE_HOOK_RECORD, Value) == 8);

constexpr UINT32 PostCodeHandled = 1;
