// The app's keys in the secure store (the "merrowlantern." key family) and
// the session and visibility operations on them.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

#include "core/storage/secure_storage.h"

// Builders of every key the app keeps in the secure store. Ids go in as the
// server gives them, except where a key takes the base64url form of an id.
namespace SecureStoreKeys {

inline const QString kPrefix = QStringLiteral("merrowlantern.");

QString sessionBearer();
QString accountUsername();
QString deviceId();
QString signingPrivate();
QString signingPublic();
QString databaseKey(const QString& accountId);
QString messagesKey(const QString& accountId);
QString legacyMessages(const QString& accountId, const QString& conversationId);
QString hiddenConversation(const QString& accountId, const QString& conversationId);
// This device's commits not yet accepted by the server, of all the
// account's conversations.
QString pendingCommits(const QString& accountId);
// This device's messages whose post got no answer, of all the account's
// conversations.
QString waitingSends(const QString& accountId);
// The push-related keys accept only ids matching "^[A-Za-z0-9_-]{1,128}$" and
// refuse others with an ArgumentError.
QString remotePushConsent(const QString& accountId, const QString& deviceId);
QString genericNotificationsEnabled(const QString& accountId);
QString unifiedPushRevokePending(const QString& accountId, const QString& deviceId);
QString unifiedPushFence(const QString& accountId, const QString& deviceId);
QString unifiedPushLastIdentity();

// base64url with padding of the UTF-8 bytes of `text`.
QString b64(const QString& text);
// True for ids matching "^[A-Za-z0-9_-]{1,128}$".
bool isSafeId(const QString& id);

}  // namespace SecureStoreKeys

// Rules on a conversation's stored visibility value.
struct ConversationVisibility {
  static constexpr const char* kHidden = "1";
  static constexpr const char* kDeleted = "2";
  static bool canHide(const std::optional<QString>& value);
  static bool canRestore(const std::optional<QString>& value);
  static bool discardsIncoming(const std::optional<QString>& value);
};

class PlatformSecureSessionStore {
 public:
  explicit PlatformSecureSessionStore(SecureStorage storage = SecureStorage());

  SecureStorage storage;

  QCoro::Task<void> saveBearer(QString token) const;
  QCoro::Task<std::optional<QString>> readBearer() const;
  QCoro::Task<void> saveUsername(QString username) const;
  QCoro::Task<void> saveDeviceId(QString deviceId) const;
  QCoro::Task<std::optional<QString>> readDeviceId() const;
  // Deletes the bearer token, then the user name; every other key stays.
  QCoro::Task<void> clearSession() const;

  QCoro::Task<std::optional<QString>> readConversationVisibility(QString accountId,
                                                                 QString conversationId) const;
  QCoro::Task<bool> isConversationDeleted(QString accountId, QString conversationId) const;
  // Writes "1"; a conversation deleted on this device is a StateError.
  QCoro::Task<void> hideConversation(QString accountId, QString conversationId) const;
  // Writes "2" whatever the value was.
  QCoro::Task<void> markConversationDeleted(QString accountId, QString conversationId) const;
  // Removes a "1" and answers true; anything else stays and answers false.
  QCoro::Task<bool> restoreHiddenConversation(QString accountId, QString conversationId) const;

  static QString hiddenKey(const QString& accountId, const QString& conversationId);
};
