#include "core/net/api_client.h"

#include <QCoroNetworkReply>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace {

const QString kPrefix = QStringLiteral("/api/v1/");
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kPut = QByteArrayLiteral("PUT");
const QByteArray kPatch = QByteArrayLiteral("PATCH");
const QByteArray kDelete = QByteArrayLiteral("DELETE");

bool isHttpAnswer(QNetworkReply::NetworkError error) {
  // Qt reports answered statuses as errors of their own (content, server,
  // even proxy and protocol codes for 407 and 400). Only the network layer's
  // failures and a garbled answer mean that no answer arrived.
  const int code = static_cast<int>(error);
  if (code >= 1 && code <= 99) return false;
  return error != QNetworkReply::ProtocolFailure && error != QNetworkReply::ProtocolUnknownError;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

Json objectOrEmpty(const QByteArray& body) {
  try {
    Json value = decodeJson(body);
    if (value.is_object()) return value;
  } catch (const FormatException&) {
  }
  return Json::object();
}

// Kills a call whose time limit ran out and remembers which one it was.
class CallWatch : public QObject {
 public:
  CallWatch(QNetworkReply* reply, QObject* parent) : QObject(parent), reply_(reply) {}

  QTimer* limit(std::chrono::milliseconds duration, const char* what) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(duration);
    connect(timer, &QTimer::timeout, this, [this, what] {
      if (expired_.isEmpty()) expired_ = QString::fromLatin1(what);
      if (reply_ && reply_->isRunning()) reply_->abort();
    });
    return timer;
  }

  const QString& expired() const { return expired_; }

 private:
  QPointer<QNetworkReply> reply_;
  QString expired_;
};

}  // namespace

// The network clients of one ApiClient and the TLS set-up their connections
// share: the trusted certificates, and the session the server gave the last
// call, which the next connection resumes instead of a full handshake. A
// call takes a network client that no other call uses, so that calls never
// wait for one another. A network client lets go of its last connection
// (and of that connection's TLS context, made with the session of its
// time) only a little after its call ended, and every connection it makes
// meanwhile shares that context: so it is taken again only once a number of
// others have served, when its next connection starts anew, with the last
// session.
class ApiClient::Transport {
 public:
  Transport(const ApiClientOptions& options, bool noProxy)
      : ssl_(QSslConfiguration::defaultConfiguration()), noProxy_(noProxy) {
    if (!options.extraCaCertificates.isEmpty()) ssl_.addCaCertificates(options.extraCaCertificates);
    ssl_.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
  }
  ~Transport() {
    for (QNetworkAccessManager* manager : idle_) release(manager);
    wipe(session_);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The TLS set-up of a new connection.
  QSslConfiguration ssl() const {
    std::lock_guard lock(mutex_);
    QSslConfiguration ssl = ssl_;
    if (!session_.isEmpty()) ssl.setSessionTicket(session_);
    return ssl;
  }

  // The session a call's connection ended with, for the next connections.
  void keepSession(const QByteArray& session) {
    if (session.isEmpty()) return;
    std::lock_guard lock(mutex_);
    wipe(session_);
    session_ = session;
  }

  // A network client of this thread that no running call uses: the one
  // that has rested longest, once enough rest.
  QNetworkAccessManager* take() {
    {
      std::lock_guard lock(mutex_);
      while (idle_.size() >= kResting) {
        QNetworkAccessManager* manager = idle_.front();
        idle_.pop_front();
        if (manager->thread() == QThread::currentThread()) return manager;
        manager->deleteLater();
      }
    }
    auto* manager = new QNetworkAccessManager();
    // A loopback server is never reached through a proxy.
    if (noProxy_) manager->setProxy(QNetworkProxy::NoProxy);
    return manager;
  }

  // Back from a call that has ended.
  void give(QNetworkAccessManager* manager) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle && manager->thread() == QThread::currentThread())
      idle_.push_back(manager);
    else
      manager->deleteLater();
  }

 private:
  // Resting clients before one is taken again: more than the receive pass
  // runs calls at once (8), so that a batch of calls never takes a client
  // of the batch before.
  static constexpr std::size_t kResting = 10;
  static constexpr std::size_t kMaxIdle = kResting + 14;

  static void release(QNetworkAccessManager* manager) {
    if (manager->thread() == QThread::currentThread())
      delete manager;
    else
      manager->deleteLater();
  }

  // Session bytes hold the session's secret: overwritten when this copy is
  // their only one (the TLS layer keeps copies of its own).
  static void wipe(QByteArray& bytes) {
    if (bytes.isDetached()) bytes.fill('\0');
    bytes.clear();
  }

  mutable std::mutex mutex_;
  QSslConfiguration ssl_;
  QByteArray session_;
  const bool noProxy_;
  std::deque<QNetworkAccessManager*> idle_;
};

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  if (!address.setAddress(host)) return false;
  return address.isLoopback();
}

