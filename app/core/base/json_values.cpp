/*
 * Reads JSON text into Json values by recursive descent, writes values back as compact text, and
 * looks up single members with type checks. Each parse overload ends in a Reader made for one
 * document: readValue picks a method by the first byte, and readObject and readArray call it again
 * for what they contain. These methods share the cursor p_ and leave it just past what they have
 * read. A syntax error leaves through fail as a FormatException, so a caller never gets a partial
 * value.
 */
#include "core/base/json_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/app_errors.h"

namespace json_values {

namespace {

// A strict JSON reader (RFC 8259) over UTF-8 bytes: malformed UTF-8, lone
// surrogate escapes, control characters in strings, bad numbers and trailing
// bytes are refused. Integers keep 64-bit precision; a repeated key keeps its
// first position and its last value. Nesting is bounded so that hostile input
// cannot exhaust the stack.
class Reader {
 public:
  // Keeps pointers into the caller's bytes without copying them, so the buffer must stay in place
  // until document() has returned.
  Reader(const uint8_t* begin, std::size_t length) : p_(begin), begin_(begin), end_(begin + length) {}

  Json document() {
    skipSpace();
    Json value = readValue(0);
    skipSpace();
    if (p_ != end_) fail("unexpected bytes after the document");
    return value;
  }

 private:
  // The outermost list or object counts as depth 1, so 512 nested lists are read and the 513th is
  // refused. Plain values add no depth.
  static constexpr int kMaxDepth = 512;

  // The offset is a zero-based count of bytes, not characters, taken from where p_ stands at the
  // time of the call.
  [[noreturn]] void fail(const char* what) const {
    throw FormatException(
        QStringLiteral("Invalid JSON at offset %1: %2").arg(p_ - begin_).arg(QLatin1String(what)));
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Does not look at what follows the word: "truex" reads as true here, and the caller then
  // refuses the x, which is neither a separator nor the end.
  void expectWord(const char* word) {
    for (const char* w = word; *w; ++w, ++p_)
      if (p_ == end_ || *p_ != uint8_t(*w)) fail("unexpected character");
  }

  // Expects the caller to have skipped white space. Any byte that starts no other type goes to
  // readNumber, which refuses it unless it begins a number.
  Json readValue(int depth) {
    if (p_ == end_) fail("unexpected end");
    switch (*p_) {
      case '{':
        return readObject(depth + 1);
      case '[':
        return readArray(depth + 1);
      case '"': {
        Json s(Json::value_t::string);
        // Reads straight into the string held by the value, which saves a copy.
        readString(s.get_ref<std::string&>());
        return s;
      }
      case 't':
        expectWord("true");
        return Json(true);
      case 'f':
        expectWord("false");
        return Json(false);
      case 'n':
        expectWord("null");
        return Json(nullptr);
      default:
        return readNumber();
    }
  }

  Json readObject(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    ++p_;
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(8);
    skipSpace();
    // The only place where a closing brace may come without a member before it. After a comma the
    // loop insists on a key, so {"a":1,} is refused.
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return object;
    }
    std::string key;
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') fail("expected a key");
      key.clear();
      readString(key);
      skipSpace();
      if (p_ == end_ || *p_ != ':') fail("expected ':'");
      ++p_;
      skipSpace();
      // Indexing finds an existing key or appends a new one, so {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      object[key] = readValue(depth);
      skipSpace();
      if (p_ == end_) fail("unexpected end");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return object;
      }
      fail("expected ',' or '}'");
    }
  }

