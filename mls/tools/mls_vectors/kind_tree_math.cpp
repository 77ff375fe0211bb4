// tree-math: root, node count and the four relatives of every node.
#include <optional>
#include <string>

#include "mls/tree_math.h"
#include "vectors.h"

namespace mls_vectors {

namespace {

// Compares the tree arithmetic with the listed values for every node of each tree. A JSON null
// stands for a relative that does not exist and becomes an empty optional, so a missing relative
// and node 0 stay distinct. The sizes are checked before the nodes are walked, and the first
// difference ends the case.
std::optional<uint32_t> expected(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<uint32_t>();
}

std::string show(std::optional<uint32_t> v) { return v ? std::to_string(*v) : "null"; }

std::string check_case(const nlohmann::json& c) {
  namespace tmath = mls::tree_math;
  const uint32_t n = c.at("n_leaves").get<uint32_t>();
  if (tmath::node_width(n) != c.at("n_nodes").get<uint32_t>()) return "n_nodes differs";
  if (tmath::root(n) != c.at("root").get<uint32_t>()) return "root differs";
  const auto& left = c.at("left");
  const auto& right = c.at("right");
  const auto& parent = c.at("parent");
  const auto& sibling = c.at("sibling");
  const uint32_t w = tmath::node_width(n);
  // Has to come before the loop, which indexes all four lists up to w. For 4 leaves w is 7, so
  // each list needs entries for nodes 0 to 6.
  if (left.size() != w || right.size() != w || parent.size() != w || sibling.size() != w) {
    return "relative lists do not cover the tree";
  }
  for (uint32_t x = 0; x < w; ++x) {
    // Parent and sibling also take the number of leaves, while left and right depend on the node
    // alone.
    struct {
      const char* name;
      std::optional<uint32_t> got, want;
    } checks[] = {
        {"left", tmath::left(x), expected(left[x])},
        {"right", tmath::right(x), expected(right[x])},
        {"parent", tmath::parent(x, n), expected(parent[x])},
        {"sibling", tmath::sibling(x, n), expected(sibling[x])},
    };
    for (const auto& ch : checks) {
      if (ch.got != ch.want) {
        return std::string(ch.name) + "(" + std::to_string(x) + ") is " + show(ch.got) + ", expected " +
               show(ch.want);
      }
    }
  }
  return {};
}

}  // namespace

void run_tree_math(const nlohmann::json& cases, Report& report) { run_cases(cases, report, check_case); }

}  // namespace mls_vectors
