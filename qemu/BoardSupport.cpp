// Board support for OVMF under QEMU: what a platform's own modules give the
// platform services driver on a real board, loaded before it.
//   - The configuration database: OVMF's EFI_PCD_PROTOCOL knows none of the
//     driver's token spaces, and answers tokens it does not define with junk
//     (Get*) or not at all (GetSize, Set*). This driver puts a wrapper in its
//     place that answers the driver's token spaces itself and forwards a
//     token of any other space only when the firmware's own GetNextToken
//     lists it.
//   - The platform logo provider (a built-in logo and two badging strings)
//     and a BMP decoder.
//   - A firmware volume holding the fallback logo and an OEM data file, the
//     relay target, and the runtime pointer registry, which converts every
//     registered pointer at the virtual-address change and reports on COM1
//     how many it converted.
// Every call that matters for the run is reported on COM1 (SerialReport.h).
#include "../platform/Decoders.h"
#include "../platform/Logo.h"
#include "../platform/Pi.h"
#include "../platform/Protocols.h"
#include "BoardSupport.h"
#include "SerialReport.h"
#include "board_assets.h"

using serial_report::Line;

namespace {

// Set at the start of the entry point, before the helpers and protocol functions below can run.
EFI_BOOT_SERVICES* mBS = nullptr;
EFI_RUNTIME_SERVICES* mRT = nullptr;

VOID CopyBytes(VOID* Destination, const VOID* Source, UINTN Length) {
  // Copies upwards one byte at a time, so a destination that overlaps the source from above would
  // be overwritten before it is read. A length of 0 touches neither pointer.
  UINT8* D = static_cast<UINT8*>(Destination);
  const UINT8* S = static_cast<const UINT8*>(Source);
  for (UINTN I = 0; I < Length; ++I) D[I] = S[I];
}

// Returns a pool buffer that the receiver has to release with FreePool, or null when the
// allocation fails.
VOID* PoolCopy(const VOID* Source, UINTN Length) {
  VOID* Buffer = nullptr;
  // An empty copy still asks for one byte, so that null can only mean failure.
  if (EFI_ERROR(mBS->AllocatePool(EfiBootServicesData, Length == 0 ? 1 : Length, &Buffer))) return nullptr;
  CopyBytes(Buffer, Source, Length);
  return Buffer;
}

// Assembled from bytes, so P needs no alignment: 78 56 34 12 gives 0x12345678. The casts come
// before the shifts, because a promoted byte of 0x80 or more shifted by 24 would not fit a signed
// int.
UINT32 Le32(const UINT8* P) { return P[0] | UINT32(P[1]) << 8 | UINT32(P[2]) << 16 | UINT32(P[3]) << 24; }
UINT16 Le16(const UINT8* P) { return UINT16(P[0] | P[1] << 8); }

// ============================================================== configuration database
enum PcdWidth : UINT8 { PcdPointer = 0, PcdByte = 1, PcdWord = 2, PcdDword = 4, PcdQword = 8, PcdBool = 0x81 };

// One record serves two kinds of value, chosen by Width: Number for numeric ones, Bytes with Size
// and MaxSize for PcdPointer. The fields of the other kind are left at zero or null.
struct BOARD_PCD {
  const EFI_GUID* Space;
  UINTN Token;
  // A PcdWidth value. It equals the byte count except for PcdPointer (0) and PcdBool (0x81).
  UINT8 Width;
  UINT64 Number;     // numeric values
  UINT8* Bytes;      // pointer values: their storage, MaxSize bytes
  UINTN Size;        // pointer values: current size
  UINTN MaxSize;
};

// The board table: 6-byte records, ended by six zero bytes.
UINT8 mBoardTable[18] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x00, 0x20, 0x01, 0x00, 0x7F, 0, 0, 0, 0, 0, 0};
// The generic SPI flash description and its type data, as every platform
// build carries them (type 3, Id 0x12345678, 16 x 256-byte blocks, 256
// blocks; 3 identification bytes, 4 KiB erase with 0x20). No SPI
// controller answers on this machine, so it cannot match.
UINT8 mGenericPart[16] = {0x03, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x01};
// Little-endian like the record above: bytes 32 and 33, 0x00 and 0x10, make the erase size 0x1000.
UINT8 mGenericPartData[40] = {0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
// Not const, since PcdSetPtr writes into the storage of a pointer value in place.
UINT8 mGenericPartName1[8] = {'g', 'e', 'n', 'e', 'r', 'i', 'c', 0};
UINT8 mGenericPartName2[5] = {'s', 'f', 'd', 'p', 0};

// The same token number appears in four token spaces, one for each piece of the description, so a
// token identifies a value only together with its space.
constexpr UINTN GenericPartToken = 0x12345678;

// The flash device map: a 28-byte header ("HFDM", entries end, entries
// offset, entry size, reserved, flash base; its bytes sum to 0) and one logo
// area. The "flash" is this image's copy of the logo: the flash base is its
// address, the area starts at offset 0.
constexpr UINTN FlashMapHeaderSize = 28;
// An entry is a 16-byte type GUID, a 16-byte descriptor, an 8-byte offset and an 8-byte size. The
// remaining 8 bytes stay zero.
constexpr UINTN FlashMapEntrySize = 56;
constexpr EFI_GUID LogoAreaType = {0xDACFAB69, 0xF977, 0x4784, {0x8A, 0xD8, 0x77, 0x24, 0xA6, 0xF4, 0xB4, 0x40}};
// Descriptor: OffsetX 0, OffsetY -24, centred across and at the bottom edge,
// BMP, enabled, priority 1, for board 3 only.
constexpr UINT8 LogoAreaDescriptor[16] = {0x00, 0x00, 0xE8, 0xFF, 0x90, 0x00, 0x01, 0, 0, 0,
                                          0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Zero-initialised and filled at start-up, because the logo's address is known only once the image
// is loaded. It takes 28 + 56 = 84 bytes.
UINT8 mFlashMap[FlashMapHeaderSize + FlashMapEntrySize] = {};

// Low byte first: 84 with Width 4 becomes 54 00 00 00 in hex. Width may be at most 8, as a shift
// by 64 bits or more is undefined.
VOID PutLe(UINT8* At, UINT64 Value, UINTN Width) {
  for (UINTN I = 0; I < Width; ++I) At[I] = UINT8(Value >> (8 * I));
}

// Returns the address of the finished map, which the entry point stores as the value of
// PcdTokenFlashDeviceMap. It is meant to run once: the checksum step relies on byte 16 still being
// zero while it sums.
UINT64 BuildFlashMap() {
  UINT8* Header = mFlashMap;
  Header[0] = 'H';
  Header[1] = 'F';
  Header[2] = 'D';
  Header[3] = 'M';
  // The end of the entries is an offset from the start of the map, here 84. With one 56-byte entry
  // beginning at 28, that marks a single area.
  PutLe(Header + 4, sizeof(mFlashMap), 4);
  PutLe(Header + 8, FlashMapHeaderSize, 4);
  PutLe(Header + 12, FlashMapEntrySize, 4);
  PutLe(Header + 20, UINT64(kBootLogoBmp), 8);
  UINT8 Sum = 0;
  // Sums modulo 256 over the header alone, so the entry can be written afterwards. A Sum of 0x3A
  // puts 0xC6 in byte 16, and a Sum of 0 gives 0x100, which truncates to 0.
  for (UINTN I = 0; I < FlashMapHeaderSize; ++I) Sum = UINT8(Sum + Header[I]);
  Header[16] = UINT8(0x100 - Sum);  // the reserved byte balances the checksum
  UINT8* Entry = mFlashMap + FlashMapHeaderSize;
  CopyBytes(Entry, &LogoAreaType, sizeof(LogoAreaType));
  CopyBytes(Entry + 16, LogoAreaDescriptor, sizeof(LogoAreaDescriptor));
  // The area offset is relative to the flash base in the header, and that base is already the
  // logo's own address.
  PutLe(Entry + 32, 0, 8);
  PutLe(Entry + 40, sizeof(kBootLogoBmp), 8);
  return UINT64(mFlashMap);
}

// Writable, because the setters update it in place. Record order is the order PcdGetNextToken
// reports, and Size starts equal to MaxSize, so a pointer value can be shortened or replaced but
// not grown.
BOARD_PCD mPcds[] = {
    {&gPlatformTokenSpaceGuid, PcdTokenBoardTable, PcdPointer, 0, mBoardTable, sizeof(mBoardTable), sizeof(mBoardTable)},
    {&gPlatformTokenSpaceGuid, PcdTokenBoardId, PcdByte, 3, nullptr, 0, 0},
    {&gPlatformTokenSpaceGuid, PcdTokenPanelRotation, PcdBool, 0, nullptr, 0, 0},
    {&gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap, PcdQword, 0, nullptr, 0, 0},
    {&gBootScriptTokenSpaceGuid, PcdTokenBootScriptTable, PcdQword, 0, nullptr, 0, 0},
    {&gBootScriptTokenSpaceGuid, PcdTokenBootScriptPrivate, PcdQword, 0, nullptr, 0, 0},
    {&gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase, PcdDword, 0, nullptr, 0, 0},
    {&gFlashPartTokenSpaceGuid, PcdTokenSelectedFlashPart, PcdDword, 0, nullptr, 0, 0},
    {&gFlashPartTokenSpaceGuid, GenericPartToken, PcdPointer, 0, mGenericPart, sizeof(mGenericPart), sizeof(mGenericPart)},
    {&gFlashPartDataTokenSpaceGuid, GenericPartToken, PcdPointer, 0, mGenericPartData, sizeof(mGenericPartData),
     sizeof(mGenericPartData)},
    {&gFlashPartName1TokenSpaceGuid, GenericPartToken, PcdPointer, 0, mGenericPartName1, sizeof(mGenericPartName1),
     sizeof(mGenericPartName1)},
    {&gFlashPartName2TokenSpaceGuid, GenericPartToken, PcdPointer, 0, mGenericPartName2, sizeof(mGenericPartName2),
     sizeof(mGenericPartName2)},
};
constexpr UINTN PcdCount = sizeof(mPcds) / sizeof(mPcds[0]);

// The token spaces this board answers, in GetNextTokenSpace order.
const EFI_GUID* const mOwnSpaces[] = {&gPlatformTokenSpaceGuid,      &gBootScriptTokenSpaceGuid,
                                      &gChipsetTokenSpaceGuid,       &gFlashPartTokenSpaceGuid,
                                      &gFlashPartDataTokenSpaceGuid, &gFlashPartName1TokenSpaceGuid,
                                      &gFlashPartName2TokenSpaceGuid};
constexpr UINTN OwnSpaceCount = sizeof(mOwnSpaces) / sizeof(mOwnSpaces[0]);

// The interface that was in place before the wrapper. InstallPcdWrapper sets it before the wrapper
// is published, so the callback and enumeration functions use it without a null test.
EFI_PCD_PROTOCOL* mFirmwarePcd = nullptr;
EFI_PCD_PROTOCOL mPcdWrapper = {};

// Decides between answering locally and forwarding. A null GUID is not an own space, and Index is
// written only on a match.
BOOLEAN OwnSpace(const EFI_GUID* Guid, UINTN* Index = nullptr) {
  for (UINTN I = 0; Guid != nullptr && I < OwnSpaceCount; ++I) {
    if (GuidsEqual(Guid, mOwnSpaces[I])) {
      if (Index != nullptr) *Index = I;
      return TRUE;
    }
  }
  return FALSE;
}

// Guid must not be null. The protocol functions ensure that by calling OwnSpace first, which
// rejects null.
BOARD_PCD* FindPcd(const EFI_GUID* Guid, UINTN Token) {
  for (UINTN I = 0; I < PcdCount; ++I)
    if (mPcds[I].Token == Token && GuidsEqual(mPcds[I].Space, Guid)) return &mPcds[I];
  return nullptr;
}

// Whether the firmware's database defines Token in Guid's space: its
// GetNextToken is the one operation that answers for a token it lacks.
constexpr UINTN TokenWalkLimit = 100000;
BOOLEAN FirmwareDefines(const EFI_GUID* Guid, UINTN Token) {
  // Token 0 is refused because the walk uses it as both start and end marker. A TRUE result also
  // proves mFirmwarePcd is set, which callers rely on when they forward.
  if (mFirmwarePcd == nullptr || Guid == nullptr || Token == 0) return FALSE;
  UINTN Next = 0;
  // The limit ends the walk even if the firmware's list loops without returning to 0. The cost is
  // one firmware call per listed token, on each forwarded access.
  for (UINTN Steps = 0; Steps < TokenWalkLimit; ++Steps) {
    if (EFI_ERROR(mFirmwarePcd->GetNextToken(Guid, &Next)) || Next == 0) return FALSE;
    if (Next == Token) return TRUE;
  }
  return FALSE;
}

VOID ReportUndefined(const char* Operation, const EFI_GUID* Guid, UINTN Token) {
  Line(Operation).Text(" undefined").Guid("space", Guid).Hex("token", Token);
}

// Common path of the numeric getters. An undefined token is reported and reads as 0, so a caller
// cannot tell it from a stored 0 except by the report.
UINT64 GetNumber(const char* Operation, const EFI_GUID* Guid, UINTN Token, UINT8 Width) {
  if (OwnSpace(Guid)) {
    const BOARD_PCD* Value = FindPcd(Guid, Token);
    // Only pointer values are refused. A different numeric width is accepted and the getter
    // truncates: a Number of 0x1234 read through PcdGet8 gives 0x34.
    if (Value == nullptr || Value->Width == PcdPointer) {
      ReportUndefined(Operation, Guid, Token);
      return 0;
    }
    return Value->Number;
  }
  if (!FirmwareDefines(Guid, Token)) {
    ReportUndefined(Operation, Guid, Token);
    return 0;
  }
  // The firmware has one function per width, so the width picks the call. PcdQword takes the
  // default branch.
  switch (Width) {
    case PcdByte: return mFirmwarePcd->Get8(Guid, Token);
    case PcdWord: return mFirmwarePcd->Get16(Guid, Token);
    case PcdDword: return mFirmwarePcd->Get32(Guid, Token);
    case PcdBool: return mFirmwarePcd->GetBool(Guid, Token);
    default: return mFirmwarePcd->Get64(Guid, Token);
  }
}

// Stricter than GetNumber about width: writing a PcdDword value with PcdSet8 fails. The value
// changes only after both checks, and the report follows the change.
EFI_STATUS SetNumber(const char* Operation, const EFI_GUID* Guid, UINTN Token, UINT8 Width, UINT64 Number) {
  if (OwnSpace(Guid)) {
    BOARD_PCD* Value = FindPcd(Guid, Token);
    if (Value == nullptr) {
      ReportUndefined(Operation, Guid, Token);
      return EFI_NOT_FOUND;
    }
    // Also turns away pointer values, since none of the numeric setters passes width 0.
    if (Value->Width != Width) return EFI_INVALID_PARAMETER;
    Value->Number = Number;
    Line(Operation).Guid("space", Guid).Hex("token", Token).Hex("value", Number);
    return EFI_SUCCESS;
  }
  if (!FirmwareDefines(Guid, Token)) {
    ReportUndefined(Operation, Guid, Token);
    return EFI_NOT_FOUND;
  }
  switch (Width) {
    case PcdByte: return mFirmwarePcd->Set8(Guid, Token, UINT8(Number));
    case PcdWord: return mFirmwarePcd->Set16(Guid, Token, UINT16(Number));
    case PcdDword: return mFirmwarePcd->Set32(Guid, Token, UINT32(Number));
    case PcdBool: return mFirmwarePcd->SetBool(Guid, Token, BOOLEAN(Number));
    default: return mFirmwarePcd->Set64(Guid, Token, Number);
  }
}

VOID EFIAPI PcdSetSku(UINTN SkuId) {
  if (mFirmwarePcd != nullptr) mFirmwarePcd->SetSku(SkuId);
}
UINT8 EFIAPI PcdGet8(const EFI_GUID* G, UINTN T) { return UINT8(GetNumber("pcd-get8", G, T, PcdByte)); }
UINT16 EFIAPI PcdGet16(const EFI_GUID* G, UINTN T) { return UINT16(GetNumber("pcd-get16", G, T, PcdWord)); }
UINT32 EFIAPI PcdGet32(const EFI_GUID* G, UINTN T) { return UINT32(GetNumber("pcd-get32", G, T, PcdDword)); }
UINT64 EFIAPI PcdGet64(const EFI_GUID* G, UINTN T) { return GetNumber("pcd-get64", G, T, PcdQword); }
// Compares with 0 rather than casting to a byte, so a Number of 0x100 still reads as TRUE.
BOOLEAN EFIAPI PcdGetBool(const EFI_GUID* G, UINTN T) { return GetNumber("pcd-getbool", G, T, PcdBool) != 0; }

VOID* EFIAPI PcdGetPtr(const EFI_GUID* Guid, UINTN Token) {
  if (OwnSpace(Guid)) {
    BOARD_PCD* Value = FindPcd(Guid, Token);
    if (Value == nullptr || Value->Width != PcdPointer) {
      ReportUndefined("pcd-getptr", Guid, Token);
      return nullptr;
    }
    // Hands out the live storage, not a copy: the caller must not free it, and a later PcdSetPtr
    // changes what it points to.
    return Value->Bytes;
  }
  if (!FirmwareDefines(Guid, Token)) {
    ReportUndefined("pcd-getptr", Guid, Token);
    return nullptr;
  }
  return mFirmwarePcd->GetPtr(Guid, Token);
}

UINTN EFIAPI PcdGetSize(const EFI_GUID* Guid, UINTN Token) {
  if (OwnSpace(Guid)) {
    const BOARD_PCD* Value = FindPcd(Guid, Token);
    if (Value == nullptr) {
      ReportUndefined("pcd-getsize", Guid, Token);
      return 0;
    }
    if (Value->Width == PcdPointer) return Value->Size;
    // PcdBool is the code 0x81, not a length, so its one byte is given explicitly.
    return Value->Width == PcdBool ? 1 : Value->Width;
  }
  if (!FirmwareDefines(Guid, Token)) {
    ReportUndefined("pcd-getsize", Guid, Token);
    return 0;
  }
  return mFirmwarePcd->GetSize(Guid, Token);
}

EFI_STATUS EFIAPI PcdSet8(const EFI_GUID* G, UINTN T, UINT8 V) { return SetNumber("pcd-set8", G, T, PcdByte, V); }
EFI_STATUS EFIAPI PcdSet16(const EFI_GUID* G, UINTN T, UINT16 V) { return SetNumber("pcd-set16", G, T, PcdWord, V); }
EFI_STATUS EFIAPI PcdSet32(const EFI_GUID* G, UINTN T, UINT32 V) { return SetNumber("pcd-set32", G, T, PcdDword, V); }
EFI_STATUS EFIAPI PcdSet64(const EFI_GUID* G, UINTN T, UINT64 V) { return SetNumber("pcd-set64", G, T, PcdQword, V); }
EFI_STATUS EFIAPI PcdSetBool(const EFI_GUID* G, UINTN T, BOOLEAN V) { return SetNumber("pcd-setbool", G, T, PcdBool, V); }

EFI_STATUS EFIAPI PcdSetPtr(const EFI_GUID* Guid, UINTN Token, UINTN* SizeOfValue, VOID* Buffer) {
  // A null buffer is allowed with size 0, which empties a value while keeping its storage.
  if (SizeOfValue == nullptr || (Buffer == nullptr && *SizeOfValue != 0)) return EFI_INVALID_PARAMETER;
  if (OwnSpace(Guid)) {
    BOARD_PCD* Value = FindPcd(Guid, Token);
    if (Value == nullptr || Value->Width != PcdPointer) {
      ReportUndefined("pcd-setptr", Guid, Token);
      return EFI_NOT_FOUND;
    }
    // Tells the caller the largest size that fits and leaves the value untouched. For the 5-byte
    // second part name, a request of 8 returns with 5.
    if (*SizeOfValue > Value->MaxSize) {
      *SizeOfValue = Value->MaxSize;
      return EFI_INVALID_PARAMETER;
    }
    // Bytes beyond a shorter new value keep their old content, so readers have to go by
    // PcdGetSize.
    CopyBytes(Value->Bytes, Buffer, *SizeOfValue);
    Value->Size = *SizeOfValue;
    Line("pcd-setptr").Guid("space", Guid).Hex("token", Token).Dec("size", *SizeOfValue);
    return EFI_SUCCESS;
  }
  if (!FirmwareDefines(Guid, Token)) {
    ReportUndefined("pcd-setptr", Guid, Token);
    return EFI_NOT_FOUND;
  }
  return mFirmwarePcd->SetPtr(Guid, Token, SizeOfValue, Buffer);
}

EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID* Guid, UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Callback) {
  // SetNumber and PcdSetPtr call no callbacks for own values, so a registration is refused instead
  // of being accepted and then staying silent.
  if (OwnSpace(Guid)) return EFI_UNSUPPORTED;
  return mFirmwarePcd->CallbackOnSet(Guid, Token, Callback);
}

EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID* Guid, UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Callback) {
  if (OwnSpace(Guid)) return EFI_UNSUPPORTED;
  return mFirmwarePcd->CancelCallback(Guid, Token, Callback);
}

