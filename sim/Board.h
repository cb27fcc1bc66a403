// A board description: everything board-specific the simulator needs to play
// the firmware and the machine around the driver. Filled from a board file
// (BoardFile.h) or built in code by tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Pi.h"
#include "sim/ChipsetConfig.h"
#include "sim/display/DisplaySetup.h"
#include "sim/console/ConsoleSetup.h"

namespace sim {

struct Picture;  // sim/logo/Codecs.h

using Bytes = std::vector<uint8_t>;

enum class PcdType { U8, U16, U32, U64, Bool, Ptr };

// What the configuration database does with a read of a token the board
// does not define. Strict: it answers junk, as firmware does, and the read
// is a firmware-rule violation. Lenient: it answers 0, NULL or size 0 and
// notes the read, for a board that shows the driver's own fallbacks.
enum class UndefinedPcd { Strict, Lenient };

struct PcdEntry {
  EFI_GUID space{};
  uint64_t token = 0;
  PcdType type = PcdType::U8;
  Bytes value;          // little-endian for numbers; the bytes of a pointer value
  size_t max_size = 0;  // pointer values: room reserved for sets (at least value.size())
};

struct FvSection {
  uint8_t type = EFI_SECTION_RAW;
  Bytes data;
};

struct FvFile {
  EFI_GUID name{};
  uint8_t type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<FvSection> sections;
};

struct FirmwareVolume {
  std::string name;
  std::vector<FvFile> files;
};

struct GcdRegion {
  uint64_t base = 0;
  uint64_t length = 0;
  uint64_t capabilities = 0;
  uint64_t attributes = 0;
  EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeSystemMemory;
};

struct VariableEntry {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  Bytes data;
};

struct ConfigTableEntry {
  EFI_GUID guid{};
  Bytes data;  // copied into firmware memory; the table pointer points at the copy
};

struct GuidHob {
  EFI_GUID name{};
  Bytes data;
};

enum class SmmMode { Absent, Outside, Inside };

struct RelayTargetConfig {
  bool present = false;
  EFI_STATUS status = EFI_SUCCESS;  // what Relay answers
  unsigned vararg_count = 0;        // mode 0: how many UINTN values to read through the marker
};

struct PoolFaults {
  uint64_t fail_nth = 0;           // 1-based: the N-th allocation of the boot fails (0: none)
  std::string fail_during;         // every allocation made while this step / phase runs fails
  std::optional<uint64_t> fail_size;  // every allocation of exactly this size fails
};

// InstallProtocolInterface of this protocol answers `status` instead of
// installing it: a failure a real board rarely produces.
struct InstallFault {
  EFI_GUID guid{};
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};

// The flash device map the platform publishes (sim/modules/FlashMap.h builds
// its bytes). Every field can be set to a value a real platform would never
// write, so that the driver's handling of bad maps can be tried.
struct FlashAreaSpec {
  EFI_GUID type{};                 // area type
  std::array<uint8_t, 16> id{};    // area identifier: a GUID's bytes or a type's own descriptor
  uint64_t offset = 0;             // relative to flash_base
  uint64_t size = 0;
  uint32_t attributes = 0;         // bit 1: hidden
};

struct FlashMapSpec {
  bool present = false;
  std::array<uint8_t, 4> signature = {'H', 'F', 'D', 'M'};
  uint32_t entry_size = 52;
  uint32_t entries_offset = 28;
  std::optional<uint32_t> entries_end;  // empty: entries_offset + areas * entry_size
  uint64_t flash_base = 0xFF000000ULL;
  bool bad_checksum = false;            // the header's bytes sum to 1 instead of 0
  std::vector<FlashAreaSpec> areas;
};

// The runtime pointer registry module (sim/modules/PointerRegistry.h).
enum class RegistryPresence {
  Absent,  // no such module
  AtLoad,  // its protocol is installed before the driver loads
  Later,   // it runs from the start, but installs its protocol only at a step
};

// A hook another module attaches to a hook point of the shared registry
// (sim/modules/Hooks.h).
enum class HookAction {
  Record,  // only records the call
  Answer,  // also writes `answer` into the record's Status
};

struct HookSpec {
  EFI_GUID point{};
  unsigned level = 0;  // list index 0..4 (level values 16, 9, 8, 7, 6)
  HookAction action = HookAction::Record;
  uint32_t answer = 0;
  std::optional<uint32_t> when_value;  // answer only when the record's first payload word is this
  std::string label;
  // On each of its first `resignal` calls the hook signals its own point
  // again (through the driver) with a copy of the record: a nested dispatch.
  unsigned resignal = 0;
  // On its first call the hook attaches another, recording hook at its own
  // point, at this list index: an attach while a dispatch runs.
  std::optional<unsigned> attach_level;
};

// A step argument as written in the board file.
struct StepValue {
  enum class Kind { Integer, String, Bool, List, Bytes } kind = Kind::Integer;
  uint64_t integer = 0;
  std::string string;
  bool boolean = false;
  std::vector<StepValue> list;
  Bytes bytes;  // Kind::Bytes: an area identifier, a hook record
};

struct Step {
  bool is_event = false;  // `event = ...` rather than `call = ...`
  std::string name;       // service name or event name
  std::map<std::string, StepValue> args;
  std::optional<EFI_STATUS> expect;  // expected status, when given
  std::string label;                      // shown in reports; names the step for pool faults
  std::optional<uint64_t> expect_value;  // expected main result (byte read, count, size), when given
};

struct Board {
  std::string name = "board";
  std::string source;  // file it came from, for messages