ApiClient::ApiClient(QUrl baseUri, ApiClientOptions options)
    : baseUri_(std::move(baseUri)), options_(std::move(options)) {
  if (!baseUri_.isValid() || baseUri_.host().isEmpty()) {
    throw ArgumentError(QStringLiteral("Adresse du serveur invalide"), QStringLiteral("baseUri"));
  }
  const QString scheme = baseUri_.scheme().toLower();
  const bool plainLoopback = scheme == QStringLiteral("http") && isLoopbackHost(baseUri_.host());
  if (scheme != QStringLiteral("https") && !plainLoopback) {
    throw ArgumentError(QStringLiteral("Le serveur doit être joint en https"), QStringLiteral("baseUri"));
  }
  transport_ = std::make_shared<Transport>(options_, isLoopbackHost(baseUri_.host()));
}

QString ApiClient::encodePathValue(const QString& value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(value, QByteArrayLiteral("!*'()")));
}

QUrl ApiClient::urlFor(const QString& path) const {
  QUrl url;
  url.setScheme(baseUri_.scheme());
  url.setUserInfo(baseUri_.userInfo());
  url.setHost(baseUri_.host());
  url.setPort(baseUri_.port());
  // The path is already percent-encoded; keep it exactly as built.
  url.setPath(path, QUrl::StrictMode);
  return url;
}

QNetworkRequest ApiClient::makeRequest(const QString& path) const {
  QNetworkRequest request(urlFor(path));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // Network clients serve call after call: they keep no cookies, and each
  // call has a connection of its own (HTTP/2 would share one), which the
  // server closes after its answer.
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setRawHeader("connection", "close");
  // A connection's TLS context goes as soon as its call ends.
  request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
  request.setSslConfiguration(transport_->ssl());
  if (token) request.setRawHeader("authorization", "Bearer " + token->toUtf8());
  return request;
}

QCoro::Task<ApiClient::Answer> ApiClient::exchange(QNetworkRequest request, QByteArray method,
                                                   std::optional<QByteArray> body, Limits limits) const {
  // A network client of this call's own; its connection ends with the call
  // (forcibly, when the call fails), and the client goes back for the next.
  const std::shared_ptr<Transport> transport = transport_;
  QNetworkAccessManager* manager = transport->take();
  QPointer<QNetworkReply> reply =
      body ? manager->sendCustomRequest(request, method, *body) : manager->sendCustomRequest(request, method);
  auto done = qScopeGuard([transport, manager, reply] {
    if (reply) {
      // A call dropped while it waits: nothing may resume it.
      if (reply->isRunning()) {
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        reply->abort();
      }
      reply->deleteLater();
    }
    transport->give(manager);
  });
  auto* watch = new CallWatch(reply, reply);

  const ApiTimeouts& t = options_.timeouts;
  if (limits == Limits::JsonCall) {
    QTimer* connectLimit = watch->limit(t.connect, "connection");
    QTimer* openLimit = watch->limit(t.open, "opening the request");
    QTimer* headLimit = watch->limit(t.responseHead, "waiting for the response");
    QTimer* bodyLimit = watch->limit(t.responseBody, "reading the response");
    auto headSeen = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::encrypted, watch, [connectLimit] { connectLimit->stop(); });
    QObject::connect(reply, &QNetworkReply::requestSent, watch, [=] {
      connectLimit->stop();
      openLimit->stop();
      if (!*headSeen && !headLimit->isActive()) headLimit->start();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, watch, [=] {
      if (*headSeen) return;
      *headSeen = true;
      connectLimit->stop();
      openLimit->stop();
      headLimit->stop();
      bodyLimit->start();
    });
    connectLimit->start();
    openLimit->start();
  } else {
    QTimer* idle = watch->limit(t.blobInactivity, "waiting for progress of the transfer");
    auto progress = [idle] { idle->start(); };
    QObject::connect(reply, &QNetworkReply::encrypted, watch, progress);
    QObject::connect(reply, &QNetworkReply::requestSent, watch, progress);
    QObject::connect(reply, &QNetworkReply::uploadProgress, watch, progress);
    QObject::connect(reply, &QNetworkReply::downloadProgress, watch, progress);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, watch, progress);
    idle->start();
  }

  co_await reply.data();

  if (!watch->expired().isEmpty()) {
    throw TimeoutException(QStringLiteral("Time limit exceeded while ") + watch->expired());
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid() || !isHttpAnswer(reply->error())) {
    throw TransportException(reply->errorString());
  }
  transport->keepSession(reply->sslConfiguration().sessionTicket());
  Answer answer;
  answer.status = status.toInt();
  answer.body = reply->readAll();
  co_return answer;
}

