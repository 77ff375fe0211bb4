/*
 * Creates messages for a group and processes those received, each inside run_persisted with the
 * group loaded from the provider. On the receiving side, receive parses the message and lets the
 * group process it, and a commit is then merged in the same run, so callers never handle a staged
 * commit themselves. The engine can also keep the result of the last processed message:
 * process_message_keeping_result writes that record, the other processing calls drop it, and
 * release_kept_result drops it on request. create_message leaves it alone.
 */
#include "engine/messages.h"

#include "engine/kept_result.h"
#include "engine/keys.h"
#include "engine/lifetime.h"
#include "engine/message.h"
#include "engine/mls_engine.h"
#include "mls/group.h"

namespace kestrel::engine {

namespace {

constexpr std::string_view kOwnCommit =
    "Own commit fanned back by the delivery service matched a pending commit; this engine merges commits "
    "when it creates them, so there is nothing left to merge";
constexpr std::string_view kOwnMessage =
    "Cannot decrypt own message: the sender ratchet is encryption-only, so a PrivateMessage this client "
    "authored cannot be read back";
constexpr std::string_view kExternalJoinProposal = "Unknown processed message content type";

// One received message processed in the loaded group, commits staged, not
// merged. The three outcomes the engine does not take are refused here.
struct Received {
  mls::ProcessedMessage processed;
  // Empty when the sender is not a member of the group, such as an external sender or a client
  // joining by external commit.
  std::optional<uint32_t> sender_leaf_index;
  uint64_t epoch = 0;
};

// Parses the message, lets the group process it and gathers what the callers report. An error from
// here ends the caller's run before it merges anything or touches the kept result.
mls::Result<Received> receive(mls::Group& group, const mls::Bytes& message,
                              const mls::ProcessOptions& options = {}) {
  MLS_TRY_ASSIGN(mls::ProtocolMessage parsed, parse_mls_message(message));
  // The group takes an MLSMessage while the parser gives a ProtocolMessage, so the version and the
  // body are put back into that frame. The body is moved, so parsed must not be read for it
  // afterwards.
  mls::MLSMessage framed;
  framed.version = parsed.version;
  if (auto* pub = std::get_if<mls::PublicMessage>(&parsed.body)) {
    framed.body = std::move(*pub);
  } else {
    // parse_mls_message lets only a PublicMessage or a PrivateMessage through, so this std::get
    // cannot meet another type; if it did, it would throw.
    framed.body = std::move(std::get<mls::PrivateMessage>(parsed.body));
  }
  auto processed = group.process_message(framed, unix_now(), options);
  if (!processed.ok()) return mls::make_error("Failed to process message: " + processed.error());
  switch (processed->kind) {
    case mls::ProcessedMessage::Kind::OwnCommit:
      return mls::make_error(std::string(kOwnCommit));
    case mls::ProcessedMessage::Kind::OwnMessage:
      return mls::make_error(std::string(kOwnMessage));
    case mls::ProcessedMessage::Kind::ExternalJoinProposal:
      return mls::make_error(std::string(kExternalJoinProposal));
    default:
      break;
  }
  Received out;
  // Under RFC 9420 an external sender's index counts entries of the group's external senders list,
  // not leaves, so only a member's index may be reported as a leaf.
  if (processed->sender.sender_type == mls::SenderType::member)
    out.sender_leaf_index = processed->sender.index;
  // Read while a commit is still staged, so it is the epoch the message was processed in. A commit
  // received in epoch 7 reports 7, although the group stands at 8 once it is merged.
  out.epoch = group.epoch();
  // Moved last, since the lines above still read the sender from it.
  out.processed = std::move(processed).value();
  return out;
}

// Requires a result of kind Commit, as staged is dereferenced without a test; both callers check
// the kind first. The staged commit is used up here, so whatever is needed from it has to be read
// before.
mls::Status merge(mls::Group& group, const Received& received) {
  auto merged = group.merge_staged_commit(*received.processed.staged);
  if (!merged.ok()) return mls::make_error("Failed to merge staged commit: " + merged.error());
  return mls::ok_status();
}

ProcessedMessageType message_type(mls::ProcessedMessage::Kind kind) {
  switch (kind) {
    case mls::ProcessedMessage::Kind::Proposal:
      return ProcessedMessageType::proposal;
    case mls::ProcessedMessage::Kind::Commit:
      return ProcessedMessageType::staged_commit;
    // Stands for application messages, since receive has already refused the other kinds. A new
    // kind that receive lets through needs its own case, or it would be reported as application
    // data.
    default:
      return ProcessedMessageType::application;
  }
}

std::optional<mls::Bytes> application_data(const mls::ProcessedMessage& processed) {
  // An absent value means the message carried no application data at all; an application message
  // with an empty payload gives an empty buffer instead.
  if (processed.kind != mls::ProcessedMessage::Kind::Application) return std::nullopt;
  return mls::Bytes(processed.application_data.begin(), processed.application_data.end());
}

std::optional<MlsProposalType> proposal_type_of(const mls::ProcessedMessage& processed) {
  if (processed.kind != mls::ProcessedMessage::Kind::Proposal || !processed.proposal) return std::nullopt;
  // The outcome is one of the broad kinds below, not the wire code.
  return proposal_kind(processed.proposal->proposal_type());
}

// Sums up a staged commit by walking its proposals in order. Two adds, one remove and one
// pre-shared key give two credentials, one leaf index and a count of 1. Types without a branch
// here, such as group context extensions, leave no trace in the result.
mls::Result<StagedCommitInfo> commit_info(const mls::StagedCommit& staged) {
  StagedCommitInfo info;
  info.self_removed = staged.self_removed;
  for (const mls::Proposal& p : staged.proposals) {
    if (const auto* add = std::get_if<mls::Add>(&p.body)) {
      auto credential = add->key_package.leaf_node.credential.to_bytes();
      if (!credential.ok())
        return mls::make_error("Failed to serialize add credential: " + credential.error());
      info.added_credentials.push_back(std::move(*credential));
    } else if (const auto* remove = std::get_if<mls::Remove>(&p.body)) {
      // The index refers to the tree before the commit. After the merge the leaf may be blank, or
      // taken by a member added in the same commit, so a caller must look it up in the earlier
      // member list.
      info.removed_leaf_indices.push_back(remove->removed);
    } else if (std::holds_alternative<mls::Update>(p.body)) {
      info.has_update_proposals = true;
    } else if (std::holds_alternative<mls::PreSharedKey>(p.body)) {
      ++info.psk_proposal_count;
    }
  }
  return info;
}

// The steps of every form of process_message on the loaded group: the
// message taken, a commit merged at once.
mls::Result<ProcessedMessageResult> process_in(mls::Group& group, const mls::Bytes& message,
                                               const mls::ProcessOptions& options) {
  // The result keeps everything the code below reads, so the group can change in the merge without
  // altering what is reported.
  MLS_TRY_ASSIGN(const Received received, receive(group, message, options));
  const mls::ProcessedMessage& p = received.processed;
  ProcessedMessageResult out;
  out.message_type = message_type(p.kind);
  out.sender_leaf_index = received.sender_leaf_index;
  out.epoch = received.epoch;
  out.application_message = application_data(p);
  out.proposal_stored = p.kind == mls::ProcessedMessage::Kind::Proposal;
  out.proposal_type = proposal_type_of(p);
  // Everything else in out is filled in before this point. If the merge fails, its error is
  // returned and out is dropped, so a caller never sees a commit reported as unmerged.
  if (p.kind == mls::ProcessedMessage::Kind::Commit) {
    MLS_TRY_STATUS(merge(group, received));
    out.staged_commit_merged = true;
  }
  return out;
}

}  // namespace

MlsProposalType proposal_kind(mls::ProposalType type) {
  switch (type) {
    case mls::proposal_type::add:
      return MlsProposalType::add;
    case mls::proposal_type::update:
      return MlsProposalType::update;
    case mls::proposal_type::remove:
      return MlsProposalType::remove;
    case mls::proposal_type::psk:
      return MlsProposalType::pre_shared_key;
    case mls::proposal_type::reinit:
      return MlsProposalType::reinit;
    case mls::proposal_type::external_init:
      return MlsProposalType::external_init;
    case mls::proposal_type::group_context_extensions:
      return MlsProposalType::group_context_extensions;
    // Any code not listed becomes custom and its number is lost: the reserved value 0x0A0A and an
    // application's own type look the same to the caller.
    default:
      return MlsProposalType::custom;
  }
}

mls::Result<CreateMessageResult> MlsEngine::create_message(mls::Bytes group_id, mls::SecureBytes signer,
                                                           mls::Bytes message,
                                                           std::optional<mls::Bytes> authenticated_data) {
  // Parsed before the group is loaded, so a bad signer is refused first; the JSON buffer is moved
  // in and wiped there.
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return run_persisted<CreateMessageResult>(
      Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<CreateMessageResult>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        auto key = parsed.key();
        if (!key.ok()) return mls::make_error("Failed to create message: " + key.error());
        // Leaving out the authenticated data and passing an empty buffer come to the same thing.
        const mls::Bytes aad = authenticated_data.value_or(mls::Bytes());
        // Each application message uses up a key generation of the sender's ratchet, so the
        // group's state changes even though its epoch does not. Sending from an older state would
        // use the same key again, which is why this runs through run_persisted.
        auto created = group.create_message(*key, message, aad, provider.rng());
        if (!created.ok()) return mls::make_error("Failed to create message: " + created.error());
        auto bytes = created->to_bytes();
        if (!bytes.ok()) return mls::make_error("Failed to serialize message: " + bytes.error());
        return Persist<CreateMessageResult>{CreateMessageResult{std::move(*bytes)}, group_id};
      });
}

