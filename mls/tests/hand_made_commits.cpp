/*
 * Builds the commit straight from the tree, key-schedule and framing functions instead of going
 * through a group object. The group information supplies the context, the tree and the external
 * key. The commit then gets its proposals, a new leaf and an update path, is signed, and last
 * receives a confirmation tag from the epoch it opens. The order is fixed, because the hashes and
 * secrets near the end take the results of earlier steps as input.
 */
#include "hand_made_commits.h"

#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/psk.h"
#include "mls/transcript.h"
#include "mls/treekem.h"

namespace mls::test_support {

Result<MLSMessage> hand_made_external_commit(const GroupInfo& gi, const crypto::SignaturePrivateKey& signer,
                                             crypto::Rng& rng, const CredentialWithKey& credential,
                                             const std::vector<uint32_t>& removes,
                                             const std::vector<Proposal>& extra,
                                             const Capabilities& capabilities) {
  const GroupContext& ctx = gi.group_context;
  MLS_TRY_ASSIGN(const auto suite, crypto::CipherSuite::from_code(ctx.cipher_suite));
  const Extension* tree_extension = find_extension(gi.extensions, extension_type::ratchet_tree);
  const Extension* pub_extension = find_extension(gi.extensions, extension_type::external_pub);
  if (!tree_extension || !pub_extension) return make_error("the group information lacks its tree or key");
  MLS_TRY_ASSIGN(RatchetTree wire, RatchetTree::from_extension(*tree_extension));
  MLS_TRY_ASSIGN(Tree tree, Tree::from_wire(std::move(wire)));
  MLS_TRY_ASSIGN(const ExternalPub pub, ExternalPub::from_extension(*pub_extension));
  MLS_TRY_ASSIGN(const ExternalInitSecret init, external_init_for_joiner(suite, pub.external_pub, rng));
  Commit commit;
  commit.proposals.push_back(ProposalOrRef{Proposal{ExternalInit{init.kem_output}}});
  // Removals are applied before the new leaf is added, so the leaf and its path are computed on
  // the tree that remains. An index the tree refuses ends the function with that error.
  for (uint32_t r : removes) {
    commit.proposals.push_back(ProposalOrRef{Proposal{Remove{r}}});
    MLS_TRY_STATUS(tree.remove_leaf(r));
  }
  for (const Proposal& p : extra) commit.proposals.push_back(ProposalOrRef{p});
  LeafNode leaf;
  leaf.signature_key = credential.signature_key;
  leaf.credential = credential.credential;
  leaf.capabilities = capabilities_with_defaults(capabilities);
  const uint32_t own = tree.add_leaf(leaf);
  GroupContext next = ctx;
  next.epoch = ctx.epoch + 1;
  // `next` still holds the old confirmed transcript hash here. The new one covers the signed
  // commit, which contains this path, so it can only be computed afterwards.
  MLS_TRY_ASSIGN(auto path, create_update_path(tree, suite, own, leaf, signer, next, {}, rng));
  commit.path = path.path;
  FramedContent fc;
  fc.group_id = ctx.group_id;
  // The commit is framed and signed in the epoch it leaves, not in `next`.
  fc.epoch = ctx.epoch;
  fc.sender = Sender{SenderType::new_member_commit, 0};
  fc.content = commit;
  MLS_TRY_ASSIGN(const Bytes ctx_bytes, ctx.to_bytes());
  MLS_TRY_ASSIGN(auto ac, sign_framed_content(suite, WireFormat::public_message, fc, signer, ctx_bytes, rng));
  const Bytes interim = interim_transcript_hash(suite, ctx.confirmed_transcript_hash, gi.confirmation_tag);
  MLS_TRY_ASSIGN(next.confirmed_transcript_hash, confirmed_transcript_hash(suite, interim, ac));
  MLS_TRY_ASSIGN(const Bytes next_bytes, next.to_bytes());
  MLS_TRY_ASSIGN(const auto joiner_secret,
                 derive_joiner_secret(suite, init.init_secret, path.commit_secret, next_bytes));
  // The PSK secret is that of an empty list, whatever `extra` holds.
  MLS_TRY_ASSIGN(const auto psk_secret, derive_psk_secret(suite, {}));
  MLS_TRY_ASSIGN(const auto epoch, derive_epoch_secrets(suite, joiner_secret, psk_secret, next_bytes));
  MLS_TRY_ASSIGN(ac.auth.confirmation_tag,
                 confirmation_tag(suite, epoch.confirmation_key, next.confirmed_transcript_hash));
  MLSMessage m;
  MLS_TRY_ASSIGN(m.body, protect_public(suite, ac, {}, ctx_bytes));
  return m;
}

}  // namespace mls::test_support
