// MlsService::receivePending: one pass over this device's envelope queue.
#include <QDateTime>
#include <algorithm>
#include <array>
#include <vector>

#include "core/application_payload.h"
#include "core/conversation_visibility_filter.h"
#include "core/envelope_body.h"
#include "core/mls_service.h"
#include "core/mls_service_internal.h"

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
    {O::messageQueued, false, false, false},
    {O::skipped, false, false, false},
}};

// Whether the engine holds the group and it is active; false when it cannot
// tell.
QCoro::Task<bool> groupActive(std::shared_ptr<MlsEngine> engine, QByteArray group) {
  try {
    co_return co_await engine->groupIsActive(group);
  } catch (...) {
    co_return false;
  }
}

constexpr qsizetype kParallelAcknowledgements = 8;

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

QCoro::Task<int> MlsService::receivePending(QString accountId, QString deviceId, LocalMessageStore store,
                                            NewMessageCallback onNewMessage) {
  // Kept alive for the whole pass, whatever happens to this service object's
  // caller meanwhile.
  const std::shared_ptr<ClientContext> context = context_;
  if (!context->receiveLifecycle.tryBegin()) co_return 0;

  std::optional<MlsIdentity> identity;
  std::shared_ptr<MlsEngine> engine;
  Json envelopes;
  try {
    engine = co_await _ensureEngine();
    identity = co_await _identityService().ensureIdentity();
    envelopes = co_await api.envelopes(deviceId);
  } catch (...) {
    if (identity) identity->wipe();
    context->receiveLifecycle.finish();
    throw;
  }

  ReceiveBatch batch;
  batch.accountId = accountId;
  batch.store = store;
  batch.onNewMessage = onNewMessage;
  for (const Json& envelope : envelopes) {
    if (!envelope.is_object()) continue;
    const QString envelopeId = textOf(envelope, "id");
    const QString conversationId = textOf(envelope, "conversation_id");
    try {
      IncomingEnvelope incoming;
      incoming.envelopeId = envelopeId;
      incoming.conversationId = conversationId;
      const EnvelopeOutcome outcome =
          co_await _handleEnvelope(engine, envelope, incoming, accountId, *identity, batch);
      if (outcome == EnvelopeOutcome::messageQueued) {
        batch.queue(conversationId, envelopeId, std::move(*incoming.message));
        if (batch.isFull()) co_await _flush(batch);
        continue;
      }
      const EnvelopeOutcomeRule& rule = envelopeOutcomeRule(outcome);
      if (rule.activatesDevice) co_await api.activateMlsDevice(conversationId, deviceId);
      if (rule.acknowledges) {
        co_await api.acknowledgeEnvelope(envelopeId);
        ++batch.count;
      }
    } catch (...) {
      // The envelope stays on the server for a later pass.
    }
  }
  co_await _flush(batch);
  identity->wipe();
  context->receiveLifecycle.finish();
  co_return batch.count;
}

void ReceiveBatch::queue(const QString& conversationId, const QString& envelopeId, LocalMessage message) {
  if (!pending.contains(conversationId)) order.append(conversationId);
  pending[conversationId].append({envelopeId, std::move(message)});
  ++size;
}

QCoro::Task<void> MlsService::_flush(ReceiveBatch& batch, std::optional<QString> onlyConversation) {
  const QStringList conversations = onlyConversation ? QStringList{*onlyConversation} : batch.order;
  for (const QString& conversationId : conversations) {
    if (!batch.pending.contains(conversationId)) continue;
    const QList<ReceiveBatch::Entry> entries = batch.pending.take(conversationId);
    batch.order.removeAll(conversationId);
    batch.size -= int(entries.size());
    // Messages of a conversation deleted on this device are dropped;
    // otherwise they go into the archive in one write, and each envelope is
    // acknowledged once its message is there.
    QList<bool> added;
    EnvelopeOutcome stored = EnvelopeOutcome::messageStored;
    try {
      auto discard = []() -> QCoro::Task<> { co_return; };
      auto deleted = [this, &batch, conversationId]() -> QCoro::Task<bool> {
        co_return co_await sessionStore.isConversationDeleted(batch.accountId, conversationId);
      };
      if (co_await HiddenConversationDelivery::discardIfHidden(discard, deleted)) {
        stored = EnvelopeOutcome::discardedDeleted;
      } else {
        QList<LocalMessage> messages;
        for (const ReceiveBatch::Entry& entry : entries) messages.append(entry.message);
        added = co_await batch.store.appendAll(batch.accountId, conversationId, std::move(messages));
      }
    } catch (...) {
      continue;  // none of them is acknowledged
    }
    // Their envelopes are acknowledged a few at a time: the messages are in
    // the archive already, so the order of the deletions does not matter.
    QList<bool> acknowledged;
    for (qsizetype start = 0; start < entries.size(); start += kParallelAcknowledgements) {
      std::vector<QCoro::Task<bool>> deletions;
      for (qsizetype i = start; i < std::min(entries.size(), start + kParallelAcknowledgements); ++i)
        deletions.push_back(acknowledgeQuietly(api, entries[i].envelopeId));
      for (QCoro::Task<bool>& deletion : deletions) acknowledged.append(co_await std::move(deletion));
    }
    for (qsizetype i = 0; i < entries.size(); ++i) {
      if (!acknowledged[i]) continue;
      const EnvelopeOutcome outcome =
          stored == EnvelopeOutcome::discardedDeleted
              ? stored
              : (added.value(i) ? EnvelopeOutcome::messageStored : EnvelopeOutcome::messageNotStored);
      if (envelopeOutcomeRule(outcome).notifies && batch.onNewMessage) {
        try {
          co_await batch.onNewMessage(conversationId);
        } catch (...) {
        }
      }
      ++batch.count;
    }
  }
}

