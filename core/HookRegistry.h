// The GUID-keyed hook registry shared with other modules.
#pragma once

#include "../platform/Library.h"

// Finds the registry another module published, or creates and publishes it.
EFI_STATUS EFIAPI HookRegistryInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
