/*
 * Carries a member's MLS group (RFC 9420) from one stored epoch to the next: creating or joining
 * it, sending and opening messages, making and checking commits. A commit is worked out on the
 * in-memory tree and packed into a StagedCommit; the stored epoch changes only when write_epoch
 * puts that into the group's rows, which is also how create and into_group finish. The tree, own
 * private keys and message secrets are loaded on first use and dropped once an active epoch is
 * written. Ratchets that moved are saved before a message or its content is handed out. While an
 * own commit is pending, check_operational refuses new messages, proposals and commits.
 */
#include "mls/group.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "mls/framing.h"
#include "mls/group_psk.h"
#include "mls/json.h"
#include "mls/psk.h"
#include "mls/suite.h"
#include "mls/transcript.h"
#include "mls/tree_math.h"
#include "mls/validation.h"
#include "mls/welcome.h"

namespace mls {

namespace {

namespace tmath = tree_math;

// A view of the string's own bytes, without a copy: the string must outlive the span, so the
// result must not be kept from a temporary.
ByteSpan text_span(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads a per-group record that must exist for a stored group.
Result<SecureBytes> required(const Storage& storage, std::string_view label, ByteSpan group_id) {
  MLS_TRY_ASSIGN(auto value, storage.read_group(label, group_id));
  // A failed read returns the storage's own error on the line above; an absent row gets this one,
  // which names the label so that a half-written group can be told from a failing store.
  if (!value) return make_error("The stored group has no " + std::string(label) + " record");
  return std::move(*value);
}

// The members of an epoch as a past epoch keeps them.
std::vector<PastEpochMember> past_members(const Tree& tree) {
  std::vector<PastEpochMember> out;
  // Blank leaves are skipped, so each entry carries its leaf index. With members at leaves 0 and 2
  // and leaf 1 blank, the result has two entries, with the indices 0 and 2.
  for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* l = tree.leaf(i)) out.push_back(PastEpochMember{i, l->signature_key, l->credential});
  }
  return out;
}

// One node of a TLS ratchet tree, skipped by its lengths (nothing decoded);
// for the target node, a leaf's signature key is taken and `done` set, as
// it is for a blank target. False on a malformed or cut node, or when done.
bool skip_node(Reader& r, bool is_target, std::optional<Bytes>& found, bool& done) {
  // Throwaway target for the vectors that are passed over; a view, so that skipping a node copies
  // nothing.
  ByteSpan skip;
  bool present = false;
  if (!r.presence(present)) return false;
  if (!present) {
    // A blank node is one presence byte and still counts as a node. Returning !done lets the walk
    // go on past it unless it is the target, in which case `found` stays empty.
    done = is_target;
    return !done;
  }
  uint8_t type = 0;
  if (!r.u8(type)) return false;
  // A parent node is three vectors: its encryption key, its parent hash and its unmerged leaves.
  if (type == 2) return r.opaque_view(skip) && r.opaque_view(skip) && r.opaque_view(skip);
  if (type != 1) return r.fail("invalid node type");
  ByteSpan key;
  // A leaf starts with its encryption key, then its signature key. The second is the one wanted,
  // so nothing after it needs reading for the target.
  if (!r.opaque_view(skip) || !r.opaque_view(key)) return false;
  if (is_target) {
    found = Bytes(key.begin(), key.end());
    done = true;
    // False ends the walk in the callers. It looks the same as a malformed node, which is why they
    // test `done` before anything else.
    return false;
  }
  uint16_t cred = 0;
  uint8_t source = 0;
  if (!r.u16(cred) || !r.opaque_view(skip)) return false;  // credential body: one vector
  // The five lists are versions, ciphersuites, extensions, proposals and credentials, each a
  // vector with its own length, so their entries need no look.
  for (int i = 0; i < 5; ++i) {
    if (!r.opaque_view(skip)) return false;  // capability lists
  }
  if (!r.u8(source)) return false;
  // What follows the source byte depends on it: a key package leaf (1) has a lifetime of two
  // 64-bit times, a commit leaf (3) a parent hash, an update leaf (2) nothing. Reading the wrong
  // form would shift every later node.
  if (source == 1) {
    uint64_t t = 0;
    if (!r.u64(t) || !r.u64(t)) return false;
  } else if (source == 3) {
    if (!r.opaque_view(skip)) return false;
  } else if (source != 2) {
    return r.fail("invalid leaf node source");
  }
  return r.opaque_view(skip) && r.opaque_view(skip);  // extensions, signature
}

// The signature key of a leaf, read from the TLS ratchet tree by skipping
// the other nodes by their lengths (no node is decoded). Nothing when the
// leaf is blank or outside the tree; an error for a malformed tree.
Result<std::optional<Bytes>> leaf_signature_key(ByteSpan tree_bytes, uint32_t leaf) {
  Reader r(tree_bytes);
  std::optional<Bytes> found;
  bool done = false;
  uint32_t node = 0;
  // Nodes are stored in array order with leaves at the even places, so leaf 3 is node 6. The
  // counter below goes up for blank and parent nodes too.
  const uint32_t target = 2 * leaf;
  r.vector([&] { return skip_node(r, node++ == target, found, done); });
  // Tested before r.ok(), since the callback stops the walk at the target with the same false that
  // reports a bad node.
  if (done) return found;
  if (!r.ok()) return serialization_error("invalid ratchet tree: " + r.error());
  return std::optional<Bytes>{};
}

// The same over the first bytes of a tree only: whether the leaf was reached
// within them (`found` then holds its key, or nothing for a blank leaf).
bool leaf_signature_key_in_prefix(ByteSpan prefix, uint32_t leaf, std::optional<Bytes>& found) {
  Reader r(prefix);
  uint32_t length = 0;
  // The length is read only to get past it. It speaks of the whole tree, and the prefix is usually
  // shorter, so the two are not compared.
  if (!r.varint(length)) return false;
  bool done = false;
  uint32_t node = 0;
  const uint32_t target = 2 * leaf;
  // Ends at the target, at a node cut off by the end of the prefix, or at the end itself. In the
  // last two cases `done` is still false, which tells the caller to come back with more bytes.
  while (!r.at_end() && skip_node(r, node++ == target, found, done)) {
  }
  return done;
}

// The signature key of a leaf from the group's stored Tree record. The
// record is read in parts: its compact form starts with the tree's base64
// string, which is decoded only as far as the leaf (the first 4096
// characters, then fourfold more at each step), so that a message's sender
// costs what lies before its leaf, not the whole tree. A record in another
// form, or one the parts cannot finish, is read and decoded whole.
Result<std::optional<Bytes>> stored_leaf_signature_key(const Storage& storage, ByteSpan group_id,
                                                       uint32_t leaf) {
  static constexpr std::string_view kHead = "{\"tree\":\"";
  Bytes tree;
  std::size_t chars = 0;  // base64 characters decoded so far
  std::size_t want = 4096;
  while (true) {
    // The first pass reads the 9 characters of the head and 4096 of base64 (offset 0, length
    // 4105). The second wants 16384 in all, so it reads 12288 from offset 4105. Later passes need
    // no head, as `chars` is then above zero.
    const std::size_t offset = chars == 0 ? 0 : kHead.size() + chars;
    const std::size_t length = chars == 0 ? kHead.size() + want : want - chars;
    MLS_TRY_ASSIGN(auto part, storage.read_group_part(label::tree, group_id, offset, length));
    if (!part) return make_error("The stored group has no Tree record");
    ByteSpan text(part->bytes.data(), part->bytes.size());
    // A record that starts in any other way, such as with spaces or another key first, is left to
    // the full JSON reading after the loop.
    if (chars == 0) {
      if (text.size() < kHead.size() || !std::equal(kHead.begin(), kHead.end(), text.begin())) break;
      text = text.subspan(kHead.size());
    }
    // Base64 text holds no quote, so the first one found is the end of the tree string.
    const void* quote = std::memchr(text.data(), '"', text.size());
    const bool ended = quote != nullptr;
    const std::size_t n =
        ended ? static_cast<std::size_t>(static_cast<const uint8_t*>(quote) - text.data()) : text.size();
    // Each part is decoded by itself, so it must hold whole groups of four characters. A record
    // that is used up without a closing quote cannot be finished in parts; going on would ask for
    // text past its end.
    if (n % 4 != 0 || (!ended && offset + part->bytes.size() >= part->total)) break;
    const std::size_t start = tree.size();
    // Room for the most that n characters can give, three bytes for four: 4096 characters make
    // 3072 bytes. Padding gives fewer, so the size is cut to what was written below.
    tree.resize(start + n / 4 * 3);
    JsonReader r(text);
    std::size_t written = 0;
    if (!r.decode_base64(text.data(), n, tree.data() + start, written)) break;
    tree.resize(start + written);
    chars += n;
    std::optional<Bytes> found;
    // The scan starts again at the first node on each pass. As the text grows fourfold, all
    // earlier scans together cost about a third of the last one.
    if (leaf_signature_key_in_prefix(ByteSpan(tree.data(), tree.size()), leaf, found)) return found;
    // The string is complete and the leaf was not reached. The full reading below then tells a
    // leaf outside the tree from a malformed tree.
    if (ended) break;
    want = chars * 4;
  }
  MLS_TRY_ASSIGN(auto json, required(storage, label::tree, group_id));
  MLS_TRY_ASSIGN(auto record, TreeRecord::from_json(json));
  return leaf_signature_key(record.tree, leaf);
}

// The list maximum of a deletion policy: nothing for keep-all.
std::optional<uint32_t> max_epochs_of(const PastEpochDeletionPolicy& p) {
  // A maximum that does not fit below UINT32_MAX is taken as no maximum: 4294967295 gives nothing,
  // 5 gives 5, and 0 stays a real limit of none.
  if (p.keep_all || p.max_epochs >= UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(p.max_epochs);
}

constexpr uint64_t kMicros = 1'000'000;

// Stops at the top instead of wrapping: 18446744073709 seconds still multiply, while
// 18446744073710 give UINT64_MAX. A wrapped value would turn a far time into an early one.
uint64_t to_micros(uint64_t seconds) {
  return seconds > UINT64_MAX / kMicros ? UINT64_MAX : seconds * kMicros;
}

// True for a node and itself as well. In a tree of four leaves (nodes 0 to 6, root 3), node 1 is
// above node 2 but not above node 4, whose common ancestor with it is 3.
bool is_ancestor(uint32_t ancestor, uint32_t node) {
  return tmath::common_ancestor(ancestor, node) == ancestor;
}

// What applying the proposals did to the tree.
struct Applied {
  std::vector<uint32_t> added;              // leaf indices of new members
  // Runs in step with `added`. The pointers lead into the proposal list given to apply_proposals,
  // so that list must stay in place for as long as they are used; commit reads the init keys
  // through them when it writes the welcome.
  std::vector<const KeyPackage*> added_kp;  // their key packages
  // Set when a Remove names this member's leaf or a SelfRemove comes from it. The member cannot
  // follow the group into the new epoch then.
  bool self_removed = false;
  // Set when a committed Update replaced this member's leaf, whose private key must then be
  // fetched from the storage.
  bool own_update = false;
  // Whether the commit is invalid without an update path. A path may be present without this being
  // set.
  bool path_required = false;
  // The whole new extension list, not a change to the old one; nothing when the context keeps its
  // extensions.
  std::optional<ExtensionList> extensions;
  // Pre-shared keys in commit order, a committed ReInit, an ExternalInit's KEM output.
  std::vector<PreSharedKeyID> psks;
  std::optional<ReInit> reinit;
  std::optional<Bytes> external_init;
};

// Every member must support the new group context extensions: each
// extension of a non-default type, and the required capabilities.
Status check_members_support(const Tree& tree, const ExtensionList& extensions) {
  std::optional<RequiredCapabilities> required;
  if (const Extension* e = find_extension(extensions, extension_type::required_capabilities)) {
    MLS_TRY_ASSIGN(required, RequiredCapabilities::from_extension(*e));
  }
  auto has = [](const auto& list, auto v) { return std::find(list.begin(), list.end(), v) != list.end(); };
  for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    const Capabilities& caps = leaf->capabilities;
    const std::string who = "The member at leaf " + std::to_string(i);
    for (const Extension& e : extensions) {
      // Default types are understood by every implementation and are not listed in the
      // capabilities, so looking for them there would refuse valid members.
      if (!is_default_extension_type(e.extension_type) && !has(caps.extensions, e.extension_type)) {
        return make_error(who + " does not support the extension type " + std::to_string(e.extension_type));
      }
    }
    if (!required) continue;
    for (ExtensionType t : required->extension_types) {
      if (!is_default_extension_type(t) && !has(caps.extensions, t)) {
        return make_error(who + " lacks the required extension type " + std::to_string(t));
      }
    }
    for (ProposalType t : required->proposal_types) {
      if (!is_default_proposal_type(t) && !has(caps.proposals, t)) {
        return make_error(who + " lacks the required proposal type " + std::to_string(t));
      }
    }
    for (CredentialType t : required->credential_types) {
      // Credential types get no exemption for defaults, unlike the two loops above: a required one
      // must be listed by the leaf itself.
      if (!has(caps.credentials, t)) {
        return make_error(who + " lacks the required credential type " + std::to_string(t));
      }
    }
  }
  return ok_status();
}

// A PSK proposal must name a PSK once per commit, with a nonce of the KDF's
// output length; a resumption PSK of a plain commit is of application usage.
Status check_psk_proposal(const crypto::CipherSuite& suite, const PreSharedKeyID& id,
                          const std::vector<PreSharedKeyID>& earlier) {
  if (id.psk_nonce.size() != suite.secret_size()) {
    return make_error("The PSK nonce has " + std::to_string(id.psk_nonce.size()) +
                      " bytes; the ciphersuite needs " + std::to_string(suite.secret_size()));
  }
  if (id.psktype == PskType::resumption && id.usage != ResumptionPskUsage::application) {
    return make_error("A commit's resumption PSK must have the application usage");
  }
  // The nonce is left out of the comparison, so the same key under two nonces is still a
  // duplicate. For a resumption PSK, two proposals naming the same usage, group and epoch 5 clash
  // whatever their nonces are.
  for (const auto& e : earlier) {
    const bool same =
        e.psktype == id.psktype &&
        (id.psktype == PskType::external
             ? e.psk_id == id.psk_id
             : e.usage == id.usage && e.psk_group_id == id.psk_group_id && e.psk_epoch == id.psk_epoch);
    if (same) return make_error("A PSK is proposed twice");
  }
  return ok_status();
}

// The signature check of a key package's leaf once validate_key_package has
// passed: that check verified exactly this key, content and signature (a
// key_package leaf signs the same bytes in and out of a group), so only a
// different request is verified again.
SignatureVerifier verified_key_package_leaf(const crypto::CipherSuite& suite, const LeafNode& leaf) {
  // The suite is copied but the leaf is held by reference, so the key package must outlive the
  // returned function.
  return
      [suite, &leaf](ByteSpan key, std::string_view label, ByteSpan content, ByteSpan signature) -> Status {
        const Bytes tbs = leaf.tbs({}, 0);
        auto same = [](ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
        // All four inputs must be the ones already checked. If the label, key, content or
        // signature differs, the call falls through to a real verification.
        if (label == "LeafNodeTBS" && same(key, leaf.signature_key) && same(content, tbs) &&
            same(signature, leaf.signature)) {
          return ok_status();
        }
        return suite.verify_with_label(key, label, content, signature);
      };
}

// The key of a signature key that this member's queued Update moved its leaf
// to, from the signer store (where the proposal's maker stored it).
Result<crypto::SignaturePrivateKey> stored_update_signer(const Storage& storage,
                                                         const crypto::CipherSuite& suite,
                                                         const Bytes& signature_key) {
  const auto scheme = suite.signature_scheme();
  MLS_TRY_ASSIGN(auto stored, read_signature_key_pair(storage, signature_key, static_cast<uint16_t>(scheme)));
  // An error rather than a fall back to the commit's signer: a leaf signed with another key than
  // the one it names would be refused by the other members.
  if (!stored) {
    return make_error(
        "This member's queued update proposal moves its leaf to a signature key whose private key is not "
        "stored; the commit cannot carry that update (remove the proposal from the queue first)");
  }
  return crypto::SignaturePrivateKey::from_key_pair(scheme, stored->private_key, stored->public_key);
}

// Whether the Add's key package may join the tree as it stands (its
// lifetime held to `now` when it is given), as RFC 9420 sections 10.1 and
// 7.3 check it.
Status check_added(const Add& add, const Tree& tree, const crypto::CipherSuite& suite,
                   const ExtensionList& extensions, std::optional<uint64_t> now, CipherSuite cipher_suite) {
  // Must come before the leaf check, whose verifier answers from the fact that this call succeeded
  // instead of verifying the signature a second time.
  MLS_TRY_STATUS(validate_key_package(add.key_package, now, cipher_suite));
  LeafNodeContext lc;
  lc.source = LeafNodeSource::key_package;
  lc.now = now;
  // The tree as the updates, removes and earlier Adds of this same commit have left it, so a later
  // Add is also held against the members added just before it.
  lc.tree = &tree;
  lc.group_extensions = &extensions;
  return validate_leaf_node(add.key_package.leaf_node, lc,
                            verified_key_package_leaf(suite, add.key_package.leaf_node));
}

// Applies the proposals in the order of RFC 9420 section 12.3 (context
// extensions, updates, removes, adds) after checking them. The key packages
// of added members are held to their lifetimes at `now` when it is given:
// by their committer, not by the members who receive the commit.
//
// The first `queued` proposals of the list came from the queue (by
// reference). A committer leaves out a queued Add that is no longer valid
// (its key package expired since it was proposed, or its key is in the
// group by now) rather than fail its commit, as RFC 9420 section 12.2 has
// it include the valid ones: the receivers, who must refuse a commit that
// carries an invalid proposal, take one that leaves a proposal out, and the
// epoch change drops it from every queue. The indices it left out go into
// `left_out`.
Result<Applied> apply_proposals(Tree& tree, const crypto::CipherSuite& suite, const GroupContext& context,
                                const std::vector<ResolvedProposal>& list, uint32_t committer, uint32_t own,
                                std::optional<uint64_t> now, SenderType committer_kind = SenderType::member,
                                std::size_t queued = 0, std::vector<std::size_t>* left_out = nullptr) {
  Applied out;
  // A commit without proposals exists only to renew the committer's keys, so it needs a path.
  out.path_required = list.empty();
  std::vector<uint32_t> removed;
  // The first pass checks the proposals and collects what does not touch the tree. The passes
  // after it change the tree in place, in the order updates, removes, adds, whatever order the
  // list has.
  for (const auto& p : list) {
    const ProposalType t = p.proposal.proposal_type();
    // Add, PSK and ReInit proposals leave the flag as it is, so a commit made only of those may go
    // without a path.
    if (t == proposal_type::update || t == proposal_type::remove || t == proposal_type::external_init ||
        t == proposal_type::group_context_extensions || t == proposal_type::self_remove) {
      out.path_required = true;
    }
    // Someone outside the group makes this commit, so the list of what it may carry is short;
    // everything else, SelfRemove included, is refused here.
    if (committer_kind == SenderType::new_member_commit && t != proposal_type::external_init &&
        t != proposal_type::remove && t != proposal_type::psk) {
      return make_error("An external commit may carry ExternalInit, Remove and PSK proposals only");
    }
    if (t == proposal_type::group_context_extensions) {
      if (out.extensions) return make_error("A commit may carry one GroupContextExtensions proposal only");
      out.extensions = std::get<GroupContextExtensions>(p.proposal.body).extensions;
      MLS_TRY_STATUS(check_members_support(tree, *out.extensions));
    } else if (const auto* psk = std::get_if<PreSharedKey>(&p.proposal.body)) {
      // The list collected so far is passed along, which is how a second proposal of the same key
      // is noticed.
      MLS_TRY_STATUS(check_psk_proposal(suite, psk->psk, out.psks));
      out.psks.push_back(psk->psk);
    } else if (const auto* reinit = std::get_if<ReInit>(&p.proposal.body)) {
      // A ReInit ends the group, so any other proposal beside it would have no epoch to act in.
      // The size counts the whole list, so its place in the list does not matter.
      if (list.size() != 1) return make_error("A ReInit must be the only proposal of its commit");
      if (reinit->version < context.version) return make_error("A ReInit cannot lower the protocol version");
      out.reinit = *reinit;
    } else if (const auto* ei = std::get_if<ExternalInit>(&p.proposal.body)) {
      if (committer_kind != SenderType::new_member_commit) {
        return make_error("An ExternalInit belongs in an external commit only");
      }
      if (out.external_init) return make_error("An external commit carries one ExternalInit only");
      out.external_init = ei->kem_output;
    } else if (t == proposal_type::self_remove) {
      if (p.sender.sender_type != SenderType::member)
        return make_error("A SelfRemove must come from a member");
    }
    if (!is_default_proposal_type(t)) {
      // Every member must support a proposal type outside the defaults.
      for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
        const LeafNode* leaf = tree.leaf(i);
        const auto& listed = leaf ? leaf->capabilities.proposals : std::vector<ProposalType>{};
        if (leaf && std::find(listed.begin(), listed.end(), t) == listed.end()) {
          return make_error("The member at leaf " + std::to_string(i) +
                            " does not support the proposal type " + std::to_string(t));
        }
      }
    }
  }
  for (const auto& p : list) {
    if (const auto* u = std::get_if<Update>(&p.proposal.body)) {
      if (p.sender.sender_type != SenderType::member) return make_error("An Update must come from a member");
      // The committer's new leaf comes with its path; a committed Update for the same leaf would
      // be overwritten by it. For an external commit `committer` is UINT32_MAX here and matches no
      // sender.
      if (p.sender.index == committer) return make_error("The committer cannot commit its own Update");
      LeafNodeContext lc;
      lc.source = LeafNodeSource::update;
      lc.group_id = context.group_id;
      lc.leaf_index = p.sender.index;
      lc.tree = &tree;
      lc.replaces = p.sender.index;
      lc.group_extensions = &context.extensions;
      MLS_TRY_STATUS(validate_leaf_node(u->leaf_node, lc, signature_verifier(suite)));
      MLS_TRY_STATUS(tree.update_leaf(p.sender.index, u->leaf_node));
      // Tells stage_received_commit that the leaf's private key is the one stored by
      // propose_self_update, not the one held so far.
      if (p.sender.index == own) out.own_update = true;
    }
  }
  for (const auto& p : list) {
    // A Remove names its leaf while a SelfRemove means its sender's. From here on both go through
    // the same checks.
    std::optional<uint32_t> leaving;
    if (const auto* r = std::get_if<Remove>(&p.proposal.body)) leaving = r->removed;
    if (std::holds_alternative<SelfRemove>(p.proposal.body)) leaving = p.sender.index;
    if (leaving) {
      const Remove* r = nullptr;
      Remove self{*leaving};
      r = &self;
      if (!tree.leaf(r->removed)) return make_error("Remove of the blank leaf " + std::to_string(r->removed));
      if (r->removed == committer && committer_kind == SenderType::member) {
        return make_error("The committer cannot remove itself");
      }
      if (std::find(removed.begin(), removed.end(), r->removed) != removed.end()) {
        return make_error("The leaf " + std::to_string(r->removed) + " is removed twice");
      }
      removed.push_back(r->removed);
      if (r->removed == own) out.self_removed = true;
      MLS_TRY_STATUS(tree.remove_leaf(r->removed));
    }
  }
  // New members are held to the extensions of the epoch they join, so a GroupContextExtensions
  // proposal in the same commit already counts for them.
  const ExtensionList& extensions = out.extensions ? *out.extensions : context.extensions;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (const auto* a = std::get_if<Add>(&list[i].proposal.body)) {
      Status valid = check_added(*a, tree, suite, extensions, now, context.cipher_suite);
      if (!valid.ok()) {
        // With `queued` at 2, an invalid Add at index 1 is left out, while one at index 2 was
        // asked for by the caller of this commit and fails it. A receiver passes no `left_out`
        // list, so there any invalid Add is an error.
        if (i >= queued || left_out == nullptr) return std::move(valid).take_error();
        // The indices are gathered in rising order, which commit relies on when it erases them
        // from the back.
        left_out->push_back(i);
        continue;
      }
      // Adds run after removes, so a new member can take a leaf that this commit has just freed.
      // The index is kept because the welcome needs the new member's place.
      out.added.push_back(tree.add_leaf(a->key_package.leaf_node));
      out.added_kp.push_back(&a->key_package);
    }
  }
  // A commit left with no proposal at all carries a path.
  if (left_out && !left_out->empty() && left_out->size() == list.size()) out.path_required = true;
  return out;
}

