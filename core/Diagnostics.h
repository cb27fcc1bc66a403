// PLATFORM_DIAGNOSTICS_PROTOCOL: a window onto the driver's internal services
// (flash-map lookups, the hook registry, POST codes, runtime pointer
// registration) and its runtime state, for tests and the board simulator.
// Installed on a new handle, after the services protocol, only in images
// built with DiagnosticsProtocol non-zero; production images never carry it.
// The members take no interface pointer: each calls straight into the
// internal function of the same name.
#pragma once

#include "../flash/FlashRecords.h"
#include "../platform/GraphicsOutput.h"
#include "../platform/HookRegistry.h"
#include "../platform/Logo.h"
#include "../platform/Pi.h"

DEFINE_GUID_CONST(gPlatformDiagnosticsProtocolGuid, 0x26CB2CAF, 0xC169, 0x4614, 0x91, 0x26, 0x6E, 0xD5, 0x8B, 0x56, 0x80, 0xEA);

constexpr UINT32 PlatformDiagnosticsRevision = 1;

// Slots of PLATFORM_RUNTIME_STATE::RegisteredVariables: the variables the
// driver hands to RegisterRuntimePointer, in the order it registers them.
// A slot is NULL while the variable does not exist in the image.
enum RUNTIME_REGISTERED_VARIABLE : UINT32 {
  RegisteredRuntimePointerRegistry = 0,
  RegisteredVarRuntimeServices = 1,
  RegisteredVarAreaAddress = 2,
  RegisteredVarStoreDataAddress = 3,
  RegisteredCurrentFlashDevice = 4,
  RegisteredSpiFlashBase = 5,
  RegisteredSpiBar = 6,
  RegisteredSpiAccess = 7,
  RegisteredVariableCount = 8
};

// A copy of the runtime support's module state at the moment of the call.
struct PLATFORM_RUNTIME_STATE {
  VOID* RuntimePointerRegistry;       // registry interface, NULL until found
  VOID* RtServicesCopy;               // the runtime library's copy of gRT
  LIST_ENTRY* HookRegistry;           // the hook registry's list head, NULL when none
  VOID** RtServicesCopyVariable;      // where the runtime library keeps RtServicesCopy
  VOID* RegisteredVariables[RegisteredVariableCount];  // addresses, by RUNTIME_REGISTERED_VARIABLE
  BOOLEAN IsRuntimeImage;
  BOOLEAN RuntimePointerRegistryEventOpen;  // still waiting for the registry to appear
  BOOLEAN BootServicesEnded;
  BOOLEAN GoneVirtual;
  BOOLEAN AtRuntime;
  BOOLEAN BootServicesEndedEventOpen;  // the exit-boot-services flag's event is armed
  UINT8 Reserved[2];
};
static_assert(offsetof(PLATFORM_RUNTIME_STATE, RuntimePointerRegistry) == 0);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, RtServicesCopy) == 8);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, HookRegistry) == 16);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, RtServicesCopyVariable) == 24);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, RegisteredVariables) == 32);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, IsRuntimeImage) == 96);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, RuntimePointerRegistryEventOpen) == 97);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, BootServicesEnded) == 98);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, GoneVirtual) == 99);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, AtRuntime) == 100);
static_assert(offsetof(PLATFORM_RUNTIME_STATE, BootServicesEndedEventOpen) == 101);
static_assert(sizeof(PLATFORM_RUNTIME_STATE) == 104);

typedef UINT64(EFIAPI* DIAG_FLASH_MAP_GET_BASE)(VOID);
typedef EFI_STATUS(EFIAPI* DIAG_FLASH_MAP_COUNT_VISIBLE_ENTRIES)(UINT8* Count);
typedef EFI_STATUS(EFIAPI* DIAG_FLASH_MAP_COUNT_ENTRIES_OF_TYPE)(const EFI_GUID* AreaType, UINT8* Count);
typedef EFI_STATUS(EFIAPI* DIAG_FLASH_MAP_GET_ENTRY)(const EFI_GUID* AreaType, UINT8 Instance, UINT8* AreaId,
                                                     UINT64* Offset, UINT64* Size, UINT32* Attributes);
