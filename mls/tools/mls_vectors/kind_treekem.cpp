// treekem: processing the vectors' UpdatePaths as every other member, and
// creating fresh UpdatePaths that every other member can process.
#include <map>
#include <string>

#include "mls/treekem.h"
#include "vectors.h"

namespace mls_vectors {

namespace {

// Private state of one leaf as the vector gives it. The path loop copies the keys before use, so a
// stored member stays at the starting epoch for every path.
struct Member {
  mls::TreeKemPrivateKeys keys;
  mls::Bytes signature_priv;
};

// Loads the private state once, then treats the update paths as alternatives: each starts again
// from the decoded tree and the base context, never from the result of the previous path. The
// vector's path is checked first against recorded values, then a fresh path is checked for
// agreement between its creator and the receivers.
std::string check_case(const nlohmann::json& c) {
  auto suite = mls::crypto::CipherSuite::from_code(c.at("cipher_suite").get<uint16_t>());
  if (!suite.ok()) return suite.error();
  const auto tree_bytes = hex_member(c, "ratchet_tree");
  const auto group_id = hex_member(c, "group_id");
  const auto cth = hex_member(c, "confirmed_transcript_hash");
  if (!tree_bytes || !group_id || !cth) return "missing hex member";
  auto tree = mls::Tree::from_bytes(*tree_bytes);
  if (!tree.ok()) return tree.error();
  const auto hash = mls::tree_hash_function(*suite);

  // Describes the group before any path is applied, so its tree hash is that of the unmodified
  // tree. Each call below gets its own copy.
  mls::GroupContext base;
  base.cipher_suite = suite->code();
  base.group_id = *group_id;
  base.epoch = c.at("epoch").get<uint64_t>();
  base.confirmed_transcript_hash = *cth;
  base.tree_hash = tree->tree_hash(hash);

  std::map<uint32_t, Member> members;
  for (const auto& lp : c.at("leaves_private")) {
    const uint32_t index = lp.at("index").get<uint32_t>();
    const auto enc = hex_member(lp, "encryption_priv");
    const auto sig = hex_member(lp, "signature_priv");
    if (!enc || !sig) return "leaf " + std::to_string(index) + ": missing keys";
    const mls::LeafNode* leaf = tree->leaf(index);
    if (!leaf) return "leaf " + std::to_string(index) + " is blank";
    // Deriving the public key from the private one shows that the vector's key belongs to this
    // leaf, so a later failure to process a path is not down to a mismatched leaf key.
    auto pub = suite->hpke().public_key_of(*enc);
    if (!pub.ok() || *pub != leaf->encryption_key) return "leaf " + std::to_string(index) + ": key mismatch";
    Member m;
    m.keys.leaf_index = index;
    // Keys are filed by node index, not leaf index: the key of leaf 3 goes under 6.
    m.keys.keys[2 * index] = mls::SecureBytes(*enc);
    m.signature_priv = *sig;
    for (const auto& ps : lp.at("path_secrets")) {
      const auto secret = hex_member(ps, "path_secret");
      if (!secret) return "bad path secret";
      // Adds what this leaf already knows above itself, at the node the vector names.
      auto st = m.keys.add_path_secret(*suite, *tree, ps.at("node").get<uint32_t>(), *secret);
      if (!st.ok()) return "leaf " + std::to_string(index) + ": " + st.error();
    }
    // emplace keeps the first entry if the same leaf index appears twice.
    members.emplace(index, std::move(m));
  }

  const auto& paths = c.at("update_paths");
  for (std::size_t u = 0; u < paths.size(); ++u) {
    const auto& up = paths[u];
    const std::string where = "update path " + std::to_string(u) + ": ";
    // The sender needs an entry in leaves_private too, since its signature key is taken from there
    // for the fresh path.
    const uint32_t sender = up.at("sender").get<uint32_t>();
    const auto path_bytes = hex_member(up, "update_path");
    const auto commit_secret = hex_member(up, "commit_secret");
    const auto hash_after = hex_member(up, "tree_hash_after");
    if (!path_bytes || !commit_secret || !hash_after) return where + "missing hex member";
    auto path = mls::UpdatePath::from_bytes(*path_bytes);
    if (!path.ok()) return where + path.error();

    // Merging changes the tree it is given, so it works on a copy and leaves the starting tree for
    // the receivers below.
    mls::Tree merged = *tree;
    auto st = mls::merge_update_path(merged, *suite, sender, *path);
    if (!st.ok()) return where + st.error();
    // Checks the public half of the path alone: no private key has been used for this path so far.
    if (merged.tree_hash(hash) != *hash_after) return where + "tree hash after differs";

    const auto& expected_secrets = up.at("path_secrets");
    for (auto& [j, member] : members) {
      // The sender made the path secrets itself and the path carries no ciphertext for it, so it
      // cannot act as a receiver.
      if (j == sender) continue;
      // Tree, keys and context are all copied, so one receiver's processing cannot affect the next
      // one's.
      mls::Tree t = *tree;
      mls::TreeKemPrivateKeys keys = member.keys;
      mls::GroupContext ctx = base;
      auto got = mls::process_update_path(t, *suite, sender, *path, keys, ctx, {});
      if (!got.ok()) return where + "leaf " + std::to_string(j) + ": " + got.error();
      // The list is indexed by leaf number, not by position among the members: leaf 2 reads entry
      // 2 even if leaf 1 is blank. Entries of the sender and of blank leaves are not read, while a
      // list that is too short throws and the case counts as malformed.
      const auto want = from_hex(expected_secrets.at(j).get<std::string>());
      if (!want || !same_bytes(got->path_secret, *want))
        return where + "leaf " + std::to_string(j) + ": path secret differs";
      // The path secret depends on where the receiver's path meets the sender's, but the commit
      // secret must be the same for all of them.
      if (!same_bytes(got->commit_secret, *commit_secret))
        return where + "leaf " + std::to_string(j) + ": commit secret differs";
    }

    // A fresh UpdatePath from the same sender.
    auto signer = mls::crypto::SignaturePrivateKey::from_bytes(suite->signature_scheme(),
                                                               members.at(sender).signature_priv);
    if (!signer.ok()) return where + signer.error();
    mls::Tree fresh = *tree;
    mls::GroupContext ctx = base;
    auto rng = mls::crypto::Rng::from_os();
    // The leaf pointer is not null here: the sender was found among the members, and a member is
    // stored only once its leaf is known to be occupied. It is read from the untouched tree, not
    // from the copy being changed.
    auto created = mls::create_update_path(fresh, *suite, sender, *tree->leaf(sender), *signer, ctx, {}, rng);
    if (!created.ok()) return where + "create: " + created.error();
    // The creator's own tree must have consistent parent hashes before any receiver is asked to
    // reproduce it.
    auto ph = fresh.verify_parent_hashes(hash);
    if (!ph.ok()) return where + "created tree: " + ph.error();
    for (auto& [j, member] : members) {
      if (j == sender) continue;
      mls::Tree t = *tree;
      mls::TreeKemPrivateKeys keys = member.keys;
      mls::GroupContext rctx = base;
      // Starts from the base context rather than the creator's, so the receiver has to reach the
      // new state by itself.
      auto got = mls::process_update_path(t, *suite, sender, created->path, keys, rctx, {});
      if (!got.ok()) return where + "fresh path, leaf " + std::to_string(j) + ": " + got.error();
      // The path comes from fresh randomness, so there is no recorded value to compare with; the
      // creator's secret is the reference.
      if (!same_bytes(got->commit_secret, created->commit_secret))
        return where + "fresh path: commit secret differs";
      // Equal root hashes show that creator and receiver ended with the same public tree, which
      // equal secrets alone would not.
      if (t.tree_hash(hash) != fresh.tree_hash(hash)) return where + "fresh path: trees differ";
    }
  }
  return {};
}

}  // namespace

void run_treekem(const nlohmann::json& cases, Report& report) { run_cases(cases, report, check_case); }

}  // namespace mls_vectors
