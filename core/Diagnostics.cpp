// The diagnostics protocol: thin EFIAPI entries over internal functions, and
// a copy of the runtime state. Only images built with DiagnosticsProtocol
// non-zero install it.
#include "Diagnostics.h"

#include "../display/Display.h"
#include "../flash/Flash.h"
#include "../logo/BootLogo.h"
#include "../logo/DefaultCertificate.h"
#include "../logo/ImageDecode.h"
#include "../logo/LogoComposition.h"
#include "../runtime/Runtime.h"
#include "FlashMap.h"
#include "HookRegistry.h"

#ifndef SETTING_DiagnosticsProtocol
// A build that sets nothing gets 0: InstallPlatformDiagnostics then refuses and
// NoteLibraryEntryRun records nothing.
#define SETTING_DiagnosticsProtocol 0
#endif
// A typed constant in place of the bare macro, so that if constexpr can test it.
constexpr UINT8 DiagnosticsProtocol = SETTING_DiagnosticsProtocol;

namespace {

// Notes past this number are dropped, so a full list may be incomplete.
constexpr UINTN LibraryEntryNoteCount = 32;
// Function addresses in the order in which they were noted. A function noted twice takes two
// places.
UINTN mLibraryEntriesRun[LibraryEntryNoteCount];
UINTN mLibraryEntriesRunCount = 0;

// Hands out the array itself, not a copy: the caller must not free it. The count is the one at the
// time of the call, so after further notes a caller has to ask again to learn how many entries are
// valid.
EFI_STATUS EFIAPI DiagGetLibraryEntriesRun(const UINTN** Entries, UINTN* Count) {
  // Both pointers are checked before either is written, so a refused call leaves the caller's
  // variables alone.
  if (Entries == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  *Entries = mLibraryEntriesRun;
  *Count = mLibraryEntriesRunCount;
  return EFI_SUCCESS;
}

// This and the other plain forwarders exist for the calling convention: callers in other images
// reach them through the protocol's function pointers, which need EFIAPI. They add no checks, so
// null and range handling is whatever the internal function does.
EFI_STATUS EFIAPI DiagGetSectionFromAnyFv(const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType,
                                          UINTN SectionInstance, VOID** Buffer, UINTN* Size) {
  return GetSectionFromAnyFv(NameGuid, SectionType, SectionInstance, Buffer, Size);
}

UINT64 EFIAPI DiagFlashMapGetBase(VOID) { return FlashMapGetBase(); }

EFI_STATUS EFIAPI DiagFlashMapCountVisibleEntries(UINT8* Count) { return FlashMapCountVisibleEntries(Count); }

EFI_STATUS EFIAPI DiagFlashMapCountEntriesOfType(const EFI_GUID* AreaType, UINT8* Count) {
  return FlashMapCountEntriesOfType(AreaType, Count);
}

// AreaId is not const here, unlike in the lookups by id further down, which take it as their
// search key.
EFI_STATUS EFIAPI DiagFlashMapGetEntry(const EFI_GUID* AreaType, UINT8 Instance, UINT8* AreaId, UINT64* Offset,
                                       UINT64* Size, UINT32* Attributes) {
  return FlashMapGetEntry(AreaType, Instance, AreaId, Offset, Size, Attributes);
}

EFI_STATUS EFIAPI DiagFlashMapGetArea(const EFI_GUID* AreaType, UINT8 Instance, UINT64* Address, UINT64* Size) {
  return FlashMapGetArea(AreaType, Instance, Address, Size);
}

// The address is the return value, so no status comes back. DiagFlashMapGetArea takes the same
// type and instance and does report one.
UINT64 EFIAPI DiagFlashMapGetAreaAddress(const EFI_GUID* AreaType, UINT8 Instance) {
  return FlashMapGetAreaAddress(AreaType, Instance);
}

// The status-returning form of the lookup by id, giving address and size together. The two entries
// after it return one of these values each, without a status.
EFI_STATUS EFIAPI DiagFlashMapFindAreaById(const EFI_GUID* AreaType, const UINT8* AreaId, UINT8 Instance,
                                           UINT64* Address, UINT64* Size) {
  return FlashMapFindAreaById(AreaType, AreaId, Instance, Address, Size);
}

UINT64 EFIAPI DiagFlashMapGetAreaAddressById(const EFI_GUID* AreaType, const UINT8* AreaId, UINT8 Instance) {
  return FlashMapGetAreaAddressById(AreaType, AreaId, Instance);
}

UINT64 EFIAPI DiagFlashMapGetAreaSizeById(const EFI_GUID* AreaType, const UINT8* AreaId, UINT8 Instance) {
  return FlashMapGetAreaSizeById(AreaType, AreaId, Instance);
}

// The caller gets the pointer that FindHookPoint returned, not a copy of the hook point, so a
// write through it reaches the original.
HOOK_POINT* EFIAPI DiagFindHookPoint(const EFI_GUID* HookPointGuid) { return FindHookPoint(HookPointGuid); }

// Record is passed on as the caller's own pointer, so whatever is written to it during the signal
// is visible to the caller afterwards.
EFI_STATUS EFIAPI DiagSignalHookPoint(const EFI_GUID* HookPointGuid, HOOK_RECORD* Record) {
  return SignalHookPoint(HookPointGuid, Record);
}

UINT32 EFIAPI DiagPostCode(UINT32 Value) { return PostCode(Value); }

BOOLEAN EFIAPI DiagPostCodeEnabled(VOID) { return PostCodeEnabled(); }

EFI_STATUS EFIAPI DiagRegisterRuntimePointer(VOID* Address) { return RegisterRuntimePointer(Address); }

EFI_STATUS EFIAPI DiagUnregisterRuntimePointer(VOID* Address) { return UnregisterRuntimePointer(Address); }

// Collects one snapshot from several modules, each asked through its own getter. The values are
// read one after another, and later changes in the modules don't reach State.
EFI_STATUS EFIAPI DiagGetRuntimeState(PLATFORM_RUNTIME_STATE* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  // Slots that are not filled below then read as null instead of holding the caller's old bytes.
  ZeroMem(State, sizeof(*State));

  // Pointers and Lib are not cleared first, so their getters have to set every field that is read
  // below.
  RUNTIME_POINTER_SUPPORT_STATE Pointers;
  GetRuntimePointerSupportState(&Pointers);
  RUNTIME_LIB_STATE Lib;
  GetRuntimeLibState(&Lib);

  State->RuntimePointerRegistry = Pointers.Registry;
  State->RtServicesCopy = Lib.RtServicesCopy;
  State->HookRegistry = HookRegistryHead();
  State->RtServicesCopyVariable = Lib.RtServicesCopyVariable;
  // RegisteredVariables is indexed by the Registered constants, so the order of these assignments
  // doesn't matter. A new registered variable needs both a constant and an assignment here.
  State->RegisteredVariables[RegisteredRuntimePointerRegistry] = Pointers.RegistryVariable;
  State->IsRuntimeImage = Pointers.IsRuntimeImage;
  State->RuntimePointerRegistryEventOpen = Pointers.RegistryEventOpen;
  // Read from a function of its own and not from Lib. The variable helper has a separate flag of
  // the same name, which DiagGetVariableHelperState reports, so the two need not be assumed equal.
  State->BootServicesEnded = BootServicesHaveEnded();
  State->GoneVirtual = Lib.GoneVirtual;
  State->AtRuntime = Lib.AtRuntime;
  State->BootServicesEndedEventOpen = BootServicesFlagEventOpen();

  SPI_FLASH_STATE Spi;
  GetSpiFlashState(&Spi);
  FLASH_PART_STATE Part;
  GetFlashPartState(&Part);
  // One slot comes from the flash part state, the next three from the SPI state.
  State->RegisteredVariables[RegisteredCurrentFlashDevice] = Part.CurrentFlashDeviceVariable;
  State->RegisteredVariables[RegisteredSpiFlashBase] = Spi.SpiFlashBaseVariable;
  State->RegisteredVariables[RegisteredSpiBar] = Spi.SpiBarVariable;
  State->RegisteredVariables[RegisteredSpiAccess] = Spi.SpiAccessVariable;

  VARIABLE_HELPER_STATE Variables;
  // Cleared because Smst decides the branch below: if the getter leaves it untouched, it must read
  // as null, which counts as outside SMM.
  ZeroMem(&Variables, sizeof(Variables));
  GetVariableHelperState(&Variables);
  // The helper registers its variables outside SMM only.
  if (Variables.Smst == nullptr) {
    // Inside SMM these three slots keep the zeros from the ZeroMem at the top, which tells the
    // caller that nothing was registered for them.
    State->RegisteredVariables[RegisteredVarRuntimeServices] = Variables.RuntimeServicesVariable;
    State->RegisteredVariables[RegisteredVarAreaAddress] = Variables.AreaAddressVariable;
    State->RegisteredVariables[RegisteredVarStoreDataAddress] = Variables.StoreDataAddressVariable;
  }
  return EFI_SUCCESS;
}

// The protocol pointer obtained here is what the mode functions below take as their first
// argument; a caller should check the status before passing it on.
EFI_STATUS EFIAPI DiagGetConsoleGraphicsOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL** GraphicsOutput) {
  return GetConsoleGraphicsOutput(GraphicsOutput);
}

EFI_STATUS EFIAPI DiagFindExactGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                                            UINT32* ModeNumber) {
  return FindExactGraphicsMode(GraphicsOutput, Width, Height, ModeNumber);
}

