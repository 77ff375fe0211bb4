// The table of vector kinds. To add a kind: write kind_<name>.cpp defining
// its runner, declare it here and add a row.
#include "vectors.h"

namespace mls_vectors {

// These declarations are the sole link between the table and the runners' source files. Each must
// have the type of KindRunner to fit its row, and the definition must use the same namespace and
// parameter types, or the program does not link.
void run_crypto_basics(const nlohmann::json& doc, Report& report);
void run_tree_math(const nlohmann::json& doc, Report& report);
void run_deserialization(const nlohmann::json& doc, Report& report);
void run_messages(const nlohmann::json& doc, Report& report);
void run_tree_validation(const nlohmann::json& doc, Report& report);
void run_tree_operations(const nlohmann::json& doc, Report& report);
void run_treekem(const nlohmann::json& doc, Report& report);
void run_key_schedule(const nlohmann::json& doc, Report& report);
void run_psk_secret(const nlohmann::json& doc, Report& report);
void run_transcript_hashes(const nlohmann::json& doc, Report& report);
void run_secret_tree(const nlohmann::json& doc, Report& report);
void run_message_protection(const nlohmann::json& doc, Report& report);
void run_welcome(const nlohmann::json& doc, Report& report);
void run_passive_client_welcome(const nlohmann::json& doc, Report& report);
void run_passive_client_handling_commit(const nlohmann::json& doc, Report& report);

// The table is built on the first call and lives until the process ends, so main can keep a
// pointer to a row.
const std::vector<Kind>& kinds() {
  // Names are matched exactly, so "psk_secret" needs its underscore although the other names use
  // hyphens. They are views of string literals and own nothing; a name built at run time would
  // dangle. Rows may share a runner, as the last two do. Names must stay unique, because the
  // search in main runs to the end and would take the later duplicate.
  static const std::vector<Kind> table = {
      {"crypto-basics", run_crypto_basics},
      {"tree-math", run_tree_math},
      {"deserialization", run_deserialization},
      {"messages", run_messages},
      {"tree-validation", run_tree_validation},
      {"tree-operations", run_tree_operations},
      {"treekem", run_treekem},
      {"key-schedule", run_key_schedule},
      {"psk_secret", run_psk_secret},
      {"transcript-hashes", run_transcript_hashes},
      {"secret-tree", run_secret_tree},
      {"message-protection", run_message_protection},
      {"welcome", run_welcome},
      {"passive-client-welcome", run_passive_client_welcome},
      {"passive-client-handling-commit", run_passive_client_handling_commit},
      {"passive-client-random", run_passive_client_handling_commit},
  };
  return table;
}

}  // namespace mls_vectors
