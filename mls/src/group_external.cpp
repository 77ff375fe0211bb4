// Joining by external commit, and the messages of joiners from outside the
// group: external commits of others and external join proposals.
#include <string>

#include "group_info_check.h"
#include "mls/framing.h"
#include "mls/group.h"
#include "mls/group_psk.h"
#include "mls/psk.h"
#include "mls/suite.h"
#include "mls/transcript.h"
#include "mls/validation.h"
#include "mls/welcome.h"

namespace mls {

// Builds the commit by which an outsider enters a group from a GroupInfo, and takes in messages
// whose senders are not yet members. The join works on its own copy of the tree: it assembles
// proposals and an update path, signs them in the old epoch, derives the next epoch's secrets,
// then stores the group in the old epoch with the result staged. Storage rows are purged and
// written only after all of this has succeeded. On the receiving side the verification key comes
// from the message itself, and the message ends up as a queued Add or a staged commit.
Result<ExternalJoin> Group::join_by_external_commit(Storage& storage, crypto::Rng& rng,
                                                    const crypto::SignaturePrivateKey& signer,
                                                    const CredentialWithKey& credential, const GroupInfo& gi,
                                                    const ExternalCommitOptions& o, uint64_t now) {
  const GroupContext& ctx = gi.group_context;
  // The same check as the summary of a group information: the tree it
  // validates and the signer it verifies are the ones the joiner was shown.
  MLS_TRY_ASSIGN(
      detail::CheckedGroupInfo checked,
      detail::check_group_info(gi, o.ratchet_tree,
                               o.ignore_leaf_lifetimes ? std::nullopt : std::optional<uint64_t>(now)));
  const crypto::CipherSuite suite = checked.suite;
  Tree tree = std::move(checked.tree);
  const SignatureVerifier verify = signature_verifier(suite);
  const Extension* pub_ext = find_extension(gi.extensions, extension_type::external_pub);
  if (!pub_ext) return make_error("The group info carries no external public key");
  MLS_TRY_ASSIGN(auto external_pub, ExternalPub::from_extension(*pub_ext));

  // An Inactive record does not block the join, so a group that was left can be entered again; its
  // old rows are purged further down. A record of another kind stops the join before anything is
  // changed.
  MLS_TRY_ASSIGN(auto existing, storage.read_group(label::group_state, ctx.group_id));
  if (existing) {
    MLS_TRY_ASSIGN(auto state, GroupStateRecord::from_json(*existing));
    if (state.kind != GroupStateRecord::Kind::Inactive) {
      return make_error("A group with this identifier already exists");
    }
  }

  // The proposals: ExternalInit, then the PSKs.
  MLS_TRY_ASSIGN(auto init, external_init_for_joiner(suite, external_pub.external_pub, rng));
  Commit commit;
  {
    Proposal p;
    // Only the KEM output travels in the commit. Members recover the same init secret from it with
    // the group's external private key, while init.init_secret stays here and feeds the joiner
    // secret below.
    p.body = ExternalInit{init.kem_output};
    commit.proposals.push_back(ProposalOrRef{std::move(p)});
  }
  std::vector<PskInput> psks;
  // The proposals and the inputs of derive_psk_secret are filled in the same pass and so in the
  // same order. The order matters because the PSK secret is a chain over the list: members who
  // walk the commit's proposals in another order would derive different epoch secrets.
  for (const auto& id : o.psks) {
    if (id.psk_nonce.size() != suite.secret_size()) {
      return make_error("The PSK nonce must have " + std::to_string(suite.secret_size()) + " bytes, not " +
                        std::to_string(id.psk_nonce.size()));
    }
    MLS_TRY_ASSIGN(auto secret, load_psk(storage, id));
    psks.push_back(PskInput{id, std::move(secret)});
    Proposal p;
    p.body = PreSharedKey{id};
    commit.proposals.push_back(ProposalOrRef{std::move(p)});
  }
  MLS_TRY_ASSIGN(auto psk_secret, derive_psk_secret(suite, psks));

  // A member that lost its state of the group comes back with its own
  // signature key: the commit removes the leaf that key is in (a resync,
  // RFC 9420 section 12.4.3.2), which the joiner's new leaf then takes.
  for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* earlier = tree.leaf(i);
    if (!earlier || earlier->signature_key != credential.signature_key) continue;
    Proposal p;
    p.body = Remove{i};
    commit.proposals.push_back(ProposalOrRef{std::move(p)});
    MLS_TRY_STATUS(tree.remove_leaf(i));
  }