EFI_STATUS EFIAPI DiagFindBestGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                                           UINT32* ModeNumber, UINT32* ModeWidth, UINT32* ModeHeight) {
  return FindBestGraphicsMode(GraphicsOutput, Width, Height, ModeNumber, ModeWidth, ModeHeight);
}

// The outputs come as width, height, mode number, while DiagFindBestGraphicsMode puts the mode
// number first. All are UINT32 pointers, so the compiler won't notice a mix-up when one call is
// changed into the other.
EFI_STATUS EFIAPI DiagSelectGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                                         UINT32* ModeWidth, UINT32* ModeHeight, UINT32* ModeNumber) {
  return SelectGraphicsMode(GraphicsOutput, Width, Height, ModeWidth, ModeHeight, ModeNumber);
}

EFI_STATUS EFIAPI DiagGetEdidPreferredResolution(const EFI_EDID_DISCOVERED_PROTOCOL* EdidDiscovered, UINT32* Width,
                                                 UINT32* Height) {
  return GetEdidPreferredResolution(EdidDiscovered, Width, Height);
}

BOOLEAN EFIAPI DiagIsGraphicsOutputReady(VOID) { return IsGraphicsOutputReady(); }

BOOLEAN EFIAPI DiagAllGraphicsOutputsAgree(VOID) { return AllGraphicsOutputsAgree(); }

