// The join shared by the passive-client kinds: the vector's key package and
// private keys and its external PSKs are written to a fresh store, the
// welcome is staged and turned into a group, and the group identifier is
// returned. The vectors are fixed captures whose leaf lifetimes have long
// ended, so the lifetime test of the tree's leaves is switched off;
// everything else of the join is checked.
#pragma once

#include <optional>
#include <string>

#include "mls/group.h"
#include "mls/storage.h"
#include "vectors.h"

namespace mls_vectors {

// The group identifier, or nothing after a failure recorded in `report`.
std::optional<mls::Bytes> passive_join(mls::Storage& storage, const mls::crypto::CipherSuite& suite,
                                       const nlohmann::json& c, const std::string& where, Report& report,
                                       uint64_t now);

}  // namespace mls_vectors
