/*
 * Wraps the JSON library so that callers get Qt texts and the application's own exceptions.
 * Parsing translates library errors, textForm renders a value recursively, and the keyed readers
 * all go through member, so a non-object behaves like an object without the key. Missing and null
 * are treated alike by the optional readers.
 */
#include "core/json_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/app_errors.h"

namespace json_values {

Json parse(const std::string& utf8) {
  try {
    return Json::parse(utf8);
  } catch (const Json::exception& e) {
    throw FormatException(QString::fromUtf8(e.what()));
  }
}

Json parse(const QByteArray& utf8) {
  return parse(reinterpret_cast<const uint8_t*>(utf8.constData()), std::size_t(utf8.size()));
}

Json parse(const uint8_t* utf8, std::size_t length) {
  try {
    return Json::parse(utf8, utf8 + length);
  } catch (const Json::exception& e) {
    throw FormatException(QString::fromUtf8(e.what()));
  }
}

// Strict handling makes a text with invalid UTF-8 throw the library's own exception, which is not
// translated here.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

namespace {

QString doubleText(double d) {
  if (std::isnan(d)) return QStringLiteral("NaN");
  if (std::isinf(d)) return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  // Zero compares equal to negative zero, so the sign bit is needed to tell them apart.
  if (d == 0) return std::signbit(d) ? QStringLiteral("-0.0") : QStringLiteral("0.0");
  // Shortest digits that read back as the same double, then the usual
  // notation: plain for exponents from -7 to 20, scientific outside.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // The exponent is that of the first digit, and std::stoi accepts its sign: "1.5e+03" gives
  // digits "15" and exponent 3.
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out;
  // Scientific from 1e21 up and below 1e-6: 0.000001 stays plain, while 0.0000001 becomes "1e-7".
  if (exponent >= 21 || exponent < -6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(exponent));
  } else if (exponent >= 0) {
    if (int(digits.size()) <= exponent + 1) {
      // Pads up to the decimal point: 1500 has digits "15" and exponent 3, so two zeros and ".0"
      // give "1500.0".
      out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
    } else {
      // The point falls inside the digits: 12.5 has digits "125" and exponent 1, giving "12.5".
      out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
  } else {
    // 0.0015 has digits "15" and exponent -3, so two zeros go before them.
    out = "0." + std::string(-exponent - 1, '0') + digits;
  }
  return QString::fromStdString((negative ? "-" : "") + out);
}

}  // namespace

QString textForm(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return toQString(value.get_ref<const std::string&>());
    case Json::value_t::null:
      return QStringLiteral("null");
    case Json::value_t::boolean:
      return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::number_integer:
      return QString::number(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return QString::number(value.get<uint64_t>());
    case Json::value_t::number_float:
      return doubleText(value.get<double>());
    case Json::value_t::array: {
      QString out = QStringLiteral("[");
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += QStringLiteral(", ");
        first = false;
        // Nested texts are written without quotes or escapes, so the result is for reading and
        // cannot be parsed back.
        out += textForm(item);
      }
      return out + QStringLiteral("]");
    }
    case Json::value_t::object: {
      QString out = QStringLiteral("{");
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += QStringLiteral(", ");
        first = false;
        out += toQString(key) + QStringLiteral(": ") + textForm(item);
      }
      return out + QStringLiteral("}");
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return QString();
}

// The pointer refers into the object itself: it must not outlive the object or be used after keys
// are added or removed.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<QString> optionalText(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return textForm(*v);
}

std::optional<qint64> optionalInt(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  // The library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // A larger value leaves the branches and reaches the out-of-range failure at the end.
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(u);
  } else if (v->is_number_float()) {
    // Truncation goes toward zero, so -2.9 gives -2. NaN fails both comparisons and is reported as
    // out of range.
    double d = std::trunc(v->get<double>());
    // 2^63 is exactly representable; every double below it converts safely.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return int64_t(d);
  } else {
    throw TypeFailure(QStringLiteral("\"") + QString::fromUtf8(key) + QStringLiteral("\" is not a number"));
  }
  throw TypeFailure(QStringLiteral("\"") + QString::fromUtf8(key) + QStringLiteral("\" is out of range"));
}

bool isTrue(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace json_values
