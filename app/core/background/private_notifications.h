// Generic notifications of new messages. This platform shows none.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include "core/storage/secure_storage.h"

class PrivateNotifications {
 public:
  explicit PrivateNotifications(SecureStorage storage = SecureStorage()) : storage(std::move(storage)) {}

  // "merrowlantern.notifications.generic.enabled." + account; an account id
  // outside the id pattern fails with the ArgumentError "Compte non vérifié".
  static QString consentKey(const QString& accountId);
  // Always false on this platform.
  QCoro::Task<bool> isEnabled(QString accountId) const;
  // Asks isEnabled and shows nothing whatever the answer; failures are ignored.
  QCoro::Task<> onMessageReceived(QString accountId) const;

 private:
  [[maybe_unused]] SecureStorage storage;
};
