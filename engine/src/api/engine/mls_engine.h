// The engine handle and the frame every engine operation runs in.
//
// An MlsEngine is one open database file plus the lock that lets one
// operation of that engine run at a time. It caches nothing: each operation
// takes `op_lock`, loads the rows it needs into a fresh SnapshotStorage, works
// on that copy with a fresh provider and writes the changed and vanished keys
// back in at most one transaction. A result leaves only after that
// transaction has committed; a failed operation writes nothing; a read-only
// operation never writes.
//
// Operations are plain blocking calls, made from worker threads; the frame
// is reached through two templates:
//
//   engine.run_persisted<KeyPackageResult>(Load::global(), [&](EngineProvider& p)
//       -> mls::Result<Persist<KeyPackageResult>> { ...; return Persist<...>{result, std::nullopt}; });
//   engine.run_read_only<uint64_t>(Load::for_group(id), [&](EngineProvider& p)
//       -> mls::Result<uint64_t> { ... });
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "encrypted_db/encrypted_db.h"
#include "engine/commits.h"
#include "engine/groups.h"
#include "engine/join.h"
#include "engine/key_packages.h"
#include "engine/messages.h"
#include "engine/queries.h"
#include "engine/retention.h"
#include "engine/types.h"
#include "mls/crypto/random.h"
#include "mls/group.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"
#include "mls/storage.h"
#include "snapshot_storage/snapshot_mls_storage.h"
#include "snapshot_storage/snapshot_storage.h"

namespace kestrel::engine {

inline constexpr std::string_view kEngineClosed = "MlsEngine is closed";

// What one operation hands the MLS implementation: a fresh generator seeded
// from the operating system, and the operation's snapshot as its storage.
class EngineProvider {
 public:
  explicit EngineProvider(std::unique_ptr<SnapshotStorage> snapshot)
      : parts_(std::make_unique<Parts>(std::move(snapshot))), rng_(mls::crypto::Rng::from_os()) {}
  EngineProvider(EngineProvider&&) noexcept = default;
  EngineProvider& operator=(EngineProvider&&) noexcept = default;

  SnapshotStorage& snapshot() { return *parts_->snapshot; }
  // The MLS implementation's storage interface on the snapshot.
  mls::Storage& storage() { return parts_->storage; }
  mls::crypto::Rng& rng() { return rng_; }

  // Takes the snapshot out; the provider is then spent.
  std::unique_ptr<SnapshotStorage> take_snapshot() { return std::move(parts_->snapshot); }

 private:
  // Kept together on the heap: the storage refers to the adapter, the
  // adapter to the snapshot.
  struct Parts {
    explicit Parts(std::unique_ptr<SnapshotStorage> s)
        : snapshot(std::move(s)), store(*snapshot), storage(store) {}
    std::unique_ptr<SnapshotStorage> snapshot;
    SnapshotMlsStorage store;
    mls::Storage storage;
  };
  std::unique_ptr<Parts> parts_;
  mls::crypto::Rng rng_;
};

// A provider together with the engine's held op_lock. Dropping it discards
// the snapshot (its values are wiped) and then releases the lock.
struct HeldProvider {
  std::unique_lock<std::mutex> lock;  // declared first, so released last
  EngineProvider provider;
};

// Which rows an operation loads at once: none, or a group's rows. Rows
// without a group are read from the database when first asked for.
enum class Loader { global, for_group };

struct Load {
  Loader loader = Loader::global;
  mls::Bytes group_id;

  static Load global() { return Load{Loader::global, {}}; }
  static Load for_group(mls::Bytes group_id) { return Load{Loader::for_group, std::move(group_id)}; }
};

// An operation's result with the group identifier its changes are saved
// under (none: every row written gets no group).
template <typename T>
struct Persist {
  T result;
  std::optional<mls::Bytes> group_id;
};

struct Signer;
// Stores the operation's signer as a "SignatureKeyPair" record in the
// snapshot, or "Failed to store signer: {cause}".
mls::Status store_signer(SnapshotStorage& snapshot, const Signer& signer);

// The result of an operation that answers nothing.
using Unit = std::monostate;

class MlsEngine {
  struct Token {};