QCoro::Task<EnvelopeOutcome> MlsService::_handleEnvelope(std::shared_ptr<MlsEngine> engine,
                                                         const Json& envelope, IncomingEnvelope& incoming,
                                                         QString accountId, const MlsIdentity& identity,
                                                         ReceiveBatch& batch) {
  const QString& conversationId = incoming.conversationId;
  const std::optional<EnvelopeBody> body = EnvelopeBody::read(textOf(envelope, "ciphertext"));
  if (!body) co_return O::skipped;
  const QString type = body->type.value_or(QString());
  const QByteArray group = groupId(conversationId);

  if (type == QLatin1String(EnvelopeBody::kWelcome)) {
    bool joined = true;
    try {
      co_await engine->joinGroupFromWelcome(_config(), body->data, std::nullopt, identity.signer);
    } catch (...) {
      joined = false;
    }
    if (joined) co_return O::joined;
    // A join that succeeded on an earlier pass whose activation or
    // acknowledgement failed: the group is here already.
    if (co_await groupActive(engine, group)) co_return O::rejoined;
    co_return O::skipped;
  }
  const bool isCommit = type == QLatin1String(EnvelopeBody::kCommit);
  if (!isCommit && type != QLatin1String(EnvelopeBody::kMls)) co_return O::skipped;

  const ProcessedMessageResult result = co_await engine->processMessage(group, body->data);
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
  if (isCommit) co_return removed ? O::removedFromGroup : O::commitApplied;
  if (!result.application_data()) co_return result.is_proposal() ? O::proposalStored : O::skipped;

  const QByteArray& data = *result.application_data();
  const Json payload = decodeJson(data);
  if (!payload.is_object()) co_return O::skipped;
  const bool isReaction = payload.value("kind", Json()) == ApplicationPayload::kReaction;
  if (isReaction) {
    // The conversation's messages queued so far go into the archive first,
    // so a reaction finds its target among them.
    co_await _flush(batch, conversationId);
    auto discard = []() -> QCoro::Task<> { co_return; };
    auto deleted = [this, accountId, conversationId]() -> QCoro::Task<bool> {
      co_return co_await sessionStore.isConversationDeleted(accountId, conversationId);
    };
    if (co_await HiddenConversationDelivery::discardIfHidden(discard, deleted)) co_return O::discardedDeleted;
  }

  std::optional<ApplicationPayload::Received> received;
  std::exception_ptr unreadable;
  try {
    received = ApplicationPayload::read(data, incoming.envelopeId, QDateTime::currentMSecsSinceEpoch());
  } catch (...) {
    unreadable = std::current_exception();
  }
  if (unreadable) {
    // Dropped as any other message when the conversation is deleted here.
    if (!isReaction && co_await sessionStore.isConversationDeleted(accountId, conversationId))
      co_return O::discardedDeleted;
    std::rethrow_exception(unreadable);
  }
  if (!received) co_return O::skipped;
  if (const auto* reaction = std::get_if<ApplicationPayload::ReceivedReaction>(&*received)) {
    co_await batch.store.addReaction(accountId, conversationId, reaction->targetId, reaction->reactionId);
    co_return O::reactionCounted;
  }
  // Stored with the conversation's other messages of this pass, and
  // acknowledged once there (or dropped when the conversation is deleted).
  incoming.message = incomingMessage(std::get<ApplicationPayload::ReceivedMessage>(*received));
  co_return O::messageQueued;
}
