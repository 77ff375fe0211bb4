/*
 * Tests the engine's operation cycle against real database files: load a snapshot, run a callback
 * on it, then write the changes back or leave the file alone. The fixture gives each test its own
 * folder, and put and rows_seen wrap one persisted and one read-only operation so that tests can
 * speak in plain strings. Several tests close or release an engine before reopening the same path,
 * since a held file cannot be opened twice. The threaded tests check that operations of one engine
 * run one at a time and that close waits for the one in progress.
 */
#include "engine/mls_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_folder.h"

namespace kestrel::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

mls::Bytes B(const std::string& s) { return mls::Bytes(s.begin(), s.end()); }
mls::SecureBytes S(const std::string& s) { return mls::SecureBytes(std::string_view(s)); }
std::string str(const mls::SecureBytes& b) { return std::string(b.begin(), b.end()); }

// Fills 32 bytes from the seed in steps of 3, wrapping at 256: seed 1 gives 1, 4, 7 and so on. The
// same seed gives the same key, which is what lets a test reopen its file.
mls::SecureBytes make_key(uint8_t seed) {
  mls::SecureBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 3 * i);
  return key;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Global rows are those whose key starts with one of the global labels.
const std::string kGlobalKey = "KeyPackage{\"value\":{\"vec\":[1]}}";
// Does not start with a global label, so this row is stored under the group passed to the
// operation and is seen only by loads of that group.
const std::string kGroupKey = "Tree{\"value\":{\"vec\":[7]}}";

// A one-shot gate between threads.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate covers both orders: if open() ran first, wait() returns at once, and a spurious
  // wakeup goes back to sleep. The flag is not reset, so a gate serves one use.
  void wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class MlsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kestrel_engine_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "engine.db";
  }
  void TearDown() override { test_folder::remove_closed(dir_); }

  // Returns null after recording a failure, because ASSERT cannot be used in a function that
  // returns a value. Callers assert on the pointer before using it. Reopening a path needs the
  // seed it was created with.
  std::shared_ptr<MlsEngine> create_ok(const fs::path& path, uint8_t seed = 1) {
    auto engine = MlsEngine::create(path.string(), make_key(seed));
    EXPECT_TRUE(engine.ok()) << engine.error();
    return engine.ok() ? *engine : nullptr;
  }

  // Inserts rows in one persisted operation under `group`.
  static mls::Status put(MlsEngine& engine, std::map<std::string, std::string> rows,
                         std::optional<mls::Bytes> group) {
    // Without a group only global rows are loaded; with one, that group's rows come as well. The
    // same group is returned in Persist below, so new rows that are not global are filed under it.
    Load what = group ? Load::for_group(*group) : Load::global();
    auto r = engine.run_persisted<Unit>(what, [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
      for (const auto& [k, v] : rows) p.snapshot().snapshot_insert(B(k), S(v));
      return Persist<Unit>{Unit{}, group};
    });
    if (!r.ok()) return std::move(r).take_error();
    return mls::ok_status();
  }

  // The rows an operation of `what` sees.
  static mls::Result<std::map<std::string, std::string>> rows_seen(MlsEngine& engine, const Load& what,
                                                                   const std::vector<std::string>& keys) {
    using Map = std::map<std::string, std::string>;
    return engine.run_read_only<Map>(what, [&](EngineProvider& p) -> mls::Result<Map> {
      Map out;
      for (const auto& k : keys) {
        // Keys that are not in the snapshot are left out of the map, so comparing the whole map
        // also proves which rows are absent.
        if (auto v = p.snapshot().snapshot_get(B(k))) out[k] = str(*v);
      }
      return out;
    });
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(MlsEngineTest, CloseIsFinalAndIdempotent) {
  auto engine = create_ok(path_);
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->is_closed());
  ASSERT_TRUE(put(*engine, {{kGlobalKey, "v"}}, std::nullopt).ok());
  engine->close();
  EXPECT_TRUE(engine->is_closed());
  engine->close();
  EXPECT_TRUE(engine->is_closed());

  // Shared by both callbacks below: a closed engine must refuse before calling either of them, not
  // merely discard their result.
  bool ran = false;
  auto w = engine->run_persisted<int>(Load::global(), [&](EngineProvider&) -> mls::Result<Persist<int>> {
    ran = true;
    return Persist<int>{1, std::nullopt};
  });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "MlsEngine is closed");
  auto r = engine->run_read_only<int>(Load::for_group(B("g")), [&](EngineProvider&) -> mls::Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "MlsEngine is closed");
  EXPECT_FALSE(ran);

  // The file is free again: a new engine opens it and finds the row.
  auto again = create_ok(path_);
  ASSERT_TRUE(again);
  auto seen = rows_seen(*again, Load::global(), {kGlobalKey});
  ASSERT_TRUE(seen.ok()) << seen.error();
  EXPECT_EQ(seen->at(kGlobalKey), "v");
}

