// MlsService: the order of this device's commits (docs/group-commits.md).
// Every commit claims its epoch on the server, is recorded before the engine
// builds it and posted again, the same bytes, until the server accepted it;
// a commit another device's overtook brings this device back by an external
// commit from group information a member signed.
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <chrono>

#include "core/base/base64_codec.h"
#include "core/mls/mls_service.h"
#include "core/mls/mls_service_internal.h"
#include "core/net/envelope_body.h"

using namespace mls_service_internal;

namespace {

// How long a commit waits for the device that holds its epoch (beyond the
// server's 30-second lease of a claim, after which the holder's account gives
// way to the others waiting), and how often it looks again meanwhile: well
// within the server's few seconds in which a device that asked counts as
// waiting.
constexpr std::chrono::seconds kClaimWait{45};
constexpr std::chrono::milliseconds kClaimRetry{250};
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

}  // namespace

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
  const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
  for (;;) {
    std::exception_ptr refused;
    bool ahead = false;
    try {
      co_await api.claimCommit(conversationId, epoch);
      co_return EpochClaim{epoch, true};
    } catch (const ApiException& e) {
      // A server that keeps no commit order leaves it to chance, as before
      // claims existed: the commit goes ahead unclaimed rather than never.
      if (isUnknownRoute(e)) co_return EpochClaim{epoch, false};
      ahead = refusedAs(e, 409, "epoch_ahead");
      if (!ahead && !refusedAs(e, 409, "epoch_claimed") && !refusedAs(e, 409, "epoch_behind")) throw;
      refused = std::current_exception();
    }
    if (ahead) {
      // This device is in an epoch the server never accepted.
      co_await _rejoin(engine, conversationId);
      co_return std::nullopt;
    }
    // The holder's commit is on its way to this device's queue, or already
    // in it.
    co_await _receiveQuietly();
    // The pass may have found a commit this device cannot take: it rejoins,
    // and the change fails, not having happened.
    co_await _settlePendingCommit(engine, conversationId);
    if (co_await engine->groupEpoch(group) != epoch) co_return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) std::rethrow_exception(refused);
    co_await QCoro::sleepFor(kClaimRetry);
  }
}

PendingCommits MlsService::_pendingCommits() const {
  return PendingCommits(sessionStore.storage, context_, context_->engineAccountId);
}

