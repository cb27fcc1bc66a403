// EFI_HASH2_PROTOCOL of another module, over OpenSSL's libcrypto: SHA-1,
// SHA-224, SHA-256, SHA-384 and SHA-512, in one call (Hash) or in steps
// (HashInit, HashUpdate, HashFinal). Other algorithms answer
// EFI_UNSUPPORTED. The board can make Hash and HashFinal fail with a status.
// Calls are recorded by algorithm and message size; the messages themselves
// are neither logged nor kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Hash2.h"
#include "sim/Board.h"

namespace sim {

class Firmware;

struct HashCall {
  std::string service;
  std::string algorithm;  // "SHA-256", ... or "unknown"
  uint64_t message_size = 0;
  EFI_STATUS status = EFI_SUCCESS;
};

class Hash2Module {
 public:
  Hash2Module(Firmware& firmware, const Board::HashSetup& setup);
  ~Hash2Module();
  Hash2Module(const Hash2Module&) = delete;
  Hash2Module& operator=(const Hash2Module&) = delete;

  void Install();  // on a new handle, when present
  const std::vector<HashCall>& calls() const { return calls_; }

  struct Object;

 private:
  std::vector<HashCall> calls_;
  std::unique_ptr<Object> object_;
};

}  // namespace sim