  // The joiner's leaf goes to the leftmost blank leaf; the path sets it.
  MLS_TRY_ASSIGN(ExtensionList leaf_extensions, make_extension_set(o.leaf_extensions));
  LeafNode leaf;
  leaf.signature_key = credential.signature_key;
  leaf.credential = credential.credential;
  leaf.capabilities = capabilities_with_defaults(o.capabilities);
  // This has to run before the move on the next line, which empties leaf_extensions.
  MLS_TRY_STATUS(check_extensions_supported(leaf_extensions, leaf.capabilities, "leaf node"));
  leaf.extensions = std::move(leaf_extensions);
  const uint32_t own = tree.add_leaf(leaf);
  GroupContext next = ctx;
  // Epoch 7 becomes 8 here, but the confirmed transcript hash is still the old one while the path
  // is created. The new hash covers the signed commit, which contains the path, so it can't exist
  // yet.
  next.epoch = ctx.epoch + 1;
  MLS_TRY_ASSIGN(auto path, create_update_path(tree, suite, own, leaf, signer, next, {}, rng));
  {
    LeafNodeContext lc;
    lc.source = LeafNodeSource::commit;
    lc.group_id = ctx.group_id;
    lc.leaf_index = own;
    lc.tree = &tree;
    // The tree already holds the joiner's leaf at this index, so the leaf being validated stands
    // in for that same slot. The old context's extensions apply, since next keeps them unchanged.
    lc.replaces = own;
    lc.group_extensions = &ctx.extensions;
    MLS_TRY_STATUS(validate_leaf_node(path.path.leaf_node, lc, verify));
  }
  commit.path = path.path;

  FramedContent fc;
  fc.group_id = ctx.group_id;
  fc.epoch = ctx.epoch;
  // A new_member_commit sender has no leaf index on the wire; the 0 is only a filler.
  fc.sender = Sender{SenderType::new_member_commit, 0};
  fc.authenticated_data = o.authenticated_data;
  fc.content = commit;
  // The commit is framed and signed in the epoch being left, because that is the context the
  // members hold when they verify it.
  MLS_TRY_ASSIGN(Bytes old_ctx, ctx.to_bytes());
  MLS_TRY_ASSIGN(auto ac,
                 sign_framed_content(suite, WireFormat::public_message, std::move(fc), signer, old_ctx, rng));
  // From here each step needs the one before: the signature enters the confirmed hash, that hash
  // enters the new context, the context enters the epoch secrets, and their confirmation key makes
  // the tag. The tag can therefore be put into ac only after signing.
  const Bytes interim = interim_transcript_hash(suite, ctx.confirmed_transcript_hash, gi.confirmation_tag);
  MLS_TRY_ASSIGN(next.confirmed_transcript_hash, confirmed_transcript_hash(suite, interim, ac));
  MLS_TRY_ASSIGN(Bytes next_ctx, next.to_bytes());

  StagedCommit s;
  s.installed_at = now;
  MLS_TRY_ASSIGN(auto joiner, derive_joiner_secret(suite, init.init_secret, path.commit_secret, next_ctx));
  MLS_TRY_ASSIGN(s.epoch_secrets, derive_epoch_secrets(suite, joiner, psk_secret, next_ctx));
  MLS_TRY_ASSIGN(s.confirmation_tag, mls::confirmation_tag(suite, s.epoch_secrets.confirmation_key,
                                                           next.confirmed_transcript_hash));
  ac.auth.confirmation_tag = s.confirmation_tag;
  s.interim_transcript_hash =
      interim_transcript_hash(suite, next.confirmed_transcript_hash, s.confirmation_tag);
  s.context = next;
  s.tree_hash = next.tree_hash;
  // Serialized after the path was applied, so these bytes already include the joiner's leaf.
  MLS_TRY_ASSIGN(s.tree, tree.to_wire_bytes());
  s.own_leaf_index = own;
  for (auto& [node, key] : path.private_keys.keys) s.own_keys.emplace_back(node, std::move(key));

  // The confirmation tag must be in ac by now, as it is part of the message sent.
  MLS_TRY_ASSIGN(auto pm, protect_public(suite, ac, {}, old_ctx));

  std::optional<GroupInfo> new_info;
  // Without the ratchet tree extension new_info stays empty. Otherwise it describes the epoch
  // after the commit, with an external key from that epoch's external secret. Signing comes last
  // because the signature covers the extensions.
  if (o.join_config.use_ratchet_tree_extension) {
    GroupInfo out;
    out.group_context = next;
    out.confirmation_tag = s.confirmation_tag;
    out.signer = own;
    out.extensions.push_back(Extension{extension_type::ratchet_tree, s.tree});
    MLS_TRY_ASSIGN(auto external, external_key_pair(suite, s.epoch_secrets.external_secret));
    out.extensions.push_back(ExternalPub{external.public_key}.to_extension());
    MLS_TRY_STATUS(sign_group_info(suite, out, signer, rng));
    new_info = std::move(out);
  }

