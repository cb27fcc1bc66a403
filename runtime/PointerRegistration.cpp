// Registration of long-lived pointers with the pointer registry, which
// converts them when the operating system switches to virtual addresses.
#include "Runtime.h"

EFI_STATUS EFIAPI RuntimePointerRegistrationInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI RuntimePointerRegistrationTeardown(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
