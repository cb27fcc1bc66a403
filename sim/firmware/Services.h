// The EFIAPI entry points of the simulated service tables.
#pragma once

#include "sim/firmware/Firmware.h"

namespace sim {

// Being nested in Firmware, these static functions may use its private members while they write
// callback pointers into tables and objects that the caller owns; the SMM table has its own
// filler, FillSmm.
struct Firmware::Services {
  static void Fill(EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES* rt, EFI_DXE_SERVICES* ds, EFI_SMM_SYSTEM_TABLE2* smst,
                   EFI_SMM_BASE2_PROTOCOL* smm_base);
  static void InitRelayTarget(RelayTargetObject* target, const RelayTargetConfig& config);
  static void InitVolume(VolumeObject* volume);
};

uint32_t SimCrc32(const void* data, size_t size);
void FillSmm(EFI_SMM_SYSTEM_TABLE2* smst, EFI_SMM_BASE2_PROTOCOL* smm_base);
std::string HexValue(uint64_t v);
std::string PtrText(const void* p);

}  // namespace sim
