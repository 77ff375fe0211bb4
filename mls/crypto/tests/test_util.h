// Helpers shared by the crypto provider's tests.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "mls/secure_bytes.h"

namespace mls::crypto::test {

// Converts the hex, text and JSON that tests are written in to Bytes or a parsed document,
// throwing on malformed input so that the running test fails.
inline Bytes hex(const std::string& s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex");
  };
  if (s.size() % 2 != 0) throw std::runtime_error("odd hex");
  Bytes out(s.size() / 2);
  // High digit first: "5a" gives 5 << 4 | 10, which is 0x5a.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
  return out;
}

// Lets secret containers be compared with plain Bytes.
template <typename B>
Bytes bytes_of(const B& b) {
  return Bytes(b.begin(), b.end());
}

inline nlohmann::json load_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return nlohmann::json::parse(in);
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace mls::crypto::test
