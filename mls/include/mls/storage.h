// The storage interface of the MLS implementation, version 1.
//
// Every record the implementation keeps is one entry of a key/value store:
//
//   key   = label bytes || compact JSON text of the record's key || 00 01
//   value = compact JSON text of the record, or a list encoding
//
// The store itself (`KeyValueStore`) is given by the embedder: the engine
// backs it with its per-operation snapshot, tests with `MemoryStore`.
// `Storage` implements the operations of every label on top of it; this file
// is the one place where storage keys are built. The layout is a file format
// (docs/mls-records.md): it binds byte for byte across versions.
//
// Lists ("OwnLeafNodes", "ProposalQueueRefs") are stored as a JSON array of
// byte strings, each holding the UTF-8 bytes of one item's JSON text, in the
// order of appending. List operations decode only the outer array and
// compare items as bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mls/codec.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls {

// The labels, exactly as they appear in storage keys.
namespace label {
inline constexpr std::string_view tree = "Tree";
inline constexpr std::string_view group_state = "GroupState";
inline constexpr std::string_view key_package = "KeyPackage";
inline constexpr std::string_view group_context = "GroupContext";
inline constexpr std::string_view own_leaf_node_index = "OwnLeafNodeIndex";
inline constexpr std::string_view own_leaf_nodes = "OwnLeafNodes";
inline constexpr std::string_view queued_proposal = "QueuedProposal";
inline constexpr std::string_view proposal_queue_refs = "ProposalQueueRefs";
inline constexpr std::string_view message_secrets = "MessageSecrets";
inline constexpr std::string_view confirmation_tag = "ConfirmationTag";
inline constexpr std::string_view encryption_key_pair = "EncryptionKeyPair";
inline constexpr std::string_view epoch_secrets = "EpochSecrets";
inline constexpr std::string_view resumption_psk = "ResumptionPsk";
inline constexpr std::string_view interim_transcript_hash = "InterimTranscriptHash";
inline constexpr std::string_view signature_key_pair = "SignatureKeyPair";
inline constexpr std::string_view psk = "Psk";
inline constexpr std::string_view join_config = "MlsGroupJoinConfig";
inline constexpr std::string_view epoch_key_pairs = "EpochKeyPairs";
}  // namespace label

// The storage version written after every key: 1, as u16 big-endian.
inline constexpr uint16_t kStorageVersion = 1;

// The 22 ASCII bytes inside every signature key identifier.
inline constexpr std::string_view kSignatureKeyLabel = "kestrel-signature-keys";
static_assert(kSignatureKeyLabel.size() == 22);

// ---- Key texts --------------------------------------------------------------

// `{"value":{"vec":[...]}}`: the key of every per-group label (G), of
// "KeyPackage" (over the reference) and of list items of proposal references.
std::string group_key_text(ByteSpan group_id);
// `{"key":{"vec":[...]}}`: "EncryptionKeyPair", by HPKE public key.
std::string encryption_key_text(ByteSpan public_key);
// The signature key identifier: public key || kSignatureKeyLabel || scheme (u16 BE).
Bytes signature_key_id(ByteSpan public_key, uint16_t scheme);
// `{"value":[...]}` over the signature key identifier (a plain byte string).
std::string signature_key_text(ByteSpan public_key, uint16_t scheme);
// `{"External":{"psk_id":{"vec":[...]}}}` or
// `{"Resumption":{"usage":"Application","psk_group_id":G,"psk_epoch":N}}`.
std::string psk_key_text(const PreSharedKeyID& id);
// `[G,R]`.
std::string queued_proposal_key_text(ByteSpan group_id, ByteSpan proposal_ref);

// label || key text || 00 01, in a buffer of exactly that size.
Bytes storage_key(std::string_view label, std::string_view key_text);
// The "EpochKeyPairs" key: G, the epoch's digits, "_", the leaf index's
// digits. The separator keeps (1, 23) and (12, 3) apart.
Bytes epoch_key_pairs_key(ByteSpan group_id, uint64_t epoch, uint32_t leaf_index);

// True for keys of the labels stored without a group: "KeyPackage", "Psk",
// "EncryptionKeyPair", "SignatureKeyPair" (a byte prefix test).
bool is_global_key(ByteSpan key);

// The error of every storage operation: "Serialization error: {cause}".
Error serialization_error(std::string_view cause);

// ---- The store behind the interface -------------------------------------------

// Bytes [offset, offset + length) of a stored value, cut at its end, and
// the value's whole size.
struct ValuePart {
  SecureBytes bytes;
  std::size_t total = 0;
};

