/*
 * Writes MLS state through an in-memory snapshot, saves the difference to an encrypted database in
 * a temporary folder, and loads it again to check what was stored and in which scope.
 * SnapshotMlsStorage wraps the snapshot and mls::Storage wraps that, so writes land in the
 * snapshot until snapshot_delta turns it into a write set for apply_write_set. The snapshot is
 * moved into snapshot_delta, so an operation's storage calls must come before that. The second
 * fixture packs this cycle into one helper and runs a real group through it.
 */
#include "snapshot_storage/snapshot_mls_storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "encrypted_db/encrypted_db.h"
#include "mls/group.h"
#include "mls/key_package.h"
#include "test_folder.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

std::string str(const mls::Bytes& b) { return std::string(b.begin(), b.end()); }
std::string str(const mls::SecureBytes& b) { return std::string(b.begin(), b.end()); }
mls::SecureBytes S(const std::string& s) { return mls::SecureBytes(std::string_view(s)); }
mls::ByteSpan span(std::string_view s) {
  return mls::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

mls::SecureBytes db_key() {
  mls::SecureBytes key(32);
  // Gives 1, 4, 7 and so on up to 94 at index 31, so no value wraps and each call yields the same
  // key.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  return key;
}

std::map<std::string, std::string> by_key(const Rows& rows) {
  std::map<std::string, std::string> m;
  // A repeated key would overwrite the earlier value, so the map sizes compared in the tests count
  // distinct keys, not rows.
  for (const auto& r : rows) m[str(r.key)] = str(r.value);
  return m;
}

class SnapshotMlsStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, which is why leftovers are removed before the folder is created.
    dir_ = fs::temp_directory_path() / ("snapshot_mls_storage_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = EncryptedDb::open((dir_ / "engine.db").string(), db_key());
    // A fatal failure here skips the test body, but TearDown still runs, with db_ empty.
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
  }
  void TearDown() override {
    // The database has to go first: remove_closed fails the test and keeps the folder while a file
    // in it is open.
    db_.reset();
    test_folder::remove_closed(dir_);
  }

  fs::path dir_;
  std::shared_ptr<EncryptedDb> db_;
};

TEST_F(SnapshotMlsStorageTest, GlobalLabelsAreStoredWithoutTheOperationsGroup) {
  const mls::Bytes group = {0x67, 0x31};
  auto snapshot = snapshot_from_rows({});
  SnapshotMlsStorage store(*snapshot);
  mls::Storage storage(store);

  mls::PreSharedKeyID psk;
  psk.psk_id = {1};
  ASSERT_TRUE(storage.write_group(mls::label::key_package, mls::Bytes{0xAA}, S("kp")).ok());
  ASSERT_TRUE(storage.write(mls::label::psk, mls::psk_key_text(psk), S("psk")).ok());
  ASSERT_TRUE(
      storage.write(mls::label::encryption_key_pair, mls::encryption_key_text(mls::Bytes{5}), S("ekp")).ok());
  ASSERT_TRUE(
      storage.write(mls::label::signature_key_pair, mls::signature_key_text(mls::Bytes{6}, 0x0807), S("skp"))
          .ok());
  ASSERT_TRUE(storage.write_group(mls::label::tree, group, S("tree")).ok());
  ASSERT_TRUE(storage.write_group(mls::label::join_config, group, S("config")).ok());
  ASSERT_TRUE(storage.write_epoch_key_pairs(group, 3, 1, S("[]")).ok());
  // Queuing one proposal writes two rows, the proposal itself and the list of references, hence
  // five group rows from four calls.
  ASSERT_TRUE(storage.queue_proposal(group, mls::Bytes{2}, S("proposal")).ok());

  // One write set mixes both kinds of row. The group given here must end up only on the rows whose
  // keys are not global, which the three loads below check from the outside.
  ASSERT_TRUE(db_->apply_write_set(snapshot_delta(std::move(snapshot)), group).ok());

  auto global = db_->load_global();
  ASSERT_TRUE(global.ok()) << global.error();
  const auto global_rows = by_key(*global);
  ASSERT_EQ(global_rows.size(), 4u);
  for (const auto& [key, value] : global_rows) {
    EXPECT_TRUE(mls::is_global_key(span(key))) << key;
  }
  EXPECT_EQ(
      global_rows.at(str(mls::storage_key(mls::label::key_package, mls::group_key_text(mls::Bytes{0xAA})))),
      "kp");

  auto other = db_->load_for_group(mls::Bytes{0x99});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(by_key(*other), global_rows);

  auto mine = db_->load_for_group(group);
  ASSERT_TRUE(mine.ok());
  const auto rows = by_key(*mine);
  EXPECT_EQ(rows.size(), 4u + 5u);  // tree, join config, key pairs, proposal and its list
  EXPECT_EQ(rows.at(str(mls::storage_key(mls::label::join_config, mls::group_key_text(group)))), "config");
  EXPECT_EQ(rows.at(str(mls::epoch_key_pairs_key(group, 3, 1))), "[]");
  EXPECT_EQ(rows.count(str(mls::storage_key(mls::label::proposal_queue_refs, mls::group_key_text(group)))),
            1u);
}

