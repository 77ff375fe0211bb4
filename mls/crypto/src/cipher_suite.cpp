/*
 * Holds the table of supported suites and builds the byte strings that MLS labels are made of. A
 * `CipherSuite` is just a pointer to one table row, and its methods pass that row's identifiers to
 * the HKDF, HMAC, hash, signature and HPKE layers. The labeled operations share one path: check
 * the sizes, frame the label and context with length prefixes, then hand the result on as KDF
 * info, signed message or HPKE info. Both sides of an exchange must produce the same framing byte
 * for byte, so a change to the small writers here changes every derived secret and signature.
 */
#include "mls/crypto/cipher_suite.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace mls::crypto {

namespace {

using H = HashId;
using K = KemId;
using D = KdfId;
using A = AeadId;
using S = SignatureScheme;

// Rows are in ascending code order and codes are unique, which the lookup and the pointer
// comparison in `operator==` rely on. In each row the hash is the one underlying the KDF, so
// `secret_size()` and `hash_size()` agree. The signature scheme may use a different hash: 0x0050
// pairs SHA-384 with ECDSA P-256/SHA-256. Keep the array length equal to the number of rows, since
// a larger one would add zeroed rows that code 0 would match, with a null name.
constexpr std::array<CipherSuiteInfo, 17> kSuites{{
    {0x0001, "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519", K::DhkemX25519Sha256, D::HkdfSha256,
     A::Aes128Gcm, H::Sha256, S::Ed25519},
    {0x0002, "MLS_128_DHKEMP256_AES128GCM_SHA256_P256", K::DhkemP256Sha256, D::HkdfSha256, A::Aes128Gcm,
     H::Sha256, S::EcdsaSecp256r1Sha256},
    {0x0003, "MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519", K::DhkemX25519Sha256, D::HkdfSha256,
     A::ChaCha20Poly1305, H::Sha256, S::Ed25519},
    {0x0004, "MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448", K::DhkemX448Sha512, D::HkdfSha512, A::Aes256Gcm,
     H::Sha512, S::Ed448},
    {0x0005, "MLS_256_DHKEMP521_AES256GCM_SHA512_P521", K::DhkemP521Sha512, D::HkdfSha512, A::Aes256Gcm,
     H::Sha512, S::EcdsaSecp521r1Sha512},
    {0x0006, "MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448", K::DhkemX448Sha512, D::HkdfSha512,
     A::ChaCha20Poly1305, H::Sha512, S::Ed448},
    {0x0007, "MLS_256_DHKEMP384_AES256GCM_SHA384_P384", K::DhkemP384Sha384, D::HkdfSha384, A::Aes256Gcm,
     H::Sha384, S::EcdsaSecp384r1Sha384},
    {0x0042, "MLS_192_MLKEM1024_AES256GCM_SHA384_P384", K::MlKem1024, D::HkdfSha384, A::Aes256Gcm, H::Sha384,
     S::EcdsaSecp384r1Sha384},
    {0x004D, "MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519", K::XWing, D::HkdfSha256, A::ChaCha20Poly1305,
     H::Sha256, S::Ed25519},
    {0x004E, "MLS_128_MLKEM768X25519_AES256GCM_SHA384_Ed25519", K::XWing, D::HkdfSha384, A::Aes256Gcm,
     H::Sha384, S::Ed25519},
    {0x004F, "MLS_128_MLKEM768X25519_AES128GCM_SHA256_Ed25519", K::XWing, D::HkdfSha256, A::Aes128Gcm,
     H::Sha256, S::Ed25519},
    {0x0050, "MLS_128_MLKEM768_AES256GCM_SHA384_P256", K::MlKem768, D::HkdfSha384, A::Aes256Gcm, H::Sha384,
     S::EcdsaSecp256r1Sha256},
    {0x0051, "MLS_192_MLKEM768_AES256GCM_SHA384_MLDSA65", K::MlKem768, D::HkdfSha384, A::Aes256Gcm, H::Sha384,
     S::MlDsa65},
    {0x0052, "MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44", K::XWing, D::HkdfSha384,
     A::ChaCha20Poly1305, H::Sha384, S::MlDsa44},
    {0x0906, "MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87", K::MlKem1024, D::HkdfSha512, A::Aes256Gcm,
     H::Sha512, S::MlDsa87},
    {0x0907, "MLS_256_MLKEM1024_AES256GCM_SHA384_MLDSA87", K::MlKem1024, D::HkdfSha384, A::Aes256Gcm,
     H::Sha384, S::MlDsa87},
    {0xF042, "MLS_128_MLKEM768_AES256GCM_SHA384_Ed25519", K::MlKem768, D::HkdfSha384, A::Aes256Gcm, H::Sha384,
     S::Ed25519},
}};

// TLS presentation-language writers used by the labeled structures.
void put_varint(Bytes& out, std::size_t n) {
  // The top two bits of the first byte give the length of the encoding: 00 for one byte, 01 for
  // two, 10 for four. The shortest form is always picked.
  if (n < 64) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 16384) {
    // For n = 300 this writes 0x41 0x2C: 300 >> 8 is 1, or-ed with 0x40, and the cast keeps the
    // low byte 0x2C.
    out.push_back(static_cast<uint8_t>(0x40 | (n >> 8)));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    // For n = 20000 the four bytes are 0x80 0x00 0x4E 0x20. From 2^30 on, the size would spill
    // into the two marker bits, so n must stay at or below `kMaxVector`.
    out.push_back(static_cast<uint8_t>(0x80 | (n >> 24)));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

// 2^30 - 1, the largest length that fits in the 30 value bits of the four-byte form.
constexpr std::size_t kMaxVector = (std::size_t{1} << 30) - 1;
constexpr std::string_view kMlsPrefix = "MLS 1.0 ";

// A template so that the same framing can go into `Bytes` or, for KDF input, into `SecureBytes`.
// An empty `b` still writes its length, a single zero byte.
template <typename Out>
void put_opaque(Out& out, ByteView b) {
  Bytes len;
  put_varint(len, b.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), b.begin(), b.end());
}

ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The length covers prefix and label together: "LeafNodeTBS" has 11 characters, so the length byte
// is 8 + 11 = 19. Prefix and label are appended separately to avoid building a joined string.
template <typename Out>
void put_mls_label(Out& out, std::string_view label) {
  Bytes len;
  put_varint(len, kMlsPrefix.size() + label.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), kMlsPrefix.begin(), kMlsPrefix.end());
  out.insert(out.end(), label.begin(), label.end());
}

