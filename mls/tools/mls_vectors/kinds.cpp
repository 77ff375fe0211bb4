// The table of vector kinds. To add a kind: write kind_<name>.cpp defining
// its runner, declare it here and add a row.
#include "vectors.h"

namespace mls_vectors {

void run_crypto_basics(const nlohmann::json& doc, Report& report);
void run_tree_math(const nlohmann::json& doc, Report& report);
void run_deserialization(const nlohmann::json& doc, Report& report);
void run_messages(const nlohmann::json& doc, Report& report);
void run_tree_validation(const nlohmann::json& doc, Report& report);
void run_tree_operations(const nlohmann::json& doc, Report& report);
#ifdef MLS_VECTORS_CRYPTO
void run_treekem(const nlohmann::json& doc, Report& report);
#endif

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = {
      {"crypto-basics", run_crypto_basics},
      {"tree-math", run_tree_math},
      {"deserialization", run_deserialization},
      {"messages", run_messages},
      {"tree-validation", run_tree_validation},
      {"tree-operations", run_tree_operations},
#ifdef MLS_VECTORS_CRYPTO
      {"treekem", run_treekem},
#endif
  };
  return table;
}

}  // namespace mls_vectors
