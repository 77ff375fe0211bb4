#include "engine/mls_engine.h"

#include "engine/keys.h"
#include "mls/records.h"

namespace kestrel::engine {

mls::Result<std::shared_ptr<MlsEngine>> MlsEngine::create(std::string_view db_path,
                                                          mls::SecureBytes encryption_key) {
  MLS_TRY_ASSIGN(std::shared_ptr<EncryptedDb> db, EncryptedDb::open(db_path, std::move(encryption_key)));
  return std::make_shared<MlsEngine>(Token{}, std::move(db));
}

void MlsEngine::close() {
  std::unique_lock<std::mutex> op = lock_engine();
  std::shared_ptr<EncryptedDb> taken;
  {
    std::unique_lock<std::shared_mutex> write(db_lock_);
    taken = std::move(db_);
    db_.reset();
  }
  // The last reference closes the connection and ends the file lock.
  taken.reset();
}

bool MlsEngine::is_closed() const {
  std::shared_lock<std::shared_mutex> read(db_lock_);
  return db_ == nullptr;
}

std::unique_lock<std::mutex> MlsEngine::lock_engine() { return std::unique_lock<std::mutex>(op_lock_); }

mls::Result<std::shared_ptr<EncryptedDb>> MlsEngine::engine_state() const {
  std::shared_lock<std::shared_mutex> read(db_lock_);
  if (db_ == nullptr) return mls::make_error(std::string(kEngineClosed));
  return db_;
}

mls::Status store_signer(SnapshotStorage& snapshot, const Signer& signer) {
  const mls::SignatureKeyPairRecord record{signer.private_key, signer.public_key,
                                           static_cast<uint16_t>(signer.scheme)};
  auto written = write_signature_key_pair(snapshot, record);
  if (!written.ok()) return mls::make_error("Failed to store signer: " + written.error());
  return mls::ok_status();
}

mls::Result<HeldProvider> MlsEngine::load(const Load& what) { return load_locked(lock_engine(), what); }

namespace {

// The rows without a group (key packages, key pairs, pre-shared keys), read
// from the database by key when the MLS implementation first asks for them,
// so that an operation reads only the rows it needs. The reference keeps the
// connection for the operation's life; op_lock keeps close() waiting.
// The group's ratchet tree (the largest row by far: about 270 kB at 1000
// members) is read the same way, when an operation first needs it; a
// received application message, for one, needs only the sender's key from it.
class DatabaseRows final : public RowSource {
 public:
  explicit DatabaseRows(std::shared_ptr<EncryptedDb> db) : db_(std::move(db)) {}
  DatabaseRows(std::shared_ptr<EncryptedDb> db, mls::Bytes group_id, mls::Bytes tree_key)
      : db_(std::move(db)), group_id_(std::move(group_id)), tree_key_(std::move(tree_key)) {}
  mls::Result<std::optional<mls::SecureBytes>> row(const mls::Bytes& key) override {
    if (tree_key_ && key == *tree_key_) return db_->load_group_row(*group_id_, key);
    // Rows of the other labels are stored under their group, and the
    // group's were all loaded: one missing from them (an empty proposal
    // queue, say) is not in the database either.
    if (group_id_ && !mls::is_global_key(key)) return std::optional<mls::SecureBytes>();
    return db_->load_ungrouped_row(key);
  }
  mls::Result<Rows> rows_with_prefix(std::span<const uint8_t> prefix) override {
    return db_->load_ungrouped_with_prefix(prefix);
  }
  mls::Result<std::optional<mls::ValuePart>> row_part(const mls::Bytes& key, std::size_t offset,
                                                      std::size_t length) override {
    if (tree_key_ && key == *tree_key_) return db_->load_group_row_part(*group_id_, key, offset, length);
    return RowSource::row_part(key, offset, length);
  }

 private:
  std::shared_ptr<EncryptedDb> db_;
  std::optional<mls::Bytes> group_id_;
  std::optional<mls::Bytes> tree_key_;
};

}  // namespace

mls::Result<HeldProvider> MlsEngine::load_locked(std::unique_lock<std::mutex> lock, const Load& what) {
  MLS_TRY_ASSIGN(std::shared_ptr<EncryptedDb> db, engine_state());
  // A group's own rows are read at once; rows without a group on demand.
  Rows rows;
  std::unique_ptr<DatabaseRows> source;
  if (what.loader == Loader::for_group) {
    mls::Bytes tree_key = mls::storage_key(mls::label::tree, mls::group_key_text(what.group_id));
    MLS_TRY_ASSIGN(Rows group_rows, db->load_group_rows_but(what.group_id, tree_key));
    rows = std::move(group_rows);
    source = std::make_unique<DatabaseRows>(std::move(db), what.group_id, std::move(tree_key));
  } else {
    source = std::make_unique<DatabaseRows>(std::move(db));
  }
  return HeldProvider{std::move(lock),
                      EngineProvider(snapshot_from_rows(std::move(rows), std::move(source)))};
}

mls::Status MlsEngine::persist_snapshot(const std::optional<mls::Bytes>& group_id, HeldProvider held) {
  std::unique_ptr<SnapshotStorage> snapshot = held.provider.take_snapshot();
  if (auto failure = snapshot->source_failure()) {
    snapshot.reset();
    held.lock.unlock();
    return mls::make_error(std::move(*failure));
  }
  WriteSet write_set = snapshot_delta(std::move(snapshot));
  if (write_set.empty()) {
    held.lock.unlock();
    return mls::ok_status();
  }
  mls::Status status;
  {
    auto db = engine_state();
    status = db.ok() ? (*db)->apply_write_set(write_set, group_id) : mls::Status(std::move(db).take_error());
    write_set = WriteSet{};
  }  // the write set's values are wiped and the database reference released before the lock
  held.lock.unlock();
  return status;
}

mls::Status MlsEngine::purge_snapshot(const mls::Bytes& group_id, HeldProvider held) {
  std::unique_ptr<SnapshotStorage> snapshot = held.provider.take_snapshot();
  if (auto failure = snapshot->source_failure()) {
    snapshot.reset();
    held.lock.unlock();
    return mls::make_error(std::move(*failure));
  }
  WriteSet write_set = snapshot_delta(std::move(snapshot));
  mls::Status status;
  {
    auto db = engine_state();
    status = db.ok() ? (*db)->purge_group(write_set, group_id) : mls::Status(std::move(db).take_error());
    write_set = WriteSet{};
  }
  held.lock.unlock();
  return status;
}

}  // namespace kestrel::engine
