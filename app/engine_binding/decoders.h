// Result decoders: each reads the payload of a success reply into the app's
// type with exact checks. A payload of the wrong type fails with a
// `TypeFailure`, a record of the wrong length with "unexpected arr length:
// expect N but see M", an enumeration index outside its values with an
// `ArgumentError`. Each decoder names the table's result kind it reads.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge_runtime/host_value.h"
#include "engine_binding/api_types.h"
#include "mls/secure_bytes.h"

class MlsEngine;
class MlsSignatureKeyPair;

namespace engine_binding {

using bridge::HostValue;

// Pieces shared by the decoders.
const HostValue::Array& expectList(const HostValue& v, std::size_t length);
uint32_t dco_decode_u_32_value(const HostValue& v);
uint64_t dco_decode_u_64_value(const HostValue& v);
bool dco_decode_bool_value(const HostValue& v);
QByteArray dco_decode_bytes_value(const HostValue& v);
QList<QByteArray> dco_decode_byte_strings_value(const HostValue& v);
mls::SecureBytes dco_decode_secret_value(const HostValue& v);
std::optional<QByteArray> dco_decode_opt_bytes_value(const HostValue& v);
std::optional<uint32_t> dco_decode_opt_u_32_value(const HostValue& v);
QString dco_decode_String_value(const HostValue& v);
// The address and size hint of a handle payload [address, size hint].
struct HandlePayload {
  uintptr_t address;
  int64_t externalSize;
};
HandlePayload dco_decode_handle_payload(const HostValue& v);

#define KB_DECODER(name, result_kind, Type)               \
  struct name {                                           \
    static constexpr std::string_view kind = result_kind; \
    Type operator()(const HostValue& payload) const;      \
  }

KB_DECODER(dco_decode_unit, "unit", void);
KB_DECODER(dco_decode_bool, "flag", bool);
KB_DECODER(dco_decode_u_32, "u32", uint32_t);
KB_DECODER(dco_decode_u_64, "u64", uint64_t);
KB_DECODER(dco_decode_list_prim_u_8_strict, "bytes", QByteArray);
KB_DECODER(dco_decode_secret_list_prim_u_8_strict, "secret_bytes", mls::SecureBytes);
KB_DECODER(dco_decode_mls_group_config, "MlsGroupConfig", MlsGroupConfig);
KB_DECODER(dco_decode_processed_message_result, "ProcessedMessageResult", ProcessedMessageResult);
KB_DECODER(dco_decode_add_members_result, "AddMembersResult", AddMembersResult);
KB_DECODER(dco_decode_commit_result, "CommitResult", CommitResult);
KB_DECODER(dco_decode_external_commit_result, "ExternalCommitResult", ExternalCommitResult);
KB_DECODER(dco_decode_mls_member_info, "MlsMemberInfo", MlsMemberInfo);
KB_DECODER(dco_decode_list_mls_member_info, "list_MlsMemberInfo", QList<MlsMemberInfo>);
KB_DECODER(dco_decode_create_group_result, "CreateGroupResult", CreateGroupResult);
KB_DECODER(dco_decode_join_group_result, "JoinGroupResult", JoinGroupResult);
KB_DECODER(dco_decode_create_message_result, "CreateMessageResult", CreateMessageResult);
KB_DECODER(dco_decode_key_package_result, "KeyPackageResult", KeyPackageResult);
KB_DECODER(dco_decode_mls_welcome_info, "MlsWelcomeInfo", MlsWelcomeInfo);
KB_DECODER(dco_decode_mls_group_context_info, "MlsGroupContextInfo", MlsGroupContextInfo);
KB_DECODER(dco_decode_key_package_lifetime, "KeyPackageLifetime", KeyPackageLifetime);
KB_DECODER(dco_decode_group_info_summary, "GroupInfoSummary", GroupInfoSummary);
KB_DECODER(dco_decode_String, "text", QString);
// A handle payload into a new handle object that owns the reply's reference.
KB_DECODER(dco_decode_handle_MlsEngine, "handle_MlsEngine", std::shared_ptr<MlsEngine>);
KB_DECODER(dco_decode_handle_MlsSignatureKeyPair, "handle_MlsSignatureKeyPair",
           std::shared_ptr<MlsSignatureKeyPair>);
#undef KB_DECODER

// Enumerations by wire index.
MlsCiphersuite dco_decode_mls_ciphersuite(const HostValue& v);
MlsWireFormatPolicy dco_decode_mls_wire_format_policy(const HostValue& v);
ProcessedMessageType dco_decode_processed_message_type(const HostValue& v);
std::optional<MlsProposalType> dco_decode_opt_box_autoadd_mls_proposal_type(const HostValue& v);

}  // namespace engine_binding
