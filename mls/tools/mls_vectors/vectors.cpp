/*
 * Drives a check function over the cases of a file and converts between hex and bytes. Decoding
 * reports bad input as nullopt, which lets a check return its own message, whereas JSON access
 * errors arrive as exceptions and are turned into failures by the case loop.
 */
#include "vectors.h"

namespace mls_vectors {

void run_cases(const nlohmann::json& cases, Report& report, CaseCheck check) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string label = "case " + std::to_string(i) + ": ";
    // The try sits inside the loop, so a malformed case fails alone and the next ones still run.
    // Exceptions other than JSON ones pass through to the caller.
    try {
      const std::string err = check(cases[i]);
      if (err.empty()) {
        report.pass();
      } else {
        report.fail(label + err);
      }
    } catch (const nlohmann::json::exception& e) {
      report.fail(label + "malformed case: " + e.what());
    }
  }
}

std::optional<mls::Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Empty text gives an empty byte string, not nullopt.
  mls::Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a7" the digits are 10 and 7, giving 10 * 16 + 7 = 167.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<mls::Bytes> hex_member(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  // Borrows the string inside the JSON value instead of copying it.
  return from_hex(it->get_ref<const std::string&>());
}

std::string to_hex(const uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, in lower case: 167 becomes "a7".
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

}  // namespace mls_vectors
