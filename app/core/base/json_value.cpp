/*
 * Converts between bytes, JSON values and display texts. decodeJson checks the bytes with
 * isStrictUtf8 before parsing and turns parse errors into FormatException; the other helpers read
 * values already decoded.
 */
#include "core/base/json_value.h"

#include "core/base/app_errors.h"

QString jsonText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return fromUtf8(value.get_ref<const std::string&>());
    case Json::value_t::null:
      return QStringLiteral("null");
    case Json::value_t::boolean:
      return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::number_integer:
      return QString::number(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return QString::number(value.get<uint64_t>());
    default:
      // Covers lists, objects and fractions: 1.5 gives "1.5", and texts inside a list keep their
      // quotes.
      return fromUtf8(value.dump());
  }
}

std::optional<QString> jsonOptionalText(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // Null reads the same as a missing key, while a number such as 5 becomes the text "5".
  if (it == object.end() || it->is_null()) return std::nullopt;
  return jsonText(*it);
}

bool isStrictUtf8(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra = 0;
    uint32_t cp = 0;
    // Smallest code point that needs this length. C0 AF decodes to 0x2F, below 0x80, and is
    // refused as overlong; C3 A9 gives 0xE9 and passes.
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
      min = 0x10000;
    } else {
      return false;
    }
    // Keeps the loop below inside the buffer when the text ends in the middle of a sequence.
    if (n - i <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Also refuses values above the Unicode range and the surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

Json decodeJson(const QByteArray& bytes) {
  if (!isStrictUtf8(bytes)) throw FormatException(QStringLiteral("Invalid UTF-8 byte sequence"));
  // Deeper nesting than any answer or payload needs is refused, so that
  // hostile input cannot exhaust the stack of the recursive writer.
  bool tooDeep = false;
  const Json::parser_callback_t limitDepth = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    // `depth` counts the lists and objects around the one that starts.
    const bool opens =
        event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start;
    // The outermost list or object has depth 0, so exactly kMaxJsonDepth levels are accepted.
    if (opens && depth >= kMaxJsonDepth) tooDeep = true;
    // Returning false drops values but does not stop the parser, hence the check of the flag after
    // parsing; a later syntax error is thrown first.
    return !tooDeep;
  };
  Json value;
  try {
    value = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), limitDepth);
  } catch (const Json::exception& e) {
    throw FormatException(QString::fromUtf8(e.what()));
  }
  if (tooDeep) throw FormatException(QStringLiteral("JSON nested too deeply"));
  return value;
}

QByteArray encodeJson(const Json& value) {
  // Writes compact text with non-ASCII characters unescaped; invalid UTF-8 in a text is replaced
  // instead of making dump throw.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Returns a copy of the list, which may be empty; a missing key, null or a non-object all throw.
Json requireList(const Json& object, const char* key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_array()) return *it;
  }
  throw TypeFailure(QStringLiteral("\"") + QString::fromUtf8(key) + QStringLiteral("\" is not a list"));
}
