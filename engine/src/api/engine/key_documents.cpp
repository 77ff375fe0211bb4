/*
 * Reads and writes key documents, with or without a private key, as JSON. Reading first tries a
 * strict match of the writer's own form; on any mismatch it starts over with the JSON library's
 * SAX parser, whose events drive a state machine that also accepts an array form, other member
 * orders and unknown members. The iterator and the handler share one count of consumed bytes, from
 * which the handler's own errors get their line and column. The writer and the compact reader must
 * change together, or reading falls back to the slower path.
 */
#include "engine/key_documents.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestrel::engine::detail {

namespace {

using json = nlohmann::json;

// Walks the input for the JSON parser and notes how far it has read, so that
// errors of our own can name a position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The end iterator gets a null read, so only the iterator that the parser advances reports
  // progress; the counter must outlive it.
  CountingIterator(const char* p, const char* begin, std::size_t* read) : p_(p), begin_(begin), read_(read) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // Computed from the pointers rather than incremented, so copies of the iterator that step on
    // their own cannot count a byte twice.
    if (read_ != nullptr) *read_ = static_cast<std::size_t>(p_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char* begin_ = nullptr;
  std::size_t* read_ = nullptr;
};

enum class Field { private_key, public_key, scheme };

struct FieldSpec {
  std::string_view name;
  Field field;
};

// The order is also that of the elements in the array form: for a signer, [[1],[2],7] fills
// private, public and scheme in turn.
constexpr FieldSpec kSignerFields[] = {
    {"private", Field::private_key}, {"public", Field::public_key}, {"scheme", Field::scheme}};
// With this list, a private member in an object is an unknown name and its value is skipped.
constexpr FieldSpec kKeyPairFields[] = {{"public", Field::public_key}, {"scheme", Field::scheme}};

// The JSON library's own description of a malformed document, without the
// piece of input it quotes ("last read: '...'", "number overflow parsing
// '...'"): the input may be a private key.
std::string without_input_text(std::string_view text) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  // The library's own text comes first, so the earliest marker is its own
  // (a quoted token may hold the marker texts too).
  static constexpr std::string_view kOverflow = "number overflow parsing '";
  static constexpr std::string_view kLastRead = "; last read: '";
  const std::size_t overflow = text.find(kOverflow);
  const std::size_t at = text.find(kLastRead);
  // The earlier marker decides. Text ending in "number overflow parsing '1e999'" is cut at the
  // marker and ends in "number overflow" instead.
  if (overflow != std::string_view::npos && (at == std::string_view::npos || overflow < at)) {
    return std::string(text.substr(0, overflow)) + "number overflow";
  }
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  // What the library expected comes after the quoted token; it is one of its
  // token names, matched against that fixed list so no input byte follows.
  static constexpr std::string_view kExpected[] = {"'[', '{', or a literal",
                                                   "end of input",
                                                   "string literal",
                                                   "number literal",
                                                   "true literal",
                                                   "false literal",
                                                   "null literal",
                                                   "'['",
                                                   "'{'",
                                                   "']'",
                                                   "'}'",
                                                   "':'",
                                                   "','"};
  for (std::string_view name : kExpected) {
    const std::string suffix = "; expected " + std::string(name);
    // The length test keeps the suffix from overlapping the marker; what is appended comes from
    // the fixed list, not from the text.
    if (text.size() - at >= suffix.size() + kLastRead.size() && text.ends_with(suffix)) {
      out += suffix;
      break;
    }
  }
  return out;
}

// The kinds of JSON value, for the reader's messages.
enum class Value {
  object,
  array,
  unsigned_integer,
  negative_integer,
  floating,
  string,
  boolean,
  null,
  binary
};

// The SAX handler: a small state machine over the one document form.
class DocumentHandler final : public nlohmann::json_sax<json> {
 public:
  // Keeps references and views, so out, input and read must outlive the handler; read changes
  // while the parse runs.
  DocumentHandler(std::span<const FieldSpec> fields, std::string_view type_name, KeyDocument& out,
                  std::span<const uint8_t> input, const std::size_t& read)
      : fields_(fields), type_name_(type_name), out_(out), input_(input), read_(read) {}

  const std::string& error() const { return error_; }

