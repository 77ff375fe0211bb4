/*
 * Checks stored consent to remote push by validating both ids, joining them into a storage key and
 * comparing the text found there.
 */
#include "core/remote_push_consent.h"

#include "core/app_errors.h"
#include "core/local_message_store.h"

bool RemotePushConsent::isValidId(const QString& id) { return LocalMessage::isValidReactionId(id); }

QString RemotePushConsent::keyFor(const QString& accountId, const QString& deviceId) {
  if (!isValidId(accountId))
    throw ArgumentError(QStringLiteral("Invalid account"), QStringLiteral("accountId"));
  if (!isValidId(deviceId)) throw ArgumentError(QStringLiteral("Invalid device"), QStringLiteral("deviceId"));
  // The device is part of the key, so consent on one device does not cover another.
  return QStringLiteral("merrowlantern.remote_push.consent.v3.") + accountId + QLatin1Char('.') + deviceId;
}

QCoro::Task<bool> RemotePushConsent::hasConsent(QString accountId, QString deviceId) const {
  const QString key = keyFor(accountId, deviceId);
  std::optional<QString> value = co_await storage.read(key);
  // Only exactly "1" grants consent; an absent value or "true" gives false.
  co_return value&&* value == QStringLiteral("1");
}
