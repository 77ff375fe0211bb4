/*
 * Checks the server's answer field by field and converts it to a DeviceLink, throwing at the first
 * field that does not fit.
 */
#include "models/device_link.h"

#include "core/base/app_errors.h"

namespace {
// The supported range: 100 000 000 days on either side of the epoch.
constexpr qint64 kMaxMilliseconds = 8'640'000'000'000'000;
}  // namespace

DeviceLink DeviceLink::fromJson(const Json& answer) {
  if (!answer.is_object()) throw TypeFailure(QStringLiteral("The device link is not a JSON object"));
  auto token = answer.find("link_token");
  if (token == answer.end() || !token->is_string()) {
    throw TypeFailure(QStringLiteral("\"link_token\" is not a text"));
  }
  auto expires = answer.find("expires_at");
  if (expires == answer.end() || !expires->is_number_integer()) {
    throw TypeFailure(QStringLiteral("\"expires_at\" is not an integer"));
  }
  qint64 seconds = 0;
  // Compared while still unsigned, because a value above the qint64 maximum would turn negative in
  // the cast and could pass for a date before the epoch.
  if (expires->is_number_unsigned()) {
    const uint64_t value = expires->get<uint64_t>();
    if (value > static_cast<uint64_t>(kMaxMilliseconds / 1000)) {
      throw TypeFailure(QStringLiteral("\"expires_at\" is out of range"));
    }
    seconds = static_cast<qint64>(value);
  } else {
    seconds = expires->get<int64_t>();
  }
  // The limit is 8 640 000 000 000 seconds either way, which also keeps the multiplication by 1000
  // below within qint64.
  if (seconds > kMaxMilliseconds / 1000 || seconds < -kMaxMilliseconds / 1000) {
    throw TypeFailure(QStringLiteral("\"expires_at\" is out of range"));
  }
  DeviceLink link;
  link.linkToken = fromUtf8(token->get<std::string>());
  link.expiresAt = QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::LocalTime);
  return link;
}