// The label is measured with its prefix because that sum is what gets encoded as the length.
// Callers run this before framing, so oversized input fails before the buffer is allocated.
Status check_sizes(std::string_view label, ByteView body) {
  if (label.size() + kMlsPrefix.size() > kMaxVector || body.size() > kMaxVector) {
    return make_error("Labeled input too large");
  }
  return ok_status();
}

// EncryptContext / SignContent: label<V> = "MLS 1.0 " + label, then context<V>.
Bytes labeled_struct(std::string_view label, ByteView body) {
  Bytes out;
  // The extra 8 bytes leave room for two length prefixes of at most four bytes each.
  out.reserve(kMlsPrefix.size() + label.size() + body.size() + 8);
  put_mls_label(out, label);
  put_opaque(out, body);
  return out;
}

}  // namespace

std::span<const CipherSuiteInfo> all_cipher_suites() { return kSuites; }

// The returned pointer refers to the static table, so it stays valid for the life of the program
// and callers may keep it.
const CipherSuiteInfo* find_cipher_suite(uint16_t code) {
  for (const auto& s : kSuites) {
    if (s.code == code) return &s;
  }
  return nullptr;
}

std::string cipher_suite_name(uint16_t code) {
  if (const CipherSuiteInfo* s = find_cipher_suite(code)) return s->name;
  char buf[24];
  // Four hex digits cover any 16-bit code, so the text is 15 characters plus the terminator and
  // fits the buffer.
  std::snprintf(buf, sizeof buf, "Unknown(0x%04X)", code);
  return buf;
}

Result<CipherSuite> CipherSuite::from_code(uint16_t code) {
  const CipherSuiteInfo* s = find_cipher_suite(code);
  // The code is printed in decimal here, unlike in `cipher_suite_name`: 0x1234 appears as 4660.
  // Rejecting null keeps `info_` non-null, which the accessors depend on as they dereference it
  // unchecked.
  if (s == nullptr) return make_error(std::to_string(code) + " is not a valid ciphersuite value");
  return CipherSuite(s);
}

CipherSuite::CipherSuite(SuiteId id) : info_(find_cipher_suite(static_cast<uint16_t>(id))) {
  // SuiteId values are the table's codes; a cast from anything else is a
  // programming error (outside codes go through from_code).
  if (info_ == nullptr) std::abort();
}

Status CipherSuite::verify_mac(ByteView key, ByteView data, ByteView tag) const {
  // A failing MAC computation returns its own error here, distinct from the mismatch error below.
  MLS_TRY_ASSIGN(Bytes expected, mac(key, data));
  if (!constant_time_equal(expected.data(), expected.size(), tag.data(), tag.size())) {
    return make_error("Invalid MAC");
  }
  return ok_status();
}

Result<SecureBytes> CipherSuite::expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                                   uint16_t length) const {
  MLS_TRY_STATUS(check_sizes(label, context));
  SecureBytes kdf_label;
  // Two bytes for the output length, plus up to four for each of the two length prefixes.
  kdf_label.reserve(2 + kMlsPrefix.size() + label.size() + context.size() + 8);
  // The output length goes first, big-endian, and so is part of the KDF input: asking for 16 bytes
  // does not give the first 16 of a 32-byte output. With length 32, label "sender data" and no
  // context, the input is 00 20, 13, the 19 label bytes, then 00.
  kdf_label.push_back(static_cast<uint8_t>(length >> 8));
  kdf_label.push_back(static_cast<uint8_t>(length));
  put_mls_label(kdf_label, label);
  put_opaque(kdf_label, context);
  // `length` may be any 16-bit value, but HKDF fails above 255 * Nh, which is 8160 bytes for
  // SHA-256, and for a `secret` shorter than Nh.
  return hkdf_expand(info_->kdf, secret, kdf_label, length);
}

