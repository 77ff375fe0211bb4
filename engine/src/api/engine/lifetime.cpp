/*
 * Tests instants against validity periods and supplies the Unix time the engine works with. The
 * two checks use only their arguments, while unix_now adds a process-wide atomic offset that
 * advance_unix_now moves.
 */
#include "engine/lifetime.h"

#include <atomic>

namespace kestrel::engine {

namespace {

// What tests have moved the clock by, in seconds.
std::atomic<int64_t> clock_offset{0};

}  // namespace

mls::Result<std::chrono::sys_seconds> instant_from_secs(uint64_t secs) {
  // Also keeps the cast below in range of int64_t: 253402300799 passes, 253402300800 is refused.
  if (secs >= kFirstUnrepresentableSecond) {
    return mls::make_error("Not a representable instant: " + std::to_string(secs) +
                           " seconds after the Unix epoch is past 9999-12-31T23:59:59Z");
  }
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(secs)));
}

mls::Result<LifetimeCheckResult> check_lifetime_at(uint64_t not_before, uint64_t not_after, uint64_t at) {
  if (!instant_from_secs(at).ok())
    return mls::make_error("Not a representable instant: " + std::to_string(at));
  // With a period of 100 to 200, 99 is in the future, 100 and 199 are valid and 200 is past. An
  // empty period such as 100 to 100 is never valid.
  if (at >= not_after) {
    return LifetimeCheckResult{false, "Lifetime is in the past: not_after=" + std::to_string(not_after) +
                                          ", now=" + std::to_string(at) + "."};
  }
  if (at < not_before) {
    return LifetimeCheckResult{false, "Lifetime is in the future: not_before=" + std::to_string(not_before) +
                                          ", now=" + std::to_string(at) + "."};
  }
  return LifetimeCheckResult{true, std::nullopt};
}

uint64_t unix_now() {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const int64_t secs = now.time_since_epoch().count() + clock_offset.load(std::memory_order_relaxed);
  // An offset can push the sum below zero; a plain cast would then wrap to a huge time far in the
  // future.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

void advance_unix_now(int64_t seconds) { clock_offset.fetch_add(seconds, std::memory_order_relaxed); }

}  // namespace kestrel::engine