QCoro::Task<void> MlsService::_commitInOrder(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                             uint64_t epoch, std::function<QCoro::Task<BuiltCommit>()> build,
                                             QStringList welcomed, Json present, QString ownDevice) {
  const PendingCommits records = _pendingCommits();
  PendingCommit record;
  record.epoch = epoch;
  // Recorded before the engine merges anything: a crash inside the build
  // leaves a record that tells whether the commit was merged.
  co_await records.put(conversationId, record);
  std::optional<BuiltCommit> built;
  std::exception_ptr failure;
  try {
    built = co_await build();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The engine wrote nothing.
    try {
      co_await records.remove(conversationId);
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
  if (outcome != PostOutcome::unordered) co_return;
  // A server without the commit route: the commit and each welcome as
  // envelopes of their own.
  co_await _postToDevices(record.commit, conversationId, present, ownDevice, std::nullopt);
  for (const auto& [deviceId, welcome] : record.welcomes) {
    co_await api.activateMlsDevice(conversationId, deviceId);
    co_await api.sendEnvelope(welcome, conversationId, deviceId, std::nullopt);
  }
  co_await records.remove(conversationId);
}

QCoro::Task<MlsService::PostOutcome> MlsService::_postRecorded(std::shared_ptr<MlsEngine> engine,
                                                               QString conversationId, PendingCommit record) {
  const PendingCommits records = _pendingCommits();
  bool gone = false;
  std::exception_ptr refusal;
  try {
    co_await api.postCommit(conversationId, record.epoch, record.commit, record.groupInfo, record.welcomes);
  } catch (const ApiException& e) {
    if (refusedAs(e, 409, "commit_superseded") || refusedAs(e, 409, "epoch_behind") ||
        refusedAs(e, 409, "epoch_ahead"))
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
  // An external commit waits, unmerged, for the server to take it.
  if (record.kind == PendingCommit::Kind::rejoin)
    co_await engine->mergePendingCommit(groupId(conversationId));
  try {
    co_await records.remove(conversationId);
  } catch (...) {
    // Posted again later, the commit is answered as accepted already.
  }
  co_return PostOutcome::accepted;
}

QCoro::Task<MlsService::PostOutcome> MlsService::_settleRecorded(std::shared_ptr<MlsEngine> engine,
                                                                 QString conversationId, PendingCommit record,
                                                                 bool patient) {
  const auto deadline = std::chrono::steady_clock::now() + (patient ? kClaimWait : std::chrono::seconds{0});
  for (;;) {
    const PostOutcome outcome = co_await _postRecorded(engine, conversationId, record);
    if (outcome == PostOutcome::superseded) {
      co_await _rejoin(engine, conversationId, patient);
      throw StateError(QString::fromUtf8(kCommitOvertaken));
    }
    if (outcome != PostOutcome::claimLost) co_return outcome;
    // This device's claim lapsed and another device took the epoch. Should
    // that one never commit, its claim lapses in turn and this commit can
    // still go: claim the epoch again.
    for (bool claimed = false; !claimed;) {
      try {
        co_await api.claimCommit(conversationId, record.epoch);
        claimed = true;
      } catch (const ApiException& e) {
        claimed = refusedAs(e, 409, "epoch_behind");  // its commit is in: ours is refused next
        if (!claimed && !refusedAs(e, 409, "epoch_claimed")) throw;
      }
      if (claimed) break;
      if (std::chrono::steady_clock::now() >= deadline)
        throw ApiException(409, QStringLiteral("claim_not_held"));
      co_await QCoro::sleepFor(kClaimRetry);
    }
  }
}

QCoro::Task<bool> MlsService::_settlePendingCommit(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                                   bool patient) {
  const PendingCommits records = _pendingCommits();
  const std::optional<PendingCommit> record = co_await records.get(conversationId);
  if (!record) co_return false;
  if (record->built) {
    co_await _settleRecorded(engine, conversationId, *record, patient);
    co_return true;
  }
  if (record->kind == PendingCommit::Kind::commit) {
    std::optional<uint64_t> epoch;
    try {
      epoch = co_await engine->groupEpoch(groupId(conversationId));
    } catch (const EngineError&) {
      // No group here any more: nothing to post.
    }
    // Still in the epoch of the record, the engine never merged that commit;
    // two epochs or more further, the group went on by other devices'
    // commits (after a commit of its own that no one else has, this device
    // could never take another one in). One epoch further, a receive pass
    // would have dropped the record had that epoch come from another device's
    // commit.
    if (!epoch || *epoch == record->epoch || *epoch > record->epoch + 1) {
      co_await records.remove(conversationId);
      co_return true;
    }
  }
  // Merged, but its bytes were never kept, or a rejoin stopped halfway or is
  // due (this device cannot take the group's accepted commit): no other
  // device can ever be in this device's epoch.
  if (co_await _rejoin(engine, conversationId, patient))
    throw StateError(QString::fromUtf8(kCommitOvertaken));
  co_return true;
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
  MlsIdentity identity = co_await _identityService().ensureIdentity();
  std::exception_ptr failure;
  bool rejoined = false;
  bool stays = false;
  QString refusal;  // the server's last, when an attempt did not get through
  try {
    for (int attempt = 0; attempt < kRejoinAttempts && !rejoined; ++attempt) {
      const Json info = co_await api.conversationGroupInfo(conversationId);
      const uint64_t epoch = uint64_t(json_values::optionalInt(info, "epoch").value_or(0));
      const MlsGroupConfig config = _config();
      const QByteArray message = groupInfoMessage(base64DecodePadded(textOf(info, "group_info")));
      const std::optional<QByteArray> none;
      // Tried first while this device's own state is still in place: the
      // engine checks the group information before it finds the group here,
      // and writes nothing. So the state goes, and the epoch is claimed, only
      // for a join that can be made.
      if (co_await groupActive(engine, group)) {
        std::optional<EngineError> refused;
        try {
          co_await engine->joinGroupExternalCommit(config, message, none, identity.signer, identity.publicKey,
                                                   identity.publicKey, none);
        } catch (const EngineError& e) {
          refused = e;
        }
        if (refused && !refused->message().contains(QLatin1String(kGroupHereAlready))) {
          // A device that is merely behind keeps the state the others had
          // and stays in its epoch; one whose state left theirs tries again
          // later.
          if (!behind) throw *refused;
          co_await records.remove(conversationId);
          stays = true;
          break;
        }
      }
      // The epoch is claimed like any other commit's.
      bool claimed = false;
      const auto deadline =
          std::chrono::steady_clock::now() + (patient ? kClaimWait : std::chrono::seconds{0});
      while (!claimed) {
        try {
          co_await api.claimCommit(conversationId, epoch);
          claimed = true;
        } catch (const ApiException& e) {
          refusal = e.error();
          if (refusedAs(e, 409, "epoch_behind")) break;  // a newer epoch: its group information
          if (!refusedAs(e, 409, "epoch_claimed") || std::chrono::steady_clock::now() >= deadline) throw;
        }
        if (!claimed) co_await QCoro::sleepFor(kClaimRetry);
      }
      if (!claimed) continue;
      PendingCommit record;
      record.epoch = epoch;
      record.kind = PendingCommit::Kind::rejoin;
      record.behind = behind;
      co_await records.put(conversationId, record);
      try {
        co_await engine->deleteGroup(group);
      } catch (const EngineError&) {
        // Nothing of the group was left here.
      }
      const ExternalCommitResult joined = co_await engine->joinGroupExternalCommit(
          config, message, none, identity.signer, identity.publicKey, identity.publicKey, none);
      record.built = true;
      record.commit = EnvelopeBody::encode(QString::fromLatin1(EnvelopeBody::kCommit), joined.commit());
      record.groupInfo = base64Of(joined.group_info());
      co_await records.put(conversationId, record);
      const PostOutcome outcome = co_await _postRecorded(engine, conversationId, record);
      rejoined = outcome == PostOutcome::accepted;
      if (!rejoined)
        refusal = QLatin1String(outcome == PostOutcome::claimLost ? "claim_not_held" : "commit_superseded");
    }
    if (rejoined) {
      LocalMessage notice;
      notice.id = QStringLiteral("rejoined-") + _randomId();
      notice.text = QString::fromUtf8(kRejoinedNotice);
      notice.sentAt = QDateTime::currentMSecsSinceEpoch();
      LocalMessageStore store(sessionStore.storage, context_);
      co_await store.append(context_->engineAccountId, conversationId, notice);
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
    if (epoch != commitEpoch) co_return;
    const PendingCommits records = _pendingCommits();
    // A commit of this device's own is settled first, and may rejoin itself.
    if (co_await records.get(conversationId)) co_return;
    PendingCommit record;
    record.epoch = commitEpoch;
    record.kind = PendingCommit::Kind::rejoin;
    record.behind = true;
    co_await records.put(conversationId, record);
  } catch (...) {
    // Nothing recorded: this device stays where it is, as if the commit had
    // never come.
  }
}
