// The engine operations of joining, messages and group state: joins from a
// welcome and by external commit, welcome inspection, application messages,
// incoming messages, and the group queries and exports.
#include "conversions.h"
#include "engine/mls_engine.h"
#include "frame.h"

namespace kestrel::bridge {
using namespace convert;

namespace {

// Converts by number, so both enums must give each message type the same value. A type added or
// renumbered in one alone would still compile and reach the host under another meaning.
ProcessedMessageType wire_message_type(engine::ProcessedMessageType t) {
  return static_cast<ProcessedMessageType>(static_cast<uint32_t>(t));
}

List<uint16_t> wire_codes(std::vector<uint16_t> codes) { return List<uint16_t>(std::move(codes)); }

// The five lists share one type, so only the field names keep them apart and a crossed assignment
// would compile. Each is moved out of c, which this function owns.
MlsCapabilities wire_capabilities(engine::MlsCapabilities c) {
  MlsCapabilities out;
  out.versions = wire_codes(std::move(c.versions));
  out.ciphersuites = wire_codes(std::move(c.ciphersuites));
  out.extensions = wire_codes(std::move(c.extensions));
  out.proposals = wire_codes(std::move(c.proposals));
  out.credentials = wire_codes(std::move(c.credentials));
  return out;
}

MlsMemberInfo wire_member(engine::MlsMemberInfo m) {
  MlsMemberInfo out;
  out.leaf_index = m.leaf_index;
  out.credential = wire_bytes(std::move(m.credential));
  out.signature_key = wire_bytes(std::move(m.signature_key));
  return out;
}

JoinGroupResult wire_join(engine::JoinGroupResult r) {
  return JoinGroupResult{wire_bytes(std::move(r.group_id))};
}

// Shared by both external-commit joins, so a field added to the result has to be filled only here.
// All three byte strings are moved out of r, which must not be read afterwards.
ExternalCommitResult wire_external(engine::ExternalCommitResult r) {
  ExternalCommitResult out;
  out.group_id = wire_bytes(std::move(r.group_id));
  out.commit = wire_bytes(std::move(r.commit));
  out.group_info = wire_bytes(std::move(r.group_info));
  return out;
}

// Gives the queries that return one byte string a ready function for map_result, in place of a
// lambda in each.
Bytes wire_plain(mls::Bytes b) { return wire_bytes(std::move(b)); }

}  // namespace

namespace impl {

// ---- Joining -------------------------------------------------------------

mls::Result<JoinGroupResult> MlsEngine_join_group_from_welcome(MlsEngine& e, MlsGroupConfig config,
                                                               Bytes welcome,
                                                               std::optional<Bytes> ratchet_tree,
                                                               SecretBytes signer) {
  // The ratchet tree is optional because in MLS a welcome may carry it in an extension of its
  // group info; when it does not, the caller has to supply it separately. The tree is passed on as
  // an optional, and a join that fails is answered with the engine's error.
  return map_result(e.core().join_group_from_welcome(core_config(config), core_bytes(welcome),
                                                     core_bytes(ratchet_tree), core_secret(signer)),
                    wire_join);
}

mls::Result<JoinGroupResult> MlsEngine_join_group_from_welcome_with_options(
    MlsEngine& e, MlsGroupConfig config, Bytes welcome, std::optional<Bytes> ratchet_tree, SecretBytes signer,
    bool ignore_leaf_lifetimes) {
  // The same conversions as the join above, with ignore_leaf_lifetimes passed through unchanged.
  // It is a plain bool, so the caller has to choose a value on each call.
  return map_result(e.core().join_group_from_welcome_with_options(core_config(config), core_bytes(welcome),
                                                                  core_bytes(ratchet_tree),
                                                                  core_secret(signer), ignore_leaf_lifetimes),
                    wire_join);
}

mls::Result<ExternalCommitResult> MlsEngine_join_group_external_commit(
    MlsEngine& e, MlsGroupConfig config, Bytes group_info, std::optional<Bytes> ratchet_tree,
    SecretBytes signer, Bytes identity, Bytes signature_key, std::optional<Bytes> credential) {
  // An external commit lets a non-member add itself from a published group info. The others follow
  // into the new epoch only once they receive the commit, so the caller has to deliver the
  // returned commit. identity and signature_key are both Bytes and must keep this order.
  return map_result(
      e.core().join_group_external_commit(core_config(config), core_bytes(group_info),
                                          core_bytes(ratchet_tree), core_secret(signer), core_bytes(identity),
                                          core_bytes(signature_key), core_bytes(credential)),
      wire_external);
}

mls::Result<ExternalCommitResult> MlsEngine_join_group_external_commit_v2(
    MlsEngine& e, MlsGroupConfig config, Bytes group_info, std::optional<Bytes> ratchet_tree,
    SecretBytes signer, Bytes identity, Bytes signature_key, std::optional<Bytes> credential,
    bool ignore_leaf_lifetimes, std::optional<Bytes> authenticated_data) {
  // Adds the lifetime flag and authenticated data to the call above. ratchet_tree, credential and
  // authenticated_data are all std::optional<Bytes>, so the compiler would accept them in any
  // order; match them against the core's parameters when editing.
  return map_result(e.core().join_group_external_commit_v2(
                        core_config(config), core_bytes(group_info), core_bytes(ratchet_tree),
                        core_secret(signer), core_bytes(identity), core_bytes(signature_key),
                        core_bytes(credential), ignore_leaf_lifetimes, core_bytes(authenticated_data)),
                    wire_external);
}

mls::Result<MlsWelcomeInfo> MlsEngine_inspect_welcome(MlsEngine& e, MlsGroupConfig config, Bytes welcome) {
  // Takes no signer and returns only facts about the welcome, so a caller can look at the group
  // id, epoch and PSK count before choosing to join. The config is still needed by the engine
  // call.
  return map_result(e.core().inspect_welcome(core_config(config), core_bytes(welcome)),
                    [](engine::MlsWelcomeInfo i) {
                      MlsWelcomeInfo out;
                      out.group_id = wire_bytes(std::move(i.group_id));
                      out.ciphersuite = wire_suite(i.ciphersuite);
                      out.psk_count = i.psk_count;
                      out.epoch = i.epoch;
                      return out;
                    });
}

mls::Result<Bytes> MlsEngine_export_welcome_secret(MlsEngine& e, MlsGroupConfig config, Bytes welcome,
                                                   std::string label, Bytes context, uint32_t length) {
  // The engine returns a secret, but the result type here is Bytes, so wire_secret_bytes makes the
  // conversion and the host receives an ordinary byte list. length is passed on unchecked here,
  // and a length the engine refuses comes back as its error.
  return map_result(e.core().export_welcome_secret(core_config(config), core_bytes(welcome), std::move(label),
                                                   core_bytes(context), length),
                    [](mls::SecureBytes s) { return wire_secret_bytes(s); });
}

// ---- Messages ------------------------------------------------------------

mls::Result<CreateMessageResult> MlsEngine_create_message(MlsEngine& e, Bytes group_id, SecretBytes signer,
                                                          Bytes message,
                                                          std::optional<Bytes> authenticated_data) {
  return map_result(
      e.core().create_message(core_bytes(group_id), core_secret(signer), core_bytes(message),
                              core_bytes(authenticated_data)),
      [](engine::CreateMessageResult r) { return CreateMessageResult{wire_bytes(std::move(r.message))}; });
}

namespace {

// Used by the three process calls that have no inspect result. Two names change on the way:
// application_message becomes application_data and proposal_stored becomes is_proposal, so
// is_proposal reports what the engine stored. message_type says which of the other fields to look
// at.
ProcessedMessageResult wire_processed(engine::ProcessedMessageResult r) {
  ProcessedMessageResult out;
  out.message_type = wire_message_type(r.message_type);
  out.sender_leaf_index = r.sender_leaf_index;
  out.epoch = r.epoch;
  out.application_data = wire_bytes(std::move(r.application_message));
  out.staged_commit_merged = r.staged_commit_merged;
  out.is_proposal = r.proposal_stored;
  out.proposal_type = wire_proposal_type(r.proposal_type);
  return out;
}

}  // namespace

mls::Result<ProcessedMessageResult> MlsEngine_process_message(MlsEngine& e, Bytes group_id, Bytes message) {
  return map_result(e.core().process_message(core_bytes(group_id), core_bytes(message)), &wire_processed);
}

mls::Result<ProcessedMessageResult> MlsEngine_process_message_with_options(MlsEngine& e, Bytes group_id,
                                                                           Bytes message,
                                                                           bool external_commits_resync_only,
                                                                           bool check_proposed_key_packages) {
  // The two flags are neighbouring bools, so exchanging them would compile and silently switch one
  // check for the other; keep the order of the core's parameters.
  return map_result(
      e.core().process_message_with_options(core_bytes(group_id), core_bytes(message),
                                            external_commits_resync_only, check_proposed_key_packages),
      &wire_processed);
}

mls::Result<ProcessedMessageResult> MlsEngine_process_message_keeping_result(
    MlsEngine& e, Bytes group_id, Bytes message, bool external_commits_resync_only,
    bool check_proposed_key_packages) {
  // Returns the same result as the call above, but goes through the engine call that keeps it. The
  // reply has no token for the kept result: MlsEngine_release_kept_result names it by group id and
  // message, so the caller must hold on to both until it releases.
  return map_result(e.core().process_message_keeping_result(core_bytes(group_id), core_bytes(message),
                                                            external_commits_resync_only,
                                                            check_proposed_key_packages),
                    &wire_processed);
}

// Takes the group id and message that were given to the keeping call. Success is answered with
// null, since a Status has no value.
mls::Status MlsEngine_release_kept_result(MlsEngine& e, Bytes group_id, Bytes message) {
  return e.core().release_kept_result(core_bytes(group_id), core_bytes(message));
}

mls::Result<ProcessedMessageWithInspectResult> MlsEngine_process_message_with_inspect(MlsEngine& e,
                                                                                      Bytes group_id,
                                                                                      Bytes message) {
  // Fills its own struct and not wire_processed's, because the commit's details take the place of
  // the staged_commit_merged and is_proposal fields. A field added to both results therefore has
  // to be set in both places.
  return map_result(e.core().process_message_with_inspect(core_bytes(group_id), core_bytes(message)),
                    [](engine::ProcessedMessageWithInspectResult r) {
                      ProcessedMessageWithInspectResult out;
                      out.message_type = wire_message_type(r.message_type);
                      out.sender_leaf_index = r.sender_leaf_index;
                      out.epoch = r.epoch;
                      out.application_data = wire_bytes(std::move(r.application_message));
                      // Without a staged commit the optional stays empty and is encoded as null. A
                      // commit that adds and removes nobody still gives an info object with empty
                      // lists, so the host can tell the two cases apart.
                      if (r.staged_commit) {
                        StagedCommitInfo info;
                        for (mls::Bytes& c : r.staged_commit->added_credentials)
                          info.added_credentials.push_back(wire_bytes(std::move(c)));
                        info.removed_leaf_indices =
                            List<uint32_t>(std::move(r.staged_commit->removed_leaf_indices));
                        info.has_update_proposals = r.staged_commit->has_update_proposals;
                        info.self_removed = r.staged_commit->self_removed;
                        info.psk_proposal_count = r.staged_commit->psk_proposal_count;
                        out.staged_commit = std::move(info);
                      }
                      out.proposal_type = wire_proposal_type(r.proposal_type);
                      return out;
                    });
}

// ---- Group state -----------------------------------------------------------

mls::Result<Bytes> MlsEngine_group_id(MlsEngine& e, Bytes group_id) {
  return map_result(e.core().group_id(core_bytes(group_id)), wire_plain);
}

mls::Result<uint64_t> MlsEngine_group_epoch(MlsEngine& e, Bytes group_id) {
  return e.core().group_epoch(core_bytes(group_id));
}

mls::Result<bool> MlsEngine_group_is_active(MlsEngine& e, Bytes group_id) {
  return e.core().group_is_active(core_bytes(group_id));
}

mls::Result<uint32_t> MlsEngine_group_own_index(MlsEngine& e, Bytes group_id) {
  return e.core().group_own_index(core_bytes(group_id));
}

mls::Result<std::vector<MlsMemberInfo>> MlsEngine_group_members(MlsEngine& e, Bytes group_id) {
  return map_result(e.core().group_members(core_bytes(group_id)),
                    [](std::vector<engine::MlsMemberInfo> list) {
                      // Entries keep the engine's order, but a position in the list is not a leaf
                      // index, since an MLS tree can have blank leaves. With members at leaves 0,
                      // 1 and 3, the list has three entries and the last, at position 2, has
                      // leaf_index 3.
                      std::vector<MlsMemberInfo> out;
                      out.reserve(list.size());
                      for (engine::MlsMemberInfo& m : list) out.push_back(wire_member(std::move(m)));
                      return out;
                    });
}

mls::Result<std::optional<MlsMemberInfo>> MlsEngine_group_member_at(MlsEngine& e, Bytes group_id,
                                                                    uint32_t leaf_index) {
  // The lambda states its return type because its two returns, std::nullopt and a member, have
  // different types. An empty answer is a success encoded as null, not an error, so callers must
  // handle both null and an error reply.
  return map_result(e.core().group_member_at(core_bytes(group_id), leaf_index),
                    [](std::optional<engine::MlsMemberInfo> m) -> std::optional<MlsMemberInfo> {
                      if (!m) return std::nullopt;
                      return wire_member(std::move(*m));
                    });
}

mls::Result<std::optional<uint32_t>> MlsEngine_group_member_leaf_index(MlsEngine& e, Bytes group_id,
                                                                       Bytes credential) {
  // Leaf 0 is a real position, so absence is carried by the optional and not by a special number:
  // 0 means the first leaf and null means no match.
  return e.core().group_member_leaf_index(core_bytes(group_id), core_bytes(credential));
}

mls::Result<MlsLeafNodeInfo> MlsEngine_group_own_leaf_node(MlsEngine& e, Bytes group_id) {
  return map_result(e.core().group_own_leaf_node(core_bytes(group_id)), [](engine::MlsLeafNodeInfo l) {
    MlsLeafNodeInfo out;
    out.credential = wire_bytes(std::move(l.credential));
    out.signature_key = wire_bytes(std::move(l.signature_key));
    out.encryption_key = wire_bytes(std::move(l.encryption_key));
    out.capabilities = wire_capabilities(std::move(l.capabilities));
    // Extensions are rebuilt one by one because their struct type differs between the two sides;
    // the order is kept and each payload is moved. A leaf without extensions gives an empty list.
    for (engine::MlsExtension& x : l.extensions) {
      MlsExtension ext;
      ext.extension_type = x.extension_type;
      ext.data = wire_bytes(std::move(x.data));
      out.extensions.push_back(std::move(ext));
    }
    return out;
  });
}

mls::Result<Bytes> MlsEngine_group_credential(MlsEngine& e, Bytes group_id) {
  return map_result(e.core().group_credential(core_bytes(group_id)), wire_plain);
}

mls::Result<Bytes> MlsEngine_group_extensions(MlsEngine& e, Bytes group_id) {
  return map_result(e.core().group_extensions(core_bytes(group_id)), wire_plain);
}

mls::Result<MlsGroupContextInfo> MlsEngine_export_group_context(MlsEngine& e, Bytes group_id) {
  return map_result(e.core().export_group_context(core_bytes(group_id)), [](engine::MlsGroupContextInfo c) {
    MlsGroupContextInfo out;
    out.group_id = wire_bytes(std::move(c.group_id));
    out.epoch = c.epoch;
    out.ciphersuite = wire_suite(c.ciphersuite);
    out.tree_hash = wire_bytes(std::move(c.tree_hash));
    out.confirmed_transcript_hash = wire_bytes(std::move(c.confirmed_transcript_hash));
    // Here the extensions are one byte string, as the engine returns them, unlike the typed list
    // in MlsEngine_group_own_leaf_node; a host that wants single entries has to parse it.
    out.extensions = wire_bytes(std::move(c.extensions));
    return out;
  });
}

mls::Result<MlsCiphersuite> MlsEngine_group_ciphersuite(MlsEngine& e, Bytes group_id) {
  return map_result(e.core().group_ciphersuite(core_bytes(group_id)), wire_suite);
}

mls::Result<Bytes> MlsEngine_group_confirmation_tag(MlsEngine& e, Bytes group_id) {
  return map_result(e.core().group_confirmation_tag(core_bytes(group_id)), wire_plain);
}

mls::Result<Bytes> MlsEngine_group_epoch_authenticator(MlsEngine& e, Bytes group_id) {
  return map_result(e.core().group_epoch_authenticator(core_bytes(group_id)), wire_plain);
}

mls::Result<std::optional<Bytes>> MlsEngine_get_past_resumption_psk(MlsEngine& e, Bytes group_id,
                                                                    uint64_t epoch) {
  // An epoch with no PSK to return gives null in a success reply, so it stays distinct from a
  // failed lookup. A secret that is found leaves as plain Bytes, like the exported secrets.
  return map_result(e.core().get_past_resumption_psk(core_bytes(group_id), epoch),
                    [](std::optional<mls::SecureBytes> s) -> std::optional<Bytes> {
                      if (!s) return std::nullopt;
                      return wire_secret_bytes(*s);
                    });
}

mls::Result<Bytes> MlsEngine_export_ratchet_tree(MlsEngine& e, Bytes group_id) {
  // The result can be given to a joiner as the ratchet_tree argument of the join calls when the
  // welcome or group info does not carry the tree.
  return map_result(e.core().export_ratchet_tree(core_bytes(group_id)), wire_plain);
}

mls::Result<Bytes> MlsEngine_export_group_info(MlsEngine& e, Bytes group_id, SecretBytes signer) {
  // A signer is needed, unlike for the other exports, because an MLS group info is signed by the
  // member that issues it.
  return map_result(e.core().export_group_info(core_bytes(group_id), core_secret(signer)), wire_plain);
}

mls::Result<Bytes> MlsEngine_export_secret(MlsEngine& e, Bytes group_id, std::string label, Bytes context,
                                           uint32_t length) {
  // In MLS the exported value depends on the epoch, label, context and length together, so members
  // get equal bytes only when all four agree. Asking for 16 bytes does not give the first half of
  // a 32-byte export.
  return map_result(
      e.core().export_secret(core_bytes(group_id), std::move(label), core_bytes(context), length),
      [](mls::SecureBytes s) { return wire_secret_bytes(s); });
}

mls::Result<MlsGroupConfigurationInfo> MlsEngine_group_configuration(MlsEngine& e, Bytes group_id) {
  // Reports five settings, not the whole MlsGroupConfig: max_past_epochs,
  // number_of_resumption_psks and use_ratchet_tree_extension are not among them. The result
  // therefore cannot be turned straight into the config that MlsEngine_set_configuration takes.
  // The two ratchet limits have shorter names on the engine's side.
  return map_result(e.core().group_configuration(core_bytes(group_id)),
                    [](engine::MlsGroupConfigurationInfo c) {
                      MlsGroupConfigurationInfo out;
                      out.ciphersuite = wire_suite(c.ciphersuite);
                      out.wire_format_policy = wire_policy(c.wire_format_policy);
                      out.padding_size = c.padding_size;
                      out.sender_ratchet_out_of_order_tolerance = c.out_of_order_tolerance;
                      out.sender_ratchet_maximum_forward_distance = c.maximum_forward_distance;
                      return out;
                    });
}

// Takes a complete config, so a caller who wants to change one setting has to fill in the others
// too; a value left at its initial state is sent like any other.
mls::Status MlsEngine_set_configuration(MlsEngine& e, Bytes group_id, MlsGroupConfig config) {
  return e.core().set_configuration(core_bytes(group_id), core_config(config));
}

}  // namespace impl
}  // namespace kestrel::bridge

