// Reading the outer header of an MLS message without an engine, a database
// or any key. Nothing is decrypted or verified: the values are what the
// message claims.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace kestrel::engine
