// Index arithmetic of the array representation of a ratchet tree: leaf i is
// node 2i, parents sit at odd indices. Every function is total: a node
// without the asked relative (a leaf's children, the root's parent) gives
// nullopt instead of failing. Leaf counts are powers of two, as the ratchet
// tree always is.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mls::tree_math {

// Level of a node: leaves are 0, a parent is one above its highest child.
uint32_t level(uint32_t x);
// Number of nodes of a tree with `n_leaves` leaves (0 for an empty tree).
uint32_t node_width(uint32_t n_leaves);
// Root node of a tree with `n_leaves` leaves (n_leaves >= 1).
uint32_t root(uint32_t n_leaves);
std::optional<uint32_t> left(uint32_t x);
std::optional<uint32_t> right(uint32_t x);
// Parent and sibling inside a tree of `n_leaves` leaves; nullopt for the root
// and for nodes outside the tree.
std::optional<uint32_t> parent(uint32_t x, uint32_t n_leaves);
std::optional<uint32_t> sibling(uint32_t x, uint32_t n_leaves);
// Ancestors of `x` from its parent up to the root (empty for the root).
std::vector<uint32_t> direct_path(uint32_t x, uint32_t n_leaves);
// Siblings of `x` and of its ancestors below the root, leaf to root.
std::vector<uint32_t> copath(uint32_t x, uint32_t n_leaves);
// Lowest node on the direct paths of both nodes (a node counts as on its own path).
uint32_t common_ancestor(uint32_t x, uint32_t y);

inline constexpr uint32_t leaf_to_node(uint32_t leaf) { return 2 * leaf; }
inline constexpr uint32_t node_to_leaf(uint32_t node) { return node / 2; }
inline constexpr bool is_leaf(uint32_t node) { return (node & 1) == 0; }

}  // namespace mls::tree_math
