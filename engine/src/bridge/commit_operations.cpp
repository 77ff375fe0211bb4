// The operations of the table that change a group by commits and proposals,
// and those of the pending proposal queue.
#include "conversions.h"
#include "engine/commits.h"
#include "frame.h"

namespace kestrel::bridge {
using namespace convert;

namespace {

// The wire_result overloads turn a core result into the bridge type of the same name. Unqualified
// names here are the bridge's types, those with engine:: the core's. The overload is picked by the
// core type, so the operations below can all write the same call, and a new result type needs just
// another overload.
mls::Result<AddMembersResult> wire_result(mls::Result<engine::AddMembersResult>&& r) {
  return map_result(std::move(r), [](engine::AddMembersResult a) {
    return AddMembersResult{Bytes(std::move(a.commit)), Bytes(std::move(a.welcome)),
                            wire_bytes(std::move(a.group_info))};
  });
}

// The welcome goes through wire_bytes here but is plain Bytes in AddMembersResult: a commit that
// adds nobody, such as a removal, has no welcome to give.
mls::Result<CommitResult> wire_result(mls::Result<engine::CommitResult>&& r) {
  return map_result(std::move(r), [](engine::CommitResult c) {
    return CommitResult{Bytes(std::move(c.commit)), wire_bytes(std::move(c.welcome)),
                        wire_bytes(std::move(c.group_info))};
  });
}

// A proposal yields one message and nothing else, so there is no welcome or group info to carry
// over.
mls::Result<ProposalResult> wire_result(mls::Result<engine::ProposalResult>&& r) {
  return map_result(std::move(r),
                    [](engine::ProposalResult p) { return ProposalResult{Bytes(std::move(p.message))}; });
}

}  // namespace

namespace impl {

// ---- Commits -------------------------------------------------------------

mls::Result<AddMembersResult> MlsEngine_add_members(MlsEngine& e, Bytes group_id, SecretBytes signer,
                                                    std::vector<Bytes> key_packages) {
  // The pattern of the operations here: convert the arguments with the core_ functions, call the
  // core method of the same name, convert the result back. No group state is held on this side.
  // Signers go through core_secret and not core_bytes, which keeps key material in its own type up
  // to the core.
  return wire_result(
      e.core().add_members(core_bytes(group_id), core_secret(signer), core_byte_strings(key_packages)));
}

mls::Result<AddMembersResult> MlsEngine_add_members_without_update(MlsEngine& e, Bytes group_id,
                                                                   SecretBytes signer,
                                                                   std::vector<Bytes> key_packages) {
  // Differs from MlsEngine_add_members only in the core method it calls; a change to how the
  // arguments are converted there most likely belongs here too.
  return wire_result(e.core().add_members_without_update(core_bytes(group_id), core_secret(signer),
                                                         core_byte_strings(key_packages)));
}

mls::Result<AddMembersResult> MlsEngine_swap_members(MlsEngine& e, Bytes group_id, SecretBytes signer,
                                                     List<uint32_t> members,
                                                     std::vector<Bytes> key_packages) {
  // Removals and additions go to the core in one call, not as two operations. The result is an
  // AddMembersResult, since the new members need a welcome.
  return wire_result(e.core().swap_members(core_bytes(group_id), core_secret(signer), members.to_vector(),
                                           core_byte_strings(key_packages)));
}

mls::Result<CommitResult> MlsEngine_remove_members(MlsEngine& e, Bytes group_id, SecretBytes signer,
                                                   List<uint32_t> members) {
  // Returns a CommitResult, whose welcome may be absent, as removing members invites nobody.
  return wire_result(e.core().remove_members(core_bytes(group_id), core_secret(signer), members.to_vector()));
}

mls::Status MlsEngine_merge_pending_commit(MlsEngine& e, Bytes group_id) {
  // A Status has no value to convert, so it is returned as it comes. There is no signer because
  // merging applies a commit that was already signed when it was made.
  return e.core().merge_pending_commit(core_bytes(group_id));
}

mls::Status MlsEngine_clear_pending_commit(MlsEngine& e, Bytes group_id) {
  // As with the merge, only the group is named; the core has to find the pending commit from the
  // group id.
  return e.core().clear_pending_commit(core_bytes(group_id));
}

mls::Result<CommitResult> MlsEngine_self_update(MlsEngine& e, Bytes group_id, SecretBytes signer) {
  return wire_result(e.core().self_update(core_bytes(group_id), core_secret(signer)));
}

mls::Result<CommitResult> MlsEngine_self_update_with_new_signer(MlsEngine& e, Bytes group_id,
                                                                SecretBytes signer, SecretBytes new_signer,
                                                                Bytes identity, Bytes signature_key,
                                                                std::optional<Bytes> credential) {
  // Mind the order: the current signer comes before the new one, and identity before
  // signature_key. Each pair has one type, so swapped arguments would still compile. credential is
  // optional, and core_bytes accepts it in that form as well.
  return wire_result(e.core().self_update_with_new_signer(core_bytes(group_id), core_secret(signer),
                                                          core_secret(new_signer), core_bytes(identity),
                                                          core_bytes(signature_key), core_bytes(credential)));
}

mls::Result<CommitResult> MlsEngine_flexible_commit(MlsEngine& e, Bytes group_id, SecretBytes signer,
                                                    FlexibleCommitOptions o) {
  // The bridge and the core each have a FlexibleCommitOptions, so the fields are carried over one
  // by one. A field added to the core's structure keeps its default there until it is also copied
  // here, and the compiler will not point that out.
  engine::FlexibleCommitOptions options;
  options.key_packages = core_byte_strings(o.key_packages);
  options.remove_leaf_indices = o.remove_leaf_indices.to_vector();
  options.force_self_update = o.force_self_update;
  options.include_pending_proposals = o.include_pending_proposals;
  options.group_context_extensions = core_extensions(o.group_context_extensions);
  options.authenticated_data = core_bytes(o.authenticated_data);
  options.create_group_info = o.create_group_info;
  options.include_ratchet_tree = o.include_ratchet_tree;
  // options is moved into the call and must not be used after it.
  return wire_result(e.core().flexible_commit(core_bytes(group_id), core_secret(signer), std::move(options)));
}

mls::Result<CommitResult> MlsEngine_commit_to_pending_proposals(MlsEngine& e, Bytes group_id,
                                                                SecretBytes signer) {
  // No proposals are passed: the core takes them from the group's own queue. In
  // MlsEngine_flexible_commit the same queue is a matter of choice, through
  // include_pending_proposals.
  return wire_result(e.core().commit_to_pending_proposals(core_bytes(group_id), core_secret(signer)));
}

mls::Result<CommitResult> MlsEngine_update_group_context_extensions(MlsEngine& e, Bytes group_id,
                                                                    SecretBytes signer,
                                                                    std::vector<MlsExtension> extensions) {
  // Makes a commit directly. MlsEngine_propose_group_context_extensions takes the same arguments
  // but returns a proposal, which changes nothing until a commit covers it.
  return wire_result(e.core().update_group_context_extensions(core_bytes(group_id), core_secret(signer),
                                                              core_extensions(extensions)));
}

// ---- Proposals -----------------------------------------------------------

mls::Result<ProposalResult> MlsEngine_propose_add(MlsEngine& e, Bytes group_id, SecretBytes signer,
                                                  Bytes key_package) {
  // In MLS a proposal alone leaves the group in its epoch; it takes effect with a later commit.
  // That is why this and the following operations return a message and not a CommitResult.
  return wire_result(
      e.core().propose_add(core_bytes(group_id), core_secret(signer), core_bytes(key_package)));
}

mls::Result<ProposalResult> MlsEngine_propose_remove(MlsEngine& e, Bytes group_id, SecretBytes signer,
                                                     uint32_t leaf_index) {
  // The index is passed on without a check. 0 is a valid leaf in MLS, so it cannot serve as a mark
  // for "no member".
  return wire_result(e.core().propose_remove(core_bytes(group_id), core_secret(signer), leaf_index));
}

mls::Result<ProposalResult> MlsEngine_propose_remove_member_by_credential(MlsEngine& e, Bytes group_id,
                                                                          SecretBytes signer,
                                                                          Bytes credential) {
  // The member is named by credential bytes instead of a leaf index; finding the leaf is left to
  // the core, as nothing on this side knows the members.
  return wire_result(e.core().propose_remove_member_by_credential(core_bytes(group_id), core_secret(signer),
                                                                  core_bytes(credential)));
}

mls::Result<ProposalResult> MlsEngine_propose_external_psk(MlsEngine& e, Bytes group_id, SecretBytes signer,
                                                           Bytes psk_id, Bytes psk_nonce) {
  // Only the id and the nonce are passed; the pre-shared key itself is not an argument. Both are
  // byte strings, so the order matters here as well.
  return wire_result(e.core().propose_external_psk(core_bytes(group_id), core_secret(signer),
                                                   core_bytes(psk_id), core_bytes(psk_nonce)));
}

mls::Result<ProposalResult> MlsEngine_propose_custom_proposal(MlsEngine& e, Bytes group_id,
                                                              SecretBytes signer, uint16_t proposal_type,
                                                              Bytes payload) {
  // MLS proposal types are 16 bits wide, so the number goes through unchanged. The payload is
  // handed on as bytes and is not interpreted here.
  return wire_result(e.core().propose_custom_proposal(core_bytes(group_id), core_secret(signer),
                                                      proposal_type, core_bytes(payload)));
}

mls::Result<ProposalResult> MlsEngine_propose_group_context_extensions(MlsEngine& e, Bytes group_id,
                                                                       SecretBytes signer,
                                                                       std::vector<MlsExtension> extensions) {
  return wire_result(e.core().propose_group_context_extensions(core_bytes(group_id), core_secret(signer),
                                                               core_extensions(extensions)));
}

mls::Result<ProposalResult> MlsEngine_propose_self_update(
    MlsEngine& e, Bytes group_id, SecretBytes signer, std::optional<MlsCapabilities> capabilities,
    std::optional<std::vector<MlsExtension>> leaf_extensions) {
  // Both optionals are handed on as such, so the core can tell "not given" from a value that was
  // given. core_extensions takes an optional list here and a plain one in the operations on the
  // group context.
  return wire_result(e.core().propose_self_update(core_bytes(group_id), core_secret(signer),
                                                  core_capabilities(capabilities),
                                                  core_extensions(leaf_extensions)));
}

mls::Result<ProposalResult> MlsEngine_propose_self_update_with_new_signer(
    MlsEngine& e, Bytes group_id, SecretBytes signer, SecretBytes new_signer, Bytes identity,
    Bytes signature_key, std::optional<Bytes> credential, std::optional<MlsCapabilities> capabilities,
    std::optional<std::vector<MlsExtension>> leaf_extensions) {
  // The first six arguments are those of MlsEngine_self_update_with_new_signer in the same order,
  // followed by the two optionals of MlsEngine_propose_self_update. A change to either operation
  // is likely to concern this one.
  return wire_result(e.core().propose_self_update_with_new_signer(
      core_bytes(group_id), core_secret(signer), core_secret(new_signer), core_bytes(identity),
      core_bytes(signature_key), core_bytes(credential), core_capabilities(capabilities),
      core_extensions(leaf_extensions)));
}

// ---- The pending proposal queue ------------------------------------------

mls::Result<std::vector<MlsPendingProposalInfo>> MlsEngine_group_pending_proposals(MlsEngine& e,
                                                                                   Bytes group_id) {
  return map_result(
      e.core().group_pending_proposals(core_bytes(group_id)),
      [](std::vector<engine::MlsPendingProposalInfo> list) {
        std::vector<MlsPendingProposalInfo> out;
        out.reserve(list.size());
        // One entry out for each entry in, in the order of the queue; an empty queue gives an
        // empty list and no error. The type needs a conversion because the bridge has its own form
        // of it, while the leaf index is copied as it is.
        for (const engine::MlsPendingProposalInfo& p : list)
          out.push_back(MlsPendingProposalInfo{wire_proposal_type(p.proposal_type), p.sender_leaf_index});
        return out;
      });
}

mls::Result<bool> MlsEngine_group_has_pending_proposals(MlsEngine& e, Bytes group_id) {
  // A bool is the same on both sides, so the core's result needs no conversion.
  return e.core().group_has_pending_proposals(core_bytes(group_id));
}

mls::Status MlsEngine_remove_pending_proposal(MlsEngine& e, Bytes group_id, Bytes proposal_ref) {
  // The reference is not among the values that MlsEngine_group_pending_proposals fills in, which
  // are type and sender, so the caller must have it from elsewhere.
  return e.core().remove_pending_proposal(core_bytes(group_id), core_bytes(proposal_ref));
}

mls::Status MlsEngine_clear_pending_proposals(MlsEngine& e, Bytes group_id) {
  // Calls a different core method from MlsEngine_clear_pending_commit: queued proposals and a
  // pending commit are cleared separately.
  return e.core().clear_pending_proposals(core_bytes(group_id));
}

}  // namespace impl
}  // namespace kestrel::bridge