// The names must match both the functions in impl and the rows of the operation table, as each
// line pastes its name into the macro that looks up the row. The order of the lines has no effect,
// but a function without one gets no entry point from this list.
KESTREL_EXPORT_OPERATION(MlsEngine_join_group_from_welcome)
KESTREL_EXPORT_OPERATION(MlsEngine_join_group_from_welcome_with_options)
KESTREL_EXPORT_OPERATION(MlsEngine_join_group_external_commit)
KESTREL_EXPORT_OPERATION(MlsEngine_join_group_external_commit_v2)
KESTREL_EXPORT_OPERATION(MlsEngine_inspect_welcome)
KESTREL_EXPORT_OPERATION(MlsEngine_export_welcome_secret)
KESTREL_EXPORT_OPERATION(MlsEngine_create_message)
KESTREL_EXPORT_OPERATION(MlsEngine_process_message)
KESTREL_EXPORT_OPERATION(MlsEngine_process_message_with_inspect)
KESTREL_EXPORT_OPERATION(MlsEngine_process_message_with_options)
KESTREL_EXPORT_OPERATION(MlsEngine_process_message_keeping_result)
KESTREL_EXPORT_OPERATION(MlsEngine_release_kept_result)
KESTREL_EXPORT_OPERATION(MlsEngine_group_id)
KESTREL_EXPORT_OPERATION(MlsEngine_group_epoch)
KESTREL_EXPORT_OPERATION(MlsEngine_group_is_active)
KESTREL_EXPORT_OPERATION(MlsEngine_group_members)
KESTREL_EXPORT_OPERATION(MlsEngine_group_member_at)
KESTREL_EXPORT_OPERATION(MlsEngine_group_member_leaf_index)
KESTREL_EXPORT_OPERATION(MlsEngine_group_own_index)
KESTREL_EXPORT_OPERATION(MlsEngine_group_own_leaf_node)
KESTREL_EXPORT_OPERATION(MlsEngine_group_credential)
KESTREL_EXPORT_OPERATION(MlsEngine_group_extensions)
KESTREL_EXPORT_OPERATION(MlsEngine_export_group_context)
KESTREL_EXPORT_OPERATION(MlsEngine_group_ciphersuite)
KESTREL_EXPORT_OPERATION(MlsEngine_group_confirmation_tag)
KESTREL_EXPORT_OPERATION(MlsEngine_group_epoch_authenticator)
KESTREL_EXPORT_OPERATION(MlsEngine_get_past_resumption_psk)
KESTREL_EXPORT_OPERATION(MlsEngine_export_ratchet_tree)
KESTREL_EXPORT_OPERATION(MlsEngine_export_group_info)
KESTREL_EXPORT_OPERATION(MlsEngine_export_secret)
KESTREL_EXPORT_OPERATION(MlsEngine_group_configuration)
KESTREL_EXPORT_OPERATION(MlsEngine_set_configuration)
