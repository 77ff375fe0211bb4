// The hash function of a ciphersuite, as the tree code takes it.
#pragma once

#include <cstdint>
#include <optional>

#include "mls/tree.h"

namespace mls_vectors {

// nullopt for a ciphersuite code we do not know.
std::optional<mls::HashFunction> suite_hash(uint16_t cipher_suite);

}  // namespace mls_vectors
