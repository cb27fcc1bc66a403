// The simulated machine around the driver: the port-I/O bus and the MMIO map
// with their device models, PCI Express configuration space behind the
// memory-mapped window, a simulated clock with the processor's time-stamp
// counter, and the interrupt flag. Every access is logged for the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../Trace.h"

namespace sim {

class Chipset;  // sim/Chipset.h

// The bits an access of `width` bytes carries: 0xFF, 0xFFFF, 0xFFFFFFFF or all
// 64 for widths 1, 2, 4 and 8; 0 for any other width.
constexpr uint64_t WidthMask(uint8_t width) {
  switch (width) {
    case 1: return 0xFFULL;
    case 2: return 0xFFFFULL;
    case 4: return 0xFFFFFFFFULL;
    case 8: return ~0ULL;
    default: return 0;
  }
}

// A device model on the port-I/O bus: its state, named register offsets,
// one read and one write handler, and a reset.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual const char* Name() const = 0;
  // Offset is the port minus the first port the device was mapped at. The
  // device that claims the first port of an access gets all of it, so a
  // device whose registers are bytes decides itself what the upper byte lanes
  // of a wider access mean.
  virtual uint32_t IoRead(uint16_t offset, uint8_t width) = 0;
  virtual void IoWrite(uint16_t offset, uint8_t width, uint32_t value) = 0;
  virtual void Reset() {}
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual const char* Name() const = 0;
  virtual uint64_t MmioRead(uint64_t offset, uint8_t width) = 0;
  virtual void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) = 0;
  virtual void Reset() {}
  // bulk reads of memory-backed windows (flash)
  // Copies `size` bytes from `offset` on into `out` without side effects;
  // false when the device is not memory-backed or the range passes its end.
  virtual bool ReadBlock(uint64_t offset, uint64_t size, uint8_t* out) {
    (void)offset, (void)size, (void)out;
    return false;
  }
};

// A PCI function's configuration space (4 KiB, little-endian). Writes go
// through WriteConfig so a model can keep read-only and write-one-to-clear bits.
// ReadConfig/WriteConfig take widths 1, 2 and 4 at any offset; an access that
// does not fit inside the 4 KiB reads all ones and writes nothing. The Set
// helpers throw std::out_of_range for such an offset.
class PciFunction {
 public:
  static constexpr uint16_t kSpaceSize = 4096;
  static constexpr uint16_t kVendorId = 0x00;
  static constexpr uint16_t kDeviceId = 0x02;

  PciFunction(uint16_t vendor_id, uint16_t device_id);
  virtual ~PciFunction() = default;
  virtual uint32_t ReadConfig(uint16_t offset, uint8_t width);
  virtual void WriteConfig(uint16_t offset, uint8_t width, uint32_t value);
  // Direct access to the backing bytes, for set-up by the board and tests.
  uint8_t* space() { return space_; }
  void Set8(uint16_t offset, uint8_t v);
  void Set16(uint16_t offset, uint16_t v);
  void Set32(uint16_t offset, uint32_t v);
  uint32_t Get(uint16_t offset, uint8_t width) const;  // bytes as stored, no side effects

 protected:
  uint8_t space_[4096] = {};
};

struct IoAccess {
  bool write;
  uint16_t port;
  uint8_t width;
  uint32_t value;
  bool interrupts_enabled;  // interrupt flag at the moment of the access
};

struct MmioAccess {
  bool write;
  uint64_t address;
  uint8_t width;
  uint64_t value;
};

// CMOS/RTC behind ports 0x70/0x71: 128 registers, bit 7 of the index port is
// the NMI-disable bit and reads back from port 0x70.
//
// The clock part is kept minimal: the time and alarm registers 0x00-0x09 and
// the status registers A, B and C hold whatever is written (the clock does not
// tick, no update cycle runs and reading C clears nothing); status register D
// always reads with bit 7 set (battery good, RAM and time valid), its other
// bits as written. The 128 bytes are battery-backed, so Reset keeps them and
// clears only the index.
//
// The ports are byte registers. A wider access at port 0x70 is split into
// byte lanes as the bus does it: lane 0 goes to 0x70, lane 1 to 0x71; lanes
// beyond 0x71 read all ones and their writes are dropped.
class Cmos : public IoDevice {
 public:
  static constexpr uint16_t kIndexPort = 0;  // offset of port 0x70
  static constexpr uint16_t kDataPort = 1;   // offset of port 0x71
  static constexpr uint8_t kNmiDisable = 0x80;
  static constexpr uint8_t kIndexMask = 0x7F;
  static constexpr uint8_t kRegisterCount = 128;
  static constexpr uint8_t kStatusA = 0x0A;
  static constexpr uint8_t kStatusB = 0x0B;
  static constexpr uint8_t kStatusC = 0x0C;
  static constexpr uint8_t kStatusD = 0x0D;
  static constexpr uint8_t kStatusDValid = 0x80;

