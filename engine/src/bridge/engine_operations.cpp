// The operations of the table that the engine core carries out: conversions
// between the interface's values and the engine's, and one function per
// exported entry point.
#include <span>

#include "conversions.h"
#include "engine/key_packages.h"
#include "engine/lifetime.h"
#include "engine/message.h"
#include "engine/types.h"
#include "frame.h"

namespace kestrel::bridge {
using namespace convert;

namespace impl {

// ---- Types and configuration -------------------------------------------

std::vector<MlsCiphersuite> supported_ciphersuites() {
  std::vector<MlsCiphersuite> out;
  for (engine::MlsCiphersuite s : engine::supported_ciphersuites()) out.push_back(wire_suite(s));
  return out;
}

// The engine picks the defaults for the suite and each value is carried back by hand. Nothing ties
// the two structs together, so a setting that both have but that is not copied here would reach
// the host with the wire struct's own initial value, not the engine's default.
MlsGroupConfig mls_group_config_default_config(MlsCiphersuite suite) {
  const engine::MlsGroupConfig d = engine::MlsGroupConfig::default_config(core_suite(suite));
  MlsGroupConfig c;
  c.ciphersuite = wire_suite(d.ciphersuite);
  c.wire_format_policy = wire_policy(d.wire_format_policy);
  c.use_ratchet_tree_extension = d.use_ratchet_tree_extension;
  c.max_past_epochs = d.max_past_epochs;
  c.padding_size = d.padding_size;
  c.sender_ratchet_out_of_order_tolerance = d.sender_ratchet_out_of_order_tolerance;
  c.sender_ratchet_maximum_forward_distance = d.sender_ratchet_maximum_forward_distance;
  c.number_of_resumption_psks = d.number_of_resumption_psks;
  return c;
}

// ---- Signature keys ----------------------------------------------------

mls::Result<SecretBytes> serialize_signer(MlsCiphersuite suite, SecretBytes private_key, Bytes public_key) {
  // The JSON is made from the private key, so it goes back through wire_secret as SecretBytes and
  // not as plain Bytes. The lambda runs on success only; a failure travels on as the Result's
  // error and becomes an error reply.
  return map_result(
      engine::serialize_signer(core_suite(suite), core_secret(private_key), core_bytes(public_key)),
      [](mls::SecureBytes json) { return wire_secret(json); });
}

// A failed generation yields an error and no handle. On success, encoding the NewHandle passes its
// reference to the receiver, so nothing here may keep or release it.
mls::Result<NewHandle<MlsSignatureKeyPair>> MlsSignatureKeyPair_generate(MlsCiphersuite suite) {
  return map_result(engine::MlsSignatureKeyPair::generate(core_suite(suite)),
                    [](auto pair) { return new_handle<MlsSignatureKeyPair>(std::move(pair)); });
}

NewHandle<MlsSignatureKeyPair> MlsSignatureKeyPair_from_raw(MlsCiphersuite suite, SecretBytes private_key,
                                                            Bytes public_key) {
  // from_raw returns a plain pair, not a Result, so this call has no error reply: it succeeds or,
  // if something throws, run_and_drop answers with a panic reply.
  return new_handle<MlsSignatureKeyPair>(engine::MlsSignatureKeyPair::from_raw(
      core_suite(suite), core_secret(private_key), core_bytes(public_key)));
}

mls::Result<NewHandle<MlsSignatureKeyPair>> MlsSignatureKeyPair_deserialize_public(Bytes json) {
  return map_result(engine::MlsSignatureKeyPair::deserialize_public(core_bytes(json)),
                    [](auto pair) { return new_handle<MlsSignatureKeyPair>(std::move(pair)); });
}

// The pair is borrowed: run_operation holds the handle's shared lock during the call, and the
// call's own reference keeps the object alive. The bytes move into the reply and outlive both.
mls::Result<Bytes> MlsSignatureKeyPair_serialize(MlsSignatureKeyPair& pair) {
  return map_result(pair.core().serialize(), [](mls::Bytes b) { return Bytes(std::move(b)); });
}

Bytes MlsSignatureKeyPair_public_key(MlsSignatureKeyPair& pair) { return Bytes(pair.core().public_key()); }

SecretBytes MlsSignatureKeyPair_private_key(MlsSignatureKeyPair& pair) {
  return wire_secret(pair.core().private_key());
}

uint16_t MlsSignatureKeyPair_signature_scheme(MlsSignatureKeyPair& pair) {
  return pair.core().signature_scheme();
}

// ---- Credentials -------------------------------------------------------

NewHandle<MlsCredential> MlsCredential_basic(Bytes identity) {
  return new_handle<MlsCredential>(engine::MlsCredential::basic(core_bytes(identity)));
}

// The chain keeps the caller's order, which matters in MLS: the end-entity certificate comes first
// and each later one certifies the one before it. An empty list is passed on as an empty chain,
// and accepting or refusing it is left to the engine.
mls::Result<NewHandle<MlsCredential>> MlsCredential_x509(std::vector<Bytes> certificates) {
  std::vector<mls::Bytes> chain;
  chain.reserve(certificates.size());
  for (const Bytes& c : certificates) chain.push_back(core_bytes(c));
  // Drops the wire elements before the chain is parsed, not at return. It has to follow the loop,
  // which still reads them, and nothing after it may use certificates.
  certificates.clear();
  return map_result(engine::MlsCredential::x509(chain),
                    [](auto credential) { return new_handle<MlsCredential>(std::move(credential)); });
}

mls::Result<NewHandle<MlsCredential>> MlsCredential_deserialize(Bytes bytes) {
  return map_result(engine::MlsCredential::deserialize(core_bytes(bytes)),
                    [](auto credential) { return new_handle<MlsCredential>(std::move(credential)); });
}

mls::Result<Bytes> MlsCredential_serialize(MlsCredential& credential) {
  return map_result(credential.core().serialize(), [](mls::Bytes b) { return Bytes(std::move(b)); });
}

mls::Result<Bytes> MlsCredential_identity(MlsCredential& credential) {
  return map_result(credential.core().identity(), [](mls::Bytes b) { return Bytes(std::move(b)); });
}

// The outer vector is rebuilt because its element type changes, but each certificate is moved
// across. Order and count stay as the engine gave them.
mls::Result<std::vector<Bytes>> MlsCredential_certificates(MlsCredential& credential) {
  return map_result(credential.core().certificates(), [](std::vector<mls::Bytes> chain) {
    std::vector<Bytes> out;
    out.reserve(chain.size());
    for (mls::Bytes& c : chain) out.emplace_back(std::move(c));
    return out;
  });
}

Bytes MlsCredential_serialized_content(MlsCredential& credential) {
  return Bytes(credential.core().serialized_content());
}

// The interface names the two types it knows; any other type code is 0.
uint16_t MlsCredential_credential_type(MlsCredential& credential) {
  // The condition groups as (basic or x509) ? type : 0. With the MLS codes 1 for basic and 2 for
  // X.509, a 2 is returned as 2, while a 3 fails both tests and becomes 0.
  const uint16_t type = credential.core().credential_type();
  return type == mls::credential_type::basic || type == mls::credential_type::x509 ? type : 0;
}

// ---- Lifetimes and message inspection ----------------------------------

mls::Result<LifetimeCheckResult> check_lifetime_at(uint64_t not_before, uint64_t not_after, uint64_t at) {
  // A lifetime that fails the check is still a success reply, with valid false and the engine's
  // reason in message; callers must test valid and not rely on the absence of an error. All three
  // times are uint64_t, so an exchanged pair would compile.
  return map_result(engine::check_lifetime_at(not_before, not_after, at), [](engine::LifetimeCheckResult r) {
    LifetimeCheckResult out;
    out.valid = r.valid;
    out.message = std::move(r.reason);
    return out;
  });
}

mls::Result<KeyPackageLifetime> key_package_lifetime(Bytes key_package) {
  return map_result(engine::key_package_lifetime(core_bytes(key_package)), [](engine::KeyPackageLifetime l) {
    KeyPackageLifetime out;
    out.not_before = l.not_before;
    out.not_after = l.not_after;
    return out;
  });
}

// No map_result here or in the epoch call below: the value type is the same on both sides, so the
// engine's Result is returned as it comes, error included.
mls::Result<std::string> mls_message_content_type(Bytes message) {
  return engine::mls_message_content_type(core_bytes(message));
}

mls::Result<uint64_t> mls_message_extract_epoch(Bytes message) {
  return engine::mls_message_extract_epoch(core_bytes(message));
}

mls::Result<Bytes> mls_message_extract_group_id(Bytes message) {
  return map_result(engine::mls_message_extract_group_id(core_bytes(message)),
                    [](mls::Bytes b) { return Bytes(std::move(b)); });
}

// The lambda owns s, so the byte fields can be moved out of it. Member keys keep their order, and
// a summary without them gives the host an empty array, not null.
mls::Result<GroupInfoSummary> mls_group_info_summary(Bytes group_info) {
  return map_result(engine::mls_group_info_summary(core_bytes(group_info)), [](engine::GroupInfoSummary s) {
    GroupInfoSummary out;
    out.group_id = Bytes(std::move(s.group_id));
    out.epoch = s.epoch;
    out.signer_signature_key = Bytes(std::move(s.signer_signature_key));
    for (mls::Bytes& key : s.member_signature_keys) out.member_signature_keys.emplace_back(std::move(key));
    return out;
  });
}

// ---- The engine --------------------------------------------------------

mls::Result<NewHandle<MlsEngine>> MlsEngine_create(std::string db_path, SecretBytes encryption_key) {
  // The core arrives as a shared_ptr and is moved into the new handle, so no extra owner stays
  // behind here. When create fails there is no handle to release.
  return map_result(engine::MlsEngine::create(db_path, core_secret(encryption_key)),
                    [](std::shared_ptr<engine::MlsEngine> e) { return new_handle<MlsEngine>(std::move(e)); });
}

// Closing acts on the core, not the handle: the object lives until its last reference is released,
// so MlsEngine_is_closed can still be asked. The frame holds a shared lock, which other operations
// can hold at the same time, so that lock does not order this call against them.
Unit MlsEngine_close(MlsEngine& e) {
  e.core().close();
  return {};
}

bool MlsEngine_is_closed(MlsEngine& e) { return e.core().is_closed(); }

// The schema version this engine supports; the database is not read.
uint32_t MlsEngine_schema_version(MlsEngine&) { return kSupportedSchemaVersion; }

// identity and signature_key are both Bytes and sit side by side, so swapping them would compile;
// keep them in the order of the core's parameters. The credential is handed over as an optional,
// and the engine decides what its absence means.
mls::Result<KeyPackageResult> MlsEngine_create_key_package(MlsEngine& e, MlsCiphersuite suite,
                                                           SecretBytes signer, Bytes identity,
                                                           Bytes signature_key,
                                                           std::optional<Bytes> credential) {
  return map_result(
      e.core().create_key_package(core_suite(suite), core_secret(signer), core_bytes(identity),
                                  core_bytes(signature_key), core_bytes(credential)),
      [](engine::KeyPackageResult r) { return KeyPackageResult{Bytes(std::move(r.key_package))}; });
}

mls::Result<KeyPackageResult> MlsEngine_create_key_package_with_options(MlsEngine& e, MlsCiphersuite suite,
                                                                        SecretBytes signer, Bytes identity,
                                                                        Bytes signature_key,
                                                                        KeyPackageOptions options,
                                                                        std::optional<Bytes> credential) {
  return map_result(
      e.core().create_key_package_with_options(core_suite(suite), core_secret(signer), core_bytes(identity),
                                               core_bytes(signature_key), core_options(options),
                                               core_bytes(credential)),
      [](engine::KeyPackageResult r) { return KeyPackageResult{Bytes(std::move(r.key_package))}; });
}

// A Status carries no value: reply_of answers success with null and failure with the error text,
// so the host learns nothing from this call beyond whether it worked.
mls::Status MlsEngine_delete_key_package(MlsEngine& e, Bytes key_package_ref) {
  return e.core().delete_key_package(core_bytes(key_package_ref));
}

// ---- Groups --------------------------------------------------------------

mls::Result<CreateGroupResult> MlsEngine_create_group(MlsEngine& e, MlsGroupConfig config, SecretBytes signer,
                                                      Bytes identity, Bytes signature_key,
                                                      std::optional<Bytes> group_id,
                                                      std::optional<Bytes> credential) {
  // group_id and credential are both std::optional<Bytes>, so the compiler would not catch an
  // exchange. The id is in the result whether or not the caller supplied one.
  return map_result(
      e.core().create_group(core_config(config), core_secret(signer), core_bytes(identity),
                            core_bytes(signature_key), core_bytes(group_id), core_bytes(credential)),
      [](engine::CreateGroupResult r) { return CreateGroupResult{Bytes(std::move(r.group_id))}; });
}

mls::Result<CreateGroupResult> MlsEngine_create_group_with_builder(
    MlsEngine& e, MlsGroupConfig config, SecretBytes signer, Bytes identity, Bytes signature_key,
    std::optional<Bytes> group_id, std::optional<uint64_t> lifetime,
    std::optional<std::vector<MlsExtension>> group_context_extensions,
    std::optional<std::vector<MlsExtension>> leaf_node_extensions,
    std::optional<MlsCapabilities> capabilities, std::optional<Bytes> credential) {
  // core_capabilities is called on the unwrapped value, so absence is kept by hand: caps stays
  // empty when none were given, which differs from capabilities whose lists are empty.
  std::optional<engine::MlsCapabilities> caps;
  if (capabilities) caps = core_capabilities(*capabilities);
  // The two extension lists have one type and go in by position. The first belongs to the group
  // context that all members share, the second to the creator's own leaf, so swapping them would
  // compile and misplace both.
  return map_result(
      e.core().create_group_with_builder(
          core_config(config), core_secret(signer), core_bytes(identity), core_bytes(signature_key),
          core_bytes(group_id), lifetime, core_extensions(group_context_extensions),
          core_extensions(leaf_node_extensions), std::move(caps), core_bytes(credential)),
      [](engine::CreateGroupResult r) { return CreateGroupResult{Bytes(std::move(r.group_id))}; });
}

// The result holds a message the caller still has to send. In MLS a member cannot commit its own
// removal, so the others see it leave only after one of them commits it.
mls::Result<LeaveGroupResult> MlsEngine_leave_group(MlsEngine& e, Bytes group_id, SecretBytes signer) {
  return map_result(e.core().leave_group(core_bytes(group_id), core_secret(signer)),
                    [](engine::LeaveGroupResult r) { return LeaveGroupResult{Bytes(std::move(r.message))}; });
}

mls::Result<LeaveGroupResult> MlsEngine_leave_group_via_self_remove(MlsEngine& e, Bytes group_id,
                                                                    SecretBytes signer) {
  return map_result(e.core().leave_group_via_self_remove(core_bytes(group_id), core_secret(signer)),
                    [](engine::LeaveGroupResult r) { return LeaveGroupResult{Bytes(std::move(r.message))}; });
}

mls::Status MlsEngine_delete_group(MlsEngine& e, Bytes group_id) {
  return e.core().delete_group(core_bytes(group_id));
}

// ---- Past-epoch secret retention ---------------------------------------

mls::Result<MlsPastEpochDeletionPolicyInfo> MlsEngine_past_epoch_deletion_policy(MlsEngine& e,
                                                                                 Bytes group_id) {
  // Both fields are copied without being reconciled, so a reader should look at keep_all before
  // making use of max_epochs.
  return map_result(e.core().past_epoch_deletion_policy(core_bytes(group_id)),
                    [](engine::MlsPastEpochDeletionPolicyInfo p) {
                      MlsPastEpochDeletionPolicyInfo out;
                      out.keep_all = p.keep_all;
                      out.max_epochs = p.max_epochs;
                      return out;
                    });
}

mls::Status MlsEngine_set_past_epoch_deletion_policy_keep_all(MlsEngine& e, Bytes group_id) {
  return e.core().set_past_epoch_deletion_policy_keep_all(core_bytes(group_id));
}

mls::Status MlsEngine_set_past_epoch_deletion_policy_max_epochs(MlsEngine& e, Bytes group_id,
                                                                uint32_t max_epochs) {
  return e.core().set_past_epoch_deletion_policy_max_epochs(core_bytes(group_id), max_epochs);
}

mls::Status MlsEngine_delete_all_past_epoch_secrets(MlsEngine& e, Bytes group_id) {
  return e.core().delete_all_past_epoch_secrets(core_bytes(group_id));
}

// unix_seconds is a point in time, while seconds in the older_than call below is an age. Both are
// uint64_t, so a mix-up compiles: 86400 is an age of one day there, but here a moment one day
// after the start of Unix time.
mls::Status MlsEngine_delete_past_epoch_secrets_before(MlsEngine& e, Bytes group_id, uint64_t unix_seconds,
                                                       std::optional<uint32_t> max_epochs) {
  return e.core().delete_past_epoch_secrets_before(core_bytes(group_id), unix_seconds, max_epochs);
}

// max_epochs is passed on as an optional, so leaving it out and giving 0 stay two different
// requests.
mls::Status MlsEngine_delete_past_epoch_secrets_older_than(MlsEngine& e, Bytes group_id, uint64_t seconds,
                                                           std::optional<uint32_t> max_epochs) {
  return e.core().delete_past_epoch_secrets_older_than(core_bytes(group_id), seconds, max_epochs);
}

mls::Status MlsEngine_delete_past_epoch_secrets_without_timestamps(MlsEngine& e, Bytes group_id,
                                                                   std::optional<uint32_t> max_epochs) {
  return e.core().delete_past_epoch_secrets_without_timestamps(core_bytes(group_id), max_epochs);
}

}  // namespace impl
}  // namespace kestrel::bridge

