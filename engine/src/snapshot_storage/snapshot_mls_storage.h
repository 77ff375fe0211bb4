// The MLS implementation's storage interface on an operation's snapshot.
//
// `SnapshotMlsStorage` is the key/value store the MLS implementation reads and
// writes during one engine operation: every get, insert and remove goes to the
// snapshot's working map (one lock of the snapshot per access), so nothing
// reaches the database before the operation's write-back. Storage keys and
// value forms are those of mls/storage.h; whether a row is global is decided by
// its key when the write set is flushed.
#pragma once

#include "mls/records.h"
#include "mls/result.h"
#include "mls/storage.h"
#include "snapshot_storage/snapshot_storage.h"

namespace kestrel {

class SnapshotMlsStorage : public mls::KeyValueStore {
 public:
  explicit SnapshotMlsStorage(SnapshotStorage& snapshot) : snapshot_(snapshot) {}

  std::optional<mls::SecureBytes> get(const mls::Bytes& key) const override {
    return snapshot_.snapshot_get(key);
  }
  std::optional<mls::ValuePart> get_part(const mls::Bytes& key, std::size_t offset,
                                         std::size_t length) const override {
    return snapshot_.snapshot_get_part(key, offset, length);
  }
  void insert(mls::Bytes key, mls::SecureBytes value) override {
    snapshot_.snapshot_insert(std::move(key), std::move(value));
  }
  void remove(const mls::Bytes& key) override { snapshot_.snapshot_remove(key); }
  std::vector<mls::Bytes> keys_with_prefix(mls::ByteSpan prefix) const override {
    return snapshot_.snapshot_keys_with_prefix(prefix);
  }

  SnapshotStorage& snapshot() { return snapshot_; }

 private:
  SnapshotStorage& snapshot_;
};

// Deletes the "KeyPackage" record of a key package reference (the reference
// bytes, without their length prefix); an absent record is no error.
mls::Status delete_key_package(SnapshotStorage& snapshot, mls::ByteSpan key_package_ref);

// Stores an operation's signer as a "SignatureKeyPair" record (a global row),
// replacing one with the same public key and scheme.
mls::Status write_signature_key_pair(SnapshotStorage& snapshot, const mls::SignatureKeyPairRecord& pair);

}  // namespace kestrel
