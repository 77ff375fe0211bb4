// MlsService: conversation creation, participants, own-device and
// revocation sync, commits of pending proposals and the epoch claims of every
// commit of this device, and whether this device holds a conversation's group.
#include <mls/secure_bytes.h>

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <algorithm>
#include <chrono>

#include "core/base/base64_codec.h"
#include "core/base/text_length.h"
#include "core/conversations/conversation_members.h"
#include "core/mls/mls_service.h"
#include "core/mls/mls_service_internal.h"
#include "core/net/envelope_body.h"

using namespace mls_service_internal;

// Key packages to add, in insertion order: the order of the commit's
// additions and of the welcomes sent.
struct MlsService::KeyPackages {
  QList<QPair<QString, QByteArray>> entries;

  bool contains(const QString& deviceId) const {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == deviceId; });
  }
  QList<QByteArray> packages() const {
    QList<QByteArray> out;
    for (const auto& e : entries) out.append(e.second);
    return out;
  }
  QStringList deviceIds() const {
    QStringList out;
    for (const auto& e : entries) out.append(e.first);
    return out;
  }
  bool isEmpty() const { return entries.isEmpty(); }
};

// The commit that adds the packages' devices to the group (it also takes up
// the proposals the engine holds for it), with their welcome.
std::function<QCoro::Task<MlsService::BuiltCommit>()> MlsService::_additionOf(
    std::shared_ptr<MlsEngine> engine, QByteArray group, const MlsIdentity& identity,
    const KeyPackages& packages) {
  return [engine, group, &identity, keyPackages = packages.packages()]() -> QCoro::Task<BuiltCommit> {
    const AddMembersResult added = co_await engine->addMembers(group, identity.signer, keyPackages);
    co_return BuiltCommit{added.commit(), added.welcome(), added.group_info()};
  };
}

