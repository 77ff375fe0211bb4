/*
 * Turns the result of one processed message into a JSON record stored under its group, and back
 * again. Writing pairs the result with a hash of the message bytes; both lookups decode the record
 * and compare that hash, so a record kept for another message counts as absent. The encoder and
 * the decoder index the same member list, whose positions must agree with the switch that reads
 * the values.
 */
#include "engine/kept_result.h"

#include <array>
#include <string>
#include <string_view>

#include "mls/crypto/primitives.h"
#include "mls/json.h"
#include "mls/storage.h"

namespace kestrel::engine {

namespace {

constexpr std::size_t kHashSize = 32;

// The record's members, in the order they are written.
constexpr std::array<std::string_view, 8> kMembers{
    "message_hash",        "message_type",         "sender_leaf_index", "epoch",
    "application_message", "staged_commit_merged", "proposal_stored",   "proposal_type"};

// Writing, reading and removing all build their key here, so they meet at the same row.
mls::Bytes record_key(const mls::Bytes& group_id) {
  return mls::storage_key(kKeptResultLabel, mls::group_key_text(group_id));
}

// A u32 or null.
bool read_optional_u32(mls::JsonReader& r, std::optional<uint32_t>& out) {
  // An n can only begin null here; out then stays as it was, which in a fresh record means no
  // value.
  if (r.peek() == 'n') return r.null();
  uint32_t v = 0;
  if (!r.uint32(v)) return false;
  out = v;
  return true;
}

// The case numbers are positions in kMembers, so reordering one without the other would put values
// into the wrong fields.
bool read_member(mls::JsonReader& r, std::size_t i, KeptResult& out) {
  ProcessedMessageResult& result = out.result;
  uint32_t index = 0;
  std::optional<uint32_t> optional;
  switch (i) {
    case 0:
      if (!r.bytes(out.message_hash)) return false;
      return out.message_hash.size() == kHashSize || r.fail("the message hash is not 32 bytes");
    case 1:
      if (!r.uint32(index)) return false;
      // Checked before the cast; staged_commit is the highest value accepted, so this bound has to
      // move with the enum.
      if (index > static_cast<uint32_t>(ProcessedMessageType::staged_commit))
        return r.fail("unknown message type " + std::to_string(index));
      result.message_type = static_cast<ProcessedMessageType>(index);
      return true;
    case 2:
      return read_optional_u32(r, result.sender_leaf_index);
    case 3:
      return r.uint64(result.epoch);
    case 4:
      if (r.peek() == 'n') return r.null();
      // Created before reading, so an empty message stays distinct from null, which leaves the
      // optional unset.
      out.application_message.emplace();
      return r.bytes_or_base64(*out.application_message);
    case 5:
      return r.boolean(result.staged_commit_merged);
    case 6:
      return r.boolean(result.proposal_stored);
    default:
      if (!read_optional_u32(r, optional)) return false;
      if (optional) {
        if (*optional > static_cast<uint32_t>(MlsProposalType::custom))
          return r.fail("unknown proposal type " + std::to_string(*optional));
        result.proposal_type = static_cast<MlsProposalType>(*optional);
      }
      return true;
  }
}

}  // namespace

mls::Bytes kept_message_hash(const mls::Bytes& message) {
  return mls::crypto::hash(mls::crypto::HashId::Sha256, message);
}

mls::SecureBytes encode_kept_result(const mls::Bytes& message_hash, const ProcessedMessageResult& result) {
  const std::size_t data = result.application_message ? result.application_message->size() : 0;
  // Base64 makes 4 characters of every started group of 3 bytes: for 10 bytes, 4 * 12 / 3 = 16.
  // The hash gets room for 4 characters a byte, 128 in all.
  mls::JsonWriter w(mls::JsonWriter::kInitialCapacity + 4 * (data + 2) / 3 + 4 * kHashSize);
  w.begin_object();
  w.key(kMembers[0]);
  w.bytes(message_hash);
  w.key(kMembers[1]);
  w.uint(static_cast<uint32_t>(result.message_type));
  w.key(kMembers[2]);
  if (result.sender_leaf_index)
    w.uint(*result.sender_leaf_index);
  else
    w.raw(std::string_view("null"));
  w.key(kMembers[3]);
  w.uint(result.epoch);
  w.key(kMembers[4]);
  if (result.application_message)
    w.base64(*result.application_message);
  else
    w.raw(std::string_view("null"));
  w.key(kMembers[5]);
  w.boolean(result.staged_commit_merged);
  w.key(kMembers[6]);
  w.boolean(result.proposal_stored);
  w.key(kMembers[7]);
  if (result.proposal_type)
    w.uint(static_cast<uint32_t>(*result.proposal_type));
  else
    w.raw(std::string_view("null"));
  w.end_object();
  return w.take();
}

// Callable only on an rvalue, because it moves result out and leaves the record spent.
ProcessedMessageResult KeptResult::take() && {
  ProcessedMessageResult out = std::move(result);
  if (application_message) out.application_message = application_message->to_bytes();
  return out;
}

mls::Result<KeptResult> decode_kept_result(const mls::SecureBytes& value) {
  mls::JsonReader r(value);
  KeptResult out;
  // Bit i stands for kMembers[i]: after a lone epoch member, position 3, the mask is 8.
  uint32_t seen = 0;
  std::string name;
  if (r.begin_object()) {
    while (r.next_member(name)) {
      std::size_t i = 0;
      while (i < kMembers.size() && kMembers[i] != name) ++i;
      // Unknown members are passed over and not tracked, so a repeated unknown name is accepted
      // while a repeated known one is refused.
      if (i == kMembers.size()) {
        if (!r.skip_value()) break;
        continue;
      }
      if (seen & (1u << i)) {
        r.fail("duplicate member \"" + name + "\"");
        break;
      }
      seen |= 1u << i;
      if (!read_member(r, i, out)) break;
    }
  }
  // Looks for gaps only while the reader is ok, so an earlier error is the one reported.
  for (std::size_t i = 0; r.ok() && i < kMembers.size(); ++i)
    if (!(seen & (1u << i))) r.fail("missing member \"" + std::string(kMembers[i]) + "\"");
  if (!r.ok() || !r.finish()) return mls::serialization_error(r.error());
  return out;
}

std::optional<ProcessedMessageResult> kept_result_for(const SnapshotStorage& snapshot,
                                                      const mls::Bytes& group_id,
                                                      const mls::Bytes& message_hash) {
  const std::optional<mls::SecureBytes> value = snapshot.snapshot_get(record_key(group_id));
  if (!value) return std::nullopt;
  auto decoded = decode_kept_result(*value);
  // A record that does not decode is as good as none: the processing that
  // follows replaces it.
  if (!decoded.ok() || decoded->message_hash != message_hash) return std::nullopt;
  // Reached only when the hash matched, so application data kept for another message is not copied
  // out of its buffer.
  return std::move(*decoded).take();
}

bool holds_kept_result_for(const SnapshotStorage& snapshot, const mls::Bytes& group_id,
                           const mls::Bytes& message_hash) {
  const std::optional<mls::SecureBytes> value = snapshot.snapshot_get(record_key(group_id));
  if (!value) return false;
  auto decoded = decode_kept_result(*value);
  // Compares within the decoded record and never calls take, unlike kept_result_for.
  return decoded.ok() && decoded->message_hash == message_hash;
}

void keep_result(SnapshotStorage& snapshot, const mls::Bytes& group_id, const mls::Bytes& message_hash,
                 const ProcessedMessageResult& result) {
  snapshot.snapshot_insert(record_key(group_id), encode_kept_result(message_hash, result));
}

void forget_kept_result(SnapshotStorage& snapshot, const mls::Bytes& group_id) {
  snapshot.snapshot_remove(record_key(group_id));
}

}  // namespace kestrel::engine
