/*
 * Builds hashing, SHAKE output, HMAC, HKDF and AEAD encryption on OpenSSL. HMAC and both HKDF
 * steps run through hmac_parts, which makes the MAC from two plain digests; KDF ids are mapped to
 * a SHA-2 hash before they reach it. Sealing and opening share one check of algorithm, key length
 * and nonce length, made before any OpenSSL call. Digest and cipher handles, SHAKE apart, sit in
 * function-local statics that are filled on first use and shared by all threads. A failed fetch
 * ends the process, as does a failure in a function whose return type carries no error.
 */
#include "mls/crypto/primitives.h"

#include <openssl/evp.h>

#include <cstring>

#include "ossl.h"

namespace mls::crypto {

namespace {

const char* md_name(HashId h) {
  switch (h) {
    case HashId::Sha256:
      return "SHA256";
    case HashId::Sha384:
      return "SHA384";
    case HashId::Sha512:
      return "SHA512";
    case HashId::Sha3_256:
      return "SHA3-256";
    case HashId::Sha3_512:
      return "SHA3-512";
  }
  return "SHA256";
}

// The hash algorithms fetched once: the EVP_sha256() style handles make
// OpenSSL fetch the implementation again on every digest.
struct FetchedDigests {
  // The slot number is the enum's integer value, here and in fetched_md, so the HashId values must
  // stay 0 to 4. A sixth hash needs a larger array and loop, and also a case in md_name, whose
  // fallback would put SHA-256 in the new slot.
  EVP_MD* md[5] = {};
  FetchedDigests() {
    for (int i = 0; i < 5; ++i) {
      md[i] = EVP_MD_fetch(nullptr, md_name(static_cast<HashId>(i)), nullptr);
      if (md[i] == nullptr) std::abort();
    }
  }
  ~FetchedDigests() {
    for (auto* m : md) EVP_MD_free(m);
  }
};

const EVP_MD* fetched_md(HashId h) {
  // The static is built once even if threads race for the first call. It owns the handles, so
  // callers must not free them.
  static const FetchedDigests d;
  return d.md[static_cast<int>(h)];
}

// Block size of the SHA-2 hashes HMAC is offered with.
std::size_t block_size(HashId h) { return h == HashId::Sha384 || h == HashId::Sha512 ? 128 : 64; }

// HMAC (RFC 2104) over the concatenation of the parts, into `out` (hash
// size), on one digest context per thread: the two digests of the padded key
// cost far less than setting up an HMAC context for every call.
bool hmac_parts(HashId h, ByteView key, std::initializer_list<ByteView> parts, uint8_t* out) {
  thread_local const detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = fetched_md(h);
  const std::size_t block = block_size(h);
  const std::size_t n = hash_size(h);
  // 128 is the largest block that block_size returns. The zeros double as key padding: under
  // SHA-256 a 20-byte key is followed by 44 zero bytes.
  uint8_t k[128] = {};
  uint8_t pad[128];
  uint8_t inner[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = ctx != nullptr;
  // HMAC replaces a key longer than one block by its digest. Under SHA-256 a 100-byte key becomes
  // 32 bytes plus 32 zeros, while a 64-byte key is used as it is.
  if (ok && key.size() > block) {
    ok = EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), key.data(), key.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), k, &len) == 1;
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  if (ok) {
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
    ok = EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, block) == 1;
    // Parts are joined without separators, so {"ab", "c"} and {"a", "bc"} give the same MAC.
    for (ByteView p : parts) {
      if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx.get(), inner, &len) == 1 && len == n;
  }
  if (ok) {
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
    // out is first written here, after all parts have been read. hkdf_expand depends on that
    // order, since it passes the same buffer as a part and as out.
    ok = EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, block) == 1 &&
         EVP_DigestUpdate(ctx.get(), inner, n) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 &&
         len == n;
  }
  // The context is set back to a fresh state so that no keyed state stays in it.
  if (ctx) EVP_DigestInit_ex2(ctx.get(), md, nullptr);
  secure_wipe(k, sizeof k);
  secure_wipe(pad, sizeof pad);
  secure_wipe(inner, sizeof inner);
  return ok;
}

}  // namespace