// Each line expands, through the table row of that name, to an extern "C" entry point that decodes
// the arguments and calls the function in impl. The lines must follow the definitions above, since
// the macro names those functions directly. A result type that differs from the table's is stopped
// by a static_assert.
KESTREL_EXPORT_OPERATION(supported_ciphersuites)
KESTREL_EXPORT_OPERATION(mls_group_config_default_config)

KESTREL_EXPORT_OPERATION(serialize_signer)
KESTREL_EXPORT_OPERATION(MlsSignatureKeyPair_generate)
KESTREL_EXPORT_OPERATION(MlsSignatureKeyPair_from_raw)
KESTREL_EXPORT_OPERATION(MlsSignatureKeyPair_deserialize_public)
KESTREL_EXPORT_OPERATION(MlsSignatureKeyPair_serialize)
KESTREL_EXPORT_OPERATION(MlsSignatureKeyPair_public_key)
KESTREL_EXPORT_OPERATION(MlsSignatureKeyPair_private_key)
KESTREL_EXPORT_OPERATION(MlsSignatureKeyPair_signature_scheme)

KESTREL_EXPORT_OPERATION(MlsCredential_basic)
KESTREL_EXPORT_OPERATION(MlsCredential_x509)
KESTREL_EXPORT_OPERATION(MlsCredential_deserialize)
KESTREL_EXPORT_OPERATION(MlsCredential_serialize)
KESTREL_EXPORT_OPERATION(MlsCredential_identity)
KESTREL_EXPORT_OPERATION(MlsCredential_certificates)
KESTREL_EXPORT_OPERATION(MlsCredential_serialized_content)
KESTREL_EXPORT_OPERATION(MlsCredential_credential_type)