TEST_F(SnapshotMlsStorageTest, UnchangedListAndAbsentDeletesLeaveAnEmptyWriteSet) {
  const mls::Bytes group = {1};
  {
    // The inner block saves a first state and ends, so the second half starts from rows read back
    // from the database.
    auto snapshot = snapshot_from_rows({});
    SnapshotMlsStorage store(*snapshot);
    mls::Storage storage(store);
    ASSERT_TRUE(storage.append(mls::label::own_leaf_nodes, group, span("[1]")).ok());
    ASSERT_TRUE(storage.write_group(mls::label::key_package, mls::Bytes{7}, S("kp")).ok());
    ASSERT_TRUE(db_->apply_write_set(snapshot_delta(std::move(snapshot)), group).ok());
  }
  auto rows = db_->load_for_group(group);
  ASSERT_TRUE(rows.ok());
  // The reloaded rows become the baseline that snapshot_delta compares with, so writing an equal
  // value counts as no change.
  auto snapshot = snapshot_from_rows(std::move(*rows));
  SnapshotMlsStorage store(*snapshot);
  mls::Storage storage(store);
  // Not in the list: the list is written back byte for byte.
  ASSERT_TRUE(storage.remove_item(mls::label::own_leaf_nodes, group, span("[2]")).ok());
  // No key package {8} was stored, and deleting it still succeeds without recording a delete.
  ASSERT_TRUE(delete_key_package(*snapshot, mls::Bytes{8}).ok());
  EXPECT_TRUE(snapshot_delta(std::move(snapshot)).empty());
}

