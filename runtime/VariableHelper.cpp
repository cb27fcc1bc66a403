// Variable reading that works inside and outside SMM: a variable is read
// into a buffer allocated to its exact size and handed to the caller. Inside
// SMM the reads go through the SMM variable protocol and the buffers come from
// SMM pool; outside SMM through the runtime services' GetVariable (or the SMM
// variable protocol, when one was obtained) and boot-services pool, until
// boot services end. Start-up also keeps the addresses of two flash areas of
// the variable store for runtime use.
#include "../core/FlashMap.h"
#include "../platform/HwAccess.h"
#include "../platform/SmmVariable.h"
#include "Runtime.h"

namespace {

constexpr UINT64 MaxUint64 = ~static_cast<UINT64>(0);
// The variable-store area starts with a firmware volume header, whose
// 16-bit HeaderLength lies at this offset.
constexpr UINT64 VolumeHeaderLengthOffset = 0x30;

// The variable area is looked up by an all-zero area identifier.
constexpr UINT8 mVariableAreaId[16] = {};

// The SMM system table; set only inside SMM. Below, "inside SMM" means that
// this pointer is set.
EFI_SMM_SYSTEM_TABLE2* mVarSmst = nullptr;
// The SMM variable protocol, once it exists (inside SMM).
EFI_SMM_VARIABLE_PROTOCOL* mSmmVariable = nullptr;
// The SMM protocol notification waiting for it, when one was made.
VOID* mSmmVariableRegistration = nullptr;
// Copy of gRT for GetVariable; registered for conversion. Outside SMM only.
EFI_RUNTIME_SERVICES* mVarRuntimeServices = nullptr;
BOOLEAN mVarBootServicesEnded = FALSE;
// The event behind that flag; NULL once it has fired (it closes itself).
EFI_EVENT mVarExitBootServicesEvent = nullptr;
// The first variable area with an all-zero identifier, and the data of the
// first variable store past its volume header; 0 when there is none.
UINT64 mVarAreaAddress = 0;
UINT64 mVarAreaSize = 0;
UINT64 mVarStoreDataAddress = 0;

VOID EFIAPI OnVarExitBootServices(EFI_EVENT Event, VOID*) {
  mVarBootServicesEnded = TRUE;
  gBS->CloseEvent(Event);
  mVarExitBootServicesEvent = nullptr;
}

EFI_STATUS EFIAPI OnSmmVariableInstalled(const EFI_GUID*, VOID*, EFI_HANDLE) {
  VOID* Interface = nullptr;
  const EFI_STATUS Status = mVarSmst->SmmLocateProtocol(&gEfiSmmVariableProtocolGuid, nullptr, &Interface);
  mSmmVariable = EFI_ERROR(Status) ? nullptr : static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(Interface);
  return Status;
}

// One GetVariable through the service that fits where the code runs.
EFI_STATUS GetVariableThroughService(const CHAR16* Name, const EFI_GUID* VendorGuid, UINTN* Length, VOID* Buffer) {
  if (mVarSmst != nullptr) {
    if (mSmmVariable == nullptr) return EFI_UNSUPPORTED;
    return mSmmVariable->SmmGetVariable(Name, VendorGuid, nullptr, Length, Buffer);
  }
  if (mSmmVariable != nullptr) return mSmmVariable->SmmGetVariable(Name, VendorGuid, nullptr, Length, Buffer);
  // Start-up never got as far as keeping the runtime services (it stopped
  // inside SMM without an SMM system table): there is no service to ask.
  if (mVarRuntimeServices == nullptr || mVarRuntimeServices->GetVariable == nullptr) return EFI_UNSUPPORTED;
  return mVarRuntimeServices->GetVariable(Name, VendorGuid, nullptr, Length, Buffer);
}

// Address of the variable-store data: the area's address plus the header
// length its volume header gives; 0 when there is no area or the sum wraps.
UINT64 VariableStoreDataAddress(UINT64 AreaAddress) {
  if (AreaAddress == 0 || AreaAddress > MaxUint64 - VolumeHeaderLengthOffset) return 0;
  // The area lies in the memory-mapped flash part.
  const UINT16 HeaderLength = MmioRead16(static_cast<UINTN>(AreaAddress + VolumeHeaderLengthOffset));
  if (AreaAddress > MaxUint64 - HeaderLength) return 0;
  return AreaAddress + HeaderLength;
}

}  // namespace