// (That a second open of a held file is refused is the store's own test; it
// waits out the busy timeout.)
TEST_F(MlsEngineTest, CloseOrReleaseFreesTheFile) {
  auto first = create_ok(path_);
  ASSERT_TRUE(first);
  first->close();
  auto third = create_ok(path_);
  ASSERT_TRUE(third);
  // Released without close: the last reference ends the file lock as well.
  third.reset();
  EXPECT_TRUE(create_ok(path_));
}

TEST_F(MlsEngineTest, CreateReturnsTheOpenErrorUnchanged) {
  // The length is checked with its own message; 16 bytes is half of what is needed.
  auto short_key = MlsEngine::create(path_.string(), mls::SecureBytes(16, 1));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error(), "encryption_key must be 32 bytes, got 16");

  // The engine returned here is a temporary, released as soon as the assertion has been evaluated.
  // That frees the file, so the next open fails because of its key and not because the file is
  // held.
  ASSERT_TRUE(create_ok(path_, 1));
  auto wrong_key = MlsEngine::create(path_.string(), make_key(2));
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_FALSE(wrong_key.error().empty());
}

TEST_F(MlsEngineTest, TwoEnginesOnTwoFilesKeepTheirOwnRows) {
  const fs::path other = dir_ / "other.db";
  {
    // The inner scope ends both engines before the same files are opened again, so the checks
    // below read what was stored and not what an engine had in memory.
    auto a = create_ok(path_, 1);
    auto b = create_ok(other, 2);
    ASSERT_TRUE(a && b);
    // Operations of different engines run side by side.
    std::thread ta([&] {
      // Both engines use the same two keys with different values. A row leaking from one file to
      // the other would show up as a wrong value.
      EXPECT_TRUE(put(*a, {{kGlobalKey, "a-global"}, {kGroupKey, "a-tree"}}, B("ga")).ok());
    });
    std::thread tb([&] {
      EXPECT_TRUE(put(*b, {{kGlobalKey, "b-global"}, {kGroupKey, "b-tree"}}, B("gb")).ok());
    });
    ta.join();
    tb.join();
    a->close();
    b->close();
  }
  auto a = create_ok(path_, 1);
  auto b = create_ok(other, 2);
  ASSERT_TRUE(a && b);
  const std::vector<std::string> keys = {kGlobalKey, kGroupKey};

  // The group row is stored under its group; the key package row under none.
  auto a_global = rows_seen(*a, Load::global(), keys);
  ASSERT_TRUE(a_global.ok());
  EXPECT_EQ(*a_global, (std::map<std::string, std::string>{{kGlobalKey, "a-global"}}));
  auto a_group = rows_seen(*a, Load::for_group(B("ga")), keys);
  ASSERT_TRUE(a_group.ok());
  EXPECT_EQ(*a_group, (std::map<std::string, std::string>{{kGlobalKey, "a-global"}, {kGroupKey, "a-tree"}}));
  auto a_wrong_group = rows_seen(*a, Load::for_group(B("gb")), keys);
  ASSERT_TRUE(a_wrong_group.ok());
  // Loading a group that has no rows in this file is not an error; its rows are simply missing.
  EXPECT_EQ(a_wrong_group->count(kGroupKey), 0u);

  auto b_group = rows_seen(*b, Load::for_group(B("gb")), keys);
  ASSERT_TRUE(b_group.ok());
  EXPECT_EQ(*b_group, (std::map<std::string, std::string>{{kGlobalKey, "b-global"}, {kGroupKey, "b-tree"}}));
}

