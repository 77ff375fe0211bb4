/*
 * Writes JSON into a byte buffer and reads it back with a pull parser that moves a pointer through
 * the input. On the writing side a value calls separate() first and sets need_comma_ afterwards,
 * so callers never place commas themselves. On the reading side the first error sticks and moves
 * the pointer to the end, so later reads fail too and a caller can check once, with finish(). The
 * started_ stack has one entry per open container, telling whether a comma is due before the next
 * item.
 */
#include "mls/json.h"

#include <cstring>

namespace mls {

namespace {

// "0," ... "255," as text, so a byte costs one table lookup and a copy.
struct ByteDigits {
  // Four characters hold the longest entry, "255,", with no terminator. len counts the digits
  // without the comma: 7 is stored as "7," with length 1.
  char text[256][4];
  uint8_t len[256];
  ByteDigits() {
    for (unsigned i = 0; i < 256; ++i) {
      char tmp[4];
      unsigned n = 0, v = i;
      do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v);
      for (unsigned j = 0; j < n; ++j) text[i][j] = tmp[n - 1 - j];
      text[i][n] = ',';
      len[i] = static_cast<uint8_t>(n);
    }
  }
};
const ByteDigits kDigits;

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character to its six bits; 0xFF for anything outside the alphabet.
struct Base64Values {
  uint8_t v[256];
  Base64Values() {
    // The marker has its top two bits set, which no six-bit value has. decode_base64 relies on
    // this to test four characters at once; '=' gets the marker too.
    std::memset(v, 0xFF, sizeof v);
    for (unsigned i = 0; i < 64; ++i) v[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  }
};
const Base64Values kBase64;

}  // namespace

void JsonWriter::key(std::string_view name) {
  separate();
  quoted(name);
  buf_.push_back(':');
  // The value after the colon must not be preceded by a comma, although the member before it may
  // have set the flag.
  need_comma_ = false;
}

void JsonWriter::uint(uint64_t v) {
  separate();
  // The largest 64-bit value has 20 digits. They come out lowest first and are copied in reverse;
  // the do-while makes zero give one digit.
  char tmp[20];
  unsigned n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) buf_.push_back(static_cast<uint8_t>(tmp[--n]));
  need_comma_ = true;
}

void JsonWriter::boolean(bool v) {
  separate();
  append(v ? "true" : "false");
  need_comma_ = true;
}

void JsonWriter::string(std::string_view s) {
  separate();
  quoted(s);
  need_comma_ = true;
}

void JsonWriter::quoted(std::string_view s) {
  buf_.push_back('"');
  static const char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        append("\\\"");
        break;
      case '\\':
        append("\\\\");
        break;
      case '\n':
        append("\\n");
        break;
      case '\r':
        append("\\r");
        break;
      case '\t':
        append("\\t");
        break;
      case '\b':
        append("\\b");
        break;
      case '\f':
        append("\\f");
        break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          append(std::string_view(esc, 6));
        } else {
          buf_.push_back(c);
        }
    }
  }
  buf_.push_back('"');
}

void JsonWriter::bytes(ByteSpan b) {
  separate();
  // At most four characters per byte plus the brackets: grow once.
  const std::size_t start = buf_.size();
  buf_.resize(start + 2 + 4 * b.size());
  uint8_t* out = buf_.data() + start;
  *out++ = '[';
  for (uint8_t x : b) {
    // Copies four bytes whatever the length, then advances past the digits and comma only, so the
    // next entry overwrites the surplus. For {7, 255} ten bytes are reserved, "7," and "255,"
    // advance by 2 and 4, the bracket replaces the last comma, and the buffer is cut to the seven
    // bytes of [7,255].
    std::memcpy(out, kDigits.text[x], 4);
    out += kDigits.len[x] + 1;
  }
  if (!b.empty()) --out;  // the last comma
  *out++ = ']';
  buf_.resize(static_cast<std::size_t>(out - buf_.data()));
  need_comma_ = true;
}

void JsonWriter::base64(ByteSpan b) {
  separate();
  const std::size_t start = buf_.size();
  // This size is exact, so nothing is trimmed afterwards: two quotes and four characters per
  // started group of three bytes. Four bytes need 6 / 3 * 4 = 8 characters.
  buf_.resize(start + 2 + (b.size() + 2) / 3 * 4);
  uint8_t* out = buf_.data() + start;
  *out++ = '"';
  const uint8_t* in = b.data();
  std::size_t left = b.size();
  for (; left >= 3; left -= 3, in += 3) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = kBase64Alphabet[(v >> 6) & 63];
    out[3] = kBase64Alphabet[v & 63];
    out += 4;
  }
  if (left > 0) {
    // The missing bytes count as zero, which leaves the spare bits zero as decode_base64 demands.
    // A lone 0xFF gives the values 63 and 48, hence "/w==".
    const uint32_t v = uint32_t{in[0]} << 16 | (left == 2 ? uint32_t{in[1]} << 8 : 0);
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = left == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  *out = '"';
  need_comma_ = true;
}