  // [firmware]
  uint32_t system_table_revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  std::u16string firmware_vendor = u"Board Simulator";
  uint32_t firmware_revision = 0x00010000;
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  EFI_MEMORY_TYPE image_code_type = EfiRuntimeServicesCode;
  SmmMode smm = SmmMode::Absent;
  bool install_pcd_protocol = true;
  UndefinedPcd undefined_pcd = UndefinedPcd::Strict;
  bool install_hob_list = true;
  bool install_dxe_services = true;

  // [machine]
  uint64_t tsc_hz = 2400000000ULL;
  uint64_t tsc_start = 0;
  uint64_t pcie_window_base = 0xE0000000ULL;  // the PCI Express configuration window
  bool interrupts_enabled = true;
  std::vector<uint8_t> cmos;  // up to 128 bytes of initial CMOS contents

  std::vector<PcdEntry> pcds;
  std::vector<FirmwareVolume> volumes;  // the first holds the driver's own image
  std::vector<GcdRegion> gcd;           // empty: a default map
  std::vector<VariableEntry> variables;
  std::vector<ConfigTableEntry> config_tables;
  std::vector<GuidHob> hobs;

  RelayTargetConfig relay_target;
  PoolFaults pool_faults;
  std::vector<InstallFault> install_faults;
  // UninstallProtocolInterface of this protocol answers `status` (firmware
  // refuses EFI_ACCESS_DENIED while another driver holds it open).
  std::vector<InstallFault> uninstall_faults;

  FlashMapSpec flash_map;                                   // [flash_map]
  RegistryPresence pointer_registry = RegistryPresence::Absent;  // [runtime_pointer_registry]
  bool hook_registry_preinstalled = false;                  // [hook_registry]
  std::vector<HookSpec> hooks;                              // [[hook]]

  std::vector<Step> steps;

  // graphics outputs and their modes, EDIDs, the console's
  // combined output, UGA Draw, legacy BIOS, BIOS data area (sim/display/)
  DisplaySetup display;  // [display]