QCoro::Task<Json> ApiClient::request(QByteArray method, QString path, std::optional<Json> body) const {
  QNetworkRequest req = makeRequest(path);
  req.setRawHeader("content-type", "application/json; charset=utf-8");
  req.setRawHeader("accept", "application/json");
  std::optional<QByteArray> payload;
  if (body) payload = encodeJson(*body);
  const Answer answer = co_await exchange(std::move(req), method, std::move(payload), Limits::JsonCall);
  co_return readAnswer(answer.status, answer.body);
}

Json ApiClient::readAnswer(int status, const QByteArray& body) {
  if (!isSuccess(status)) {
    // A refusal whose body is not a JSON object still reports its status.
    const Json map = objectOrEmpty(body);
    auto it = map.find("error");
    const QString error =
        (it == map.end() || it->is_null()) ? QStringLiteral("request_failed") : jsonText(*it);
    throw ApiException(status, error);
  }
  if (body.isEmpty()) return Json::object();
  Json value = decodeJson(body);
  if (!value.is_object()) throw TypeFailure(QStringLiteral("The answer is not a JSON object"));
  return value;
}

namespace {

Json obj(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json o = Json::object();
  for (const auto& [k, v] : entries) o[k] = v;
  return o;
}

Json text(const QString& s) { return Json(utf8(s)); }

QString enc(const QString& value) { return ApiClient::encodePathValue(value); }

QString conversationPath(const QString& conversationId, const char* tail) {
  return kPrefix + QStringLiteral("conversations/") + enc(conversationId) + QString::fromLatin1(tail);
}

QCoro::Task<void> discard(QCoro::Task<Json> call) { co_await std::move(call); }

QCoro::Task<Json> listOf(QCoro::Task<Json> call, const char* key) {
  const Json answer = co_await std::move(call);
  co_return requireList(answer, key);
}

}  // namespace

// The operations build their request bodies outside coroutines and hand the
// exchange to `request`.

QCoro::Task<Json> ApiClient::login(QString deviceId, QString password, QString username) const {
  return request(
      kPost, kPrefix + QStringLiteral("auth/login"),
      obj({{"username", text(username)}, {"password", text(password)}, {"device_id", text(deviceId)}}));
}

QCoro::Task<Json> ApiClient::registerAccount(QString deviceName, QString devicePublicKey, QString identityKey,
                                             QString password, QString username) const {
  return request(kPost, kPrefix + QStringLiteral("auth/register"),
                 obj({{"username", text(username)},
                      {"password", text(password)},
                      {"identity_key", text(identityKey)},
                      {"device_name", text(deviceName)},
                      {"device_public_key", text(devicePublicKey)}}));
}

QCoro::Task<void> ApiClient::logout() const {
  return discard(request(kPost, kPrefix + QStringLiteral("auth/logout"), Json::object()));
}

QCoro::Task<Json> ApiClient::me() const { return request(kGet, kPrefix + QStringLiteral("me")); }

QCoro::Task<Json> ApiClient::conversations() const {
  return listOf(request(kGet, kPrefix + QStringLiteral("conversations")), "conversations");
}

