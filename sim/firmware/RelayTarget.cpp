// RELAY_TARGET_PROTOCOL of another module: records every call with its
// arguments; for mode 0 it reads the configured number of values through the
// variable-argument marker, for mode 2 the value its pointer argument names.
#include "sim/firmware/Services.h"

namespace sim {

namespace {

constexpr uint64_t kRelayMagic = 0x59414c4552544752ULL;

EFI_STATUS EFIAPI Relay(RELAY_TARGET_PROTOCOL* This, UINTN mode, UINTN p1, UINTN p2, UINTN p3) {
  Firmware& fw = *Firmware::current();
  auto* t = reinterpret_cast<RelayTargetObject*>(This);
  fw.TraceCall("RelayTarget.Relay", "mode=" + std::to_string(mode) + " p1=" + HexValue(p1) + " p2=" +
                                        HexValue(p2) + " p3=" + HexValue(p3));
  if (t == nullptr || t != fw.relay_target() || t->magic != kRelayMagic) {
    fw.Violation("Relay called with an interface pointer that is not the relay target's");
    return EFI_INVALID_PARAMETER;
  }
  RelayCall call{mode, p1, p2, p3, {}, 0};
  if (mode == 0 && p2 != 0) {
    VA_LIST marker = reinterpret_cast<VA_LIST>(p2);
    for (unsigned i = 0; i < t->config.vararg_count; ++i) call.varargs.push_back(VA_ARG(marker, UINTN));
  }
  if (mode == 2 && p2 != 0) call.pointee = *reinterpret_cast<const UINTN*>(p2);
  t->calls.push_back(call);
  fw.TraceResult("RelayTarget.Relay", t->config.status);
  return t->config.status;
}

}  // namespace

void Firmware::Services::InitRelayTarget(RelayTargetObject* t, const RelayTargetConfig& config) {
  for (auto& m : t->iface.Members) m = nullptr;
  t->iface.Relay = Relay;
  t->magic = kRelayMagic;
  t->config = config;
}

}  // namespace sim
