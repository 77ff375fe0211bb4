// tree-validation: resolutions, tree hashes and parent hashes of a tree.
#include <string>

#include "mls/suite.h"
#include "mls/tree.h"
#include "mls/validation.h"
#include "vectors.h"

namespace mls_vectors {

namespace {

// Works in stages, each relying on the one before: decode the tree, compare its per-node values,
// validate it as a whole, break a signature, re-encode. The first difference ends the case, so
// later stages say nothing about a case that failed early.
std::string check_case(const nlohmann::json& c) {
  auto suite = mls::crypto::CipherSuite::from_code(c.at("cipher_suite").get<uint16_t>());
  if (!suite.ok()) return suite.error();
  const mls::HashFunction hash = mls::tree_hash_function(*suite);
  const auto tree_bytes = hex_member(c, "tree");
  if (!tree_bytes) return "tree is not hex";
  auto tree = mls::Tree::from_bytes(*tree_bytes);
  if (!tree.ok()) return tree.error();

  const auto& resolutions = c.at("resolutions");
  const auto& tree_hashes = c.at("tree_hashes");
  // Has to come before the loop, because operator[] on a const JSON array does not check its
  // index.
  if (resolutions.size() != tree->width() || tree_hashes.size() != tree->width()) {
    return "expected values do not cover the " + std::to_string(tree->width()) + " nodes";
  }
  const auto hashes = tree->tree_hashes(hash);
  for (uint32_t i = 0; i < tree->width(); ++i) {
    // Vectors are compared element by element, so the order of the nodes in a resolution counts as
    // well as their set.
    if (tree->resolution(i) != resolutions[i].get<std::vector<uint32_t>>()) {
      return "resolution of node " + std::to_string(i) + " differs";
    }
    const auto want = from_hex(tree_hashes[i].get<std::string>());
    if (!want || hashes[i] != *want) return "tree hash of node " + std::to_string(i) + " differs";
    // The table of all hashes and the single-node computation are separate calls, and both must
    // agree with the vector.
    if (tree->tree_hash(hash, i) != hashes[i])
      return "recursive tree hash of node " + std::to_string(i) + " differs";
  }
  auto ph = tree->verify_parent_hashes(hash);
  if (!ph.ok()) return ph.error();
  // The whole join-time validation, leaf signatures included.
  const auto group_id = hex_member(c, "group_id");
  if (!group_id) return "missing group id";
  // The tree hash passed in is computed from this same tree, so a wrong hash is caught by the loop
  // above, not here.
  auto valid = mls::validate_tree(*tree, mls::tree_hash_function(*suite), mls::signature_verifier(*suite),
                                  *group_id, tree->tree_hash(hash), nullptr);
  if (!valid.ok()) return valid.error();
  // A leaf changed after signing no longer validates.
  for (uint32_t l = 0; l < tree->leaf_count(); ++l) {
    if (!tree->leaf(l)) continue;
    mls::RatchetTree wire = tree->to_wire();
    // Leaf l sits at node 2 * l in the array, so leaf 3 is node 6. The blank test above ensures
    // there is a node to open.
    auto& leaf = std::get<mls::LeafNode>(wire.nodes[2 * l]->value);
    // Flipping one bit changes the byte whatever its value and keeps the signature's length.
    leaf.signature[0] ^= 1;
    auto changed = mls::Tree::from_wire(wire);
    if (!changed.ok()) return changed.error();
    // The hash is recomputed from the changed tree; with the old one, a mere hash mismatch could
    // explain the rejection.
    if (mls::validate_tree(*changed, mls::tree_hash_function(*suite), mls::signature_verifier(*suite),
                           *group_id, changed->tree_hash(hash), nullptr)
            .ok()) {
      return "leaf " + std::to_string(l) + " with a broken signature validates";
    }
    // Ends after the first occupied leaf; blank leaves before it were skipped.
    break;
  }
  // Re-encoding gives back the (truncated) input.
  auto again = tree->to_wire().to_bytes();
  if (!again.ok() || *again != *tree_bytes) return "re-encoded tree differs";
  return {};
}

}  // namespace

void run_tree_validation(const nlohmann::json& cases, Report& report) {
  run_cases(cases, report, check_case);
}

}  // namespace mls_vectors
