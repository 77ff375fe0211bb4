// Shared pieces of the test-vector harness: the per-case tally and hex.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mls/secure_bytes.h"

namespace mls_vectors {

// Counts cases; prints one line per failing case.
class Reporter {
 public:
  explicit Reporter(std::string kind) : kind_(std::move(kind)) {}
  void pass() { ++passed_; }
  void fail(std::size_t index, const std::string& what) {
    ++failed_;
    std::printf("%s case %zu: %s\n", kind_.c_str(), index, what.c_str());
  }
  int passed() const { return passed_; }
  int failed() const { return failed_; }

 private:
  std::string kind_;
  int passed_ = 0;
  int failed_ = 0;
};

// Hex text to bytes; nullopt when the text is not hex.
inline std::optional<mls::Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  mls::Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The hex string member `key` of a case; nullopt when absent or not hex.
inline std::optional<mls::Bytes> hex_field(const nlohmann::json& c, const char* key) {
  if (!c.contains(key) || !c[key].is_string()) return std::nullopt;
  return from_hex(c[key].get<std::string>());
}

}  // namespace mls_vectors
