#include "mls/tree.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "mls/tree_math.h"
#include "parallel.h"

namespace mls {

namespace tmath = tree_math;

namespace {

// Node range [first, last] of the subtree under node x.
std::pair<uint32_t, uint32_t> subtree_span(uint32_t x) {
  const uint32_t k = tmath::level(x);
  const uint32_t half = (uint32_t(1) << k) - 1;
  return {x - half, x + half};
}

bool in_subtree(uint32_t x, uint32_t node) {
  const auto [first, last] = subtree_span(x);
  return node >= first && node <= last;
}

bool leaf_in_subtree(uint32_t x, uint32_t leaf_index) {
  const uint64_t n = uint64_t(leaf_index) * 2;
  return n <= 0xFFFFFFFFu && in_subtree(x, uint32_t(n));
}

uint32_t leaves_for(std::size_t array_size) {
  // Smallest power of two that holds the leaves of an array this long.
  const std::size_t leaves = (array_size + 1) / 2;
  uint32_t n = 1;
  while (n < leaves) n <<= 1;
  return n;
}

}  // namespace

Result<Tree> Tree::from_wire(const RatchetTree& wire) { return from_wire(RatchetTree(wire)); }

Result<Tree> Tree::from_wire(RatchetTree&& wire) {
  if (wire.nodes.empty()) return make_error("Invalid ratchet tree: no nodes");
  if (!wire.nodes.back()) return make_error("Invalid ratchet tree: the last node is blank");
  if (wire.nodes.size() % 2 == 0) return make_error("Invalid ratchet tree: even number of nodes");
  for (std::size_t i = 0; i < wire.nodes.size(); ++i) {
    const auto& n = wire.nodes[i];
    if (!n) continue;
    const bool want_leaf = i % 2 == 0;
    if ((n->node_type() == NodeType::leaf) != want_leaf) {
      return make_error("Invalid ratchet tree: node " + std::to_string(i) + " should be a " +
                        (want_leaf ? "leaf" : "parent"));
    }
  }
  Tree t;
  const std::size_t count = wire.nodes.size();
  t.nodes_ = std::move(wire.nodes);
  // Padded in place when the list has room, else moved once to an array of
  // the full width (never to one grown by doubling past it).
  const uint32_t width = tmath::node_width(leaves_for(count));
  t.nodes_.reserve(width);
  t.nodes_.resize(width);
  // Unmerged leaves are non-blank leaves below the parent that lists them.
  for (uint32_t p = 1; p < t.nodes_.size(); p += 2) {
    const ParentNode* pn = t.parent(p);
    if (!pn) continue;
    for (uint32_t l : pn->unmerged_leaves) {
      if (!leaf_in_subtree(p, l) || !t.leaf(l)) {
        return make_error("Invalid ratchet tree: parent " + std::to_string(p) + " lists leaf " +
                          std::to_string(l) + " as unmerged");
      }
    }
  }
  return t;
}

Result<Tree> Tree::from_bytes(ByteSpan bytes) {
  MLS_TRY_ASSIGN(RatchetTree wire, RatchetTree::from_bytes(bytes));
  return from_wire(std::move(wire));
}

RatchetTree Tree::to_wire() const {
  RatchetTree wire;
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  wire.nodes.assign(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(end));
  return wire;
}

Result<Bytes> Tree::to_wire_bytes() const {
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  Writer w(256 * end + 16);
  w.vector([&] {
    for (std::size_t i = 0; i < end; ++i) {
      w.presence(nodes_[i].has_value());
      if (nodes_[i]) nodes_[i]->encode(w);
    }
  });
  if (!w.ok()) return make_error(w.error());
  return w.take();
}

const LeafNode* Tree::leaf(uint32_t leaf_index) const {
  const uint64_t n = uint64_t(leaf_index) * 2;
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return nodes_[n]->leaf();
}

const ParentNode* Tree::parent(uint32_t node) const {
  if (blank(node)) return nullptr;
  return nodes_[node]->parent();
}

ParentNode* Tree::parent_mut(uint32_t node) {
  if (blank(node)) return nullptr;
  // The caller may change the node: its kept hash goes.
  touch(node);
  return std::get_if<ParentNode>(&nodes_[node]->value);
}

void Tree::touch(uint32_t node) {
  if (nodes_.empty()) return;
  const uint32_t top = tmath::level(tmath::root(leaf_count()));
  uint32_t x = node;
  uint32_t k = tmath::level(x);
  // A node whose hash is out of date has ancestors out of date too, so the
  // walk up stops at the first one already marked.
  while (x < hash_valid_.size() && hash_valid_[x]) {
    hash_valid_[x] = 0;
    if (k >= top) break;
    x = ((x >> (k + 1)) & 1) == 0 ? x + (uint32_t(1) << k) : x - (uint32_t(1) << k);
    ++k;
  }
}

void Tree::extend() {
  const uint32_t leaves = nodes_.empty() ? 1 : leaf_count() * 2;
  nodes_.resize(tmath::node_width(leaves));
  // The new nodes have no hash yet (the old ones keep theirs).
  if (!hash_valid_.empty()) hash_valid_.resize(nodes_.size(), 0);
}

uint32_t Tree::add_leaf(LeafNode leaf) {
  uint32_t index = 0;
  while (index < leaf_count() && !blank(2 * index)) ++index;
  if (index >= leaf_count()) extend();
  touch(2 * index);
  nodes_[2 * index].emplace();
  nodes_[2 * index]->value = std::move(leaf);
  for (uint32_t p : tmath::direct_path(2 * index, leaf_count())) {
    if (ParentNode* pn = parent_mut(p)) pn->unmerged_leaves.push_back(index);
  }
  return index;
}

void Tree::set_leaf(uint32_t leaf_index, LeafNode leaf) {
  auto& slot = nodes_.at(2 * std::size_t(leaf_index));
  touch(2 * leaf_index);
  slot.emplace();
  slot->value = std::move(leaf);
}

void Tree::set_parent(uint32_t node, ParentNode parent) {
  auto& slot = nodes_.at(node);
  touch(node);
  slot.emplace();
  slot->value = std::move(parent);
}

void Tree::blank_path(uint32_t leaf_index) {
  for (uint32_t p : tmath::direct_path(2 * leaf_index, leaf_count())) {
    touch(p);
    nodes_[p].reset();
  }
}

Status Tree::update_leaf(uint32_t leaf_index, LeafNode leaf) {
  if (!this->leaf(leaf_index)) return make_error("Leaf " + std::to_string(leaf_index) + " is blank");
  set_leaf(leaf_index, std::move(leaf));
  blank_path(leaf_index);
  return ok_status();
}

Status Tree::remove_leaf(uint32_t leaf_index) {
  if (!leaf(leaf_index)) return make_error("Leaf " + std::to_string(leaf_index) + " is blank");
  touch(2 * leaf_index);
  nodes_[2 * std::size_t(leaf_index)].reset();
  blank_path(leaf_index);
  truncate();
  return ok_status();
}

void Tree::truncate() {
  while (leaf_count() > 1) {
    const uint32_t root = tmath::root(leaf_count());
    const bool right_blank =
        std::all_of(nodes_.begin() + root + 1, nodes_.end(), [](const auto& n) { return !n.has_value(); });
    if (!right_blank) break;
    nodes_.resize(root);
    if (hash_valid_.size() > nodes_.size()) hash_valid_.resize(nodes_.size());
  }
}

std::vector<uint32_t> Tree::resolution(uint32_t node) const {
  std::vector<uint32_t> out;
  if (node >= nodes_.size()) return out;
  // Depth-first, left first, stopping at non-blank nodes.
  std::vector<uint32_t> stack{node};
  while (!stack.empty()) {
    const uint32_t x = stack.back();
    stack.pop_back();
    if (!blank(x)) {
      out.push_back(x);
      if (const ParentNode* p = nodes_[x]->parent()) {
        for (uint32_t l : p->unmerged_leaves) out.push_back(2 * l);
      }
      continue;
    }
    if (tmath::is_leaf(x)) continue;
    stack.push_back(*tmath::right(x));
    stack.push_back(*tmath::left(x));
  }
  return out;
}

std::vector<uint32_t> Tree::filtered_direct_path(uint32_t leaf_index) const {
  const uint32_t n = leaf_count();
  const auto path = tmath::direct_path(2 * leaf_index, n);
  const auto co = tmath::copath(2 * leaf_index, n);
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!resolution(co[i]).empty()) out.push_back(path[i]);
  }
  return out;
}

