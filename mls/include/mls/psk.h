// Pre-shared keys: the PSK secret that chains the PSKs of a commit or a
// welcome into the key schedule (RFC 9420 section 8.4), and the store of
// past resumption secrets a group keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mls/codec.h"
#include "mls/crypto/cipher_suite.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls {

// One PSK of the chain: its identifier (as the commit or GroupSecrets lists
// it) and its secret value.
struct PskInput {
  PreSharedKeyID id;
  SecureBytes psk;
};

// psk_secret over `psks` in their order; with no PSK the all-zero secret.
// Fails for more than 65535 PSKs (the index is 16 bits).
Result<SecureBytes> derive_psk_secret(const crypto::CipherSuite& suite, std::span<const PskInput> psks);

// The resumption secrets of the most recent epochs of one group, at most
// `capacity` of them (0 keeps none). Adding an epoch beyond the capacity
// drops the oldest one.
class ResumptionPskStore {
 public:
  ResumptionPskStore() = default;
  explicit ResumptionPskStore(uint32_t capacity) : capacity_(capacity) {}

  uint32_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }
  // Records the resumption secret of `epoch` (replacing one already held for it).
  void add(uint64_t epoch, const SecureBytes& secret);
  // The secret of `epoch`, or nullopt when it is not held.
  std::optional<SecureBytes> find(uint64_t epoch) const;
  // The epochs held, oldest first.
  std::vector<uint64_t> epochs() const;
  // Changes the capacity; a lower one drops the oldest entries at once.
  void set_capacity(uint32_t capacity);

  // Storage form: uint32 capacity, then { uint64 epoch; opaque secret<V>; }<V>
  // oldest first.
  void encode(Writer& w) const;
  bool decode(Reader& r);
  static Result<ResumptionPskStore> from_bytes(ByteSpan data) {
    return decode_exact<ResumptionPskStore>(data, "ResumptionPskStore");
  }
  Result<Bytes> to_bytes() const { return encode_tls(*this); }

 private:
  struct Entry {
    uint64_t epoch;
    SecureBytes secret;
  };
  void trim();
  uint32_t capacity_ = 0;
  std::vector<Entry> entries_;  // oldest first
};

}  // namespace mls
