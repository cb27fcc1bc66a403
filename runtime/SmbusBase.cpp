// SMBus controller I/O base discovery: the base register of PCI 0:31:4.
#include "../platform/PciExpress.h"
#include "Runtime.h"

namespace {

constexpr UINTN SmbusPciBus = 0;
constexpr UINTN SmbusPciDevice = 31;
constexpr UINTN SmbusPciFunction = 4;
constexpr UINTN SmbusBaseRegister = 0x20;
// The I/O-space indicator and bits 4:1 are not part of the base.
constexpr UINT16 SmbusBaseMask = 0xFFE0;

UINT16 mSmbusIoBase = 0;

}  // namespace

EFI_STATUS EFIAPI SmbusBaseInit(VOID) {
  const UINT32 Value =
      PciExpressRead32(PciExpressAddress(SmbusPciBus, SmbusPciDevice, SmbusPciFunction, SmbusBaseRegister));
  const UINT16 Low = static_cast<UINT16>(Value);
  // All zeros: not programmed; all ones: no controller.
  if (Low != 0x0000 && Low != 0xFFFF) mSmbusIoBase = Low & SmbusBaseMask;
  return EFI_SUCCESS;
}

UINT16 SmbusIoBase(VOID) { return mSmbusIoBase; }