namespace {

// The input of a node's hash is written into `w`, which the caller reuses.
Bytes leaf_hash(const HashFunction& hash, Writer& w, uint32_t leaf_index, const LeafNode* leaf) {
  w.clear();
  w.u8(static_cast<uint8_t>(NodeType::leaf));
  w.u32(leaf_index);
  w.presence(leaf != nullptr);
  if (leaf) leaf->encode(w);
  return hash(w.bytes());
}

Bytes parent_node_hash(const HashFunction& hash, Writer& w, const ParentNode* parent, ByteSpan left,
                       ByteSpan right) {
  w.clear();
  w.u8(static_cast<uint8_t>(NodeType::parent));
  w.presence(parent != nullptr);
  if (parent) parent->encode(w);
  w.opaque(left);
  w.opaque(right);
  return hash(w.bytes());
}

}  // namespace

void Tree::hash_levels(const HashFunction& hash, uint32_t root, uint32_t from_level,
                       uint32_t to_level) const {
  // Within the subtree of `root`, level by level from `from_level` up:
  // children are ready before parents.
  const uint32_t span_first = root - ((uint32_t(1) << tmath::level(root)) - 1);
  const uint32_t span_last =
      std::min<uint32_t>(root + ((uint32_t(1) << tmath::level(root)) - 1), width() - 1);
  Writer w(512);
  for (uint32_t level = from_level; level <= to_level; ++level) {
    const uint32_t step = uint32_t(1) << (level + 1);
    const uint32_t half = level == 0 ? 0 : uint32_t(1) << (level - 1);
    for (uint32_t x = span_first + (uint32_t(1) << level) - 1; x <= span_last; x += step) {
      if (hash_valid_[x]) continue;
      if (level == 0) {
        hashes_[x] = leaf_hash(hash, w, x / 2, blank(x) ? nullptr : nodes_[x]->leaf());
      } else {
        hashes_[x] = parent_node_hash(hash, w, parent(x), hashes_[x - half], hashes_[x + half]);
      }
      hash_valid_[x] = 1;
    }
  }
}