namespace {

bool isActiveDevice(const Json& device) {
  auto revoked = device.find("revoked_at");
  return revoked == device.end() || revoked->is_null();
}

const Json& listOrEmpty(const Json& object, const char* key) {
  static const Json empty = Json::array();
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

QStringList deviceIdsOf(const Json& mlsDevices) {
  QStringList ids;
  for (const Json& device : mlsDevices)
    if (device.is_object()) ids.append(textOf(device, "device_id"));
  return ids;
}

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

bool refusedAs(const ApiException& e, int status, const char* error) {
  return e.statusCode() == status && e.error() == QLatin1String(error);
}

// The route of a server that keeps no commit order: not found (other than
// the conversation itself), or a method it does not serve.
bool isUnknownRoute(const ApiException& e) {
  const int status = e.statusCode();
  if (status == 404) return e.error() != QLatin1String("conversation_not_found");
  return status == 405 || status == 501;
}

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

// A device's signature key as the server lists it ("public_key"); none
// when missing, empty or not base64.
std::optional<QByteArray> signatureKeyOf(const Json& entry) {
  const std::optional<QString> keyText = jsonOptionalText(entry, "public_key");
  if (!keyText || keyText->isEmpty()) return std::nullopt;
  try {
    return base64DecodePadded(*keyText);
  } catch (...) {
    return std::nullopt;
  }
}

// The leaves of the members holding one of the keys, each once, in the
// order the keys and then the members come. Keys are compared over their
// whole length.
QList<uint32_t> leavesWithKeys(const QList<MlsMemberInfo>& members, const QList<QByteArray>& keys) {
  QList<uint32_t> leaves;
  for (const QByteArray& key : keys)
    for (const MlsMemberInfo& member : members) {
      const QByteArray& signatureKey = member.signature_key();
      if (mls::constant_time_equal(reinterpret_cast<const uint8_t*>(signatureKey.constData()),
                                   size_t(signatureKey.size()),
                                   reinterpret_cast<const uint8_t*>(key.constData()), size_t(key.size())) &&
          !leaves.contains(member.leaf_index()))
        leaves.append(member.leaf_index());
    }
  return leaves;
}

void checkDiscussionName(const std::optional<QString>& name) {
  if (!name) return;
  const QString trimmed = name->trimmed();
  const bool control = std::any_of(trimmed.begin(), trimmed.end(),
                                   [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
  if (shownCharacterCount(trimmed) > 80 || control)
    throw ArgumentError(QStringLiteral("Invalid discussion name"), QStringLiteral("name"));
}

}  // namespace

QCoro::Task<QByteArray> MlsService::_fetchKeyPackage(QString deviceId) {
  const Json answer = co_await api.fetchPrekey(deviceId);
  co_return base64DecodePadded(textOf(answer, "public_key"));
}

QCoro::Task<void> MlsService::_chainedGroupChange(QString conversationId,
                                                  std::function<QCoro::Task<void>()> change) {
  co_await runChained<void>(context_->groupChanges, conversationId, std::move(change));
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

QCoro::Task<void> MlsService::_receiveQuietly() {
  try {
    const Json me = co_await api.me();
    const auto account = me.find("account");
    const QString accountId =
        account != me.end() && account->is_object() ? textOf(*account, "id") : QString();
    const QString deviceId = textOf(me, "current_device_id");
    const LocalMessageStore store(sessionStore.storage, context_);
    co_await receivePending(accountId, deviceId, store);
  } catch (...) {
  }
}

QCoro::Task<void> MlsService::_commitPendingProposals(std::shared_ptr<MlsEngine> engine,
                                                      QString conversationId, const MlsIdentity& identity) {
  const QByteArray group = groupId(conversationId);
  for (;;) {
    if (!co_await engine->groupHasPendingProposals(group)) co_return;
    const std::optional<EpochClaim> claim = co_await _claimEpoch(engine, conversationId);
    if (!claim) continue;  // another device's commit came in, and may have taken them up
    // The commit's welcome, when a proposal adds someone, is not sent: the
    // proposal does not tell which device of the conversation it is for.
    std::function<QCoro::Task<BuiltCommit>()> build = [engine, group,
                                                       &identity]() -> QCoro::Task<BuiltCommit> {
      const CommitResult commit = co_await engine->commitToPendingProposals(group, identity.signer);
      co_return BuiltCommit{commit.commit(), std::nullopt, commit.group_info()};
    };
    Json present;
    QString ownDevice;
    if (!claim->ordered) {
      const Json me = co_await api.me();
      ownDevice = textOf(me, "current_device_id");
      present = co_await api.conversationMlsDevices(conversationId);
    }
    co_await _commitInOrder(engine, conversationId, claim->epoch, build, {}, present, ownDevice);
    co_return;
  }
}

QCoro::Task<QString> MlsService::createDiscussion(Json contact, QString kind, std::optional<QString> name) {
  if (kind != QLatin1String("direct") && kind != QLatin1String("group"))
    throw ArgumentError(QStringLiteral("Invalid discussion type"), QStringLiteral("kind"));
  checkDiscussionName(name);
  const std::optional<QString> trimmedName = name ? std::optional<QString>(name->trimmed()) : std::nullopt;
  if (kind == QLatin1String("group") && (!trimmedName || trimmedName->isEmpty()))
    throw ArgumentError(QStringLiteral("Group name required"), QStringLiteral("name"));
  const QStringList contactDevices = activeContactDeviceIds(contact.value("devices", Json()));
  if (contactDevices.isEmpty())
    throw StateError(QStringLiteral("Le contact ne possède aucun appareil actif."));

  auto engine = co_await _ensureEngine();
  const Json me = co_await api.me();
  const QString ownDevice = textOf(me, "current_device_id");

  KeyPackages packages;
  for (const QString& deviceId : contactDevices) {
    if (deviceId == ownDevice) continue;
    packages.entries.append({deviceId, co_await _fetchKeyPackage(deviceId)});
  }
  for (const Json& device : listOrEmpty(me, "devices")) {
    if (!device.is_object()) continue;
    const QString deviceId = textOf(device, "id");
    if (deviceId == ownDevice || packages.contains(deviceId) || !isActiveDevice(device)) continue;
    try {
      packages.entries.append({deviceId, co_await _fetchKeyPackage(deviceId)});
    } catch (...) {
      // An own device without a key package joins later, by own-device sync.
    }
  }
  if (packages.isEmpty())
    throw StateError(QStringLiteral("Aucun autre appareil MLS disponible pour cette discussion."));

  MlsIdentity identity = co_await _identityService().ensureIdentity();
  std::optional<QString> conversationId;
  std::exception_ptr failure;
  try {
    const Json created = co_await api.createConversation(kind, trimmedName);
    conversationId = textOf(created, "id");
    auto contactId = contact.find("id");
    const QString contactAccount =
        jsonText(contactId != contact.end() && !contactId->is_null() ? *contactId
                                                                     : contact.value("account_id", Json()));
    const QString ownAccount =
        me.contains("account") && me["account"].is_object() ? textOf(me["account"], "id") : QString();
    if (contactAccount != ownAccount) co_await api.addConversationMember(*conversationId, contactAccount);

    const QByteArray group = groupId(*conversationId);
    co_await engine->createGroup(_config(), identity.signer, identity.publicKey, identity.publicKey, group,
                                 std::nullopt);
    co_await api.activateMlsDevice(*conversationId, ownDevice);
    // The group's first commit, from epoch 0, is the creator's own: no claim.
    // It runs as the conversation's first group change, so that nothing else
    // of this device settles its record meanwhile.
    const std::function<QCoro::Task<BuiltCommit>()> build = _additionOf(engine, group, identity, packages);
    const QString id = *conversationId;
    const QStringList welcomed = packages.deviceIds();
    std::function<QCoro::Task<void>()> first = [this, engine, id, build, welcomed, ownDevice]() {
      return _commitInOrder(engine, id, 0, build, welcomed, Json::array(), ownDevice);
    };
    co_await _chainedGroupChange(id, first);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && conversationId) {
    try {
      co_await api.discardUninitializedConversation(*conversationId);
    } catch (...) {
    }
    try {
      co_await _pendingCommits().remove(*conversationId);
    } catch (...) {
    }
  }
  identity.wipe();
  if (failure) std::rethrow_exception(failure);
  co_return *conversationId;
}

QCoro::Task<void> MlsService::addParticipant(QString conversationId, Json contact) {
  const QStringList devices = activeContactDeviceIds(contact.value("devices", Json()));
  if (devices.isEmpty()) throw StateError(QStringLiteral("Le contact ne possède aucun appareil actif."));
  auto change = [this, conversationId, contact]() { return _addParticipant(conversationId, contact); };
  co_await _chainedGroupChange(conversationId, change);
}

QCoro::Task<void> MlsService::_addParticipant(QString conversationId, Json contact) {
  const QStringList devices = activeContactDeviceIds(contact.value("devices", Json()));
  auto engine = co_await _ensureEngine();
  KeyPackages packages;
  for (const QString& deviceId : devices)
    packages.entries.append({deviceId, co_await _fetchKeyPackage(deviceId)});
  const Json before = co_await api.conversationMlsDevices(conversationId);
  co_await api.addConversationMember(conversationId, textOf(contact, "id"));
  const Json me = co_await api.me();
  co_await _addDevices(engine, conversationId, packages, before, textOf(me, "current_device_id"));
}

QCoro::Task<void> MlsService::completeParticipant(QString conversationId, Json contact) {
  const QStringList devices = activeContactDeviceIds(contact.value("devices", Json()));
  if (devices.isEmpty()) throw StateError(QStringLiteral("Le contact ne possède aucun appareil actif."));
  auto change = [this, conversationId, contact]() { return _completeParticipant(conversationId, contact); };
  co_await _chainedGroupChange(conversationId, change);
}

QCoro::Task<void> MlsService::_completeParticipant(QString conversationId, Json contact) {
  const Json present = co_await api.conversationMlsDevices(conversationId);
  const QStringList presentIds = deviceIdsOf(present);
  QStringList missing;
  for (const QString& deviceId : activeContactDeviceIds(contact.value("devices", Json())))
    if (!presentIds.contains(deviceId)) missing.append(deviceId);
  if (missing.isEmpty()) co_return;

  auto engine = co_await _ensureEngine();
  // This device's commit the server had not accepted yet may have been this
  // very addition: once it is in, look again.
  if (co_await _settlePendingCommit(engine, conversationId)) {
    co_await _completeParticipant(conversationId, contact);
    co_return;
  }
  const Json me = co_await api.me();
  const QString ownDevice = textOf(me, "current_device_id");
  // A commit that added these devices may have been merged here while their
  // welcomes never went out: a key may not be in the group twice, so those
  // leaves go before the devices are added again.
  QList<QByteArray> keys;
  for (const Json& device : listOrEmpty(contact, "devices"))
    if (device.is_object() && missing.contains(textOf(device, "id")))
      if (std::optional<QByteArray> key = signatureKeyOf(device)) keys.append(*key);
  const QByteArray group = groupId(conversationId);
  for (;;) {
    const QList<MlsMemberInfo> members = co_await engine->groupMembers(group);
    QList<uint32_t> stale = leavesWithKeys(members, keys);
    if (!stale.isEmpty()) {
      const uint32_t ownLeaf = co_await engine->groupOwnIndex(group);
      stale.removeAll(ownLeaf);
    }
    if (stale.isEmpty()) break;
    const std::optional<EpochClaim> claim = co_await _claimEpoch(engine, conversationId);
    if (!claim) continue;  // the group changed meanwhile: look at its members again
    co_await _removeLeaves(engine, conversationId, stale, present, ownDevice, *claim);
    break;
  }

  KeyPackages packages;
  for (const QString& deviceId : missing)
    packages.entries.append({deviceId, co_await _fetchKeyPackage(deviceId)});
  co_await _addDevices(engine, conversationId, packages, present, ownDevice);
}

QCoro::Task<void> MlsService::_removeLeaves(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                            QList<uint32_t> leaves, const Json& present, QString ownDevice,
                                            EpochClaim claim) {
  MlsIdentity identity = co_await _identityService().ensureIdentity();
  std::exception_ptr failure;
  try {
    const QByteArray group = groupId(conversationId);
    std::function<QCoro::Task<BuiltCommit>()> build = [engine, group, &identity,
                                                       leaves]() -> QCoro::Task<BuiltCommit> {
      const CommitResult commit = co_await engine->removeMembers(group, identity.signer, leaves);
      co_return BuiltCommit{commit.commit(), std::nullopt, commit.group_info()};
    };
    co_await _commitInOrder(engine, conversationId, claim.epoch, build, {}, present, ownDevice);
  } catch (...) {
    failure = std::current_exception();
  }
  identity.wipe();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MlsService::_addDevices(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                          const KeyPackages& packages, const Json& present,
                                          QString ownDevice) {
  MlsIdentity identity = co_await _identityService().ensureIdentity();
  std::exception_ptr failure;
  try {
    std::optional<EpochClaim> claim;
    while (!claim) claim = co_await _claimEpoch(engine, conversationId);
    const std::function<QCoro::Task<BuiltCommit>()> build =
        _additionOf(engine, groupId(conversationId), identity, packages);
    co_await _commitInOrder(engine, conversationId, claim->epoch, build, packages.deviceIds(), present,
                            ownDevice);
  } catch (...) {
    failure = std::current_exception();
  }
  identity.wipe();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MlsService::syncOwnDevices(QString conversationId) {
  auto change = [this, conversationId]() { return _syncOwnDevices(conversationId); };
  co_await _chainedGroupChange(conversationId, change);
}

QCoro::Task<void> MlsService::_syncOwnDevices(QString conversationId) {
  const Json me = co_await api.me();
  const QString ownDevice = textOf(me, "current_device_id");
  const Json inConversation = co_await api.conversationMlsDevices(conversationId);
  const QStringList present = deviceIdsOf(inConversation);

  // One own device adds the others: the smallest id among this account's
  // devices in the group. Two devices committing in one epoch would fork it.
  QStringList ownPresent;
  for (const Json& device : listOrEmpty(me, "devices"))
    if (device.is_object() && present.contains(textOf(device, "id"))) ownPresent.append(textOf(device, "id"));
  std::sort(ownPresent.begin(), ownPresent.end());
  if (ownPresent.isEmpty() || ownPresent.first() != ownDevice) co_return;

  KeyPackages packages;
  for (const Json& device : listOrEmpty(me, "devices")) {
    if (!device.is_object()) continue;
    const QString deviceId = textOf(device, "id");
    if (deviceId == ownDevice || present.contains(deviceId) || packages.contains(deviceId) ||
        !isActiveDevice(device))
      continue;
    try {
      packages.entries.append({deviceId, co_await _fetchKeyPackage(deviceId)});
    } catch (...) {
    }
  }
  if (packages.isEmpty()) co_return;

  auto engine = co_await _ensureEngine();
  co_await _addDevices(engine, conversationId, packages, inConversation, ownDevice);
}

QCoro::Task<void> MlsService::syncRevocations(QString conversationId) {
  auto change = [this, conversationId]() { return _syncRevocations(conversationId); };
  co_await _chainedGroupChange(conversationId, change);
}

QCoro::Task<void> MlsService::_syncRevocations(QString conversationId) {
  const Json me = co_await api.me();
  const QString ownDevice = textOf(me, "current_device_id");
  const Json inConversation = co_await api.conversationMlsDevices(conversationId);
  QStringList ids = deviceIdsOf(inConversation);
  std::sort(ids.begin(), ids.end());
  if (ids.isEmpty() || ids.first() != ownDevice) co_return;

  const Json removed = co_await api.conversationRemovedMlsDevices(conversationId);
  if (removed.empty()) co_return;
  auto engine = co_await _ensureEngine();
  co_await _settlePendingCommit(engine, conversationId);
  const QByteArray group = groupId(conversationId);
  QList<QByteArray> keys;
  for (const Json& entry : removed)
    if (entry.is_object())
      if (std::optional<QByteArray> key = signatureKeyOf(entry)) keys.append(*key);
  for (;;) {
    const QList<MlsMemberInfo> members = co_await engine->groupMembers(group);
    QList<uint32_t> leaves = leavesWithKeys(members, keys);
    if (leaves.isEmpty()) co_return;
    const uint32_t ownLeaf = co_await engine->groupOwnIndex(group);
    leaves.removeAll(ownLeaf);
    if (leaves.isEmpty()) co_return;
    const std::optional<EpochClaim> claim = co_await _claimEpoch(engine, conversationId);
    if (!claim) continue;  // the group changed meanwhile: look at its members again
    co_await _removeLeaves(engine, conversationId, leaves, inConversation, ownDevice, *claim);
    co_return;
  }
}

QCoro::Task<bool> MlsService::hasLocalGroup(QString conversationId) {
  auto engine = co_await _ensureEngine();
  co_return co_await groupActive(engine, groupId(conversationId));
}
