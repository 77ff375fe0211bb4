/*
 * Builds the host objects that carry results back to the app. Scalars become host values directly,
 * and number lists are handed over without copying, kept alive by a heap-allocated peer that the
 * host returns through a release function. Records become arrays whose fields are encoded one
 * after another by the overload for each field's type. A reply is a two-element array of an action
 * code and a payload.
 */
#include "encode.h"

#include "kestrel_bridge/exports.h"

namespace kestrel::bridge {

namespace {

// The virtual destructor lets a single function delete a peer without knowing its element type.
struct ZeroCopyPeer {
  virtual ~ZeroCopyPeer() = default;
};

template <typename T>
struct ListPeer final : ZeroCopyPeer {
  explicit ListPeer(List<T>&& l) : list(std::move(l)) {}
  List<T> list;
};

template <typename T>
HostObject* external(List<T>&& v, HostTypedDataKind type, HostReleaseFn release) {
  // An empty list needs no peer and no release call.
  if (v.empty()) return ::bridge::new_empty_typed_data(type);
  auto* peer = new ListPeer<T>(std::move(v));
  // The pointer is taken from the list inside the peer, after the move, so it stays valid until
  // the peer is deleted.
  return ::bridge::new_external_typed_data(type, peer->list.data(), peer->list.size(), peer, release);
}

}  // namespace

void free_zero_copy_peer(void* peer) noexcept { delete static_cast<ZeroCopyPeer*>(peer); }

HostObject* reply_message(ReplyAction action, HostObject* payload) {
  HostObject* m = ::bridge::new_array(2);
  // The action code comes first, so the receiver can tell how to read the payload in slot 1.
  m->value.as_array.values[0] = ::bridge::new_int32(static_cast<int32_t>(action));
  m->value.as_array.values[1] = payload;
  return m;
}

HostObject* error_reply(const std::string& text) {
  return reply_message(ReplyAction::error, ::bridge::new_string(text));
}

HostObject* panic_reply(const std::string& text) {
  return reply_message(ReplyAction::panic, ::bridge::new_string(text));
}

HostObject* encode(Unit) { return ::bridge::new_null(); }
HostObject* encode(bool v) { return ::bridge::new_bool(v); }
HostObject* encode(uint16_t v) { return ::bridge::new_int32(v); }
// Widened to 64 bits because values above 2147483647 do not fit a signed 32-bit integer; a
// uint16_t always does.
HostObject* encode(uint32_t v) { return ::bridge::new_int64(v); }
// The host integer is signed, so the bits are kept but values from 2^63 up appear negative: 2^64 -
// 1 arrives as -1.
HostObject* encode(uint64_t v) { return ::bridge::new_int64(static_cast<int64_t>(v)); }
HostObject* encode(std::string&& v) { return ::bridge::new_string(v); }

HostObject* encode(List<uint8_t>&& v) {
  return external(std::move(v), HOST_TYPED_UINT8, &kestrel_free_zero_copy_buffer_u8);
}
HostObject* encode(List<uint16_t>&& v) {
  return external(std::move(v), HOST_TYPED_UINT16, &kestrel_free_zero_copy_buffer_u16);
}
HostObject* encode(List<uint32_t>&& v) {
  return external(std::move(v), HOST_TYPED_UINT32, &kestrel_free_zero_copy_buffer_u32);
}

// Records: an array of their fields in wire order.
#define KB_FIELD_ENCODE(i, f) KB_FIELD_ENCODE_I f
// Relies on the names a, r and n from the function generated below; n++ gives each field the next
// slot.
#define KB_FIELD_ENCODE_I(name, k) a->value.as_array.values[n++] = encode(std::move(r.name));
#define KB_RECORD_ENCODE(Name, ...)                         \
  HostObject* encode(Name&& r) {                            \
    HostObject* a = ::bridge::new_array(Name::field_count); \
    std::size_t n = 0;                                      \
    KB_EACH(KB_FIELD_ENCODE, __VA_ARGS__)                   \
    return a;                                               \
  }
// Generates one encode() per record. The order of fields in the table fixes their positions in the
// array, so reordering them there changes what the receiver reads.
KESTREL_RECORDS(KB_RECORD_ENCODE)
#undef KB_RECORD_ENCODE

}  // namespace kestrel::bridge

namespace kestrel::bridge {

// The field counts the app side checks when it decodes a record.
static_assert(MlsGroupConfig::field_count == 8 && ProcessedMessageResult::field_count == 7 &&
              ProcessedMessageWithInspectResult::field_count == 6 && MlsGroupContextInfo::field_count == 6 &&
              StagedCommitInfo::field_count == 5 && MlsLeafNodeInfo::field_count == 5 &&
              MlsCapabilities::field_count == 5 && MlsGroupConfigurationInfo::field_count == 5 &&
              MlsWelcomeInfo::field_count == 4 && AddMembersResult::field_count == 3 &&
              CommitResult::field_count == 3 && ExternalCommitResult::field_count == 3 &&
              MlsMemberInfo::field_count == 3 && MlsPendingProposalInfo::field_count == 2 &&
              MlsExtension::field_count == 2 && MlsPastEpochDeletionPolicyInfo::field_count == 2 &&
              KeyPackageLifetime::field_count == 2 && LifetimeCheckResult::field_count == 2 &&
              GroupInfoSummary::field_count == 4 && CreateGroupResult::field_count == 1 &&
              JoinGroupResult::field_count == 1 && KeyPackageResult::field_count == 1 &&
              CreateMessageResult::field_count == 1 && ProposalResult::field_count == 1 &&
              LeaveGroupResult::field_count == 1 && KeyPackageOptions::field_count == 5 &&
              FlexibleCommitOptions::field_count == 8);

}  // namespace kestrel::bridge
