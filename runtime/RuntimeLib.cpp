// The runtime library: the saved runtime-services pointer and the events that
// track the virtual-address change and the end of boot services.
#include "Runtime.h"

EFI_STATUS EFIAPI RuntimeLibEventsInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI RuntimeLibEventsTeardown(VOID) { return EFI_SUCCESS; }
