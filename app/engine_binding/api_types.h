// The app side's copies of the engine's enumerations and result records.
// Records are immutable values with field-wise equality; byte strings are
// QByteArrays compared by content.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>

// Enumerations: the value's position is its wire index.
enum class MlsCiphersuite : int32_t {
  // The encoders in the binding cast these values straight to int32_t, so a number here is what
  // the engine receives: append, never renumber. They are not the MLS standard's suite codes. The
  // standard's 0x0001 is 0 here, and its 0x0003, X25519 with ChaCha20-Poly1305, is 1.
  mls128DhkemX25519Aes128GcmSha256Ed25519 = 0,
  mls128DhkemX25519Chacha20Poly1305Sha256Ed25519 = 1,
  mls128DhkemP256Aes128GcmSha256P256 = 2,
  mls256XwingChacha20Poly1305Sha256Ed25519 = 3,
  mls192Mlkem1024Aes256GcmSha384P384 = 4,
  mls128Mlkem768X25519Aes256GcmSha384Ed25519 = 5,
  mls128Mlkem768X25519Aes128GcmSha256Ed25519 = 6,
  mls128Mlkem768Aes256GcmSha384P256 = 7,
  mls192Mlkem768Aes256GcmSha384Mldsa65 = 8,
  mls128Mlkem768X25519Chacha20Poly1305Sha384Mldsa44 = 9,
  mls256Mlkem1024Aes256GcmSha512Mldsa87 = 10,
  mls256Mlkem1024Aes256GcmSha384Mldsa87 = 11,
  mls128Mlkem768Aes256GcmSha384Ed25519 = 12,
};

enum class MlsWireFormatPolicy : int32_t {
  // Encoder<kind::config> sends this number as it stands, so the two values must keep their
  // places.
  plaintext = 0,
  ciphertext = 1,
};

enum class ProcessedMessageType : int32_t {
  application = 0,
  proposal = 1,
  // In MLS a staged commit has been checked but does not change the group until it is merged;
  // ProcessedMessageResult carries the merge as a separate flag.
  stagedCommit = 2,
};

// Wire indexes of the binding, not the proposal type codes of the MLS standard. Remove is 1 here
// and 3 there, so a number read from a raw MLS message must not be cast to this type.
enum class MlsProposalType : int32_t {
  add = 0,
  remove = 1,
  update = 2,
  preSharedKey = 3,
  reinit = 4,
  externalInit = 5,
  groupContextExtensions = 6,
  // In the standard 7 means group context extensions, which is 6 here.
  custom = 7,
};

// Text forms: the type name, a point and the value name
// ("MlsWireFormatPolicy.ciphertext").
QString toString(MlsCiphersuite value);
QString toString(MlsWireFormatPolicy value);
QString toString(ProcessedMessageType value);
QString toString(MlsProposalType value);

// Settings for a group, without setters: a changed setting means a new object.
// Encoder<kind::config> copies the fields one by one into the library's structure, so a field
// added here has to be added there too, or the engine never sees it.
class MlsGroupConfig {
 public:
  // Five uint32_t parameters stand side by side, so swapped arguments still compile. Only their
  // order tells them apart, and no range is checked here.
  MlsGroupConfig(MlsCiphersuite ciphersuite, MlsWireFormatPolicy wire_format_policy,
                 bool use_ratchet_tree_extension, uint32_t max_past_epochs, uint32_t padding_size,
                 uint32_t sender_ratchet_out_of_order_tolerance,
                 uint32_t sender_ratchet_maximum_forward_distance, uint32_t number_of_resumption_psks)
      : ciphersuite_(ciphersuite),
        wire_format_policy_(wire_format_policy),
        use_ratchet_tree_extension_(use_ratchet_tree_extension),
        max_past_epochs_(max_past_epochs),
        padding_size_(padding_size),
        sender_ratchet_out_of_order_tolerance_(sender_ratchet_out_of_order_tolerance),
        sender_ratchet_maximum_forward_distance_(sender_ratchet_maximum_forward_distance),
        number_of_resumption_psks_(number_of_resumption_psks) {}

  // The engine's default configuration for `ciphersuite` (synchronous call).
  static MlsGroupConfig defaultConfig(MlsCiphersuite ciphersuite);

