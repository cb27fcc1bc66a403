// The table through which a host-built driver image reaches the simulated
// machine. The loader passes it to the image's one exported setter before it
// calls _ModuleEntryPoint; the image keeps no other link to the host.
// Not used by the firmware build.
#pragma once

#include "Uefi.h"

#define HOST_HARDWARE_ACCESS_VERSION 1

struct HOST_HARDWARE_ACCESS {
  UINT32 Version;
  UINT32 Size;  // sizeof (HOST_HARDWARE_ACCESS)
  UINT32 (*IoRead)(UINT16 Port, UINT8 Width);                 // Width 1, 2 or 4
  VOID (*IoWrite)(UINT16 Port, UINT8 Width, UINT32 Value);
  UINT64 (*MmioRead)(UINTN Address, UINT8 Width);             // Width 1, 2, 4 or 8
  VOID (*MmioWrite)(UINTN Address, UINT8 Width, UINT64 Value);
  UINT64 (*ReadTsc)(VOID);
  UINTN (*ReadFlags)(VOID);
  VOID (*SetInterruptFlag)(BOOLEAN Enable);                   // sti when TRUE, cli when FALSE
  VOID (*Pause)(VOID);
  VOID (*Fence)(VOID);
};

// Exported by the host-built image (default visibility, C linkage).
#define HOST_SET_HARDWARE_ACCESS_SYMBOL "DriverSetHostHardwareAccess"
typedef VOID (*HOST_SET_HARDWARE_ACCESS)(const HOST_HARDWARE_ACCESS* Access);
