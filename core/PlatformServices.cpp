// The platform services protocol: the private record, its installation, the
// slot table and the services that live here (raw files, the board table,
// the time stamp, the no-ops and the three relays). No service reads This.
#include "PlatformServices.h"

#include "../display/Display.h"
#include "../logo/BootLogo.h"
#include "../platform/ByteReader.h"
#include "../platform/Guard.h"
#include "../platform/HwAccess.h"
#include "../platform/Library.h"
#include "Cmos.h"

namespace {

// The installed record; kept for the life of the driver.
PLATFORM_SERVICES_PRIVATE* mPlatformServices = nullptr;

// The widened board table, filled by the first successful GetBoardTable.
BOARD_TABLE_ENTRY* mBoardTable = nullptr;
UINTN mBoardTableCount = 0;

// ---------------------------------------------------------------- slot 0
EFI_STATUS EFIAPI GetRawFileFromFv(PLATFORM_SERVICES_PROTOCOL*, const EFI_GUID* FileGuid, VOID** Buffer,
                                   UINTN* Size) {
  return GetSectionFromAnyFv(FileGuid, EFI_SECTION_RAW, 0, Buffer, Size);
}

// ---------------------------------------------------------------- slots 1 to 3
EFI_STATUS EFIAPI ShowBootLogoService(PLATFORM_SERVICES_PROTOCOL*, VOID* LogoFile) { return ShowBootLogo(LogoFile); }

EFI_STATUS EFIAPI SetConsoleModeForDisplayService(PLATFORM_SERVICES_PROTOCOL*) { return SetConsoleModeForDisplay(); }

VOID EFIAPI SetGraphicsResolutionService(PLATFORM_SERVICES_PROTOCOL*, EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput,
                                         UINT32 Width, UINT32 Height) {
  SetGraphicsResolution(GraphicsOutput, Width, Height);
}

// ---------------------------------------------------------------- slot 11
// Complete records before the first all-zero one. The value's size bounds
// the walk: an unterminated value ends at its last complete record.
UINTN CountBoardTableRecords(const VOID* Source, UINTN SourceSize) {
  static constexpr UINT8 Terminator[BoardTableRecordSize] = {};
  UINTN Count = 0;
  UINT8 Record[BoardTableRecordSize];
  while (ReadBytes(Source, SourceSize, Count * BoardTableRecordSize, Record, BoardTableRecordSize)) {
    if (CompareMem(Record, Terminator, BoardTableRecordSize) == 0) break;
    ++Count;
  }
  return Count;
}

EFI_STATUS EFIAPI GetBoardTable(PLATFORM_SERVICES_PROTOCOL*, BOARD_TABLE_ENTRY** Table, UINTN* Count) {
  if (Table == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;

  if (mBoardTable == nullptr) {
    const VOID* Source = PcdGetExPtr(&gPlatformTokenSpaceGuid, PcdTokenBoardTable);
    if (Source == nullptr) return EFI_NOT_FOUND;
    const UINTN SourceSize = PcdGetExSize(&gPlatformTokenSpaceGuid, PcdTokenBoardTable);
    const UINTN Records = CountBoardTableRecords(Source, SourceSize);

    // Records <= SourceSize / 6, so the product cannot wrap.
    mBoardTable = static_cast<BOARD_TABLE_ENTRY*>(AllocateZeroPool(Records * sizeof(BOARD_TABLE_ENTRY)));
    if (mBoardTable == nullptr) return EFI_OUT_OF_RESOURCES;

    for (UINTN Index = 0; Index < Records; ++Index) {
      UINT8 B[BoardTableRecordSize];
      ReadBytes(Source, SourceSize, Index * BoardTableRecordSize, B, BoardTableRecordSize);
      BOARD_TABLE_ENTRY& Entry = mBoardTable[Index];
      Entry.Field0 = B[0];
      Entry.Field1 = B[1];
      Entry.Field2 = B[2];
      Entry.Field3 = B[3];
      Entry.Field4 = B[4];
      Entry.Field5 = B[5];
    }
    mBoardTableCount = Records;
  }

  *Table = mBoardTable;
  *Count = mBoardTableCount;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------- slots 12, 13, 15, 16, 20
EFI_STATUS EFIAPI PlatformServicesNoOp(PLATFORM_SERVICES_PROTOCOL*, ...) { return EFI_SUCCESS; }

// ---------------------------------------------------------------- slot 14
UINT64 EFIAPI ReadTimeStamp(PLATFORM_SERVICES_PROTOCOL*) { return AsmReadTsc(); }

// ---------------------------------------------------------------- slots 17 to 19
// The relay target is looked up on every call; nothing is cached.
EFI_STATUS LocateRelayTarget(RELAY_TARGET_PROTOCOL** Target) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gRelayTargetProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  *Target = static_cast<RELAY_TARGET_PROTOCOL*>(Interface);
  return EFI_SUCCESS;
}

// Mode 1: the target receives Arg3 before Arg2.
EFI_STATUS EFIAPI RelayMode1(PLATFORM_SERVICES_PROTOCOL*, UINTN Arg1, UINTN Arg2, UINTN Arg3) {
  RELAY_TARGET_PROTOCOL* Target = nullptr;
  EFI_STATUS Status = LocateRelayTarget(&Target);
  if (EFI_ERROR(Status)) return Status;
  return Target->Relay(Target, 1, Arg1, Arg3, Arg2);
}

// Mode 0: the target receives Arg2, a marker at the first variable argument,
// then Arg1.
EFI_STATUS EFIAPI RelayVarArgs(PLATFORM_SERVICES_PROTOCOL*, UINTN Arg1, UINTN Arg2, ...) {
  RELAY_TARGET_PROTOCOL* Target = nullptr;
  EFI_STATUS Status = LocateRelayTarget(&Target);
  if (EFI_ERROR(Status)) return Status;
  VA_LIST Marker;
  VA_START(Marker, Arg2);
  Status = Target->Relay(Target, 0, Arg2, reinterpret_cast<UINTN>(Marker), Arg1);
  VA_END(Marker);
  return Status;
}

// Mode 2: the target receives the address of a copy of Arg2, not its value.
EFI_STATUS EFIAPI RelayMode2(PLATFORM_SERVICES_PROTOCOL*, UINTN Arg1, UINTN Arg2) {
  RELAY_TARGET_PROTOCOL* Target = nullptr;
  EFI_STATUS Status = LocateRelayTarget(&Target);
  if (EFI_ERROR(Status)) return Status;
  UINTN Arg2Copy = Arg2;
  return Target->Relay(Target, 2, Arg1, reinterpret_cast<UINTN>(&Arg2Copy), 0);
}

VOID FillSlots(PLATFORM_SERVICES_PROTOCOL* Protocol) {
  Protocol->Revision = PlatformServicesRevision;
  Protocol->Reserved = 0;
  Protocol->GetRawFileFromFv = GetRawFileFromFv;
  Protocol->ShowBootLogo = ShowBootLogoService;
  Protocol->SetConsoleModeForDisplay = SetConsoleModeForDisplayService;
  Protocol->SetGraphicsResolution = SetGraphicsResolutionService;
  Protocol->CmosRead8 = CmosRead8;
  Protocol->IndexedIoRead8 = IndexedIoRead8;
  Protocol->CmosWrite8 = CmosWrite8;
  Protocol->IndexedIoWrite8 = IndexedIoWrite8;
  Protocol->CmosRead16 = CmosRead16;
  Protocol->CmosWrite16 = CmosWrite16;
  Protocol->Slot10 = nullptr;
  Protocol->GetBoardTable = GetBoardTable;
  Protocol->NoOp12 = PlatformServicesNoOp;
  Protocol->NoOp13 = PlatformServicesNoOp;
  Protocol->ReadTimeStamp = ReadTimeStamp;
  Protocol->NoOp15 = PlatformServicesNoOp;
  Protocol->NoOp16 = PlatformServicesNoOp;
  Protocol->RelayMode1 = RelayMode1;
  Protocol->RelayVarArgs = RelayVarArgs;
  Protocol->RelayMode2 = RelayMode2;
  Protocol->NoOp20 = PlatformServicesNoOp;
  for (VOID*& Slot : Protocol->Trailing) Slot = nullptr;
}

}  // namespace

EFI_STATUS EFIAPI PlatformServicesEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  PoolBuffer Record(AllocateZeroPool(sizeof(PLATFORM_SERVICES_PRIVATE)));
  if (!Record) return EFI_OUT_OF_RESOURCES;

  auto* Private = Record.As<PLATFORM_SERVICES_PRIVATE>();
  Private->Signature = PlatformServicesSignature;
  Private->Handle = nullptr;
  Private->Reserved = nullptr;
  FillSlots(&Private->Protocol);

  EFI_STATUS Status = gBS->InstallProtocolInterface(&Private->Handle, &gPlatformServicesProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Private->Protocol);
  if (EFI_ERROR(Status)) return Status;  // the record is freed on the way out

  mPlatformServices = static_cast<PLATFORM_SERVICES_PRIVATE*>(Record.Release());
  return EFI_SUCCESS;
}
