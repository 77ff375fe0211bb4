// The check both fuzzers make of a decoder's answer: a failure carries a
// text, and a value encodes back to exactly the input.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mls/codec.h"

namespace mls_fuzz {

template <typename R>
void same_or_abort(const R& decoded, mls::ByteSpan data) {
  if (!decoded.ok()) {
    if (decoded.error().empty()) std::abort();
    return;
  }
  auto encoded = decoded->to_bytes();
  if (!encoded.ok() || encoded->size() != data.size() ||
      !std::equal(encoded->begin(), encoded->end(), data.begin())) {
    std::fprintf(stderr, "round trip differs\n");
    std::abort();
  }
}

}  // namespace mls_fuzz