TEST_F(SnapshotMlsStorageTest, DeleteKeyPackageRemovesTheGlobalRow) {
  {
    auto snapshot = snapshot_from_rows({});
    SnapshotMlsStorage store(*snapshot);
    mls::Storage storage(store);
    ASSERT_TRUE(storage.write_group(mls::label::key_package, mls::Bytes{7}, S("kp7")).ok());
    ASSERT_TRUE(storage.write_group(mls::label::key_package, mls::Bytes{8}, S("kp8")).ok());
    ASSERT_TRUE(db_->apply_write_set(snapshot_delta(std::move(snapshot)), std::nullopt).ok());
  }
  auto rows = db_->load_global();
  ASSERT_TRUE(rows.ok());
  auto snapshot = snapshot_from_rows(std::move(*rows));
  ASSERT_TRUE(delete_key_package(*snapshot, mls::Bytes{7}).ok());
  const WriteSet delta = snapshot_delta(std::move(snapshot));
  ASSERT_EQ(delta.deletes.size(), 1u);
  // The delete names the full storage key, built from label and reference, and the second key
  // package stays untouched.
  EXPECT_EQ(delta.deletes[0], mls::storage_key(mls::label::key_package, mls::group_key_text(mls::Bytes{7})));
  EXPECT_TRUE(delta.upserts.empty());
  ASSERT_TRUE(db_->apply_write_set(delta, std::nullopt).ok());
  auto left = db_->load_global();
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(str((*left)[0].value), "kp8");
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// The group state machine on the real store: every operation loads its rows
// from the database, works on a snapshot and writes its changes back.
class GroupOnStoreTest : public SnapshotMlsStorageTest {
 protected:
  // Runs one load, work, save cycle. `group` picks the rows to load, while the value returned by
  // `work` is the group the changes are saved under, or nullopt when only global rows are written.
  // A failed ASSERT leaves just this helper, so the calling test runs on.
  template <typename F>
  void operation(const std::optional<mls::Bytes>& group, F&& work) {
    auto rows = group ? db_->load_for_group(*group) : db_->load_global();
    ASSERT_TRUE(rows.ok()) << rows.error();
    auto snapshot = snapshot_from_rows(std::move(*rows));
    SnapshotMlsStorage store(*snapshot);
    mls::Storage storage(store);
    std::optional<mls::Bytes> persist_as = work(storage);
    ASSERT_TRUE(db_->apply_write_set(snapshot_delta(std::move(snapshot)), persist_as).ok());
  }
};

TEST_F(GroupOnStoreTest, GroupRowsCarryTheGroupAndKeyPackagesStayGlobal) {
  constexpr uint64_t now = 1'800'000'000;
  auto rng = mls::crypto::Rng::from_os();
  auto key = mls::crypto::SignaturePrivateKey::generate(mls::crypto::SignatureScheme::Ed25519, rng);
  ASSERT_TRUE(key.ok());
  const mls::CredentialWithKey credential{mls::Credential::basic({'m', 'e'}), key->public_bytes()};
  const mls::Bytes gid = {'c', '1'};

  mls::Bytes kp_ref;
  operation(std::nullopt, [&](mls::Storage& storage) -> std::optional<mls::Bytes> {
    auto kp = mls::KeyPackageBuilder{}.build(0x0001, *key, credential, storage, rng, now);
    EXPECT_TRUE(kp.ok());
    kp_ref = kp->reference;
    return std::nullopt;
  });
  operation(gid, [&](mls::Storage& storage) -> std::optional<mls::Bytes> {
    auto g = mls::Group::create(storage, rng, mls::CreateConfig{}, *key, credential, gid, now);
    EXPECT_TRUE(g.ok()) << g.error();
    return g->group_id();
  });
  mls::Bytes authenticator;
  operation(gid, [&](mls::Storage& storage) -> std::optional<mls::Bytes> {
    // The outer result tells whether reading worked, the inner optional whether the group exists.
    auto g = mls::Group::load(storage, gid);
    EXPECT_TRUE(g.ok() && g->has_value());
    auto msg = (*g)->create_message(*key, mls::Bytes{'h', 'i'}, {}, rng);
    EXPECT_TRUE(msg.ok()) << msg.error();
    authenticator = *(*g)->epoch_authenticator();
    return gid;
  });

  auto global = db_->load_global();
  ASSERT_TRUE(global.ok());
  ASSERT_EQ(global->size(), 1u);  // only the key package
  EXPECT_EQ((*global)[0].key, mls::storage_key(mls::label::key_package, mls::group_key_text(kp_ref)));
  auto rows = db_->load_for_group(gid);
  ASSERT_TRUE(rows.ok());
  for (const auto& row : *rows) {
    // Both sides must agree: the one key package row is global, and each other row loaded for the
    // group is not.
    EXPECT_EQ(mls::is_global_key(row.key), row.key == (*global)[0].key) << str(row.key);
  }
  // A reloaded group answers as before.
  operation(gid, [&](mls::Storage& storage) -> std::optional<mls::Bytes> {
    auto g = mls::Group::load(storage, gid);
    EXPECT_TRUE(g.ok() && g->has_value());
    EXPECT_EQ(*(*g)->epoch_authenticator(), authenticator);
    return gid;
  });
}

}  // namespace
}  // namespace kestrel
