// The SPI controller and the flash regions behind it: the flash layout from
// the descriptor (through the controller's observability pair) and from the
// region registers, the memory-mapped base of the BIOS region, the region
// table, and the flash window prepared for use after the switch to virtual
// addressing.
#include "../platform/HwAccess.h"
#include "../platform/PciExpress.h"
#include "../platform/Protocols.h"
#include "../runtime/Runtime.h"
#include "Flash.h"

// Physical address at which the memory-mapped flash window starts.
#ifndef SETTING_FlashAreaBase
#define SETTING_FlashAreaBase 0xFF400000U
#endif
constexpr UINT32 FlashAreaBase = SETTING_FlashAreaBase;

// Length of that window in bytes (it ends at 4 GiB).
#ifndef SETTING_FlashAreaSize
#define SETTING_FlashAreaSize 0xC00000U
#endif
constexpr UINT32 FlashAreaSize = SETTING_FlashAreaSize;

namespace {

// The controller: PCI 0:31:5, registers behind its first base address register.
constexpr UINTN SpiPciBus = 0;
constexpr UINTN SpiPciDevice = 31;
constexpr UINTN SpiPciFunction = 5;
constexpr UINTN SpiVendorIdRegister = 0x00;
constexpr UINTN SpiBarRegister = 0x10;
constexpr UINT32 SpiBarMask = 0xFFFFF000;
// An absent function reads all ones; a base address register reading all
// ones, or with no address in it (0), decodes nothing.
constexpr UINT16 PciVendorIdNone = 0xFFFF;
constexpr UINT32 PciBarNone = 0xFFFFFFFF;

// Register offsets in the controller's memory block.
constexpr UINTN SpiRegionAccess = 0x50;      // bit i: host reads region i; bit 8 + i: host writes it
constexpr UINTN SpiRegionRegister0 = 0x54;   // region register i at 0x54 + 4 * i
constexpr UINTN SpiRegionRegisterCount = 6;
constexpr UINTN SpiBiosRegionRegister = 0x58;  // region register 1
constexpr UINTN SpiDescriptorControl = 0xB4;   // section select (14:12) and double-word index (11:2)
constexpr UINTN SpiDescriptorData = 0xB8;      // the selected descriptor double word

// A selection keeps these bits of the control register as they read.
constexpr UINT32 DescriptorControlKeep = 0xFFFF8003;
constexpr UINT32 SelectDescriptorMap = 0x4;   // section 0 (signature and map), index 1
constexpr UINT32 SelectComponents = 0x1000;   // section 1 (components), index 0
constexpr UINT32 SelectRegion8 = 0x00FF2020;  // section 2 (regions), index 8; also sets bits 23:16

// Region registers and region words: base in bits 14:0 and limit in bits
// 30:16, both in 4 KiB blocks.
constexpr UINT32 RegionBaseBlocks = 0x7FFF;
constexpr UINT32 RegionLimitBytes = 0x7FFF000;  // of the value shifted right by 4
constexpr UINT32 RegionBlockSize = 0x1000;
// Component density code n: 512 KiB << n bytes.
constexpr UINT32 ComponentDensityUnit = 0x80000;
constexpr UINT64 FourGiB = 0x100000000ULL;
constexpr UINTN UserRegionCount = 5;     // regions 0 to 4 come from their registers
constexpr UINT8 DescriptorRegion = 5;    // the record built from descriptor region word 8

UINT64 mSpiFlashBase = 0;
UINT64 mSpiFlashSize = 0;
UINT64 mSpiBar = 0;
UINT8 mComponentCountCode = 0;
UINT64 mDescriptorRegion8Base = 0;
UINT64 mDescriptorRegion8Limit = 0;
UINT64 mBiosRegionBase = 0;
UINT64 mBiosRegionMapped = 0;
SPI_ACCESS_PROTOCOL* mSpiAccess = nullptr;
VOID* mSmmSpiCompanion = nullptr;
BOOLEAN mSpiBootServicesEnded = FALSE;
EFI_EVENT mSpiExitBootServicesEvent = nullptr;
UINT8 mFlashRegionTable[FlashRegionTableSize] = {};

UINT32 RegionBase(UINT32 Value) { return (Value & RegionBaseBlocks) << 12; }
UINT32 RegionLimit(UINT32 Value) { return (Value >> 4) & RegionLimitBytes; }

UINT32 ReadSpiRegister32(UINTN Offset) { return MmioRead32(static_cast<UINTN>(mSpiBar) + Offset); }
UINT16 ReadSpiRegister16(UINTN Offset) { return MmioRead16(static_cast<UINTN>(mSpiBar) + Offset); }

// Points the observability pair at one descriptor double word: a
// read-modify-write of the control register that keeps the bits the
// selection does not own.
VOID SelectDescriptorWord(UINT32 Selector) {
  const UINT32 Control = ReadSpiRegister32(SpiDescriptorControl);
  MmioWrite32(static_cast<UINTN>(mSpiBar) + SpiDescriptorControl, (Control & DescriptorControlKeep) | Selector);
}

VOID EFIAPI OnSpiExitBootServices(EFI_EVENT, VOID*) { mSpiBootServicesEnded = TRUE; }

// Fills Table (FlashRegionTableSize bytes, zeroed by the caller) from the
// region registers and the descriptor's region word 8.
EFI_STATUS DecodeFlashRegions(UINT8* Table) {
  const UINT16 Permissions = ReadSpiRegister16(SpiRegionAccess);
  FLASH_REGION_RECORD* Record = reinterpret_cast<FLASH_REGION_RECORD*>(Table);
  for (UINTN Region = 0; Region < SpiRegionRegisterCount; ++Region) {
    const UINT32 Value = ReadSpiRegister32(SpiRegionRegister0 + 4 * Region);
    if (Region < UserRegionCount) {
      const UINT32 Base = RegionBase(Value);
      const UINT32 Limit = RegionLimit(Value);
      if (Base > Limit) continue;  // not in use
      const BOOLEAN Readable = ((Permissions >> Region) & 1) != 0;
      const BOOLEAN Writable = ((Permissions >> (8 + Region)) & 1) != 0;
      Record->Region = static_cast<UINT8>(Region);
      Record->Base = Base;
      Record->Size = Limit - Base + RegionBlockSize;
      Record->Accessible = (Readable && Writable) ? 1 : 0;
    } else {
      // The last record always describes descriptor region 8, always
      // accessible. Its Size holds that region's limit offset rather than a
      // length; nothing in the driver reads the table back.
      Record->Region = DescriptorRegion;
      Record->Base = static_cast<UINT32>(mDescriptorRegion8Base);
      Record->Size = static_cast<UINT32>(mDescriptorRegion8Limit);
      Record->Accessible = 1;
    }
    ++Record;
  }
  Record->Region = FlashRegionTableEnd;
  return EFI_SUCCESS;
}

// Inside SMM: the SMM SPI interfaces. Outside: the flash window gets the
// runtime attribute, the SPI interface is located (only when the controller
// is there) and the exit-boot-services notification is created (its status
// is the result).
EFI_STATUS PrepareRuntimeFlashAccess(BOOLEAN ControllerPresent) {
  if (InSmm()) {
    EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
    if (EFI_ERROR(GetSmstLocation(&Smst)) || Smst == nullptr) return EFI_NOT_READY;
    VOID* Interface = nullptr;
    if (!ControllerPresent || EFI_ERROR(Smst->SmmLocateProtocol(&gSmmSpiAccessProtocolGuid, nullptr, &Interface)))
      Interface = nullptr;
    mSpiAccess = static_cast<SPI_ACCESS_PROTOCOL*>(Interface);
    Interface = nullptr;
    const EFI_STATUS Status = Smst->SmmLocateProtocol(&gSmmSpiCompanionProtocolGuid, nullptr, &Interface);
    mSmmSpiCompanion = EFI_ERROR(Status) ? nullptr : Interface;
    return Status;
  }

  const UINT64 Base = mSpiFlashBase & ~static_cast<UINT64>(0xFFF);
  const UINT64 Length = (mSpiFlashSize + 0xFFF) & ~static_cast<UINT64>(0xFFF);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor = {};
  // Without the DXE services table the descriptor cannot be read.
  if (gDS != nullptr && !EFI_ERROR(gDS->GetMemorySpaceDescriptor(Base, &Descriptor))) {
    gDS->SetMemorySpaceAttributes(Base, Length, Descriptor.Attributes | EFI_MEMORY_RUNTIME);
  }

  // Without a controller no SPI interface is used, whatever is installed.
  VOID* Interface = nullptr;
  if (!ControllerPresent || EFI_ERROR(gBS->LocateProtocol(&gSpiAccessProtocolGuid, nullptr, &Interface)))
    Interface = nullptr;
  mSpiAccess = static_cast<SPI_ACCESS_PROTOCOL*>(Interface);

  const EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnSpiExitBootServices, nullptr,
                                               &gEfiEventExitBootServicesGuid, &mSpiExitBootServicesEvent);
  if (EFI_ERROR(Status)) mSpiExitBootServicesEvent = nullptr;
  return Status;
}