  // The group is written in the epoch it joins from, with the commit
  // pending; only merging it gives the group secrets.
  MLS_TRY_STATUS(purge_group_rows(storage, ctx.group_id));
  Group g(storage);
  g.suite_ = suite;
  g.context_ = ctx;
  g.own_leaf_ = own;
  g.join_config_ = o.join_config;
  g.state_.kind = GroupStateRecord::Kind::PendingCommit;
  g.state_.pending = PendingCommitState{PendingCommitKind::External, {}};
  {
    // The encoding contains epoch secrets and the joiner's private path keys, so it is copied into
    // SecureBytes and the plain buffer is wiped.
    Writer w;
    s.encode(w);
    Bytes b = w.take();
    g.state_.pending.staged_commit = SecureBytes(b.data(), b.size());
    secure_wipe(b.data(), b.size());
  }
  MLS_TRY_STATUS(storage.write_group(label::join_config, ctx.group_id, g.join_config_.to_json()));
  MLS_TRY_STATUS(storage.write_group(label::group_context, ctx.group_id, group_context_to_json(ctx)));
  MLS_TRY_STATUS(storage.write_group(label::own_leaf_node_index, ctx.group_id, leaf_index_to_json(own)));
  // Written last: the existence check at the start reads this row, so a failure in one of the
  // writes above leaves no new state record behind.
  MLS_TRY_STATUS(storage.write_group(label::group_state, ctx.group_id, g.state_.to_json()));

  MLSMessage commit_message;
  commit_message.body = std::move(pm);
  return ExternalJoin{std::move(g), std::move(commit_message), std::move(new_info)};
}

Result<ProcessedMessage> Group::process_new_member(const AuthenticatedContent& ac, uint64_t now,
                                                   const ProcessOptions& options) {
  MLS_TRY_STATUS(check_incoming_wire_format(join_config_.wire_format_policy, ac.wire_format,
                                            ac.content.sender, ac.content.content_type()));
  MLS_TRY_ASSIGN(Bytes ctx, context_bytes());
  ProcessedMessage out;
  out.sender = ac.content.sender;
  out.epoch = epoch();
  out.authenticated_data = ac.content.authenticated_data;
  // The pointers p and add refer into ac, which outlives them here. The key package is validated
  // before its signature key is used, and the proposal is queued only once the signature holds. It
  // is queued by reference, so that a later commit can name it.
  if (ac.content.sender.sender_type == SenderType::new_member_proposal) {
    // Signed with the key of the key package it brings.
    const Proposal* p = std::get_if<Proposal>(&ac.content.content);
    const Add* add = p ? std::get_if<Add>(&p->body) : nullptr;
    if (!add) return make_error("A joiner from outside the group can propose only its own Add");
    MLS_TRY_STATUS(validate_key_package(add->key_package, now, cipher_suite()));
    MLS_TRY_ASSIGN(auto key, crypto::SignaturePublicKey::from_bytes(
                                 suite_.signature_scheme(), add->key_package.leaf_node.signature_key));
    MLS_TRY_STATUS(verify_framed_content(suite_, ac, key, ctx));
    MLS_TRY_STATUS(queue(ac, ProposalOrRefType::Reference));
    out.kind = ProcessedMessage::Kind::ExternalJoinProposal;
    out.proposal = *p;
    return out;
  }
  const Commit* commit = std::get_if<Commit>(&ac.content.content);
  if (!commit) return make_error("A joiner from outside the group can send only its commit");
  // The path's leaf is the only source of the joiner's signature key, and it is dereferenced just
  // below.
  if (!commit->path) return make_error("An external commit needs an update path");
  // Only the commit branch makes this check; an Add proposal is queued without it.
  MLS_TRY_STATUS(check_operational());
  MLS_TRY_ASSIGN(auto key, crypto::SignaturePublicKey::from_bytes(suite_.signature_scheme(),
                                                                  commit->path->leaf_node.signature_key));
  MLS_TRY_STATUS(verify_framed_content(suite_, ac, key, ctx));
  out.kind = ProcessedMessage::Kind::Commit;
  // The commit is staged, not merged, so the caller still decides whether to enter the new epoch.
  MLS_TRY_ASSIGN(out.staged, stage_received_commit(ac, now, options));
  return out;
}

}  // namespace mls
