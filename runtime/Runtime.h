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
EFI_STATUS EFIAPI VariableReaderInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI VariableReaderTeardown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Reads a variable into a new buffer of its exact size. *Size and *Data are
// written only on success; the buffer belongs to the caller, who frees it
// with FreeVariableBuffer. Refused with EFI_OUT_OF_RESOURCES outside SMM
// once boot services have ended.
EFI_STATUS AllocateAndReadVariable(const CHAR16* Name, const EFI_GUID* VendorGuid, UINTN* Size, VOID** Data);
// The same, returning only the buffer; NULL on any failure.
VOID* ReadVariableData(const CHAR16* Name, const EFI_GUID* VendorGuid);
// A zero-filled buffer from the pool that fits where the code runs (SMM pool
// inside SMM, boot-services pool outside, none after boot services), or NULL.
VOID* AllocateVariableBuffer(UINTN Size);
// Frees a buffer of the two functions above with the pool service that gave it.
VOID FreeVariableBuffer(VOID* Buffer);

struct VARIABLE_HELPER_STATE {
  VOID* Smst;                        // set inside SMM only
  VOID* SmmVariable;                 // the SMM variable protocol, once obtained
  VOID* RuntimeServices;             // outside SMM: the copy of gRT used for GetVariable
  VOID** RuntimeServicesVariable;    // the variables registered for conversion
  UINT64* AreaAddressVariable;
  UINT64* StoreDataAddressVariable;
  UINT64 AreaAddress;
  UINT64 AreaSize;
  UINT64 StoreDataAddress;
  BOOLEAN BootServicesEnded;
  BOOLEAN ExitBootServicesEventOpen;
  BOOLEAN SmmNotificationRegistered;
};
VOID GetVariableHelperState(VARIABLE_HELPER_STATE* State);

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
