// The global table pointers and the constructors that fill them: runtime
// services, boot services with the image handle and system table, and the
// DXE services table found in the configuration table.
#include "Guids.h"
#include "Library.h"

// Three constructors cache firmware table pointers in globals that start null, and code such as
// the pool helpers tests gBS before using it. The DXE constructor ignores its own SystemTable
// argument and searches through gST, so the boot services constructor must run first. Otherwise
// the search ends in EFI_NOT_FOUND and gDS is null.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;
EFI_DXE_SERVICES* gDS = nullptr;

EFI_STATUS EFIAPI RuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  if (SystemTable == nullptr) return EFI_INVALID_PARAMETER;
  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // Stored before the null check, so the handle is set even when the call fails; gST and gBS then
  // keep their earlier values.
  gImageHandle = ImageHandle;
  if (SystemTable == nullptr) return EFI_INVALID_PARAMETER;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  VOID* Table = nullptr;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &Table);
  gDS = EFI_ERROR(Status) ? nullptr : static_cast<EFI_DXE_SERVICES*>(Table);
  return Status;
}

EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID* TableGuid, VOID** Table) {
  if (TableGuid == nullptr || Table == nullptr) return EFI_INVALID_PARAMETER;
  *Table = nullptr;
  if (gST == nullptr || gST->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE& Entry = gST->ConfigurationTable[Index];
    // The first entry with a matching GUID wins. Its pointer is handed out uncopied, and a null
    // VendorTable still counts as found.
    if (CompareGuid(&Entry.VendorGuid, TableGuid)) {
      *Table = Entry.VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
