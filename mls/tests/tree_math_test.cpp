/*
 * Checks the array tree arithmetic, where leaves have even node numbers and parents odd ones, on
 * small trees and at its limits.
 */
#include "mls/tree_math.h"

#include <gtest/gtest.h>

namespace tmath = mls::tree_math;

TEST(TreeMath, PathsOfAnEightLeafTree) {
  // Leaf 2 is node 4; its ancestors are 5, 3 and the root 7.
  EXPECT_EQ(tmath::direct_path(4, 8), (std::vector<uint32_t>{5, 3, 7}));
  // The siblings of 4, 5 and 3, in that order.
  EXPECT_EQ(tmath::copath(4, 8), (std::vector<uint32_t>{6, 1, 11}));
  EXPECT_TRUE(tmath::direct_path(7, 8).empty());
  EXPECT_TRUE(tmath::copath(7, 8).empty());
  EXPECT_EQ(tmath::direct_path(0, 1), std::vector<uint32_t>{});
}

TEST(TreeMath, CommonAncestor) {
  struct Case {
    uint32_t x, y, want;
  } cases[] = {
      {0, 2, 1}, {0, 14, 7}, {4, 6, 5}, {8, 12, 11}, {2, 2, 2}, {1, 4, 3}, {3, 0, 3}, {5, 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tmath::common_ancestor(c.x, c.y), c.want) << c.x << "," << c.y;
    EXPECT_EQ(tmath::common_ancestor(c.y, c.x), c.want) << c.y << "," << c.x;
  }
}

TEST(TreeMath, OutsideTheTreeHasNoRelatives) {
  // Eight leaves give nodes 0 to 14, so 15 is the first outside.
  EXPECT_FALSE(tmath::parent(15, 8));
  EXPECT_FALSE(tmath::sibling(15, 8));
  EXPECT_FALSE(tmath::parent(0, 0));
  EXPECT_FALSE(tmath::left(0xFFFFFFFFu));
  EXPECT_FALSE(tmath::right(0xFFFFFFFFu));
  // The level is the number of trailing one bits, here all 32.
  EXPECT_EQ(tmath::level(0xFFFFFFFFu), 32u);
  EXPECT_TRUE(tmath::direct_path(99, 4).empty());
}