// Unlike DiagGetRuntimeState, this fills the module's own structure directly. The layout of
// SPI_FLASH_STATE is therefore part of the protocol, and a change to it has to reach the callers
// as well.
EFI_STATUS EFIAPI DiagGetSpiFlashState(SPI_FLASH_STATE* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  // Clearing first gives fields that the getter doesn't set a defined value of zero.
  ZeroMem(State, sizeof(*State));
  GetSpiFlashState(State);
  return EFI_SUCCESS;
}

// Works as DiagGetSpiFlashState does, and likewise makes the layout of FLASH_PART_STATE visible to
// protocol callers.
EFI_STATUS EFIAPI DiagGetFlashPartState(FLASH_PART_STATE* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(State, sizeof(*State));
  GetFlashPartState(State);
  return EFI_SUCCESS;
}

UINT64 EFIAPI DiagGetTscFrequency(VOID) { return TscFrequencyHz(); }

UINT16 EFIAPI DiagGetSmbusIoBase(VOID) { return SmbusIoBase(); }

EFI_STATUS EFIAPI DiagDecodeLogoImage(const VOID* Image, UINTN ImageSize, UINT32 Format,
                                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN* Width, UINTN* Height) {
  return DecodeLogoImage(Image, ImageSize, Format, Bitmap, Width, Height);
}

// This and the three queries after it answer with a BOOLEAN alone, so a caller can't learn from
// FALSE why the answer was no.
BOOLEAN EFIAPI DiagHasDefaultCertificate(VOID) { return HasDefaultCertificate(); }

