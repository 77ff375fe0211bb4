// MlsService::receivePending: one pass over this device's envelope queue.
#include <QDateTime>
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/base64_codec.h"
#include "core/conversations/conversation_visibility_filter.h"
#include "core/mls/group_info_checks.h"
#include "core/mls/mls_service.h"
#include "core/mls/mls_service_internal.h"
#include "core/net/application_payload.h"
#include "core/net/envelope_body.h"

using namespace mls_service_internal;

namespace {

using O = EnvelopeOutcome;

// What the pass does after an envelope's own work, by outcome.
constexpr std::array<EnvelopeOutcomeRule, 11> kOutcomeRules{{
    // outcome               activates acknowledges notifies
    {O::joined, true, true, false},
    {O::rejoined, true, true, false},
    {O::commitApplied, false, true, false},
    {O::removedFromGroup, false, true, false},
    {O::proposalStored, false, true, false},
    {O::discardedDeleted, false, true, false},
    {O::reactionCounted, false, true, false},
    {O::messageStored, false, true, true},
    {O::messageNotStored, false, true, false},
    {O::noticeStored, false, true, false},
    {O::unreadable, false, true, false},
}};

// The engine's verdicts on a message or a welcome itself: it is used
// already, of an epoch the group no longer keeps or of a branch the group
// did not take, not for this device, or no message at all. Processed again,
// it would fail the same way. Any other failure (the engine closed, its
// database, the network, the archive) can pass: the envelope stays.
constexpr std::array<std::string_view, 11> kLastingVerdicts{{
    "Failed to process message: ",
    "Failed to deserialize message: ",
    "Not a protocol message: ",
    "No group found in storage",
    "Own commit fanned back by the delivery service",
    "Cannot decrypt own message",
    "Unknown processed message content type",
    "Failed to deserialize welcome: ",
    "Message is not a Welcome",
    "Failed to process welcome: ",
    "Failed to build staged welcome: ",
}};

bool isLastingVerdict(const EngineError& e) {
  const std::string text = e.message().toStdString();
  return std::any_of(kLastingVerdicts.begin(), kLastingVerdicts.end(),
                     [&](std::string_view prefix) { return text.rfind(prefix, 0) == 0; });
}

// What the server's order says an envelope is. A server that keeps it
// lists each envelope's role: the commit and the welcomes of an accepted
// commit (with that commit's epoch), a message or a proposal stored for
// every device of the group in one request, or a plain envelope posted to
// some devices only, which may carry an application message and nothing
// that changes the group. Envelopes stored before the server listed roles
// (role null), and those of a server that lists none, are taken as before
// the order, except that a commit epoch says the envelope came with an
// accepted commit.
enum class RoleKind { unordered, commit, welcome, message, proposal, plainMessage, refused };

struct EnvelopeRole {
  RoleKind kind = RoleKind::unordered;
  std::optional<qint64> commitEpoch;
};

// What each role may carry: a welcome, a commit body, an "mls" body, and of
// the latter which MLS contents.
struct RoleRule {
  RoleKind kind;
  bool welcome;
  bool commitBody;
  bool mlsBody;
  bool application;
  bool proposal;
  bool commit;
  bool carries(const QString& contentType) const {
    if (contentType == QLatin1String("application")) return application;
    if (contentType == QLatin1String("proposal")) return proposal;
    return contentType == QLatin1String("commit") && commit;
  }
};

using R = RoleKind;
constexpr std::array<RoleRule, 7> kRoleRules{{
    // role           welcome commit mls   app    proposal commit
    {R::unordered, true, true, true, true, true, true},
    {R::commit, false, true, false, false, false, true},
    {R::welcome, true, false, false, false, false, false},
    {R::message, false, false, true, true, false, false},
    {R::proposal, false, false, true, false, true, false},
    {R::plainMessage, false, false, true, true, false, false},
    {R::refused, false, false, false, false, false, false},
}};

const RoleRule& roleRule(RoleKind kind) {
  for (const RoleRule& rule : kRoleRules)
    if (rule.kind == kind) return rule;
  return kRoleRules.back();
}

// `bodyType` is the kind the envelope's body says it is.
EnvelopeRole roleOf(const Json& envelope, const QString& bodyType) {
  const auto attested = envelope.find("commit_epoch");
  const auto listed = envelope.find("role");
  if (attested == envelope.end() && listed == envelope.end()) return {};
  EnvelopeRole out;
  if (attested != envelope.end() && attested->is_number_integer()) out.commitEpoch = attested->get<qint64>();
  if (listed != envelope.end() && listed->is_string()) {
    const std::string role = listed->get<std::string>();
    if (role == "commit" && out.commitEpoch) out.kind = R::commit;
    else if (role == "welcome" && out.commitEpoch) out.kind = R::welcome;
    else if (role == "message") out.kind = R::message;
    else if (role == "proposal") out.kind = R::proposal;
    else if (role == "plain") out.kind = R::plainMessage;
    else out.kind = R::refused;
    return out;
  }
  if (listed != envelope.end() && !listed->is_null()) {
    out.kind = R::refused;
    return out;
  }
  // Stored before roles were listed, or by a server that lists none: the
  // commit, or a welcome, of an accepted commit (the body tells which), or
  // anything as it came before the order.
  if (out.commitEpoch)
    out.kind = bodyType == QLatin1String(EnvelopeBody::kWelcome) ? R::welcome : R::commit;
  return out;
}

// How the engine refuses a commit that refers to a proposal it does not
// hold, and how long (from when this process first met it) such a commit
// waits for that proposal before its refusal counts as lasting.
constexpr const char* kUnknownProposal = "The commit refers to an unknown proposal";
constexpr std::chrono::milliseconds kProposalWait{120000};

// Pages of the queue one pass takes at most.
constexpr int kMaxPagesPerPass = 20;

// Acknowledgements under way at once: each is a connection of its own, and
// enough of them overlap the engine's work to hide their round trips.
constexpr qsizetype kParallelAcknowledgements = 32;

QCoro::Task<bool> acknowledgeQuietly(const ApiClient& api, QString envelopeId) {
  try {
    co_await api.acknowledgeEnvelope(envelopeId);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

LocalMessage incomingMessage(const ApplicationPayload::ReceivedMessage& received) {
  LocalMessage message;
  message.id = received.id;
  message.text = received.text;
  message.sentAt = received.sentAt;
  message.outgoing = false;
  message.attachment = received.attachment;
  message.expiresAt = received.expiresAt;
  message.viewOnce = received.viewOnce;
  message.replyTo = received.replyTo;
  return message;
}

}  // namespace

const EnvelopeOutcomeRule& envelopeOutcomeRule(EnvelopeOutcome outcome) {
  for (const EnvelopeOutcomeRule& rule : kOutcomeRules)
    if (rule.outcome == outcome) return rule;
  return kOutcomeRules.back();
}

ReceiveRun::ReceiveRun(QString account, LocalMessageStore messages,
                       std::function<QCoro::Task<void>(QString)> onNew)
    : accountId(std::move(account)),
      store(std::move(messages)),
      journal(store, accountId),
      onNewMessage(std::move(onNew)) {}

QCoro::Task<int> MlsService::receivePending(QString accountId, QString deviceId, LocalMessageStore store,
                                            NewMessageCallback onNewMessage) {
  // Kept alive for the whole pass, whatever happens to this service object's
  // caller meanwhile.
  const std::shared_ptr<ClientContext> context = context_;
  if (!context->receiveLifecycle.tryBegin()) co_return 0;

  std::optional<MlsIdentity> identity;
  std::shared_ptr<MlsEngine> engine;
  Json page;
  try {
    engine = co_await _ensureEngine();
    identity = co_await _identityService().ensureIdentity();
    page = co_await api.envelopePage(deviceId, std::nullopt);
  } catch (...) {
    if (identity) identity->wipe();
    context->receiveLifecycle.finish();
    throw;
  }

  ReceiveRun run(accountId, store, onNewMessage);
  // A rejoin whose external commit may have reached the server without this
  // device knowing (a lost answer, a stop before its merge) is settled
  // first: the others' messages of the epoch it joined can only be read once
  // it is merged. Until it is, what this device refuses of that
  // conversation stays on the server.
  for (const QString& conversationId : co_await _settleRecordedRejoins(engine))
    run.heldBack.insert(conversationId);
  // The queue a page at a time, so that envelopes left on the server never
  // keep newer ones from this device.
  for (int pages = 1;; ++pages) {
    for (const Json& envelope : page["envelopes"]) {
      // A close for the end of the process stops the pass between envelopes.
      if (context->receiveLifecycle.stopRequested()) break;
      if (!envelope.is_object()) continue;
      const QString envelopeId = textOf(envelope, "id");
      const QString conversationId = textOf(envelope, "conversation_id");
      try {
        IncomingEnvelope incoming{envelopeId, conversationId, std::nullopt};
        const EnvelopeOutcome outcome =
            co_await _handleEnvelope(engine, envelope, incoming, accountId, *identity, run);
        const EnvelopeOutcomeRule& rule = envelopeOutcomeRule(outcome);
        if (rule.activatesDevice) co_await api.activateMlsDevice(conversationId, deviceId);
        if (rule.acknowledges) {
          // Named: GCC destroys a temporary of a conditional inside co_await twice.
          std::optional<QString> notify;
          if (rule.notifies) notify = conversationId;
          co_await _acknowledge(run, envelopeId, std::move(notify), std::move(incoming.kept));
        }
      } catch (...) {
        // The envelope stays on the server for a later pass.
        run.heldBack.insert(conversationId);
      }
    }
    const std::optional<QString> next = jsonOptionalText(page, "next");
    if (!next || pages == kMaxPagesPerPass || context->receiveLifecycle.stopRequested()) break;
    try {
      page = co_await api.envelopePage(deviceId, next);
    } catch (...) {
      break;  // the rest waits for the next pass
    }
  }
  co_await _finishRun(run);
  co_await _releaseKeptResults(engine, run);
  // This device's commits the server has not accepted yet go out again.
  if (!context->receiveLifecycle.stopRequested()) co_await _settlePendingCommits(engine);
  // A desktop app may stay open for months: its key packages are renewed
  // before they run out.
  if (!context->receiveLifecycle.stopRequested()) co_await _renewKeyPackagesIfDue();
  identity->wipe();
  context->receiveLifecycle.finish();
  co_return run.count;
}

QCoro::Task<QStringList> MlsService::_settleRecordedRejoins(std::shared_ptr<MlsEngine> engine) {
  QStringList unsettled;
  QHash<QString, PendingCommit> records;
  try {
    records = co_await _pendingCommits().all();
  } catch (...) {
    co_return unsettled;
  }
  for (auto it = records.constBegin(); it != records.constEnd(); ++it) {
    if (it->kind != PendingCommit::Kind::rejoin || !it->built) continue;
    const QString conversationId = it.key();
    // A group change of the conversation settles it itself.
    if (!context_->groupChanges.count(conversationId)) {
      std::function<QCoro::Task<void>()> settle = [this, engine, conversationId]() -> QCoro::Task<void> {
        co_await _settlePendingCommit(engine, conversationId, false);
      };
      try {
        co_await runChained<void>(context_->groupChanges, conversationId, settle);
      } catch (...) {
        // Tried again at the end of the pass, or by the next one.
      }
    }
    try {
      if (!(co_await _pendingCommits().get(conversationId))) continue;
    } catch (...) {
    }
    unsettled.append(conversationId);
  }
  co_return unsettled;
}

QCoro::Task<bool> MlsService::_isDeleted(ReceiveRun& run, QString conversationId) {
  if (auto known = run.deleted.constFind(conversationId); known != run.deleted.constEnd()) co_return *known;
  const bool deleted = co_await sessionStore.isConversationDeleted(run.accountId, conversationId);
  run.deleted.insert(conversationId, deleted);
  co_return deleted;
}

QCoro::Task<void> MlsService::_storeNotice(ReceiveRun& run, QString conversationId, QString noticeId,
                                           const char* text) {
  LocalMessage notice;
  notice.id = std::move(noticeId);
  notice.text = QString::fromUtf8(text);
  notice.sentAt = QDateTime::currentMSecsSinceEpoch();
  co_await run.journal.prepare(conversationId);
  if (!run.journaled.contains(conversationId)) run.journaled.append(conversationId);
  co_await run.journal.append(conversationId, notice);
}

QCoro::Task<std::optional<QByteArray>> MlsService::_acceptedGroupInfo(QString conversationId, quint64 epoch) {
  Json info;
  try {
    info = co_await api.conversationGroupInfo(conversationId, epoch);
  } catch (const ApiException& e) {
    // Not kept (any more), or a server that keeps none but the current one.
    if (e.statusCode() == 404 || e.statusCode() == 400) co_return std::nullopt;
    throw;
  }
  // A server that keeps only the current epoch's answers with it whatever
  // epoch is asked.
  if (optionalInteger(info, "epoch") != qint64(epoch)) co_return std::nullopt;
  try {
    co_return base64DecodePadded(textOf(info, "group_info"));
  } catch (const AppException&) {
    co_return QByteArray();  // no group information of anything
  }
}

QCoro::Task<bool> MlsService::_joinedTheOthersGroup(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                                    std::optional<QByteArray> accepted, QByteArray ownKey) {
  const QByteArray group = groupId(conversationId);
  // The keys this device knows for devices, from its own state: its own,
  // and those of the members of its other conversations' groups. The
  // server's list of conversations only says where to look.
  QList<QByteArray> others;
  for (const Json& conversation : co_await api.conversations())
    if (conversation.is_object() && textOf(conversation, "id") != conversationId)
      others.append(groupId(textOf(conversation, "id")));
  const QList<QByteArray> known = co_await group_info_checks::knownKeys(engine, others, ownKey);
  if (group_info_checks::namesKnownDeviceWithAnotherKey(co_await engine->groupMembers(group), known))
    co_return false;
  if (!accepted) co_return true;
  const std::optional<group_info_checks::EpochState> theirs = group_info_checks::stateOf(*accepted);
  if (!theirs) co_return false;
  co_return *theirs == co_await group_info_checks::stateOf(engine, group);
}

QCoro::Task<void> MlsService::_checkPostedGroupInfo(std::shared_ptr<MlsEngine> engine, ReceiveRun& run,
                                                    QString conversationId, quint64 commitEpoch,
                                                    std::optional<uint32_t> committer) {
  const QByteArray group = groupId(conversationId);
  try {
    const std::optional<QByteArray> posted = co_await _acceptedGroupInfo(conversationId, commitEpoch + 1);
    if (!posted) co_return;
    // Only the committer's word (or, for a commit whose sender the engine
    // does not name, another member's) counts: group information anyone
    // else made says nothing of what that member did.
    const GroupInfoSummary summary = groupInfoSummary(group_info_checks::framed(*posted));
    if (summary.group_id() != group || summary.epoch() != commitEpoch + 1) co_return;
    const uint32_t own = co_await engine->groupOwnIndex(group);
    bool signedByMember = false;
    for (const MlsMemberInfo& member : co_await engine->groupMembers(group)) {
      const bool signer = committer ? member.leaf_index() == *committer : member.leaf_index() != own;
      if (signer && member.signature_key() == summary.signer_signature_key()) signedByMember = true;
    }
    if (!signedByMember) co_return;
    const std::optional<group_info_checks::EpochState> theirs = group_info_checks::stateOf(*posted);
    if (theirs && *theirs == co_await group_info_checks::stateOf(engine, group)) co_return;
  } catch (...) {
    co_return;  // nothing this device can tell of it
  }
  co_await _storeNotice(run, conversationId, QStringLiteral("group-info-%1").arg(commitEpoch + 1),
                        kGroupInfoMismatchNotice);
}

QCoro::Task<void> MlsService::_acknowledge(ReceiveRun& run, QString envelopeId, std::optional<QString> notify,
                                           std::optional<KeptMessage> kept) {
  // What the envelope carried is stored already, so the deletions may run
  // alongside the next envelopes, in any order.
  run.acknowledging.push_back({acknowledgeQuietly(api, envelopeId), std::move(notify), std::move(kept)});
  // Those done already are counted and announced at once, in order; the
  // oldest is waited for only when too many are under way.
  while (!run.acknowledging.empty() && (run.acknowledging.front().deletion.isReady() ||
                                        qsizetype(run.acknowledging.size()) >= kParallelAcknowledgements))
    co_await _settleAcknowledgement(run);
}

QCoro::Task<void> MlsService::_settleAcknowledgement(ReceiveRun& run) {
  ReceiveRun::Acknowledgement oldest = std::move(run.acknowledging.front());
  run.acknowledging.pop_front();
  const bool deleted = co_await std::move(oldest.deletion);
  if (oldest.kept) {
    // Settled in the order the engine took the messages: the group's entry
    // is its last message (the one whose result the engine keeps), unless
    // a later one was not stored. An envelope whose deletion failed comes
    // again: a message, stored already, is then refused as used and
    // acknowledged without being shown again; a commit or a proposal, whose
    // result holds no plaintext, keeps it and is taken in once more as the
    // first time, not seen as a commit this device cannot follow.
    if (deleted || oldest.kept->applicationData)
      run.releasable.insert(oldest.kept->group, oldest.kept->message);
    else
      run.releasable.remove(oldest.kept->group);
  }
  if (!deleted) co_return;
  ++run.count;
  if (oldest.notify && run.onNewMessage) {
    try {
      co_await run.onNewMessage(*oldest.notify);
    } catch (...) {
    }
  }
}

QCoro::Task<void> MlsService::_finishRun(ReceiveRun& run) {
  while (!run.acknowledging.empty()) co_await _settleAcknowledgement(run);
  for (const QString& conversationId : run.journaled) {
    try {
      // Deleted on this device while the pass ran: nothing of it is kept.
      if (co_await sessionStore.isConversationDeleted(run.accountId, conversationId))
        co_await run.store.clearConversation(run.accountId, conversationId);
      else
        co_await run.journal.fold(conversationId);
    } catch (...) {
      // The journal stays; reads include it and the next write folds it in.
    }
  }
}

QCoro::Task<void> MlsService::_releaseKeptResults(std::shared_ptr<MlsEngine> engine, ReceiveRun& run) {
  // The engine lets go of a group's result only when it is that of these
  // bytes: a later message of the group that this pass took and could not
  // store keeps its result for the next pass.
  for (auto it = run.releasable.constBegin(); it != run.releasable.constEnd(); ++it) {
    try {
      co_await engine->releaseKeptResult(it.key(), it.value());
    } catch (...) {
      // Kept until the group's next message.
    }
  }
  run.releasable.clear();
}

QCoro::Task<EnvelopeOutcome> MlsService::_handleEnvelope(std::shared_ptr<MlsEngine> engine,
                                                         const Json& envelope, IncomingEnvelope& incoming,
                                                         QString accountId, const MlsIdentity& identity,
                                                         ReceiveRun& run) {
  const QString& conversationId = incoming.conversationId;
  std::optional<EnvelopeBody> body;
  try {
    body = EnvelopeBody::read(textOf(envelope, "ciphertext"));
  } catch (const AppException&) {
    // Not JSON, or `d` not base64.
  }
  // The server's word that it kept messages of this conversation from this
  // device, whose queue was full: told in the conversation, once for each
  // such envelope (a notice, not a message anyone sent).
  if (const auto listed = envelope.find("role"); listed != envelope.end() && *listed == "missed") {
    if (co_await _isDeleted(run, conversationId)) co_return O::discardedDeleted;
    co_await _storeNotice(run, conversationId, QStringLiteral("missed-") + incoming.envelopeId,
                          kMissedMessagesNotice);
    co_return O::noticeStored;
  }
  if (!body) co_return O::unreadable;
  const QString type = body->type.value_or(QString());
  const QByteArray group = groupId(conversationId);
  // What the server's order says the envelope is, and so what it may carry.
  const EnvelopeRole role = roleOf(envelope, type);
  const RoleRule& rule = roleRule(role.kind);
  const std::optional<qint64>& commitEpoch = role.commitEpoch;

  if (type == QLatin1String(EnvelopeBody::kWelcome)) {
    if (!rule.welcome) co_return O::unreadable;
    std::optional<EngineError> refused;
    std::optional<quint64> welcomeEpoch;
    std::optional<QByteArray> accepted;
    try {
      // A welcome joins the group of its own conversation only: one naming
      // another group would put that group's messages under this
      // conversation's, or a group nobody here asked for.
      const MlsWelcomeInfo welcome = co_await engine->inspectWelcome(_config(), body->data);
      if (welcome.group_id() != group) co_return O::unreadable;
      welcomeEpoch = welcome.epoch();
      // What the server accepted with the welcome's commit, which the
      // others merged: the state the join must reach.
      if (role.kind == RoleKind::welcome)
        accepted = co_await _acceptedGroupInfo(conversationId, welcome.epoch());
      // The other members' leaves are not tested against today's date: a
      // member that only writes keeps the leaf of its key package, whose
      // lifetime may have passed, for months.
      co_await engine->joinGroupFromWelcomeWithOptions(_config(), body->data, std::nullopt, identity.signer,
                                                       true);
    } catch (const EngineError& e) {
      refused = e;
    }
    if (!refused) {
      // A group other than the others' (one a member or the relay made
      // under the conversation's identifier) is dropped at once, before
      // anything of it is used.
      if (co_await _joinedTheOthersGroup(engine, conversationId, accepted, identity.publicKey))
        co_return O::joined;
      co_await engine->deleteGroup(group);
      co_return O::unreadable;
    }
    // A join that succeeded on an earlier pass whose activation or
    // acknowledgement failed: the group is here already. Still in the
    // welcome's epoch, it is judged by this device's own knowledge again
    // (the app may have stopped between the join and that judgement).
    if (co_await groupActive(engine, group)) {
      if (welcomeEpoch && co_await engine->groupEpoch(group) == *welcomeEpoch &&
          !co_await _joinedTheOthersGroup(engine, conversationId, std::nullopt, identity.publicKey)) {
        co_await engine->deleteGroup(group);
        co_return O::unreadable;
      }
      co_return O::rejoined;
    }
    if (!isLastingVerdict(*refused)) throw *refused;
    co_return O::unreadable;
  }
  const bool isCommit = type == QLatin1String(EnvelopeBody::kCommit);
  if (!isCommit && type != QLatin1String(EnvelopeBody::kMls)) co_return O::unreadable;
  if (isCommit ? !rule.commitBody : !rule.mlsBody) co_return O::unreadable;
  QString contentType;
  if (role.kind != RoleKind::unordered) {
    try {
      contentType = mlsMessageContentType(body->data);
      if (!rule.carries(contentType)) co_return O::unreadable;
      if (contentType == QLatin1String("commit") &&
          (!commitEpoch || quint64(*commitEpoch) != mlsMessageEpoch(body->data)))
        co_return O::unreadable;
    } catch (const EngineError&) {
      co_return O::unreadable;  // no MLS message at all
    }
  }

  // Asked and read before the engine call, so that nothing stands between
  // the decryption and the storing of its message.
  bool deleted = false;
  if (!isCommit) {
    deleted = co_await _isDeleted(run, conversationId);
    if (!deleted) co_await run.journal.prepare(conversationId);
  }
  std::optional<ProcessedMessageResult> processed;
  std::optional<EngineError> refused;
  try {
    // An external commit is taken only as a member's device coming back to
    // its own place (its earlier leaf removed, signed with that leaf's key):
    // anyone else who holds the group's information, the server among
    // them, could otherwise join, or take another device's place. An Add
    // proposal whose key package is not valid is refused as it arrives. The
    // engine keeps the result until the end of the pass releases it (or the
    // group's next message): when this process ends before what it carries
    // is stored and its envelope acknowledged, the next pass gets it again
    // for the same bytes, and stores it then.
    processed = co_await engine->processMessageKeepingResult(group, body->data, true, true);
  } catch (const EngineError& e) {
    refused = e;
  }
  if (processed) {
    incoming.kept = KeptMessage{group, body->data, processed->application_data().has_value()};
    if (context_->afterMessageProcessed) context_->afterMessageProcessed();
  }
  if (refused) {
    // A refusal may only mean that an envelope this one needs (a welcome, a
    // commit) was left on the server earlier in the pass.
    if (!isLastingVerdict(*refused) || run.heldBack.contains(conversationId)) throw *refused;
    // A commit that refers to a proposal not here yet waits for it, with its
    // conversation, for a while: the proposal may still be on its way.
    if (refused->message().contains(QLatin1String(kUnknownProposal))) {
      const qint64 now = context_->nowMs();
      const qint64 since = context_->heldSinceMs.value(incoming.envelopeId, now);
      if (now - since < kProposalWait.count()) {
        context_->heldSinceMs.insert(incoming.envelopeId, since);
        throw *refused;
      }
      context_->heldSinceMs.remove(incoming.envelopeId);
    }
    // The server's one commit of the epoch this device is in, which its
    // engine cannot take (a proposal it refers to never came here, say):
    // every later message of the others is in epochs this device will never
    // reach, so it comes back by an external commit at the end of the pass.
    if (contentType == QLatin1String("commit") && commitEpoch)
      co_await _recordCannotFollow(engine, conversationId, quint64(*commitEpoch));
    co_return O::unreadable;
  }
  const ProcessedMessageResult& result = *processed;
  context_->heldSinceMs.remove(incoming.envelopeId);  // a commit whose proposal came in the end
  bool removed = false;
  if (result.staged_commit_merged()) {
    std::exception_ptr failure;
    try {
      co_await engine->mergePendingCommit(group);
    } catch (...) {
      failure = std::current_exception();
    }
    // The commit is merged already; the follow-up merge only fails when that
    // commit removed this device, leaving the group inactive.
    if (failure) {
      if (co_await groupActive(engine, group)) std::rethrow_exception(failure);
      removed = true;
    }
  }
  if (result.staged_commit_merged()) co_await _dropUnbuiltCommit(run, conversationId, result.epoch());
  if (isCommit && !removed && role.kind == RoleKind::commit && commitEpoch)
    co_await _checkPostedGroupInfo(engine, run, conversationId, quint64(*commitEpoch),
                                   result.sender_leaf_index());
  if (isCommit) co_return removed ? O::removedFromGroup : O::commitApplied;
  // From here on the message is decrypted: the engine will never take it
  // again, so whatever it holds is all there is.
  if (!result.application_data()) co_return result.is_proposal() ? O::proposalStored : O::unreadable;

  const QByteArray& data = *result.application_data();
  Json payload;
  try {
    payload = decodeJson(data);
  } catch (const AppException&) {
    co_return O::unreadable;
  }
  if (!payload.is_object()) co_return O::unreadable;
  auto discard = []() -> QCoro::Task<> { co_return; };
  auto isDeleted = [deleted]() -> QCoro::Task<bool> { co_return deleted; };
  if (co_await HiddenConversationDelivery::discardIfHidden(discard, isDeleted)) co_return O::discardedDeleted;

  std::optional<ApplicationPayload::Received> received;
  try {
    received = ApplicationPayload::read(data, incoming.envelopeId, QDateTime::currentMSecsSinceEpoch());
  } catch (const AppException&) {
    co_return O::unreadable;  // bad numbers
  }
  if (!received) co_return O::unreadable;
  if (const auto* reaction = std::get_if<ApplicationPayload::ReceivedReaction>(&*received)) {
    co_await run.store.addReaction(accountId, conversationId, reaction->targetId, reaction->reactionId);
    co_return O::reactionCounted;
  }
  // In the journal, flushed to disk, before anything else happens.
  const LocalMessage message = incomingMessage(std::get<ApplicationPayload::ReceivedMessage>(*received));
  if (!run.journaled.contains(conversationId)) run.journaled.append(conversationId);
  const bool added = co_await run.journal.append(conversationId, message);
  co_return added ? O::messageStored : O::messageNotStored;
}
