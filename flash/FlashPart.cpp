// Identification of the flash part: the platform build describes every part a
// board may carry, one configuration value per part (with its type data and
// two names in three further token spaces). The search loads the
// descriptions in token order from the stored selection on, probes the
// hardware for each and stops at the first part that answers; the generic
// SPI description, sized from the part's SFDP table (JESD216), is the
// fallback. The winning token is stored back as the selection.
#include "../core/HookRegistry.h"
#include "../platform/ByteReader.h"
#include "../platform/HwAccess.h"
#include "../platform/Protocols.h"
#include "../runtime/Runtime.h"
#include "Flash.h"

// When the stored selection is the generic description: TRUE probes it
// first, FALSE passes it over until the fallback step.
#ifndef SETTING_ProbeStoredDefault
#define SETTING_ProbeStoredDefault 0
#endif
constexpr BOOLEAN ProbeStoredDefault = SETTING_ProbeStoredDefault;

namespace {

// The generic SPI description: its token, and the Id that marks it.
constexpr UINT32 GenericSpiPartToken = 0x12345678;
constexpr UINT32 GenericSpiPartId = 0x12345678;
// Reported before every SPI probe.
constexpr UINT32 FlashProbePostCode = 0x41;

constexpr UINTN DescriptionSize = sizeof(FLASH_PART_DESCRIPTION);
constexpr UINT32 PartRecordHeaderSize = 12;  // Length and TypeData ahead of the description
constexpr UINTN MemoryMappedTypeDataSize = 32;
constexpr UINTN SpiTypeDataSize = 64;
constexpr UINTN FlashPartNameSize = 32;
constexpr UINT16 DeviceReservedValue = 0xFFFF;
constexpr UINT32 SizeUnit = 256;  // BlockSizeUnits are 256 bytes

// Type data of every type: the first four bytes are not interpreted.
constexpr UINTN TypeDataIdAddress = 4;         // memory-mapped types: three addresses
constexpr UINTN TypeDataCommandAddress1 = 12;
constexpr UINTN TypeDataCommandAddress2 = 20;
constexpr UINTN TypeDataPartBytes = 4;         // SPI type
constexpr UINTN TypeDataFlagBit0 = 0x10;       // 0x10..0x13: bit 0 of each is flag bit 0..3
constexpr UINTN TypeDataIdByteCount = 0x14;    // bits 2:0 are flag bits 6:4
constexpr UINTN TypeDataFlagBits7 = 0x15;      // bits 2:0 are flag bits 9:7
constexpr UINTN TypeDataFlagBit10 = 0x16;      // bit 0 is flag bit 10
constexpr UINTN TypeDataExtraBytes = 0x18;
constexpr UINTN TypeDataEraseBlockSize = 0x20;
constexpr UINTN TypeDataParameter2 = 0x24;

// SPI_FLASH_INFO Flags.
constexpr UINT32 SpiFlagsFromTypeData = 0x7FF;  // bits 10:0
constexpr UINT32 SpiFlagSfdpClearedBits = 0x3;  // bits 1:0, cleared by an SFDP read
constexpr UINT32 SpiFlagWriteGranularity = 1U << 3;
constexpr UINT32 SpiFlagNoVolatileStatus = 1U << 10;
constexpr UINT32 SpiFlagIdByteCountShift = 4;
constexpr UINT32 SpiFlagIdByteCountMask = 0x7;
// The most identification bytes the flags can ask for.
constexpr UINTN MaxJedecIdBytes = 7;

// Memory-mapped command bytes.
constexpr UINT8 JedecUnlockFirst = 0xAA;
constexpr UINT8 JedecUnlockSecond = 0x55;
constexpr UINT8 CommandReadIdentifier = 0x90;
constexpr UINT8 JedecCommandReset = 0xF0;
constexpr UINT8 CommandReadArray = 0xFF;

// JESD216 SFDP area.
constexpr UINT32 SfdpSignature = 0x50444653;  // "SFDP"
constexpr UINTN SfdpHeaderSize = 16;          // the SFDP header and the first parameter header
constexpr UINTN SfdpFirstTableLength = 11;    // in double words
constexpr UINTN SfdpFirstTablePointer = 12;   // 24 bits
constexpr UINTN SfdpParameterDwords = 9;
constexpr UINTN SfdpBufferSize = SfdpHeaderSize + 4 * SfdpParameterDwords;
constexpr UINT32 SfdpEraseSizesMask = 0x3;
constexpr UINT32 SfdpErase4KAvailable = 0x1;
constexpr UINT8 SfdpEraseUnavailable = 0xFF;
constexpr UINT32 SfdpDensityIsExponent = 0x80000000;
constexpr UINT32 SfdpEraseBlockSize = 4096;
// Densities 2^N bits that a 32-bit byte count can hold.
constexpr UINT32 SfdpSmallestExponent = 3;
constexpr UINT32 SfdpLargestExponent = 34;

struct SIZE_CODE_ENTRY {
  UINT32 Size;
  UINT8 Code;
};
constexpr SIZE_CODE_ENTRY mSizeCodes[] = {
    {0x20000, 1},  {0x40000, 2},  {0x80000, 3},   {0x100000, 4},  {0x200000, 5},
    {0x400000, 6}, {0x800000, 7}, {0x1000000, 8}, {0x2000000, 9}, {0x4000000, 10},
};
constexpr UINT8 UnknownSizeCode = 0xFF;

// Module records, reused for every candidate.
FLASH_PART_RECORD mFlashPart = {};
UINT8 mMemoryMappedTypeData[MemoryMappedTypeDataSize] = {};
UINT8 mSpiTypeData[SpiTypeDataSize] = {};
FLASH_DEVICE_RECORD mFlashDevice = {};
MEMORY_MAPPED_FLASH_INFO mMemoryMappedInfo = {};
SPI_FLASH_INFO mSpiInfo = {};
// The device record most recently built; registered for conversion.
FLASH_DEVICE_RECORD* mCurrentFlashDevice = nullptr;

UINTN Smaller(UINTN A, UINTN B) { return A < B ? A : B; }

UINT8 SizeCodeOf(UINT32 Size) {
  for (const SIZE_CODE_ENTRY& Entry : mSizeCodes) {
    if (Entry.Size == Size) return Entry.Code;
  }
  return UnknownSizeCode;
}

// Length of the type-data buffer a description type uses.
UINTN TypeDataSizeOf(UINT32 Type) { return Type == FlashPartTypeSpi ? SpiTypeDataSize : MemoryMappedTypeDataSize; }

// Bit 0 (or the bits in Mask) of one type-data byte, moved to Shift.
UINT32 TypeDataBits(const VOID* TypeData, UINTN Offset, UINT8 Mask, UINT32 Shift) {
  UINT8 Byte = 0;
  ReadU8(TypeData, SpiTypeDataSize, Offset, &Byte);
  return static_cast<UINT32>(Byte & Mask) << Shift;
}

EFI_STATUS BuildFlashDeviceRecord(const FLASH_PART_RECORD* Part, FLASH_DEVICE_RECORD* Device) {
  if (Part == nullptr || Device == nullptr) return EFI_INVALID_PARAMETER;
  const FLASH_PART_DESCRIPTION& Description = Part->Description;
  Device->Type = Description.Type;
  Device->Id = Description.Id;
  Device->Parameter = Description.Parameter;
  Device->BlockSizeUnits = Description.BlockSizeUnits;
  Device->BlockCount = Description.BlockCount;
  CopyMem(Device->Name1, Part->Name1, sizeof(Device->Name1));
  CopyMem(Device->Name2, Part->Name2, sizeof(Device->Name2));
  Device->Reserved = DeviceReservedValue;

  // 32-bit arithmetic, as the size codes expect.
  const UINT32 Size = static_cast<UINT32>(Description.BlockSizeUnits) * static_cast<UINT32>(Description.BlockCount) *
                      SizeUnit;
  Device->SizeCode = SizeCodeOf(Size);

  const VOID* TypeData = Part->TypeData;
  const UINTN TypeDataSize = TypeDataSizeOf(Description.Type);
  if (Description.Type <= FlashPartTypeNeverMatches) {
    ReadLe64(TypeData, TypeDataSize, TypeDataIdAddress, &mMemoryMappedInfo.IdAddress);
    ReadLe64(TypeData, TypeDataSize, TypeDataCommandAddress1, &mMemoryMappedInfo.CommandAddress1);
    ReadLe64(TypeData, TypeDataSize, TypeDataCommandAddress2, &mMemoryMappedInfo.CommandAddress2);
    Device->Info = &mMemoryMappedInfo;
    return EFI_SUCCESS;
  }
  if (Description.Type == FlashPartTypeSpi) {
    ReadBytes(TypeData, TypeDataSize, TypeDataPartBytes, mSpiInfo.PartBytes, sizeof(mSpiInfo.PartBytes));
    UINT32 Flags = mSpiInfo.Flags & ~SpiFlagsFromTypeData;
    for (UINT32 Bit = 0; Bit < 4; ++Bit) Flags |= TypeDataBits(TypeData, TypeDataFlagBit0 + Bit, 0x1, Bit);
    Flags |= TypeDataBits(TypeData, TypeDataIdByteCount, 0x7, 4);
    Flags |= TypeDataBits(TypeData, TypeDataFlagBits7, 0x7, 7);
    Flags |= TypeDataBits(TypeData, TypeDataFlagBit10, 0x1, 10);
    mSpiInfo.Flags = Flags;
    ReadBytes(TypeData, TypeDataSize, TypeDataExtraBytes, mSpiInfo.ExtraBytes, sizeof(mSpiInfo.ExtraBytes));
    mSpiInfo.TotalSize = Size;
    ReadLe32(TypeData, TypeDataSize, TypeDataEraseBlockSize, &mSpiInfo.EraseBlockSize);
    ReadLe32(TypeData, TypeDataSize, TypeDataParameter2, &mSpiInfo.Parameter2);
    Device->Info = &mSpiInfo;
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS SetCurrentFlashDevice(FLASH_DEVICE_RECORD* Device) {
  if (Device == nullptr) return EFI_INVALID_PARAMETER;
  mCurrentFlashDevice = Device;
  return EFI_SUCCESS;
}

EFI_STATUS MatchIdentifier(UINT16 Answer, const FLASH_DEVICE_RECORD* Device) {
  return Answer == static_cast<UINT16>(Device->Id) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Memory-mapped part with the AA/55 unlock sequence. Every command byte is a
// single store followed by a fence.
EFI_STATUS ProbeJedecCommandSet(const FLASH_DEVICE_RECORD* Device) {
  if (Device->Type != FlashPartTypeJedecCommandSet || Device->Info == nullptr) return EFI_UNSUPPORTED;
  const MEMORY_MAPPED_FLASH_INFO* Info = static_cast<const MEMORY_MAPPED_FLASH_INFO*>(Device->Info);
  MmioWrite8(static_cast<UINTN>(Info->CommandAddress1), JedecUnlockFirst);
  MemoryFence();
  MmioWrite8(static_cast<UINTN>(Info->CommandAddress2), JedecUnlockSecond);
  MemoryFence();
  MmioWrite8(static_cast<UINTN>(Info->CommandAddress1), CommandReadIdentifier);
  MemoryFence();
  const UINT16 Answer = MmioRead16(static_cast<UINTN>(Info->IdAddress));
  MmioWrite8(static_cast<UINTN>(Info->CommandAddress1), JedecCommandReset);
  MemoryFence();
  return MatchIdentifier(Answer, Device);
}

// Memory-mapped part with the single identify command.
EFI_STATUS ProbeIdentifyCommand(const FLASH_DEVICE_RECORD* Device) {
  if (Device->Type != FlashPartTypeIdentifyCommand || Device->Info == nullptr) return EFI_UNSUPPORTED;
  const MEMORY_MAPPED_FLASH_INFO* Info = static_cast<const MEMORY_MAPPED_FLASH_INFO*>(Device->Info);
  MmioWrite8(static_cast<UINTN>(Info->IdAddress), CommandReadIdentifier);
  const UINT16 Answer = MmioRead16(static_cast<UINTN>(Info->IdAddress));
  MmioWrite8(static_cast<UINTN>(Info->IdAddress), CommandReadArray);
  return MatchIdentifier(Answer, Device);
}

// Erase size, write granularity and density from the part's basic flash
// parameter table (JESD216). A part without the signature, or with a first
// table shorter than two double words, leaves Info as it is.
EFI_STATUS ReadSfdpParameters(SPI_FLASH_INFO* Info) {
  SPI_ACCESS_PROTOCOL* Spi = SpiFlashAccess();
  if (Spi == nullptr || Info == nullptr) return EFI_UNSUPPORTED;

  UINT8 Buffer[SfdpBufferSize] = {};
  EFI_STATUS Status = Spi->ReadSfdp(Spi, 0, 0, SfdpHeaderSize, Buffer);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Signature = 0;
  ReadLe32(Buffer, sizeof(Buffer), 0, &Signature);
  if (Signature != SfdpSignature) return Status;
  const UINT32 TableDwords = Buffer[SfdpFirstTableLength];
  if (TableDwords < 2) return Status;
  const UINT32 TableAddress = static_cast<UINT32>(Buffer[SfdpFirstTablePointer]) |
                              (static_cast<UINT32>(Buffer[SfdpFirstTablePointer + 1]) << 8) |
                              (static_cast<UINT32>(Buffer[SfdpFirstTablePointer + 2]) << 16);
  const UINT32 ReadDwords = static_cast<UINT32>(Smaller(TableDwords, SfdpParameterDwords));
  Status = Spi->ReadSfdp(Spi, 0, TableAddress, 4 * ReadDwords, Buffer + SfdpHeaderSize);
  if (EFI_ERROR(Status)) return Status;

  Info->Flags &= ~SpiFlagSfdpClearedBits;
  UINT32 Dword1 = 0;
  UINT32 Dword2 = 0;
  ReadLe32(Buffer, sizeof(Buffer), SfdpHeaderSize, &Dword1);
  ReadLe32(Buffer, sizeof(Buffer), SfdpHeaderSize + 4, &Dword2);
  if ((Dword1 & SfdpEraseSizesMask) != SfdpErase4KAvailable) return EFI_UNSUPPORTED;
  const UINT8 EraseInstruction = static_cast<UINT8>(Dword1 >> 8);
  if (EraseInstruction == SfdpEraseUnavailable) return EFI_UNSUPPORTED;
  Info->EraseBlockSize = SfdpEraseBlockSize;
  Info->PartBytes[1] = EraseInstruction;
  Info->Flags = (Info->Flags & ~SpiFlagWriteGranularity) | (((Dword1 >> 2) & 1) ? SpiFlagWriteGranularity : 0);
  Info->Flags = (Info->Flags & ~SpiFlagNoVolatileStatus) | (((Dword1 >> 3) & 1) ? 0 : SpiFlagNoVolatileStatus);

  if ((Dword2 & SfdpDensityIsExponent) == 0) {
    Info->TotalSize = (Dword2 + 1) / 8;
  } else {
    // 2^N bits; a byte count outside 32 bits (or below one byte) describes
    // no part this record can hold.
    const UINT32 Exponent = Dword2 & ~SfdpDensityIsExponent;
    if (Exponent < SfdpSmallestExponent || Exponent > SfdpLargestExponent) return EFI_UNSUPPORTED;
    Info->TotalSize = static_cast<UINT32>(1ULL << (Exponent - 3));
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProbeSpiFlash(FLASH_DEVICE_RECORD* Device) {
  if (PostCodeEnabled()) PostCode(FlashProbePostCode);
  SPI_ACCESS_PROTOCOL* Spi = SpiFlashAccess();
  if (Spi == nullptr || Device->Info == nullptr) return EFI_UNSUPPORTED;
  SPI_FLASH_INFO* Info = static_cast<SPI_FLASH_INFO*>(Device->Info);

  if (Device->Id != GenericSpiPartId) {
    // The flags may ask for up to seven bytes; the identifier keeps the
    // first four. A failed read leaves the bytes zero.
    UINT8 IdBytes[MaxJedecIdBytes + 1] = {};
    const UINT32 Count = (Info->Flags >> SpiFlagIdByteCountShift) & SpiFlagIdByteCountMask;
    Spi->ReadJedecId(Spi, 0, Count, IdBytes);
    UINT32 Id = 0;
    ReadLe32(IdBytes, sizeof(IdBytes), 0, &Id);
    return Id == Device->Id ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }

  const EFI_STATUS Status = ReadSfdpParameters(Info);
  if (EFI_ERROR(Status)) return Status;
  Device->SizeCode = SizeCodeOf(Info->TotalSize);
  Device->BlockSizeUnits = static_cast<UINT16>(Info->EraseBlockSize >> 8);
  // An erase size of 0 (a part without SFDP whose description gives none)
  // leaves no block count.
  Device->BlockCount =
      Info->EraseBlockSize == 0 ? 0 : static_cast<UINT16>(Info->TotalSize / Info->EraseBlockSize);
  return Status;
}

EFI_STATUS ProbeFlashDevice(VOID) {
  if (mCurrentFlashDevice == nullptr) return EFI_UNSUPPORTED;
  switch (mCurrentFlashDevice->Type) {
    case FlashPartTypeJedecCommandSet: return ProbeJedecCommandSet(mCurrentFlashDevice);
    case FlashPartTypeIdentifyCommand: return ProbeIdentifyCommand(mCurrentFlashDevice);
    case FlashPartTypeSpi: return ProbeSpiFlash(mCurrentFlashDevice);
    default: return EFI_UNSUPPORTED;
  }
}

// Copies at most Room bytes of one configuration value into Destination,
// which is zeroed first. FALSE when the value cannot be read.
BOOLEAN LoadValue(const EFI_GUID* Space, UINT32 Token, VOID* Destination, UINTN Room, UINTN* ValueSize) {
  ZeroMem(Destination, Room);
  const UINTN Size = PcdGetExSize(Space, Token);
  if (ValueSize != nullptr) *ValueSize = Size;
  const VOID* Value = PcdGetExPtr(Space, Token);
  if (Value == nullptr) return FALSE;
  ReadBytes(Value, Size, 0, Destination, Smaller(Size, Room));
  return TRUE;
}

// Loads the description of *Token and probes for its part. Values longer than
// their record are cut to it; shorter ones leave the rest zero. Returns the
// part record on a match (and leaves *Token as it was), else NULL.
FLASH_PART_RECORD* LoadFlashPartDescription(UINT32* Token) {
  const UINT32 Candidate = *Token;
  UINTN DescriptionValueSize = 0;
  const BOOLEAN HaveDescription =
      LoadValue(&gFlashPartTokenSpaceGuid, Candidate, &mFlashPart.Description, DescriptionSize, &DescriptionValueSize);
  mFlashPart.Length = static_cast<UINT32>(DescriptionValueSize) + PartRecordHeaderSize;
  if (!HaveDescription) return nullptr;

  const UINT8 Type = mFlashPart.Description.Type;
  if (Type > FlashPartTypeSpi) return nullptr;
  UINT8* TypeData = Type == FlashPartTypeSpi ? mSpiTypeData : mMemoryMappedTypeData;
  mFlashPart.TypeData = TypeData;
  if (!LoadValue(&gFlashPartDataTokenSpaceGuid, Candidate, TypeData, TypeDataSizeOf(Type), nullptr)) return nullptr;

  LoadValue(&gFlashPartName1TokenSpaceGuid, Candidate, mFlashPart.Name1, FlashPartNameSize, nullptr);
  LoadValue(&gFlashPartName2TokenSpaceGuid, Candidate, mFlashPart.Name2, FlashPartNameSize, nullptr);

  BuildFlashDeviceRecord(&mFlashPart, &mFlashDevice);
  SetCurrentFlashDevice(&mFlashDevice);
  if (ProbeFlashDevice() != EFI_SUCCESS) return nullptr;
  *Token = Candidate;
  return &mFlashPart;
}

// The token after Token in the description space, passing over the selection
// value and then the generic description (each test made once, in this order).
UINT32 NextCandidate(UINT32 Token) {
  UINT32 Next = static_cast<UINT32>(PcdGetNextTokenEx(&gFlashPartTokenSpaceGuid, Token));
  if (Next == PcdTokenSelectedFlashPart) Next = static_cast<UINT32>(PcdGetNextTokenEx(&gFlashPartTokenSpaceGuid, Next));
  if (Next == GenericSpiPartToken) Next = static_cast<UINT32>(PcdGetNextTokenEx(&gFlashPartTokenSpaceGuid, Next));
  return Next;
}

}  // namespace

EFI_STATUS EFIAPI RegisterCurrentFlashDevice(VOID) {
  RegisterRuntimePointer(&mCurrentFlashDevice);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterCurrentFlashDevice(VOID) {
  UnregisterRuntimePointer(&mCurrentFlashDevice);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IdentifyFlashPart(VOID) {
  UINT32 Token = PcdGetEx32(&gFlashPartTokenSpaceGuid, PcdTokenSelectedFlashPart);
  if (Token == 0) Token = NextCandidate(0);
  while (Token != 0) {
    if (Token != GenericSpiPartToken || ProbeStoredDefault) {
      if (LoadFlashPartDescription(&Token) != nullptr) {
        PcdSetEx32S(&gFlashPartTokenSpaceGuid, PcdTokenSelectedFlashPart, Token);
        return EFI_SUCCESS;
      }
    }
    Token = NextCandidate(Token);
  }

  // Fallback: the generic description, which becomes the selection whether
  // or not a part answered to it.
  Token = GenericSpiPartToken;
  LoadFlashPartDescription(&Token);
  PcdSetEx32S(&gFlashPartTokenSpaceGuid, PcdTokenSelectedFlashPart, GenericSpiPartToken);
  return EFI_SUCCESS;
}

VOID GetFlashPartState(FLASH_PART_STATE* State) {
  if (State == nullptr) return;
  CopyMem(&State->Part, &mFlashPart, sizeof(mFlashPart));
  CopyMem(&State->Device, &mFlashDevice, sizeof(mFlashDevice));
  CopyMem(&State->MemoryMappedInfo, &mMemoryMappedInfo, sizeof(mMemoryMappedInfo));
  CopyMem(&State->SpiInfo, &mSpiInfo, sizeof(mSpiInfo));
  State->CurrentFlashDevice = mCurrentFlashDevice;
  State->CurrentFlashDeviceVariable = &mCurrentFlashDevice;
}
