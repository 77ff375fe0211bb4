#include "snapshot_storage/snapshot_mls_storage.h"

namespace kestrel {

mls::Status delete_key_package(SnapshotStorage& snapshot, mls::ByteSpan key_package_ref) {
  SnapshotMlsStorage store(snapshot);
  mls::Storage storage(store);
  return storage.remove_group(mls::label::key_package, key_package_ref);
}

}  // namespace kestrel
