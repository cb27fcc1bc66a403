// Console-output devices: the device paths of every handle that carries
// gEfiConsoleOutDeviceGuid joined into one multi-instance path, walked
// instance by instance to tell text-only devices (no graphics output) from
// screens, and to write strings to the text-only ones.
#include "../platform/Guard.h"
#include "../platform/Guids.h"
#include "Display.h"

namespace {

// Takes the joined path, visits the handle of every instance that
// LocateDevicePath resolves, and frees each instance copy and the joined
// path. PerDevice answers FALSE to stop the walk.
//
// An instance for which LocateDevicePath finds no handle is skipped: it is
// neither a text-only console nor written to, since there is no device to
// examine or to write to.
template <typename Fn>
VOID WalkConsoleOutDevices(Fn PerDevice) {
  PoolBuffer Joined(GetConsoleOutDevicePaths());
  EFI_DEVICE_PATH_PROTOCOL* Cursor = Joined.As<EFI_DEVICE_PATH_PROTOCOL>();
  while (Cursor != nullptr) {
    UINTN Size = 0;
    PoolBuffer Instance(GetNextDevicePathInstance(&Cursor, &Size));
    if (!Instance) break;
    EFI_DEVICE_PATH_PROTOCOL* Remaining = Instance.As<EFI_DEVICE_PATH_PROTOCOL>();
    EFI_HANDLE Device = nullptr;
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device))) continue;
    if (!PerDevice(Device)) break;
  }
}

BOOLEAN HasGraphicsOutput(EFI_HANDLE Device) {
  VOID* Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Device, &gEfiGraphicsOutputProtocolGuid, &Interface));
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* GetConsoleOutDevicePaths(VOID) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiConsoleOutDeviceGuid, nullptr, &Count, &Handles)))
    return nullptr;
  PoolBuffer HandleBuffer(Handles);
  EFI_DEVICE_PATH_PROTOCOL* Joined = nullptr;
  for (UINTN i = 0; i < Count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* DevicePath = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[i], &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID**>(&DevicePath))) ||
        DevicePath == nullptr)
      continue;
    EFI_DEVICE_PATH_PROTOCOL* Longer = AppendDevicePathInstance(Joined, DevicePath);
    if (Joined != nullptr) FreePool(Joined);
    Joined = Longer;
  }
  return Joined;
}

BOOLEAN HasTextOnlyConsole(VOID) {
  BOOLEAN Found = FALSE;
  WalkConsoleOutDevices([&](EFI_HANDLE Device) {
    if (HasGraphicsOutput(Device)) return TRUE;
    Found = TRUE;
    return FALSE;
  });
  return Found;
}

VOID CopyStringToTextConsoles(const CHAR16* String) {
  if (String == nullptr) return;
  WalkConsoleOutDevices([&](EFI_HANDLE Device) {
    if (HasGraphicsOutput(Device)) return TRUE;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* TextOut = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Device, &gEfiSimpleTextOutProtocolGuid, reinterpret_cast<VOID**>(&TextOut))) ||
        TextOut == nullptr)
      return TRUE;
    TextOut->SetCursorPosition(TextOut, 0, 0);
    TextOut->OutputString(TextOut, const_cast<CHAR16*>(String));
    return TRUE;
  });
}
