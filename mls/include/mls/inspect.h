// What a message or a group information says of itself, checked without any
// state of the group and without any secret: for a party that holds none (a
// delivery service judging what it is asked to store) or that must judge
// group information before it trusts it.
#pragma once

#include <cstdint>
#include <vector>

#include "mls/codec.h"
#include "mls/messages.h"
#include "mls/result.h"

namespace mls {

// The outer header of a protocol message, as its wire format shows it (for a
// PrivateMessage: the fields it carries in the clear).
struct MessageHeader {
  WireFormat wire_format = WireFormat::public_message;
  ContentType content_type = ContentType::application;
  Bytes group_id;
  uint64_t epoch = 0;
  // A PublicMessage's sender type; a PrivateMessage's sender is a member.
  SenderType sender_type = SenderType::member;
};

// Exactly one MLSMessage holding a PublicMessage or a PrivateMessage; the
// errors of `parse_protocol_message`. Decoded under `limits` when given (as
// are the inputs of the functions below).
Result<MessageHeader> inspect_message_header(ByteSpan message, DecodeLimits* limits = nullptr);

// The wire format of exactly one MLSMessage of any kind.
Result<WireFormat> inspect_wire_format(ByteSpan message, DecodeLimits* limits = nullptr);

// A group information as it says it is, once checked in itself.
struct GroupInfoSummary {
  Bytes group_id;
  uint64_t epoch = 0;
  uint16_t cipher_suite = 0;
  uint32_t signer = 0;                       // the signer's leaf index
  Bytes signer_signature_key;                // that leaf's signature key
  std::vector<Bytes> member_signature_keys;  // every member's, in leaf order
  std::vector<uint32_t> member_leaves;       // the leaf index of each of those
};

// Checks a GroupInfo in itself: its ciphersuite is known, it carries its
// ratchet tree (extension) and an external public key, the tree is valid for
// its group context (root hash, parent hashes, leaf signatures, unique keys;
// leaf lifetimes are not tested), its signer is a member of that tree and its
// signature verifies under that member's signature key. Nothing says who the
// members are: a caller that trusts some signature keys compares them with
// `signer_signature_key`.
Result<GroupInfoSummary> inspect_group_info(const GroupInfo& group_info);
// The same of the bare TLS encoding of a GroupInfo, or of an MLSMessage of
// wire format mls_group_info when `framed`; the whole input must be used.
Result<GroupInfoSummary> inspect_group_info_bytes(ByteSpan bytes, bool framed,
                                                  DecodeLimits* limits = nullptr);

// What a caller that bounds its memory learns before it checks group
// information: the number of nodes of the tree it carries, read as
// `inspect_group_info_bytes` reads them, without building the tree (the
// values decoded are counted in `limits` as that check counts them), and
// the memory the check then takes at most for a tree of that many nodes
// whose values count `decoded` bytes (DecodeLimits::memory): the values,
// the tree at its full width, its hashes, and the sets and copies of the
// check. The errors: those of a malformed group information, or of one
// without a tree.
Result<std::size_t> group_info_tree_nodes(ByteSpan bytes, bool framed, DecodeLimits* limits);
std::size_t group_info_check_memory(std::size_t tree_nodes, std::size_t decoded);

}  // namespace mls
