// mls-vectors KIND FILE: checks one file of interop test vectors.
// Prints one line per failing case, then "N passed, N failed"; exits non-zero
// on any failure or for an unknown kind.
#include <cstdio>
#include <fstream>
#include <string_view>

#include "kinds.h"

namespace {

struct Kind {
  std::string_view name;
  void (*run)(const nlohmann::json&, mls_vectors::Reporter&);
};

constexpr Kind kKinds[] = {
    {"tree-math", mls_vectors::run_tree_math},
    {"deserialization", mls_vectors::run_deserialization},
    {"messages", mls_vectors::run_messages},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mls-vectors KIND FILE\n");
    return 2;
  }
  const std::string_view kind = argv[1];
  const Kind* found = nullptr;
  for (const auto& k : kKinds) {
    if (k.name == kind) found = &k;
  }
  if (!found) {
    std::fprintf(stderr, "unsupported kind: %s\n", argv[1]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 2;
  }
  nlohmann::json cases = nlohmann::json::parse(in, nullptr, false);
  if (cases.is_discarded() || !cases.is_array()) {
    std::fprintf(stderr, "%s is not a JSON array of cases\n", argv[2]);
    return 2;
  }
  mls_vectors::Reporter report{std::string(kind)};
  found->run(cases, report);
  std::printf("%d passed, %d failed\n", report.passed(), report.failed());
  return report.failed() == 0 && report.passed() > 0 ? 0 : 1;
}
