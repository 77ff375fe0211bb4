/*
 * Turns the server's operations into HTTP exchanges, one for a plain call and one per page for a
 * paged list. An operation builds its path and JSON body and hands them to request, which gets its
 * headers from makeRequest, sends through exchange and lets readAnswer turn status and body into a
 * JSON object or an exception. The two blob operations call exchange themselves, because their
 * payload is raw bytes. The constructor settles the address and the transport once; the token is
 * read again for each request.
 */
#include "core/net/api_client.h"

#include <QHostAddress>
#include <memory>
#include <utility>

namespace {

const QString kPrefix = QStringLiteral("/api/v1/");
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kPut = QByteArrayLiteral("PUT");
const QByteArray kPatch = QByteArrayLiteral("PATCH");
const QByteArray kDelete = QByteArrayLiteral("DELETE");

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Used for refusals, where the status matters more than the body: a body that does not parse, or
// parses to an array or a number, counts as an object without fields.
Json objectOrEmpty(const QByteArray& body) {
  try {
    Json value = decodeJson(body);
    if (value.is_object()) return value;
  } catch (const FormatException&) {
  }
  return Json::object();
}

}  // namespace

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  if (!address.setAddress(host)) return false;
  return address.isLoopback();
}

ApiClient::ApiClient(QUrl baseUri, ApiClientOptions options)
    : baseUri_(std::move(baseUri)), options_(std::move(options)) {
  // The address is checked before the transport exists, so a client that was constructed has a
  // host and an accepted scheme.
  if (!baseUri_.isValid() || baseUri_.host().isEmpty()) {
    throw ArgumentError(QStringLiteral("Adresse du serveur invalide"), QStringLiteral("baseUri"));
  }
  const QString scheme = baseUri_.scheme().toLower();
  // Plain http is let through for a loopback host only, where the traffic does not leave the
  // machine; http to another host throws below.
  const bool plainLoopback = scheme == QStringLiteral("http") && isLoopbackHost(baseUri_.host());
  if (scheme != QStringLiteral("https") && !plainLoopback) {
    throw ArgumentError(QStringLiteral("Le serveur doit être joint en https"), QStringLiteral("baseUri"));
  }
  // A port written in the address wins; without one, https gives 443 and http gives 80.
  const quint16 port = quint16(baseUri_.port(scheme == QStringLiteral("https") ? 443 : 80));
  transport_ = std::make_shared<CallTransport>(baseUri_.host(), port, scheme == QStringLiteral("https"),
                                               options_.extraCaCertificates);
}

// Makes a value fit for one path segment or query value: "a/b?c" becomes "a%2Fb%3Fc", so an id can
// neither add a segment nor start a query. The listed characters are left as they are.
QString ApiClient::encodePathValue(const QString& value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(value, QByteArrayLiteral("!*'()")));
}

// Takes scheme, user info, host and port from the base address but not its path, so the given path
// must be complete from its leading slash.
QUrl ApiClient::urlFor(const QString& path) const {
  QUrl url;
  url.setScheme(baseUri_.scheme());
  url.setUserInfo(baseUri_.userInfo());
  url.setHost(baseUri_.host());
  url.setPort(baseUri_.port());
  // The path is already percent-encoded; keep it exactly as built. A query
  // the client adds follows its "?".
  const qsizetype query = path.indexOf(u'?');
  // For "/api/v1/conversations?after=x" the mark is at 21: the path is the 21 characters before it
  // and the query is "after=x". The first mark is the client's own, since encoded values carry
  // theirs as %3F.
  url.setPath(query < 0 ? path : path.left(query), QUrl::StrictMode);
  if (query >= 0) url.setQuery(path.mid(query + 1), QUrl::StrictMode);
  return url;
}

CallTransport::Request ApiClient::makeRequest(QByteArray method, const QString& path) const {
  CallTransport::Request request;
  request.method = std::move(method);
  // Only path and query go into the target; the transport was given host, port and scheme when it
  // was made.
  request.target = urlFor(path).toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  // Each call has a connection of its own, which the server closes after its
  // answer; no cookies are kept.
  request.headers.emplace_back("connection", "close");
  // Without a token the header is left out altogether, so the same code serves calls made before a
  // login.
  if (token) request.headers.emplace_back("authorization", "Bearer " + token->toUtf8());
  return request;
}

