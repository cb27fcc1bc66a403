// The GUID-keyed hook registry shared with other modules: a list of hook
// points published as a protocol, found at start-up or created here. Hook
// points are created on their first signal; later signals call the hooks that
// other modules attached, in five levels of priority. The driver attaches no
// hook itself.
#include "HookRegistry.h"

#include "../platform/Guard.h"
#include "../platform/HwAccess.h"

// Build settings of the POST-code path.
// Non-zero: POST codes go through the POST-code hook point before the port.
#ifndef SETTING_PostCodeHookEnabled
#define SETTING_PostCodeHookEnabled 1
#endif
constexpr UINT8 PostCodeHookEnabled = SETTING_PostCodeHookEnabled;

// Bit 3 (0x08) set: POST codes are enabled.
#ifndef SETTING_PostCodePropertyMask
#define SETTING_PostCodePropertyMask 0x08
#endif
constexpr UINT8 PostCodePropertyMask = SETTING_PostCodePropertyMask;
constexpr UINT8 PostCodePropertyEnabled = 0x08;

// The I/O port that receives POST codes.
#ifndef SETTING_PostCodePort
#define SETTING_PostCodePort 0x80
#endif
constexpr UINT16 PostCodePort = SETTING_PostCodePort;

namespace {

// A hook may signal hook points itself, its own included; each such signal
// runs a nested dispatch inside the hook's call. Nesting is legitimate, but a
// hook that re-signals its own point on every call would recurse until the
// stack runs out. So at most MaxDispatchDepth dispatches run inside one
// another; a signal beyond that returns EFI_ABORTED and calls nothing, which
// ends the chain while every dispatch already running completes normally.
constexpr UINT32 MaxDispatchDepth = 8;

// The registry's list head (found or created), NULL when there is none.
LIST_ENTRY* mHookRegistry = nullptr;
// Set when the registry lives inside SMM: hook points then come from SMM pool.
EFI_SMM_SYSTEM_TABLE2* mHookSmst = nullptr;
// Dispatches now running inside one another.
UINT32 mDispatchDepth = 0;

HOOK_POINT* HookPointFromLink(LIST_ENTRY* Link) {
  return reinterpret_cast<HOOK_POINT*>(reinterpret_cast<UINT8*>(Link) - offsetof(HOOK_POINT, Link));
}

HOOK_ENTRY* HookEntryFromLink(LIST_ENTRY* Link) {
  return reinterpret_cast<HOOK_ENTRY*>(reinterpret_cast<UINT8*>(Link) - offsetof(HOOK_ENTRY, Link));
}

HOOK_ENTRY* HookEntryFromPendingLink(LIST_ENTRY* Link) {
  return reinterpret_cast<HOOK_ENTRY*>(reinterpret_cast<UINT8*>(Link) - offsetof(HOOK_ENTRY, PendingLink));
}

VOID InitializeListHead(LIST_ENTRY* Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

BOOLEAN IsListEmpty(const LIST_ENTRY* Head) { return Head->ForwardLink == Head ? TRUE : FALSE; }

VOID InsertTailList(LIST_ENTRY* Head, LIST_ENTRY* Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}

VOID RemoveEntryList(LIST_ENTRY* Entry) {
  Entry->ForwardLink->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Entry->ForwardLink;
}

// Zero-filled memory from the pool of the registry's side of SMM.
VOID* AllocateRegistryPool(UINTN Size) {
  if (mHookSmst == nullptr) return AllocateZeroPool(Size);
  VOID* Buffer = nullptr;
  if (EFI_ERROR(mHookSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer)) || Buffer == nullptr) {
    return nullptr;
  }
  ZeroMem(Buffer, Size);
  return Buffer;
}

// A new, empty registry, published on a new handle. If publishing fails the
// driver still keeps the list for its own hook points.
EFI_STATUS CreateRegistry(EFI_INSTALL_PROTOCOL_INTERFACE Install) {
  auto* Head = static_cast<LIST_ENTRY*>(AllocateRegistryPool(sizeof(LIST_ENTRY)));
  if (Head == nullptr) return EFI_OUT_OF_RESOURCES;
  InitializeListHead(Head);
  mHookRegistry = Head;
  EFI_HANDLE Handle = nullptr;
  return Install(&Handle, &gHookRegistryProtocolGuid, EFI_NATIVE_INTERFACE, Head);
}

}  // namespace