Result<SecureBytes> CipherSuite::derive_secret(ByteView secret, std::string_view label) const {
  // The output is Nh bytes long, so it can itself serve as the `secret` of a further derivation.
  return expand_with_label(secret, label, {}, static_cast<uint16_t>(secret_size()));
}

Result<SecureBytes> CipherSuite::derive_tree_secret(ByteView secret, std::string_view label,
                                                    uint32_t generation, uint16_t length) const {
  // The generation becomes a four-byte big-endian context, independent of the host's byte order:
  // 258 gives 00 00 01 02.
  const uint8_t g[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                        static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return expand_with_label(secret, label, ByteView(g, 4), length);
}

Bytes CipherSuite::ref_hash(std::string_view label, ByteView value) const {
  Bytes input;
  input.reserve(label.size() + value.size() + 8);
  // Uses `put_opaque` and not `put_mls_label`, so no prefix is added. That is why the two callers
  // below spell out "MLS 1.0 " in their labels.
  put_opaque(input, as_bytes(label));
  put_opaque(input, value);
  return hash(input);
}

Bytes CipherSuite::make_key_package_ref(ByteView key_package) const {
  return ref_hash("MLS 1.0 KeyPackage Reference", key_package);
}

Bytes CipherSuite::make_proposal_ref(ByteView authenticated_content) const {
  return ref_hash("MLS 1.0 Proposal Reference", authenticated_content);
}

Result<Bytes> CipherSuite::sign_with_label(const SignaturePrivateKey& key, std::string_view label,
                                           ByteView content, Rng& rng) const {
  // Checked first, so a key of another scheme never signs under this suite.
  if (key.scheme() != info_->signature) return make_error("Signature key does not match the ciphersuite");
  MLS_TRY_STATUS(check_sizes(label, content));
  return key.sign(labeled_struct(label, content), rng);
}

Result<Bytes> CipherSuite::sign_with_label(const SignaturePrivateKey& key, std::string_view label,
                                           ByteView content) const {
  if (key.scheme() != info_->signature) return make_error("Signature key does not match the ciphersuite");
  MLS_TRY_STATUS(check_sizes(label, content));
  return key.sign(labeled_struct(label, content));
}

Status CipherSuite::verify_with_label(const SignaturePublicKey& key, std::string_view label, ByteView content,
                                      ByteView signature) const {
  if (key.scheme() != info_->signature) return make_error("Signature key does not match the ciphersuite");
  MLS_TRY_STATUS(check_sizes(label, content));
  // Rebuilds the framed message that `sign_with_label` signed; a different label or content gives
  // different bytes and the signature does not verify.
  return key.verify(labeled_struct(label, content), signature);
}

Status CipherSuite::verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                      ByteView signature) const {
  // Parses on every call. To check many signatures under one key, parse it once and use the other
  // overload.
  MLS_TRY_ASSIGN(SignaturePublicKey key, SignaturePublicKey::from_bytes(info_->signature, public_key));
  return verify_with_label(key, label, content, signature);
}

Result<SignaturePrivateKey> CipherSuite::generate_signature_key(Rng& rng) const {
  return SignaturePrivateKey::generate(info_->signature, rng);
}

Result<HpkeCiphertext> CipherSuite::encrypt_with_label(ByteView public_key, std::string_view label,
                                                       ByteView context, ByteView plaintext, Rng& rng) const {
  MLS_TRY_STATUS(check_sizes(label, context));
  // The label and context enter through HPKE's info, so they shape the derived key and nonce and
  // are not sent along. The temporary buffer lives until the full expression ends, which covers
  // the `seal` call that views it.
  return hpke().seal(public_key, labeled_struct(label, context), {}, plaintext, rng);
}

Result<SecureBytes> CipherSuite::decrypt_with_label(ByteView private_key, std::string_view label,
                                                    ByteView context, ByteView kem_output,
                                                    ByteView ciphertext) const {
  MLS_TRY_STATUS(check_sizes(label, context));
  // Info and the empty aad must match those in `encrypt_with_label`; a different label or context
  // leads to other keys and the open fails.
  return hpke().open(kem_output, private_key, labeled_struct(label, context), {}, ciphertext);
}

Result<SecureBytes> CipherSuite::decrypt_with_label(const HpkeKeyPair& recipient, std::string_view label,
                                                    ByteView context, ByteView kem_output,
                                                    ByteView ciphertext) const {
  MLS_TRY_STATUS(check_sizes(label, context));
  return hpke().open(kem_output, recipient, labeled_struct(label, context), {}, ciphertext);
}

}  // namespace mls::crypto
