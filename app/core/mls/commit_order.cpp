// MlsService: the order of this device's commits (docs/group-commits.md).
// Every commit claims its epoch on the server, is recorded before the engine
// builds it and posted again, the same bytes, until the server accepted it;
// a commit another device's overtook brings this device back by an external
// commit from group information a member signed.
#include <mls/secure_bytes.h>

#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <algorithm>
#include <chrono>

#include "core/base/base64_codec.h"
#include "core/mls/mls_service.h"
#include "core/mls/mls_service_internal.h"
#include "core/net/envelope_body.h"

using namespace mls_service_internal;

namespace {

// How often a commit waiting for its epoch's claim asks again: every quarter
// of a second after a refusal without Retry-After, and within a second at
// most after one with it, so that an epoch that moves meanwhile is seen soon.
constexpr std::chrono::milliseconds kClaimRetry{250};
constexpr std::chrono::milliseconds kClaimPoll{1000};
// Rejoins tried in a row before giving up for now.
constexpr int kRejoinAttempts = 3;
// How the engine refuses an external join while it holds the group.
constexpr const char* kGroupHereAlready = "A group with this identifier already exists";

// Group information as the server keeps it (the bare GroupInfo, base64) in
// the MLSMessage an external join reads: protocol version 1, wire format
// mls_group_info (4).
QByteArray groupInfoMessage(const QByteArray& groupInfo) {
  return QByteArray("\x00\x01\x00\x04", 4) + groupInfo;
}

std::optional<QString> base64Of(const std::optional<QByteArray>& bytes) {
  if (!bytes) return std::nullopt;
  return base64UrlEncode(*bytes);
}

// Whom a rejoin trusts: the signature keys of the other members of this
// device's own last state of the group, and that state's epoch; and whether
// that state is the one a commit of this device's own was made from.
struct RejoinTrust {
  QList<QByteArray> keys;
  quint64 epoch = 0;
  bool beforeOwnCommit = false;
};

QCoro::Task<RejoinTrust> rejoinTrustOf(std::shared_ptr<MlsEngine> engine, QByteArray group) {
  RejoinTrust trust;
  const QList<MlsMemberInfo> members = co_await engine->groupMembers(group);
  const uint32_t own = co_await engine->groupOwnIndex(group);
  for (const MlsMemberInfo& member : members)
    if (member.leaf_index() != own) trust.keys.append(member.signature_key());
  trust.epoch = co_await engine->groupEpoch(group);
  co_return trust;
}

RejoinTrust rejoinTrustOf(const PendingCommit& record) {
  RejoinTrust trust;
  for (const QString& key : record.trusted) trust.keys.append(base64DecodePadded(key));
  trust.epoch = record.fromEpoch.value_or(0);
  trust.beforeOwnCommit = record.kind == PendingCommit::Kind::commit;
  return trust;
}

void keepTrust(PendingCommit& record, const RejoinTrust& trust) {
  record.trusted.clear();
  for (const QByteArray& key : trust.keys) record.trusted.append(base64UrlEncode(key));
  record.fromEpoch = trust.epoch;
}

bool sameKey(const QByteArray& a, const QByteArray& b) {
  return mls::constant_time_equal(reinterpret_cast<const uint8_t*>(a.constData()), size_t(a.size()),
                                  reinterpret_cast<const uint8_t*>(b.constData()), size_t(b.size()));
}

bool holdsKey(const QList<QByteArray>& keys, const QByteArray& key) {
  return std::any_of(keys.begin(), keys.end(), [&](const QByteArray& k) { return sameKey(k, key); });
}

// Whether `keys` are exactly the trusted members and this device.
bool sameMembers(const QList<QByteArray>& keys, const RejoinTrust& trust, const QByteArray& ownKey) {
  if (qsizetype(keys.size()) != trust.keys.size() + 1) return false;
  return holdsKey(keys, ownKey) && std::all_of(trust.keys.begin(), trust.keys.end(),
                                               [&](const QByteArray& key) { return holdsKey(keys, key); });
}

// Whether this device may rejoin its group from the group information
// (an MLSMessage) the server gave for `epoch`: it is valid in itself, of
// this conversation's group, of that epoch, which is not below this
// device's own (above it for a device that could not take the group's next
// commit), signed by another member of this device's own state, and this
// device's key is in it (the join takes its old place, never a new one).
// Group information this device signed itself proves nobody else holds
// that state; it is joined only when it is the very state a commit of this
// device's own was made from (its epoch, exactly its members), which the
// server accepted from this device before.
bool mayRejoinFrom(const QByteArray& message, const QByteArray& group, uint64_t epoch, const RejoinTrust& trust,
                   const QByteArray& ownKey, bool behind) {
  std::optional<GroupInfoSummary> summary;
  try {
    summary = groupInfoSummary(message);
  } catch (const EngineError&) {
    return false;
  }
  if (summary->group_id() != group || summary->epoch() != epoch) return false;
  if (behind ? epoch <= trust.epoch : epoch < trust.epoch) return false;
  if (!holdsKey(summary->member_signature_keys(), ownKey)) return false;
  if (holdsKey(trust.keys, summary->signer_signature_key())) return true;
  return trust.beforeOwnCommit && epoch == trust.epoch && sameKey(summary->signer_signature_key(), ownKey) &&
         sameMembers(summary->member_signature_keys(), trust, ownKey);
}

// The bare GroupInfo of an MLSMessage of wire format mls_group_info, as the
// server keeps it.
std::optional<QByteArray> bareGroupInfo(const std::optional<QByteArray>& message) {
  if (!message || message->size() < 4) return std::nullopt;
  return message->mid(4);
}

}  // namespace