std::size_t hash_size(HashId h) {
  switch (h) {
    case HashId::Sha256:
    case HashId::Sha3_256:
      return 32;
    case HashId::Sha384:
      return 48;
    case HashId::Sha512:
    case HashId::Sha3_512:
      return 64;
  }
  return 32;
}

Bytes hash(HashId h, ByteView data) {
  // EVP_DigestFinal_ex writes the full digest without knowing the buffer's size, so hash_size has
  // to agree with the algorithm behind fetched_md.
  Bytes out(hash_size(h));
  // One digest context per thread, reinitialised for every hash.
  thread_local const detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), fetched_md(h), nullptr) != 1 ||
      (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    std::abort();
  }
  return out;
}

// The requested length does not enter the SHAKE state: 16 bytes are the first half of the 32 that
// the same data would give. A length of 0 skips finalisation and returns an empty buffer.
Bytes xof(XofId x, ByteView data, std::size_t out_len) {
  Bytes out(out_len);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = x == XofId::Shake128 ? EVP_shake128() : EVP_shake256();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)) {
    std::abort();
  }
  if (out_len != 0 && EVP_DigestFinalXOF(ctx.get(), out.data(), out_len) != 1) std::abort();
  return out;
}

Result<Bytes> hmac(HashId h, ByteView key, ByteView data) {
  // block_size would answer 64 for SHA-3, but HMAC needs the hash's real input block, which is 136
  // bytes for SHA3-256 and more than k can hold.
  if (h == HashId::Sha3_256 || h == HashId::Sha3_512) return make_error("HMAC is only offered with SHA-2");
  Bytes out(hash_size(h));
  if (!hmac_parts(h, key, {data}, out.data())) return make_error("HMAC failed");
  return out;
}

HashId kdf_hash(KdfId k) {
  switch (k) {
    case KdfId::HkdfSha256:
      return HashId::Sha256;
    case KdfId::HkdfSha384:
      return HashId::Sha384;
    case KdfId::HkdfSha512:
      return HashId::Sha512;
  }
  return HashId::Sha256;
}

std::size_t kdf_size(KdfId k) { return hash_size(kdf_hash(k)); }

SecureBytes hkdf_extract(KdfId k, ByteView salt, ByteView ikm) {
  HashId h = kdf_hash(k);
  SecureBytes out(hash_size(h));
  // An empty salt is HashLen zero bytes, which HMAC pads to the same key.
  if (!hmac_parts(h, salt, {ikm}, out.data())) std::abort();
  return out;
}

// Gives the same key as joining the parts and calling the overload above, without a joined copy of
// the input.
SecureBytes hkdf_extract(KdfId k, ByteView salt, std::initializer_list<ByteView> ikm_parts) {
  HashId h = kdf_hash(k);
  SecureBytes out(hash_size(h));
  if (!hmac_parts(h, salt, ikm_parts, out.data())) std::abort();
  return out;
}

