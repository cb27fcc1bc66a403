// The default-certificate check: the input gives the dbDefault variable, the
// default-certificate file (a raw section in a firmware volume) and the
// system resource table, each present or not, and the driver answers
// HasDefaultCertificate and its parts over them.
//
// The resource table holds FwResourceCount entries, as the firmware that
// publishes it guarantees; an input whose count runs past its bytes has the
// table padded to that count (up to kMaxEntries, beyond which the count is
// cut to the entries the bytes hold).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/Harness.h"
#include "logo/DefaultCertificate.h"
#include "platform/Esrt.h"
#include "platform/SignatureList.h"

namespace {

constexpr uint32_t kMaxEntries = 256;

fuzz::DriverHarness& Harness() {
  static fuzz::DriverHarness* harness = [] {
    sim::Board board;
    board.hash.present = true;
    sim::FirmwareVolume volume;
    volume.name = "certificates";
    volume.files.push_back({gDefaultCertFileGuid, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, {}}}});
    board.volumes.push_back(volume);
    return new fuzz::DriverHarness(board);
  }();
  return *harness;
}

// The file in the simulated volume, found once: inputs rename it.
sim::FvFile* CertificateFile() {
  static sim::FvFile* file = [] {
    for (sim::VolumeObject* v : Harness().firmware().volumes())
      for (sim::FvFile& f : v->volume.files)
        if (std::memcmp(&f.name, &gDefaultCertFileGuid, sizeof(EFI_GUID)) == 0) return &f;
    std::fprintf(stderr, "no default-certificate file in the volumes\n");
    std::abort();
  }();
  return file;
}

std::vector<uint8_t> Part(fuzz::InputReader& in) { return in.Take(in.U16()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::DriverHarness& h = Harness();
  fuzz::InputReader in(data, size);
  const uint8_t present = in.U8();
  const std::vector<uint8_t> db_default = Part(in);
  const std::vector<uint8_t> file = Part(in);
  std::vector<uint8_t> esrt = in.Rest();
  if (esrt.size() < sizeof(EFI_SYSTEM_RESOURCE_TABLE)) esrt.resize(sizeof(EFI_SYSTEM_RESOURCE_TABLE), 0);
  uint32_t count = 0;
  std::memcpy(&count, esrt.data(), 4);
  const size_t held = (esrt.size() - sizeof(EFI_SYSTEM_RESOURCE_TABLE)) / sizeof(EFI_SYSTEM_RESOURCE_ENTRY);
  if (count > held && count > kMaxEntries) {
    count = uint32_t(held);
    std::memcpy(esrt.data(), &count, 4);
  }
  esrt.resize(std::max(esrt.size(), sizeof(EFI_SYSTEM_RESOURCE_TABLE) + count * sizeof(EFI_SYSTEM_RESOURCE_ENTRY)));

  auto& variables = h.firmware().variables();
  const std::pair<std::u16string, std::string> key{u"dbDefault", sim::FormatGuid(gEfiGlobalVariableGuid)};
  if (present & 1) {
    sim::VariableEntry v;
    v.name = key.first;
    v.guid = gEfiGlobalVariableGuid;
    v.data = db_default;
    variables[key] = v;
  } else {
    variables.erase(key);
  }
  sim::FvFile* cert = CertificateFile();
  cert->name = gDefaultCertFileGuid;
  if (!(present & 2)) cert->name.Data1 ^= 0xFFFFFFFF;  // no file of that name
  cert->sections[0].data = file;

  h.Run([&](std::vector<void*>&) {
    if (present & 4) h.firmware().InstallConfigTable(&gEfiSystemResourceTableGuid, esrt.data());
    (void)h.diag()->DbDefaultHasCertificate();
    (void)h.diag()->IsDefaultCertificatePresent();
    (void)h.diag()->EsrtHasAlternateLogoClass();
    (void)h.diag()->HasDefaultCertificate();
    if (present & 4) h.firmware().InstallConfigTable(&gEfiSystemResourceTableGuid, nullptr);
  });
  return 0;
}
