/*
 * Builds the names of secure-store entries and, on top of them, reads and writes the session's
 * bearer, username and device id and a per-conversation visibility mark. Names are computed afresh
 * from the ids given, so the same ids must produce the same name for an earlier entry to be found
 * again. The visibility mark is a small state machine: the predicates decide from the stored
 * value, with absence as a state of its own, and the store methods read, ask a predicate, then
 * write or remove.
 */
#include "core/storage/secure_session.h"

#include <QRegularExpression>
#include <utility>

#include "core/base/app_errors.h"
#include "core/base/base64_codec.h"

namespace SecureStoreKeys {

namespace {
QString key(const char* suffix) { return kPrefix + QString::fromLatin1(suffix); }
}  // namespace

// Encoding makes arbitrary text fit for a key name and keeps the dot free as a separator: the id
// "a.b" becomes "YS5i".
QString b64(const QString& text) { return base64UrlEncode(text.toUtf8()); }

// Accepts 1 to 128 ASCII letters, digits, underscores or hyphens; an empty id fails. A dot is
// refused too, which the keys joining two ids with a dot rely on.
bool isSafeId(const QString& id) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
  // No "$" match before a final newline: the whole text must be the id.
  return !id.contains(u'\n') && pattern.match(id).hasMatch();
}

QString sessionBearer() { return key("session.bearer"); }
QString accountUsername() { return key("account.username"); }
QString deviceId() { return key("device.id"); }
QString signingPrivate() { return key("mls.signing.private"); }
QString signingPublic() { return key("mls.signing.public"); }
QString databaseKey(const QString& accountId) { return key("mls.dbkey.") + accountId; }
QString messagesKey(const QString& accountId) { return key("messages.key.") + b64(accountId); }
// Neither encoded id can contain a dot, so the one between them marks where the account ends and
// two different pairs cannot share a name.
QString legacyMessages(const QString& accountId, const QString& conversationId) {
  return key("messages.") + b64(accountId) + u'.' + b64(conversationId);
}
QString pendingCommits(const QString& accountId) { return key("mls.pending_commits.v1.") + b64(accountId); }
QString waitingSends(const QString& accountId) { return key("mls.waiting_sends.v1.") + b64(accountId); }
// Both ids go in as they are, unencoded; encoding them here would leave marks already stored under
// the present names unfound.
QString hiddenConversation(const QString& accountId, const QString& conversationId) {
  return key("hidden.") + accountId + u'.' + conversationId;
}

// Throws an ArgumentError before any name is built when an id is malformed. With dots excluded
// from both, account "a" and device "b" end in "a.b", which no other pair yields.
QString remotePushConsent(const QString& accountId, const QString& deviceId) {
  if (!isSafeId(accountId))
    throw ArgumentError(QStringLiteral("Invalid account"), QStringLiteral("accountId"));
  if (!isSafeId(deviceId)) throw ArgumentError(QStringLiteral("Invalid device"), QStringLiteral("deviceId"));
  return key("remote_push.consent.v3.") + accountId + u'.' + deviceId;
}

QString genericNotificationsEnabled(const QString& accountId) {
  if (!isSafeId(accountId))
    throw ArgumentError(QStringLiteral("Compte non vérifié"), QStringLiteral("accountId"));
  return key("notifications.generic.enabled.") + accountId;
}

QString unifiedPushRevokePending(const QString& accountId, const QString& deviceId) {
  if (!isSafeId(accountId) || !isSafeId(deviceId)) {
    throw ArgumentError(QStringLiteral("Invalid account or device identity"));
  }
  return key("unifiedpush.revoke_pending.v1.") + accountId + u'.' + deviceId;
}

// Derived from the pending-revocation key, so it throws for the same malformed ids. A device id
// holds no dot, so the suffix cannot make this name equal another device's pending-revocation key.
QString unifiedPushFence(const QString& accountId, const QString& deviceId) {
  return unifiedPushRevokePending(accountId, deviceId) + QStringLiteral(".fence");
}

QString unifiedPushLastIdentity() { return key("unifiedpush.last_identity.v1"); }

}  // namespace SecureStoreKeys

