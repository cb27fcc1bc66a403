// Section reads from firmware volumes: the volume that holds this image
// first, then every other volume in the order the handle database gives.
#include "Guard.h"
#include "Guids.h"
#include "Library.h"

namespace {

// One volume's answer; a TE section that cannot be read is asked for once
// more as PE32.
EFI_STATUS ReadSectionFromVolume(EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume, const EFI_GUID* NameGuid,
                                 EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer, UINTN* Size) {
  UINT32 AuthenticationStatus = 0;
  *Buffer = nullptr;
  *Size = 0;
  EFI_STATUS Status =
      Volume->ReadSection(Volume, NameGuid, SectionType, SectionInstance, Buffer, Size, &AuthenticationStatus);
  if (EFI_ERROR(Status) && SectionType == EFI_SECTION_TE) {
    *Buffer = nullptr;
    *Size = 0;
    Status = Volume->ReadSection(Volume, NameGuid, EFI_SECTION_PE32, SectionInstance, Buffer, Size,
                                 &AuthenticationStatus);
  }
  if (EFI_ERROR(Status)) {
    *Buffer = nullptr;
    *Size = 0;
  }
  return Status;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL* VolumeOf(EFI_HANDLE Handle) {
  VOID* Interface = nullptr;
  if (Handle == nullptr || EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(Interface);
}

// The device handle of the volume this image was loaded from, or NULL.
EFI_HANDLE OwnVolumeHandle() {
  VOID* Interface = nullptr;
  if (gImageHandle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, &Interface)) ||
      Interface == nullptr) {
    return nullptr;
  }
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->DeviceHandle;
}

}  // namespace

EFI_STATUS GetSectionFromAnyFv(const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                               VOID** Buffer, UINTN* Size) {
  if (NameGuid == nullptr || Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  if (gBS == nullptr) return EFI_NOT_FOUND;

  EFI_HANDLE OwnHandle = OwnVolumeHandle();
  if (EFI_FIRMWARE_VOLUME2_PROTOCOL* Own = VolumeOf(OwnHandle)) {
    if (!EFI_ERROR(ReadSectionFromVolume(Own, NameGuid, SectionType, SectionInstance, Buffer, Size))) {
      return EFI_SUCCESS;
    }
  }

  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &HandleCount,
                                        &Handles))) {
    return EFI_NOT_FOUND;
  }
  PoolBuffer HandleBuffer(Handles);

  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    if (OwnHandle != nullptr && Handles[Index] == OwnHandle) continue;
    EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = VolumeOf(Handles[Index]);
    if (Volume == nullptr) continue;
    if (!EFI_ERROR(ReadSectionFromVolume(Volume, NameGuid, SectionType, SectionInstance, Buffer, Size))) {
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