// The controller's function answers and its base address register decodes
// a block; SpiBar is set only then.
BOOLEAN SpiControllerPresent(VOID) {
  const UINT16 VendorId = PciExpressRead16(PciExpressAddress(SpiPciBus, SpiPciDevice, SpiPciFunction, SpiVendorIdRegister));
  if (VendorId == PciVendorIdNone) return FALSE;
  const UINT32 Bar = PciExpressRead32(PciExpressAddress(SpiPciBus, SpiPciDevice, SpiPciFunction, SpiBarRegister));
  if (Bar == PciBarNone || (Bar & SpiBarMask) == 0) return FALSE;
  mSpiBar = Bar & SpiBarMask;
  return TRUE;
}

// The flash layout from the descriptor and the region registers, the mapped
// BIOS-region base and the region table. The register accesses run in the
// order the controller needs.
VOID ReadFlashLayout(VOID) {
  SelectDescriptorWord(SelectDescriptorMap);
  mComponentCountCode = static_cast<UINT8>((ReadSpiRegister16(SpiDescriptorData) >> 8) & 3);

  // Densities are computed in 32 bits: codes 13 to 15 give 0.
  SelectDescriptorWord(SelectComponents);
  const UINT32 Component1Size = ComponentDensityUnit << (ReadSpiRegister32(SpiDescriptorData) & 0xF);
  const UINT32 Second = ReadSpiRegister32(SpiDescriptorData);
  const UINT32 Component2Size = mComponentCountCode == 1 ? ComponentDensityUnit << ((Second >> 4) & 0xF) : 0;

  // Left selected afterwards.
  SelectDescriptorWord(SelectRegion8);
  mDescriptorRegion8Base = RegionBase(ReadSpiRegister32(SpiDescriptorData));
  mDescriptorRegion8Limit = RegionLimit(ReadSpiRegister32(SpiDescriptorData));

  mBiosRegionBase = RegionBase(ReadSpiRegister32(SpiBiosRegionRegister));

  // Where the BIOS region lies in the window below 4 GiB.
  mBiosRegionMapped = mBiosRegionBase - Component2Size - Component1Size + FourGiB;
  PcdSetEx32S(&gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase, static_cast<UINT32>(mBiosRegionMapped));

  ZeroMem(mFlashRegionTable, sizeof(mFlashRegionTable));
  DecodeFlashRegions(mFlashRegionTable);
}

}  // namespace

