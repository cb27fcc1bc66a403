// CMOS (index port 0x70, data port 0x71) and indexed port-pair access.
// The CMOS index port's bit 7 is the NMI-disable bit: a register selection
// keeps it as found, and ORs the full 8-bit index in on top.
#include "Cmos.h"

#include "../platform/HwAccess.h"

namespace {

constexpr UINT16 CmosIndexPort = 0x70;
constexpr UINT16 CmosDataPort = 0x71;
constexpr UINT8 CmosNmiDisableBit = 0x80;

// Saves the flags, disables interrupts, and on leaving enables them again
// only if the saved flags had them enabled.
class InterruptsOffScope {
 public:
  InterruptsOffScope() : mFlags(AsmReadEflags()) { DisableInterrupts(); }
  ~InterruptsOffScope() {
    if ((mFlags & EflagsInterruptEnable) != 0) EnableInterrupts();
  }
  InterruptsOffScope(const InterruptsOffScope&) = delete;
  InterruptsOffScope& operator=(const InterruptsOffScope&) = delete;

 private:
  UINTN mFlags;
};

VOID SelectCmosRegister(UINT8 Index) {
  const UINT8 Nmi = static_cast<UINT8>(IoRead8(CmosIndexPort) & CmosNmiDisableBit);
  IoWrite8(CmosIndexPort, static_cast<UINT8>(Nmi | Index));
}

}  // namespace

UINT8 EFIAPI CmosRead8(PLATFORM_SERVICES_PROTOCOL*, UINT8 Index) {
  InterruptsOffScope Guard;
  SelectCmosRegister(Index);
  return IoRead8(CmosDataPort);
}

VOID EFIAPI CmosWrite8(PLATFORM_SERVICES_PROTOCOL*, UINT8 Index, UINT8 Value) {
  InterruptsOffScope Guard;
  SelectCmosRegister(Index);
  IoWrite8(CmosDataPort, Value);
}

// Two guarded byte reads, high register first; the index wraps in 8 bits.
UINT16 EFIAPI CmosRead16(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index) {
  const UINT8 High = CmosRead8(This, static_cast<UINT8>(Index + 1));
  const UINT8 Low = CmosRead8(This, Index);
  return static_cast<UINT16>((High << 8) | Low);
}

// Two guarded byte writes, low register first; the index wraps in 8 bits.
VOID EFIAPI CmosWrite16(PLATFORM_SERVICES_PROTOCOL* This, UINT8 Index, UINT16 Value) {
  CmosWrite8(This, Index, static_cast<UINT8>(Value & 0xFF));
  CmosWrite8(This, static_cast<UINT8>(Index + 1), static_cast<UINT8>(Value >> 8));
}

UINT8 EFIAPI IndexedIoRead8(PLATFORM_SERVICES_PROTOCOL*, UINT8 IndexPort, UINT8 DataPort, UINT8 Index) {
  InterruptsOffScope Guard;
  IoWrite8(IndexPort, Index);
  return IoRead8(DataPort);
}

VOID EFIAPI IndexedIoWrite8(PLATFORM_SERVICES_PROTOCOL*, UINT8 IndexPort, UINT8 DataPort, UINT8 Index, UINT8 Value) {
  InterruptsOffScope Guard;
  IoWrite8(IndexPort, Index);
  IoWrite8(DataPort, Value);
}
