// The stored records of the MLS implementation and their JSON forms.
//
// Each record has `to_json()` (the compact JSON text, in a zeroizing buffer)
// and `from_json(bytes)` (exact: unknown members are skipped, a missing or
// repeated member and trailing text are refused; a failure reads
// "Serialization error: {cause}"). The top-level members are fixed; below
// them, protocol structures are held as their TLS encoding in a JSON byte
// string, which the streaming codec reads and writes without a JSON value per
// byte. docs/mls-records.md describes every form.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mls/framing.h"
#include "mls/json.h"
#include "mls/message_secrets.h"
#include "mls/messages.h"
#include "mls/psk.h"
#include "mls/result.h"
#include "mls/secret_tree.h"
#include "mls/secure_bytes.h"
#include "mls/storage.h"

namespace mls {

// ---- Join configuration ("MlsGroupJoinConfig") -----------------------------------

// WireFormatPolicy (mls/framing.h) and SenderRatchetConfig (mls/secret_tree.h)
// are the group's own settings types.

// Keep the message secrets of at most `max_epochs` past epochs, or of all.
struct PastEpochDeletionPolicy {
  bool keep_all = false;
  uint64_t max_epochs = 0;
  static PastEpochDeletionPolicy MaxEpochs(uint64_t n) { return {false, n}; }
  static PastEpochDeletionPolicy KeepAll() { return {true, 0}; }
  // The number of past epochs kept: UINT64_MAX for keep-all.
  uint64_t limit() const { return keep_all ? UINT64_MAX : max_epochs; }
  bool operator==(const PastEpochDeletionPolicy&) const = default;
};

struct MlsGroupJoinConfig {
  WireFormatPolicy wire_format_policy;
  uint64_t padding_size = 0;
  PastEpochDeletionPolicy past_epoch_deletion_policy;
  uint64_t number_of_resumption_psks = 0;
  bool use_ratchet_tree_extension = false;
  SenderRatchetConfig sender_ratchet_configuration;