  MlsCiphersuite ciphersuite() const { return ciphersuite_; }
  MlsWireFormatPolicy wire_format_policy() const { return wire_format_policy_; }
  bool use_ratchet_tree_extension() const { return use_ratchet_tree_extension_; }
  uint32_t max_past_epochs() const { return max_past_epochs_; }
  uint32_t padding_size() const { return padding_size_; }
  uint32_t sender_ratchet_out_of_order_tolerance() const { return sender_ratchet_out_of_order_tolerance_; }
  uint32_t sender_ratchet_maximum_forward_distance() const {
    return sender_ratchet_maximum_forward_distance_;
  }
  uint32_t number_of_resumption_psks() const { return number_of_resumption_psks_; }

  // Compares each member, so a field added to the class joins the comparison without further work.
  bool operator==(const MlsGroupConfig&) const = default;

 private:
  // Members are initialised in the order of declaration, not in that of the constructor's list;
  // keep the two the same when adding one.
  MlsCiphersuite ciphersuite_;
  MlsWireFormatPolicy wire_format_policy_;
  bool use_ratchet_tree_extension_;
  uint32_t max_past_epochs_;
  uint32_t padding_size_;
  uint32_t sender_ratchet_out_of_order_tolerance_;
  uint32_t sender_ratchet_maximum_forward_distance_;
  uint32_t number_of_resumption_psks_;
};

// The outcome of processing one incoming message. The type, the flags and the optionals are stored
// as given and not checked against each other, so whoever builds the record must keep them
// consistent.
class ProcessedMessageResult {
 public:
  ProcessedMessageResult(ProcessedMessageType message_type, std::optional<uint32_t> sender_leaf_index,
                         uint64_t epoch, std::optional<QByteArray> application_data,
                         bool staged_commit_merged, bool is_proposal,
                         std::optional<MlsProposalType> proposal_type)
      : message_type_(message_type),
        sender_leaf_index_(sender_leaf_index),
        epoch_(epoch),
        application_data_(std::move(application_data)),
        staged_commit_merged_(staged_commit_merged),
        is_proposal_(is_proposal),
        proposal_type_(proposal_type) {}

  ProcessedMessageType message_type() const { return message_type_; }
  // Leaf 0 is a real sender. Test has_value() rather than comparing the number with zero.
  std::optional<uint32_t> sender_leaf_index() const { return sender_leaf_index_; }
  // Unsigned 64 bits: keep that width, since a conversion to qint64 turns values from 2^63 up into
  // negative ones.
  uint64_t epoch() const { return epoch_; }
  // A reference into this record, valid only while the record lives; copy it when the result is a
  // temporary. An empty byte string and no value are different answers, and operator== tells them
  // apart.
  const std::optional<QByteArray>& application_data() const { return application_data_; }
  bool staged_commit_merged() const { return staged_commit_merged_; }
  bool is_proposal() const { return is_proposal_; }
  std::optional<MlsProposalType> proposal_type() const { return proposal_type_; }

  bool operator==(const ProcessedMessageResult&) const = default;

 private:
  ProcessedMessageType message_type_;
  std::optional<uint32_t> sender_leaf_index_;
  uint64_t epoch_;
  std::optional<QByteArray> application_data_;
  bool staged_commit_merged_;
  bool is_proposal_;
  std::optional<MlsProposalType> proposal_type_;
};

// In MLS the commit goes to the present members and the welcome to those being added. The welcome
// is not optional here because adding someone needs one.
class AddMembersResult {
 public:
  // Commit and welcome have the same type, so a swap compiles and would send each to the wrong
  // receivers. Arguments are taken by value and moved, which spares a copy for temporaries.
  AddMembersResult(QByteArray commit, QByteArray welcome, std::optional<QByteArray> group_info)
      : commit_(std::move(commit)), welcome_(std::move(welcome)), group_info_(std::move(group_info)) {}

  const QByteArray& commit() const { return commit_; }
  const QByteArray& welcome() const { return welcome_; }
  const std::optional<QByteArray>& group_info() const { return group_info_; }

  bool operator==(const AddMembersResult&) const = default;

 private:
  QByteArray commit_;
  QByteArray welcome_;
  std::optional<QByteArray> group_info_;
};

