/*
 * Joins groups from a Welcome or by external commit, and looks into a Welcome without joining.
 * Every join goes through run_join in two passes: a peek learns the group's identifier on the
 * global rows, then the body decodes the input again and does the real work on a fresh load that
 * includes that group's rows. The lock is held from the first pass to the second. Inspecting a
 * Welcome and exporting its secret share the decoding and first processing stage but run read-only
 * on the global rows.
 */
#include "engine/join.h"

#include "engine/credential.h"
#include "engine/kept_result.h"
#include "engine/keys.h"
#include "engine/lifetime.h"
#include "engine/mls_engine.h"
#include "mls/group.h"

namespace kestrel::engine {

namespace {

mls::Result<mls::Welcome> decode_welcome(const mls::Bytes& bytes) {
  auto message = mls::MLSMessage::from_bytes(bytes);
  if (!message.ok()) return mls::make_error("Failed to deserialize welcome: " + message.error());
  // Well-formed bytes may still hold another kind of message, such as a commit or a key package.
  // That gets its own error, distinct from a decoding failure.
  auto* welcome = std::get_if<mls::Welcome>(&message->body);
  if (welcome == nullptr) return mls::make_error("Message is not a Welcome");
  return std::move(*welcome);
}

mls::Result<mls::GroupInfo> decode_group_info(const mls::Bytes& bytes) {
  auto message = mls::MLSMessage::from_bytes(bytes);
  if (!message.ok()) return mls::make_error("Failed to deserialize group info: " + message.error());
  // Expects the GroupInfo wrapped in an MLSMessage; the wrapper is what lets another message kind
  // be recognised here.
  auto* info = std::get_if<mls::GroupInfo>(&message->body);
  if (info == nullptr) return mls::make_error("Not a GroupInfo message");
  return std::move(*info);
}

// An absent tree is a success holding an empty optional, which leaves the MLS implementation to
// find the tree elsewhere, as in the ratchet tree extension of the group information. Present but
// empty bytes are still parsed as a tree.
mls::Result<std::optional<mls::RatchetTree>> decode_tree(const std::optional<mls::Bytes>& bytes) {
  if (!bytes) return std::optional<mls::RatchetTree>{};
  auto tree = mls::RatchetTree::from_bytes(*bytes);
  if (!tree.ok()) return mls::make_error("Failed to deserialize ratchet tree: " + tree.error());
  return std::optional<mls::RatchetTree>(std::move(*tree));
}

// The first stage of a welcome on the operation's snapshot.
mls::Result<mls::ProcessedWelcome> process_welcome(EngineProvider& provider, const MlsGroupConfig& config,
                                                   const mls::Welcome& welcome) {
  // This stage opens the Welcome with a key package from storage and exposes its group secrets and
  // group information, without building a group yet.
  auto processed = mls::ProcessedWelcome::process(provider.storage(), config.to_join_config(), welcome);
  if (!processed.ok()) return mls::make_error("Failed to process welcome: " + processed.error());
  return std::move(processed).value();
}

// The shared last step of both Welcome joins. `staged` must hold a value: it is dereferenced
// without a check, and both callers return their own error text first.
mls::Result<Persist<JoinGroupResult>> joined(mls::Result<mls::StagedWelcome> staged,
                                             EngineProvider& provider) {
  auto group = staged->into_group(provider.storage());
  if (!group.ok()) return mls::make_error("Failed to join group from welcome: " + group.error());
  mls::Bytes id = group->group_id();
  // The answer copies the identifier before the second member moves it; run_join and the
  // persisting step work from that second copy.
  return Persist<JoinGroupResult>{JoinGroupResult{id}, std::move(id)};
}

mls::Result<mls::Bytes> serialize_message(mls::MLSMessage message, std::string_view what) {
  auto bytes = message.to_bytes();
  if (!bytes.ok()) return mls::make_error("Failed to serialize " + std::string(what) + ": " + bytes.error());
  return std::move(bytes).value();
}

}  // namespace

// A join learns its group's identifier only from the message it processes:
// `peek` finds it on the global rows, then the rows of that identifier are
// loaded with the global ones, under the same hold of op_lock, and `body`
// runs on them. Rows of an earlier membership are thus seen (and purged or
// refused by the MLS implementation) instead of mixing into the new group;
// the kept result of the earlier membership's last message goes with them.
template <typename T, typename Peek, typename Body>
mls::Result<T> MlsEngine::run_join(Peek&& peek, Body&& body) {
  // The global rows are enough for the peek: key packages are stored there, and no identifier is
  // known yet to load more.
  MLS_TRY_ASSIGN(HeldProvider first, load(Load::global()));
  mls::Result<mls::Bytes> group_id = peek(first.provider);
  // A stored key package that could not be read answers the database's
  // text, not that no key package matches.
  if (auto failure = first.provider.snapshot().source_failure()) return mls::make_error(std::move(*failure));
  if (!group_id.ok()) return std::move(group_id).take_error();
  // The lock is taken out before the rest of `first` is destroyed, so it stays held. If it were
  // released here, another operation could change the group's rows between the peek and the second
  // load.
  std::unique_lock<std::mutex> lock = std::move(first.lock);
  {
    HeldProvider spent = std::move(first);  // its snapshot is wiped here
  }
  // Wraps the body so that the kept result is dropped on the same snapshot as the new group, and
  // only when the join succeeded. A failed join leaves it alone.
  auto join = [&](EngineProvider& provider) {
    auto out = body(provider);
    if (out.ok() && out->group_id) forget_kept_result(provider.snapshot(), *out->group_id);
    return out;
  };
  // Loads anew instead of extending the first snapshot, so whatever the peek did to its own copy,
  // such as while processing the Welcome, does not reach the body.
  return run_persisted_locked<T>(std::move(lock), Load::for_group(std::move(group_id).value()), join);
}

// Joins with the usual lifetime checks, staging in a single call. The signer and configuration are
// checked before any rows are loaded.
mls::Result<JoinGroupResult> MlsEngine::join_group_from_welcome(MlsGroupConfig config, mls::Bytes welcome,
                                                                std::optional<mls::Bytes> ratchet_tree,
                                                                mls::SecureBytes signer) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  MLS_TRY_STATUS(check_group_config(config));
  auto peek = [&](EngineProvider& provider) -> mls::Result<mls::Bytes> {
    MLS_TRY_ASSIGN(const mls::Welcome w, decode_welcome(welcome));
    // The tree is not needed to find the identifier. Decoding it here keeps the order of errors: a
    // malformed tree is reported before a Welcome that cannot be processed, just as in the body
    // below.
    MLS_TRY_ASSIGN(const auto tree, decode_tree(ratchet_tree));
    MLS_TRY_ASSIGN(const mls::ProcessedWelcome processed, process_welcome(provider, config, w));
    // The identifier comes from the group information inside the Welcome, which can be read only
    // after the first processing stage.
    return processed.group_info().group_context.group_id;
  };
  return run_join<JoinGroupResult>(
      peek, [&](EngineProvider& provider) -> mls::Result<Persist<JoinGroupResult>> {
        MLS_TRY_STATUS(store_signer(provider.snapshot(), parsed));
        MLS_TRY_ASSIGN(const mls::Welcome w, decode_welcome(welcome));
        const mls::MlsGroupJoinConfig join = config.to_join_config();
        MLS_TRY_ASSIGN(const auto tree, decode_tree(ratchet_tree));
        // Starts from the decoded Welcome again, because the peek's processed form belonged to the
        // discarded snapshot. The current time is what leaf lifetimes are judged against.
        auto staged = mls::StagedWelcome::stage(provider.storage(), join, w, tree, unix_now());
        if (!staged.ok()) return mls::make_error("Failed to process welcome: " + staged.error());
        return joined(std::move(staged), provider);
      });
}