typedef EFI_STATUS(EFIAPI* DIAG_FLASH_MAP_GET_AREA)(const EFI_GUID* AreaType, UINT8 Instance, UINT64* Address,
                                                    UINT64* Size);
typedef UINT64(EFIAPI* DIAG_FLASH_MAP_GET_AREA_ADDRESS)(const EFI_GUID* AreaType, UINT8 Instance);
typedef EFI_STATUS(EFIAPI* DIAG_FLASH_MAP_FIND_AREA_BY_ID)(const EFI_GUID* AreaType, const UINT8* AreaId,
                                                           UINT8 Instance, UINT64* Address, UINT64* Size);
typedef UINT64(EFIAPI* DIAG_FLASH_MAP_GET_AREA_VALUE_BY_ID)(const EFI_GUID* AreaType, const UINT8* AreaId,
                                                            UINT8 Instance);
typedef HOOK_POINT*(EFIAPI* DIAG_FIND_HOOK_POINT)(const EFI_GUID* HookPointGuid);
typedef EFI_STATUS(EFIAPI* DIAG_SIGNAL_HOOK_POINT)(const EFI_GUID* HookPointGuid, HOOK_RECORD* Record);
typedef UINT32(EFIAPI* DIAG_POST_CODE)(UINT32 Value);
typedef BOOLEAN(EFIAPI* DIAG_POST_CODE_ENABLED)(VOID);
typedef EFI_STATUS(EFIAPI* DIAG_RUNTIME_POINTER)(VOID* Address);
typedef EFI_STATUS(EFIAPI* DIAG_GET_RUNTIME_STATE)(PLATFORM_RUNTIME_STATE* State);
// one catalogue entry (logo/LogoComposition.h)
struct LOGO_ENTRY;

struct PLATFORM_DIAGNOSTICS_PROTOCOL {
  UINT32 Revision;  // PlatformDiagnosticsRevision
  UINT32 Reserved;
  DIAG_FLASH_MAP_GET_BASE FlashMapGetBase;                          //  8
  DIAG_FLASH_MAP_COUNT_VISIBLE_ENTRIES FlashMapCountVisibleEntries;  // 16
  DIAG_FLASH_MAP_COUNT_ENTRIES_OF_TYPE FlashMapCountEntriesOfType;   // 24
  DIAG_FLASH_MAP_GET_ENTRY FlashMapGetEntry;                        // 32
  DIAG_FLASH_MAP_GET_AREA FlashMapGetArea;                          // 40
  DIAG_FLASH_MAP_GET_AREA_ADDRESS FlashMapGetAreaAddress;           // 48
  DIAG_FLASH_MAP_FIND_AREA_BY_ID FlashMapFindAreaById;              // 56
  DIAG_FLASH_MAP_GET_AREA_VALUE_BY_ID FlashMapGetAreaAddressById;   // 64
  DIAG_FLASH_MAP_GET_AREA_VALUE_BY_ID FlashMapGetAreaSizeById;      // 72
  DIAG_FIND_HOOK_POINT FindHookPoint;                               // 80
  DIAG_SIGNAL_HOOK_POINT SignalHookPoint;                           // 88
  DIAG_POST_CODE PostCode;                                          // 96
  DIAG_POST_CODE_ENABLED PostCodeEnabled;                           // 104
  DIAG_RUNTIME_POINTER RegisterRuntimePointer;                      // 112
  DIAG_RUNTIME_POINTER UnregisterRuntimePointer;                    // 120
  DIAG_GET_RUNTIME_STATE GetRuntimeState;                           // 128

