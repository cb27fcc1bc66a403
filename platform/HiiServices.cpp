// The HII protocol pointers, located once at start-up. Each may stay NULL
// when its protocol is not installed.
#include "Guids.h"
#include "Library.h"

VOID* gHiiString = nullptr;
VOID* gHiiDatabase = nullptr;
VOID* gHiiConfigRouting = nullptr;
VOID* gHiiFont = nullptr;
VOID* gHiiImage = nullptr;

EFI_STATUS EFIAPI HiiServicesLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  if (gBS == nullptr) return EFI_NOT_READY;

  struct HiiPointer {
    const EFI_GUID* Guid;
    VOID** Pointer;
  };
  // The order of the look-ups is fixed: String, Database, Config Routing, Font, Image.
  const HiiPointer Pointers[] = {
      {&gEfiHiiStringProtocolGuid, &gHiiString},
      {&gEfiHiiDatabaseProtocolGuid, &gHiiDatabase},
      {&gEfiHiiConfigRoutingProtocolGuid, &gHiiConfigRouting},
      {&gEfiHiiFontProtocolGuid, &gHiiFont},
      {&gEfiHiiImageProtocolGuid, &gHiiImage},
  };
  for (const HiiPointer& Entry : Pointers) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(Entry.Guid, nullptr, &Interface))) Interface = nullptr;
    *Entry.Pointer = Interface;
  }
  return EFI_SUCCESS;
}
