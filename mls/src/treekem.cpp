/*
 * Creates, merges and decrypts TreeKEM update paths. The sender draws one random path secret,
 * derives the rest up the tree, puts the matching public keys on its filtered direct path and
 * encrypts each secret to the resolution of the copath child. A receiver finds the one ciphertext
 * list that concerns it, merges the public path, decrypts its secret and derives the remaining
 * chain, checking every derived key against the path. Both sides set the new tree hash in the
 * group context before using it for encryption or decryption, so the tree must be updated first.
 * Layouts, ciphertexts and recipients are matched purely by position, so their order must stay the
 * same on both sides.
 */
#include "mls/treekem.h"

#include <algorithm>
#include <string>

#include "mls/suite.h"
#include "mls/tree_math.h"
#include "parallel.h"

namespace mls {

namespace tmath = tree_math;

namespace {

// The sender's filtered direct path with, per node, its copath child and
// the resolution of that child without the excluded (newly added) leaves.
struct PathLayout {
  // The three vectors run in parallel: entry i of each describes the same path node.
  std::vector<uint32_t> nodes;
  std::vector<uint32_t> copath_child;
  std::vector<std::vector<uint32_t>> resolution;
};

PathLayout layout(const Tree& tree, uint32_t sender, const std::vector<uint32_t>& excluded) {
  PathLayout out;
  const uint32_t n = tree.leaf_count();
  const auto dp = tmath::direct_path(2 * sender, n);
  const auto cp = tmath::copath(2 * sender, n);
  for (std::size_t i = 0; i < dp.size(); ++i) {
    std::vector<uint32_t> res = tree.resolution(cp[i]);
    // Tested before the exclusion, so a node whose copath child resolves to new leaves alone stays
    // on the path with an empty recipient list. Testing afterwards would shorten the path and
    // break the node count that merge_update_path expects.
    if (res.empty()) continue;
    // The resolution holds node indices and `excluded` holds leaf indices, hence the halving: node
    // 6 is leaf 3.
    std::erase_if(res, [&](uint32_t node) {
      return tmath::is_leaf(node) && std::find(excluded.begin(), excluded.end(), node / 2) != excluded.end();
    });
    out.nodes.push_back(dp[i]);
    out.copath_child.push_back(cp[i]);
    out.resolution.push_back(std::move(res));
  }
  return out;
}

// The node must not be blank, as it is dereferenced unchecked. The reference points into the tree
// and lasts only as long as that node is left in place.
const Bytes& public_key_of(const Tree& tree, uint32_t node) {
  const Node& n = *tree.node(node);
  return n.leaf() ? n.leaf()->encryption_key : n.parent()->encryption_key;
}

bool in_subtree(uint32_t top, uint32_t node) {
  // A node at level k spans 2^k - 1 indices on either side: node 5 has level 1 and covers 4 to 6.
  const uint32_t half = (uint32_t(1) << tmath::level(top)) - 1;
  return node >= top - half && node <= top + half;
}

// Sets the parent_hash fields of the path nodes from the root down and
// returns the parent hash the sender's leaf must carry.
Bytes set_parent_hashes(Tree& tree, const HashFunction& hash, const PathLayout& path) {
  // Hashed once, before the loop. parent_mut marks path nodes as out of date, but the loop reads
  // the hashes of copath subtrees, which these writes do not reach.
  const std::vector<Bytes>& hashes = tree.tree_hashes(hash);
  Bytes above;
  for (std::size_t i = path.nodes.size(); i-- > 0;) {
    // The field must be set before parent_hash is called on this node, since it is part of that
    // hash's input. The topmost path node gets an empty value, and an empty path returns an empty
    // one.
    tree.parent_mut(path.nodes[i])->parent_hash = above;
    above = tree.parent_hash(hash, path.nodes[i], path.copath_child[i], hashes);
  }
  return above;
}

// The HPKE key pair of a node from its path secret.
Result<crypto::HpkeKeyPair> node_key_pair(const crypto::CipherSuite& suite, ByteSpan path_secret) {
  MLS_TRY_ASSIGN(SecureBytes node_secret, suite.derive_secret(path_secret, "node"));
  return suite.derive_key_pair(node_secret);
}

// The key pairs of secrets[first..], derived side by side.
std::vector<std::optional<Result<crypto::HpkeKeyPair>>> node_key_pairs(
    const crypto::CipherSuite& suite, const std::vector<SecureBytes>& secrets, std::size_t first = 0) {
  // Indexed like `secrets`; the entries below `first` stay empty and must not be dereferenced.
  std::vector<std::optional<Result<crypto::HpkeKeyPair>>> out(secrets.size());
  // Guards the unsigned subtraction, which would wrap if `first` lay past the end.
  const std::size_t count = secrets.size() > first ? secrets.size() - first : 0;
  detail::parallel_for(count, detail::kMinPiecesPerThread, [&](std::size_t k) {
    out[first + k].emplace(node_key_pair(suite, secrets[first + k]));
  });
  return out;
}

}  // namespace

Status TreeKemPrivateKeys::add_path_secret(const crypto::CipherSuite& suite, const Tree& tree, uint32_t node,
                                           ByteSpan path_secret) {
  if (tree.blank(node)) return make_error("Node " + std::to_string(node) + " is blank");
  MLS_TRY_ASSIGN(SecureBytes node_secret, suite.derive_secret(path_secret, "node"));
  MLS_TRY_ASSIGN(crypto::HpkeKeyPair kp, suite.derive_key_pair(node_secret));
  // The private key is stored only after its public half matches the tree, so a wrong secret
  // leaves `keys` unchanged.
  if (kp.public_key != public_key_of(tree, node)) {
    return make_error("Path secret of node " + std::to_string(node) + " does not match its public key");
  }
  keys[node] = std::move(kp.private_key);
  return ok_status();
}

// Changes `tree` and `context` in place. Errors returned once the path has been blanked do not
// restore the tree.
Result<CreatedUpdatePath> create_update_path(Tree& tree, const crypto::CipherSuite& suite, uint32_t sender,
                                             LeafNode leaf, const crypto::SignaturePrivateKey& signer,
                                             GroupContext& context, const std::vector<uint32_t>& excluded,
                                             crypto::Rng& rng) {
  if (!tree.leaf(sender)) return make_error("Leaf " + std::to_string(sender) + " is blank");
  const HashFunction hash = tree_hash_function(suite);
  // Remains valid after the path is blanked below, because the copath subtrees lie outside the
  // direct path.
  const PathLayout path = layout(tree, sender, excluded);
  const std::size_t nh = suite.secret_size();

  CreatedUpdatePath out;
  out.private_keys.leaf_index = sender;
  MLS_TRY_ASSIGN(crypto::HpkeKeyPair leaf_keys, suite.generate_key_pair(rng));

  // Path secrets and node keys, leaf to root. The secrets form a chain; the
  // key pairs are derived from them side by side and taken in path order,
  // so that a failure is the one the first failing step would give.
  tree.blank_path(sender);
  std::optional<Error> secret_error;
  for (std::size_t i = 0; i < path.nodes.size(); ++i) {
    // Only the lowest secret is random. Each later one is derived from the one before, so a member
    // who decrypts one secret can compute all those above it but is not given those below.
    auto next = i == 0 ? rng.bytes(nh) : suite.derive_secret(out.path_secrets.back(), "path");
    if (!next) {
      secret_error = std::move(next).take_error();
      break;
    }
    out.path_secrets.push_back(std::move(*next));
  }
  auto key_pairs = node_key_pairs(suite, out.path_secrets);
  // Bounded by the secrets actually derived, which are fewer than the path nodes if the chain
  // broke. A key pair failure lower in the path thus returns before secret_error does.
  for (std::size_t i = 0; i < out.path_secrets.size(); ++i) {
    MLS_TRY_ASSIGN(crypto::HpkeKeyPair kp, std::move(*key_pairs[i]));
    tree.set_parent(path.nodes[i], ParentNode{kp.public_key, {}, {}});
    out.private_keys.keys[path.nodes[i]] = std::move(kp.private_key);
  }
  if (secret_error) return std::move(*secret_error);
  const Bytes leaf_parent_hash = set_parent_hashes(tree, hash, path);

  // All these fields are set before tbs builds the bytes to sign; a change after signing would not
  // be covered by the signature.
  leaf.encryption_key = leaf_keys.public_key;
  leaf.leaf_node_source = LeafNodeSource::commit;
  leaf.lifetime = Lifetime{};
  leaf.parent_hash = leaf_parent_hash;
  MLS_TRY_ASSIGN(leaf.signature,
                 suite.sign_with_label(signer, "LeafNodeTBS", leaf.tbs(context.group_id, sender), rng));
  // Copied here first, because the next line moves the leaf into the tree.
  out.path.leaf_node = leaf;
  tree.set_leaf(sender, std::move(leaf));
  out.private_keys.keys[2 * sender] = std::move(leaf_keys.private_key);

  // Needs the finished path and the signed leaf in place. The receiver computes the same hash
  // after its merge, and decryption depends on both sides having identical context bytes.
  context.tree_hash = tree.tree_hash(hash);
  MLS_TRY_ASSIGN(const Bytes context_bytes, context.to_bytes());

  // The path secrets encrypted to every recipient, side by side: each
  // encryption takes its own generator, seeded from `rng` in recipient order.
  struct Recipient {
    // Position in path.nodes and path_secrets, whereas `to` is a node index in the tree.
    std::size_t node;
    uint32_t to;
  };
  std::vector<Recipient> recipients;
  for (std::size_t i = 0; i < path.nodes.size(); ++i) {
    for (uint32_t r : path.resolution[i]) recipients.push_back(Recipient{i, r});
  }
  std::vector<SecureBytes> seeds;
  seeds.reserve(recipients.size());
  for (std::size_t k = 0; k < recipients.size(); ++k) {
    // Drawn serially, so which seed a recipient gets does not depend on how the threads are
    // scheduled.
    MLS_TRY_ASSIGN(SecureBytes seed, rng.bytes(32));
    seeds.push_back(std::move(seed));
  }
  std::vector<std::optional<Result<crypto::HpkeCiphertext>>> sealed(recipients.size());
  detail::parallel_for(recipients.size(), detail::kMinPiecesPerThread, [&](std::size_t k) {
    auto own = crypto::Rng::from_seed(seeds[k]);
    if (!own) {
      sealed[k].emplace(std::move(own).take_error());
      return;
    }
    const Recipient& to = recipients[k];
    sealed[k].emplace(suite.encrypt_with_label(public_key_of(tree, to.to), "UpdatePathNode", context_bytes,
                                               out.path_secrets[to.node], *own));
  });
  // Runs on across path nodes, in the order the recipients were listed. With resolutions of 2 and
  // 1 entries, node 0 takes sealed[0] and sealed[1], and node 1 takes sealed[2].
  std::size_t k = 0;
  for (std::size_t i = 0; i < path.nodes.size(); ++i) {
    UpdatePathNode upn;
    upn.encryption_key = tree.parent(path.nodes[i])->encryption_key;
    for (std::size_t j = 0; j < path.resolution[i].size(); ++j, ++k) {
      MLS_TRY_ASSIGN(crypto::HpkeCiphertext ct, std::move(*sealed[k]));
      upn.encrypted_path_secret.push_back(HPKECiphertext{std::move(ct.kem_output), std::move(ct.ciphertext)});
    }
    out.path.nodes.push_back(std::move(upn));
  }

  if (out.path_secrets.empty()) {
    // Alone in the tree: nothing to share, the commit secret is fresh.
    MLS_TRY_ASSIGN(SecureBytes fresh, rng.bytes(nh));
    MLS_TRY_ASSIGN(out.commit_secret, suite.derive_secret(fresh, "path"));
  } else {
    // One derivation beyond the last path secret, matching the final step of process_update_path.
    MLS_TRY_ASSIGN(out.commit_secret, suite.derive_secret(out.path_secrets.back(), "path"));
  }
  return out;
}

Status merge_update_path(Tree& tree, const crypto::CipherSuite& suite, uint32_t sender,
                         const UpdatePath& path) {
  if (!tree.leaf(sender)) return make_error("Leaf " + std::to_string(sender) + " is blank");
  // No exclusions are needed: only the nodes and copath children are used here, and excluding
  // leaves alters neither.
  const PathLayout layout_before = layout(tree, sender, {});
  if (path.nodes.size() != layout_before.nodes.size()) {
    return make_error("UpdatePath has " + std::to_string(path.nodes.size()) +
                      " nodes for a filtered direct path of " + std::to_string(layout_before.nodes.size()));
  }
  // No key of the path may already be in the tree (the committer's current
  // leaf included), nor appear twice in the path.
  auto less = [](ByteSpan a, ByteSpan b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  auto same = [](ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
  // These are views of keys held by the tree, so the searches must finish before blank_path
  // discards nodes.
  std::vector<ByteSpan> tree_keys;
  tree_keys.reserve(tree.width());
  for (uint32_t n = 0; n < tree.width(); ++n) {
    if (!tree.blank(n)) tree_keys.push_back(public_key_of(tree, n));
  }
  std::sort(tree_keys.begin(), tree_keys.end(), less);
  std::vector<ByteSpan> added;
  added.reserve(path.nodes.size() + 1);
  // A key already in the tree, or among the path's keys before it.
  auto known = [&](ByteSpan key) {
    if (std::binary_search(tree_keys.begin(), tree_keys.end(), key, less)) return true;
    for (ByteSpan a : added) {
      if (same(a, key)) return true;
    }
    // Records the key as well as testing it. The leaf key goes through first, so a path node that
    // reuses it is rejected too.
    added.push_back(key);
    return false;
  };
  if (known(path.leaf_node.encryption_key)) {
    return make_error("UpdatePath leaf encryption key is already in the tree");
  }
  for (const auto& upn : path.nodes) {
    if (known(upn.encryption_key)) return make_error("UpdatePath key is already in the tree");
  }

  const HashFunction hash = tree_hash_function(suite);
  tree.blank_path(sender);
  for (std::size_t i = 0; i < path.nodes.size(); ++i) {
    tree.set_parent(layout_before.nodes[i], ParentNode{path.nodes[i].encryption_key, {}, {}});
  }
  const Bytes leaf_parent_hash = set_parent_hashes(tree, hash, layout_before);
  // The leaf must carry the parent hash recomputed from the new path. By this point the path nodes
  // have been replaced, and a mismatch returns without restoring them.
  if (path.leaf_node.leaf_node_source != LeafNodeSource::commit ||
      path.leaf_node.parent_hash != leaf_parent_hash) {
    return make_error("UpdatePath leaf parent hash does not match");
  }
  tree.set_leaf(sender, path.leaf_node);
  return ok_status();
}

// The checks before merge_update_path leave the tree untouched, and the receiver's keys change
// only after every derived key has matched.
Result<DecryptedUpdatePath> process_update_path(Tree& tree, const crypto::CipherSuite& suite, uint32_t sender,
                                                const UpdatePath& path, TreeKemPrivateKeys& receiver,
                                                GroupContext& context,
                                                const std::vector<uint32_t>& excluded) {
  if (receiver.leaf_index == sender) return make_error("Cannot process an UpdatePath of our own leaf");
  if (!tree.leaf(sender)) return make_error("Leaf " + std::to_string(sender) + " is blank");
  const PathLayout lay = layout(tree, sender, excluded);
  if (path.nodes.size() != lay.nodes.size()) {
    return make_error("UpdatePath has " + std::to_string(path.nodes.size()) +
                      " nodes for a filtered direct path of " + std::to_string(lay.nodes.size()));
  }
  for (std::size_t i = 0; i < lay.nodes.size(); ++i) {
    // Equal counts make the later lookup of the ciphertext by `slot` stay in range.
    if (path.nodes[i].encrypted_path_secret.size() != lay.resolution[i].size()) {
      return make_error("UpdatePath node " + std::to_string(i) + " has " +
                        std::to_string(path.nodes[i].encrypted_path_secret.size()) + " ciphertexts for " +
                        std::to_string(lay.resolution[i].size()) + " recipients");
    }
  }
  // Where the receiver's path meets the sender's, and its key there.
  std::size_t first = lay.nodes.size();
  for (std::size_t i = 0; i < lay.nodes.size(); ++i) {
    // Copath subtrees do not overlap, so at most one holds the receiver. In a full tree of 4
    // leaves with sender 0, the copath children are 2 and 5; leaf 2 is node 4, under 5, so `first`
    // is 1.
    if (in_subtree(lay.copath_child[i], 2 * receiver.leaf_index)) {
      first = i;
      break;
    }
  }
  if (first == lay.nodes.size()) return make_error("No path secret is addressed to this member");
  const SecureBytes* key = nullptr;
  std::size_t slot = 0;
  for (std::size_t k = 0; k < lay.resolution[first].size() && !key; ++k) {
    // The receiver may hold a key for its own leaf or for a parent above it; the position of the
    // match in the resolution also selects the ciphertext.
    auto it = receiver.keys.find(lay.resolution[first][k]);
    if (it != receiver.keys.end()) {
      // Points into receiver.keys, so that map must not change until decryption is done.
      key = &it->second;
      slot = k;
    }
  }
  if (!key) return make_error("No private key for the UpdatePath's recipients");

  MLS_TRY_STATUS(merge_update_path(tree, suite, sender, path));
  context.tree_hash = tree.tree_hash(tree_hash_function(suite));
  MLS_TRY_ASSIGN(const Bytes context_bytes, context.to_bytes());

  const HPKECiphertext& ct = path.nodes[first].encrypted_path_secret[slot];
  MLS_TRY_ASSIGN(SecureBytes secret, suite.decrypt_with_label(*key, "UpdatePathNode", context_bytes,
                                                              ct.kem_output, ct.ciphertext));

  DecryptedUpdatePath out;
  out.node = lay.nodes[first];
  out.path_secret = secret;
  // The chain of path secrets first, then the key pairs side by side, checked
  // in path order.
  std::vector<SecureBytes> secrets(lay.nodes.size());
  std::optional<Error> secret_error;
  // Index of the last secret derived. With first = 1 and a failure at j = 3 it ends at 2, and the
  // resize below keeps entries 0 to 2, so nodes 1 and 2 are still checked before the error is
  // returned.
  std::size_t chained = first;
  secrets[first] = secret;
  for (std::size_t j = first + 1; j < lay.nodes.size(); ++j, ++chained) {
    auto next = suite.derive_secret(secrets[j - 1], "path");
    if (!next) {
      secret_error = std::move(next).take_error();
      break;
    }
    secrets[j] = std::move(*next);
  }
  secrets.resize(chained + 1);
  auto key_pairs = node_key_pairs(suite, secrets, first);
  for (std::size_t j = first; j < secrets.size(); ++j) {
    MLS_TRY_ASSIGN(crypto::HpkeKeyPair kp, std::move(*key_pairs[j]));
    // Ties the decrypted secret to the public keys already merged; a mismatch at any node rejects
    // the path.
    if (kp.public_key != path.nodes[j].encryption_key) {
      return make_error("UpdatePath public key of node " + std::to_string(lay.nodes[j]) +
                        " does not match its path secret");
    }
    out.new_keys[lay.nodes[j]] = std::move(kp.private_key);
  }
  if (secret_error) return std::move(*secret_error);
  secret = std::move(secrets.back());
  MLS_TRY_ASSIGN(out.commit_secret, suite.derive_secret(secret, "path"));

  // Erases along the whole direct path, not just the filtered one, because merging blanked all of
  // it and the old keys no longer apply. This must come before the insertion, or it would remove
  // the new keys.
  for (uint32_t p : tmath::direct_path(2 * sender, tree.leaf_count())) receiver.keys.erase(p);
  for (const auto& [node, k] : out.new_keys) receiver.keys[node] = k;
  return out;
}

}  // namespace mls
