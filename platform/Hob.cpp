// The HOB list handed over by the PEI phase: found once in the configuration
// table, then read for the boot mode of its hand-off HOB.
#include "Guids.h"
#include "Library.h"

namespace {
VOID* mHobList = nullptr;
}

EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  VOID* List = nullptr;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &List);
  mHobList = EFI_ERROR(Status) ? nullptr : List;
  return Status;
}

VOID* GetHobList(VOID) { return mHobList; }

EFI_BOOT_MODE GetBootModeHob(VOID) {
  const auto* Header = static_cast<const EFI_HOB_GENERIC_HEADER*>(mHobList);
  if (Header == nullptr || Header->HobType != EFI_HOB_TYPE_HANDOFF ||
      Header->HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return BOOT_WITH_FULL_CONFIGURATION;
  }
  return static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(mHobList)->BootMode;
}
