// The platform library: global table pointers, pool and memory helpers, PCD
// access, HOB list, configuration tables, firmware-volume sections, SMM state,
// event helpers and device-path helpers. Driver code reaches the firmware
// through these and through the tables they hold.
#pragma once

#include "Pi.h"

// ---------------------------------------------------------------- global tables
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;
extern EFI_DXE_SERVICES* gDS;

// Platform library constructors (run from the entry point's list) and the
// boot-script destructor.
EFI_STATUS EFIAPI RuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI BootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI HiiServicesLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI DxeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI S3BootScriptLibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI S3BootScriptLibDeinitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// HII protocol pointers kept by HiiServicesLibConstructor (each may be NULL).
extern VOID* gHiiString;
extern VOID* gHiiDatabase;
extern VOID* gHiiConfigRouting;
extern VOID* gHiiFont;
extern VOID* gHiiImage;

// ---------------------------------------------------------------- protocols
// The first installed interface of Guid, or NULL when there is none.
template <typename T>
inline T* LocateProtocolOrNull(const EFI_GUID* Guid) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(Guid, nullptr, &Interface))) return nullptr;
  return static_cast<T*>(Interface);
}

// ---------------------------------------------------------------- pool
// Boot-services data pool; NULL on failure.
VOID* AllocatePool(UINTN AllocationSize);
VOID* AllocateZeroPool(UINTN AllocationSize);
VOID* AllocateCopyPool(UINTN AllocationSize, const VOID* Buffer);
// Copies min(OldSize, NewSize) bytes into a new buffer and frees the old one
// (the old buffer stays untouched when the new allocation fails).
VOID* ReallocatePool(UINTN OldSize, UINTN NewSize, VOID* OldBuffer);
VOID FreePool(VOID* Buffer);

// ---------------------------------------------------------------- memory and strings
VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value);
VOID* ZeroMem(VOID* Buffer, UINTN Length);
INTN CompareMem(const VOID* A, const VOID* B, UINTN Length);
BOOLEAN CompareGuid(const EFI_GUID* A, const EFI_GUID* B);
EFI_GUID* CopyGuid(EFI_GUID* Destination, const EFI_GUID* Source);
UINTN StrLen(const CHAR16* String);
UINTN StrSize(const CHAR16* String);  // bytes, terminator included
INTN StrCmp(const CHAR16* A, const CHAR16* B);

// ---------------------------------------------------------------- platform configuration database
// The protocol is located on first use; with no protocol every get answers 0
// (NULL for pointers) and every set EFI_NOT_FOUND.
UINT8 PcdGetEx8(const EFI_GUID* Guid, UINTN TokenNumber);
UINT16 PcdGetEx16(const EFI_GUID* Guid, UINTN TokenNumber);
UINT32 PcdGetEx32(const EFI_GUID* Guid, UINTN TokenNumber);
UINT64 PcdGetEx64(const EFI_GUID* Guid, UINTN TokenNumber);
BOOLEAN PcdGetExBool(const EFI_GUID* Guid, UINTN TokenNumber);
VOID* PcdGetExPtr(const EFI_GUID* Guid, UINTN TokenNumber);
UINTN PcdGetExSize(const EFI_GUID* Guid, UINTN TokenNumber);
EFI_STATUS PcdSetEx8S(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
EFI_STATUS PcdSetEx16S(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
EFI_STATUS PcdSetEx32S(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
EFI_STATUS PcdSetEx64S(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
EFI_STATUS PcdSetExBoolS(const EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value);
EFI_STATUS PcdSetExPtrS(const EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
// Token after TokenNumber in the database's order (0 asks for the first);
// 0 when there is none.
UINTN PcdGetNextTokenEx(const EFI_GUID* Guid, UINTN TokenNumber);

// ---------------------------------------------------------------- HOBs and configuration tables
VOID* GetHobList(VOID);               // cached by HobLibConstructor; NULL when absent
EFI_BOOT_MODE GetBootModeHob(VOID);   // boot mode of the hand-off HOB (full configuration without one)
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID* TableGuid, VOID** Table);

// ---------------------------------------------------------------- firmware volumes
// Searches the volume holding the driver's own image first, then every other
// volume in LocateHandleBuffer order; a TE read that fails is retried once as
// PE32. On success *Buffer is pool that the caller frees.
EFI_STATUS GetSectionFromAnyFv(const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                               VOID** Buffer, UINTN* Size);

// ---------------------------------------------------------------- SMM
// A missing EFI_SMM_BASE2_PROTOCOL counts as outside SMM.
BOOLEAN InSmm(VOID);
EFI_STATUS GetSmstLocation(EFI_SMM_SYSTEM_TABLE2** Smst);

// ---------------------------------------------------------------- events
// Creates a notify-signal event at NotifyTpl, registers it for ProtocolGuid
// and signals it once so that an interface installed earlier is seen.
// NULL when the event cannot be created or registered.
EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext, VOID** Registration);
EFI_STATUS EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                       EFI_EVENT* ReadyToBootEvent);

// ---------------------------------------------------------------- device paths
UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node);
EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* Node);
BOOLEAN IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* Node);
BOOLEAN IsDevicePathEndInstance(const EFI_DEVICE_PATH_PROTOCOL* Node);
// Size in bytes, end node included; 0 for NULL.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
// New pool path: DevicePath's instances, then DevicePathInstance as a further instance.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL* DevicePathInstance);
// Returns a pool copy of the first instance of *DevicePath, sets *Size to its
// size (end node included) and advances *DevicePath to the next instance
// (NULL after the last).
EFI_DEVICE_PATH_PROTOCOL* GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL** DevicePath, UINTN* Size);
