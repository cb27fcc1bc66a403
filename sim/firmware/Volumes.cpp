// Firmware volumes with their files and sections, each published through
// EFI_FIRMWARE_VOLUME2_PROTOCOL on a handle with a device path; and the
// driver's own image, which lives in the first volume.
#include <cstring>

#include "sim/firmware/Services.h"

namespace sim {

namespace {

// Turns the board's volume list into firmware volume protocols that a driver can find and read.
// BuildVolumes creates one VolumeObject for each volume, lets InitVolume fill in the callbacks and
// this magic, and installs the protocol and a device path on a handle. When a driver calls back,
// FromThis maps the protocol pointer to its VolumeObject, and the reading callbacks answer from
// the files kept there. BuildVolumes ends with the loaded-image record, whose device handle is
// that of the first volume, so the volumes have to be built first.
constexpr uint64_t kVolumeMagic = 0x454d554c4f564d53ULL;  // "SMVOLUME"

// File name of the driver's own image in the first volume.
constexpr EFI_GUID kDriverFileGuid = {0x5C1B7E2A, 0x93D4, 0x4F61, {0xA8, 0x0E, 0x2B, 0x47, 0xC6, 0x19, 0xD3, 0x5A}};

Firmware& Fw() { return *Firmware::current(); }

// The cast works only while the fv member sits at the very start of VolumeObject. Callers treat a
// null result as an invalid parameter.
VolumeObject* FromThis(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This) {
  auto* v = reinterpret_cast<VolumeObject*>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(This));
  // The pointer is compared with the known volumes before magic is read, so an unknown pointer is
  // rejected without being dereferenced.
  for (VolumeObject* known : Fw().volumes())
    if (known == v && v->magic == kVolumeMagic) return v;
  return nullptr;
}

// The first match wins, so a later file with the same name in this volume cannot be reached by
// name.
const FvFile* FindFile(const VolumeObject* v, const EFI_GUID* name) {
  for (const auto& f : v->volume.files)
    if (GuidsEqual(&f.name, name)) return &f;
  return nullptr;
}

EFI_STATUS Done(const char* what, EFI_STATUS s, const std::string& detail = {}) {
  Fw().TraceResult(what, s, detail);
  return s;
}

EFI_STATUS EFIAPI FvGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* attr) {
  Fw().TraceCall("Fv.GetVolumeAttributes", "");
  if (FromThis(This) == nullptr || attr == nullptr) return Done("Fv.GetVolumeAttributes", EFI_INVALID_PARAMETER);
  *attr = 0x0000000000000004ULL /* read enabled */ | 0x0000000000000008ULL /* read status */;
  return Done("Fv.GetVolumeAttributes", EFI_SUCCESS);
}

EFI_STATUS EFIAPI FvSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
  Fw().TraceCall("Fv.SetVolumeAttributes", "");
  return Done("Fv.SetVolumeAttributes", EFI_UNSUPPORTED);
}

