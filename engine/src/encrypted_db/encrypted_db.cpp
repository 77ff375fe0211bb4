#include "encrypted_db/encrypted_db.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace kestrel {

static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

namespace {

constexpr std::string_view kUriRefusal =
    "db_path must be a plain file path or \":memory:\", not a \"file:\xE2\x80\xA6\" URI: a URI-named "
    "database would get neither owner-only permissions nor the single-writer lock file.";

constexpr std::string_view kAlreadyOpen =
    "Database is already open by another connection or process. kestrel keeps an exclusive lock so "
    "that only one MlsEngine can use a database file at a time \xE2\x80\x94 close the other engine "
    "first.";

constexpr const char* kSchemaVersionKey = "schema_version";

// Zeros a string's whole buffer and releases it.
void wipe_string(mls::SecureString& s) noexcept {
  mls::secure_wipe(s.data(), s.capacity());
  mls::SecureString().swap(s);
}

DbError db_error(sqlite3* db, int code) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{code, msg != nullptr ? msg : sqlite3_errstr(code)};
}

std::string with_cause(std::string_view prefix, const DbError& error) {
  std::string text(prefix);
  text += error.message;
  return text;
}

// A prepared statement, finalized on release.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Prepares the first statement of `sql`; `tail` receives the rest.
  std::optional<DbError> prepare(sqlite3* db, const char* sql, int n = -1, const char** tail = nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, n, &stmt_, tail);
    if (rc != SQLITE_OK) return db_error(db, rc);
    return std::nullopt;
  }

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// An incremental-read handle on the `value` column, opened on the first row
// and moved to each later one; closed on release.
class BlobHandle {
 public:
  BlobHandle() = default;
  BlobHandle(const BlobHandle&) = delete;
  BlobHandle& operator=(const BlobHandle&) = delete;
  ~BlobHandle() { sqlite3_blob_close(blob_); }

  // Opens the value of row `rowid` (a blob or text; other types fail).
  std::optional<DbError> open(sqlite3* db, sqlite3_int64 rowid) {
    int rc = blob_ == nullptr ? sqlite3_blob_open(db, "main", "mls_storage", "value", rowid, 0, &blob_)
                              : sqlite3_blob_reopen(blob_, rowid);
    if (rc != SQLITE_OK) return db_error(db, rc);
    return std::nullopt;
  }
  // The open value's size.
  int bytes() const { return sqlite3_blob_bytes(blob_); }
  // Reads `n` bytes at `offset` of the open value into `out`.
  std::optional<DbError> read(sqlite3* db, uint8_t* out, int n, int offset) {
    int rc = sqlite3_blob_read(blob_, out, n, offset);
    if (rc != SQLITE_OK) return db_error(db, rc);
    return std::nullopt;
  }

 private:
  sqlite3_blob* blob_ = nullptr;
};

// Prepares `sql` into `slot` unless a statement is kept there already.
std::optional<DbError> prepare_kept(sqlite3* db, sqlite3_stmt*& slot, const char* sql) {
  if (slot != nullptr) return std::nullopt;
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
  if (rc == SQLITE_OK) return std::nullopt;
  DbError err = db_error(db, rc);
  sqlite3_finalize(slot);
  slot = nullptr;
  return err;
}

// Runs a statement kept prepared for the connection's life (prepared on first
// use into `slot`), with `bind` setting its parameters; it is reset and its
// bindings cleared afterwards, so no value stays referenced.
template <typename Bind>
std::optional<DbError> run_kept(sqlite3* db, sqlite3_stmt*& slot, const char* sql, Bind&& bind) {
  if (auto err = prepare_kept(db, slot, sql)) return err;
  std::optional<DbError> err;
  if (int rc = bind(slot); rc != SQLITE_OK) {
    err = db_error(db, rc);
  } else if (rc = sqlite3_step(slot); rc != SQLITE_DONE && rc != SQLITE_ROW) {
    err = db_error(db, rc);
  }
  sqlite3_reset(slot);
  sqlite3_clear_bindings(slot);
  return err;
}

int no_parameters(sqlite3_stmt*) { return SQLITE_OK; }

