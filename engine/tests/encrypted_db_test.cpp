/*
 * Drives EncryptedDb against real SQLCipher files and pins down exact error texts, file contents,
 * locking, transaction and key-wiping behaviour. The fixture gives each test its own temporary
 * directory, and rows go in through write sets and come back through the load calls. Where the
 * bytes on disk matter, a test closes the store and inspects the file with RawDb, a direct
 * connection using the same key. The two must take turns: the store holds an exclusive lock, so a
 * handle is reset or leaves scope before the other side opens the file. A spawned probe program
 * covers opening from a second process.
 */
#include "encrypted_db/encrypted_db.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_folder.h"
#include "wipe_recorder.h"

// POSIX leaves declaring this to the program. It is handed to posix_spawn so that the probe runs
// with the same environment as the test.
extern char** environ;

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Kept as a full literal so that a change of wording in the store fails the tests. The dash is one
// character but three bytes in UTF-8, which counts towards the 185 bytes checked below.
const std::string kAlreadyOpen =
    "Database is already open by another connection or process. kestrel keeps an exclusive lock so that only "
    "one MlsEngine can use a database file at a time \u2014 close the other engine first.";

// Copies by iterator range, so an embedded zero or a byte such as 0xff passes through unchanged.
// The prefix tests depend on that.
mls::Bytes B(const std::string& s) { return mls::Bytes(s.begin(), s.end()); }
mls::SecureBytes S(const std::string& s) { return mls::SecureBytes(std::string_view(s)); }
std::string str(const mls::Bytes& b) { return std::string(b.begin(), b.end()); }
std::string str(const mls::SecureBytes& b) { return std::string(b.begin(), b.end()); }

// Byte i is seed + 7 * i, cut to 8 bits: seed 1 gives 1, 8, 15 and so on up to 218 at i = 31.
// Different seeds differ from the first byte on, so seed 2 is a wrong key for a file made with
// seed 1. A length other than 32 builds the malformed keys.
mls::SecureBytes make_key(uint8_t seed, std::size_t n = 32) {
  mls::SecureBytes key(n);
  for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
  return key;
}

// Writes the high half of each byte first and keeps leading zeros, so 0x0b becomes "0b" and 32
// bytes give exactly 64 digits.
std::string hex(const mls::SecureBytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Binary mode keeps the bytes as stored, which the before-and-after comparisons need. A file that
// cannot be opened yields an empty string rather than an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A plain SQLCipher connection keyed like the store's, for setting files up
// and inspecting them while no EncryptedDb holds them.
class RawDb {
 public:
  RawDb(const fs::path& path, const mls::SecureBytes& key) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    exec("PRAGMA key = \"x'" + hex(key) + "'\";");
  }
  ~RawDb() { sqlite3_close(db_); }

  // Runs one or more statements separated by semicolons. A failure is recorded against the running
  // test but does not stop it. The message is allocated by SQLite, so it is released with
  // sqlite3_free, which accepts null when there was no error.
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }

  // The rows of a query, each column rendered as text ("NULL" for null,
  // "blob:<bytes>" for blobs).
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // The type is read before any column accessor runs, because SQLite leaves it undefined
        // once a value has been converted.
        int type = sqlite3_column_type(stmt, i);
        if (type == SQLITE_NULL) {
          row.push_back("NULL");
        } else if (type == SQLITE_BLOB) {
          // SQLite returns a null pointer for a zero-length blob, and a string must not be built
          // from null. Such a value comes out as just "blob:", which stays distinct from "NULL".
          const char* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          row.push_back("blob:" +
                        std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        } else {
          // Numbers are converted by SQLite here, so a count of zero arrives as "0" and
          // expectations can be written as strings.
          row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        }
      }
      out.push_back(std::move(row));
    }
    // The statement has to be finalized before the destructor runs, since sqlite3_close refuses a
    // connection that still has open statements.
    sqlite3_finalize(stmt);
    return out;
  }

  // key -> group column of every row of mls_storage.
  std::map<std::string, std::string> groups() {
    std::map<std::string, std::string> out;
    // Dropping five characters strips "blob:" from the key. The group keeps its prefix so that a
    // null group can be told from a group whose id is empty or spells NULL.
    for (auto& row : query("SELECT key, group_id FROM mls_storage")) out[row[0].substr(5)] = row[1];
    return out;
  }

  // key -> value of every row of mls_storage.
  std::map<std::string, std::string> values() {
    std::map<std::string, std::string> out;
    // Both columns lose the "blob:" prefix here, so this fits tables whose values are blobs and
    // not rows planted with a text value.
    for (auto& row : query("SELECT key, value FROM mls_storage")) out[row[0].substr(5)] = row[1].substr(5);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class EncryptedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kestrel_store_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "engine.db";
  }
  void TearDown() override { test_folder::remove_closed(dir_); }

  // Opens the fixture's one path, so a second call within a test reopens the same file. A failed
  // open is recorded and comes back as null, which is why callers assert on the pointer before
  // using it. Seed 1 is the default, and RawDb has to be given make_key(1) to read such a file.
  std::shared_ptr<EncryptedDb> open_ok(uint8_t seed = 1) {
    auto db = EncryptedDb::open(path_.string(), make_key(seed));
    EXPECT_TRUE(db.ok()) << db.error();
    return db.ok() ? *db : nullptr;
  }

  // Writes `rows` (key -> value) under `group` in one write set.
  static void put(EncryptedDb& db, const std::map<std::string, std::string>& rows,
                  const std::optional<std::string>& group) {
    // The map hands rows over in key order, so tests that care about the order of upserts build
    // their own WriteSet.
    WriteSet set;
    for (const auto& [k, v] : rows) set.upserts.push_back(Row{B(k), S(v)});
    // No group and an empty group are different inputs: nullopt leaves the id unset, while an
    // empty string becomes an id of zero bytes.
    std::optional<mls::Bytes> gid;
    if (group) gid = B(*group);
    auto st = db.apply_write_set(set, gid);
    // An ASSERT in a helper returns from the helper alone. The failure is recorded, but the
    // calling test goes on.
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // Sorting into a map makes comparisons independent of the order in which rows were loaded.
  static std::map<std::string, std::string> as_map(const Rows& rows) {
    std::map<std::string, std::string> out;
    for (const auto& r : rows) out[str(r.key)] = str(r.value);
    return out;
  }

  fs::path dir_;
  fs::path path_;
};

