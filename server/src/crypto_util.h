// Randomness, encodings, hashes and the TLS certificate of the relay server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// `n` bytes from OpenSSL's generator; throws when it fails.
std::vector<uint8_t> random_bytes(std::size_t n);

// base64url without padding.
std::string base64url(const std::vector<uint8_t>& bytes);

// Random identifier: 16 random bytes in base64url (22 characters of [A-Za-z0-9_-]).
std::string random_id();

// Random secret token: 32 random bytes in base64url.
std::string random_token();

// Random code of `groups` groups of four characters joined by '-', drawn
// from an alphabet without look-alike characters (no 0/O, 1/I).
std::string random_code(int groups);

// SHA-256 of the text, as 32 raw bytes.
std::vector<uint8_t> sha256(std::string_view text);

// Iteration count of the password hash.
inline constexpr int kPasswordIterations = 100000;

struct PasswordHash {
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
  int iterations = kPasswordIterations;
};

// PBKDF2-HMAC-SHA256 of the password with a fresh 16-byte salt.
PasswordHash hash_password(std::string_view password);

// Recomputes the hash with the stored salt and count and compares in constant time.
bool verify_password(std::string_view password, const PasswordHash& stored);

// A self-signed certificate for 127.0.0.1 and localhost with an EC P-256 key, both PEM.
struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;
};
SelfSignedCert make_self_signed_cert();

}  // namespace relay