std::chrono::steady_clock::time_point MlsService::_changeDeadline(const QString& conversationId) const {
  const auto it = context_->groupChangeDeadlines.find(conversationId);
  if (it != context_->groupChangeDeadlines.end()) return it->second;
  return std::chrono::steady_clock::now() + kGroupChangeDeadline;
}

QCoro::Task<MlsService::ClaimAnswer> MlsService::_waitForClaim(QString conversationId, quint64 epoch,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::function<QCoro::Task<bool>()> between) {
  for (;;) {
    std::chrono::milliseconds pause = kClaimRetry;
    try {
      co_await api.claimCommit(conversationId, epoch);
      co_return ClaimAnswer::granted;
    } catch (const ApiException& e) {
      // A server that keeps no commit order leaves it to chance, as before
      // claims existed: the commit goes ahead unclaimed rather than never.
      if (isUnknownRoute(e)) co_return ClaimAnswer::unordered;
      if (refusedAs(e, 409, "epoch_behind")) co_return ClaimAnswer::behind;
      if (refusedAs(e, 409, "epoch_ahead")) co_return ClaimAnswer::ahead;
      if (!refusedAs(e, 409, "epoch_claimed") && !refusedAs(e, 409, "epoch_unsettled")) throw;
      if (std::chrono::steady_clock::now() >= deadline) throw;
      // Asked again when the server says, and within a second at most: the
      // epoch may move meanwhile, and the wait then ends at once.
      if (const std::optional<int> seconds = e.retryAfterSeconds(); seconds && *seconds > 0)
        pause = std::min<std::chrono::milliseconds>(std::chrono::seconds(*seconds), kClaimPoll);
    }
    if (between && co_await between()) co_return ClaimAnswer::moved;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    co_await QCoro::sleepFor(std::clamp(left, std::chrono::milliseconds(0), pause));
  }
}

