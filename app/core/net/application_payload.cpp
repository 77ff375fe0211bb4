/*
 * Builds the JSON payloads the app sends and turns received bytes back into a message or a
 * reaction. The builders share one set of leading keys and add their own; encoding to bytes is a
 * separate step. Reading is more lenient than building: many missing or mistyped fields get a
 * default, while numbers of the wrong type or range throw. No state is kept between calls.
 */
#include "core/net/application_payload.h"

#include <QRandomGenerator>
#include <cmath>

#include "core/base/app_errors.h"
#include "core/base/base64_codec.h"

namespace ApplicationPayload {

namespace {

Json base(const char* kind, const QString& id) {
  Json payload = Json::object();
  payload["v"] = 1;
  payload["kind"] = kind;
  payload["id"] = utf8(id);
  return payload;
}

// A number as an integer (fractions truncated); missing or null gives no value.
std::optional<qint64> optionalInteger(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  // An unsigned value also passes is_number_integer(), so it is excluded here and gets its own
  // range check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value <= static_cast<uint64_t>(INT64_MAX)) return static_cast<qint64>(value);
  } else if (it->is_number_float()) {
    // Truncation goes toward zero: 1.9 becomes 1 and -1.9 becomes -1.
    const double value = std::trunc(it->get<double>());
    // The bounds lie just inside the qint64 range (about 9.22e18), so the cast is defined. NaN
    // fails both comparisons and ends in the range error.
    if (value >= -9.2e18 && value <= 9.2e18) return static_cast<qint64>(value);
  } else {
    throw TypeFailure(QStringLiteral("\"") + QString::fromLatin1(key) + QStringLiteral("\" is not a number"));
  }
  throw TypeFailure(QStringLiteral("\"") + QString::fromLatin1(key) + QStringLiteral("\" is out of range"));
}

}  // namespace

Json text(const QString& id, const QString& text, qint64 sentAtMs, std::optional<qint64> expiresAtMs,
          bool viewOnce, const std::optional<QString>& replyTo) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) throw ArgumentError(QStringLiteral("Message vide"));
  Json payload = base(kText, id);
  payload["text"] = utf8(trimmed);
  payload["sent_at"] = sentAtMs;
  if (expiresAtMs) payload["expires_at"] = *expiresAtMs;
  if (viewOnce) payload["view_once"] = true;
  if (replyTo) payload["reply_to"] = utf8(*replyTo);
  return payload;
}

Json attachment(const QString& id, const Json& descriptor, qint64 sentAtMs,
                std::optional<qint64> expiresAtMs) {
  Json payload = base(kAttachment, id);
  const std::optional<QString> name = jsonOptionalText(descriptor, "name");
  // The name doubles as the message text, so a reader that takes only "text" still has something
  // to show.
  payload["text"] = utf8(name ? *name : QString::fromUtf8(kUnnamedAttachment));
  payload["sent_at"] = sentAtMs;
  payload["attachment"] = descriptor;
  if (expiresAtMs) payload["expires_at"] = *expiresAtMs;
  return payload;
}

Json reaction(const QString& id, const QString& targetId, qint64 sentAtMs) {
  Json payload = base(kReaction, id);
  payload["target_id"] = utf8(targetId);
  payload["emoji"] = kReactionEmoji;
  payload["sent_at"] = sentAtMs;
  return payload;
}

QByteArray encode(const Json& payload) { return encodeJson(payload); }

std::optional<Received> read(const QByteArray& bytes, const QString& envelopeId, qint64 nowMs) {
  const Json payload = decodeJson(bytes);
  if (!payload.is_object()) return std::nullopt;

  auto kind = payload.find("kind");
  // Only this kind is singled out: an unknown or missing kind is read as a message.
  if (kind != payload.end() && kind->is_string() && kind->get_ref<const std::string&>() == kReaction) {
    auto target = payload.find("target_id");
    auto id = payload.find("id");
    // Unlike a message, a reaction gets no substitute id from the envelope.
    if (target == payload.end() || !target->is_string() || id == payload.end() || !id->is_string()) {
      return std::nullopt;
    }
    return ReceivedReaction{fromUtf8(id->get<std::string>()), fromUtf8(target->get<std::string>())};
  }

  ReceivedMessage message;
  message.id = jsonOptionalText(payload, "id").value_or(envelopeId);
  message.text = jsonOptionalText(payload, "text").value_or(QString());
  message.sentAt = optionalInteger(payload, "sent_at").value_or(nowMs);
  auto attachment = payload.find("attachment");
  // Anything but an object is ignored, and the rest of the message is still read.
  if (attachment != payload.end() && attachment->is_object()) message.attachment = *attachment;
  message.expiresAt = optionalInteger(payload, "expires_at");
  auto viewOnce = payload.find("view_once");
  // Only a JSON true counts; 1 or "true" leaves the flag off.
  message.viewOnce = viewOnce != payload.end() && viewOnce->is_boolean() && viewOnce->get<bool>();
  message.replyTo = jsonOptionalText(payload, "reply_to");
  return message;
}

}  // namespace ApplicationPayload

Json attachmentDescriptor(const QString& attachmentId, const QString& name, qint64 size,
                          const QByteArray& key) {
  Json descriptor = Json::object();
  descriptor["id"] = utf8(attachmentId);
  descriptor["name"] = utf8(name);
  descriptor["size"] = size;
  descriptor["key"] = utf8(base64UrlEncode(key));
  descriptor["nonce_length"] = 12;
  descriptor["mac_length"] = 16;
  return descriptor;
}

QString randomId() {
  // Uninitialized is fine only because the loop below overwrites every byte.
  QByteArray bytes(18, Qt::Uninitialized);
  QRandomGenerator* rng = QRandomGenerator::system();
  for (char& b : bytes) b = static_cast<char>(rng->bounded(256));
  // 18 bytes are 144 bits, exactly 24 characters of 6 bits; a length not divisible by 3 would end
  // in a partly used character.
  return base64UrlEncodeUnpadded(bytes);
}
