// The default-certificate check. The certificate is recognised by its length
// and its SHA-256 digest. Signature lists come from outside the driver, so
// every list is read through the bounded reader: whatever their size fields
// say, nothing past the end of the data is read and no offset wraps.
#include "DefaultCertificate.h"

#include "../platform/ByteReader.h"
#include "../platform/Esrt.h"
#include "../platform/Guard.h"
#include "../platform/Hash2.h"
#include "../platform/SignatureList.h"
#include "../runtime/Runtime.h"

// 0 makes HasDefaultCertificate answer FALSE at once.
#ifndef SETTING_DefaultCertificateCheckEnabled
#define SETTING_DefaultCertificateCheckEnabled 1
#endif
constexpr UINT8 DefaultCertificateCheckEnabled = SETTING_DefaultCertificateCheckEnabled;

// 1: the default-certificate file is a sequence of signature lists; 0: the
// whole file is one certificate.
#ifndef SETTING_DefaultCertFileHasSignatureLists
#define SETTING_DefaultCertFileHasSignatureLists 0
#endif
constexpr UINT8 DefaultCertFileHasSignatureLists = SETTING_DefaultCertFileHasSignatureLists;

// SHA-256 of the certificate looked for, as 32 comma-separated bytes. The
// default is the digest of tests/data/default-certificate.der.
#ifndef SETTING_ExpectedCertificateDigest
#define SETTING_ExpectedCertificateDigest                                                                   \
  0x1A, 0xEE, 0x7F, 0xE6, 0xBA, 0xAE, 0xF6, 0xAE, 0x05, 0x71, 0x5A, 0x50, 0xEE, 0xA5, 0x9B, 0x6F, 0xD6, 0xE0, \
      0x42, 0x03, 0xC9, 0x84, 0x73, 0x92, 0xB3, 0x02, 0xB3, 0x8E, 0x74, 0x9D, 0x99, 0x08
#endif
constexpr UINT8 ExpectedCertificateDigest[] = {SETTING_ExpectedCertificateDigest};
static_assert(sizeof(ExpectedCertificateDigest) == Sha256DigestSize, "ExpectedCertificateDigest is 32 bytes");

// Length of the certificate looked for.
constexpr UINTN ExpectedCertificateLength = 785;

namespace {

constexpr CHAR16 mDbDefaultName[] = u"dbDefault";

constexpr UINTN SignatureListHeaderSize = sizeof(EFI_SIGNATURE_LIST);
constexpr UINTN SignatureListSizeOffset = offsetof(EFI_SIGNATURE_LIST, SignatureListSize);
constexpr UINTN SignatureSizeOffset = offsetof(EFI_SIGNATURE_LIST, SignatureSize);
// Only the first signature of a list is looked at: its data follows the
// header and the signature's 16-byte owner.
constexpr UINTN FirstSignatureDataOffset = SignatureListHeaderSize + sizeof(EFI_SIGNATURE_DATA);
static_assert(FirstSignatureDataOffset == 44);
// A list qualifies when its signatures carry exactly a certificate's length.
constexpr UINT32 QualifyingSignatureSize = sizeof(EFI_SIGNATURE_DATA) + ExpectedCertificateLength;

constexpr UINTN EsrtEntriesOffset = sizeof(EFI_SYSTEM_RESOURCE_TABLE);

// TRUE when Length bytes at Data hash to the expected digest. A digest that
// cannot be computed is no match.
BOOLEAN IsExpectedCertificate(const UINT8* Data, UINTN Length) {
  UINT8 Digest[Sha256DigestSize];
  if (EFI_ERROR(ComputeSha256(Data, Length, Digest))) return FALSE;
  return CompareMem(Digest, ExpectedCertificateDigest, Sha256DigestSize) == 0 ? TRUE : FALSE;
}

// The list at Offset qualifies and its certificate lies inside the data and
// is the expected one.
BOOLEAN ListHoldsExpectedCertificate(const UINT8* Data, UINTN Size, UINTN Offset) {
  UINT32 SignatureSize = 0;
  if (!ReadLe32(Data, Size, Offset + SignatureSizeOffset, &SignatureSize)) return FALSE;
  if (SignatureSize != QualifyingSignatureSize) return FALSE;
  // Offset + 44 + 785 <= Size, written so that nothing wraps.
  if (!ByteRangeInside(Size, Offset, FirstSignatureDataOffset + ExpectedCertificateLength)) return FALSE;
  return IsExpectedCertificate(Data + Offset + FirstSignatureDataOffset, ExpectedCertificateLength);
}

// Moves Offset to the next list; FALSE when the walk has to end (a list
// shorter than its header, or one that reaches the end of the data).
BOOLEAN NextList(UINTN Size, UINT32 ListSize, UINTN* Offset) {
  if (ListSize < SignatureListHeaderSize) return FALSE;
  if (ListSize >= Size - *Offset) return FALSE;  // the next list would start at or past the end
  *Offset += ListSize;
  return TRUE;
}

// dbDefault: a list is examined while its whole header lies inside the data.
BOOLEAN SignatureListsHoldCertificate(const UINT8* Data, UINTN Size) {
  UINTN Offset = 0;
  while (Offset < Size) {
    if (!ByteRangeInside(Size, Offset, SignatureListHeaderSize)) return FALSE;
    UINT32 ListSize = 0;
    if (!ReadLe32(Data, Size, Offset + SignatureListSizeOffset, &ListSize)) return FALSE;
    if (ListSize < SignatureListHeaderSize) return FALSE;
    if (ListHoldsExpectedCertificate(Data, Size, Offset)) return TRUE;
    if (!NextList(Size, ListSize, &Offset)) return FALSE;
  }
  return FALSE;
}

// The default-certificate file: a list is examined only while
// Offset + 28 < Size, that is while more than its header remains.
BOOLEAN FileSignatureListsHoldCertificate(const UINT8* Data, UINTN Size) {
  UINTN Offset = 0;
  while (ByteRangeInside(Size, Offset, SignatureListHeaderSize + 1)) {
    UINT32 ListSize = 0;
    if (!ReadLe32(Data, Size, Offset + SignatureListSizeOffset, &ListSize)) return FALSE;
    if (ListSize < SignatureListHeaderSize) return FALSE;
    if (ListHoldsExpectedCertificate(Data, Size, Offset)) return TRUE;
    if (!NextList(Size, ListSize, &Offset)) return FALSE;
  }
  return FALSE;
}

}  // namespace

