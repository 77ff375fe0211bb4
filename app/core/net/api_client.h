// The app's REST client: JSON calls under "/api/v1/" over HTTPS, plus the two
// raw attachment-blob transfers. Each call has a connection of its own,
// closed when the call ends, so calls may overlap; nothing is retried, cached
// or queued. What a connection can share with the next one is built once per
// client (CallTransport): the TLS set-up with its trusted certificates, and
// the TLS session, which the next connection resumes instead of making a full
// handshake.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/app_errors.h"
#include "core/base/json_value.h"
#include "core/net/call_transport.h"

// Time limits of the client. JSON calls have four phases; blob transfers only
// fail after a long stretch without any progress.
struct ApiTimeouts {
  std::chrono::milliseconds connect{12000};
  std::chrono::milliseconds open{15000};
  std::chrono::milliseconds responseHead{20000};
  std::chrono::milliseconds responseBody{20000};
  std::chrono::milliseconds blobInactivity{60000};
};

struct ApiClientOptions {
  // Trusted in addition to the system's certificate authorities.
  QList<QSslCertificate> extraCaCertificates;
  ApiTimeouts timeouts;
};

// One entry of a key-package publication.
struct PrekeyEntry {
  QString keyId;
  QString publicKey;
  // The end of the key package's lifetime (Unix seconds): the server hands
  // it out no more after that.
  std::optional<qint64> expiresAt;
};

// Calls keep a pointer to their client: the client must outlive every call
// it started. Failures: ApiException (answered outside 200..299),
// TransportException (no answer), TimeoutException, FormatException (answer
// not strict UTF-8 JSON) and TypeFailure (answer or list of the wrong type).
class ApiClient {
 public:
  // `baseUri` must be an https address; plain http is accepted only for a
  // loopback host. Anything else is an ArgumentError.
  explicit ApiClient(QUrl baseUri, ApiClientOptions options = {});

  const QUrl& baseUri() const { return baseUri_; }
  const ApiClientOptions& options() const { return options_; }

  // The bearer token sent with every call while set; read when a call starts.
  std::optional<QString> token;

  // URI-component encoding of one value placed into a path (everything but
  // A-Z a-z 0-9 - _ . ! ~ * ' ( ) is percent-encoded as UTF-8).
  static QString encodePathValue(const QString& value);

  // The address a path (absolute, "/api/v1/...") resolves to.
  QUrl urlFor(const QString& path) const;

  // The common JSON exchange: the answer object (an empty body gives an empty
  // object). A status outside 200..299 raises ApiException.
  QCoro::Task<Json> request(QByteArray method, QString path, std::optional<Json> body = std::nullopt) const;
  // How `request` reads an answer's status and body.
  static Json readAnswer(int status, const QByteArray& body,
                         std::optional<int> retryAfterSeconds = std::nullopt);

  QCoro::Task<Json> login(QString deviceId, QString password, QString username) const;
  // The account registration ("register" is a reserved word in C++).
  QCoro::Task<Json> registerAccount(QString deviceName, QString devicePublicKey, QString identityKey,
                                    QString password, QString username) const;
  QCoro::Task<void> logout() const;
  QCoro::Task<Json> me() const;

