// The test application of the OVMF run: calls PLATFORM_SERVICES_PROTOCOL the
// way another module would and reports every result on COM1
// (SerialReport.h), then takes the machine through ready to boot, exit boot
// services and the virtual-address change.
//
// The shell puts its own handle, which has no graphics output, in
// gST->ConsoleOutHandle; the boot manager's modules see the console
// splitter's there, so the application points it at the splitter first.
// After ShowBootLogo it reports "PSD pause" and waits for a key (the run
// script takes its screenshot, then presses Enter), at most
// ScreenshotWaitSeconds. At the end it leaves QEMU through the isa-debug-exit
// port.
#include "../core/PlatformServices.h"
#include "../platform/Console.h"
#include "../platform/Logo.h"
#include "../platform/Pi.h"
#include "../platform/TscFrequencyTable.h"
#include "BoardSupport.h"
#include "SerialReport.h"

using serial_report::Line;

namespace {

// ---------------------------------------------------------------- text input (UEFI)
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
struct SIMPLE_TEXT_INPUT {
  EFI_STATUS(EFIAPI* Reset)(SIMPLE_TEXT_INPUT* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* ReadKeyStroke)(SIMPLE_TEXT_INPUT* This, EFI_INPUT_KEY* Key);
  EFI_EVENT WaitForKey;
};
static_assert(offsetof(SIMPLE_TEXT_INPUT, WaitForKey) == 16);

constexpr UINT64 ScreenshotWaitSeconds = 30;
constexpr UINT64 HundredNanosecondsPerSecond = 10000000;

// q35's ACPI power-management timer: base 0x600, the 24-bit timer at + 8.
constexpr UINT16 PmTimerPort = 0x608;
constexpr UINT32 PmTimerMask = 0xFFFFFF;
constexpr UINT64 PmTimerHz = 3579545;
constexpr UINT32 PmTimerPollLimit = 50000000;

// QEMU's isa-debug-exit device: QEMU ends with status (value << 1) | 1.
constexpr UINT16 DebugExitPort = 0xF4;
constexpr UINT8 DebugExitDone = 0x10;

// Runtime descriptors are moved by this much at the virtual-address change.
constexpr UINT64 VirtualOffset = 0x0000100000000000ULL;

EFI_SYSTEM_TABLE* mST = nullptr;
EFI_BOOT_SERVICES* mBS = nullptr;
EFI_RUNTIME_SERVICES* mRT = nullptr;

EFI_HANDLE FindConsoleSplitter() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(mBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &Count, &Handles)))
    return nullptr;
  EFI_HANDLE Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    VOID* Interface = nullptr;
    const BOOLEAN Text = !EFI_ERROR(mBS->HandleProtocol(Handles[I], &gEfiSimpleTextOutProtocolGuid, &Interface));
    const BOOLEAN Path = !EFI_ERROR(mBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Interface));
    // The splitter's virtual console handle has no device path.
    if (Text && !Path) Found = Handles[I];
  }
  mBS->FreePool(Handles);
  return Found;
}

EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOf(EFI_HANDLE Handle) {
  VOID* Interface = nullptr;
  if (Handle == nullptr || EFI_ERROR(mBS->HandleProtocol(Handle, &gEfiGraphicsOutputProtocolGuid, &Interface)))
    return nullptr;
  return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(Interface);
}

// What the machine's console offers, for the simulator board that mirrors it.
VOID ReportConsole(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop) {
  for (UINT32 Mode = 0; Gop != nullptr && Gop->Mode != nullptr && Mode < Gop->Mode->MaxMode; ++Mode) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = nullptr;
    if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &Size, &Info)) || Info == nullptr) continue;
    Line("gop-mode").Dec("mode", Mode).Dec("width", Info->HorizontalResolution).Dec("height", Info->VerticalResolution);
    mBS->FreePool(Info);
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out = mST->ConOut;
  for (INT32 Mode = 0; Out != nullptr && Out->Mode != nullptr && Mode < Out->Mode->MaxMode; ++Mode) {
    UINTN Columns = 0;
    UINTN Rows = 0;
    if (!EFI_ERROR(Out->QueryMode(Out, UINTN(Mode), &Columns, &Rows)))
      Line("text-mode").Dec("mode", UINTN(Mode)).Dec("columns", Columns).Dec("rows", Rows);
  }
  const struct {
    const char* Name;
    const EFI_GUID* Guid;
  } Protocols[] = {{"edid-discovered", &gEfiEdidDiscoveredProtocolGuid},
                   {"edid-active", &gEfiEdidActiveProtocolGuid},
                   {"boot-logo", &gEfiBootLogoProtocolGuid},
                   {"console-control", &gEfiConsoleControlProtocolGuid}};
  for (const auto& P : Protocols) {
    UINTN Count = 0;
    EFI_HANDLE* Handles = nullptr;
    if (EFI_ERROR(mBS->LocateHandleBuffer(ByProtocol, P.Guid, nullptr, &Count, &Handles))) Count = 0;
    else mBS->FreePool(Handles);
    Line("protocol").Text(" name=").Text(P.Name).Dec("handles", Count);
  }
}

