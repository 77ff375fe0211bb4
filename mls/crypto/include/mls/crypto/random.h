// Random sources of the cryptographic provider.
//
// `Rng` is what every operation that needs randomness takes (key generation,
// HPKE encapsulation, ML-DSA signing). The normal one is a ChaCha20 generator
// seeded from the operating system when it is made: make one per engine
// operation and pass it down. If the operating system's source fails the
// process aborts; that is never reported as an error text.
//
// Two deterministic forms exist for derandomised use: a ChaCha20 generator
// from a caller-given 32-byte seed, and a replay of exact bytes (the
// randomness of a test vector). A replay that runs out makes the consuming
// operation fail with an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls::crypto {

using ByteView = std::span<const uint8_t>;

class Rng {
 public:
  // A ChaCha20 generator keyed with 32 bytes from the operating system.
  static Rng from_os();
  // A ChaCha20 generator keyed with `seed` (exactly 32 bytes).
  static Result<Rng> from_seed(ByteView seed);
  // Hands out exactly `bytes`, in order, then fails.
  static Rng replay(ByteView bytes);

  Rng(Rng&&) noexcept;
  Rng& operator=(Rng&&) noexcept;
  ~Rng();

  // Fills `out` or fails with "Random source exhausted" (replay only).
  Status fill(std::span<uint8_t> out);
  Result<SecureBytes> bytes(std::size_t n);

  struct State;

 private:
  explicit Rng(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Fills `out` from the operating system's random source; aborts on failure.
void os_random(std::span<uint8_t> out) noexcept;

}  // namespace mls::crypto