// Own spaces list their tokens in table order; 0 follows the last.
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID* Guid, UINTN* Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  if (!OwnSpace(Guid)) return mFirmwarePcd->GetNextToken(Guid, Token);
  // Take means the next record of this space is the answer. It is set at once for token 0,
  // otherwise after the record holding *Token has been passed.
  BOOLEAN Take = *Token == 0;
  for (UINTN I = 0; I < PcdCount; ++I) {
    if (!GuidsEqual(mPcds[I].Space, Guid)) continue;
    if (Take) {
      *Token = mPcds[I].Token;
      return EFI_SUCCESS;
    }
    if (mPcds[I].Token == *Token) Take = TRUE;
  }
  // Take still clear means *Token is not in this space. If it is set, *Token was the last one and
  // the walk ends with 0.
  if (!Take) return EFI_NOT_FOUND;
  *Token = 0;
  return EFI_SUCCESS;
}

// The own spaces come first, then the firmware's.
EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID** Guid) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Index = 0;
  // A null space starts the enumeration.
  if (*Guid == nullptr) {
    *Guid = mOwnSpaces[0];
    return EFI_SUCCESS;
  }
  if (!OwnSpace(*Guid, &Index)) return mFirmwarePcd->GetNextTokenSpace(Guid);
  if (Index + 1 < OwnSpaceCount) {
    *Guid = mOwnSpaces[Index + 1];
    return EFI_SUCCESS;
  }
  // After the last own space the firmware's list is entered from its beginning, hence the null
  // start value. If the firmware fails, null goes to the caller, which ends the enumeration
  // without an error.
  const EFI_GUID* First = nullptr;
  if (EFI_ERROR(mFirmwarePcd->GetNextTokenSpace(&First))) First = nullptr;
  *Guid = First;
  return EFI_SUCCESS;
}

