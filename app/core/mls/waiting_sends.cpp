/*
 * Keeps an account's unanswered messages as one JSON object in the secure store, an array of
 * records under each conversation id. Every change rewrites the whole object: put and remove only
 * describe an edit, and _change reads, edits and writes back within the account's chain. Reading
 * through list is strict and throws on a record it cannot take, while the edits work on the raw
 * JSON and leave other records as they found them.
 */
#include "core/mls/waiting_sends.h"

#include "core/base/app_errors.h"
#include "core/base/completion_signal.h"
#include "core/base/json_values.h"
#include "core/storage/secure_session.h"

namespace {

const char* const kInvalidWaitingSends = "Format des envois en attente invalide";

// The chain of the account's changes, beside those of its commit records.
QString chainKey(const QString& accountId) { return QStringLiteral("waiting-sends:") + accountId; }

// The message id of a stored record, as its payload carries it.
Json recordedMessageId(const Json& entry) {
  // The null returned here and below never equals the string id that put and remove compare with,
  // so an entry without a payload id is neither replaced nor dropped by them.
  if (!entry.is_object()) return Json();
  const auto payload = entry.find("payload");
  if (payload == entry.end() || !payload->is_object()) return Json();
  return payload->value("id", Json());
}

}  // namespace

QString WaitingSend::messageId() const { return jsonOptionalText(payload, "id").value_or(QString()); }

Json WaitingSend::toJson() const {
  Json out{{"v", 1}, {"request_id", utf8(requestId)}, {"body", utf8(body)}, {"payload", payload}};
  // Stays in milliseconds in the record; ApiClient::postMessage does the division to seconds when
  // it posts.
  if (expiresAtMs) out["expires_at"] = *expiresAtMs;
  if (message) out["message"] = message->toJson();
  if (refusal) out["refusal"] = utf8(*refusal);
  return out;
}

std::optional<WaitingSend> WaitingSend::fromJson(const Json& json) {
  // A record without "v" compares as null and is refused like one of another version.
  if (!json.is_object() || json.value("v", Json()) != Json(1)) return std::nullopt;
  const auto requestId = json.find("request_id");
  const auto body = json.find("body");
  const auto payload = json.find("payload");
  if (requestId == json.end() || !requestId->is_string() || body == json.end() || !body->is_string() ||
      payload == json.end() || !payload->is_object())
    return std::nullopt;
  WaitingSend out;
  out.requestId = jsonText(*requestId);
  out.body = jsonText(*body);
  out.payload = *payload;
  // The optional fields may be absent, but one present with the wrong type refuses the whole
  // record, so a damaged expiry is not taken for no expiry.
  if (const auto expires = json.find("expires_at"); expires != json.end()) {
    if (!expires->is_number_integer()) return std::nullopt;
    out.expiresAtMs = expires->get<qint64>();
  }
  if (const auto message = json.find("message"); message != json.end()) {
    if (!message->is_object()) return std::nullopt;
    out.message = LocalMessage::fromJson(*message);
  }
  if (const auto refusal = json.find("refusal"); refusal != json.end()) {
    if (!refusal->is_string()) return std::nullopt;
    out.refusal = jsonText(*refusal);
  }
  return out;
}

WaitingSends::WaitingSends(SecureStorage storage, std::shared_ptr<ClientContext> context, QString accountId)
    : storage_(std::move(storage)), context_(std::move(context)), accountId_(std::move(accountId)) {}

QCoro::Task<Json> WaitingSends::_read() const {
  const std::optional<QString> text = co_await storage_.read(SecureStoreKeys::waitingSends(accountId_));
  // Nothing stored means no waiting sends, which is also the state _change leaves after the last
  // removal.
  if (!text) co_return Json::object();
  Json all;
  try {
    all = decodeJson(text->toUtf8());
  } catch (const AppException&) {
    throw FormatException(QString::fromUtf8(kInvalidWaitingSends));
  }
  if (!all.is_object()) throw FormatException(QString::fromUtf8(kInvalidWaitingSends));
  co_return all;
}

QCoro::Task<QList<WaitingSend>> WaitingSends::list(QString conversationId) const {
  const Json all = co_await _read();
  QList<WaitingSend> out;
  const auto it = all.find(utf8(conversationId));
  if (it == all.end()) co_return out;
  if (!it->is_array()) throw FormatException(QString::fromUtf8(kInvalidWaitingSends));
  for (const Json& entry : *it) {
    std::optional<WaitingSend> send = WaitingSend::fromJson(entry);
    // One refused record fails the whole list, so the caller does not take a shortened list for
    // the complete one.
    if (!send) throw FormatException(QString::fromUtf8(kInvalidWaitingSends));
    out.append(std::move(*send));
  }
  co_return out;
}

QCoro::Task<void> WaitingSends::_change(std::function<void(Json&)> edit) const {
  std::function<QCoro::Task<void>()> change = [this, edit]() -> QCoro::Task<void> {
    // The read belongs inside the chained step: read before its turn, the object would lack the
    // change just ahead, and writing it back would undo that change. A throw here leaves the store
    // as it was.
    Json all = co_await _read();
    edit(all);
    if (all.empty())
      co_await storage_.remove(SecureStoreKeys::waitingSends(accountId_));
    else
      co_await storage_.write(SecureStoreKeys::waitingSends(accountId_), QString::fromStdString(all.dump()));
  };
  co_await runChained<void>(context_->pendingCommitWrites, chainKey(accountId_), change);
}

// The edits are named before they are awaited: GCC 12 destroys the captures
// of a lambda written inside a co_await expression twice.
QCoro::Task<void> WaitingSends::put(QString conversationId, WaitingSend send) const {
  const std::function<void(Json&)> edit = [conversationId, id = utf8(send.messageId()),
                                           record = send.toJson()](Json& all) {
    // Creates a null for a conversation not yet present; the next line makes that an array.
    Json& list = all[utf8(conversationId)];
    if (!list.is_array()) list = Json::array();
    for (Json& entry : list) {
      if (recordedMessageId(entry) == Json(id)) {
        // The record keeps its place: with messages a, b, c, putting b again gives a, new b, c, so
        // the sending order holds.
        entry = record;
        return;
      }
    }
    list.push_back(record);
  };
  co_await _change(edit);
}

QCoro::Task<void> WaitingSends::remove(QString conversationId, QString messageId) const {
  const std::function<void(Json&)> edit = [conversationId, id = utf8(messageId)](Json& all) {
    const auto it = all.find(utf8(conversationId));
    if (it == all.end() || !it->is_array()) return;
    Json kept = Json::array();
    for (const Json& entry : *it)
      if (recordedMessageId(entry) != Json(id)) kept.push_back(entry);
    // An emptied conversation loses its key, so that _change can see an empty object and remove
    // the stored entry.
    if (kept.empty())
      all.erase(it);
    else
      *it = std::move(kept);
  };
  co_await _change(edit);
}