void JsonWriter::vec(ByteSpan b) {
  begin_object();
  key("vec");
  bytes(b);
  end_object();
}

// The text goes in unescaped and unchecked, so it must be exactly one complete JSON value.
void JsonWriter::raw(std::string_view json) {
  separate();
  append(json);
  need_comma_ = true;
}

void JsonWriter::raw(ByteSpan json) {
  separate();
  buf_.insert(buf_.end(), json.begin(), json.end());
  need_comma_ = true;
}

// Keeps only the first message, with the offset taken before the pointer jumps to the end.
// Returning false lets callers write "return fail(...)".
bool JsonReader::fail(std::string_view what) {
  if (error_.empty()) {
    error_.assign(what);
    error_ += " at offset ";
    error_ += std::to_string(offset());
  }
  p_ = end_;
  return false;
}

bool JsonReader::finish() {
  if (!ok()) return false;
  skip_ws();
  if (p_ != end_) return fail("trailing characters");
  return true;
}

// Skips white space but does not consume the character. Zero stands for both the end of input and
// an earlier error, so callers that care ask ok().
char JsonReader::peek() {
  if (!ok()) return 0;
  skip_ws();
  return p_ < end_ ? static_cast<char>(*p_) : 0;
}

bool JsonReader::expect(char c) {
  if (!ok()) return false;
  skip_ws();
  if (p_ >= end_) return fail(std::string("expected '") + c + "', found the end");
  if (*p_ != static_cast<uint8_t>(c)) return fail(std::string("expected '") + c + "'");
  ++p_;
  return true;
}

bool JsonReader::push_level(char kind) {
  // Every container opened by the reader passes here, so this limit also bounds the recursion of
  // skip_value.
  if (started_.size() >= kMaxDepth) return fail("nesting too deep");
  if (!expect(kind)) return false;
  started_.push_back(0);
  return true;
}

bool JsonReader::begin_object() { return push_level('{'); }
bool JsonReader::begin_array() { return push_level('['); }

// Returns a pointer into the input itself, without copying, and sets n to the length between the
// quotes. Escapes are not interpreted: the text ends at the first quote, and a backslash is later
// refused by decode_base64 as outside the alphabet. On failure n is not set.
const uint8_t* JsonReader::base64_text(std::size_t& n) {
  if (!expect('"')) return nullptr;
  const uint8_t* start = p_;
  const void* close = std::memchr(p_, '"', remaining());
  if (close == nullptr) {
    fail("unterminated string");
    return nullptr;
  }
  p_ = static_cast<const uint8_t*>(close);
  n = static_cast<std::size_t>(p_ - start);
  ++p_;
  return start;
}

// The output needs room for n / 4 * 3 bytes. The text must lie within the reader's input, because
// an error moves p_ back to the offending group so that the reported offset points there. A
// failure can leave earlier groups already written.
bool JsonReader::decode_base64(const uint8_t* text, std::size_t n, uint8_t* out, std::size_t& written) {
  auto bad = [&](std::size_t i, std::string_view what) {
    p_ = text + i;
    return fail(what);
  };
  if (n % 4 != 0) return bad(n, "base64 length is not a multiple of 4");
  written = 0;
  for (std::size_t i = 0; i < n; i += 4) {
    const uint8_t a = kBase64.v[text[i]], b = kBase64.v[text[i + 1]];
    const uint8_t c = kBase64.v[text[i + 2]], d = kBase64.v[text[i + 3]];
    if (((a | b | c | d) & 0xC0) == 0) {
      const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
      out[written] = static_cast<uint8_t>(v >> 16);
      out[written + 1] = static_cast<uint8_t>(v >> 8);
      out[written + 2] = static_cast<uint8_t>(v);
      written += 3;
      continue;
    }
    // Only the last group may be padded: "xx==" or "xxx=", with the bits
    // beyond the data zero so that every byte string has one text.
    if (i + 4 != n || a > 63 || b > 63) return bad(i, "invalid base64 character");
    if (text[i + 3] != '=') return bad(i, "invalid base64 character");
    if (text[i + 2] == '=') {
      // One byte takes six bits of a and two of b, so the low four bits of b must be zero. "/w=="
      // decodes to 0xFF, while "/x==" has a spare bit set and is refused.
      if ((b & 0x0F) != 0) return bad(i, "non-canonical base64 padding");
      out[written++] = static_cast<uint8_t>(a << 2 | b >> 4);
    } else {
      if (c > 63) return bad(i, "invalid base64 character");
      if ((c & 0x03) != 0) return bad(i, "non-canonical base64 padding");
      out[written++] = static_cast<uint8_t>(a << 2 | b >> 4);
      out[written++] = static_cast<uint8_t>(b << 4 | c >> 2);
    }
  }
  return true;
}

// False means either that the object was closed or that reading failed; ok() tells them apart.
// After true the reader stands before the member's value, which the caller must consume before
// calling again.
bool JsonReader::next_member(std::string& name) {
  if (!ok()) return false;
  if (started_.empty()) return fail("not inside an object");
  skip_ws();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    started_.pop_back();
    return false;
  }
  // A comma is required from the second member on. After it a name must follow, so a trailing
  // comma before the brace is an error.
  if (started_.back() && !expect(',')) return false;
  started_.back() = 1;
  if (!string(name)) return false;
  return expect(':');
}

