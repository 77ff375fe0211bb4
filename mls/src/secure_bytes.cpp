/*
 * Wipes memory in a way the compiler may not drop, reporting to an optional observer before and
 * after, and compares byte strings without revealing where they differ.
 */
#include "mls/secure_bytes.h"

#include <openssl/crypto.h>
#include <string.h>

#include <atomic>

namespace mls {

namespace {
std::atomic<WipeObserver> wipe_observer{nullptr};
}  // namespace

void set_wipe_observer(WipeObserver observer) noexcept { wipe_observer.store(observer); }

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p == nullptr || n == 0) return;
  // Loaded once, so both calls reach the same observer even if it is replaced meanwhile.
  WipeObserver observer = wipe_observer.load(std::memory_order_relaxed);
  if (observer != nullptr) observer(p, n, false);
#if defined(__GLIBC__)
  explicit_bzero(p, n);  // the library's memset, kept from being optimised away
#else
  OPENSSL_cleanse(p, n);
#endif
  if (observer != nullptr) observer(p, n, true);
}

bool constant_time_equal(const uint8_t* a, std::size_t a_len, const uint8_t* b, std::size_t b_len) noexcept {
  // Lengths are not hidden: a mismatch returns at once.
  if (a_len != b_len) return false;
  if (a_len == 0) return true;
  return CRYPTO_memcmp(a, b, a_len) == 0;
}

}  // namespace mls
