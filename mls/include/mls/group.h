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

// A proposal waiting in the queue.
struct PendingProposal {
  Bytes reference;
  QueuedProposalRecord record;
};

struct CommitOptions {
  std::vector<KeyPackage> adds;
  std::vector<uint32_t> removes;
  // Also commit every proposal of the queue (by reference).
  bool include_pending = true;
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

  void encode(Writer& w) const;
  bool decode(Reader& r);
};

// The outcome of processing one message.
struct ProcessedMessage {
  enum class Kind { Application, Proposal, Commit };
  Kind kind = Kind::Application;
  Sender sender;
  uint64_t epoch = 0;
  Bytes authenticated_data;
  SecureBytes application_data;         // Application
  std::optional<Proposal> proposal;     // Proposal
  std::optional<StagedCommit> staged;  // Commit, to be merged with merge_staged_commit
};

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
  uint32_t own_leaf_index() const { return own_leaf_; }

  Result<std::vector<Member>> members();
  Result<std::optional<Member>> member_at(uint32_t index);
  Result<LeafNode> own_leaf_node();
  Result<Bytes> confirmation_tag();
  Result<Bytes> epoch_authenticator();
  Result<SecureBytes> export_secret(std::string_view label, ByteSpan context, std::size_t length);
  Result<RatchetTree> export_ratchet_tree();
  // A signed GroupInfo of the current epoch (with the tree when configured).
  Result<GroupInfo> export_group_info(const crypto::SignaturePrivateKey& signer, crypto::Rng& rng);

  // Replaces the join configuration (from the next message on).
  Status set_join_config(const MlsGroupJoinConfig& config);

  // An application message (PrivateMessage).
  Result<MLSMessage> create_message(const crypto::SignaturePrivateKey& signer, ByteSpan data,
                                    ByteSpan authenticated_data, crypto::Rng& rng);

  // Proposals: each is framed, queued by reference and returned.
  Result<MLSMessage> propose_add(const crypto::SignaturePrivateKey& signer, const KeyPackage& key_package,
                                 crypto::Rng& rng, uint64_t now);
  Result<MLSMessage> propose_remove(const crypto::SignaturePrivateKey& signer, uint32_t leaf,
                                    crypto::Rng& rng);
  Result<MLSMessage> propose_self_update(const crypto::SignaturePrivateKey& signer, crypto::Rng& rng);
  Result<std::vector<PendingProposal>> pending_proposals();
  Status clear_pending_proposals();

  // Builds and stages a commit (state PendingCommit); the group stays in
  // its epoch until merge_pending_commit. Always carries an update path.
  Result<CommitOutput> commit(const crypto::SignaturePrivateKey& signer, const CommitOptions& options,
                              crypto::Rng& rng, uint64_t now);
  Status merge_pending_commit();
  Status clear_pending_commit();

  // Decrypts / verifies one message of the current epoch. A proposal is
  // queued; a commit is staged and returned for merge_staged_commit.
  Result<ProcessedMessage> process_message(const MLSMessage& message, uint64_t now);
  Status merge_staged_commit(const StagedCommit& staged);

 private:
  Group(Storage& storage) : storage_(&storage) {}

  Result<Tree*> tree();
  Result<TreeKemPrivateKeys*> own_keys();
  Result<SecretTree*> secret_tree();
  Status load_message_secrets();
  Status save_message_secrets();
  Result<Bytes> context_bytes();
  Status check_operational() const;
  Status queue(const AuthenticatedContent& content, ProposalOrRefType type);
  Result<StagedCommit> stage_received_commit(const AuthenticatedContent& content, uint64_t now);
  Status write_epoch(const StagedCommit& staged);
  Status verify_sender(const AuthenticatedContent& content);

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
  bool message_secrets_loaded_ = false;
  MessageSecretsRecord message_secrets_;
  SecureBytes sender_data_secret_;
  SecureBytes membership_key_;
  SecureBytes confirmation_key_;
  std::optional<SecretTree> secret_tree_;
};

// The first stage of a join: the welcome is decrypted with a stored key
// package (consumed unless last resort), its GroupInfo's confirmation tag and
// signature are checked and its tree validated. Nothing of the group is
// written before into_group.
class StagedWelcome {
 public:
  static Result<StagedWelcome> stage(Storage& storage, const MlsGroupJoinConfig& config, const Welcome& welcome,
                                     const std::optional<RatchetTree>& ratchet_tree, uint64_t now,
                                     bool ignore_leaf_lifetimes = false);
  const GroupInfo& group_info() const { return group_info_; }
  const Bytes& group_id() const { return group_info_.group_context.group_id; }
  // Writes the joined group and returns it.
  Result<Group> into_group(Storage& storage);

 private:
  StagedWelcome() = default;
  MlsGroupJoinConfig config_;
  GroupInfo group_info_;
  Tree tree_;
  uint32_t own_leaf_ = 0;
  TreeKemPrivateKeys own_keys_;
  EpochSecrets epoch_secrets_;
};

// Removes every per-group row of `group_id` (used before a new group takes
// the identifier, and by group deletion).
Status purge_group_rows(Storage& storage, ByteSpan group_id);

}  // namespace mls