 public:
  // Opens the database (EncryptedDb::open); its error text is returned
  // unchanged. The key is not kept.
  static mls::Result<std::shared_ptr<MlsEngine>> create(std::string_view db_path,
                                                        mls::SecureBytes encryption_key);

  MlsEngine(Token, std::shared_ptr<EncryptedDb> db) : db_(std::move(db)) {}
  MlsEngine(const MlsEngine&) = delete;
  MlsEngine& operator=(const MlsEngine&) = delete;

  // Waits for the running operation (write-back included), then lets go of
  // the database; the connection closes once no operation holds it. Closing
  // a closed engine does nothing.
  void close();
  // True once close has taken the database; never waits for an operation.
  bool is_closed() const;

  // ---- Key packages ---------------------------------------------------------

  // A fresh key package stored with its private keys (no group). The signer
  // and credential are read before the lock: a malformed one fails the same
  // on a closed engine.
  mls::Result<KeyPackageResult> create_key_package(MlsCiphersuite ciphersuite, mls::SecureBytes signer,
                                                   mls::Bytes identity, mls::Bytes signature_key,
                                                   std::optional<mls::Bytes> credential);
  mls::Result<KeyPackageResult> create_key_package_with_options(MlsCiphersuite ciphersuite,
                                                                mls::SecureBytes signer, mls::Bytes identity,
                                                                mls::Bytes signature_key,
                                                                KeyPackageOptions options,
                                                                std::optional<mls::Bytes> credential);
  // Deletes the stored key package of a reference (RFC 9420 encoding: a
  // variable-length vector); a reference without a record is no error.
  mls::Status delete_key_package(mls::Bytes key_package_ref);

  // ---- Groups ---------------------------------------------------------------

  // A new group with the caller as its only member, saved under its
  // identifier (the given one, or one the MLS implementation chooses). An
  // identifier that already holds a group is refused.
  mls::Result<CreateGroupResult> create_group(MlsGroupConfig config, mls::SecureBytes signer,
                                              mls::Bytes identity, mls::Bytes signature_key,
                                              std::optional<mls::Bytes> group_id,
                                              std::optional<mls::Bytes> credential);
  mls::Result<CreateGroupResult> create_group_with_builder(
      MlsGroupConfig config, mls::SecureBytes signer, mls::Bytes identity, mls::Bytes signature_key,
      std::optional<mls::Bytes> group_id, std::optional<uint64_t> lifetime,
      std::optional<std::vector<MlsExtension>> group_context_extensions,
      std::optional<std::vector<MlsExtension>> leaf_node_extensions,
      std::optional<MlsCapabilities> capabilities, std::optional<mls::Bytes> credential);
  // Proposes the own removal; the proposal stays queued in the group.
  mls::Result<LeaveGroupResult> leave_group(mls::Bytes group_id, mls::SecureBytes signer);
  // The same by a self-remove proposal, always a public message: refused
  // when the group's outgoing handshakes are ciphertext.
  mls::Result<LeaveGroupResult> leave_group_via_self_remove(mls::Bytes group_id, mls::SecureBytes signer);
  // Removes the group's records and every row stored under its identifier.
  mls::Status delete_group(mls::Bytes group_id);

  // ---- Commits (commits.cpp) --------------------------------------------------
  //
  // Each builds one commit, merges it at once and saves the new epoch in one
  // transaction; a failing call writes nothing. The signer is read before
  // the lock.

