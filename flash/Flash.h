// Flash support: the SPI controller and flash regions, and the flash part in
// use. These are the start-up and teardown entries the driver's entry point
// runs.
#pragma once

#include "../platform/Library.h"

// Registers the flash-part access pointer for conversion to virtual addresses.
EFI_STATUS EFIAPI RegisterCurrentFlashDevice(VOID);
EFI_STATUS EFIAPI UnregisterCurrentFlashDevice(VOID);

// SPI controller and flash region discovery.
EFI_STATUS EFIAPI SpiFlashSupportInit(VOID);
EFI_STATUS EFIAPI SpiFlashSupportTeardown(VOID);

// Identifies the flash part and publishes it in the configuration database.
EFI_STATUS EFIAPI IdentifyFlashPart(VOID);
