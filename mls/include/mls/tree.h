// The public ratchet tree of a group in its array form: leaf i at node 2i,
// blank nodes empty. The tree is always full (a power of two leaves); its
// wire form (RatchetTree) drops the trailing blank nodes.
//
// Hashing is given as a function so that the tree itself needs no
// cryptographic provider: pass the group's ciphersuite hash.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "mls/messages.h"
#include "mls/result.h"

namespace mls {

using HashFunction = std::function<Bytes(ByteSpan)>;

class Tree {
 public:
  Tree() = default;

  // From the wire form: the last node must be non-blank, leaves must sit at
  // even and parents at odd positions; the tree is padded with blanks to
  // full width.
  static Result<Tree> from_wire(const RatchetTree& wire);
  static Result<Tree> from_wire(RatchetTree&& wire);
  static Result<Tree> from_bytes(ByteSpan bytes);
  // The wire form, without trailing blank nodes.
  RatchetTree to_wire() const;
  // The TLS encoding of the wire form, written without copying the nodes.
  Result<Bytes> to_wire_bytes() const;

  uint32_t width() const { return static_cast<uint32_t>(nodes_.size()); }
  uint32_t leaf_count() const { return (width() + 1) / 2; }

  bool blank(uint32_t node) const { return node >= width() || !nodes_[node].has_value(); }
  const std::optional<Node>& node(uint32_t node) const { return nodes_.at(node); }
  // The leaf node of a leaf index, nullptr when blank or outside the tree.
  const LeafNode* leaf(uint32_t leaf_index) const;
  // The parent node at a node index, nullptr when blank or not a parent.
  const ParentNode* parent(uint32_t node) const;
  ParentNode* parent_mut(uint32_t node);

  // Puts `leaf` at the leftmost blank leaf (extending the tree when none is
  // left) and lists it as unmerged at every non-blank parent above it.
  // Returns its leaf index.
  uint32_t add_leaf(LeafNode leaf);
  // Replaces the leaf of `leaf_index` and blanks its direct path.
  Status update_leaf(uint32_t leaf_index, LeafNode leaf);
  // Blanks the leaf and its direct path, then drops empty right halves.
  Status remove_leaf(uint32_t leaf_index);
  // Sets a parent node (path merging).
  void set_parent(uint32_t node, ParentNode parent);
  void set_leaf(uint32_t leaf_index, LeafNode leaf);
  // Blanks the direct path of a leaf (the leaf itself stays).
  void blank_path(uint32_t leaf_index);
  // Halves the tree while its right half is all blank.
  void truncate();

  // Non-blank nodes covering the subtree of `node`, left first, with
  // unmerged leaves after their parent.
  std::vector<uint32_t> resolution(uint32_t node) const;
  // The direct path of a leaf without the nodes whose copath child has an
  // empty resolution.
  std::vector<uint32_t> filtered_direct_path(uint32_t leaf_index) const;

  // Tree hash of `node` (RFC 9420 section 7.8); of the root with tree_hash().
  Bytes tree_hash(const HashFunction& hash, uint32_t node) const;
  Bytes tree_hash(const HashFunction& hash) const;
  // Tree hashes of all nodes, in node order. The hashes are kept with the
  // tree: a change to a node recomputes only that node and its ancestors on
  // the next call. The reference stays valid until the tree changes. A
  // large tree is hashed on several threads: `hash` must allow that. As the
  // kept hashes change, one tree is not hashed from two threads at once.
  const std::vector<Bytes>& tree_hashes(const HashFunction& hash) const;

  // Parent hash of parent `p` with copath child `sibling`, where `p` has the
  // given parent_hash field value, over the original tree hash of `sibling`
  // (the sibling's hash with p's unmerged leaves blanked).
  Bytes parent_hash(const HashFunction& hash, uint32_t p, uint32_t sibling,
                    const std::vector<Bytes>& tree_hashes) const;
  // Checks that every non-blank parent is parent-hash valid: exactly one
  // descendant links to it by its parent_hash.
  Status verify_parent_hashes(const HashFunction& hash) const;

  // Trees are equal when their nodes are; the kept hashes do not count.
  bool operator==(const Tree& other) const { return nodes_ == other.nodes_; }

 private:
  void extend();
  // Computes the out-of-date kept hashes of the subtree of `root` on the
  // levels from `from_level` to `to_level`.
  void hash_levels(const HashFunction& hash, uint32_t root, uint32_t from_level, uint32_t to_level) const;
  // Marks the kept hash of `node` and of its ancestors as out of date.
  void touch(uint32_t node);
  Bytes hash_excluding(const HashFunction& hash, uint32_t node, const std::vector<uint32_t>& excluded,
                       const std::vector<Bytes>& cached) const;

  std::vector<std::optional<Node>> nodes_;
  // Kept tree hashes, one per node, valid where hash_valid_ is set, for the
  // hash function whose digest of no bytes is hash_id_.
  mutable std::vector<Bytes> hashes_;
  mutable std::vector<uint8_t> hash_valid_;
  mutable Bytes hash_id_;
};

}  // namespace mls
