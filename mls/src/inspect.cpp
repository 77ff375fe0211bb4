#include "mls/inspect.h"

#include <string>

#include "group_info_check.h"
#include "mls/framing.h"
#include "mls/suite.h"
#include "mls/tree.h"
#include "mls/validation.h"
#include "mls/welcome.h"

namespace mls {

Result<MessageHeader> inspect_message_header(ByteSpan message) {
  MLS_TRY_ASSIGN(const ProtocolMessage parsed, parse_protocol_message(message));
  MessageHeader out;
  out.wire_format = parsed.wire_format();
  out.content_type = parsed.content_type();
  out.group_id = parsed.group_id();
  out.epoch = parsed.epoch();
  return out;
}

Result<WireFormat> inspect_wire_format(ByteSpan message) {
  MLS_TRY_ASSIGN(const MLSMessage decoded, MLSMessage::from_bytes(message));
  return decoded.wire_format();
}

namespace detail {

Result<CheckedGroupInfo> check_group_info(const GroupInfo& gi, const std::optional<RatchetTree>& given,
                                          std::optional<uint64_t> now) {
  const GroupContext& ctx = gi.group_context;
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(ctx.cipher_suite));
  std::optional<RatchetTree> wire = given;
  if (!wire) {
    if (const Extension* e = find_extension(gi.extensions, extension_type::ratchet_tree)) {
      MLS_TRY_ASSIGN(wire, RatchetTree::from_extension(*e));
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

Result<GroupInfoSummary> inspect_group_info(const GroupInfo& gi) {
  if (!find_extension(gi.extensions, extension_type::ratchet_tree))
    return make_error("The group info carries no ratchet tree");
  if (!find_extension(gi.extensions, extension_type::external_pub))
    return make_error("The group info carries no external public key");
  MLS_TRY_ASSIGN(const detail::CheckedGroupInfo checked,
                 detail::check_group_info(gi, std::nullopt, std::nullopt));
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

Result<GroupInfoSummary> inspect_group_info_bytes(ByteSpan bytes, bool framed) {
  if (!framed) {
    MLS_TRY_ASSIGN(const GroupInfo gi, GroupInfo::from_bytes(bytes));
    return inspect_group_info(gi);
  }
  MLS_TRY_ASSIGN(const MLSMessage message, MLSMessage::from_bytes(bytes));
  const GroupInfo* gi = std::get_if<GroupInfo>(&message.body);
  if (!gi) return make_error("Not a GroupInfo message");
  return inspect_group_info(*gi);
}

}  // namespace mls