// Does the two stages separately, since the choice to ignore leaf lifetimes is passed to the
// second one. An expired leaf that would stop the plain join can then be let through.
mls::Result<JoinGroupResult> MlsEngine::join_group_from_welcome_with_options(
    MlsGroupConfig config, mls::Bytes welcome, std::optional<mls::Bytes> ratchet_tree,
    mls::SecureBytes signer, bool ignore_leaf_lifetimes) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  MLS_TRY_STATUS(check_group_config(config));
  // Leaves the tree undecoded, unlike the plain join: here a Welcome that cannot be processed is
  // reported before a malformed tree, matching the order in the body.
  auto peek = [&](EngineProvider& provider) -> mls::Result<mls::Bytes> {
    MLS_TRY_ASSIGN(const mls::Welcome w, decode_welcome(welcome));
    MLS_TRY_ASSIGN(const mls::ProcessedWelcome processed, process_welcome(provider, config, w));
    return processed.group_info().group_context.group_id;
  };
  return run_join<JoinGroupResult>(
      peek, [&](EngineProvider& provider) -> mls::Result<Persist<JoinGroupResult>> {
        MLS_TRY_STATUS(store_signer(provider.snapshot(), parsed));
        MLS_TRY_ASSIGN(const mls::Welcome w, decode_welcome(welcome));
        MLS_TRY_ASSIGN(mls::ProcessedWelcome processed, process_welcome(provider, config, w));
        MLS_TRY_ASSIGN(const auto tree, decode_tree(ratchet_tree));
        // Staging consumes the processed Welcome, which is why it is held as a non-const value and
        // moved.
        auto staged = std::move(processed).stage(provider.storage(), tree, unix_now(), ignore_leaf_lifetimes);
        if (!staged.ok()) return mls::make_error("Failed to build staged welcome: " + staged.error());
        return joined(std::move(staged), provider);
      });
}

