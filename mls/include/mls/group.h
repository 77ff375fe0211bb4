// An MLS group as one operation sees it.
//
// A Group holds no state of its own between operations: `Group::load` reads
// the group's records from the storage, every operation writes each record it
// changes back through the same storage at once, and the object is dropped
// when the operation ends. Records are read lazily (the ratchet tree only when
// an operation needs it), so sending a message never decodes the tree.
//
//   auto group = Group::create(storage, rng, config, signer, credential, group_id, now);
//   auto out = group->commit(signer, CommitOptions{.adds = {kp}}, rng, now);   // stages
//   group->merge_pending_commit();                                           // new epoch
//
//   auto staged = StagedWelcome::stage(storage, join_config, welcome, std::nullopt, now);
//   auto joined = staged->into_group(storage);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "mls/crypto/cipher_suite.h"
#include "mls/crypto/random.h"
#include "mls/crypto/signature.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/message_secrets.h"
#include "mls/messages.h"
#include "mls/records.h"
#include "mls/result.h"
#include "mls/secret_tree.h"
#include "mls/storage.h"
#include "mls/tree.h"
#include "mls/treekem.h"

namespace mls {

// The settings of a new group.
struct CreateConfig {
  CipherSuite cipher_suite = 0x0001;
  MlsGroupJoinConfig join_config;
  // Empty lists take the defaults (capabilities_with_defaults).
  Capabilities capabilities;
  // Validity of the creator's leaf in seconds from now.
  uint64_t lifetime = kDefaultLifetimeSeconds;
  ExtensionList leaf_extensions;
  ExtensionList group_context_extensions;
};

struct Member {
  uint32_t index = 0;
  Credential credential;
  Bytes signature_key;
  Bytes encryption_key;
};

// One proposal of a commit with its sender.
struct ResolvedProposal {
  Proposal proposal;
  Sender sender;
};

// A proposal waiting in the queue.
struct PendingProposal {
  Bytes reference;
  QueuedProposalRecord record;
};

struct CommitOptions {
  std::vector<KeyPackage> adds;
  std::vector<uint32_t> removes;
  // Also commit every proposal of the queue (by reference). This member's
  // own queued Update is not committed: the update path carries its leaf
  // content (of the newest such Update: credential, signature key,
  // capabilities, extensions), signed with the key that leaf names, this
  // signer's or one found in the signer store; the commit fails when that
  // key is not there. A queued Add that can no longer be committed (its key
  // package no longer valid at the commit's time, or its key in the group by
  // now) is left out of the commit, and goes with the rest of the queue at
  // the epoch change.
  bool include_pending = true;
  // Carry an update path even where no proposal needs one.
  bool force_self_update = true;
  // Replace the group context extensions by this list (whole).
  std::optional<ExtensionList> group_context_extensions;
  // Pre-shared keys to inject (nonces of the KDF's output length).
  std::vector<PreSharedKeyID> psks;
  std::vector<CustomProposal> custom_proposals;
  Bytes authenticated_data;
  // Return the new epoch's GroupInfo; with the ratchet tree in it when
  // include_ratchet_tree says so (absent: the group's setting), which also
  // returns it.
  bool create_group_info = false;
  std::optional<bool> include_ratchet_tree;
  // Moves the own leaf to this credential and signature key (over those of
  // a queued own Update); its leaf node and the new epoch's GroupInfo are
  // signed with `leaf_signer`, the commit still with the current key.
  // Implies an update path.
  std::optional<CredentialWithKey> leaf_credential;
  const crypto::SignaturePrivateKey* leaf_signer = nullptr;
};

// What a new own leaf node changes besides its keys: each parameter that is
// set replaces the current leaf's; a credential (with `signer`, the key of
// its signature key) moves the leaf to a new signature key pair.
struct LeafNodeParameters {
  std::optional<Capabilities> capabilities;
  std::optional<ExtensionList> extensions;
  std::optional<CredentialWithKey> credential;
  const crypto::SignaturePrivateKey* signer = nullptr;
};

struct CommitOutput {
  MLSMessage commit;
  std::optional<MLSMessage> welcome;
  // Present when the group uses the ratchet tree extension; it carries it.
  std::optional<GroupInfo> group_info;
};

// Everything a merge writes: the next epoch's state, computed when the
// commit was staged (ours or a received one).
struct StagedCommit {
  bool self_removed = false;
  // A committed ReInit: after the merge the group takes no more operations.
  std::optional<ReInit> reinit;
  // When the new epoch's secrets were computed (Unix seconds).
  uint64_t installed_at = 0;
  GroupContext context;
  Bytes tree;  // TLS RatchetTree
  Bytes tree_hash;
  uint32_t own_leaf_index = 0;
  EpochSecrets epoch_secrets;
  Bytes confirmation_tag;
  Bytes interim_transcript_hash;
  // Private keys of the own leaf and path, node index to key.
  std::vector<std::pair<uint32_t, SecureBytes>> own_keys;
  // A received commit's proposals in the commit's order, references
  // resolved. Not part of the stored form.
  std::vector<Proposal> proposals;

