// Secret tree: lazy derivation, the sender-ratchet limits, consumption and
// the stored form.
#include "mls/secret_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace mls {
namespace {

// Checks that a secret tree gives out message keys once, within set limits, and survives storage.
// A sender and a receiver tree built from the same secret check each other: one produces keys with
// next_sending_key, the other fetches them by generation with take_receiving_key, or in two steps
// with prepare_receive and consume. Later tests serialize a partly used tree with to_bytes, reload
// it with from_bytes and carry on, then feed damaged bytes to the same decoder.
crypto::CipherSuite suite1() {
  return crypto::CipherSuite(crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
}

// 32 bytes is the hash output size of this suite (SHA-256); a 16-byte secret is refused further
// down.
SecureBytes test_secret(uint8_t fill = 7) { return SecureBytes(32, fill); }

// Calls with the same leaf count start from the same secret, so separate trees derive equal keys
// and can be compared. The config changes which generations a receiver accepts, not the keys
// derived.
SecretTree make_tree(uint32_t leaves, SenderRatchetConfig config = {}) {
  auto t = SecretTree::create(suite1(), test_secret(), leaves, config);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return std::move(t).value();
}

Bytes stored(const SecretTree& t) { return *t.to_bytes(); }

TEST(SecretTree, SenderAndReceiverAgreeGenerationByGeneration) {
  SecretTree sender = make_tree(4);
  SecretTree receiver = make_tree(4);
  for (uint32_t g = 0; g < 4; ++g) {
    auto sent = sender.next_sending_key(2, RatchetType::application);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->generation, g);
    auto got = receiver.take_receiving_key(2, RatchetType::application, g);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *sent);
  }
  // The two ratchets of a leaf and the ratchets of two leaves differ.
  auto hs = sender.next_sending_key(2, RatchetType::handshake);
  auto other = sender.next_sending_key(3, RatchetType::handshake);
  ASSERT_TRUE(hs.ok() && other.ok());
  EXPECT_EQ(hs->generation, 0u);
  EXPECT_NE(hs->key, other->key);
}

struct LimitCase {
  const char* name;
  // Generations taken in this order before the one under test; they move the ratchet and use up
  // keys.
  std::vector<uint32_t> received_before;
  uint32_t generation;
  std::string error;  // empty: decrypts
};

TEST(SecretTree, ToleranceForwardDistanceAndReplay) {
  const SenderRatchetConfig config{3, 10};
  // Worked limits: a fresh ratchet stands at 0, so 0 + 10 = 10 is accepted and 11 is not. After
  // generation 5 it stands at 6, so 16 is the furthest. After generation 6 the tolerance reaches
  // back to 6 - 3 = 3, so 3 still decrypts and 2 is gone.
  const LimitCase cases[] = {
      {"in order", {}, 0, ""},
      {"skips ahead within the distance", {}, 10, ""},
      {"beyond the forward distance",
       {},
       11,
       "Generation 11 is too far ahead of the ratchet (maximum forward distance 10)"},
      {"distance counts from the ratchet's position", {5}, 16, ""},
      {"out of order within the tolerance", {5}, 2, ""},
      {"out of order at the tolerance's edge", {6}, 3, ""},
      {"older than the tolerance",
       {6},
       2,
       "Generation 2 is too old for the ratchet (out-of-order tolerance 3)"},
      {"replay of the newest", {4}, 4, "Secret for generation 4 was already consumed"},
      {"replay of a skipped one", {5, 3}, 3, "Secret for generation 3 was already consumed"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    SecretTree sender = make_tree(2, config);
    SecretTree receiver = make_tree(2, config);
    std::vector<RatchetKey> sent;
    // Keys up to 20 cover the largest generation asked for, 16, and make sent[g] the key of
    // generation g.
    for (uint32_t g = 0; g <= 20; ++g) sent.push_back(*sender.next_sending_key(1, RatchetType::application));
    for (uint32_t g : c.received_before)
      ASSERT_TRUE(receiver.take_receiving_key(1, RatchetType::application, g).ok());
    auto got = receiver.take_receiving_key(1, RatchetType::application, c.generation);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, sent[c.generation]);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(SecretTree, PreparedKeyIsNotConsumedUntilConsume) {
  SecretTree receiver = make_tree(2);
  ASSERT_TRUE(receiver.take_receiving_key(0, RatchetType::handshake, 0).ok());  // derive the leaf first
  const Bytes before = stored(receiver);
  // Generation 0 is used up, so this looks past 1 and 2, which consume must later keep.
  auto pending = receiver.prepare_receive(0, RatchetType::handshake, 3);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(stored(receiver), before);
  // Prepared twice, consumed once: the second consumption is refused.
  auto again = receiver.prepare_receive(0, RatchetType::handshake, 3);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(pending->key, again->key);
  ASSERT_TRUE(receiver.consume(std::move(*pending)).ok());
  EXPECT_FALSE(receiver.consume(std::move(*again)).ok());
  auto replay = receiver.take_receiving_key(0, RatchetType::handshake, 3);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), "Secret for generation 3 was already consumed");
  // Skipped generations 1 and 2 are still there, once each.
  EXPECT_TRUE(receiver.take_receiving_key(0, RatchetType::handshake, 1).ok());
  EXPECT_FALSE(receiver.take_receiving_key(0, RatchetType::handshake, 1).ok());
}

