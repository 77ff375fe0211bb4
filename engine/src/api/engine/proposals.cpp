// The proposal operations: one protocol (signer, lock and rows, group, the
// operation's input and MLS proposal, encoding, one transaction) that each
// operation fills in; and the operations on the pending proposal queue.
#include <algorithm>

#include "engine/commits.h"
#include "engine/credential.h"
#include "engine/keys.h"
#include "engine/lifetime.h"
#include "engine/mls_engine.h"

namespace kestrel::engine {

namespace {

using Key = mls::crypto::SignaturePrivateKey;

// The proposal protocol. `body` (mls::Group&, EngineProvider&, key) prepares
// the operation's input and makes its proposal (queued in the group), with
// its own texts; `failure` prefixes a key the provider refuses.
template <typename Body>
mls::Result<ProposalResult> proposal_protocol(MlsEngine& engine, const mls::Bytes& group_id,
                                              const Signer& signer, std::string_view failure, Body&& body) {
  // Any step that fails returns its error from this lambda in place of a Persist value, so a
  // proposal already queued in the in-memory group isn't handed on for storing. The group object
  // lives only as long as the lambda, and each call loads its own.
  return engine.run_persisted<ProposalResult>(
      Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<ProposalResult>> {
        // The group is loaded before the key is built, so when the group can't be loaded and the
        // key is also bad, the caller sees the group error.
        MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(group_id, provider));
        MLS_TRY_ASSIGN(const Key key, prefixed(failure, signer.key()));
        // The error of `body` passes through without a prefix here. Each body must therefore put
        // its own text in front of what it returns.
        MLS_TRY_ASSIGN(const mls::MLSMessage message, body(group, provider, key));
        // By now the proposal sits in the group's queue, but its encoding still decides the
        // outcome: an error here gives the caller neither bytes nor a Persist.
        MLS_TRY_ASSIGN(mls::Bytes bytes, prefixed("Failed to serialize proposal: ", message.to_bytes()));
        return Persist<ProposalResult>{ProposalResult{std::move(bytes)}, group_id};
      });
}

// A proposal operation whose input needs no preparation that can fail.
template <typename Propose>
mls::Result<ProposalResult> simple_proposal(MlsEngine& engine, const mls::Bytes& group_id,
                                            mls::SecureBytes signer, std::string_view failure,
                                            Propose&& propose) {
  // The signer is parsed before the group is touched, so malformed signer JSON fails without a
  // load. `parsed` has to be a local of this function because proposal_protocol takes it by
  // reference.
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return proposal_protocol(
      engine, group_id, parsed, failure,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::MLSMessage> {
        // `propose` returns the library's result as it is, and the prefix is added here. The same
        // text thus heads both a refused key and a refused proposal.
        return prefixed(failure, propose(group, provider, key));
      });
}

// The leaf node parameters of a self-update proposal: each one given is set.
mls::Result<mls::LeafNodeParameters> leaf_parameters(
    const std::optional<MlsCapabilities>& capabilities,
    const std::optional<std::vector<MlsExtension>>& extensions) {
  // An absent optional leaves the field at its default, while a present but empty list is still
  // converted and assigned. "Not given" and "given as empty" are therefore different requests.
  mls::LeafNodeParameters parameters;
  if (capabilities) {
    MLS_TRY_ASSIGN(parameters.capabilities, build_capabilities(*capabilities));
  }
  if (extensions) {
    MLS_TRY_ASSIGN(parameters.extensions, extension_list(*extensions, "leaf node "));
  }
  return parameters;
}

// The shared body of both self-update proposals; `new_signer` moves the leaf
// to a new key pair and credential.
struct NewLeafKey {
  // All four are references, so this struct owns nothing and must not outlive the call it is built
  // for. The caller keeps the parsed signer and the byte strings alive until propose_update
  // returns.
  const Signer& signer;
  const mls::Bytes& identity;
  const mls::Bytes& signature_key;
  const std::optional<mls::Bytes>& credential;
};

mls::Result<ProposalResult> propose_update(MlsEngine& engine, const mls::Bytes& group_id,
                                           const Signer& signer, const std::optional<NewLeafKey>& new_leaf,
                                           const std::optional<MlsCapabilities>& capabilities,
                                           const std::optional<std::vector<MlsExtension>>& extensions) {
  // Both branches are string literals, so the view stays valid for as long as the lambda below
  // uses it.
  const std::string_view failure =
      new_leaf ? "Failed to propose self-update with new signer: " : "Failed to propose self-update: ";
  return proposal_protocol(
      engine, group_id, signer, failure,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::MLSMessage> {
        // These are declared outside the `if` because `parameters.signer` later points into
        // `new_key`. Declared within the block, the key would be gone before propose_self_update
        // reads it.
        std::optional<Key> new_key;
        std::optional<CredentialWithKey> new_credential;
        if (new_leaf) {
          // A leaf whose key is not the new signer's would sign nothing that verifies.
          MLS_TRY_ASSIGN(new_key, prefixed(failure, new_leaf->signer.key()));
          // The pairing is checked before the key pair is stored, so a signature key that doesn't
          // belong to the new signer ends the operation with nothing written to the snapshot.
          MLS_TRY_STATUS(check_signer_pairing(*new_key, new_leaf->signature_key, failure, "the new signer"));
          // The pair is stored through the same provider that loaded the group, inside the same
          // run, so the new private key and the proposal that announces it belong to one
          // transaction. Stored separately, a failure between the two could leave a leaf whose
          // private key is missing.
          MLS_TRY_STATUS(
              store_key_pair(provider.snapshot(), new_leaf->signer, "Failed to store new signer: "));
          MLS_TRY_ASSIGN(new_credential, credential_with_key(new_leaf->identity, new_leaf->signature_key,
                                                             new_leaf->credential));
        }
        // Capabilities and extensions are converted after the new signer's checks, so a bad signer
        // is reported ahead of a bad extension list.
        MLS_TRY_ASSIGN(mls::LeafNodeParameters parameters, leaf_parameters(capabilities, extensions));
        // Credential and signer are set together or not at all. A plain self-update leaves both
        // unset and changes only what `leaf_parameters` filled in.
        if (new_leaf) {
          parameters.credential = std::move(new_credential);
          parameters.signer = &*new_key;
        }
        // `key` is the current signer's key in both variants; the new key travels only inside
        // `parameters`. The pointer in `parameters.signer` has to stay valid until this call
        // returns.
        return prefixed(failure, group.propose_self_update(key, provider.rng(), parameters));
      });
}

}  // namespace