VOID* AllocateVariableBuffer(UINTN Size) {
  VOID* Buffer = nullptr;
  if (mVarSmst != nullptr) {
    if (EFI_ERROR(mVarSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) return nullptr;
  } else {
    if (mVarBootServicesEnded) return nullptr;
    Buffer = AllocatePool(Size);
  }
  if (Buffer == nullptr) return nullptr;
  ZeroMem(Buffer, Size);
  return Buffer;
}

VOID FreeVariableBuffer(VOID* Buffer) {
  if (Buffer == nullptr) return;
  if (mVarSmst != nullptr) {
    mVarSmst->SmmFreePool(Buffer);
  } else {
    FreePool(Buffer);
  }
}

EFI_STATUS AllocateAndReadVariable(const CHAR16* Name, const EFI_GUID* VendorGuid, UINTN* Size, VOID** Data) {
  if (Size == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  if (mVarSmst == nullptr && mVarBootServicesEnded) return EFI_OUT_OF_RESOURCES;

  UINTN Length = 0;
  EFI_STATUS Status = GetVariableThroughService(Name, VendorGuid, &Length, nullptr);
  if (Status == EFI_SUCCESS) {
    // A service that answers the size query with success has handed out no
    // bytes: report an empty variable rather than leave the outputs unset.
    *Size = 0;
    *Data = nullptr;
    return EFI_SUCCESS;
  }
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;

  VOID* Buffer = AllocateVariableBuffer(Length);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;

  Status = GetVariableThroughService(Name, VendorGuid, &Length, Buffer);
  if (EFI_ERROR(Status)) {
    FreeVariableBuffer(Buffer);
    return Status;
  }
  *Size = Length;
  *Data = Buffer;
  return EFI_SUCCESS;
}

VOID* ReadVariableData(const CHAR16* Name, const EFI_GUID* VendorGuid) {
  UINTN Size = 0;
  VOID* Data = nullptr;
  AllocateAndReadVariable(Name, VendorGuid, &Size, &Data);
  return Data;
}

VOID GetVariableHelperState(VARIABLE_HELPER_STATE* State) {
  if (State == nullptr) return;
  State->Smst = mVarSmst;
  State->SmmVariable = mSmmVariable;
  State->RuntimeServices = mVarRuntimeServices;
  State->RuntimeServicesVariable = reinterpret_cast<VOID**>(&mVarRuntimeServices);
  State->AreaAddressVariable = &mVarAreaAddress;
  State->StoreDataAddressVariable = &mVarStoreDataAddress;
  State->AreaAddress = mVarAreaAddress;
  State->AreaSize = mVarAreaSize;
  State->StoreDataAddress = mVarStoreDataAddress;
  State->BootServicesEnded = mVarBootServicesEnded;
  State->ExitBootServicesEventOpen = mVarExitBootServicesEvent != nullptr ? TRUE : FALSE;
  State->SmmNotificationRegistered = mSmmVariableRegistration != nullptr ? TRUE : FALSE;
}

EFI_STATUS EFIAPI VariableReaderInit(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  // Failed lookups leave the addresses 0.
  mVarAreaAddress = FlashMapGetAreaAddressById(&gVariableAreaTypeGuid, mVariableAreaId, 1);
  mVarAreaSize = FlashMapGetAreaSizeById(&gVariableAreaTypeGuid, mVariableAreaId, 1);
  mVarStoreDataAddress = VariableStoreDataAddress(FlashMapGetAreaAddress(&gVariableStoreAreaTypeGuid, 1));

  if (InSmm()) {
    if (EFI_ERROR(GetSmstLocation(&mVarSmst)) || mVarSmst == nullptr) {
      mVarSmst = nullptr;
      return EFI_SUCCESS;
    }
    VOID* Interface = nullptr;
    if (!EFI_ERROR(mVarSmst->SmmLocateProtocol(&gEfiSmmVariableProtocolGuid, nullptr, &Interface)) &&
        Interface != nullptr) {
      mSmmVariable = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(Interface);
      return EFI_SUCCESS;
    }
    VOID* Registration = nullptr;
    if (!EFI_ERROR(mVarSmst->SmmRegisterProtocolNotify(&gEfiSmmVariableProtocolGuid, OnSmmVariableInstalled,
                                                       &Registration))) {
      mSmmVariableRegistration = Registration;
    }
    return EFI_SUCCESS;
  }

  mVarRuntimeServices = gRT;
  RegisterRuntimePointer(&mVarRuntimeServices);
  RegisterRuntimePointer(&mVarAreaAddress);
  RegisterRuntimePointer(&mVarStoreDataAddress);
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnVarExitBootServices, nullptr,
                                    &gEfiEventExitBootServicesGuid, &Event))) {
    mVarExitBootServicesEvent = Event;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableReaderTeardown(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (mVarExitBootServicesEvent != nullptr) {
    gBS->CloseEvent(mVarExitBootServicesEvent);
    mVarExitBootServicesEvent = nullptr;
  }
  if (mVarRuntimeServices != nullptr) {
    UnregisterRuntimePointer(&mVarRuntimeServices);
    UnregisterRuntimePointer(&mVarAreaAddress);
    UnregisterRuntimePointer(&mVarStoreDataAddress);
  }
  if (mVarSmst != nullptr && mSmmVariableRegistration != nullptr) {
    // Registering no function with the registration cancels the notification.
    mVarSmst->SmmRegisterProtocolNotify(&gEfiSmmVariableProtocolGuid, nullptr, &mSmmVariableRegistration);
    mSmmVariableRegistration = nullptr;
  }
  return EFI_SUCCESS;
}