// The operation signals started from inside its callback and then blocks on go, which holds it
// open while another thread calls close. The row is inserted only after go opens, so finding it
// after the reopen proves that close waited for the write as well as for the callback.
TEST_F(MlsEngineTest, CloseWaitsForTheRunningOperationAndItsWrite) {
  auto engine = create_ok(path_);
  ASSERT_TRUE(engine);
  Gate started, go;
  std::atomic<bool> close_returned{false};

  std::thread op([&] {
    auto st =
        engine->run_persisted<Unit>(Load::global(), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
          started.open();
          go.wait();
          p.snapshot().snapshot_insert(B(kGlobalKey), S("written before close"));
          return Persist<Unit>{Unit{}, std::nullopt};
        });
    EXPECT_TRUE(st.ok()) << st.error();
  });
  // Without this wait, close could run before the operation had begun, and the operation would
  // then be refused.
  started.wait();
  std::thread closer([&] {
    engine->close();
    close_returned = true;
  });
  // close cannot take the database while the operation holds op_lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause gives closer time to reach close. If that thread is slow these checks still pass, so
  // timing can hide an early return but cannot cause a false failure.
  EXPECT_FALSE(close_returned.load());
  // is_closed must answer without waiting for the running operation: this thread has yet to open
  // go, so waiting here would deadlock the test.
  EXPECT_FALSE(engine->is_closed());
  go.open();
  op.join();
  closer.join();
  EXPECT_TRUE(engine->is_closed());

  // Operations arriving after close find it closed.
  auto late = rows_seen(*engine, Load::global(), {kGlobalKey});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "MlsEngine is closed");

  auto reopened = create_ok(path_);
  ASSERT_TRUE(reopened);
  auto seen = rows_seen(*reopened, Load::global(), {kGlobalKey});
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->at(kGlobalKey), "written before close");
}

// Each of 4 threads adds one to a stored number 10 times, so the row must end at 40. Two checks
// work together: inside catches callbacks that overlap, and the final sum catches an update lost
// between one operation's load and another's write.
TEST_F(MlsEngineTest, OperationsOfOneEngineDoNotOverlap) {
  auto engine = create_ok(path_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(put(*engine, {{kGlobalKey, "0"}}, std::nullopt).ok());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kThreads = 4, kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto st =
            engine->run_persisted<Unit>(Load::global(), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
              // fetch_add returns the value before the addition, so anything but 0 means another
              // callback is already inside.
              if (inside.fetch_add(1) != 0) overlapped = true;
              // Relies on the row written as "0" before the threads start; the optional is
              // dereferenced without a check.
              const int n = std::stoi(str(*p.snapshot().snapshot_get(B(kGlobalKey))));
              p.snapshot().snapshot_insert(B(kGlobalKey), S(std::to_string(n + 1)));
              inside.fetch_sub(1);
              return Persist<Unit>{Unit{}, std::nullopt};
            });
        EXPECT_TRUE(st.ok()) << st.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  auto seen = rows_seen(*engine, Load::global(), {kGlobalKey});
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->at(kGlobalKey), std::to_string(kThreads * kRounds));
}

// Compares the raw bytes of the file, which also catches a write that stores the same rows again.
// Three operations must leave it alone: one that fails, one that is read-only, and one whose
// changes cancel out.
TEST_F(MlsEngineTest, OperationsThatMustNotWriteLeaveTheFileByteIdentical) {
  auto engine = create_ok(path_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(put(*engine, {{kGlobalKey, "kept"}, {kGroupKey, "tree"}}, B("g")).ok());
  const std::string before = read_file(path_);
  ASSERT_FALSE(before.empty());

  // A failing operation that had changed its snapshot: its error, no write.
  auto failed = engine->run_persisted<int>(Load::for_group(B("g")),
                                           [&](EngineProvider& p) -> mls::Result<Persist<int>> {
                                             // Changes a row, removes one and adds one before
                                             // failing, so each kind of change has to be
                                             // discarded.
                                             p.snapshot().snapshot_insert(B(kGlobalKey), S("changed"));
                                             p.snapshot().snapshot_remove(B(kGroupKey));
                                             p.snapshot().snapshot_insert(B("GroupState{}"), S("new"));
                                             return mls::make_error("Failed to do the work: cause");
                                           });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to do the work: cause");
  EXPECT_EQ(read_file(path_), before);

  // A read-only operation never writes, whatever it did to its snapshot.
  auto read = engine->run_read_only<int>(Load::for_group(B("g")), [&](EngineProvider& p) -> mls::Result<int> {
    p.snapshot().snapshot_insert(B(kGlobalKey), S("changed"));
    p.snapshot().snapshot_remove(B(kGroupKey));
    return 5;
  });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 5);
  EXPECT_EQ(read_file(path_), before);

  // A state-changing operation that leaves every value as loaded runs no SQL.
  auto same = engine->run_persisted<int>(Load::for_group(B("g")),
                                         [&](EngineProvider& p) -> mls::Result<Persist<int>> {
                                           // Writing back the loaded value is no change, and
                                           // neither is a row added and removed within the same
                                           // operation. What counts is the difference between the
                                           // snapshot at the end and the snapshot as loaded, not
                                           // the calls made in between.
                                           p.snapshot().snapshot_insert(B(kGlobalKey), S("kept"));
                                           p.snapshot().snapshot_insert(B("Tree{x}"), S("temporary"));
                                           p.snapshot().snapshot_remove(B("Tree{x}"));
                                           return Persist<int>{6, B("g")};
                                         });
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(*same, 6);
  EXPECT_EQ(read_file(path_), before);

  // And the rows are still the ones from before.
  auto seen = rows_seen(*engine, Load::for_group(B("g")), {kGlobalKey, kGroupKey, "GroupState{}"});
  ASSERT_TRUE(seen.ok());
  // GroupState{} was asked for as well; its absence shows that the insert of the failed operation
  // did not survive in the engine.
  EXPECT_EQ(*seen, (std::map<std::string, std::string>{{kGlobalKey, "kept"}, {kGroupKey, "tree"}}));
}

