// The flag that turns boot-services-only paths off once boot services end.
#include "Runtime.h"

EFI_STATUS EFIAPI ExitBootServicesFlagInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ExitBootServicesFlagTeardown(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