// An external commit taken only as its joiner's resync: exactly one Remove,
// of the leaf that holds the key the commit is signed with (its path's leaf
// node's, which the commit's signature proves the joiner holds), beside its
// ExternalInit and PreSharedKeys and nothing else.
Status check_resync_only(const Tree& tree, const std::vector<ResolvedProposal>& proposals,
                         const LeafNode& joiner) {
  auto refused = [](const std::string& why) {
    return make_error("An external commit is taken only as a resync: " + why);
  };
  const Remove* remove = nullptr;
  for (const auto& rp : proposals) {
    const ProposalType t = rp.proposal.proposal_type();
    if (t == proposal_type::external_init || t == proposal_type::psk) continue;
    const auto* r = std::get_if<Remove>(&rp.proposal.body);
    if (!r) return refused("it may carry no proposal of type " + std::to_string(t));
    if (remove) return refused("it may remove one leaf only");
    remove = r;
  }
  if (!remove) return refused("it must remove the joiner's earlier leaf");
  // The tree must still be the one before the proposals are applied; afterwards the earlier leaf
  // would be blank and its key gone.
  const LeafNode* earlier = tree.leaf(remove->removed);
  if (!earlier || earlier->signature_key != joiner.signature_key)
    return refused("it may remove only the leaf of the signature key it is signed with");
  return ok_status();
}

// The PSK secret of a commit's PSK proposals, each loaded from the storage.
Result<SecureBytes> commit_psk_secret(const Storage& storage, const crypto::CipherSuite& suite,
                                      const std::vector<PreSharedKeyID>& ids) {
  std::vector<PskInput> inputs;
  inputs.reserve(ids.size());
  // Kept in commit order, since the derivation numbers the keys by position: the same keys in
  // another order give another secret, and the members' epochs would part. One key that cannot be
  // loaded fails the whole commit.
  for (const auto& id : ids) {
    MLS_TRY_ASSIGN(auto secret, load_psk(storage, id));
    inputs.push_back(PskInput{id, std::move(secret)});
  }
  return derive_psk_secret(suite, inputs);
}

}  // namespace

// ---- StagedCommit ----------------------------------------------------------------

