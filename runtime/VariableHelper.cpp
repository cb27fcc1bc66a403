// Variable reading that works inside and outside SMM.
#include "Runtime.h"

EFI_STATUS EFIAPI VariableHelperInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI VariableHelperTeardown(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