  mls::Result<AddMembersResult> add_members(mls::Bytes group_id, mls::SecureBytes signer,
                                            std::vector<mls::Bytes> key_packages);
  mls::Result<AddMembersResult> add_members_without_update(mls::Bytes group_id, mls::SecureBytes signer,
                                                           std::vector<mls::Bytes> key_packages);
  mls::Result<AddMembersResult> swap_members(mls::Bytes group_id, mls::SecureBytes signer,
                                             std::vector<uint32_t> members,
                                             std::vector<mls::Bytes> key_packages);
  mls::Result<CommitResult> remove_members(mls::Bytes group_id, mls::SecureBytes signer,
                                           std::vector<uint32_t> members);
  mls::Result<CommitResult> self_update(mls::Bytes group_id, mls::SecureBytes signer);
  // The new key pair is stored; the commit is signed with the current one.
  mls::Result<CommitResult> self_update_with_new_signer(mls::Bytes group_id, mls::SecureBytes signer,
                                                        mls::SecureBytes new_signer, mls::Bytes identity,
                                                        mls::Bytes signature_key,
                                                        std::optional<mls::Bytes> credential);
  mls::Result<CommitResult> flexible_commit(mls::Bytes group_id, mls::SecureBytes signer,
                                            FlexibleCommitOptions options);
  mls::Result<CommitResult> commit_to_pending_proposals(mls::Bytes group_id, mls::SecureBytes signer);
  mls::Result<CommitResult> update_group_context_extensions(mls::Bytes group_id, mls::SecureBytes signer,
                                                            std::vector<MlsExtension> extensions);
  // Merges the group's pending commit; succeeds without writing when there
  // is none; fails on an inactive group.
  mls::Status merge_pending_commit(mls::Bytes group_id);
  // Drops the own pending commit; does nothing in any other state.
  mls::Status clear_pending_commit(mls::Bytes group_id);

  // ---- Proposals and the pending proposal queue (proposals.cpp) ------------

  mls::Result<ProposalResult> propose_add(mls::Bytes group_id, mls::SecureBytes signer,
                                          mls::Bytes key_package);
  mls::Result<ProposalResult> propose_remove(mls::Bytes group_id, mls::SecureBytes signer,
                                             uint32_t leaf_index);
  mls::Result<ProposalResult> propose_remove_member_by_credential(mls::Bytes group_id,
                                                                  mls::SecureBytes signer,
                                                                  mls::Bytes credential);
  mls::Result<ProposalResult> propose_external_psk(mls::Bytes group_id, mls::SecureBytes signer,
                                                   mls::Bytes psk_id, mls::Bytes psk_nonce);
  mls::Result<ProposalResult> propose_custom_proposal(mls::Bytes group_id, mls::SecureBytes signer,
                                                      uint16_t proposal_type, mls::Bytes payload);
  mls::Result<ProposalResult> propose_group_context_extensions(mls::Bytes group_id, mls::SecureBytes signer,
                                                               std::vector<MlsExtension> extensions);
  // Absent parameters keep the current leaf's; present ones (even empty)
  // replace them.
  mls::Result<ProposalResult> propose_self_update(mls::Bytes group_id, mls::SecureBytes signer,
                                                  std::optional<MlsCapabilities> capabilities,
                                                  std::optional<std::vector<MlsExtension>> leaf_extensions);
  mls::Result<ProposalResult> propose_self_update_with_new_signer(
      mls::Bytes group_id, mls::SecureBytes signer, mls::SecureBytes new_signer, mls::Bytes identity,
      mls::Bytes signature_key, std::optional<mls::Bytes> credential,
      std::optional<MlsCapabilities> capabilities, std::optional<std::vector<MlsExtension>> leaf_extensions);
  mls::Result<std::vector<MlsPendingProposalInfo>> group_pending_proposals(mls::Bytes group_id);
  mls::Result<bool> group_has_pending_proposals(mls::Bytes group_id);
  // The reference in its TLS encoding (a variable-length vector).
  mls::Status remove_pending_proposal(mls::Bytes group_id, mls::Bytes proposal_ref);
  mls::Status clear_pending_proposals(mls::Bytes group_id);

  // ---- Past-epoch secret retention ------------------------------------------

