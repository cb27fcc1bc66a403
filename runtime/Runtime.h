// Runtime support: time-stamp calibration, SMBus base discovery, runtime
// pointer registration, the exit-boot-services flag, the variable helper and
// the runtime library's events. These are the start-up and teardown entries
// the driver's entry point runs, and what the other subsystems may call.
#pragma once

#include "../platform/Library.h"
#include "BootServicesFlag.h"

// Time-stamp-counter frequency: from its configuration table, or measured and published.
EFI_STATUS EFIAPI TscFrequencyInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// SMBus controller I/O base discovery.
EFI_STATUS EFIAPI SmbusBaseInit(VOID);
// One millisecond of the power-management timer in time-stamp ticks, times
// 1000; 0 when the timer does not count.
UINT64 MeasureTscFrequency(VOID);
// What the two constructors found (for the diagnostics interface): the
// time-stamp frequency in Hz (0 when unknown) and the SMBus I/O base (0 when
// not found).
UINT64 TscFrequencyHz(VOID);
UINT16 SmbusIoBase(VOID);

// Registration of long-lived pointers for conversion to virtual addresses.
// Address is the address of a pointer-sized variable. EFI_ABORTED, with
// nothing done, while there is no registry or the image is not runtime code.
EFI_STATUS RegisterRuntimePointer(VOID* Address);
EFI_STATUS UnregisterRuntimePointer(VOID* Address);
EFI_STATUS EFIAPI RuntimePointerSupportInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI RuntimePointerSupportTeardown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The flag that tells whether boot services have ended (BootServicesFlag.h).
EFI_STATUS EFIAPI BootServicesFlagInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI BootServicesFlagTeardown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Variable reading inside and outside SMM.
EFI_STATUS EFIAPI VariableHelperInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI VariableHelperTeardown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The runtime library's virtual-address-change and exit-boot-services events.
EFI_STATUS EFIAPI RuntimeLibInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI RuntimeLibTeardown(VOID);

// Read-only views of the module state above, for the diagnostics interface.
struct RUNTIME_POINTER_SUPPORT_STATE {
  VOID* Registry;          // the registry's interface, NULL until found
  VOID** RegistryVariable;  // the variable that holds it (registered for conversion)
  BOOLEAN IsRuntimeImage;
  BOOLEAN RegistryEventOpen;  // still waiting for the registry
};
VOID GetRuntimePointerSupportState(RUNTIME_POINTER_SUPPORT_STATE* State);

struct RUNTIME_LIB_STATE {
  VOID* RtServicesCopy;
  VOID** RtServicesCopyVariable;
  BOOLEAN GoneVirtual;
  BOOLEAN AtRuntime;
};
VOID GetRuntimeLibState(RUNTIME_LIB_STATE* State);
