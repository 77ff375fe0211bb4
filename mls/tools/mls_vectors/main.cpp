// mls-vectors KIND FILE: runs one MLS interop test-vector file of the given
// kind, prints one line per failing case and then "N passed, N failed".
// Exits non-zero on any failure, an unreadable file or an unsupported kind.
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "vectors.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mls-vectors KIND FILE\nkinds:");
    for (const auto& k : mls_vectors::kinds())
      std::fprintf(stderr, " %.*s", int(k.name.size()), k.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::string kind = argv[1];
  const mls_vectors::Kind* found = nullptr;
  for (const auto& k : mls_vectors::kinds()) {
    if (k.name == kind) found = &k;
  }
  if (found == nullptr) {
    std::fprintf(stderr, "unsupported kind: %s\n", kind.c_str());
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "invalid JSON in %s: %s\n", argv[2], e.what());
    return 2;
  }
  mls_vectors::Report report;
  try {
    found->run(doc, report);
  } catch (const std::exception& e) {
    report.fail(std::string("malformed vector file: ") + e.what());
  }
  for (const auto& f : report.failures()) std::printf("FAIL %s\n", f.c_str());
  std::printf("%d passed, %d failed\n", report.passed(), report.failed());
  return report.failed() == 0 && report.passed() > 0 ? 0 : 1;
}
