/*
 * Builds the per-account consent key and handles message events without showing anything, as
 * consent reads as off for every account.
 */
#include "core/private_notifications.h"

#include "core/app_errors.h"
#include "core/remote_push_consent.h"

QString PrivateNotifications::consentKey(const QString& accountId) {
  if (!RemotePushConsent::isValidId(accountId))
    throw ArgumentError(QStringLiteral("Compte non vérifié"), QStringLiteral("accountId"));
  return QStringLiteral("merrowlantern.notifications.generic.enabled.") + accountId;
}

QCoro::Task<bool> PrivateNotifications::isEnabled(QString) const { co_return false; }

QCoro::Task<> PrivateNotifications::onMessageReceived(QString accountId) const {
  // An exception from the consent check ends here and never reaches whoever awaits this.
  try {
    co_await isEnabled(accountId);
  } catch (...) {
  }
  // No notification is shown on this platform.
}