// No mark, or one that already says hidden, may be hidden, which makes hiding twice harmless. Any
// other value refuses, including one this code does not know.
bool ConversationVisibility::canHide(const std::optional<QString>& value) {
  return !value || *value == QLatin1String(kHidden);
}
bool ConversationVisibility::canRestore(const std::optional<QString>& value) {
  return value && *value == QLatin1String(kHidden);
}
// Only the deleted mark discards; a hidden conversation, or one without a mark, still takes
// incoming messages.
bool ConversationVisibility::discardsIncoming(const std::optional<QString>& value) {
  return value && *value == QLatin1String(kDeleted);
}

PlatformSecureSessionStore::PlatformSecureSessionStore(SecureStorage storage) : storage(std::move(storage)) {}

// The token is taken by value so that the coroutine owns it across suspension. The store object
// itself is not copied and must outlive the task.
QCoro::Task<void> PlatformSecureSessionStore::saveBearer(QString token) const {
  co_await storage.write(SecureStoreKeys::sessionBearer(), std::move(token));
}

QCoro::Task<std::optional<QString>> PlatformSecureSessionStore::readBearer() const {
  co_return co_await storage.read(SecureStoreKeys::sessionBearer());
}

QCoro::Task<void> PlatformSecureSessionStore::saveUsername(QString username) const {
  co_await storage.write(SecureStoreKeys::accountUsername(), std::move(username));
}

QCoro::Task<void> PlatformSecureSessionStore::saveDeviceId(QString deviceId) const {
  co_await storage.write(SecureStoreKeys::deviceId(), std::move(deviceId));
}

QCoro::Task<std::optional<QString>> PlatformSecureSessionStore::readDeviceId() const {
  co_return co_await storage.read(SecureStoreKeys::deviceId());
}

// The device id is left in place, so it can still be read after the session ends. The bearer goes
// first: if its removal throws, the username stays as well.
QCoro::Task<void> PlatformSecureSessionStore::clearSession() const {
  co_await storage.remove(SecureStoreKeys::sessionBearer());
  co_await storage.remove(SecureStoreKeys::accountUsername());
}

QString PlatformSecureSessionStore::hiddenKey(const QString& accountId, const QString& conversationId) {
  return SecureStoreKeys::hiddenConversation(accountId, conversationId);
}

QCoro::Task<std::optional<QString>> PlatformSecureSessionStore::readConversationVisibility(
    QString accountId, QString conversationId) const {
  co_return co_await storage.read(hiddenKey(accountId, conversationId));
}

QCoro::Task<bool> PlatformSecureSessionStore::isConversationDeleted(QString accountId,
                                                                    QString conversationId) const {
  co_return ConversationVisibility::discardsIncoming(
      co_await storage.read(hiddenKey(accountId, conversationId)));
}

// Throws a StateError and writes nothing when the present mark does not allow hiding, so a
// deletion is not downgraded to a mere hiding.
QCoro::Task<void> PlatformSecureSessionStore::hideConversation(QString accountId,
                                                               QString conversationId) const {
  const QString key = hiddenKey(accountId, conversationId);
  if (!ConversationVisibility::canHide(co_await storage.read(key))) {
    throw StateError(QStringLiteral("État de discussion protégé : masquage interdit"));
  }
  co_await storage.write(key, QString::fromLatin1(ConversationVisibility::kHidden));
}

// Writes without reading first, so deletion replaces a hidden mark as well as an absent one.
QCoro::Task<void> PlatformSecureSessionStore::markConversationDeleted(QString accountId,
                                                                      QString conversationId) const {
  co_await storage.write(hiddenKey(accountId, conversationId),
                         QString::fromLatin1(ConversationVisibility::kDeleted));
}

// Answers true only when a hidden mark was there and has been removed. With no mark or a deleted
// one it answers false and leaves the store untouched.
QCoro::Task<bool> PlatformSecureSessionStore::restoreHiddenConversation(QString accountId,
                                                                        QString conversationId) const {
  const QString key = hiddenKey(accountId, conversationId);
  if (!ConversationVisibility::canRestore(co_await storage.read(key))) co_return false;
  // Visible is stored as the absence of a mark, so restoring removes the entry instead of writing
  // another value.
  co_await storage.remove(key);
  co_return true;
}