Result<SecureBytes> hkdf_expand(KdfId k, ByteView prk, ByteView info, std::size_t length) {
  HashId h = kdf_hash(k);
  const std::size_t n = hash_size(h);
  // The block counter is one byte, so 255 blocks are the ceiling, 8160 bytes with SHA-256. At
  // exactly that length i wraps to 0 only after the last block, when the loop condition is already
  // false.
  if (length > 255 * n) return make_error("HKDF output length too large");
  if (prk.size() < n) return make_error("HKDF pseudorandom key too short");
  SecureBytes out(length);
  SecureBytes t(n);
  std::size_t done = 0;
  // Each block is the HMAC of the previous block, info and the counter; the first has no previous
  // block. For 80 bytes under SHA-256 three blocks are made, giving 32, 32 and 16 bytes.
  for (uint8_t i = 1; done < length; ++i) {
    ByteView prev = i == 1 ? ByteView() : ByteView(t);
    uint8_t ctr = i;
    if (!hmac_parts(h, prk, {prev, info, ByteView(&ctr, 1)}, t.data())) return make_error("HKDF failed");
    std::size_t take = std::min(n, length - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
  return out;
}

std::size_t aead_key_size(AeadId a) {
  switch (a) {
    case AeadId::Aes128Gcm:
      return 16;
    case AeadId::Aes256Gcm:
    case AeadId::ChaCha20Poly1305:
      return 32;
  }
  return 16;
}

std::size_t aead_nonce_size(AeadId) { return 12; }

namespace {

// The AEAD ciphers fetched once, as the digests are.
struct FetchedCiphers {
  EVP_CIPHER* cipher[3] = {};
  FetchedCiphers() {
    // cipher_of relies on this order. Swapping the two ciphers with 32-byte keys would pass every
    // length check and silently change the algorithm.
    static const char* const names[3] = {"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305"};
    for (int i = 0; i < 3; ++i) {
      cipher[i] = EVP_CIPHER_fetch(nullptr, names[i], nullptr);
      if (cipher[i] == nullptr) std::abort();
    }
  }
  ~FetchedCiphers() {
    for (auto* c : cipher) EVP_CIPHER_free(c);
  }
};

const EVP_CIPHER* cipher_of(AeadId a) {
  static const FetchedCiphers c;
  switch (a) {
    case AeadId::Aes128Gcm:
      return c.cipher[0];
    case AeadId::Aes256Gcm:
      return c.cipher[1];
    case AeadId::ChaCha20Poly1305:
      return c.cipher[2];
  }
  return nullptr;
}

bool valid_aead(AeadId a) {
  return a == AeadId::Aes128Gcm || a == AeadId::Aes256Gcm || a == AeadId::ChaCha20Poly1305;
}

Status check_key_nonce(AeadId a, ByteView key, ByteView nonce) {
  // This has to come first: aead_key_size answers 16 for an unknown id, so a 16-byte key would
  // pass and cipher_of would return null.
  if (!valid_aead(a)) return make_error("Unknown AEAD");
  if (key.size() != aead_key_size(a)) return make_error("Invalid AEAD key length");
  if (nonce.size() != aead_nonce_size(a)) return make_error("Invalid AEAD nonce length");
  return ok_status();
}

}  // namespace

Result<Bytes> aead_seal(AeadId a, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  MLS_TRY_STATUS(check_key_nonce(a, key, nonce));
  // OpenSSL takes lengths as int, and 2^30 is below its limit of 2^31 - 1, so the cast of the
  // plaintext size keeps its value.
  if (plaintext.size() > (1u << 30)) return make_error("AEAD plaintext too large");
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kAeadTagSize);
  int len = 0;
  // The order is fixed: key and nonce, associated data (marked by a null output pointer),
  // plaintext, and the tag only after the final call. A 100-byte plaintext fills offsets 0 to 99
  // and its tag starts at 100.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher_of(a), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) !=
          1) {
    return make_error("AEAD encryption failed");
  }
  return out;
}

Result<SecureBytes> aead_open(AeadId a, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  MLS_TRY_STATUS(check_key_nonce(a, key, nonce));
  // Without this test the subtraction below would wrap to a huge size. The message matches that of
  // a wrong tag.
  if (ciphertext.size() < kAeadTagSize) return make_error("AEAD decryption failed");
  if (ciphertext.size() > (1u << 30)) return make_error("AEAD ciphertext too large");
  const std::size_t n = ciphertext.size() - kAeadTagSize;
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  SecureBytes out(n);
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ciphertext.data() + n, kAeadTagSize);
  int len = 0;
  uint8_t final_block[16];
  // Plaintext lands in out before it is authenticated. The tag must be set before
  // EVP_DecryptFinal_ex, because that call does the comparison.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher_of(a), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (n != 0 &&
       EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), final_block, &len) != 1) {
    // Bytes decrypted under a tag that did not match must not be used, so they are wiped and only
    // the error leaves.
    out.wipe();
    return make_error("AEAD decryption failed");
  }
  return out;
}

}  // namespace mls::crypto