void StagedCommit::encode(Writer& w) const {
  // The order and widths here must match decode field by field. The list of proposals is not
  // written, so a commit read back from the storage has none; write_epoch does not need them.
  w.u8(self_removed ? 1 : 0);
  w.u64(installed_at);
  context.encode(w);
  w.opaque(tree);
  w.opaque(tree_hash);
  w.u32(own_leaf_index);
  epoch_secrets.encode(w);
  w.opaque(confirmation_tag);
  w.opaque(interim_transcript_hash);
  w.vector([&] {
    // Each private key goes with its node index, unlike the epoch key pair record, which
    // write_epoch fills with public keys instead.
    for (const auto& [node, key] : own_keys) {
      w.u32(node);
      w.opaque(key);
    }
  });
  w.u8(reinit ? 1 : 0);
  if (reinit) reinit->encode(w);
}

// Reads the fields in the order encode writes them and refuses a flag byte other than 0 or 1. On
// false the object may be partly filled and must not be used. Trailing bytes are for the caller to
// catch with finish().
bool StagedCommit::decode(Reader& r) {
  uint8_t removed = 0;
  if (!r.u8(removed) || removed > 1) return r.fail("invalid staged commit");
  self_removed = removed == 1;
  if (!r.u64(installed_at) || !context.decode(r) || !r.opaque(tree) || !r.opaque(tree_hash) ||
      !r.u32(own_leaf_index) || !epoch_secrets.decode(r) || !r.opaque(confirmation_tag) ||
      !r.opaque(interim_transcript_hash)) {
    return false;
  }
  // Cleared first, as `reinit` is below, so that decoding into an object used before leaves
  // nothing of its old content.
  own_keys.clear();
  if (!r.vector([&] {
        std::pair<uint32_t, SecureBytes> k;
        if (!r.u32(k.first) || !r.opaque(k.second)) return false;
        own_keys.push_back(std::move(k));
        return true;
      })) {
    return false;
  }
  uint8_t has_reinit = 0;
  if (!r.u8(has_reinit) || has_reinit > 1) return r.fail("invalid staged commit");
  reinit.reset();
  if (has_reinit == 1) {
    reinit.emplace();
    if (!reinit->decode(r)) return false;
  }
  return true;
}

namespace {

// The encoding holds the epoch's secrets and private keys, so the ordinary buffer is overwritten
// as soon as its content is in a SecureBytes.
SecureBytes encode_staged(const StagedCommit& s) {
  Writer w;
  s.encode(w);
  Bytes b = w.take();
  SecureBytes out(b.data(), b.size());
  secure_wipe(b.data(), b.size());
  return out;
}

}  // namespace

// ---- Purging ------------------------------------------------------------------------

Status purge_group_rows(Storage& storage, ByteSpan group_id) {
  // The rows stored once per group under exactly this label. The join configuration is among them,
  // which is why create and into_group write it after purging, not before. Key packages and
  // signature keys are not group rows and stay.
  static constexpr std::string_view kExact[] = {label::tree,
                                                label::group_state,
                                                label::group_context,
                                                label::own_leaf_node_index,
                                                label::own_leaf_nodes,
                                                label::proposal_queue_refs,
                                                label::message_secrets,
                                                label::confirmation_tag,
                                                label::epoch_secrets,
                                                label::resumption_psk,
                                                label::interim_transcript_hash,
                                                label::join_config};
  const std::string g = group_key_text(group_id);
  for (std::string_view l : kExact) storage.store().remove(storage_key(l, g));
  // For labels with several rows per group: each row's key starts with the group and goes on with
  // something of its own.
  auto remove_prefixed = [&](std::string prefix) {
    for (const Bytes& key : storage.store().keys_with_prefix(text_span(prefix))) storage.store().remove(key);
  };
  remove_prefixed(std::string(label::epoch_key_pairs) + g);
  // Queued proposals are keyed by a list of group and reference. The comma ends the group's
  // element, so the prefix covers all of this group's references.
  remove_prefixed(std::string(label::queued_proposal) + "[" + g + ",");
  return ok_status();
}

// ---- Loading --------------------------------------------------------------------------

Result<std::optional<Group>> Group::load(Storage& storage, ByteSpan group_id) {
  // The state row decides whether the group exists: without it the result is empty and not an
  // error. Once it is there, a missing context, configuration or leaf index is an error. The tree
  // and the secrets are not read here.
  MLS_TRY_ASSIGN(auto state_json, storage.read_group(label::group_state, group_id));
  if (!state_json) return std::optional<Group>{};
  Group g(storage);
  MLS_TRY_ASSIGN(g.state_, GroupStateRecord::from_json(*state_json));
  MLS_TRY_ASSIGN(auto ctx, required(storage, label::group_context, group_id));
  MLS_TRY_ASSIGN(g.context_, group_context_from_json(ctx));
  MLS_TRY_ASSIGN(auto cfg, required(storage, label::join_config, group_id));
  MLS_TRY_ASSIGN(g.join_config_, MlsGroupJoinConfig::from_json(cfg));
  MLS_TRY_ASSIGN(auto idx, required(storage, label::own_leaf_node_index, group_id));
  MLS_TRY_ASSIGN(g.own_leaf_, leaf_index_from_json(idx));
  // The suite has no row of its own; it follows from the code in the context, so the context must
  // be loaded first.
  MLS_TRY_ASSIGN(g.suite_, crypto::CipherSuite::from_code(g.context_.cipher_suite));
  return std::optional<Group>(std::move(g));
}

// The pointer leads into this object and is good only until the tree is dropped, as commit,
// stage_received_commit and write_epoch do. Callers that change the tree through it change the
// cached copy, not the stored row.
Result<Tree*> Group::tree() {
  if (tree_) return &*tree_;
  MLS_TRY_ASSIGN(auto json, required(*storage_, label::tree, group_id()));
  MLS_TRY_ASSIGN(auto record, TreeRecord::from_json(json));
  auto t = Tree::from_bytes(record.tree);
  if (!t) return serialization_error(t.error());
  tree_ = std::move(*t);
  // The hash is taken from the record instead of being computed again over the whole tree.
  tree_hash_ = std::move(record.tree_hash);
  return &*tree_;
}

// The stored pairs do not say which node they belong to. It is found by comparing public keys with
// the nodes on this member's path, so the tree must still be the one the pairs were stored with.
Result<TreeKemPrivateKeys*> Group::own_keys() {
  if (own_keys_) return &*own_keys_;
  MLS_TRY_ASSIGN(Tree * t, tree());
  MLS_TRY_ASSIGN(auto json, storage_->read_epoch_key_pairs(group_id(), epoch(), own_leaf_));
  TreeKemPrivateKeys keys;
  keys.leaf_index = own_leaf_;
  if (json) {
    MLS_TRY_ASSIGN(auto pairs, key_pairs_from_json(*json));
    // Only the own leaf and the nodes above it can have keys known to this member. For leaf 1 in a
    // tree of four leaves these are nodes 2, 1 and 3, once the leaf is put in front.
    std::vector<uint32_t> nodes = tmath::direct_path(2 * own_leaf_, t->leaf_count());
    nodes.insert(nodes.begin(), 2 * own_leaf_);
    // A pair whose public key is on none of these nodes is passed over. With no record at all the
    // map stays empty and only the leaf index is set.
    for (auto& pair : pairs) {
      for (uint32_t n : nodes) {
        if (t->blank(n)) continue;
        const Node& node = *t->node(n);
        const Bytes& pub = node.leaf() ? node.leaf()->encryption_key : node.parent()->encryption_key;
        if (pub == pair.public_key) {
          keys.keys[n] = std::move(pair.private_key);
          // The private key has been moved out by now, so the search for this pair has to stop
          // here.
          break;
        }
      }
    }
  }
  own_keys_ = std::move(keys);
  return &*own_keys_;
}

Status Group::load_message_secrets() {
  // The copy in memory may have ratchets further on than the stored row. Reading the row again
  // would bring back keys that were already used.
  if (message_secrets_loaded_) return ok_status();
  MLS_TRY_ASSIGN(auto json, required(*storage_, label::message_secrets, group_id()));
  // The ratchet limits are not in the record and come from the join configuration, which must
  // therefore be set before this runs.
  MLS_TRY_ASSIGN(auto state,
                 message_secrets_from_json(json, suite_, join_config_.sender_ratchet_configuration));
  current_ = std::move(state.current);
  past_ = std::move(state.past);
  message_secrets_loaded_ = true;
  return ok_status();
}

// The pointer leads into the current epoch's secrets and ends with them when write_epoch installs
// the next epoch.
Result<SecretTree*> Group::secret_tree() {
  MLS_TRY_STATUS(load_message_secrets());
  return &current_->tree;
}

// Current and past epochs share one row and are written together. The secrets must have been
// loaded before, as current_ is used unchecked.
Status Group::save_message_secrets() {
  return storage_->write_group(label::message_secrets, group_id(), message_secrets_to_json(*current_, past_));
}

// The serialized context of the current epoch, which message signatures and membership tags are
// bound to. While a commit is pending it is still the old epoch's.
Result<Bytes> Group::context_bytes() { return context_.to_bytes(); }

// The same test that apply_proposals makes for a GroupContextExtensions proposal, so a caller can
// learn beforehand whether the present members would allow the extensions.
Status Group::check_group_context_extensions(const ExtensionList& extensions) {
  MLS_TRY_ASSIGN(Tree * t, tree());
  return check_members_support(*t, extensions);
}

// Guards what must not happen beside a pending commit. Receiving messages and proposals does not
// pass through here; receiving a commit does.
Status Group::check_operational() const {
  if (state_.kind == GroupStateRecord::Kind::Inactive) return make_error("The group is inactive");
  if (state_.kind == GroupStateRecord::Kind::PendingCommit) {
    return make_error("The group has a pending commit; merge or clear it first");
  }
  return ok_status();
}

// ---- Writing a whole epoch ----------------------------------------------------------------

void Group::keep_staged_tree(Tree&& tree, const Bytes& bytes) {
  // The bytes are kept beside the decoded tree as its identity: take_staged_tree hands it out only
  // for a staged commit with the same bytes.
  staged_tree_ = std::move(tree);
  staged_tree_bytes_ = bytes;
}

std::optional<Tree> Group::take_staged_tree(const StagedCommit& staged) {
  std::optional<Tree> out;
  // A tree left over from another staged commit differs in its bytes and is not used. Either way
  // it is forgotten below, so it serves one merge at most, and the caller decodes the staged bytes
  // when it gets nothing.
  if (staged_tree_ && staged_tree_bytes_ == staged.tree) out = std::move(staged_tree_);
  staged_tree_.reset();
  staged_tree_bytes_ = Bytes();
  return out;
}