  bool null() override { return scalar(Value::null, 0, ""); }
  bool boolean(bool v) override { return scalar(Value::boolean, 0, v ? "true" : "false"); }
  // A non-negative signed value joins the unsigned ones and meets the same range checks; a
  // negative one keeps its text for the message.
  bool number_integer(number_integer_t v) override {
    return v >= 0 ? scalar(Value::unsigned_integer, static_cast<uint64_t>(v), "")
                  : scalar(Value::negative_integer, 0, std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Value::unsigned_integer, v, ""); }
  // Passes on the token's text instead of the converted double, so a message shows the number as
  // it was spelled.
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(Value::floating, 0, text);
  }
  bool string(string_t&) override { return scalar(Value::string, 0, ""); }
  bool binary(binary_t&) override { return scalar(Value::binary, 0, ""); }

  bool start_object(std::size_t) override {
    switch (state_) {
      case State::top:
        state_ = State::object;
        return true;
      case State::skip:
        ++skip_depth_;
        return true;
      default:
        return container_value(Value::object);
    }
  }
  bool key(string_t& name) override {
    // Only reached in an object of ours (nested objects are skipped).
    if (state_ == State::skip) return true;
    // Reset for every name, so an unknown one leaves -1, the sign that its value is to be skipped.
    target_ = -1;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == name) target_ = static_cast<int>(i);
    }
    if (target_ >= 0) {
      if (seen_[target_]) return fail("duplicate field `" + std::string(fields_[target_].name) + "`");
      seen_[target_] = true;
    }
    state_ = State::object_value;
    return true;
  }
  bool end_object() override {
    if (state_ == State::skip) return end_skipped();
    // Reports the first gap in list order: for a signer, {"scheme":7} names private.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen_[i]) return fail("missing field `" + std::string(fields_[i].name) + "`");
    }
    state_ = State::done;
    return true;
  }
  bool start_array(std::size_t) override {
    switch (state_) {
      case State::top:
        state_ = State::array_form;
        // Kept apart from state_, which moves on to bytes while an element is read; value_done
        // needs it to return to the right form.
        array_form_ = true;
        return true;
      case State::skip:
        ++skip_depth_;
        return true;
      default:
        return container_value(Value::array);
    }
  }
  bool end_array() override {
    switch (state_) {
      case State::skip:
        return end_skipped();
      case State::bytes:
        return value_done();
      default:  // array_form
        // Too few elements fail here, too many already in begin_value. A signer with two gives
        // "invalid length 2, expected 3 elements in sequence".
        if (index_ != fields_.size()) return wrong_length(index_);
        state_ = State::done;
        return true;
    }
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Set directly and not through fail, so no second position is added to the library's text.
    error_ = without_input_text(ex.what());
    return false;
  }

 private:
  // From top the path leads to object or array_form. The states object_value, bytes and skip last
  // for one value and return through value_done; done follows the document's closing bracket.
  enum class State { top, object, object_value, array_form, bytes, skip, done };

  // The field that the value now starting belongs to (-1: skipped member),
  // or false when the array form already has all its elements.
  bool begin_value() {
    if (state_ == State::array_form) {
      // The element now starting is one too many, hence the + 1: a signer's fourth element reports
      // length 4.
      if (index_ >= fields_.size()) return wrong_length(index_ + 1);
      target_ = static_cast<int>(index_);
    }
    return true;
  }

  bool container_value(Value kind) {
    if (state_ == State::bytes) return invalid_type(kind, "u8");
    if (!begin_value()) return false;
    // Depth 1 is the container just opened. For {"x":{"a":[1]}} the depth runs 1, 2, 1, 0, and at
    // 0 the outer object continues.
    if (target_ < 0) {
      state_ = State::skip;
      skip_depth_ = 1;
      return true;
    }
    if (fields_[target_].field != Field::scheme && kind == Value::array) {
      state_ = State::bytes;
      return true;
    }
    return invalid_type(kind, fields_[target_].field == Field::scheme ? "u16" : "a sequence");
  }

  // The state tests must come before target_ is used as an index, since it is -1 at the top and
  // while an unknown member is skipped.
  bool scalar(Value kind, uint64_t number, const std::string& text) {
    if (state_ == State::skip) return true;
    if (state_ == State::top) return invalid_type(kind, "struct " + std::string(type_name_), text);
    if (state_ == State::bytes) {
      // A value inside the private key is named by its kind only, never quoted.
      const bool secret = fields_[target_].field == Field::private_key;
      if (kind != Value::unsigned_integer) {
        return invalid_type(kind, "u8", secret && kind != Value::boolean ? std::string() : text);
      }
      // Tested before the cast, which would turn 256 into 0.
      if (number > 255) {
        return fail(secret ? std::string("invalid value: integer, expected u8")
                           : "invalid value: integer `" + std::to_string(number) + "`, expected u8");
      }
      bytes_of(fields_[target_].field).push_back(static_cast<uint8_t>(number));
      return true;
    }
    if (!begin_value()) return false;
    // A scalar under an unknown name is complete at once and needs no skip state.
    if (target_ < 0) return value_done();
    if (fields_[target_].field != Field::scheme) return invalid_type(kind, "a sequence", text);
    if (kind != Value::unsigned_integer) return invalid_type(kind, "u16", text);
    if (number > 65535) return fail("invalid value: integer `" + std::to_string(number) + "`, expected u16");
    out_.scheme = static_cast<uint16_t>(number);
    return value_done();
  }

  bool end_skipped() {
    if (--skip_depth_ == 0) return value_done();
    return true;
  }

  // A member value or array element is complete.
  bool value_done() {
    if (array_form_) {
      // Advances only after a whole element, so index_ counts the complete ones.
      ++index_;
      state_ = State::array_form;
    } else {
      state_ = State::object;
    }
    return true;
  }
  // Called only in the bytes state, which a scheme never enters; for scheme it would answer
  // public_key.
  mls::SecureBytes& bytes_of(Field f) { return f == Field::private_key ? out_.private_key : out_.public_key; }

  // A true given as the scheme reads "invalid type: boolean `true`, expected u16", followed by the
  // position.
  bool invalid_type(Value kind, const std::string& expected, const std::string& text = "") {
    return fail("invalid type: " + describe(kind, text) + ", expected " + expected);
  }
  bool wrong_length(std::size_t n) {
    return fail("invalid length " + std::to_string(n) + ", expected " + std::to_string(fields_.size()) +
                " elements in sequence");
  }
  static std::string describe(Value kind, const std::string& text) {
    switch (kind) {
      case Value::object:
        return "map";
      case Value::array:
        return "sequence";
      case Value::unsigned_integer:
        return "unsigned integer";
      case Value::negative_integer:
        return text.empty() ? "integer" : "integer `" + text + "`";
      case Value::floating:
        return text.empty() ? "floating point" : "floating point `" + text + "`";
      case Value::string:
        return "string";
      case Value::boolean:
        return text.empty() ? "boolean" : "boolean `" + text + "`";
      case Value::null:
        return "null";
      case Value::binary:
        break;
    }
    return "binary";
  }

  bool fail(std::string reason) {
    std::size_t line = 1, column = 0;
    const std::size_t end = read_ < input_.size() ? read_ : input_.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (input_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = std::move(reason) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }
  std::span<const FieldSpec> fields_;
  std::string_view type_name_;
  KeyDocument& out_;
  std::span<const uint8_t> input_;
  const std::size_t& read_;

  State state_ = State::top;
  bool array_form_ = false;
  // Sized for the longer field list, the signer's three; a fourth field needs a larger array.
  bool seen_[3] = {false, false, false};
  int target_ = -1;
  std::size_t index_ = 0;
  int skip_depth_ = 0;
  std::string error_;
};

}  // namespace

