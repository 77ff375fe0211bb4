/*
 * Seals and opens byte strings in one pass through OpenSSL's EVP interface, and draws the random
 * bytes this needs. Sealing puts a fresh nonce, the ciphertext and the tag into one buffer, and
 * opening splits such a buffer by the same fixed lengths. Both check sizes before any pointer
 * reaches OpenSSL, and any failure leaves as a CryptoError. No state is kept between calls.
 */
#include "core/storage/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "core/base/service_errors.h"

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so a shorter key would be
// read past its end.
void checkKey(const mls::SecureBytes& key) {
  if (key.size() != AesGcm::kKeyLength) throw CryptoError(QStringLiteral("AES-256-GCM key must be 32 bytes"));
}

// EVP lengths are int. The margin of 64 also leaves room for the 28 bytes of nonce and tag.
void checkLength(std::size_t n) {
  if (n > std::size_t(std::numeric_limits<int>::max()) - 64)
    throw CryptoError(QStringLiteral("AES-GCM input too long"));
}

}  // namespace

QByteArray AesGcm::randomBytes(std::size_t n) {
  QByteArray out(qsizetype(n), Qt::Uninitialized);
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    throw CryptoError(QStringLiteral("secure random generator failed"));
  return out;
}

// Fills the wipeable buffer directly, so no copy of the key is left in a QByteArray.
mls::SecureBytes AesGcm::newKey() {
  mls::SecureBytes key(kKeyLength);
  if (RAND_bytes(key.data(), int(key.size())) != 1)
    throw CryptoError(QStringLiteral("secure random generator failed"));
  return key;
}

QByteArray AesGcm::seal(const mls::SecureBytes& key, const uint8_t* clear, std::size_t length,
                        const QByteArray& associated) const {
  checkKey(key);
  checkLength(length);
  checkLength(std::size_t(associated.size()));
  QByteArray out = randomBytes(kNonceLength);
  // Growing keeps the nonce in front; 5 clear bytes give 12 + 5 + 16 = 33. Pointers are taken only
  // afterwards, since resizing may move the buffer.
  out.resize(qsizetype(kNonceLength + length + kTagLength));
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* cipher = nonce + kNonceLength;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int associatedLen = 0;
  // The nonce length must be set before the nonce is. A null output marks associated data, which
  // must precede the text. The tag exists only after the final step. With no text, `clear` may be
  // null and the tag covers the associated data alone.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLength), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      (associated.isEmpty() || EVP_EncryptUpdate(ctx.get(), nullptr, &associatedLen,
                                                 reinterpret_cast<const uint8_t*>(associated.constData()),
                                                 int(associated.size())) == 1) &&
      (length == 0 || EVP_EncryptUpdate(ctx.get(), cipher, &len, clear, int(length)) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLength), cipher + length) == 1;
  if (!ok) throw CryptoError(QStringLiteral("AES-GCM encryption failed"));
  return out;
}

mls::SecureBytes AesGcm::open(const mls::SecureBytes& key, const uint8_t* sealed, std::size_t length,
                              const QByteArray& associated) const {
  checkKey(key);
  // Keeps the subtraction below from wrapping; exactly 28 bytes is a sealed empty text.
  if (length < kNonceLength + kTagLength) throw CryptoError(QStringLiteral("AES-GCM input too short"));
  checkLength(length);
  checkLength(std::size_t(associated.size()));
  const uint8_t* nonce = sealed;
  const uint8_t* cipher = sealed + kNonceLength;
  std::size_t cipherLength = length - kNonceLength - kTagLength;
  const uint8_t* tag = cipher + cipherLength;
  mls::SecureBytes clear(cipherLength);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int associatedLen = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLength), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      (associated.isEmpty() || EVP_DecryptUpdate(ctx.get(), nullptr, &associatedLen,
                                                 reinterpret_cast<const uint8_t*>(associated.constData()),
                                                 int(associated.size())) == 1) &&
      (cipherLength == 0 ||
       EVP_DecryptUpdate(ctx.get(), clear.data(), &len, cipher, int(cipherLength)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLength), const_cast<uint8_t*>(tag)) == 1;
  if (!ok) throw CryptoError(QStringLiteral("AES-GCM decryption failed"));
  // The tag is compared only here, so until this succeeds the decrypted bytes are unverified; on a
  // mismatch they are wiped and never returned.
  if (EVP_DecryptFinal_ex(ctx.get(), clear.data() + len, &len) != 1) {
    clear.wipe();
    throw CryptoError(QStringLiteral("AES-GCM authentication failed"));
  }
  return clear;
}
