// Helpers shared by the MlsService source files.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

#include "core/base/app_errors.h"
#include "core/base/json_value.h"
#include "core/base/json_values.h"
#include "core/base/wipe.h"
#include "engine_binding/kestrel.h"

namespace mls_service_internal {

inline constexpr MlsCiphersuite kCiphersuite = MlsCiphersuite::mls128DhkemX25519Aes128GcmSha256Ed25519;

// A conversation's group identifier: the UTF-8 bytes of its id.
inline QByteArray groupId(const QString& conversationId) { return conversationId.toUtf8(); }

// `object[key]` as an integer (fractions truncated); none when missing or null.
inline std::optional<qint64> optionalInteger(const Json& object, const char* key) {
  return json_values::optionalInt(object, key);
}

// The text form of `object[key]`, "null" when missing.
inline QString textOf(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? QStringLiteral("null") : jsonText(*it);
}

// Whether the engine holds the group and it is active; false when it cannot
// tell.
inline QCoro::Task<bool> groupActive(std::shared_ptr<MlsEngine> engine, QByteArray group) {
  try {
    co_return co_await engine->groupIsActive(group);
  } catch (...) {
    co_return false;
  }
}

// Whether the server refused with this status and error text.
inline bool refusedAs(const ApiException& e, int status, const char* error) {
  return e.statusCode() == status && e.error() == QLatin1String(error);
}

// The route of a server that keeps no commit order: not found (other than
// the conversation itself), or a method it does not serve.
inline bool isUnknownRoute(const ApiException& e) {
  const int status = e.statusCode();
  if (status == 404) return e.error() != QLatin1String("conversation_not_found");
  return status == 405 || status == 501;
}

}  // namespace mls_service_internal