// `known` is the decoded form of s.tree, or null to have it decoded here. `adopt` may hold that
// same tree; it is moved into the object only at the end, after the last use of `known`, which may
// point into it.
Status Group::write_epoch(const StagedCommit& s, const Tree* known, std::optional<Tree>* adopt) {
  const Bytes& g = s.context.group_id;
  // Taken before anything changes, because the key pairs of the epoch being left are stored under
  // its number and leaf.
  const uint64_t old_epoch = context_.epoch;
  const uint32_t old_leaf = own_leaf_;
  const uint64_t limit = join_config_.past_epoch_deletion_policy.limit();
  const std::optional<uint32_t> max_epochs = max_epochs_of(join_config_.past_epoch_deletion_policy);
  // The members of the epoch being left, for its kept secrets.
  std::vector<PastEpochMember> leaving_members;
  if (limit > 0 && storage_->read_group(label::tree, g).value().has_value()) {
    // Must run before the tree row is overwritten below. When the object holds no tree, this reads
    // the row, which is still the old epoch's.
    auto old_tree = tree();
    if (old_tree) leaving_members = past_members(**old_tree);
  }
  // Entering a new epoch: earlier epochs' key pairs, queued proposals and
  // pending own leaves no longer apply.
  MLS_TRY_STATUS(storage_->remove_epoch_key_pairs(g, old_epoch, old_leaf));
  MLS_TRY_STATUS(storage_->clear_proposal_queue(g));
  MLS_TRY_ASSIGN(auto own_leaves, storage_->read_list(label::own_leaf_nodes, g));
  // Each leaf that propose_self_update put forward left a private key stored under its public key.
  // If one was committed, stage_received_commit has already copied its key into s.own_keys, so all
  // of them can go.
  for (const auto& item : own_leaves) {
    auto leaf = leaf_node_item_from_json(item);
    if (leaf)
      MLS_TRY_STATUS(storage_->remove(label::encryption_key_pair, encryption_key_text(leaf->encryption_key)));
  }
  MLS_TRY_STATUS(storage_->remove_group(label::own_leaf_nodes, g));

  TreeRecord tree_record{s.tree, s.tree_hash};
  MLS_TRY_STATUS(storage_->write_group(label::tree, g, tree_record.to_json()));
  MLS_TRY_STATUS(storage_->write_group(label::group_context, g, group_context_to_json(s.context)));
  MLS_TRY_STATUS(storage_->write_group(label::own_leaf_node_index, g, leaf_index_to_json(s.own_leaf_index)));

  // The group ends here for this member. Its tree, context and leaf index were written above and
  // remain, so load still works on it, but the secrets are deleted and no keys for a new epoch are
  // stored.
  if (s.self_removed || s.reinit) {
    GroupStateRecord inactive;
    inactive.kind = GroupStateRecord::Kind::Inactive;
    MLS_TRY_STATUS(storage_->write_group(label::group_state, g, inactive.to_json()));
    MLS_TRY_STATUS(storage_->remove_group(label::message_secrets, g));
    MLS_TRY_STATUS(storage_->remove_group(label::epoch_secrets, g));
    MLS_TRY_STATUS(storage_->remove_group(label::resumption_psk, g));
    state_ = inactive;
    context_ = s.context;
    return ok_status();
  }

  const EpochSecrets& e = s.epoch_secrets;
  // These secrets are needed again later: the init secret for the next commit, the external secret
  // for external joiners, the others for exports and resumption. The sender data, membership and
  // encryption secrets go into the message secrets row instead.
  EpochSecretsRecord es{e.init_secret, e.exporter_secret, e.epoch_authenticator, e.external_secret,
                        e.resumption_psk};
  MLS_TRY_STATUS(storage_->write_group(label::epoch_secrets, g, es.to_json()));
  MLS_TRY_STATUS(
      storage_->write_group(label::confirmation_tag, g, confirmation_tag_to_json(s.confirmation_tag)));
  MLS_TRY_STATUS(storage_->write_group(label::interim_transcript_hash, g,
                                       byte_string_to_json(s.interim_transcript_hash)));

  // Message secrets: the epoch just left joins the past epochs (if kept).
  PastEpochSecrets past(max_epochs);
  if (message_secrets_loaded_ || storage_->read_group(label::message_secrets, g).value().has_value()) {
    // A record that cannot be read costs the past epochs only; the group still moves to its new
    // epoch.
    if (load_message_secrets().ok()) {
      past = std::move(past_);
      // The configured maximum replaces the one in the record before the epoch just left is added,
      // so the list is cut by the policy in force now.
      past.set_max_epochs(max_epochs);
      if (current_) past.add(PastEpoch{std::move(*current_), std::move(leaving_members)});
    }
  }
  std::optional<Tree> decoded;
  // Happens, for instance, when a commit staged before a restart is merged: only its bytes were
  // stored.
  if (!known) {
    auto t = Tree::from_bytes(s.tree);
    if (!t) return std::move(t).take_error();
    decoded = std::move(*t);
    known = &*decoded;
  }
  const Tree* tree = known;
  // The secret tree has one branch per leaf, so its size must come from the new tree, not from the
  // one being left.
  MLS_TRY_ASSIGN(auto st, SecretTree::create(suite_, e.encryption_secret, tree->leaf_count(),
                                             join_config_.sender_ratchet_configuration));
  MLS_TRY_ASSIGN(Bytes ctx_bytes, s.context.to_bytes());
  // The staged commit counts seconds while the kept epochs are timed in microseconds, the unit
  // delete_past_epoch_secrets compares in.
  EpochMessageSecrets current{s.context.epoch,      to_micros(s.installed_at), std::move(ctx_bytes),
                              e.sender_data_secret, e.membership_key,          std::move(st)};
  MLS_TRY_STATUS(storage_->write_group(label::message_secrets, g, message_secrets_to_json(current, past)));

  // Resumption secrets of recent epochs.
  if (join_config_.number_of_resumption_psks > 0) {
    // The configured number is wider than the store's, so it is held to UINT32_MAX rather than cut
    // to its low bits.
    ResumptionPskStore store(
        static_cast<uint32_t>(std::min<uint64_t>(join_config_.number_of_resumption_psks, UINT32_MAX)));
    MLS_TRY_ASSIGN(auto stored, storage_->read_group(label::resumption_psk, g));
    if (stored) {
      MLS_TRY_ASSIGN(store, resumption_psk_store_from_json(*stored));
    }
    store.add(s.context.epoch, e.resumption_psk);
    MLS_TRY_STATUS(storage_->write_group(label::resumption_psk, g, resumption_psk_store_to_json(store)));
  }

  // The public key goes beside each private key because own_keys finds the node by it later. A
  // blank node has no public key to be found by, so its key is not stored.
  std::vector<EncryptionKeyPairRecord> pairs;
  for (const auto& [node, key] : s.own_keys) {
    if (tree->blank(node)) continue;
    const Node& n = *tree->node(node);
    pairs.push_back(
        EncryptionKeyPairRecord{n.leaf() ? n.leaf()->encryption_key : n.parent()->encryption_key, key});
  }
  // Has to come after the old pairs are removed above. into_group calls this with the object
  // already at the new epoch and leaf, so both calls mean the same row and the other order would
  // delete the new keys.
  MLS_TRY_STATUS(
      storage_->write_epoch_key_pairs(g, s.context.epoch, s.own_leaf_index, key_pairs_to_json(pairs)));

  GroupStateRecord operational;
  // Written after all other rows of the epoch. Since load looks for this row first, a new group is
  // not found before the rest of it is in place.
  MLS_TRY_STATUS(storage_->write_group(label::group_state, g, operational.to_json()));

  // The object now stands for the new epoch; lazily loaded parts are dropped.
  state_ = operational;
  context_ = s.context;
  own_leaf_ = s.own_leaf_index;
  tree_.reset();
  // When the caller has no tree to give, tree_ stays empty and the next use reads the row written
  // above.
  if (adopt && *adopt) {
    // The tree just written, with its hashes: no need to read it back.
    tree_ = std::move(**adopt);
    tree_hash_ = s.tree_hash;
  }
  // The keys belong to the old epoch, and current_ may have been moved into the past epochs above.
  // The next use loads both from the new rows.
  own_keys_.reset();
  current_.reset();
  message_secrets_loaded_ = false;
  return ok_status();
}

// ---- Creation ----------------------------------------------------------------------------

Result<Group> Group::create(Storage& storage, crypto::Rng& rng, const CreateConfig& config,
                            const crypto::SignaturePrivateKey& signer, const CredentialWithKey& credential,
                            std::optional<Bytes> group_id, uint64_t now) {
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(config.cipher_suite));
  // Without a given identifier, 16 random bytes serve as one.
  if (!group_id) {
    MLS_TRY_ASSIGN(auto random_id, rng.bytes(16));
    group_id = random_id.to_bytes();
  }
  // Only a group that is still in use blocks its identifier. One that this member has left, or
  // that was ended by a ReInit, may be replaced.
  MLS_TRY_ASSIGN(auto existing, storage.read_group(label::group_state, *group_id));
  if (existing) {
    MLS_TRY_ASSIGN(auto state, GroupStateRecord::from_json(*existing));
    if (state.kind != GroupStateRecord::Kind::Inactive) {
      return make_error("A group with this identifier already exists");
    }
  }
  // An inactive or half-deleted group's rows must not mix into the new one.
  MLS_TRY_STATUS(purge_group_rows(storage, *group_id));

  MLS_TRY_ASSIGN(ExtensionList leaf_extensions, make_extension_set(config.leaf_extensions));
  MLS_TRY_ASSIGN(ExtensionList group_extensions, make_extension_set(config.group_context_extensions));
  Capabilities caps = capabilities_with_defaults(config.capabilities);
  // Checked after the defaults are added to the capabilities. Other members would refuse a leaf
  // that uses an extension its own capabilities do not list.
  MLS_TRY_STATUS(check_extensions_supported(leaf_extensions, caps, "leaf node"));

  MLS_TRY_ASSIGN(auto leaf_keys, suite.generate_key_pair(rng));
  LeafNode leaf;
  leaf.encryption_key = leaf_keys.public_key;
  leaf.signature_key = credential.signature_key;
  leaf.credential = credential.credential;
  leaf.capabilities = std::move(caps);
  // The founder's leaf takes the form of a key package leaf, with a lifetime, although no key
  // package is made. Such a leaf is signed without a group and position, hence the empty group and
  // index 0 given to tbs below.
  leaf.leaf_node_source = LeafNodeSource::key_package;
  MLS_TRY_ASSIGN(leaf.lifetime, lifetime_from_now(now, config.lifetime));
  leaf.extensions = std::move(leaf_extensions);
  MLS_TRY_ASSIGN(leaf.signature, suite.sign_with_label(signer, "LeafNodeTBS", leaf.tbs({}, 0), rng));

  Tree tree;
  tree.add_leaf(std::move(leaf));
  const HashFunction hash = tree_hash_function(suite);

  StagedCommit s;
  s.context.version = kMls10;
  s.context.cipher_suite = config.cipher_suite;
  s.context.group_id = *group_id;
  s.context.epoch = 0;
  // The hash has to be in the context before it is serialized, because those bytes go into the
  // joiner secret and the epoch secrets.
  s.context.tree_hash = tree.tree_hash(hash);
  s.context.extensions = std::move(group_extensions);
  MLS_TRY_ASSIGN(Bytes ctx_bytes, s.context.to_bytes());
  // Epoch 0 follows no other epoch, so its init secret is random. It is joined with a zero commit
  // secret and no pre-shared keys, and every later epoch is derived from what comes out.
  MLS_TRY_ASSIGN(auto init_secret, rng.bytes(suite.secret_size()));
  MLS_TRY_ASSIGN(auto joiner, derive_joiner_secret(suite, init_secret, zero_secret(suite), ctx_bytes));
  MLS_TRY_ASSIGN(s.epoch_secrets, derive_epoch_secrets(suite, joiner, {}, ctx_bytes));
  // No commit has been confirmed yet, so the transcript is empty. The tag over it gives the
  // interim hash that the first commit starts from.
  MLS_TRY_ASSIGN(s.confirmation_tag, mls::confirmation_tag(suite, s.epoch_secrets.confirmation_key, Bytes{}));
  s.interim_transcript_hash = interim_transcript_hash(suite, Bytes{}, s.confirmation_tag);
  MLS_TRY_ASSIGN(s.tree, tree.to_wire_bytes());
  s.tree_hash = s.context.tree_hash;
  s.own_leaf_index = 0;
  s.installed_at = now;
  // Node 0 is leaf 0. There are no parent nodes in a tree of one leaf, so this is the only private
  // key.
  s.own_keys.emplace_back(0, std::move(leaf_keys.private_key));

  Group g(storage);
  g.suite_ = suite;
  g.context_ = s.context;
  g.join_config_ = config.join_config;
  // write_epoch does not write this row but follows its settings, and load fails without it.
  MLS_TRY_STATUS(storage.write_group(label::join_config, *group_id, g.join_config_.to_json()));
  MLS_TRY_STATUS(g.write_epoch(s, &tree));
  return g;
}

// ---- Queries -----------------------------------------------------------------------------------

Result<std::vector<Member>> Group::members() {
  MLS_TRY_ASSIGN(Tree * t, tree());
  std::vector<Member> out;
  for (uint32_t i = 0; i < t->leaf_count(); ++i) {
    // A member's place in the result can differ from its leaf index, as blank leaves are passed
    // over. The index is the one to use for removing it.
    if (const LeafNode* l = t->leaf(i))
      out.push_back(Member{i, l->credential, l->signature_key, l->encryption_key});
  }
  return out;
}

// A blank leaf gives an empty result, not an error.
Result<std::optional<Member>> Group::member_at(uint32_t index) {
  MLS_TRY_ASSIGN(Tree * t, tree());
  const LeafNode* l = t->leaf(index);
  if (!l) return std::optional<Member>{};
  return std::optional<Member>(Member{index, l->credential, l->signature_key, l->encryption_key});
}

// Returns a copy, which commit and propose_self_update go on to change while the leaf in the tree
// stays as it was.
Result<LeafNode> Group::own_leaf_node() {
  if (!is_active()) return make_error("No own leaf node (group not active?)");
  MLS_TRY_ASSIGN(Tree * t, tree());
  const LeafNode* l = t->leaf(own_leaf_);
  if (!l) return make_error("No own leaf node (group not active?)");
  return *l;
}

// Read from the storage at each call. With a commit pending it is still the tag of the current
// epoch, since the new one is only inside the staged commit.
Result<Bytes> Group::confirmation_tag() {
  MLS_TRY_ASSIGN(auto json, required(*storage_, label::confirmation_tag, group_id()));
  return confirmation_tag_from_json(json);
}

namespace {

Result<EpochSecretsRecord> read_epoch_secrets(const Storage& storage, ByteSpan group_id) {
  MLS_TRY_ASSIGN(auto json, required(storage, label::epoch_secrets, group_id));
  return EpochSecretsRecord::from_json(json);
}

}  // namespace

// A value that members of the same epoch share and can compare to see that they are in the same
// state.
Result<Bytes> Group::epoch_authenticator() {
  MLS_TRY_ASSIGN(auto es, read_epoch_secrets(*storage_, group_id()));
  return es.epoch_authenticator.to_bytes();
}

// Members who ask with the same label, context and length in the same epoch get the same secret.
// An inactive group has no exporter secret stored any more, so it is refused before the read.
Result<SecureBytes> Group::export_secret(std::string_view label, ByteSpan context, std::size_t length) {
  if (!is_active()) return make_error("The group is inactive");
  MLS_TRY_ASSIGN(auto es, read_epoch_secrets(*storage_, group_id()));
  return mls_exporter(suite_, es.exporter_secret, label, context, length);
}

Result<RatchetTree> Group::export_ratchet_tree() {
  MLS_TRY_ASSIGN(Tree * t, tree());
  return t->to_wire();
}

Result<GroupInfo> Group::export_group_info(const crypto::SignaturePrivateKey& signer, crypto::Rng& rng,
                                           std::optional<bool> include_ratchet_tree) {
  if (!is_active()) return make_error("The group is inactive");
  GroupInfo gi;
  gi.group_context = context_;
  MLS_TRY_ASSIGN(gi.confirmation_tag, confirmation_tag());
  gi.signer = own_leaf_;
  // The caller's choice comes before the configuration, which is asked only when no choice was
  // given.
  if (include_ratchet_tree.value_or(join_config_.use_ratchet_tree_extension)) {
    MLS_TRY_ASSIGN(Tree * t, tree());
    MLS_TRY_ASSIGN(Bytes wire, t->to_wire_bytes());
    gi.extensions.push_back(Extension{extension_type::ratchet_tree, std::move(wire)});
  }
  MLS_TRY_ASSIGN(auto es, read_epoch_secrets(*storage_, group_id()));
  MLS_TRY_ASSIGN(auto external, external_key_pair(suite_, es.external_secret));
  // An external joiner encapsulates to this key with its ExternalInit. It is derived from the
  // stored external secret, so commits by external joiners can be opened without a row for the
  // private key.
  gi.extensions.push_back(ExternalPub{external.public_key}.to_extension());
  // Last, because the signature covers the extensions added above. The signer must be the key of
  // this member's leaf, which is named as the signer.
  MLS_TRY_STATUS(sign_group_info(suite_, gi, signer, rng));
  return gi;
}