  // the console's graphics output and graphics-mode queries
  EFI_STATUS(EFIAPI* GetConsoleGraphicsOutput)(EFI_GRAPHICS_OUTPUT_PROTOCOL** GraphicsOutput);  // 136
  EFI_STATUS(EFIAPI* FindExactGraphicsMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width,
                                            UINT32 Height, UINT32* ModeNumber);  // 144
  EFI_STATUS(EFIAPI* FindBestGraphicsMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width,
                                           UINT32 Height, UINT32* ModeNumber, UINT32* ModeWidth,
                                           UINT32* ModeHeight);  // 152
  EFI_STATUS(EFIAPI* SelectGraphicsMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput, UINT32 Width, UINT32 Height,
                                         UINT32* ModeWidth, UINT32* ModeHeight, UINT32* ModeNumber);  // 160
  EFI_STATUS(EFIAPI* GetEdidPreferredResolution)(const EFI_EDID_DISCOVERED_PROTOCOL* EdidDiscovered, UINT32* Width,
                                                 UINT32* Height);  // 168
  BOOLEAN(EFIAPI* IsGraphicsOutputReady)(VOID);                     // 176
  BOOLEAN(EFIAPI* AllGraphicsOutputsAgree)(VOID);                   // 184
  // copies of the SPI flash support's and the flash-part
  // search's module state, the time-stamp frequency and the SMBus I/O base
  EFI_STATUS(EFIAPI* GetSpiFlashState)(SPI_FLASH_STATE* State);    // 192
  EFI_STATUS(EFIAPI* GetFlashPartState)(FLASH_PART_STATE* State);  // 200
  UINT64(EFIAPI* GetTscFrequency)(VOID);                           // 208
  UINT16(EFIAPI* GetSmbusIoBase)(VOID);                            // 216
  // the decoding dispatch, the default-certificate
  // check and its parts, the variable reading helper
  EFI_STATUS(EFIAPI* DecodeLogoImage)(const VOID* Image, UINTN ImageSize, UINT32 Format,
                                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, UINTN* Width, UINTN* Height);  // 224
  BOOLEAN(EFIAPI* HasDefaultCertificate)(VOID);                                                      // 232
  BOOLEAN(EFIAPI* EsrtHasAlternateLogoClass)(VOID);                                                  // 240
  BOOLEAN(EFIAPI* IsDefaultCertificatePresent)(VOID);                                                // 248
  BOOLEAN(EFIAPI* DbDefaultHasCertificate)(VOID);                                                    // 256
  EFI_STATUS(EFIAPI* ComputeSha256)(const VOID* Data, UINTN Length, UINT8* Digest);                  // 264
  EFI_STATUS(EFIAPI* AllocateAndReadVariable)(const CHAR16* Name, const EFI_GUID* VendorGuid, UINTN* Size,
                                              VOID** Data);                                          // 272
  VOID*(EFIAPI* ReadVariableData)(const CHAR16* Name, const EFI_GUID* VendorGuid);                   // 280
  VOID*(EFIAPI* AllocateVariableBuffer)(UINTN Size);                                                 // 288
  VOID(EFIAPI* FreeVariableBuffer)(VOID* Buffer);                                                    // 296
  EFI_STATUS(EFIAPI* GetVariableHelperState)(struct PLATFORM_VARIABLE_HELPER_STATE* State);          // 304
  // the console-output device walk and the platform library's PrintXY
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* GetConsoleOutDevicePaths)(VOID);  // 312
  BOOLEAN(EFIAPI* HasTextOnlyConsole)(VOID);                          // 320
  VOID(EFIAPI* CopyStringToTextConsoles)(const CHAR16* String);       // 328
  UINTN(EFIAPI* PrintXY)(UINTN PointX, UINTN PointY, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Foreground,
                         const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Background, const CHAR16* Format, ...);  // 336
  // the flash-map catalogue, its
  // composite, the provider's, the supplied and the reported pictures
  EFI_STATUS(EFIAPI* BuildLogoCatalogue)(LOGO_ENTRY** List, UINTN* Count);  // 344
  EFI_STATUS(EFIAPI* AddLogoToCatalogue)(const VOID* Image, UINTN ImageSize, INT16 OffsetX, INT16 OffsetY,
                                         UINT8 HorizontalAlign, UINT8 VerticalAlign, UINT8 FormatSelector,
                                         INT8 Priority, LOGO_ENTRY** List, UINTN* Count);  // 352
  EFI_STATUS(EFIAPI* ComputeLogoPosition)(UINTN Width, UINTN Height, INT16 OffsetX, INT16 OffsetY,
                                          UINT8 HorizontalAlign, UINT8 VerticalAlign, INTN* PositionX,
                                          INTN* PositionY);  // 360
  EFI_STATUS(EFIAPI* ComposeLogoCatalogue)(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY,
                                           UINTN* Width, UINTN* Height);  // 368
  EFI_STATUS(EFIAPI* GetBootLogoImage)(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY,
                                       UINTN* Width, UINTN* Height);  // 376
  EFI_STATUS(EFIAPI* GetStandardLogoImage)(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX,
                                           INTN* PositionY, UINTN* Width, UINTN* Height);  // 384
  EFI_STATUS(EFIAPI* GetSuppliedLogoImage)(const SUPPLIED_LOGO* Supplied, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap,
                                           INTN* PositionX, INTN* PositionY, UINTN* Width, UINTN* Height);  // 392
  EFI_STATUS(EFIAPI* GetPlatformLogoImage)(VOID** Image, UINTN* ImageSize, UINT32* Format);  // 400
  EFI_STATUS(EFIAPI* CenterOnScreen)(UINTN Width, UINTN Height, INTN* PositionX, INTN* PositionY);  // 408
  VOID(EFIAPI* ComputeCenteredPosition)(UINTN ScreenWidth, UINTN ScreenHeight, UINTN Width, UINTN Height,
                                        INTN* PositionX, INTN* PositionY);  // 416
  // the drawing of the strings, the
  // automatic placement's state, and the logo-reporting path
  EFI_STATUS(EFIAPI* DrawScreenString)(UINTN X, UINTN Y, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Foreground,
                                       const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Background, const CHAR16* String);  // 424
  EFI_STATUS(EFIAPI* UpdateStringBaseRow)(VOID);                                                            // 432
  EFI_STATUS(EFIAPI* ShowBadgingStrings)(PLATFORM_LOGO_PROTOCOL* Logo, UINT8 Selector, UINT8 Option);       // 440
  EFI_STATUS(EFIAPI* PublishBadgingRecord)(PLATFORM_LOGO_PROTOCOL* Logo, UINT8 Selector, UINT8 Option);     // 448
  // BaseRow and AutoStringCount may be NULL.
  VOID(EFIAPI* GetBadgingPlacement)(UINTN* BaseRow, UINTN* AutoStringCount);                                // 456
  VOID(EFIAPI* SetStringBaseRow)(UINTN Row);                                                                // 464
  EFI_STATUS(EFIAPI* ShowReportedBootLogo)(EFI_BOOT_LOGO_PROTOCOL* BootLogo);                               // 472
  // the policy's state, the
  // preferred-resolution query and the policy's parts
  EFI_STATUS(EFIAPI* GetNativeResolutionState)(struct PLATFORM_NATIVE_RESOLUTION_STATE* State);      // 480
  EFI_STATUS(EFIAPI* GetPreferredResolutions)(EFI_HANDLE Handle, UINT32* ConsoleWidth, UINT32* ConsoleHeight,
                                              UINT32* ModeNumber, UINT32* GraphicsWidth,
                                              UINT32* GraphicsHeight);                               // 488
  VOID(EFIAPI* ApplyNativeResolutionPolicy)(struct PLATFORM_PREFERRED_RESOLUTIONS* Record);          // 496
  EFI_STATUS(EFIAPI* ComputeNativeResolution)(UINT32* Width, UINT32* Height);                        // 504
  // the library constructors and destructors the entry point and the unload
  // handler have run, in order, by address; and the section reader
  EFI_STATUS(EFIAPI* GetLibraryEntriesRun)(const UINTN** Entries, UINTN* Count);                     // 512
  EFI_STATUS(EFIAPI* GetSectionFromAnyFv)(const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType,
                                          UINTN SectionInstance, VOID** Buffer, UINTN* Size);        // 520
  // the flash start-up the entry point runs (its constructors 13, 14 and 16,
  // in that order) and its undoing (the destructors of 14, then 13): the
  // same functions, run again on the loaded image, for a harness that gives
  // them one machine after another without a new boot. Neither is noted in
  // the library entries run.
  VOID(EFIAPI* RunFlashStartup)(VOID);   // 528
  VOID(EFIAPI* RunFlashTeardown)(VOID);  // 536
};
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FlashMapGetBase) == 8);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FlashMapCountVisibleEntries) == 16);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FlashMapCountEntriesOfType) == 24);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FlashMapGetEntry) == 32);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FlashMapGetArea) == 40);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FlashMapGetAreaAddress) == 48);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FlashMapFindAreaById) == 56);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FlashMapGetAreaAddressById) == 64);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FlashMapGetAreaSizeById) == 72);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FindHookPoint) == 80);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, SignalHookPoint) == 88);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, PostCode) == 96);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, PostCodeEnabled) == 104);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, RegisterRuntimePointer) == 112);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, UnregisterRuntimePointer) == 120);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetRuntimeState) == 128);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetConsoleGraphicsOutput) == 136);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FindExactGraphicsMode) == 144);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FindBestGraphicsMode) == 152);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, SelectGraphicsMode) == 160);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetEdidPreferredResolution) == 168);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, IsGraphicsOutputReady) == 176);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, AllGraphicsOutputsAgree) == 184);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetSpiFlashState) == 192);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetFlashPartState) == 200);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetTscFrequency) == 208);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetSmbusIoBase) == 216);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, DecodeLogoImage) == 224);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, HasDefaultCertificate) == 232);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, EsrtHasAlternateLogoClass) == 240);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, IsDefaultCertificatePresent) == 248);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, DbDefaultHasCertificate) == 256);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, ComputeSha256) == 264);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, AllocateAndReadVariable) == 272);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, ReadVariableData) == 280);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, AllocateVariableBuffer) == 288);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, FreeVariableBuffer) == 296);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetVariableHelperState) == 304);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetConsoleOutDevicePaths) == 312);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, HasTextOnlyConsole) == 320);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, CopyStringToTextConsoles) == 328);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, PrintXY) == 336);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, BuildLogoCatalogue) == 344);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, AddLogoToCatalogue) == 352);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, ComputeLogoPosition) == 360);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, ComposeLogoCatalogue) == 368);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetBootLogoImage) == 376);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetStandardLogoImage) == 384);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetSuppliedLogoImage) == 392);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetPlatformLogoImage) == 400);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, CenterOnScreen) == 408);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, ComputeCenteredPosition) == 416);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, DrawScreenString) == 424);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, UpdateStringBaseRow) == 432);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, ShowBadgingStrings) == 440);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, PublishBadgingRecord) == 448);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetBadgingPlacement) == 456);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, SetStringBaseRow) == 464);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, ShowReportedBootLogo) == 472);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetNativeResolutionState) == 480);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetPreferredResolutions) == 488);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, ApplyNativeResolutionPolicy) == 496);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, ComputeNativeResolution) == 504);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetLibraryEntriesRun) == 512);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, GetSectionFromAnyFv) == 520);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, RunFlashStartup) == 528);
static_assert(offsetof(PLATFORM_DIAGNOSTICS_PROTOCOL, RunFlashTeardown) == 536);
static_assert(sizeof(PLATFORM_DIAGNOSTICS_PROTOCOL) == 544);

