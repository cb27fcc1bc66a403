// PI records: DXE services and the GCD memory map, HOBs,
// firmware-volume access, the platform configuration database protocol and
// the SMM base protocol with the SMM system table.
#pragma once

#include "Uefi.h"

// ---------------------------------------------------------------- boot modes
typedef UINT32 EFI_BOOT_MODE;
// Boot modes are distinct values, not flags to be combined: 0x11 is S3 resume and has nothing to
// do with 0x10 and 0x01. Compare them for equality.
#define BOOT_WITH_FULL_CONFIGURATION 0x00
#define BOOT_WITH_MINIMAL_CONFIGURATION 0x01
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES 0x02
#define BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS 0x03
#define BOOT_WITH_DEFAULT_SETTINGS 0x04
#define BOOT_ON_S4_RESUME 0x05
#define BOOT_ON_S5_RESUME 0x06
#define BOOT_WITH_MFG_MODE_SETTINGS 0x07
#define BOOT_ON_S2_RESUME 0x10
#define BOOT_ON_S3_RESUME 0x11
#define BOOT_ON_FLASH_UPDATE 0x12
#define BOOT_IN_RECOVERY_MODE 0x20

// ---------------------------------------------------------------- HOBs
#define EFI_HOB_TYPE_HANDOFF 0x0001
// HobType tells a reader which structure the generic header belongs to, so it must be tested
// before the pointer is cast to a specific HOB type.
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_UNUSED 0xFFFE
// Ends the list. A walk has to test for this type before stepping on, since no further HOB follows
// it.
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

// Common start of every HOB. HobLength counts the whole HOB, this header included, so the next one
// lies at the current address plus HobLength. A GUID HOB with 16 bytes of data has length 24 + 16
// = 40.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

// The hand-off HOB is the first in the list, which is why the boot mode can be read without
// searching for a GUID.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
// Header takes bytes 0 to 7 and Version 8 to 11, so BootMode starts at 12 and the five 64-bit
// addresses fill 16 to 55.
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

// The payload follows directly after Name, at offset 24, and its size is HobLength - 24. Name
// decides how those bytes are to be read.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// ---------------------------------------------------------------- GCD
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  // The numbering starts at 0 and is shared with the firmware core, so the order of the
  // enumerators must not change. EfiGcdMemoryTypeMaximum is only the upper bound, not a type a
  // region can have.
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
};

enum EFI_GCD_IO_TYPE : UINT32 { EfiGcdIoTypeNonExistent, EfiGcdIoTypeReserved, EfiGcdIoTypeIo, EfiGcdIoTypeMaximum };

// The type decides how *BaseAddress is used in an allocation: ignored on input for the "Any"
// searches, an upper limit for the "MaxAddress" searches, and the exact address wanted for
// EfiGcdAllocateAddress.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
};

// One region of the memory space map. Capabilities holds the attributes the region can support and
// Attributes those currently in force, so a new attribute has to be among the capabilities before
// it can be set.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
// The 32-bit type at offset 32 is followed by four bytes of padding that align ImageHandle to 40.
// The records are filled by the firmware core, so a size other than 56 would put every array entry
// after the first in the wrong place.
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

// Like the memory descriptor but without capabilities and attributes, which I/O space does not
// have.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

typedef EFI_STATUS(EFIAPI* EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 UINT64 Length, UINT64 Capabilities);
// Alignment is a power of two given as its exponent, not a byte count: 12 asks for a 4 KiB
// boundary. BaseAddress is both input and output, depending on the allocate type.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                                      UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI* EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);
// The service allocates the descriptor array and the caller releases it with FreePool. The count
// is in descriptors, not bytes.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_MAP)(UINTN* NumberOfDescriptors,
                                                     EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);
typedef EFI_STATUS(EFIAPI* EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                             UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                  UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI* EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);
// The array is handed over as in the memory space map: pool memory that the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_MAP)(UINTN* NumberOfDescriptors,
                                                 EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap);
