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
  // A key package past its lifetime (one the server still held, or one
  // published before its expiry was told) is passed over for the next one
  // within the same change; a new member's key package is still checked by
  // the engine when it is added.
  QByteArray package;
  for (int fetch = 1; fetch <= kKeyPackageFetches; ++fetch) {
    const Json answer = co_await api.fetchPrekey(deviceId);
    package = base64DecodePadded(textOf(answer, "public_key"));
    std::optional<KeyPackageLifetime> lifetime;
    try {
      lifetime = keyPackageLifetime(package);
    } catch (...) {
      co_return package;  // the engine's own check tells what is wrong with it
    }
    const qint64 nowSeconds = context_->nowMs() / 1000;
    if (qint64(lifetime->not_before()) <= nowSeconds && nowSeconds <= qint64(lifetime->not_after()))
      co_return package;
  }
  co_return package;
}

QCoro::Task<void> MlsService::_chainedGroupChange(QString conversationId,
                                                  std::function<QCoro::Task<void>()> change) {
  // Its deadline counts from when it starts, after the changes before it.
  std::shared_ptr<ClientContext> context = context_;
  std::function<QCoro::Task<void>()> timed = [context, conversationId, change]() -> QCoro::Task<void> {
    const ChangeDeadline deadline(*context, conversationId, kGroupChangeDeadline);
    co_await change();
  };
  co_await runChained<void>(context_->groupChanges, conversationId, timed);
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
  QList<Json> contacts;
  contacts.append(contact);
  const KeyPackages packages = co_await _firstAdditionPackages(me, contacts);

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
    // Discarded while nobody else confirmed the group. Once another device
    // did, its first commit reached the server (only that brought the
    // welcome): the conversation works, and this device's record of the
    // commit, if any is left, is posted again later.
    bool initialized = false;
    try {
      co_await api.discardUninitializedConversation(*conversationId);
    } catch (const ApiException& e) {
      initialized = refusedAs(e, 409, "conversation_initialized");
    } catch (...) {
    }
    if (initialized) {
      failure = nullptr;
    } else {
      try {
        co_await _pendingCommits().remove(*conversationId);
      } catch (...) {
      }
    }
  }
  identity.wipe();
  if (failure) std::rethrow_exception(failure);
  co_return *conversationId;
}

QCoro::Task<MlsService::KeyPackages> MlsService::_firstAdditionPackages(Json me, QList<Json> contacts) {
  const QString ownDevice = textOf(me, "current_device_id");
  KeyPackages packages;
  for (const Json& contact : contacts)
    for (const QString& deviceId : activeContactDeviceIds(contact.value("devices", Json()))) {
      if (deviceId == ownDevice || packages.contains(deviceId)) continue;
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
  co_return packages;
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
  // A commit of this device still on its way is settled first: it may be
  // this very addition, stopped earlier.
  co_await _settlePendingCommit(engine, conversationId);
  KeyPackages packages;
  for (const QString& deviceId : devices)
    packages.entries.append({deviceId, co_await _fetchKeyPackage(deviceId)});
  const Json before = co_await api.conversationMlsDevices(conversationId);
  const Json me = co_await api.me();
  // The account becomes a member once this addition is recorded, so that an
  // addition stopped at any step is finished later (docs/group-commits.md).
  QStringList added;
  added.append(textOf(contact, "id"));
  co_await _addDevices(engine, conversationId, packages, before, textOf(me, "current_device_id"), added);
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
  QStringList added;
  added.append(textOf(contact, "id"));
  co_await _addDevices(engine, conversationId, packages, present, ownDevice, added);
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
                                          QString ownDevice, QStringList addMembers) {
  MlsIdentity identity = co_await _identityService().ensureIdentity();
  std::exception_ptr failure;
  try {
    std::optional<EpochClaim> claim;
    while (!claim) claim = co_await _claimEpoch(engine, conversationId);
    const std::function<QCoro::Task<BuiltCommit>()> build =
        _additionOf(engine, groupId(conversationId), identity, packages);
    co_await _commitInOrder(engine, conversationId, claim->epoch, build, packages.deviceIds(), present,
                            ownDevice, addMembers);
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

  // A commit of this device still on its way may be the very addition this
  // would make again (the server lists its devices once it is accepted):
  // once it is in, look again.
  auto engine = co_await _ensureEngine();
  if (co_await hasLocalGroup(conversationId) && co_await _settlePendingCommit(engine, conversationId)) {
    co_await _syncOwnDevices(conversationId);
    co_return;
  }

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
