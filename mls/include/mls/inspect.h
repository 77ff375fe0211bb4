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
};

// Exactly one MLSMessage holding a PublicMessage or a PrivateMessage; the
// errors of `parse_protocol_message`.
Result<MessageHeader> inspect_message_header(ByteSpan message);

// The wire format of exactly one MLSMessage of any kind.
Result<WireFormat> inspect_wire_format(ByteSpan message);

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
Result<GroupInfoSummary> inspect_group_info_bytes(ByteSpan bytes, bool framed);

}  // namespace mls
