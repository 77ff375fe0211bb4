// The commit operations: one protocol (signer, lock and rows, group, the
// operation's inputs and MLS commit, merge of the own commit, encoding, one
// transaction) that each operation fills in with its inputs, its commit and
// the encodings of its result.
#include "engine/commits.h"

#include "engine/credential.h"
#include "engine/keys.h"
#include "engine/lifetime.h"
#include "engine/mls_engine.h"
#include "mls/group_psk.h"
#include "mls/key_package.h"
#include "mls/records.h"

namespace kestrel::engine {

// Decoding and validation fail under different prefixes, so a caller can tell malformed bytes from
// a well-formed package that was rejected.
mls::Result<mls::KeyPackage> validated_key_package(const mls::Bytes& key_package) {
  MLS_TRY_ASSIGN(mls::KeyPackage decoded,
                 prefixed("Failed to deserialize key package: ", mls::KeyPackage::from_bytes(key_package)));
  // Validity is judged at the moment of the call, so a package that passed earlier can fail here
  // once its lifetime has run out.
  MLS_TRY_STATUS(
      prefixed("Failed to validate key package: ", mls::validate_key_package(decoded, unix_now())));
  return decoded;
}

// All or nothing: the first package that fails ends the call with its error, and the ones already
// decoded are dropped. The order of the input is kept, duplicates are passed on as they are, and
// an empty input gives an empty list, which the adding commits refuse later through
// adding_refusal.
mls::Result<std::vector<mls::KeyPackage>> validated_key_packages(
    const std::vector<mls::Bytes>& key_packages) {
  std::vector<mls::KeyPackage> out;
  out.reserve(key_packages.size());
  for (const mls::Bytes& kp : key_packages) {
    MLS_TRY_ASSIGN(mls::KeyPackage valid, validated_key_package(kp));
    out.push_back(std::move(valid));
  }
  return out;
}

// Writes into the snapshot of the running operation, not straight to the database, so the key pair
// is saved together with whatever else that operation changes. The caller supplies the error
// prefix because the text belongs to its own operation.
mls::Status store_key_pair(SnapshotStorage& snapshot, const Signer& signer, std::string_view prefix) {
  const mls::SignatureKeyPairRecord record{signer.private_key, signer.public_key,
                                           static_cast<uint16_t>(signer.scheme)};
  return prefixed(prefix, write_signature_key_pair(snapshot, record));
}

namespace {

// How a welcome or a group information leaves: inside an MLSMessage, or as
// the bare structure.
enum class Form { message, bare };

// What distinguishes one commit operation in the protocol.
struct CommitShape {
  // The prefix of a failure of the MLS commit.
  std::string_view failure;
  // Looked at only when the commit produced a welcome; otherwise the result simply has none.
  Form welcome;
  Form group_info;
};

// The forms below decide the bytes a caller has to parse, so changing one breaks its readers. The
// same group information leaves bare from an add but wrapped in an MLSMessage from a swap or a
// flexible commit.
constexpr CommitShape kAddMembers{"Failed to add members: ", Form::message, Form::bare};
constexpr CommitShape kAddMembersWithoutUpdate{"Failed to add members without update: ", Form::message,
                                               Form::bare};
constexpr CommitShape kSwapMembers{"Failed to swap members: ", Form::message, Form::message};
constexpr CommitShape kRemoveMembers{"Failed to remove members: ", Form::message, Form::bare};
constexpr CommitShape kSelfUpdate{"Failed to self-update: ", Form::bare, Form::bare};
constexpr CommitShape kSelfUpdateWithNewSigner{"Failed to self-update with new signer: ", Form::bare,
                                               Form::bare};
constexpr CommitShape kCommitPending{"Failed to commit to pending proposals: ", Form::message, Form::bare};
constexpr CommitShape kUpdateExtensions{"Failed to update group context extensions: ", Form::message,
                                        Form::bare};
constexpr CommitShape kFlexible{"Failed to build commit: ", Form::message, Form::message};

// The commit hands over its welcome already wrapped, so the message form is encoded directly and
// the bare form is taken out of the body. std::get throws if the body holds anything but a
// Welcome, so pass only the welcome of a commit.
mls::Result<mls::Bytes> encode_welcome(const mls::MLSMessage& welcome, Form form) {
  if (form == Form::message) return welcome.to_bytes();
  return std::get<mls::Welcome>(welcome.body).to_bytes();
}

// The reverse of encode_welcome: group information arrives bare, so here it is the message form
// that needs the extra step of wrapping a copy.
mls::Result<mls::Bytes> encode_group_info(const mls::GroupInfo& info, Form form) {
  if (form == Form::bare) return info.to_bytes();
  mls::MLSMessage message;
  message.body = info;
  return message.to_bytes();
}

// The commit and its companions in their wire encodings; absent parts stay absent.
mls::Result<CommitResult> encode_commit(const mls::CommitOutput& out, const CommitShape& shape) {
  // Filled part by part; the first encoding that fails discards the whole result, so a caller does
  // not get a commit without the welcome that belongs to it.
  CommitResult result;
  MLS_TRY_ASSIGN(result.commit, prefixed("Failed to serialize commit: ", out.commit.to_bytes()));
  if (out.welcome) {
    MLS_TRY_ASSIGN(result.welcome,
                   prefixed("Failed to serialize welcome: ", encode_welcome(*out.welcome, shape.welcome)));
  }
  if (out.group_info) {
    MLS_TRY_ASSIGN(result.group_info, prefixed("Failed to serialize group info: ",
                                               encode_group_info(*out.group_info, shape.group_info)));
  }
  return result;
}

// The MLS commit of a fixed composition: the group must be operational, then
// the inputs must not be refused (`refusal`, empty when they pass), then the
// commit is staged.
mls::Result<mls::CommitOutput> fixed_commit(mls::Group& group, EngineProvider& provider,
                                            const mls::crypto::SignaturePrivateKey& key,
                                            const mls::CommitOptions& options, const CommitShape& shape,
                                            std::string_view refusal = {}) {
  // Checked before the refusal, so a group that cannot commit reports that even when the inputs
  // are unusable too.
  MLS_TRY_STATUS(prefixed(shape.failure, group.check_operational()));
  // The refusal is appended to the prefix of the operation: removing an empty list of members
  // gives "Failed to remove members: no members to remove".
  if (!refusal.empty()) return mls::make_error(std::string(shape.failure) + std::string(refusal));
  return prefixed(shape.failure, group.commit(key, options, provider.rng(), unix_now()));
}

using Key = mls::crypto::SignaturePrivateKey;

// The commit protocol. `body` (mls::Group&, EngineProvider&, key) prepares
// the operation's inputs and stages its commit, with its own texts; the
// protocol merges the commit at once, encodes the result and saves.
template <typename Body>
mls::Result<CommitResult> commit_protocol(MlsEngine& engine, const mls::Bytes& group_id, const Signer& signer,
                                          const CommitShape& shape, Body&& body) {
  // Everything from loading the group to encoding the result runs inside one persisted frame. A
  // Persist is returned only when all steps have succeeded; a failure at any of them returns the
  // error instead.
  return engine.run_persisted<CommitResult>(
      Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<CommitResult>> {
        MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(group_id, provider));
        // The key is derived after the group is loaded, so when both would fail, the error about
        // the group is the one reported.
        MLS_TRY_ASSIGN(const auto key, prefixed(shape.failure, signer.key()));
        // The output is kept apart from the group: the encodings below are made from it, after the
        // merge has already moved the group on.
        MLS_TRY_ASSIGN(const mls::CommitOutput out, body(group, provider, key));
        // Merging here means the saved group is already in the new epoch when the caller receives
        // the commit, so no separate call to merge_pending_commit is needed after these
        // operations.
        MLS_TRY_STATUS(prefixed("Failed to merge pending commit: ", group.merge_pending_commit()));
        MLS_TRY_ASSIGN(CommitResult result, encode_commit(out, shape));
        return Persist<CommitResult>{std::move(result), group_id};
      });
}

// The three adding commits differ in their shape, their update path and
// whether they remove members too.
struct AddingCommit {
  // A reference, so it must point at an object that outlives this one; the shapes used below are
  // constants at namespace scope.
  const CommitShape& shape;
  bool force_self_update;
  bool swaps;
};

constexpr AddingCommit kAdd{kAddMembers, true, false};
constexpr AddingCommit kAddWithoutUpdate{kAddMembersWithoutUpdate, false, false};
// False only means that an update path is not forced. MLS itself requires a path in a commit that
// removes members, so a swap still carries one.
constexpr AddingCommit kSwap{kSwapMembers, false, true};

// Why the MLS implementation refuses the inputs of an adding commit, or "".
const char* adding_refusal(const AddingCommit& op, std::size_t members, std::size_t adds) {
  // The order decides which text wins: a swap with neither members nor key packages reports the
  // missing members. A swap of 2 members with 3 key packages passes the first two checks and is
  // refused by the last.
  if (op.swaps && members == 0) return "no members to remove";
  if (adds == 0) return "no key packages to add";
  if (op.swaps && members != adds) return "as many key packages as members to remove are needed";
  return "";
}

mls::Result<AddMembersResult> add_by_commit(MlsEngine& engine, const mls::Bytes& group_id,
                                            mls::SecureBytes signer, const std::vector<uint32_t>& members,
                                            const std::vector<mls::Bytes>& key_packages,
                                            const AddingCommit& op) {
  // Parsed before the frame is entered, so a malformed signer fails without taking the lock or
  // loading the group.
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  auto done = commit_protocol(
      engine, group_id, parsed, op.shape,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::CommitOutput> {
        mls::CommitOptions options;
        // Empty for the two operations that only add.
        options.removes = members;
        // Runs before fixed_commit, so a bad key package is reported ahead of a group that is not
        // operational or a count that does not match.
        MLS_TRY_ASSIGN(options.adds, validated_key_packages(key_packages));
        options.force_self_update = op.force_self_update;
        MLS_TRY_ASSIGN(mls::CommitOutput out,
                       fixed_commit(group, provider, key, options, op.shape,
                                    adding_refusal(op, members.size(), options.adds.size())));
        // AddMembersResult always carries a welcome. Checking here, inside the frame, turns a
        // missing one into an error before the commit is merged.
        if (!out.welcome) return mls::make_error(std::string(op.shape.failure) + "the commit has no welcome");
        return out;
      });
  if (!done.ok()) return std::move(done).take_error();
  // Dereferencing the welcome relies on the check in the body above: once the output has a
  // welcome, encode_commit either fills the encoded one or fails.
  return AddMembersResult{std::move(done->commit), std::move(*done->welcome), std::move(done->group_info)};
}

// Loads every pre-shared key a queued proposal names (the secrets are
// dropped again): "Failed to load PSKs: {cause}".
mls::Status load_queued_psks(mls::Group& group, EngineProvider& provider) {
  // One prefix covers both steps, reading the queue and loading a key, so the cause after it tells
  // them apart.
  constexpr std::string_view failure = "Failed to load PSKs: ";
  MLS_TRY_ASSIGN(const std::vector<mls::PendingProposal> pending,
                 prefixed(failure, group.pending_proposals()));
  for (const mls::PendingProposal& p : pending) {
    // Proposals of other kinds are skipped, and an empty queue succeeds. The secret lives for one
    // pass of the loop, since only the success of the load matters.
    if (const auto* psk = std::get_if<mls::PreSharedKey>(&p.record.proposal.body)) {
      MLS_TRY_ASSIGN(const mls::SecureBytes secret,
                     prefixed(failure, mls::load_psk(provider.storage(), psk->psk)));
    }
  }
  return mls::ok_status();
}

}  // namespace