typedef EFI_STATUS(EFIAPI* EFI_DISPATCH)(VOID);
// Only marks a file that asked to be scheduled on request; a later Dispatch call is what loads it.
typedef EFI_STATUS(EFIAPI* EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
typedef EFI_STATUS(EFIAPI* EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
// Makes a volume held in memory known to the firmware and returns a new handle for it. The image
// must stay in place while the volume is in use.
typedef EFI_STATUS(EFIAPI* EFI_PROCESS_FIRMWARE_VOLUME)(const VOID* FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE* FirmwareVolumeHandle);
// Changes what a region can support, not what is in force; EFI_SET_MEMORY_SPACE_ATTRIBUTES does
// the latter.
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                              UINT64 Capabilities);

// Function table supplied by the firmware core and reached through gDS. Calls go by slot position,
// so members must keep this order even where the driver does not use them.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
// Four 8-byte pointers precede this member after the 24-byte header, which gives 56. Together with
// the total of 18 slots, the check catches an entry added or dropped.
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 24 + 4 * 8);
static_assert(sizeof(EFI_DXE_SERVICES) == 24 + 18 * 8);
// Stored little-endian, the low byte 0x44 ('D') comes first, so the text reads in order in memory.
#define DXE_SERVICES_SIGNATURE 0x565245535f455844ULL  // "DXE_SERV"

// ---------------------------------------------------------------- firmware volumes
typedef UINT8 EFI_SECTION_TYPE;
// Section types are passed to ReadSection, where SectionInstance counts from 0 among the sections
// of the requested type within the file.
#define EFI_SECTION_ALL 0x00
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
// A TE image has a shortened header in place of the full PE32 headers, so a file holds its code as
// one or the other and a reader may have to ask for both types.
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19

typedef UINT8 EFI_FV_FILETYPE;
// A wildcard for searches with GetNextFile, not a type stored in a file.
#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_APPLICATION 0x09

typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT32 EFI_FV_WRITE_POLICY;

// One entry of the array given to WriteFile; NumberOfFiles there is the number of these entries.
// BufferSize is 32 bits wide, unlike the UINTN sizes of the read calls.
struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID* NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  UINT32 BufferSize;
};

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
// With Buffer null, the call reports only the file's type, attributes and size. With *Buffer null,
// the volume allocates pool memory that the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                             VOID** Buffer, UINTN* BufferSize, EFI_FV_FILETYPE* FoundType,
                                             EFI_FV_FILE_ATTRIBUTES* FileAttributes, UINT32* AuthenticationStatus);
// *Buffer must be initialised: null asks the volume to allocate pool memory, while any other value
// is taken as the caller's buffer of *BufferSize bytes. A buffer that is too small yields a
// truncated copy and a warning status, which EFI_ERROR does not catch.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                                UINTN* BufferSize, UINT32* AuthenticationStatus);
typedef EFI_STATUS(EFIAPI* EFI_FV_WRITE_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32 NumberOfFiles,
                                              EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA* FileData);
// Key is a caller's buffer of KeySize bytes, zeroed before the first call and then passed back
// unchanged to continue the search. FileType is also an input, the type to look for, and is
// overwritten with the type found, so a filter must be set again before each call.
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key,
                                                 EFI_FV_FILETYPE* FileType, EFI_GUID* NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            const EFI_GUID* InformationType, UINTN* BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            const EFI_GUID* InformationType, UINTN BufferSize, const VOID* Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Size in bytes of the GetNextFile key. It differs between volumes, so the key buffer is
  // allocated from this value. Four bytes of padding follow it and put ParentHandle at 56.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);

// ---------------------------------------------------------------- platform configuration database
typedef VOID(EFIAPI* EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID* Guid, UINTN CallBackToken, VOID* TokenData,
                                                UINTN TokenDataSize);