QCoro::Task<ApiClient::Answer> ApiClient::exchange(CallTransport::Request request, Limits limits) const {
  // Held by the call, whatever happens to this client meanwhile.
  const std::shared_ptr<CallTransport> transport = transport_;
  // This reference into the client is read only before the await below; the limits are copied into
  // l, so nothing of the client is needed while the exchange runs.
  const ApiTimeouts& t = options_.timeouts;
  CallTransport::Limits l;
  if (limits == Limits::JsonCall) {
    l.connect = t.connect;
    l.open = t.open;
    l.responseHead = t.responseHead;
    l.responseBody = t.responseBody;
  } else {
    // How long a blob takes depends on its size, so it gets the inactivity limit instead of the
    // four limits of a JSON call.
    l.progressOnly = true;
    l.inactivity = t.blobInactivity;
  }
  CallTransport::Answer answer = co_await transport->exchange(std::move(request), l);
  co_return Answer{answer.status, std::move(answer.body), answer.retryAfterSeconds};
}

// Takes its arguments by value because a coroutine outlives the caller's expression: the
// operations return this task with temporaries as arguments.
QCoro::Task<Json> ApiClient::request(QByteArray method, QString path, std::optional<Json> body) const {
  CallTransport::Request req = makeRequest(std::move(method), path);
  req.headers.emplace_back("content-type", "application/json; charset=utf-8");
  req.headers.emplace_back("accept", "application/json");
  // Without a body the request goes out empty, though the content type is still announced.
  if (body) req.body = encodeJson(*body);
  const Answer answer = co_await exchange(std::move(req), Limits::JsonCall);
  co_return readAnswer(answer.status, answer.body, answer.retryAfterSeconds);
}

// The status is judged before the body, so a refusal raises ApiException whatever its body holds:
// 409 with {"error":"stale"} gives "stale", and 502 with an HTML page gives "request_failed".
Json ApiClient::readAnswer(int status, const QByteArray& body, std::optional<int> retryAfterSeconds) {
  if (!isSuccess(status)) {
    // A refusal whose body is not a JSON object still reports its status.
    const Json map = objectOrEmpty(body);
    auto it = map.find("error");
    const QString error =
        (it == map.end() || it->is_null()) ? QStringLiteral("request_failed") : jsonText(*it);
    throw ApiException(status, error, retryAfterSeconds);
  }
  // An answer such as 204 has no body; it reads as an empty object, so calls that expect no data
  // succeed.
  if (body.isEmpty()) return Json::object();
  Json value = decodeJson(body);
  // Callers look up fields by name, so a success that holds an array or a plain value is an error
  // here rather than at the first lookup.
  if (!value.is_object()) throw TypeFailure(QStringLiteral("The answer is not a JSON object"));
  return value;
}

namespace {

// Starts from an explicit object, so the result does not depend on how nlohmann reads nested
// braces, which can mean an array as well as an object.
Json obj(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json o = Json::object();
  for (const auto& [k, v] : entries) o[k] = v;
  return o;
}

// The JSON library stores text as UTF-8 bytes, so a QString is converted here before it enters a
// body.
Json text(const QString& s) { return Json(utf8(s)); }

QString enc(const QString& value) { return ApiClient::encodePathValue(value); }

// Only the id is encoded; the tail is appended as written and must already be valid path text with
// its leading slash.
QString conversationPath(const QString& conversationId, const char* tail) {
  return kPrefix + QStringLiteral("conversations/") + enc(conversationId) + QString::fromLatin1(tail);
}

// Drops the answer but not the outcome: the call is awaited, so a refusal or a malformed answer
// still throws to the caller.
QCoro::Task<void> discard(QCoro::Task<Json> call) { co_await std::move(call); }

// The key is a bare pointer used after the await, so it must outlive the call, as the string
// literals passed here do.
QCoro::Task<Json> listOf(QCoro::Task<Json> call, const char* key) {
  const Json answer = co_await std::move(call);
  co_return requireList(answer, key);
}

// Pages of one list the app reads at most: far more than any account holds
// (the server's pages carry up to 500 conversations or 1,000 devices).
constexpr int kMaxListPages = 1000;

// A list the server may hand out a page at a time: every page, in order,
// while an answer names the `next` one.
QCoro::Task<Json> pagedListOf(const ApiClient& api, QString path, const char* key) {
  // The client is held by reference over all the awaits, so it must live until the last page is
  // in.
  Json all = Json::array();
  std::optional<QString> after;
  for (int page = 0; page < kMaxListPages; ++page) {
    // The cursor is the only query, so the path given must have none. A first answer with
    // "next":"c9" makes the second target end in "?after=c9".
    const QString target = after ? path + QStringLiteral("?after=") + enc(*after) : path;
    const Json answer = co_await api.request(kGet, target);
    // Pages are joined in the order they arrive. If one of them fails, the exception drops those
    // already read, so a partial list is not returned.
    for (const Json& item : requireList(answer, key)) all.push_back(item);
    after = jsonOptionalText(answer, "next");
    if (!after) co_return all;
  }
  // Reached when page 1000 still names a next one. It throws because a cut list would look like a
  // complete one.
  throw TypeFailure(QStringLiteral("\"") + QString::fromUtf8(key) + QStringLiteral("\" has no last page"));
}

}  // namespace

