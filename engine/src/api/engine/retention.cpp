/*
 * Sets, reports and carries out a group's rule for keeping the secrets of past epochs. The two
 * setters and the four deletions reduce their arguments to one policy or criterion value and pass
 * it to one of two shared routines, which load the group, change it and let run_persisted save it;
 * the query uses run_read_only instead. The maximum and the instant can be refused, and both are
 * tested before a shared routine starts, so such a refusal does not depend on the group or on the
 * engine's state.
 */
#include "engine/retention.h"

#include <string>

#include "engine/lifetime.h"
#include "engine/mls_engine.h"

namespace kestrel::engine {

MlsPastEpochDeletionPolicyInfo MlsPastEpochDeletionPolicyInfo::from_policy(bool keep_all,
                                                                           uint64_t max_epochs) {
  // The comparison is made on 64 bits, before the cast, so the largest number that gets narrowed
  // is 4294967294 and no bits are lost. A stored maximum of 5 gives {false, 5}; 4294967295 and
  // 4294967296 both give {true, 0}, where a bare cast would turn the second into 0 epochs.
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

mls::Status MlsEngine::apply_past_epoch_deletion_policy(const mls::Bytes& group_id,
                                                        mls::PastEpochDeletionPolicy policy) {
  auto done =
      run_persisted<Unit>(Load::for_group(group_id), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, p));
        auto set = group.set_past_epoch_deletion_policy(policy);
        // Returning an error here leaves the callback without a Persist value, so there is no
        // changed group to save.
        if (!set.ok()) return mls::make_error("Failed to set past epoch deletion policy: " + set.error());
        return Persist<Unit>{Unit{}, group_id};
      });
  if (!done.ok()) return std::move(done).take_error();
  return mls::ok_status();
}

mls::Status MlsEngine::delete_past_epoch_secrets_where(const mls::Bytes& group_id,
                                                       const mls::PastEpochDeletionCriterion& criterion) {
  auto done =
      run_persisted<Unit>(Load::for_group(group_id), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, p));
        // The clock of an age-based deletion is read here, under the lock.
        auto deleted = group.delete_past_epoch_secrets(criterion, unix_now());
        if (!deleted.ok()) return mls::make_error("Failed to delete past epoch secrets: " + deleted.error());
        return Persist<Unit>{Unit{}, group_id};
      });
  if (!done.ok()) return std::move(done).take_error();
  return mls::ok_status();
}

mls::Status MlsEngine::set_past_epoch_deletion_policy_keep_all(mls::Bytes group_id) {
  return apply_past_epoch_deletion_policy(group_id, mls::PastEpochDeletionPolicy::KeepAll());
}

mls::Status MlsEngine::set_past_epoch_deletion_policy_max_epochs(mls::Bytes group_id, uint32_t max_epochs) {
  // An unknown group id with 4294967295 therefore yields the message about the maximum, not one
  // about the group.
  MLS_TRY_ASSIGN(const uint32_t n, check_max_epochs(max_epochs));
  return apply_past_epoch_deletion_policy(group_id, mls::PastEpochDeletionPolicy::MaxEpochs(n));
}

mls::Result<MlsPastEpochDeletionPolicyInfo> MlsEngine::past_epoch_deletion_policy(mls::Bytes group_id) {
  return run_read_only<MlsPastEpochDeletionPolicyInfo>(
      Load::for_group(group_id), [&](EngineProvider& p) -> mls::Result<MlsPastEpochDeletionPolicyInfo> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, p));
        const mls::PastEpochDeletionPolicy& policy = group.join_config().past_epoch_deletion_policy;
        return MlsPastEpochDeletionPolicyInfo::from_policy(policy.keep_all, policy.max_epochs);
      });
}

namespace {

mls::PastEpochDeletionCriterion criterion(mls::PastEpochDeletionCriterion::Kind kind, uint64_t seconds,
                                          std::optional<uint32_t> cap) {
  mls::PastEpochDeletionCriterion c;
  c.kind = kind;
  c.seconds = seconds;
  // Without a cap the criterion keeps the default its type gives; a cap of 0 is a value given and
  // is passed on.
  if (cap) c.cap = *cap;
  return c;
}

using Kind = mls::PastEpochDeletionCriterion::Kind;

}  // namespace

mls::Status MlsEngine::delete_all_past_epoch_secrets(mls::Bytes group_id) {
  return delete_past_epoch_secrets_where(group_id, criterion(Kind::All, 0, std::nullopt));
}

mls::Status MlsEngine::delete_past_epoch_secrets_older_than(mls::Bytes group_id, uint64_t seconds,
                                                            std::optional<uint32_t> max_epochs) {
  // Here the seconds are an age, counted back from the clock the shared routine reads; in the
  // Before variant they are a point in Unix time.
  return delete_past_epoch_secrets_where(group_id, criterion(Kind::OlderThan, seconds, max_epochs));
}

mls::Status MlsEngine::delete_past_epoch_secrets_before(mls::Bytes group_id, uint64_t unix_seconds,
                                                        std::optional<uint32_t> max_epochs) {
  MLS_TRY_ASSIGN(const auto instant, instant_from_secs(unix_seconds));
  // The criterion stores a plain number, so the checked instant is turned back into its count
  // since the epoch.
  const auto secs = static_cast<uint64_t>(instant.time_since_epoch().count());
  return delete_past_epoch_secrets_where(group_id, criterion(Kind::Before, secs, max_epochs));
}

mls::Status MlsEngine::delete_past_epoch_secrets_without_timestamps(mls::Bytes group_id,
                                                                    std::optional<uint32_t> max_epochs) {
  return delete_past_epoch_secrets_where(group_id, criterion(Kind::WithoutTimestamp, 0, max_epochs));
}

}  // namespace kestrel::engine