// This goes to proposal_protocol directly, not through simple_proposal, because validating the key
// package can fail with a text of its own that must not get the "Failed to propose add: " prefix.
mls::Result<ProposalResult> MlsEngine::propose_add(mls::Bytes group_id, mls::SecureBytes signer,
                                                   mls::Bytes key_package) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  constexpr std::string_view failure = "Failed to propose add: ";
  return proposal_protocol(
      *this, group_id, parsed, failure,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::MLSMessage> {
        MLS_TRY_ASSIGN(const mls::KeyPackage valid, validated_key_package(key_package));
        // The clock is read here, after loading and validation, so the group receives the time at
        // which the proposal is made.
        return prefixed(failure, group.propose_add(key, valid, provider.rng(), unix_now()));
      });
}

// `leaf_index` isn't checked here. Whatever the group rejects comes back behind the prefix given
// to simple_proposal.
mls::Result<ProposalResult> MlsEngine::propose_remove(mls::Bytes group_id, mls::SecureBytes signer,
                                                      uint32_t leaf_index) {
  return simple_proposal(*this, group_id, std::move(signer), "Failed to propose remove: ",
                         [&](mls::Group& group, EngineProvider& provider, const Key& key) {
                           return group.propose_remove(key, leaf_index, provider.rng());
                         });
}

