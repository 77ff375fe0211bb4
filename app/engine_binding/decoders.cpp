/*
 * Turns the value tree of a reply into the app's types, from the bottom up. Small helpers check
 * and convert single values, and the record decoders fetch a list of exact length through
 * expectList and pass its elements, by position, to those helpers. Results are built by value and
 * no state is kept, so a decoder can be called in any order. A mismatch throws from the helper
 * that meets it, and no partly filled record reaches the caller.
 */
#include "engine_binding/decoders.h"

#include <limits>

#include "engine_binding/binding_handler.h"
#include "engine_binding/engine_errors.h"

namespace engine_binding {

namespace {

QString kindName(const HostValue& v) { return QString::fromStdString(v.describe()); }

// Marked noreturn because integer() ends with this call and has no return after it. The first
// placeholder takes the kind that arrived, the second the type that was expected.
[[noreturn]] void typeFailure(const HostValue& v, const char* expected) {
  throw TypeFailure(QStringLiteral("type '%1' is not a subtype of type '%2'").arg(kindName(v), expected));
}

// Accepts both integer widths and widens to 64 bits, so that callers can do their range checks
// before narrowing.
int64_t integer(const HostValue& v) {
  if (v.kind() == HOST_OBJECT_INT64) return v.as_int64();
  if (v.kind() == HOST_OBJECT_INT32) return v.as_int32();
  typeFailure(v, "int");
}

// The value at `index` of an enumeration with `count` values.
int32_t enumIndex(const HostValue& v, int32_t count) {
  // The bounds are tested on the 64-bit value, before the cast. An index of 4294967296 would
  // otherwise narrow to 0 and pass as the first value. With count 3, index 3 fails with "Not in
  // inclusive range 0..2: 3".
  const int64_t i = integer(v);
  if (i < 0 || i >= count)
    throw ArgumentError(
        QStringLiteral("Invalid value: Not in inclusive range 0..%1: %2").arg(count - 1).arg(i),
        QStringLiteral("index"));
  return static_cast<int32_t>(i);
}

// The span borrows the bytes held by the value, so it must not outlive v; the callers here build
// their result from it before returning.
std::span<const uint8_t> byteView(const HostValue& v) {
  if (!v.is_typed() || v.typed_kind() != HOST_TYPED_UINT8) typeFailure(v, "Uint8List");
  return v.typed_bytes();
}

}  // namespace

// Returns a reference into v, which must stay alive while the fields are read. The exact length
// match is what makes the fixed indexes in the record decoders valid: a record with a field added
// or removed is refused as a whole instead of being read shifted.
const HostValue::Array& expectList(const HostValue& v, std::size_t length) {
  if (v.kind() != HOST_OBJECT_ARRAY) typeFailure(v, "List<dynamic>");
  const auto& a = v.as_array();
  if (a.size() != length)
    throw EngineReplyException(
        QStringLiteral("unexpected arr length: expect %1 but see %2").arg(length).arg(a.size()));
  return a;
}

uint32_t dco_decode_u_32_value(const HostValue& v) {
  const int64_t i = integer(v);
  // The comparison runs in 64 bits: 4294967295 passes, while 4294967296 and -1 are refused rather
  // than wrapped.
  if (i < 0 || i > std::numeric_limits<uint32_t>::max()) typeFailure(v, "u32");
  return static_cast<uint32_t>(i);
}

// Unsigned 64-bit values travel in the int64's bits: a negative value v
// stands for v + 2^64.
uint64_t dco_decode_u_64_value(const HostValue& v) {
  // Stricter than integer(): a 32-bit integer is refused here. The cast keeps the bits, so -1
  // becomes 18446744073709551615.
  if (v.kind() != HOST_OBJECT_INT64) typeFailure(v, "int");
  return static_cast<uint64_t>(v.as_int64());
}

bool dco_decode_bool_value(const HostValue& v) {
  if (v.kind() != HOST_OBJECT_BOOL) typeFailure(v, "bool");
  return v.as_bool();
}

QByteArray dco_decode_bytes_value(const HostValue& v) {
  const auto b = byteView(v);
  // Copies by explicit length, so zero bytes inside the data are kept and the result does not
  // depend on the reply's lifetime.
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

QList<QByteArray> dco_decode_byte_strings_value(const HostValue& v) {
  if (v.kind() != HOST_OBJECT_ARRAY) typeFailure(v, "List<dynamic>");
  QList<QByteArray> out;
  out.reserve(static_cast<qsizetype>(v.size()));
  // Order and duplicates are kept; one element that is not a byte list fails the whole decode.
  for (const HostValue& b : v.as_array()) out.push_back(dco_decode_bytes_value(b));
  return out;
}

// Builds the result directly from the borrowed view, without a QByteArray copy in between.
mls::SecureBytes dco_decode_secret_value(const HostValue& v) {
  const auto b = byteView(v);
  return mls::SecureBytes(b.data(), b.size());
}

// Null alone means absent. An empty byte list gives a present, empty array, and a value of another
// type still fails.
std::optional<QByteArray> dco_decode_opt_bytes_value(const HostValue& v) {
  if (v.is_null()) return std::nullopt;
  return dco_decode_bytes_value(v);
}

std::optional<uint32_t> dco_decode_opt_u_32_value(const HostValue& v) {
  if (v.is_null()) return std::nullopt;
  return dco_decode_u_32_value(v);
}

QString dco_decode_String_value(const HostValue& v) {
  if (v.kind() != HOST_OBJECT_STRING) typeFailure(v, "String");
  // The text is read as UTF-8.
  return QString::fromStdString(v.as_string());
}

HandlePayload dco_decode_handle_payload(const HostValue& v) {
  if (v.kind() != HOST_OBJECT_ARRAY) typeFailure(v, "List<dynamic>");
  const auto& a = v.as_array();
  // The size is tested first, so a[0] and a[1] are not touched on a shorter list. Both elements
  // must be 64-bit; a 32-bit integer fails the whole pair.
  if (a.size() != 2 || a[0].kind() != HOST_OBJECT_INT64 || a[1].kind() != HOST_OBJECT_INT64)
    typeFailure(v, "(int, int)");
  // The address is carried as a signed integer and cast back to its unsigned form. Nothing is
  // retained or released here, just two numbers are returned.
  return {static_cast<uintptr_t>(a[0].as_int64()), a[1].as_int64()};
}

// Accepts indexes 0 to 12. The cast relies on the enum's values being numbered as on the wire, so
// a new value needs the count raised too; the same holds for the enumeration decoders below.
MlsCiphersuite dco_decode_mls_ciphersuite(const HostValue& v) {
  return static_cast<MlsCiphersuite>(enumIndex(v, 13));
}
MlsWireFormatPolicy dco_decode_mls_wire_format_policy(const HostValue& v) {
  return static_cast<MlsWireFormatPolicy>(enumIndex(v, 2));
}
ProcessedMessageType dco_decode_processed_message_type(const HostValue& v) {
  return static_cast<ProcessedMessageType>(enumIndex(v, 3));
}
std::optional<MlsProposalType> dco_decode_opt_box_autoadd_mls_proposal_type(const HostValue& v) {
  if (v.is_null()) return std::nullopt;
  return static_cast<MlsProposalType>(enumIndex(v, 8));
}

// A call without a result must still answer null; another payload is reported instead of being
// ignored.
void dco_decode_unit::operator()(const HostValue& payload) const {
  if (!payload.is_null()) typeFailure(payload, "Null");
}
bool dco_decode_bool::operator()(const HostValue& payload) const { return dco_decode_bool_value(payload); }
uint32_t dco_decode_u_32::operator()(const HostValue& payload) const {
  return dco_decode_u_32_value(payload);
}
uint64_t dco_decode_u_64::operator()(const HostValue& payload) const {
  return dco_decode_u_64_value(payload);
}
QByteArray dco_decode_list_prim_u_8_strict::operator()(const HostValue& payload) const {
  return dco_decode_bytes_value(payload);
}
mls::SecureBytes dco_decode_secret_list_prim_u_8_strict::operator()(const HostValue& payload) const {
  return dco_decode_secret_value(payload);
}
QString dco_decode_String::operator()(const HostValue& payload) const {
  return dco_decode_String_value(payload);
}

MlsGroupConfig dco_decode_mls_group_config::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::MlsGroupConfig);
  // Fields are matched by position. The five u32 fields f[3] to f[7] pass the same check, so
  // swapping two of them would go unnoticed. C++ leaves the order of evaluating the arguments
  // open, so with several bad fields the one reported can vary.
  return MlsGroupConfig(dco_decode_mls_ciphersuite(f[0]), dco_decode_mls_wire_format_policy(f[1]),
                        dco_decode_bool_value(f[2]), dco_decode_u_32_value(f[3]), dco_decode_u_32_value(f[4]),
                        dco_decode_u_32_value(f[5]), dco_decode_u_32_value(f[6]),
                        dco_decode_u_32_value(f[7]));
}