QCoro::Task<Json> ApiClient::createConversation(QString kind, std::optional<QString> name) const {
  Json body = obj({{"kind", text(kind)}});
  if (name) body["name"] = text(*name);
  return request(kPost, kPrefix + QStringLiteral("conversations"), std::move(body));
}

QCoro::Task<void> ApiClient::addConversationMember(QString conversationId, QString accountId) const {
  return discard(
      request(kPost, conversationPath(conversationId, "/members"), obj({{"account_id", text(accountId)}})));
}

QCoro::Task<void> ApiClient::discardUninitializedConversation(QString conversationId) const {
  return discard(request(kDelete, conversationPath(conversationId, "/uninitialized")));
}

QCoro::Task<void> ApiClient::activateMlsDevice(QString conversationId, QString deviceId) const {
  return discard(
      request(kPost, conversationPath(conversationId, "/mls-devices"), obj({{"device_id", text(deviceId)}})));
}

QCoro::Task<Json> ApiClient::conversationMlsDevices(QString conversationId) const {
  return listOf(request(kGet, conversationPath(conversationId, "/mls-devices")), "devices");
}

QCoro::Task<Json> ApiClient::conversationRemovedMlsDevices(QString conversationId) const {
  return listOf(request(kGet, conversationPath(conversationId, "/mls-removed")), "devices");
}

QCoro::Task<void> ApiClient::claimCommit(QString conversationId, quint64 epoch, bool posted) const {
  Json body = obj({{"epoch", epoch}});
  if (posted) body["posted"] = true;
  return discard(request(kPost, conversationPath(conversationId, "/commit-claims"), std::move(body)));
}

QCoro::Task<Json> ApiClient::renameConversation(QString conversationId, QString name) const {
  return request(kPatch, conversationPath(conversationId, "/name"), obj({{"name", text(name)}}));
}

QCoro::Task<Json> ApiClient::setConversationTtl(QString conversationId,
                                                std::optional<qint64> ttlSeconds) const {
  return request(kPatch, conversationPath(conversationId, "/ttl"),
                 obj({{"ttl_seconds", ttlSeconds ? Json(*ttlSeconds) : Json(nullptr)}}));
}

QCoro::Task<Json> ApiClient::createConversationInvite(QString conversationId,
                                                      QString reservedUsername) const {
  Json body = obj({{"ttl_seconds", 900}, {"max_uses", 1}});
  const QString reserved = reservedUsername.trimmed().toLower();
  if (!reserved.isEmpty()) body["reserved_username"] = text(reserved);
  return request(kPost, conversationPath(conversationId, "/invites"), std::move(body));
}

QCoro::Task<Json> ApiClient::conversationInviteClaims(QString conversationId) const {
  return listOf(request(kPost, conversationPath(conversationId, "/invite-claims"), Json::object()), "claims");
}

QCoro::Task<Json> ApiClient::joinConversationInvite(QString inviteToken) const {
  return request(kPost, kPrefix + QStringLiteral("group-invites/join"),
                 obj({{"invite_token", text(inviteToken)}}));
}

QCoro::Task<void> ApiClient::finalizeConversationInvite(QString inviteId, QString accountId) const {
  return discard(request(kPost, kPrefix + QStringLiteral("group-invites/finalize"),
                         obj({{"invite_id", text(inviteId)}, {"account_id", text(accountId)}})));
}

QCoro::Task<void> ApiClient::rejectConversationInvite(QString inviteId) const {
  return discard(request(kDelete, kPrefix + QStringLiteral("conversation-invites/") + enc(inviteId)));
}

QCoro::Task<Json> ApiClient::resolveContact(QString username) const {
  return request(kPost, kPrefix + QStringLiteral("contacts/resolve"), obj({{"username", text(username)}}));
}

QCoro::Task<void> ApiClient::blockContact(QString username) const {
  return discard(request(kPost, kPrefix + QStringLiteral("blocks"), obj({{"username", text(username)}})));
}

QCoro::Task<void> ApiClient::unblockContact(QString username) const {
  return discard(
      request(kPost, kPrefix + QStringLiteral("blocks/remove"), obj({{"username", text(username)}})));
}

