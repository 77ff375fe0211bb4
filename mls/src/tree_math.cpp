/*
 * Index arithmetic for a binary tree stored as an array, with leaves at even indices and parents
 * at odd ones. Links are computed from the bits of an index, and the paths are built by repeating
 * the parent step up to the root.
 */
#include "mls/tree_math.h"

namespace mls::tree_math {

namespace {

// Exponent of the largest power of two not above x (0 for x == 0).
uint32_t log2_floor(uint32_t x) {
  uint32_t k = 0;
  while ((x >> k) > 1) ++k;
  return k;
}

}  // namespace

// Counts trailing one bits: node 3 (binary 011) has level 2, and an even index, a leaf, has level
// 0.
uint32_t level(uint32_t x) {
  uint32_t k = 0;
  while (k < 32 && ((x >> k) & 1) == 1) ++k;
  return k;
}

uint32_t node_width(uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }

uint32_t root(uint32_t n_leaves) {
  const uint32_t w = node_width(n_leaves);
  return (uint32_t(1) << log2_floor(w)) - 1;
}

std::optional<uint32_t> left(uint32_t x) {
  const uint32_t k = level(x);
  if (k == 0 || k >= 32) return std::nullopt;
  return x ^ (uint32_t(1) << (k - 1));
}

std::optional<uint32_t> right(uint32_t x) {
  const uint32_t k = level(x);
  if (k == 0 || k >= 32) return std::nullopt;
  return x ^ (uint32_t(3) << (k - 1));
}

std::optional<uint32_t> parent(uint32_t x, uint32_t n_leaves) {
  if (n_leaves == 0 || x >= node_width(n_leaves) || x == root(n_leaves)) return std::nullopt;
  const uint32_t k = level(x);
  const uint32_t b = (x >> (k + 1)) & 1;
  // Sets the lowest zero bit and clears the one above it. Node 5 (101) has k = 1 and b = 1, so 7 ^
  // 4 gives 3.
  return (x | (uint32_t(1) << k)) ^ (b << (k + 1));
}

std::optional<uint32_t> sibling(uint32_t x, uint32_t n_leaves) {
  const auto p = parent(x, n_leaves);
  if (!p) return std::nullopt;
  const auto l = left(*p);
  const auto r = right(*p);
  if (x < *p) return r;
  return l;
}

std::vector<uint32_t> direct_path(uint32_t x, uint32_t n_leaves) {
  std::vector<uint32_t> d;
  for (auto p = parent(x, n_leaves); p; p = parent(*p, n_leaves)) d.push_back(*p);
  return d;
}

std::vector<uint32_t> copath(uint32_t x, uint32_t n_leaves) {
  std::vector<uint32_t> c;
  uint32_t cur = x;
  for (auto p = parent(cur, n_leaves); p; p = parent(cur, n_leaves)) {
    c.push_back(*sibling(cur, n_leaves));
    cur = *p;
  }
  return c;
}

uint32_t common_ancestor(uint32_t x, uint32_t y) {
  if (x == y) return x;
  const uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && ly < 32 && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && lx < 32 && (x >> lx) == (y >> lx)) return x;
  uint32_t xn = x, yn = y, k = 0;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  // Nodes 0 and 4 become equal after k = 3 shifts, giving 0 + 4 - 1 = 3.
  return (xn << k) + (uint32_t(1) << (k - 1)) - 1;
}

}  // namespace mls::tree_math
