// The PCH SPI controller: PCI function 0:31:5, whose first base address
// register places a 4 KiB register block in memory space. The flash image
// with its descriptor drives the region registers, the access permissions and
// the descriptor observability pair; hardware-sequenced cycles reach the SPI
// parts on the two chip selects.
//
// Registers (little-endian; reads of any width, writes where marked):
//   0x00  BIOS region: region word 1
//   0x04  status (15:0) and control (31:16) of hardware sequencing:
//         0 done, 1 error, 2 access error (write 1 to clear), 5 cycle in
//         progress, 14 descriptor valid; 16 go, 20:17 cycle (0 read, 5 read
//         SFDP, 6 read JEDEC identification), 29:24 byte count - 1
//   0x08  flash address (26:0)
//   0x10  data, 16 double words to 0x4F
//   0x50  region access: bits 7:0 host read, 15:8 host write, regions 0 to 7
//         (from master word 1 of the descriptor)
//   0x54  region registers 0 to 11, one double word each (region words)
//   0xB4  descriptor observability control: section (14:12) and double-word
//         index (11:2) are kept; the other bits are read-only
//   0xB8  descriptor observability data: the selected descriptor double word
// A cycle starts when go is written as 1 with no cycle in progress; go
// itself reads 0 (the arbiter takes the request at once). The cycle then
// takes simulated time: cycle in progress (bit 5) reads 1 and done 0 until
// it is over, and the data registers keep their old contents. Writing a
// cycle register meanwhile (go, the address, the data registers) changes
// nothing but sets error, as the hardware flags a program access during a
// cycle; the cycle and byte-count fields keep the running cycle's values and
// the write-one-to-clear bits still clear. It is over after kCycleSetupPs plus one clock of the board's
// SPI clock (clock_hz, 17 MHz by default) per bit on the wire: 8 for the
// instruction, 24 for the address (not for JEDEC identification), 8 dummy
// bits for SFDP, 8 per data byte. At 17 MHz a 64-byte SFDP read takes
// 33 us, a 3-byte JEDEC identification 2.4 us. A refused cycle (unknown
// cycle type, a region the host may not read) puts nothing on the wire and
// ends in error after kCycleSetupPs.
// The address selects the chip: below component 1's size the first, else
// the second (at the offset past it). A read that touches a region the host
// may not read ends in error and access error, nothing read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "sim/ChipsetConfig.h"
#include "sim/hw/FlashImage.h"
#include "sim/hw/FlashParts.h"
#include "sim/hw/Machine.h"

namespace sim {

class SpiController;

// The controller's PCI function: the base address register at 0x10 keeps
// bits 31:12 (a 4 KiB memory block, 32-bit, not prefetchable) and the command
// register its memory-space and bus-master bits; either change moves or
// hides the register block.
class SpiControllerFunction : public PciFunction {
 public:
  static constexpr uint16_t kIntelVendorId = 0x8086;
  static constexpr uint16_t kSpiDeviceId = 0xA124;
  static constexpr uint16_t kCommand = 0x04;
  static constexpr uint16_t kCommandMemory = 0x0002;
  static constexpr uint16_t kCommandBusMaster = 0x0004;
  static constexpr uint16_t kBar0 = 0x10;
  static constexpr uint32_t kBarMask = 0xFFFFF000;

  explicit SpiControllerFunction(SpiController& controller);
  // Back to the configuration space it had when made, with `bar` in the
  // base address register (as stored: all ones stays all ones).
  void ResetConfig(uint32_t bar);
  void WriteConfig(uint16_t offset, uint8_t width, uint32_t value) override;
  uint32_t bar() const { return Get(kBar0, 4) & kBarMask; }
  // A base address register left at 0 (never assigned) or reading all ones
  // places no block.
  bool decodes() const { return bar() != 0 && Get(kBar0, 4) != 0xFFFFFFFF; }
  bool memory_enabled() const { return (Get(kCommand, 2) & kCommandMemory) != 0; }

 private:
  SpiController& controller_;
  uint8_t initial_[0x40] = {};  // the header as made
};

class SpiController : public MmioDevice {
 public:
  static constexpr uint64_t kBiosRegion = 0x00;
  static constexpr uint64_t kStatusControl = 0x04;
  static constexpr uint64_t kFlashAddress = 0x08;
  static constexpr uint64_t kData = 0x10;
  static constexpr unsigned kDataWords = 16;
  static constexpr uint64_t kRegionAccess = 0x50;
  static constexpr uint64_t kRegion0 = 0x54;
  static constexpr unsigned kRegionRegisters = 12;
  static constexpr uint64_t kDescriptorControl = 0xB4;
  static constexpr uint64_t kDescriptorData = 0xB8;
  static constexpr uint64_t kBlockSize = 0x1000;

