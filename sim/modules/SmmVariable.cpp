// The SMM variable services over the firmware's variable store.
#include "sim/modules/SmmVariable.h"
#include "sim/Records.h"

#include <cstring>

#include "sim/firmware/Firmware.h"
#include "sim/firmware/Services.h"

namespace sim {

namespace {

// Answers SMM variable calls from the firmware's variable map, keyed by UTF-16 name and GUID text.
// The constructor fills the function table in Object, and Install hands its address to the SMM
// handle database. The services receive no instance pointer, so they find their Object again
// through that database with Current(), and reach the firmware, the board's setup and the list of
// reads from there. Once an Object is found, the call and its result are traced through Exit.
constexpr uint64_t kSmmVariableMagic = 0x5241564D4D534D53ULL;  // "SMSMMVAR"

// A null name gives an empty string. Copying stops after 1024 units, so a longer name is looked up
// and stored in its cut form.
std::u16string Name16(const CHAR16* n) {
  std::u16string s;
  if (n) for (size_t i = 0; n[i] && i < 1024; ++i) s += n[i];
  return s;
}

// For trace text only: units from 0x80 up become '?', while lookups use the full name.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

// iface has to stay the first member, because Current() casts the interface pointer from the
// database straight back to Object.
struct SmmVariableModule::Object {
  EFI_SMM_VARIABLE_PROTOCOL iface;  // first: what the driver holds
  uint64_t magic = kSmmVariableMagic;
  Firmware* firmware = nullptr;
  Board::SmmVariableSetup setup;
  EFI_HANDLE handle = nullptr;
  std::vector<std::u16string> reads;

  // The protocol's members take no This; the module is the current
  // firmware's, found through the SMM handle database.
  static Object* Current() {
    Firmware* fw = Firmware::current();
    if (fw == nullptr) return nullptr;
    for (void* iface : fw->smm_handles().Interfaces(gEfiSmmVariableProtocolGuid)) {
      auto* o = static_cast<Object*>(iface);
      // The magic picks this module's object out of the interfaces listed under the GUID.
      if (o->magic == kSmmVariableMagic) return o;
    }
    return nullptr;
  }

  static EFI_STATUS Exit(Firmware& fw, const char* name, EFI_STATUS s, const std::string& detail = {}) {
    fw.TraceResult(name, s, detail);
    return s;
  }

  static EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attr, UINTN* size,
                                       VOID* data) {
    constexpr const char* kName = "SmmVariable.SmmGetVariable";
    Object* o = Current();
    // The firmware is reached through the object, so this exit comes before there is a trace to
    // write to.
    if (o == nullptr) return EFI_NOT_READY;
    Firmware& fw = *o->firmware;
    fw.TraceCall(kName, Narrow(Name16(name)) + " " + (guid ? FormatGuid(*guid) : "NULL"));
    // Noted ahead of the checks, so refused and failed requests are listed too.
    Record(o->reads, Name16(name));
    // The board's status wins over the argument checks: even null arguments get it.
    if (o->setup.fail) return Exit(fw, kName, *o->setup.fail, "(board)");
    if (name == nullptr || guid == nullptr || size == nullptr) return Exit(fw, kName, EFI_INVALID_PARAMETER);
    auto it = fw.variables().find({Name16(name), FormatGuid(*guid)});
    if (it == fw.variables().end()) return Exit(fw, kName, EFI_NOT_FOUND);
    const VariableEntry& v = it->second;
    // A size query may pass null data, since that is tested only after this. With *size = 0 and 4
    // bytes stored, *size becomes 4 and attr stays unwritten.
    if (*size < v.data.size()) {
      *size = v.data.size();
      return Exit(fw, kName, EFI_BUFFER_TOO_SMALL, "size=" + std::to_string(v.data.size()));
    }
    if (data == nullptr) return Exit(fw, kName, EFI_INVALID_PARAMETER);
    if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attr) *attr = v.attributes;
    return Exit(fw, kName, EFI_SUCCESS, "size=" + std::to_string(v.data.size()));
  }