// Hands out `data`: into a new pool buffer when *buffer is NULL, else into
// the caller's buffer, truncated with a warning when it is too small.
EFI_STATUS Deliver(const Bytes& data, VOID** buffer, UINTN* size, const char* what) {
  // Both buffer and size must be non-null here; the callers check that.
  if (*buffer == nullptr) {
    void* p = nullptr;
    // The new buffer comes from the boot services pool and is the caller's to free. If allocation
    // fails, *buffer and *size keep their old values.
    EFI_STATUS s = Fw().pool().Allocate(EfiBootServicesData, data.size(), &p);
    if (EFI_ERROR(s)) return s;
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    *buffer = p;
    *size = data.size();
    (void)what;
    return EFI_SUCCESS;
  }
  // With *size 8 and 20 bytes of data, 8 bytes are copied, *size becomes 20 and the warning is
  // returned, so the caller learns how much room a retry needs.
  size_t n = std::min<size_t>(*size, data.size());
  if (n != 0) std::memcpy(*buffer, data.data(), n);
  // Has to be worked out before *size is overwritten with the full length.
  bool truncated = *size < data.size();
  *size = data.size();
  // The warning is not an error to EFI_ERROR, so a caller that tests only for errors takes a
  // cut-off buffer as complete.
  return truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name, VOID** buffer,
                             UINTN* size, EFI_FV_FILETYPE* type, EFI_FV_FILE_ATTRIBUTES* attr, UINT32* auth) {
  Fw().TraceCall("Fv.ReadFile", name ? FormatGuid(*name) : "NULL");
  VolumeObject* v = FromThis(This);
  if (v == nullptr || name == nullptr || size == nullptr || type == nullptr || attr == nullptr || auth == nullptr)
    return Done("Fv.ReadFile", EFI_INVALID_PARAMETER);
  const FvFile* f = FindFile(v, name);
  if (f == nullptr) return Done("Fv.ReadFile", EFI_NOT_FOUND);
  *type = f->type;
  *attr = 0;
  *auth = 0;
  // The file's bytes: its sections, each with a 4-byte common section header.
  Bytes whole;
  for (const auto& s : f->sections) {
    // The length counts the header but not the padding: 5 data bytes give a length of 9 and take
    // up 12 bytes in the file.
    uint32_t len = (uint32_t)(s.data.size() + 4);
    // The length is stored in three bytes, lowest first, and the section type fills the fourth.
    whole.push_back(len & 0xFF);
    whole.push_back((len >> 8) & 0xFF);
    whole.push_back((len >> 16) & 0xFF);
    whole.push_back(s.type);
    whole.insert(whole.end(), s.data.begin(), s.data.end());
    while (whole.size() % 4) whole.push_back(0);
  }
  // A null buffer argument asks only for the size and type. A non-null argument that points to a
  // null pointer asks Deliver to allocate.
  if (buffer == nullptr) {
    *size = whole.size();
    return Done("Fv.ReadFile", EFI_SUCCESS);
  }
  return Done("Fv.ReadFile", Deliver(whole, buffer, size, "file"));
}

EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name,
                                EFI_SECTION_TYPE type, UINTN instance, VOID** buffer, UINTN* size, UINT32* auth) {
  // Looked up before the trace line so that the line can name the volume; v and name may still be
  // null there.
  VolumeObject* v = FromThis(This);
  Fw().TraceCall("Fv.ReadSection", (v ? v->volume.name + " " : std::string()) + (name ? FormatGuid(*name) : "NULL") +
                                       " type=" + HexValue(type) + " instance=" + std::to_string(instance));
  if (v == nullptr || name == nullptr || buffer == nullptr || size == nullptr || auth == nullptr)
    return Done("Fv.ReadSection", EFI_INVALID_PARAMETER);
  // Counts requests with valid arguments, including those that then find no file or section.
  ++v->read_section_calls;
  const FvFile* f = FindFile(v, name);
  if (f == nullptr) return Done("Fv.ReadSection", EFI_NOT_FOUND);
  UINTN seen = 0;
  for (const auto& s : f->sections) {
    if (s.type != type) continue;
    // Only sections of the wanted type are counted. For types A, B, A, asking for A with instance
    // 1 skips the first A and returns the third section.
    if (seen++ != instance) continue;
    *auth = 0;
    // Delivers the section's data without the 4-byte header that FvReadFile puts in front of it.
    EFI_STATUS st = Deliver(s.data, buffer, size, "section");
    return Done("Fv.ReadSection", st, "size=" + std::to_string(s.data.size()));
  }
  return Done("Fv.ReadSection", EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI FvWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY,
                              EFI_FV_WRITE_FILE_DATA*) {
  Fw().TraceCall("Fv.WriteFile", "");
  return Done("Fv.WriteFile", EFI_WRITE_PROTECTED);
}

EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* key, EFI_FV_FILETYPE* type,
                                EFI_GUID* name, EFI_FV_FILE_ATTRIBUTES* attr, UINTN* size) {
  Fw().TraceCall("Fv.GetNextFile", "");
  VolumeObject* v = FromThis(This);
  if (v == nullptr || key == nullptr || type == nullptr || name == nullptr || attr == nullptr || size == nullptr)
    return Done("Fv.GetNextFile", EFI_INVALID_PARAMETER);
  // The key is the index of the next file to look at.
  auto* index = static_cast<uint64_t*>(key);
  while (*index < v->volume.files.size()) {
    // The key moves on even when the file is then skipped, so the next call resumes after it. A
    // caller starts with a zeroed key.
    const FvFile& f = v->volume.files[(*index)++];
    // *type is both filter and result: it is overwritten with the found file's type, so a caller
    // that wants all types has to set it again before each call.
    if (*type != EFI_FV_FILETYPE_ALL && *type != f.type) continue;
    *type = f.type;
    *name = f.name;
    *attr = 0;
    size_t total = 0;
    // Rounds each section up to 4 bytes after adding its header, so 5 data bytes count as 12. This
    // has to agree with the padding in FvReadFile.
    for (const auto& s : f.sections) total += (s.data.size() + 4 + 3) & ~size_t(3);
    *size = total;
    return Done("Fv.GetNextFile", EFI_SUCCESS);
  }
  return Done("Fv.GetNextFile", EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI FvGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) {
  Fw().TraceCall("Fv.GetInfo", "");
  return Done("Fv.GetInfo", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI FvSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
  Fw().TraceCall("Fv.SetInfo", "");
  return Done("Fv.SetInfo", EFI_UNSUPPORTED);
}

}  // namespace

void Firmware::Services::InitVolume(VolumeObject* v) {
  v->fv.GetVolumeAttributes = FvGetAttributes;
  v->fv.SetVolumeAttributes = FvSetAttributes;
  v->fv.ReadFile = FvReadFile;
  v->fv.ReadSection = FvReadSection;
  v->fv.WriteFile = FvWriteFile;
  v->fv.GetNextFile = FvGetNextFile;
  // Tells callers how much key storage to provide; it must match the uint64_t that FvGetNextFile
  // keeps there.
  v->fv.KeySize = sizeof(uint64_t);
  v->fv.ParentHandle = nullptr;
  v->fv.GetInfo = FvGetInfo;
  v->fv.SetInfo = FvSetInfo;
  v->magic = kVolumeMagic;
}

void Firmware::BuildVolumes() {
  // A copy, so the files added below do not change the board description.
  std::vector<FirmwareVolume> vols = board_.volumes;
  // Guarantees one volume at least, which the calls to front() below depend on.
  if (vols.empty()) vols.push_back(FirmwareVolume{"dxe", {}});
  // The driver's own file, so that the image's volume really holds it.
  FvFile self;
  self.name = kDriverFileGuid;
  self.type = EFI_FV_FILETYPE_DRIVER;
  self.sections.push_back(FvSection{EFI_SECTION_USER_INTERFACE, {'P', 0, 'S', 0, 'D', 0, 0, 0}});
  // Placed first, so FindFile picks it even if the board lists a file with the same name.
  vols.front().files.insert(vols.front().files.begin(), self);

  for (size_t i = 0; i < vols.size(); ++i) {
    // Each object has its own heap allocation, so the addresses given to Install stay valid when
    // volumes_ grows.
    auto v = std::make_unique<VolumeObject>();
    Services::InitVolume(v.get());
    v->firmware = this;
    v->volume = vols[i];
    if (v->volume.name.empty()) v->volume.name = "fv" + std::to_string(i);
    // Device path: one firmware-volume media node, then the end node.
    EFI_GUID fv_name = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, (UINT8)i}};
    // The volume node takes 20 bytes, a 4-byte header and a 16-byte GUID, and the end node takes
    // 4.
    v->device_path.resize(20 + 4);
    v->device_path[0] = MEDIA_DEVICE_PATH;
    v->device_path[1] = MEDIA_PIWG_FW_VOL_DP;
    // Node lengths are 16-bit values with the low byte first.
    v->device_path[2] = 20;
    v->device_path[3] = 0;
    std::memcpy(&v->device_path[4], &fv_name, 16);
    v->device_path[20] = END_DEVICE_PATH_TYPE;
    v->device_path[21] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    v->device_path[22] = 4;
    v->device_path[23] = 0;
    handles_.Install(&v->handle, &gEfiFirmwareVolume2ProtocolGuid, &v->fv);
    // Passes the vector's own storage, so device_path must not be resized after this.
    handles_.Install(&v->handle, &gEfiDevicePathProtocolGuid, v->device_path.data());
    // The move empties v, so everything that uses it has to come earlier.
    volumes_.push_back(std::move(v));
  }

  // The image handle with its loaded-image record.
  loaded_image_ = EFI_LOADED_IMAGE_PROTOCOL{};
  loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded_image_.SystemTable = &st_;
  loaded_image_.DeviceHandle = volumes_.front()->handle;
  loaded_image_.ImageCodeType = board_.image_code_type;
  // The data type follows the code type: runtime code is paired with runtime data, any other code
  // with boot services data.
  loaded_image_.ImageDataType =
      board_.image_code_type == EfiRuntimeServicesCode ? EfiRuntimeServicesData : EfiBootServicesData;
  handles_.Install(&image_handle_, &gEfiLoadedImageProtocolGuid, &loaded_image_);
}

}  // namespace sim