// The lines stand outside the namespaces and name the functions of impl. Each operation defined
// above has its line here, in the same order, which makes a gap easy to spot; a new operation
// needs a line as well to be exported.
KESTREL_EXPORT_OPERATION(MlsEngine_add_members)
KESTREL_EXPORT_OPERATION(MlsEngine_add_members_without_update)
KESTREL_EXPORT_OPERATION(MlsEngine_swap_members)
KESTREL_EXPORT_OPERATION(MlsEngine_remove_members)
KESTREL_EXPORT_OPERATION(MlsEngine_merge_pending_commit)
KESTREL_EXPORT_OPERATION(MlsEngine_clear_pending_commit)
KESTREL_EXPORT_OPERATION(MlsEngine_self_update)
KESTREL_EXPORT_OPERATION(MlsEngine_self_update_with_new_signer)
KESTREL_EXPORT_OPERATION(MlsEngine_flexible_commit)
KESTREL_EXPORT_OPERATION(MlsEngine_commit_to_pending_proposals)
KESTREL_EXPORT_OPERATION(MlsEngine_update_group_context_extensions)
KESTREL_EXPORT_OPERATION(MlsEngine_propose_add)
KESTREL_EXPORT_OPERATION(MlsEngine_propose_remove)
KESTREL_EXPORT_OPERATION(MlsEngine_propose_remove_member_by_credential)
KESTREL_EXPORT_OPERATION(MlsEngine_propose_external_psk)
KESTREL_EXPORT_OPERATION(MlsEngine_propose_custom_proposal)
KESTREL_EXPORT_OPERATION(MlsEngine_propose_group_context_extensions)
KESTREL_EXPORT_OPERATION(MlsEngine_propose_self_update)
KESTREL_EXPORT_OPERATION(MlsEngine_propose_self_update_with_new_signer)
KESTREL_EXPORT_OPERATION(MlsEngine_group_pending_proposals)
KESTREL_EXPORT_OPERATION(MlsEngine_group_has_pending_proposals)
KESTREL_EXPORT_OPERATION(MlsEngine_remove_pending_proposal)
KESTREL_EXPORT_OPERATION(MlsEngine_clear_pending_proposals)
