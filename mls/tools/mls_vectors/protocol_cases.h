// Helpers shared by the protocol-layer kinds: required hex members and the
// loop over the cases of one file, one suite per case.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "mls/crypto/cipher_suite.h"
#include "vectors.h"

namespace mls_vectors {

// A required hex member; a missing or malformed one makes the file malformed.
inline mls::Bytes need_hex(const nlohmann::json& obj, const char* name) {
  auto b = hex_member(obj, name);
  if (!b) throw std::runtime_error(std::string("missing or malformed hex member ") + name);
  return *b;
}

// Runs `run_case` for every case of the file with its suite and a label
// "case N (cipher_suite C)".
inline void for_each_case(const nlohmann::json& doc, Report& report,
                          const std::function<void(const mls::crypto::CipherSuite&, const nlohmann::json&,
                                                   const std::string&)>& run_case) {
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& c = doc.at(i);
    const uint16_t code = c.at("cipher_suite").get<uint16_t>();
    const std::string where = "case " + std::to_string(i) + " (cipher_suite " + std::to_string(code) + ")";
    auto suite = mls::crypto::CipherSuite::from_code(code);
    if (!suite.ok()) {
      report.fail(where + ": " + suite.error());
      continue;
    }
    run_case(*suite, c, where);
  }
}

}  // namespace mls_vectors
