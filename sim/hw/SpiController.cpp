// The PCH SPI controller model.
#include "sim/hw/SpiController.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint8_t kSpiBus = 0;
constexpr uint8_t kSpiDevice = 31;
constexpr uint8_t kSpiFunction = 5;

// Status bits that a write of 1 clears, and control bits software may set.
constexpr uint32_t kWriteOneToClear = SpiController::kDone | SpiController::kError | SpiController::kAccessError;
// kGo is left out, so it is never stored: it only triggers StartCycle.
constexpr uint32_t kControlWritable = SpiController::kCycleMask | SpiController::kByteCountMask;

}  // namespace

// ---------------------------------------------------------------- PCI function

SpiControllerFunction::SpiControllerFunction(SpiController& controller)
    : PciFunction(kIntelVendorId, kSpiDeviceId), controller_(controller) {
  Set8(0x08, 0x31);       // revision
  Set8(0x09, 0x00);       // class: serial bus controller, other
  Set8(0x0A, 0x80);
  Set8(0x0B, 0x0C);
  Set16(kCommand, kCommandMemory | kCommandBusMaster);
  // Taken last, so that it holds the values set above for ResetConfig to put back.
  std::copy(space_, space_ + sizeof initial_, initial_);
}

// Stores the BAR directly, without the kBarMask wiring of WriteConfig, and remaps even when
// nothing changed.
void SpiControllerFunction::ResetConfig(uint32_t bar) {
  std::fill(space_, space_ + kSpaceSize, 0);
  std::copy(initial_, initial_ + sizeof initial_, space_);
  Set32(kBar0, bar);
  controller_.Remap();
}

void SpiControllerFunction::WriteConfig(uint16_t offset, uint8_t width, uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || uint32_t(offset) + width > kSpaceSize) return;
  const uint32_t old_bar = Get(kBar0, 4);
  const uint16_t old_command = uint16_t(Get(kCommand, 2));
  for (uint8_t i = 0; i < width; ++i) {
    const uint16_t at = uint16_t(offset + i);
    const uint8_t byte = uint8_t(value >> (8 * i));
    if (at >= kBar0 && at < kBar0 + 4) {
      // A BAR sizing write of all ones therefore reads back as kBarMask.
      const uint8_t keep = uint8_t(kBarMask >> (8 * (at - kBar0)));  // writable bits of this byte
      space_[at] = uint8_t(byte & keep);
    } else if (at == kCommand) {
      space_[at] = uint8_t((space_[at] & ~(kCommandMemory | kCommandBusMaster)) |
                           (byte & (kCommandMemory | kCommandBusMaster)));
    } else if (at < 0x40) {
      // The rest of the header is read-only.
    } else {
      space_[at] = byte;
    }
  }
  // Compared after all lanes are stored, so one access remaps at most once, with the complete new
  // BAR.
  if (Get(kBar0, 4) != old_bar || uint16_t(Get(kCommand, 2)) != old_command) controller_.Remap();
}

// ---------------------------------------------------------------- controller

SpiController::SpiController(Machine& machine, const SpiControllerSpec& desc)
    : machine_(machine),
      pci_(*this),
      descriptor_control_fixed_(0),
      clock_hz_(desc.clock_hz) {
  machine_.AttachPci(kSpiBus, kSpiDevice, kSpiFunction, &pci_);
  Reconfigure(desc);
}

// Both checks on the spec come before any member changes. The image must be loaded before its
// descriptor is decoded, and ResetConfig comes last because it maps the registers again. Attached
// parts stay attached.
void SpiController::Reconfigure(const SpiControllerSpec& desc) {
  if ((desc.bar & ~SpiControllerFunction::kBarMask) && desc.bar != SpiControllerSpec::kBarReadsAllOnes)
    throw std::invalid_argument("the SPI controller's base address must be 4 KiB aligned");
  if (desc.clock_hz == 0) throw std::invalid_argument("the SPI clock must be above 0 Hz");
  clock_hz_ = desc.clock_hz;
  // Bits software can write are taken out of the fixed value, since descriptor_control() ORs the
  // two and a fixed 1 could never be cleared.
  descriptor_control_fixed_ = desc.descriptor_control_fixed & ~kDescriptorControlKept;
  if (desc.image.empty()) {
    LoadImage(BuildFlashDescriptor(desc.layout), FlashLayoutSize(desc.layout));
  } else {
    LoadImage(desc.image, FlashImageSize(desc));
  }
  descriptor_ = DecodeFlashDescriptor(image());
  Reset();
  last_writes_.clear();
  // All ones is stored as it is: a register that reads so decodes nothing.
  pci_.ResetConfig(desc.bar);
}