Status Group::set_join_config(const MlsGroupJoinConfig& config) {
  join_config_ = config;
  MLS_TRY_STATUS(storage_->write_group(label::join_config, group_id(), config.to_json()));
  // The configuration is kept for an inactive group too, but there are no message secrets left to
  // apply it to.
  if (!is_active()) return ok_status();
  // The deletion policy applies to the stored past epochs at once.
  MLS_TRY_STATUS(load_message_secrets());
  // Lowering the maximum deletes the surplus epochs in memory, and the save at the end removes
  // them from the storage. Raising it does not bring any back.
  past_.set_max_epochs(max_epochs_of(config.past_epoch_deletion_policy));
  current_->tree.set_config(config.sender_ratchet_configuration);
  return save_message_secrets();
}

// Goes through set_join_config so that the kept epochs are trimmed at once and not only at the
// next commit.
Status Group::set_past_epoch_deletion_policy(const PastEpochDeletionPolicy& policy) {
  MlsGroupJoinConfig config = join_config_;
  config.past_epoch_deletion_policy = policy;
  return set_join_config(config);
}

Result<std::vector<uint64_t>> Group::past_epochs() {
  std::vector<uint64_t> out;
  if (!is_active()) return out;
  MLS_TRY_STATUS(load_message_secrets());
  for (const PastEpoch& p : past_.entries()) out.push_back(p.secrets.epoch);
  return out;
}

// Acts on the past epochs only; the current epoch's secrets stay whatever the criterion says. An
// inactive group keeps none, so the call succeeds without doing anything.
Status Group::delete_past_epoch_secrets(const PastEpochDeletionCriterion& c, uint64_t now) {
  if (!is_active()) return ok_status();
  MLS_TRY_STATUS(load_message_secrets());
  using Kind = PastEpochDeletionCriterion::Kind;
  PastEpochDeletion d;
  switch (c.kind) {
    case Kind::All:
      d.kind = PastEpochDeletion::Kind::all;
      break;
    case Kind::OlderThan:
      d.kind = PastEpochDeletion::Kind::older_than;
      break;
    case Kind::Before:
      d.kind = PastEpochDeletion::Kind::before;
      break;
    case Kind::WithoutTimestamp:
      d.kind = PastEpochDeletion::Kind::without_timestamp;
      break;
  }
  // The criterion is in seconds and the epochs are timed in microseconds. A very large number of
  // seconds stays at the maximum instead of wrapping to a small one.
  d.micros = to_micros(c.seconds);
  if (c.cap) d.cap = static_cast<uint32_t>(std::min<uint64_t>(*c.cap, UINT32_MAX));
  past_.delete_where(d, current_->added_at, to_micros(now));
  return save_message_secrets();
}

// ---- Framing ----------------------------------------------------------------------------------

Result<MLSMessage> Group::create_message(const crypto::SignaturePrivateKey& signer, ByteSpan data,
                                         ByteSpan authenticated_data, crypto::Rng& rng) {
  MLS_TRY_STATUS(check_operational());
  // RFC 9420 does not allow application data while proposals are known but not committed, as the
  // sender could be writing to a member whose removal is already proposed.
  MLS_TRY_ASSIGN(const auto pending, storage_->queued_proposal_refs(group_id()));
  if (!pending.empty()) {
    return make_error("Proposals are pending: commit or clear them before sending an application message");
  }
  MLS_TRY_STATUS(load_message_secrets());
  FramedContent fc;
  fc.group_id = group_id();
  fc.epoch = epoch();
  fc.sender = Sender{SenderType::member, own_leaf_};
  fc.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  fc.content = ApplicationData{Bytes(data.begin(), data.end())};
  MLS_TRY_ASSIGN(Bytes ctx, context_bytes());
  // The signature also covers the wire format and the serialized context, so the content cannot be
  // moved to another epoch or sent in another form.
  MLS_TRY_ASSIGN(auto ac,
                 sign_framed_content(suite_, WireFormat::private_message, std::move(fc), signer, ctx, rng));
  MLS_TRY_ASSIGN(auto pm, protect_private(suite_, ac, current_->tree, current_->sender_data_secret,
                                          static_cast<uint32_t>(join_config_.padding_size), rng));
  // Protecting the message moved this member's ratchet on. It is stored before the message is
  // returned; otherwise a restart would take the same key and nonce for the next message.
  MLS_TRY_STATUS(save_message_secrets());
  MLSMessage m;
  m.body = std::move(pm);
  return m;
}

// The content must hold a proposal: std::get throws for anything else.
Status Group::queue(const AuthenticatedContent& ac, ProposalOrRefType type) {
  MLS_TRY_ASSIGN(Bytes encoded, ac.to_bytes());
  QueuedProposalRecord q;
  q.proposal = std::get<Proposal>(ac.content.content);
  // The reference is a hash over the whole authenticated content, signature included. A commit
  // names the proposal by it, and stage_received_commit looks it up in this queue.
  q.proposal_reference = suite_.make_proposal_ref(encoded);
  q.sender = ac.content.sender;
  q.proposal_or_ref_type = type;
  return storage_->queue_proposal(group_id(), q.proposal_reference, q.to_json());
}

Result<MLSMessage> Group::propose_add(const crypto::SignaturePrivateKey& signer,
                                      const KeyPackage& key_package, crypto::Rng& rng, uint64_t now) {
  MLS_TRY_STATUS(check_operational());
  // The lifetime is checked against the present here, and again when someone commits the proposal,
  // as it can run out in between.
  MLS_TRY_STATUS(validate_key_package(key_package, now, cipher_suite()));
  Proposal p;
  p.body = Add{key_package};
  return frame_and_queue(signer, std::move(p), join_config_.wire_format_policy.outgoing_handshake(), rng);
}

Result<MLSMessage> Group::propose_remove(const crypto::SignaturePrivateKey& signer, uint32_t leaf,
                                         crypto::Rng& rng) {
  MLS_TRY_STATUS(check_operational());
  MLS_TRY_ASSIGN(Tree * t, tree());
  // The own leaf passes this test too. Such a proposal is for another member to commit, since a
  // committer cannot remove itself.
  if (!t->leaf(leaf)) return make_error("No member at leaf index " + std::to_string(leaf));
  Proposal p;
  p.body = Remove{leaf};
  return frame_and_queue(signer, std::move(p), join_config_.wire_format_policy.outgoing_handshake(), rng);
}

Result<MLSMessage> Group::propose_self_update(const crypto::SignaturePrivateKey& signer, crypto::Rng& rng,
                                              const LeafNodeParameters& parameters) {
  MLS_TRY_STATUS(check_operational());
  MLS_TRY_ASSIGN(LeafNode leaf, own_leaf_node());
  MLS_TRY_ASSIGN(auto keys, suite_.generate_key_pair(rng));
  leaf.encryption_key = keys.public_key;
  leaf.leaf_node_source = LeafNodeSource::update;
  // An update leaf has neither a lifetime nor a parent hash; both belong to other sources and are
  // cleared from the copy.
  leaf.lifetime = Lifetime{};
  leaf.parent_hash.clear();
  if (parameters.capabilities) leaf.capabilities = *parameters.capabilities;
  if (parameters.extensions) leaf.extensions = *parameters.extensions;
  // Two keys can be at work: the new leaf is signed with the key it will name, while the message
  // around it is signed with the present key, by which the members know the sender until the
  // update is committed.
  const crypto::SignaturePrivateKey* leaf_signer = &signer;
  if (parameters.credential) {
    if (parameters.signer == nullptr)
      return make_error("A new credential needs the key of its signature key");
    leaf.credential = parameters.credential->credential;
    leaf.signature_key = parameters.credential->signature_key;
    leaf_signer = parameters.signer;
  }
  // Unlike a key package leaf, an update leaf is signed together with the group and the leaf
  // index, so it counts in this place only.
  MLS_TRY_ASSIGN(leaf.signature,
                 suite_.sign_with_label(*leaf_signer, "LeafNodeTBS", leaf.tbs(group_id(), own_leaf_), rng));
  // The new private key waits under its public key, since another member decides whether the
  // update is committed. stage_received_commit finds it there when it is.
  EncryptionKeyPairRecord pair{keys.public_key, keys.private_key};
  MLS_TRY_STATUS(
      storage_->write(label::encryption_key_pair, encryption_key_text(keys.public_key), pair.to_json()));
  // Lists the leaf so that write_epoch can find and delete its waiting private key once the epoch
  // ends, committed or not.
  MLS_TRY_STATUS(storage_->append(label::own_leaf_nodes, group_id(), leaf_node_item_to_json(leaf)));
  Proposal p;
  p.body = Update{std::move(leaf)};
  return frame_and_queue(signer, std::move(p), join_config_.wire_format_policy.outgoing_handshake(), rng);
}

Result<std::vector<PendingProposal>> Group::pending_proposals() {
  MLS_TRY_ASSIGN(auto entries, storage_->queued_proposals(group_id()));
  std::vector<PendingProposal> out;
  for (auto& e : entries) {
    // One record that cannot be read fails the whole call. Leaving it out would let a commit
    // silently pass over a proposal.
    MLS_TRY_ASSIGN(auto record, QueuedProposalRecord::from_json(e.record));
    out.push_back(PendingProposal{std::move(e.reference), std::move(record)});
  }
  return out;
}

Status Group::clear_pending_proposals() {
  MLS_TRY_ASSIGN(auto refs, storage_->queued_proposal_refs(group_id()));
  // With nothing queued the storage is not written to.
  if (refs.empty()) return ok_status();
  return storage_->clear_proposal_queue(group_id());
}

// ---- Commits ---------------------------------------------------------------------------------

