// Routing of PQClean's randombytes (internal).
#pragma once

#include "mls/crypto/random.h"

namespace mls::crypto::detail {

// While alive, PQClean's randombytes on this thread hands out exactly these
// bytes (derandomised key generation, encapsulation and signing). Asking for
// more than was given is a programming error and aborts.
class PqRandomScope {
 public:
  explicit PqRandomScope(ByteView bytes);
  ~PqRandomScope();
  PqRandomScope(const PqRandomScope&) = delete;
  PqRandomScope& operator=(const PqRandomScope&) = delete;

 private:
  PqRandomScope* previous_;
  ByteView bytes_;
  std::size_t pos_ = 0;
  friend int take_pq_random(uint8_t* out, std::size_t n);
};

int take_pq_random(uint8_t* out, std::size_t n);

}  // namespace mls::crypto::detail