// A byte key/value map. Values are secret: implementations wipe every value
// buffer they release. Operations cannot fail.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // An independent copy of the value, or nothing when the key is absent.
  virtual std::optional<SecureBytes> get(const Bytes& key) const = 0;
  // A part of the value, or nothing when the key is absent; for a reader
  // that needs only the start of a large value. The default cuts get().
  virtual std::optional<ValuePart> get_part(const Bytes& key, std::size_t offset, std::size_t length) const;
  // Sets the value (a replaced value is wiped).
  virtual void insert(Bytes key, SecureBytes value) = 0;
  // Removes the key; an absent key changes nothing.
  virtual void remove(const Bytes& key) = 0;
  // Every key that starts with `prefix` (for removing a group's rows).
  virtual std::vector<Bytes> keys_with_prefix(ByteSpan prefix) const = 0;
};

// An ordered in-memory store (tests, tools).
class MemoryStore : public KeyValueStore {
 public:
  std::optional<SecureBytes> get(const Bytes& key) const override;
  std::optional<ValuePart> get_part(const Bytes& key, std::size_t offset, std::size_t length) const override;
  void insert(Bytes key, SecureBytes value) override;
  void remove(const Bytes& key) override;
  std::vector<Bytes> keys_with_prefix(ByteSpan prefix) const override;

  const std::map<Bytes, SecureBytes>& entries() const { return entries_; }
  std::map<Bytes, SecureBytes>& entries() { return entries_; }

 private:
  std::map<Bytes, SecureBytes> entries_;
};

// A queued proposal as the queue lists it: its reference and its record.
struct QueuedProposalEntry {
  Bytes reference;
  SecureBytes record;
};

// The operations of every label on a KeyValueStore. Values are JSON texts;
// the typed record codecs live in mls/records.h. A failing write changes
// nothing; a failing read returns no partial result; absent keys are never
// a failure.
class Storage {
 public:
  explicit Storage(KeyValueStore& store) : store_(store) {}

  KeyValueStore& store() { return store_; }

  // Records (write, read, delete) under label + key text.
  Status write(std::string_view label, std::string_view key_text, SecureBytes record);
  Result<std::optional<SecureBytes>> read(std::string_view label, std::string_view key_text) const;
  Status remove(std::string_view label, std::string_view key_text);

  // Per-group records: the key text is G.
  Status write_group(std::string_view label, ByteSpan group_id, SecureBytes record) {
    return write(label, group_key_text(group_id), std::move(record));
  }
  Result<std::optional<SecureBytes>> read_group(std::string_view label, ByteSpan group_id) const {
    return read(label, group_key_text(group_id));
  }
  // A part of a group's record (KeyValueStore::get_part).
  Result<std::optional<ValuePart>> read_group_part(std::string_view label, ByteSpan group_id,
                                                   std::size_t offset, std::size_t length) const {
    return store_.get_part(storage_key(label, group_key_text(group_id)), offset, length);
  }
  Status remove_group(std::string_view label, ByteSpan group_id) {
    return remove(label, group_key_text(group_id));
  }

  // Lists under label + G. `item` is the item's JSON text.
  Status append(std::string_view label, ByteSpan group_id, ByteSpan item);
  Status remove_item(std::string_view label, ByteSpan group_id, ByteSpan item);
  Result<std::vector<SecureBytes>> read_list(std::string_view label, ByteSpan group_id) const;

  // The proposal queue ("QueuedProposal" records and the "ProposalQueueRefs" list).
  Status queue_proposal(ByteSpan group_id, ByteSpan proposal_ref, SecureBytes record);
  Status remove_proposal(ByteSpan group_id, ByteSpan proposal_ref);
  // In queue order; a listed reference without a record is skipped.
  Result<std::vector<QueuedProposalEntry>> queued_proposals(ByteSpan group_id) const;
  // Only the references, in queue order.
  Result<std::vector<Bytes>> queued_proposal_refs(ByteSpan group_id) const;
  Status clear_proposal_queue(ByteSpan group_id);

  // "EpochKeyPairs": the whole JSON array of key pairs, written and read as
  // a whole; an absent entry reads as nothing.
  Status write_epoch_key_pairs(ByteSpan group_id, uint64_t epoch, uint32_t leaf_index, SecureBytes array);
  Result<std::optional<SecureBytes>> read_epoch_key_pairs(ByteSpan group_id, uint64_t epoch,
                                                          uint32_t leaf_index) const;
  Status remove_epoch_key_pairs(ByteSpan group_id, uint64_t epoch, uint32_t leaf_index);

 private:
  Status write_key(Bytes key, SecureBytes value);

  KeyValueStore& store_;
};

// The list value form: a JSON array of byte strings.
SecureBytes encode_list(const std::vector<SecureBytes>& items);
Result<std::vector<SecureBytes>> decode_list(ByteSpan value);

}  // namespace mls