Result<CommitOutput> Group::commit(const crypto::SignaturePrivateKey& signer, const CommitOptions& options,
                                   crypto::Rng& rng, uint64_t now) {
  // The steps build on each other: the proposals change the tree, the path fills in new keys, the
  // signature covers both, the transcript covers the signature, and the new secrets cover the
  // transcript. The stored epoch stays as it is until the pending state is written near the end.
  MLS_TRY_STATUS(check_operational());
  MLS_TRY_ASSIGN(Tree * t, tree());
  MLS_TRY_STATUS(load_message_secrets());
  MLS_TRY_ASSIGN(auto es, read_epoch_secrets(*storage_, group_id()));
  MLS_TRY_ASSIGN(auto interim_json, required(*storage_, label::interim_transcript_hash, group_id()));
  MLS_TRY_ASSIGN(Bytes interim, byte_string_from_json(interim_json));
  // The commit is signed and protected under the epoch it leaves, so the old context is serialized
  // here and used beside the new one below.
  MLS_TRY_ASSIGN(Bytes old_ctx, context_bytes());
  // Copied before the proposals are applied; the changes for the new leaf are made to this copy.
  MLS_TRY_ASSIGN(LeafNode own_leaf, own_leaf_node());

  Commit commit;
  std::vector<ResolvedProposal> resolved;
  // The leaf of this member's newest queued Update. A commit may not carry
  // its committer's own Update: its path carries that leaf content instead.
  std::optional<LeafNode> own_update;
  if (options.include_pending) {
    MLS_TRY_ASSIGN(auto pending, pending_proposals());
    for (auto& p : pending) {
      if (p.record.proposal.proposal_type() == proposal_type::update && p.record.sender.index == own_leaf_ &&
          p.record.sender.sender_type == SenderType::member) {
        own_update = std::get<Update>(p.record.proposal.body).leaf_node;
        continue;
      }
      // commit.proposals and `resolved` grow together, so that an index into one is valid for the
      // other. The list of left out proposals depends on it.
      commit.proposals.push_back(ProposalOrRef{p.reference});
      resolved.push_back(ResolvedProposal{p.record.proposal, p.record.sender});
    }
  }
  // Marks where the queue's proposals end. Those after it were asked for in this call, and an
  // invalid one among them is an error.
  const std::size_t queued = resolved.size();
  const Sender self{SenderType::member, own_leaf_};
  for (uint32_t r : options.removes) {
    Proposal p;
    p.body = Remove{r};
    commit.proposals.push_back(ProposalOrRef{p});
    resolved.push_back(ResolvedProposal{std::move(p), self});
  }
  for (const auto& kp : options.adds) {
    Proposal p;
    p.body = Add{kp};
    commit.proposals.push_back(ProposalOrRef{p});
    resolved.push_back(ResolvedProposal{std::move(p), self});
  }
  MLS_TRY_STATUS(add_builder_proposals(options, commit, resolved, self));
  // Must be called before the proposals are applied, because it finds the nodes by the public keys
  // in the tree, and the proposals can blank or replace those. The copy is for a commit without a
  // path.
  MLS_TRY_ASSIGN(TreeKemPrivateKeys * current_keys, own_keys());
  TreeKemPrivateKeys kept_keys = *current_keys;

  // The queued proposals lead the list; an Add among them that can no longer
  // be committed is left out of this commit.
  std::vector<std::size_t> left_out;
  MLS_TRY_ASSIGN(Applied applied, apply_proposals(*t, suite_, context_, resolved, own_leaf_, own_leaf_, now,
                                                  SenderType::member, queued, &left_out));
  // From the back, so that an erased entry does not shift the ones still to go: with 1 and 3 left
  // out, 3 goes first and 1 is still at its place. `resolved` keeps its full length, as
  // applied.added_kp points into it.
  for (auto it = left_out.rbegin(); it != left_out.rend(); ++it)
    commit.proposals.erase(commit.proposals.begin() + static_cast<std::ptrdiff_t>(*it));
  if (applied.self_removed) return make_error("A member cannot remove itself by its own commit");
  // The own leaf changes content (not only keys) with a queued own Update or
  // a new credential; either needs the path.
  const bool renews_leaf = own_update || options.leaf_credential;
  const bool with_path = options.force_self_update || applied.path_required || renews_leaf;
  // The key the new leaf names: it signs that leaf and the new epoch's
  // GroupInfo, which joiners verify against that leaf.
  const crypto::SignaturePrivateKey* leaf_signer = &signer;
  std::optional<crypto::SignaturePrivateKey> update_signer;
  if (own_update) {
    own_leaf.credential = own_update->credential;
    own_leaf.signature_key = own_update->signature_key;
    own_leaf.capabilities = own_update->capabilities;
    own_leaf.extensions = own_update->extensions;
  }
  if (options.leaf_credential) {
    if (options.leaf_signer == nullptr)
      return make_error("A new credential needs the key of its signature key");
    own_leaf.credential = options.leaf_credential->credential;
    own_leaf.signature_key = options.leaf_credential->signature_key;
    leaf_signer = options.leaf_signer;
  } else if (own_update && own_update->signature_key != signer.public_bytes()) {
    // The queued Update named another key than the one this commit is signed with, so its private
    // key has to come from the storage.
    MLS_TRY_ASSIGN(update_signer, stored_update_signer(*storage_, suite_, own_update->signature_key));
    leaf_signer = &*update_signer;
  }

  GroupContext next = context_;
  next.epoch = context_.epoch + 1;
  if (applied.extensions) next.extensions = *applied.extensions;
  // Taken after the proposals are applied, from the same tree the path is made for, so that entry
  // j of it belongs to path_secrets[j]. The welcome uses that match.
  const std::vector<uint32_t> fdp = t->filtered_direct_path(own_leaf_);
  CreatedUpdatePath path;
  if (with_path) {
    // The new members are passed along because the path is not encrypted to them: they get their
    // path secret from the welcome.
    MLS_TRY_ASSIGN(
        path, create_update_path(*t, suite_, own_leaf_, own_leaf, *leaf_signer, next, applied.added, rng));
    if (renews_leaf) {
      // Checked as the members will check it, its signature included: a leaf
      // they would refuse fails the commit here.
      LeafNodeContext lc;
      lc.source = LeafNodeSource::commit;
      lc.group_id = group_id();
      lc.leaf_index = own_leaf_;
      lc.tree = t;
      lc.replaces = own_leaf_;
      lc.group_extensions = &next.extensions;
      MLS_TRY_STATUS(validate_leaf_node(path.path.leaf_node, lc, signature_verifier(suite_)));
    }
    commit.path = path.path;
  } else {
    // No path: the commit secret is zero and our keys stay (minus blanked nodes).
    path.commit_secret = zero_secret(suite_);
    // Nothing else sets the hash in this branch, and the proposals have changed the tree, so the
    // old epoch's hash would be wrong.
    next.tree_hash = t->tree_hash(tree_hash_function(suite_));
    for (auto it = kept_keys.keys.begin(); it != kept_keys.keys.end();) {
      it = t->blank(it->first) ? kept_keys.keys.erase(it) : std::next(it);
    }
    path.private_keys = std::move(kept_keys);
  }
  MLS_TRY_ASSIGN(auto psk_secret, commit_psk_secret(*storage_, suite_, applied.psks));

  FramedContent fc;
  fc.group_id = group_id();
  fc.epoch = epoch();
  fc.sender = self;
  fc.authenticated_data = options.authenticated_data;
  fc.content = commit;
  const WireFormat wf = join_config_.wire_format_policy.outgoing_handshake();
  // Signed with the present key even when the leaf changes to another. The members still hold the
  // old leaf and verify the commit against that.
  MLS_TRY_ASSIGN(auto ac, sign_framed_content(suite_, wf, std::move(fc), signer, old_ctx, rng));
  // The hash takes in the commit's signature, so it can only be computed after signing. It is the
  // last part the new context waits for.
  MLS_TRY_ASSIGN(next.confirmed_transcript_hash, confirmed_transcript_hash(suite_, interim, ac));
  MLS_TRY_ASSIGN(Bytes next_ctx, next.to_bytes());

  StagedCommit s;
  s.installed_at = now;
  // The chain mixes the old init secret, which ties the epoch to the group's past, with the path's
  // commit secret, which a removed member cannot open. The PSK secret comes in at the next step.
  MLS_TRY_ASSIGN(auto joiner, derive_joiner_secret(suite_, es.init_secret, path.commit_secret, next_ctx));
  MLS_TRY_ASSIGN(s.epoch_secrets, derive_epoch_secrets(suite_, joiner, psk_secret, next_ctx));
  s.reinit = applied.reinit;
  MLS_TRY_ASSIGN(s.confirmation_tag, mls::confirmation_tag(suite_, s.epoch_secrets.confirmation_key,
                                                           next.confirmed_transcript_hash));
  // The tag needs the new epoch's key and so cannot be under the signature. It must be set before
  // the message is protected, as that takes in the authentication data.
  ac.auth.confirmation_tag = s.confirmation_tag;
  s.interim_transcript_hash =
      interim_transcript_hash(suite_, next.confirmed_transcript_hash, s.confirmation_tag);
  s.context = next;
  s.tree_hash = next.tree_hash;
  MLS_TRY_ASSIGN(s.tree, t->to_wire_bytes());
  s.own_leaf_index = own_leaf_;
  for (auto& [node, key] : path.private_keys.keys) s.own_keys.emplace_back(node, std::move(key));

  CommitOutput out;
  // Uses the old epoch's membership key and ratchets, the only ones the receivers have until they
  // have processed this commit.
  MLS_TRY_ASSIGN(out.commit, protect_message(suite_, ac, old_ctx, current_->membership_key, current_->tree,
                                             current_->sender_data_secret,
                                             static_cast<uint32_t>(join_config_.padding_size), rng));

  // The GroupInfo of the new epoch, for the welcome and for external joiners.
  GroupInfo gi;
  gi.group_context = next;
  gi.confirmation_tag = s.confirmation_tag;
  gi.signer = own_leaf_;
  const bool with_tree = options.include_ratchet_tree.value_or(join_config_.use_ratchet_tree_extension);
  if (with_tree) gi.extensions.push_back(Extension{extension_type::ratchet_tree, s.tree});
  MLS_TRY_ASSIGN(auto external, external_key_pair(suite_, s.epoch_secrets.external_secret));
  gi.extensions.push_back(ExternalPub{external.public_key}.to_extension());
  // Signed with the new leaf's key, not with the commit's: joiners see only the new tree and look
  // up the signer there.
  MLS_TRY_STATUS(sign_group_info(suite_, gi, *leaf_signer, rng));

  if (!applied.added.empty()) {
    MLS_TRY_ASSIGN(auto welcome_secret, derive_welcome_secret(suite_, joiner, psk_secret));
    Welcome w;
    w.cipher_suite = cipher_suite();
    // One ciphertext for all joiners, made before the loop, because each joiner's secrets are
    // encrypted with it as their context.
    MLS_TRY_ASSIGN(w.encrypted_group_info, encrypt_group_info(suite_, gi, welcome_secret));
    for (std::size_t i = 0; i < applied.added.size(); ++i) {
      GroupSecrets secrets;
      secrets.joiner_secret = joiner;
      secrets.psks = applied.psks;
      // Finds the lowest path node above the new leaf. If the committer is leaf 0 with the path
      // nodes 1 and 3, a member added at leaf 3 (node 6) is not below node 1 but below node 3, and
      // gets path_secrets[1]. It derives those further up itself.
      for (std::size_t j = 0; with_path && j < fdp.size(); ++j) {
        if (is_ancestor(fdp[j], 2 * applied.added[i])) {
          secrets.path_secret = PathSecret{path.path_secrets[j]};
          break;
        }
      }
      const KeyPackage& kp = *applied.added_kp[i];
      // The joiner finds its own entry in the welcome by this reference to its key package.
      MLS_TRY_ASSIGN(Bytes ref, key_package_ref(kp));
      MLS_TRY_ASSIGN(auto ct,
                     encrypt_group_secrets(suite_, kp.init_key, w.encrypted_group_info, secrets, rng));
      w.secrets.push_back(EncryptedGroupSecrets{std::move(ref), std::move(ct)});
    }
    MLSMessage wm;
    wm.body = std::move(w);
    out.welcome = std::move(wm);
  }
  // A GroupInfo with the tree is handed out even when it was not asked for; one without the tree
  // only on request.
  if (options.create_group_info || with_tree) out.group_info = gi;

  GroupStateRecord pending;
  pending.kind = GroupStateRecord::Kind::PendingCommit;
  // The whole staged commit goes into the state row, so it can be merged after a restart. The
  // group's other rows still describe the old epoch.
  pending.pending = PendingCommitState{PendingCommitKind::Member, encode_staged(s)};
  MLS_TRY_STATUS(storage_->write_group(label::group_state, group_id(), pending.to_json()));
  state_ = pending;
  // A commit sent as a private message used up a ratchet key, which must not be used again even if
  // the commit is cleared later. A public one uses none.
  if (wf == WireFormat::private_message) MLS_TRY_STATUS(save_message_secrets());
  // The tree object was changed in place; the stored tree stays the old one.
  // The changed tree is the pending commit's, kept for its merge.
  keep_staged_tree(std::move(*tree_), s.tree);
  tree_.reset();
  // Dropped with the tree: if the commit is cleared, both are read again from the old epoch's
  // rows.
  own_keys_.reset();
  return out;
}

// To be called once the commit was accepted by the group. Without a pending commit it does nothing
// and succeeds, so calling it twice does no harm.
Status Group::merge_pending_commit() {
  if (state_.kind == GroupStateRecord::Kind::Inactive) return make_error("The group is inactive");
  if (state_.kind != GroupStateRecord::Kind::PendingCommit) return ok_status();
  Reader r(state_.pending.staged_commit);
  StagedCommit s;
  // Bytes left over after decoding are refused as well, as they would mean that the record has
  // another form than the one read.
  if (!s.decode(r) || !r.finish()) return serialization_error("invalid staged commit: " + r.error());
  // Empty when the commit was made by another object, as after a restart. write_epoch then decodes
  // the tree from the staged bytes.
  std::optional<Tree> known = take_staged_tree(s);
  return write_epoch(s, known ? &*known : nullptr, &known);
}

Status Group::clear_pending_commit() {
  if (state_.kind != GroupStateRecord::Kind::PendingCommit) return ok_status();
  if (state_.pending.kind == PendingCommitKind::External) {
    // A join by external commit has no earlier epoch to go back to.
    MLS_TRY_STATUS(purge_group_rows(*storage_, group_id()));
    state_ = GroupStateRecord{GroupStateRecord::Kind::Inactive, {}};
    return ok_status();
  }
  // Only the state row changes, because commit left the other epoch rows in place. A ratchet that
  // moved for the cleared commit stays moved. The tree kept for the merge is harmless, as it is
  // matched by its bytes before use.
  GroupStateRecord operational;
  MLS_TRY_STATUS(storage_->write_group(label::group_state, group_id(), operational.to_json()));
  state_ = operational;
  return ok_status();
}

// ---- Processing ---------------------------------------------------------------------------------

Status Group::verify_sender(const AuthenticatedContent& ac) {
  // Other kinds of sender have no leaf whose key could be looked up; process_message sends the new
  // members another way before it gets here.
  if (ac.content.sender.sender_type != SenderType::member) {
    return make_error("Only member senders are supported");
  }
  Bytes signature_key;
  // A tree already in memory is the quickest source. It must be the current epoch's, which holds
  // because commit and stage_received_commit drop the changed one.
  if (tree_) {
    const LeafNode* leaf = tree_->leaf(ac.content.sender.index);
    if (!leaf) return make_error("The sender's leaf is blank");
    signature_key = leaf->signature_key;
  } else {
    // Only the sender's key is needed: the tree is not decoded as a whole.
    MLS_TRY_ASSIGN(auto found, stored_leaf_signature_key(*storage_, group_id(), ac.content.sender.index));
    if (!found) return make_error("The sender's leaf is blank");
    signature_key = std::move(*found);
  }
  MLS_TRY_ASSIGN(auto key, crypto::SignaturePublicKey::from_bytes(suite_.signature_scheme(), signature_key));
  MLS_TRY_ASSIGN(Bytes ctx, context_bytes());
  return verify_framed_content(suite_, ac, key, ctx);
}

