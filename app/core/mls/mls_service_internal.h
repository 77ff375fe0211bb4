// Helpers shared by the MlsService source files.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "core/base/app_errors.h"
#include "core/base/json_value.h"
#include "core/base/json_values.h"
#include "core/base/wipe.h"
#include "core/context/client_context.h"
#include "core/mls/mls_service.h"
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

// Whether the engine holds the group and it is active: false only when the
// engine says it holds no such group, or that a commit removed this device
// from it; any other failure (the engine closed, its database) is thrown,
// since it says nothing of the group.
inline QCoro::Task<bool> groupActive(std::shared_ptr<MlsEngine> engine, QByteArray group) {
  std::optional<bool> active;
  try {
    active = co_await engine->groupIsActive(group);
  } catch (const EngineError& e) {
    if (!e.message().startsWith(QLatin1String("No group found in storage"))) throw;
  }
  co_return active.value_or(false);
}

// The deadline of the group change running in a conversation, from the
// change's start to its end (a change runs in the conversation's chain, one
// at a time).
class ChangeDeadline {
 public:
  ChangeDeadline(ClientContext& context, QString conversationId, std::chrono::seconds limit)
      : context_(context), conversationId_(std::move(conversationId)) {
    context_.groupChangeDeadlines[conversationId_] = std::chrono::steady_clock::now() + limit;
  }
  ~ChangeDeadline() { context_.groupChangeDeadlines.erase(conversationId_); }
  ChangeDeadline(const ChangeDeadline&) = delete;
  ChangeDeadline& operator=(const ChangeDeadline&) = delete;

 private:
  ClientContext& context_;
  QString conversationId_;
};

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

// A request that changes the group (a recorded commit, a message for every
// device) is posted again, the same, when no answer came (a cut connection,
// a time-out, a 5xx), this many times in all, with a pause that grows by
// this much each time: the server stores it once.
inline constexpr int kPostAttempts = 3;
inline constexpr std::chrono::milliseconds kPostRetry{500};

}  // namespace mls_service_internal

// Key packages to add, in insertion order: the order of the commit's
// additions and of the welcomes sent.
struct MlsService::KeyPackages {
  QList<QPair<QString, QByteArray>> entries;

  bool contains(const QString& deviceId) const {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == deviceId; });
  }
  QList<QByteArray> packages() const {
    QList<QByteArray> out;
    for (const auto& e : entries) out.append(e.second);
    return out;
  }
  QStringList deviceIds() const {
    QStringList out;
    for (const auto& e : entries) out.append(e.first);
    return out;
  }
  bool isEmpty() const { return entries.isEmpty(); }
};

