// EFI_HASH2_PROTOCOL and the hash algorithm GUIDs, as UEFI
// fixes them. Shared by the driver and the simulator.
#pragma once

#include "Guids.h"

// Lets a caller hash data through a firmware service reached as a table of function pointers, with
// the algorithm chosen by GUID. A message held whole goes through Hash in one call; one that
// arrives in pieces goes through HashInit, HashUpdate for each piece, then HashFinal. Both routes
// deliver the digest in the same output union.
DEFINE_GUID_CONST(gEfiHash2ProtocolGuid, 0x55B1D734, 0xC5E1, 0x49DB, 0x96, 0x47, 0xB1, 0x6A, 0xFB, 0x0E, 0x30, 0x5B);

DEFINE_GUID_CONST(gEfiHashAlgorithmSha1Guid, 0x2AE9D80F, 0x3FB2, 0x4095, 0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6);
DEFINE_GUID_CONST(gEfiHashAlgorithmSha224Guid, 0x8DF01A06, 0x9BD5, 0x4BF7, 0xB0, 0x21, 0xDB, 0x4F, 0xD9, 0xCC, 0xF4, 0x5B);
DEFINE_GUID_CONST(gEfiHashAlgorithmSha256Guid, 0x51AA59DE, 0xFDF2, 0x4EA3, 0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9);
DEFINE_GUID_CONST(gEfiHashAlgorithmSha384Guid, 0xEFA96432, 0xDE33, 0x4DD2, 0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A);
DEFINE_GUID_CONST(gEfiHashAlgorithmSha512Guid, 0xCAA4381E, 0x750C, 0x4770, 0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30);

constexpr UINTN Sha256DigestSize = 32;

// Room for the longest digest; an algorithm writes only its own length.
union EFI_HASH2_OUTPUT {
  // The members overlap from byte 0, so read the digest through the member of the algorithm
  // requested: after SHA-256, bytes 32 to 63 are not part of it.
  UINT8 Md5Hash[16];
  UINT8 Sha1Hash[20];
  UINT8 Sha224Hash[28];
  UINT8 Sha256Hash[32];
  UINT8 Sha384Hash[48];
  UINT8 Sha512Hash[64];
};
static_assert(sizeof(EFI_HASH2_OUTPUT) == 64);

struct EFI_HASH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_HASH2_GET_HASH_SIZE)(const EFI_HASH2_PROTOCOL* This, const EFI_GUID* HashAlgorithm,
                                                    UINTN* HashSize);
typedef EFI_STATUS(EFIAPI* EFI_HASH2_HASH)(const EFI_HASH2_PROTOCOL* This, const EFI_GUID* HashAlgorithm,
                                           const UINT8* Message, UINTN MessageSize, EFI_HASH2_OUTPUT* Hash);
// The algorithm is named only here; HashUpdate and HashFinal rely on state kept behind This.
typedef EFI_STATUS(EFIAPI* EFI_HASH2_HASH_INIT)(const EFI_HASH2_PROTOCOL* This, const EFI_GUID* HashAlgorithm);
typedef EFI_STATUS(EFIAPI* EFI_HASH2_HASH_UPDATE)(const EFI_HASH2_PROTOCOL* This, const UINT8* Message,
                                                  UINTN MessageSize);
typedef EFI_STATUS(EFIAPI* EFI_HASH2_HASH_FINAL)(const EFI_HASH2_PROTOCOL* This, EFI_HASH2_OUTPUT* Hash);

// Member order is the binary interface: calls go by slot position, so reordering would call the
// wrong service.
struct EFI_HASH2_PROTOCOL {
  EFI_HASH2_GET_HASH_SIZE GetHashSize;
  EFI_HASH2_HASH Hash;
  EFI_HASH2_HASH_INIT HashInit;
  EFI_HASH2_HASH_UPDATE HashUpdate;
  EFI_HASH2_HASH_FINAL HashFinal;
};
// Offsets assume 8-byte pointers: five slots make 40 bytes.
static_assert(offsetof(EFI_HASH2_PROTOCOL, GetHashSize) == 0);
static_assert(offsetof(EFI_HASH2_PROTOCOL, Hash) == 8);
static_assert(offsetof(EFI_HASH2_PROTOCOL, HashInit) == 16);
static_assert(offsetof(EFI_HASH2_PROTOCOL, HashUpdate) == 24);
static_assert(offsetof(EFI_HASH2_PROTOCOL, HashFinal) == 32);
static_assert(sizeof(EFI_HASH2_PROTOCOL) == 40);