void KeyDocument::wipe() noexcept {
  private_key.wipe();
  public_key.wipe();
  mls::secure_wipe(&scheme, sizeof scheme);
}

namespace {

// The document exactly as write_key_document writes it, read without the
// JSON library (which costs a signing operation a few microseconds). Any
// other form (whitespace, another member order, other number spellings)
// answers false, and the full reader decides.
bool read_compact(std::span<const uint8_t> in, DocumentKind kind, KeyDocument& doc) {
  // Never passes in.size(), which keeps the subtraction in literal from wrapping.
  std::size_t i = 0;
  auto digit = [&] { return i < in.size() && in[i] >= '0' && in[i] <= '9'; };
  auto literal = [&](std::string_view text) {
    if (in.size() - i < text.size() || std::memcmp(in.data() + i, text.data(), text.size()) != 0)
      return false;
    // Only a full match moves i, so after a failed literal another can be tried at the same place,
    // as bytes does with the bracket and then the comma.
    i += text.size();
    return true;
  };
  auto number = [&](unsigned max, unsigned& value) {
    if (!digit()) return false;
    value = 0;
    // A zero must stand alone: 0 is taken, while 00 and 07 are refused.
    if (in[i] == '0') {
      ++i;
      return !digit();
    }
    while (digit()) {
      value = value * 10 + static_cast<unsigned>(in[i++] - '0');
      // Tested after each digit, so value is at most max before the next multiplication and cannot
      // overflow. With max 255, 256 fails at its third digit.
      if (value > max) return false;
    }
    return true;
  };
  auto bytes = [&](mls::SecureBytes& out) {
    if (!literal("[")) return false;
    if (literal("]")) return true;
    while (true) {
      unsigned value = 0;
      if (!number(255, value)) return false;
      out.push_back(static_cast<uint8_t>(value));
      if (literal("]")) return true;
      if (!literal(",")) return false;
    }
  };
  // On a false answer doc may already hold some key bytes, so the caller must not go on using it.
  if (!literal("{")) return false;
  if (kind == DocumentKind::signer && (!literal("\"private\":") || !bytes(doc.private_key) || !literal(",")))
    return false;
  unsigned scheme = 0;
  // The match must end at the last input byte; even a trailing newline leads to the full reader.
  if (!literal("\"public\":") || !bytes(doc.public_key) || !literal(",\"scheme\":") ||
      !number(65535, scheme) || !literal("}") || i != in.size())
    return false;
  doc.scheme = static_cast<uint16_t>(scheme);
  return true;
}

}  // namespace