  SecureBytes to_json() const;
  static Result<MlsGroupJoinConfig> from_json(ByteSpan json);
  bool operator==(const MlsGroupJoinConfig&) const = default;
};

// ---- Group records --------------------------------------------------------------------

// "Tree": the ratchet tree in its TLS wire form and its root tree hash.
struct TreeRecord {
  Bytes tree;
  Bytes tree_hash;
  SecureBytes to_json() const;
  static Result<TreeRecord> from_json(ByteSpan json);
  bool operator==(const TreeRecord&) const = default;
};

// "GroupState".
enum class PendingCommitKind { Member, External };
struct PendingCommitState {
  PendingCommitKind kind = PendingCommitKind::Member;
  // The staged commit in our TLS encoding.
  SecureBytes staged_commit;
  bool operator==(const PendingCommitState&) const = default;
};
struct GroupStateRecord {
  enum class Kind { Operational, PendingCommit, Inactive };
  Kind kind = Kind::Operational;
  PendingCommitState pending;  // kind PendingCommit
  SecureBytes to_json() const;
  static Result<GroupStateRecord> from_json(ByteSpan json);
  bool operator==(const GroupStateRecord&) const = default;
};

// "GroupContext".
SecureBytes group_context_to_json(const GroupContext& context);
Result<GroupContext> group_context_from_json(ByteSpan json);

// "OwnLeafNodeIndex".
SecureBytes leaf_index_to_json(uint32_t index);
Result<uint32_t> leaf_index_from_json(ByteSpan json);

// "OwnLeafNodes" items: a byte string of the TLS LeafNode.
SecureBytes leaf_node_item_to_json(const LeafNode& leaf);
Result<LeafNode> leaf_node_item_from_json(ByteSpan json);

// "QueuedProposal".
enum class ProposalOrRefType { Proposal, Reference };
struct QueuedProposalRecord {
  Proposal proposal;
  Bytes proposal_reference;
  Sender sender;
  ProposalOrRefType proposal_or_ref_type = ProposalOrRefType::Reference;
  SecureBytes to_json() const;
  static Result<QueuedProposalRecord> from_json(ByteSpan json);
  bool operator==(const QueuedProposalRecord&) const = default;
};

// "MessageSecrets": the current epoch's message secrets and the kept past
// epochs (mls/message_secrets.h), with their timestamps in microseconds.
struct MessageSecretsState {
  std::optional<EpochMessageSecrets> current;
  PastEpochSecrets past;
};
SecureBytes message_secrets_to_json(const EpochMessageSecrets& current, const PastEpochSecrets& past);
Result<MessageSecretsState> message_secrets_from_json(ByteSpan json, const crypto::CipherSuite& suite,
                                                      const SenderRatchetConfig& config);

// "ConfirmationTag": {"mac_value":{"vec":[...]}}.
SecureBytes confirmation_tag_to_json(ByteSpan tag);
Result<Bytes> confirmation_tag_from_json(ByteSpan json);

// "EpochSecrets".
struct EpochSecretsRecord {
  SecureBytes init_secret;
  SecureBytes exporter_secret;
  SecureBytes epoch_authenticator;
  SecureBytes external_secret;
  SecureBytes resumption_psk;
  SecureBytes to_json() const;
  static Result<EpochSecretsRecord> from_json(ByteSpan json);
  bool operator==(const EpochSecretsRecord&) const = default;
};

// "ResumptionPsk": {"max_number_of_secrets":capacity,"resumption_psk":TLS
// bytes of the store,"cursor":number of secrets held}.
SecureBytes resumption_psk_store_to_json(const ResumptionPskStore& store);
Result<ResumptionPskStore> resumption_psk_store_from_json(ByteSpan json);

// "InterimTranscriptHash": a byte string.
SecureBytes byte_string_to_json(ByteSpan bytes);
Result<Bytes> byte_string_from_json(ByteSpan json);

// "EncryptionKeyPair", and the elements of an "EpochKeyPairs" array.
struct EncryptionKeyPairRecord {
  Bytes public_key;
  SecureBytes private_key;
  SecureBytes to_json() const;
  static Result<EncryptionKeyPairRecord> from_json(ByteSpan json);
  bool operator==(const EncryptionKeyPairRecord&) const = default;
};
SecureBytes key_pairs_to_json(const std::vector<EncryptionKeyPairRecord>& pairs);
Result<std::vector<EncryptionKeyPairRecord>> key_pairs_from_json(ByteSpan json);

// "SignatureKeyPair": the scheme by name ("ED25519", "MLDSA65", ...).
struct SignatureKeyPairRecord {
  SecureBytes private_key;
  Bytes public_key;
  uint16_t signature_scheme = 0;
  SecureBytes to_json() const;
  static Result<SignatureKeyPairRecord> from_json(ByteSpan json);
  bool operator==(const SignatureKeyPairRecord&) const = default;
};

// The signer store: "SignatureKeyPair" records keyed by the signature key
// identifier (public key, fixed label, scheme). Global rows.
Status write_signature_key_pair(Storage& storage, const SignatureKeyPairRecord& pair);
Result<std::optional<SignatureKeyPairRecord>> read_signature_key_pair(const Storage& storage,
                                                                      ByteSpan public_key, uint16_t scheme);
Status delete_signature_key_pair(Storage& storage, ByteSpan public_key, uint16_t scheme);

// "Psk": an external pre-shared key's secret.
struct PskBundle {
  SecureBytes secret;
  SecureBytes to_json() const;
  static Result<PskBundle> from_json(ByteSpan json);
  bool operator==(const PskBundle&) const = default;
};

// The bundle stored for a pre-shared key identifier, or nothing.
Result<std::optional<PskBundle>> read_psk(const Storage& storage, const PreSharedKeyID& id);

// "KeyPackage": the key package with its private keys.
struct KeyPackageRecord {
  KeyPackage key_package;
  SecureBytes private_init_key;
  SecureBytes private_encryption_key;
  SecureBytes to_json() const;
  static Result<KeyPackageRecord> from_json(ByteSpan json);
  bool operator==(const KeyPackageRecord&) const = default;
};

}  // namespace mls
