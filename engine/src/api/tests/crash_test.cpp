// Kill -9 at random moments: a child process keeps two members of one
// group busy (Alice and Bob, each with her or his own engine and database
// file, both in the child), with application messages both ways and commits
// taking turns, and is killed with SIGKILL at a random moment, ten times.
// After each kill, both files pass SQLite's and SQLCipher's integrity checks,
// both open, the members are recovered as below and are then at the same
// epoch, no older than the last epoch the child reported as reached, and
// each reads a message of the other.
//
// What "the same epoch" can mean after a kill. A commit changes the
// committer's file in one transaction and the receiver's in another, and in
// between the commit exists only as bytes on their way. The engine's commit
// operations merge at once: killed after the committer's transaction and
// before the bytes are kept anywhere, the commit is lost and the committer
// stays one epoch ahead for good, so no recovery could make the claim true.
// The child therefore commits as a sender that keeps its commit until it is
// delivered, each step durable before the next starts:
//   1. the committer stages the commit on the engine's frame: her file holds
//      it as a pending commit, still in epoch n;
//   2. the commit's bytes go to an outbox file (written under another name,
//      flushed, renamed, the folder flushed);
//   3. the receiver processes it (the engine merges it at once: epoch n+1);
//   4. the committer merges her pending commit (epoch n+1);
//   5. the outbox is removed, and the child reports epoch n+1.
// Recovery after a kill, as that sender would on its next start: with an
// outbox, the commit went out: the outbox names the epoch n it was made in,
// the receiver processes it while still in epoch n, and the committer merges
// it (nothing to do when merged).
// Without one, it never went out: a pending commit is dropped. Every kill
// point leaves a state this recovery brings to one epoch for both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "encrypted_db/encrypted_db.h"
#include "engine/lifetime.h"
#include "engine/mls_engine.h"
#include "engine_fixture.h"
#include "mls/group.h"

namespace kestrel::engine::test {
namespace {

const char* self_path = nullptr;
const mls::Bytes kGroup{'c', 'r', 'a', 's', 'h'};

mls::Bytes bytes_of(const std::string& s) { return mls::Bytes(s.begin(), s.end()); }

// A member in a work folder: its database file, its key and its signer.
struct Member {
  Member(char n, fs::path d) : name(n), dir(std::move(d)) {}
  char name;
  fs::path dir;
  std::shared_ptr<MlsEngine> engine;
  mls::SecureBytes signer;