mls::Result<AddMembersResult> MlsEngine::add_members(mls::Bytes group_id, mls::SecureBytes signer,
                                                     std::vector<mls::Bytes> key_packages) {
  // The empty list stands for the members to remove; kAdd does not swap, so its emptiness is not
  // refused.
  return add_by_commit(*this, group_id, std::move(signer), {}, key_packages, kAdd);
}

mls::Result<AddMembersResult> MlsEngine::add_members_without_update(mls::Bytes group_id,
                                                                    mls::SecureBytes signer,
                                                                    std::vector<mls::Bytes> key_packages) {
  return add_by_commit(*this, group_id, std::move(signer), {}, key_packages, kAddWithoutUpdate);
}

mls::Result<AddMembersResult> MlsEngine::swap_members(mls::Bytes group_id, mls::SecureBytes signer,
                                                      std::vector<uint32_t> members,
                                                      std::vector<mls::Bytes> key_packages) {
  // Removals and additions go into a single commit, so the group passes through one new epoch and
  // not two.
  return add_by_commit(*this, group_id, std::move(signer), members, key_packages, kSwap);
}

mls::Result<CommitResult> MlsEngine::remove_members(mls::Bytes group_id, mls::SecureBytes signer,
                                                    std::vector<uint32_t> members) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return commit_protocol(
      *this, group_id, parsed, kRemoveMembers,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::CommitOutput> {
        mls::CommitOptions options;
        options.removes = members;
        options.force_self_update = false;
        // Only an empty list is refused here; the leaf indices themselves are handed to the MLS
        // commit as given.
        return fixed_commit(group, provider, key, options, kRemoveMembers,
                            members.empty() ? "no members to remove" : "");
      });
}