// Puts the wrapper where LocateProtocol finds it: in place of the
// firmware's interface on the firmware's own handle.
EFI_STATUS InstallPcdWrapper() {
  VOID* Interface = nullptr;
  EFI_STATUS Status = mBS->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  // Kept before the wrapper goes live, because a call can arrive as soon as it is installed and
  // may need forwarding.
  mFirmwarePcd = static_cast<EFI_PCD_PROTOCOL*>(Interface);
  // Filled in the protocol's member order. Functions of the same type would swap without a compile
  // error, so the order has to be kept by hand.
  mPcdWrapper = {PcdSetSku,        PcdGet8,         PcdGet16,          PcdGet32,         PcdGet64,
                 PcdGetPtr,        PcdGetBool,      PcdGetSize,        PcdSet8,          PcdSet16,
                 PcdSet32,         PcdSet64,        PcdSetPtr,         PcdSetBool,       PcdCallbackOnSet,
                 PcdCancelCallback, PcdGetNextToken, PcdGetNextTokenSpace};
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  Status = mBS->LocateHandleBuffer(ByProtocol, &gEfiPcdProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  Status = EFI_NOT_FOUND;
  // LocateProtocol gives the interface but not its handle, so the handles carrying the protocol
  // are searched for the one holding that same pointer. The loop ends at the first successful
  // replacement; if none succeeds, the last error or EFI_NOT_FOUND is returned.
  for (UINTN I = 0; I < Count && EFI_ERROR(Status); ++I) {
    VOID* Installed = nullptr;
    if (!EFI_ERROR(mBS->HandleProtocol(Handles[I], &gEfiPcdProtocolGuid, &Installed)) && Installed == Interface)
      Status = mBS->ReinstallProtocolInterface(Handles[I], &gEfiPcdProtocolGuid, Interface, &mPcdWrapper);
  }
  // Frees only the array that LocateHandleBuffer allocated. The handles themselves stay valid.
  mBS->FreePool(Handles);
  return Status;
}

// ============================================================== BMP decoder
constexpr UINT32 BmpFileHeaderSize = 14;
constexpr UINT32 BmpInfoHeaderSize = 40;
constexpr UINT32 BmpMaxSide = 16384;

// Uncompressed 24- and 32-bit pictures, bottom-up or top-down.
EFI_STATUS EFIAPI BmpDecode(BMP_DECODER_PROTOCOL*, const VOID* Image, UINTN ImageSize,
                            EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN* BitmapSize, UINTN* Height, UINTN* Width) {
  if (Image == nullptr || Bitmap == nullptr || BitmapSize == nullptr || Height == nullptr || Width == nullptr)
    return EFI_INVALID_PARAMETER;
  const UINT8* B = static_cast<const UINT8*>(Image);
  // The two headers take 14 + 40 = 54 bytes. Checking that first keeps the field reads below, up
  // to byte 33, inside the image.
  if (ImageSize < BmpFileHeaderSize + BmpInfoHeaderSize || B[0] != 'B' || B[1] != 'M') return EFI_UNSUPPORTED;
  const UINT32 PixelOffset = Le32(B + 10);
  const UINT32 InfoSize = Le32(B + 14);
  const INT32 W = INT32(Le32(B + 18));
  const INT32 H = INT32(Le32(B + 22));
  const UINT16 Planes = Le16(B + 26);
  const UINT16 Bits = Le16(B + 28);
  const UINT32 Compression = Le32(B + 30);
  // Info headers longer than 40 bytes pass, since the fields used lie in the common first part and
  // the pixels are found through PixelOffset.
  if (InfoSize < BmpInfoHeaderSize || Planes != 1 || (Bits != 24 && Bits != 32) || Compression != 0)
    return EFI_UNSUPPORTED;
  const BOOLEAN TopDown = H < 0;
  const UINT64 Columns = UINT64(W);
  // A negative height means the top row is stored first. Widening before the negation matters: the
  // lowest INT32 has no positive counterpart in 32 bits.
  const UINT64 Rows = TopDown ? UINT64(-INT64(H)) : UINT64(H);
  // The side limit also bounds the products below: 16384 * 16384 * 4 is 2^30, so neither size
  // calculation can overflow.
  if (W <= 0 || Rows == 0 || Columns > BmpMaxSide || Rows > BmpMaxSide) return EFI_UNSUPPORTED;
  // File rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and a stride
  // of 16.
  const UINT64 Stride = (Columns * (Bits / 8) + 3) & ~UINT64(3);
  // The offset is tested first so that the subtraction cannot wrap. Comparing with the remainder
  // also avoids an overflowing addition.
  if (PixelOffset > ImageSize || Stride * Rows > ImageSize - PixelOffset) return EFI_UNSUPPORTED;

  const UINTN Size = UINTN(Columns * Rows * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
  VOID* Out = nullptr;
  if (EFI_ERROR(mBS->AllocatePool(EfiBootServicesData, Size, &Out))) return EFI_OUT_OF_RESOURCES;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Pixels = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(Out);
  for (UINT64 Y = 0; Y < Rows; ++Y) {
    // The output runs from the top down. In a bottom-up file of 3 rows, output row 0 is therefore
    // read from file row 2.
    const UINT8* Row = B + PixelOffset + Stride * (TopDown ? Y : Rows - 1 - Y);
    for (UINT64 X = 0; X < Columns; ++X) {
      const UINT8* P = Row + X * (Bits / 8);
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL& Pixel = Pixels[Y * Columns + X];
      // File and output pixels both begin blue, green, red, so only the fourth byte needs separate
      // handling; in 32-bit pictures it is dropped.
      Pixel.Blue = P[0];
      Pixel.Green = P[1];
      Pixel.Red = P[2];
      Pixel.Reserved = 0;
    }
  }
  *Bitmap = Pixels;
  *BitmapSize = Size;
  *Width = UINTN(Columns);
  *Height = UINTN(Rows);
  return EFI_SUCCESS;
}

BMP_DECODER_PROTOCOL mBmpDecoder = {BmpDecode};

// ============================================================== platform logo provider
// Across the middle, LogoRow rows down: above the badging string the
// driver places at the middle row.
constexpr UINT32 PlacementTopCentre = 1;
// Returned as the vertical coordinate of the logo. It has to change together with the logo's
// height if the picture is to stay clear of the badging string.
constexpr UINTN LogoRow = 240;
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL Black = {0, 0, 0, 0};

struct BADGING_STRING_ENTRY {
  const CHAR16* Text;
  UINTN X;  // MAX_UINTN: placed by the caller
  UINTN Y;
  // Pixel members are in the order blue, green, red, so {0x00, 0xFF, 0xFF} is green plus red.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground;
};
const BADGING_STRING_ENTRY mStrings[] = {
    {u"Press F2 to enter setup, F12 for the boot menu", MAX_UINTN, MAX_UINTN, {0x00, 0xFF, 0xFF, 0}},  // yellow
    {u"OVMF board support 1.0", 16, 16, {0xFF, 0xFF, 0x00, 0}},                                        // cyan
};
constexpr UINTN StringCount = sizeof(mStrings) / sizeof(mStrings[0]);

// Size in bytes with the terminator: the 22 characters of the second string give 23 * 2 = 46.
UINTN StringBytes(const CHAR16* S) {
  UINTN N = 0;
  while (S[N] != 0) ++N;
  return (N + 1) * sizeof(CHAR16);
}

// One class-0 picture: the built-in logo.
EFI_STATUS EFIAPI LogoGetImage(PLATFORM_LOGO_PROTOCOL*, UINT32* Instance, UINT32* Class, UINT32* Format, VOID** Image,
                               UINTN* ImageSize, UINT32* Attribute, UINTN* CoordinateX, UINTN* CoordinateY) {
  if (Instance == nullptr || Class == nullptr || Format == nullptr || Image == nullptr || ImageSize == nullptr ||
      Attribute == nullptr || CoordinateX == nullptr || CoordinateY == nullptr)
    return EFI_INVALID_PARAMETER;
  // Written before the class and instance tests, so requests that find nothing show up as well.
  Line("logo-get-image").Dec("class", *Class).Dec("instance", *Instance);
  // Instance acts as a cursor that a successful call advances from 0 to 1. A caller that loops
  // until an error therefore gets the picture once and then EFI_NOT_FOUND.
  if (*Class != LogoClassFirst || *Instance != 0) return EFI_NOT_FOUND;
  // A copy in pool memory, so the caller can free what it receives. No output is written before
  // this has succeeded.
  VOID* Copy = PoolCopy(kBootLogoBmp, sizeof(kBootLogoBmp));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  *Image = Copy;
  *ImageSize = sizeof(kBootLogoBmp);
  *Format = 0;  // BMP
  *Attribute = PlacementTopCentre;
  *CoordinateX = 0;
  *CoordinateY = LogoRow;
  *Instance += 1;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI LogoUseImageResolution(PLATFORM_LOGO_PROTOCOL*, UINTN, UINT32, UINT32, UINT64* Value1, UINT64* Value2) {
  // Answers no and clears whichever outputs were supplied, so a caller does not pick up stale
  // values.
  if (Value1 != nullptr) *Value1 = 0;
  if (Value2 != nullptr) *Value2 = 0;
  return FALSE;
}

BOOLEAN EFIAPI LogoGetBadgingString(PLATFORM_LOGO_PROTOCOL*, UINTN Index, UINT8 Selector, UINT8 Option,
                                    CHAR16** String, UINTN* X, UINTN* Y, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Foreground,
                                    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Background) {
  Line("logo-get-badging-string").Dec("index", Index).Dec("selector", Selector).Dec("option", Option);
  if (String == nullptr || X == nullptr || Y == nullptr || Foreground == nullptr || Background == nullptr) return FALSE;
  // Index is compared with the same count that LogoGetBadgingStringCount reports. Selector and
  // Option are reported but do not influence the choice.
  if (Index >= StringCount) return FALSE;
  // The text is copied with its terminator into pool memory that the caller takes over.
  VOID* Copy = PoolCopy(mStrings[Index].Text, StringBytes(mStrings[Index].Text));
  if (Copy == nullptr) return FALSE;
  *String = static_cast<CHAR16*>(Copy);
  *X = mStrings[Index].X;
  *Y = mStrings[Index].Y;
  *Foreground = mStrings[Index].Foreground;
  *Background = Black;
  return TRUE;
}

EFI_STATUS EFIAPI LogoGetBadgingStringCount(PLATFORM_LOGO_PROTOCOL*, UINTN* Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = StringCount;
  return EFI_SUCCESS;
}

PLATFORM_LOGO_PROTOCOL mLogo = {LogoGetImage, LogoUseImageResolution, LogoGetBadgingString, LogoGetBadgingStringCount};

// ============================================================== firmware volume
struct VOLUME_FILE {
  // Files point at arrays built into this image, so reading one takes no device access. The table
  // order is also the order of FvGetNextFile.
  const EFI_GUID* Name;
  const UINT8* Data;
  UINTN Size;
};
const VOLUME_FILE mFiles[] = {
    {&gBoardOemDataFileGuid, kOemData, sizeof(kOemData)},
    {&gBoardFallbackLogoFileGuid, kBootLogoBmp, sizeof(kBootLogoBmp)},
};
constexpr UINTN FileCount = sizeof(mFiles) / sizeof(mFiles[0]);

// A null name simply finds nothing.
const VOLUME_FILE* FindFile(const EFI_GUID* Name) {
  for (UINTN I = 0; Name != nullptr && I < FileCount; ++I)
    if (GuidsEqual(mFiles[I].Name, Name)) return &mFiles[I];
  return nullptr;
}

// The caller's buffer, or a new pool buffer when *Buffer is NULL; a short
// buffer gets what fits and EFI_WARN_BUFFER_TOO_SMALL.
EFI_STATUS Deliver(const VOLUME_FILE* File, VOID** Buffer, UINTN* BufferSize) {
  // Here the volume allocates and the caller frees. The *BufferSize passed in is ignored and
  // replaced.
  if (*Buffer == nullptr) {
    VOID* Copy = PoolCopy(File->Data, File->Size);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    *Buffer = Copy;
    *BufferSize = File->Size;
    return EFI_SUCCESS;
  }
  // A 100-byte buffer for a 300-byte file receives the first 100 bytes and *BufferSize stays 100,
  // so the full size has to be learned from FvReadFile with a null Buffer.
  const BOOLEAN Short = *BufferSize < File->Size;
  CopyBytes(*Buffer, File->Data, Short ? *BufferSize : File->Size);
  // A warning, for which EFI_ERROR is false; callers must test for it explicitly to notice the
  // cut.
  if (Short) return EFI_WARN_BUFFER_TOO_SMALL;
  *BufferSize = File->Size;
  return EFI_SUCCESS;
}

// Every file is a raw file with one raw section.
EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID* NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                UINT32* AuthenticationStatus) {
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const VOLUME_FILE* File = FindFile(NameGuid);
  if (File == nullptr) return EFI_NOT_FOUND;
  // With a single section per file, only instance 0 exists, and asking for any section type
  // amounts to asking for the raw one.
  if ((SectionType != EFI_SECTION_RAW && SectionType != EFI_SECTION_ALL) || SectionInstance != 0) return EFI_NOT_FOUND;
  *AuthenticationStatus = 0;
  return Deliver(File, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID* NameGuid, VOID** Buffer,
                             UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                             UINT32* AuthenticationStatus) {
  // Buffer is left out of this test on purpose: null asks for the size, while a null *Buffer asks
  // for an allocation.
  if (NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const VOLUME_FILE* File = FindFile(NameGuid);
  if (File == nullptr) return EFI_NOT_FOUND;
  *FoundType = EFI_FV_FILETYPE_RAW;
  *FileAttributes = 0;
  *AuthenticationStatus = 0;
  if (Buffer == nullptr) {  // the size only
    *BufferSize = File->Size;
    return EFI_SUCCESS;
  }
  return Deliver(File, Buffer, BufferSize);
}

// The key is the index of the next file.
EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, VOID* Key, EFI_FV_FILETYPE* FileType,
                                EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
  if (Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr || Size == nullptr)
    return EFI_INVALID_PARAMETER;
  // The caller owns the key and must zero it before the first call. It needs room for a UINTN, the
  // key size published in mVolume.
  UINTN& Next = *static_cast<UINTN*>(Key);
  // FileType is input as well as output: it filters here and is then overwritten with the raw
  // type. The new value still passes this test on the next call.
  if (*FileType != EFI_FV_FILETYPE_ALL && *FileType != EFI_FV_FILETYPE_RAW) return EFI_NOT_FOUND;
  if (Next >= FileCount) return EFI_NOT_FOUND;
  *NameGuid = *mFiles[Next].Name;
  *FileType = EFI_FV_FILETYPE_RAW;
  *Attributes = 0;
  *Size = mFiles[Next].Size;
  // Advanced last, so a failed call leaves the caller's position unchanged.
  ++Next;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES* Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = 0x4 | 0x8;  // read enabled, read status
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FvSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FvWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY, EFI_FV_WRITE_FILE_DATA*) {
  // The contents are constant arrays in this image, so there is nothing to write to.
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FvGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FvSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
  return EFI_UNSUPPORTED;
}

// sizeof(UINTN) is the key size and must match what FvGetNextFile reads and writes through its Key
// pointer.
EFI_FIRMWARE_VOLUME2_PROTOCOL mVolume = {FvGetAttributes, FvSetAttributes, FvReadFile,    FvReadSection, FvWriteFile,
                                         FvGetNextFile,   sizeof(UINTN),   nullptr,       FvGetInfo,     FvSetInfo};

// ============================================================== relay target
// Reports what reached it; mode 0 reads three arguments through the marker,
// mode 2 the value its second argument points to.
EFI_STATUS EFIAPI Relay(RELAY_TARGET_PROTOCOL*, UINTN Mode, UINTN P1, UINTN P2, UINTN P3) {
  Line L("relay-target");
  L.Dec("mode", Mode).Hex("p1", P1);
  if (Mode == 0) {
    __builtin_ms_va_list Marker;
    // P2 arrives as an integer but holds an argument-list pointer, so its bytes are moved into a
    // Marker of the right type. The list must contain at least three 8-byte arguments.
    CopyBytes(&Marker, &P2, sizeof(Marker));
    const UINTN A = __builtin_va_arg(Marker, UINTN);
    const UINTN B = __builtin_va_arg(Marker, UINTN);
    const UINTN C = __builtin_va_arg(Marker, UINTN);
    L.Hex("va0", A).Hex("va1", B).Hex("va2", C);
  } else if (Mode == 2) {
    // A null pointer is reported as 0 rather than followed, so the report alone does not
    // distinguish it from a pointer to a zero value.
    L.Hex("p2_points_to", P2 != 0 ? *reinterpret_cast<const UINTN*>(P2) : 0);
  } else {
    L.Hex("p2", P2);
  }
  L.Hex("p3", P3);
  // Modes 0, 1 and 2 succeed. Higher ones are still reported in full before being refused.
  return Mode <= 2 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

RELAY_TARGET_PROTOCOL mRelayTarget = {{}, Relay};

// ============================================================== runtime pointer registry
constexpr UINTN RegistryCapacity = 64;
// Holds the addresses of pointer variables, not the pointers themselves, because the conversion
// has to update each variable where it lives. Only the first mRegisteredCount slots are in use.
VOID* mRegistered[RegistryCapacity] = {};
UINTN mRegisteredCount = 0;

// Set when the conversion starts and not cleared again. From then on RegisterAddress refuses,
// since a late entry would not be converted.
BOOLEAN mConverted = FALSE;

// As the platform's registry answers: an address once, nothing after the
// conversion has run.
EFI_STATUS EFIAPI RegisterAddress(VOID* Address) {
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  if (mConverted) return EFI_UNSUPPORTED;
  // A variable listed twice would be converted twice, the second time from an address that is
  // already virtual. This test comes before the capacity test, so a repeat gets the same answer
  // even when the table is full.
  for (UINTN I = 0; I < mRegisteredCount; ++I)
    if (mRegistered[I] == Address) return EFI_ALREADY_STARTED;
  if (mRegisteredCount == RegistryCapacity) return EFI_OUT_OF_RESOURCES;
  mRegistered[mRegisteredCount++] = Address;
  // Reads eight bytes through Address, so it must point to a pointer-sized variable that is
  // already initialised.
  Line("registry-register").Hex("address", UINT64(Address)).Hex("value", *static_cast<UINT64*>(Address));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterAddress(VOID* Address) {
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < mRegisteredCount; ++I) {
    if (mRegistered[I] != Address) continue;
    // Fills the gap with the last entry, which keeps the used slots contiguous but changes their
    // order. Removing the last entry just copies it onto itself.
    mRegistered[I] = mRegistered[--mRegisteredCount];
    Line("registry-unregister").Hex("address", UINT64(Address));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

RUNTIME_POINTER_REGISTRY_PROTOCOL mRegistry = {{}, RegisterAddress, UnregisterAddress};

// Runs inside SetVirtualAddressMap, before the runtime images are moved:
// boot services are gone, COM1 is written directly.
VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID*) {
  // Set before the loop so that the list is closed to new entries while it is being walked.
  mConverted = TRUE;
  UINTN Converted = 0;
  for (UINTN I = 0; I < mRegisteredCount; ++I) {
    // The list entry itself is used as it was registered. Only the value stored in the variable is
    // translated.
    UINT64* Variable = static_cast<UINT64*>(mRegistered[I]);
    // Saved first because ConvertPointer overwrites the variable in place.
    const UINT64 Before = *Variable;
    // With disposition 0 a null pointer is not accepted, so a registered variable still holding
    // null shows an error status and is left out of the converted count. One failure does not stop
    // the others.
    const EFI_STATUS Status = mRT->ConvertPointer(0, reinterpret_cast<VOID**>(Variable));
    if (!EFI_ERROR(Status)) ++Converted;
    Line("registry-convert").Hex("address", UINT64(Variable)).Hex("before", Before).Hex("after", *Variable)
        .Hex("status", Status);
  }
  // Equal counts mean that every registered pointer was translated.
  Line("registry-converted").Dec("registered", mRegisteredCount).Dec("converted", Converted);
}

EFI_EVENT mVirtualAddressChangeEvent = nullptr;

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  // These two come first: the allocation helper, the installers and the conversion handler work
  // through them.
  mBS = SystemTable->BootServices;
  mRT = SystemTable->RuntimeServices;
  // Done before the wrapper is visible, so a reader of this value does not see the 0 it starts
  // with.
  if (BOARD_PCD* Map = FindPcd(&gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap)) Map->Number = BuildFlashMap();

  EFI_STATUS Status = InstallPcdWrapper();
  Line("board-pcd-wrapper").Hex("status", Status);
  // Without the wrapper the own token spaces would go unanswered, so nothing else is installed.
  if (EFI_ERROR(Status)) return Status;

  // Null requests a new handle, and the four protocols below share it.
  EFI_HANDLE Handle = nullptr;
  // Installs the whole set or none of it. The final nullptr ends the list of GUID and interface
  // pairs.
  Status = mBS->InstallMultipleProtocolInterfaces(&Handle, &gPlatformLogoProtocolGuid, &mLogo, &gBmpDecoderProtocolGuid,
                                                  &mBmpDecoder, &gRelayTargetProtocolGuid, &mRelayTarget,
                                                  &gRuntimePointerRegistryProtocolGuid, &mRegistry, nullptr);
  Line("board-protocols").Hex("status", Status);
  if (EFI_ERROR(Status)) return Status;

  // The volume on a handle of its own, without a device path: the
  // dispatcher passes it over.
  EFI_HANDLE VolumeHandle = nullptr;
  Status = mBS->InstallProtocolInterface(&VolumeHandle, &gEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &mVolume);
  Line("board-volume").Hex("status", Status);
  if (EFI_ERROR(Status)) return Status;

  // The event is chosen by its group GUID, so the type is the plain signal type; the dedicated
  // virtual-address type cannot be combined with a group.
  Status = mBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnVirtualAddressChange, nullptr,
                              &gEfiEventVirtualAddressChangeGuid, &mVirtualAddressChangeEvent);
  Line("board-ready").Hex("status", Status);
  // Without this event, registered pointers would stay physical, so a failure to create it becomes
  // the result of the whole driver.
  return Status;
}
