/*
 * Derives per-sender message keys from one encryption secret, expanding the tree only as leaves
 * are first used. leaf_ratchets turns the nearest held node secret into a leaf's two ratchets and
 * keeps the sibling secrets it passes. Sending advances a ratchet at once; receiving is split into
 * prepare_receive, which computes, and consume, which applies the result. Node secrets, leaf
 * ratchets and retained keys are each kept sorted without duplicates, because lookups are binary
 * searches, and decode enforces the same order on stored data.
 */
#include "mls/secret_tree.h"

#include <algorithm>
#include <string>

#include "mls/tree_math.h"

namespace mls {

namespace {

// Clearing the lowest set bit leaves zero only when there was a single bit: 8 & 7 is 0, while 6 &
// 5 is 4. Zero would also pass that test, so it is excluded first.
bool is_power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::string leaf_outside(uint32_t leaf, uint32_t count) {
  return "Leaf " + std::to_string(leaf) + " is outside the secret tree (" + std::to_string(count) +
         " leaves)";
}

const uint8_t kLeft[] = {'l', 'e', 'f', 't'};
const uint8_t kRight[] = {'r', 'i', 'g', 'h', 't'};

}  // namespace

Result<SecretTree> SecretTree::create(const crypto::CipherSuite& suite, ByteSpan encryption_secret,
                                      uint32_t leaf_count, SenderRatchetConfig config) {
  // The tree must be full, so a group with 5 leaves has to be passed as 8. Zero is refused here
  // too.
  if (!is_power_of_two(leaf_count)) {
    return make_error("Secret tree leaf count " + std::to_string(leaf_count) + " is not a power of two");
  }
  if (encryption_secret.size() != suite.secret_size()) {
    return make_error("Encryption secret has " + std::to_string(encryption_secret.size()) +
                      " bytes, expected " + std::to_string(suite.secret_size()));
  }
  SecretTree tree(suite, leaf_count, config);
  // Only the root secret is held at first. All other secrets follow from it when leaf_ratchets
  // needs them.
  tree.nodes_.push_back(NodeSecret{tree_math::root(leaf_count),
                                   SecureBytes(encryption_secret.data(), encryption_secret.size())});
  return tree;
}

// Returns the ratchets of a leaf, creating them on first use by expanding the tree. The pointer
// refers to an element of leaves_, so finish with it before another leaf is expanded, since that
// insertion can move the elements.
Result<SecretTree::LeafRatchets*> SecretTree::leaf_ratchets(uint32_t leaf) {
  if (leaf >= leaf_count_) return make_error(leaf_outside(leaf, leaf_count_));
  auto lit = std::lower_bound(leaves_.begin(), leaves_.end(), leaf,
                              [](const LeafRatchets& l, uint32_t v) { return l.leaf < v; });
  if (lit != leaves_.end() && lit->leaf == leaf) return &*lit;

  // Find the lowest ancestor of the leaf (the leaf included) whose secret is held.
  const uint32_t target = tree_math::leaf_to_node(leaf);
  auto find_node = [&](uint32_t node) {
    auto it = std::lower_bound(nodes_.begin(), nodes_.end(), node,
                               [](const NodeSecret& n, uint32_t v) { return n.node < v; });
    return (it != nodes_.end() && it->node == node) ? it : nodes_.end();
  };
  std::optional<uint32_t> node = target;
  auto held = nodes_.end();
  // Climbs from the leaf until a held secret is found or the root has no parent. After a break,
  // node names the entry that held points to.
  while (node) {
    held = find_node(*node);
    if (held != nodes_.end()) break;
    node = tree_math::parent(*node, leaf_count_);
  }
  // A restored tree may hold neither ratchets nor an ancestor secret for this leaf, so the search
  // can end empty-handed.
  if (held == nodes_.end()) {
    return make_error("The secret tree holds no secret for leaf " + std::to_string(leaf));
  }

  // Walk down to the leaf, keeping the sibling secrets off the path and
  // deleting each secret once its children are derived.
  SecureBytes secret = std::move(held->secret);
  // Once its secret is expanded, the ancestor must not stay in the list; leaves beneath it are
  // reached through the siblings stored below.
  nodes_.erase(held);
  uint32_t current = *node;
  const uint16_t nh = static_cast<uint16_t>(suite_.secret_size());
  // With 4 leaves and only root 3 held, leaf 2 is node 4. The first step goes right to node 5 and
  // keeps node 1; the second goes left to node 4 and keeps node 6. A later request for leaf 0 then
  // starts from node 1.
  while (current != target) {
    const uint32_t l = *tree_math::left(current);
    const uint32_t r = *tree_math::right(current);
    MLS_TRY_ASSIGN(SecureBytes left_secret, suite_.expand_with_label(secret, "tree", ByteSpan(kLeft), nh));
    MLS_TRY_ASSIGN(SecureBytes right_secret, suite_.expand_with_label(secret, "tree", ByteSpan(kRight), nh));
    // Nodes are numbered in order from left to right, so a target below the current index lies in
    // the left subtree.
    const bool go_left = target < current;
    const uint32_t keep = go_left ? r : l;
    auto pos = std::lower_bound(nodes_.begin(), nodes_.end(), keep,
                                [](const NodeSecret& n, uint32_t v) { return n.node < v; });
    nodes_.insert(pos, NodeSecret{keep, go_left ? std::move(right_secret) : std::move(left_secret)});
    secret = go_left ? std::move(left_secret) : std::move(right_secret);
    current = go_left ? l : r;
  }

  LeafRatchets lr;
  lr.leaf = leaf;
  // Both ratchets start from the same leaf secret under different labels, so handshake and
  // application keys advance independently.
  MLS_TRY_ASSIGN(lr.handshake.secret, suite_.expand_with_label(secret, "handshake", {}, nh));
  MLS_TRY_ASSIGN(lr.application.secret, suite_.expand_with_label(secret, "application", {}, nh));
  secret.wipe();
  // Inserting at the lower bound keeps leaves_ sorted, as the search at the top and the stored
  // form require.
  lit = std::lower_bound(leaves_.begin(), leaves_.end(), leaf,
                         [](const LeafRatchets& l, uint32_t v) { return l.leaf < v; });
  return &*leaves_.insert(lit, std::move(lr));
}

// Derives the key and nonce of one generation from that generation's ratchet secret. It does not
// advance anything; callers pair it with derive_next.
Result<RatchetKey> SecretTree::derive_key(const SecureBytes& secret, uint32_t generation) const {
  RatchetKey k;
  k.generation = generation;
  MLS_TRY_ASSIGN(
      k.key, suite_.derive_tree_secret(secret, "key", generation, static_cast<uint16_t>(suite_.key_size())));
  MLS_TRY_ASSIGN(k.nonce, suite_.derive_tree_secret(secret, "nonce", generation,
                                                    static_cast<uint16_t>(suite_.nonce_size())));
  return k;
}

// Gives the ratchet secret for generation + 1. The argument is the generation that the given
// secret belongs to, not the one being produced.
Result<SecureBytes> SecretTree::derive_next(const SecureBytes& secret, uint32_t generation) const {
  return suite_.derive_tree_secret(secret, "secret", generation, static_cast<uint16_t>(suite_.secret_size()));
}

Result<RatchetKey> SecretTree::next_sending_key(uint32_t leaf, RatchetType type) {
  MLS_TRY_ASSIGN(LeafRatchets * lr, leaf_ratchets(leaf));
  Ratchet& ratchet = lr->get(type);
  // The last generation value is never handed out, because the increment below would wrap it to 0
  // and repeat generations.
  if (ratchet.next_generation == UINT32_MAX) return make_error("The sender ratchet is exhausted");
  MLS_TRY_ASSIGN(RatchetKey key, derive_key(ratchet.secret, ratchet.next_generation));
  // The key and the next secret are both derived before the ratchet is touched, so a failed
  // derivation leaves it at the same generation.
  MLS_TRY_ASSIGN(SecureBytes next, derive_next(ratchet.secret, ratchet.next_generation));
  ratchet.secret = std::move(next);
  ++ratchet.next_generation;
  // Keys kept for out-of-order messages are older than what the sender uses now.
  return key;
}

// Computes the key for a received generation without changing the sender's ratchet, though it may
// expand the tree for a new leaf. Until consume is called, the same generation can be prepared
// again.
Result<SecretTree::PendingKey> SecretTree::prepare_receive(uint32_t leaf, RatchetType type,
                                                           uint32_t generation) {
  MLS_TRY_ASSIGN(LeafRatchets * lr, leaf_ratchets(leaf));
  Ratchet& ratchet = lr->get(type);
  PendingKey pending;
  pending.leaf = leaf;
  pending.type = type;
  // Recorded so that consume can tell whether the ratchet has advanced in between.
  pending.base_generation = ratchet.next_generation;

  if (generation < ratchet.next_generation) {
    auto it = std::lower_bound(ratchet.retained.begin(), ratchet.retained.end(), generation,
                               [](const RatchetKey& k, uint32_t v) { return k.generation < v; });
    if (it != ratchet.retained.end() && it->generation == generation) {
      pending.retained = true;
      // A copy is handed out; the retained entry itself stays until consume erases it.
      pending.key = *it;
      return pending;
    }
    // Cannot underflow, since next_generation is above generation here. With next_generation 10
    // and tolerance 5, newest is 9: generation 3 is 6 behind and reported as too old, while a
    // missing generation 4 is 5 behind and reported as consumed.
    const uint32_t newest = ratchet.next_generation - 1;
    if (newest - generation > config_.out_of_order_tolerance) {
      return make_error("Generation " + std::to_string(generation) +
                        " is too old for the ratchet (out-of-order tolerance " +
                        std::to_string(config_.out_of_order_tolerance) + ")");
    }
    return make_error("Secret for generation " + std::to_string(generation) + " was already consumed");
  }

  // Limits how many derivations one message can cause. The limit itself is allowed: at
  // next_generation 10 with a distance of 100, generation 110 passes and 111 is refused.
  if (generation - ratchet.next_generation > config_.maximum_forward_distance) {
    return make_error("Generation " + std::to_string(generation) +
                      " is too far ahead of the ratchet (maximum forward distance " +
                      std::to_string(config_.maximum_forward_distance) + ")");
  }
  // Consuming this generation would set next_generation to its successor, which wraps to 0.
  if (generation == UINT32_MAX) return make_error("The sender ratchet is exhausted");

  // Skipped generations whose keys will be kept: those within the tolerance
  // below the generation received.
  const uint32_t tolerance = config_.out_of_order_tolerance;
  // Generation 8 with tolerance 5 gives 3, so from next_generation 1 the loop only steps over 1
  // and 2 and keeps keys for 3 to 7. Generation 3 would underflow, hence the 0.
  const uint32_t keep_from = generation > tolerance ? generation - tolerance : 0;
  // Works on a copy so that the stored ratchet stays where it is until consume.
  SecureBytes secret = ratchet.secret;
  for (uint32_t g = ratchet.next_generation; g < generation; ++g) {
    if (g >= keep_from) {
      MLS_TRY_ASSIGN(RatchetKey skipped, derive_key(secret, g));
      pending.skipped.push_back(std::move(skipped));
    }
    // Each skipped generation still needs this step, kept or not, because the chain can only be
    // followed one generation at a time.
    MLS_TRY_ASSIGN(secret, derive_next(secret, g));
  }
  MLS_TRY_ASSIGN(pending.key, derive_key(secret, generation));
  MLS_TRY_ASSIGN(pending.next_secret, derive_next(secret, generation));
  return pending;
}

// Applies a key from prepare_receive: either erases the retained key or moves the ratchet past the
// received generation. If two keys were prepared from the same state, consuming one that advances
// the ratchet makes the other fail.
Status SecretTree::consume(PendingKey&& pending) {
  MLS_TRY_ASSIGN(LeafRatchets * lr, leaf_ratchets(pending.leaf));
  Ratchet& ratchet = lr->get(pending.type);
  if (ratchet.next_generation != pending.base_generation) {
    return make_error("The sender ratchet moved since the key was prepared");
  }
  if (pending.retained) {
    // Searched again because consuming another retained key leaves next_generation unchanged, so
    // the check above cannot notice that this one is already gone.
    auto it = std::lower_bound(ratchet.retained.begin(), ratchet.retained.end(), pending.key.generation,
                               [](const RatchetKey& k, uint32_t v) { return k.generation < v; });
    if (it == ratchet.retained.end() || it->generation != pending.key.generation) {
      return make_error("Secret for generation " + std::to_string(pending.key.generation) +
                        " was already consumed");
    }
    ratchet.retained.erase(it);
    return ok_status();
  }
  ratchet.secret = std::move(pending.next_secret);
  ratchet.next_generation = pending.key.generation + 1;
  // Skipped generations start at the old next_generation, above all retained ones, so appending
  // preserves the order.
  for (RatchetKey& k : pending.skipped) ratchet.retained.push_back(std::move(k));
  // Forget keys that fell out of the tolerance window.
  const uint32_t newest = pending.key.generation;
  const uint32_t tolerance = config_.out_of_order_tolerance;
  // The list ascends, so everything from the first match onward is within the window. With newest
  // 8 and tolerance 5, generation 2 is dropped and 3 is kept.
  auto first_kept = std::find_if(ratchet.retained.begin(), ratchet.retained.end(),
                                 [&](const RatchetKey& k) { return newest - k.generation <= tolerance; });
  ratchet.retained.erase(ratchet.retained.begin(), first_kept);
  return ok_status();
}

// Prepares and consumes in one step, for callers that need no chance to back out. The key is
// copied first because consume takes the pending value over.
Result<RatchetKey> SecretTree::take_receiving_key(uint32_t leaf, RatchetType type, uint32_t generation) {
  MLS_TRY_ASSIGN(PendingKey pending, prepare_receive(leaf, type, generation));
  RatchetKey key = pending.key;
  MLS_TRY_STATUS(consume(std::move(pending)));
  return key;
}

// ---- Stored form --------------------------------------------------------------

namespace {

void encode_key(Writer& w, const RatchetKey& k) {
  w.u32(k.generation);
  w.opaque(k.key);
  w.opaque(k.nonce);
}

}  // namespace

// Writes leaf count, node secrets, then leaf ratchets, in the order decode reads them. Suite and
// ratchet configuration are not written, so whoever restores the tree must supply matching ones.
void SecretTree::encode(Writer& w) const {
  w.u32(leaf_count_);
  w.vector([&] {
    for (const NodeSecret& n : nodes_) {
      w.u32(n.node);
      w.opaque(n.secret);
    }
  });
  auto encode_ratchet = [&](const Ratchet& r) {
    w.u32(r.next_generation);
    w.opaque(r.secret);
    w.vector([&] {
      for (const RatchetKey& k : r.retained) encode_key(w, k);
    });
  };
  w.vector([&] {
    for (const LeafRatchets& l : leaves_) {
      w.u32(l.leaf);
      encode_ratchet(l.handshake);
      encode_ratchet(l.application);
    }
  });
}

Result<Bytes> SecretTree::to_bytes() const {
  // Sized up front so that encoding writes into one buffer.
  const std::size_t nh = suite_.secret_size();
  // With 32-byte secrets and two held nodes this starts at 16 + 2 * 38 = 92 bytes, before the leaf
  // ratchets are added.
  std::size_t size = 16 + nodes_.size() * (6 + nh);
  for (const LeafRatchets& l : leaves_) {
    size += 4 + 2 * (12 + nh) +
            (l.handshake.retained.size() + l.application.retained.size()) *
                (6 + suite_.key_size() + suite_.nonce_size());
  }
  Writer w(size);
  encode(w);
  if (!w.ok()) return make_error(w.error());
  return w.take();
}

// Fills this tree from its stored form, using the suite it was constructed with to check sizes. On
// failure it may be left half filled, so callers must discard it, as read and from_bytes do.
bool SecretTree::decode(Reader& r) {
  if (!r.u32(leaf_count_)) return false;
  if (!is_power_of_two(leaf_count_)) return r.fail("leaf count is not a power of two");
  const uint32_t width = tree_math::node_width(leaf_count_);
  const std::size_t nh = suite_.secret_size(), nk = suite_.key_size(), nn = suite_.nonce_size();
  nodes_.clear();
  leaves_.clear();
  if (!r.vector([&] {
        NodeSecret n;
        if (!r.u32(n.node) || !r.opaque(n.secret)) return false;
        if (n.node >= width) return r.fail("node secret outside the tree");
        // Requiring strictly rising indices rejects duplicates as well as disorder; the binary
        // searches depend on both.
        if (!nodes_.empty() && n.node <= nodes_.back().node) return r.fail("node secrets out of order");
        if (n.secret.size() != nh) return r.fail("node secret of the wrong size");
        nodes_.push_back(std::move(n));
        return true;
      })) {
    return false;
  }
  auto decode_ratchet = [&](Ratchet& rt) {
    if (!r.u32(rt.next_generation) || !r.opaque(rt.secret)) return false;
    if (rt.secret.size() != nh) return r.fail("ratchet secret of the wrong size");
    return r.vector([&] {
      RatchetKey k;
      if (!r.u32(k.generation) || !r.opaque(k.key) || !r.opaque(k.nonce)) return false;
      if (k.key.size() != nk || k.nonce.size() != nn) return r.fail("ratchet key of the wrong size");
      // prepare_receive consults retained keys only for generations below next_generation, and the
      // age subtraction in consume relies on the same bound.
      if (k.generation >= rt.next_generation) return r.fail("kept key ahead of its ratchet");
      if (!rt.retained.empty() && k.generation <= rt.retained.back().generation) {
        return r.fail("kept keys out of order");
      }
      rt.retained.push_back(std::move(k));
      return true;
    });
  };
  return r.vector([&] {
    LeafRatchets l;
    if (!r.u32(l.leaf) || !decode_ratchet(l.handshake) || !decode_ratchet(l.application)) return false;
    if (l.leaf >= leaf_count_) return r.fail("leaf ratchets outside the tree");
    if (!leaves_.empty() && l.leaf <= leaves_.back().leaf) return r.fail("leaf ratchets out of order");
    leaves_.push_back(std::move(l));
    return true;
  });
}

// Reads a tree from a reader that may hold more data after it, and sets out only on success. The
// leaf count of 0 is a placeholder that decode overwrites.
bool SecretTree::read(Reader& r, const crypto::CipherSuite& suite, const SenderRatchetConfig& config,
                      std::optional<SecretTree>& out) {
  SecretTree tree(suite, 0, config);
  if (!tree.decode(r)) return false;
  out.emplace(std::move(tree));
  return true;
}

Result<SecretTree> SecretTree::from_bytes(const crypto::CipherSuite& suite, ByteSpan data,
                                          SenderRatchetConfig config) {
  SecretTree tree(suite, 0, config);
  Reader r(data);
  // Here the tree must be the whole input, so the reader has to finish cleanly as well.
  if (!tree.decode(r) || !r.finish()) return make_error("Failed to decode SecretTree: " + r.error());
  return tree;
}

}  // namespace mls
