// The user's consent to remote push for one account and device.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include "core/secure_store.h"

class RemotePushConsent {
 public:
  explicit RemotePushConsent(SecureStore& storage) : storage(storage) {}

  // "merrowlantern.remote_push.consent.v3." + account + "." + device; ids
  // outside "^[A-Za-z0-9_-]{1,128}$" fail with an ArgumentError ("Invalid
  // account" for accountId, "Invalid device" for deviceId).
  static QString keyFor(const QString& accountId, const QString& deviceId);
  // True when the stored value is "1".
  QCoro::Task<bool> hasConsent(QString accountId, QString deviceId) const;

  // Whether an id may go into a push-related key.
  static bool isValidId(const QString& id);

 private:
  SecureStore& storage;
};