// Two devices committing from one epoch would split the group: each would
// merge its own commit at once and refuse the other's. So every commit of
// this device first claims its epoch on the server, and the server accepts
// only the holder's commit of its current epoch; a device that is refused
// takes in the other device's commit and looks at the group again in the new
// epoch.
QCoro::Task<std::optional<MlsService::EpochClaim>> MlsService::_claimEpoch(std::shared_ptr<MlsEngine> engine,
                                                                           QString conversationId) {
  co_await _settlePendingCommit(engine, conversationId);
  const QByteArray group = groupId(conversationId);
  const uint64_t epoch = co_await engine->groupEpoch(group);
  const auto deadline = _changeDeadline(conversationId);
  // While another device holds the epoch, its commit is on its way to this
  // device's queue, or already in it: it is taken in, and the group looked
  // at again once it moved.
  std::function<QCoro::Task<bool>()> between = [this, engine, conversationId, group,
                                                epoch]() -> QCoro::Task<bool> {
    co_await _receiveQuietly();
    // The pass may have found a commit this device cannot take: it
    // rejoins, and the change fails, not having happened.
    co_await _settlePendingCommit(engine, conversationId);
    co_return co_await engine->groupEpoch(group) != epoch;
  };
  for (;;) {
    ClaimAnswer answer;
    try {
      answer = co_await _waitForClaim(conversationId, epoch, deadline, between);
    } catch (const ApiException& e) {
      if (!refusedAs(e, 409, "epoch_claimed") && !refusedAs(e, 409, "epoch_unsettled")) throw;
      throw StateError(QString::fromUtf8(kGroupChangeBusy));
    }
    switch (answer) {
      case ClaimAnswer::granted:
        co_return EpochClaim{epoch, true};
      case ClaimAnswer::unordered:
        co_return EpochClaim{epoch, false};
      case ClaimAnswer::moved:
        co_return std::nullopt;
      case ClaimAnswer::ahead:
        // Only a commit of this device's own that may not have reached the
        // server puts it in an epoch the server does not know; it is
        // settled (and rejoins when another device's commit overtook it).
        // Without one, this is the server's word alone, which never makes
        // this device give up its state: the change fails with the refusal.
        if (!co_await _pendingCommits().get(conversationId))
          throw ApiException(409, QStringLiteral("epoch_ahead"));
        co_await _settlePendingCommit(engine, conversationId);
        co_return std::nullopt;
      case ClaimAnswer::behind:
        // The commits this device lacks are in its queue, or on their way.
        if (co_await between()) co_return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) throw StateError(QString::fromUtf8(kGroupChangeBusy));
        co_await QCoro::sleepFor(kClaimRetry);
        break;
    }
  }
}

PendingCommits MlsService::_pendingCommits() const {
  return PendingCommits(sessionStore.storage, context_, context_->engineAccountId);
}