// a copy of the variable reading helper's state
struct PLATFORM_VARIABLE_HELPER_STATE {
  VOID* Smst;             // the SMM system table; NULL outside SMM
  VOID* SmmVariable;      // EFI_SMM_VARIABLE_PROTOCOL, once obtained
  VOID* RuntimeServices;  // outside SMM: the copy of gRT used for GetVariable
  UINT64 AreaAddress;     // the variable area with an all-zero identifier
  UINT64 AreaSize;
  UINT64 StoreDataAddress;  // the variable store's data past its volume header
  BOOLEAN BootServicesEnded;
  BOOLEAN ExitBootServicesEventOpen;
  BOOLEAN SmmNotificationRegistered;
  UINT8 Reserved[5];
};
static_assert(offsetof(PLATFORM_VARIABLE_HELPER_STATE, SmmVariable) == 8);
static_assert(offsetof(PLATFORM_VARIABLE_HELPER_STATE, RuntimeServices) == 16);
static_assert(offsetof(PLATFORM_VARIABLE_HELPER_STATE, AreaAddress) == 24);
static_assert(offsetof(PLATFORM_VARIABLE_HELPER_STATE, AreaSize) == 32);
static_assert(offsetof(PLATFORM_VARIABLE_HELPER_STATE, StoreDataAddress) == 40);
static_assert(offsetof(PLATFORM_VARIABLE_HELPER_STATE, BootServicesEnded) == 48);
static_assert(offsetof(PLATFORM_VARIABLE_HELPER_STATE, ExitBootServicesEventOpen) == 49);
static_assert(offsetof(PLATFORM_VARIABLE_HELPER_STATE, SmmNotificationRegistered) == 50);
static_assert(sizeof(PLATFORM_VARIABLE_HELPER_STATE) == 56);