  QCoro::Task<Json> conversations() const;
  QCoro::Task<Json> createConversation(QString kind, std::optional<QString> name) const;
  QCoro::Task<void> addConversationMember(QString conversationId, QString accountId) const;
  QCoro::Task<void> discardUninitializedConversation(QString conversationId) const;
  QCoro::Task<void> activateMlsDevice(QString conversationId, QString deviceId) const;
  QCoro::Task<Json> conversationMlsDevices(QString conversationId) const;
  QCoro::Task<Json> conversationRemovedMlsDevices(QString conversationId) const;
  // The order of a conversation's commits (docs/group-commits.md). Claims
  // the group's current epoch for a commit of this device: ApiException 409
  // "epoch_claimed" while another device holds it, "epoch_behind" or
  // "epoch_ahead" when the epoch is not the server's.
  QCoro::Task<void> claimCommit(QString conversationId, quint64 epoch) const;
  // Gives back this device's claim of `epoch` when it will not commit from
  // it after all: the claim is free at once. ApiException 409
  // "claim_not_held" when this device holds no claim of that epoch.
  QCoro::Task<void> releaseCommitClaim(QString conversationId, quint64 epoch) const;
  // Posts this device's commit of the claimed epoch: the commit's envelope
  // body for the conversation's other devices, the group information of the
  // new epoch (base64) and a welcome body for each added device. The answer
  // of an accepted commit, also when it was accepted before; ApiException 409
  // "commit_superseded" when another device's commit took the epoch,
  // "claim_not_held" when another device holds its claim now.
  // `addMembers`: accounts the commit makes members of the conversation, in
  // the same step as it welcomes their devices.
  QCoro::Task<Json> postCommit(QString conversationId, quint64 epoch, QString commit,
                               std::optional<QString> groupInfo, QList<QPair<QString, QString>> welcomes,
                               QStringList addMembers = {}) const;
  // Posts one message (or proposal) envelope body for every other device of
  // the conversation at once, in the group's current epoch: all of them get
  // it or none does. The same `requestId` and body again answer as the
  // first time without storing anything twice. ApiException 409
  // "epoch_behind" or "epoch_ahead" when the message is not of the server's
  // epoch.
  QCoro::Task<Json> postMessage(QString conversationId, QString requestId, QString ciphertext,
                                std::optional<qint64> expiresAtMs) const;
  // The group's current epoch and its group information (base64):
  // {"epoch", "group_info"}; with `epoch`, the group information the commit
  // that opened that epoch brought (ApiException 404 "group_info_not_found"
  // once the server no longer keeps it).
  QCoro::Task<Json> conversationGroupInfo(QString conversationId,
                                          std::optional<quint64> epoch = std::nullopt) const;
  QCoro::Task<Json> renameConversation(QString conversationId, QString name) const;
  // No value sends null: no time limit.
  QCoro::Task<Json> setConversationTtl(QString conversationId, std::optional<qint64> ttlSeconds) const;
  QCoro::Task<Json> createConversationInvite(QString conversationId, QString reservedUsername) const;
  QCoro::Task<Json> conversationInviteClaims(QString conversationId) const;
  QCoro::Task<Json> joinConversationInvite(QString inviteToken) const;
  QCoro::Task<void> finalizeConversationInvite(QString inviteId, QString accountId) const;
  QCoro::Task<void> rejectConversationInvite(QString inviteId) const;

  QCoro::Task<Json> resolveContact(QString username) const;
  QCoro::Task<void> blockContact(QString username) const;
  QCoro::Task<void> unblockContact(QString username) const;

  QCoro::Task<void> publishPrekeys(std::vector<PrekeyEntry> keys) const;
  // GET "/api/v1/prekeys/" + device id: one key package of that device.
  QCoro::Task<Json> fetchPrekey(QString deviceId) const;

  QCoro::Task<Json> envelopes(QString deviceId) const;
  // One page of the device's envelopes, oldest first, after the page whose
  // "next" is `after`: the answer object, its "envelopes" a list, with "next"
  // when more may follow.
  QCoro::Task<Json> envelopePage(QString deviceId, std::optional<QString> after) const;
  // `expiresAtMs` is sent as whole seconds (truncated).
  QCoro::Task<Json> sendEnvelope(QString ciphertext, QString conversationId, QString deviceId,
                                 std::optional<qint64> expiresAtMs) const;
  QCoro::Task<void> acknowledgeEnvelope(QString envelopeId) const;

  QCoro::Task<Json> createAttachment(QString blobName, QString conversationId,
                                     std::optional<qint64> expiresAtMs, qint64 sizeBytes) const;
  QCoro::Task<void> uploadAttachmentBlob(QString attachmentId, QByteArray blob) const;
  QCoro::Task<QByteArray> downloadAttachmentBlob(QString attachmentId) const;

  QCoro::Task<Json> linkedDevices() const;
  QCoro::Task<void> renameDevice(QString deviceId, QString name) const;
  QCoro::Task<Json> createDeviceLink() const;
  QCoro::Task<Json> completeDeviceLink(QString deviceName, QString devicePublicKey, QString linkToken) const;

 private:
  struct Answer {
    int status = 0;
    QByteArray body;
    std::optional<int> retryAfterSeconds;
  };
  enum class Limits { JsonCall, BlobTransfer };

  CallTransport::Request makeRequest(QByteArray method, const QString& path) const;
  QCoro::Task<Answer> exchange(CallTransport::Request request, Limits limits) const;

  QUrl baseUri_;
  ApiClientOptions options_;
  std::shared_ptr<CallTransport> transport_;  // shared by copies; held by running calls
};

// True for "localhost" and for loopback IP addresses.
bool isLoopbackHost(const QString& host);