  fs::path db() const { return dir / (std::string(1, name) + ".db"); }
  mls::SecureBytes key() const { return engine_key(static_cast<uint8_t>(name)); }
  mls::Result<std::shared_ptr<MlsEngine>> open() { return MlsEngine::create(db().string(), key()); }
};

// Writes a file durably: another name, flushed, renamed, the folder flushed.
bool write_durably(const fs::path& path, const mls::Bytes& content) {
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return false;
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

bool remove_durably(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

std::optional<mls::Bytes> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return mls::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The outbox: the committer's name, the epoch the commit was made in (eight
// bytes, big-endian), then the commit.
fs::path outbox(const fs::path& dir) { return dir / "outbox"; }

// Step 1: a commit (with an update path) staged on the engine's frame and
// left pending in the committer's file.
mls::Result<mls::Bytes> stage_commit(Member& m) {
  return m.engine->run_persisted<mls::Bytes>(
      Load::for_group(kGroup), [&](EngineProvider& p) -> mls::Result<Persist<mls::Bytes>> {
        MLS_TRY_ASSIGN(mls::Group g, MlsEngine::load_group(kGroup, p));
        MLS_TRY_ASSIGN(Signer signer, signer_from_json(m.signer));
        MLS_TRY_ASSIGN(auto key, signer.key());
        MLS_TRY_ASSIGN(mls::CommitOutput out, g.commit(key, mls::CommitOptions{}, p.rng(), unix_now()));
        MLS_TRY_ASSIGN(mls::Bytes commit, out.commit.to_bytes());
        return Persist<mls::Bytes>{std::move(commit), kGroup};
      });
}

// One message from `from`, read by `to`.
mls::Status exchange_message(Member& from, Member& to, const std::string& text) {
  auto sent = from.engine->create_message(kGroup, from.signer, bytes_of(text), std::nullopt);
  if (!sent.ok()) return mls::make_error("create_message: " + sent.error());
  auto read = to.engine->process_message(kGroup, sent->message);
  if (!read.ok()) return mls::make_error("process_message: " + read.error());
  if (read->application_message != bytes_of(text)) return mls::make_error("the message read differs");
  return mls::ok_status();
}

// The child: works until it is killed. Reports "ready", then "epoch N" after
// each completed commit.
[[noreturn]] void child(const fs::path& dir) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "crash child: %s\n", why.c_str());
    std::_Exit(3);
  };
  Member a{'a', dir}, b{'b', dir};
  for (Member* m : {&a, &b}) {
    auto signer = read_bytes(dir / (std::string(1, m->name) + ".signer"));
    if (!signer) fail("no signer");
    m->signer = mls::SecureBytes(signer->data(), signer->size());
    auto e = m->open();
    if (!e.ok()) fail("open: " + e.error());
    m->engine = *e;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (uint64_t i = 0;; ++i) {
    Member& committer = i % 2 == 0 ? a : b;
    Member& receiver = i % 2 == 0 ? b : a;
    for (int k = 0; k < 2; ++k) {
      if (auto s = exchange_message(committer, receiver, "message " + std::to_string(i)); !s.ok())
        fail(s.error());
    }
    if (auto s = exchange_message(receiver, committer, "answer " + std::to_string(i)); !s.ok())
      fail(s.error());
    auto from = committer.engine->group_epoch(kGroup);
    if (!from.ok()) fail("epoch: " + from.error());
    auto commit = stage_commit(committer);
    if (!commit.ok()) fail("stage: " + commit.error());
    mls::Bytes record{static_cast<uint8_t>(committer.name)};
    for (int shift = 56; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(*from >> shift));
    record.insert(record.end(), commit->begin(), commit->end());
    if (!write_durably(outbox(dir), record)) fail("outbox not written");
    auto processed = receiver.engine->process_message(kGroup, *commit);
    if (!processed.ok()) fail("process commit: " + processed.error());
    if (auto s = committer.engine->merge_pending_commit(kGroup); !s.ok()) fail("merge: " + s.error());
    if (!remove_durably(outbox(dir))) fail("outbox not removed");
    auto epoch = committer.engine->group_epoch(kGroup);
    if (!epoch.ok()) fail("epoch: " + epoch.error());
    std::printf("epoch %llu\n", static_cast<unsigned long long>(*epoch));
    std::fflush(stdout);
  }
}

// SQLite's integrity check and SQLCipher's page check of a closed file.
std::string integrity(const Member& m) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(m.db().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  const mls::SecureBytes key = m.key();
  const mls::SecureString literal = raw_key_literal(key.data(), key.size());
  std::string result;
  auto run = [&](const std::string& sql) {
    std::string rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return std::string("error: ") + sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      rows += text ? reinterpret_cast<const char*>(text) : "NULL";
      rows += ";";
    }
    sqlite3_finalize(st);
    return rows;
  };
  (void)run("PRAGMA key = \"" + std::string(literal.begin(), literal.end()) + "\"");
  result = run("PRAGMA integrity_check") + " cipher:" + run("PRAGMA cipher_integrity_check");
  sqlite3_close(db);
  return result;
}

// Reads the child's report lines into `epoch`, `ready`; ends at its death.
struct ChildOutput {
  explicit ChildOutput(int f) : fd(f) {}
  int fd;
  std::string pending;
  bool ready = false;
  std::optional<uint64_t> epoch;

  // Reads what is there within `wait`; false once the pipe is closed.
  bool read_for(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      const std::string line = pending.substr(0, eol);
      if (line == "ready") ready = true;
      unsigned long long e = 0;
      if (std::sscanf(line.c_str(), "epoch %llu", &e) == 1) epoch = e;
    }
    return true;
  }
};

class EngineCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel_crash_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    a_.dir = b_.dir = dir_;
  }
  void TearDown() override {
    a_.engine.reset();
    b_.engine.reset();
    test_folder::remove_closed(dir_);
  }

  void open_both() {
    for (Member* m : {&a_, &b_}) {
      auto e = m->open();
      ASSERT_TRUE(e.ok()) << m->name << ": " << e.error();
      m->engine = *e;
    }
  }
  void close_both() {
    for (Member* m : {&a_, &b_}) {
      if (m->engine) m->engine->close();
      m->engine.reset();
    }
  }

  // Alice's group with Bob in it, and both signers for the child.
  void set_up_group() {
    const Device alice = make_device();
    const Device bob = make_device();
    a_.signer = alice.signer();
    b_.signer = bob.signer();
    open_both();
    auto created = a_.engine->create_group(MlsGroupConfig::default_config(alice.suite), a_.signer,
                                           alice.public_key(), alice.public_key(), kGroup, std::nullopt);
    ASSERT_TRUE(created.ok()) << created.error();
    auto kp =
        b_.engine->create_key_package(bob.suite, b_.signer, bob.public_key(), bob.public_key(), std::nullopt);
    ASSERT_TRUE(kp.ok()) << kp.error();
    auto added = a_.engine->add_members(kGroup, a_.signer, {kp->key_package});
    ASSERT_TRUE(added.ok()) << added.error();
    auto joined = b_.engine->join_group_from_welcome(MlsGroupConfig::default_config(bob.suite),
                                                     added->welcome, std::nullopt, b_.signer);
    ASSERT_TRUE(joined.ok()) << joined.error();
    for (Member* m : {&a_, &b_}) {
      ASSERT_TRUE(write_durably(dir_ / (std::string(1, m->name) + ".signer"),
                                mls::Bytes(m->signer.begin(), m->signer.end())));
    }
    close_both();
  }

  // The recovery of the comment at the top.
  void recover() {
    Member* by_name[2] = {&a_, &b_};
    if (auto record = read_bytes(outbox(dir_))) {
      ASSERT_GT(record->size(), 9u);
      Member& committer = *by_name[(*record)[0] == 'a' ? 0 : 1];
      Member& receiver = &committer == &a_ ? b_ : a_;
      uint64_t from = 0;
      for (std::size_t i = 1; i < 9; ++i) from = from << 8 | (*record)[i];
      const mls::Bytes commit(record->begin() + 9, record->end());
      // The outbox may outlive the commit's delivery (killed before its
      // removal): the receiver takes the commit only while still in the
      // epoch it was made in.
      auto receiver_epoch = receiver.engine->group_epoch(kGroup);
      ASSERT_TRUE(receiver_epoch.ok()) << receiver_epoch.error();
      if (*receiver_epoch == from) {
        auto processed = receiver.engine->process_message(kGroup, commit);
        ASSERT_TRUE(processed.ok()) << "the kept commit: " << processed.error();
      }
      auto merged = committer.engine->merge_pending_commit(kGroup);
      ASSERT_TRUE(merged.ok()) << merged.error();
      ASSERT_TRUE(remove_durably(outbox(dir_)));
    } else {
      for (Member* m : by_name) {
        auto cleared = m->engine->clear_pending_commit(kGroup);
        ASSERT_TRUE(cleared.ok()) << cleared.error();
      }
    }
  }

  fs::path dir_;
  Member a_{'a', {}};
  Member b_{'b', {}};
};

TEST_F(EngineCrashTest, KilledAtRandomMomentsBothMembersRecoverToOneEpoch) {
  set_up_group();
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::uniform_int_distribution<int> delay_ms(0, 300);
  uint64_t reported = 0;

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(self_path, self_path, "--crash-child", dir_.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(out[1]);
    ChildOutput child{out[0]};
    // The kill falls at a random moment after the child has completed at
    // least one commit in this round (waited for with a generous bound).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool alive = true;
    while (alive && !child.epoch && std::chrono::steady_clock::now() < bound)
      alive = child.read_for(std::chrono::milliseconds(100));
    const bool progressed = child.ready && child.epoch;
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms(random));
    while (alive && std::chrono::steady_clock::now() < kill_at)
      alive = child.read_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    while (child.read_for(std::chrono::milliseconds(0))) {
    }
    ::close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself, status " << status;
    ASSERT_TRUE(progressed) << "the child completed no commit";
    ASSERT_TRUE(child.epoch.has_value());
    reported = *child.epoch;

    // The engine opens each file (rolling back a transaction the kill cut
    // short), then the closed files are checked, then recovered.
    open_both();
    close_both();
    EXPECT_EQ(integrity(a_), "ok; cipher:");
    EXPECT_EQ(integrity(b_), "ok; cipher:");
    open_both();
    recover();
    auto ea = a_.engine->group_epoch(kGroup);
    auto eb = b_.engine->group_epoch(kGroup);
    ASSERT_TRUE(ea.ok()) << ea.error();
    ASSERT_TRUE(eb.ok()) << eb.error();
    EXPECT_EQ(*ea, *eb);
    EXPECT_GE(*ea, reported) << "an epoch the child reported was lost";
    auto ab = exchange_message(a_, b_, "after round " + std::to_string(round));
    EXPECT_TRUE(ab.ok()) << ab.error();
    auto ba = exchange_message(b_, a_, "back after round " + std::to_string(round));
    EXPECT_TRUE(ba.ok()) << ba.error();
    close_both();
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kestrel::engine::test

int main(int argc, char** argv) {
  kestrel::engine::test::self_path = argv[0];
  if (argc == 3 && std::string(argv[1]) == "--crash-child") kestrel::engine::test::child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