  void encode(Writer& w) const;
  bool decode(Reader& r);
};

// The outcome of processing one message.
struct ProcessedMessage {
  // ExternalJoinProposal: an Add from a joiner outside the group
  // (new_member_proposal sender), queued like any proposal. OwnCommit: this
  // member's own commit, the one pending in the group, coming back.
  // OwnMessage: a PrivateMessage this member sent (its sending ratchet keeps
  // no keys to read it back). Neither changes anything.
  enum class Kind { Application, Proposal, Commit, ExternalJoinProposal, OwnCommit, OwnMessage };
  Kind kind = Kind::Application;
  Sender sender;
  uint64_t epoch = 0;
  Bytes authenticated_data;
  SecureBytes application_data;        // Application
  std::optional<Proposal> proposal;    // Proposal
  std::optional<StagedCommit> staged;  // Commit, to be merged with merge_staged_commit
};

// What a member takes from a message beyond the checks of RFC 9420.
struct ProcessOptions {
  // An external commit is taken only as its joiner's resync: it removes
  // exactly one leaf, the one whose signature key the commit is signed with
  // (the key of its path's leaf node), and carries no proposal besides that
  // Remove, its ExternalInit and PreSharedKeys. Off, it may remove leaves
  // whose credential is the joiner's, and a join without a Remove is taken.
  bool external_commits_resync_only = false;
  // An Add proposal is queued only when its key package passes the checks
  // of RFC 9420 section 10.1 but its lifetime; one that does not is refused
  // as invalid. The lifetime is left to the committer (RFC 9420 section 7.3
  // makes that test of a received leaf optional, for a message may arrive
  // after it): a device that was away may take in a proposal whose key
  // package has expired since, followed by the commit that took it in time.
  // Off, an Add proposal is queued as it came, and only its committer
  // checks its key package.
  bool check_proposed_key_packages = false;
};

// What a deletion of past-epoch secrets removes (the current epoch's secrets
// are never removed): all of them; those older than `seconds` at `now`; those
// installed before the instant `seconds`; those without a timestamp. Then,
// with a cap n, the oldest entries beyond the newest n.
struct PastEpochDeletionCriterion {
  enum class Kind { All, OlderThan, Before, WithoutTimestamp };
  Kind kind = Kind::All;
  uint64_t seconds = 0;
  std::optional<uint64_t> cap;
};

// The settings of a join by external commit.
struct ExternalCommitOptions {
  MlsGroupJoinConfig join_config;
  // The group's tree, when the GroupInfo does not carry it.
  std::optional<RatchetTree> ratchet_tree;
  Bytes authenticated_data;
  // Leave the lifetimes of the tree's leaves untested.
  bool ignore_leaf_lifetimes = false;
  // Pre-shared keys the commit injects (nonces of the KDF's output length).
  std::vector<PreSharedKeyID> psks;
  // The joiner's leaf; empty lists take the defaults.
  Capabilities capabilities;
  ExtensionList leaf_extensions;
};

struct ExternalJoin;

class Group {
 public:
  // Creates epoch 0 with the creator as the only member under `group_id`
  // (a random 16-byte identifier when absent) and writes all of it. Refused
  // when an operational group or one with a pending commit is stored under
  // that identifier; the rows of an inactive or half-deleted one are removed
  // first, so that none of them mixes into the new group.
  static Result<Group> create(Storage& storage, crypto::Rng& rng, const CreateConfig& config,
                              const crypto::SignaturePrivateKey& signer, const CredentialWithKey& credential,
                              std::optional<Bytes> group_id, uint64_t now);
  // The stored group, or nothing when no group is stored under the identifier.
  static Result<std::optional<Group>> load(Storage& storage, ByteSpan group_id);

  Group(Group&&) noexcept = default;
  Group& operator=(Group&&) noexcept = default;

