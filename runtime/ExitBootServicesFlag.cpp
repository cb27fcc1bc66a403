// The flag that turns boot-services-only paths off once boot services end.
// Outside SMM an exit-boot-services notification sets it; inside SMM there is
// no such event and the flag stays FALSE.
#include "../platform/Guids.h"
#include "Runtime.h"

namespace {

BOOLEAN mBootServicesEnded = FALSE;
// The event that sets the flag; NULL once it has fired (it closes itself).
EFI_EVENT mBootServicesEndedEvent = nullptr;
// Inside SMM only: the SMM system table.
EFI_SMM_SYSTEM_TABLE2* mFlagSmst = nullptr;

VOID EFIAPI OnBootServicesEnded(EFI_EVENT Event, VOID*) {
  gBS->CloseEvent(Event);
  mBootServicesEndedEvent = nullptr;
  mBootServicesEnded = TRUE;
}

}  // namespace

BOOLEAN BootServicesHaveEnded(VOID) { return mBootServicesEnded; }

BOOLEAN BootServicesFlagEventOpen(VOID) { return mBootServicesEndedEvent != nullptr ? TRUE : FALSE; }

EFI_STATUS EFIAPI BootServicesFlagInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (!InSmm()) {
    // A failed creation leaves the flag FALSE for good; it is not reported.
    EFI_EVENT Event = nullptr;
    if (!EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnBootServicesEnded, nullptr,
                                      &gEfiEventExitBootServicesGuid, &Event))) {
      mBootServicesEndedEvent = Event;
    }
    return EFI_SUCCESS;
  }
  const EFI_STATUS Status = GetSmstLocation(&mFlagSmst);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServicesFlagTeardown(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (mBootServicesEndedEvent != nullptr) {
    gBS->CloseEvent(mBootServicesEndedEvent);
    mBootServicesEndedEvent = nullptr;
  }
  return EFI_SUCCESS;
}
