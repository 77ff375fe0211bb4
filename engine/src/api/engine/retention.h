// Past-epoch secret retention: the checks that run before an operation takes
// the engine's lock, and the policy as the engine API reports it.
#pragma once

#include <cstdint>

#include "mls/result.h"

namespace kestrel::engine {

// The u32 value that would be stored as keep-all on a 32-bit target.
inline constexpr uint32_t kKeepAllOnNarrowTargets = 4294967295U;

// A group's past-epoch deletion policy: keep every past epoch's secrets, or at
// most `max_epochs` of them (0 whenever `keep_all`).
struct MlsPastEpochDeletionPolicyInfo {
  bool keep_all = false;
  uint32_t max_epochs = 0;
  bool operator==(const MlsPastEpochDeletionPolicyInfo&) const = default;

  // From a stored policy: keep-all, or a maximum of 4294967295 or more, read
  // as keep-all; any other maximum as is.
  static MlsPastEpochDeletionPolicyInfo from_policy(bool keep_all, uint64_t max_epochs);
};

// The maximum to set, or the refusal of 4294967295.
mls::Result<uint32_t> check_max_epochs(uint32_t max_epochs);

}  // namespace kestrel::engine
