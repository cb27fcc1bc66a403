// The GUID-keyed hook registry shared with other modules, and the POST-code
// path that goes through it. Other subsystems report POST codes and signal
// their hook points through these.
#pragma once

#include "../platform/HookRegistry.h"
#include "../platform/Library.h"

// Finds the registry another module published, or creates and publishes it.
EFI_STATUS EFIAPI HookRegistryInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The hook point of HookPointGuid, or NULL (also when there is no registry).
HOOK_POINT* FindHookPoint(const EFI_GUID* HookPointGuid);

// Creates the hook point on its first signal; afterwards calls its hooks,
// level by level, with Record. EFI_NOT_READY when there is no registry.
EFI_STATUS SignalHookPoint(const EFI_GUID* HookPointGuid, HOOK_RECORD* Record);

// Reports a POST code: through the POST-code hook point, then (unless a hook
// answered that it dealt with it) on the POST-code port. Returns Value.
UINT32 PostCode(UINT32 Value);

// TRUE when this build reports POST codes; callers test it first.
BOOLEAN PostCodeEnabled(VOID);

// The registry's list head, NULL when there is none (for diagnostics).
LIST_ENTRY* HookRegistryHead(VOID);
