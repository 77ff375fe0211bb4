// AES-256-GCM with a 32-byte key, a 12-byte nonce and a 16-byte tag, and the
// secure random source of the app.
#pragma once

#include <mls/secure_bytes.h>

#include <QByteArray>
#include <cstddef>
#include <cstdint>

class AesGcm {
 public:
  static constexpr std::size_t kKeyLength = 32;
  static constexpr std::size_t kNonceLength = 12;
  static constexpr std::size_t kTagLength = 16;

  // `n` bytes from the operating system's secure random generator.
  static QByteArray randomBytes(std::size_t n);
  // A new random 256-bit key.
  static mls::SecureBytes newKey();

  // Encrypts with a new random nonce; the result is nonce + ciphertext + tag.
  // The tag also covers `associated` (sent or kept beside, not encrypted).
  QByteArray seal(const mls::SecureBytes& key, const uint8_t* clear, std::size_t length,
                  const QByteArray& associated = {}) const;

  // Decrypts nonce + ciphertext + tag laid out as `seal` writes it, with the
  // associated data it was sealed with. A wrong key, a damaged text, other
  // associated data or a short input is a CryptoError.
  mls::SecureBytes open(const mls::SecureBytes& key, const uint8_t* sealed, std::size_t length,
                        const QByteArray& associated = {}) const;
};