EFI_STATUS EFIAPI HookRegistryInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  VOID* Interface = nullptr;
  if (InSmm()) {
    EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
    const EFI_STATUS Status = GetSmstLocation(&Smst);
    if (EFI_ERROR(Status)) return Status;
    if (Smst == nullptr) return EFI_NOT_FOUND;
    mHookSmst = Smst;
    if (!EFI_ERROR(Smst->SmmLocateProtocol(&gHookRegistryProtocolGuid, nullptr, &Interface)) && Interface != nullptr) {
      mHookRegistry = static_cast<LIST_ENTRY*>(Interface);
      return EFI_SUCCESS;
    }
    return CreateRegistry(Smst->SmmInstallProtocolInterface);
  }

  if (!EFI_ERROR(gBS->LocateProtocol(&gHookRegistryProtocolGuid, nullptr, &Interface)) && Interface != nullptr) {
    mHookRegistry = static_cast<LIST_ENTRY*>(Interface);
    return EFI_SUCCESS;
  }
  return CreateRegistry(gBS->InstallProtocolInterface);
}

LIST_ENTRY* HookRegistryHead(VOID) { return mHookRegistry; }

HOOK_POINT* FindHookPoint(const EFI_GUID* HookPointGuid) {
  if (mHookRegistry == nullptr || HookPointGuid == nullptr) return nullptr;
  for (LIST_ENTRY* Link = mHookRegistry->ForwardLink; Link != nullptr && Link != mHookRegistry;
       Link = Link->ForwardLink) {
    HOOK_POINT* Point = HookPointFromLink(Link);
    if (GuidsEqual(&Point->HookPointGuid, HookPointGuid)) return Point;
  }
  return nullptr;
}

EFI_STATUS SignalHookPoint(const EFI_GUID* HookPointGuid, HOOK_RECORD* Record) {
  if (HookPointGuid == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  if (mHookRegistry == nullptr) return EFI_NOT_READY;

  HOOK_POINT* Point = FindHookPoint(HookPointGuid);
  if (Point == nullptr) {
    // First signal of this GUID: create the point and call nothing.
    Point = static_cast<HOOK_POINT*>(AllocateRegistryPool(sizeof(HOOK_POINT)));
    if (Point == nullptr) return EFI_OUT_OF_RESOURCES;
    Point->Signature = HookPointSignature;
    for (LIST_ENTRY& Hooks : Point->Hooks) InitializeListHead(&Hooks);
    CopyGuid(&Point->HookPointGuid, HookPointGuid);
    InsertTailList(mHookRegistry, &Point->Link);
    Point->SignalCount = 1;
    return EFI_SUCCESS;
  }

  if (mDispatchDepth >= MaxDispatchDepth) return EFI_ABORTED;
  ++mDispatchDepth;
  auto LeaveDispatch = MakeScopeGuard([] { --mDispatchDepth; });

  Point->CurrentRecord = Record;

  // Snapshot the attached hooks: one attached while the dispatch runs is
  // first called at the next signal.
  for (UINTN Level = 0; Level < HookLevelCount; ++Level) {
    LIST_ENTRY* Pending = &Point->Pending[Level];
    LIST_ENTRY* Hooks = &Point->Hooks[Level];
    InitializeListHead(Pending);
    for (LIST_ENTRY* Link = Hooks->ForwardLink; Link != nullptr && Link != Hooks; Link = Link->ForwardLink) {
      InsertTailList(Pending, &HookEntryFromLink(Link)->PendingLink);
    }
  }

  for (UINTN Level = 0; Level < HookLevelCount; ++Level) {
    Point->CurrentLevel = HookLevelTable[Level];
    LIST_ENTRY* Pending = &Point->Pending[Level];
    // A nested dispatch of this point rebuilds and drains the same lists, so
    // they are re-read after every call.
    while (!IsListEmpty(Pending)) {
      LIST_ENTRY* Link = Pending->ForwardLink;
      RemoveEntryList(Link);
      Link->ForwardLink = nullptr;
      HOOK_ENTRY* Entry = HookEntryFromPendingLink(Link);
      if (Entry->Function != nullptr) Entry->Function(nullptr, Entry);
      if ((Record->Status & HookStatusStop) != 0) {
        Record->Status &= ~HookStatusStop;
        Point->CurrentLevel = 0;
        ++Point->SignalCount;
        return EFI_SUCCESS;
      }
    }
  }

  Point->CurrentLevel = 0;
  ++Point->SignalCount;
  return EFI_SUCCESS;
}

UINT32 PostCode(UINT32 Value) {
  if constexpr (PostCodeHookEnabled != 0) {
    POST_CODE_HOOK_RECORD Record;
    Record.Header.Size = sizeof(POST_CODE_HOOK_RECORD);
    Record.Header.Status = 0;
    Record.Value = Value;
    SignalHookPoint(&gPostCodeHookPointGuid, &Record.Header);
    if (Record.Header.Status == PostCodeHandled) return Value;
  }
  IoWrite16(PostCodePort, static_cast<UINT16>(Value & 0xFFFF));
  return Value;
}

BOOLEAN PostCodeEnabled(VOID) { return (PostCodePropertyMask & PostCodePropertyEnabled) != 0 ? TRUE : FALSE; }