const std::vector<Bytes>& Tree::tree_hashes(const HashFunction& hash) const {
  Bytes id = hash(ByteSpan());
  if (id != hash_id_) {
    hash_id_ = std::move(id);
    hash_valid_.assign(nodes_.size(), 0);
  }
  hashes_.resize(nodes_.size());
  hash_valid_.resize(nodes_.size(), 0);
  if (nodes_.empty()) return hashes_;
  const uint32_t root = tmath::root(leaf_count());
  const uint32_t top = tmath::level(root);
  // A large tree hashed for the first time is split into subtrees hashed
  // side by side (the hashes of distinct nodes are distinct slots); the
  // levels above them, and small or mostly hashed trees, are done here.
  constexpr uint32_t kSplitLevels = 3;
  constexpr std::size_t kParallelFrom = 512;
  uint32_t done_to = 0;
  const auto stale = static_cast<std::size_t>(std::count(hash_valid_.begin(), hash_valid_.end(), uint8_t(0)));
  if (top > kSplitLevels + 2 && stale >= kParallelFrom) {
    const uint32_t sub = top - kSplitLevels;
    const uint32_t parts = uint32_t(1) << kSplitLevels;
    detail::parallel_for(parts, 1, [&](std::size_t k) {
      const uint32_t sub_root = ((2 * static_cast<uint32_t>(k) + 1) << sub) - 1;
      hash_levels(hash, sub_root, 0, sub);
    });
    done_to = sub + 1;
  }
  hash_levels(hash, root, done_to, top);
  return hashes_;
}

Bytes Tree::tree_hash(const HashFunction& hash, uint32_t node) const {
  if (node >= nodes_.size()) return {};
  return tree_hashes(hash)[node];
}

Bytes Tree::tree_hash(const HashFunction& hash) const {
  if (nodes_.empty()) return {};
  return tree_hash(hash, tmath::root(leaf_count()));
}

