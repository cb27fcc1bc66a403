// The GUID-keyed hook registry shared with other modules.
#include "HookRegistry.h"

EFI_STATUS EFIAPI HookRegistryInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
