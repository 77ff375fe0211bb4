/*
 * Checks the snapshot against plain maps of expected results: which keys snapshot_delta reports,
 * when a RowSource is asked, what reads return, and whether secret buffers are zeroed. A snapshot
 * starts from loaded rows, takes inserts and removes as a working state, and is consumed by
 * snapshot_delta, which compares that state with what was loaded or read. FakeSource plays the
 * database and logs each question, so the tests can require exact numbers of reads. The wipe tests
 * note buffer addresses first and then let a WipeRecorder observe.
 */
#include "snapshot_storage/snapshot_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wipe_recorder.h"

namespace kestrel {
namespace {

using test::WipeRecorder;

mls::Bytes B(const std::string& s) { return mls::Bytes(s.begin(), s.end()); }
mls::SecureBytes S(const std::string& s) { return mls::SecureBytes(std::string_view(s)); }
std::string str(const mls::Bytes& b) { return std::string(b.begin(), b.end()); }
std::string str(const mls::SecureBytes& b) { return std::string(b.begin(), b.end()); }

Rows rows_of(const std::map<std::string, std::string>& m) {
  Rows rows;
  for (const auto& [k, v] : m) rows.push_back(Row{B(k), S(v)});
  return rows;
}

struct Op {
  bool insert;
  std::string key;
  std::string value;
};
Op ins(std::string k, std::string v) { return Op{true, std::move(k), std::move(v)}; }
Op rem(std::string k) { return Op{false, std::move(k), {}}; }

// `loaded` is the baseline; `upserts` and `deletes` are what must differ from it after `ops` ran
// in order.
struct DeltaCase {
  const char* name;
  std::map<std::string, std::string> loaded;
  std::vector<Op> ops;
  std::map<std::string, std::string> upserts;
  std::set<std::string> deletes;
};

TEST(SnapshotDelta, ReportsExactlyTheChangedNewAndVanishedKeys) {
  // The explicit length keeps the final zero byte. Built from the literal alone, the string would
  // end at "ab" and the growing value would look unchanged.
  const std::string nul_tail("ab\0", 3);
  // In the last case c is rewritten with its own value and drops out, d is written as 4 and then 6
  // and appears once with 6, a goes from 1 to 5, and b is deleted. Only the end state counts, not
  // the steps.
  const std::vector<DeltaCase> cases = {
      {"nothing loaded, nothing done", {}, {}, {}, {}},
      {"identical rewrite", {{"a", "1"}}, {ins("a", "1")}, {}, {}},
      {"changed value", {{"a", "1"}, {"b", "2"}}, {ins("a", "9")}, {{"a", "9"}}, {}},
      {"value grows by a zero byte", {{"a", "ab"}}, {ins("a", nul_tail)}, {{"a", nul_tail}}, {}},
      {"loaded key removed", {{"a", "1"}, {"b", "2"}}, {rem("a")}, {}, {"a"}},
      {"never loaded key removed", {{"a", "1"}}, {rem("zz")}, {}, {}},
      {"created then removed", {{"a", "1"}}, {ins("n", "1"), rem("n")}, {}, {}},
      {"removed then written back identically", {{"a", "1"}}, {rem("a"), ins("a", "1")}, {}, {}},
      {"removed then written back changed", {{"a", "1"}}, {rem("a"), ins("a", "2")}, {{"a", "2"}}, {}},
      {"everything removed",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {rem("a"), rem("b"), rem("c")},
       {},
       {"a", "b", "c"}},
      {"nothing loaded, new keys", {}, {ins("x", "1"), ins("y", "")}, {{"x", "1"}, {"y", ""}}, {}},
      {"empty value rewritten", {{"e", ""}}, {ins("e", "")}, {}, {}},
      {"mixed",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {ins("c", "3"), ins("d", "4"), ins("a", "5"), rem("b"), ins("d", "6")},
       {{"a", "5"}, {"d", "6"}},
       {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = snapshot_from_rows(rows_of(c.loaded));
    for (const auto& op : c.ops) {
      if (op.insert) {
        storage->snapshot_insert(B(op.key), S(op.value));
      } else {
        storage->snapshot_remove(B(op.key));
      }
    }
    WriteSet set = snapshot_delta(std::move(storage));
    std::map<std::string, std::string> upserts;
    for (const auto& row : set.upserts) {
      // The write set holds lists, so collecting it into a map would hide a repeated key; `second`
      // is false for one.
      EXPECT_TRUE(upserts.emplace(str(row.key), str(row.value)).second) << "duplicate upsert";
    }
    std::set<std::string> deletes;
    for (const auto& key : set.deletes) EXPECT_TRUE(deletes.insert(str(key)).second) << "duplicate delete";
    EXPECT_EQ(upserts, c.upserts);
    EXPECT_EQ(deletes, c.deletes);
    EXPECT_EQ(set.empty(), c.upserts.empty() && c.deletes.empty());
  }
}

// The database as a snapshot's source: its rows, and what it was asked.
class FakeSource final : public RowSource {
 public:
  // The log belongs to the test, not to the source, because it is still read after the snapshot
  // has been given away. It must outlive the source.
  explicit FakeSource(std::map<std::string, std::string> rows, std::vector<std::string>* asked)
      : rows_(std::move(rows)), asked_(asked) {}
  mls::Result<std::optional<mls::SecureBytes>> row(const mls::Bytes& key) override {
    // Logged before the lookup, so questions for missing or failing rows count too.
    asked_->push_back("row " + str(key));
    if (str(key) == "broken") return mls::make_error("Row error: disk I/O error");
    auto it = rows_.find(str(key));
    // An absent row is a success with an empty optional; only a failed read is an error.
    if (it == rows_.end()) return std::optional<mls::SecureBytes>();
    return std::optional<mls::SecureBytes>(S(it->second));
  }
  mls::Result<Rows> rows_with_prefix(std::span<const uint8_t> prefix) override {
    const std::string p(prefix.begin(), prefix.end());
    asked_->push_back("prefix " + p);
    Rows out;
    for (const auto& [k, v] : rows_) {
      // A key shorter than the prefix compares unequal, and an empty prefix matches every row.
      if (k.compare(0, p.size(), p) == 0) out.push_back(Row{B(k), S(v)});
    }
    return out;
  }

 private:
  std::map<std::string, std::string> rows_;
  std::vector<std::string>* asked_;
};

// One step on the snapshot: 'i' insert, 'r' remove, 'g' get expecting
// `value` ("-": absent).
struct Step {
  char kind;
  std::string key;
  std::string value;
};

// `asked` is the exact sequence of source calls, so a surplus, missing or reordered read fails the
// case.
struct OnDemandCase {
  const char* name;
  std::vector<Step> steps;
  std::map<std::string, std::string> upserts;
  std::set<std::string> deletes;
  std::vector<std::string> asked;
};

TEST(SnapshotStorage, RowsWithoutAGroupAreReadOnFirstNeed) {
  // Loaded: the group's row "g"; in the database besides: "kp1", "kp2".
  const std::vector<OnDemandCase> cases = {
      {"loaded row read: nothing asked", {{'g', "g", "G"}}, {}, {}, {}},
      {"read twice, asked once",
       {{'g', "kp1", "1"}, {'g', "kp1", "1"}, {'g', "none", "-"}, {'g', "none", "-"}},
       {},
       {},
       {"row kp1", "row none"}},
      {"removed unread: deleted", {{'r', "kp1", ""}, {'g', "kp1", "-"}}, {}, {"kp1"}, {"row kp1"}},
      {"written then removed unread: deleted",
       {{'i', "kp2", "x"}, {'r', "kp2", ""}},
       {},
       {"kp2"},
       {"row kp2"}},
      {"new key written then removed: nothing", {{'i', "n", "x"}, {'r', "n", ""}}, {}, {}, {"row n"}},
      {"read then rewritten identically: nothing",
       {{'g', "kp1", "1"}, {'i', "kp1", "1"}},
       {},
       {},
       {"row kp1"}},
      {"overwritten unread: one upsert", {{'i', "kp1", "9"}, {'g', "kp1", "9"}}, {{"kp1", "9"}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto storage = snapshot_from_rows(
        rows_of({{"g", "G"}}),
        std::make_unique<FakeSource>(std::map<std::string, std::string>{{"kp1", "1"}, {"kp2", "2"}}, &asked));
    for (const Step& step : c.steps) {
      if (step.kind == 'i') {
        storage->snapshot_insert(B(step.key), S(step.value));
      } else if (step.kind == 'r') {
        storage->snapshot_remove(B(step.key));
      } else {
        auto v = storage->snapshot_get(B(step.key));
        EXPECT_EQ(v ? str(*v) : "-", step.value) << step.key;
      }
    }
    EXPECT_FALSE(storage->source_failure());
    WriteSet set = snapshot_delta(std::move(storage));
    std::map<std::string, std::string> upserts;
    for (const auto& row : set.upserts) upserts.emplace(str(row.key), str(row.value));
    std::set<std::string> deletes;
    for (const auto& key : set.deletes) deletes.insert(str(key));
    EXPECT_EQ(upserts, c.upserts);
    EXPECT_EQ(deletes, c.deletes);
    // Compared after the delta was taken, so computing it must not ask the source either.
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(SnapshotStorage, PrefixListingsAndFailuresOfTheSource) {
  std::vector<std::string> asked;
  auto storage = snapshot_from_rows(
      rows_of({{"Q[g,1]", "loaded"}}),
      std::make_unique<FakeSource>(std::map<std::string, std::string>{{"Q[g,2]", "b"}, {"R", "r"}}, &asked));
  // The only loaded match is removed, so the listing must merge both sides: the removal is
  // respected and the source's Q[g,2] is added.
  storage->snapshot_remove(B("Q[g,1]"));
  auto keys = storage->snapshot_keys_with_prefix(B("Q[g,"));
  EXPECT_EQ(std::set<mls::Bytes>(keys.begin(), keys.end()), (std::set<mls::Bytes>{B("Q[g,2]")}));
  (void)storage->snapshot_keys_with_prefix(B("Q[g,"));
  // The listing already brought the value, so neither this get nor the second listing shows up in
  // the log.
  EXPECT_EQ(storage->snapshot_get(B("Q[g,2]")).value_or(S("-")), S("b"));
  EXPECT_EQ(asked, (std::vector<std::string>{"prefix Q[g,"})) << "listed rows are not asked for again";

  // A failing read leaves the key absent and the failure on record.
  EXPECT_FALSE(storage->snapshot_get(B("broken")));
  EXPECT_EQ(storage->source_failure().value_or(""), "Row error: disk I/O error");
}

// A part is cut from the operation's own write or the loaded row; a row not
// read yet is asked of the source for that part each time and never kept,
// so a later whole read still goes to the source.
TEST(SnapshotStorage, PartsComeFromTheWorkingStateOrTheSourceUnkept) {
  std::vector<std::string> asked;
  auto storage =
      snapshot_from_rows(rows_of({{"loaded", "0123456789"}}),
                         std::make_unique<FakeSource>(
                             std::map<std::string, std::string>{{"db", "abcdefgh"}, {"gone", "zz"}}, &asked));
  storage->snapshot_insert(B("written"), S("WXYZ"));
  storage->snapshot_remove(B("gone"));
  // Removing "gone" may ask the source whether it exists; clearing the log leaves just the part
  // reads to count.
  asked.clear();
  // A part is cut short at the end of the value: 5 bytes from offset 8 of 10 give "89". Offset 12
  // lies past the end and gives an empty part with total 10, which differs from an absent key,
  // where there is no part at all.
  const struct {
    const char* key;
    std::size_t offset;
    std::size_t length;
    const char* bytes;  // nullptr: absent
    std::size_t total;
  } cases[] = {
      {"loaded", 2, 3, "234", 10}, {"loaded", 8, 5, "89", 10}, {"loaded", 12, 1, "", 10},
      {"written", 1, 2, "XY", 4},  {"db", 0, 3, "abc", 8},     {"db", 6, 9, "gh", 8},
      {"gone", 0, 2, nullptr, 0},  {"none", 0, 2, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset));
    auto part = storage->snapshot_get_part(B(c.key), c.offset, c.length);
    ASSERT_EQ(part.has_value(), c.bytes != nullptr);
    if (!part) continue;
    EXPECT_EQ(str(part->bytes), c.bytes);
    EXPECT_EQ(part->total, c.total);
  }
  // Both parts of db go to the source, as does the missing key. The loaded, written and removed
  // keys are answered without it.
  EXPECT_EQ(asked, (std::vector<std::string>{"row db", "row db", "row none"}));
  EXPECT_EQ(storage->snapshot_get(B("db")).value_or(S("-")), S("abcdefgh"));
  EXPECT_EQ(asked.back(), "row db") << "a part read keeps nothing";
  // Reading db, in parts and whole, must not make it look new or changed.
  EXPECT_TRUE(snapshot_delta(std::move(storage)).upserts.size() == 1) << "only the written key is new";

  // A failing part read leaves the key absent and the failure on record.
  auto failing = snapshot_from_rows(
      rows_of({}), std::make_unique<FakeSource>(std::map<std::string, std::string>{}, &asked));
  EXPECT_FALSE(failing->snapshot_get_part(B("broken"), 0, 4));
  EXPECT_EQ(failing->source_failure().value_or(""), "Row error: disk I/O error");
}

TEST(SnapshotStorage, GetReturnsIndependentCopies) {
  auto storage = snapshot_from_rows(rows_of({{"k", "loaded"}}));
  EXPECT_FALSE(storage->snapshot_get(B("absent")).has_value());

  // Taken before the changes below to show that a returned value survives both an overwrite and a
  // removal of its key.
  auto before = storage->snapshot_get(B("k"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(str(*before), "loaded");
  storage->snapshot_insert(B("k"), S("changed"));
  EXPECT_EQ(str(*before), "loaded");
  EXPECT_EQ(str(*storage->snapshot_get(B("k"))), "changed");

  // Changing the copy does not reach the map either.
  auto copy = storage->snapshot_get(B("k"));
  (*copy)[0] = 'X';
  EXPECT_EQ(str(*storage->snapshot_get(B("k"))), "changed");

  storage->snapshot_remove(B("k"));
  EXPECT_FALSE(storage->snapshot_get(B("k")).has_value());
  EXPECT_EQ(str(*before), "loaded");
}

TEST(SnapshotStorage, KeysWithPrefixSeeTheWorkingState) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::set<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"as loaded", {}, {"p1", "p2"}},
      {"loaded key removed", {rem("p1")}, {"p2"}},
      {"loaded key rewritten", {ins("p2", "new")}, {"p1", "p2"}},
      {"removed then written back", {rem("p1"), ins("p1", "again")}, {"p1", "p2"}},
      {"new keys, one removed again",
       {ins("p3", "x"), ins("p4", "y"), rem("p4"), ins("q2", "z")},
       {"p1", "p2", "p3"}},
      {"all removed", {rem("p1"), rem("p2")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = snapshot_from_rows(rows_of({{"p1", "a"}, {"p2", "b"}, {"q1", "c"}}));
    for (const auto& op : c.ops) {
      if (op.insert) {
        storage->snapshot_insert(B(op.key), S(op.value));
      } else {
        storage->snapshot_remove(B(op.key));
      }
    }
    std::vector<mls::Bytes> found = storage->snapshot_keys_with_prefix(B("p"));
    std::set<std::string> keys;
    for (const auto& k : found) keys.insert(str(k));
    // The set drops duplicates, so equal sizes prove that a key in both loaded and written rows,
    // such as p2, is listed once.
    EXPECT_EQ(found.size(), keys.size()) << "a key listed twice";
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(SnapshotStorage, KeysCompareByLengthAndBytes) {
  auto storage = snapshot_from_rows({});
  storage->snapshot_insert(B("ab"), S("short"));
  // Differs from "ab" by one trailing zero byte, so a comparison that stops at a zero byte would
  // let this insert replace the first.
  storage->snapshot_insert(B(std::string("ab\0", 3)), S("long"));
  EXPECT_EQ(str(*storage->snapshot_get(B("ab"))), "short");
  EXPECT_EQ(str(*storage->snapshot_get(B(std::string("ab\0", 3)))), "long");
  EXPECT_FALSE(storage->snapshot_get(B("AB")).has_value());
}

// A value of `size` marker bytes in a buffer of `capacity` bytes.
mls::SecureBytes value_with_capacity(const std::string& marker, std::size_t capacity) {
  mls::SecureBytes v;
  // Reserving first lets assign fill the buffer without a reallocation, so the capacity stays
  // larger than the content and a wipe of the content alone can be told from a wipe of the whole
  // buffer.
  v.reserve(capacity);
  v.assign(marker.begin(), marker.end());
  return v;
}

TEST(SnapshotStorageWipe, ReplacedAndRemovedValuesAreZeroedOverTheirCapacity) {
  auto storage = snapshot_from_rows({});
  mls::SecureBytes first = value_with_capacity("first-secret-value", 64);
  // Noted before the move, since the buffer leaves with the value. The address is only compared,
  // never read through.
  const void* first_buffer = first.data();
  mls::SecureBytes second = value_with_capacity("second-secret-value", 80);
  const void* second_buffer = second.data();

  storage->snapshot_insert(B("k"), std::move(first));
  // Started after the first insert, so the records cover just the replacement.
  WipeRecorder recorder;
  storage->snapshot_insert(B("k"), std::move(second));
  EXPECT_TRUE(recorder.zeroed_at(first_buffer, 64));
  EXPECT_EQ(recorder.zeroed_with_content("first-secret-value"), 1);
  EXPECT_EQ(recorder.zeroed_with_content("second-secret-value"), 0);

  recorder.clear();
  storage->snapshot_remove(B("k"));
  EXPECT_TRUE(recorder.zeroed_at(second_buffer, 80));
  EXPECT_EQ(recorder.zeroed_with_content("second-secret-value"), 1);

  // An absent key wipes nothing.
  recorder.clear();
  storage->snapshot_remove(B("k"));
  EXPECT_TRUE(recorder.records().empty());
}

struct LoadedValues {
  Rows rows;
  std::vector<std::pair<const void*, std::size_t>> buffers;
};

LoadedValues loaded_values() {
  LoadedValues l;
  for (const std::string name : {"unchanged", "changed", "removed"}) {
    l.rows.push_back(Row{B("key-" + name), value_with_capacity("loaded-" + name + "-secret", 96)});
    // Read from the stored row, after the value was moved into it. The address stays valid only as
    // long as rows are moved, not copied.
    l.buffers.emplace_back(l.rows.back().value.data(), l.rows.back().value.capacity());
  }
  return l;
}

// Leaves one loaded key overwritten, one removed, one new key added, and key-unchanged alone. That
// makes two upserts and one delete.
void change(SnapshotStorage& storage) {
  storage.snapshot_insert(B("key-changed"), S("current-changed-secret"));
  storage.snapshot_remove(B("key-removed"));
  storage.snapshot_insert(B("key-new"), S("current-new-secret"));
}

TEST(SnapshotStorageWipe, DeltaZeroesEveryValueOfBothMaps) {
  LoadedValues loaded = loaded_values();
  auto storage = snapshot_from_rows(std::move(loaded.rows));
  change(*storage);

  WipeRecorder recorder;
  WriteSet set = snapshot_delta(std::move(storage));
  ASSERT_EQ(set.upserts.size(), 2u);
  ASSERT_EQ(set.deletes.size(), 1u);

  // The loaded buffers moved into the baseline and are zeroed whole.
  for (const auto& [p, capacity] : loaded.buffers) EXPECT_TRUE(recorder.zeroed_at(p, capacity));
  // A loaded value the operation only read is held once, and wiped.
  EXPECT_GE(recorder.zeroed_with_content("loaded-unchanged-secret"), 1);
  // A lower bound, as the count rises with each buffer that held the value.
  EXPECT_GE(recorder.zeroed_with_content("loaded-changed-secret"), 1);
  // The current values move into the write set, uncopied: it wipes them when released.
  EXPECT_EQ(recorder.zeroed_with_content("current-changed-secret"), 0);
  EXPECT_EQ(recorder.zeroed_with_content("current-new-secret"), 0);
  std::set<std::string> values;
  for (const auto& row : set.upserts) values.insert(str(row.value));
  EXPECT_EQ(values, (std::set<std::string>{"current-changed-secret", "current-new-secret"}));

  // Forgets the earlier wipes, so the counts of 1 below come from releasing the write set alone.
  recorder.clear();
  { WriteSet released = std::move(set); }
  EXPECT_EQ(recorder.zeroed_with_content("current-changed-secret"), 1);
  EXPECT_EQ(recorder.zeroed_with_content("current-new-secret"), 1);
}

TEST(SnapshotStorageWipe, UnsavedStorageZeroesEveryValueOfBothMaps) {
  LoadedValues loaded = loaded_values();
  auto storage = snapshot_from_rows(std::move(loaded.rows));
  change(*storage);

  WipeRecorder recorder;
  // Dropped without a delta, as when an operation is abandoned; nothing is handed on, so the
  // current values have to be wiped here too.
  storage.reset();
  for (const auto& [p, capacity] : loaded.buffers) EXPECT_TRUE(recorder.zeroed_at(p, capacity));
  EXPECT_GE(recorder.zeroed_with_content("loaded-unchanged-secret"), 1);
  EXPECT_GE(recorder.zeroed_with_content("current-changed-secret"), 1);
  EXPECT_GE(recorder.zeroed_with_content("current-new-secret"), 1);
  // An entry starts as not zeroed and turns true only after its bytes were checked, so a wipe that
  // left a byte behind shows here.
  for (const auto& r : recorder.records()) EXPECT_TRUE(r.zeroed);
}

}  // namespace
}  // namespace kestrel
