// MlsService: readiness (engine cache, database key, key packages), close,
// and sending application messages (after the group's pending proposals).
#include "core/mls/mls_service.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QRandomGenerator>

#include "core/base/base64_codec.h"
#include "core/mls/mls_service_internal.h"
#include "core/net/application_payload.h"
#include "core/net/envelope_body.h"
#include "core/storage/private_files.h"

using namespace mls_service_internal;

MlsService::MlsService(const ApiClient& client, PlatformSecureSessionStore store,
                       std::shared_ptr<ClientContext> context)
    : api(client), sessionStore(std::move(store)), context_(std::move(context)) {}

QString MlsService::_randomId() { return randomId(); }

MlsIdentityService MlsService::_identityService() const {
  return MlsIdentityService(sessionStore.storage, context_);
}

QString MlsService::engineDatabasePath(const QString& supportDirectory, const QString& accountId) {
  return supportDirectory + QStringLiteral("/merrowlantern_mls_") +
         base64UrlEncodeUnpadded(accountId.toUtf8()) + QStringLiteral(".db");
}

const MlsGroupConfig& MlsService::_config() {
  if (!context_->config) {
    const MlsGroupConfig base = MlsGroupConfig::defaultConfig(kCiphersuite);
    context_->config = std::make_shared<MlsGroupConfig>(
        base.ciphersuite(), base.wire_format_policy(), base.use_ratchet_tree_extension(), kMaxPastEpochs,
        base.padding_size(), base.sender_ratchet_out_of_order_tolerance(),
        base.sender_ratchet_maximum_forward_distance(), base.number_of_resumption_psks());
  }
  return *context_->config;
}

QCoro::Task<mls::SecureBytes> MlsService::_databaseKey(QString keyName) {
  std::optional<QString> keyText = co_await sessionStore.storage.read(keyName);
  if (!keyText) {
    auto create = [this, keyName]() -> QCoro::Task<void> {
      // Read again inside the flight: the key, once written, is never replaced.
      if (std::optional<QString> existing = co_await sessionStore.storage.read(keyName)) {
        wipeText(*existing);
        co_return;
      }
      QByteArray drawn(32, Qt::Uninitialized);
      QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(drawn.data()),
                                           reinterpret_cast<quint32*>(drawn.data() + drawn.size()));
      QString encoded = base64UrlEncode(drawn);
      wipeBytes(drawn);
      std::exception_ptr failure;
      try {
        co_await sessionStore.storage.write(keyName, encoded);
      } catch (...) {
        failure = std::current_exception();
      }
      wipeText(encoded);
      if (failure) std::rethrow_exception(failure);
    };
    co_await singleFlight(context_,
                          QStringLiteral("dbkey:") + sessionStore.storage.service() + u':' + keyName, create);
    keyText = co_await sessionStore.storage.read(keyName);
  }
  if (!keyText) throw StateError(QStringLiteral("MLS database key missing from the secure store"));
  mls::SecureBytes key;
  try {
    QByteArray raw = base64DecodePadded(*keyText);
    key = mls::SecureBytes(reinterpret_cast<const uint8_t*>(raw.constData()), size_t(raw.size()));
    wipeBytes(raw);
  } catch (...) {
    wipeText(*keyText);
    throw;
  }
  wipeText(*keyText);
  co_return key;
}

QCoro::Task<std::shared_ptr<MlsEngine>> MlsService::_ensureEngine() {
  co_await Kestrel::init();
  const Json me = co_await api.me();
  const auto account = me.find("account");
  if (account == me.end() || !account->is_object())
    throw TypeFailure(QStringLiteral("\"account\" is not an object"));
  const QString accountId = jsonText(account->contains("id") ? (*account)["id"] : Json());

  // A copy: the task's result is moved from what co_return names.
  if (context_->engine && context_->engineAccountId == accountId) co_return std::shared_ptr(context_->engine);
  if (auto previous = std::exchange(context_->engine, nullptr)) {
    context_->engineAccountId.clear();
    co_await previous->close();
  }

  // The folder and the database's files are their user's alone, also when
  // made looser before (SQLite gives the files it adds the database's mode).
  const QString directory = private_files::ensureFolders(context_->supportDirectory());
  const QString database = engineDatabasePath(directory, accountId);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    private_files::tighten(database + QLatin1String(suffix));

  mls::SecureBytes key = co_await _databaseKey(SecureStoreKeys::databaseKey(accountId));

  std::shared_ptr<MlsEngine> engine;
  std::exception_ptr failure;
  try {
    engine = co_await MlsEngine::create(database, key);
  } catch (...) {
    failure = std::current_exception();
  }
  key.wipe();
  if (failure) std::rethrow_exception(failure);
  // Another call may have opened this account's engine meanwhile; keep one.
  if (context_->engine && context_->engineAccountId == accountId) {
    co_await engine->close();
    co_return std::shared_ptr(context_->engine);
  }
  context_->engine = engine;
  context_->engineAccountId = accountId;
  co_return engine;
}

