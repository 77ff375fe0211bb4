/*
 * Runs a five-member group through update paths: one member creates a path, the others process it,
 * and both sides must end with the same commit secret, tree and tree hash. SetUp builds the shared
 * tree, keys and group context; commit_and_check then carries the tree and keys from one commit to
 * the next, so the order of calls in a test decides which parent nodes hold keys. The other tests
 * start from such a state and expect processing to fail for an excluded leaf, or for a path or
 * context that was changed.
 */
#include "mls/treekem.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/validation.h"

using namespace mls;

namespace {

struct Member {
  crypto::SignaturePrivateKey signer;
  TreeKemPrivateKeys keys;
};

// A group of `n` members on ciphersuite 0x0001, every member with real keys.
class TreeKemGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t i = 0; i < 5; ++i) {
      auto sig = suite.generate_signature_key(rng);
      ASSERT_TRUE(sig.ok());
      auto kp = suite.generate_key_pair(rng);
      ASSERT_TRUE(kp.ok());
      LeafNode l;
      l.encryption_key = kp->public_key;
      l.signature_key = sig->public_bytes();
      l.credential = Credential::basic(Bytes{uint8_t('a' + i)});
      l.capabilities.versions = {1};
      l.capabilities.cipher_suites = {1};
      l.capabilities.credentials = {1};
      l.leaf_node_source = LeafNodeSource::key_package;
      l.lifetime = {0, ~uint64_t(0)};
      // A leaf from a key package is signed without group id or leaf index, so the empty id and
      // the 0 passed here do not enter the signed bytes.
      auto signature = suite.sign_with_label(*sig, "LeafNodeTBS", l.tbs({}, 0), rng);
      ASSERT_TRUE(signature.ok());
      l.signature = *signature;
      const uint32_t index = tree.add_leaf(l);
      Member m{*sig, {}};
      m.keys.leaf_index = index;
      // Private keys are filed by node index, and leaf i is node 2 * i: leaf 3 stores its key
      // under 6.
      m.keys.keys[2 * index] = kp->private_key;
      members.push_back(std::move(m));
    }
    context.cipher_suite = 1;
    context.group_id = {'g'};
    context.epoch = 3;
  }

  // `sender` commits a fresh path; every other member processes it.
  void commit_and_check(uint32_t sender) {
    // Sender and receivers each work on a copy of the tree from before the commit; the fixture's
    // own tree moves on only at the end.
    Tree sender_tree = tree;
    GroupContext ctx = context;
    auto created = create_update_path(sender_tree, suite, sender, *tree.leaf(sender), members[sender].signer,
                                      ctx, {}, rng);
    ASSERT_TRUE(created.ok()) << created.error();
    ASSERT_TRUE(sender_tree.verify_parent_hashes(tree_hash_function(suite)).ok());
    LeafNodeContext lc;
    lc.source = LeafNodeSource::commit;
    lc.group_id = context.group_id;
    lc.leaf_index = sender;
    ASSERT_TRUE(validate_leaf_node(created->path.leaf_node, lc, signature_verifier(suite)).ok());
    for (uint32_t j = 0; j < members.size(); ++j) {
      if (j == sender) continue;
      Tree t = tree;
      GroupContext rctx = context;
      // The stored keys go in, not a copy, so that parent keys gained here are at hand when a
      // later commit encrypts to those parents.
      auto got = process_update_path(t, suite, sender, created->path, members[j].keys, rctx, {});
      ASSERT_TRUE(got.ok()) << "member " << j << ": " << got.error();
      EXPECT_TRUE(got->commit_secret == created->commit_secret);
      EXPECT_TRUE(t == sender_tree);
      EXPECT_EQ(rctx.tree_hash, ctx.tree_hash);
    }
    tree = sender_tree;
    // Has to be copied before created is moved from on the next line.
    members[sender].keys = created->private_keys;
    last = std::move(*created);
  }

  crypto::CipherSuite suite{crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519};
  crypto::Rng rng = crypto::Rng::from_os();
  Tree tree;
  std::vector<Member> members;
  GroupContext context;
  CreatedUpdatePath last;
};

}  // namespace

TEST_F(TreeKemGroup, SuccessiveCommitsKeepEveryMemberInStep) {
  commit_and_check(0);
  commit_and_check(3);  // now encrypts to parents learned from the first commit
  // Leaf 4 has no neighbours in the right half, so only the root stays on its filtered path.
  commit_and_check(4);
  commit_and_check(1);
}

TEST_F(TreeKemGroup, NewMembersGetNoCiphertext) {
  commit_and_check(0);
  Tree t = tree;
  GroupContext ctx = context;
  auto created = create_update_path(t, suite, 1, *tree.leaf(1), members[1].signer, ctx, {4}, rng);
  ASSERT_TRUE(created.ok()) << created.error();
  // Leaf 4 sits alone in the right half: the root's copath child resolves to it only.
  ASSERT_FALSE(created->path.nodes.empty());
  EXPECT_TRUE(created->path.nodes.back().encrypted_path_secret.empty());
  Tree r = tree;
  GroupContext rctx = context;
  // The receiver names the same excluded leaf as the sender, so member 4 finds no ciphertext meant
  // for it.
  auto got = process_update_path(r, suite, 1, created->path, members[4].keys, rctx, {4});
  EXPECT_FALSE(got.ok());
}

TEST_F(TreeKemGroup, AlteredPathsAreRefused) {
  commit_and_check(2);
  Tree t = tree;
  GroupContext ctx = context;
  auto created = create_update_path(t, suite, 0, *tree.leaf(0), members[0].signer, ctx, {}, rng);
  ASSERT_TRUE(created.ok());
  struct Case {
    const char* name;
    std::function<void(UpdatePath&, GroupContext&)> alter;
    const char* error_part;
  } cases[] = {
      {"node key replaced", [](UpdatePath& p, GroupContext&) { p.nodes[0].encryption_key[0] ^= 1; },
       "parent hash does not match"},
      {"node dropped", [](UpdatePath& p, GroupContext&) { p.nodes.pop_back(); },
       "nodes for a filtered direct path"},
      {"ciphertext dropped",
       [](UpdatePath& p, GroupContext&) { p.nodes.back().encrypted_path_secret.pop_back(); },
       "ciphertexts for"},
      {"ciphertext altered",
       [](UpdatePath& p, GroupContext&) {
         // Each receiver decrypts just one ciphertext, so all are changed: member 1 uses nodes[0],
         // members 2 and 3 use nodes[1], member 4 uses nodes[2].
         for (auto& n : p.nodes)
           for (auto& ct : n.encrypted_path_secret) ct.ciphertext[0] ^= 1;
       },
       ""},
      {"other epoch", [](UpdatePath&, GroupContext& c) { c.epoch += 1; }, ""},
      {"key reused from the tree",
       [this](UpdatePath& p, GroupContext&) { p.leaf_node.encryption_key = tree.leaf(1)->encryption_key; },
       "already in the tree"},
  };
  for (const auto& c : cases) {
    for (uint32_t j = 1; j < members.size(); ++j) {
      UpdatePath path = created->path;
      GroupContext rctx = context;
      c.alter(path, rctx);
      Tree r = tree;
      // A copy, so that no attempt can affect the keys used by the next case.
      TreeKemPrivateKeys keys = members[j].keys;
      auto got = process_update_path(r, suite, 0, path, keys, rctx, {});
      ASSERT_FALSE(got.ok()) << c.name << ", member " << j;
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.name << ": " << got.error();
    }
  }
}
