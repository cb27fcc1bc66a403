// Event helpers: a protocol-notify event that also catches an interface
// installed before it, and a ready-to-boot event.
#include "Guids.h"
#include "Library.h"

EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext, VOID** Registration) {
  if (gBS == nullptr || ProtocolGuid == nullptr || NotifyFunction == nullptr) return nullptr;

  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) {
    return nullptr;
  }
  // The firmware needs somewhere to put the registration key even when the
  // caller does not keep it.
  VOID* LocalRegistration = nullptr;
  VOID** Key = Registration != nullptr ? Registration : &LocalRegistration;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(ProtocolGuid, Event, Key))) {
    gBS->CloseEvent(Event);
    return nullptr;
  }
  // Signal once so that the notify function sees an interface installed
  // before the registration.
  gBS->SignalEvent(Event);
  return Event;
}

EFI_STATUS EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                       EFI_EVENT* ReadyToBootEvent) {
  if (ReadyToBootEvent == nullptr) return EFI_INVALID_PARAMETER;
  if (gBS == nullptr) return EFI_NOT_READY;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &gEfiEventReadyToBootGuid,
                            ReadyToBootEvent);
}
