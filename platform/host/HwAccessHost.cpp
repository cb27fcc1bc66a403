// Hardware access of the host-built image: every access goes through the
// table the loader hands over before the entry point runs. Until a valid
// table arrives, reads answer as a bus with nothing on it (all ones, flags
// and counters zero) and writes go nowhere.
#include "../HostBridge.h"
#include "../HwAccess.h"

namespace {

// Borrowed, not copied, so the loader's table must stay alive and in place as long as the image
// makes accesses.
const HOST_HARDWARE_ACCESS* mHost = nullptr;

}  // namespace

// C linkage and default visibility give the loader an unmangled, exported name to look up.
extern "C" __attribute__((visibility("default"))) VOID DriverSetHostHardwareAccess(const HOST_HARDWARE_ACCESS* Access) {
  // The version must match exactly, while a larger Size is accepted, so a table with extra members
  // at its end still works. A null or unsuitable table also drops one accepted earlier, returning
  // the image to the empty-bus answers. The function pointers themselves are not checked, so a
  // table must be complete.
  if (Access != nullptr && Access->Version == HOST_HARDWARE_ACCESS_VERSION &&
      Access->Size >= sizeof(HOST_HARDWARE_ACCESS)) {
    mHost = Access;
  } else {
    mHost = nullptr;
  }
}

// The second argument is the access width in bytes, which lets one callback serve the three port
// sizes. The cast keeps the low bits: a callback result of 0x1234 reads as 0x34 here.
UINT8 IoRead8(UINT16 Port) { return mHost != nullptr ? static_cast<UINT8>(mHost->IoRead(Port, 1)) : 0xFF; }
UINT16 IoRead16(UINT16 Port) { return mHost != nullptr ? static_cast<UINT16>(mHost->IoRead(Port, 2)) : 0xFFFF; }
UINT32 IoRead32(UINT16 Port) { return mHost != nullptr ? mHost->IoRead(Port, 4) : 0xFFFFFFFFU; }

VOID IoWrite8(UINT16 Port, UINT8 Value) {
  if (mHost != nullptr) mHost->IoWrite(Port, 1, Value);
}
VOID IoWrite16(UINT16 Port, UINT16 Value) {
  if (mHost != nullptr) mHost->IoWrite(Port, 2, Value);
}
VOID IoWrite32(UINT16 Port, UINT32 Value) {
  if (mHost != nullptr) mHost->IoWrite(Port, 4, Value);
}

UINT8 MmioRead8(UINTN Address) { return mHost != nullptr ? static_cast<UINT8>(mHost->MmioRead(Address, 1)) : 0xFF; }
UINT16 MmioRead16(UINTN Address) {
  return mHost != nullptr ? static_cast<UINT16>(mHost->MmioRead(Address, 2)) : 0xFFFF;
}
UINT32 MmioRead32(UINTN Address) {
  return mHost != nullptr ? static_cast<UINT32>(mHost->MmioRead(Address, 4)) : 0xFFFFFFFFU;
}
// Eight bytes is the full width of the callback's result, so this read needs no narrowing.
UINT64 MmioRead64(UINTN Address) { return mHost != nullptr ? mHost->MmioRead(Address, 8) : ~0ULL; }

VOID MmioWrite8(UINTN Address, UINT8 Value) {
  if (mHost != nullptr) mHost->MmioWrite(Address, 1, Value);
}
VOID MmioWrite16(UINTN Address, UINT16 Value) {
  if (mHost != nullptr) mHost->MmioWrite(Address, 2, Value);
}
VOID MmioWrite32(UINTN Address, UINT32 Value) {
  if (mHost != nullptr) mHost->MmioWrite(Address, 4, Value);
}
VOID MmioWrite64(UINTN Address, UINT64 Value) {
  if (mHost != nullptr) mHost->MmioWrite(Address, 8, Value);
}

// Without a table the counter stands still at 0, so a loop waiting for time to pass would not end.
UINT64 AsmReadTsc(VOID) { return mHost != nullptr ? mHost->ReadTsc() : 0; }
UINTN AsmReadEflags(VOID) { return mHost != nullptr ? mHost->ReadFlags() : 0; }

VOID DisableInterrupts(VOID) {
  if (mHost != nullptr) mHost->SetInterruptFlag(FALSE);
}
VOID EnableInterrupts(VOID) {
  if (mHost != nullptr) mHost->SetInterruptFlag(TRUE);
}

VOID CpuPause(VOID) {
  if (mHost != nullptr) mHost->Pause();
}
// Ordering is left to the host's Fence callback. Without a table this is not even a compiler
// barrier of its own.
VOID MemoryFence(VOID) {
  if (mHost != nullptr) mHost->Fence();
}
