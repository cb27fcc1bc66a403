// The EFI System Resource Table (ESRT), a configuration table that lists the
// platform's updatable firmware resources, as UEFI fixes it.
#pragma once

#include "Guids.h"

DEFINE_GUID_CONST(gEfiSystemResourceTableGuid, 0xB122A263, 0x3661, 0x4F68, 0x99, 0x29, 0x78, 0xF8, 0xB0, 0xD6, 0x21, 0x80);

constexpr UINT64 EsrtFirmwareResourceVersion = 1;

// FwType values.
constexpr UINT32 EsrtFwTypeUnknown = 0;
constexpr UINT32 EsrtFwTypeSystemFirmware = 1;
constexpr UINT32 EsrtFwTypeDeviceFirmware = 2;
constexpr UINT32 EsrtFwTypeUefiDriver = 3;

struct EFI_SYSTEM_RESOURCE_ENTRY {
  EFI_GUID FwClass;
  UINT32 FwType;
  UINT32 FwVersion;
  UINT32 LowestSupportedFwVersion;
  UINT32 CapsuleFlags;
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
};
static_assert(offsetof(EFI_SYSTEM_RESOURCE_ENTRY, FwClass) == 0);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_ENTRY, FwType) == 16);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_ENTRY, FwVersion) == 20);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_ENTRY, LowestSupportedFwVersion) == 24);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_ENTRY, CapsuleFlags) == 28);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_ENTRY, LastAttemptVersion) == 32);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_ENTRY, LastAttemptStatus) == 36);
static_assert(sizeof(EFI_SYSTEM_RESOURCE_ENTRY) == 40);

// The header; FwResourceCount entries follow it.
struct EFI_SYSTEM_RESOURCE_TABLE {
  UINT32 FwResourceCount;
  UINT32 FwResourceCountMax;
  UINT64 FwResourceVersion;
};
static_assert(offsetof(EFI_SYSTEM_RESOURCE_TABLE, FwResourceCount) == 0);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_TABLE, FwResourceCountMax) == 4);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_TABLE, FwResourceVersion) == 8);
static_assert(sizeof(EFI_SYSTEM_RESOURCE_TABLE) == 16);