// Same contract as next_member. After a trailing comma this still returns true, and the read of
// the element then fails on the bracket.
bool JsonReader::next_element() {
  if (!ok()) return false;
  if (started_.empty()) return fail("not inside an array");
  skip_ws();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    started_.pop_back();
    return false;
  }
  if (started_.back() && !expect(',')) return false;
  started_.back() = 1;
  return true;
}

bool JsonReader::uint64(uint64_t& v) {
  if (!ok()) return false;
  skip_ws();
  if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("expected an unsigned integer");
  uint64_t x = static_cast<uint64_t>(*p_++ - '0');
  if (x == 0 && p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail("leading zero in a number");
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
    const uint64_t d = static_cast<uint64_t>(*p_ - '0');
    // Tests before multiplying, so x never wraps. With x = 1844674407370955161 a final 5 gives
    // exactly UINT64_MAX and passes; for a final 6 the bound drops to 1844674407370955160 and the
    // number is refused.
    if (x > (UINT64_MAX - d) / 10) return fail("number out of range");
    x = x * 10 + d;
    ++p_;
  }
  // Without this, 1.5 would be read as 1 and the error would surface only at the next token.
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail("expected an unsigned integer");
  v = x;
  return true;
}

// The narrower readers parse the full 64 bits and then check the range, so a large number is
// refused, not truncated, and v keeps its old value on failure.
bool JsonReader::uint32(uint32_t& v) {
  uint64_t x = 0;
  if (!uint64(x)) return false;
  if (x > UINT32_MAX) return fail("number out of range");
  v = static_cast<uint32_t>(x);
  return true;
}

bool JsonReader::uint16(uint16_t& v) {
  uint64_t x = 0;
  if (!uint64(x)) return false;
  if (x > UINT16_MAX) return fail("number out of range");
  v = static_cast<uint16_t>(x);
  return true;
}

bool JsonReader::uint8(uint8_t& v) {
  uint64_t x = 0;
  if (!uint64(x)) return false;
  if (x > UINT8_MAX) return fail("number out of range");
  v = static_cast<uint8_t>(x);
  return true;
}

bool JsonReader::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail("invalid literal");
  }
  p_ += word.size();
  return true;
}

bool JsonReader::boolean(bool& v) {
  const char c = peek();
  if (c == 't') {
    if (!literal("true")) return false;
    v = true;
    return true;
  }
  if (c == 'f') {
    if (!literal("false")) return false;
    v = false;
    return true;
  }
  return ok() && fail("expected true or false");
}

bool JsonReader::null() {
  if (peek() != 'n') return ok() && fail("expected null");
  return literal("null");
}

namespace {

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes by the size of the code point: 0x20AC becomes E2 82 AC. Surrogates must
// be excluded beforehand, as string() does.
void put_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Replaces the content of s with the unescaped text; after a failure s may hold the part read so
// far.
bool JsonReader::string(std::string& s) {
  if (!expect('"')) return false;
  s.clear();
  auto hex4 = [this](uint32_t& out) {
    if (end_ - p_ < 4) return fail("truncated escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return fail("invalid escape");
      out = (out << 4) | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  };
  while (p_ < end_) {
    const uint8_t c = *p_++;
    if (c == '"') return true;
    if (c < 0x20) return fail("control character in a string");
    if (c != '\\') {
      s.push_back(static_cast<char>(c));
      continue;
    }
    if (p_ >= end_) break;
    const uint8_t e = *p_++;
    switch (e) {
      case '"':
        s.push_back('"');
        break;
      case '\\':
        s.push_back('\\');
        break;
      case '/':
        s.push_back('/');
        break;
      case 'b':
        s.push_back('\b');
        break;
      case 'f':
        s.push_back('\f');
        break;
      case 'n':
        s.push_back('\n');
        break;
      case 'r':
        s.push_back('\r');
        break;
      case 't':
        s.push_back('\t');
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("unpaired surrogate");
          p_ += 2;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail("unpaired surrogate");
        }
        put_utf8(s, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
  return fail("unterminated string");
}

// Consumes one value of any kind by parsing it in full, so malformed input is noticed even in
// members the caller ignores.
bool JsonReader::skip_value() {
  const char c = peek();
  if (!ok()) return false;
  switch (c) {
    case '{': {
      if (!begin_object()) return false;
      std::string name;
      while (next_member(name)) {
        if (!skip_value()) return false;
      }
      // The loop ends on the closing brace as well as on an error, so the result must come from
      // ok().
      return ok();
    }
    case '[': {
      if (!begin_array()) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return ok();
    }
    case '"': {
      std::string s;
      return string(s);
    }
    case 't':
    case 'f': {
      bool b = false;
      return boolean(b);
    }
    case 'n':
      return null();
    default: {
      // Numbers: only the unsigned integers our records use.
      uint64_t v = 0;
      return uint64(v);
    }
  }
}

}  // namespace mls
