// Time-stamp-counter frequency: taken from its configuration table when
// another module published it, otherwise measured over one millisecond of the
// ACPI power-management timer and published in that table.
#include "../platform/HwAccess.h"
#include "../platform/TscFrequencyTable.h"
#include "Runtime.h"

// I/O base of the ACPI power-management registers; the timer is at + 8.
#ifndef SETTING_PmTimerIoBase
#define SETTING_PmTimerIoBase 0x1800
#endif
constexpr UINT16 PmTimerIoBase = SETTING_PmTimerIoBase;

// Counting bits of the power-management timer: 24 or 32.
#ifndef SETTING_PmTimerWidth
#define SETTING_PmTimerWidth 24
#endif
constexpr UINT8 PmTimerWidth = SETTING_PmTimerWidth;
static_assert(PmTimerWidth == 24 || PmTimerWidth == 32, "the power-management timer counts 24 or 32 bits");

namespace {

constexpr UINT16 PmTimerRegister = 8;
// Ticks of the 3.579545 MHz timer in one millisecond.
constexpr UINT32 PmTimerTicksPerMillisecond = 3579;
constexpr UINT32 PmTimerTopBit = 1U << (PmTimerWidth - 1);

// The wait gives up, and the measurement yields 0, when the timer has not
// moved far enough within either bound. Both lie far beyond the millisecond
// a counting timer needs: 2^29 time-stamp ticks are 90 ms even at 6 GHz, and
// the poll bound (seconds of port reads) covers a time-stamp counter that
// does not advance either. A port with no timer behind it reads all ones and
// would otherwise hold the boot here for ever.
constexpr UINT64 PmTimerWaitTscLimit = 1ULL << 29;
constexpr UINT32 PmTimerWaitPollLimit = 1U << 24;
// The time-stamp bound is checked once every 1024 polls.
constexpr UINT32 PmTimerTscCheckMask = 0x3FF;

UINT64 mTscFrequency = 0;

}  // namespace

UINT64 MeasureTscFrequency(VOID) {
  const UINT16 Port = PmTimerIoBase + PmTimerRegister;
  const UINT32 Start = IoRead32(Port);
  const UINT64 StartTsc = AsmReadTsc();
  // The loop ends once the timer is more than 3579 ticks past Start. Only
  // the timer's top bit of the difference is tested, so a wrap within the
  // timer's width is handled.
  for (UINT32 Polls = 0;; ++Polls) {
    const UINT32 Remaining = Start + PmTimerTicksPerMillisecond - IoRead32(Port);
    if ((Remaining & PmTimerTopBit) != 0) break;
    if (Polls >= PmTimerWaitPollLimit) return 0;
    if ((Polls & PmTimerTscCheckMask) == PmTimerTscCheckMask && AsmReadTsc() - StartTsc > PmTimerWaitTscLimit) return 0;
    CpuPause();
  }
  const UINT64 EndTsc = AsmReadTsc();
  return (EndTsc - StartTsc) * 1000;
}

UINT64 TscFrequencyHz(VOID) { return mTscFrequency; }

EFI_STATUS EFIAPI TscFrequencyInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  VOID* Table = nullptr;
  UINT64 Frequency = 0;
  if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gTscFrequencyTableGuid, &Table)) && Table != nullptr) {
    Frequency = *static_cast<const UINT64*>(Table);
  } else {
    Frequency = MeasureTscFrequency();
    // A failed measurement is not published: readers of the table divide by it.
    if (Frequency != 0) {
      UINT64* Published = static_cast<UINT64*>(AllocatePool(sizeof(UINT64)));
      if (Published != nullptr) {
        *Published = Frequency;
        if (EFI_ERROR(gBS->InstallConfigurationTable(&gTscFrequencyTableGuid, Published))) FreePool(Published);
      }
    }
  }
  mTscFrequency = Frequency;
  return EFI_SUCCESS;
}