  mls::Status set_past_epoch_deletion_policy_keep_all(mls::Bytes group_id);
  // 4294967295 is refused before anything is loaded.
  mls::Status set_past_epoch_deletion_policy_max_epochs(mls::Bytes group_id, uint32_t max_epochs);
  mls::Result<MlsPastEpochDeletionPolicyInfo> past_epoch_deletion_policy(mls::Bytes group_id);
  mls::Status delete_all_past_epoch_secrets(mls::Bytes group_id);
  mls::Status delete_past_epoch_secrets_older_than(mls::Bytes group_id, uint64_t seconds,
                                                   std::optional<uint32_t> max_epochs);
  // An instant past 9999-12-31T23:59:59Z is refused before anything is loaded.
  mls::Status delete_past_epoch_secrets_before(mls::Bytes group_id, uint64_t unix_seconds,
                                               std::optional<uint32_t> max_epochs);
  mls::Status delete_past_epoch_secrets_without_timestamps(mls::Bytes group_id,
                                                           std::optional<uint32_t> max_epochs);

  // ---- Joining (join.cpp) ------------------------------------------------------

  // Joins from a welcome to one of the stored key packages (its row deleted
  // unless last resort). Rows an earlier membership left under the group's
  // identifier are loaded too: an active group there refuses the join, an
  // inactive one's rows are purged in the join's transaction.
  mls::Result<JoinGroupResult> join_group_from_welcome(MlsGroupConfig config, mls::Bytes welcome,
                                                       std::optional<mls::Bytes> ratchet_tree,
                                                       mls::SecureBytes signer);
  // The same through the two stages of the welcome, the tree decoded after
  // the first; `ignore_leaf_lifetimes` leaves the leaves' lifetimes untested.
  mls::Result<JoinGroupResult> join_group_from_welcome_with_options(MlsGroupConfig config, mls::Bytes welcome,
                                                                    std::optional<mls::Bytes> ratchet_tree,
                                                                    mls::SecureBytes signer,
                                                                    bool ignore_leaf_lifetimes);
  // The first stage of a welcome only; nothing is written, so the key
  // package stays usable.
  mls::Result<MlsWelcomeInfo> inspect_welcome(MlsGroupConfig config, mls::Bytes welcome);
  mls::Result<mls::SecureBytes> export_welcome_secret(MlsGroupConfig config, mls::Bytes welcome,
                                                      std::string label, mls::Bytes context, uint32_t length);
  // Joins by an external commit, left pending in the stored group (merged
  // by merge_pending_commit). `group_info` of the result is the bare
  // GroupInfo here, an MLSMessage from the v2 form.
  mls::Result<ExternalCommitResult> join_group_external_commit(MlsGroupConfig config, mls::Bytes group_info,
                                                               std::optional<mls::Bytes> ratchet_tree,
                                                               mls::SecureBytes signer, mls::Bytes identity,
                                                               mls::Bytes signature_key,
                                                               std::optional<mls::Bytes> credential);
  // The arguments in the order the C interface passes them: the credential
  // before the lifetime switch and the authenticated data.
  mls::Result<ExternalCommitResult> join_group_external_commit_v2(
      MlsGroupConfig config, mls::Bytes group_info, std::optional<mls::Bytes> ratchet_tree,
      mls::SecureBytes signer, mls::Bytes identity, mls::Bytes signature_key,
      std::optional<mls::Bytes> credential, bool ignore_leaf_lifetimes,
      std::optional<mls::Bytes> authenticated_data);

  // ---- Messages (messages.cpp) --------------------------------------------------