mls::Result<ProposalResult> MlsEngine::propose_remove_member_by_credential(mls::Bytes group_id,
                                                                           mls::SecureBytes signer,
                                                                           mls::Bytes credential) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  constexpr std::string_view failure = "Failed to propose remove by credential: ";
  return proposal_protocol(
      *this, group_id, parsed, failure,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::MLSMessage> {
        // The credential is decoded only once the group is loaded, so an unavailable group is
        // reported before malformed credential bytes.
        MLS_TRY_ASSIGN(const mls::Credential wanted, prefixed("Failed to deserialize credential: ",
                                                              mls::Credential::from_bytes(credential)));
        MLS_TRY_ASSIGN(const std::vector<mls::Member> members, prefixed(failure, group.members()));
        // The first member in leaf order that holds the credential.
        auto it = std::find_if(members.begin(), members.end(),
                               [&](const mls::Member& m) { return m.credential == wanted; });
        // Only one member is proposed for removal. If leaves 2 and 5 hold equal credentials, the
        // search stops at leaf 2 and leaf 5 is untouched; propose_remove can name it by index.
        if (it == members.end())
          return mls::make_error(std::string(failure) + "no member holds the credential");
        // The member's own leaf index is used, not its position in the vector, since the two
        // differ once the tree has gaps. With members at leaves 0, 1 and 3, the third entry is at
        // position 2 but has index 3.
        return prefixed(failure, group.propose_remove(key, it->index, provider.rng()));
      });
}

// Only the PSK's id and nonce are handled here; the secret itself is neither passed in nor looked
// up by this function.
mls::Result<ProposalResult> MlsEngine::propose_external_psk(mls::Bytes group_id, mls::SecureBytes signer,
                                                            mls::Bytes psk_id, mls::Bytes psk_nonce) {
  return simple_proposal(*this, group_id, std::move(signer), "Failed to propose external PSK: ",
                         [&](mls::Group& group, EngineProvider& provider, const Key& key) {
                           return group.propose_external_psk(key, psk_id, psk_nonce, provider.rng());
                         });
}

// The type code and payload go to the group as given, with no check here of whether the code is a
// known one or the payload well formed.
mls::Result<ProposalResult> MlsEngine::propose_custom_proposal(mls::Bytes group_id, mls::SecureBytes signer,
                                                               uint16_t proposal_type, mls::Bytes payload) {
  return simple_proposal(*this, group_id, std::move(signer), "Failed to propose custom proposal: ",
                         [&](mls::Group& group, EngineProvider& provider, const Key& key) {
                           return group.propose_custom(key, proposal_type, payload, provider.rng());
                         });
}

// In MLS this proposal replaces the group's whole extension list when committed, it doesn't merge.
// For a group with extensions A and B, a call with only B drops A, so the caller has to pass
// everything that should remain.
mls::Result<ProposalResult> MlsEngine::propose_group_context_extensions(
    mls::Bytes group_id, mls::SecureBytes signer, std::vector<MlsExtension> extensions) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  constexpr std::string_view failure = "Failed to propose group context extensions: ";
  return proposal_protocol(
      *this, group_id, parsed, failure,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::MLSMessage> {
        MLS_TRY_ASSIGN(const mls::ExtensionList list, extension_list(extensions, ""));
        return prefixed(failure, group.propose_group_context_extensions(key, list, provider.rng()));
      });
}

// With neither optional given the parameters stay empty, which is still a useful request: an MLS
// update gives the leaf a fresh encryption key anyway.
mls::Result<ProposalResult> MlsEngine::propose_self_update(
    mls::Bytes group_id, mls::SecureBytes signer, std::optional<MlsCapabilities> capabilities,
    std::optional<std::vector<MlsExtension>> leaf_extensions) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return propose_update(*this, group_id, parsed, std::nullopt, capabilities, leaf_extensions);
}

