// Whether the code runs in SMM, and the SMM system table, through
// EFI_SMM_BASE2_PROTOCOL. Without the protocol the driver is outside SMM.
#include "Guids.h"
#include "Library.h"

namespace {

EFI_SMM_BASE2_PROTOCOL* SmmBase() {
  VOID* Interface = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
}

}  // namespace

BOOLEAN InSmm(VOID) {
  EFI_SMM_BASE2_PROTOCOL* Base = SmmBase();
  if (Base == nullptr) return FALSE;
  BOOLEAN InSmram = FALSE;
  if (EFI_ERROR(Base->InSmm(Base, &InSmram))) return FALSE;
  return InSmram ? TRUE : FALSE;
}

EFI_STATUS GetSmstLocation(EFI_SMM_SYSTEM_TABLE2** Smst) {
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  *Smst = nullptr;
  EFI_SMM_BASE2_PROTOCOL* Base = SmmBase();
  if (Base == nullptr) return EFI_NOT_FOUND;
  return Base->GetSmstLocation(Base, Smst);
}