// Keeps every buffer byte from dirty_ on at 0xFF, so that a reload refills only what the last head
// wrote. After a head of 16384 bytes, one of 4096 erases bytes 4096 to 16383 and sets dirty_ to
// 4096. The buffer never shrinks; size_ is the length in use, and a head longer than that is cut.
void SpiController::LoadImage(const Bytes& head, uint64_t size) {
  if (size > buffer_.size()) buffer_.resize(size, 0xFF);
  const size_t written = std::min<size_t>(head.size(), size);
  if (dirty_ > written) std::fill(buffer_.begin() + written, buffer_.begin() + dirty_, 0xFF);
  std::copy(head.begin(), head.begin() + written, buffer_.begin());
  dirty_ = written;
  size_ = size;
}

SpiController::~SpiController() {
  machine_.UnmapMmio(this);
  // Detaches only while the slot still holds this function, so another one attached there since is
  // left alone.
  if (machine_.FindPci(kSpiBus, kSpiDevice, kSpiFunction) == &pci_) machine_.AttachPci(kSpiBus, kSpiDevice, kSpiFunction, nullptr);
}

void SpiController::Remap() {
  mapped_ = pci_.memory_enabled() && pci_.decodes();
  machine_.ReplaceMmio(this, mapped_ ? pci_.bar() : 0, mapped_ ? kBlockSize : 0, this);
}

// Drops a running cycle without delivering its data or status. The image, its descriptor, the
// fixed descriptor control bits and the write log are kept.
void SpiController::Reset() {
  running_ = Running{};
  status_control_ = 0;
  flash_address_ = 0;
  data_.fill(0);
  descriptor_control_ = 0;
  for (SpiFlashPart* p : parts_)
    if (p) p->Reset();
}

// The pointer is not owned: the part must stay alive until it is replaced, as Reset and StartCycle
// use it. A null part leaves the chip select empty.
void SpiController::AttachPart(unsigned component, SpiFlashPart* part) {
  if (component > 1) throw std::invalid_argument("the SPI controller has chip selects 0 and 1");
  parts_[component] = part;
}

uint32_t SpiController::component_offset(unsigned c) const {
  return c == 0 ? 0 : component_length(0);
}

// Component sizes are clipped to the image: with two components of 8 MiB and an image of 12 MiB,
// component 1 gets 4 MiB. Without a valid descriptor the whole image belongs to component 0.
uint32_t SpiController::component_length(unsigned c) const {
  const uint64_t size = size_;
  if (!descriptor_.valid) return c == 0 ? uint32_t(size) : 0;
  const uint64_t start = c == 0 ? 0 : std::min<uint64_t>(descriptor_.component_size[0], size);
  const uint64_t want = descriptor_.component_size[c > 1 ? 1 : c];
  return uint32_t(std::min<uint64_t>(want, size - start));
}

uint32_t SpiController::descriptor_control() const { return descriptor_control_fixed_ | descriptor_control_; }

// Moves the host's read bits 15:8 to 7:0 and its write bits 27:20 to 15:8: a master word of
// 0x00A00F00 gives 0x0A0F.
uint32_t SpiController::RegionAccess() const {
  if (!descriptor_.valid) return 0;
  const uint32_t host = descriptor_.MasterWord(1);
  const uint32_t read = (host >> 8) & 0xFF;
  const uint32_t write = (host >> 20) & 0xFF;
  return read | write << 8;
}

// Expects an offset aligned to 4, as MmioRead passes; an offset no register has reads 0.
uint32_t SpiController::ReadRegister(uint64_t offset) const {
  if (offset == kBiosRegion) return descriptor_.valid ? descriptor_.RegionWord(1) : kFlashRegionUnused;
  if (offset == kStatusControl)
    return status_control_ | (running_.active ? kCycleInProgress : 0) | (descriptor_.valid ? kDescriptorValid : 0);
  if (offset == kFlashAddress) return flash_address_;
  if (offset >= kData && offset < kData + 4 * kDataWords) return data_[(offset - kData) / 4];
  if (offset == kRegionAccess) return RegionAccess();
  if (offset >= kRegion0 && offset < kRegion0 + 4 * kRegionRegisters) {
    const unsigned region = unsigned((offset - kRegion0) / 4);
    return descriptor_.valid ? descriptor_.RegionWord(region) : kFlashRegionUnused;
  }
  if (offset == kDescriptorControl) return descriptor_control();
  if (offset == kDescriptorData) {
    const uint32_t control = descriptor_control();
    // Bits 14:12 of the control select the section and bits 11:2 the double word in it: 0x1008
    // reads double word 2 of section 1.
    return FlashDescriptorWord(image(), descriptor_, (control >> 12) & 7, (control >> 2) & 0x3FF);
  }
  return 0;
}

