// Lookups in the platform's flash device map (platform/FlashMap.h). The map is
// read anew from its published address on every call; nothing is cached.
// They are boot-time only: once boot services have ended the status lookups
// answer EFI_UNSUPPORTED and the value lookups 0, without reading anything.
// Counts and instance numbers are 8 bits; instances are numbered from 1.
#pragma once

#include "../platform/FlashMap.h"

// FlashBase of the map, or 0 (no map, wrong signature, boot services ended).
// The checksum is not verified here.
UINT64 FlashMapGetBase(VOID);

// Entries of any type that are not hidden.
EFI_STATUS FlashMapCountVisibleEntries(UINT8* Count);

// Entries of AreaType, hidden ones included; EFI_NOT_FOUND when there are none.
EFI_STATUS FlashMapCountEntriesOfType(const EFI_GUID* AreaType, UINT8* Count);

// The Instance-th visible entry of AreaType. Each output may be NULL when the
// caller does not want it.
EFI_STATUS FlashMapGetEntry(const EFI_GUID* AreaType, UINT8 Instance, UINT8* AreaId, UINT64* Offset, UINT64* Size,
                            UINT32* Attributes);

// Address (FlashBase + Offset) and size of the Instance-th visible entry of AreaType.
EFI_STATUS FlashMapGetArea(const EFI_GUID* AreaType, UINT8 Instance, UINT64* Address, UINT64* Size);
UINT64 FlashMapGetAreaAddress(const EFI_GUID* AreaType, UINT8 Instance);

// The Instance-th visible entry of AreaType whose 16-byte AreaId matches.
EFI_STATUS FlashMapFindAreaById(const EFI_GUID* AreaType, const UINT8* AreaId, UINT8 Instance, UINT64* Address,
                                UINT64* Size);
UINT64 FlashMapGetAreaAddressById(const EFI_GUID* AreaType, const UINT8* AreaId, UINT8 Instance);
UINT64 FlashMapGetAreaSizeById(const EFI_GUID* AreaType, const UINT8* AreaId, UINT8 Instance);
