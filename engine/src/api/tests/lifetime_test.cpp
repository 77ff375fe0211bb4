/*
 * Pins the edges of the lifetime check, the conversion from seconds to an instant, and the limits
 * on how many past epochs are kept. The lifetime table compares verdict and exact wording, while
 * the tests after it cover the last second that converts, the first that is refused, and the point
 * where a stored epoch count turns into keep-all.
 */
#include "engine/lifetime.h"

#include <gtest/gtest.h>

#include "engine/retention.h"

namespace kestrel::engine {
namespace {

TEST(CheckLifetimeAt, Table) {
  struct Case {
    uint64_t not_before, not_after, at;
    bool valid;
    const char* reason;
  };
  const Case cases[] = {
      {100, 200, 100, true, nullptr},
      {100, 200, 199, true, nullptr},
      {100, 200, 200, false, "Lifetime is in the past: not_after=200, now=200."},
      {100, 200, 99, false, "Lifetime is in the future: not_before=100, now=99."},
      // An empty or reversed period: past when at >= not_after, else future.
      {200, 100, 150, false, "Lifetime is in the past: not_after=100, now=150."},
      {200, 100, 50, false, "Lifetime is in the future: not_before=200, now=50."},
      {0, 253402300799, 253402300799, false,
       "Lifetime is in the past: not_after=253402300799, now=253402300799."},
  };
  // A lifetime that is not valid still gives an ok result: the verdict and reason travel in the
  // value, and an error is left for instants that cannot be represented.
  for (const Case& c : cases) {
    auto r = check_lifetime_at(c.not_before, c.not_after, c.at);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->valid, c.valid) << c.at;
    if (c.reason == nullptr) {
      EXPECT_FALSE(r->reason.has_value());
    } else {
      EXPECT_EQ(r->reason, std::optional<std::string>(c.reason));
    }
  }
}

TEST(CheckLifetimeAt, UnrepresentableInstantRefused) {
  // 253402300800 is one second past the largest instant the table accepts as input.
  auto r = check_lifetime_at(100, 200, 253402300800ULL);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a representable instant: 253402300800");
  auto max = check_lifetime_at(100, 200, UINT64_MAX);
  ASSERT_FALSE(max.ok());
  EXPECT_EQ(max.error(), "Not a representable instant: 18446744073709551615");
  // The conversion itself says why.
  auto instant = instant_from_secs(253402300800ULL);
  ASSERT_FALSE(instant.ok());
  EXPECT_EQ(
      instant.error(),
      "Not a representable instant: 253402300800 seconds after the Unix epoch is past 9999-12-31T23:59:59Z");
}

TEST(InstantFromSecs, LastRepresentableSecond) {
  auto last = instant_from_secs(253402300799ULL);
  ASSERT_TRUE(last.ok());
  const auto day = std::chrono::floor<std::chrono::days>(*last);
  const std::chrono::year_month_day ymd(day);
  EXPECT_EQ(ymd, std::chrono::year(9999) / 12 / 31);
  // 86399 is 24 * 3600 - 1, so the instant is 23:59:59 of that day.
  EXPECT_EQ((*last - day).count(), 86399);
  auto zero = instant_from_secs(0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->time_since_epoch().count(), 0);
}

TEST(Retention, MaxEpochsCheck) {
  auto ok = check_max_epochs(4294967294U);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 4294967294U);
  EXPECT_TRUE(check_max_epochs(0).ok());
  // The refused value is the maximum of uint32_t; 4294967294, one less, passed above.
  auto refused = check_max_epochs(4294967295U);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("maxEpochs must be below 4294967295"), std::string::npos);
  EXPECT_NE(refused.error().find("set_past_epoch_deletion_policy_keep_all"), std::string::npos);
}

TEST(Retention, PolicyInfoFromStoredPolicy) {
  using Info = MlsPastEpochDeletionPolicyInfo;
  EXPECT_EQ(Info::from_policy(true, 0), (Info{true, 0}));
  // With the keep-all flag set the stored count is dropped: 7 comes back as 0, so equal policies
  // compare equal.
  EXPECT_EQ(Info::from_policy(true, 7), (Info{true, 0}));
  // Without the flag, a count that check_max_epochs would refuse also reads as keep-all.
  // 4294967294 is the largest that stays a real limit, and 0 stays a limit of zero.
  EXPECT_EQ(Info::from_policy(false, 4294967295ULL), (Info{true, 0}));
  EXPECT_EQ(Info::from_policy(false, UINT64_MAX), (Info{true, 0}));
  EXPECT_EQ(Info::from_policy(false, 4294967294ULL), (Info{false, 4294967294U}));
  EXPECT_EQ(Info::from_policy(false, 0), (Info{false, 0}));
}

}  // namespace
}  // namespace kestrel::engine
