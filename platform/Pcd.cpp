// Access to the platform configuration database through EFI_PCD_PROTOCOL.
// The protocol is located on first use and kept; while it is absent every
// get answers 0 (NULL for pointers) and every set EFI_NOT_FOUND.
#include "Guids.h"
#include "Library.h"

namespace {

// Shared by all accessors below; set only in Pcd() and never cleared, so one successful lookup
// serves every later call.
EFI_PCD_PROTOCOL* mPcd = nullptr;

EFI_PCD_PROTOCOL* Pcd() {
  // The gBS test lets accessors run before the boot services pointer is set; they then behave as
  // if the protocol were absent. A failed lookup is not remembered, so the next call tries again
  // and can find a protocol installed in the meantime.
  if (mPcd == nullptr && gBS != nullptr) {
    VOID* Interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &Interface))) {
      mPcd = static_cast<EFI_PCD_PROTOCOL*>(Interface);
    }
  }
  return mPcd;
}

}  // namespace

// A result of 0 can be a stored zero or a missing protocol; callers cannot tell the two apart from
// the value. The same holds for the other numeric getters.
UINT8 PcdGetEx8(const EFI_GUID* Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->Get8(Guid, TokenNumber) : 0;
}

UINT16 PcdGetEx16(const EFI_GUID* Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->Get16(Guid, TokenNumber) : 0;
}

UINT32 PcdGetEx32(const EFI_GUID* Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->Get32(Guid, TokenNumber) : 0;
}

UINT64 PcdGetEx64(const EFI_GUID* Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->Get64(Guid, TokenNumber) : 0;
}

BOOLEAN PcdGetExBool(const EFI_GUID* Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->GetBool(Guid, TokenNumber) : FALSE;
}

// The pointer carries no length; PcdGetExSize with the same Guid and TokenNumber supplies it.
VOID* PcdGetExPtr(const EFI_GUID* Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->GetPtr(Guid, TokenNumber) : nullptr;
}

UINTN PcdGetExSize(const EFI_GUID* Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->GetSize(Guid, TokenNumber) : 0;
}

// Once the protocol is found, its own status is returned unchanged, so EFI_NOT_FOUND alone does
// not prove that the protocol is missing.
EFI_STATUS PcdSetEx8S(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->Set8(Guid, TokenNumber, Value) : EFI_NOT_FOUND;
}

EFI_STATUS PcdSetEx16S(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->Set16(Guid, TokenNumber, Value) : EFI_NOT_FOUND;
}

EFI_STATUS PcdSetEx32S(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->Set32(Guid, TokenNumber, Value) : EFI_NOT_FOUND;
}

EFI_STATUS PcdSetEx64S(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->Set64(Guid, TokenNumber, Value) : EFI_NOT_FOUND;
}

EFI_STATUS PcdSetExBoolS(const EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->SetBool(Guid, TokenNumber, Value) : EFI_NOT_FOUND;
}

EFI_STATUS PcdSetExPtrS(const EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer) {
  // Checked before the lookup, so a null size gives EFI_INVALID_PARAMETER even when there is no
  // protocol.
  if (SizeOfBuffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_PCD_PROTOCOL* Db = Pcd();
  return Db != nullptr ? Db->SetPtr(Guid, TokenNumber, SizeOfBuffer, Buffer) : EFI_NOT_FOUND;
}

UINTN PcdGetNextTokenEx(const EFI_GUID* Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL* Db = Pcd();
  if (Db == nullptr) return 0;
  // GetNextToken replaces the token in place, so it works on a local copy.
  UINTN Token = TokenNumber;
  // Any error becomes 0, the same answer as the end of the list. A loop that starts with 0 and
  // feeds each result back in therefore ends on 0.
  if (EFI_ERROR(Db->GetNextToken(Guid, &Token))) return 0;
  return Token;
}
