// UEFI base types, status codes, GUIDs, the boot and runtime service tables
// and the system table, laid out as UEFI 2.x fixes them.
// Shared by the driver (freestanding) and the host simulator.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Firmware calls use the Microsoft x64 convention, with the first four arguments in rcx, rdx, r8
// and r9. A host compiler that defaults to System V would look for them in rdi and rsi, so a
// function or pointer type that crosses the firmware boundary needs this attribute.
#define EFIAPI __attribute__((ms_abi))

// On an LP64 host uint64_t is usually unsigned long, a distinct type of the same size, so a
// uint64_t* does not convert to a UINT64* without a cast.
typedef unsigned long long UINT64;
typedef long long INT64;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned char UINT8;
typedef signed char INT8;
typedef char CHAR8;
// char16_t lets u"..." literals initialise firmware strings directly. wchar_t would not do, since
// it is four bytes on many hosts.
typedef char16_t CHAR16;
// A plain byte, not bool: storing a value does not normalise it. A 2 passes an if but is not equal
// to TRUE, and 256 truncates to 0, so test for nonzero instead of comparing with TRUE.
typedef unsigned char BOOLEAN;
// Fixed at 64 bits instead of following the compiler's idea of a native word. The pointer-size
// assertion below is what makes it valid to hold addresses in it.
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef void VOID;

static_assert(sizeof(void*) == 8, "x64 only");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is two bytes");

constexpr UINTN MAX_UINTN = ~static_cast<UINTN>(0);

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// Status values are as wide as UINTN because the top bit, bit 63, separates errors from success
// and warnings.
typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;

// Variable-argument lists in the firmware's (Microsoft x64) calling convention.
typedef __builtin_ms_va_list VA_LIST;
// Valid only inside a variadic EFIAPI function. A list started here is a plain pointer over 8-byte
// argument slots, unlike the register-save structure of a System V va_list, so the two kinds
// cannot be mixed.
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
// Ask for the promoted type: a UINT8, UINT16 or CHAR16 passed through "..." arrives as an int.
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_ms_va_end(Marker)

// ---------------------------------------------------------------- status codes
#define EFI_MAX_BIT 0x8000000000000000ULL
// Sets bit 63 over the small code, so ENCODE_ERROR(14) is 0x800000000000000E.
#define ENCODE_ERROR(a) ((EFI_STATUS)(EFI_MAX_BIT | (a)))
#define ENCODE_WARNING(a) ((EFI_STATUS)(a))
// Reading the status as signed makes a set bit 63 negative, so one comparison finds errors.
// EFI_SUCCESS and the warnings stay non-negative and pass as no error.
#define EFI_ERROR(a) (((INTN)(EFI_STATUS)(a)) < 0)

#define EFI_SUCCESS 0ULL
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
// The numbering jumps from 28 to 31. These values are shared with the firmware, so the gap must
// not be closed by renumbering.
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)

// Warnings reuse the small numbers without bit 63: warning 4 and error 4 are different statuses.
// EFI_ERROR is false for them, so a caller that cares about a truncated result has to compare with
// the warning itself.
#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)

