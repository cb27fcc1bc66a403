// EFI_HASH2_PROTOCOL over libcrypto's EVP digests.
#include "sim/modules/Hash2.h"
#include "sim/Records.h"

#include <openssl/evp.h>

#include <cstring>

#include "sim/firmware/Firmware.h"

namespace sim {

namespace {

constexpr uint64_t kHashMagic = 0x3248534148324D53ULL;  // "SM2HASH2"

struct Algorithm {
  const EFI_GUID* guid;
  const char* name;
  const EVP_MD* (*md)();
};

const Algorithm kAlgorithms[] = {
    {&gEfiHashAlgorithmSha1Guid, "SHA-1", EVP_sha1},       {&gEfiHashAlgorithmSha224Guid, "SHA-224", EVP_sha224},
    {&gEfiHashAlgorithmSha256Guid, "SHA-256", EVP_sha256}, {&gEfiHashAlgorithmSha384Guid, "SHA-384", EVP_sha384},
    {&gEfiHashAlgorithmSha512Guid, "SHA-512", EVP_sha512},
};

const Algorithm* Find(const EFI_GUID* guid) {
  if (guid == nullptr) return nullptr;
  for (const Algorithm& a : kAlgorithms)
    if (GuidsEqual(a.guid, guid)) return &a;
  return nullptr;
}

}  // namespace

struct Hash2Module::Object {
  EFI_HASH2_PROTOCOL iface;  // first: what the driver holds
  uint64_t magic = kHashMagic;
  Firmware* firmware = nullptr;
  Board::HashSetup setup;
  Hash2Module* owner = nullptr;
  std::vector<HashCall>* calls = nullptr;
  EVP_MD_CTX* context = nullptr;  // between HashInit and HashFinal
  const Algorithm* algorithm = nullptr;

  // The one checked way from This to the object.
  static Object* From(const EFI_HASH2_PROTOCOL* This) {
    auto* o = reinterpret_cast<Object*>(const_cast<EFI_HASH2_PROTOCOL*>(This));
    Firmware* fw = Firmware::current();
    if (o == nullptr || fw == nullptr) return nullptr;
    for (void* iface : fw->handles().Interfaces(gEfiHash2ProtocolGuid))
      if (iface == This) return o->magic == kHashMagic ? o : nullptr;
    fw->Violation("EFI_HASH2_PROTOCOL called with an interface pointer that is not the hash module's");
    return nullptr;
  }

  EFI_STATUS Done(const char* service, const Algorithm* a, uint64_t size, EFI_STATUS status) {
    const std::string name = std::string("Hash2.") + service;
    firmware->TraceResult(name.c_str(), status);
    Record(*calls, {service, a ? a->name : "unknown", size, status});
    return status;
  }
  void Enter(const char* service, const Algorithm* a, uint64_t size) {
    const std::string name = std::string("Hash2.") + service;
    firmware->TraceCall(name.c_str(), std::string(a ? a->name : "unknown") + " size=" + std::to_string(size));
    if (firmware->boot_services_ended()) firmware->Violation(name + " called after ExitBootServices");
  }