EFI_STATUS ComputeSha256(const VOID* Data, UINTN Length, UINT8* Digest) {
  VOID* Interface = nullptr;
  const EFI_STATUS Located = gBS->LocateProtocol(&gEfiHash2ProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Located)) return Located;
  if (Interface == nullptr || Digest == nullptr) return EFI_ABORTED;
  auto* Hash2 = static_cast<EFI_HASH2_PROTOCOL*>(Interface);

  ZeroMem(Digest, Sha256DigestSize);
  // The protocol writes into a whole output record; only the SHA-256 bytes
  // are handed on.
  EFI_HASH2_OUTPUT Output;
  ZeroMem(&Output, sizeof(Output));
  const EFI_STATUS Status =
      Hash2->Hash(Hash2, &gEfiHashAlgorithmSha256Guid, static_cast<const UINT8*>(Data), Length, &Output);
  if (EFI_ERROR(Status)) return EFI_ABORTED;
  CopyMem(Digest, Output.Sha256Hash, Sha256DigestSize);
  return Status;
}

BOOLEAN EsrtHasAlternateLogoClass(VOID) {
  VOID* Table = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiSystemResourceTableGuid, &Table)) || Table == nullptr) {
    return FALSE;
  }
  const UINT8* Bytes = static_cast<const UINT8*>(Table);
  const auto* Header = static_cast<const EFI_SYSTEM_RESOURCE_TABLE*>(Table);
  const UINT32 Count = Header->FwResourceCount;
  // A table that claims more entries than it has room for is damaged: its
  // count would walk past its end, so nothing in it is looked at.
  if (Count > Header->FwResourceCountMax) return FALSE;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const UINT8* Entry = Bytes + EsrtEntriesOffset + static_cast<UINTN>(Index) * sizeof(EFI_SYSTEM_RESOURCE_ENTRY);
    if (CompareMem(Entry + offsetof(EFI_SYSTEM_RESOURCE_ENTRY, FwClass), &gAlternateLogoFwClassGuid,
                   sizeof(EFI_GUID)) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN DbDefaultHasCertificate(VOID) {
  UINTN Size = 0;
  VOID* Data = nullptr;
  if (EFI_ERROR(AllocateAndReadVariable(mDbDefaultName, &gEfiGlobalVariableGuid, &Size, &Data)) || Data == nullptr) {
    return FALSE;
  }
  const BOOLEAN Found = SignatureListsHoldCertificate(static_cast<const UINT8*>(Data), Size);
  FreeVariableBuffer(Data);
  return Found;
}

BOOLEAN IsDefaultCertificatePresent(VOID) {
  if (DbDefaultHasCertificate()) return TRUE;

  VOID* Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(GetSectionFromAnyFv(&gDefaultCertFileGuid, EFI_SECTION_RAW, 0, &Data, &Size)) || Data == nullptr) {
    return FALSE;
  }
  PoolBuffer File(Data);
  const UINT8* Bytes = File.As<const UINT8>();
  if (DefaultCertFileHasSignatureLists != 0) return FileSignatureListsHoldCertificate(Bytes, Size);
  return (Size == ExpectedCertificateLength && IsExpectedCertificate(Bytes, Size)) ? TRUE : FALSE;
}

BOOLEAN HasDefaultCertificate(VOID) {
  if constexpr (DefaultCertificateCheckEnabled == 0) {
    return FALSE;
  } else {
    if (EsrtHasAlternateLogoClass()) return TRUE;
    return IsDefaultCertificatePresent();
  }
}