QCoro::Task<void> MlsService::ensureReady() {
  auto engine = co_await _ensureEngine();
  MlsIdentity identity = co_await _identityService().ensureIdentity();
  std::exception_ptr failure;
  try {
    std::vector<PrekeyEntry> entries;
    for (int i = 0; i < 5; ++i) {
      const KeyPackageResult package = co_await engine->createKeyPackage(
          kCiphersuite, identity.signer, identity.publicKey, identity.publicKey, std::nullopt);
      const KeyPackageLifetime lifetime = keyPackageLifetime(package.key_package());
      entries.push_back({_randomId(), base64UrlEncode(package.key_package()), qint64(lifetime.not_after())});
    }
    const qint64 publishedAt = context_->nowMs();
    co_await api.publishPrekeys(std::move(entries));
    context_->keyPackagesPublishedAtMs = publishedAt;
  } catch (...) {
    failure = std::current_exception();
  }
  identity.wipe();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MlsService::_renewKeyPackagesIfDue() {
  const std::optional<qint64> published = context_->keyPackagesPublishedAtMs;
  if (!published) co_return;
  const qint64 age = context_->nowMs() - *published;
  if (age < std::chrono::duration_cast<std::chrono::milliseconds>(kKeyPackageRenewal).count()) co_return;
  try {
    co_await ensureReady();
  } catch (...) {
    // Tried again after the next pass.
  }
}

namespace {

// A message sent again after the server refused its epoch; how long a
// message whose epoch is behind the server's waits for the commits it lacks.
constexpr int kSendAttempts = 4;
constexpr std::chrono::seconds kCatchUpWait{10};

std::function<QCoro::Task<void>()> closingEngine(std::shared_ptr<ClientContext> context) {
  return [context]() -> QCoro::Task<void> {
    auto engine = std::exchange(context->engine, nullptr);
    context->engineAccountId.clear();
    if (engine) co_await engine->close();
  };
}

}  // namespace

QCoro::Task<void> MlsService::close() {
  auto context = context_;
  co_await context->receiveLifecycle.closeAfter(closingEngine(context));
}

QCoro::Task<void> MlsService::closeForExit(std::shared_ptr<ClientContext> context,
                                           std::chrono::milliseconds patience) {
  // The engine waits for its running operation before it closes: a pass
  // still on its envelope when the patience runs out gets its message back
  // and stores it.
  co_await context->receiveLifecycle.closeAfter(closingEngine(context), patience);
}

// ---------------------------------------------------------------------------
// Sending

QCoro::Task<LocalMessage> MlsService::sendText(QString conversationId, QString text,
                                               std::optional<qint64> expiresAtMs,
                                               std::optional<QString> replyTo, bool viewOnce,
                                               std::optional<QString> messageId) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) throw ArgumentError(QStringLiteral("Message vide"));
  LocalMessage message;
  message.id = messageId.value_or(_randomId());
  message.text = trimmed;
  message.sentAt = QDateTime::currentMSecsSinceEpoch();
  message.outgoing = true;
  message.expiresAt = expiresAtMs;
  message.viewOnce = viewOnce;
  message.replyTo = replyTo;
  Json payload =
      ApplicationPayload::text(message.id, trimmed, message.sentAt, expiresAtMs, viewOnce, replyTo);
  co_await _sendApplication(conversationId, std::move(payload), message);
  co_return message;
}

