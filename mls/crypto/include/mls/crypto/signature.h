// Signature keys. A key object is made once from its raw bytes (parsing and
// importing into OpenSSL or checking the ML-DSA lengths happen there) and can
// then sign or verify many times; copies share the parsed key and are safe
// to use from several threads at once.
//
// Raw key forms, the ones MLS carries:
//   Ed25519, Ed448: the RFC 8032 private and public key bytes.
//   ECDSA P-256/P-384/P-521: the private scalar as a fixed-length big-endian
//     integer, the public key as an uncompressed point; signatures DER.
//   ML-DSA-44/65/87: the FIPS 204 encoded private and public keys (as
//     PQClean encodes them); pure mode, empty context, hedged signing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mls/crypto/random.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls::crypto {

// TLS SignatureScheme codes.
enum class SignatureScheme : uint16_t {
  EcdsaSecp256r1Sha256 = 0x0403,
  EcdsaSecp384r1Sha384 = 0x0503,
  EcdsaSecp521r1Sha512 = 0x0603,
  Ed25519 = 0x0807,
  Ed448 = 0x0808,
  MlDsa44 = 0x0904,
  MlDsa65 = 0x0905,
  MlDsa87 = 0x0906,
};

// The scheme of a 16-bit code, or "Invalid signature scheme: {decimal}".
Result<SignatureScheme> signature_scheme_from_code(uint16_t code);
const char* signature_scheme_name(SignatureScheme s);

class SignaturePublicKey {
 public:
  // Parses and checks the key (length, point on the curve).
  static Result<SignaturePublicKey> from_bytes(SignatureScheme scheme, ByteView public_key);

  SignatureScheme scheme() const;
  const Bytes& bytes() const;

  // Ok when `signature` is a valid signature of `message`; otherwise
  // "Invalid signature" (malformed signatures included).
  Status verify(ByteView message, ByteView signature) const;

  struct Impl;

 private:
  friend class SignaturePrivateKey;
  explicit SignaturePublicKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

class SignaturePrivateKey {
 public:
  // Imports the raw private key and computes its public key (ML-DSA keys
  // carry it inside their encoding).
  static Result<SignaturePrivateKey> from_bytes(SignatureScheme scheme, ByteView private_key);
  // Imports a key pair for signing. ECDSA takes both halves as given, without
  // computing the public point from the scalar (a mismatch only yields
  // signatures that do not verify under the given point). EdDSA and ML-DSA
  // keys are imported as from_bytes does, their public key computed: an
  // EdDSA signature under a foreign public key would expose the private key.
  // The public key object of an EdDSA key is made on first use.
  static Result<SignaturePrivateKey> from_key_pair(SignatureScheme scheme, ByteView private_key,
                                                   ByteView public_key);
  static Result<SignaturePrivateKey> generate(SignatureScheme scheme, Rng& rng);

  SignatureScheme scheme() const;
  const SecureBytes& bytes() const;
  const Bytes& public_bytes() const;
  SignaturePublicKey public_key() const;

  // Signs `message`. `rng` feeds the hedged ML-DSA signing; ECDSA nonces come
  // from OpenSSL's own generator, EdDSA is deterministic.
  Result<Bytes> sign(ByteView message, Rng& rng) const;
  // Same, with a per-thread generator seeded from the operating system.
  Result<Bytes> sign(ByteView message) const;

  struct Impl;

 private:
  explicit SignaturePrivateKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace mls::crypto
