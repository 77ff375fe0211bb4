// Whether a background delivery is for the signed-in session.
#pragma once

#include <QString>

struct BackgroundDeliveryPolicy {
  static bool matchesSession(const QString& accountId, const QString& deviceId,
                             const QString& sessionAccountId, const QString& sessionDeviceId) {
    return !accountId.isEmpty() && !deviceId.isEmpty() && accountId == sessionAccountId &&
           deviceId == sessionDeviceId;
  }
};
