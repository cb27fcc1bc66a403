// The S3 boot-script table as this library publishes it. The driver records
// no boot-script entries itself; it only provides the table for the
// platform, publishes its address in the configuration database and marks it
// locked once the platform signals that SMM is ready to lock.
#pragma once

#include "Uefi.h"

// "S3BT" in memory order.
constexpr UINT32 BootScriptTableSignature = 0x54423353;
constexpr UINT16 BootScriptTableVersion = 1;
// Bytes allocated for a table this library creates, header included.
constexpr UINT32 BootScriptTableCapacity = 0x200;

#pragma pack(push, 1)
struct BOOT_SCRIPT_TABLE_HEADER {
  UINT32 Signature;     // BootScriptTableSignature
  UINT16 Version;       // BootScriptTableVersion
  UINT8 Locked;         // 1 once the ready-to-lock protocol has appeared
  UINT8 Reserved;
  UINT32 HeaderLength;  // sizeof (BOOT_SCRIPT_TABLE_HEADER)
  UINT32 TableLength;   // bytes in use, header included
  UINT32 Capacity;      // bytes allocated, header included
  UINT32 Reserved2;
};
#pragma pack(pop)
static_assert(sizeof(BOOT_SCRIPT_TABLE_HEADER) == 24);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, Version) == 4);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, Locked) == 6);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, HeaderLength) == 8);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength) == 12);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, Capacity) == 16);

// Configuration values (gBootScriptTokenSpaceGuid, 64 bits each):
// PcdTokenBootScriptTable holds the table's address and
// PcdTokenBootScriptPrivate the address of the copy used by SMM code; this
// library makes no separate SMM copy, so both hold the same address.