TEST(EncryptedDbTexts, FixedTextsAreExact) {
  // Sizes are counted in bytes, so they also catch a dash or ellipsis replaced by a look-alike of
  // another length.
  EXPECT_EQ(kAlreadyOpen.size(), 185u);
  auto uri = EncryptedDb::open("file:x.db", make_key(1));
  ASSERT_FALSE(uri.ok());
  EXPECT_EQ(uri.error().size(), 165u);
  EXPECT_EQ(
      uri.error(),
      "db_path must be a plain file path or \":memory:\", not a \"file:\u2026\" URI: a URI-named database "
      "would get neither owner-only permissions nor the single-writer lock file.");

  // An extended SQLite code carries its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 5 +
  // 2 * 256 = 517 and counts as busy. SQLITE_IOERR_LOCK mentions a lock but its primary code is an
  // I/O error, so it must not. Every case passes the same message text, so the decision has to
  // come from the code.
  const std::vector<std::pair<int, bool>> codes = {
      {SQLITE_BUSY, true},          {SQLITE_LOCKED, true},
      {SQLITE_BUSY_SNAPSHOT, true}, {SQLITE_LOCKED_SHAREDCACHE, true},
      {SQLITE_NOTADB, false},       {SQLITE_ERROR, false},
      {SQLITE_IOERR_LOCK, false}};
  for (const auto& [code, busy] : codes) {
    SCOPED_TRACE(code);
    auto text = busy_error_message(DbError{code, "database is locked"});
    EXPECT_EQ(text.has_value(), busy);
    if (text) {
      EXPECT_EQ(*text, kAlreadyOpen);
    }
  }
}

TEST(EncryptedDbTexts, RawKeyLiteralIsLowercaseHex) {
  mls::SecureBytes key(32);
  // Runs from 0x05 to 31 * 8 + 5 = 253, or 0xfd, so both halves of the byte vary across the key.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 8 + 5);
  mls::SecureString text = raw_key_literal(key.data(), key.size());
  // Two digits for each of 32 bytes, plus the x and the two quotes: 64 + 3 = 67.
  EXPECT_EQ(text.size(), 67u);
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "x'050d151d252d353d454d555d656d757d858d959da5adb5bdc5cdd5dde5edf5fd'");
  // These bytes have a zero in one half or both, or the largest digit in both, which is where a
  // formatter that drops leading zeros or sign-extends would go wrong.
  uint8_t edge[] = {0x00, 0xff, 0xa0, 0x0b};
  EXPECT_EQ(std::string(raw_key_literal(edge, 4).c_str()), "x'00ffa00b'");
}

TEST_F(EncryptedDbTest, RefusesBadKeysAndUriNamesBeforeTouchingThePath) {
  struct Case {
    std::size_t key_len;
    std::string path;
    std::string text;
  };
  const std::string uri_prefix = "db_path must be a plain file path";
  // The fourth case is wrong in two ways, a 31-byte key and a URI name, and expects the key
  // message. That fixes the order of the checks: key length first, then the path.
  const std::vector<Case> cases = {
      {31, (dir_ / "a.db").string(), "encryption_key must be 32 bytes, got 31"},
      {33, (dir_ / "b.db").string(), "encryption_key must be 32 bytes, got 33"},
      {0, (dir_ / "c.db").string(), "encryption_key must be 32 bytes, got 0"},
      {31, "file:" + (dir_ / "d.db").string(), "encryption_key must be 32 bytes, got 31"},
      {32, "file:" + (dir_ / "e.db").string(), uri_prefix},
      {32, "file:" + (dir_ / "f.db").string() + "?mode=memory", uri_prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto db = EncryptedDb::open(c.path, make_key(3, c.key_len));
    ASSERT_FALSE(db.ok());
    EXPECT_THAT(db.error(), StartsWith(c.text));
  }
  // No file was created anywhere.
  EXPECT_TRUE(fs::is_empty(dir_));

  // The explicit length of 3 keeps the zero byte in the path; built from the bare literal, the
  // string would end after "a". A path cut short there would name a different file, so the open
  // has to fail.
  auto path_with_nul = EncryptedDb::open(std::string("a\0b", 3), make_key(3));
  ASSERT_FALSE(path_with_nul.ok());
  EXPECT_THAT(path_with_nul.error(), StartsWith("Failed to open database: "));
  // The parent directories do not exist, and the open is expected to report that rather than
  // create them.
  auto missing_dir = EncryptedDb::open((dir_ / "no" / "such" / "dir.db").string(), make_key(3));
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error(), "Failed to open database: unable to open database file");
}

