// The runtime library: its own copy of the runtime-services pointer, converted
// to a virtual address when the map is set, and two state flags.
#include "../platform/Guids.h"
#include "Runtime.h"

namespace {

EFI_RUNTIME_SERVICES* mRtServicesCopy = nullptr;
BOOLEAN mGoneVirtual = FALSE;
BOOLEAN mAtRuntime = FALSE;
EFI_EVENT mRtVirtualAddressChangeEvent = nullptr;
EFI_EVENT mRtExitBootServicesEvent = nullptr;

VOID EFIAPI OnRtVirtualAddressChange(EFI_EVENT, VOID*) {
  gRT->ConvertPointer(0, reinterpret_cast<VOID**>(&mRtServicesCopy));
  mGoneVirtual = TRUE;
}

// Stays open: the flag is written once and the event never fires again.
VOID EFIAPI OnRtExitBootServices(EFI_EVENT, VOID*) { mAtRuntime = TRUE; }

}  // namespace

EFI_STATUS EFIAPI RuntimeLibInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  mRtServicesCopy = gRT;
  // Creation failures are not examined; the flag concerned then stays FALSE.
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnRtVirtualAddressChange, nullptr,
                     &gEfiEventVirtualAddressChangeGuid, &mRtVirtualAddressChangeEvent);
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnRtExitBootServices, nullptr, &gEfiEventExitBootServicesGuid,
                     &mRtExitBootServicesEvent);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RuntimeLibTeardown(VOID) {
  gBS->CloseEvent(mRtVirtualAddressChangeEvent);
  gBS->CloseEvent(mRtExitBootServicesEvent);
  mRtVirtualAddressChangeEvent = nullptr;
  mRtExitBootServicesEvent = nullptr;
  return EFI_SUCCESS;
}

VOID GetRuntimeLibState(RUNTIME_LIB_STATE* State) {
  if (State == nullptr) return;
  State->RtServicesCopy = mRtServicesCopy;
  State->RtServicesCopyVariable = reinterpret_cast<VOID**>(&mRtServicesCopy);
  State->GoneVirtual = mGoneVirtual;
  State->AtRuntime = mAtRuntime;
}