BOOLEAN EFIAPI DiagEsrtHasAlternateLogoClass(VOID) { return EsrtHasAlternateLogoClass(); }

BOOLEAN EFIAPI DiagIsDefaultCertificatePresent(VOID) { return IsDefaultCertificatePresent(); }

BOOLEAN EFIAPI DiagDbDefaultHasCertificate(VOID) { return DbDefaultHasCertificate(); }

// No size is passed for Digest: the caller must provide room for the 32 bytes of a SHA-256 digest.
EFI_STATUS EFIAPI DiagComputeSha256(const VOID* Data, UINTN Length, UINT8* Digest) {
  return ComputeSha256(Data, Length, Digest);
}

// Size and data both come back through pointers, next to a status. DiagReadVariableData returns
// the data pointer alone, so a caller that needs the length has to use this one.
EFI_STATUS EFIAPI DiagAllocateAndReadVariable(const CHAR16* Name, const EFI_GUID* VendorGuid, UINTN* Size,
                                              VOID** Data) {
  return AllocateAndReadVariable(Name, VendorGuid, Size, Data);
}

VOID* EFIAPI DiagReadVariableData(const CHAR16* Name, const EFI_GUID* VendorGuid) {
  return ReadVariableData(Name, VendorGuid);
}

// Offered together with DiagFreeVariableBuffer, so that a caller can hand a buffer back to the
// same helper it came from.
VOID* EFIAPI DiagAllocateVariableBuffer(UINTN Size) { return AllocateVariableBuffer(Size); }

VOID EFIAPI DiagFreeVariableBuffer(VOID* Buffer) { FreeVariableBuffer(Buffer); }

