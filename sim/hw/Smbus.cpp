// The SMBus controller's PCI function.
#include "sim/hw/Smbus.h"

namespace sim {

SmbusFunction::SmbusFunction(Machine& machine, const SmbusSpec& desc)
    : PciFunction(kIntelVendorId, kSmbusDeviceId), machine_(machine) {
  Set8(0x0A, 0x05);  // class: serial bus controller, SMBus
  Set8(0x0B, 0x0C);
  // The firmware's value goes through the register's wiring: bit 0 reads 1
  // whatever was written, so a present controller never reads all zeros or
  // all ones there.
  WriteConfig(kBaseRegister, 4, desc.base_register);
  machine.AttachPci(0, 31, 4, this);
}

SmbusFunction::~SmbusFunction() {
  if (machine_.FindPci(0, 31, 4) == this) machine_.AttachPci(0, 31, 4, nullptr);
}

void SmbusFunction::WriteConfig(uint16_t offset, uint8_t width, uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || uint32_t(offset) + width > kSpaceSize) return;
  for (uint8_t i = 0; i < width; ++i) {
    const uint16_t at = uint16_t(offset + i);
    const uint8_t byte = uint8_t(value >> (8 * i));
    if (at >= kBaseRegister && at < kBaseRegister + 4) {
      const unsigned lane = at - kBaseRegister;
      const uint8_t writable = uint8_t(kBaseWritable >> (8 * lane));
      const uint8_t fixed = uint8_t(kIoSpace >> (8 * lane));
      space_[at] = uint8_t((byte & writable) | fixed);
    } else if (at >= 0x40) {
      space_[at] = byte;
    }
    // The rest of the header is read-only here.
  }
}

}  // namespace sim