// Tells a caller what a Welcome would join before joining. It still needs the matching key package
// in storage, because the group information is encrypted.
mls::Result<MlsWelcomeInfo> MlsEngine::inspect_welcome(MlsGroupConfig config, mls::Bytes welcome) {
  return run_read_only<MlsWelcomeInfo>(
      Load::global(), [&](EngineProvider& provider) -> mls::Result<MlsWelcomeInfo> {
        MLS_TRY_ASSIGN(const mls::Welcome w, decode_welcome(welcome));
        MLS_TRY_ASSIGN(const mls::ProcessedWelcome processed, process_welcome(provider, config, w));
        const mls::GroupContext& context = processed.group_info().group_context;
        // A suite code the engine has no value for fails the inspection instead of being passed on
        // as a number.
        MLS_TRY_ASSIGN(const MlsCiphersuite suite, ciphersuite_from_code(context.cipher_suite));
        // The number of pre-shared keys comes from the group secrets, the other values from the
        // group context. The epoch is the one the joiner would enter.
        return MlsWelcomeInfo{context.group_id, suite,
                              static_cast<uint32_t>(processed.group_secrets().psks.size()), context.epoch};
      });
}

// Derives a secret from the Welcome's key schedule without creating a group. The label, context
// and length all shape the result, so both sides must use the same three to get equal secrets.
mls::Result<mls::SecureBytes> MlsEngine::export_welcome_secret(MlsGroupConfig config, mls::Bytes welcome,
                                                               std::string label, mls::Bytes context,
                                                               uint32_t length) {
  return run_read_only<mls::SecureBytes>(
      Load::global(), [&](EngineProvider& provider) -> mls::Result<mls::SecureBytes> {
        MLS_TRY_ASSIGN(const mls::Welcome w, decode_welcome(welcome));
        MLS_TRY_ASSIGN(const mls::ProcessedWelcome processed, process_welcome(provider, config, w));
        auto secret = processed.export_secret(label, context, length);
        if (!secret.ok()) return mls::make_error("Failed to export secret from welcome: " + secret.error());
        return std::move(secret).value();
      });
}

namespace {

// The common start of both external joins, on the global rows.
mls::Result<mls::Bytes> external_group_id(const mls::Bytes& group_info) {
  // Group information is readable without any stored key, so this takes no provider and the peek
  // leaves the loaded rows untouched.
  MLS_TRY_ASSIGN(const mls::GroupInfo info, decode_group_info(group_info));
  return info.group_context.group_id;
}

}  // namespace

