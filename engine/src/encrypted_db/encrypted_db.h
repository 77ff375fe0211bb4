// The engine's database: one SQLCipher connection on one file, keyed with a
// raw 32-byte key, hardened, exclusively locked and migrated by `open`.
//
// An EncryptedDb is shared by reference count (std::shared_ptr); releasing the
// last reference closes the connection, which ends the file's exclusive lock.
// The connection is opened without a mutex of the database library: every use
// goes through the connection lock, one whole query or one whole transaction
// at a time.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mls/result.h"
#include "mls/secure_bytes.h"
#include "snapshot_storage/snapshot_storage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrel {

// The only schema version this build reads and writes.
inline constexpr unsigned kSupportedSchemaVersion = 1;

// Flags of the connection: read-write, create, URI names, no library mutex.
inline constexpr int kOpenFlags = 0x8046;

// Milliseconds a statement retries on a lock held by another connection.
inline constexpr int kBusyTimeoutMs = 5000;

// A failure reported by the database library: its result code (extended
// codes included) and its message.
struct DbError {
  int code = 0;
  std::string message;
};

// "x'" + lowercase hex of the key + "'": the form SQLCipher takes as a raw key.
mls::SecureString raw_key_literal(const uint8_t* key, std::size_t n);

// The already-open text when the error is a busy or locked failure.
std::optional<std::string> busy_error_message(const DbError& error);

// The statements a connection keeps prepared from their first use until it
// closes (the loads, the write path and the transaction boundaries).
struct KeptStatements {
  sqlite3_stmt* load_global = nullptr;
  sqlite3_stmt* load_for_group = nullptr;
  sqlite3_stmt* load_group_rows = nullptr;
  sqlite3_stmt* load_group_rows_but = nullptr;
  sqlite3_stmt* load_group_row = nullptr;
  sqlite3_stmt* load_group_row_part = nullptr;
  sqlite3_stmt* load_ungrouped_row = nullptr;
  sqlite3_stmt* load_ungrouped_prefix = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  sqlite3_stmt* update_value = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* remove = nullptr;
};

class EncryptedDb {
 public:
  // Opens, keys, verifies, hardens, locks and migrates the database at
  // `db_path` (a plain path or ":memory:"). The key is wiped on every path.
  static mls::Result<std::shared_ptr<EncryptedDb>> open(std::string_view db_path,
                                                        mls::SecureBytes encryption_key);

  EncryptedDb(const EncryptedDb&) = delete;
  EncryptedDb& operator=(const EncryptedDb&) = delete;
  // Closes the connection (the last reference is gone).
  ~EncryptedDb();

  // Every global row (group_id NULL).
  mls::Result<Rows> load_global();
  // Every row of the group and every global row.
  mls::Result<Rows> load_for_group(const mls::Bytes& group_id);
  // Every row of the group alone.
  mls::Result<Rows> load_group_rows(const mls::Bytes& group_id);
  // The same but the row under `left_out`.
  mls::Result<Rows> load_group_rows_but(const mls::Bytes& group_id, const mls::Bytes& left_out);
  // The value of the group's row stored under `key`, or nothing.
  mls::Result<std::optional<mls::SecureBytes>> load_group_row(const mls::Bytes& group_id,
                                                              const mls::Bytes& key);
  // Bytes [offset, offset + length) of that row's value, cut at its end, and
  // its size; only the pages of that part are read.
  mls::Result<std::optional<mls::ValuePart>> load_group_row_part(const mls::Bytes& group_id,
                                                                 const mls::Bytes& key, std::size_t offset,
                                                                 std::size_t length);
  // The value of the row without a group (group_id NULL) stored under `key`,
  // or nothing.
  mls::Result<std::optional<mls::SecureBytes>> load_ungrouped_row(const mls::Bytes& key);
  // The rows without a group whose keys start with `prefix`.
  mls::Result<Rows> load_ungrouped_with_prefix(std::span<const uint8_t> prefix);
  // Writes the whole set in one transaction, or nothing of it.
  mls::Status apply_write_set(const WriteSet& write_set, const std::optional<mls::Bytes>& group_id);
  // Writes the set and removes every row of the group in one transaction.
  mls::Status purge_group(const WriteSet& write_set, const mls::Bytes& group_id);

 private:
  explicit EncryptedDb(sqlite3* db) : db_(db) {}

  // Runs a kept row query with the blobs bound in order.
  mls::Result<Rows> load_rows(sqlite3_stmt*& slot, const char* sql, std::string_view name,
                              std::initializer_list<const mls::Bytes*> binds);
  friend mls::Status run_migrations(EncryptedDb& db);
  void close() noexcept;

  std::mutex lock_;
  sqlite3* db_;
  KeptStatements kept_;
};

// Brings the schema to the supported version, under the connection lock.
mls::Status run_migrations(EncryptedDb& db);

}  // namespace kestrel
