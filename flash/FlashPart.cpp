// The flash part in use: its access pointer and its identification.
#include "Flash.h"

EFI_STATUS EFIAPI RegisterCurrentFlashDevice(VOID) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI UnregisterCurrentFlashDevice(VOID) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI IdentifyFlashPart(VOID) { return EFI_SUCCESS; }
