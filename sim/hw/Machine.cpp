/*
 * Routes simulated port, memory and PCI configuration accesses to device models and moves a
 * simulated clock forward as they happen. A single access is checked for width, resolved to a
 * device, masked to its width, recorded, traced and finally charged, so its trace line is stamped
 * before its own cost is added. Both address maps are lists searched from the newest entry back,
 * and memory addresses are tried against the PCI Express window before the map. The maps hold
 * plain pointers, so a device has to stay alive for as long as it is mapped.
 */
#include "Machine.h"
#include "sim/Records.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr uint64_t kPsPerSecond = 1000000000000ULL;

// Eight bytes are refused here although WidthMask accepts them, so the widths are listed by hand.
// The callers check before touching a log, a device or the clock, so a bad width leaves no trace
// of itself.
void CheckIoWidth(const char* op, uint16_t port, uint8_t width) {
  if (width == 1 || width == 2 || width == 4) return;
  char msg[96];
  std::snprintf(msg, sizeof msg, "%s: width %u at port 0x%x (1, 2 or 4 expected)", op, unsigned(width),
                unsigned(port));
  throw std::invalid_argument(msg);
}

void CheckMmioWidth(const char* op, uint64_t address, uint8_t width) {
  // WidthMask gives 0 for a width it does not support, which makes a nonzero mask the width test.
  if (WidthMask(width) != 0) return;
  char msg[112];
  std::snprintf(msg, sizeof msg, "%s: width %u at address 0x%llx (1, 2, 4 or 8 expected)", op, unsigned(width),
                (unsigned long long)address);
  throw std::invalid_argument(msg);
}

// Packs the three numbers into one key for comparing slots: bus 1, device 2, function 3 gives
// 0x100 | 0x10 | 0x3 = 0x113. The masks would fold device 0x20 onto device 0, so callers reject
// out-of-range numbers first.
uint32_t Bdf(uint8_t bus, uint8_t device, uint8_t function) {
  return uint32_t(bus) << 8 | uint32_t(device & 0x1F) << 3 | (function & 0x7);
}

}  // namespace

// ---------------------------------------------------------------------------
// PCI function configuration space

PciFunction::PciFunction(uint16_t vendor_id, uint16_t device_id) {
  Set16(kVendorId, vendor_id);
  Set16(kDeviceId, device_id);
}

uint32_t PciFunction::Get(uint16_t offset, uint8_t width) const {
  if (width != 1 && width != 2 && width != 4) return 0xFFFFFFFFu;
  // A 2-byte read at offset 4095 would end at 4097, past the 4096 bytes, and returns 0xFFFF.
  if (uint32_t(offset) + width > kSpaceSize) return uint32_t(WidthMask(width));
  uint32_t v = 0;
  for (uint8_t i = 0; i < width; ++i) v |= uint32_t(space_[offset + i]) << (8 * i);
  return v;
}

uint32_t PciFunction::ReadConfig(uint16_t offset, uint8_t width) { return Get(offset, width); }

// This base version makes every byte writable, the ID registers included; a model with read-only
// bits has to override it. The Set helpers store straight into the bytes and bypass such an
// override.
void PciFunction::WriteConfig(uint16_t offset, uint8_t width, uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || uint32_t(offset) + width > kSpaceSize) return;
  for (uint8_t i = 0; i < width; ++i) space_[offset + i] = uint8_t(value >> (8 * i));
}

void PciFunction::Set8(uint16_t offset, uint8_t v) {
  if (offset >= kSpaceSize) throw std::out_of_range("PciFunction::Set8: offset past 4 KiB");
  space_[offset] = v;
}

void PciFunction::Set16(uint16_t offset, uint16_t v) {
  if (uint32_t(offset) + 2 > kSpaceSize) throw std::out_of_range("PciFunction::Set16: offset past 4 KiB");
  // Low byte first: 0x1234 is stored as 0x34, then 0x12.
  space_[offset] = uint8_t(v);
  space_[offset + 1] = uint8_t(v >> 8);
}

