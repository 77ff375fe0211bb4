// The compact JSON codec of the stored records.
//
// JsonWriter writes the compact form: no whitespace, members in the order
// they are written, unsigned integers as decimal digits, byte strings as
// arrays of decimal byte values (`[1,255]`), or, for the encodings of
// protocol structures (which grow with the group), as base64 strings. It
// writes into a zeroizing buffer, since records hold secrets.
//
// JsonReader is a pull parser over a byte span: the caller asks for the value
// it expects next. Byte strings are read straight into a byte container, with
// no intermediate JSON value per byte. JSON whitespace is accepted between
// tokens. The first failure is kept (with its offset) and every later read
// fails, so a decoder can chain reads and check once. Nesting is limited to
// kMaxDepth levels, so hostile input cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mls/codec.h"
#include "mls/secure_bytes.h"

namespace mls {

class JsonWriter {
 public:
  // Every encoding starts with room for 128 bytes.
  static constexpr std::size_t kInitialCapacity = 128;

  JsonWriter() { buf_.reserve(kInitialCapacity); }
  explicit JsonWriter(std::size_t reserve) { buf_.reserve(reserve); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A member name; the member's value follows.
  void key(std::string_view name);

  void uint(uint64_t v);
  void boolean(bool v);
  void string(std::string_view s);
  // A byte string: `[1,255]`.
  void bytes(ByteSpan b);
  // A byte string in base64 (standard alphabet, padded): `"Af8="`.
  void base64(ByteSpan b);
  // A variable-length byte vector: `{"vec":[1,255]}`.
  void vec(ByteSpan b);
  // An already encoded JSON value, written as it is.
  void raw(std::string_view json);
  void raw(ByteSpan json);

  std::size_t size() const { return buf_.size(); }
  const SecureBytes& buffer() const { return buf_; }
  SecureBytes take() { return std::move(buf_); }

 private:
  void separate() {
    if (need_comma_) buf_.push_back(',');
  }
  void open(char c) {
    separate();
    buf_.push_back(static_cast<uint8_t>(c));
    need_comma_ = false;
  }
  void close(char c) {
    buf_.push_back(static_cast<uint8_t>(c));
    need_comma_ = true;
  }
  void append(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void quoted(std::string_view s);

  SecureBytes buf_;
  bool need_comma_ = false;
};

class JsonReader {
 public:
  static constexpr std::size_t kMaxDepth = 64;

  explicit JsonReader(ByteSpan in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Records a failure (only the first is kept) and returns false.
  bool fail(std::string_view what);
  // Fails unless only whitespace is left.
  bool finish();

  // Characters not read yet.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  // The first character of the next value, or 0 at the end / after a failure.
  char peek();

  bool begin_object();
  // Reads the next member name of the current object. False at its end (the
  // '}' is consumed) or on failure; check ok() to tell them apart.
  bool next_member(std::string& name);
  bool begin_array();
  // True when another element follows in the current array; false at its end
  // (the ']' is consumed) or on failure.
  bool next_element();

  bool uint64(uint64_t& v);
  bool uint32(uint32_t& v);
  bool uint16(uint16_t& v);
  bool uint8(uint8_t& v);
  bool boolean(bool& v);
  bool string(std::string& s);
  // Reads `null`.
  bool null();

  // A byte string `[1,255]` into `out` (Bytes or SecureBytes).
  template <typename Container>
  bool bytes(Container& out) {
    out.clear();
    return bytes_into([&out](uint8_t b) { out.push_back(b); });
  }
  // A byte string in either form: a base64 string (canonical: padded, no
  // stray bits) or `[1,255]`.
  template <typename Container>
  bool bytes_or_base64(Container& out) {
    if (peek() != '"') return bytes(out);
    std::size_t n = 0;
    const uint8_t* text = base64_text(n);
    if (text == nullptr) return false;
    out.clear();
    out.resize(n / 4 * 3);
    std::size_t written = 0;
    if (!decode_base64(text, n, out.data(), written)) return false;
    out.resize(written);
    return true;
  }
  // A byte vector `{"vec":[...]}`.
  template <typename Container>
  bool vec(Container& out) {
    std::string name;
    if (!begin_object() || !next_member(name)) return ok() && fail("expected member \"vec\"");
    if (name != "vec") return fail("expected member \"vec\"");
    if (!bytes(out)) return false;
    if (next_member(name)) return fail("unexpected member \"" + name + "\"");
    return ok();
  }

  // Skips one value of any kind.
  bool skip_value();

  // The characters of the quoted base64 string at the current position
  // (consumed with its quotes), or null on failure.
  const uint8_t* base64_text(std::size_t& n);
  // Decodes `n` characters (a multiple of 4; only a final group padded)
  // into `out`, which holds n / 4 * 3 bytes; `written` is what they gave.
  bool decode_base64(const uint8_t* text, std::size_t n, uint8_t* out, std::size_t& written);

 private:
  template <typename F>
  bool bytes_into(F&& push);
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool expect(char c);
  bool literal(std::string_view word);
  bool push_level(char kind);
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  std::string error_;
  // Per open object or array: whether a member or element has been read.
  std::vector<uint8_t> started_;
};

template <typename F>
bool JsonReader::bytes_into(F&& push) {
  if (!begin_array()) return false;
  // The tight loop of the codec: the compact form ("1,255]") is read without
  // per-byte dispatch; whitespace takes the slower path.
  skip_ws();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    started_.pop_back();
    return true;
  }
  const uint8_t* p = p_;
  const uint8_t* const end = end_;
  for (;;) {
    if (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
      p_ = p;
      skip_ws();
      p = p_;
    }
    if (p >= end || static_cast<unsigned>(*p - '0') > 9) {
      p_ = p;
      return fail("expected a byte value");
    }
    unsigned v = static_cast<unsigned>(*p++ - '0');
    if (p < end && static_cast<unsigned>(*p - '0') <= 9) {
      if (v == 0) {
        p_ = p;
        return fail("leading zero in a number");
      }
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      if (p < end && static_cast<unsigned>(*p - '0') <= 9) {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
        if (v > 255 || (p < end && static_cast<unsigned>(*p - '0') <= 9)) {
          p_ = p;
          return fail("byte value out of range");
        }
      }
    }
    push(static_cast<uint8_t>(v));
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p < end && *p == ']') {
      p_ = p + 1;
      started_.pop_back();
      return true;
    }
    p_ = p;
    skip_ws();
    p = p_;
    if (p >= end) return fail("unterminated array");
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p == ']') {
      p_ = p + 1;
      started_.pop_back();
      return true;
    }
    if (*p == '.' || *p == 'e' || *p == 'E') return fail("expected a byte value");
    return fail("expected ',' or ']'");
  }
}

}  // namespace mls
