/*
 * Converts between a kind with its raw bytes and an envelope's JSON text, keeping no state between
 * calls.
 */
#include "core/net/envelope_body.h"

#include "core/base/base64_codec.h"
#include "core/base/json_value.h"

QString EnvelopeBody::encode(const QString& type, const QByteArray& data) {
  Json body = Json::object();
  body["v"] = 1;
  body["t"] = utf8(type);
  body["d"] = utf8(base64UrlEncode(data));
  return QString::fromUtf8(encodeJson(body));
}

std::optional<EnvelopeBody> EnvelopeBody::read(const QString& ciphertext) {
  const Json body = decodeJson(ciphertext.toUtf8());
  if (!body.is_object()) return std::nullopt;
  const std::optional<QString> d = jsonOptionalText(body, "d");
  if (!d) return std::nullopt;
  EnvelopeBody result;
  // Unlike `d`, a missing `t` does not reject the body, so callers must check `type` before using
  // it.
  result.type = jsonOptionalText(body, "t");
  result.data = base64DecodePadded(*d);
  return result;
}
