/*
 * Answers questions about message bytes without any group state. The three protocol message
 * readers each parse the whole message afresh through parse_mls_message and pass its error on
 * unchanged, so a caller that needs several values pays for a parse each time. Group information
 * takes a separate path through the inspection in mls/inspect.h.
 */
#include "engine/message.h"

#include "mls/inspect.h"

namespace kestrel::engine {

mls::Result<mls::ProtocolMessage> parse_mls_message(const mls::Bytes& message) {
  return mls::parse_protocol_message(message);
}

mls::Result<std::string> mls_message_content_type(const mls::Bytes& message) {
  MLS_TRY_ASSIGN(const mls::ProtocolMessage parsed, parse_mls_message(message));
  const auto type = parsed.content_type();
  // There is no default case, so a value outside the three falls through to the error below, which
  // names its number.
  switch (type) {
    case mls::ContentType::application:
      return std::string("application");
    case mls::ContentType::proposal:
      return std::string("proposal");
    case mls::ContentType::commit:
      return std::string("commit");
  }
  return mls::make_error("Unknown content type: " + std::to_string(static_cast<unsigned>(type)));
}

mls::Result<uint64_t> mls_message_extract_epoch(const mls::Bytes& message) {
  MLS_TRY_ASSIGN(const mls::ProtocolMessage parsed, parse_mls_message(message));
  return parsed.epoch();
}

mls::Result<mls::Bytes> mls_message_extract_group_id(const mls::Bytes& message) {
  MLS_TRY_ASSIGN(const mls::ProtocolMessage parsed, parse_mls_message(message));
  return parsed.group_id();
}

mls::Result<GroupInfoSummary> mls_group_info_summary(const mls::Bytes& group_info) {
  auto inspected = mls::inspect_group_info_bytes(group_info, true);
  if (!inspected.ok()) return mls::make_error("Invalid group info: " + inspected.error());
  // The inspection result is local and not used again, so its buffers are moved out instead of
  // copied.
  return GroupInfoSummary{std::move(inspected->group_id), inspected->epoch,
                          std::move(inspected->signer_signature_key),
                          std::move(inspected->member_signature_keys)};
}

}  // namespace kestrel::engine