ProcessedMessageResult dco_decode_processed_message_result::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::ProcessedMessageResult);
  // Fields 1, 3 and 6 may be null; null in another position fails.
  return ProcessedMessageResult(dco_decode_processed_message_type(f[0]), dco_decode_opt_u_32_value(f[1]),
                                dco_decode_u_64_value(f[2]), dco_decode_opt_bytes_value(f[3]),
                                dco_decode_bool_value(f[4]), dco_decode_bool_value(f[5]),
                                dco_decode_opt_box_autoadd_mls_proposal_type(f[6]));
}

AddMembersResult dco_decode_add_members_result::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::AddMembersResult);
  return AddMembersResult(dco_decode_bytes_value(f[0]), dco_decode_bytes_value(f[1]),
                          dco_decode_opt_bytes_value(f[2]));
}

CommitResult dco_decode_commit_result::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::CommitResult);
  // Here the second field may be null as well as the third, unlike in AddMembersResult and
  // ExternalCommitResult.
  return CommitResult(dco_decode_bytes_value(f[0]), dco_decode_opt_bytes_value(f[1]),
                      dco_decode_opt_bytes_value(f[2]));
}

ExternalCommitResult dco_decode_external_commit_result::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::ExternalCommitResult);
  return ExternalCommitResult(dco_decode_bytes_value(f[0]), dco_decode_bytes_value(f[1]),
                              dco_decode_opt_bytes_value(f[2]));
}

