// The image entry point: firmware-revision check, the library constructors
// in their fixed order, the optional unload handler, the driver's own entry
// point, and the library destructors when that fails or the image unloads.
#include "../flash/Flash.h"
#include "../platform/Library.h"
#include "../runtime/Runtime.h"
#include "Diagnostics.h"
#include "HookRegistry.h"
#include "PlatformServices.h"

// Lowest system-table revision the driver accepts; 0 turns the check off.
#ifndef SETTING_RequiredFirmwareRevision
#define SETTING_RequiredFirmwareRevision 0
#endif
constexpr UINT32 RequiredFirmwareRevision = SETTING_RequiredFirmwareRevision;

// Non-zero: the entry point installs DriverUnloadHandler as the image's
// unload function; 0: the image cannot be unloaded.
#ifndef SETTING_UnloadHandlerCount
#define SETTING_UnloadHandlerCount 0
#endif
constexpr UINT8 UnloadHandlerCount = SETTING_UnloadHandlerCount;

// Test builds only: a fault the driver makes on purpose once its library
// constructors have run, so that the simulator's fault report can be checked.
// 1 reads the byte just past a 16-byte pool block; 2 writes 4 bytes at the
// address 0x10, which nothing backs; 0 (every real build) makes none.
#ifndef SETTING_FaultProbe
#define SETTING_FaultProbe 0
#endif
constexpr UINT8 FaultProbe = SETTING_FaultProbe;

// Only the entry point (and, in the host build, the hardware-access setter)
// leave the image.
#if defined(__ELF__)
#define IMAGE_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define IMAGE_EXPORT extern "C"
#endif

namespace {

// Volatile, so that the compiler keeps the access the probe is for.
VOID RunFaultProbe(VOID) {
  if constexpr (FaultProbe == 1) {
    auto* Block = static_cast<volatile UINT8*>(AllocatePool(16));
    if (Block != nullptr) (void)Block[16];
  } else if constexpr (FaultProbe == 2) {
    *reinterpret_cast<volatile UINT32*>(static_cast<UINTN>(0x10)) = 0;
  }
}

typedef EFI_STATUS(EFIAPI* LIBRARY_ENTRY_WITH_TABLES)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
typedef EFI_STATUS(EFIAPI* LIBRARY_ENTRY_WITHOUT_ARGUMENTS)(VOID);

// One constructor or destructor: it takes either the image handle and the
// system table, or nothing.
struct LIBRARY_ENTRY {
  LIBRARY_ENTRY_WITH_TABLES WithTables;
  LIBRARY_ENTRY_WITHOUT_ARGUMENTS WithoutArguments;
};

constexpr LIBRARY_ENTRY Tables(LIBRARY_ENTRY_WITH_TABLES Entry) { return {Entry, nullptr}; }
constexpr LIBRARY_ENTRY NoArguments(LIBRARY_ENTRY_WITHOUT_ARGUMENTS Entry) { return {nullptr, Entry}; }

// Library constructors, in call order.
constexpr LIBRARY_ENTRY mLibraryConstructors[] = {
    Tables(RuntimeServicesTableLibConstructor),  //  1 runtime services table
    Tables(BootServicesTableLibConstructor),     //  2 image handle, system table, boot services
    Tables(TscFrequencyInit),                    //  3 time-stamp-counter frequency
    Tables(HookRegistryInit),                    //  4 hook registry
    Tables(HiiServicesLibConstructor),           //  5 HII protocol pointers
    Tables(HobLibConstructor),                   //  6 HOB list
    NoArguments(SmbusBaseInit),                  //  7 SMBus I/O base
    Tables(RuntimePointerSupportInit),           //  8 runtime pointer registration
    Tables(BootServicesFlagInit),                //  9 exit-boot-services flag
    Tables(DxeServicesTableLibConstructor),      // 10 DXE services table
    Tables(S3BootScriptLibInitialize),           // 11 S3 boot-script library
    Tables(VariableReaderInit),                  // 12 variable reading helper
    NoArguments(RegisterCurrentFlashDevice),     // 13 flash-part access pointer
    NoArguments(SpiFlashSupportInit),            // 14 SPI controller and flash regions
    Tables(RuntimeLibInit),                      // 15 runtime library events
    NoArguments(IdentifyFlashPart),              // 16 flash part identification
};
static_assert(sizeof(mLibraryConstructors) / sizeof(mLibraryConstructors[0]) == 16);

// Library destructors, in call order (the reverse of their constructors).
constexpr LIBRARY_ENTRY mLibraryDestructors[] = {
    NoArguments(RuntimeLibTeardown),              // undoes 15
    NoArguments(SpiFlashSupportTeardown),         // undoes 14
    NoArguments(UnregisterCurrentFlashDevice),    // undoes 13
    Tables(VariableReaderTeardown),               // undoes 12
    Tables(S3BootScriptLibDeinitialize),          // undoes 11
    Tables(BootServicesFlagTeardown),             // undoes 9
    Tables(RuntimePointerSupportTeardown),        // undoes 8
};
static_assert(sizeof(mLibraryDestructors) / sizeof(mLibraryDestructors[0]) == 7);

// The flash start-up: constructors 13, 14 and 16 (positions in the list
// above), and the destructors that undo 14 and 13, in their order.
constexpr UINTN mFlashStartupConstructors[] = {12, 13, 15};
constexpr UINTN mFlashTeardownDestructors[] = {1, 2};
static_assert(mLibraryConstructors[12].WithoutArguments == RegisterCurrentFlashDevice);
static_assert(mLibraryConstructors[13].WithoutArguments == SpiFlashSupportInit);
static_assert(mLibraryConstructors[15].WithoutArguments == IdentifyFlashPart);
static_assert(mLibraryDestructors[1].WithoutArguments == SpiFlashSupportTeardown);
static_assert(mLibraryDestructors[2].WithoutArguments == UnregisterCurrentFlashDevice);

// Runs every entry in order; no status stops the list or is reported.
template <UINTN Count>
VOID RunLibraryList(const LIBRARY_ENTRY (&List)[Count], EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  for (const LIBRARY_ENTRY& Entry : List) {
    if (Entry.WithTables != nullptr) {
      NoteLibraryEntryRun(reinterpret_cast<UINTN>(Entry.WithTables));
      Entry.WithTables(ImageHandle, SystemTable);
    } else if (Entry.WithoutArguments != nullptr) {
      NoteLibraryEntryRun(reinterpret_cast<UINTN>(Entry.WithoutArguments));
      Entry.WithoutArguments();
    }
  }
}

}  // namespace