// Joins without a Welcome: the newcomer builds a commit from published group information and adds
// itself. The returned commit must reach the group, since the existing members enter the new epoch
// by processing it.
mls::Result<ExternalCommitResult> MlsEngine::join_group_external_commit(
    MlsGroupConfig config, mls::Bytes group_info, std::optional<mls::Bytes> ratchet_tree,
    mls::SecureBytes signer, mls::Bytes identity, mls::Bytes signature_key,
    std::optional<mls::Bytes> credential) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  MLS_TRY_ASSIGN(const CredentialWithKey pair, credential_with_key(identity, signature_key, credential));
  MLS_TRY_STATUS(check_group_config(config));
  // The peek decodes the group information once for the identifier; the body decodes it again,
  // after the signer is stored.
  return run_join<ExternalCommitResult>(
      [&](EngineProvider&) { return external_group_id(group_info); },
      [&](EngineProvider& provider) -> mls::Result<Persist<ExternalCommitResult>> {
        MLS_TRY_STATUS(store_signer(provider.snapshot(), parsed));
        MLS_TRY_ASSIGN(const mls::GroupInfo info, decode_group_info(group_info));
        mls::ExternalCommitOptions options;
        options.join_config = config.to_join_config();
        MLS_TRY_ASSIGN(options.ratchet_tree, decode_tree(ratchet_tree));
        auto key = parsed.key();
        if (!key.ok()) return mls::make_error("Failed to join group via external commit: " + key.error());
        auto join = mls::Group::join_by_external_commit(provider.storage(), provider.rng(), *key, pair, info,
                                                        options, unix_now());
        if (!join.ok()) return mls::make_error("Failed to join group via external commit: " + join.error());
        ExternalCommitResult out;
        // Copied while the joined group is still at hand; the commit and the group information are
        // then taken from the same result.
        out.group_id = join->group.group_id();
        MLS_TRY_ASSIGN(out.commit, serialize_message(std::move(join->commit), "commit"));
        if (join->group_info) {
          // Gives the bare GroupInfo structure, with no MLSMessage around it. Callers cannot feed
          // it back as `group_info`, which expects the wrapper.
          auto bytes = join->group_info->to_bytes();
          if (!bytes.ok()) return mls::make_error("Failed to serialize group info: " + bytes.error());
          out.group_info = std::move(*bytes);
        }
        mls::Bytes id = out.group_id;
        return Persist<ExternalCommitResult>{std::move(out), std::move(id)};
      });
}

// Reaches the same kind of join through a builder, which adds authenticated data and the choice to
// skip lifetime validation. The group information it returns is encoded differently from the first
// variant's.
mls::Result<ExternalCommitResult> MlsEngine::join_group_external_commit_v2(
    MlsGroupConfig config, mls::Bytes group_info, std::optional<mls::Bytes> ratchet_tree,
    mls::SecureBytes signer, mls::Bytes identity, mls::Bytes signature_key,
    std::optional<mls::Bytes> credential, bool ignore_leaf_lifetimes,
    std::optional<mls::Bytes> authenticated_data) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  MLS_TRY_ASSIGN(const CredentialWithKey pair, credential_with_key(identity, signature_key, credential));
  MLS_TRY_STATUS(check_group_config(config));
  return run_join<ExternalCommitResult>(
      [&](EngineProvider&) { return external_group_id(group_info); },
      [&](EngineProvider& provider) -> mls::Result<Persist<ExternalCommitResult>> {
        MLS_TRY_STATUS(store_signer(provider.snapshot(), parsed));
        MLS_TRY_ASSIGN(const mls::GroupInfo info, decode_group_info(group_info));
        mls::ExternalCommitBuilder builder;
        builder.with_join_config(config.to_join_config());
        MLS_TRY_ASSIGN(auto tree, decode_tree(ratchet_tree));
        // Options that are absent or false are not set on the builder, which keeps its own
        // defaults for them.
        if (tree) builder.with_ratchet_tree(std::move(*tree));
        if (authenticated_data) builder.with_authenticated_data(*authenticated_data);
        if (ignore_leaf_lifetimes) builder.skip_lifetime_validation(true);
        // The MLS implementation builds the group, loads the pre-shared keys
        // the commit injects (none here) and finalizes in one step; its
        // failures are those of building the group from the group info.
        auto key = parsed.key();
        if (!key.ok()) return mls::make_error("Failed to build external commit: " + key.error());
        auto join = builder.build(provider.storage(), provider.rng(), *key, pair, info, unix_now());
        if (!join.ok()) return mls::make_error("Failed to build external commit group: " + join.error());
        ExternalCommitResult out;
        out.group_id = join->group.group_id();
        MLS_TRY_ASSIGN(out.commit, serialize_message(std::move(join->commit), "commit"));
        if (join->group_info) {
          // Wrapped in an MLSMessage before encoding, so decode_group_info can read these bytes,
          // unlike the bare structure from join_group_external_commit.
          mls::MLSMessage message;
          message.body = std::move(*join->group_info);
          MLS_TRY_ASSIGN(out.group_info, serialize_message(std::move(message), "group info"));
        }
        // Copied first because `out` is moved into the result on the next line and would no longer
        // hold a usable identifier.
        mls::Bytes id = out.group_id;
        return Persist<ExternalCommitResult>{std::move(out), std::move(id)};
      });
}

}  // namespace kestrel::engine