QCoro::Task<void> ApiClient::publishPrekeys(std::vector<PrekeyEntry> keys) const {
  Json list = Json::array();
  for (const PrekeyEntry& key : keys) {
    list.push_back(obj({{"key_id", text(key.keyId)}, {"public_key", text(key.publicKey)}}));
  }
  return discard(request(kPost, kPrefix + QStringLiteral("prekeys"), obj({{"keys", std::move(list)}})));
}

QCoro::Task<Json> ApiClient::fetchPrekey(QString deviceId) const {
  return request(kGet, kPrefix + QStringLiteral("prekeys/") + enc(deviceId));
}

QCoro::Task<Json> ApiClient::envelopes(QString deviceId) const {
  return listOf(request(kGet, kPrefix + QStringLiteral("envelopes/") + enc(deviceId)), "envelopes");
}

QCoro::Task<Json> ApiClient::sendEnvelope(QString ciphertext, QString conversationId, QString deviceId,
                                          std::optional<qint64> expiresAtMs) const {
  Json body = obj({{"conversation_id", text(conversationId)},
                   {"device_id", text(deviceId)},
                   {"ciphertext", text(ciphertext)}});
  if (expiresAtMs) body["expires_at"] = *expiresAtMs / 1000;
  return request(kPost, kPrefix + QStringLiteral("envelopes"), std::move(body));
}

QCoro::Task<void> ApiClient::acknowledgeEnvelope(QString envelopeId) const {
  return discard(request(kDelete, kPrefix + QStringLiteral("envelopes/") + enc(envelopeId)));
}

QCoro::Task<Json> ApiClient::createAttachment(QString blobName, QString conversationId,
                                              std::optional<qint64> expiresAtMs, qint64 sizeBytes) const {
  Json body = obj(
      {{"conversation_id", text(conversationId)}, {"blob_name", text(blobName)}, {"size_bytes", sizeBytes}});
  if (expiresAtMs) body["expires_at"] = *expiresAtMs / 1000;
  return request(kPost, kPrefix + QStringLiteral("attachments"), std::move(body));
}

QCoro::Task<void> ApiClient::uploadAttachmentBlob(QString attachmentId, QByteArray blob) const {
  QNetworkRequest req =
      makeRequest(kPrefix + QStringLiteral("attachments/") + enc(attachmentId) + QStringLiteral("/blob"));
  req.setRawHeader("content-type", "application/octet-stream");
  req.setHeader(QNetworkRequest::ContentLengthHeader, blob.size());
  const Answer answer = co_await exchange(std::move(req), kPut, std::move(blob), Limits::BlobTransfer);
  if (isSuccess(answer.status)) co_return;
  const Json map = objectOrEmpty(answer.body);
  auto it = map.find("error");
  throw ApiException(answer.status,
                     (it == map.end() || it->is_null()) ? QStringLiteral("upload_failed") : jsonText(*it));
}

QCoro::Task<QByteArray> ApiClient::downloadAttachmentBlob(QString attachmentId) const {
  QNetworkRequest req =
      makeRequest(kPrefix + QStringLiteral("attachments/") + enc(attachmentId) + QStringLiteral("/blob"));
  const Answer answer = co_await exchange(std::move(req), kGet, std::nullopt, Limits::BlobTransfer);
  if (!isSuccess(answer.status))
    throw ApiException(answer.status, QStringLiteral("attachment_download_failed"));
  co_return answer.body;
}

QCoro::Task<Json> ApiClient::linkedDevices() const {
  return listOf(request(kGet, kPrefix + QStringLiteral("devices")), "devices");
}

QCoro::Task<void> ApiClient::renameDevice(QString deviceId, QString name) const {
  return discard(request(kPost,
                         kPrefix + QStringLiteral("devices/") + enc(deviceId) + QStringLiteral("/rename"),
                         obj({{"name", text(name)}})));
}

QCoro::Task<Json> ApiClient::createDeviceLink() const {
  return request(kPost, kPrefix + QStringLiteral("device-links"), Json::object());
}

QCoro::Task<Json> ApiClient::completeDeviceLink(QString deviceName, QString devicePublicKey,
                                                QString linkToken) const {
  return request(kPost, kPrefix + QStringLiteral("device-links/complete"),
                 obj({{"link_token", text(linkToken)},
                      {"device_name", text(deviceName)},
                      {"device_public_key", text(devicePublicKey)}}));
}