// The flash entries take no arguments, so they are called without a note.
VOID RunFlashStartupEntries(VOID) {
  for (UINTN Index : mFlashStartupConstructors) mLibraryConstructors[Index].WithoutArguments();
}

VOID RunFlashTeardownEntries(VOID) {
  for (UINTN Index : mFlashTeardownDestructors) mLibraryDestructors[Index].WithoutArguments();
}

// The image's unload function. The driver has no unload step of its own, so
// that step always succeeds and the library destructors run.
EFI_STATUS EFIAPI DriverUnloadHandler(EFI_HANDLE ImageHandle) {
  const EFI_STATUS Status = EFI_SUCCESS;
  if (!EFI_ERROR(Status)) RunLibraryList(mLibraryDestructors, ImageHandle, gST);
  return Status;
}

IMAGE_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (SystemTable == nullptr) return EFI_INVALID_PARAMETER;
  if constexpr (RequiredFirmwareRevision != 0) {
    if (SystemTable->Hdr.Revision < RequiredFirmwareRevision) return EFI_INCOMPATIBLE_VERSION;
  }

  RunLibraryList(mLibraryConstructors, ImageHandle, SystemTable);
  if constexpr (FaultProbe != 0) RunFaultProbe();

  if constexpr (UnloadHandlerCount != 0) {
    // Without the image's own loaded-image record the image simply stays
    // non-unloadable.
    VOID* Interface = nullptr;
    if (gBS != nullptr && !EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface)) &&
        Interface != nullptr) {
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->Unload = DriverUnloadHandler;
    }
  }

  const EFI_STATUS Status = PlatformServicesEntryPoint(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunLibraryList(mLibraryDestructors, ImageHandle, SystemTable);
    return Status;
  }
  // Diagnostics images only; its status does not change the driver's.
  InstallPlatformDiagnostics();
  return Status;
}