// `excluded` is sorted without repeats: whether a subtree holds one of its
// leaves, and whether a leaf is one, takes a search, not a pass over it.
Bytes Tree::hash_excluding(const HashFunction& hash, uint32_t node, const std::vector<uint32_t>& excluded,
                           const std::vector<Bytes>& cached) const {
  const auto [first, last] = subtree_span(node);
  // Leaf indices of the subtree: first / 2 to last / 2.
  const auto from = std::lower_bound(excluded.begin(), excluded.end(), first / 2);
  const bool touched = from != excluded.end() && uint64_t(*from) * 2 <= last;
  if (!touched) return cached[node];
  Writer w;
  if (tmath::is_leaf(node)) return leaf_hash(hash, w, node / 2, nullptr);
  const Bytes l = hash_excluding(hash, *tmath::left(node), excluded, cached);
  const Bytes r = hash_excluding(hash, *tmath::right(node), excluded, cached);
  const ParentNode* p = parent(node);
  if (!p) return parent_node_hash(hash, w, nullptr, l, r);
  ParentNode copy = *p;
  std::erase_if(copy.unmerged_leaves,
                [&](uint32_t u) { return std::binary_search(excluded.begin(), excluded.end(), u); });
  return parent_node_hash(hash, w, &copy, l, r);
}

Bytes Tree::parent_hash(const HashFunction& hash, uint32_t p, uint32_t sibling,
                        const std::vector<Bytes>& hashes) const {
  const ParentNode* pn = parent(p);
  if (!pn) return {};
  std::vector<uint32_t> excluded = pn->unmerged_leaves;
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  const Bytes original = hash_excluding(hash, sibling, excluded, hashes);
  Writer w;
  w.opaque(pn->encryption_key);
  w.opaque(pn->parent_hash);
  w.opaque(original);
  return hash(w.bytes());
}

namespace {

// The parent_hash field of a node, when it has one.
const Bytes* parent_hash_field(const Node& n) {
  if (const ParentNode* p = n.parent()) return &p->parent_hash;
  const LeafNode* l = n.leaf();
  if (l->leaf_node_source == LeafNodeSource::commit) return &l->parent_hash;
  return nullptr;
}

}  // namespace

// P links to D, a node of the resolution of P's child C, when D's parent
// hash is P's and the rest of that resolution (every entry other than D) is
// P's unmerged leaves under C. Sorted, the resolution is those leaves and
// the copies of D: the one value D can have is found in one pass, so that a
// tree of many leaves is judged in time n log n (a pass per candidate was
// quadratic: a tree whose root is its only parent).
Status Tree::verify_parent_hashes(const HashFunction& hash) const {
  const std::vector<Bytes>& hashes = tree_hashes(hash);
  for (uint32_t p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent(p);
    if (!pn) continue;
    int links = 0;
    const uint32_t kids[2] = {*tmath::left(p), *tmath::right(p)};
    for (int side = 0; side < 2; ++side) {
      const uint32_t c = kids[side], s = kids[1 - side];
      std::vector<uint32_t> res = resolution(c);
      // P's unmerged leaves under C, as node indices.
      std::vector<uint32_t> unmerged_under_c;
      for (uint32_t l : pn->unmerged_leaves) {
        if (leaf_in_subtree(c, l)) unmerged_under_c.push_back(2 * l);
      }
      if (res.size() <= unmerged_under_c.size()) continue;
      std::sort(res.begin(), res.end());
      std::sort(unmerged_under_c.begin(), unmerged_under_c.end());
      // What the resolution holds beyond the unmerged leaves (each of which
      // it must hold as often): the copies of D, one value.
      std::vector<uint32_t> beyond;
      std::set_difference(res.begin(), res.end(), unmerged_under_c.begin(), unmerged_under_c.end(),
                          std::back_inserter(beyond));
      if (beyond.size() != res.size() - unmerged_under_c.size() || beyond.front() != beyond.back()) continue;
      const uint32_t d = beyond.front();
      // Every copy of D leaves the resolution with it: D is none of the leaves.
      if (std::binary_search(unmerged_under_c.begin(), unmerged_under_c.end(), d) || blank(d)) continue;
      const Bytes* field = parent_hash_field(*nodes_[d]);
      if (!field || *field != parent_hash(hash, p, s, hashes)) continue;
      links += static_cast<int>(beyond.size());
    }
    if (links != 1) return make_error("Parent node " + std::to_string(p) + " is not parent-hash valid");
  }
  return ok_status();
}

}  // namespace mls