// ---------------------------------------------------------------- GUIDs
struct EFI_GUID {
  // The first three fields are integers and sit little-endian in memory, while Data4 is a byte
  // string. A Data1 of 0xDACFAB69 is stored as 69 AB CF DA, which matters when a GUID is copied
  // into a raw buffer.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Byte-wise comparison; usable in both the driver and the host.
static inline BOOLEAN GuidsEqual(const EFI_GUID* A, const EFI_GUID* B) {
  // The structure has no padding, so its 16 bytes are exactly its value. Going through byte
  // pointers also drops the 4-byte alignment need of Data1. Neither pointer may be null.
  const UINT8* a = (const UINT8*)A;
  const UINT8* b = (const UINT8*)B;
  for (int i = 0; i < 16; ++i) {
    if (a[i] != b[i]) return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------- table header
struct EFI_TABLE_HEADER {
  // Common start of the system, boot and runtime tables. At 24 bytes it keeps the 8-byte members
  // that follow aligned without padding.
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero. Code that replaces a function
  // pointer in a table has to recompute it, or the table no longer verifies.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL   // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL  // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL  // "RUNTSERV"
#define EFI_2_70_SYSTEM_TABLE_REVISION ((2U << 16) | 70U)

// ---------------------------------------------------------------- memory
enum EFI_MEMORY_TYPE : UINT32 {
  // Values are implied by position, starting at 0, so EfiConventionalMemory is 7 and
  // EfiMaxMemoryType is 15. Inserting a type in the middle would renumber those after it and break
  // the agreement with the firmware.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  // The two runtime types stay reserved for the firmware after ExitBootServices and are the ones
  // remapped for the operating system. Boot services memory is released at that point, so data
  // needed later must not live there.
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

// The type decides how *Memory is read by AllocatePages: ignored on entry for AllocateAnyPages, an
// upper limit for AllocateMaxAddress, the exact address wanted for AllocateAddress.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

struct EFI_MEMORY_DESCRIPTOR {
  // Four bytes of padding follow, because PhysicalStart needs 8-byte alignment: 4 + 4 + 4 * 8
  // gives the asserted 40.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages whatever page size the processor maps with, so 3 pages cover 0x3000 bytes.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
// Holds for this declaration only. Firmware may return larger descriptors, so a walk over the map
// must step by the DescriptorSize from GetMemoryMap, not by sizeof.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

#define EFI_MEMORY_UC 0x0000000000000001ULL
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
// Marks a range the firmware still needs at run time, so it has to be given a virtual address in
// SetVirtualAddressMap. It is independent of the cacheability and protection bits above.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

// Passed as DebugDisposition to ConvertPointer to accept a null pointer and leave it null. With 0
// a null pointer is an error.
#define EFI_OPTIONAL_PTR 0x00000001

// ---------------------------------------------------------------- events and TPL
#define TPL_APPLICATION 4
// Higher numbers pre-empt lower ones. RaiseTPL may only go up and RestoreTPL goes back down to the
// value RaiseTPL returned, so the two are used as nested pairs.
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

#define EVT_TIMER 0x80000000U
#define EVT_RUNTIME 0x40000000U
#define EVT_NOTIFY_WAIT 0x00000100U
#define EVT_NOTIFY_SIGNAL 0x00000200U
// The bare EVT_NOTIFY_SIGNAL value plus a number that selects the firmware occasion: 0x200 + 1.
// This and the next are complete event types, not flags to add to others.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201U
// Contains the EVT_RUNTIME bit, 0x40000000, since the event fires after boot services have ended.
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

// The firmware makes this call, so a handler must be declared EFIAPI as well. Context comes back
// exactly as it was given at creation.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// ---------------------------------------------------------------- protocols
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
// Selects which of the other LocateHandle arguments count: AllHandles uses neither,
// ByRegisterNotify uses SearchKey, ByProtocol uses Protocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// Single bits in the Attributes argument of OpenProtocol. BY_DRIVER and EXCLUSIVE may be combined,
// giving 0x30.
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020

// ---------------------------------------------------------------- device paths
#pragma pack(push, 1)
struct EFI_DEVICE_PATH_PROTOCOL {
  // Nodes of varying length follow each other without padding, so a header can begin at an odd
  // address. Packing together with byte-only members keeps reads valid there.
  UINT8 Type;
  UINT8 SubType;
  // Little-endian length of the whole node, these four header bytes included: {0x0C, 0x00} puts
  // the next node 12 bytes on. A value below 4 cannot be right, and 0 would keep a walk on the
  // same node for ever.
  UINT8 Length[2];
};
#pragma pack(pop)
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// A SubType means something only together with its Type: 0x01 is HW_PCI_DP under type 0x01 but
// ACPI_DP under type 0x02.
#define HARDWARE_DEVICE_PATH 0x01
#define HW_PCI_DP 0x01
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05
#define ACPI_DEVICE_PATH 0x02
#define ACPI_DP 0x01
#define ACPI_ADR_DP 0x03
#define MESSAGING_DEVICE_PATH 0x03
#define MSG_UART_DP 0x0e
#define MSG_VENDOR_DP 0x0a
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define END_DEVICE_PATH_TYPE 0x7f
// Ends the whole path. The 0x01 subtype below only separates one instance from the next in a
// multi-instance path, so a walk that stops there misses the rest.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// ---------------------------------------------------------------- time, reset, capsules
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Explicit filler that puts Nanosecond at offset 8, where its 4-byte alignment would place it
  // anyway.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  // May exceed sizeof this structure when a capsule carries an extended header, so the payload
  // begins HeaderSize bytes from the start. CapsuleImageSize counts header and payload together.
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};

// ---------------------------------------------------------------- variables
#define EFI_VARIABLE_NON_VOLATILE 0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002
// Must be combined with EFI_VARIABLE_BOOTSERVICE_ACCESS: 0x6 is valid, 0x4 alone is refused.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004

// ---------------------------------------------------------------- runtime services
typedef EFI_STATUS(EFIAPI* EFI_GET_TIME)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIME)(EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_GET_WAKEUP_TIME)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME* Time);
// Works once per boot and only after ExitBootServices. DescriptorSize is the stride through
// VirtualMap.
typedef EFI_STATUS(EFIAPI* EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR* VirtualMap);
typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID** Address);
// DataSize is in and out, in bytes. A short buffer yields EFI_BUFFER_TOO_SMALL with the needed
// size stored, which allows a first call with size 0 to size the buffer.
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             UINT32* Attributes, UINTN* DataSize, VOID* Data);
// Name and GUID are both input and output: pass back the previous pair unchanged to get the next
// one, starting from an empty name. The size is in bytes, not characters.
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(UINTN* VariableNameSize, CHAR16* VariableName,
                                                       EFI_GUID* VendorGuid);
// A DataSize of 0 without an append request deletes the variable.
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, const VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32* HighCount);
// Has no status to return because a reset that works does not come back to the caller.
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                      VOID* ResetData);
typedef EFI_STATUS(EFIAPI* EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                                           UINTN CapsuleCount, UINT64* MaximumCapsuleSize,
                                                           EFI_RESET_TYPE* ResetType);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                                    UINT64* RemainingVariableStorageSize,
                                                    UINT64* MaximumVariableSize);