// byte_mask holds 0xFF in each lane written; the other lanes keep their value.
void SpiController::WriteRegister(uint64_t offset, uint32_t value, uint32_t byte_mask) {
  if (offset == kStatusControl) {
    // Done before the test for a running cycle, so status bits can be cleared at any time.
    status_control_ &= ~(value & byte_mask & kWriteOneToClear);
    if (running_.active) {
      // The running cycle keeps its fields; a new go is a programming error.
      if (value & byte_mask & kGo) status_control_ |= kError;
      return;
    }
    // Stored before StartCycle reads them, so a single write can set the cycle type, the byte
    // count and go.
    status_control_ = (status_control_ & ~(kControlWritable & byte_mask)) | (value & byte_mask & kControlWritable);
    if (value & byte_mask & kGo) StartCycle();
  } else if (running_.active && (offset == kFlashAddress || (offset >= kData && offset < kData + 4 * kDataWords))) {
    // The write itself is dropped. Settle only adds status bits, so the cycle can end with both
    // done and error set.
    status_control_ |= kError;  // the cycle's registers are not to be written while it runs
  } else if (offset == kFlashAddress) {
    flash_address_ = (flash_address_ & ~byte_mask) | (value & byte_mask);
    flash_address_ &= kFlashAddressMask;
  } else if (offset >= kData && offset < kData + 4 * kDataWords) {
    uint32_t& word = data_[(offset - kData) / 4];
    word = (word & ~byte_mask) | (value & byte_mask);
  } else if (offset == kDescriptorControl) {
    descriptor_control_ = (descriptor_control_ & ~(byte_mask & kDescriptorControlKept)) |
                          (value & byte_mask & kDescriptorControlKept);
  }
  // Every other register is read-only.
}

// Settles first, so that a cycle whose time is over shows its data and status in this very read.
// Each byte comes from its own aligned double word, which lets an access straddle two registers;
// bytes past the block read 0.
uint64_t SpiController::MmioRead(uint64_t offset, uint8_t width) {
  Settle();
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    if (at >= kBlockSize) break;
    const uint32_t word = ReadRegister(at & ~uint64_t(3));
    v |= uint64_t((word >> (8 * (at & 3))) & 0xFF) << (8 * i);
  }
  return v;
}

void SpiController::MmioWrite(uint64_t offset, uint8_t width, uint64_t value) {
  // One register update per double word touched, with the lanes written.
  Settle();
  uint8_t i = 0;
  while (i < width) {
    const uint64_t at = offset + i;
    if (at >= kBlockSize) break;
    const uint64_t aligned = at & ~uint64_t(3);
    uint32_t word = 0;
    uint32_t mask = 0;
    // Gathers the lanes of one double word: 4 bytes at offset 6 become a write to 4 with mask
    // 0xFFFF0000, then one to 8 with mask 0x0000FFFF. The lower goes first, so a go bit in it
    // starts the cycle before the upper is written.
    while (i < width && ((offset + i) & ~uint64_t(3)) == aligned) {
      const unsigned lane = unsigned((offset + i) & 3);
      word |= uint32_t((value >> (8 * i)) & 0xFF) << (8 * lane);
      mask |= 0xFFu << (8 * lane);
      ++i;
    }
    // Logged before the register decides, so writes it ignores are counted too.
    RegisterWrite& last = last_writes_[aligned];
    last = {word, mask, last.count + 1};
    WriteRegister(aligned, word, mask);
  }
}

// Refuses when any region the range touches is closed to the host; bytes in no region are allowed.
// The count must be at least 1, or the last address falls before the first.
bool SpiController::HostMayRead(uint32_t first, uint32_t count) const {
  if (!descriptor_.valid) return true;
  const uint32_t host_read = (descriptor_.MasterWord(1) >> 8) & 0xFFF;
  const uint64_t last = uint64_t(first) + count - 1;
  for (unsigned r = 0; r < kRegionRegisters; ++r) {
    const uint32_t word = descriptor_.RegionWord(r);
    const uint64_t base = uint64_t(word & 0x7FFF) << 12;
    const uint64_t limit = (uint64_t((word >> 16) & 0x7FFF) << 12) | 0xFFF;
    // A base above the limit marks an unused region: 0x00007FFF gives base 0x7FFF000 and limit
    // 0xFFF.
    if (base > limit) continue;
    // A partial overlap is enough: 64 bytes at 0xFE0 end at 0x101F and so also need the region
    // that starts at 0x1000.
    if (first <= limit && last >= base && ((host_read >> r) & 1) == 0) return false;
  }
  return true;
}