  const char* Name() const override { return "cmos"; }
  uint32_t IoRead(uint16_t offset, uint8_t width) override;
  void IoWrite(uint16_t offset, uint8_t width, uint32_t value) override;
  void Reset() override;
  // Sets registers first .. first + bytes.size() - 1, for board set-up;
  // throws std::out_of_range (and changes nothing) if they pass register 0x7F.
  void Load(std::span<const uint8_t> bytes, uint8_t first = 0);
  // The value a read of the data port returns for register `reg` (0-0x7F).
  uint8_t ReadRegister(uint8_t reg) const;
  uint8_t index_port = 0;  // last byte written to port 0x70 (NMI bit included)
  uint8_t ram[128] = {};
};

// The POST-code port 0x80: records every write, 8 or 16 bits, in order; a
// 16-bit write is one code of width 2. A read returns the last byte written,
// as many boards' port-80 latches do, or 0xFF before any write; the upper
// lanes of a wider read are all ones.
class PostPort : public IoDevice {
 public:
  struct Code {
    uint8_t width;
    uint32_t value;
  };
  const char* Name() const override { return "post"; }
  uint32_t IoRead(uint16_t offset, uint8_t width) override;
  void IoWrite(uint16_t offset, uint8_t width, uint32_t value) override;
  void Reset() override { codes.clear(); }
  std::vector<Code> codes;
};

class Machine {
 public:
  explicit Machine(Trace& trace);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // -- port I/O. An unclaimed port reads all ones; writes to it are dropped.
  // Widths are 1, 2 or 4 (std::invalid_argument otherwise); values are
  // masked to the width both ways.
  uint32_t IoRead(uint16_t port, uint8_t width);
  void IoWrite(uint16_t port, uint8_t width, uint32_t value);
  // The machine does not own the device. A later mapping takes precedence
  // over an earlier one where they overlap, so a board or a test can put its
  // own model over a built-in one. Throws std::invalid_argument for a range
  // that runs past port 0xFFFF; a count of 0 maps nothing.
  void MapIo(uint16_t first_port, uint16_t count, IoDevice* device);

  // -- MMIO. An unmapped address reads all ones; writes are dropped.
  // Widths are 1, 2, 4 or 8. The PCI Express window is decoded before the
  // map. Mappings behave as for port I/O.
  uint64_t MmioRead(uint64_t address, uint8_t width);
  void MmioWrite(uint64_t address, uint8_t width, uint64_t value);
  void MapMmio(uint64_t base, uint64_t size, MmioDevice* device);
  // Maps `device` where the first mapping of `old` stands (keeping its
  // precedence over the mappings made before and after it) and drops old's
  // other mappings; where old has none, as MapMmio. A size of 0 only drops
  // old's mappings.
  void ReplaceMmio(const MmioDevice* old, uint64_t base, uint64_t size, MmioDevice* device);
  // Drops every mapping of `device`, for a model whose registers move (a
  // base address register written).
  void UnmapMmio(const MmioDevice* device) {
    std::erase_if(mmio_map_, [device](const MmioMapping& m) { return m.device == device; });
  }

  // -- PCI Express configuration space, decoded from the window at
  // pcie_window_base (256 buses of 32 devices of 8 functions, 4 KiB each):
  // address = base + (bus << 20 | device << 15 | function << 12 | register).
  // An absent function reads all ones and ignores writes. An 8-byte access
  // is made as two 4-byte configuration accesses, low half first.
  // Attaching to a taken address replaces the function; nullptr detaches.
  static constexpr uint64_t kPcieWindowSize = 256ULL << 20;
  void AttachPci(uint8_t bus, uint8_t device, uint8_t function, PciFunction* fn);
  PciFunction* FindPci(uint8_t bus, uint8_t device, uint8_t function) const;
  uint64_t pcie_window_base = 0xE0000000ULL;

