#include "mls/validation.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

// A list of codes sorted, for searches in it: a leaf's capabilities are as
// long as its sender makes them, and each required type is looked up.
std::vector<uint16_t> sorted(const std::vector<uint16_t>& codes) {
  std::vector<uint16_t> out = codes;
  std::sort(out.begin(), out.end());
  return out;
}

bool has(const std::vector<uint16_t>& sorted_codes, uint16_t v) {
  return std::binary_search(sorted_codes.begin(), sorted_codes.end(), v);
}

// Each code once, in the order of its first appearance, leaving out those
// `skip` says every client supports.
std::vector<uint16_t> first_of_each(const std::vector<uint16_t>& codes, bool (*skip)(uint16_t)) {
  std::vector<uint16_t> out;
  std::vector<uint8_t> seen;  // by code, for a long list
  if (codes.size() > 16) seen.assign(65536, 0);
  for (uint16_t v : codes) {
    if (skip && skip(v)) continue;
    if (seen.empty() ? contains(out, v) : std::exchange(seen[v], uint8_t{1}) != 0) continue;
    out.push_back(v);
  }
  return out;
}

// The required capabilities of a group, as a leaf's check reads them: its
// types each once, in their order (a leaf lacking one is refused for the
// first it lacks), the types every client supports left out.
struct Required {
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
};

// None when the group's extensions require nothing; the decoding's error
// for a malformed required_capabilities extension.
std::optional<Result<Required>> required_of(const ExtensionList* group_extensions) {
  if (!group_extensions) return std::nullopt;
  const Extension* rc_ext = find_extension(*group_extensions, extension_type::required_capabilities);
  if (!rc_ext) return std::nullopt;
  auto rc = RequiredCapabilities::from_extension(*rc_ext);
  if (!rc.ok()) return Result<Required>(make_error(rc.error()));
  return Result<Required>(Required{first_of_each(rc->extension_types, is_default_extension_type),
                                   first_of_each(rc->proposal_types, is_default_proposal_type),
                                   first_of_each(rc->credential_types, nullptr)});
}

// The checks of validate_leaf_node, with the group's required capabilities
// read once for all the leaves a caller checks.
Status check_leaf_node(const LeafNode& leaf, const LeafNodeContext& ctx, const SignatureVerifier& verify,
                       const std::optional<Result<Required>>& required) {
  if (leaf.leaf_node_source != ctx.source) return leaf_error("unexpected leaf node source");

  const Bytes tbs = leaf.tbs(ctx.group_id, ctx.leaf_index);
  if (!verify(leaf.signature_key, "LeafNodeTBS", tbs, leaf.signature).ok()) {
    return leaf_error("signature does not verify");
  }

  const Capabilities& caps = leaf.capabilities;
  if (!contains(caps.credentials, leaf.credential.credential_type)) {
    return leaf_error("credential type not listed in its capabilities");
  }
  const std::vector<uint16_t> extensions = sorted(caps.extensions);
  for (const Extension& e : leaf.extensions) {
    if (!is_default_extension_type(e.extension_type) && !has(extensions, e.extension_type)) {
      return leaf_error("extension " + std::to_string(e.extension_type) + " not listed in its capabilities");
    }
  }
  if (has_duplicate_extension(leaf.extensions)) return leaf_error("duplicate extension");

  if (required) {
    if (!required->ok()) return make_error(required->error());
    for (ExtensionType t : (*required)->extensions) {
      if (!has(extensions, t))
        return leaf_error("required extension " + std::to_string(t) + " not supported");
    }
    const std::vector<uint16_t> proposals = sorted(caps.proposals);
    for (ProposalType t : (*required)->proposals) {
      if (!has(proposals, t)) return leaf_error("required proposal " + std::to_string(t) + " not supported");
    }
    const std::vector<uint16_t> credentials = sorted(caps.credentials);
    for (CredentialType t : (*required)->credentials) {
      if (!has(credentials, t)) {
        return leaf_error("required credential type " + std::to_string(t) + " not supported");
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

}  // namespace

bool is_default_proposal_type(ProposalType type) { return type >= 0x0001 && type <= 0x0007; }
bool is_default_extension_type(ExtensionType type) { return type >= 0x0001 && type <= 0x0005; }

Status validate_leaf_node(const LeafNode& leaf, const LeafNodeContext& ctx, const SignatureVerifier& verify) {
  return check_leaf_node(leaf, ctx, verify, required_of(ctx.group_extensions));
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
  const std::optional<Result<Required>> required = required_of(group_extensions);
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
    auto st = check_leaf_node(*leaf, ctx, checked, required);
    if (!st.ok()) return make_error("Leaf " + std::to_string(i) + ": " + st.error());
    const std::vector<uint16_t> credentials = sorted(leaf->capabilities.credentials);
    for (CredentialType t : types_in_use) {
      if (!has(credentials, t)) {
        return make_error(
            "Leaf " + std::to_string(i) + ": " +
            leaf_error("credential type " + std::to_string(t) + " of another member not supported").message);
      }
    }
  }
  return ok_status();
}

}  // namespace mls
