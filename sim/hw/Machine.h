// The simulated machine around the driver: the port-I/O bus and the MMIO map
// with their device models, PCI Express configuration space behind the
// memory-mapped window, a simulated clock with the processor's time-stamp
// counter, and the interrupt flag. Every access is logged for the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../Trace.h"

namespace sim {

// A device model on the port-I/O bus (QEMU style: state, named register
// offsets, one read and one write handler, a reset).
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual const char* Name() const = 0;
  // Offset is the port minus the first port the device was mapped at.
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
};

// A PCI function's configuration space (4 KiB, little-endian). Writes go
// through WriteConfig so a model can keep read-only and write-one-to-clear bits.
class PciFunction {
 public:
  PciFunction(uint16_t vendor_id, uint16_t device_id);
  virtual ~PciFunction() = default;
  virtual uint32_t ReadConfig(uint16_t offset, uint8_t width);
  virtual void WriteConfig(uint16_t offset, uint8_t width, uint32_t value);
  // Direct access to the backing bytes, for set-up by the board and tests.
  uint8_t* space() { return space_; }
  void Set8(uint16_t offset, uint8_t v);
  void Set16(uint16_t offset, uint16_t v);
  void Set32(uint16_t offset, uint32_t v);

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
class Cmos : public IoDevice {
 public:
  const char* Name() const override { return "cmos"; }
  uint32_t IoRead(uint16_t offset, uint8_t width) override;
  void IoWrite(uint16_t offset, uint8_t width, uint32_t value) override;
  void Reset() override;
  uint8_t index_port = 0;  // last byte written to port 0x70 (NMI bit included)
  uint8_t ram[128] = {};
};

// The POST-code port 0x80: records every write, 8 or 16 bits, in order.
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
  uint32_t IoRead(uint16_t port, uint8_t width);
  void IoWrite(uint16_t port, uint8_t width, uint32_t value);
  // The machine does not own the device.
  void MapIo(uint16_t first_port, uint16_t count, IoDevice* device);

  // -- MMIO. An unmapped address reads all ones; writes are dropped.
  uint64_t MmioRead(uint64_t address, uint8_t width);
  void MmioWrite(uint64_t address, uint8_t width, uint64_t value);
  void MapMmio(uint64_t base, uint64_t size, MmioDevice* device);

  // -- PCI Express configuration space, decoded from the window at
  // pcie_window_base (256 buses of 32 devices of 8 functions, 4 KiB each).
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

  // -- time-stamp counter: tsc_start + now * tsc_hz.
  uint64_t ReadTsc();
  uint64_t tsc_hz = 2400000000ULL;
  uint64_t tsc_start = 0;

  // -- flags register and interrupt flag (bit 9).
  uint64_t ReadFlags() const;
  void SetInterruptFlag(bool enable);
  bool interrupts_enabled() const { return interrupts_enabled_; }
  void set_interrupts_enabled(bool on) { interrupts_enabled_ = on; }
  void Pause();
  void Fence();

  // -- built-in devices
  Cmos& cmos() { return cmos_; }
  PostPort& post() { return post_; }

  // -- access logs (the trace also gets one line per access)
  const std::vector<IoAccess>& io_log() const { return io_log_; }
  const std::vector<MmioAccess>& mmio_log() const { return mmio_log_; }
  void ClearLogs();
  // Number of cli/sti operations seen, for tests of interrupt handling.
  uint64_t cli_count = 0;
  uint64_t sti_count = 0;

  Trace& trace() { return trace_; }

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
  bool PcieDecode(uint64_t address, PciFunction** fn, uint16_t* reg) const;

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
};

}  // namespace sim