  // An application message; the advanced sending ratchet is stored before
  // the message is returned.
  mls::Result<CreateMessageResult> create_message(mls::Bytes group_id, mls::SecureBytes signer,
                                                  mls::Bytes message,
                                                  std::optional<mls::Bytes> authenticated_data);
  // One incoming message: application data returned, a proposal queued, a
  // commit merged at once.
  mls::Result<ProcessedMessageResult> process_message(mls::Bytes group_id, mls::Bytes message);
  // The same; with `external_commits_resync_only` an external commit is
  // taken only as its joiner's resync (one Remove, of the leaf of the key
  // the commit is signed with, and no other proposal but ExternalInit and
  // PreSharedKey), any other refused as the MLS implementation's refusal;
  // with `check_proposed_key_packages` an Add proposal is queued only when
  // its key package is valid (its lifetime aside: the committer tests it),
  // any other refused as the MLS implementation's refusal.
  mls::Result<ProcessedMessageResult> process_message_with_options(mls::Bytes group_id, mls::Bytes message,
                                                                   bool external_commits_resync_only,
                                                                   bool check_proposed_key_packages = false);
  // The same, and the result is kept in the group's records, in the
  // transaction of the ratchet step, until the next message processed for
  // the group (by any form) or a new state of the group under its
  // identifier (created, joined, deleted). The same bytes given here again
  // meanwhile get that result once more and write nothing, so that a caller
  // stopped before it stored the result loses nothing. Every other form
  // refuses those bytes as it always does.
  mls::Result<ProcessedMessageResult> process_message_keeping_result(mls::Bytes group_id, mls::Bytes message,
                                                                     bool external_commits_resync_only,
                                                                     bool check_proposed_key_packages = false);
  // The caller has stored what `message` carried and needs its result no
  // more: the group's kept result goes when it was kept for these bytes, and
  // the same bytes are then refused as used by every form. A result kept for
  // other bytes (a later message the caller has not stored yet) stays; with
  // none kept, or no such group here, nothing is written.
  mls::Status release_kept_result(mls::Bytes group_id, mls::Bytes message);
  // The same; a commit's content is reported, read before the merge.
  mls::Result<ProcessedMessageWithInspectResult> process_message_with_inspect(mls::Bytes group_id,
                                                                              mls::Bytes message);

  // ---- Group state (queries.cpp); read-only but set_configuration ----------

  mls::Result<mls::Bytes> group_id(mls::Bytes group_id);
  mls::Result<uint64_t> group_epoch(mls::Bytes group_id);
  mls::Result<bool> group_is_active(mls::Bytes group_id);
  mls::Result<uint32_t> group_own_index(mls::Bytes group_id);
  mls::Result<std::vector<MlsMemberInfo>> group_members(mls::Bytes group_id);
  mls::Result<std::optional<MlsMemberInfo>> group_member_at(mls::Bytes group_id, uint32_t leaf_index);
  mls::Result<std::optional<uint32_t>> group_member_leaf_index(mls::Bytes group_id, mls::Bytes credential);
  mls::Result<mls::Bytes> group_credential(mls::Bytes group_id);
  mls::Result<MlsLeafNodeInfo> group_own_leaf_node(mls::Bytes group_id);
  mls::Result<mls::Bytes> group_extensions(mls::Bytes group_id);
  mls::Result<MlsCiphersuite> group_ciphersuite(mls::Bytes group_id);
  mls::Result<MlsGroupContextInfo> export_group_context(mls::Bytes group_id);
  mls::Result<mls::Bytes> group_confirmation_tag(mls::Bytes group_id);
  mls::Result<mls::Bytes> group_epoch_authenticator(mls::Bytes group_id);
  mls::Result<MlsGroupConfigurationInfo> group_configuration(mls::Bytes group_id);
  mls::Status set_configuration(mls::Bytes group_id, MlsGroupConfig config);
  mls::Result<mls::SecureBytes> export_secret(mls::Bytes group_id, std::string label, mls::Bytes context,
                                              uint32_t length);
  mls::Result<mls::Bytes> export_ratchet_tree(mls::Bytes group_id);
  // Signed, with the ratchet tree and the external public key.
  mls::Result<mls::Bytes> export_group_info(mls::Bytes group_id, mls::SecureBytes signer);
  mls::Result<std::optional<mls::SecureBytes>> get_past_resumption_psk(mls::Bytes group_id, uint64_t epoch);

  // ---- Frame steps --------------------------------------------------------

