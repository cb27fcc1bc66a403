// Hardware access used by the driver. In firmware each of these is one or a
// few instructions; on the host they forward to the simulated machine through
// the table that the loader hands to the image before its entry point runs.
#pragma once

#include "Uefi.h"

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT64 MmioRead64(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);
VOID MmioWrite16(UINTN Address, UINT16 Value);
VOID MmioWrite32(UINTN Address, UINT32 Value);
VOID MmioWrite64(UINTN Address, UINT64 Value);

// Processor time-stamp counter, all 64 bits.
UINT64 AsmReadTsc(VOID);

// The flags register; bit 9 (0x200) is the interrupt-enable flag.
constexpr UINTN EflagsInterruptEnable = 0x200;
UINTN AsmReadEflags(VOID);
VOID DisableInterrupts(VOID);
VOID EnableInterrupts(VOID);
BOOLEAN GetInterruptState(VOID);
// Saves the interrupt state, disables interrupts and returns the saved state.
BOOLEAN SaveAndDisableInterrupts(VOID);
// Restores a state saved by SaveAndDisableInterrupts and returns it.
BOOLEAN SetInterruptState(BOOLEAN InterruptState);

VOID CpuPause(VOID);
VOID MemoryFence(VOID);