// The memory-space map over the driver's flash window (0xFF400000 up to
// 4 GiB), which decides whether the window can be given the runtime
// attribute.
VOID ReportFlashWindowMap() {
  constexpr UINT64 WindowBase = 0xFF400000;
  constexpr UINT64 WindowEnd = 0x100000000ULL;
  EFI_DXE_SERVICES* Ds = nullptr;
  for (UINTN I = 0; I < mST->NumberOfTableEntries; ++I)
    if (GuidsEqual(&mST->ConfigurationTable[I].VendorGuid, &gEfiDxeServicesTableGuid))
      Ds = static_cast<EFI_DXE_SERVICES*>(mST->ConfigurationTable[I].VendorTable);
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map = nullptr;
  if (Ds == nullptr || EFI_ERROR(Ds->GetMemorySpaceMap(&Count, &Map))) {
    Line("gcd").Text(" unavailable");
    return;
  }
  for (UINTN I = 0; I < Count; ++I) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& D = Map[I];
    if (D.BaseAddress >= WindowEnd || D.BaseAddress + D.Length <= WindowBase) continue;
    Line("gcd").Hex("base", D.BaseAddress).Hex("length", D.Length).Dec("type", D.GcdMemoryType)
        .Hex("capabilities", D.Capabilities).Hex("attributes", D.Attributes);
  }
  mBS->FreePool(Map);
}

VOID ReportScreen(const char* When, EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop) {
  Line L("screen");
  L.Text(" when=").Text(When);
  if (Gop != nullptr && Gop->Mode != nullptr && Gop->Mode->Info != nullptr) {
    L.Dec("width", Gop->Mode->Info->HorizontalResolution).Dec("height", Gop->Mode->Info->VerticalResolution);
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out = mST->ConOut;
  UINTN Columns = 0;
  UINTN Rows = 0;
  if (Out != nullptr && Out->Mode != nullptr && !EFI_ERROR(Out->QueryMode(Out, UINTN(Out->Mode->Mode), &Columns, &Rows)))
    L.Dec("text_mode", UINTN(Out->Mode->Mode)).Dec("columns", Columns).Dec("rows", Rows);
}

// TSC ticks per second against the PM timer over about 100 ms; 0 when the
// timer does not count.
UINT64 MeasureTscAgainstPmTimer() {
  const UINT64 Wanted = PmTimerHz / 10;
  UINT32 Last = IoRead32(PmTimerPort) & PmTimerMask;
  const UINT64 TscStart = AsmReadTsc();
  UINT64 Elapsed = 0;
  for (UINT32 Polls = 0; Elapsed < Wanted; ++Polls) {
    if (Polls >= PmTimerPollLimit) return 0;
    const UINT32 Now = IoRead32(PmTimerPort) & PmTimerMask;
    Elapsed += (Now - Last) & PmTimerMask;
    Last = Now;
  }
  const UINT64 TscEnd = AsmReadTsc();
  return (TscEnd - TscStart) * PmTimerHz / Elapsed;
}

VOID EFIAPI NoNotify(EFI_EVENT, VOID*) {}

// Waits for a key (the run script's Enter after its screenshot), at most
// ScreenshotWaitSeconds.
VOID PauseForScreenshot() {
  SIMPLE_TEXT_INPUT* In = reinterpret_cast<SIMPLE_TEXT_INPUT*>(mST->ConIn);
  EFI_EVENT Timer = nullptr;
  if (In == nullptr || EFI_ERROR(mBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer))) {
    Line("pause").Text(" no-input");
    return;
  }
  In->Reset(In, FALSE);
  mBS->SetTimer(Timer, TimerRelative, ScreenshotWaitSeconds * HundredNanosecondsPerSecond);
  Line("pause").Text(" screenshot");
  EFI_EVENT Events[2] = {In->WaitForKey, Timer};
  UINTN Index = 0;
  const EFI_STATUS Status = mBS->WaitForEvent(2, Events, &Index);
  EFI_INPUT_KEY Key = {};
  if (Index == 0) In->ReadKeyStroke(In, &Key);
  mBS->CloseEvent(Timer);
  Line("resume").Text(Index == 0 ? " by=key" : " by=timeout").Hex("status", Status);
}