// Unlike most protocols, the members take no This pointer. Each token is named by a token-space
// GUID together with a number, and the width of the call has to match the token's own type.
struct EFI_PCD_PROTOCOL {
  VOID(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(const EFI_GUID* Guid, UINTN TokenNumber);
  VOID*(EFIAPI* GetPtr)(const EFI_GUID* Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(const EFI_GUID* Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI* Set8)(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16)(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32)(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64)(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
  // SizeOfValue is input and output: it gives the size of Buffer, and when that exceeds what the
  // token can hold, it comes back with the maximum.
  EFI_STATUS(EFIAPI* SetPtr)(const EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfValue, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBool)(const EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI* CallbackOnSet)(const EFI_GUID* Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  // The GUID, token and function must be the ones given to CallbackOnSet, since together they
  // identify the registration.
  EFI_STATUS(EFIAPI* CancelCallback)(const EFI_GUID* Guid, UINTN CallBackToken,
                                     EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  // Token 0 asks for the first token; the number is updated in place.
  EFI_STATUS(EFIAPI* GetNextToken)(const EFI_GUID* Guid, UINTN* TokenNumber);
  EFI_STATUS(EFIAPI* GetNextTokenSpace)(const EFI_GUID** Guid);
};
// GetPtr stands before GetBool in the getters and SetPtr before SetBool in the setters, an order
// easily swapped by mistake; this check fixes the first of them.
static_assert(offsetof(EFI_PCD_PROTOCOL, GetPtr) == 5 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetNextToken) == 16 * 8);
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);

// ---------------------------------------------------------------- SMM
struct EFI_SMM_SYSTEM_TABLE2;
struct EFI_SMM_BASE2_PROTOCOL;

// The answer arrives through InSmram; the returned status only tells whether the query itself
// worked.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
// Succeeds only when called from inside SMM, so test InSmm first.
typedef EFI_STATUS(EFIAPI* EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                       EFI_SMM_SYSTEM_TABLE2** Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);

// Count is the number of elements of the given Width, not the number of bytes, and Buffer must
// hold that many elements.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CPU_IO2)(const VOID* This, UINT32 Width, UINT64 Address, UINTN Count,
                                            VOID* Buffer);
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

typedef EFI_STATUS(EFIAPI* EFI_SMM_NOTIFY_FN)(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, const VOID* Context,
                                                         VOID* CommBuffer, UINTN* CommBufferSize);

// The SMM counterpart of the system table and boot services in one structure. Its pool, pages and
// protocol database are separate from those of gBS, so memory must be freed by the matching
// service, and a protocol installed here is not found through gBS.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_STATUS(EFIAPI* SmmInstallConfigurationTable)(const EFI_SMM_SYSTEM_TABLE2* SystemTable, const EFI_GUID* Guid,
                                                   VOID* Table, UINTN TableSize);
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  EFI_STATUS(EFIAPI* SmmStartupThisAp)(VOID(EFIAPI* Procedure)(VOID*), UINTN CpuNumber, VOID* ProcArguments);
  // Index of the processor running the current SMI, so it has meaning only during one. It and
  // every index into CpuSaveStateSize and CpuSaveState must be below NumberOfCpus.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  // Number of valid entries in SmmConfigurationTable; a search by GUID must stop there, as the
  // array has no end marker.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_STATUS(EFIAPI* SmmRegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                VOID** Registration);
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  // Runs the handlers registered for HandlerType; null selects the root handlers, which are those
  // registered with a null type.
  EFI_STATUS(EFIAPI* SmiManage)(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                                UINTN* CommBufferSize);
  // DispatchHandle receives the handle that SmiHandlerUnRegister needs later, so a caller that may
  // unregister has to keep it.
  EFI_STATUS(EFIAPI* SmiHandlerRegister)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                         EFI_HANDLE* DispatchHandle);
  EFI_STATUS(EFIAPI* SmiHandlerUnRegister)(EFI_HANDLE DispatchHandle);
};
// The revision at 32 needs four bytes of padding, which puts the install function at 40 and SmmIo
// at 48. SmmIo is embedded, not pointed to, and its four function pointers take 32 bytes, so
// SmmAllocatePool follows at 80.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);
// Only the low four bytes carry text; the upper half of the 64-bit header signature is zero.
#define SMM_SMST_SIGNATURE 0x54534d53ULL  // "SMST"