KESTREL_EXPORT_OPERATION(check_lifetime_at)
KESTREL_EXPORT_OPERATION(key_package_lifetime)
KESTREL_EXPORT_OPERATION(mls_message_content_type)
KESTREL_EXPORT_OPERATION(mls_message_extract_epoch)
KESTREL_EXPORT_OPERATION(mls_message_extract_group_id)
KESTREL_EXPORT_OPERATION(mls_group_info_summary)

KESTREL_EXPORT_OPERATION(MlsEngine_create)
KESTREL_EXPORT_OPERATION(MlsEngine_close)
KESTREL_EXPORT_OPERATION(MlsEngine_is_closed)
KESTREL_EXPORT_OPERATION(MlsEngine_schema_version)
KESTREL_EXPORT_OPERATION(MlsEngine_create_key_package)
KESTREL_EXPORT_OPERATION(MlsEngine_create_key_package_with_options)
KESTREL_EXPORT_OPERATION(MlsEngine_delete_key_package)
KESTREL_EXPORT_OPERATION(MlsEngine_create_group)
KESTREL_EXPORT_OPERATION(MlsEngine_create_group_with_builder)
KESTREL_EXPORT_OPERATION(MlsEngine_leave_group)
KESTREL_EXPORT_OPERATION(MlsEngine_leave_group_via_self_remove)
KESTREL_EXPORT_OPERATION(MlsEngine_delete_group)
KESTREL_EXPORT_OPERATION(MlsEngine_past_epoch_deletion_policy)
KESTREL_EXPORT_OPERATION(MlsEngine_set_past_epoch_deletion_policy_keep_all)
KESTREL_EXPORT_OPERATION(MlsEngine_set_past_epoch_deletion_policy_max_epochs)
KESTREL_EXPORT_OPERATION(MlsEngine_delete_all_past_epoch_secrets)
KESTREL_EXPORT_OPERATION(MlsEngine_delete_past_epoch_secrets_before)
KESTREL_EXPORT_OPERATION(MlsEngine_delete_past_epoch_secrets_older_than)
KESTREL_EXPORT_OPERATION(MlsEngine_delete_past_epoch_secrets_without_timestamps)
