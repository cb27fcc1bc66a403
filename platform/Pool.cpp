// Pool helpers over the boot services: boot-services data, NULL on failure.
#include "Library.h"

VOID* AllocatePool(UINTN AllocationSize) {
  if (gBS == nullptr) return nullptr;
  VOID* Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer))) return nullptr;
  return Buffer;
}

VOID* AllocateZeroPool(UINTN AllocationSize) {
  VOID* Buffer = AllocatePool(AllocationSize);
  if (Buffer != nullptr) ZeroMem(Buffer, AllocationSize);
  return Buffer;
}

VOID* AllocateCopyPool(UINTN AllocationSize, const VOID* Buffer) {
  if (Buffer == nullptr && AllocationSize != 0) return nullptr;
  VOID* Copy = AllocatePool(AllocationSize);
  if (Copy != nullptr) CopyMem(Copy, Buffer, AllocationSize);
  return Copy;
}

VOID* ReallocatePool(UINTN OldSize, UINTN NewSize, VOID* OldBuffer) {
  VOID* NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer == nullptr) return nullptr;
  if (OldBuffer != nullptr) {
    CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID FreePool(VOID* Buffer) {
  // Freeing nothing is a no-op rather than an error reported by the firmware.
  if (Buffer == nullptr || gBS == nullptr) return;
  gBS->FreePool(Buffer);
}
