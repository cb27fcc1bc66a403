// Bounds-checked little-endian reads over bytes that come from outside the
// driver (configuration values, flash contents, picture headers, EDID...).
// Every read names the data's length; a read that would pass the end fails
// and leaves the output untouched.
#pragma once

#include "Uefi.h"

// TRUE when Count bytes starting at Offset lie inside a buffer of Length bytes.
// Written so that no sum can wrap.
inline BOOLEAN ByteRangeInside(UINTN Length, UINTN Offset, UINTN Count) {
  return (Offset <= Length && Count <= Length - Offset) ? TRUE : FALSE;
}

inline BOOLEAN ReadU8(const VOID* Data, UINTN Length, UINTN Offset, UINT8* Value) {
  if (Data == nullptr || Value == nullptr || !ByteRangeInside(Length, Offset, 1)) return FALSE;
  *Value = static_cast<const UINT8*>(Data)[Offset];
  return TRUE;
}

inline BOOLEAN ReadLe16(const VOID* Data, UINTN Length, UINTN Offset, UINT16* Value) {
  if (Data == nullptr || Value == nullptr || !ByteRangeInside(Length, Offset, 2)) return FALSE;
  const UINT8* p = static_cast<const UINT8*>(Data) + Offset;
  *Value = static_cast<UINT16>(p[0] | (p[1] << 8));
  return TRUE;
}

inline BOOLEAN ReadLe32(const VOID* Data, UINTN Length, UINTN Offset, UINT32* Value) {
  if (Data == nullptr || Value == nullptr || !ByteRangeInside(Length, Offset, 4)) return FALSE;
  const UINT8* p = static_cast<const UINT8*>(Data) + Offset;
  *Value = static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16) |
           (static_cast<UINT32>(p[3]) << 24);
  return TRUE;
}

inline BOOLEAN ReadLe64(const VOID* Data, UINTN Length, UINTN Offset, UINT64* Value) {
  UINT32 Low;
  UINT32 High;
  if (Value == nullptr || !ReadLe32(Data, Length, Offset, &Low) || !ReadLe32(Data, Length, Offset + 4, &High)) {
    return FALSE;
  }
  *Value = (static_cast<UINT64>(High) << 32) | Low;
  return TRUE;
}

// Copies Count bytes at Offset into Destination, or fails without copying.
inline BOOLEAN ReadBytes(const VOID* Data, UINTN Length, UINTN Offset, VOID* Destination, UINTN Count) {
  if (Data == nullptr || (Destination == nullptr && Count != 0) || !ByteRangeInside(Length, Offset, Count)) {
    return FALSE;
  }
  const UINT8* Source = static_cast<const UINT8*>(Data) + Offset;
  UINT8* Target = static_cast<UINT8*>(Destination);
  for (UINTN i = 0; i < Count; ++i) Target[i] = Source[i];
  return TRUE;
}

// A cursor over one buffer: sequential reads that advance on success only.
class ByteReader {
 public:
  ByteReader(const VOID* Data, UINTN Length) : mData(Data), mLength(Data == nullptr ? 0 : Length), mOffset(0) {}

  UINTN Offset() const { return mOffset; }
  UINTN Length() const { return mLength; }
  UINTN Remaining() const { return mLength - mOffset; }
  BOOLEAN HasBytes(UINTN Count) const { return ByteRangeInside(mLength, mOffset, Count); }

  // Moves to an absolute offset inside the buffer (the end itself included).
  BOOLEAN Seek(UINTN Offset) {
    if (Offset > mLength) return FALSE;
    mOffset = Offset;
    return TRUE;
  }
  BOOLEAN Skip(UINTN Count) {
    if (!HasBytes(Count)) return FALSE;
    mOffset += Count;
    return TRUE;
  }

  BOOLEAN Read8(UINT8* Value) { return Advance(ReadU8(mData, mLength, mOffset, Value), 1); }
  BOOLEAN Read16(UINT16* Value) { return Advance(ReadLe16(mData, mLength, mOffset, Value), 2); }
  BOOLEAN Read32(UINT32* Value) { return Advance(ReadLe32(mData, mLength, mOffset, Value), 4); }
  BOOLEAN Read64(UINT64* Value) { return Advance(ReadLe64(mData, mLength, mOffset, Value), 8); }
  BOOLEAN Read(VOID* Destination, UINTN Count) {
    return Advance(ReadBytes(mData, mLength, mOffset, Destination, Count), Count);
  }

 private:
  BOOLEAN Advance(BOOLEAN Ok, UINTN Count) {
    if (Ok) mOffset += Count;
    return Ok;
  }

  const VOID* mData;
  UINTN mLength;
  UINTN mOffset;
};