// The operations build their request bodies outside coroutines and hand the
// exchange to `request`.

QCoro::Task<Json> ApiClient::login(QString deviceId, QString password, QString username) const {
  // The parameters are all strings in the order device, password, username, so a swapped pair
  // still compiles; the field names here show which is which.
  return request(
      kPost, kPrefix + QStringLiteral("auth/login"),
      obj({{"username", text(username)}, {"password", text(password)}, {"device_id", text(deviceId)}}));
}

// As with login, the answer goes back to the caller and this client's token stays unchanged.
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

// Gives the bare array gathered from the pages, not the answer object around it.
QCoro::Task<Json> ApiClient::conversations() const {
  return pagedListOf(*this, kPrefix + QStringLiteral("conversations"), "conversations");
}

QCoro::Task<Json> ApiClient::createConversation(QString kind, std::optional<QString> name) const {
  Json body = obj({{"kind", text(kind)}});
  // An absent name is left out of the body rather than sent as null.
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

// The receive pass calls this before it acknowledges a welcome. If either call fails, the welcome
// is handled again on a later pass, so the same device may be activated twice.
QCoro::Task<void> ApiClient::activateMlsDevice(QString conversationId, QString deviceId) const {
  return discard(
      request(kPost, conversationPath(conversationId, "/mls-devices"), obj({{"device_id", text(deviceId)}})));
}

QCoro::Task<Json> ApiClient::conversationMlsDevices(QString conversationId) const {
  return pagedListOf(*this, conversationPath(conversationId, "/mls-devices"), "devices");
}

QCoro::Task<Json> ApiClient::conversationRemovedMlsDevices(QString conversationId) const {
  return pagedListOf(*this, conversationPath(conversationId, "/mls-removed"), "devices");
}

QCoro::Task<void> ApiClient::claimCommit(QString conversationId, quint64 epoch) const {
  return discard(request(kPost, conversationPath(conversationId, "/commit-claims"), obj({{"epoch", epoch}})));
}

// Same path as claimCommit with another method. The epoch travels in the body of the DELETE, so it
// must be the one that was claimed.
QCoro::Task<void> ApiClient::releaseCommitClaim(QString conversationId, quint64 epoch) const {
  return discard(
      request(kDelete, conversationPath(conversationId, "/commit-claims"), obj({{"epoch", epoch}})));
}

QCoro::Task<Json> ApiClient::postCommit(QString conversationId, quint64 epoch, QString commit,
                                        std::optional<QString> groupInfo,
                                        QList<QPair<QString, QString>> welcomes,
                                        QStringList addMembers) const {
  // The arguments match the fields of PendingCommit, so a recorded commit can be posted again
  // unchanged. The welcomes are sent even when empty, while group information and added members
  // appear only when there are some.
  Json list = Json::array();
  for (const auto& [deviceId, ciphertext] : welcomes)
    list.push_back(obj({{"device_id", text(deviceId)}, {"ciphertext", text(ciphertext)}}));
  Json body = obj({{"epoch", epoch}, {"commit", text(commit)}, {"welcomes", std::move(list)}});
  if (groupInfo) body["group_info"] = text(*groupInfo);
  if (!addMembers.isEmpty()) {
    Json accounts = Json::array();
    for (const QString& account : addMembers) accounts.push_back(text(account));
    body["add_members"] = std::move(accounts);
  }
  return request(kPost, conversationPath(conversationId, "/commits"), std::move(body));
}

// A repeated post must carry the request id of the first one, or the server cannot tell it from a
// new message.
QCoro::Task<Json> ApiClient::postMessage(QString conversationId, QString requestId, QString ciphertext,
                                         std::optional<qint64> expiresAtMs) const {
  Json body = obj({{"request_id", text(requestId)}, {"ciphertext", text(ciphertext)}});
  // The server gets whole seconds and the division drops the rest: 1700000000999 is sent as
  // 1700000000, so rounding does not lengthen a message's life.
  if (expiresAtMs) body["expires_at"] = *expiresAtMs / 1000;
  return request(kPost, conversationPath(conversationId, "/messages"), std::move(body));
}

QCoro::Task<Json> ApiClient::conversationGroupInfo(QString conversationId,
                                                   std::optional<quint64> epoch) const {
  QString path = conversationPath(conversationId, "/group-info");
  // A decimal number needs no percent-encoding. Without an epoch the query is left out and the
  // server chooses which one to answer with.
  if (epoch) path += QStringLiteral("?epoch=") + QString::number(*epoch);
  return request(kGet, path);
}

QCoro::Task<Json> ApiClient::renameConversation(QString conversationId, QString name) const {
  return request(kPatch, conversationPath(conversationId, "/name"), obj({{"name", text(name)}}));
}

QCoro::Task<Json> ApiClient::setConversationTtl(QString conversationId,
                                                std::optional<qint64> ttlSeconds) const {
  // Here none is sent as an explicit null, unlike the optional fields elsewhere that are left out,
  // so the request always states a value.
  return request(kPatch, conversationPath(conversationId, "/ttl"),
                 obj({{"ttl_seconds", ttlSeconds ? Json(*ttlSeconds) : Json(nullptr)}}));
}

QCoro::Task<Json> ApiClient::createConversationInvite(QString conversationId,
                                                      QString reservedUsername) const {
  // Each invite is asked for with a life of 900 seconds, a quarter of an hour, and a single use.
  Json body = obj({{"ttl_seconds", 900}, {"max_uses", 1}});
  // Normalized before the test: "  Alice " is sent as "alice", and a name of spaces alone becomes
  // empty and reserves nothing.
  const QString reserved = reservedUsername.trimmed().toLower();
  if (!reserved.isEmpty()) body["reserved_username"] = text(reserved);
  return request(kPost, conversationPath(conversationId, "/invites"), std::move(body));
}

// Fetches a list but is a POST with an empty object as its body, so it cannot be treated like the
// GET lists.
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

// Rejecting addresses the invite by its id under conversation-invites, whereas joining and
// finalizing go through group-invites with their values in the body.
QCoro::Task<void> ApiClient::rejectConversationInvite(QString inviteId) const {
  return discard(request(kDelete, kPrefix + QStringLiteral("conversation-invites/") + enc(inviteId)));
}

// The name is sent as given, without the trimming and lowercasing done for a reserved username.
QCoro::Task<Json> ApiClient::resolveContact(QString username) const {
  return request(kPost, kPrefix + QStringLiteral("contacts/resolve"), obj({{"username", text(username)}}));
}

QCoro::Task<void> ApiClient::blockContact(QString username) const {
  return discard(request(kPost, kPrefix + QStringLiteral("blocks"), obj({{"username", text(username)}})));
}

// Lifting a block is a POST to a path of its own with the name in the body, not a DELETE on the
// block.
QCoro::Task<void> ApiClient::unblockContact(QString username) const {
  return discard(
      request(kPost, kPrefix + QStringLiteral("blocks/remove"), obj({{"username", text(username)}})));
}

QCoro::Task<void> ApiClient::publishPrekeys(std::vector<PrekeyEntry> keys) const {
  Json list = Json::array();
  for (const PrekeyEntry& key : keys) {
    Json entry = obj({{"key_id", text(key.keyId)}, {"public_key", text(key.publicKey)}});
    // Passed on as it stands: the value is not divided by 1000 as the expiresAtMs arguments are.
    if (key.expiresAt) entry["expires_at"] = *key.expiresAt;
    list.push_back(std::move(entry));
  }
  return discard(request(kPost, kPrefix + QStringLiteral("prekeys"), obj({{"keys", std::move(list)}})));
}

QCoro::Task<Json> ApiClient::fetchPrekey(QString deviceId) const {
  return request(kGet, kPrefix + QStringLiteral("prekeys/") + enc(deviceId));
}

// Makes one request and returns the array alone, so a caller that has to go on from a given point
// uses envelopePage.
QCoro::Task<Json> ApiClient::envelopes(QString deviceId) const {
  return listOf(request(kGet, kPrefix + QStringLiteral("envelopes/") + enc(deviceId)), "envelopes");
}

QCoro::Task<Json> ApiClient::envelopePage(QString deviceId, std::optional<QString> after) const {
  QString path = kPrefix + QStringLiteral("envelopes/") + enc(deviceId);
  if (after) path += QStringLiteral("?after=") + enc(*after);
  const Json answer = co_await request(kGet, path);
  // Called for its check only; the whole answer is returned, so the caller also gets the fields
  // beside the list.
  requireList(answer, "envelopes");
  co_return answer;
}

QCoro::Task<Json> ApiClient::sendEnvelope(QString ciphertext, QString conversationId, QString deviceId,
                                          std::optional<qint64> expiresAtMs) const {
  Json body = obj({{"conversation_id", text(conversationId)},
                   {"device_id", text(deviceId)},
                   {"ciphertext", text(ciphertext)}});
  // Milliseconds to whole seconds, as in postMessage.
  if (expiresAtMs) body["expires_at"] = *expiresAtMs / 1000;
  return request(kPost, kPrefix + QStringLiteral("envelopes"), std::move(body));
}

// Deletes the envelope on the server, so what it carried must be stored or deliberately dropped
// first; the receive pass leaves an envelope unacknowledged when its handling fails.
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

// Sends the bytes as they are and skips request, which would encode JSON and apply the shorter
// call limits. On success the answer's body is ignored.
QCoro::Task<void> ApiClient::uploadAttachmentBlob(QString attachmentId, QByteArray blob) const {
  CallTransport::Request req = makeRequest(
      kPut, kPrefix + QStringLiteral("attachments/") + enc(attachmentId) + QStringLiteral("/blob"));
  req.headers.emplace_back("content-type", "application/octet-stream");
  req.body = std::move(blob);
  const Answer answer = co_await exchange(std::move(req), Limits::BlobTransfer);
  if (isSuccess(answer.status)) co_return;
  const Json map = objectOrEmpty(answer.body);
  // The server's own error code is preferred, with "upload_failed" when there is none or it is
  // null.
  auto it = map.find("error");
  throw ApiException(answer.status,
                     (it == map.end() || it->is_null()) ? QStringLiteral("upload_failed") : jsonText(*it));
}

QCoro::Task<QByteArray> ApiClient::downloadAttachmentBlob(QString attachmentId) const {
  const Answer answer = co_await exchange(makeRequest(kGet, kPrefix + QStringLiteral("attachments/") +
                                                                enc(attachmentId) + QStringLiteral("/blob")),
                                          Limits::BlobTransfer);
  // The body of a refusal is not looked at: the status tells the cases apart under one fixed error
  // code, and an error page is never returned as attachment bytes.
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

// The link token comes last in the parameters but first in the body; all three are strings, so the
// order at the call decides what is sent.
QCoro::Task<Json> ApiClient::completeDeviceLink(QString deviceName, QString devicePublicKey,
                                                QString linkToken) const {
  return request(kPost, kPrefix + QStringLiteral("device-links/complete"),
                 obj({{"link_token", text(linkToken)},
                      {"device_name", text(deviceName)},
                      {"device_public_key", text(devicePublicKey)}}));
}