// Runs each statement of the NUL-terminated `sql` once, ignoring the rows it
// yields; the first failure ends the batch. The library keeps its copies of a
// statement's text in its own memory, which cipher_memory_security wipes.
std::optional<DbError> run_batch(sqlite3* db, const char* sql) {
  const char* cur = sql;
  while (cur != nullptr && *cur != '\0') {
    Statement stmt;
    const char* tail = nullptr;
    if (auto err = stmt.prepare(db, cur, -1, &tail)) return err;
    cur = tail;
    if (stmt.get() == nullptr) continue;  // whitespace or a comment
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return db_error(db, rc);
  }
  return std::nullopt;
}

std::optional<DbError> run_batch(sqlite3* db, const std::string& sql) { return run_batch(db, sql.c_str()); }

// Binds bytes as a BLOB; empty bytes become a zero-length BLOB, never NULL.
int bind_blob(sqlite3_stmt* stmt, int index, const uint8_t* data, std::size_t n) {
  if (n == 0) return sqlite3_bind_zeroblob(stmt, index, 0);
  return sqlite3_bind_blob64(stmt, index, data, n, SQLITE_STATIC);
}

int bind_blob(sqlite3_stmt* stmt, int index, const mls::Bytes& b) {
  return bind_blob(stmt, index, b.data(), b.size());
}

// Prepares `sql`, binds the blobs given and runs it to completion.
std::optional<DbError> execute(sqlite3* db, const char* sql,
                               std::initializer_list<std::pair<const uint8_t*, std::size_t>> blobs) {
  Statement stmt;
  if (auto err = stmt.prepare(db, sql)) return err;
  int index = 1;
  for (const auto& [data, n] : blobs) {
    int rc = bind_blob(stmt.get(), index, data, n);
    if (rc != SQLITE_OK) return db_error(db, rc);
    ++index;
  }
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return db_error(db, rc);
  return std::nullopt;
}

// The value in double quotes, with backslash escapes for quotes, backslashes
// and control characters.
std::string quoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0x0f];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Prepares and runs `sql`, reading the first column of the first row as text.
mls::Result<std::string> query_text(sqlite3* db, const std::string& sql, std::string_view name) {
  Statement stmt;
  std::string prefix = "Failed to read " + std::string(name) + ": ";
  if (auto err = stmt.prepare(db, sql.c_str())) return mls::make_error(with_cause(prefix, *err));
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    DbError err = rc == SQLITE_DONE ? DbError{rc, "Query returned no rows"} : db_error(db, rc);
    return mls::make_error(with_cause(prefix, err));
  }
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  if (text == nullptr) {
    if (sqlite3_errcode(db) == SQLITE_NOMEM)
      return mls::make_error(with_cause(prefix, db_error(db, SQLITE_NOMEM)));
    return mls::make_error(prefix + "Invalid column type Null at index: 0, name: " + std::string(name));
  }
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
}

// Assigns a pragma as a batch, then reads its value back.
mls::Result<std::string> pragma_assign_and_read(sqlite3* db, std::string_view name, std::string_view value) {
  std::string assign = "PRAGMA " + std::string(name) + " = " + std::string(value) + ";";
  if (auto err = run_batch(db, assign)) {
    if (auto busy = busy_error_message(*err)) return mls::make_error(*busy);
    return mls::make_error("Failed to set " + std::string(name) + ": " + err->message);
  }
  return query_text(db, "PRAGMA " + std::string(name) + ";", name);
}