QCoro::Task<void> MlsService::_commitInOrder(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                             uint64_t epoch, std::function<QCoro::Task<BuiltCommit>()> build,
                                             QStringList welcomed, Json present, QString ownDevice,
                                             QStringList addMembers) {
  const PendingCommits records = _pendingCommits();
  PendingCommit record;
  record.epoch = epoch;
  record.addMembers = addMembers;
  // Whom a rejoin would trust, should this commit be overtaken or lost: the
  // other members of the group before it (never the devices it adds, whose
  // key packages only the server vouches for).
  keepTrust(record, co_await rejoinTrustOf(engine, groupId(conversationId)));
  // Recorded before the engine merges anything: a crash inside the build
  // leaves a record that tells whether the commit was merged.
  co_await records.put(conversationId, record);
  std::optional<BuiltCommit> built;
  std::exception_ptr failure;
  try {
    // The server checks the new members (they exist, have not blocked this
    // account, fit in the conversation) before anything is merged here.
    for (const QString& account : addMembers) co_await _addMember(conversationId, account);
    built = co_await build();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The engine wrote nothing. The claim goes back too, so that another
    // device's change does not wait for its lease to end; should that fail,
    // the lease ends as usual.
    try {
      co_await records.remove(conversationId);
    } catch (...) {
    }
    try {
      co_await api.releaseCommitClaim(conversationId, epoch);
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  record.built = true;
  record.commit = EnvelopeBody::encode(QString::fromLatin1(EnvelopeBody::kCommit), built->commit);
  record.groupInfo = base64Of(built->groupInfo);
  if (built->welcome) {
    const QString welcome =
        EnvelopeBody::encode(QString::fromLatin1(EnvelopeBody::kWelcome), *built->welcome);
    for (const QString& deviceId : welcomed) record.welcomes.append({deviceId, welcome});
  }
  try {
    co_await records.put(conversationId, record);
  } catch (...) {
    // Posted from memory all the same; should it fail too, the record of the
    // build tells the next attempt that this commit is lost.
  }
  const PostOutcome outcome = co_await _settleRecorded(engine, conversationId, record);
  if (outcome == PostOutcome::unordered) co_await _postUnordered(conversationId, record, present, ownDevice);
}

QCoro::Task<void> MlsService::_postUnordered(QString conversationId, PendingCommit record, Json present,
                                             QString ownDevice) {
  if (ownDevice.isEmpty()) {
    const Json me = co_await api.me();
    ownDevice = textOf(me, "current_device_id");
    present = co_await api.conversationMlsDevices(conversationId);
  }
  // A server without the commit route: the commit and each welcome as
  // envelopes of their own.
  co_await _postToDevices(record.commit, conversationId, present, ownDevice, std::nullopt);
  for (const auto& [deviceId, welcome] : record.welcomes) {
    co_await api.activateMlsDevice(conversationId, deviceId);
    co_await api.sendEnvelope(welcome, conversationId, deviceId, std::nullopt);
  }
  co_await _pendingCommits().remove(conversationId);
}

QCoro::Task<MlsService::PostOutcome> MlsService::_postRecorded(std::shared_ptr<MlsEngine> engine,
                                                               QString conversationId, PendingCommit record) {
  const PendingCommits records = _pendingCommits();
  bool gone = false;
  std::exception_ptr refusal;
  try {
    co_await api.postCommit(conversationId, record.epoch, record.commit, record.groupInfo, record.welcomes,
                            record.addMembers);
  } catch (const ApiException& e) {
    // Never taken (another device's commit took the epoch, or the server
    // cannot tie this one to the group information it holds): this device's
    // state left the server's chain.
    if (refusedAs(e, 409, "commit_superseded") || refusedAs(e, 409, "epoch_behind") ||
        refusedAs(e, 409, "epoch_ahead") || refusedAs(e, 409, "commit_not_chained"))
      co_return PostOutcome::superseded;
    if (refusedAs(e, 409, "claim_not_held")) co_return PostOutcome::claimLost;
    gone = refusedAs(e, 404, "conversation_not_found") || refusedAs(e, 403, "not_a_member") ||
           refusedAs(e, 403, "device_not_in_group");
    if (!gone && isUnknownRoute(e)) co_return PostOutcome::unordered;
    if (!gone) throw;
    refusal = std::current_exception();
  }
  if (gone) {
    // Nobody will ever take this commit: the record goes, and the change
    // that made it fails.
    co_await records.remove(conversationId);
    std::rethrow_exception(refusal);
  }
  // An external commit waits, unmerged, for the server to take it; the
  // rejoin it completes is told in the conversation, however it completes
  // (at once, or posted again after a lost answer or a restart).
  if (record.kind == PendingCommit::Kind::rejoin) co_await _completeRejoin(engine, conversationId, record);
  try {
    co_await records.remove(conversationId);
  } catch (...) {
    // Posted again later, the commit is answered as accepted already.
  }
  co_return PostOutcome::accepted;
}

QCoro::Task<void> MlsService::_completeRejoin(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                              PendingCommit record) {
  const QByteArray group = groupId(conversationId);
  std::exception_ptr failure;
  try {
    co_await engine->mergePendingCommit(group);
  } catch (...) {
    failure = std::current_exception();
  }
  // Merged already by an earlier post whose record stayed: the group is here.
  if (failure && !co_await groupActive(engine, group)) std::rethrow_exception(failure);
  // One notice per rejoin: its id is the rejoin's, so that a second
  // completion of the same one adds nothing.
  LocalMessage notice;
  notice.id = QStringLiteral("rejoined-") +
              QString::fromLatin1(
                  QCryptographicHash::hash(record.commit.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
  notice.text = QString::fromUtf8(kRejoinedNotice);
  notice.sentAt = QDateTime::currentMSecsSinceEpoch();
  LocalMessageStore store(sessionStore.storage, context_);
  co_await store.append(context_->engineAccountId, conversationId, notice);
}

QCoro::Task<MlsService::PostOutcome> MlsService::_settleRecorded(std::shared_ptr<MlsEngine> engine,
                                                                 QString conversationId, PendingCommit record,
                                                                 bool patient) {
  for (int tries = 1;; ++tries) {
    PostOutcome outcome;
    std::exception_ptr transient;
    try {
      outcome = co_await _postRecorded(engine, conversationId, record);
    } catch (const ApiException& e) {
      if (e.statusCode() < 500 || isUnknownRoute(e)) throw;
      transient = std::current_exception();
    } catch (const TransportException&) {
      transient = std::current_exception();
    } catch (const TimeoutException&) {
      transient = std::current_exception();
    }
    if (transient) {
      // No answer: the same bytes again, which the server answers as
      // accepted if it took them.
      if (tries >= kPostAttempts) std::rethrow_exception(transient);
      co_await QCoro::sleepFor(kPostRetry * tries);
      continue;
    }
    if (outcome == PostOutcome::superseded) {
      co_await _rejoin(engine, conversationId, patient);
      throw StateError(QString::fromUtf8(kCommitOvertaken));
    }
    if (outcome != PostOutcome::claimLost) co_return outcome;
    // This device's claim lapsed and another device took the epoch. Should
    // that one never commit, its claim lapses in turn and this commit can
    // still go: claim the epoch again.
    const auto deadline = patient ? _changeDeadline(conversationId) : std::chrono::steady_clock::now();
    ClaimAnswer answer;
    try {
      answer = co_await _waitForClaim(conversationId, record.epoch, deadline);
    } catch (const ApiException& e) {
      if (!refusedAs(e, 409, "epoch_claimed")) throw;
      throw ApiException(409, QStringLiteral("claim_not_held"));
    }
    // Granted, or another device's commit is in and ours is refused next;
    // anything else is the server's to say when the commit is posted again.
    if (answer == ClaimAnswer::unordered) co_return PostOutcome::unordered;
  }
}

QCoro::Task<bool> MlsService::_settlePendingCommit(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                                   bool patient) {
  const PendingCommits records = _pendingCommits();
  const std::optional<PendingCommit> record = co_await records.get(conversationId);
  if (!record) co_return false;
  if (record->kind == PendingCommit::Kind::addition) {
    // Being finished by this very settle, further up.
    if (context_->finishingAdditions.contains(conversationId)) co_return false;
    co_await _finishAdditions(conversationId, *record);
    co_return true;
  }
  if (record->built) {
    // A server that has stopped keeping the order takes the commit as
    // envelopes; only then is the record done with.
    if (co_await _settleRecorded(engine, conversationId, *record, patient) == PostOutcome::unordered)
      co_await _postUnordered(conversationId, *record, Json::array(), QString());
    co_return true;
  }
  if (record->kind == PendingCommit::Kind::commit) {
    std::optional<uint64_t> epoch;
    try {
      epoch = co_await engine->groupEpoch(groupId(conversationId));
    } catch (const EngineError&) {
      // No group here any more: nothing to post.
    }
    // The group's first commit, the creator's, stopped inside its build:
    // nobody else holds the group, and whether or not the engine merged it,
    // its welcomes never went out. The group is made again and its first
    // commit with it.
    if (epoch && record->epoch == 0 && *epoch <= 1) {
      co_await _remakeFirstCommit(engine, conversationId);
      co_return true;
    }
    // Still in the epoch of the record, the engine never merged that commit;
    // two epochs or more further, the group went on by other devices'
    // commits (after a commit of its own that no one else has, this device
    // could never take another one in). One epoch further, a receive pass
    // would have dropped the record had that epoch come from another device's
    // commit.
    if (!epoch || *epoch == record->epoch || *epoch > record->epoch + 1) {
      if (record->addMembers.isEmpty()) {
        co_await records.remove(conversationId);
      } else {
        // An addition whose commit never went out: made again.
        co_await _recordAddition(conversationId, record->addMembers);
        co_await _settlePendingCommit(engine, conversationId, patient);
      }
      co_return true;
    }
  }
  // Merged, but its bytes were never kept, or a rejoin stopped halfway or is
  // due (this device cannot take the group's accepted commit): no other
  // device can ever be in this device's epoch.
  if (co_await _rejoin(engine, conversationId, patient)) {
    // The addition that commit was is made again, from the new epoch.
    if (!record->addMembers.isEmpty()) {
      try {
        co_await _recordAddition(conversationId, record->addMembers);
      } catch (...) {
      }
    }
    throw StateError(QString::fromUtf8(kCommitOvertaken));
  }
  co_return true;
}

QCoro::Task<void> MlsService::_addMember(QString conversationId, QString accountId) {
  try {
    co_await api.addConversationMember(conversationId, accountId);
  } catch (const ApiException& e) {
    // A member already: an addition made again after it stopped.
    if (!refusedAs(e, 409, "already_member")) throw;
  }
}

QCoro::Task<void> MlsService::_recordAddition(QString conversationId, QStringList accounts) {
  PendingCommit addition;
  addition.kind = PendingCommit::Kind::addition;
  addition.addMembers = accounts;
  co_await _pendingCommits().put(conversationId, addition);
}

QCoro::Task<void> MlsService::_finishAdditions(QString conversationId, PendingCommit record) {
  context_->finishingAdditions.insert(conversationId);
  std::exception_ptr failure;
  try {
    // Each account as the server and its resolution tell now: a member
    // already has its missing devices added, any other is added whole.
    Json members = Json::array();
    for (const Json& conversation : co_await api.conversations())
      if (conversation.is_object() && textOf(conversation, "id") == conversationId)
        members = conversation.value("members", Json::array());
    for (const QString& account : record.addMembers) {
      std::optional<QString> username;
      for (const Json& member : members)
        if (member.is_object() && textOf(member, "id") == account) username = textOf(member, "username");
      if (!username) {
        // Not a member: nothing of this addition reached the server.
        continue;
      }
      const Json answer = co_await api.resolveContact(*username);
      const auto contact = answer.find("contact");
      if (contact == answer.end() || !contact->is_object()) continue;
      co_await _completeParticipant(conversationId, *contact);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  context_->finishingAdditions.remove(conversationId);
  if (failure) std::rethrow_exception(failure);
  // The addition's own commit replaced the record once it was recorded; an
  // addition record still there has nothing left to do.
  const std::optional<PendingCommit> now = co_await _pendingCommits().get(conversationId);
  if (now && now->kind == PendingCommit::Kind::addition) co_await _pendingCommits().remove(conversationId);
}

QCoro::Task<void> MlsService::_remakeFirstCommit(std::shared_ptr<MlsEngine> engine, QString conversationId) {
  const Json me = co_await api.me();
  const QString ownDevice = textOf(me, "current_device_id");
  const QString ownAccount = me.contains("account") && me["account"].is_object() ? textOf(me["account"], "id")
                                                                                 : QString();
  // Who the conversation was made with: its other members, as the server
  // lists them, and their active devices as they resolve now.
  Json members = Json::array();
  for (const Json& conversation : co_await api.conversations())
    if (conversation.is_object() && textOf(conversation, "id") == conversationId)
      members = conversation.value("members", Json::array());
  QList<Json> contacts;
  for (const Json& member : members) {
    if (!member.is_object() || textOf(member, "id") == ownAccount) continue;
    const Json answer = co_await api.resolveContact(textOf(member, "username"));
    if (const auto contact = answer.find("contact"); contact != answer.end() && contact->is_object())
      contacts.append(*contact);
  }
  const QByteArray group = groupId(conversationId);
  try {
    co_await engine->deleteGroup(group);
  } catch (const EngineError&) {
    // Nothing of it was written.
  }
  MlsIdentity identity = co_await _identityService().ensureIdentity();
  std::exception_ptr failure;
  try {
    co_await engine->createGroup(_config(), identity.signer, identity.publicKey, identity.publicKey, group,
                                 std::nullopt);
    const KeyPackages packages = co_await _firstAdditionPackages(me, contacts);
    const std::function<QCoro::Task<BuiltCommit>()> build = _additionOf(engine, group, identity, packages);
    co_await _commitInOrder(engine, conversationId, 0, build, packages.deviceIds(), Json::array(), ownDevice);
  } catch (...) {
    failure = std::current_exception();
  }
  identity.wipe();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MlsService::_settlePendingCommits(std::shared_ptr<MlsEngine> engine) {
  QStringList conversations;
  try {
    conversations = (co_await _pendingCommits().all()).keys();
  } catch (...) {
    co_return;
  }
  for (const QString& conversationId : conversations) {
    // A group change of the conversation is running: it settles the record
    // itself, before its own commit.
    if (context_->groupChanges.count(conversationId)) continue;
    // Within the pass, nothing waits for another device's claim: what is
    // claimed elsewhere is tried again by the next pass.
    std::function<QCoro::Task<void>()> settle = [this, engine, conversationId]() -> QCoro::Task<void> {
      co_await _settlePendingCommit(engine, conversationId, false);
    };
    try {
      co_await runChained<void>(context_->groupChanges, conversationId, settle);
    } catch (...) {
      // Tried again by the next pass or group change.
    }
  }
}

QCoro::Task<bool> MlsService::_rejoin(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                      bool patient) {
  // First what this device can still read of its own epochs.
  co_await _receiveQuietly();
  const PendingCommits records = _pendingCommits();
  const QByteArray group = groupId(conversationId);
  const std::optional<PendingCommit> due = co_await records.get(conversationId);
  const bool behind = due && due->behind;
  // A device merely behind, or one epoch ahead of what the server kept, may
  // stay where it is when the group cannot be joined: its state is still
  // the others' (or theirs of an epoch before).
  const bool mayStay = behind || (due && due->ahead);
  MlsIdentity identity = co_await _identityService().ensureIdentity();
  std::exception_ptr failure;
  bool rejoined = false;
  bool stays = false;
  QString refusal;  // the server's last, when an attempt did not get through
  try {
    // Whom this device trusts to tell it what the group is now: the other
    // members of its own state of the group, read before that state goes and
    // kept in the record from then on. What the server says alone counts for
    // nothing: group information it made itself, or signed by this device,
    // is never joined.
    // A commit of this device's own is recorded with the trust of the state
    // before it (its own commit, merged here, may have added devices), and a
    // rejoin whose external commit was built has deleted the state it read
    // its trust from: the record's is taken then. A rejoin of a device that
    // could not follow reads it from the state it stayed in.
    const bool joinBuilt = due && due->kind == PendingCommit::Kind::rejoin && due->built;
    const bool stateHere = !joinBuilt && co_await groupActive(engine, group);
    RejoinTrust trust;
    if (due && due->fromEpoch) {
      trust = rejoinTrustOf(*due);
    } else if (stateHere) {
      trust = co_await rejoinTrustOf(engine, group);
    } else {
      throw StateError(QString::fromUtf8(kRejoinUntrusted));
    }
    for (int attempt = 0; attempt < kRejoinAttempts && !rejoined; ++attempt) {
      const Json info = co_await api.conversationGroupInfo(conversationId);
      const uint64_t epoch = uint64_t(json_values::optionalInt(info, "epoch").value_or(0));
      const MlsGroupConfig config = _config();
      const QByteArray message = groupInfoMessage(base64DecodePadded(textOf(info, "group_info")));
      const std::optional<QByteArray> none;
      // Judged before anything of this device's state is touched.
      bool joinable = mayRejoinFrom(message, group, epoch, trust, identity.publicKey, behind);
      // Tried first while this device's own state is still in place: the
      // engine checks the group information before it finds the group here,
      // and writes nothing. So the state goes, and the epoch is claimed, only
      // for a join that can be made.
      if (joinable && stateHere) {
        std::optional<EngineError> refused;
        try {
          co_await engine->joinGroupExternalCommitV2(config, message, none, identity.signer, identity.publicKey,
                                                     identity.publicKey, none, true, none);
        } catch (const EngineError& e) {
          refused = e;
        }
        joinable = !refused || refused->message().contains(QLatin1String(kGroupHereAlready));
      }
      if (!joinable) {
        // A device that is merely behind keeps the state the others had
        // and stays in its epoch; one whose state left theirs tries again
        // later.
        if (!mayStay) throw StateError(QString::fromUtf8(kRejoinUntrusted));
        co_await records.remove(conversationId);
        stays = true;
        break;
      }
      // The epoch is claimed like any other commit's.
      const auto deadline = patient ? _changeDeadline(conversationId) : std::chrono::steady_clock::now();
      const ClaimAnswer answer = co_await _waitForClaim(conversationId, epoch, deadline);
      if (answer != ClaimAnswer::granted) {
        // A newer epoch: its group information.
        refusal = QLatin1String(answer == ClaimAnswer::ahead ? "epoch_ahead" : "epoch_behind");
        continue;
      }
      PendingCommit record;
      record.epoch = epoch;
      record.kind = PendingCommit::Kind::rejoin;
      record.behind = behind;
      record.ahead = due && due->ahead;
      keepTrust(record, trust);
      co_await records.put(conversationId, record);
      try {
        co_await engine->deleteGroup(group);
      } catch (const EngineError&) {
        // Nothing of the group was left here.
      }
      // The other members' old leaves are not tested against today's date:
      // a member that only writes keeps the leaf of its key package for
      // months.
      const ExternalCommitResult joined = co_await engine->joinGroupExternalCommitV2(
          config, message, none, identity.signer, identity.publicKey, identity.publicKey, none, true, none);
      record.built = true;
      record.commit = EnvelopeBody::encode(QString::fromLatin1(EnvelopeBody::kCommit), joined.commit());
      record.groupInfo = base64Of(bareGroupInfo(joined.group_info()));
      co_await records.put(conversationId, record);
      const PostOutcome outcome = co_await _postRecorded(engine, conversationId, record);
      rejoined = outcome == PostOutcome::accepted;
      if (!rejoined)
        refusal = QLatin1String(outcome == PostOutcome::claimLost ? "claim_not_held" : "commit_superseded");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  identity.wipe();
  if (failure) std::rethrow_exception(failure);
  if (stays) co_return false;
  // Other devices' commits kept overtaking this one: the record stays, and
  // the next pass or group change tries again.
  if (!rejoined) throw ApiException(409, refusal);
  co_return true;
}

QCoro::Task<void> MlsService::_dropUnbuiltCommit(ReceiveRun& run, QString conversationId, quint64 epoch) {
  try {
    if (!run.commitsBeingBuilt) {
      QHash<QString, quint64> unbuilt;
      const QHash<QString, PendingCommit> records = co_await _pendingCommits().all();
      for (auto it = records.constBegin(); it != records.constEnd(); ++it)
        if (!it->built && it->kind == PendingCommit::Kind::commit) unbuilt.insert(it.key(), it->epoch);
      run.commitsBeingBuilt = unbuilt;
    }
    const auto it = run.commitsBeingBuilt->constFind(conversationId);
    if (it == run.commitsBeingBuilt->constEnd() || *it != epoch) co_return;
    run.commitsBeingBuilt->remove(conversationId);
    co_await _pendingCommits().remove(conversationId);
  } catch (...) {
    // The record stays: settled later, at worst by a rejoin that was not needed.
  }
}

QCoro::Task<void> MlsService::_recordCannotFollow(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                                  quint64 commitEpoch) {
  try {
    const QByteArray group = groupId(conversationId);
    if (!co_await groupActive(engine, group)) co_return;
    const uint64_t epoch = co_await engine->groupEpoch(group);
    // The server's commit of this device's epoch; or of the epoch before,
    // when this device is one further with no commit of its own recorded:
    // the server accepted this device's commit once and has lost it (a
    // database rolled back), and the others went on from that epoch without
    // it.
    const bool behind = epoch == commitEpoch;
    if (!behind && epoch != commitEpoch + 1) co_return;
    const PendingCommits records = _pendingCommits();
    // A commit of this device's own is settled first, and may rejoin itself.
    if (co_await records.get(conversationId)) co_return;
    PendingCommit record;
    record.epoch = commitEpoch;
    record.kind = PendingCommit::Kind::rejoin;
    record.behind = behind;
    record.ahead = !behind;
    co_await records.put(conversationId, record);
  } catch (...) {
    // Nothing recorded: this device stays where it is, as if the commit had
    // never come.
  }
}
