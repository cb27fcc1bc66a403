// PCI Express configuration space through the memory-mapped window: the
// address built by PciExpressAddress is an offset into the 256 MiB window.
#include "PciExpress.h"

#include "HwAccess.h"

namespace {
constexpr UINTN PciExpressWindowMask = 0x0FFFFFFF;

UINTN WindowAddress(UINTN Address) { return static_cast<UINTN>(PciExpressWindowBase) + (Address & PciExpressWindowMask); }
}  // namespace

UINT8 PciExpressRead8(UINTN Address) { return MmioRead8(WindowAddress(Address)); }
UINT16 PciExpressRead16(UINTN Address) { return MmioRead16(WindowAddress(Address)); }
UINT32 PciExpressRead32(UINTN Address) { return MmioRead32(WindowAddress(Address)); }
VOID PciExpressWrite8(UINTN Address, UINT8 Value) { MmioWrite8(WindowAddress(Address), Value); }
VOID PciExpressWrite16(UINTN Address, UINT16 Value) { MmioWrite16(WindowAddress(Address), Value); }
VOID PciExpressWrite32(UINTN Address, UINT32 Value) { MmioWrite32(WindowAddress(Address), Value); }
