/*
 * Checks how an engine keeps and drops the secrets of a group's past epochs: the stored policy,
 * the limit it sets on the list, and the explicit deletions. A test creates a group under kGroup,
 * in most cases moves it on with commits, and compares the list of past epochs and the policy with
 * written-out values. Both are asked of the engine each time, so they show what it stored, and a
 * reopen in between shows that the result outlives the engine object. Where nothing may be
 * written, the database file is compared before and after.
 */
#include "engine/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "mls/group.h"

namespace kestrel::engine {
namespace {

using test::Device;
using test::make_device;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Info = MlsPastEpochDeletionPolicyInfo;

const MlsCiphersuite kSuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
const mls::Bytes kGroup = {'r', 'e', 't'};

// Adds one device to the engine fixture; its keys create the group and sign the commits. The group
// has no other member, so a commit can be merged at once without being delivered to anyone.
class RetentionTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    // The override replaces the base SetUp, so it has to be called here; engine_ belongs to the
    // base.
    test::EngineFixture::SetUp();
    device_ = make_device();
  }

  void create(uint32_t max_past_epochs) {
    MlsGroupConfig config = MlsGroupConfig::default_config(kSuite);
    config.max_past_epochs = max_past_epochs;
    auto r = engine_->create_group(config, device_.signer(), device_.public_key(), device_.public_key(),
                                   kGroup, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // Moves the group on by `n` epochs with commits of its own.
  void advance(int n) {
    for (int i = 0; i < n; ++i) {
      // Each round is a run_persisted call of its own, so the group is loaded and stored once per
      // epoch. A new group starts at epoch 0: advance(3) leaves it at epoch 3 with 0, 1 and 2
      // behind it.
      auto st = engine_->run_persisted<Unit>(
          Load::for_group(kGroup), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
            MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(kGroup, p));
            auto signer = signer_from_json(device_.signer());
            MLS_TRY_ASSIGN(auto key, signer->key());
            MLS_TRY_STATUS(group.commit(key, mls::CommitOptions{}, p.rng(), unix_now()));
            // The commit alone is only pending; the merge is what moves the group to the next
            // epoch and makes the former one a past epoch.
            MLS_TRY_STATUS(group.merge_pending_commit());
            return Persist<Unit>{Unit{}, kGroup};
          });
      ASSERT_TRUE(st.ok()) << st.error();
    }
  }

  std::vector<uint64_t> past_epochs() {
    auto r = engine_->run_read_only<std::vector<uint64_t>>(
        Load::for_group(kGroup), [&](EngineProvider& p) -> mls::Result<std::vector<uint64_t>> {
          MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(kGroup, p));
          return group.past_epochs();
        });
    EXPECT_TRUE(r.ok()) << r.error();
    // A failed read gives an empty list, which would satisfy a check for emptiness, but the EXPECT
    // above has already failed the test.
    return r.ok() ? *r : std::vector<uint64_t>{};
  }

  Info policy() {
    auto r = engine_->past_epoch_deletion_policy(kGroup);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Info{};
  }

  Device device_;
};

TEST_F(RetentionTest, PolicyReadsBackAsSet) {
  create(0);
  EXPECT_EQ(policy(), (Info{false, 0}));
  // 4294967294 is 2^32 - 2, the largest maximum the setter takes; one more is refused.
  ASSERT_TRUE(engine_->set_past_epoch_deletion_policy_max_epochs(kGroup, 4294967294U).ok());
  EXPECT_EQ(policy(), (Info{false, 4294967294U}));
  ASSERT_TRUE(engine_->set_past_epoch_deletion_policy_keep_all(kGroup).ok());
  // Keep-all reports a maximum of 0, so the number means something only together with the flag:
  // {false, 0} keeps nothing, {true, 0} keeps everything.
  EXPECT_EQ(policy(), (Info{true, 0}));
  reopen();
  EXPECT_EQ(policy(), (Info{true, 0}));

  // Reading writes nothing.
  const std::string before = file();
  EXPECT_EQ(policy(), (Info{true, 0}));
  EXPECT_EQ(file(), before);
}

// At creation the largest uint32_t reads back as keep-all, while the setter refuses the same
// number and leaves keep-all to a call of its own.
TEST_F(RetentionTest, GroupCreatedWithTheLargestMaximumReadsAsKeepAll) {
  create(4294967295U);
  EXPECT_EQ(policy(), (Info{true, 0}));
}

// Closing the engine first reveals the order of the checks: if the closed state were tested before
// the arguments, the first two calls would answer "MlsEngine is closed" too.
TEST_F(RetentionTest, RefusedArgumentsAnswerAtOnceEvenWhenClosed) {
  create(2);
  engine_->close();
  auto max = engine_->set_past_epoch_deletion_policy_max_epochs(kGroup, 4294967295U);
  ASSERT_FALSE(max.ok());
  EXPECT_THAT(max.error(), StartsWith("maxEpochs must be below 4294967295"));
  auto before = engine_->delete_past_epoch_secrets_before(kGroup, 253402300800ULL, std::nullopt);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(
      before.error(),
      "Not a representable instant: 253402300800 seconds after the Unix epoch is past 9999-12-31T23:59:59Z");
  // 253402300799 is the last second of the year 9999. It passes the argument check that refused
  // the next second, and so gets as far as the closed engine.
  auto accepted = engine_->delete_past_epoch_secrets_before(kGroup, 253402300799ULL, std::nullopt);
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error(), "MlsEngine is closed");
}