  // Waits until op_lock is held.
  std::unique_lock<std::mutex> lock_engine();
  // A second reference to the database, or "MlsEngine is closed".
  mls::Result<std::shared_ptr<EncryptedDb>> engine_state() const;
  // Takes op_lock and loads the rows into a fresh snapshot and provider; on
  // failure the lock is released again.
  mls::Result<HeldProvider> load(const Load& load);
  // The same with op_lock already held (a second load within one operation).
  mls::Result<HeldProvider> load_locked(std::unique_lock<std::mutex> lock, const Load& load);
  mls::Result<HeldProvider> load_global() { return load(Load::global()); }
  mls::Result<HeldProvider> load_for_group(const mls::Bytes& group_id) {
    return load(Load{Loader::for_group, group_id});
  }
  // The stored group, or "Failed to load group: {cause}" / "No group found
  // in storage".
  static mls::Result<mls::Group> load_group(const mls::Bytes& group_id, EngineProvider& provider);
  // Writes the snapshot's changes in one transaction (none at all when
  // nothing changed), then releases op_lock, in every case.
  mls::Status persist_snapshot(const std::optional<mls::Bytes>& group_id, HeldProvider held);
  // Writes the snapshot's changes and removes every row of the group, in one
  // transaction, then releases op_lock, in every case.
  mls::Status purge_snapshot(const mls::Bytes& group_id, HeldProvider held);

  // ---- The frame ------------------------------------------------------------

  // Loads, runs `body` (EngineProvider&) -> Result<Persist<T>>, persists under
  // the group it names and only then returns its result. A failing body
  // writes nothing.
  template <typename T, typename Body>
  mls::Result<T> run_persisted(const Load& what, Body&& body) {
    MLS_TRY_ASSIGN(HeldProvider held, load(what));
    return finish_persisted<T>(std::move(held), body);
  }
  // The same with op_lock already held.
  template <typename T, typename Body>
  mls::Result<T> run_persisted_locked(std::unique_lock<std::mutex> lock, const Load& what, Body&& body) {
    MLS_TRY_ASSIGN(HeldProvider held, load_locked(std::move(lock), what));
    return finish_persisted<T>(std::move(held), body);
  }

  // Runs `body` on a loaded provider and persists its changes. A row that
  // could not be read on demand answers the database's text, also when the
  // body failed (it may have failed for the missing row).
  template <typename T, typename Body>
  mls::Result<T> finish_persisted(HeldProvider held, Body& body) {
    mls::Result<Persist<T>> out = body(held.provider);
    if (!out.ok()) {
      if (auto failure = held.provider.snapshot().source_failure())
        return mls::make_error(std::move(*failure));
      return std::move(out).take_error();
    }
    MLS_TRY_STATUS(persist_snapshot(out->group_id, std::move(held)));
    return std::move(out->result);
  }

  // Loads, runs `body` (EngineProvider&) -> Result<T> and discards the
  // snapshot unsaved, whatever the body wrote to it.
  template <typename T, typename Body>
  mls::Result<T> run_read_only(const Load& what, Body&& body) {
    MLS_TRY_ASSIGN(HeldProvider held, load(what));
    mls::Result<T> out = body(held.provider);
    // A row that could not be read on demand fails the operation.
    if (auto failure = held.provider.snapshot().source_failure()) return mls::make_error(std::move(*failure));
    return out;
  }

 private:
  // The frame of a join (join.cpp).
  template <typename T, typename Peek, typename Body>
  mls::Result<T> run_join(Peek&& peek, Body&& body);
  // The frame of a group query (queries.cpp).
  template <typename T, typename Read>
  mls::Result<T> read_group(const mls::Bytes& group_id, Read&& read);
  mls::Status apply_past_epoch_deletion_policy(const mls::Bytes& group_id,
                                               mls::PastEpochDeletionPolicy policy);
  mls::Status delete_past_epoch_secrets_where(const mls::Bytes& group_id,
                                              const mls::PastEpochDeletionCriterion& criterion);

  // op_lock: one operation at a time, from loading to the end of write-back.
  std::mutex op_lock_;
  // Guards only the reference below; held just to copy or take it.
  mutable std::shared_mutex db_lock_;
  std::shared_ptr<EncryptedDb> db_;
};

}  // namespace kestrel::engine
