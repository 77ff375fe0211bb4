// How many threads the MLS implementation may use for the independent pieces
// of one operation (signature checks, HPKE encryptions, key derivations,
// subtree hashes), the calling thread included. Work below a size where
// threads pay runs on the calling thread whatever the limit.
#pragma once

#include <cstddef>

namespace mls {

// Sets the limit (at least 1; 1 runs everything on the calling thread). The
// default is the number of processors, at most 8.
void set_max_threads(std::size_t threads);
std::size_t max_threads();

}  // namespace mls
