// The SPI controller and the flash regions behind it.
#include "Flash.h"

EFI_STATUS EFIAPI SpiFlashSupportInit(VOID) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI SpiFlashSupportTeardown(VOID) { return EFI_SUCCESS; }
