// Protocols of other firmware modules that the driver calls, and the driver's
// own token spaces in the platform configuration database.
#pragma once

#include "Guids.h"

// Platform configuration database token spaces.
DEFINE_GUID_CONST(gPlatformTokenSpaceGuid, 0xC51F1883, 0xDF00, 0x4F6A, 0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF);
DEFINE_GUID_CONST(gBootScriptTokenSpaceGuid, 0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC);
DEFINE_GUID_CONST(gChipsetTokenSpaceGuid, 0xFFD4675E, 0xFF47, 0x46D9, 0xAC, 0x24, 0x8B, 0x33, 0x1F, 0x93, 0x77, 0x37);
DEFINE_GUID_CONST(gFlashPartTokenSpaceGuid, 0xCBDEF572, 0x719D, 0x426E, 0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2);
DEFINE_GUID_CONST(gFlashPartDataTokenSpaceGuid, 0xEC17A54E, 0xFEC1, 0x431B, 0xAD, 0x9C, 0xB4, 0xF0, 0xBC, 0x6E, 0x2E, 0x56);
DEFINE_GUID_CONST(gFlashPartName1TokenSpaceGuid, 0x2F779836, 0x610C, 0x4615, 0xA4, 0x62, 0x54, 0xE7, 0x3E, 0xF1, 0x61, 0x92);
DEFINE_GUID_CONST(gFlashPartName2TokenSpaceGuid, 0xE9A68F2A, 0x13F1, 0x4505, 0xB6, 0xA1, 0xE1, 0x82, 0x18, 0x8A, 0xC4, 0x9A);

// Token numbers.
constexpr UINTN PcdTokenBoardTable = 0x20000021;
constexpr UINTN PcdTokenFlashDeviceMap = 0x30000017;
constexpr UINTN PcdTokenBoardId = 0x20000032;
constexpr UINTN PcdTokenPanelRotation = 0x20000068;
constexpr UINTN PcdTokenBootScriptTable = 0x30000;
constexpr UINTN PcdTokenBootScriptPrivate = 0x30001;
constexpr UINTN PcdTokenBiosRegionMappedBase = 0x101026;
constexpr UINTN PcdTokenSelectedFlashPart = 0x20000001;

// RELAY_TARGET_PROTOCOL: installed by another module; only its ninth
// pointer-sized member is called.
DEFINE_GUID_CONST(gRelayTargetProtocolGuid, 0x4984C644, 0x3E96, 0x4152, 0xAC, 0xA0, 0x4E, 0xA2, 0x78, 0xEA, 0xEF, 0x4E);

struct RELAY_TARGET_PROTOCOL;
typedef EFI_STATUS(EFIAPI* RELAY_TARGET_RELAY)(RELAY_TARGET_PROTOCOL* This, UINTN Mode, UINTN P1, UINTN P2, UINTN P3);

struct RELAY_TARGET_PROTOCOL {
  VOID* Members[8];  // not used by the driver
  RELAY_TARGET_RELAY Relay;
};
static_assert(offsetof(RELAY_TARGET_PROTOCOL, Relay) == 64);

// RUNTIME_POINTER_REGISTRY_PROTOCOL: installed by another module, which
// rewrites each registered pointer-sized variable with the virtual address of
// the pointer it holds when the virtual address map is set. Only the third
// and fourth members are called; neither receives the interface pointer.
DEFINE_GUID_CONST(gRuntimePointerRegistryProtocolGuid, 0x1C2E4602, 0xE3BA, 0x4B07, 0xE3, 0xB8, 0x35, 0x55, 0xA5, 0x1C, 0x61, 0x3A);

typedef EFI_STATUS(EFIAPI* RUNTIME_POINTER_REGISTER_ADDRESS)(VOID* Address);
typedef EFI_STATUS(EFIAPI* RUNTIME_POINTER_UNREGISTER_ADDRESS)(VOID* Address);

struct RUNTIME_POINTER_REGISTRY_PROTOCOL {
  VOID* Reserved[2];  // the registry's own; not used by the driver
  RUNTIME_POINTER_REGISTER_ADDRESS RegisterAddress;
  RUNTIME_POINTER_UNREGISTER_ADDRESS UnregisterAddress;
};
static_assert(offsetof(RUNTIME_POINTER_REGISTRY_PROTOCOL, RegisterAddress) == 16);
static_assert(offsetof(RUNTIME_POINTER_REGISTRY_PROTOCOL, UnregisterAddress) == 24);
static_assert(sizeof(RUNTIME_POINTER_REGISTRY_PROTOCOL) == 32);