TEST_F(MlsEngineTest, PersistedChangesAndDeletionsReachTheFile) {
  auto engine = create_ok(path_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(put(*engine, {{kGlobalKey, "one"}, {kGroupKey, "tree"}}, B("g")).ok());
  auto r = engine->run_persisted<std::string>(Load::for_group(B("g")),
                                              [&](EngineProvider& p) -> mls::Result<Persist<std::string>> {
                                                // A removal has to become a deletion in the store.
                                                // If only present rows were written back, the old
                                                // tree would reappear after the reopen.
                                                p.snapshot().snapshot_remove(B(kGroupKey));
                                                p.snapshot().snapshot_insert(B(kGlobalKey), S("two"));
                                                return Persist<std::string>{"done", B("g")};
                                              });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "done");
  engine->close();

  auto reopened = create_ok(path_);
  ASSERT_TRUE(reopened);
  auto seen = rows_seen(*reopened, Load::for_group(B("g")), {kGlobalKey, kGroupKey});
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, (std::map<std::string, std::string>{{kGlobalKey, "two"}}));
}

// Sets up two rows for g, one global row and one row for h, then purges g. The global row and the
// row of h must survive.
TEST_F(MlsEngineTest, PurgeRemovesEveryRowOfTheGroupInOneTransaction) {
  auto engine = create_ok(path_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(put(*engine, {{kGroupKey, "tree"}, {"GroupState{x}", "state"}}, B("g")).ok());
  ASSERT_TRUE(put(*engine, {{kGlobalKey, "global"}}, std::nullopt).ok());
  ASSERT_TRUE(put(*engine, {{"Tree{other}", "other tree"}}, B("h")).ok());

  // Loads outside the run_ wrappers: the caller holds the loaded state itself and hands it over to
  // purge_snapshot by move, so held must not be used after that call.
  auto held = engine->load_for_group(B("g"));
  ASSERT_TRUE(held.ok()) << held.error();
  // Only one of the two rows is taken out of the snapshot. GroupState{x} must vanish too, so the
  // purge cannot rest on the rows removed here.
  held->provider.snapshot().snapshot_remove(B(kGroupKey));
  ASSERT_TRUE(engine->purge_snapshot(B("g"), std::move(*held)).ok());

  const std::vector<std::string> keys = {kGroupKey, "GroupState{x}", kGlobalKey, "Tree{other}"};
  auto g = rows_seen(*engine, Load::for_group(B("g")), keys);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, (std::map<std::string, std::string>{{kGlobalKey, "global"}}));
  auto h = rows_seen(*engine, Load::for_group(B("h")), keys);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, (std::map<std::string, std::string>{{kGlobalKey, "global"}, {"Tree{other}", "other tree"}}));
}

TEST_F(MlsEngineTest, LoadFailureReleasesTheLock) {
  auto engine = create_ok(path_);
  ASSERT_TRUE(engine);
  engine->close();
  // The early return on a closed engine must give up the lock taken for the load. Otherwise the
  // second close would hang instead of failing an assertion.
  auto held = engine->load_global();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "MlsEngine is closed");
  // The lock is free again: close (which takes it) returns.
  engine->close();
  EXPECT_TRUE(engine->is_closed());
}

}  // namespace
}  // namespace kestrel::engine
