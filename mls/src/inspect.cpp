#include "mls/inspect.h"

#include <algorithm>
#include <bit>
#include <string>

#include "group_info_check.h"
#include "mls/framing.h"
#include "mls/suite.h"
#include "mls/tree.h"
#include "mls/validation.h"
#include "mls/welcome.h"

namespace mls {

Result<MessageHeader> inspect_message_header(ByteSpan message, DecodeLimits* limits) {
  MLS_TRY_ASSIGN(const ProtocolMessage parsed, parse_protocol_message(message, limits));
  MessageHeader out;
  out.wire_format = parsed.wire_format();
  out.content_type = parsed.content_type();
  out.group_id = parsed.group_id();
  out.epoch = parsed.epoch();
  if (const Sender* sender = parsed.public_sender()) out.sender_type = sender->sender_type;
  return out;
}

Result<WireFormat> inspect_wire_format(ByteSpan message, DecodeLimits* limits) {
  MLS_TRY_ASSIGN(const MLSMessage decoded, MLSMessage::from_bytes(message, limits));
  return decoded.wire_format();
}

namespace detail {

Result<CheckedGroupInfo> check_group_info(const GroupInfo& gi, const std::optional<RatchetTree>& given,
                                          std::optional<uint64_t> now, DecodeLimits* limits) {
  const GroupContext& ctx = gi.group_context;
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(ctx.cipher_suite));
  std::optional<RatchetTree> wire = given;
  if (!wire) {
    if (const Extension* e = find_extension(gi.extensions, extension_type::ratchet_tree)) {
      MLS_TRY_ASSIGN(wire, RatchetTree::from_extension(*e, limits));
    }
  }
  if (!wire) return make_error("No ratchet tree: the group info does not carry one and none was given");
  MLS_TRY_ASSIGN(Tree tree, Tree::from_wire(std::move(*wire)));
  MLS_TRY_STATUS(validate_tree(tree, tree_hash_function(suite), signature_verifier(suite), ctx.group_id,
                               ctx.tree_hash, &ctx.extensions, now));
  const LeafNode* signer = tree.leaf(gi.signer);
  if (!signer) return make_error("The group info's signer is not a member");
  MLS_TRY_ASSIGN(auto key,
                 crypto::SignaturePublicKey::from_bytes(suite.signature_scheme(), signer->signature_key));
  MLS_TRY_STATUS(verify_group_info_signature(suite, gi, key));
  Bytes signer_key = signer->signature_key;
  return CheckedGroupInfo{suite, std::move(tree), gi.signer, std::move(signer_key)};
}

}  // namespace detail

namespace {

Result<GroupInfoSummary> summarize_group_info(const GroupInfo& gi, DecodeLimits* limits) {
  if (!find_extension(gi.extensions, extension_type::ratchet_tree))
    return make_error("The group info carries no ratchet tree");
  if (!find_extension(gi.extensions, extension_type::external_pub))
    return make_error("The group info carries no external public key");
  MLS_TRY_ASSIGN(const detail::CheckedGroupInfo checked,
                 detail::check_group_info(gi, std::nullopt, std::nullopt, limits));
  GroupInfoSummary out;
  out.group_id = gi.group_context.group_id;
  out.epoch = gi.group_context.epoch;
  out.cipher_suite = gi.group_context.cipher_suite;
  out.signer = checked.signer;
  out.signer_signature_key = checked.signer_signature_key;
  for (uint32_t i = 0; i < checked.tree.leaf_count(); ++i)
    if (const LeafNode* leaf = checked.tree.leaf(i)) {
      out.member_signature_keys.push_back(leaf->signature_key);
      out.member_leaves.push_back(i);
    }
  return out;
}

// The GroupInfo of the bytes, bare or framed, handed to `use`.
template <typename F>
auto with_group_info(ByteSpan bytes, bool framed, DecodeLimits* limits, F&& use)
    -> decltype(use(GroupInfo{})) {
  if (!framed) {
    MLS_TRY_ASSIGN(const GroupInfo gi, GroupInfo::from_bytes(bytes, limits));
    return use(gi);
  }
  MLS_TRY_ASSIGN(const MLSMessage message, MLSMessage::from_bytes(bytes, limits));
  const GroupInfo* gi = std::get_if<GroupInfo>(&message.body);
  if (!gi) return make_error("Not a GroupInfo message");
  return use(*gi);
}

}  // namespace

Result<GroupInfoSummary> inspect_group_info(const GroupInfo& gi) { return summarize_group_info(gi, nullptr); }

Result<GroupInfoSummary> inspect_group_info_bytes(ByteSpan bytes, bool framed, DecodeLimits* limits) {
  return with_group_info(bytes, framed, limits,
                         [&](const GroupInfo& gi) { return summarize_group_info(gi, limits); });
}

Result<std::size_t> group_info_tree_nodes(ByteSpan bytes, bool framed, DecodeLimits* limits) {
  return with_group_info(bytes, framed, limits, [&](const GroupInfo& gi) -> Result<std::size_t> {
    const Extension* e = find_extension(gi.extensions, extension_type::ratchet_tree);
    if (!e) return make_error("The group info carries no ratchet tree");
    // Node by node as RatchetTree::decode reads them, each one dropped once
    // read: what the tree's values count, and none of its slots.
    Reader r(e->extension_data, limits);
    std::size_t nodes = 0;
    std::optional<Node> node;
    const std::size_t most = limits ? limits->max_tree_nodes : 0;
    r.vector([&] {
      bool present = false;
      if (!r.presence(present) || !r.room_for(nodes, most, "nodes")) return false;
      ++nodes;
      if (!present) return true;
      node.emplace();
      return node->decode(r);
    });
    if (!r.finish()) return make_error("Failed to decode ratchet_tree: " + r.error());
    return nodes;
  });
}

std::size_t group_info_check_memory(std::size_t tree_nodes, std::size_t decoded) {
  // The tree's width: its leaves padded to a power of two.
  const std::size_t leaves = std::bit_ceil(std::max<std::size_t>((tree_nodes + 1) / 2, 1));
  const std::size_t width = 2 * leaves - 1;
  // The decoded list of nodes grows by doubling (at its last step the old
  // and the new array are both held); the tree then takes its full width,
  // moving the nodes to an array of that size when the list has no room.
  const std::size_t list = std::bit_ceil(std::max<std::size_t>(tree_nodes, 1));
  const std::size_t slots = std::max(list + list / 2, list + (width > list ? width : 0));
  // Per node of the full width: its hash and the flag that it is current,
  // its key in the check of unique keys, the lists of resolutions and of
  // unmerged leaves (kPerNode is generous for all of them).
  constexpr std::size_t kPerNode = 256;
  // The values: held at up to twice what they count (lists grow by
  // doubling), and copied by the check at most three times more (keys in
  // sets, the signers' keys of the summary, the encodings hashed and
  // verified).
  constexpr std::size_t kValueCopies = 5;
  return slots * sizeof(std::optional<Node>) + width * kPerNode + kValueCopies * decoded;
}

}  // namespace mls