  const Bytes& group_id() const { return context_.group_id; }
  uint64_t epoch() const { return context_.epoch; }
  CipherSuite cipher_suite() const { return context_.cipher_suite; }
  const GroupContext& context() const { return context_; }
  const ExtensionList& extensions() const { return context_.extensions; }
  const MlsGroupJoinConfig& join_config() const { return join_config_; }
  GroupStateRecord::Kind state() const { return state_.kind; }
  bool is_active() const { return state_.kind != GroupStateRecord::Kind::Inactive; }
  // The kind of the pending commit, when one is staged.
  std::optional<PendingCommitKind> pending_commit_kind() const {
    if (state_.kind != GroupStateRecord::Kind::PendingCommit) return std::nullopt;
    return state_.pending.kind;
  }
  // Refuses an inactive group and one holding a pending commit.
  Status check_operational() const;
  uint32_t own_leaf_index() const { return own_leaf_; }

  Result<std::vector<Member>> members();
  Result<std::optional<Member>> member_at(uint32_t index);
  Result<LeafNode> own_leaf_node();
  Result<Bytes> confirmation_tag();
  Result<Bytes> epoch_authenticator();
  Result<SecureBytes> export_secret(std::string_view label, ByteSpan context, std::size_t length);
  Result<RatchetTree> export_ratchet_tree();
  // A signed GroupInfo of the current epoch, with the external public key;
  // with the tree when `include_ratchet_tree` says so (absent: when the
  // group is configured to).
  Result<GroupInfo> export_group_info(const crypto::SignaturePrivateKey& signer, crypto::Rng& rng,
                                      std::optional<bool> include_ratchet_tree = std::nullopt);

  // Replaces the join configuration (from the next message on); its
  // deletion policy applies to the stored past epochs at once.
  Status set_join_config(const MlsGroupJoinConfig& config);
  // Sets the past-epoch deletion policy: a lower maximum drops the oldest
  // past epochs at once, a higher one restores nothing.
  Status set_past_epoch_deletion_policy(const PastEpochDeletionPolicy& policy);
  // Applies a deletion criterion to the past epochs; `now` in Unix seconds.
  Status delete_past_epoch_secrets(const PastEpochDeletionCriterion& criterion, uint64_t now);
  // The epochs whose message secrets are kept, oldest first.
  Result<std::vector<uint64_t>> past_epochs();

  // An application message (PrivateMessage).
  Result<MLSMessage> create_message(const crypto::SignaturePrivateKey& signer, ByteSpan data,
                                    ByteSpan authenticated_data, crypto::Rng& rng);

  // Proposals: each is framed, queued by reference and returned.
  Result<MLSMessage> propose_add(const crypto::SignaturePrivateKey& signer, const KeyPackage& key_package,
                                 crypto::Rng& rng, uint64_t now);
  Result<MLSMessage> propose_remove(const crypto::SignaturePrivateKey& signer, uint32_t leaf,
                                    crypto::Rng& rng);
  // The own leaf renewed with fresh encryption keys and `parameters`; the
  // proposal is signed with `signer`, the current key.
  Result<MLSMessage> propose_self_update(const crypto::SignaturePrivateKey& signer, crypto::Rng& rng,
                                         const LeafNodeParameters& parameters = {});
  Result<std::vector<PendingProposal>> pending_proposals();
  // Does nothing when the queue is empty.
  Status clear_pending_proposals();
  // Withdraws one queued proposal: from the storage, then from the queue.
  // Errors: "error writing proposal to storage", "Couldn't find the proposal
  // for the given `ProposalRef`".
  Status remove_pending_proposal(ByteSpan reference);

  // Builds and stages a commit (state PendingCommit); the group stays in
  // its epoch until merge_pending_commit. Always carries an update path.
  Result<CommitOutput> commit(const crypto::SignaturePrivateKey& signer, const CommitOptions& options,
                              crypto::Rng& rng, uint64_t now);
  // Merges a pending commit of either kind; nothing to do on an operational
  // group; refused on an inactive one.
  Status merge_pending_commit();
  Status clear_pending_commit();

  // Decrypts / verifies one message of the current epoch. A proposal is
  // queued; a commit is staged and returned for merge_staged_commit. The
  // lifetimes of the leaves a received commit brings (key packages of new
  // members) are not tested: a commit may be read long after it was sent.
  Result<ProcessedMessage> process_message(const MLSMessage& message, uint64_t now,
                                           const ProcessOptions& options = {});
  Status merge_staged_commit(const StagedCommit& staged);