VOID SignalReadyToBoot() {
  EFI_EVENT Event = nullptr;
  const EFI_STATUS Status =
      mBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr, &gEfiEventReadyToBootGuid, &Event);
  if (!EFI_ERROR(Status)) {
    mBS->SignalEvent(Event);
    mBS->CloseEvent(Event);
  }
  Line("ready-to-boot").Hex("status", Status);
}

// Exit boot services and set a virtual address map that moves every runtime
// range by VirtualOffset. Nothing after this may call boot services.
VOID LeaveBootServices(EFI_HANDLE ImageHandle) {
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  mBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  const UINTN Room = Size + 16 * (DescriptorSize != 0 ? DescriptorSize : sizeof(EFI_MEMORY_DESCRIPTOR));
  VOID* Map = nullptr;
  VOID* Virtual = nullptr;
  if (EFI_ERROR(mBS->AllocatePool(EfiLoaderData, Room, &Map)) ||
      EFI_ERROR(mBS->AllocatePool(EfiLoaderData, Room, &Virtual))) {
    Line("exit-boot-services").Text(" no-memory");
    return;
  }
  EFI_STATUS Status = EFI_NOT_READY;
  for (int Attempt = 0; Attempt < 4 && EFI_ERROR(Status); ++Attempt) {
    Size = Room;
    Status = mBS->GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR*>(Map), &Key, &DescriptorSize, &Version);
    if (!EFI_ERROR(Status)) Status = mBS->ExitBootServices(ImageHandle, Key);
  }
  Line("exit-boot-services").Hex("status", Status);
  if (EFI_ERROR(Status)) return;

  UINTN RuntimeCount = 0;
  UINT8* Out = static_cast<UINT8*>(Virtual);
  for (UINTN At = 0; At + DescriptorSize <= Size; At += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR* D = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(static_cast<UINT8*>(Map) + At);
    if ((D->Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    UINT8* Copy = Out + RuntimeCount * DescriptorSize;
    for (UINTN I = 0; I < DescriptorSize; ++I) Copy[I] = reinterpret_cast<const UINT8*>(D)[I];
    reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(Copy)->VirtualStart = D->PhysicalStart + VirtualOffset;
    ++RuntimeCount;
  }
  Status = mRT->SetVirtualAddressMap(RuntimeCount * DescriptorSize, DescriptorSize, Version,
                                     static_cast<EFI_MEMORY_DESCRIPTOR*>(Virtual));
  Line("set-virtual-address-map").Hex("status", Status).Dec("runtime_ranges", RuntimeCount).Hex("offset", VirtualOffset);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mST = SystemTable;
  mBS = SystemTable->BootServices;
  mRT = SystemTable->RuntimeServices;
  Line("begin");

  VOID* Interface = nullptr;
  EFI_STATUS Status = mBS->LocateProtocol(&gPlatformServicesProtocolGuid, nullptr, &Interface);
  Line("locate-services").Hex("status", Status);
  if (EFI_ERROR(Status)) return Status;
  PLATFORM_SERVICES_PROTOCOL* Services = static_cast<PLATFORM_SERVICES_PROTOCOL*>(Interface);
  Line("services").Dec("revision", Services->Revision);

  // the console as the boot manager's modules see it
  EFI_HANDLE Splitter = FindConsoleSplitter();
  Line("console-splitter").Text(Splitter != nullptr ? " found" : " missing");
  if (Splitter != nullptr) {
    mST->ConsoleOutHandle = Splitter;
    UINT32 Crc = 0;
    mST->Hdr.CRC32 = 0;
    if (!EFI_ERROR(mBS->CalculateCrc32(mST, mST->Hdr.HeaderSize, &Crc))) mST->Hdr.CRC32 = Crc;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = GraphicsOf(Splitter);
  ReportScreen("start", Gop);
  ReportConsole(Gop);
  ReportFlashWindowMap();

  // CMOS: the RTC's registers, beside the firmware's own reading of the clock
  EFI_TIME Time = {};
  Status = mRT->GetTime(&Time, nullptr);
  Line("rtc-get-time").Hex("status", Status).Dec("year", Time.Year).Dec("month", Time.Month).Dec("day", Time.Day)
      .Dec("hour", Time.Hour);
  const UINT8 RtcRegisters[] = {0x04, 0x07, 0x08, 0x09, 0x0B, 0x0D, 0x32};
  for (UINT8 Index : RtcRegisters)
    Line("cmos-read8").Hex("index", Index).Hex("value", Services->CmosRead8(Services, Index));
  Line("indexed-io-read8").Hex("index", 0x0D).Hex("value", Services->IndexedIoRead8(Services, 0x70, 0x71, 0x0D));
  Line("cmos-read16").Hex("index", 0x08).Hex("value", Services->CmosRead16(Services, 0x08));

  // display
  Status = Services->SetConsoleModeForDisplay(Services);
  Line("set-console-mode-for-display").Hex("status", Status);
  ReportScreen("console-mode", Gop);

  EFI_GUID FallbackLogo = gBoardFallbackLogoFileGuid;
  Status = Services->ShowBootLogo(Services, &FallbackLogo);
  Line("show-boot-logo").Hex("status", Status);
  ReportScreen("logo", Gop);
  PauseForScreenshot();

  if (Gop != nullptr) {
    Services->SetGraphicsResolution(Services, Gop, 1024, 768);
    ReportScreen("resolution-1024x768", Gop);
  }

  // board table
  BOARD_TABLE_ENTRY* Table = nullptr;
  UINTN Count = 0;
  Status = Services->GetBoardTable(Services, &Table, &Count);
  Line("get-board-table").Hex("status", Status).Dec("count", Count);
  for (UINTN I = 0; !EFI_ERROR(Status) && I < Count; ++I)
    Line("board-entry").Dec("index", I).Hex("f0", Table[I].Field0).Hex("f1", Table[I].Field1).Hex("f2", Table[I].Field2)
        .Hex("f3", Table[I].Field3).Hex("f4", Table[I].Field4).Hex("f5", Table[I].Field5);

  // time stamp: the service over a 100 ms Stall, the PM timer, the table
  const UINT64 Before = Services->ReadTimeStamp(Services);
  mBS->Stall(100000);
  const UINT64 After = Services->ReadTimeStamp(Services);
  Line("read-time-stamp").Dec("stall_hz", (After - Before) * 10);
  Line("pm-timer-tsc").Dec("hz", MeasureTscAgainstPmTimer());
  UINT64 Published = 0;
  BOOLEAN Found = FALSE;
  for (UINTN I = 0; I < mST->NumberOfTableEntries; ++I) {
    if (!GuidsEqual(&mST->ConfigurationTable[I].VendorGuid, &gTscFrequencyTableGuid)) continue;
    Found = TRUE;
    Published = *static_cast<const UINT64*>(mST->ConfigurationTable[I].VendorTable);
  }
  Line("tsc-table").Text(Found ? " present" : " absent").Dec("hz", Published);

  // relays (the target reports what reached it)
  Line("relay-mode1").Hex("status", Services->RelayMode1(Services, 0x11, 0x22, 0x33));
  Line("relay-varargs").Hex("status", Services->RelayVarArgs(Services, 0x1, 0x2, UINTN(0xA), UINTN(0xB), UINTN(0xC)));
  Line("relay-mode2").Hex("status", Services->RelayMode2(Services, 0x5, 0x6));

  // raw files
  const EFI_GUID* Files[] = {&gBoardOemDataFileGuid, &gBoardMissingFileGuid};
  for (const EFI_GUID* File : Files) {
    VOID* Buffer = nullptr;
    UINTN Size = 0;
    Status = Services->GetRawFileFromFv(Services, File, &Buffer, &Size);
    UINT64 Sum = 0;
    for (UINTN I = 0; !EFI_ERROR(Status) && I < Size; ++I) Sum += static_cast<const UINT8*>(Buffer)[I];
    Line("get-raw-file").Guid("file", File).Hex("status", Status).Dec("size", Size).Dec("sum", Sum);
    if (!EFI_ERROR(Status) && Buffer != nullptr) mBS->FreePool(Buffer);
  }

  // the mapped BIOS-region base, as the database holds it now
  Interface = nullptr;
  if (!EFI_ERROR(mBS->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &Interface))) {
    EFI_PCD_PROTOCOL* Pcd = static_cast<EFI_PCD_PROTOCOL*>(Interface);
    Line("bios-region-mapped-base").Hex("value", Pcd->Get32(&gChipsetTokenSpaceGuid, PcdTokenBiosRegionMappedBase));
    Line("selected-flash-part").Hex("value", Pcd->Get32(&gFlashPartTokenSpaceGuid, PcdTokenSelectedFlashPart));
  }

  // the end of boot
  SignalReadyToBoot();
  LeaveBootServices(ImageHandle);
  Line("done");
  IoWrite8(DebugExitPort, DebugExitDone);
  for (;;) __asm__ __volatile__("cli; hlt");
}