TEST(SecretTree, DerivesOnlyTheLeavesTouched) {
  SecretTree tree = make_tree(1024);
  // Only the root secret exists until a leaf is used.
  EXPECT_EQ(tree.stored_node_count(), 1u);
  for (uint32_t leaf : {0u, 517u, 1023u})
    ASSERT_TRUE(tree.next_sending_key(leaf, RatchetType::application).ok());
  EXPECT_EQ(tree.derived_leaf_count(), 3u);
  // At most one sibling per level per leaf (10 levels below the root).
  EXPECT_LE(tree.stored_node_count(), 30u);
  // A full set of 1024 leaf secrets of 32 bytes would take 32768 bytes, so the bound fails if
  // derivation stops being lazy.
  EXPECT_LT(stored(tree).size(), 2500u);
}

TEST(SecretTree, StoredFormRestoresTheSameState) {
  // Tolerance 5 and forward distance 100: taking generation 8 skips 0 to 7, and 4 stays within
  // reach since 8 - 5 = 3.
  SecretTree a = make_tree(8, {5, 100});
  SecretTree sender = make_tree(8);
  std::vector<RatchetKey> sent;
  for (int i = 0; i < 12; ++i) sent.push_back(*sender.next_sending_key(5, RatchetType::application));
  ASSERT_TRUE(a.take_receiving_key(5, RatchetType::application, 8).ok());

  auto b = SecretTree::from_bytes(suite1(), stored(a), {5, 100});
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(stored(*b), stored(a));
  // The restored tree remembers what was consumed and what was skipped.
  EXPECT_EQ(b->take_receiving_key(5, RatchetType::application, 8).error(),
            "Secret for generation 8 was already consumed");
  auto skipped = b->take_receiving_key(5, RatchetType::application, 4);
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(*skipped, sent[4]);
  // The restored ratchet stands at 9, so 11 also proves that its chain continues with the right
  // secret.
  auto next = b->take_receiving_key(5, RatchetType::application, 11);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, sent[11]);
  // Untouched leaves still derive from the stored node secrets.
  SecretTree fresh = make_tree(8);
  EXPECT_EQ(*b->next_sending_key(0, RatchetType::handshake),
            *fresh.next_sending_key(0, RatchetType::handshake));
}

TEST(SecretTree, RefusesBadArgumentsAndHostileStoredForms) {
  EXPECT_EQ(SecretTree::create(suite1(), test_secret(), 6).error(),
            "Secret tree leaf count 6 is not a power of two");
  EXPECT_FALSE(SecretTree::create(suite1(), SecureBytes(16, 1), 4).ok());
  SecretTree tree = make_tree(4);
  EXPECT_EQ(tree.next_sending_key(4, RatchetType::application).error(),
            "Leaf 4 is outside the secret tree (4 leaves)");

  // Skips generations 0 to 2, so the bytes tested below hold kept keys as well as ratchets and
  // node secrets.
  ASSERT_TRUE(tree.take_receiving_key(1, RatchetType::application, 3).ok());
  const Bytes good = stored(tree);
  // Every truncation and one extra byte are refused without crashing.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(SecretTree::from_bytes(suite1(), ByteSpan(good.data(), n)).ok()) << n;
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(SecretTree::from_bytes(suite1(), longer).ok());
  // Flipping any byte either is refused or still decodes to something usable.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x80;
    auto t = SecretTree::from_bytes(suite1(), bad);
    if (t.ok()) {
      // A flipped leaf count may still decode, so the loop is capped at 8; the key results are
      // ignored because acceptance and refusal are both fine.
      for (uint32_t leaf = 0; leaf < t->leaf_count() && leaf < 8; ++leaf) {
        (void)t->take_receiving_key(leaf, RatchetType::application, 2);
      }
    }
  }
  // A tree for another suite has secrets of another size.
  const crypto::CipherSuite suite5(crypto::SuiteId::MLS_256_DHKEMP521_AES256GCM_SHA512_P521);
  // SHA-512 makes 64-byte secrets, while these bytes hold 32-byte ones.
  EXPECT_FALSE(SecretTree::from_bytes(suite5, good).ok());
}

}  // namespace
}  // namespace mls