mls::Result<ProposalResult> MlsEngine::propose_self_update_with_new_signer(
    mls::Bytes group_id, mls::SecureBytes signer, mls::SecureBytes new_signer, mls::Bytes identity,
    mls::Bytes signature_key, std::optional<mls::Bytes> credential,
    std::optional<MlsCapabilities> capabilities, std::optional<std::vector<MlsExtension>> leaf_extensions) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  // Both signers are parsed before the group is loaded, the current one first, so if both are
  // malformed the error is about the current one.
  MLS_TRY_ASSIGN(const Signer parsed_new, signer_from_json(std::move(new_signer)));
  // The NewLeafKey refers to `parsed_new` and to this function's parameters, all of which live
  // until the call has returned.
  return propose_update(*this, group_id, parsed, NewLeafKey{parsed_new, identity, signature_key, credential},
                        capabilities, leaf_extensions);
}

// ---- The pending proposal queue ---------------------------------------------

namespace {

// Both queue queries read through this helper, so a failed read carries the same text in each.
mls::Result<std::vector<mls::PendingProposal>> queued(mls::Group& group) {
  return prefixed("Failed to read pending proposals: ", group.pending_proposals());
}

}  // namespace

mls::Result<std::vector<MlsPendingProposalInfo>> MlsEngine::group_pending_proposals(mls::Bytes group_id) {
  return run_read_only<std::vector<MlsPendingProposalInfo>>(
      Load::for_group(group_id),
      [&](EngineProvider& provider) -> mls::Result<std::vector<MlsPendingProposalInfo>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        MLS_TRY_ASSIGN(const std::vector<mls::PendingProposal> pending, queued(group));
        std::vector<MlsPendingProposalInfo> out;
        for (const mls::PendingProposal& p : pending) {
          // The sender index starts out empty and is filled in only for senders that are members.
          MlsPendingProposalInfo info{proposal_kind(p.record.proposal.proposal_type()), std::nullopt};
          // Only a member's index is a leaf position. In MLS an external sender's index counts
          // within the group's external senders list, so reporting it as a leaf would point at an
          // unrelated member.
          if (p.record.sender.sender_type == mls::SenderType::member)
            info.sender_leaf_index = p.record.sender.index;
          out.push_back(info);
        }
        return out;
      });
}

mls::Result<bool> MlsEngine::group_has_pending_proposals(mls::Bytes group_id) {
  return run_read_only<bool>(Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<bool> {
    MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
    MLS_TRY_ASSIGN(const std::vector<mls::PendingProposal> pending, queued(group));
    return !pending.empty();
  });
}

mls::Status MlsEngine::remove_pending_proposal(mls::Bytes group_id, mls::Bytes proposal_ref) {
  auto done = run_persisted<Unit>(
      Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<Unit>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        mls::Reader r(proposal_ref);
        mls::Bytes reference;
        // The reference arrives as a length-prefixed vector that must fill the input exactly. The
        // bytes 02 aa bb yield the reference aa bb; 02 aa fails in `opaque` for lack of data, and
        // 02 aa bb cc fails in `finish` because of the byte left over.
        if (!r.opaque(reference) || !r.finish()) {
          return mls::make_error("Failed to deserialize proposal ref: " + r.error());
        }
        // The group is given the decoded inner bytes, without the length prefix.
        MLS_TRY_STATUS(
            prefixed("Failed to remove pending proposal: ", group.remove_pending_proposal(reference)));
        return Persist<Unit>{Unit{}, group_id};
      });
  // The success value is an empty Unit, so only the error is worth passing on.
  if (!done.ok()) return std::move(done).take_error();
  return mls::ok_status();
}

// The whole queue is dropped in one persisted run, so no partly cleared queue is stored.
mls::Status MlsEngine::clear_pending_proposals(mls::Bytes group_id) {
  auto done = run_persisted<Unit>(
      Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<Unit>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        MLS_TRY_STATUS(prefixed("Failed to clear pending proposals: ", group.clear_pending_proposals()));
        return Persist<Unit>{Unit{}, group_id};
      });
  if (!done.ok()) return std::move(done).take_error();
  return mls::ok_status();
}

}  // namespace kestrel::engine