mls::Status harden_and_lock(sqlite3* db) {
  MLS_TRY_ASSIGN(std::string memory_security,
                 query_text(db, "PRAGMA cipher_memory_security;", "cipher_memory_security"));
  if (memory_security != "1") {
    return mls::make_error("cipher_memory_security is " + quoted(memory_security) + ", expected \"1\"");
  }

  MLS_TRY_ASSIGN(std::string journal_mode, pragma_assign_and_read(db, "journal_mode", "DELETE"));
  if (!equals_ignore_ascii_case(journal_mode, "delete") &&
      !equals_ignore_ascii_case(journal_mode, "memory")) {
    return mls::make_error("Failed to leave WAL mode: journal_mode is " + quoted(journal_mode) +
                           ", expected \"delete\"");
  }

  // Commits must be durable: FULL reads back as 2.
  MLS_TRY_ASSIGN(std::string synchronous, pragma_assign_and_read(db, "synchronous", "FULL"));
  if (synchronous != "2") {
    return mls::make_error("Failed to enable durable commits: synchronous is " + quoted(synchronous) +
                           ", expected \"2\"");
  }

  MLS_TRY_ASSIGN(std::string locking_mode, pragma_assign_and_read(db, "locking_mode", "EXCLUSIVE"));
  if (!equals_ignore_ascii_case(locking_mode, "exclusive")) {
    return mls::make_error("Failed to enter exclusive locking mode: locking_mode is " + quoted(locking_mode));
  }

  // In exclusive locking mode this empty transaction takes the file's
  // exclusive lock, which then stays until the connection closes.
  if (auto err = run_batch(db, "BEGIN EXCLUSIVE; COMMIT;")) {
    if (auto busy = busy_error_message(*err)) return mls::make_error(*busy);
    return mls::make_error(with_cause("Failed to lock the database for exclusive use: ", *err));
  }
  return mls::ok_status();
}

void close_connection(sqlite3* db) noexcept {
  if (db == nullptr) return;
  while (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// One transaction on a connection whose lock the caller holds; rolled back on
// release unless committed. Its three statements are the connection's kept ones.
class Transaction {
 public:
  explicit Transaction(sqlite3* db, KeptStatements& kept) : db_(db), kept_(kept) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_ && sqlite3_get_autocommit(db_) == 0)
      (void)run_kept(db_, kept_.rollback, "ROLLBACK", no_parameters);
  }

  std::optional<DbError> begin() {
    if (auto err = run_kept(db_, kept_.begin, "BEGIN DEFERRED", no_parameters)) return err;
    open_ = true;
    return std::nullopt;
  }
  std::optional<DbError> commit() {
    if (auto err = run_kept(db_, kept_.commit, "COMMIT", no_parameters)) return err;
    open_ = false;
    return std::nullopt;
  }
  sqlite3* db() const { return db_; }
  KeptStatements& kept() { return kept_; }

 private:
  sqlite3* db_;
  KeptStatements& kept_;
  bool open_ = false;
};

// Rows whose key starts with one of these labels are global (group_id NULL).
bool is_global_key(const mls::Bytes& key) {
  static constexpr std::string_view kGlobalPrefixes[] = {"KeyPackage", "Psk", "EncryptionKeyPair",
                                                         "SignatureKeyPair"};
  for (std::string_view prefix : kGlobalPrefixes) {
    if (key.size() >= prefix.size() && std::memcmp(key.data(), prefix.data(), prefix.size()) == 0)
      return true;
  }
  return false;
}

// Runs the write set's statements inside the caller's transaction: every
// upsert, then every delete. An upsert replaces the whole row of its key, its
// group included. A row that stays in its group has only its value rewritten
// in place, which leaves both indexes (key and group) untouched: in the
// common operation (one changed row) that halves the pages the commit
// journals, encrypts and writes.
mls::Status flush_write_set(Transaction& tx, const WriteSet& write_set,
                            const std::optional<mls::Bytes>& group_id) {
  sqlite3* db = tx.db();
  for (const Row& row : write_set.upserts) {
    bool null_group = !group_id.has_value() || is_global_key(row.key);
    auto bind = [&](sqlite3_stmt* stmt) {
      int rc = bind_blob(stmt, 1, row.key);
      if (rc == SQLITE_OK) rc = bind_blob(stmt, 2, row.value.data(), row.value.size());
      if (rc == SQLITE_OK) rc = null_group ? sqlite3_bind_null(stmt, 3) : bind_blob(stmt, 3, *group_id);
      return rc;
    };
    auto err = run_kept(db, tx.kept().update_value,
                        "UPDATE mls_storage SET value = ?2 WHERE key = ?1 AND group_id IS ?3", bind);
    if (!err && sqlite3_changes(db) == 0) {
      err = run_kept(db, tx.kept().upsert,
                     "INSERT OR REPLACE INTO mls_storage (key, value, group_id) VALUES (?1, ?2, ?3)", bind);
    }
    if (err) return mls::make_error(with_cause("Failed to upsert: ", *err));
  }
  for (const mls::Bytes& key : write_set.deletes) {
    auto err = run_kept(db, tx.kept().remove, "DELETE FROM mls_storage WHERE key = ?1",
                        [&](sqlite3_stmt* stmt) { return bind_blob(stmt, 1, key); });
    if (err) return mls::make_error(with_cause("Failed to delete: ", *err));
  }
  return mls::ok_status();
}

