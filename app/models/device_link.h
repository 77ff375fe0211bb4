// A device-link code as the server issues it.
#pragma once

#include <QDateTime>
#include <QString>

#include "core/base/json_value.h"

struct DeviceLink {
  QString linkToken;
  // Local date and time.
  QDateTime expiresAt;

  // "link_token" must be a text and "expires_at" an integer count of seconds
  // since the epoch within the supported date range; anything else is a
  // TypeFailure.
  static DeviceLink fromJson(const Json& answer);
};