  // ---- Further proposals and PSKs (group_proposals.cpp) ----

  // An external PSK by identifier; refused unless the nonce has the KDF's
  // output length.
  Result<MLSMessage> propose_external_psk(const crypto::SignaturePrivateKey& signer, ByteSpan psk_id,
                                          ByteSpan psk_nonce, crypto::Rng& rng);
  // A resumption PSK of an epoch of this group (fresh nonce).
  Result<MLSMessage> propose_resumption_psk(const crypto::SignaturePrivateKey& signer, uint64_t psk_epoch,
                                            crypto::Rng& rng);
  // Refuses a group context extension list that a member's capabilities do
  // not cover (each extension type, and the required capabilities it names).
  Status check_group_context_extensions(const ExtensionList& extensions);
  Result<MLSMessage> propose_group_context_extensions(const crypto::SignaturePrivateKey& signer,
                                                      const ExtensionList& extensions, crypto::Rng& rng);
  Result<MLSMessage> propose_custom(const crypto::SignaturePrivateKey& signer, ProposalType type,
                                    ByteSpan payload, crypto::Rng& rng);
  // Always a PublicMessage: refused when outgoing handshakes are ciphertext.
  Result<MLSMessage> propose_self_remove(const crypto::SignaturePrivateKey& signer, crypto::Rng& rng);
  // The resumption PSK of a past (or the current) epoch, while kept.
  Result<std::optional<SecureBytes>> past_resumption_psk(uint64_t epoch);

  // Joins by an external commit built from a verified GroupInfo
  // (group_external.cpp). The new group is written with the commit pending
  // as the external kind: merge_pending_commit completes the join,
  // clear_pending_commit drops the group's rows. Refused when an
  // operational group is stored under the identifier.
  static Result<ExternalJoin> join_by_external_commit(Storage& storage, crypto::Rng& rng,
                                                      const crypto::SignaturePrivateKey& signer,
                                                      const CredentialWithKey& credential,
                                                      const GroupInfo& group_info,
                                                      const ExternalCommitOptions& options, uint64_t now);

 private:
  Group(Storage& storage) : storage_(&storage) {}

  Result<Tree*> tree();
  Result<TreeKemPrivateKeys*> own_keys();
  Result<SecretTree*> secret_tree();
  Status load_message_secrets();
  Status save_message_secrets();
  Result<Bytes> context_bytes();
  Status queue(const AuthenticatedContent& content, ProposalOrRefType type);
  Result<StagedCommit> stage_received_commit(const AuthenticatedContent& content, uint64_t now,
                                             const ProcessOptions& options);
  // Whether a commit of this member's leaf is the commit pending in the group.
  Result<bool> is_own_pending_commit(const AuthenticatedContent& content) const;
  ProcessedMessage own_outcome(ProcessedMessage::Kind kind, const Sender& sender) const;
  // `known`, when given, is the tree whose encoding is staged.tree. When
  // `adopt` holds that tree, the group keeps it as the new epoch's tree.
  Status write_epoch(const StagedCommit& staged, const Tree* known = nullptr,
                     std::optional<Tree>* adopt = nullptr);
  // Remembers the tree of a staged commit so that its merge need not decode
  // it again; takes it for a merge of the same tree bytes.
  void keep_staged_tree(Tree&& tree, const Bytes& bytes);
  std::optional<Tree> take_staged_tree(const StagedCommit& staged);
  Result<AuthenticatedContent> unprotect_past_epoch(const PrivateMessage& message);
  Status verify_sender(const AuthenticatedContent& content);
  Status add_builder_proposals(const CommitOptions& options, Commit& commit,
                               std::vector<ResolvedProposal>& resolved, const Sender& self) const;
  Result<ProcessedMessage> process_new_member(const AuthenticatedContent& content, uint64_t now,
                                              const ProcessOptions& options);
  Result<MLSMessage> frame_and_queue(const crypto::SignaturePrivateKey& signer, Proposal proposal,
                                     WireFormat wire_format, crypto::Rng& rng);

  friend class StagedWelcome;

