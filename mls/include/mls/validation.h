// Checks of leaf nodes and of a ratchet tree received from outside.
//
// Signatures are checked through a verifier given by the caller (the
// group's ciphersuite VerifyWithLabel), so the checks need no provider here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "mls/messages.h"
#include "mls/result.h"
#include "mls/tree.h"

namespace mls {

// VerifyWithLabel(public_key, label, content, signature): ok or an error.
using SignatureVerifier =
    std::function<Status(ByteSpan public_key, std::string_view label, ByteSpan content, ByteSpan signature)>;

// True for the proposal and extension types every client supports without
// listing them (RFC 9420 section 7.2).
bool is_default_proposal_type(ProposalType type);
bool is_default_extension_type(ExtensionType type);

// Where a leaf node appears and what it is checked against.
struct LeafNodeContext {
  // The source the leaf must have: key_package in a KeyPackage, update in an
  // Update proposal, commit in an UpdatePath.
  LeafNodeSource source = LeafNodeSource::key_package;
  // Signature context of update and commit leaves.
  ByteSpan group_id;
  uint32_t leaf_index = 0;
  // When set, a key_package leaf must satisfy not_before <= now < not_after
  // (Unix seconds).
  std::optional<uint64_t> now;
  // The group context extensions (for required_capabilities), if any.
  const ExtensionList* group_extensions = nullptr;
  // The group's tree: credential types must be mutually supported and the
  // keys unique among the other members. `replaces` is the leaf being
  // replaced (update, commit), which is not compared with.
  const Tree* tree = nullptr;
  std::optional<uint32_t> replaces;
};

// RFC 9420 section 7.3 leaf node validation; the credential itself is left
// to the application's authentication service.
Status validate_leaf_node(const LeafNode& leaf, const LeafNodeContext& context,
                          const SignatureVerifier& verify);

// Validates a tree received on join: its root hash must equal
// `expected_tree_hash`, every parent must be parent-hash valid, every leaf
// must validate (signatures over `group_id`), and keys must be unique.
Status validate_tree(const Tree& tree, const HashFunction& hash, const SignatureVerifier& verify,
                     ByteSpan group_id, ByteSpan expected_tree_hash, const ExtensionList* group_extensions,
                     std::optional<uint64_t> now = std::nullopt);

}  // namespace mls