QCoro::Task<LocalMessage> MlsService::sendAttachmentMessage(QString conversationId, Json descriptor,
                                                            std::optional<qint64> expiresAtMs) {
  LocalMessage message;
  message.id = _randomId();
  message.text = jsonOptionalText(descriptor, "name")
                     .value_or(QString::fromUtf8(ApplicationPayload::kUnnamedAttachment));
  message.sentAt = QDateTime::currentMSecsSinceEpoch();
  message.outgoing = true;
  message.attachment = descriptor;
  message.expiresAt = expiresAtMs;
  Json payload = ApplicationPayload::attachment(message.id, descriptor, message.sentAt, expiresAtMs);
  co_await _sendApplication(conversationId, std::move(payload), message);
  co_return message;
}

QCoro::Task<QString> MlsService::sendReaction(QString conversationId, QString targetMessageId) {
  const QString id = _randomId();
  Json payload = ApplicationPayload::reaction(id, targetMessageId, QDateTime::currentMSecsSinceEpoch());
  co_await _sendApplication(conversationId, std::move(payload));
  co_return id;
}

namespace {

// The own-device sync a message would start, run beside its caller: it may
// wait for another device's claim for minutes, and the message does not
// wait for it. It owns what it uses (a copy of the REST client shares its
// transport), so that it may outlive the service object and the caller.
QCoro::Task<void> syncOwnDevicesBeside(ApiClient api, PlatformSecureSessionStore store,
                                       std::shared_ptr<ClientContext> context, QString conversationId) {
  try {
    MlsService mls(api, std::move(store), std::move(context));
    co_await mls.syncOwnDevices(conversationId);
  } catch (...) {
    // The discussion's periodic sync tries again.
  }
}

}  // namespace

QCoro::Task<void> MlsService::_sendApplication(QString conversationId, Json payload,
                                               std::optional<LocalMessage> shown) {
  // One send at a time in a conversation: the messages whose answer was lost
  // go again first, each once, so that the conversation's messages keep
  // their order. (A message under the id of one of them is that one.)
  std::function<QCoro::Task<void>()> send = [this, conversationId, payload, shown]() -> QCoro::Task<void> {
    auto engine = co_await _ensureEngine();
    const std::optional<QString> messageId = jsonOptionalText(payload, "id");
    if (co_await _resendWaitingInTurn(engine, conversationId, messageId)) co_return;
    // Without an answer it waits, recorded: the server may have it, so it is
    // no failure, and it goes again before the next message.
    co_await _encryptAndPost(engine, conversationId, payload, shown, _randomId());
  };
  co_await runChained<void>(context_->messageSends, conversationId, send);

  // This account's new devices are added after the message, beside the
  // caller: the addition waits for the epoch's claim like any group change,
  // and the message never waits for it (it is not readable on those devices,
  // which join the group after it). While a group change of the conversation
  // runs, the next message looks again.
  if (context_->groupChanges.count(conversationId)) co_return;
  bool missing = false;
  try {
    missing = co_await _ownDevicesMissing(conversationId);
  } catch (...) {
    // Looked at again after the next message.
  }
  if (missing) syncOwnDevicesBeside(api, sessionStore, context_, conversationId);
}