  static EFI_STATUS EFIAPI GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
    constexpr const char* kName = "SmmVariable.SmmGetNextVariableName";
    Object* o = Current();
    if (o == nullptr) return EFI_NOT_READY;
    Firmware& fw = *o->firmware;
    fw.TraceCall(kName, "");
    if (size == nullptr || name == nullptr || guid == nullptr) return Exit(fw, kName, EFI_INVALID_PARAMETER);
    auto& vars = fw.variables();
    auto it = vars.begin();
    // An empty name starts the walk. Otherwise the pair passed in must still exist, and the entry
    // after it in the map is returned.
    if (name[0] != 0) {
      it = vars.find({Name16(name), FormatGuid(*guid)});
      if (it == vars.end()) return Exit(fw, kName, EFI_INVALID_PARAMETER);
      ++it;
    }
    if (it == vars.end()) return Exit(fw, kName, EFI_NOT_FOUND);
    // Size in bytes with the terminator: "Setup" needs (5 + 1) * 2 = 12.
    const UINTN need = (it->second.name.size() + 1) * sizeof(CHAR16);
    if (*size < need) {
      *size = need;
      return Exit(fw, kName, EFI_BUFFER_TOO_SMALL);
    }
    std::memcpy(name, it->second.name.c_str(), need);
    *guid = it->second.guid;
    *size = need;
    return Exit(fw, kName, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attr, UINTN size,
                                       const VOID* data) {
    constexpr const char* kName = "SmmVariable.SmmSetVariable";
    Object* o = Current();
    if (o == nullptr) return EFI_NOT_READY;
    Firmware& fw = *o->firmware;
    fw.TraceCall(kName, Narrow(Name16(name)) + " size=" + std::to_string(size));
    if (name == nullptr || name[0] == 0 || guid == nullptr || (size != 0 && data == nullptr))
      return Exit(fw, kName, EFI_INVALID_PARAMETER);
    auto key = std::make_pair(Name16(name), FormatGuid(*guid));
    // Zero size or zero attributes delete the variable, which is why null data is accepted when
    // size is 0.
    if (size == 0 || attr == 0) return Exit(fw, kName, fw.variables().erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND);
    VariableEntry v;
    v.name = key.first;
    v.guid = *guid;
    v.attributes = attr;
    v.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // Replaces the whole entry, attributes included; nothing of an older value is merged in.
    fw.variables()[key] = v;
    return Exit(fw, kName, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64* max_storage, UINT64* remaining, UINT64* max_var) {
    constexpr const char* kName = "SmmVariable.SmmQueryVariableInfo";
    Object* o = Current();
    if (o == nullptr) return EFI_NOT_READY;
    Firmware& fw = *o->firmware;
    fw.TraceCall(kName, "");
    if (!max_storage || !remaining || !max_var) return Exit(fw, kName, EFI_INVALID_PARAMETER);
    uint64_t used = 0;
    // An entry costs its data, two bytes per name unit and 64 more: "Setup" with 4 bytes takes 4 +
    // 10 + 64 = 78. Past 0x10000 the remainder is reported as 0 instead of wrapping.
    for (auto& [k, v] : fw.variables()) used += v.data.size() + v.name.size() * 2 + 64;
    *max_storage = 0x10000;
    *remaining = used > 0x10000 ? 0 : 0x10000 - used;
    *max_var = 0x8000;
    return Exit(fw, kName, EFI_SUCCESS);
  }
};

// The initializer is positional, so its order must follow the protocol's members. The firmware is
// kept by pointer and must outlive the calls.
SmmVariableModule::SmmVariableModule(Firmware& firmware, const Board::SmmVariableSetup& setup)
    : object_(std::make_unique<Object>()) {
  object_->iface = {Object::GetVariable, Object::GetNextVariableName, Object::SetVariable, Object::QueryVariableInfo};
  object_->firmware = &firmware;
  object_->setup = setup;
}

// Defined here because unique_ptr needs the complete Object to destroy it.
SmmVariableModule::~SmmVariableModule() = default;

EFI_STATUS SmmVariableModule::Install() {
  if (object_->setup.presence == Board::SmmVariablePresence::Absent) return EFI_NOT_FOUND;
  // A non-null handle marks the protocol as installed, here and in installed().
  if (object_->handle != nullptr) return EFI_ALREADY_STARTED;
  object_->firmware->trace().Add(TraceKind::Note, "smm_variable", "installed",
                                 object_->firmware->machine().now_ps());
  return object_->firmware->smm_handles().Install(&object_->handle, &gEfiSmmVariableProtocolGuid, &object_->iface);
}

bool SmmVariableModule::installed() const { return object_->handle != nullptr; }

const std::vector<std::u16string>& SmmVariableModule::reads() const { return object_->reads; }

}  // namespace sim
