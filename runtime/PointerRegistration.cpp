// Registration of long-lived pointers with the pointer registry of another
// module, which rewrites each registered variable with its virtual address
// when the operating system sets the virtual address map. Inside SMM, or for
// an image not loaded as runtime code, nothing is ever registered.
#include "../platform/Protocols.h"
#include "Runtime.h"

namespace {

// The registry's interface; NULL until found. Itself registered for conversion.
RUNTIME_POINTER_REGISTRY_PROTOCOL* mRuntimePointerRegistry = nullptr;
// TRUE when the image was loaded as runtime-services code, outside SMM.
BOOLEAN mIsRuntimeImage = FALSE;
// Protocol-notify event waiting for the registry; NULL when it was there at
// once or has been found since.
EFI_EVENT mRuntimePointerRegistryEvent = nullptr;

RUNTIME_POINTER_REGISTRY_PROTOCOL* LocateRuntimePointerRegistry() {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gRuntimePointerRegistryProtocolGuid, nullptr, &Interface))) return nullptr;
  return static_cast<RUNTIME_POINTER_REGISTRY_PROTOCOL*>(Interface);
}

// The registry appeared after start-up: register its own pointer and stop
// waiting. Pointers refused before stay unregistered.
VOID EFIAPI OnRuntimePointerRegistryInstalled(EFI_EVENT Event, VOID*) {
  mRuntimePointerRegistry = LocateRuntimePointerRegistry();
  if (mRuntimePointerRegistry == nullptr) return;
  RegisterRuntimePointer(&mRuntimePointerRegistry);
  gBS->CloseEvent(Event);
  mRuntimePointerRegistryEvent = nullptr;
}

}  // namespace

EFI_STATUS RegisterRuntimePointer(VOID* Address) {
  if (mRuntimePointerRegistry == nullptr || !mIsRuntimeImage) return EFI_ABORTED;
  return mRuntimePointerRegistry->RegisterAddress(Address);
}

EFI_STATUS UnregisterRuntimePointer(VOID* Address) {
  if (mRuntimePointerRegistry == nullptr || !mIsRuntimeImage) return EFI_ABORTED;
  return mRuntimePointerRegistry->UnregisterAddress(Address);
}

EFI_STATUS EFIAPI RuntimePointerSupportInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  if (InSmm()) return EFI_SUCCESS;

  VOID* Interface = nullptr;
  mIsRuntimeImage =
      (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface)) && Interface != nullptr &&
       static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->ImageCodeType == EfiRuntimeServicesCode)
          ? TRUE
          : FALSE;

  mRuntimePointerRegistry = LocateRuntimePointerRegistry();
  if (mRuntimePointerRegistry != nullptr) {
    RegisterRuntimePointer(&mRuntimePointerRegistry);
    return EFI_SUCCESS;
  }

  // The helper signals the new event once; the notification then finds
  // nothing and keeps waiting. Should it have found the registry already, it
  // closed the event itself, and the handle must not be kept.
  EFI_EVENT Event = EfiCreateProtocolNotifyEvent(&gRuntimePointerRegistryProtocolGuid, TPL_CALLBACK,
                                                 OnRuntimePointerRegistryInstalled, nullptr, nullptr);
  if (mRuntimePointerRegistry == nullptr) mRuntimePointerRegistryEvent = Event;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RuntimePointerSupportTeardown(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (mRuntimePointerRegistryEvent != nullptr) {
    gBS->CloseEvent(mRuntimePointerRegistryEvent);
    mRuntimePointerRegistryEvent = nullptr;
  } else if (mRuntimePointerRegistry != nullptr && mIsRuntimeImage) {
    UnregisterRuntimePointer(&mRuntimePointerRegistry);
  }
  return EFI_SUCCESS;
}

VOID GetRuntimePointerSupportState(RUNTIME_POINTER_SUPPORT_STATE* State) {
  if (State == nullptr) return;
  State->Registry = mRuntimePointerRegistry;
  State->RegistryVariable = reinterpret_cast<VOID**>(&mRuntimePointerRegistry);
  State->IsRuntimeImage = mIsRuntimeImage;
  State->RegistryEventOpen = mRuntimePointerRegistryEvent != nullptr ? TRUE : FALSE;
}
