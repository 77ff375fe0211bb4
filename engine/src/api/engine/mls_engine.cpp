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

mls::Result<HeldProvider> MlsEngine::load_locked(std::unique_lock<std::mutex> lock, const Load& what) {
  mls::Result<Rows> rows = mls::make_error(std::string());
  {
    MLS_TRY_ASSIGN(std::shared_ptr<EncryptedDb> db, engine_state());
    rows = what.loader == Loader::global ? db->load_global() : db->load_for_group(what.group_id);
  }  // the second database reference goes as soon as the rows are read
  if (!rows.ok()) return std::move(rows).take_error();
  return HeldProvider{std::move(lock), EngineProvider(snapshot_from_rows(std::move(rows).value()))};
}

mls::Status MlsEngine::persist_snapshot(const std::optional<mls::Bytes>& group_id, HeldProvider held) {
  std::unique_ptr<SnapshotStorage> snapshot = held.provider.take_snapshot();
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