  SpiControllerSpec spi;                                        // controller at 0:31:5 and its flash image
  std::vector<SpiPartSpec> spi_parts = {SpiChipPart("W25Q128JV")};  // chip selects 0 and 1
  std::vector<MemoryMappedPartSpec> memory_mapped_parts;
  SpiAccessSpec spi_access;                                     // the platform's SPI driver
  std::optional<uint32_t> selected_flash_part = 0;  // SelectedFlashPart; empty: not in the database
  std::vector<FlashPartDescriptionSpec> flash_parts;  // in token order, after SelectedFlashPart
  bool persist_selected_flash_part = false;           // keep it in persistent_store across boots
  std::shared_ptr<PersistentStore> persistent_store;
  bool declare_bios_region_mapped_base = true;  // BiosRegionMappedBase is in the database
  PmTimerSpec pm_timer;
  // The TSC-frequency table another module installed before the driver
  // loads, holding tsc_frequency_table_value or else tsc_hz; false: none, the
  // driver measures against the PM timer.
  bool tsc_frequency_table = true;
  std::optional<uint64_t> tsc_frequency_table_value;
  SmbusSpec smbus;
  // picture
  // decoders, EFI_HASH2_PROTOCOL, EFI_SMM_VARIABLE_PROTOCOL and the system
  // resource table (sim/logo/, sim/modules/LogoModules.h)
  struct DecoderSetup {
    bool present = false;
    std::optional<EFI_STATUS> fail;  // every Decode answers this
    // decoders that misreport what they hand out
    bool short_bitmap = false;         // still pictures: BitmapSize one pixel short of Width x Height x 4
    bool no_animation_record = false;  // animations: success without an ANIMATION record
  };
  // By picture-format code: 0 BMP, 1 JPEG, 3 GIF, 4 PNG, 5 TGA, 6 WebP (2 has none).
  DecoderSetup decoders[7] = {};
  struct HashSetup {
    bool present = false;
    std::optional<EFI_STATUS> fail;  // every Hash and HashFinal answers this
  };
  HashSetup hash;
  enum class SmmVariablePresence {
    Absent,
    AtLoad,  // in the SMM handle database before the driver loads
    Later,   // installed by a step (or a test) once the driver runs
  };
  struct SmmVariableSetup {
    SmmVariablePresence presence = SmmVariablePresence::Absent;
    std::optional<EFI_STATUS> fail;  // every SmmGetVariable answers this, touching nothing
  };
  SmmVariableSetup smm_variable;
  struct EsrtEntrySetup {
    EFI_GUID fw_class{};
    uint32_t fw_type = 0;
    uint32_t fw_version = 0;
    uint32_t lowest_supported_fw_version = 0;
    uint32_t capsule_flags = 0;
    uint32_t last_attempt_version = 0;
    uint32_t last_attempt_status = 0;
  };
  struct EsrtSetup {
    bool present = false;
    std::vector<EsrtEntrySetup> entries;
    std::optional<uint32_t> count;      // FwResourceCount; empty: the number of entries
    std::optional<uint32_t> count_max;  // empty: the number of entries
    uint64_t version = 1;
  };
  EsrtSetup esrt;
  // the console's text output, serial consoles, the font and
  // console control (sim/console/)
  ConsoleSetup consoles;  // [text_console], [[serial_console]], [font], [console_control]
  // the platform logo provider, the logo display policy,
  // the boot-logo protocol with its BGRT, the badging-string protocol, the
  // consumers of the badging record, and pictures stored in flash-map areas
  // (sim/modules/LogoProviders.h)
  struct ProviderPictureSetup {
    uint32_t picture_class = 0;  // 0, 1 or 2
    uint32_t format = 0;         // the code GetImage reports (any number)
    Bytes file;                  // the encoded picture
    uint32_t placement = 0;      // Attribute
    uint64_t x = 0, y = 0;       // CoordinateX, CoordinateY
    bool native = false;         // UseImageResolution answers TRUE for this picture's size
  };
  struct BadgingStringSetup {
    std::u16string text;
    uint64_t x = ~0ULL, y = ~0ULL;  // ~0: automatic placement (MAX_UINTN)
    uint32_t foreground = 0xFFFFFF;  // 0xRRGGBB
    uint32_t background = 0x000000;
    std::optional<uint8_t> selector;  // answers only for this selector; empty: for every one
    bool null_string = false;         // bad provider: answers TRUE with *String NULL
  };
  struct LogoProviderSetup {
    bool present = false;
    std::vector<ProviderPictureSetup> pictures;  // in instance order within each class
    std::vector<BadgingStringSetup> strings;
    std::optional<uint32_t> bad_class;           // a successful GetImage leaves *Class at this
    std::optional<EFI_STATUS> count_fails;       // GetBadgingStringCount answers this
  };
  LogoProviderSetup logo_provider;
  struct SuppliedLogoSetup {
    enum class Kind { None, File, Solid } kind = Kind::None;
    Bytes file;                       // Kind::File: decoded with the simulator's codecs
    // Kind::File: the file as the board reader decoded it (to check it), so
    // that set-up need not decode it again; empty: set-up decodes it.
    std::shared_ptr<const Picture> decoded;
    uint32_t format = 0;              // of the file: 0 BMP, 1 JPEG, 3 GIF (first frame), 4 PNG, 5 TGA, 6 WebP
    uint32_t colour = 0;              // Kind::Solid: 0xRRGGBB
    uint16_t width = 0, height = 0;   // Kind::Solid: the size
    std::optional<uint16_t> width_override, height_override;  // what the record says, whatever the pixels
  };
  struct LogoPolicySetup {
    bool present = false;
    uint32_t logo_mode = 0;
    uint8_t flags = 0;
    SuppliedLogoSetup supplied;
  };
  LogoPolicySetup logo_policy;
  struct BootLogoSetup {
    bool present = false;
    std::array<uint8_t, 6> oem_id = {'P', 'S', 'D', 'S', 'I', 'M'};
    std::array<uint8_t, 8> oem_table_id = {'B', 'O', 'A', 'R', 'D', 'S', 'I', 'M'};
    uint32_t oem_revision = 1;
  };
  BootLogoSetup boot_logo;
  struct BadgingStringProtocolSetup {
    bool present = false;
    std::vector<BadgingStringSetup> strings;
  };
  BadgingStringProtocolSetup badging_strings;
  struct BadgingConsumerSetup {
    bool present = false;
    bool take_over = false;  // set Status to 1 and draw the strings itself
  };
  BadgingConsumerSetup badging_consumer;
  // Picture bytes placed in the flash at a flash-map area's offset
  // (readable at flash_base + offset through a flash-window MMIO device).
  struct FlashAreaFileSetup {
    size_t area = 0;  // index in flash_map.areas
    Bytes bytes;
  };
  std::vector<FlashAreaFileSetup> flash_area_files;
  // the setup configuration's SETUP_POLICY_READY_PROTOCOL
  // and a module listening for CONSOLE_MODE_NOTIFY_PROTOCOL
  // (sim/modules/ConsoleModeModules.h)
  enum class SetupPolicyReadyPresence {
    Absent,
    AtLoad,  // installed before the driver loads
    Later,   // installed by a step (or a test) once the driver runs
  };
  SetupPolicyReadyPresence setup_policy_ready = SetupPolicyReadyPresence::Absent;  // [setup_policy_ready]
  bool console_mode_listener = false;                                              // [console_mode_listener]
};

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; false on a malformed string.
bool ParseGuid(const std::string& text, EFI_GUID* out);
std::string FormatGuid(const EFI_GUID& guid);
// Status by UEFI name ("EFI_SUCCESS", "EFI_NOT_FOUND", ...), and back.
const char* StatusName(EFI_STATUS status);
bool ParseStatus(const std::string& name, EFI_STATUS* out);

}  // namespace sim