const char* column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_NULL:
      return "Null";
    default:
      return "Blob";
  }
}

}  // namespace

mls::SecureString raw_key_literal(const uint8_t* key, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  mls::SecureString text;
  text.reserve(2 * n + 3);
  text += "x'";
  for (std::size_t i = 0; i < n; ++i) {
    text += kHex[key[i] >> 4];
    text += kHex[key[i] & 0x0f];
  }
  text += '\'';
  return text;
}

std::optional<std::string> busy_error_message(const DbError& error) {
  int primary = error.code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return std::string(kAlreadyOpen);
  return std::nullopt;
}

mls::Result<std::shared_ptr<EncryptedDb>> EncryptedDb::open(std::string_view db_path,
                                                            mls::SecureBytes encryption_key) {
  if (encryption_key.size() != 32) {
    std::size_t n = encryption_key.size();
    encryption_key.wipe();
    return mls::make_error("encryption_key must be 32 bytes, got " + std::to_string(n));
  }
  if (db_path.substr(0, 5) == "file:") {
    encryption_key.wipe();
    return mls::make_error(std::string(kUriRefusal));
  }

  std::size_t nul = db_path.find('\0');
  if (nul != std::string_view::npos) {
    encryption_key.wipe();
    return mls::make_error("Failed to open database: path contains a NUL character at position " +
                           std::to_string(nul));
  }
  std::string path(db_path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    DbError err = db_error(db, rc);
    close_connection(db);
    encryption_key.wipe();
    return mls::make_error(with_cause("Failed to open database: ", err));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  // Every failure from here on closes the connection, which drops any lock.
  auto fail = [&](std::string text) -> mls::Result<std::shared_ptr<EncryptedDb>> {
    close_connection(db);
    encryption_key.wipe();
    return mls::make_error(std::move(text));
  };

  // SQLCipher logs nothing: no log target, no level. These settings are
  // process-wide and made before the key reaches the library.
  (void)run_batch(db, "PRAGMA cipher_log = off; PRAGMA cipher_log_level = NONE;");

  if (auto err = run_batch(db, "PRAGMA cipher_memory_security = ON;")) {
    return fail(with_cause("Failed to enable cipher_memory_security: ", *err));
  }

  mls::SecureString key_text = raw_key_literal(encryption_key.data(), encryption_key.size());
  encryption_key.wipe();

  mls::SecureString statement;
  statement.reserve(std::string_view("PRAGMA key = '';").size() + 2 * key_text.size());
  statement += "PRAGMA key = '";
  for (char c : key_text) {
    statement += c;
    if (c == '\'') statement += '\'';
  }
  statement += "';";
  wipe_string(key_text);
  auto key_err = run_batch(db, statement.c_str());
  wipe_string(statement);
  if (key_err) return fail(with_cause("Failed to set encryption key: ", *key_err));

  if (auto err = run_batch(db, "SELECT count(*) FROM sqlite_master;")) {
    if (auto busy = busy_error_message(*err)) return fail(*busy);
    return fail(with_cause("Encryption key verification failed (wrong key?): ", *err));
  }

  if (auto hardened = harden_and_lock(db); !hardened.ok()) return fail(hardened.error());

  std::shared_ptr<EncryptedDb> encrypted(new EncryptedDb(db));
  db = nullptr;  // owned by `encrypted` now: its release closes the connection
  MLS_TRY_STATUS(run_migrations(*encrypted));
  return encrypted;
}

mls::Status run_migrations(EncryptedDb& encrypted) {
  std::lock_guard<std::mutex> guard(encrypted.lock_);
  sqlite3* db = encrypted.db_;

  if (auto err =
          run_batch(db, "CREATE TABLE IF NOT EXISTS db_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);")) {
    return mls::make_error(with_cause("Failed to create db_meta table: ", *err));
  }

  std::string query =
      std::string("SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM db_meta WHERE key = '") +
      kSchemaVersionKey + "'), 0)";
  int64_t version = 0;
  {
    Statement stmt;
    if (auto err = stmt.prepare(db, query.c_str())) {
      return mls::make_error(with_cause("Failed to read schema version: ", *err));
    }
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
      DbError err = rc == SQLITE_DONE ? DbError{rc, "Query returned no rows"} : db_error(db, rc);
      return mls::make_error(with_cause("Failed to read schema version: ", err));
    }
    int type = sqlite3_column_type(stmt.get(), 0);
    if (type != SQLITE_INTEGER) {
      return mls::make_error(std::string("Failed to read schema version: Invalid column type ") +
                             column_type_name(type) + " at index: 0");
    }
    version = sqlite3_column_int64(stmt.get(), 0);
    if (version < 0 || version > int64_t{UINT32_MAX}) {
      return mls::make_error("Failed to read schema version: Integer " + std::to_string(version) +
                             " out of range at index 0");
    }
  }

  if (version > kSupportedSchemaVersion) {
    return mls::make_error("Database schema version " + std::to_string(version) +
                           " is newer than supported " + std::to_string(kSupportedSchemaVersion) +
                           ". Update the app.");
  }
  if (version == kSupportedSchemaVersion) return mls::ok_status();

  Transaction tx(db, encrypted.kept_);
  if (auto err = tx.begin()) {
    return mls::make_error(with_cause("Migration v0\xE2\x86\x92v1: failed to begin transaction: ", *err));
  }
  if (auto err =
          run_batch(db,
                    "CREATE TABLE IF NOT EXISTS mls_storage (key BLOB PRIMARY KEY, value BLOB NOT NULL, "
                    "group_id BLOB); CREATE INDEX IF NOT EXISTS idx_group_id ON mls_storage(group_id);")) {
    return mls::make_error(with_cause("Migration v0\xE2\x86\x92v1 failed: ", *err));
  }
  std::string write_version =
      std::string("INSERT OR REPLACE INTO db_meta (key, value) VALUES ('") + kSchemaVersionKey + "', '1')";
  if (auto err = execute(db, write_version.c_str(), {})) {
    return mls::make_error(with_cause("Migration v0\xE2\x86\x92v1: failed to write version: ", *err));
  }
  if (auto err = tx.commit()) {
    return mls::make_error(with_cause("Migration v0\xE2\x86\x92v1: commit failed: ", *err));
  }
  return mls::ok_status();
}

