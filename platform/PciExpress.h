// PCI Express configuration space through the memory-mapped window.
#pragma once

#include "Uefi.h"

#ifndef SETTING_PciExpressWindowBase
// Default base, used only when the build does not define the setting itself.
#define SETTING_PciExpressWindowBase 0xE0000000ULL
#endif
constexpr UINT64 PciExpressWindowBase = SETTING_PciExpressWindowBase;

// Each field is masked so that it cannot spill into its neighbour. Bus 1, device 2, function 3,
// register 0x10 gives 0x100000 + 0x10000 + 0x3000 + 0x10 = 0x113010.
constexpr UINTN PciExpressAddress(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  return ((Bus & 0xFF) << 20) | ((Device & 0x1F) << 15) | ((Function & 0x07) << 12) | (Register & 0xFFF);
}

UINT8 PciExpressRead8(UINTN Address);
UINT16 PciExpressRead16(UINTN Address);
UINT32 PciExpressRead32(UINTN Address);
VOID PciExpressWrite8(UINTN Address, UINT8 Value);
VOID PciExpressWrite16(UINTN Address, UINT16 Value);
VOID PciExpressWrite32(UINTN Address, UINT32 Value);
