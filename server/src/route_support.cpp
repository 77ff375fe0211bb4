/*
 * Turns JSON request bodies into checked C++ values and writes optional values and strings back as
 * JSON. The readers look a key up through one helper and report bad input by throwing an HttpError
 * with status 400, its text naming the key after "missing_" or "invalid_". A caller that gets a
 * value back can therefore use it without checking type or bounds again. Nothing here keeps state
 * between calls.
 */
#include "route_support.h"

#include <algorithm>

namespace relay {

// Does not return: callers dereference pointers and optionals right after a failed check has
// called it.
void fail(int status, std::string error) { throw HttpError{status, std::move(error)}; }

// An explicit JSON null counts as an absent key. The pointer refers into body, so it must not
// outlive it.
const Json* field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string req_string(const Json& body, const char* key, std::size_t max_bytes, bool allow_empty) {
  const Json* v = field(body, key);
  if (!v) fail(400, std::string("missing_") + key);
  if (!v->is_string()) fail(400, std::string("invalid_") + key);
  std::string s = v->get<std::string>();
  if ((!allow_empty && s.empty()) || s.size() > max_bytes) fail(400, std::string("invalid_") + key);
  return s;
}

// Only absence or null gives nullopt; an empty string comes back as a value, and a wrong type or
// excess length still throws.
std::optional<std::string> opt_string(const Json& body, const char* key, std::size_t max_bytes) {
  if (!field(body, key)) return std::nullopt;
  return req_string(body, key, max_bytes, true);
}

std::optional<int64_t> opt_int(const Json& body, const char* key, int64_t min, int64_t max) {
  const Json* v = field(body, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) fail(400, std::string("invalid_") + key);
  int64_t n = 0;
  // Compared while still unsigned: 2^63 cast to int64_t first would turn negative and could pass
  // the upper bound. This needs a max that is not negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) fail(400, std::string("invalid_") + key);
    n = static_cast<int64_t>(u);
  } else {
    n = v->get<int64_t>();
  }
  if (n < min || n > max) fail(400, std::string("invalid_") + key);
  return n;
}

int64_t req_int(const Json& body, const char* key, int64_t min, int64_t max) {
  auto v = opt_int(body, key, min, max);
  if (!v) fail(400, std::string("missing_") + key);
  return *v;
}

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool all_of_class(const std::string& s, std::string_view extra, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return is_alnum(c) || extra.find(c) != std::string_view::npos; });
}

bool is_id(const std::string& s) { return all_of_class(s, "_-", 128); }

// Checks characters only, in either the standard or URL alphabet, not the length. At most two
// trailing '=' are dropped: "QQ==" passes as "QQ", "QQ===" fails on the '=' left over, and "=="
// fails as empty.
bool is_base64(const std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && s.size() - end < 2 && s[end - 1] == '=') --end;
  return end > 0 && all_of_class(s.substr(0, end), "+/_-", s.size());
}

Json opt_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    // The run that needs no escape goes as is.
    const auto plain = std::find_if(s.begin(), s.end(), [](char c) {
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
      // taken for control characters.
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    out.append(s.begin(), plain);
    s.remove_prefix(static_cast<std::size_t>(plain - s.begin()));
    if (s.empty()) break;
    const char c = s.front();
    s.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        // \u00XX, written without formatting: a text of control characters
        // escapes at the speed of its copy.
        static constexpr char kHex[] = "0123456789abcdef";
        const auto u = static_cast<unsigned char>(c);
        const char escape[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0x0F]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out += '"';
}

}  // namespace relay