// Opens and authenticates the message first, then acts on its content: application data is
// returned, a proposal is queued, and a commit is staged for the caller to merge. Own messages are
// recognised and reported without their content.
Result<ProcessedMessage> Group::process_message(const MLSMessage& message, uint64_t now,
                                                const ProcessOptions& options) {
  if (!is_active()) return make_error("The group is inactive");
  MLS_TRY_STATUS(load_message_secrets());
  AuthenticatedContent ac;
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    if (pub->content.group_id != group_id()) return make_error("The message is for another group");
    // Public messages are taken for the current epoch only. Late ones can be opened only as
    // private application messages, from the kept past epochs.
    if (pub->content.epoch != epoch()) return make_error("The message is not for the current epoch");
    MLS_TRY_ASSIGN(Bytes ctx, context_bytes());
    MLS_TRY_ASSIGN(ac, unprotect_public(suite_, *pub, current_->membership_key, ctx));
    const SenderType st = ac.content.sender.sender_type;
    // These senders are not in the tree yet, so verify_sender has no key for them and they take a
    // path of their own.
    if (st == SenderType::new_member_commit || st == SenderType::new_member_proposal) {
      return process_new_member(ac, now, options);
    }
    if (st == SenderType::member && ac.content.sender.index == own_leaf_) {
      // The group's delivery may bring this member's own commit back. If it is the pending one,
      // that is the sign to merge it; any other public message from the own leaf is an error.
      MLS_TRY_ASSIGN(bool pending, is_own_pending_commit(ac));
      if (pending) return own_outcome(ProcessedMessage::Kind::OwnCommit, ac.content.sender);
      return make_error("The message was sent by this member");
    }
    MLS_TRY_STATUS(verify_sender(ac));
  } else if (const auto* priv = std::get_if<PrivateMessage>(&message.body)) {
    if (priv->group_id != group_id()) return make_error("The message is for another group");
    // This member's own messages are recognised by their sender data; the
    // sending ratchet holds no key to open them.
    ByteSpan sender_data_secret = current_->sender_data_secret;
    if (priv->epoch != epoch()) {
      const PastEpoch* past = past_.find(priv->epoch);
      // Empty for an epoch that is not kept, including a future one. The test for own messages is
      // skipped then and the checks below give the error.
      sender_data_secret = past ? ByteSpan(past->secrets.sender_data_secret) : ByteSpan();
    }
    if (!sender_data_secret.empty()) {
      // A failure here is not reported, because the message is opened again below and gets its
      // proper error there.
      auto sd = decrypt_sender_data(suite_, *priv, sender_data_secret);
      if (sd.ok() && sd->leaf_index == own_leaf_) {
        // The content stays closed, so the confirmation tag cannot be compared. The kind, the
        // epoch and the pending state decide instead, which is enough as only one own commit can
        // be pending.
        const bool own_commit = priv->content_type == ContentType::commit && priv->epoch == epoch() &&
                                state_.kind == GroupStateRecord::Kind::PendingCommit;
        return own_outcome(
            own_commit ? ProcessedMessage::Kind::OwnCommit : ProcessedMessage::Kind::OwnMessage,
            Sender{SenderType::member, own_leaf_});
      }
    }
    // Only application messages are taken from past epochs. A late proposal or commit could no
    // longer change anything and ends in the error below.
    if (priv->epoch < epoch() && priv->content_type == ContentType::application) {
      MLS_TRY_ASSIGN(ac, unprotect_past_epoch(*priv));
      ProcessedMessage out;
      out.kind = ProcessedMessage::Kind::Application;
      out.sender = ac.content.sender;
      out.epoch = priv->epoch;
      out.authenticated_data = ac.content.authenticated_data;
      const Bytes& data = std::get<ApplicationData>(ac.content.content).data;
      out.application_data = SecureBytes(data.data(), data.size());
      return out;
    }
    if (priv->epoch != epoch()) return make_error("The message is not for the current epoch");
    // The callback checks the sender and its signature on the decrypted content, so content with a
    // wrong signature does not come out of this call.
    MLS_TRY_ASSIGN(auto un, unprotect_private(suite_, *priv, current_->tree, current_->sender_data_secret,
                                              [this](const AuthenticatedContent& c) -> Status {
                                                if (c.content.sender.sender_type == SenderType::member &&
                                                    c.content.sender.index == own_leaf_) {
                                                  return make_error("The message was sent by this member");
                                                }
                                                return verify_sender(c);
                                              }));
    ac = std::move(un.content);
    // Opening moved the sender's ratchet on, and this is stored at once, even if a check below
    // refuses the content. The key that was used does not come back after a restart.
    MLS_TRY_STATUS(save_message_secrets());
  } else {
    return make_error("Not a protocol message");
  }
  MLS_TRY_STATUS(check_incoming_wire_format(join_config_.wire_format_policy, ac.wire_format,
                                            ac.content.sender, ac.content.content_type()));
  if (ac.content.sender.sender_type == SenderType::member && ac.content.sender.index == own_leaf_) {
    return make_error("The message was sent by this member");
  }

  ProcessedMessage out;
  out.sender = ac.content.sender;
  out.epoch = epoch();
  out.authenticated_data = ac.content.authenticated_data;
  switch (ac.content.content_type()) {
    case ContentType::application: {
      out.kind = ProcessedMessage::Kind::Application;
      const Bytes& data = std::get<ApplicationData>(ac.content.content).data;
      out.application_data = SecureBytes(data.data(), data.size());
      return out;
    }
    case ContentType::proposal: {
      out.kind = ProcessedMessage::Kind::Proposal;
      out.proposal = std::get<Proposal>(ac.content.content);
      // The group may let private handshake messages through, but this type is bound to the public
      // form.
      if (std::holds_alternative<SelfRemove>(out.proposal->body) &&
          ac.wire_format != WireFormat::public_message) {
        return make_error("A SelfRemove proposal must travel as a public message");
      }
      if (options.check_proposed_key_packages) {
        // Held to everything but its lifetime: a proposal may reach a device
        // that was away after its key package expired, while the commit that
        // took it in time follows it in the queue. Whoever commits holds the
        // key package to its lifetime then, and leaves out one that ran out.
        if (const auto* add = std::get_if<Add>(&out.proposal->body)) {
          const Status valid = validate_key_package(add->key_package, std::nullopt, cipher_suite());
          if (!valid.ok()) return make_error("The Add proposal's key package is not valid: " + valid.error());
        }
      }
      // Stored under its reference, so that a later commit can name it. It changes nothing in the
      // group until then.
      MLS_TRY_STATUS(queue(ac, ProposalOrRefType::Reference));
      return out;
    }
    case ContentType::commit: {
      // An own pending commit must be merged or cleared first, because both commits would lead out
      // of the same epoch. Application messages and proposals are still taken meanwhile.
      MLS_TRY_STATUS(check_operational());
      out.kind = ProcessedMessage::Kind::Commit;
      MLS_TRY_ASSIGN(out.staged, stage_received_commit(ac, now, options));
      return out;
    }
  }
  return make_error("Unknown content type");
}

// Fills in only the kind, sender and epoch. There is no data to give, since the message was
// recognised and not opened.
ProcessedMessage Group::own_outcome(ProcessedMessage::Kind kind, const Sender& sender) const {
  ProcessedMessage out;
  out.kind = kind;
  out.sender = sender;
  out.epoch = epoch();
  return out;
}

// A pending join by external commit does not count here, as it was not made by a member of the
// epoch.
Result<bool> Group::is_own_pending_commit(const AuthenticatedContent& content) const {
  if (content.content.content_type() != ContentType::commit || !content.auth.confirmation_tag) return false;
  if (state_.kind != GroupStateRecord::Kind::PendingCommit ||
      state_.pending.kind != PendingCommitKind::Member) {
    return false;
  }
  Reader r(state_.pending.staged_commit);
  StagedCommit s;
  if (!s.decode(r) || !r.finish()) return serialization_error("invalid staged commit: " + r.error());
  // The tag is keyed by the new epoch's secrets and covers the transcript, so an equal tag means
  // the same commit.
  return s.confirmation_tag == *content.auth.confirmation_tag;
}

// Follows the committer's steps on the receiver's side and ends with the confirmation tag, which
// shows whether both came to the same epoch. It writes no rows; the result takes effect with
// merge_staged_commit.
Result<StagedCommit> Group::stage_received_commit(const AuthenticatedContent& ac, uint64_t now,
                                                  const ProcessOptions& options) {
  const Commit& commit = std::get<Commit>(ac.content.content);
  const bool external = ac.content.sender.sender_type == SenderType::new_member_commit;
  // An external committer has no leaf yet. UINT32_MAX stands for that until the joiner is put into
  // the tree, and matches no leaf in the checks before.
  uint32_t committer = external ? UINT32_MAX : ac.content.sender.index;
  MLS_TRY_ASSIGN(Tree * t, tree());
  // Fetched before the proposals are applied, for the nodes are found by the public keys still in
  // the tree. The map is changed in place below.
  MLS_TRY_ASSIGN(TreeKemPrivateKeys * keys, own_keys());
  MLS_TRY_ASSIGN(auto es, read_epoch_secrets(*storage_, group_id()));
  MLS_TRY_ASSIGN(auto interim_json, required(*storage_, label::interim_transcript_hash, group_id()));
  MLS_TRY_ASSIGN(Bytes interim, byte_string_from_json(interim_json));
  if (!ac.auth.confirmation_tag) return make_error("The commit has no confirmation tag");

  std::vector<ResolvedProposal> resolved;
  std::vector<PendingProposal> pending;
  bool pending_loaded = false;
  for (const auto& por : commit.proposals) {
    if (const Proposal* p = por.proposal()) {
      // A proposal carried by value has no sender of its own and counts as the committer's.
      resolved.push_back(ResolvedProposal{*p, ac.content.sender});
      continue;
    }
    if (external) return make_error("An external commit carries its proposals by value");
    // The queue is read at the first reference only, so a commit with all its proposals by value
    // does not touch it.
    if (!pending_loaded) {
      MLS_TRY_ASSIGN(pending, pending_proposals());
      pending_loaded = true;
    }
    const Bytes& ref = *por.reference();
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const PendingProposal& q) { return q.reference == ref; });
    if (it == pending.end()) return make_error("The commit refers to an unknown proposal");
    resolved.push_back(ResolvedProposal{it->record.proposal, it->record.sender});
  }

  // Both tests for external commits look at the removed leaf and so must run while it is still in
  // the tree.
  if (external && commit.path && options.external_commits_resync_only) {
    MLS_TRY_STATUS(check_resync_only(*t, resolved, commit.path->leaf_node));
  } else if (external && commit.path) {
    // An external commit removes no one but the joiner's own earlier leaf.
    for (const auto& rp : resolved) {
      // Here the credential is compared, so a joiner with a new signature key can still replace
      // its old leaf, which the stricter branch above does not allow. A blank leaf passes and is
      // refused by apply_proposals.
      const auto* r = std::get_if<Remove>(&rp.proposal.body);
      const LeafNode* earlier = r ? t->leaf(r->removed) : nullptr;
      if (earlier && !(earlier->credential == commit.path->leaf_node.credential))
        return make_error("An external commit may remove only the joiner's own earlier leaf");
    }
  }
  // No time is given, so the added members' lifetimes are not checked: the committer did that, and
  // a member reading the commit much later must come to the same result. No proposal may be left
  // out either.
  MLS_TRY_ASSIGN(Applied applied, apply_proposals(*t, suite_, context_, resolved, committer, own_leaf_,
                                                  std::nullopt, ac.content.sender.sender_type));
  SecureBytes init_secret = es.init_secret;
  if (external) {
    // The joiner takes the leftmost blank leaf; its init secret comes from
    // the group's external key pair.
    if (!applied.external_init) return make_error("An external commit needs an ExternalInit");
    if (!commit.path) return make_error("An external commit needs an update path");
    // A stand-in until the path sets the leaf (its key would clash).
    LeafNode stand_in = commit.path->leaf_node;
    stand_in.encryption_key.clear();
    // After the removes, so a joiner that resyncs can get its old place back. From here
    // `committer` is a real leaf index, needed for the path and the leaf's signature.
    committer = t->add_leaf(std::move(stand_in));
    MLS_TRY_ASSIGN(auto external_keys, external_key_pair(suite_, es.external_secret));
    // Replaces the stored init secret. The joiner does not know that one, so both sides take the
    // secret encapsulated to the group's external key.
    MLS_TRY_ASSIGN(init_secret,
                   external_init_for_member(suite_, *applied.external_init, external_keys.private_key));
  }
  StagedCommit s;
  for (const auto& rp : resolved) s.proposals.push_back(rp.proposal);
  s.own_leaf_index = own_leaf_;
  s.installed_at = now;
  // A removed member cannot derive the new epoch's secrets, so the work ends before the path and
  // the tag. The context stays the old one, while the tree is the one without this member;
  // write_epoch then makes the group inactive.
  if (applied.self_removed) {
    s.self_removed = true;
    s.context = context_;
    MLS_TRY_ASSIGN(s.tree, t->to_wire_bytes());
    s.tree_hash = t->tree_hash(tree_hash_function(suite_));
    return s;
  }
  if (applied.own_update) {
    // Our proposed leaf is in the tree now: its private key takes over.
    const LeafNode* mine = t->leaf(own_leaf_);
    MLS_TRY_ASSIGN(auto stored,
                   storage_->read(label::encryption_key_pair, encryption_key_text(mine->encryption_key)));
    if (!stored) return make_error("The private key of our committed update is missing");
    MLS_TRY_ASSIGN(auto pair, EncryptionKeyPairRecord::from_json(*stored));
    keys->keys[2 * own_leaf_] = std::move(pair.private_key);
  }
  // An applied proposal can blank nodes above this member, and their keys are void. If this
  // member's own update at leaf 1 blanked nodes 1 and 3 of a tree of four leaves, only the key of
  // node 2 is left.
  for (auto it = keys->keys.begin(); it != keys->keys.end();) {
    it = t->blank(it->first) ? keys->keys.erase(it) : std::next(it);
  }

  GroupContext next = context_;
  next.epoch = context_.epoch + 1;
  if (applied.extensions) next.extensions = *applied.extensions;
  SecureBytes commit_secret;
  if (commit.path) {
    LeafNodeContext lc;
    lc.source = LeafNodeSource::commit;
    lc.group_id = group_id();
    lc.leaf_index = committer;
    lc.tree = t;
    lc.replaces = committer;
    lc.group_extensions = &next.extensions;
    // The path's leaf is checked before the path goes into the tree, and against the extensions of
    // the new epoch, not the old ones.
    MLS_TRY_STATUS(validate_leaf_node(commit.path->leaf_node, lc, signature_verifier(suite_)));
    // Decrypts the path secret meant for this member with one of its keys and puts the new public
    // keys into the tree. `keys` and `next` are handed over to be brought up to the new epoch.
    MLS_TRY_ASSIGN(auto decrypted,
                   process_update_path(*t, suite_, committer, *commit.path, *keys, next, applied.added));
    commit_secret = std::move(decrypted.commit_secret);
  } else {
    // The counterpart of the committer's with_path: a commit that removes someone without a path
    // would leave that member able to follow the group.
    if (applied.path_required) return make_error("The commit needs an update path");
    commit_secret = zero_secret(suite_);
    next.tree_hash = t->tree_hash(tree_hash_function(suite_));
  }
  // Uses the stored interim hash and this commit as it was received, so members who saw different
  // commits get different secrets from here on.
  MLS_TRY_ASSIGN(next.confirmed_transcript_hash, confirmed_transcript_hash(suite_, interim, ac));
  MLS_TRY_ASSIGN(Bytes next_ctx, next.to_bytes());
  MLS_TRY_ASSIGN(auto joiner, derive_joiner_secret(suite_, init_secret, commit_secret, next_ctx));
  MLS_TRY_ASSIGN(auto psk_secret, commit_psk_secret(*storage_, suite_, applied.psks));
  MLS_TRY_ASSIGN(s.epoch_secrets, derive_epoch_secrets(suite_, joiner, psk_secret, next_ctx));
  // The tag fits only if tree, transcript, PSKs and secrets are the committer's. A mismatch
  // returns before anything of the new epoch is kept for a merge.
  MLS_TRY_STATUS(verify_confirmation_tag(suite_, s.epoch_secrets.confirmation_key,
                                         next.confirmed_transcript_hash, *ac.auth.confirmation_tag));
  s.confirmation_tag = *ac.auth.confirmation_tag;
  s.reinit = applied.reinit;
  s.interim_transcript_hash =
      interim_transcript_hash(suite_, next.confirmed_transcript_hash, s.confirmation_tag);
  s.context = next;
  s.tree_hash = next.tree_hash;
  MLS_TRY_ASSIGN(s.tree, t->to_wire_bytes());
  // The private keys at the time of the new epoch: the old ones that are still valid and those
  // gained from the path.
  for (auto& [node, key] : keys->keys) s.own_keys.emplace_back(node, key);
  keep_staged_tree(std::move(*tree_), s.tree);
  // `t` and `keys` are not to be used after this. Until the merge, tree() and own_keys() read the
  // old epoch's rows again, so messages of the current epoch can still be processed.
  tree_.reset();
  own_keys_.reset();
  return s;
}

