// HPKE (RFC 9180) in base mode, written on the primitives of this library.
//
// KEMs: DHKEM over X25519, X448, P-256, P-384 and P-521 (RFC 9180), ML-KEM-768
// and ML-KEM-1024, and X-Wing (ML-KEM-768 + X25519). Key encodings:
//   DHKEM: RFC 9180 SerializePublicKey / SerializePrivateKey.
//   ML-KEM: public key = FIPS 203 encapsulation key; private key = the 64-byte
//     seed d || z; DeriveKeyPair(ikm): d || z = SHAKE256(ikm, 64 bytes).
//   X-Wing: the 1216-byte encapsulation key and the 32-byte seed;
//     DeriveKeyPair(ikm): sk = SHAKE256(ikm, 32 bytes).
// DeriveKeyPair is deterministic for every KEM.
//
// Randomness: encapsulation draws from the given `Rng`: DHKEM draws Nsk bytes
// and derives the ephemeral pair from them (DeriveKeyPair), ML-KEM draws the
// 32-byte message m, X-Wing the 64-byte eseed. A replaying `Rng` therefore
// reproduces test vectors exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "mls/crypto/primitives.h"
#include "mls/crypto/random.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls::crypto {

// HPKE KEM identifiers.
enum class KemId : uint16_t {
  DhkemP256Sha256 = 0x0010,
  DhkemP384Sha384 = 0x0011,
  DhkemP521Sha512 = 0x0012,
  DhkemX25519Sha256 = 0x0020,
  DhkemX448Sha512 = 0x0021,
  MlKem768 = 0x0041,
  MlKem1024 = 0x0042,
  XWing = 0x647a,
};

struct HpkeKeyPair {
  SecureBytes private_key;
  Bytes public_key;
};

// The result of a single-shot seal: the KEM output (enc) and the AEAD ciphertext.
struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};

// The sizes of one KEM: shared secret, enc, public key, private key.
struct KemSizes {
  std::size_t n_secret, n_enc, n_pk, n_sk;
};

class HpkeContext;

class Hpke {
 public:
  Hpke(KemId kem, KdfId kdf, AeadId aead) : kem_(kem), kdf_(kdf), aead_(aead) {}

  KemId kem() const { return kem_; }
  KdfId kdf() const { return kdf_; }
  AeadId aead() const { return aead_; }
  KemSizes kem_sizes() const;

  // Deterministic key pair from input keying material of any length (it
  // should carry Nsk bytes of entropy, RFC 9180 section 7.1.3).
  Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const;
  Result<HpkeKeyPair> generate_key_pair(Rng& rng) const;
  // The public key of a private key, or an error for a malformed one.
  Result<Bytes> public_key_of(ByteView private_key) const;
  // Checks a public key's encoding (length, point on the curve).
  Status validate_public_key(ByteView public_key) const;

  // KEM level (RFC 9180 Encap/Decap).
  struct Encapsulation {
    SecureBytes shared_secret;
    Bytes enc;
  };
  Result<Encapsulation> encap(ByteView public_key, Rng& rng) const;
  Result<SecureBytes> decap(ByteView enc, ByteView private_key) const;

  // Base-mode context set-up.
  Result<std::pair<Bytes, HpkeContext>> setup_base_s(ByteView public_key, ByteView info, Rng& rng) const;
  Result<HpkeContext> setup_base_r(ByteView enc, ByteView private_key, ByteView info) const;
  // Same, with the recipient's stored key pair. DHKEM takes its public key
  // as given instead of recomputing it from the private key (one scalar
  // multiplication less); a public key of another pair makes the decryption
  // fail. ML-KEM and X-Wing decapsulate from the private key alone.
  Result<HpkeContext> setup_base_r(ByteView enc, const HpkeKeyPair& recipient, ByteView info) const;

  // Single-shot base mode (SealBase / OpenBase).
  Result<HpkeCiphertext> seal(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext,
                              Rng& rng) const;
  Result<SecureBytes> open(ByteView enc, ByteView private_key, ByteView info, ByteView aad,
                           ByteView ciphertext) const;
  Result<SecureBytes> open(ByteView enc, const HpkeKeyPair& recipient, ByteView info, ByteView aad,
                           ByteView ciphertext) const;

  // Single-shot secret export (SendExport / ReceiveExport in base mode).
  Result<std::pair<Bytes, SecureBytes>> send_export(ByteView public_key, ByteView info,
                                                    ByteView exporter_context, std::size_t length,
                                                    Rng& rng) const;
  Result<SecureBytes> receive_export(ByteView enc, ByteView private_key, ByteView info,
                                     ByteView exporter_context, std::size_t length) const;

 private:
  Result<HpkeContext> key_schedule(const SecureBytes& shared_secret, ByteView info) const;

  KemId kem_;
  KdfId kdf_;
  AeadId aead_;
};

// An HPKE encryption context (sender or receiver side: seal and open both
// advance the same sequence number).
class HpkeContext {
 public:
  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  Result<SecureBytes> open(ByteView aad, ByteView ciphertext);
  Result<SecureBytes> export_secret(ByteView exporter_context, std::size_t length) const;

  // For tests against RFC 9180 vectors.
  const SecureBytes& key() const { return key_; }
  const SecureBytes& base_nonce() const { return base_nonce_; }
  const SecureBytes& exporter_secret() const { return exporter_secret_; }

 private:
  friend class Hpke;
  Result<Bytes> nonce() const;
  KdfId kdf_ = KdfId::HkdfSha256;
  AeadId aead_ = AeadId::Aes128Gcm;
  Bytes suite_id_;
  SecureBytes key_, base_nonce_, exporter_secret_;
  uint64_t seq_ = 0;
};

}  // namespace mls::crypto
