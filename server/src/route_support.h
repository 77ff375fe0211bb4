// What the relay's route units share: the refusal a route throws, the caller
// a token names, and the readers of a JSON body's fields (each refuses a
// field that is missing or of the wrong form with a 400 named after it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

using Json = nlohmann::json;

// The ciphertext of one envelope, in bytes: what the app sends at most.
inline constexpr std::size_t kMaxCiphertext = 6u * 1024 * 1024;

// A refusal: its status, its error code and, when set, Retry-After seconds.
struct HttpError {
  int status;
  std::string error;
  int64_t retry_after = 0;
};

[[noreturn]] void fail(int status, std::string error);

// A route's answer: its status and JSON body.
struct Answer {
  int status;
  Json body;
};

// The account and device a bearer token stands for.
struct Caller {
  std::string account_id;
  std::string device_id;
  std::string username;
};

// A request's JSON body, parsed before the storage lock: a body that is not
// a JSON object fails where a route first reads it.
struct JsonBody {
  std::optional<Json> value;
  std::optional<HttpError> error;
  const Json& get() const {
    if (error) throw *error;
    return *value;
  }
};

// The field, or none when it is absent or null.
const Json* field(const Json& body, const char* key);
std::string req_string(const Json& body, const char* key, std::size_t max_bytes, bool allow_empty = false);
std::optional<std::string> opt_string(const Json& body, const char* key, std::size_t max_bytes);
std::optional<int64_t> opt_int(const Json& body, const char* key, int64_t min, int64_t max);
int64_t req_int(const Json& body, const char* key, int64_t min, int64_t max);

bool is_alnum(char c);
// Every character is alphanumeric or one of `extra`, and the length is in [1, max].
bool all_of_class(const std::string& s, std::string_view extra, std::size_t max);
bool is_id(const std::string& s);
// Standard or URL-safe alphabet, with at most two '=' at the end.
bool is_base64(const std::string& s);

Json opt_json(const std::optional<int64_t>& v);
Json opt_json(const std::optional<std::string>& v);

// Appends `s` (valid UTF-8) as a JSON string, escaped as Json::dump does.
void append_json_string(std::string& out, std::string_view s);

}  // namespace relay