mls::Result<CommitResult> MlsEngine::self_update(mls::Bytes group_id, mls::SecureBytes signer) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return commit_protocol(
      *this, group_id, parsed, kSelfUpdate,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::CommitOutput> {
        // Relies on the defaults of CommitOptions. This operation and the one with a new signer
        // leave force_self_update unset while the other commits set it, so a change of that
        // default would alter these two.
        return fixed_commit(group, provider, key, mls::CommitOptions{}, kSelfUpdate);
      });
}

// Two signers take part: the current one is passed to the commit as its key, and the new one
// becomes the signer of the own leaf. Both documents are parsed before the frame is entered.
mls::Result<CommitResult> MlsEngine::self_update_with_new_signer(mls::Bytes group_id, mls::SecureBytes signer,
                                                                 mls::SecureBytes new_signer,
                                                                 mls::Bytes identity,
                                                                 mls::Bytes signature_key,
                                                                 std::optional<mls::Bytes> credential) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  MLS_TRY_ASSIGN(const Signer parsed_new, signer_from_json(std::move(new_signer)));
  const CommitShape& shape = kSelfUpdateWithNewSigner;
  return commit_protocol(
      *this, group_id, parsed, shape,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::CommitOutput> {
        // A leaf whose key is not the new signer's would sign nothing that verifies.
        MLS_TRY_ASSIGN(const Key new_key, prefixed(shape.failure, parsed_new.key()));
        // Comes before the key pair is stored, so a mismatched signature key ends the operation
        // with nothing written to the snapshot.
        MLS_TRY_STATUS(check_signer_pairing(new_key, signature_key, shape.failure, "the new signer"));
        // Shares the snapshot with the commit, so the new private key and the group whose leaf
        // needs it are saved in the same transaction.
        MLS_TRY_STATUS(store_key_pair(provider.snapshot(), parsed_new, "Failed to store new signer: "));
        mls::CommitOptions options;
        MLS_TRY_ASSIGN(options.leaf_credential, credential_with_key(identity, signature_key, credential));
        // Points at a local of this lambda, which is sound because the commit is made before the
        // lambda returns.
        options.leaf_signer = &new_key;
        return fixed_commit(group, provider, key, options, shape);
      });
}

