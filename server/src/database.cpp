/*
 * Lends out compiled SQLite statements and takes them back, so that SQL text used again is not
 * compiled again. Database::prepare takes a handle from the cache or compiles one; the Statement
 * binds, steps and reads columns with it, and its destructor returns it under the same text. A
 * Statement therefore has to end before its Database, which owns the connection and the cache.
 * Failures to prepare, step or execute become DbError with the connection's message, while
 * read_blob answers false.
 */
#include "database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace relay {

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache& cache, std::string_view sql)
    : db_(db), stmt_(stmt), cache_(cache), sql_(sql) {}

// The reset ends a read left before its last row, and clearing the bindings leaves the next user
// with NULL parameters instead of this one's values. Both come before give, which makes the handle
// available again.
Statement::~Statement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cache_.give(std::move(sql_), stmt_);
}

StatementCache::~StatementCache() { clear(); }

void StatementCache::clear() {
  for (auto& [sql, statements] : idle_)
    for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
  idle_.clear();
}

// A handle leaves the idle list while it is in use, so two live statements of the same text never
// share one: the second finds the list empty and compiles its own, and both are kept afterwards.
sqlite3_stmt* StatementCache::take(sqlite3* db, std::string_view sql) {
  if (auto it = idle_.find(std::string(sql)); it != idle_.end() && !it->second.empty()) {
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw DbError(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  return stmt;
}

void StatementCache::give(std::string sql, sqlite3_stmt* stmt) { idle_[std::move(sql)].push_back(stmt); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the text during the call, so a temporary string may be bound.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    throw DbError(std::string("bind: ") + sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
  if (value)
    sqlite3_bind_int64(stmt_, index, *value);
  else
    sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) return bind(index, std::string_view(*value));
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind_blob(int index, const std::vector<uint8_t>& blob) {
  // An empty vector may have a null data pointer, which SQLite would bind as NULL; the "" keeps it
  // a BLOB of length zero.
  if (sqlite3_bind_blob64(stmt_, index, blob.empty() ? "" : static_cast<const void*>(blob.data()),
                          blob.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    throw DbError(std::string("bind: ") + sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind_blob_view(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC) !=
      SQLITE_OK)
    throw DbError(std::string("bind: ") + sqlite3_errmsg(db_));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(std::string("step: ") + sqlite3_errmsg(db_));
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Statement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<int64_t> Statement::opt_integer(int col) const {
  if (is_null(col)) return std::nullopt;
  return integer(col);
}

std::string Statement::text(int col) const {
  // The text is asked for before its size, because that call may convert the value to UTF-8 and
  // the size is then that of the converted form. The explicit length keeps embedded zero bytes.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::vector<uint8_t> Statement::blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

Database::Database(const std::string& path) {
  const std::string name = path.empty() ? ":memory:" : path;
  // The file is made readable by its owner only; SQLite gives its journal and
  // shared-memory files the same permissions.
  if (!path.empty()) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // A failed open usually still leaves a handle, which holds the message and has to be closed
  // here: the destructor does not run when the constructor throws.
  if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("open " + name + ": " + msg);
  }
  // Waits up to five seconds for another connection's lock before a call fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // SQLite leaves foreign keys off by default on a connection; the ON DELETE CASCADE clauses of a
  // schema need this.
  exec("PRAGMA foreign_keys = ON");
  if (!path.empty()) {
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
  }
}

Database::~Database() {
  // Needed before the close: sqlite3_close refuses while statements are unfinalized, and the
  // cache's own destructor runs only after this body.
  cache_.clear();
  sqlite3_close(db_);
}

void Database::exec(std::string_view sql) {
  char* err = nullptr;
  std::string s(sql);
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw DbError("exec: " + msg);
  }
}

}  // namespace relay

namespace relay {

std::string Statement::blob_text(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::size_t Statement::bytes(int col) const {
  return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::blob_into(int col, std::string& out) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  out.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Database::read_blob(const char* table, const char* column, int64_t rowid, std::size_t piece,
                         const std::function<bool(std::string_view)>& each) {
  // SQLite's offsets and lengths are ints. A BLOB of 10 bytes with a piece of 4 is read at 0, 4
  // and 8, in pieces of 4, 4 and 2; an empty one answers true without calling `each`.
  if (piece == 0 || piece > static_cast<std::size_t>(INT32_MAX)) return false;
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return false;
  }
  const int size = sqlite3_blob_bytes(blob);
  std::string out;
  bool ok = true;
  for (int offset = 0; ok && offset < size; offset += static_cast<int>(piece)) {
    out.resize(std::min<std::size_t>(piece, static_cast<std::size_t>(size - offset)));
    // The view given to `each` points into `out`, which the next piece overwrites, so `each` has
    // to copy what it keeps.
    ok = sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), offset) == SQLITE_OK && each(out);
  }
  sqlite3_blob_close(blob);
  return ok;
}

}  // namespace relay
