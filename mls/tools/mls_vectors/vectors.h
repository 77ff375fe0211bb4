// Shared pieces of the interop vector runner: the kind table, the report of
// one run and small JSON helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mls/secure_bytes.h"

namespace mls_vectors {

// Collects the outcome of every case of one file.
class Report {
 public:
  void pass() { ++passed_; }
  void fail(std::string what) {
    ++failed_;
    failures_.push_back(std::move(what));
  }
  // Records `ok` as a pass, or a failure described by `what`.
  void check(bool ok, const std::string& what) { ok ? pass() : fail(what); }

  int passed() const { return passed_; }
  int failed() const { return failed_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  int passed_ = 0;
  int failed_ = 0;
  std::vector<std::string> failures_;
};

// Runs every case of one parsed vector file into `report`.
using KindRunner = void (*)(const nlohmann::json& doc, Report& report);

struct Kind {
  std::string_view name;
  KindRunner run;
};

// The supported kinds (kinds.cpp); each kind lives in its own source file.
const std::vector<Kind>& kinds();

// Checks one case: empty when it passes, else what differs. A case missing
// members may throw nlohmann::json::exception.
using CaseCheck = std::string (*)(const nlohmann::json& c);

// Runs `check` on every case into `report`, failures labelled "case N: ".
void run_cases(const nlohmann::json& cases, Report& report, CaseCheck check);

// Hex decoding of a JSON string member; nullopt when absent or malformed.
std::optional<mls::Bytes> hex_member(const nlohmann::json& obj, const char* name);
std::optional<mls::Bytes> from_hex(std::string_view hex);
std::string to_hex(const uint8_t* p, std::size_t n);
template <typename B>
std::string to_hex(const B& b) {
  return to_hex(b.data(), b.size());
}

// Byte-wise equality of any two byte containers.
template <typename A, typename B>
bool same_bytes(const A& a, const B& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace mls_vectors
