// Secure Boot signature data: the EFI_SIGNATURE_LIST records that the
// signature-database variables (db, dbDefault, ...) hold one after another,
// and the GUIDs that go with them, as UEFI fixes them.
// Little-endian; lists are packed one after another with no alignment.
#pragma once

#include "Guids.h"

// The namespace of the architectural variables (dbDefault among them).
DEFINE_GUID_CONST(gEfiGlobalVariableGuid, 0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);

// Signature types.
DEFINE_GUID_CONST(gEfiCertX509Guid, 0xA5C059A1, 0x94E4, 0x4AA7, 0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72);
DEFINE_GUID_CONST(gEfiCertSha256Guid, 0xC1C41626, 0x504C, 0x4092, 0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28);

#pragma pack(push, 1)
// A list of signatures of one type: this header, SignatureHeaderSize bytes
// of type-specific header, then signatures of SignatureSize bytes each.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;    // the whole list, header included
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;        // one EFI_SIGNATURE_DATA, owner included
};

// One signature: its owner, then the signature bytes.
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
  // UINT8 SignatureData[SignatureSize - 16];
};
#pragma pack(pop)

static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureType) == 0);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(sizeof(EFI_SIGNATURE_DATA) == 16);