// Copies field by field, because the protocol's structure is a type of its own, apart from the
// helper's VARIABLE_HELPER_STATE. A field added to the protocol's structure stays zero until it
// gets an assignment here.
EFI_STATUS EFIAPI DiagGetVariableHelperState(PLATFORM_VARIABLE_HELPER_STATE* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(State, sizeof(*State));
  VARIABLE_HELPER_STATE Variables;
  // The local copy is cleared as well, so a field that the getter leaves alone is reported as zero
  // and not as stack contents.
  ZeroMem(&Variables, sizeof(Variables));
  GetVariableHelperState(&Variables);
  State->Smst = Variables.Smst;
  State->SmmVariable = Variables.SmmVariable;
  State->RuntimeServices = Variables.RuntimeServices;
  State->AreaAddress = Variables.AreaAddress;
  State->AreaSize = Variables.AreaSize;
  State->StoreDataAddress = Variables.StoreDataAddress;
  State->BootServicesEnded = Variables.BootServicesEnded;
  State->ExitBootServicesEventOpen = Variables.ExitBootServicesEventOpen;
  State->SmmNotificationRegistered = Variables.SmmNotificationRegistered;
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DiagGetConsoleOutDevicePaths(VOID) { return GetConsoleOutDevicePaths(); }

BOOLEAN EFIAPI DiagHasTextOnlyConsole(VOID) { return HasTextOnlyConsole(); }

VOID EFIAPI DiagCopyStringToTextConsoles(const CHAR16* String) { CopyStringToTextConsoles(String); }
// List and Count have the same types here as in DiagAddLogoToCatalogue, so a caller can pass the
// same two variables to both.
EFI_STATUS EFIAPI DiagBuildLogoCatalogue(LOGO_ENTRY** List, UINTN* Count) { return BuildLogoCatalogue(List, Count); }

// The arguments go on in the same order. Several neighbours share a type (the two offsets, then
// the two alignments and the format selector), so a swapped pair would still compile.
EFI_STATUS EFIAPI DiagAddLogoToCatalogue(const VOID* Image, UINTN ImageSize, INT16 OffsetX, INT16 OffsetY,
                                         UINT8 HorizontalAlign, UINT8 VerticalAlign, UINT8 FormatSelector,
                                         INT8 Priority, LOGO_ENTRY** List, UINTN* Count) {
  return AddLogoToCatalogue(Image, ImageSize, OffsetX, OffsetY, HorizontalAlign, VerticalAlign, FormatSelector,
                            Priority, List, Count);
}

// The offsets and the resulting position are signed, while the picture's size is not; a caller
// must not store the position in an unsigned variable.
EFI_STATUS EFIAPI DiagComputeLogoPosition(UINTN Width, UINTN Height, INT16 OffsetX, INT16 OffsetY,
                                          UINT8 HorizontalAlign, UINT8 VerticalAlign, INTN* PositionX,
                                          INTN* PositionY) {
  return ComputeLogoPosition(Width, Height, OffsetX, OffsetY, HorizontalAlign, VerticalAlign, PositionX, PositionY);
}

// The boot, standard and supplied logo entries below give their result in the same five outputs,
// so a caller can compare what the different sources yield for one board.
EFI_STATUS EFIAPI DiagComposeLogoCatalogue(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY,
                                           UINTN* Width, UINTN* Height) {
  return ComposeLogoCatalogue(Bitmap, PositionX, PositionY, Width, Height);
}

EFI_STATUS EFIAPI DiagGetBootLogoImage(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY,
                                       UINTN* Width, UINTN* Height) {
  return GetBootLogoImage(Bitmap, PositionX, PositionY, Width, Height);
}

EFI_STATUS EFIAPI DiagGetStandardLogoImage(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY,
                                           UINTN* Width, UINTN* Height) {
  return GetStandardLogoImage(Bitmap, PositionX, PositionY, Width, Height);
}

EFI_STATUS EFIAPI DiagGetSuppliedLogoImage(const SUPPLIED_LOGO* Supplied, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap,
                                           INTN* PositionX, INTN* PositionY, UINTN* Width, UINTN* Height) {
  return GetSuppliedLogoImage(Supplied, Bitmap, PositionX, PositionY, Width, Height);
}

// Returns the image in its stored form with its size and format, not as a bitmap. These three
// values fit, in this order, the first three parameters of DiagDecodeLogoImage.
EFI_STATUS EFIAPI DiagGetPlatformLogoImage(VOID** Image, UINTN* ImageSize, UINT32* Format) {
  return GetPlatformLogoImage(Image, ImageSize, Format);
}

EFI_STATUS EFIAPI DiagCenterOnScreen(UINTN Width, UINTN Height, INTN* PositionX, INTN* PositionY) {
  return CenterOnScreen(Width, Height, PositionX, PositionY);
}

// The screen size is an argument here, whereas DiagCenterOnScreen takes the picture's size alone.
// This form can be called with made-up screen sizes, and it returns no status.
VOID EFIAPI DiagComputeCenteredPosition(UINTN ScreenWidth, UINTN ScreenHeight, UINTN Width, UINTN Height,
                                        INTN* PositionX, INTN* PositionY) {
  ComputeCenteredPosition(ScreenWidth, ScreenHeight, Width, Height, PositionX, PositionY);
}
EFI_STATUS EFIAPI DiagDrawScreenString(UINTN X, UINTN Y, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Foreground,
                                       const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Background, const CHAR16* String) {
  // The protocol takes the colours by pointer, and both are dereferenced on the next line, so null
  // has to be refused here. String is passed on unchecked.
  if (Foreground == nullptr || Background == nullptr) return EFI_INVALID_PARAMETER;
  return DrawScreenString(X, Y, *Foreground, *Background, String);
}

EFI_STATUS EFIAPI DiagUpdateStringBaseRow(VOID) { return UpdateStringBaseRow(); }

EFI_STATUS EFIAPI DiagShowBadgingStrings(PLATFORM_LOGO_PROTOCOL* Logo, UINT8 Selector, UINT8 Option) {
  return ShowBadgingStrings(Logo, Selector, Option);
}

EFI_STATUS EFIAPI DiagPublishBadgingRecord(PLATFORM_LOGO_PROTOCOL* Logo, UINT8 Selector, UINT8 Option) {
  return PublishBadgingRecord(Logo, Selector, Option);
}

VOID EFIAPI DiagGetBadgingPlacement(UINTN* BaseRow, UINTN* AutoStringCount) {
  GetBadgingPlacement(BaseRow, AutoStringCount);
}

// Writes the module's variable directly, with no range check, and so sets a row without going
// through UpdateStringBaseRow. The value stays until something else writes the variable.
VOID EFIAPI DiagSetStringBaseRow(UINTN Row) { mStringBaseRow = Row; }

EFI_STATUS EFIAPI DiagShowReportedBootLogo(EFI_BOOT_LOGO_PROTOCOL* BootLogo) { return ShowReportedBootLogo(BootLogo); }
// The two checks tie the protocol's record to the internal one. A field added to one of them
// changes its size, and moving the console pair changes the offset; swapping width and height
// within a pair would pass both checks.
static_assert(sizeof(PLATFORM_PREFERRED_RESOLUTIONS) == sizeof(PREFERRED_RESOLUTIONS));
static_assert(offsetof(PLATFORM_PREFERRED_RESOLUTIONS, ConsoleWidth) == offsetof(PREFERRED_RESOLUTIONS, ConsoleWidth));

EFI_STATUS EFIAPI DiagGetNativeResolutionState(PLATFORM_NATIVE_RESOLUTION_STATE* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(State, sizeof(*State));
  NATIVE_RESOLUTION Resolution;
  // The structure and PolicyDone start from zero and FALSE, so the report is defined even for what
  // the getter leaves unset.
  ZeroMem(&Resolution, sizeof(Resolution));
  BOOLEAN PolicyDone = FALSE;
  GetNativeResolutionState(&Resolution, &PolicyDone);
  State->NativeWidth = Resolution.NativeWidth;
  State->NativeHeight = Resolution.NativeHeight;
  State->DefaultConsoleWidth = Resolution.DefaultConsoleWidth;
  State->DefaultConsoleHeight = Resolution.DefaultConsoleHeight;
  State->PolicyDone = PolicyDone;
  // Comes from a separate function, since GetNativeResolutionState delivers only the resolution
  // and the policy flag.
  State->PanelRotationSupport = NativeResolutionPanelRotationSupport();
  return EFI_SUCCESS;
}

// The console size comes first here and the graphics size last, the reverse of the order in
// PREFERRED_RESOLUTIONS. All five outputs are UINT32 pointers, so a swapped pair would compile.
EFI_STATUS EFIAPI DiagGetPreferredResolutions(EFI_HANDLE Handle, UINT32* ConsoleWidth, UINT32* ConsoleHeight,
                                              UINT32* ModeNumber, UINT32* GraphicsWidth, UINT32* GraphicsHeight) {
  return GetPreferredResolutions(Handle, ConsoleWidth, ConsoleHeight, ModeNumber, GraphicsWidth, GraphicsHeight);
}

// Record is both input and output: its four sizes go into an internal structure, the policy works
// on that, and the results are written back. With no status to return, a null record is ignored
// silently.
VOID EFIAPI DiagApplyNativeResolutionPolicy(PLATFORM_PREFERRED_RESOLUTIONS* Record) {
  if (Record == nullptr) return;
  // The initializer goes by position, so it depends on the order graphics width, graphics height,
  // console width, console height. A 1920 x 1080 graphics mode with a 1024 x 768 console becomes
  // {1920, 1080, 1024, 768}.
  PREFERRED_RESOLUTIONS Copy = {Record->GraphicsWidth, Record->GraphicsHeight, Record->ConsoleWidth,
                                Record->ConsoleHeight};
  ApplyNativeResolutionPolicy(&Copy);
  // All four fields are copied back whether or not the policy changed them; an unchanged one gets
  // its old value again.
  Record->GraphicsWidth = Copy.GraphicsWidth;
  Record->GraphicsHeight = Copy.GraphicsHeight;
  Record->ConsoleWidth = Copy.ConsoleWidth;
  Record->ConsoleHeight = Copy.ConsoleHeight;
}

EFI_STATUS EFIAPI DiagComputeNativeResolution(UINT32* Width, UINT32* Height) {
  return ComputeNativeResolution(Width, Height);
}

// Runs the startup entries on demand instead of reporting on them, so each call runs them again.
// DiagRunFlashTeardown is the counterpart.
VOID EFIAPI DiagRunFlashStartup(VOID) { RunFlashStartupEntries(); }

VOID EFIAPI DiagRunFlashTeardown(VOID) { RunFlashTeardownEntries(); }

// Filled at installation; the image's own memory, so nothing is allocated.
PLATFORM_DIAGNOSTICS_PROTOCOL mDiagnostics = {};
// Receives the handle that the firmware creates for the protocol during installation.
EFI_HANDLE mDiagnosticsHandle = nullptr;

}  // namespace