struct EFI_RUNTIME_SERVICES {
  // With the 24-byte header and 8-byte pointers, member n (from 0) lies at 24 + 8 * n: GetVariable
  // is number 6, at offset 72. Callers reach members by offset, so reordering would silently call
  // a different service.
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 24 + 6 * 8);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 8);

// ---------------------------------------------------------------- boot services
typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(EFI_TPL OldTpl);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// The MapKey names this state of the map. An allocation or free afterwards changes the map, and
// ExitBootServices then rejects the old key.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                               UINTN* MapKey, UINTN* DescriptorSize, UINT32* DescriptorVersion);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID* NotifyContext, EFI_EVENT* Event);
// TriggerTime is in units of 100 ns, so one second is 10,000,000.
typedef EFI_STATUS(EFIAPI* EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI* EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CHECK_EVENT)(EFI_EVENT Event);
// A null *Handle asks for a new handle, which is stored back. A non-null one receives the
// interface in addition to what it already carries.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                             VOID* OldInterface, VOID* NewInterface);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                             VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID* Protocol, EFI_EVENT Event,
                                                         VOID** Registration);
// BufferSize is in bytes and the caller supplies the buffer. LocateHandleBuffer below instead
// counts handles and allocates the array, which the caller releases with FreePool.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                              VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_DEVICE_PATH)(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   EFI_HANDLE* Device);
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID* Guid, VOID* Table);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE* ImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16* ExitData);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// Needs the key of the current memory map. On EFI_INVALID_PARAMETER the caller fetches the map
// again and retries.
typedef EFI_STATUS(EFIAPI* EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64* Count);
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI* EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16* WatchdogData);
typedef EFI_STATUS(EFIAPI* EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI* EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                              UINT32 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                                          UINTN* EntryCount);
typedef EFI_STATUS(EFIAPI* EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                                     UINTN* ProtocolBufferCount);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                                     VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
// The arguments are pairs of GUID pointer and interface pointer, ended by a null pointer in the
// GUID position. Without that terminator the firmware reads past the arguments.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE* Handle, ...);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI* EFI_CALCULATE_CRC32)(const VOID* Data, UINTN DataSize, UINT32* Crc32);
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* Destination, const VOID* Source, UINTN Length);
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID* NotifyContext, const EFI_GUID* EventGroup,
                                                EFI_EVENT* Event);

// Follows the same offset rule as the runtime table, and the assertions after it spot-check it at
// four places. The member types do not protect the order, since reordered pointers would still
// compile.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds slot 17, offset 160. Removing it would move RegisterProtocolNotify and the members after
  // it down by 8 bytes.
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 24 + 5 * 8);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 24 + 13 * 8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 24 + 37 * 8);
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 8);

// ---------------------------------------------------------------- system table
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  // What this points to is defined by VendorGuid alone. Neither a type nor a size is stored with
  // it.
  VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// Only pointers to the console protocols are kept here, so incomplete types are enough.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Padded by four bytes to bring ConsoleInHandle to offset 40, as asserted below.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  // Usable until ExitBootServices succeeds. RuntimeServices remains available afterwards.
  EFI_BOOT_SERVICES* BootServices;
  // Number of elements in the ConfigurationTable array, which has no terminating entry.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// ---------------------------------------------------------------- loaded image
struct EFI_LOADED_IMAGE_PROTOCOL {
  // This UINT32 and LoadOptionsSize are each followed by four bytes of padding, which is how
  // ImageBase arrives at offset 64.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  // In bytes. LoadOptions is raw data and need not be a terminated string, so this is the only
  // bound on it.
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Null when the image cannot be unloaded. An image that supports unloading stores its own
  // handler here.
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000
