#include "mls/tree.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>

#include "mls/tree_math.h"

using namespace mls;

namespace {

LeafNode leaf(uint8_t tag) {
  LeafNode l;
  l.encryption_key.assign(32, tag);
  l.signature_key.assign(32, uint8_t(tag + 100));
  l.credential = Credential::basic(Bytes{tag});
  l.leaf_node_source = LeafNodeSource::update;
  l.signature.assign(64, tag);
  return l;
}

ParentNode parent(uint8_t tag, std::vector<uint32_t> unmerged = {}) {
  return ParentNode{Bytes(32, tag), {}, std::move(unmerged)};
}

// Builds a wire tree from a map of node index to node.
RatchetTree wire(std::size_t size, std::initializer_list<std::pair<uint32_t, Node>> nodes) {
  RatchetTree t;
  t.nodes.resize(size);
  for (const auto& [i, n] : nodes) t.nodes[i] = n;
  return t;
}

HashFunction sha256() {
  return [](ByteSpan d) {
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
  };
}

}  // namespace

TEST(Tree, AddFillsTheLeftmostBlankThenExtends) {
  Tree t;
  EXPECT_EQ(t.add_leaf(leaf(1)), 0u);
  EXPECT_EQ(t.width(), 1u);
  EXPECT_EQ(t.add_leaf(leaf(2)), 1u);
  EXPECT_EQ(t.add_leaf(leaf(3)), 2u);
  EXPECT_EQ(t.width(), 7u);
  EXPECT_EQ(t.leaf_count(), 4u);
  // A parent set above leaves 0-1 and the root: a new leaf is unmerged at the root only.
  t.set_parent(1, parent(9));
  t.set_parent(3, parent(8));
  ASSERT_TRUE(t.remove_leaf(1).ok());
  EXPECT_EQ(t.parent(1), nullptr);  // blanked with the removed leaf's path
  EXPECT_EQ(t.parent(3), nullptr);
  t.set_parent(3, parent(8, {0}));
  EXPECT_EQ(t.add_leaf(leaf(4)), 1u);
  EXPECT_EQ(t.parent(3)->unmerged_leaves, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(t.add_leaf(leaf(5)), 3u);
  EXPECT_EQ(t.parent(3)->unmerged_leaves, (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_FALSE(t.remove_leaf(7).ok());
}

TEST(Tree, RemoveTruncatesEmptyRightHalves) {
  Tree t;
  for (uint8_t i = 0; i < 5; ++i) t.add_leaf(leaf(i));
  EXPECT_EQ(t.leaf_count(), 8u);
  ASSERT_TRUE(t.remove_leaf(4).ok());
  EXPECT_EQ(t.leaf_count(), 4u);
  ASSERT_TRUE(t.remove_leaf(2).ok());
  ASSERT_TRUE(t.remove_leaf(3).ok());
  EXPECT_EQ(t.leaf_count(), 2u);
  ASSERT_TRUE(t.remove_leaf(0).ok());
  EXPECT_EQ(t.leaf_count(), 2u);  // leaf 1 remains on the right
  // The wire form drops trailing blanks and reads back to the same tree.
  Tree u;
  for (uint8_t i = 0; i < 3; ++i) u.add_leaf(leaf(i));
  const RatchetTree w = u.to_wire();
  EXPECT_EQ(w.nodes.size(), 5u);
  auto back = Tree::from_wire(w);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == u);
}

TEST(Tree, ResolutionAndFilteredDirectPath) {
  // Leaves A B _ D E F _ H; X[B] over leaves 0-3 (node 3), Y over E F (node 9).
  auto t = Tree::from_wire(wire(15, {{0, Node{leaf(0)}},
                                     {2, Node{leaf(1)}},
                                     {6, Node{leaf(3)}},
                                     {8, Node{leaf(4)}},
                                     {10, Node{leaf(5)}},
                                     {14, Node{leaf(7)}},
                                     {3, Node{parent(20, {1})}},
                                     {9, Node{parent(21)}}}));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->resolution(3), (std::vector<uint32_t>{3, 2}));
  EXPECT_TRUE(t->resolution(4).empty());
  EXPECT_TRUE(t->resolution(12).empty());
  EXPECT_EQ(t->resolution(7), (std::vector<uint32_t>{3, 2, 9, 14}));
  EXPECT_EQ(t->resolution(13), (std::vector<uint32_t>{14}));

  // Leaves A B _ _ E F G _; T (1), X (9), Y (11), W root (7).
  auto f = Tree::from_wire(wire(13, {{0, Node{leaf(0)}},
                                     {2, Node{leaf(1)}},
                                     {8, Node{leaf(4)}},
                                     {10, Node{leaf(5)}},
                                     {12, Node{leaf(6)}},
                                     {1, Node{parent(30)}},
                                     {7, Node{parent(31)}},
                                     {9, Node{parent(32)}},
                                     {11, Node{parent(33)}}}));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->filtered_direct_path(0), (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(f->filtered_direct_path(4), (std::vector<uint32_t>{9, 11, 7}));
  EXPECT_EQ(f->filtered_direct_path(6), (std::vector<uint32_t>{11, 7}));
}

TEST(Tree, MalformedWireTreesAreRefused) {
  struct Case {
    const char* name;
    RatchetTree tree;
    const char* error_part;
  } cases[] = {
      {"empty", RatchetTree{}, "no nodes"},
      {"trailing blank", wire(3, {{0, Node{leaf(0)}}}), "last node is blank"},
      {"even length", wire(2, {{0, Node{leaf(0)}}, {1, Node{parent(1)}}}), "even number of nodes"},
      {"parent at a leaf position", wire(3, {{0, Node{leaf(0)}}, {2, Node{parent(1)}}}),
       "node 2 should be a leaf"},
      {"leaf at a parent position", wire(3, {{1, Node{leaf(1)}}, {2, Node{leaf(0)}}}),
       "node 1 should be a parent"},
      {"unmerged leaf outside the subtree",
       wire(7, {{0, Node{leaf(0)}}, {1, Node{parent(1, {2})}}, {4, Node{leaf(2)}}, {6, Node{leaf(3)}}}),
       "lists leaf 2 as unmerged"},
      {"blank unmerged leaf inside",
       wire(5, {{0, Node{leaf(0)}}, {3, Node{parent(1, {1})}}, {4, Node{leaf(2)}}}),
       "lists leaf 1 as unmerged"},
  };
  for (const auto& c : cases) {
    auto r = Tree::from_wire(c.tree);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(Tree, TamperedParentsFailParentHashVerification) {
  std::ifstream in(std::string(MLS_TEST_DATA_DIR) + "/tree-validation.json");
  ASSERT_TRUE(in);
  const auto cases = nlohmann::json::parse(in);
  // A full tree of 8 members on a SHA-256 suite.
  const auto& c = cases.at(2);
  ASSERT_EQ(c.at("cipher_suite").get<int>(), 1);
  const std::string hex = c.at("tree").get<std::string>();
  Bytes bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  auto tree = Tree::from_bytes(bytes);
  ASSERT_TRUE(tree.ok()) << tree.error();
  ASSERT_TRUE(tree->verify_parent_hashes(sha256()).ok());

  for (uint32_t p = 1; p < tree->width(); p += 2) {
    if (!tree->parent(p)) continue;
    Tree changed = *tree;
    changed.parent_mut(p)->encryption_key[0] ^= 1;
    auto st = changed.verify_parent_hashes(sha256());
    ASSERT_FALSE(st.ok()) << "node " << p;
    EXPECT_NE(st.error().find("is not parent-hash valid"), std::string::npos);
    EXPECT_NE(changed.tree_hash(sha256()), tree->tree_hash(sha256()));
  }
}

// The hashes a tree keeps must follow every kind of change: after each step
// they equal the hashes of the same tree decoded afresh from its wire bytes.
TEST(Tree, KeptHashesFollowEveryChange) {
  const HashFunction sha = sha256();
  // A second hash function: kept hashes of the first must not be reused.
  const HashFunction other = [sha](ByteSpan d) {
    Bytes prefixed{0x42};
    prefixed.insert(prefixed.end(), d.begin(), d.end());
    return sha(prefixed);
  };
  Tree t;
  for (uint8_t i = 0; i < 3; ++i) t.add_leaf(leaf(i));
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"add into a blank leaf", [&] { t.add_leaf(leaf(10)); }},
      {"add that extends the tree", [&] { t.add_leaf(leaf(11)); }},
      {"set a parent", [&] { t.set_parent(3, parent(20)); }},
      {"set the root", [&] { t.set_parent(7, parent(21, {4})); }},
      {"add listed as unmerged", [&] { t.add_leaf(leaf(12)); }},
      {"change a parent in place", [&] { t.parent_mut(3)->parent_hash = Bytes(32, 7); }},
      {"set a leaf", [&] { t.set_leaf(1, leaf(30)); }},
      {"update a leaf", [&] { ASSERT_TRUE(t.update_leaf(0, leaf(31)).ok()); }},
      {"blank a path", [&] { t.blank_path(5); }},
      {"remove a leaf", [&] { ASSERT_TRUE(t.remove_leaf(2).ok()); }},
      {"shrink and grow back",
       [&] {
         for (uint32_t l : {5u, 4u}) ASSERT_TRUE(t.remove_leaf(l).ok());
         ASSERT_EQ(t.leaf_count(), 4u);
         for (uint8_t i = 40; i < 44; ++i) t.add_leaf(leaf(i));
       }},
  };
  for (const auto& step : steps) {
    (void)t.tree_hashes(sha);  // every step starts from a fully hashed tree
    step.change();
    auto bytes = t.to_wire_bytes();
    ASSERT_TRUE(bytes.ok()) << step.name;
    EXPECT_EQ(*bytes, *t.to_wire().to_bytes()) << step.name;
    auto fresh = Tree::from_bytes(*bytes);
    ASSERT_TRUE(fresh.ok()) << step.name << ": " << fresh.error();
    EXPECT_EQ(t.tree_hashes(sha), fresh->tree_hashes(sha)) << step.name;
    EXPECT_EQ(t.tree_hash(sha), fresh->tree_hash(sha)) << step.name;
    EXPECT_EQ(t.tree_hash(other), fresh->tree_hash(other)) << step.name;
    EXPECT_NE(t.tree_hash(other), t.tree_hash(sha)) << step.name;
  }
}

// A tree wide enough to be hashed on several threads gives the hashes of the
// node by node definition.
TEST(Tree, LargeTreeHashesMatchTheRecursiveDefinition) {
  const HashFunction sha = sha256();
  Tree t;
  for (uint32_t i = 0; i < 700; ++i) t.add_leaf(leaf(uint8_t(i)));
  for (uint32_t p = 1; p < t.width(); p += 12) t.set_parent(p, parent(uint8_t(p)));
  ASSERT_TRUE(t.remove_leaf(333).ok());
  const std::vector<Bytes> hashes = t.tree_hashes(sha);
  ASSERT_EQ(hashes.size(), t.width());
  // Recomputed from the children, bottom up, without the kept hashes.
  for (uint32_t x = 1; x < t.width(); x += 2) {
    uint32_t level = 0;
    while (((x >> level) & 1) == 1) ++level;
    const uint32_t half = uint32_t(1) << (level - 1);
    Writer w;
    w.u8(static_cast<uint8_t>(NodeType::parent));
    const ParentNode* p = t.parent(x);
    w.presence(p != nullptr);
    if (p) p->encode(w);
    w.opaque(hashes[x - half]);
    w.opaque(hashes[x + half]);
    EXPECT_EQ(hashes[x], sha(w.bytes())) << "node " << x;
  }
  for (uint32_t x = 0; x < t.width(); x += 2) {
    Writer w;
    w.u8(static_cast<uint8_t>(NodeType::leaf));
    w.u32(x / 2);
    const LeafNode* l = t.leaf(x / 2);
    w.presence(l != nullptr);
    if (l) l->encode(w);
    EXPECT_EQ(hashes[x], sha(w.bytes())) << "node " << x;
  }
}

// A tree whose root is its only parent: the root links to the one leaf the
// rest of whose side is the root's unmerged leaves, and to no other, however
// many leaves of that side carry the root's parent hash.
TEST(Tree, ARootThatIsTheOnlyParentIsJudgedByItsUnmergedLeaves) {
  constexpr uint32_t kLeaves = 1024;
  const uint32_t root = kLeaves - 1;
  auto build = [&](std::vector<uint32_t> unmerged, bool every_left_leaf_links) {
    RatchetTree w;
    w.nodes.resize(2 * kLeaves - 1);
    for (uint32_t i = 0; i < kLeaves; ++i) {
      LeafNode l = leaf(uint8_t(i));
      l.leaf_node_source = LeafNodeSource::commit;
      w.nodes[2 * i] = Node{l};
    }
    w.nodes[root] = Node{parent(0xEE, std::move(unmerged))};
    Tree t = *Tree::from_wire(w);
    const Bytes ph = t.parent_hash(sha256(), root, *tree_math::right(root), t.tree_hashes(sha256()));
    Tree out = t;
    for (uint32_t i = 0; i < (every_left_leaf_links ? kLeaves / 2 : 1); ++i) {
      LeafNode l = *t.leaf(i);
      l.parent_hash = ph;
      out.set_leaf(i, l);
    }
    return out;
  };
  std::vector<uint32_t> all_but_first(kLeaves - 1);
  std::iota(all_but_first.begin(), all_but_first.end(), 1u);
  EXPECT_TRUE(build(all_but_first, false).verify_parent_hashes(sha256()).ok());
  // Every left leaf carries the root's parent hash: leaf 0 links, the others
  // do not (the rest of the side is not the unmerged leaves); and without
  // unmerged leaves none does.
  EXPECT_TRUE(build(all_but_first, true).verify_parent_hashes(sha256()).ok());
  EXPECT_FALSE(build({}, true).verify_parent_hashes(sha256()).ok());
  // Leaf 1 unmerged as well: the rest of the side is no longer the unmerged leaves.
  std::vector<uint32_t> with_first = all_but_first;
  with_first.insert(with_first.begin(), 0);
  EXPECT_FALSE(build(with_first, false).verify_parent_hashes(sha256()).ok());
}
