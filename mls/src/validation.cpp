#include "mls/validation.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "parallel.h"

namespace mls {

namespace {

bool contains(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Error leaf_error(std::string_view what) { return make_error("Invalid leaf node: " + std::string(what)); }

// Checks the signature of every non-blank leaf of `tree`: 1 where it
// verifies, 0 elsewhere. A tree of many leaves is checked on several threads.
std::vector<uint8_t> leaf_signatures_valid(const Tree& tree, ByteSpan group_id,
                                           const SignatureVerifier& verify) {
  const uint32_t n = tree.leaf_count();
  std::vector<uint8_t> valid(n, 0);
  detail::parallel_for(n, 32, [&](std::size_t i) {
    const LeafNode* leaf = tree.leaf(static_cast<uint32_t>(i));
    if (!leaf) return;
    const Bytes tbs = leaf->tbs(group_id, static_cast<uint32_t>(i));
    valid[i] = verify(leaf->signature_key, "LeafNodeTBS", tbs, leaf->signature).ok() ? 1 : 0;
  });
  return valid;
}

}  // namespace

bool is_default_proposal_type(ProposalType type) { return type >= 0x0001 && type <= 0x0007; }
bool is_default_extension_type(ExtensionType type) { return type >= 0x0001 && type <= 0x0005; }

Status validate_leaf_node(const LeafNode& leaf, const LeafNodeContext& ctx, const SignatureVerifier& verify) {
  if (leaf.leaf_node_source != ctx.source) return leaf_error("unexpected leaf node source");

  const Bytes tbs = leaf.tbs(ctx.group_id, ctx.leaf_index);
  if (!verify(leaf.signature_key, "LeafNodeTBS", tbs, leaf.signature).ok()) {
    return leaf_error("signature does not verify");
  }

  const Capabilities& caps = leaf.capabilities;
  if (!contains(caps.credentials, leaf.credential.credential_type)) {
    return leaf_error("credential type not listed in its capabilities");
  }
  for (const Extension& e : leaf.extensions) {
    if (!is_default_extension_type(e.extension_type) && !contains(caps.extensions, e.extension_type)) {
      return leaf_error("extension " + std::to_string(e.extension_type) + " not listed in its capabilities");
    }
  }
  if (has_duplicate_extension(leaf.extensions)) return leaf_error("duplicate extension");

  if (ctx.group_extensions) {
    if (const Extension* rc_ext =
            find_extension(*ctx.group_extensions, extension_type::required_capabilities)) {
      auto rc = RequiredCapabilities::from_extension(*rc_ext);
      if (!rc.ok()) return make_error(rc.error());
      for (ExtensionType t : rc->extension_types) {
        if (!is_default_extension_type(t) && !contains(caps.extensions, t)) {
          return leaf_error("required extension " + std::to_string(t) + " not supported");
        }
      }
      for (ProposalType t : rc->proposal_types) {
        if (!is_default_proposal_type(t) && !contains(caps.proposals, t)) {
          return leaf_error("required proposal " + std::to_string(t) + " not supported");
        }
      }
      for (CredentialType t : rc->credential_types) {
        if (!contains(caps.credentials, t)) {
          return leaf_error("required credential type " + std::to_string(t) + " not supported");
        }
      }
    }
  }

  if (ctx.now && leaf.leaf_node_source == LeafNodeSource::key_package) {
    if (!(leaf.lifetime.not_before <= *ctx.now && *ctx.now < leaf.lifetime.not_after)) {
      return leaf_error("outside its lifetime");
    }
  }

  if (ctx.tree) {
    for (uint32_t i = 0; i < ctx.tree->leaf_count(); ++i) {
      if (ctx.replaces && *ctx.replaces == i) continue;
      const LeafNode* other = ctx.tree->leaf(i);
      if (!other) continue;
      if (!contains(other->capabilities.credentials, leaf.credential.credential_type)) {
        return leaf_error("credential type not supported by member " + std::to_string(i));
      }
      if (!contains(caps.credentials, other->credential.credential_type)) {
        return leaf_error("credential type of member " + std::to_string(i) + " not supported");
      }
      if (other->signature_key == leaf.signature_key) {
        return leaf_error("signature key already used by member " + std::to_string(i));
      }
      if (other->encryption_key == leaf.encryption_key) {
        return leaf_error("encryption key already used by member " + std::to_string(i));
      }
    }
    if (ctx.source == LeafNodeSource::update && ctx.replaces) {
      const LeafNode* old = ctx.tree->leaf(*ctx.replaces);
      if (old && old->encryption_key == leaf.encryption_key) {
        return leaf_error("update keeps the encryption key of the replaced leaf");
      }
    }
  }
  return ok_status();
}

Status validate_tree(const Tree& tree, const HashFunction& hash, const SignatureVerifier& verify,
                     ByteSpan group_id, ByteSpan expected_tree_hash, const ExtensionList* group_extensions,
                     std::optional<uint64_t> now) {
  const Bytes root_hash = tree.tree_hash(hash);
  if (root_hash.size() != expected_tree_hash.size() ||
      !std::equal(root_hash.begin(), root_hash.end(), expected_tree_hash.begin())) {
    return make_error("Invalid ratchet tree: tree hash does not match the group context");
  }
  MLS_TRY_STATUS(tree.verify_parent_hashes(hash));

  // Every encryption key (leaves and parents) appears once.
  std::set<Bytes> encryption_keys;
  for (uint32_t n = 0; n < tree.width(); ++n) {
    if (tree.blank(n)) continue;
    const auto& node = *tree.node(n);
    const Bytes& key = node.leaf() ? node.leaf()->encryption_key : node.parent()->encryption_key;
    if (!encryption_keys.insert(key).second) {
      return make_error("Invalid ratchet tree: encryption key of node " + std::to_string(n) +
                        " is not unique");
    }
  }

  // Credential types in use must be supported by every member, and
  // signature keys must be unique: checked once over the whole tree.
  std::set<CredentialType> types_in_use;
  std::set<Bytes> signature_keys;
  for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    types_in_use.insert(leaf->credential.credential_type);
    if (!signature_keys.insert(leaf->signature_key).second) {
      return make_error("Leaf " + std::to_string(i) + ": " +
                        leaf_error("signature key already used by another member").message);
    }
  }

  // The signatures first, all at once; each leaf's checks below then take
  // its result in their usual order.
  const std::vector<uint8_t> signature_valid = leaf_signatures_valid(tree, group_id, verify);
  for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    const SignatureVerifier checked = [&signature_valid, i](ByteSpan, std::string_view, ByteSpan,
                                                            ByteSpan) -> Status {
      if (signature_valid[i]) return ok_status();
      return make_error("Invalid signature");
    };
    LeafNodeContext ctx;
    // A leaf keeps the source it was created with.
    ctx.source = leaf->leaf_node_source;
    ctx.group_id = group_id;
    ctx.leaf_index = i;
    ctx.now = now;
    ctx.group_extensions = group_extensions;
    auto st = validate_leaf_node(*leaf, ctx, checked);
    if (!st.ok()) return make_error("Leaf " + std::to_string(i) + ": " + st.error());
    for (CredentialType t : types_in_use) {
      if (!contains(leaf->capabilities.credentials, t)) {
        return make_error(
            "Leaf " + std::to_string(i) + ": " +
            leaf_error("credential type " + std::to_string(t) + " of another member not supported").message);
      }
    }
  }
  return ok_status();
}

}  // namespace mls
