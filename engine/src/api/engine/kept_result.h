// The kept result of a group's last processed message: what
// `process_message_keeping_result` needs to give that result once more when
// the same bytes come again (its caller stopped before it had stored the
// result). One record per group, a row of the group like the MLS
// implementation's (docs/mls-records.md, "The kept result"), saved in the
// transaction of the processing itself.
#pragma once

#include <optional>

#include "engine/messages.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"
#include "snapshot_storage/snapshot_storage.h"

namespace kestrel::engine {

// The label of the record's storage key; its key text is the group's (G).
inline constexpr std::string_view kKeptResultLabel = "KeptProcessedMessage";

// SHA-256 of the message's exact bytes.
mls::Bytes kept_message_hash(const mls::Bytes& message);

// The group's kept result when the record is there, decodes, and was kept for
// these bytes (`message_hash` their kept_message_hash); nothing otherwise.
std::optional<ProcessedMessageResult> kept_result_for(const SnapshotStorage& snapshot,
                                                      const mls::Bytes& group_id,
                                                      const mls::Bytes& message_hash);

// Writes the group's record (replacing the one before) into the snapshot.
void keep_result(SnapshotStorage& snapshot, const mls::Bytes& group_id, const mls::Bytes& message_hash,
                 const ProcessedMessageResult& result);

// Removes the group's record from the snapshot; none there changes nothing.
void forget_kept_result(SnapshotStorage& snapshot, const mls::Bytes& group_id);

// Whether the group's record is there, decodes, and was kept for these bytes
// (`message_hash` their kept_message_hash). Nothing of the record's
// application data leaves its zeroizing buffer.
bool holds_kept_result_for(const SnapshotStorage& snapshot, const mls::Bytes& group_id,
                           const mls::Bytes& message_hash);

// A decoded record. The application data stays in its zeroizing buffer
// until the result is handed out (`result` holds none of it).
struct KeptResult {
  mls::Bytes message_hash;
  ProcessedMessageResult result;
  std::optional<mls::SecureBytes> application_message;

  // The result with its application data, as the processing gave it.
  ProcessedMessageResult take() &&;
};

// The record's value, and its decoder ("Serialization error: ..." for a value
// that does not decode exactly).
mls::SecureBytes encode_kept_result(const mls::Bytes& message_hash, const ProcessedMessageResult& result);
mls::Result<KeptResult> decode_kept_result(const mls::SecureBytes& value);

}  // namespace kestrel::engine