void PciFunction::Set32(uint16_t offset, uint32_t v) {
  if (uint32_t(offset) + 4 > kSpaceSize) throw std::out_of_range("PciFunction::Set32: offset past 4 KiB");
  for (int i = 0; i < 4; ++i) space_[offset + i] = uint8_t(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// Machine

Machine::Machine(Trace& trace) : trace_(trace) {
  // The built-in devices are mapped first, which gives them the lowest precedence in FindIo.
  MapIo(0x70, 2, &cmos_);
  MapIo(0x80, 1, &post_);
}

Machine::~Machine() = default;

void Machine::TraceAccess(TraceKind kind, const char* op, uint8_t width, const char* where, uint64_t at,
                          uint64_t value) {
  // Leaves before any formatting, so a disabled trace costs no string work on each access.
  if (!trace_.enabled) return;
  char detail[80];
  std::snprintf(detail, sizeof detail, "%s=0x%llx value=0x%llx", where, (unsigned long long)at,
                (unsigned long long)value);
  // The operation name carries the width in bits, so a 4-byte "in" appears as "in32".
  trace_.Add(kind, std::string(op) + std::to_string(unsigned(width) * 8), detail, now_ps_);
}

// -- port I/O

void Machine::MapIo(uint16_t first_port, uint16_t count, IoDevice* device) {
  if (count == 0) return;
  // The sum is the port after the last one: port 0xFFFF with a count of 1 gives 0x10000 and is
  // accepted, a count of 2 is not.
  if (uint32_t(first_port) + count > 0x10000) throw std::invalid_argument("MapIo: range runs past port 0xFFFF");
  io_map_.push_back(IoMapping{first_port, count, device});
}

// Only the first port of an access is looked up, whatever the width. The offset is written only
// when a device is found.
IoDevice* Machine::FindIo(uint16_t port, uint16_t* offset) const {
  for (auto it = io_map_.rbegin(); it != io_map_.rend(); ++it) {
    if (port >= it->first && uint32_t(port) < uint32_t(it->first) + it->count) {
      *offset = uint16_t(port - it->first);
      return it->device;
    }
  }
  return nullptr;
}

uint32_t Machine::IoRead(uint16_t port, uint8_t width) {
  CheckIoWidth("in", port, width);
  const auto mask = uint32_t(WidthMask(width));
  uint16_t offset = 0;
  IoDevice* dev = FindIo(port, &offset);
  const uint32_t value = dev ? dev->IoRead(offset, width) & mask : mask;
  // Recorded after the device has answered, since the value is not known earlier.
  Record(io_log_, IoAccess{false, port, width, value, interrupts_enabled_});
  TraceAccess(TraceKind::Io, "in", width, "port", port, value);
  now_ps_ += io_cost_ps;
  return value;
}

void Machine::IoWrite(uint16_t port, uint8_t width, uint32_t value) {
  CheckIoWidth("out", port, width);
  value &= uint32_t(WidthMask(width));
  // Recorded and traced before the device runs, so whatever its handler logs or traces comes after
  // the write that caused it.
  Record(io_log_, IoAccess{true, port, width, value, interrupts_enabled_});
  TraceAccess(TraceKind::Io, "out", width, "port", port, value);
  uint16_t offset = 0;
  if (IoDevice* dev = FindIo(port, &offset)) dev->IoWrite(offset, width, value);
  now_ps_ += io_cost_ps;
}

// -- MMIO

void Machine::MapMmio(uint64_t base, uint64_t size, MmioDevice* device) {
  if (size == 0) return;
  // Tests the last byte rather than the end, so a window that finishes exactly at the top of the
  // 64-bit space is still accepted.
  if (base + size - 1 < base) throw std::invalid_argument("MapMmio: range runs past the end of the address space");
  mmio_map_.push_back(MmioMapping{base, size, device});
}

void Machine::ReplaceMmio(const MmioDevice* old, uint64_t base, uint64_t size, MmioDevice* device) {
  // Checked before anything changes, so a throw leaves the map as it was.
  if (size != 0 && base + size - 1 < base) throw std::invalid_argument("ReplaceMmio: range runs past the end of the address space");
  auto first = std::find_if(mmio_map_.begin(), mmio_map_.end(), [old](const MmioMapping& m) { return m.device == old; });
  if (first == mmio_map_.end()) {
    MapMmio(base, size, device);
    return;
  }
  const size_t at = size_t(first - mmio_map_.begin());
  mmio_map_[at] = MmioMapping{base, size, device};
  // Goes from the back down to the entry after `at`, so an erase shifts only entries already
  // visited and the index `at` stays valid for the step below.
  for (size_t i = mmio_map_.size(); i-- > at + 1;)
    if (mmio_map_[i].device == old) mmio_map_.erase(mmio_map_.begin() + long(i));
  if (size == 0) mmio_map_.erase(mmio_map_.begin() + long(at));
}

MmioDevice* Machine::FindMmio(uint64_t address, uint64_t* offset) const {
  for (auto it = mmio_map_.rbegin(); it != mmio_map_.rend(); ++it) {
    // Compares the distance from the base instead of computing base + size, which would wrap to 0
    // for a window ending at the top of the address space.
    if (address >= it->base && address - it->base < it->size) {
      *offset = address - it->base;
      return it->device;
    }
  }
  return nullptr;
}

uint64_t Machine::MmioRead(uint64_t address, uint8_t width) {
  CheckMmioWidth("read", address, width);
  const uint64_t mask = WidthMask(width);
  uint64_t value = mask;
  PciFunction* fn = nullptr;
  uint16_t reg = 0;
  uint64_t offset = 0;
  // An address inside the window never falls through to the map, even when no function is attached
  // there; it then reads all ones.
  if (PcieDecode(address, &fn, &reg)) {
    // Each half is decoded on its own, so 8 bytes at register 0xFFC take their upper half from
    // register 0 of the next function. The log and the clock still see one access.
    value = width == 8 ? PcieRead(address, 4) | uint64_t(PcieRead(address + 4, 4)) << 32 : PcieRead(address, width);
  } else if (MmioDevice* dev = FindMmio(address, &offset)) {
    value = dev->MmioRead(offset, width) & mask;
  }
  Record(mmio_log_, MmioAccess{false, address, width, value});
  TraceAccess(TraceKind::Mmio, "read", width, "address", address, value);
  now_ps_ += mmio_cost_ps;
  return value;
}

void Machine::MmioWrite(uint64_t address, uint8_t width, uint64_t value) {
  CheckMmioWidth("write", address, width);
  value &= WidthMask(width);
  Record(mmio_log_, MmioAccess{true, address, width, value});
  TraceAccess(TraceKind::Mmio, "write", width, "address", address, value);
  PciFunction* fn = nullptr;
  uint16_t reg = 0;
  uint64_t offset = 0;
  if (PcieDecode(address, &fn, &reg)) {
    if (width == 8) {
      PcieWrite(address, 4, uint32_t(value));
      PcieWrite(address + 4, 4, uint32_t(value >> 32));
    } else {
      PcieWrite(address, width, uint32_t(value));
    }
  } else if (MmioDevice* dev = FindMmio(address, &offset)) {
    dev->MmioWrite(offset, width, value);
  }
  now_ps_ += mmio_cost_ps;
}

// -- PCI Express configuration space

void Machine::AttachPci(uint8_t bus, uint8_t device, uint8_t function, PciFunction* fn) {
  if (device > 0x1F || function > 0x7) throw std::invalid_argument("AttachPci: device or function out of range");
  const uint32_t bdf = Bdf(bus, device, function);
  for (auto it = pci_.begin(); it != pci_.end(); ++it) {
    if (it->bdf == bdf) {
      if (fn) {
        it->fn = fn;
      } else {
        pci_.erase(it);
      }
      // Returns at once because the erase above invalidates the iterator, and a key occurs at most
      // once in the list.
      return;
    }
  }
  if (fn) pci_.push_back(PciSlot{bdf, fn});
}

PciFunction* Machine::FindPci(uint8_t bus, uint8_t device, uint8_t function) const {
  if (device > 0x1F || function > 0x7) return nullptr;
  const uint32_t bdf = Bdf(bus, device, function);
  for (const auto& slot : pci_) {
    if (slot.bdf == bdf) return slot.fn;
  }
  return nullptr;
}

// With the window at 0xE0000000, address 0xE0113004 has offset 0x113004: bus 1, device 2, function
// 3, register 4. Testing the lower bound first keeps the subtraction from wrapping.
bool Machine::PcieDecode(uint64_t address, PciFunction** fn, uint16_t* reg) const {
  if (address < pcie_window_base || address - pcie_window_base >= kPcieWindowSize) return false;
  const uint64_t off = address - pcie_window_base;
  const auto bus = uint8_t(off >> 20);
  const auto device = uint8_t((off >> 15) & 0x1F);
  const auto function = uint8_t((off >> 12) & 0x7);
  *fn = FindPci(bus, device, function);
  *reg = uint16_t(off & 0xFFF);
  return true;
}

uint32_t Machine::PcieRead(uint64_t address, uint8_t width) const {
  PciFunction* fn = nullptr;
  uint16_t reg = 0;
  const auto mask = uint32_t(WidthMask(width));
  if (!PcieDecode(address, &fn, &reg) || !fn) return mask;
  return fn->ReadConfig(reg, width) & mask;
}

void Machine::PcieWrite(uint64_t address, uint8_t width, uint32_t value) {
  PciFunction* fn = nullptr;
  uint16_t reg = 0;
  if (PcieDecode(address, &fn, &reg) && fn) fn->WriteConfig(reg, width, value);
}

// -- time and the processor

uint64_t Machine::ReadTsc() {
  // The product needs 128 bits: at 2.4 GHz it passes 2^64 after about 7.7 ms of simulated time.
  // Dividing last keeps the precision; 1 us is 1000000 ps and yields 2400 ticks.
  const auto elapsed = uint64_t((unsigned __int128)now_ps_ * tsc_hz / kPsPerSecond);
  const uint64_t value = tsc_start + elapsed;  // wraps like the real counter
  if (trace_.enabled) {
    char detail[40];
    std::snprintf(detail, sizeof detail, "value=0x%llx", (unsigned long long)value);
    trace_.Add(TraceKind::Cpu, "rdtsc", detail, now_ps_);
  }
  now_ps_ += tsc_cost_ps;
  return value;
}

uint64_t Machine::ReadFlags() const { return kFlagsReserved1 | (interrupts_enabled_ ? kFlagsInterrupt : 0); }

void Machine::SetInterruptFlag(bool enable) {
  interrupts_enabled_ = enable;
  if (enable) {
    ++sti_count;
  } else {
    ++cli_count;
  }
  trace_.Add(TraceKind::Cpu, enable ? "sti" : "cli", {}, now_ps_);
}

void Machine::Pause() {
  trace_.Add(TraceKind::Cpu, "pause", {}, now_ps_);
  now_ps_ += pause_cost_ps;
}

// Adds a trace line but no time, unlike Pause, so a loop that only fences would not see the clock
// move.
void Machine::Fence() { trace_.Add(TraceKind::Cpu, "fence", {}, now_ps_); }

// The clock, the interrupt flag and the mappings carry on unchanged.
void Machine::ClearLogs() {
  io_log_.clear();
  mmio_log_.clear();
  cli_count = 0;
  sti_count = 0;
}

// bulk reads of memory-backed windows (flash)
bool Machine::InMemoryWindow(uint64_t address) const {
  uint64_t offset = 0;
  MmioDevice* dev = FindMmio(address, &offset);
  uint8_t probe = 0;
  // Asks the device for one byte, since ReadBlock is the only way to learn whether it is
  // memory-backed. Nothing is traced or charged for the question.
  return dev != nullptr && dev->ReadBlock(offset, 1, &probe);
}

bool Machine::ReadMmioBlock(uint64_t address, uint64_t size, uint8_t* out) {
  uint64_t offset = 0;
  MmioDevice* dev = FindMmio(address, &offset);
  if (dev == nullptr || size == 0 || address + size < address) return false;
  // The same device must answer for the last byte too.
  uint64_t last_offset = 0;
  // The offsets must be size - 1 apart as well, because one device may be mapped twice: first and
  // last byte could then fall in different mappings of it.
  if (FindMmio(address + size - 1, &last_offset) != dev || last_offset - offset != size - 1) return false;
  // The copy comes before the trace line and the cost, so a refused read leaves neither.
  if (!dev->ReadBlock(offset, size, out)) return false;
  trace_.Add(TraceKind::Mmio, "read-block", std::string(dev->Name()) + " address=0x" + [&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx size=%llu", static_cast<unsigned long long>(address),
                  static_cast<unsigned long long>(size));
    return std::string(buf);
  }(), now_ps_);
  now_ps_ += mmio_cost_ps;
  return true;
}

}  // namespace sim
