// A small wrapper over one SQLite connection: prepared statements with
// bound values, and transactions. Not thread-safe: the caller serialises.
// A statement's compiled form is kept once it has served, for the next use
// of the same SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class StatementCache;

class Statement {
 public:
  // A compiled statement of `cache`, given back to it (reset) at the end.
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache& cache, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, const std::optional<int64_t>& value);
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind_blob(int index, const std::vector<uint8_t>& blob);
  // Binds the bytes without copying them: they must outlive the statement's steps.
  Statement& bind_blob_view(int index, std::string_view bytes);

  // Advances to the next row; false when done.
  bool step();
  // Back to before the first row, to bind other values and step again.
  void reset();
  // Runs a statement that returns no rows.
  void run();

  bool is_null(int col) const;
  int64_t integer(int col) const;
  std::optional<int64_t> opt_integer(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::vector<uint8_t> blob(int col) const;
  std::string blob_text(int col) const;
  // The BLOB's bytes into `out` (its room kept for the next one).
  void blob_into(int col, std::string& out) const;
  // The size of the column's value in bytes (of its UTF-8 form for a text).
  std::size_t bytes(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache& cache_;
  std::string sql_;  // the cache's key
};

// Compiled statements not in use, by SQL text.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A compiled statement of `sql`: one kept, or a new one.
  sqlite3_stmt* take(sqlite3* db, std::string_view sql);
  void give(std::string sql, sqlite3_stmt* stmt);
  // Finalizes every kept statement (before the connection closes).
  void clear();

 private:
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
};

class Database {
 public:
  // Opens (creating) the file, or a private in-memory database for an empty path.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, cache_.take(db_, sql), cache_, sql); }
  int64_t changes() const { return sqlite3_changes64(db_); }
  // Reads the BLOB in `column` of the row `rowid` of `table` from its start,
  // `piece` bytes at a time (the last one shorter), through one handle that
  // walks its pages once; false when the row is gone or `each` answered false.
  bool read_blob(const char* table, const char* column, int64_t rowid, std::size_t piece,
                 const std::function<bool(std::string_view)>& each);

 private:
  sqlite3* db_ = nullptr;
  StatementCache cache_;  // finalized before the connection closes
};

// Rolls back unless commit() was called. The connection syncs its writes
// to the disk at checkpoints only (WAL, synchronous = NORMAL): a durable
// transaction is synced at its commit too (synchronous = FULL), so that once
// it answered it survives a power loss or a crash of the system.
class Transaction {
 public:
  enum class Sync { normal, durable };
  explicit Transaction(Database& db, Sync sync = Sync::normal) : db_(db), durable_(sync == Sync::durable) {
    if (durable_) db_.exec("PRAGMA synchronous = FULL");
    try {
      db_.exec("BEGIN IMMEDIATE");
    } catch (...) {
      restore();
      throw;
    }
  }
  ~Transaction() {
    if (!done_) {
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
      restore();
    }
  }
  void commit() {
    db_.exec("COMMIT");
    done_ = true;
    restore();
  }

 private:
  // The setting is the connection's, changed outside transactions only.
  void restore() noexcept {
    if (!durable_) return;
    try {
      db_.exec("PRAGMA synchronous = NORMAL");
    } catch (...) {
    }
  }

  Database& db_;
  bool durable_;
  bool done_ = false;
};

}  // namespace relay
