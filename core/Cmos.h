// CMOS and indexed I/O-port services of the platform services protocol.
// Every byte access runs with interrupts disabled; interrupts come back on
// afterwards only if they were on before.
#pragma once

#include "PlatformServices.h"

UINT8 EFIAPI CmosRead8(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index);
UINT8 EFIAPI IndexedIoRead8(PLATFORM_SERVICES_PROTOCOL* This, UINT8 IndexPort, UINT8 DataPort, UINT8 Index);
VOID EFIAPI CmosWrite8(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index, UINT8 Value);
VOID EFIAPI IndexedIoWrite8(PLATFORM_SERVICES_PROTOCOL* This, UINT8 IndexPort, UINT8 DataPort, UINT8 Index,
                            UINT8 Value);
UINT16 EFIAPI CmosRead16(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index);
VOID EFIAPI CmosWrite16(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index, UINT16 Value);