TEST_F(RetentionTest, LoweringTheMaximumDropsTheOldestAndRaisingRestoresNothing) {
  create(5);
  advance(3);
  EXPECT_EQ(past_epochs(), (std::vector<uint64_t>{0, 1, 2}));
  // The new maximum applies at once, without waiting for a commit: of 0, 1, 2 the oldest goes.
  ASSERT_TRUE(engine_->set_past_epoch_deletion_policy_max_epochs(kGroup, 2).ok());
  EXPECT_EQ(past_epochs(), (std::vector<uint64_t>{1, 2}));
  ASSERT_TRUE(engine_->set_past_epoch_deletion_policy_max_epochs(kGroup, 5).ok());
  EXPECT_EQ(past_epochs(), (std::vector<uint64_t>{1, 2}));
  // Raising the maximum only makes room. Epoch 0 stays lost, so the next commit adds 3 to 1 and 2.
  advance(1);
  reopen();
  EXPECT_EQ(past_epochs(), (std::vector<uint64_t>{1, 2, 3}));

  ASSERT_TRUE(engine_->set_past_epoch_deletion_policy_max_epochs(kGroup, 0).ok());
  EXPECT_TRUE(past_epochs().empty());
  // With a maximum of 0 the epoch left by this commit, 4, is not kept either.
  advance(1);
  EXPECT_TRUE(past_epochs().empty());
  EXPECT_EQ(policy(), (Info{false, 0}));
}

// The deletions take a time condition and an optional cap as last argument. The cap works even if
// the condition matches nothing, and drops the oldest first: caps of 3, 2 and 1 remove epochs 0, 1
// and 2 in turn.
TEST_F(RetentionTest, Deletions) {
  create(10);
  advance(4);
  ASSERT_EQ(past_epochs(), (std::vector<uint64_t>{0, 1, 2, 3}));
  const uint64_t long_ago = 1000;

  // Every entry has a timestamp: nothing goes, but the cap applies.
  ASSERT_TRUE(engine_->delete_past_epoch_secrets_without_timestamps(kGroup, std::nullopt).ok());
  EXPECT_EQ(past_epochs(), (std::vector<uint64_t>{0, 1, 2, 3}));
  // No entry is older than second 0, so losing epoch 0 is the work of the cap alone.
  ASSERT_TRUE(engine_->delete_past_epoch_secrets_before(kGroup, 0, 3).ok());
  EXPECT_EQ(past_epochs(), (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_TRUE(engine_->delete_past_epoch_secrets_before(kGroup, long_ago, std::nullopt).ok());
  EXPECT_EQ(past_epochs(), (std::vector<uint64_t>{1, 2, 3}));
  // Nothing is older than a day yet.
  ASSERT_TRUE(engine_->delete_past_epoch_secrets_older_than(kGroup, 86400, 2).ok());
  EXPECT_EQ(past_epochs(), (std::vector<uint64_t>{2, 3}));
  ASSERT_TRUE(engine_->delete_past_epoch_secrets_without_timestamps(kGroup, 1).ok());
  EXPECT_EQ(past_epochs(), (std::vector<uint64_t>{3}));
  // Everything was installed before the end of time.
  ASSERT_TRUE(engine_->delete_past_epoch_secrets_before(kGroup, 253402300799ULL, std::nullopt).ok());
  EXPECT_TRUE(past_epochs().empty());

  // Refills the emptied list with epochs 4 and 5, so that deleting everything has something to
  // delete.
  advance(2);
  ASSERT_EQ(past_epochs().size(), 2u);
  ASSERT_TRUE(engine_->delete_all_past_epoch_secrets(kGroup).ok());
  reopen();
  EXPECT_TRUE(past_epochs().empty());
  // The policy is not changed by deletions; an empty list is no error.
  EXPECT_EQ(policy(), (Info{false, 10}));
  EXPECT_TRUE(engine_->delete_all_past_epoch_secrets(kGroup).ok());
  EXPECT_TRUE(engine_->delete_past_epoch_secrets_older_than(kGroup, 0, 0).ok());
}

TEST_F(RetentionTest, UnknownGroupIsReportedAndNothingWritten) {
  create(1);
  // Taken after the group was created, so the comparison at the end covers only the calls with the
  // unknown id.
  const std::string before = file();
  const mls::Bytes other = {'n', 'o'};
  const std::vector<mls::Status> results = {
      engine_->set_past_epoch_deletion_policy_keep_all(other),
      engine_->set_past_epoch_deletion_policy_max_epochs(other, 3),
      engine_->delete_all_past_epoch_secrets(other),
      engine_->delete_past_epoch_secrets_older_than(other, 5, std::nullopt),
      engine_->delete_past_epoch_secrets_before(other, 5, 1),
      engine_->delete_past_epoch_secrets_without_timestamps(other, std::nullopt),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No group found in storage");
  }
  auto read = engine_->past_epoch_deletion_policy(other);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "No group found in storage");
  EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace kestrel::engine