mls::Result<CommitResult> MlsEngine::commit_to_pending_proposals(mls::Bytes group_id,
                                                                 mls::SecureBytes signer) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return commit_protocol(
      *this, group_id, parsed, kCommitPending,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::CommitOutput> {
        // No proposals are named here: what is committed comes from the group's queue, as the
        // default of include_pending has it.
        mls::CommitOptions options;
        options.force_self_update = false;
        return fixed_commit(group, provider, key, options, kCommitPending);
      });
}

// In MLS, a proposal for group context extensions replaces the whole list, so a caller must pass
// the extensions to keep as well as the new ones.
mls::Result<CommitResult> MlsEngine::update_group_context_extensions(mls::Bytes group_id,
                                                                     mls::SecureBytes signer,
                                                                     std::vector<MlsExtension> extensions) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return commit_protocol(
      *this, group_id, parsed, kUpdateExtensions,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::CommitOutput> {
        mls::CommitOptions options;
        MLS_TRY_ASSIGN(options.group_context_extensions, extension_list(extensions, ""));
        options.force_self_update = false;
        return fixed_commit(group, provider, key, options, kUpdateExtensions);
      });
}

// Goes to the MLS commit directly and not through fixed_commit, because the composition is the
// caller's choice: an empty list of adds or removals is not refused here.
mls::Result<CommitResult> MlsEngine::flexible_commit(mls::Bytes group_id, mls::SecureBytes signer,
                                                     FlexibleCommitOptions o) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return commit_protocol(
      *this, group_id, parsed, kFlexible,
      [&](mls::Group& group, EngineProvider& provider, const Key& key) -> mls::Result<mls::CommitOutput> {
        mls::CommitOptions options;
        // Without authenticated data from the caller, the default of the options stands.
        if (o.authenticated_data) options.authenticated_data = *o.authenticated_data;
        options.force_self_update = o.force_self_update;
        options.include_pending = o.include_pending_proposals;
        MLS_TRY_ASSIGN(options.adds, validated_key_packages(o.key_packages));
        options.removes = o.remove_leaf_indices;
        if (o.group_context_extensions) {
          MLS_TRY_ASSIGN(options.group_context_extensions,
                         extension_list(*o.group_context_extensions, "group context "));
          // Checked ahead of the commit so that unsuitable extensions fail under their own prefix
          // and not under the general one for building a commit.
          MLS_TRY_STATUS(prefixed("Failed to propose group context extensions: ",
                                  group.check_group_context_extensions(*options.group_context_extensions)));
        }
        // The pre-shared keys that the queued proposals taken up name.
        if (o.include_pending_proposals) MLS_TRY_STATUS(load_queued_psks(group, provider));
        // Both choices are always set: the group's own ratchet tree setting
        // plays no part here.
        options.create_group_info = o.create_group_info || o.include_ratchet_tree;
        // Asking for the tree is enough to get group information, which is what carries it:
        // create_group_info false with include_ratchet_tree true sets both options to true.
        options.include_ratchet_tree = o.include_ratchet_tree;
        return prefixed(kFlexible.failure, group.commit(key, options, provider.rng(), unix_now()));
      });
}

// For a commit that is still pending in the stored group; the commit operations above have already
// merged theirs.
mls::Status MlsEngine::merge_pending_commit(mls::Bytes group_id) {
  auto done = run_persisted<Unit>(
      Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<Unit>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        MLS_TRY_STATUS(prefixed("Failed to merge pending commit: ", group.merge_pending_commit()));
        return Persist<Unit>{Unit{}, group_id};
      });
  if (!done.ok()) return std::move(done).take_error();
  return mls::ok_status();
}

mls::Status MlsEngine::clear_pending_commit(mls::Bytes group_id) {
  auto done = run_persisted<Unit>(
      Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<Unit>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        // Only the own commit is dropped; a join by external commit stays
        // pending, and every other state is left as it is.
        if (group.pending_commit_kind() == mls::PendingCommitKind::Member) {
          MLS_TRY_STATUS(prefixed("Failed to clear pending commit: ", group.clear_pending_commit()));
        }
        // Also reached when nothing was dropped, so clearing a group without a pending commit
        // succeeds and the call can be repeated.
        return Persist<Unit>{Unit{}, group_id};
      });
  if (!done.ok()) return std::move(done).take_error();
  return mls::ok_status();
}

}  // namespace kestrel::engine