  static constexpr uint32_t kDone = 1u << 0;
  static constexpr uint32_t kError = 1u << 1;
  static constexpr uint32_t kAccessError = 1u << 2;
  static constexpr uint32_t kCycleInProgress = 1u << 5;
  static constexpr uint32_t kDescriptorValid = 1u << 14;
  static constexpr uint32_t kGo = 1u << 16;
  static constexpr unsigned kCycleShift = 17;
  static constexpr uint32_t kCycleMask = 0xFu << kCycleShift;
  static constexpr unsigned kByteCountShift = 24;
  static constexpr uint32_t kByteCountMask = 0x3Fu << kByteCountShift;
  static constexpr uint32_t kCycleRead = 0;
  static constexpr uint32_t kCycleReadSfdp = 5;
  static constexpr uint32_t kCycleReadJedecId = 6;
  static constexpr uint32_t kFlashAddressMask = 0x07FFFFFF;
  static constexpr uint32_t kDescriptorControlKept = 0x00007FFC;
  // Arbitration and chip-select set-up and hold around every cycle.
  static constexpr uint64_t kCycleSetupPs = 500000;

  // Attaches the function at 0:31:5 and maps the block at the board's base.
  // The image is the board's, or one generated from its layout.
  SpiController(Machine& machine, const SpiControllerSpec& desc);
  // Makes the controller what a new one for `desc` would be, on this
  // machine: its PCI function's configuration space and the block's
  // mapping, the read-only descriptor-control bits, the flash contents and
  // every register; the parts stay attached. The flash buffer is kept and
  // only the bytes that may differ from erased flash are rewritten, so a
  // large erased flash costs nothing. Throws as the constructor does.
  void Reconfigure(const SpiControllerSpec& desc);
  ~SpiController() override;
  SpiController(const SpiController&) = delete;
  SpiController& operator=(const SpiController&) = delete;

  const char* Name() const override { return "spi"; }
  uint64_t MmioRead(uint64_t offset, uint8_t width) override;
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override;
  void Reset() override;

  // The SPI part on chip select `component` (0 or 1); nullptr leaves it empty.
  void AttachPart(unsigned component, SpiFlashPart* part);
  SpiFlashPart* part(unsigned component) const { return component < 2 ? parts_[component] : nullptr; }

  SpiControllerFunction& pci() { return pci_; }
  // The flash contents (the descriptor's first).
  std::span<const uint8_t> image() const { return {buffer_.data(), size_}; }
  const FlashDescriptor& descriptor() const { return descriptor_; }
  // Where component `c`'s share of the image starts, and its length there.
  uint32_t component_offset(unsigned c) const;
  uint32_t component_length(unsigned c) const;
  uint32_t descriptor_control() const;
  // Maps the block at the function's base (when memory decoding is on).
  void Remap();
  // Every byte of the flash from here on is erased (0xFF).
  size_t erased_from() const { return dirty_; }
  // A register's value now, read without side effects or a trace line.
  uint32_t Peek(uint64_t offset) const { return ReadRegister(offset); }
  // The last write to each double word of the block, read-only ones
  // included: the bytes written (lanes not written are 0), which lanes, and
  // how many writes it took.
  struct RegisterWrite {
    uint32_t value = 0;
    uint32_t lanes = 0;
    uint64_t count = 0;
  };
  const std::map<uint64_t, RegisterWrite>& last_writes() const { return last_writes_; }
  // True while a cycle runs (at the machine's present time).
  bool cycle_in_progress();
  // Simulated time a cycle of `count` data bytes takes on the wire.
  uint64_t CycleDurationPs(uint32_t cycle, uint32_t count) const;

 private:
  uint32_t ReadRegister(uint64_t offset) const;
  void WriteRegister(uint64_t offset, uint32_t value, uint32_t byte_mask);
  void StartCycle();
  // Ends the running cycle once its time has come.
  void Settle();
  bool HostMayRead(uint32_t first, uint32_t count) const;
  uint32_t RegionAccess() const;

  Machine& machine_;
  SpiControllerFunction pci_;
  // Sets the flash to `head` followed by erased bytes up to `size`.
  void LoadImage(const Bytes& head, uint64_t size);

  uint32_t descriptor_control_fixed_;
  // The flash: its first size_ bytes. Past dirty_ every byte of the buffer
  // is 0xFF, so a new image only rewrites what the last one wrote.
  Bytes buffer_;
  size_t size_ = 0;
  size_t dirty_ = 0;
  FlashDescriptor descriptor_;
  std::array<SpiFlashPart*, 2> parts_{};

  uint32_t status_control_ = 0;
  uint32_t flash_address_ = 0;
  std::array<uint32_t, kDataWords> data_{};
  uint32_t descriptor_control_ = 0;  // the kept bits
  std::map<uint64_t, RegisterWrite> last_writes_;
  bool mapped_ = false;
  uint64_t clock_hz_;
  // The running cycle: what it ends with, and when.
  struct Running {
    bool active = false;
    uint64_t ends_ps = 0;
    uint32_t status = 0;  // done, or error and access error
    uint32_t count = 0;
    std::array<uint8_t, 4 * kDataWords> bytes{};
  } running_;
};

}  // namespace sim