  static EFI_STATUS EFIAPI GetHashSize(const EFI_HASH2_PROTOCOL* This, const EFI_GUID* guid, UINTN* size) {
    Object* o = From(This);
    if (o == nullptr) return EFI_INVALID_PARAMETER;
    const Algorithm* a = Find(guid);
    o->Enter("GetHashSize", a, 0);
    if (guid == nullptr || size == nullptr) return o->Done("GetHashSize", a, 0, EFI_INVALID_PARAMETER);
    if (a == nullptr) return o->Done("GetHashSize", a, 0, EFI_UNSUPPORTED);
    *size = static_cast<UINTN>(EVP_MD_get_size(a->md()));
    return o->Done("GetHashSize", a, 0, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI Hash(const EFI_HASH2_PROTOCOL* This, const EFI_GUID* guid, const UINT8* message,
                                UINTN size, EFI_HASH2_OUTPUT* out) {
    Object* o = From(This);
    if (o == nullptr) return EFI_INVALID_PARAMETER;
    const Algorithm* a = Find(guid);
    o->Enter("Hash", a, size);
    if (guid == nullptr || out == nullptr || (message == nullptr && size != 0))
      return o->Done("Hash", a, size, EFI_INVALID_PARAMETER);
    if (a == nullptr) return o->Done("Hash", a, size, EFI_UNSUPPORTED);
    if (o->setup.fail) return o->Done("Hash", a, size, *o->setup.fail);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(message, size, digest, &length, a->md(), nullptr) != 1)
      return o->Done("Hash", a, size, EFI_DEVICE_ERROR);
    std::memcpy(out, digest, length);  // only the algorithm's own length
    return o->Done("Hash", a, size, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI HashInit(const EFI_HASH2_PROTOCOL* This, const EFI_GUID* guid) {
    Object* o = From(This);
    if (o == nullptr) return EFI_INVALID_PARAMETER;
    const Algorithm* a = Find(guid);
    o->Enter("HashInit", a, 0);
    if (guid == nullptr) return o->Done("HashInit", a, 0, EFI_INVALID_PARAMETER);
    if (a == nullptr) return o->Done("HashInit", a, 0, EFI_UNSUPPORTED);
    if (o->context != nullptr) return o->Done("HashInit", a, 0, EFI_ALREADY_STARTED);
    o->context = EVP_MD_CTX_new();
    if (o->context == nullptr || EVP_DigestInit_ex(o->context, a->md(), nullptr) != 1) {
      EVP_MD_CTX_free(o->context);
      o->context = nullptr;
      return o->Done("HashInit", a, 0, EFI_OUT_OF_RESOURCES);
    }
    o->algorithm = a;
    return o->Done("HashInit", a, 0, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI HashUpdate(const EFI_HASH2_PROTOCOL* This, const UINT8* message, UINTN size) {
    Object* o = From(This);
    if (o == nullptr) return EFI_INVALID_PARAMETER;
    o->Enter("HashUpdate", o->algorithm, size);
    if (message == nullptr && size != 0) return o->Done("HashUpdate", o->algorithm, size, EFI_INVALID_PARAMETER);
    if (o->context == nullptr) return o->Done("HashUpdate", o->algorithm, size, EFI_NOT_READY);
    if (EVP_DigestUpdate(o->context, message, size) != 1)
      return o->Done("HashUpdate", o->algorithm, size, EFI_DEVICE_ERROR);
    return o->Done("HashUpdate", o->algorithm, size, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI HashFinal(const EFI_HASH2_PROTOCOL* This, EFI_HASH2_OUTPUT* out) {
    Object* o = From(This);
    if (o == nullptr) return EFI_INVALID_PARAMETER;
    const Algorithm* a = o->algorithm;
    o->Enter("HashFinal", a, 0);
    if (out == nullptr) return o->Done("HashFinal", a, 0, EFI_INVALID_PARAMETER);
    if (o->context == nullptr) return o->Done("HashFinal", a, 0, EFI_NOT_READY);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = EVP_DigestFinal_ex(o->context, digest, &length) == 1;
    EVP_MD_CTX_free(o->context);
    o->context = nullptr;
    o->algorithm = nullptr;
    if (o->setup.fail) return o->Done("HashFinal", a, 0, *o->setup.fail);
    if (!ok) return o->Done("HashFinal", a, 0, EFI_DEVICE_ERROR);
    std::memcpy(out, digest, length);
    return o->Done("HashFinal", a, 0, EFI_SUCCESS);
  }
};

Hash2Module::Hash2Module(Firmware& firmware, const Board::HashSetup& setup) : object_(std::make_unique<Object>()) {
  object_->iface = {Object::GetHashSize, Object::Hash, Object::HashInit, Object::HashUpdate, Object::HashFinal};
  object_->firmware = &firmware;
  object_->setup = setup;
  object_->owner = this;
  object_->calls = &calls_;
}

Hash2Module::~Hash2Module() {
  if (object_->context != nullptr) EVP_MD_CTX_free(object_->context);
}

void Hash2Module::Install() {
  if (!object_->setup.present) return;
  EFI_HANDLE handle = nullptr;
  object_->firmware->handles().Install(&handle, &gEfiHash2ProtocolGuid, &object_->iface);
}

}  // namespace sim