QCoro::Task<MlsService::Posted> MlsService::_encryptAndPost(std::shared_ptr<MlsEngine> engine,
                                                            QString conversationId, Json payload,
                                                            std::optional<LocalMessage> shown,
                                                            QString requestId) {
  MlsIdentity identity = co_await _identityService().ensureIdentity();
  std::exception_ptr failure;
  std::exception_ptr unanswered;
  try {
    const QByteArray plaintext = ApplicationPayload::encode(payload);
    const std::optional<qint64> expiresAtMs = optionalInteger(payload, "expires_at");
    const QByteArray group = groupId(conversationId);
    std::function<QCoro::Task<CreateMessageResult>()> encrypt = [this, engine, conversationId, &identity,
                                                                 plaintext]() {
      return _encryptAfterProposals(engine, conversationId, identity, plaintext);
    };
    for (int attempt = 1;; ++attempt) {
      // A message waits for the group changes of its conversation only when
      // it must: proposals to commit first, or a commit of this device to be
      // settled first. Otherwise it goes at once, whatever change of this
      // device is waiting for its claim meanwhile; the server refuses it if
      // that change moved the epoch in between, and it is encrypted again.
      std::optional<CreateMessageResult> created;
      if (!(co_await _pendingCommits().get(conversationId))) {
        try {
          created = co_await engine->createMessage(group, identity.signer, plaintext, std::nullopt);
        } catch (const EngineError&) {
          // Proposals to commit first (taken in by a pass), or a failure
          // that the chained attempt meets again and reports.
        }
      }
      if (!created)
        created = co_await runChained<CreateMessageResult>(context_->groupChanges, conversationId, encrypt);
      const QString body = EnvelopeBody::encode(QString::fromLatin1(EnvelopeBody::kMls), created->message());
      const uint64_t epoch = co_await engine->groupEpoch(group);
      bool ordered = true;
      std::optional<ApiException> refused;
      try {
        ordered = co_await _postMessage(conversationId, requestId, body, expiresAtMs);
      } catch (const ApiException& e) {
        if (e.statusCode() >= 500)
          unanswered = std::current_exception();
        else if (refusedAs(e, 409, "epoch_behind") || refusedAs(e, 409, "epoch_ahead"))
          refused = e;
        else
          throw;
      } catch (const TransportException&) {
        unanswered = std::current_exception();
      } catch (const TimeoutException&) {
        unanswered = std::current_exception();
      }
      if (unanswered) {
        // The server may have stored it for every device: it waits, the
        // same request, for the server's answer.
        WaitingSend waiting{requestId, body, expiresAtMs, payload, std::nullopt, std::nullopt};
        if (shown) waiting.message = shown->sanitizedForLocalStorage();
        co_await _waitingSends().put(conversationId, std::move(waiting));
        break;
      }
      if (!refused) {
        if (!ordered) {
          // A server without the message route: one envelope per device, as
          // such a server allows.
          const Json me = co_await api.me();
          const QString ownDevice = jsonText(me.value("current_device_id", Json()));
          const Json devices = co_await api.conversationMlsDevices(conversationId);
          co_await _postToDevices(body, conversationId, devices, ownDevice, expiresAtMs);
        }
        break;
      }
      // Not of the server's epoch: nobody got it (the server keeps no
      // refused request), and it goes again as a new one. Behind, this
      // device takes in the commits it lacks; ahead, a commit of its own is
      // still on its way (it is settled before the next encryption) or the
      // server alone says so, and the send fails.
      if (attempt == kSendAttempts) throw *refused;
      requestId = _randomId();
      if (refusedAs(*refused, 409, "epoch_ahead")) {
        if (!(co_await _pendingCommits().get(conversationId))) throw *refused;
        continue;
      }
      co_await _catchUp(engine, conversationId, epoch);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  identity.wipe();
  if (failure) std::rethrow_exception(failure);
  co_return Posted{unanswered};
}

WaitingSends MlsService::_waitingSends() const {
  return WaitingSends(sessionStore.storage, context_, context_->engineAccountId);
}

QCoro::Task<void> MlsService::_waitingSent(QString conversationId, const WaitingSend& send) {
  if (send.message) {
    LocalMessageStore store(sessionStore.storage, context_);
    co_await store.append(context_->engineAccountId, conversationId, *send.message);
  }
  co_await _waitingSends().remove(conversationId, send.messageId());
}

QCoro::Task<bool> MlsService::_resendWaitingInTurn(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                                   std::optional<QString> messageId) {
  const WaitingSends records = _waitingSends();
  const QList<WaitingSend> waiting = co_await records.list(conversationId);
  bool named = false;
  for (const WaitingSend& send : waiting) {
    const bool mine = messageId && send.messageId() == *messageId;
    named = named || mine;
    if (send.refusal && !mine) continue;  // the user sends it again, or drops it
    // Gone for everyone by now, had it been stored.
    if (send.expiresAtMs && *send.expiresAtMs <= context_->nowMs()) {
      co_await records.remove(conversationId, send.messageId());
      continue;
    }
    // The server answers the same request again as it did the first time
    // it took it; a refusal says it has none of it. Refused for its epoch,
    // it is encrypted again in the server's (as a new request); refused for
    // good before, the user sends it again the same way.
    bool again = send.refusal.has_value();
    std::optional<QString> refusal;
    if (!again) {
      try {
        const bool ordered =
            co_await _postMessage(conversationId, send.requestId, send.body, send.expiresAtMs);
        if (!ordered) {
          const Json me = co_await api.me();
          const Json devices = co_await api.conversationMlsDevices(conversationId);
          co_await _postToDevices(send.body, conversationId, devices,
                                  jsonText(me.value("current_device_id", Json())), send.expiresAtMs);
        }
      } catch (const ApiException& e) {
        if (e.statusCode() >= 500) throw;  // still no answer: it and what follows wait
        if (refusedAs(e, 409, "epoch_behind") || refusedAs(e, 409, "epoch_ahead"))
          again = true;
        else
          refusal = e.text();
      }
    }
    if (again) {
      std::exception_ptr unanswered;
      try {
        unanswered =
            (co_await _encryptAndPost(engine, conversationId, send.payload, send.message, _randomId()))
                .unanswered;
      } catch (const ApiException& e) {
        if (e.statusCode() >= 500) throw;
        refusal = e.text();
      }
      // Waiting again, under its new request: what follows waits too.
      if (unanswered) std::rethrow_exception(unanswered);
    }
    if (!refusal) {
      co_await _waitingSent(conversationId, send);
      continue;
    }
    WaitingSend kept = send;
    kept.refusal = refusal;
    co_await records.put(conversationId, std::move(kept));
  }
  co_return named;
}

QCoro::Task<QList<MlsService::WaitingMessage>> MlsService::waitingMessages(QString accountId,
                                                                           QString conversationId) {
  const WaitingSends records(sessionStore.storage, context_, accountId);
  const QList<WaitingSend> waiting = co_await records.list(conversationId);
  QList<WaitingMessage> out;
  for (const WaitingSend& send : waiting)
    if (send.message) out.append({*send.message, send.refusal});
  co_return out;
}

QCoro::Task<void> MlsService::resendWaiting(QString conversationId, std::optional<QString> messageId) {
  std::function<QCoro::Task<void>()> resend = [this, conversationId, messageId]() -> QCoro::Task<void> {
    auto engine = co_await _ensureEngine();
    co_await _resendWaitingInTurn(engine, conversationId, messageId);
  };
  co_await runChained<void>(context_->messageSends, conversationId, resend);
}

QCoro::Task<void> MlsService::dropWaiting(QString conversationId, QString messageId) {
  std::function<QCoro::Task<void>()> drop = [this, conversationId, messageId]() -> QCoro::Task<void> {
    co_await _ensureEngine();
    const WaitingSends records = _waitingSends();
    const QList<WaitingSend> waiting = co_await records.list(conversationId);
    for (const WaitingSend& send : waiting) {
      // Only one nobody has: a message still waiting may be everyone's.
      if (send.messageId() != messageId || !send.refusal) continue;
      co_await records.remove(conversationId, messageId);
      LocalMessageStore store(sessionStore.storage, context_);
      co_await store.remove(context_->engineAccountId, conversationId, messageId);
    }
  };
  co_await runChained<void>(context_->messageSends, conversationId, drop);
}

QCoro::Task<bool> MlsService::_ownDevicesMissing(QString conversationId) {
  const Json me = co_await api.me();
  const QString ownDevice = textOf(me, "current_device_id");
  const Json inConversation = co_await api.conversationMlsDevices(conversationId);
  QStringList present;
  for (const Json& device : inConversation)
    if (device.is_object()) present.append(textOf(device, "device_id"));
  // As the sync chooses: the smallest id among this account's devices in
  // the group adds the others.
  QStringList ownPresent;
  bool missing = false;
  const auto devices = me.find("devices");
  if (devices != me.end() && devices->is_array()) {
    for (const Json& device : *devices) {
      if (!device.is_object()) continue;
      const QString deviceId = textOf(device, "id");
      const auto revoked = device.find("revoked_at");
      if (present.contains(deviceId))
        ownPresent.append(deviceId);
      else if (deviceId != ownDevice && (revoked == device.end() || revoked->is_null()))
        missing = true;
    }
  }
  std::sort(ownPresent.begin(), ownPresent.end());
  co_return missing && !ownPresent.isEmpty() && ownPresent.first() == ownDevice;
}

QCoro::Task<void> MlsService::_catchUp(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                       uint64_t epoch) {
  const QByteArray group = groupId(conversationId);
  const auto deadline = std::chrono::steady_clock::now() + kCatchUpWait;
  for (;;) {
    co_await _receiveQuietly();
    // A commit of the epoch this device cannot take makes it rejoin first.
    std::function<QCoro::Task<void>()> settle = [this, engine, conversationId]() -> QCoro::Task<void> {
      co_await _settlePendingCommit(engine, conversationId, false);
    };
    try {
      co_await runChained<void>(context_->groupChanges, conversationId, settle);
    } catch (...) {
      // The next encryption settles it, or fails with it.
    }
    if (co_await engine->groupEpoch(group) != epoch || std::chrono::steady_clock::now() >= deadline) co_return;
    // Another pass was running (the screen's): its commit comes with it.
    co_await QCoro::sleepFor(std::chrono::milliseconds(250));
  }
}

QCoro::Task<bool> MlsService::_postMessage(QString conversationId, QString requestId, QString body,
                                           std::optional<qint64> expiresAtMs) {
  // One request for every device: posted again, the same, when its answer
  // did not come back, so that a server that took it stores it once.
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr transient;
    try {
      co_await api.postMessage(conversationId, requestId, body, expiresAtMs);
      co_return true;
    } catch (const ApiException& e) {
      if (isUnknownRoute(e)) co_return false;
      if (e.statusCode() < 500) throw;
      transient = std::current_exception();
    } catch (const TransportException&) {
      transient = std::current_exception();
    } catch (const TimeoutException&) {
      transient = std::current_exception();
    }
    if (attempt == kPostAttempts) std::rethrow_exception(transient);
    co_await QCoro::sleepFor(kPostRetry * attempt);
  }
}

QCoro::Task<CreateMessageResult> MlsService::_encryptAfterProposals(std::shared_ptr<MlsEngine> engine,
                                                                    QString conversationId,
                                                                    const MlsIdentity& identity,
                                                                    QByteArray plaintext) {
  // One deadline for the commits of proposals this message may need, across
  // the epochs other devices move the group to meanwhile.
  const bool chained = context_->groupChanges.count(conversationId) > 0;
  std::optional<ChangeDeadline> deadline;
  if (chained && !context_->groupChangeDeadlines.count(conversationId))
    deadline.emplace(*context_, conversationId, kGroupChangeDeadline);
  // The engine refuses to encrypt while it holds proposals for the group: a
  // proposal of another member is committed first, whoever sent it.
  constexpr int kAttempts = 3;
  const QByteArray group = groupId(conversationId);
  // Nothing is sent in an epoch the server has not accepted: a commit of
  // this device still on its way goes first.
  co_await _settlePendingCommit(engine, conversationId);
  for (int attempt = 1;; ++attempt) {
    co_await _commitPendingProposals(engine, conversationId, identity);
    std::exception_ptr failure;
    try {
      CreateMessageResult created =
          co_await engine->createMessage(group, identity.signer, plaintext, std::nullopt);
      co_return created;
    } catch (const EngineError&) {
      failure = std::current_exception();
    }
    // A receive pass running beside this one may have taken in a proposal.
    if (attempt == kAttempts) std::rethrow_exception(failure);
    if (!co_await engine->groupHasPendingProposals(group)) std::rethrow_exception(failure);
  }
}

QCoro::Task<void> MlsService::_postToDevices(QString body, QString conversationId, const Json& devices,
                                             QString exceptDeviceId, std::optional<qint64> expiresAtMs) {
  for (const Json& device : devices) {
    if (!device.is_object()) continue;
    const QString deviceId = jsonText(device.value("device_id", Json()));
    if (deviceId == exceptDeviceId) continue;
    co_await api.sendEnvelope(body, conversationId, deviceId, expiresAtMs);
  }
}
