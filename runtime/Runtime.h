// Runtime support: time-stamp calibration, SMBus base discovery, runtime
// pointer registration, the exit-boot-services flag, the variable helper and
// the runtime library's events. These are the start-up and teardown entries
// the driver's entry point runs.
#pragma once

#include "../platform/Library.h"

// Time-stamp-counter frequency: from its configuration table, or measured and published.
EFI_STATUS EFIAPI TscFrequencyInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// SMBus controller I/O base discovery.
EFI_STATUS EFIAPI SmbusBaseInit(VOID);

// Registration of long-lived pointers for conversion to virtual addresses.
EFI_STATUS EFIAPI RuntimePointerRegistrationInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI RuntimePointerRegistrationTeardown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The flag that tells whether boot services have ended.
EFI_STATUS EFIAPI ExitBootServicesFlagInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI ExitBootServicesFlagTeardown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Variable reading inside and outside SMM.
EFI_STATUS EFIAPI VariableHelperInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI VariableHelperTeardown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The runtime library's virtual-address-change and exit-boot-services events.
EFI_STATUS EFIAPI RuntimeLibEventsInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI RuntimeLibEventsTeardown(VOID);
