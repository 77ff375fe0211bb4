// JSON values as the services read and write them: an order-keeping document
// type, the text form of any value, and checked number reading.
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

using Json = nlohmann::ordered_json;

namespace json_values {

// Parses UTF-8 JSON text strictly: malformed UTF-8, bad syntax and trailing
// bytes are a FormatException.
Json parse(const QByteArray& utf8);
Json parse(const std::string& utf8);
Json parse(const uint8_t* utf8, std::size_t length);

// Compact JSON text in UTF-8, keys in their order, non-ASCII written as is.
std::string dump(const Json& value);

inline QString toQString(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
inline std::string toStd(const QString& s) { return s.toStdString(); }

// The text form of a value: a text as itself, numbers and booleans in their
// usual notation, null as "null", lists as "[a, b]" and objects as "{k: v}".
QString textForm(const Json& value);

// The value under `key` of an object, or nullptr when missing.
const Json* member(const Json& object, const char* key);

// The text form of `key`, none when missing or null.
std::optional<QString> optionalText(const Json& object, const char* key);

// `key` as an integer (fractions truncated), none when missing or null.
// A value that is not a number, or out of the integer range, is a TypeFailure.
std::optional<qint64> optionalInt(const Json& object, const char* key);

// True only when `key` holds the JSON value true.
bool isTrue(const Json& object, const char* key);

}  // namespace json_values
