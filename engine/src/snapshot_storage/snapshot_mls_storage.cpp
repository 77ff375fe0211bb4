/*
 * Runs single key package and signature key pair operations through a store adapter that lives for
 * one call, so their effects stay in the given snapshot.
 */
#include "snapshot_storage/snapshot_mls_storage.h"

namespace kestrel {

mls::Status delete_key_package(SnapshotStorage& snapshot, mls::ByteSpan key_package_ref) {
  SnapshotMlsStorage store(snapshot);
  mls::Storage storage(store);
  return storage.remove_group(mls::label::key_package, key_package_ref);
}

mls::Status write_signature_key_pair(SnapshotStorage& snapshot, const mls::SignatureKeyPairRecord& pair) {
  SnapshotMlsStorage store(snapshot);
  mls::Storage storage(store);
  return mls::write_signature_key_pair(storage, pair);
}

}  // namespace kestrel