// For a 4-byte read, 8 + 32 + 24 = 64 bits take 1280000 ps at 50 MHz, plus the setup time.
// Reconfigure refuses a clock of 0, which would divide by zero here.
uint64_t SpiController::CycleDurationPs(uint32_t cycle, uint32_t count) const {
  uint64_t bits = 8 + 8 * uint64_t(count);             // instruction and data
  if (cycle != kCycleReadJedecId) bits += 24;           // address
  if (cycle == kCycleReadSfdp) bits += 8;               // dummy byte
  return kCycleSetupPs + bits * 1000000000000ULL / clock_hz_;
}

bool SpiController::cycle_in_progress() {
  Settle();
  return running_.active;
}

// Nothing runs when a cycle's time ends; the first register access or cycle_in_progress() call
// after it delivers the result here. Until then the data registers show their old contents.
void SpiController::Settle() {
  if (!running_.active || machine_.now_ps() < running_.ends_ps) return;
  running_.active = false;
  for (uint32_t i = 0; i < running_.count; ++i) {
    uint32_t& word = data_[i / 4];
    // Bytes fill the words from the low lane up: byte 5 lands in bits 15:8 of data_[1]. Lanes past
    // the count keep their old value.
    word = (word & ~(0xFFu << (8 * (i % 4)))) | uint32_t(running_.bytes[i]) << (8 * (i % 4));
  }
  status_control_ |= running_.status;
}

// The cycle's transfer is made with the part at once; its result shows when
// the cycle's time is over (Settle).
void SpiController::StartCycle() {
  status_control_ &= ~(kGo | kDone | kError | kAccessError);
  const uint32_t cycle = (status_control_ & kCycleMask) >> kCycleShift;
  // The field holds the count less one, so 0 transfers one byte.
  const uint32_t count = ((status_control_ & kByteCountMask) >> kByteCountShift) + 1;
  const uint32_t address = flash_address_ & kFlashAddressMask;
  running_ = Running{};
  running_.active = true;
  running_.ends_ps = machine_.now_ps() + kCycleSetupPs;
  // Set up as a failure first: the early returns below leave a cycle that ends in an error after
  // the setup time alone.
  running_.status = kError;

  uint8_t instruction = 0;
  switch (cycle) {
    case kCycleRead: instruction = SpiFlashPart::kRead; break;
    case kCycleReadSfdp: instruction = SpiFlashPart::kReadSfdp; break;
    case kCycleReadJedecId: instruction = SpiFlashPart::kReadJedecId; break;
    default: return;  // no other cycle is modelled
  }
  // Only plain reads are checked against the regions; SFDP and JEDEC ID reads do not address the
  // flash array.
  if (cycle == kCycleRead && !HostMayRead(address, count)) {
    running_.status = kError | kAccessError;
    return;
  }

  // Addresses from the end of component 0 on go to chip select 1, relative to its start: with 8
  // MiB in component 0, 0x800010 becomes 0x10 there.
  const unsigned component = address >= component_length(0) && component_length(0) != 0 ? 1 : 0;
  const uint32_t local = address - component_offset(component);
  SpiFlashPart* part = parts_[component];
  running_.bytes.fill(SpiFlashPart::kIdle);  // an empty chip select leaves the bus high
  // The part sees a whole transaction in bus order: select, instruction, address with the high
  // byte first, data, deselect.
  if (part != nullptr) {
    part->Select();
    part->Transfer(instruction);
    if (instruction != SpiFlashPart::kReadJedecId) {
      part->Transfer(uint8_t(local >> 16));
      part->Transfer(uint8_t(local >> 8));
      part->Transfer(uint8_t(local));
      if (instruction == SpiFlashPart::kReadSfdp) part->Transfer(0);  // dummy byte
    }
    for (uint32_t i = 0; i < count; ++i) running_.bytes[i] = part->Transfer(0);
    part->Deselect();
  }
  // Reached with an empty chip select too: that cycle ends as done, with idle bytes as its data.
  running_.count = count;
  running_.status = kDone;
  running_.ends_ps = machine_.now_ps() + CycleDurationPs(cycle, count);
}

}  // namespace sim