// Without diagnostics the body compiles to nothing, so library entries can call this
// unconditionally.
VOID NoteLibraryEntryRun(UINTN Function) {
  if constexpr (DiagnosticsProtocol != 0) {
    // The test comes before the store, so index 31 is the last one written: the 32nd note brings
    // the count to 32, and the 33rd is dropped without a sign.
    if (mLibraryEntriesRunCount < LibraryEntryNoteCount) mLibraryEntriesRun[mLibraryEntriesRunCount++] = Function;
  }
}

EFI_STATUS InstallPlatformDiagnostics(VOID) {
  // Leaves before the table or the boot services are touched. A caller in an image without
  // diagnostics gets this status as the ordinary answer.
  if (DiagnosticsProtocol == 0) return EFI_UNSUPPORTED;
  // The table is filled completely before it is installed, because other images can locate and
  // call it from then on. A member added to the protocol needs its assignment here; without one it
  // stays null, and a call through it would jump to address zero.
  mDiagnostics.Revision = PlatformDiagnosticsRevision;
  mDiagnostics.Reserved = 0;
  mDiagnostics.FlashMapGetBase = DiagFlashMapGetBase;
  mDiagnostics.FlashMapCountVisibleEntries = DiagFlashMapCountVisibleEntries;
  mDiagnostics.FlashMapCountEntriesOfType = DiagFlashMapCountEntriesOfType;
  mDiagnostics.FlashMapGetEntry = DiagFlashMapGetEntry;
  mDiagnostics.FlashMapGetArea = DiagFlashMapGetArea;
  mDiagnostics.FlashMapGetAreaAddress = DiagFlashMapGetAreaAddress;
  mDiagnostics.FlashMapFindAreaById = DiagFlashMapFindAreaById;
  mDiagnostics.FlashMapGetAreaAddressById = DiagFlashMapGetAreaAddressById;
  mDiagnostics.FlashMapGetAreaSizeById = DiagFlashMapGetAreaSizeById;
  mDiagnostics.FindHookPoint = DiagFindHookPoint;
  mDiagnostics.SignalHookPoint = DiagSignalHookPoint;
  mDiagnostics.PostCode = DiagPostCode;
  mDiagnostics.PostCodeEnabled = DiagPostCodeEnabled;
  mDiagnostics.RegisterRuntimePointer = DiagRegisterRuntimePointer;
  mDiagnostics.UnregisterRuntimePointer = DiagUnregisterRuntimePointer;
  mDiagnostics.GetRuntimeState = DiagGetRuntimeState;
  mDiagnostics.GetConsoleGraphicsOutput = DiagGetConsoleGraphicsOutput;
  mDiagnostics.FindExactGraphicsMode = DiagFindExactGraphicsMode;
  mDiagnostics.FindBestGraphicsMode = DiagFindBestGraphicsMode;
  mDiagnostics.SelectGraphicsMode = DiagSelectGraphicsMode;
  mDiagnostics.GetEdidPreferredResolution = DiagGetEdidPreferredResolution;
  mDiagnostics.IsGraphicsOutputReady = DiagIsGraphicsOutputReady;
  mDiagnostics.AllGraphicsOutputsAgree = DiagAllGraphicsOutputsAgree;
  mDiagnostics.GetSpiFlashState = DiagGetSpiFlashState;
  mDiagnostics.GetFlashPartState = DiagGetFlashPartState;
  mDiagnostics.GetTscFrequency = DiagGetTscFrequency;
  mDiagnostics.GetSmbusIoBase = DiagGetSmbusIoBase;
  mDiagnostics.DecodeLogoImage = DiagDecodeLogoImage;
  mDiagnostics.HasDefaultCertificate = DiagHasDefaultCertificate;
  mDiagnostics.EsrtHasAlternateLogoClass = DiagEsrtHasAlternateLogoClass;
  mDiagnostics.IsDefaultCertificatePresent = DiagIsDefaultCertificatePresent;
  mDiagnostics.DbDefaultHasCertificate = DiagDbDefaultHasCertificate;
  mDiagnostics.ComputeSha256 = DiagComputeSha256;
  mDiagnostics.AllocateAndReadVariable = DiagAllocateAndReadVariable;
  mDiagnostics.ReadVariableData = DiagReadVariableData;
  mDiagnostics.AllocateVariableBuffer = DiagAllocateVariableBuffer;
  mDiagnostics.FreeVariableBuffer = DiagFreeVariableBuffer;
  mDiagnostics.GetVariableHelperState = DiagGetVariableHelperState;
  mDiagnostics.GetConsoleOutDevicePaths = DiagGetConsoleOutDevicePaths;
  mDiagnostics.HasTextOnlyConsole = DiagHasTextOnlyConsole;
  mDiagnostics.CopyStringToTextConsoles = DiagCopyStringToTextConsoles;
  // Assigned without a Diag wrapper, because a variadic function can't simply pass its unnamed
  // arguments on to another variadic function.
  mDiagnostics.PrintXY = PrintXY;  // the platform library's own variadic entry
  mDiagnostics.BuildLogoCatalogue = DiagBuildLogoCatalogue;
  mDiagnostics.AddLogoToCatalogue = DiagAddLogoToCatalogue;
  mDiagnostics.ComputeLogoPosition = DiagComputeLogoPosition;
  mDiagnostics.ComposeLogoCatalogue = DiagComposeLogoCatalogue;
  mDiagnostics.GetBootLogoImage = DiagGetBootLogoImage;
  mDiagnostics.GetStandardLogoImage = DiagGetStandardLogoImage;
  mDiagnostics.GetSuppliedLogoImage = DiagGetSuppliedLogoImage;
  mDiagnostics.GetPlatformLogoImage = DiagGetPlatformLogoImage;
  mDiagnostics.CenterOnScreen = DiagCenterOnScreen;
  mDiagnostics.ComputeCenteredPosition = DiagComputeCenteredPosition;
  mDiagnostics.DrawScreenString = DiagDrawScreenString;
  mDiagnostics.UpdateStringBaseRow = DiagUpdateStringBaseRow;
  mDiagnostics.ShowBadgingStrings = DiagShowBadgingStrings;
  mDiagnostics.PublishBadgingRecord = DiagPublishBadgingRecord;
  mDiagnostics.GetBadgingPlacement = DiagGetBadgingPlacement;
  mDiagnostics.SetStringBaseRow = DiagSetStringBaseRow;
  mDiagnostics.ShowReportedBootLogo = DiagShowReportedBootLogo;
  mDiagnostics.GetNativeResolutionState = DiagGetNativeResolutionState;
  mDiagnostics.GetPreferredResolutions = DiagGetPreferredResolutions;
  mDiagnostics.ApplyNativeResolutionPolicy = DiagApplyNativeResolutionPolicy;
  mDiagnostics.ComputeNativeResolution = DiagComputeNativeResolution;
  mDiagnostics.GetLibraryEntriesRun = DiagGetLibraryEntriesRun;
  mDiagnostics.GetSectionFromAnyFv = DiagGetSectionFromAnyFv;
  mDiagnostics.RunFlashStartup = DiagRunFlashStartup;
  mDiagnostics.RunFlashTeardown = DiagRunFlashTeardown;
  // A null handle asks InstallProtocolInterface to create a new one and store it here. Because of
  // this reset, a second call would publish the same table on a second handle, so one call per
  // image is enough.
  mDiagnosticsHandle = nullptr;
  // The firmware keeps the pointer and doesn't copy the table, which is why mDiagnostics has
  // static storage. It must stay in place for as long as the protocol is installed.
  return gBS->InstallProtocolInterface(&mDiagnosticsHandle, &gPlatformDiagnosticsProtocolGuid, EFI_NATIVE_INTERFACE,
                                       &mDiagnostics);
}
