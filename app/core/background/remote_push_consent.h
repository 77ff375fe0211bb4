// The user's consent to remote push for one account and device.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include "core/storage/secure_storage.h"

class RemotePushConsent {
 public:
  explicit RemotePushConsent(SecureStorage storage = SecureStorage()) : storage(std::move(storage)) {}

  // "merrowlantern.remote_push.consent.v3." + account + "." + device; ids
  // outside "^[A-Za-z0-9_-]{1,128}$" fail with an ArgumentError ("Invalid
  // account" for accountId, "Invalid device" for deviceId).
  static QString keyFor(const QString& accountId, const QString& deviceId);
  // True when the stored value is "1".
  QCoro::Task<bool> hasConsent(QString accountId, QString deviceId) const;

 private:
  SecureStorage storage;
};