// To be called while the group is still in the epoch the commit was staged in, as write_epoch
// takes the new epoch from `staged` itself. Dropping the staged commit instead leaves the stored
// group as it was.
Status Group::merge_staged_commit(const StagedCommit& staged) {
  std::optional<Tree> known = take_staged_tree(staged);
  return write_epoch(staged, known ? &*known : nullptr, &known);
}

// Works like the current epoch's opening, but with the ratchets, member list and context kept for
// that epoch.
Result<AuthenticatedContent> Group::unprotect_past_epoch(const PrivateMessage& message) {
  PastEpoch* past = past_.find(message.epoch);
  if (!past) return make_error("The secrets of epoch " + std::to_string(message.epoch) + " are not kept");
  MLS_TRY_ASSIGN(auto un, unprotect_private(
                              suite_, message, past->secrets.tree, past->secrets.sender_data_secret,
                              [&](const AuthenticatedContent& c) -> Status {
                                // The sender is looked up among the members of that epoch. The
                                // current tree may have the leaf blank by now, or hold someone
                                // else there.
                                const PastEpochMember* m = c.content.sender.sender_type == SenderType::member
                                                               ? past->member(c.content.sender.index)
                                                               : nullptr;
                                if (!m) return make_error("The sender's leaf is blank");
                                if (c.content.sender.index == own_leaf_) {
                                  return make_error("The message was sent by this member");
                                }
                                MLS_TRY_ASSIGN(auto key, crypto::SignaturePublicKey::from_bytes(
                                                             suite_.signature_scheme(), m->signature_key));
                                // The signature was made over the context of the message's own
                                // epoch, so the current one would not verify.
                                return verify_framed_content(suite_, c, key, past->secrets.group_context);
                              }));
  // Past ratchets move on as well and share the row with the current ones, so a late message that
  // was opened is not opened a second time after a restart.
  MLS_TRY_STATUS(save_message_secrets());
  return std::move(un.content);
}

// ---- Joining ---------------------------------------------------------------------------------------

Result<ProcessedWelcome> ProcessedWelcome::process(Storage& storage, const MlsGroupJoinConfig& config,
                                                   const Welcome& welcome) {
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(welcome.cipher_suite));
  std::optional<KeyPackageRecord> record;
  Bytes ref;
  // A welcome has one entry for each new member. The first whose key package is in the storage is
  // taken as this member's; the others are of no use here.
  for (const auto& s : welcome.secrets) {
    MLS_TRY_ASSIGN(auto found, read_key_package(storage, s.new_member));
    if (found) {
      record = std::move(found);
      ref = s.new_member;
      break;
    }
  }
  if (!record) return make_error("No stored key package matches the welcome");
  if (record->key_package.cipher_suite != welcome.cipher_suite) {
    return make_error("The welcome's ciphersuite differs from the key package's");
  }
  // Holds the storage by reference and is used only within the call below. It looks up the PSKs
  // that the group secrets name.
  const PskLookup psks = [&storage](const PreSharedKeyID& id) { return load_psk(storage, id); };
  // Decrypts the secrets and the group info and checks its confirmation tag.
  MLS_TRY_ASSIGN(auto opened, open_welcome(suite, welcome, ref, record->private_init_key, psks));
  if (opened.group_info.group_context.cipher_suite != welcome.cipher_suite)
    return make_error("The group's ciphersuite differs from the welcome's");

  ProcessedWelcome out;
  out.config_ = config;
  out.group_secrets_ = std::move(opened.group_secrets);
  out.group_info_ = std::move(opened.group_info);
  out.epoch_secrets_ = std::move(opened.epoch_secrets);
  // The record with its private keys is carried on to stage. Nothing was deleted from the storage,
  // so the welcome can be processed again up to that point.
  out.key_package_ = std::move(*record);
  out.key_package_ref_ = std::move(ref);
  return out;
}

// Gives the new epoch's exporter before the group is joined, for instance to decide on the join by
// a shared secret.
Result<SecureBytes> ProcessedWelcome::export_secret(std::string_view label, ByteSpan context,
                                                    std::size_t length) const {
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(group_info_.group_context.cipher_suite));
  return mls_exporter(suite, epoch_secrets_.exporter_secret, label, context, length);
}

// Takes its object by rvalue and moves the group info, secrets and keys out of it, so a
// ProcessedWelcome is staged once.
Result<StagedWelcome> ProcessedWelcome::stage(Storage& storage,
                                              const std::optional<RatchetTree>& ratchet_tree, uint64_t now,
                                              bool ignore_leaf_lifetimes) && {
  StagedWelcome out;
  out.config_ = config_;
  out.group_info_ = std::move(group_info_);
  const GroupContext& ctx = out.group_info_.group_context;
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(ctx.cipher_suite));

  // A tree given by the caller comes before the one in the group info. Either is checked against
  // the tree hash of the context below.
  std::optional<RatchetTree> wire = ratchet_tree;
  if (!wire) {
    if (const Extension* e = find_extension(out.group_info_.extensions, extension_type::ratchet_tree)) {
      MLS_TRY_ASSIGN(wire, RatchetTree::from_extension(*e));
    }
  }
  if (!wire) return make_error("No ratchet tree: the welcome does not carry one and none was given");
  MLS_TRY_ASSIGN(out.tree_, Tree::from_wire(*wire));
  const HashFunction hash = tree_hash_function(suite);
  const SignatureVerifier verify = signature_verifier(suite);
  // Comes before the signer's key is taken from the tree: the tree is held to the hash in the
  // group context, and the signature checked next covers that context, which ties the two
  // together.
  MLS_TRY_STATUS(validate_tree(out.tree_, hash, verify, ctx.group_id, ctx.tree_hash, &ctx.extensions,
                               ignore_leaf_lifetimes ? std::nullopt : std::optional<uint64_t>(now)));

  const LeafNode* signer_leaf = out.tree_.leaf(out.group_info_.signer);
  if (!signer_leaf) return make_error("The group info's signer is not a member");
  MLS_TRY_ASSIGN(auto signer_key, crypto::SignaturePublicKey::from_bytes(suite.signature_scheme(),
                                                                         signer_leaf->signature_key));
  MLS_TRY_STATUS(verify_group_info_signature(suite, out.group_info_, signer_key));

  std::optional<uint32_t> own;
  // The welcome does not say where the joiner sits. Its place is found by comparing whole leaf
  // nodes with the one in its key package.
  for (uint32_t i = 0; i < out.tree_.leaf_count(); ++i) {
    const LeafNode* l = out.tree_.leaf(i);
    if (l && *l == key_package_.key_package.leaf_node) {
      own = i;
      break;
    }
  }
  if (!own) return make_error("The welcome's tree does not hold our key package's leaf");
  out.own_leaf_ = *own;
  out.own_keys_.leaf_index = *own;
  out.own_keys_.keys[2 * *own] = key_package_.private_encryption_key;
  // Present when the commit had a path. Without it this member starts with its leaf's key alone
  // and learns more with later paths.
  if (group_secrets_.path_secret) {
    const std::vector<uint32_t> fdp = out.tree_.filtered_direct_path(out.group_info_.signer);
    // Finds the lowest node of the signer's path above the own leaf, the same one the committer
    // chose. With the signer at leaf 0, the path nodes 1 and 3 and the own leaf 3 (node 6), it
    // stops at index 1.
    std::size_t i = 0;
    while (i < fdp.size() && !is_ancestor(fdp[i], 2 * *own)) ++i;
    // A secret that belongs to no shared node cannot be placed, so the welcome is refused.
    if (i == fdp.size()) return make_error("The welcome's path secret has no place in the tree");
    SecureBytes secret = group_secrets_.path_secret->path_secret;
    // From that node up to the root, each secret gives the node's key pair and then, by the label
    // "path", the secret of the next node. The one derived after the last node is not used.
    for (; i < fdp.size(); ++i) {
      MLS_TRY_STATUS(out.own_keys_.add_path_secret(suite, out.tree_, fdp[i], secret));
      MLS_TRY_ASSIGN(secret, suite.derive_secret(secret, "path"));
    }
  }
  out.epoch_secrets_ = std::move(epoch_secrets_);

  // Before the key package is deleted, so that a welcome for a group still in use is refused
  // without costing it.
  MLS_TRY_ASSIGN(auto existing, storage.read_group(label::group_state, ctx.group_id));
  if (existing) {
    MLS_TRY_ASSIGN(auto state, GroupStateRecord::from_json(*existing));
    if (state.kind != GroupStateRecord::Kind::Inactive) {
      return make_error("A group with this identifier already exists");
    }
  }
  // The key package is used up (a last-resort one stays).
  if (!is_last_resort(key_package_.key_package))
    MLS_TRY_STATUS(delete_key_package(storage, key_package_ref_));
  // Unless the key package was a last-resort one, the leaf's private key now exists only in this
  // result. If it is dropped before into_group, the welcome cannot be used again.
  return out;
}

// Both steps in one, for callers who do not need to look at the group info or export a secret in
// between.
Result<StagedWelcome> StagedWelcome::stage(Storage& storage, const MlsGroupJoinConfig& config,
                                           const Welcome& welcome,
                                           const std::optional<RatchetTree>& ratchet_tree, uint64_t now,
                                           bool ignore_leaf_lifetimes) {
  MLS_TRY_ASSIGN(ProcessedWelcome processed, ProcessedWelcome::process(storage, config, welcome));
  return std::move(processed).stage(storage, ratchet_tree, now, ignore_leaf_lifetimes);
}

Result<Group> StagedWelcome::into_group(Storage& storage) {
  const GroupContext& ctx = group_info_.group_context;
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(ctx.cipher_suite));
  // stage let an inactive group of the same identifier pass. Its leftover rows must go, or its old
  // message secrets would be taken for a past epoch of the new group.
  MLS_TRY_STATUS(purge_group_rows(storage, ctx.group_id));
  StagedCommit s;
  s.context = ctx;
  MLS_TRY_ASSIGN(s.tree, tree_.to_wire_bytes());
  s.tree_hash = ctx.tree_hash;
  s.own_leaf_index = own_leaf_;
  s.epoch_secrets = epoch_secrets_;
  s.confirmation_tag = group_info_.confirmation_tag;
  // The group info carries the confirmed hash and the tag but not the interim hash, which the next
  // commit starts from.
  s.interim_transcript_hash =
      interim_transcript_hash(suite, ctx.confirmed_transcript_hash, s.confirmation_tag);
  // The own leaf's key and those from the path secret, copied, so that write_epoch can store them
  // with their public keys.
  for (const auto& [node, key] : own_keys_.keys) s.own_keys.emplace_back(node, key);

  Group g(storage);
  g.suite_ = suite;
  // The object is set to the joined epoch before write_epoch runs, as that reads the suite,
  // configuration, epoch and leaf from it.
  g.context_ = ctx;
  g.own_leaf_ = own_leaf_;
  g.join_config_ = config_;
  MLS_TRY_STATUS(storage.write_group(label::join_config, ctx.group_id, config_.to_json()));
  // The validated tree is lent, not given, so the new group reads its tree from the storage at
  // first use.
  MLS_TRY_STATUS(g.write_epoch(s, &tree_));
  return g;
}

}  // namespace mls
