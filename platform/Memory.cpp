// Memory, GUID and CHAR16 string helpers, and the C memory functions that
// the compiler may call on its own (structure copies and clears). The image
// links no C library, so it defines them itself.
#include "Library.h"

extern "C" {

// Copies upward one byte at a time. If the ranges overlap with the target above the source, later
// reads would see bytes already replaced, so such copies belong to memmove.
void* memcpy(void* Destination, const void* Source, size_t Length) {
  UINT8* Target = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  for (size_t i = 0; i < Length; ++i) Target[i] = From[i];
  return Destination;
}

void* memmove(void* Destination, const void* Source, size_t Length) {
  UINT8* Target = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  if (Target == From || Length == 0) return Destination;
  // An upward copy is correct when the target starts below the source or at or beyond its end.
  // Moving 4 bytes from offset 0 to offset 2 meets neither condition, and copying upward would
  // overwrite bytes 2 and 3 before they were read.
  if (Target < From || Target >= From + Length) {
    for (size_t i = 0; i < Length; ++i) Target[i] = From[i];
  } else {
    // The index is i - 1 so that the unsigned counter can stop at 0 after byte 0 has been copied.
    for (size_t i = Length; i != 0; --i) Target[i - 1] = From[i - 1];
  }
  return Destination;
}

void* memset(void* Buffer, int Value, size_t Length) {
  UINT8* Target = static_cast<UINT8*>(Buffer);
  // Only the low eight bits of Value count: 0x1FF fills with 0xFF.
  const UINT8 Byte = static_cast<UINT8>(Value);
  for (size_t i = 0; i < Length; ++i) Target[i] = Byte;
  return Buffer;
}

int memcmp(const void* A, const void* B, size_t Length) {
  const UINT8* Left = static_cast<const UINT8*>(A);
  const UINT8* Right = static_cast<const UINT8*>(B);
  for (size_t i = 0; i < Length; ++i) {
    if (Left[i] != Right[i]) return Left[i] < Right[i] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

// Goes through memmove, so overlapping ranges are allowed.
VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  if (Length == 0) return Destination;
  return memmove(Destination, Source, Length);
}

VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value) {
  if (Length == 0) return Buffer;
  return memset(Buffer, Value, Length);
}

VOID* ZeroMem(VOID* Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID* A, const VOID* B, UINTN Length) {
  const UINT8* Left = static_cast<const UINT8*>(A);
  const UINT8* Right = static_cast<const UINT8*>(B);
  for (UINTN i = 0; i < Length; ++i) {
    // Returns the difference of the first unequal bytes, taken as unsigned: 0x10 against 0x30
    // gives -32, where memcmp would give -1.
    if (Left[i] != Right[i]) return static_cast<INTN>(Left[i]) - static_cast<INTN>(Right[i]);
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID* A, const EFI_GUID* B) {
  // Two null pointers also compare as different.
  if (A == nullptr || B == nullptr) return FALSE;
  return GuidsEqual(A, B);
}

EFI_GUID* CopyGuid(EFI_GUID* Destination, const EFI_GUID* Source) {
  CopyMem(Destination, Source, sizeof(EFI_GUID));
  return Destination;
}

UINTN StrLen(const CHAR16* String) {
  if (String == nullptr) return 0;
  UINTN Length = 0;
  while (String[Length] != 0) ++Length;
  return Length;
}

UINTN StrSize(const CHAR16* String) {
  if (String == nullptr) return 0;
  // Counts two bytes per character: "AB" gives 6 and an empty string 2, while null gives 0.
  return (StrLen(String) + 1) * sizeof(CHAR16);
}

INTN StrCmp(const CHAR16* A, const CHAR16* B) {
  // Stops at the first difference or at the end of A, so a prefix sorts first: "A" against "AB"
  // gives 0 - 0x42 = -66. Both pointers must be valid.
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return static_cast<INTN>(*A) - static_cast<INTN>(*B);
}
