/*
 * Builds the consent key and answers a received message by asking isEnabled, which is false here
 * without reading the store.
 */
#include "core/background/private_notifications.h"

#include "core/storage/secure_session.h"

QString PrivateNotifications::consentKey(const QString& accountId) {
  return SecureStoreKeys::genericNotificationsEnabled(accountId);
}

QCoro::Task<bool> PrivateNotifications::isEnabled(QString) const { co_return false; }

QCoro::Task<> PrivateNotifications::onMessageReceived(QString accountId) const {
  try {
    co_await isEnabled(accountId);
  } catch (...) {
  }
  // No notification is shown on this platform.
}
