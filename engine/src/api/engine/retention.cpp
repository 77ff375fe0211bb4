#include "engine/retention.h"

#include <string>

namespace kestrel::engine {

MlsPastEpochDeletionPolicyInfo MlsPastEpochDeletionPolicyInfo::from_policy(bool keep_all,
                                                                           uint64_t max_epochs) {
  if (keep_all || max_epochs >= kKeepAllOnNarrowTargets) return {true, 0};
  return {false, static_cast<uint32_t>(max_epochs)};
}

mls::Result<uint32_t> check_max_epochs(uint32_t max_epochs) {
  if (max_epochs == kKeepAllOnNarrowTargets) {
    const std::string n = std::to_string(max_epochs);
    return mls::make_error("maxEpochs must be below " + n + ", got " + n +
                           ": on 32-bit targets the MLS implementation stores " + n +
                           " to mean keep-all, so the two settings would be one stored value there and two "
                           "everywhere else; use set_past_epoch_deletion_policy_keep_all to keep all past "
                           "epochs");
  }
  return max_epochs;
}

}  // namespace kestrel::engine