EncryptedDb::~EncryptedDb() { close(); }

void EncryptedDb::close() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  close_connection(db_);  // finalizes the kept statements too
  db_ = nullptr;
  kept_ = KeptStatements{};
}

namespace {

// Resets and unbinds a kept statement when it goes, so that no read stays
// open on any path.
struct Rewind {
  sqlite3_stmt* stmt;
  ~Rewind() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// Prepares a kept row query on first use and binds the blobs in order.
mls::Result<sqlite3_stmt*> bound_query(sqlite3* db, sqlite3_stmt*& slot, const char* sql,
                                       std::string_view name,
                                       std::initializer_list<const mls::Bytes*> binds) {
  if (auto err = prepare_kept(db, slot, sql)) {
    return mls::make_error(with_cause("Failed to prepare " + std::string(name) + ": ", *err));
  }
  int index = 1;
  for (const mls::Bytes* blob : binds) {
    int rc = bind_blob(slot, index++, *blob);
    if (rc != SQLITE_OK) {
      auto error =
          mls::make_error(with_cause("Failed to query " + std::string(name) + ": ", db_error(db, rc)));
      const Rewind rewind{slot};
      return error;
    }
  }
  return slot;
}

}  // namespace

mls::Result<Rows> EncryptedDb::load_rows(sqlite3_stmt*& slot, const char* sql, std::string_view name,
                                         std::initializer_list<const mls::Bytes*> binds) {
  std::lock_guard<std::mutex> guard(lock_);
  MLS_TRY_ASSIGN(sqlite3_stmt * stmt, bound_query(db_, slot, sql, name, binds));
  const Rewind rewind{stmt};
  // The query yields each row's rowid, key and value type; the value itself
  // is then measured and read straight from the pages into its zeroizing
  // buffer. Selecting the value would first copy a large one into memory of
  // the database library, which cipher_memory_security locks and overwrites
  // on release: that dominated loading a large group.
  BlobHandle blob;
  Rows rows;  // rows read before a failure are dropped with it, which wipes their values
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return mls::make_error(with_cause("Row error: ", db_error(db_, rc)));
    int key_type = sqlite3_column_type(stmt, 1);
    if (key_type != SQLITE_BLOB) {
      return mls::make_error(std::string("Row error: Invalid column type ") + column_type_name(key_type) +
                             " at index: 0, name: key");
    }
    int value_type = sqlite3_column_int(stmt, 2);
    if (value_type != SQLITE_BLOB) {
      return mls::make_error(std::string("Row error: Invalid column type ") + column_type_name(value_type) +
                             " at index: 1, name: value");
    }
    Row row;
    const void* key = sqlite3_column_blob(stmt, 1);
    int key_size = sqlite3_column_bytes(stmt, 1);
    if (key == nullptr && key_size > 0)
      return mls::make_error(with_cause("Row error: ", db_error(db_, SQLITE_NOMEM)));
    const uint8_t* k = static_cast<const uint8_t*>(key);
    row.key.assign(k, k + key_size);
    if (auto err = blob.open(db_, sqlite3_column_int64(stmt, 0)))
      return mls::make_error(with_cause("Row error: ", *err));
    const int value_size = blob.bytes();
    row.value = mls::SecureBytes(static_cast<std::size_t>(value_size));
    if (value_size > 0) {
      if (auto err = blob.read(db_, row.value.data(), value_size, 0))
        return mls::make_error(with_cause("Row error: ", *err));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The columns every row query yields: rowid, key and the value's type; its
// length comes with the blob handle that reads it. (An SQL function of the
// value copies a value held on its page into memory of the database
// library, which cipher_memory_security locks and overwrites on release.)
#define KESTREL_ROW_COLUMNS                                                                            \
  "SELECT rowid, key, CASE typeof(value) WHEN 'integer' THEN 1 WHEN 'real' THEN 2 WHEN 'text' THEN 3 " \
  "WHEN 'blob' THEN 4 ELSE 5 END FROM mls_storage "

mls::Result<Rows> EncryptedDb::load_global() {
  return load_rows(kept_.load_global, KESTREL_ROW_COLUMNS "WHERE group_id IS NULL", "load_global", {});
}

mls::Result<Rows> EncryptedDb::load_for_group(const mls::Bytes& group_id) {
  return load_rows(kept_.load_for_group, KESTREL_ROW_COLUMNS "WHERE group_id = ?1 OR group_id IS NULL",
                   "load_for_group", {&group_id});
}

mls::Result<Rows> EncryptedDb::load_group_rows(const mls::Bytes& group_id) {
  return load_rows(kept_.load_group_rows, KESTREL_ROW_COLUMNS "WHERE group_id = ?1", "load_group_rows",
                   {&group_id});
}

mls::Result<Rows> EncryptedDb::load_group_rows_but(const mls::Bytes& group_id, const mls::Bytes& left_out) {
  return load_rows(kept_.load_group_rows_but, KESTREL_ROW_COLUMNS "WHERE group_id = ?1 AND key <> ?2",
                   "load_group_rows", {&group_id, &left_out});
}

mls::Result<std::optional<mls::SecureBytes>> EncryptedDb::load_group_row(const mls::Bytes& group_id,
                                                                         const mls::Bytes& key) {
  MLS_TRY_ASSIGN(Rows rows,
                 load_rows(kept_.load_group_row, KESTREL_ROW_COLUMNS "WHERE key = ?2 AND group_id = ?1",
                           "load_group_row", {&group_id, &key}));
  if (rows.empty()) return std::optional<mls::SecureBytes>();
  return std::optional<mls::SecureBytes>(std::move(rows.front().value));
}

mls::Result<std::optional<mls::ValuePart>> EncryptedDb::load_group_row_part(const mls::Bytes& group_id,
                                                                            const mls::Bytes& key,
                                                                            std::size_t offset,
                                                                            std::size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  MLS_TRY_ASSIGN(sqlite3_stmt * stmt, bound_query(db_, kept_.load_group_row_part,
                                                  KESTREL_ROW_COLUMNS "WHERE key = ?2 AND group_id = ?1",
                                                  "load_group_row_part", {&group_id, &key}));
  const Rewind rewind{stmt};
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::optional<mls::ValuePart>();
  if (rc != SQLITE_ROW) return mls::make_error(with_cause("Row error: ", db_error(db_, rc)));
  const int value_type = sqlite3_column_int(stmt, 2);
  if (value_type != SQLITE_BLOB) {
    return mls::make_error(std::string("Row error: Invalid column type ") + column_type_name(value_type) +
                           " at index: 1, name: value");
  }
  BlobHandle blob;
  if (auto err = blob.open(db_, sqlite3_column_int64(stmt, 0)))
    return mls::make_error(with_cause("Row error: ", *err));
  mls::ValuePart part;
  part.total = static_cast<std::size_t>(blob.bytes());
  if (offset >= part.total) return std::optional<mls::ValuePart>(std::move(part));
  const std::size_t n = std::min(length, part.total - offset);
  part.bytes = mls::SecureBytes(n);
  if (auto err = blob.read(db_, part.bytes.data(), static_cast<int>(n), static_cast<int>(offset)))
    return mls::make_error(with_cause("Row error: ", *err));
  return std::optional<mls::ValuePart>(std::move(part));
}

mls::Result<std::optional<mls::SecureBytes>> EncryptedDb::load_ungrouped_row(const mls::Bytes& key) {
  MLS_TRY_ASSIGN(Rows rows, load_rows(kept_.load_ungrouped_row,
                                      KESTREL_ROW_COLUMNS "WHERE key = ?1 AND group_id IS NULL",
                                      "load_ungrouped_row", {&key}));
  if (rows.empty()) return std::optional<mls::SecureBytes>();
  return std::optional<mls::SecureBytes>(std::move(rows.front().value));
}

mls::Result<Rows> EncryptedDb::load_ungrouped_with_prefix(std::span<const uint8_t> prefix) {
  // The keys from the prefix up to (not including) the prefix with its last
  // byte below 0xFF raised by one; an empty bound means no upper bound.
  const mls::Bytes lower(prefix.begin(), prefix.end());
  mls::Bytes upper = lower;
  while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
  if (!upper.empty()) ++upper.back();
  return load_rows(kept_.load_ungrouped_prefix,
                   KESTREL_ROW_COLUMNS
                   "WHERE key >= ?1 AND (length(?2) = 0 OR key < ?2) AND group_id IS NULL",
                   "load_ungrouped_with_prefix", {&lower, &upper});
}

#undef KESTREL_ROW_COLUMNS

mls::Status EncryptedDb::apply_write_set(const WriteSet& write_set,
                                         const std::optional<mls::Bytes>& group_id) {
  std::lock_guard<std::mutex> guard(lock_);
  Transaction tx(db_, kept_);
  if (auto err = tx.begin()) return mls::make_error(with_cause("Failed to begin transaction: ", *err));
  MLS_TRY_STATUS(flush_write_set(tx, write_set, group_id));
  if (auto err = tx.commit()) return mls::make_error(with_cause("Failed to commit transaction: ", *err));
  return mls::ok_status();
}

mls::Status EncryptedDb::purge_group(const WriteSet& write_set, const mls::Bytes& group_id) {
  std::lock_guard<std::mutex> guard(lock_);
  Transaction tx(db_, kept_);
  if (auto err = tx.begin()) return mls::make_error(with_cause("Failed to begin transaction: ", *err));
  MLS_TRY_STATUS(flush_write_set(tx, write_set, group_id));
  if (auto err =
          execute(db_, "DELETE FROM mls_storage WHERE group_id = ?1", {{group_id.data(), group_id.size()}})) {
    return mls::make_error(with_cause("Failed to purge group: ", *err));
  }
  if (auto err = tx.commit()) return mls::make_error(with_cause("Failed to commit transaction: ", *err));
  return mls::ok_status();
}

}  // namespace kestrel
