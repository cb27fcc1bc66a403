// Lookups in the flash device map. The platform publishes the map's address
// in the configuration database; the header names the extent of the entry
// array, and every byte is read through the bounded reader over that extent.
//
// A map whose layout cannot be walked (an entry size below one entry, or an
// entry array that starts inside the header or after its own end) is treated
// as no map at all: EFI_NOT_FOUND. An entry is read only when all of its
// fields lie before the end of the array; one that starts before the end but
// runs past it ends the walk.
#include "FlashMap.h"

#include "../platform/ByteReader.h"
#include "../platform/Library.h"
#include "../platform/Protocols.h"
#include "../runtime/BootServicesFlag.h"

namespace {

struct FLASH_MAP_VIEW {
  const UINT8* Map;  // the header; the entry array follows within EntriesEnd bytes
  UINT32 EntriesEnd;
  UINT32 EntriesOffset;
  UINT32 EntrySize;
  UINT64 FlashBase;
};

// Steps shared by every lookup: the address from the database, the signature,
// and (unless only FlashBase is wanted) the checksum and the layout.
EFI_STATUS OpenFlashMap(BOOLEAN Verify, FLASH_MAP_VIEW* View) {
  const UINT64 Address = PcdGetEx64(&gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap);
  if (Address == 0) return EFI_NOT_FOUND;
  const UINT8* Map = reinterpret_cast<const UINT8*>(static_cast<UINTN>(Address));

  UINT8 Header[FlashDeviceMapHeaderSize];
  if (!ReadBytes(Map, FlashDeviceMapHeaderSize, 0, Header, sizeof(Header))) return EFI_NOT_FOUND;
  ByteReader Reader(Header, sizeof(Header));
  UINT32 Signature = 0;
  UINT32 Reserved = 0;
  Reader.Read32(&Signature);
  if (Signature != FlashDeviceMapSignature) return EFI_NOT_FOUND;
  Reader.Read32(&View->EntriesEnd);
  Reader.Read32(&View->EntriesOffset);
  Reader.Read32(&View->EntrySize);
  Reader.Read32(&Reserved);
  Reader.Read64(&View->FlashBase);
  View->Map = Map;
  if (!Verify) return EFI_SUCCESS;

  UINT8 Sum = 0;
  for (UINT8 Byte : Header) Sum = static_cast<UINT8>(Sum + Byte);
  if (Sum != 0) return EFI_SECURITY_VIOLATION;

  if (View->EntrySize < FlashMapEntryMinimumSize || View->EntriesOffset < FlashDeviceMapHeaderSize ||
      View->EntriesOffset > View->EntriesEnd) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Walks the entries of an opened map in order.
class FlashMapWalk {
 public:
  explicit FlashMapWalk(const FLASH_MAP_VIEW& View) : mView(View), mOffset(View.EntriesOffset) {}

  // The next entry, or FALSE when the walk is over: the read fails unless all
  // of the entry's fields lie before EntriesEnd. Offsets stay below 2^33 (two
  // 32-bit values added), so the 64-bit sum never wraps.
  BOOLEAN Next(FLASH_MAP_ENTRY* Entry) {
    UINT8 Bytes[FlashMapEntryMinimumSize];
    if (!ReadBytes(mView.Map, mView.EntriesEnd, mOffset, Bytes, sizeof(Bytes))) return FALSE;
    mOffset += mView.EntrySize;

    ByteReader Reader(Bytes, sizeof(Bytes));
    EFI_GUID AreaType;
    UINT64 Offset = 0;
    UINT64 Size = 0;
    UINT32 Attributes = 0;
    Reader.Read(&AreaType, sizeof(AreaType));
    Reader.Read(Entry->AreaId, sizeof(Entry->AreaId));
    Reader.Read64(&Offset);
    Reader.Read64(&Size);
    Reader.Read32(&Attributes);
    CopyMem(&Entry->AreaType, &AreaType, sizeof(AreaType));
    Entry->Offset = Offset;
    Entry->Size = Size;
    Entry->Attributes = Attributes;
    return TRUE;
  }

 private:
  const FLASH_MAP_VIEW& mView;
  UINT64 mOffset;
};

BOOLEAN IsHidden(const FLASH_MAP_ENTRY& Entry) { return (Entry.Attributes & FlashMapEntryHidden) != 0 ? TRUE : FALSE; }

BOOLEAN IsOfType(const FLASH_MAP_ENTRY& Entry, const EFI_GUID* AreaType) {
  EFI_GUID Type;
  CopyMem(&Type, &Entry.AreaType, sizeof(Type));
  return GuidsEqual(&Type, AreaType);
}

}  // namespace

UINT64 FlashMapGetBase(VOID) {
  if (BootServicesHaveEnded()) return 0;
  FLASH_MAP_VIEW View;
  if (EFI_ERROR(OpenFlashMap(FALSE, &View))) return 0;
  return View.FlashBase;
}

EFI_STATUS FlashMapCountVisibleEntries(UINT8* Count) {
  if (BootServicesHaveEnded()) return EFI_UNSUPPORTED;
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  FLASH_MAP_VIEW View;
  const EFI_STATUS Status = OpenFlashMap(TRUE, &View);
  if (EFI_ERROR(Status)) return Status;

  UINT8 Visible = 0;
  FlashMapWalk Walk(View);
  FLASH_MAP_ENTRY Entry;
  while (Walk.Next(&Entry)) {
    if (!IsHidden(Entry)) ++Visible;
  }
  *Count = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS FlashMapCountEntriesOfType(const EFI_GUID* AreaType, UINT8* Count) {
  if (BootServicesHaveEnded()) return EFI_UNSUPPORTED;
  if (AreaType == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  FLASH_MAP_VIEW View;
  const EFI_STATUS Status = OpenFlashMap(TRUE, &View);
  if (EFI_ERROR(Status)) return Status;

  UINT8 Matches = 0;
  FlashMapWalk Walk(View);
  FLASH_MAP_ENTRY Entry;
  while (Walk.Next(&Entry)) {
    if (IsOfType(Entry, AreaType)) ++Matches;
  }
  *Count = Matches;
  return Matches > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS FlashMapGetEntry(const EFI_GUID* AreaType, UINT8 Instance, UINT8* AreaId, UINT64* Offset, UINT64* Size,
                            UINT32* Attributes) {
  if (BootServicesHaveEnded()) return EFI_UNSUPPORTED;
  if (Instance == 0 || AreaType == nullptr) return EFI_INVALID_PARAMETER;
  FLASH_MAP_VIEW View;
  const EFI_STATUS Status = OpenFlashMap(TRUE, &View);
  if (EFI_ERROR(Status)) return Status;

  UINT8 Matches = 0;
  FlashMapWalk Walk(View);
  FLASH_MAP_ENTRY Entry;
  while (Walk.Next(&Entry)) {
    if (!IsOfType(Entry, AreaType) || IsHidden(Entry)) continue;
    if (++Matches != Instance) continue;
    if (AreaId != nullptr) CopyMem(AreaId, Entry.AreaId, sizeof(Entry.AreaId));
    if (Offset != nullptr) *Offset = Entry.Offset;
    if (Size != nullptr) *Size = Entry.Size;
    if (Attributes != nullptr) *Attributes = Entry.Attributes;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FlashMapGetArea(const EFI_GUID* AreaType, UINT8 Instance, UINT64* Address, UINT64* Size) {
  if (BootServicesHaveEnded()) return EFI_UNSUPPORTED;
  if (Address == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 Offset = 0;
  UINT64 AreaSize = 0;
  if (EFI_ERROR(FlashMapGetEntry(AreaType, Instance, nullptr, &Offset, &AreaSize, nullptr))) return EFI_NOT_FOUND;
  *Address = FlashMapGetBase() + Offset;
  *Size = AreaSize;
  return EFI_SUCCESS;
}

UINT64 FlashMapGetAreaAddress(const EFI_GUID* AreaType, UINT8 Instance) {
  UINT64 Address = 0;
  UINT64 Size = 0;
  if (EFI_ERROR(FlashMapGetArea(AreaType, Instance, &Address, &Size))) return 0;
  return Address;
}

// One walk gives what counting the visible entries (N, in 8 bits) and then
// asking for the type's visible instances 1 to N in turn would give: the
// Instance-th entry whose AreaId matches, provided it is among the type's
// first N visible entries. N is known only at the walk's end, so the walk
// goes on past the match to finish the count.
EFI_STATUS FlashMapFindAreaById(const EFI_GUID* AreaType, const UINT8* AreaId, UINT8 Instance, UINT64* Address,
                                UINT64* Size) {
  if (BootServicesHaveEnded()) return EFI_UNSUPPORTED;
  if (AreaId == nullptr || Address == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  FLASH_MAP_VIEW View;
  if (EFI_ERROR(OpenFlashMap(TRUE, &View))) return EFI_NOT_FOUND;

  UINT8 Visible = 0;
  UINTN OfType = 0;   // visible entries of the type so far
  UINTN Matches = 0;  // of those, the ones whose AreaId matches
  UINTN FoundAt = 0;  // the match's place among the type's visible entries; 0: none yet
  UINT64 FoundOffset = 0;
  UINT64 FoundSize = 0;
  FlashMapWalk Walk(View);
  FLASH_MAP_ENTRY Entry;
  while (Walk.Next(&Entry)) {
    if (IsHidden(Entry)) continue;
    ++Visible;
    if (FoundAt != 0 || !IsOfType(Entry, AreaType)) continue;
    ++OfType;
    if (CompareMem(Entry.AreaId, AreaId, sizeof(Entry.AreaId)) != 0) continue;
    if (++Matches != Instance) continue;
    FoundAt = OfType;
    FoundOffset = Entry.Offset;
    FoundSize = Entry.Size;
  }
  if (FoundAt == 0 || FoundAt > Visible) return EFI_NOT_FOUND;
  *Address = View.FlashBase + FoundOffset;
  *Size = FoundSize;
  return EFI_SUCCESS;
}

UINT64 FlashMapGetAreaAddressById(const EFI_GUID* AreaType, const UINT8* AreaId, UINT8 Instance) {
  UINT64 Address = 0;
  UINT64 Size = 0;
  if (EFI_ERROR(FlashMapFindAreaById(AreaType, AreaId, Instance, &Address, &Size))) return 0;
  return Address;
}

UINT64 FlashMapGetAreaSizeById(const EFI_GUID* AreaType, const UINT8* AreaId, UINT8 Instance) {
  UINT64 Address = 0;
  UINT64 Size = 0;
  if (EFI_ERROR(FlashMapFindAreaById(AreaType, AreaId, Instance, &Address, &Size))) return 0;
  return Size;
}