EFI_STATUS EFIAPI SpiFlashSupportInit(VOID) {
  mSpiFlashBase = FlashAreaBase;
  mSpiFlashSize = FlashAreaSize;
  mSpiBar = 0;
  mBiosRegionBase = 0;
  mComponentCountCode = 0;
  mSpiAccess = nullptr;
  mSmmSpiCompanion = nullptr;

  // A machine without the controller (no function at 0:31:5, or a base
  // address register that decodes nothing) has no register block: no address
  // is touched, no mapped base is published, the region table stays empty
  // and no SPI interface is used.
  const BOOLEAN ControllerPresent = SpiControllerPresent();
  ZeroMem(mFlashRegionTable, sizeof(mFlashRegionTable));
  mFlashRegionTable[0] = FlashRegionTableEnd;
  if (ControllerPresent) ReadFlashLayout();

  PrepareRuntimeFlashAccess(ControllerPresent);

  RegisterRuntimePointer(&mSpiFlashBase);
  RegisterRuntimePointer(&mSpiBar);
  RegisterRuntimePointer(&mSpiAccess);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SpiFlashSupportTeardown(VOID) {
  if (mSpiExitBootServicesEvent != nullptr) {
    gBS->CloseEvent(mSpiExitBootServicesEvent);
    mSpiExitBootServicesEvent = nullptr;
  }
  UnregisterRuntimePointer(&mSpiFlashBase);
  UnregisterRuntimePointer(&mSpiBar);
  UnregisterRuntimePointer(&mSpiAccess);
  return EFI_SUCCESS;
}

SPI_ACCESS_PROTOCOL* SpiFlashAccess(VOID) { return mSpiAccess; }

VOID GetSpiFlashState(SPI_FLASH_STATE* State) {
  if (State == nullptr) return;
  State->SpiFlashBase = mSpiFlashBase;
  State->SpiFlashSize = mSpiFlashSize;
  State->SpiBar = mSpiBar;
  State->DescriptorRegion8Base = mDescriptorRegion8Base;
  State->DescriptorRegion8Limit = mDescriptorRegion8Limit;
  State->BiosRegionBase = mBiosRegionBase;
  State->BiosRegionMapped = mBiosRegionMapped;
  State->SpiAccess = mSpiAccess;
  State->SmmSpiCompanion = mSmmSpiCompanion;
  State->SpiExitBootServicesEvent = mSpiExitBootServicesEvent;
  State->SpiFlashBaseVariable = &mSpiFlashBase;
  State->SpiBarVariable = &mSpiBar;
  State->SpiAccessVariable = reinterpret_cast<VOID**>(&mSpiAccess);
  State->ComponentCountCode = mComponentCountCode;
  State->SpiBootServicesEnded = mSpiBootServicesEnded;
  CopyMem(State->FlashRegionTable, mFlashRegionTable, sizeof(mFlashRegionTable));
}