mls::Result<ProcessedMessageResult> MlsEngine::process_message(mls::Bytes group_id, mls::Bytes message) {
  // Sets external_commits_resync_only to false and leaves check_proposed_key_packages at its
  // declared default.
  return process_message_with_options(std::move(group_id), std::move(message), false);
}

mls::Result<ProcessedMessageResult> MlsEngine::process_message_with_options(
    mls::Bytes group_id, mls::Bytes message, bool external_commits_resync_only,
    bool check_proposed_key_packages) {
  mls::ProcessOptions options;
  options.external_commits_resync_only = external_commits_resync_only;
  options.check_proposed_key_packages = check_proposed_key_packages;
  return run_persisted<ProcessedMessageResult>(
      Load::for_group(group_id),
      [&](EngineProvider& provider) -> mls::Result<Persist<ProcessedMessageResult>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        MLS_TRY_ASSIGN(ProcessedMessageResult out, process_in(group, message, options));
        // A kept result speaks for the last message processed, and that is now this one. The line
        // is reached only after success, so a message that is refused does not drop the record.
        forget_kept_result(provider.snapshot(), group_id);
        return Persist<ProcessedMessageResult>{std::move(out), group_id};
      });
}

// Lets a caller that lost the answer ask again with the same bytes. MLS cannot process a message
// twice, because the key of a private message is deleted after use and a merged commit belongs to
// a past epoch, so the repeat is answered from the record.
mls::Result<ProcessedMessageResult> MlsEngine::process_message_keeping_result(
    mls::Bytes group_id, mls::Bytes message, bool external_commits_resync_only,
    bool check_proposed_key_packages) {
  mls::ProcessOptions options;
  options.external_commits_resync_only = external_commits_resync_only;
  options.check_proposed_key_packages = check_proposed_key_packages;
  // Covers the message bytes only, not the options. A repeat with other options therefore gets the
  // result of the first call.
  const mls::Bytes hash = kept_message_hash(message);
  return run_persisted<ProcessedMessageResult>(
      Load::for_group(group_id),
      [&](EngineProvider& provider) -> mls::Result<Persist<ProcessedMessageResult>> {
        // The group is loaded before the record is looked up, so a group that fails to load gives
        // an error even for a repeated message.
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        // The same bytes as the last message processed here: its result
        // once more, and nothing written.
        if (auto kept = kept_result_for(provider.snapshot(), group_id, hash))
          return Persist<ProcessedMessageResult>{std::move(*kept), group_id};
        MLS_TRY_ASSIGN(ProcessedMessageResult out, process_in(group, message, options));
        // Has to come before the move below, which empties out. Record and group change are made
        // in the same run, so the result is kept together with the state it describes.
        keep_result(provider.snapshot(), group_id, hash, out);
        return Persist<ProcessedMessageResult>{std::move(out), group_id};
      });
}

