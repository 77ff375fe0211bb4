// The KEMs behind HPKE (internal).
#pragma once

#include "mls/crypto/hpke.h"

namespace mls::crypto::detail {

class Kem {
 public:
  virtual ~Kem() = default;
  virtual KemSizes sizes() const = 0;
  virtual Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const = 0;
  virtual Result<Bytes> public_key_of(ByteView private_key) const = 0;
  virtual Status validate_public_key(ByteView public_key) const = 0;
  virtual Result<Hpke::Encapsulation> encap(ByteView public_key, Rng& rng) const = 0;
  // `public_key`, when not empty, is the recipient's public key as stored
  // with the private key; DHKEM then skips recomputing it.
  virtual Result<SecureBytes> decap(ByteView enc, ByteView private_key, ByteView public_key) const = 0;
};

// The KEM of an identifier, or nullptr for an unknown one.
const Kem* kem_of(KemId id);

const Kem* dhkem(KemId id);
const Kem* pq_kem(KemId id);

// HPKE's labeled KDF steps (RFC 9180 section 4) for a given suite_id.
SecureBytes labeled_extract(KdfId kdf, ByteView suite_id, ByteView salt, std::string_view label,
                            ByteView ikm);
Result<SecureBytes> labeled_expand(KdfId kdf, ByteView suite_id, ByteView prk, std::string_view label,
                                   ByteView info, std::size_t length);

inline Bytes kem_suite_id(KemId id) {
  uint16_t v = static_cast<uint16_t>(id);
  return Bytes{'K', 'E', 'M', static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

}  // namespace mls::crypto::detail
