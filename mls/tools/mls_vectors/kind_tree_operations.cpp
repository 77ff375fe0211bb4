// tree-operations: applying an add, update or remove proposal to a tree.
#include <string>

#include "mls/suite.h"
#include "mls/tree.h"
#include "vectors.h"

namespace mls_vectors {

namespace {

// Applies one proposal to a decoded tree and compares the outcome with the vector, both as encoded
// bytes and as tree hash. The hash is also checked before the change, so a decoding or hashing
// problem is not mistaken for a wrong operation. Any returned text is the reason for a failure,
// and an empty string is a pass.
std::string check_case(const nlohmann::json& c) {
  auto suite = mls::crypto::CipherSuite::from_code(c.at("cipher_suite").get<uint16_t>());
  if (!suite.ok()) return suite.error();
  const mls::HashFunction hash = mls::tree_hash_function(*suite);
  const auto before = hex_member(c, "tree_before");
  const auto after = hex_member(c, "tree_after");
  const auto proposal_bytes = hex_member(c, "proposal");
  const auto hash_before = hex_member(c, "tree_hash_before");
  const auto hash_after = hex_member(c, "tree_hash_after");
  if (!before || !after || !proposal_bytes || !hash_before || !hash_after) return "missing hex member";
  const uint32_t sender = c.at("proposal_sender").get<uint32_t>();

  auto tree = mls::Tree::from_bytes(*before);
  if (!tree.ok()) return tree.error();
  if (tree->tree_hash(hash) != *hash_before) return "tree hash before differs";
  auto proposal = mls::Proposal::from_bytes(*proposal_bytes);
  if (!proposal.ok()) return proposal.error();

  if (const auto* add = std::get_if<mls::Add>(&proposal->body)) {
    // No position is passed in: the tree chooses the leaf, and the comparison of the encoded trees
    // below shows whether it chose the expected one.
    tree->add_leaf(add->key_package.leaf_node);
  } else if (const auto* upd = std::get_if<mls::Update>(&proposal->body)) {
    // An update carries no index and replaces the leaf of its sender, whereas a remove names its
    // target itself. The sender is therefore used in this branch only.
    auto st = tree->update_leaf(sender, upd->leaf_node);
    if (!st.ok()) return st.error();
  } else if (const auto* rem = std::get_if<mls::Remove>(&proposal->body)) {
    auto st = tree->remove_leaf(rem->removed);
    if (!st.ok()) return st.error();
  } else {
    // The vectors cover only the proposals handled above, so another type fails the case and does
    // not count as an unchanged tree.
    return "unexpected proposal type " + std::to_string(proposal->proposal_type());
  }
  auto encoded = tree->to_wire().to_bytes();
  if (!encoded.ok()) return encoded.error();
  if (*encoded != *after) return "tree after differs";
  if (tree->tree_hash(hash) != *hash_after) return "tree hash after differs";
  return {};
}

}  // namespace

void run_tree_operations(const nlohmann::json& cases, Report& report) {
  run_cases(cases, report, check_case);
}

}  // namespace mls_vectors
