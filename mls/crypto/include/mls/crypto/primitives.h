// Symmetric primitives on OpenSSL 3.0 EVP: hash functions, HMAC, HKDF and
// the AEADs used by MLS and HPKE. Every function checks its lengths and
// answers an error text instead of crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "mls/crypto/random.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls::crypto {

enum class HashId : uint8_t { Sha256, Sha384, Sha512, Sha3_256, Sha3_512 };
enum class XofId : uint8_t { Shake128, Shake256 };

// HPKE KDF identifiers (RFC 9180 section 7.2).
enum class KdfId : uint16_t { HkdfSha256 = 0x0001, HkdfSha384 = 0x0002, HkdfSha512 = 0x0003 };

// HPKE AEAD identifiers (RFC 9180 section 7.3).
enum class AeadId : uint16_t { Aes128Gcm = 0x0001, Aes256Gcm = 0x0002, ChaCha20Poly1305 = 0x0003 };

std::size_t hash_size(HashId h);
Bytes hash(HashId h, ByteView data);
Bytes xof(XofId x, ByteView data, std::size_t out_len);

// HMAC with the given hash (SHA-2 family only).
Result<Bytes> hmac(HashId h, ByteView key, ByteView data);

// The hash underlying an HKDF, and its output size Nh.
HashId kdf_hash(KdfId k);
std::size_t kdf_size(KdfId k);

// HKDF-Extract (RFC 5869); an empty salt means Nh zero bytes.
SecureBytes hkdf_extract(KdfId k, ByteView salt, ByteView ikm);
// HKDF-Extract over the concatenation of up to four parts, without copying them.
SecureBytes hkdf_extract(KdfId k, ByteView salt, std::initializer_list<ByteView> ikm_parts);
// HKDF-Expand; fails when `length` exceeds 255 * Nh or `prk` is shorter than Nh.
Result<SecureBytes> hkdf_expand(KdfId k, ByteView prk, ByteView info, std::size_t length);

std::size_t aead_key_size(AeadId a);
std::size_t aead_nonce_size(AeadId a);
constexpr std::size_t kAeadTagSize = 16;

// Authenticated encryption: returns ciphertext || 16-byte tag.
Result<Bytes> aead_seal(AeadId a, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Checks the tag and returns the plaintext; a wrong key, nonce, aad or a
// tampered or truncated ciphertext fails with "AEAD decryption failed".
Result<SecureBytes> aead_open(AeadId a, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

}  // namespace mls::crypto