TEST_F(EncryptedDbTest, NewFileIsEncryptedOwnerOnlyMigratedAndReopens) {
  // With the umask cleared, nothing but the store's own code can account for mode 0600. The mask
  // is process-wide, so it is put back before the first ASSERT that could leave the test early.
  mode_t old_umask = umask(0);
  auto db = open_ok(1);
  umask(old_umask);
  ASSERT_TRUE(db);
  put(*db, {{"Treeplain-marker-key", "plain-marker-value"}}, "group-1");
  // Closes the store, so the file is complete when its bytes are read and unlocked when RawDb
  // opens it.
  db.reset();

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string bytes = read_file(path_);
  ASSERT_GE(bytes.size(), 4096u);
  EXPECT_EQ(bytes.size() % 4096, 0u);
  // An unencrypted SQLite file starts with this 16-byte header, including the trailing zero, hence
  // the explicit length.
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find("plain-marker"), std::string::npos);
  // Table names are stored inside the database as schema text, so finding one in the raw bytes
  // would mean the schema page was written unencrypted.
  EXPECT_EQ(bytes.find("mls_storage"), std::string::npos);

  {
    RawDb raw(path_, make_key(1));
    EXPECT_EQ(raw.query("SELECT value FROM db_meta WHERE key = 'schema_version'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
    // The filter hides names that SQLite makes up itself, such as the automatic indexes behind the
    // primary keys.
    EXPECT_EQ(raw.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::vector<std::string>>{
                  {"table", "db_meta"}, {"index", "idx_group_id"}, {"table", "mls_storage"}}));
    EXPECT_EQ(raw.query("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"delete"}}));
  }

  auto again = open_ok(1);
  ASSERT_TRUE(again);
  auto rows = again->load_for_group(B("group-1"));
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(as_map(*rows),
            (std::map<std::string, std::string>{{"Treeplain-marker-key", "plain-marker-value"}}));
}

TEST_F(EncryptedDbTest, WrongKeyFailsVerificationLeavesFileIdenticalAndLogsNothing) {
  {
    auto db = open_ok(1);
    ASSERT_TRUE(db);
    put(*db, {{"Tree-k", "v"}}, "g");
  }
  // Taken after the block above has closed the store, so the snapshot holds the committed file. A
  // failed open must not rewrite even a header byte.
  const std::string before = read_file(path_);

  ::testing::internal::CaptureStderr();
  auto wrong = EncryptedDb::open(path_.string(), make_key(2));
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Encryption key verification failed (wrong key?): file is not a database");
  EXPECT_EQ(logged, "");
  EXPECT_EQ(read_file(path_), before);
  EXPECT_FALSE(fs::exists(path_.string() + "-journal"));

  // The failed open held no lock: the right key opens at once.
  auto right = open_ok(1);
  EXPECT_TRUE(right);
}

TEST_F(EncryptedDbTest, InMemoryDatabaseOpensWithItsSchema) {
  auto db = EncryptedDb::open(":memory:", make_key(5));
  ASSERT_TRUE(db.ok()) << db.error();
  put(**db, {{"KeyPackage-x", "kp"}, {"Tree-x", "tree"}}, "g");
  auto global = (*db)->load_global();
  ASSERT_TRUE(global.ok()) << global.error();
  // Both rows were written under "g", yet the KeyPackage row shows up as global: its key decides
  // the placement, as on disk. Tree-x belongs to the group and is left out.
  EXPECT_EQ(as_map(*global), (std::map<std::string, std::string>{{"KeyPackage-x", "kp"}}));
  // SQLite would create a file of this name in the working directory if the special name were
  // treated as a path.
  EXPECT_FALSE(fs::exists(":memory:"));
}

TEST_F(EncryptedDbTest, SchemaVersions) {
  enum class Outcome { kMigrated, kUntouched, kRefused };
  struct Case {
    const char* stored;  // nullptr: no schema_version row (a version 0 file)
    Outcome outcome;
    std::string error;
  };
  // Text that is no number counts as version 0 and is migrated. The version has to fit 32 unsigned
  // bits: 4294967295 is still read and refused as too new, while 4294967296 and -1 fail while
  // being read, with a different message.
  const std::vector<Case> cases = {
      {nullptr, Outcome::kMigrated, ""},
      {"not a number", Outcome::kMigrated, ""},
      {"0", Outcome::kMigrated, ""},
      {"1", Outcome::kUntouched, ""},
      {"2", Outcome::kRefused, "Database schema version 2 is newer than supported 1. Update the app."},
      {"4294967295", Outcome::kRefused,
       "Database schema version 4294967295 is newer than supported 1. Update the app."},
      {"-1", Outcome::kRefused, "Failed to read schema version: Integer -1 out of range at index 0"},
      {"4294967296", Outcome::kRefused,
       "Failed to read schema version: Integer 4294967296 out of range at index 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    fs::path path = dir_ / ("v" + std::to_string(n++) + ".db");
    {
      RawDb raw(path, make_key(4));
      // Only db_meta is created, so whether mls_storage exists afterwards tells whether a
      // migration ran.
      raw.exec("CREATE TABLE db_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
      if (c.stored)
        raw.exec(std::string("INSERT INTO db_meta VALUES ('schema_version', '") + c.stored + "');");
    }
    const std::string before = read_file(path);
    auto db = EncryptedDb::open(path.string(), make_key(4));
    if (c.outcome == Outcome::kRefused) {
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(db.error(), c.error);
    } else {
      ASSERT_TRUE(db.ok()) << db.error();
      // Overwriting the result drops the connection it held. Otherwise the store would still have
      // the file locked when RawDb opens it below.
      db = mls::make_error("closed");
    }
    // Covers the refused files and the version 1 file. The latter opens successfully even though
    // mls_storage is absent, so a current version number alone is enough to skip creating tables.
    if (c.outcome != Outcome::kMigrated) {
      // Nothing was changed: not a byte of the file, and no table was added.
      EXPECT_EQ(read_file(path), before);
      RawDb raw(path, make_key(4));
      EXPECT_TRUE(raw.query("SELECT name FROM sqlite_master WHERE name = 'mls_storage'").empty());
    } else {
      RawDb raw(path, make_key(4));
      EXPECT_EQ(raw.query("SELECT value FROM db_meta WHERE key = 'schema_version'"),
                (std::vector<std::vector<std::string>>{{"1"}}));
      EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE name IN ('mls_storage', 'idx_group_id') "
                          "ORDER BY name"),
                (std::vector<std::vector<std::string>>{{"idx_group_id"}, {"mls_storage"}}));
    }
  }
}

TEST_F(EncryptedDbTest, VersionZeroFileKeepsItsRowsThroughTheMigration) {
  {
    RawDb raw(path_, make_key(4));
    // The file has no db_meta table at all, which also counts as version 0. The migration meets an
    // existing mls_storage and has to keep it, adding what is missing around it.
    raw.exec(
        "CREATE TABLE mls_storage (key BLOB PRIMARY KEY, value BLOB NOT NULL, group_id BLOB);"
        "INSERT INTO mls_storage VALUES (CAST('Tree-old' AS BLOB), CAST('v' AS BLOB), CAST('g' AS BLOB));");
  }
  auto db = open_ok(4);
  ASSERT_TRUE(db);
  auto rows = db->load_for_group(B("g"));
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(as_map(*rows), (std::map<std::string, std::string>{{"Tree-old", "v"}}));
}

TEST_F(EncryptedDbTest, WalFileIsSwitchedToDeleteMode) {
  {
    RawDb raw(path_, make_key(6));
    // WAL mode is recorded in the file itself and so outlasts this connection. The store therefore
    // has to change it when it opens the file.
    raw.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x);");
    EXPECT_EQ(raw.query("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
  }
  {
    auto db = open_ok(6);
    ASSERT_TRUE(db);
  }
  RawDb raw(path_, make_key(6));
  EXPECT_EQ(raw.query("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"delete"}}));
  EXPECT_FALSE(fs::exists(path_.string() + "-wal"));
}

// Runs the probe program on the file and returns the line it printed.
std::string open_in_other_process(const fs::path& path, const mls::SecureBytes& key) {
  // out[0] is the end the test reads from, and out[1] becomes the probe's standard output.
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string key_hex = hex(key);
  std::string path_text = path.string();
  // posix_spawn takes mutable char pointers, so the path and key texts live in local strings that
  // outlast the call. The list has to end with a null.
  char* argv[] = {const_cast<char*>(STORE_OPEN_PROBE), path_text.data(), key_hex.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, STORE_OPEN_PROBE, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its copy of the write end. While any copy stays open the read loop below
  // sees no end of file, so it would hang after the probe exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return "spawn failed";
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // The output is drained before waiting. In the other order, a probe that filled the pipe would
  // block on writing while the test blocked here.
  waitpid(pid, &status, 0);
  // A probe that was killed or returned an error is reported as such, so partial output is not
  // mistaken for its answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "probe failed";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(EncryptedDbTest, SecondOpenFromAnotherProcessFailsUntilTheFirstCloses) {
  auto first = open_ok(7);
  ASSERT_TRUE(first);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(open_in_other_process(path_, make_key(7)), kAlreadyOpen);
  // It waited out the busy timeout before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));

  first.reset();
  EXPECT_EQ(open_in_other_process(path_, make_key(7)), "opened");
}

TEST_F(EncryptedDbTest, SecondOpenInTheSameProcessFailsUntilTheFirstCloses) {
  auto first = open_ok(8);
  ASSERT_TRUE(first);
  // This needs its own test because POSIX file locks belong to the process: two connections in one
  // process would not conflict through them alone.
  auto second = EncryptedDb::open(path_.string(), make_key(8));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kAlreadyOpen);
  // The failed open did not disturb the holder.
  put(*first, {{"Tree-after", "x"}}, "g");

  first.reset();
  auto third = open_ok(8);
  ASSERT_TRUE(third);
  auto rows = third->load_for_group(B("g"));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(as_map(*rows), (std::map<std::string, std::string>{{"Tree-after", "x"}}));
}

TEST_F(EncryptedDbTest, LoadsFilterOnTheGroupBlob) {
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    // KeyPackage-1 is written under g1 but stored without a group, which is why it appears for
    // every group loaded below and why g1 owns a single row in the raw count.
    put(*db, {{"Tree-g1", "t1"}, {"KeyPackage-1", "kp"}}, "g1");
    put(*db, {{"Tree-g2", "t2"}}, "g2");
    put(*db, {{"Tree-none", "free"}}, std::nullopt);

    auto g1 = db->load_for_group(B("g1"));
    ASSERT_TRUE(g1.ok()) << g1.error();
    EXPECT_EQ(as_map(*g1), (std::map<std::string, std::string>{
                               {"Tree-g1", "t1"}, {"KeyPackage-1", "kp"}, {"Tree-none", "free"}}));
    auto unknown = db->load_for_group(B("unknown"));
    ASSERT_TRUE(unknown.ok());
    auto global = db->load_global();
    ASSERT_TRUE(global.ok());
    // A group nobody wrote to still gets the ungrouped rows, so loading it is no error and equals
    // the global load.
    EXPECT_EQ(as_map(*unknown), as_map(*global));
    EXPECT_EQ(as_map(*global),
              (std::map<std::string, std::string>{{"KeyPackage-1", "kp"}, {"Tree-none", "free"}}));
  }
  RawDb raw(path_, make_key(1));
  // Bound as text, the same bytes would match nothing.
  EXPECT_EQ(raw.query("SELECT count(*) FROM mls_storage WHERE group_id = 'g1'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // SQLite does not treat a text and a blob as equal even when their bytes match, so the id has to
  // be bound as a blob. The cast does the same in plain SQL.
  EXPECT_EQ(raw.query("SELECT count(*) FROM mls_storage WHERE group_id = CAST('g1' AS BLOB)"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(EncryptedDbTest, OnDemandReadsSeeOnlyRowsWithoutAGroup) {
  auto db = open_ok();
  ASSERT_TRUE(db);
  put(*db, {{"Tree-g1", "t1"}}, "g1");
  put(*db, {{"KeyPackage-1", "kp1"}, {"KeyPackage-2", "kp2"}, {"Psk-1", "p"}}, std::nullopt);
  // These two keys sit around the end of the range for prefix K 0xff. That prefix cannot be
  // extended by raising its last byte, so the bound has to carry over to "L": the first key
  // belongs to the range and "L" itself does not.
  put(*db, {{std::string("K\xff\xff", 3), "top"}, {"L", "l"}}, std::nullopt);

  // Unlike load_for_group, this returns the group's own rows without adding the ungrouped ones.
  auto group = db->load_group_rows(B("g1"));
  ASSERT_TRUE(group.ok()) << group.error();
  EXPECT_EQ(as_map(*group), (std::map<std::string, std::string>{{"Tree-g1", "t1"}}));

  auto kp = db->load_ungrouped_row(B("KeyPackage-2"));
  ASSERT_TRUE(kp.ok()) << kp.error();
  ASSERT_TRUE(kp->has_value());
  EXPECT_EQ(std::string((*kp)->begin(), (*kp)->end()), "kp2");
  for (const char* absent : {"Tree-g1", "KeyPackage-3", ""}) {
    auto r = db->load_ungrouped_row(B(absent));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_value()) << absent << ": a group's row or no row";
  }

  const struct {
    std::string prefix;
    std::map<std::string, std::string> rows;
  } prefixes[] = {
      {"KeyPackage-", {{"KeyPackage-1", "kp1"}, {"KeyPackage-2", "kp2"}}},
      {"Tree", {}},
      {std::string("K\xff", 2), {{std::string("K\xff\xff", 3), "top"}}},
      {std::string("\xff", 1), {}},
  };
  for (const auto& p : prefixes) {
    auto rows = db->load_ungrouped_with_prefix(B(p.prefix));
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(as_map(*rows), p.rows) << p.prefix;
  }
  auto all = db->load_ungrouped_with_prefix(mls::Bytes());
  ASSERT_TRUE(all.ok());
  // An empty prefix matches every ungrouped key: two KeyPackage rows, Psk-1, the K key with two
  // 0xff bytes, and L. Tree-g1 is left out.
  EXPECT_EQ(all->size(), 5u);
}

// A part of a group's row is read from the pages of that part: cut at the
// value's end, empty past it, absent for a missing row or another group's.
TEST_F(EncryptedDbTest, PartsOfAGroupRowAreCutAtItsEnd) {
  auto db = open_ok();
  ASSERT_TRUE(db);
  std::string large(20000, 'x');
  // A repeating alphabet makes a wrong offset visible: byte 9000 is 'e', since 9000 % 26 = 4. At
  // 20000 bytes the value cannot fit in one 4096-byte page.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  put(*db, {{"Tree-g1", large}, {"Small-g1", "abc"}}, "g1");
  put(*db, {{"Tree-g2", "other"}}, "g2");
  const struct {
    const char* key;
    std::size_t offset;
    std::size_t length;
    std::string bytes;
  } cases[] = {
      {"Tree-g1", 0, 4, large.substr(0, 4)},
      {"Tree-g1", 9000, 6000, large.substr(9000, 6000)},
      {"Tree-g1", 19990, 100, large.substr(19990)},
      {"Tree-g1", 20000, 10, ""},
      {"Tree-g1", 50000, 10, ""},
      {"Small-g1", 1, 100, "bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset));
    auto part = db->load_group_row_part(B("g1"), B(c.key), c.offset, c.length);
    ASSERT_TRUE(part.ok()) << part.error();
    ASSERT_TRUE(part->has_value());
    EXPECT_EQ(std::string((*part)->bytes.begin(), (*part)->bytes.end()), c.bytes);
    // The total is the full length of the stored value whatever part was asked for. A read at
    // 19990 for 100 bytes returns 10 bytes and still reports 20000, so a caller can tell where the
    // value ends.
    EXPECT_EQ((*part)->total, std::string(c.key) == "Tree-g1" ? large.size() : 3u);
  }
  for (const char* absent : {"Tree-g2", "Tree-none"}) {
    auto part = db->load_group_row_part(B("g1"), B(absent), 0, 10);
    ASSERT_TRUE(part.ok()) << part.error();
    EXPECT_FALSE(part->has_value()) << absent;
  }
  // Releases the exclusive lock so that RawDb can plant a row the store itself would not write,
  // one with a text value.
  db.reset();
  {
    RawDb raw(path_, make_key(1));
    raw.exec("INSERT INTO mls_storage VALUES (CAST('Text-g1' AS BLOB), 'text value', CAST('g1' AS BLOB));");
  }
  db = open_ok();
  ASSERT_TRUE(db);
  auto text = db->load_group_row_part(B("g1"), B("Text-g1"), 0, 10);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Row error: Invalid column type Text at index: 1, name: value");
}

TEST_F(EncryptedDbTest, UpsertsPlaceGlobalLabelsOutsideTheGroup) {
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    // Placement goes by the start of the key and is case-sensitive. Of the keys here, those
    // starting with KeyPackage, Psk, EncryptionKeyPair or SignatureKeyPair lose the group.
    // EpochKeyPairs keeps it despite the similar name, and "Ps" is too short to match Psk.
    put(*db,
        {{"KeyPackage{\"value\":1}", "a"},
         {"Psk{}", "b"},
         {"EncryptionKeyPair{}", "c"},
         {"SignatureKeyPair{}", "d"},
         {"EpochKeyPairs{}510", "e"},
         {"MlsGroupJoinConfig{}", "f"},
         {"Tree{}", "g"},
         {"keypackage-lowercase", "h"},
         {"Ps", "i"}},
        "grp");
    // The same key written under another group moves the row there.
    put(*db, {{"Tree{}", "g2"}}, "other");
  }
  RawDb raw(path_, make_key(1));
  EXPECT_EQ(raw.groups(), (std::map<std::string, std::string>{{"KeyPackage{\"value\":1}", "NULL"},
                                                              {"Psk{}", "NULL"},
                                                              {"EncryptionKeyPair{}", "NULL"},
                                                              {"SignatureKeyPair{}", "NULL"},
                                                              {"EpochKeyPairs{}510", "blob:grp"},
                                                              {"MlsGroupJoinConfig{}", "blob:grp"},
                                                              {"Tree{}", "blob:other"},
                                                              {"keypackage-lowercase", "blob:grp"},
                                                              {"Ps", "blob:grp"}}));
  EXPECT_EQ(raw.values()["Tree{}"], "g2");
}

TEST_F(EncryptedDbTest, EmptyValuesAndIdentifiersAreZeroLengthBlobs) {
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    // Binding a null pointer in SQLite stores NULL instead of an empty blob. For the value that
    // would break the NOT NULL column, and for the group id in the next row it would turn a
    // group's row into a global one.
    put(*db, {{"Tree-empty-value", ""}}, "g");
    put(*db, {{"Tree-empty-group", "v"}}, std::string());
    auto rows = db->load_for_group(mls::Bytes());
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(as_map(*rows), (std::map<std::string, std::string>{{"Tree-empty-group", "v"}}));
    auto g = db->load_for_group(B("g"));
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(as_map(*g), (std::map<std::string, std::string>{{"Tree-empty-value", ""}}));
    auto global = db->load_global();
    ASSERT_TRUE(global.ok());
    EXPECT_TRUE(global->empty());
  }
  RawDb raw(path_, make_key(1));
  EXPECT_EQ(
      raw.query("SELECT key, typeof(value), length(value), typeof(group_id) FROM mls_storage ORDER BY key"),
      (std::vector<std::vector<std::string>>{{"blob:Tree-empty-group", "blob", "1", "blob"},
                                             {"blob:Tree-empty-value", "blob", "0", "blob"}}));
}

TEST_F(EncryptedDbTest, DeletesRunAfterUpsertsAndMissingKeysAreNoError) {
  auto db = open_ok();
  ASSERT_TRUE(db);
  put(*db, {{"Tree-a", "1"}, {"Tree-b", "2"}}, "g");
  WriteSet set;
  set.upserts.push_back(Row{B("Tree-c"), S("3")});
  // The second key matches no row, which is an ordinary outcome of a delete. The result is a and
  // b, plus c, minus a.
  set.deletes = {B("Tree-a"), B("Tree-never-stored")};
  auto st = db->apply_write_set(set, B("g"));
  ASSERT_TRUE(st.ok()) << st.error();
  auto rows = db->load_for_group(B("g"));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(as_map(*rows), (std::map<std::string, std::string>{{"Tree-b", "2"}, {"Tree-c", "3"}}));
}

TEST_F(EncryptedDbTest, ValuesOfEverySizeComeBackExactAndUpsertsReplaceWholeRows) {
  // Values repeat every 251 bytes, which does not divide the 4096-byte page size, so a page read
  // twice or out of place changes the content. Zero bytes occur too, which would cut a value
  // handled as a C string.
  auto pattern = [](std::size_t n, int seed) {
    std::string v(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
      v[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
    return v;
  };
  // Empty, inside one page, just over a page, and spread over many overflow pages.
  std::map<std::string, std::string> rows;
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{4000}, std::size_t{4097}, std::size_t{300000}})
    rows["Tree-" + std::to_string(n)] = pattern(n, 1);
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    put(*db, rows, "g1");
    // Shrinking, growing and moving rows to another group replace them whole.
    rows["Tree-300000"] = pattern(3, 2);
    // The key names keep the original sizes while the values change: Tree-300000 shrinks to 3
    // bytes and Tree-1 grows to 200000. Leftover bytes from the longer value would show in the
    // comparison.
    rows["Tree-1"] = pattern(200000, 3);
    put(*db, {{"Tree-300000", rows["Tree-300000"]}, {"Tree-1", rows["Tree-1"]}}, "g1");
    put(*db, {{"Tree-4000", rows["Tree-4000"]}}, "g2");
  }
  // A fresh connection, so the values come from the file and not from a cache of the one that
  // wrote them.
  auto db = open_ok();
  ASSERT_TRUE(db);
  auto g1 = db->load_for_group(B("g1"));
  ASSERT_TRUE(g1.ok()) << g1.error();
  auto expected = rows;
  expected.erase("Tree-4000");
  EXPECT_EQ(as_map(*g1), expected);
  auto g2 = db->load_for_group(B("g2"));
  ASSERT_TRUE(g2.ok()) << g2.error();
  EXPECT_EQ(as_map(*g2), (std::map<std::string, std::string>{{"Tree-4000", rows["Tree-4000"]}}));
}

// A trigger stored in the file makes one statement fail inside a transaction.
void install_failing_trigger(const fs::path& path, const std::string& when) {
  // The trigger becomes part of the file's schema and fires for the store's connection too.
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so undoing the
  // earlier statements is up to the store. Call this while no store holds the file; it uses the
  // key for seed 1.
  RawDb raw(path, make_key(1));
  raw.exec("CREATE TRIGGER fail_here BEFORE " + when +
           " BEGIN SELECT RAISE(ABORT, 'refused by test trigger'); END;");
}

TEST_F(EncryptedDbTest, WriteSetFailingMidwayLeavesTheFileUnchanged) {
  struct Case {
    const char* name;
    std::string trigger;
    std::string error;
  };
  // The first case fails after two upserts have run, one new row and one overwrite. The second
  // gets through all four upserts and one delete before failing, so there is more to undo.
  const std::vector<Case> cases = {
      {"third upsert", "INSERT ON mls_storage WHEN NEW.key = CAST('Tree-new-3' AS BLOB)",
       "Failed to upsert: refused by test trigger"},
      {"second delete", "DELETE ON mls_storage WHEN OLD.key = CAST('Tree-old-2' AS BLOB)",
       "Failed to delete: refused by test trigger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file, since the trigger of the previous case is stored in the
    // old one.
    fs::remove(path_);
    {
      auto db = open_ok();
      ASSERT_TRUE(db);
      put(*db, {{"Tree-old-1", "o1"}, {"Tree-old-2", "o2"}, {"Tree-keep", "k"}}, "g");
    }
    install_failing_trigger(path_, c.trigger);
    auto db = open_ok();
    ASSERT_TRUE(db);
    auto before = db->load_for_group(B("g"));
    ASSERT_TRUE(before.ok());

    WriteSet set;
    set.upserts.push_back(Row{B("Tree-new-1"), S("n1")});
    set.upserts.push_back(Row{B("Tree-keep"), S("changed")});
    set.upserts.push_back(Row{B("Tree-new-3"), S("n3")});
    set.upserts.push_back(Row{B("Tree-new-4"), S("n4")});
    set.deletes = {B("Tree-old-1"), B("Tree-old-2")};
    auto st = db->apply_write_set(set, B("g"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);

    // The connection stays usable and holds exactly what was committed before.
    auto after = db->load_for_group(B("g"));
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(as_map(*after), as_map(*before));
    // Writing again shows that no transaction was left open by the failure. This key matches
    // neither trigger condition.
    put(*db, {{"Tree-later", "l"}}, "g");
    db.reset();
    RawDb raw(path_, make_key(1));
    EXPECT_EQ(raw.values(),
              (std::map<std::string, std::string>{
                  {"Tree-old-1", "o1"}, {"Tree-old-2", "o2"}, {"Tree-keep", "k"}, {"Tree-later", "l"}}));
  }
}

TEST_F(EncryptedDbTest, PurgeGroupTouchesOneGroupOnly) {
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    put(*db, {{"Tree-g1", "a"}, {"EpochKeyPairs-g1", "b"}, {"Stray-g1", "c"}}, "g1");
    put(*db, {{"Tree-g2", "d"}, {"KeyPackage-1", "e"}}, "g2");
    // The id has a trailing space. It is a different group, so its row has to survive the purge of
    // "g1".
    put(*db, {{"Tree-g1-lookalike", "f"}}, "g1 ");

    WriteSet set;
    set.upserts.push_back(Row{B("SignatureKeyPair-1"), S("sig")});
    // Written for the very group being purged, so it must be gone at the end: the group's removal
    // has to cover rows from the same write set. The SignatureKeyPair row above is ungrouped and
    // stays.
    set.upserts.push_back(Row{B("GroupState-g1"), S("fresh")});
    set.deletes = {B("KeyPackage-1")};
    auto st = db->purge_group(set, B("g1"));
    ASSERT_TRUE(st.ok()) << st.error();

    // An empty write set still removes the group.
    auto empty = db->purge_group(WriteSet{}, B("g2"));
    ASSERT_TRUE(empty.ok()) << empty.error();
  }
  RawDb raw(path_, make_key(1));
  EXPECT_EQ(raw.groups(), (std::map<std::string, std::string>{{"SignatureKeyPair-1", "NULL"},
                                                              {"Tree-g1-lookalike", "blob:g1 "}}));
}

TEST_F(EncryptedDbTest, FailedPurgeChangesNothing) {
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    put(*db, {{"Tree-g1", "a"}, {"Tree-g1-b", "b"}}, "g1");
  }
  install_failing_trigger(path_, "DELETE ON mls_storage WHEN OLD.key = CAST('Tree-g1-b' AS BLOB)");
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    WriteSet set;
    // An ungrouped row, which a successful purge would keep. Its absence at the end shows that the
    // write set and the group's removal share one transaction.
    set.upserts.push_back(Row{B("KeyPackage-new"), S("kp")});
    auto st = db->purge_group(set, B("g1"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Failed to purge group: refused by test trigger");
  }
  RawDb raw(path_, make_key(1));
  EXPECT_EQ(raw.values(), (std::map<std::string, std::string>{{"Tree-g1", "a"}, {"Tree-g1-b", "b"}}));
}

TEST_F(EncryptedDbTest, RowThatIsNoBlobFailsTheLoadAndWipesWhatWasRead) {
  {
    auto db = open_ok();
    ASSERT_TRUE(db);
    put(*db, {{"Tree-a", "loaded-secret-a"}, {"Tree-b", "loaded-secret-b"}}, "g");
  }
  {
    RawDb raw(path_, make_key(1));
    // Sorts after the blob rows in the table's key order, so it is read last.
    raw.exec("INSERT INTO mls_storage VALUES (CAST('Tree-z' AS BLOB), 'text value', CAST('g' AS BLOB));");
  }
  auto db = open_ok();
  ASSERT_TRUE(db);
  // Created after the store is open and the rows are written, so the wipes counted are those made
  // during the load and not those of the setup.
  test::WipeRecorder recorder;
  auto rows = db->load_for_group(B("g"));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "Row error: Invalid column type Text at index: 1, name: value");
  // By the time the text row fails the load, both blob values have been copied into memory. The
  // caller receives an error and no rows to clear, so the load has to wipe them itself.
  EXPECT_GE(recorder.zeroed_with_content("loaded-secret-a"), 1);
  EXPECT_GE(recorder.zeroed_with_content("loaded-secret-b"), 1);
  // The connection stays usable.
  auto global = db->load_global();
  EXPECT_TRUE(global.ok());
}

TEST_F(EncryptedDbTest, KeyBytesAndKeyTextAreWipedOnEveryPath) {
  {
    auto db = open_ok(9);
    ASSERT_TRUE(db);
  }
  struct Case {
    const char* name;
    std::size_t key_len;
    uint8_t seed;
    std::string path;
    bool reaches_key;  // whether the open gets as far as keying the connection
  };
  const std::vector<Case> cases = {
      {"success", 32, 9, path_.string(), true},
      {"wrong key", 32, 10, path_.string(), true},
      {"short key", 31, 9, path_.string(), false},
      {"URI name", 32, 9, "file:" + path_.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mls::SecureBytes key = make_key(c.seed, c.key_len);
    // Plain copies are taken beforehand because the key is moved into open, and the recorder needs
    // the original content to look for.
    const std::string key_bytes(key.begin(), key.end());
    const std::string key_hex = hex(key);
    test::WipeRecorder recorder;
    auto db = EncryptedDb::open(c.path, std::move(key));
    EXPECT_EQ(db.ok(), std::string(c.name) == "success");
    EXPECT_GE(recorder.zeroed_with_content(key_bytes), 1);
    if (c.reaches_key) {
      EXPECT_GE(recorder.zeroed_with_content("x'" + key_hex + "'"), 1);
      // The quoted literal is itself placed in an SQL string, so its quotes are doubled: x'ab'
      // becomes 'x''ab'''. Raw bytes, literal and full statement are separate buffers holding the
      // key, and each has to be cleared.
      EXPECT_GE(recorder.zeroed_with_content("PRAGMA key = 'x''" + key_hex + "''';"), 1);
    }
  }
}

}  // namespace
}  // namespace kestrel
