// MLS ciphersuites (RFC 9420 and the post-quantum suites) and the labeled
// functions MLS builds on them.
//
// `CipherSuite` is a small value: look one up by its 16-bit code with
// `CipherSuite::from_code`, then call the functions below. It holds no keys.
//
//   auto suite = CipherSuite::from_code(0x0001);
//   if (!suite) return suite.take_error();
//   auto secret = suite->derive_secret(epoch_secret, "sender data");
//   auto kp = suite->derive_key_pair(node_secret);           // HPKE key pair
//   auto key = SignaturePrivateKey::from_bytes(suite->signature_scheme(), raw);
//   auto sig = suite->sign_with_label(*key, "LeafNodeTBS", tbs, rng);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mls/crypto/hpke.h"
#include "mls/crypto/primitives.h"
#include "mls/crypto/random.h"
#include "mls/crypto/signature.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls::crypto {

// The seventeen ciphersuite codes this implementation knows.
enum class SuiteId : uint16_t {
  MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 = 0x0001,
  MLS_128_DHKEMP256_AES128GCM_SHA256_P256 = 0x0002,
  MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519 = 0x0003,
  MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448 = 0x0004,
  MLS_256_DHKEMP521_AES256GCM_SHA512_P521 = 0x0005,
  MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448 = 0x0006,
  MLS_256_DHKEMP384_AES256GCM_SHA384_P384 = 0x0007,
  MLS_192_MLKEM1024_AES256GCM_SHA384_P384 = 0x0042,
  MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519 = 0x004D,
  MLS_128_MLKEM768X25519_AES256GCM_SHA384_Ed25519 = 0x004E,
  MLS_128_MLKEM768X25519_AES128GCM_SHA256_Ed25519 = 0x004F,
  MLS_128_MLKEM768_AES256GCM_SHA384_P256 = 0x0050,
  MLS_192_MLKEM768_AES256GCM_SHA384_MLDSA65 = 0x0051,
  MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44 = 0x0052,
  MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87 = 0x0906,
  MLS_256_MLKEM1024_AES256GCM_SHA384_MLDSA87 = 0x0907,
  MLS_128_MLKEM768_AES256GCM_SHA384_Ed25519 = 0xF042,
};

// One row of the ciphersuite table.
struct CipherSuiteInfo {
  uint16_t code;
  const char* name;  // e.g. "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"
  KemId kem;
  KdfId kdf;
  AeadId aead;
  HashId hash;
  SignatureScheme signature;
};

// All seventeen rows in code order.
std::span<const CipherSuiteInfo> all_cipher_suites();
// The row of a known code, or nullptr.
const CipherSuiteInfo* find_cipher_suite(uint16_t code);
// The name of a known code; for an unknown one "Unknown(0x1234)".
std::string cipher_suite_name(uint16_t code);

class CipherSuite {
 public:
  // The suite of a known code, or "{decimal code} is not a valid ciphersuite value".
  static Result<CipherSuite> from_code(uint16_t code);
  // `id` must be one of the enumerators (aborts otherwise).
  explicit CipherSuite(SuiteId id);

  SuiteId id() const { return static_cast<SuiteId>(info_->code); }
  uint16_t code() const { return info_->code; }
  const char* name() const { return info_->name; }
  const CipherSuiteInfo& info() const { return *info_; }
  SignatureScheme signature_scheme() const { return info_->signature; }
  Hpke hpke() const { return Hpke(info_->kem, info_->kdf, info_->aead); }

  // Sizes: KDF.Nh (also the hash size), AEAD key and nonce sizes.
  std::size_t secret_size() const { return kdf_size(info_->kdf); }
  std::size_t hash_size() const { return crypto::hash_size(info_->hash); }
  std::size_t key_size() const { return aead_key_size(info_->aead); }
  std::size_t nonce_size() const { return aead_nonce_size(info_->aead); }

  // The suite's hash, MAC, KDF and AEAD.
  Bytes hash(ByteView data) const { return crypto::hash(info_->hash, data); }
  Result<Bytes> mac(ByteView key, ByteView data) const { return hmac(info_->hash, key, data); }
  // Recomputes the MAC and compares it with `tag` in constant time
  // (confirmation and membership tags); a mismatch is "Invalid MAC".
  Status verify_mac(ByteView key, ByteView data, ByteView tag) const;
  SecureBytes extract(ByteView salt, ByteView ikm) const { return hkdf_extract(info_->kdf, salt, ikm); }
  Result<SecureBytes> expand(ByteView prk, ByteView info, std::size_t length) const {
    return hkdf_expand(info_->kdf, prk, info, length);
  }
  Result<Bytes> seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const {
    return aead_seal(info_->aead, key, nonce, aad, plaintext);
  }
  Result<SecureBytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const {
    return aead_open(info_->aead, key, nonce, aad, ciphertext);
  }

  // RFC 9420 section 5.1 and 8: labels are given without the "MLS 1.0 " prefix.
  Result<SecureBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                        uint16_t length) const;
  Result<SecureBytes> derive_secret(ByteView secret, std::string_view label) const;
  Result<SecureBytes> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                                         uint16_t length) const;

  // RefHash (label used as given) and the two references of RFC 9420 5.2.
  Bytes ref_hash(std::string_view label, ByteView value) const;
  Bytes make_key_package_ref(ByteView key_package) const;
  Bytes make_proposal_ref(ByteView authenticated_content) const;

  // SignWithLabel / VerifyWithLabel (RFC 9420 5.1.2). The key's scheme must be
  // the suite's.
  Result<Bytes> sign_with_label(const SignaturePrivateKey& key, std::string_view label, ByteView content,
                                Rng& rng) const;
  Result<Bytes> sign_with_label(const SignaturePrivateKey& key, std::string_view label,
                                ByteView content) const;
  Status verify_with_label(const SignaturePublicKey& key, std::string_view label, ByteView content,
                           ByteView signature) const;
  // Convenience: parses the public key bytes for this suite's scheme first.
  Status verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                           ByteView signature) const;
  Result<SignaturePrivateKey> generate_signature_key(Rng& rng) const;

  // EncryptWithLabel / DecryptWithLabel (RFC 9420 5.1.3): HPKE base mode with
  // info = EncryptContext and empty aad.
  Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                            ByteView plaintext, Rng& rng) const;
  Result<SecureBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                         ByteView kem_output, ByteView ciphertext) const;
  // Same with the recipient's stored key pair (see Hpke::setup_base_r).
  Result<SecureBytes> decrypt_with_label(const HpkeKeyPair& recipient, std::string_view label,
                                         ByteView context, ByteView kem_output, ByteView ciphertext) const;

  // The HPKE DeriveKeyPair of this suite's KEM (TreeKEM node keys).
  Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const { return hpke().derive_key_pair(ikm); }
  Result<HpkeKeyPair> generate_key_pair(Rng& rng) const { return hpke().generate_key_pair(rng); }

  bool operator==(const CipherSuite& o) const { return info_ == o.info_; }

 private:
  explicit CipherSuite(const CipherSuiteInfo* info) : info_(info) {}
  const CipherSuiteInfo* info_;
};

}  // namespace mls::crypto