MlsMemberInfo dco_decode_mls_member_info::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::MlsMemberInfo);
  return MlsMemberInfo(dco_decode_u_32_value(f[0]), dco_decode_bytes_value(f[1]),
                       dco_decode_bytes_value(f[2]));
}

QList<MlsMemberInfo> dco_decode_list_mls_member_info::operator()(const HostValue& payload) const {
  if (payload.kind() != HOST_OBJECT_ARRAY) typeFailure(payload, "List<dynamic>");
  QList<MlsMemberInfo> members;
  members.reserve(static_cast<qsizetype>(payload.size()));
  // Members go through the single-record decoder, so the length check applies to each; an empty
  // list gives an empty result.
  for (const HostValue& m : payload.as_array()) members.push_back(dco_decode_mls_member_info{}(m));
  return members;
}

CreateGroupResult dco_decode_create_group_result::operator()(const HostValue& payload) const {
  // A record of one field still arrives as a list, so the length is checked before [0] is read.
  // The three decoders below work the same way.
  return CreateGroupResult(dco_decode_bytes_value(expectList(payload, field_count::CreateGroupResult)[0]));
}
JoinGroupResult dco_decode_join_group_result::operator()(const HostValue& payload) const {
  return JoinGroupResult(dco_decode_bytes_value(expectList(payload, field_count::JoinGroupResult)[0]));
}
CreateMessageResult dco_decode_create_message_result::operator()(const HostValue& payload) const {
  return CreateMessageResult(
      dco_decode_bytes_value(expectList(payload, field_count::CreateMessageResult)[0]));
}
KeyPackageResult dco_decode_key_package_result::operator()(const HostValue& payload) const {
  return KeyPackageResult(dco_decode_bytes_value(expectList(payload, field_count::KeyPackageResult)[0]));
}

MlsWelcomeInfo dco_decode_mls_welcome_info::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::MlsWelcomeInfo);
  return MlsWelcomeInfo(dco_decode_bytes_value(f[0]), dco_decode_mls_ciphersuite(f[1]),
                        dco_decode_u_32_value(f[2]), dco_decode_u_64_value(f[3]));
}

MlsGroupContextInfo dco_decode_mls_group_context_info::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::MlsGroupContextInfo);
  // The u64 comes before the ciphersuite here, whereas MlsWelcomeInfo has it last; the indexes
  // follow each record's own order.
  return MlsGroupContextInfo(dco_decode_bytes_value(f[0]), dco_decode_u_64_value(f[1]),
                             dco_decode_mls_ciphersuite(f[2]), dco_decode_bytes_value(f[3]),
                             dco_decode_bytes_value(f[4]), dco_decode_bytes_value(f[5]));
}

KeyPackageLifetime dco_decode_key_package_lifetime::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::KeyPackageLifetime);
  // Both fields have the same type, so their order is the one thing that tells them apart.
  return KeyPackageLifetime(dco_decode_u_64_value(f[0]), dco_decode_u_64_value(f[1]));
}

GroupInfoSummary dco_decode_group_info_summary::operator()(const HostValue& payload) const {
  const auto& f = expectList(payload, field_count::GroupInfoSummary);
  return GroupInfoSummary(dco_decode_bytes_value(f[0]), dco_decode_u_64_value(f[1]),
                          dco_decode_bytes_value(f[2]), dco_decode_byte_strings_value(f[3]));
}

}  // namespace engine_binding
