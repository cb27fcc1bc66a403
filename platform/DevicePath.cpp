// Device-path helpers. Paths come from other modules, so every walk checks
// that each node is at least a node header long and stops at a size limit,
// which keeps a malformed path from looping or running away.
#include "Library.h"

namespace {

constexpr UINTN DevicePathNodeHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// No well-formed device path comes near this size.
constexpr UINTN MaxDevicePathSize = 0x10000;

BOOLEAN IsEndType(const EFI_DEVICE_PATH_PROTOCOL* Node) { return Node->Type == END_DEVICE_PATH_TYPE; }

// Bytes from Start up to and including the first end node that Stop accepts
// (an end node counts as a bare header); 0 when the path is malformed or too
// long.
template <typename StopFn>
UINTN SizeUpTo(const EFI_DEVICE_PATH_PROTOCOL* Start, StopFn Stop, const EFI_DEVICE_PATH_PROTOCOL** EndNode) {
  const EFI_DEVICE_PATH_PROTOCOL* Node = Start;
  UINTN Size = 0;
  for (;;) {
    UINTN Length = DevicePathNodeLength(Node);
    if (Length < DevicePathNodeHeaderSize || Length > MaxDevicePathSize - Size) return 0;
    if (Stop(Node)) {
      if (EndNode != nullptr) *EndNode = Node;
      return Size + DevicePathNodeHeaderSize;
    }
    Size += Length;
    Node = NextDevicePathNode(Node);
  }
}

VOID SetEndNode(EFI_DEVICE_PATH_PROTOCOL* Node, UINT8 SubType) {
  Node->Type = END_DEVICE_PATH_TYPE;
  Node->SubType = SubType;
  Node->Length[0] = static_cast<UINT8>(DevicePathNodeHeaderSize);
  Node->Length[1] = 0;
}

}  // namespace

UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINTN>(Node->Length[0]) | (static_cast<UINTN>(Node->Length[1]) << 8);
}

EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  const UINT8* Bytes = reinterpret_cast<const UINT8*>(Node);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(Bytes + DevicePathNodeLength(Node)));
}

BOOLEAN IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return (IsEndType(Node) && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) ? TRUE : FALSE;
}

BOOLEAN IsDevicePathEndInstance(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return (IsEndType(Node) && Node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) ? TRUE : FALSE;
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (DevicePath == nullptr) return 0;
  return SizeUpTo(DevicePath, [](const EFI_DEVICE_PATH_PROTOCOL* Node) { return IsDevicePathEnd(Node); }, nullptr);
}

EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateCopyPool(Size, DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL* DevicePathInstance) {
  if (DevicePath == nullptr) return DuplicateDevicePath(DevicePathInstance);
  if (DevicePathInstance == nullptr) return nullptr;

  UINTN PathSize = GetDevicePathSize(DevicePath);
  UINTN InstanceSize = GetDevicePathSize(DevicePathInstance);
  if (PathSize == 0 || InstanceSize == 0 || InstanceSize > MaxDevicePathSize - PathSize) return nullptr;

  UINT8* Result = static_cast<UINT8*>(AllocatePool(PathSize + InstanceSize));
  if (Result == nullptr) return nullptr;
  CopyMem(Result, DevicePath, PathSize);
  // The old end-of-path node becomes the separator between the instances.
  SetEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Result + PathSize - DevicePathNodeHeaderSize),
             END_INSTANCE_DEVICE_PATH_SUBTYPE);
  CopyMem(Result + PathSize, DevicePathInstance, InstanceSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Result);
}

EFI_DEVICE_PATH_PROTOCOL* GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL** DevicePath, UINTN* Size) {
  if (Size != nullptr) *Size = 0;
  if (DevicePath == nullptr || Size == nullptr || *DevicePath == nullptr) return nullptr;

  const EFI_DEVICE_PATH_PROTOCOL* Start = *DevicePath;
  const EFI_DEVICE_PATH_PROTOCOL* End = nullptr;
  UINTN InstanceSize =
      SizeUpTo(Start, [](const EFI_DEVICE_PATH_PROTOCOL* Node) { return IsEndType(Node); }, &End);
  if (InstanceSize == 0) {
    // Malformed: end the caller's walk here.
    *DevicePath = nullptr;
    return nullptr;
  }

  *DevicePath = IsDevicePathEnd(End) ? nullptr : NextDevicePathNode(End);
  *Size = InstanceSize;

  UINT8* Copy = static_cast<UINT8*>(AllocateCopyPool(InstanceSize, Start));
  if (Copy == nullptr) return nullptr;
  SetEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Copy + InstanceSize - DevicePathNodeHeaderSize),
             END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Copy);
}
