/*
 * Derives the consent key for an account and device, then reads it.
 */
#include "core/background/remote_push_consent.h"

#include "core/storage/secure_session.h"

QString RemotePushConsent::keyFor(const QString& accountId, const QString& deviceId) {
  return SecureStoreKeys::remotePushConsent(accountId, deviceId);
}

QCoro::Task<bool> RemotePushConsent::hasConsent(QString accountId, QString deviceId) const {
  const QString key = keyFor(accountId, deviceId);
  std::optional<QString> value = co_await storage.read(key);
  // A missing entry and any other text, such as "true", count as no consent.
  co_return value.has_value() && *value == QStringLiteral("1");
}
