// JSON values of the app side. Objects keep their keys in insertion order,
// so request bodies and payloads are written in the order they are built.
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

using Json = nlohmann::ordered_json;

// The UTF-8 form of a text, for JSON values.
inline std::string utf8(const QString& text) { return text.toStdString(); }
inline QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// The text form of a value: a text as it is, numbers in decimal, true/false,
// "null", and the compact JSON text for lists and objects.
QString jsonText(const Json& value);

// The text form of `object[key]`, or no value when the key is missing or null.
std::optional<QString> jsonOptionalText(const Json& object, const char* key);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool isStrictUtf8(const QByteArray& bytes);

// Deepest nesting of lists and objects that decodeJson accepts.
inline constexpr int kMaxJsonDepth = 64;

// Decodes strict UTF-8 JSON text. Malformed UTF-8 or JSON, or nesting deeper
// than kMaxJsonDepth, is a FormatException.
Json decodeJson(const QByteArray& bytes);

// Compact UTF-8 JSON text.
QByteArray encodeJson(const Json& value);

// The list held under `key`: missing, null or not a list is a TypeFailure.
Json requireList(const Json& object, const char* key);
