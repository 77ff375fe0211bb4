// JSON as the services read and write it on their hot paths: a fast strict
// reader, the compact writer, and checked reading of members.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "core/base/json_value.h"

namespace json_values {

// Parses UTF-8 JSON text strictly: malformed UTF-8, bad syntax and trailing
// bytes are a FormatException.
Json parse(const QByteArray& utf8);
Json parse(const std::string& utf8);
Json parse(const uint8_t* utf8, std::size_t length);

// Compact JSON text in UTF-8, keys in their order, non-ASCII written as is.
std::string dump(const Json& value);

inline QString toQString(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The value under `key` of an object, or nullptr when missing.
const Json* member(const Json& object, const char* key);

// `key` as an integer (fractions truncated), none when missing or null.
// A value that is not a number, or out of the integer range, is a TypeFailure.
std::optional<qint64> optionalInt(const Json& object, const char* key);

// True only when `key` holds the JSON value true.
bool isTrue(const Json& object, const char* key);

}  // namespace json_values