mls::Result<KeyDocument> read_key_document(std::span<const uint8_t> input, DocumentKind kind) {
  {
    // Separate from the full reader's document because both readers append: bytes left by a failed
    // attempt would stand before the real ones.
    KeyDocument compact;  // wiped when the full reader takes over
    if (read_compact(input, kind, compact)) return compact;
  }
  KeyDocument doc;
  std::size_t read = 0;
  const std::span<const FieldSpec> fields = kind == DocumentKind::signer
                                                ? std::span<const FieldSpec>(kSignerFields)
                                                : std::span<const FieldSpec>(kKeyPairFields);
  DocumentHandler handler(fields, kind == DocumentKind::signer ? "SerializableSigner" : "SerializableKeyPair",
                          doc, input, read);
  const char* begin = reinterpret_cast<const char*>(input.data());
  const char* end = begin + input.size();
  // Strict mode also refuses further content after the document.
  const bool ok =
      json::sax_parse(CountingIterator(begin, begin, &read), CountingIterator(end, begin, nullptr), &handler,
                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    std::string error = handler.error().empty() ? "invalid JSON" : handler.error();
    return mls::make_error(std::move(error));
  }
  return doc;
}

namespace {

void append_text(mls::SecureBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Collects the digits from last to first and then writes them reversed: 307 is held as 7, 0, 3.
// The do loop gives 0 its one digit. Callers pass at most 65535, five of the eight places.
void append_number(mls::SecureBytes& out, unsigned v) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(static_cast<uint8_t>(digits[--n]));
}

void append_byte_array(mls::SecureBytes& out, const mls::SecureBytes& bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The comma precedes each element but the first, so there is no trailing comma, which
    // read_compact would refuse.
    if (i != 0) out.push_back(',');
    append_number(out, bytes[i]);
  }
  out.push_back(']');
}

}  // namespace

// Member order and spelling are those read_compact expects: private [1,2], public [3] and scheme 7
// give {"private":[1,2],"public":[3],"scheme":7}.
mls::SecureBytes write_key_document(const KeyDocument& doc, DocumentKind kind) {
  mls::SecureBytes out;
  out.reserve(128);
  out.push_back('{');
  if (kind == DocumentKind::signer) {
    append_text(out, "\"private\":");
    append_byte_array(out, doc.private_key);
    out.push_back(',');
  }
  append_text(out, "\"public\":");
  append_byte_array(out, doc.public_key);
  append_text(out, ",\"scheme\":");
  append_number(out, doc.scheme);
  out.push_back('}');
  return out;
}

}  // namespace kestrel::engine::detail
