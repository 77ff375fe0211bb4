// The proposals beyond add, remove and update, the commit builder's extra
// proposals, and the past resumption PSK query.
#include <algorithm>
#include <string>

#include "mls/framing.h"
#include "mls/group.h"
#include "mls/group_psk.h"

namespace mls {

// Turns requests for the less common proposals into messages or into parts of a commit. The
// builder method appends them by value in a fixed order: context extensions, PSKs, custom ones.
// The propose methods check their input, fill one Proposal and hand it to frame_and_queue, which
// signs, protects and queues it for a later commit. The last two kinds of work are dropping a
// queued proposal and looking up a past epoch's resumption secret.
Status Group::add_builder_proposals(const CommitOptions& options, Commit& commit,
                                    std::vector<ResolvedProposal>& resolved, const Sender& self) const {
  // Keeps the two lists in step: the commit gets a copy and resolved gets the original, at the
  // same position and with this member as sender.
  auto add = [&](Proposal p) {
    commit.proposals.push_back(ProposalOrRef{p});
    resolved.push_back(ResolvedProposal{std::move(p), self});
  };
  if (options.group_context_extensions) {
    MLS_TRY_ASSIGN(ExtensionList list, make_extension_set(*options.group_context_extensions));
    Proposal p;
    p.body = GroupContextExtensions{std::move(list)};
    add(std::move(p));
  }
  for (const auto& id : options.psks) {
    // An error here leaves the proposals added so far in commit and resolved, so a caller must
    // discard both when the status is not ok.
    if (id.psk_nonce.size() != suite_.secret_size()) {
      return make_error("The PSK nonce must have " + std::to_string(suite_.secret_size()) + " bytes, not " +
                        std::to_string(id.psk_nonce.size()));
    }
    Proposal p;
    p.body = PreSharedKey{id};
    add(std::move(p));
  }
  for (const auto& c : options.custom_proposals) {
    Proposal p;
    p.body = c;
    add(std::move(p));
  }
  return ok_status();
}

Result<MLSMessage> Group::frame_and_queue(const crypto::SignaturePrivateKey& signer, Proposal proposal,
                                          WireFormat wire_format, crypto::Rng& rng) {
  MLS_TRY_STATUS(check_operational());
  // Must come before the uses of current_ below, which supplies the membership key, the secret
  // tree and the sender data secret.
  MLS_TRY_STATUS(load_message_secrets());
  MLS_TRY_ASSIGN(Bytes ctx, context_bytes());
  FramedContent fc;
  fc.group_id = group_id();
  fc.epoch = epoch();
  fc.sender = Sender{SenderType::member, own_leaf_};
  fc.content = std::move(proposal);
  MLS_TRY_ASSIGN(auto ac, sign_framed_content(suite_, wire_format, std::move(fc), signer, ctx, rng));
  MLS_TRY_ASSIGN(auto m, protect_message(suite_, ac, ctx, current_->membership_key, current_->tree,
                                         current_->sender_data_secret,
                                         static_cast<uint32_t>(join_config_.padding_size), rng));
  // Queued only after protection succeeded, so a message that could not be built leaves no
  // proposal behind.
  MLS_TRY_STATUS(queue(ac, ProposalOrRefType::Reference));
  // Encrypting a private message uses up a key of the sender's ratchet. The advanced state is
  // saved before the message is returned, or a reload could use the same key again. A public
  // message uses no such key.
  if (wire_format == WireFormat::private_message) MLS_TRY_STATUS(save_message_secrets());
  return m;
}

Status Group::remove_pending_proposal(ByteSpan reference) {
  // The references are listed before the removal, since afterwards the entry would be gone and a
  // hit could not be told from a miss. An unknown reference still goes through the storage call
  // and then gets the not-found error.
  MLS_TRY_ASSIGN(std::vector<Bytes> refs, storage_->queued_proposal_refs(group_id()));
  if (!storage_->remove_proposal(group_id(), reference).ok()) {
    return make_error("error writing proposal to storage");
  }
  const bool queued = std::any_of(refs.begin(), refs.end(), [&](const Bytes& r) {
    return std::equal(r.begin(), r.end(), reference.begin(), reference.end());
  });
  if (!queued) return make_error("Couldn't find the proposal for the given `ProposalRef`");
  return ok_status();
}

Result<MLSMessage> Group::propose_external_psk(const crypto::SignaturePrivateKey& signer, ByteSpan psk_id,
                                               ByteSpan psk_nonce, crypto::Rng& rng) {
  // Also checked in frame_and_queue; doing it here reports an unusable group before the nonce or
  // the stored key is looked at.
  MLS_TRY_STATUS(check_operational());
  // A commit can carry a PSK only with a nonce of the KDF's output length.
  if (psk_nonce.size() != suite_.secret_size()) {
    return make_error("The PSK nonce must have " + std::to_string(suite_.secret_size()) + " bytes, not " +
                      std::to_string(psk_nonce.size()));
  }
  PreSharedKeyID id;
  id.psktype = PskType::external;
  id.psk_id.assign(psk_id.begin(), psk_id.end());
  id.psk_nonce.assign(psk_nonce.begin(), psk_nonce.end());
  // The key must be held, or no commit of ours could use it.
  MLS_TRY_ASSIGN(auto secret, load_psk(*storage_, id));
  (void)secret;
  Proposal p;
  p.body = PreSharedKey{std::move(id)};
  return frame_and_queue(signer, std::move(p), join_config_.wire_format_policy.outgoing_handshake(), rng);
}

Result<MLSMessage> Group::propose_resumption_psk(const crypto::SignaturePrivateKey& signer,
                                                 uint64_t psk_epoch, crypto::Rng& rng) {
  MLS_TRY_STATUS(check_operational());
  PreSharedKeyID id;
  id.psktype = PskType::resumption;
  id.usage = ResumptionPskUsage::application;
  id.psk_group_id = group_id();
  id.psk_epoch = psk_epoch;
  // The nonce is drawn here rather than passed in, at the length add_builder_proposals demands.
  // Two proposals for the same epoch thus carry different PSK ids.
  MLS_TRY_ASSIGN(auto nonce, rng.bytes(suite_.secret_size()));
  id.psk_nonce = nonce.to_bytes();
  // Loaded only to prove that the secret of psk_epoch is held; if it is not, the error returns
  // before anything is signed or queued.
  MLS_TRY_ASSIGN(auto secret, load_psk(*storage_, id));
  (void)secret;
  Proposal p;
  p.body = PreSharedKey{std::move(id)};
  return frame_and_queue(signer, std::move(p), join_config_.wire_format_policy.outgoing_handshake(), rng);
}

Result<MLSMessage> Group::propose_group_context_extensions(const crypto::SignaturePrivateKey& signer,
                                                           const ExtensionList& extensions,
                                                           crypto::Rng& rng) {
  MLS_TRY_STATUS(check_operational());
  // A GroupContextExtensions proposal replaces the group's whole list, so extensions has to
  // include the entries that should stay.
  MLS_TRY_ASSIGN(ExtensionList list, make_extension_set(extensions));
  // The tree itself is not used; the call makes a tree that can't be loaded fail here, before
  // framing.
  MLS_TRY_ASSIGN(Tree * t, tree());
  (void)t;
  Proposal p;
  p.body = GroupContextExtensions{std::move(list)};
  return frame_and_queue(signer, std::move(p), join_config_.wire_format_policy.outgoing_handshake(), rng);
}

Result<MLSMessage> Group::propose_custom(const crypto::SignaturePrivateKey& signer, ProposalType type,
                                         ByteSpan payload, crypto::Rng& rng) {
  // A known type code would decode as that proposal, not as a custom one.
  if ((type >= proposal_type::add && type <= proposal_type::group_context_extensions) ||
      type == proposal_type::self_remove) {
    return make_error("Proposal type " + std::to_string(type) + " is not a custom type");
  }
  // The payload is copied as it is, without being parsed. The operational check is left to
  // frame_and_queue.
  Proposal p;
  p.body = CustomProposal{type, Bytes(payload.begin(), payload.end())};
  return frame_and_queue(signer, std::move(p), join_config_.wire_format_policy.outgoing_handshake(), rng);
}

Result<MLSMessage> Group::propose_self_remove(const crypto::SignaturePrivateKey& signer, crypto::Rng& rng) {
  MLS_TRY_STATUS(check_operational());
  if (join_config_.wire_format_policy.outgoing == OutgoingWireFormatPolicy::AlwaysCiphertext) {
    return make_error("A SelfRemove travels as a public message; the group's outgoing policy is ciphertext");
  }
  Proposal p;
  p.body = SelfRemove{};
  // The wire format is fixed instead of taken from outgoing_handshake(), which is why the
  // ciphertext policy had to be refused above.
  return frame_and_queue(signer, std::move(p), WireFormat::public_message, rng);
}

Result<std::optional<SecureBytes>> Group::past_resumption_psk(uint64_t epoch) {
  // A group configured to keep no resumption secrets holds none to hand out.
  if (join_config_.number_of_resumption_psks == 0) return std::optional<SecureBytes>{};
  // This id serves only for the lookup and is never sent, so its usage and nonce are left unset.
  PreSharedKeyID id;
  id.psktype = PskType::resumption;
  id.psk_group_id = group_id();
  id.psk_epoch = epoch;
  auto secret = load_psk(*storage_, id);
  if (!secret.ok()) {
    // rfind with position 0 is a prefix test. A missing secret becomes an empty optional, while
    // other failures, such as a storage error, are passed on. The distinction rests on the text of
    // load_psk's error, so rewording that message would turn a plain miss into an error.
    if (secret.error().rfind("Missing pre-shared key", 0) == 0) return std::optional<SecureBytes>{};
    return std::move(secret).take_error();
  }
  return std::optional<SecureBytes>(std::move(*secret));
}

}  // namespace mls