  // -- time. Simulated picoseconds since power-on; nothing sleeps.
  uint64_t now_ps() const { return now_ps_; }
  void AdvancePs(uint64_t ps) { now_ps_ += ps; }
  void AdvanceUs(uint64_t us) { now_ps_ += us * 1000000ULL; }
  // Time each kind of access costs, so that polling loops see time pass.
  uint64_t io_cost_ps = 1000000;   // 1 us per port access
  uint64_t mmio_cost_ps = 100000;  // 100 ns per MMIO access
  uint64_t tsc_cost_ps = 10000;    // 10 ns per time-stamp read
  uint64_t pause_cost_ps = 10000;  // 10 ns per pause

  // -- time-stamp counter: tsc_start + now * tsc_hz, counting modulo 2^64.
  // The value is the one at the moment of the read; the read then costs
  // tsc_cost_ps.
  uint64_t ReadTsc();
  uint64_t tsc_hz = 2400000000ULL;
  uint64_t tsc_start = 0;

  // -- flags register and interrupt flag (bit 9).
  static constexpr uint64_t kFlagsReserved1 = 0x2;  // bit 1 always reads as 1
  static constexpr uint64_t kFlagsInterrupt = 0x200;
  uint64_t ReadFlags() const;
  // sti (true) or cli (false): counted and traced even when the flag does
  // not change.
  void SetInterruptFlag(bool enable);
  bool interrupts_enabled() const { return interrupts_enabled_; }
  // Set-up only: neither counted nor traced.
  void set_interrupts_enabled(bool on) { interrupts_enabled_ = on; }
  void Pause();  // spin-loop hint: costs pause_cost_ps
  void Fence();  // orders accesses; the simulated machine is in order already

  // -- built-in devices
  Cmos& cmos() { return cmos_; }
  PostPort& post() { return post_; }

  // -- access logs (the trace also gets one line per access)
  const std::vector<IoAccess>& io_log() const { return io_log_; }
  const std::vector<MmioAccess>& mmio_log() const { return mmio_log_; }
  // Forgets the logged accesses and the cli/sti counts (not the trace, which
  // has its own Clear).
  void ClearLogs();
  // Number of cli/sti operations seen, for tests of interrupt handling.
  uint64_t cli_count = 0;
  uint64_t sti_count = 0;

  Trace& trace() { return trace_; }

  // bulk reads of memory-backed windows (flash)
  // True when `address` lies in a mapped window (an MMIO device that reads
  // in bulk). ReadMmioBlock copies `size` bytes from there when the one
  // device covers the whole range: one trace line and one access's cost,
  // not one per byte; false (nothing copied) otherwise.
  bool InMemoryWindow(uint64_t address) const;
  bool ReadMmioBlock(uint64_t address, uint64_t size, uint8_t* out);

 private:
  struct IoMapping {
    uint16_t first;
    uint16_t count;
    IoDevice* device;
  };
  struct MmioMapping {
    uint64_t base;
    uint64_t size;
    MmioDevice* device;
  };
  struct PciSlot {
    uint32_t bdf;
    PciFunction* fn;
  };
  IoDevice* FindIo(uint16_t port, uint16_t* offset) const;
  MmioDevice* FindMmio(uint64_t address, uint64_t* offset) const;
  // True if the address falls in the window; *fn is then the function
  // (nullptr if absent) and *reg the register offset.
  bool PcieDecode(uint64_t address, PciFunction** fn, uint16_t* reg) const;
  uint32_t PcieRead(uint64_t address, uint8_t width) const;
  void PcieWrite(uint64_t address, uint8_t width, uint32_t value);
  void TraceAccess(TraceKind kind, const char* op, uint8_t width, const char* where, uint64_t at, uint64_t value);

  Trace& trace_;
  uint64_t now_ps_ = 0;
  bool interrupts_enabled_ = true;
  std::vector<IoMapping> io_map_;
  std::vector<MmioMapping> mmio_map_;
  std::vector<PciSlot> pci_;
  std::vector<IoAccess> io_log_;
  std::vector<MmioAccess> mmio_log_;
  Cmos cmos_;
  PostPort post_;

 public:
  // The PCH devices and flash parts a board attached (sim/Chipset.h). Held
  // here and declared last, so that they go before the buses they sit on.
  std::shared_ptr<Chipset> chipset;
};

}  // namespace sim