mls::Status MlsEngine::release_kept_result(mls::Bytes group_id, mls::Bytes message) {
  const mls::Bytes hash = kept_message_hash(message);
  // The group itself is not read: a group not here holds no record.
  auto release = [&](EngineProvider& provider) -> mls::Result<Persist<Unit>> {
    // Only a record of this very message is dropped. If message A was kept and B after it,
    // releasing A finds the hash of B and leaves it in place. The call succeeds either way, so it
    // can be repeated.
    if (holds_kept_result_for(provider.snapshot(), group_id, hash))
      forget_kept_result(provider.snapshot(), group_id);
    return Persist<Unit>{Unit{}, group_id};
  };
  auto released = run_persisted<Unit>(Load::for_group(group_id), release);
  if (!released.ok()) return std::move(released).take_error();
  return mls::ok_status();
}

// Follows the same steps as process_in but also describes the commit's proposals. It takes the
// default process options and does not look for a kept result, so a message given twice is
// processed twice.
mls::Result<ProcessedMessageWithInspectResult> MlsEngine::process_message_with_inspect(mls::Bytes group_id,
                                                                                       mls::Bytes message) {
  return run_persisted<ProcessedMessageWithInspectResult>(
      Load::for_group(group_id),
      [&](EngineProvider& provider) -> mls::Result<Persist<ProcessedMessageWithInspectResult>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        MLS_TRY_ASSIGN(const Received received, receive(group, message));
        const mls::ProcessedMessage& p = received.processed;
        ProcessedMessageWithInspectResult out;
        out.message_type = message_type(p.kind);
        out.sender_leaf_index = received.sender_leaf_index;
        out.epoch = received.epoch;
        out.application_message = application_data(p);
        out.proposal_type = proposal_type_of(p);
        // If the commit cannot be described, the error returns before the merge is tried.
        if (p.kind == mls::ProcessedMessage::Kind::Commit) {
          // Read before the merge, which consumes the staged commit.
          MLS_TRY_ASSIGN(out.staged_commit, commit_info(*p.staged));
          MLS_TRY_STATUS(merge(group, received));
        }
        // Drops the record for the same reason as process_message_with_options: it would describe
        // an earlier message.
        forget_kept_result(provider.snapshot(), group_id);
        return Persist<ProcessedMessageWithInspectResult>{std::move(out), group_id};
      });
}

}  // namespace kestrel::engine
