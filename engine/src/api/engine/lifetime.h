// Validity periods of key packages, checked without an engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mls/result.h"

namespace kestrel::engine {

// The first second that lies past 9999-12-31T23:59:59Z.
inline constexpr uint64_t kFirstUnrepresentableSecond = 253402300800ULL;

struct KeyPackageLifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
};

struct LifetimeCheckResult {
  bool valid = false;
  // Absent when valid; otherwise why not.
  std::optional<std::string> reason;
};

// The instant `secs` seconds after 1970-01-01T00:00:00Z, or "Not a
// representable instant: {secs} seconds after the Unix epoch is past
// 9999-12-31T23:59:59Z". Reads no clock.
mls::Result<std::chrono::sys_seconds> instant_from_secs(uint64_t secs);

// Whether `at` lies in [not_before, not_after); not_after is tested first.
mls::Result<LifetimeCheckResult> check_lifetime_at(uint64_t not_before, uint64_t not_after, uint64_t at);

// The system clock in whole Unix seconds, plus what advance_unix_now added.
uint64_t unix_now();

// Moves unix_now() `seconds` further (thread-safe; adds up). Only the
// testing variant of the library calls it, through
// kestrel_testing_advance_clock; the real library's interface offers
// nothing that reaches it.
void advance_unix_now(int64_t seconds);

}  // namespace kestrel::engine