  Json readArray(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    ++p_;
    Json array = Json::array();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return array;
    }
    for (;;) {
      skipSpace();
      // A value must follow the bracket or a comma: in [1,] the closing bracket reaches readNumber
      // and is refused.
      array.push_back(readValue(depth));
      skipSpace();
      if (p_ == end_) fail("unexpected end");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return array;
      }
      fail("expected ',' or ']'");
    }
  }

  // Writes one code point as one to four bytes; U+00E9, for example, becomes C3 A9. It does not
  // check for surrogates itself: readString has combined or refused them before calling.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  uint32_t readHex4() {
    // Checked once for the four digits, so the loop can read without testing for the end.
    if (end_ - p_ < 4) fail("bad \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      uint8_t c = *p_;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= uint32_t(c - 'A' + 10);
      else
        fail("bad \\u escape");
    }
    return v;
  }

  // Length of the well-formed UTF-8 sequence at p_ (lead byte >= 0x80), or 0.
  std::size_t utf8Sequence() const {
    const uint8_t c = *p_;
    const std::ptrdiff_t left = end_ - p_;
    // Tests the bounds before reading. The branches below call it before they look at p_[1], so a
    // sequence cut off by the end of the input gives 0.
    auto cont = [&](std::ptrdiff_t i) { return i < left && (p_[i] & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2. Stray
    // continuation bytes and F5 to FF fall through to the final 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && p_[1] < 0xA0) return 0;  // overlong
      if (c == 0xED && p_[1] > 0x9F) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && p_[1] < 0x90) return 0;  // overlong
      if (c == 0xF4 && p_[1] > 0x8F) return 0;  // above U+10FFFF
      return 4;
    }
    return 0;
  }

  // Appends to `out` without clearing it. Runs of plain ASCII are copied in one go; a quote, a
  // backslash, a control character or a non-ASCII byte ends the run and is handled on its own.
  void readString(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      const uint8_t* run = p_;
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), std::size_t(p_ - run));
      if (p_ == end_) fail("unterminated string");
      const uint8_t c = *p_;
      if (c == '"') {
        ++p_;
        return;
      }
      if (c < 0x20) fail("control character in string");
      if (c >= 0x80) {
        std::size_t n = utf8Sequence();
        if (n == 0) fail("malformed UTF-8");
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      // Escape.
      ++p_;
      if (p_ == end_) fail("unterminated string");
      // Steps past the escape letter at once, so readHex4 starts on the first hex digit.
      switch (*p_++) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = readHex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("lone surrogate escape");
            p_ += 2;
            uint32_t low = readHex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone surrogate escape");
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          // Steps back so that the reported offset is that of the unknown escape letter.
          --p_;
          fail("bad escape");
      }
    }
  }

  // Walks the JSON grammar first and converts afterwards, because std::from_chars alone would also
  // take forms that JSON forbids, such as leading zeros.
  Json readNumber() {
    const uint8_t* start = p_;
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) fail("unexpected character");
    // A leading zero ends the integer part: in 01 the value read is 0, and the caller refuses the
    // 1 left over.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit()) fail("bad number");
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) fail("bad number");
      while (digit()) ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integral) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return Json(v);
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          // Non-negative integers are stored as signed while they fit, so 5 and -5 get the same
          // type. Only 9223372036854775808 to 18446744073709551615 stay unsigned.
          if (v <= uint64_t(std::numeric_limits<int64_t>::max())) return Json(int64_t(v));
          return Json(v);
        }
      }
      // Too large for 64 bits: read as a floating-point number.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ptr != last) fail("bad number");
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is refused; underflow reads as zero.
      const char* e = std::find_if(first, last, [](char c) { return c == 'e' || c == 'E'; });
      // std::from_chars reports both cases with the same code, so the exponent's sign decides:
      // 1e400 is refused, 1e-400 becomes 0.0. Reading e[1] stays in bounds because the grammar
      // above requires a digit after the e.
      if (e == last || e[1] != '-') fail("number overflow");
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      fail("bad number");
    }
    return Json(d);
  }

  // The next byte to read. It may equal end_, which is one past the last byte, so it is compared
  // with end_ before an unknown byte is read.
  const uint8_t* p_;
  const uint8_t* begin_;
  const uint8_t* end_;
};

}  // namespace

// An empty input is a FormatException, since readValue finds no first byte.
Json parse(const uint8_t* utf8, std::size_t length) { return Reader(utf8, length).document(); }

Json parse(const std::string& utf8) {
  return parse(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

Json parse(const QByteArray& utf8) {
  return parse(reinterpret_cast<const uint8_t*>(utf8.constData()), std::size_t(utf8.size()));
}

// The strict handler makes a string with malformed UTF-8 throw the JSON library's own exception
// instead of being replaced or dropped.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

// The pointer leads into `object` and is good only while that object lives unchanged. A key
// holding null gives a pointer to that null, not nullptr.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<qint64> optionalInt(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  // is_number_integer() is also true for unsigned values, which need the range check below, hence
  // the second test.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(u);
  } else if (v->is_number_float()) {
    // Cuts towards zero: 3.9 gives 3 and -3.9 gives -3. NaN fails both comparisons below and ends
    // as out of range.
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
  // The type is tested first because get<bool>() throws on other types; 1 and "true" therefore
  // give false.
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace json_values
