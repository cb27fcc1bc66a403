// Flash support: the SPI controller and flash regions, and the flash part in
// use. These are the start-up and teardown entries the driver's entry point
// runs, what the flash files share with each other, and read-only views of
// their state for the diagnostics interface.
#pragma once

#include "../platform/Library.h"
#include "../platform/SpiAccess.h"
#include "FlashRecords.h"

// Registers the flash-part access pointer for conversion to virtual addresses.
EFI_STATUS EFIAPI RegisterCurrentFlashDevice(VOID);
EFI_STATUS EFIAPI UnregisterCurrentFlashDevice(VOID);

// SPI controller and flash region discovery.
EFI_STATUS EFIAPI SpiFlashSupportInit(VOID);
EFI_STATUS EFIAPI SpiFlashSupportTeardown(VOID);

// Identifies the flash part and publishes it in the configuration database.
EFI_STATUS EFIAPI IdentifyFlashPart(VOID);

// The platform's SPI access interface found at start-up (the SMM one inside
// SMM); NULL when there is none.
SPI_ACCESS_PROTOCOL* SpiFlashAccess(VOID);

// Copies of the module state (FlashRecords.h), for the diagnostics interface.
VOID GetSpiFlashState(SPI_FLASH_STATE* State);
VOID GetFlashPartState(FLASH_PART_STATE* State);