// Unlike AddMembersResult, the welcome may be absent: an MLS commit that adds nobody has none to
// send. Check it before dereferencing.
class CommitResult {
 public:
  CommitResult(QByteArray commit, std::optional<QByteArray> welcome, std::optional<QByteArray> group_info)
      : commit_(std::move(commit)), welcome_(std::move(welcome)), group_info_(std::move(group_info)) {}

  const QByteArray& commit() const { return commit_; }
  const std::optional<QByteArray>& welcome() const { return welcome_; }
  const std::optional<QByteArray>& group_info() const { return group_info_; }

  bool operator==(const CommitResult&) const = default;

 private:
  QByteArray commit_;
  std::optional<QByteArray> welcome_;
  std::optional<QByteArray> group_info_;
};

// One member as the group's tree holds it. The leaf index is a place in the tree, not a position
// in a member list: if leaf 1 of 0, 1 and 2 is removed, the others remain 0 and 2.
class MlsMemberInfo {
 public:
  MlsMemberInfo(uint32_t leaf_index, QByteArray credential, QByteArray signature_key)
      : leaf_index_(leaf_index),
        credential_(std::move(credential)),
        signature_key_(std::move(signature_key)) {}

  uint32_t leaf_index() const { return leaf_index_; }
  const QByteArray& credential() const { return credential_; }
  const QByteArray& signature_key() const { return signature_key_; }

  bool operator==(const MlsMemberInfo&) const = default;

 private:
  uint32_t leaf_index_;
  QByteArray credential_;
  QByteArray signature_key_;
};

// Has the same shape as JoinGroupResult but is a type of its own, so the outcome of creating a
// group cannot be passed for that of joining one.
class CreateGroupResult {
 public:
  // Explicit, so that a bare byte string does not turn into a result unnoticed; the other records
  // with one field do the same.
  explicit CreateGroupResult(QByteArray group_id) : group_id_(std::move(group_id)) {}
  const QByteArray& group_id() const { return group_id_; }
  bool operator==(const CreateGroupResult&) const = default;

 private:
  QByteArray group_id_;
};

class JoinGroupResult {
 public:
  explicit JoinGroupResult(QByteArray group_id) : group_id_(std::move(group_id)) {}
  const QByteArray& group_id() const { return group_id_; }
  bool operator==(const JoinGroupResult&) const = default;

 private:
  QByteArray group_id_;
};

// In MLS an external commit lets a device join without a welcome. The present members must receive
// the commit to follow the joiner into the new epoch.
class ExternalCommitResult {
 public:
  ExternalCommitResult(QByteArray group_id, QByteArray commit, std::optional<QByteArray> group_info)
      : group_id_(std::move(group_id)), commit_(std::move(commit)), group_info_(std::move(group_info)) {}

  const QByteArray& group_id() const { return group_id_; }
  const QByteArray& commit() const { return commit_; }
  const std::optional<QByteArray>& group_info() const { return group_info_; }

  bool operator==(const ExternalCommitResult&) const = default;

 private:
  QByteArray group_id_;
  QByteArray commit_;
  std::optional<QByteArray> group_info_;
};

class CreateMessageResult {
 public:
  // The bytes are stored as given; nothing here parses them or refuses an empty message.
  explicit CreateMessageResult(QByteArray message) : message_(std::move(message)) {}
  const QByteArray& message() const { return message_; }
  bool operator==(const CreateMessageResult&) const = default;

 private:
  QByteArray message_;
};

class KeyPackageResult {
 public:
  explicit KeyPackageResult(QByteArray key_package) : key_package_(std::move(key_package)) {}
  const QByteArray& key_package() const { return key_package_; }
  bool operator==(const KeyPackageResult&) const = default;

 private:
  QByteArray key_package_;
};

// What a welcome for this device says of the group it leads into, read
// without joining: nothing is written and its key package stays usable.
class MlsWelcomeInfo {
 public:
  // The PSK count and the epoch are both integers of different width, so a swap compiles. An epoch
  // of 4294967296 given as the count would become 0.
  MlsWelcomeInfo(QByteArray group_id, MlsCiphersuite ciphersuite, uint32_t psk_count, uint64_t epoch)
      : group_id_(std::move(group_id)), ciphersuite_(ciphersuite), psk_count_(psk_count), epoch_(epoch) {}

