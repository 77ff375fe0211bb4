// Reading MLS messages without an engine, a database or any key: the outer
// header of a protocol message, where nothing is decrypted or verified (the
// values are what the message claims), and a group information checked in
// itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mls/framing.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace kestrel::engine {

// Exactly one MLSMessage that is a PublicMessage or PrivateMessage. Errors:
// "Failed to deserialize message: {cause}", "Not a protocol message: {cause}".
mls::Result<mls::ProtocolMessage> parse_mls_message(const mls::Bytes& message);

// "application", "proposal" or "commit".
mls::Result<std::string> mls_message_content_type(const mls::Bytes& message);
mls::Result<uint64_t> mls_message_extract_epoch(const mls::Bytes& message);
mls::Result<mls::Bytes> mls_message_extract_group_id(const mls::Bytes& message);

// What a group information says of its group once checked in itself: its
// tree valid for its context (lifetimes not tested), its signer a member and
// its signature good. The check is the one the external join makes of the
// same bytes, so the signer's key is the key the join verifies them with.
struct GroupInfoSummary {
  mls::Bytes group_id;
  uint64_t epoch = 0;
  mls::Bytes signer_signature_key;
  // Every member's, in leaf order.
  std::vector<mls::Bytes> member_signature_keys;
};

// `group_info` is an MLSMessage of wire format mls_group_info, as the
// external joins take it. Error: "Invalid group info: {cause}".
mls::Result<GroupInfoSummary> mls_group_info_summary(const mls::Bytes& group_info);

}  // namespace kestrel::engine
