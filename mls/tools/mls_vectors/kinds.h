// The vector kinds of this harness, one entry point each.
#pragma once

#include <nlohmann/json.hpp>

#include "reporter.h"

namespace mls_vectors {

void run_tree_math(const nlohmann::json& cases, Reporter& report);
void run_deserialization(const nlohmann::json& cases, Reporter& report);
void run_messages(const nlohmann::json& cases, Reporter& report);

}  // namespace mls_vectors
