#include "mls/secure_bytes.h"

#include <openssl/crypto.h>

namespace mls {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool constant_time_equal(const uint8_t* a, std::size_t a_len, const uint8_t* b, std::size_t b_len) noexcept {
  if (a_len != b_len) return false;
  if (a_len == 0) return true;
  return CRYPTO_memcmp(a, b, a_len) == 0;
}

}  // namespace mls