// a copy of the native-resolution
// policy's state, and the record of preferred resolutions it adjusts
struct PLATFORM_NATIVE_RESOLUTION_STATE {
  UINT32 NativeWidth;  // 0 while not settled
  UINT32 NativeHeight;
  UINT32 DefaultConsoleWidth;
  UINT32 DefaultConsoleHeight;
  BOOLEAN PolicyDone;            // the Setup-dependent steps have run to their end
  BOOLEAN PanelRotationSupport;  // the build consults the panel-rotation setting
  UINT8 Reserved[6];
};
static_assert(offsetof(PLATFORM_NATIVE_RESOLUTION_STATE, NativeHeight) == 4);
static_assert(offsetof(PLATFORM_NATIVE_RESOLUTION_STATE, DefaultConsoleWidth) == 8);
static_assert(offsetof(PLATFORM_NATIVE_RESOLUTION_STATE, DefaultConsoleHeight) == 12);
static_assert(offsetof(PLATFORM_NATIVE_RESOLUTION_STATE, PolicyDone) == 16);
static_assert(offsetof(PLATFORM_NATIVE_RESOLUTION_STATE, PanelRotationSupport) == 17);
static_assert(sizeof(PLATFORM_NATIVE_RESOLUTION_STATE) == 24);

struct PLATFORM_PREFERRED_RESOLUTIONS {
  UINT32 GraphicsWidth;
  UINT32 GraphicsHeight;
  UINT32 ConsoleWidth;
  UINT32 ConsoleHeight;
};
static_assert(offsetof(PLATFORM_PREFERRED_RESOLUTIONS, GraphicsHeight) == 4);
static_assert(offsetof(PLATFORM_PREFERRED_RESOLUTIONS, ConsoleWidth) == 8);
static_assert(offsetof(PLATFORM_PREFERRED_RESOLUTIONS, ConsoleHeight) == 12);
static_assert(sizeof(PLATFORM_PREFERRED_RESOLUTIONS) == 16);

// Notes that the entry point or the unload handler runs the library
// constructor or destructor at Function. Only diagnostics images keep the
// notes (the first 32); others drop them.
VOID NoteLibraryEntryRun(UINTN Function);

// The entry point's flash start-up constructors, and their destructors, run
// from its own lists (core/Entry.cpp) without a note.
VOID RunFlashStartupEntries(VOID);
VOID RunFlashTeardownEntries(VOID);

// Installs the protocol on a new handle when the image is built with
// DiagnosticsProtocol non-zero; otherwise does nothing and answers
// EFI_UNSUPPORTED. Called once, after the services protocol is installed.
EFI_STATUS InstallPlatformDiagnostics(VOID);