  Storage* storage_;
  crypto::CipherSuite suite_{crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519};
  GroupContext context_;
  uint32_t own_leaf_ = 0;
  GroupStateRecord state_;
  MlsGroupJoinConfig join_config_;
  // Loaded on first use.
  std::optional<Tree> tree_;
  Bytes tree_hash_;
  std::optional<TreeKemPrivateKeys> own_keys_;
  // The tree of the last staged commit and its encoding.
  std::optional<Tree> staged_tree_;
  Bytes staged_tree_bytes_;
  bool message_secrets_loaded_ = false;
  std::optional<EpochMessageSecrets> current_;
  PastEpochSecrets past_;
};

class StagedWelcome;

// The first stage of a join: the welcome's group secrets are decrypted with
// a stored key package, its GroupInfo is decrypted, the epoch's secrets
// derived and the confirmation tag checked. Nothing is written; the key
// package's record is deleted (unless it is last resort) once the second
// stage has succeeded. No tree is built yet, so the GroupInfo's
// signature and the leaves are not checked: what it reports is what the
// welcome carries.
class ProcessedWelcome {
 public:
  static Result<ProcessedWelcome> process(Storage& storage, const MlsGroupJoinConfig& config,
                                          const Welcome& welcome);
  const GroupInfo& group_info() const { return group_info_; }
  const GroupSecrets& group_secrets() const { return group_secrets_; }
  // MLS-Exporter of the epoch the welcome opens.
  Result<SecureBytes> export_secret(std::string_view label, ByteSpan context, std::size_t length) const;
  // The second stage: the tree (the given one, else the GroupInfo's
  // extension) is validated, leaf lifetimes at `now` unless ignored, the
  // GroupInfo's signature checked, the own leaf and path keys found. Refused
  // when a group that is not inactive is stored under the identifier.
  Result<StagedWelcome> stage(Storage& storage, const std::optional<RatchetTree>& ratchet_tree, uint64_t now,
                              bool ignore_leaf_lifetimes = false) &&;

 private:
  ProcessedWelcome() = default;
  MlsGroupJoinConfig config_;
  KeyPackageRecord key_package_;
  Bytes key_package_ref_;
  GroupSecrets group_secrets_;
  GroupInfo group_info_;
  EpochSecrets epoch_secrets_;
};

// A welcome through both stages. Nothing of the group is written before
// into_group.
class StagedWelcome {
 public:
  static Result<StagedWelcome> stage(Storage& storage, const MlsGroupJoinConfig& config,
                                     const Welcome& welcome, const std::optional<RatchetTree>& ratchet_tree,
                                     uint64_t now, bool ignore_leaf_lifetimes = false);
  const GroupInfo& group_info() const { return group_info_; }
  const Bytes& group_id() const { return group_info_.group_context.group_id; }
  // Writes the joined group and returns it.
  Result<Group> into_group(Storage& storage);

 private:
  friend class ProcessedWelcome;
  StagedWelcome() = default;
  MlsGroupJoinConfig config_;
  GroupInfo group_info_;
  Tree tree_;
  uint32_t own_leaf_ = 0;
  TreeKemPrivateKeys own_keys_;
  EpochSecrets epoch_secrets_;
};

// A join by external commit: the group (its commit pending), the commit to
// send and, when the group uses the ratchet tree extension, the new epoch's
// GroupInfo.
struct ExternalJoin {
  Group group;
  MLSMessage commit;
  std::optional<GroupInfo> group_info;
};

// The step-by-step form of the external join.
class ExternalCommitBuilder {
 public:
  ExternalCommitBuilder& with_join_config(const MlsGroupJoinConfig& config) {
    options_.join_config = config;
    return *this;
  }
  ExternalCommitBuilder& with_ratchet_tree(RatchetTree tree) {
    options_.ratchet_tree = std::move(tree);
    return *this;
  }
  ExternalCommitBuilder& with_authenticated_data(Bytes data) {
    options_.authenticated_data = std::move(data);
    return *this;
  }
  ExternalCommitBuilder& skip_lifetime_validation(bool skip) {
    options_.ignore_leaf_lifetimes = skip;
    return *this;
  }
  ExternalCommitBuilder& with_psks(std::vector<PreSharedKeyID> psks) {
    options_.psks = std::move(psks);
    return *this;
  }
  const ExternalCommitOptions& options() const { return options_; }
  Result<ExternalJoin> build(Storage& storage, crypto::Rng& rng, const crypto::SignaturePrivateKey& signer,
                             const CredentialWithKey& credential, const GroupInfo& group_info,
                             uint64_t now) const {
    return Group::join_by_external_commit(storage, rng, signer, credential, group_info, options_, now);
  }

 private:
  ExternalCommitOptions options_;
};

// Removes every per-group row of `group_id` (used before a new group takes
// the identifier, and by group deletion).
Status purge_group_rows(Storage& storage, ByteSpan group_id);

}  // namespace mls