  const QByteArray& group_id() const { return group_id_; }
  MlsCiphersuite ciphersuite() const { return ciphersuite_; }
  uint32_t psk_count() const { return psk_count_; }
  uint64_t epoch() const { return epoch_; }

  bool operator==(const MlsWelcomeInfo&) const = default;

 private:
  QByteArray group_id_;
  MlsCiphersuite ciphersuite_;
  uint32_t psk_count_;
  uint64_t epoch_;
};

// The group context of the epoch a group of this engine is in.
class MlsGroupContextInfo {
 public:
  // The last three arguments are all byte strings and depend on their order alone. The epoch comes
  // before the ciphersuite here and after it in MlsWelcomeInfo; mixing those up fails to compile,
  // since an integer does not convert to an enum class.
  MlsGroupContextInfo(QByteArray group_id, uint64_t epoch, MlsCiphersuite ciphersuite, QByteArray tree_hash,
                      QByteArray confirmed_transcript_hash, QByteArray extensions)
      : group_id_(std::move(group_id)),
        epoch_(epoch),
        ciphersuite_(ciphersuite),
        tree_hash_(std::move(tree_hash)),
        confirmed_transcript_hash_(std::move(confirmed_transcript_hash)),
        extensions_(std::move(extensions)) {}

  const QByteArray& group_id() const { return group_id_; }
  uint64_t epoch() const { return epoch_; }
  MlsCiphersuite ciphersuite() const { return ciphersuite_; }
  const QByteArray& tree_hash() const { return tree_hash_; }
  // Empty is a valid value: the MLS standard starts a new group with a zero-length confirmed
  // transcript hash.
  const QByteArray& confirmed_transcript_hash() const { return confirmed_transcript_hash_; }
  // The extension list as the group context encodes it.
  const QByteArray& extensions() const { return extensions_; }

  // Members of one group in the same epoch share one group context in MLS, so a difference between
  // two records of that epoch shows that their states have parted.
  bool operator==(const MlsGroupContextInfo&) const = default;

 private:
  QByteArray group_id_;
  uint64_t epoch_;
  MlsCiphersuite ciphersuite_;
  QByteArray tree_hash_;
  QByteArray confirmed_transcript_hash_;
  QByteArray extensions_;
};

// The validity of a key package, Unix seconds: from not_before included to
// not_after excluded.
class KeyPackageLifetime {
 public:
  // With 100 and 200, the seconds 100 to 199 are valid and 200 is not. The order of the bounds is
  // not checked. Compare times before subtracting them, because an unsigned difference below zero
  // wraps to a huge number.
  KeyPackageLifetime(uint64_t not_before, uint64_t not_after)
      : not_before_(not_before), not_after_(not_after) {}

  uint64_t not_before() const { return not_before_; }
  uint64_t not_after() const { return not_after_; }

  bool operator==(const KeyPackageLifetime&) const = default;

 private:
  uint64_t not_before_;
  uint64_t not_after_;
};

// A group information checked in itself (its tree valid for its group, its
// signer a member, its signature good; lifetimes not tested): its group, its
// epoch, the signature key of the member that signed it and every member's,
// in leaf order.
class GroupInfoSummary {
 public:
  // The signer's key is stored beside the list and is not looked up in it here; that it belongs to
  // a member is settled before the record is built.
  GroupInfoSummary(QByteArray group_id, uint64_t epoch, QByteArray signer_signature_key,
                   QList<QByteArray> member_signature_keys)
      : group_id_(std::move(group_id)),
        epoch_(epoch),
        signer_signature_key_(std::move(signer_signature_key)),
        member_signature_keys_(std::move(member_signature_keys)) {}

  const QByteArray& group_id() const { return group_id_; }
  uint64_t epoch() const { return epoch_; }
  const QByteArray& signer_signature_key() const { return signer_signature_key_; }
  // A position in this list is not a leaf index. With members at leaves 0 and 2, their keys stand
  // at positions 0 and 1.
  const QList<QByteArray>& member_signature_keys() const { return member_signature_keys_; }

  // The key lists are compared in order, so the same keys in another order make two summaries
  // unequal.
  bool operator==(const GroupInfoSummary&) const = default;

 private:
  QByteArray group_id_;
  uint64_t epoch_;
  QByteArray signer_signature_key_;
  QList<QByteArray> member_signature_keys_;
};
