// A GroupInfo checked in itself against its ratchet tree, the one check that
// the join by external commit and the summary of a group information share:
// what a caller was shown of a GroupInfo is what it joins (internal to the
// MLS implementation).
#pragma once

#include <cstdint>
#include <optional>

#include "mls/crypto/cipher_suite.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/tree.h"

namespace mls::detail {

struct CheckedGroupInfo {
  crypto::CipherSuite suite;
  Tree tree;
  // The signer's leaf index and the signature key its leaf holds, under
  // which the GroupInfo's signature verified.
  uint32_t signer = 0;
  Bytes signer_signature_key;
};

// The tree (`given`, else the GroupInfo's ratchet tree extension) valid for
// the GroupInfo's group context (root hash, parent hashes, leaf signatures,
// unique keys; leaf lifetimes at `now` when given), the GroupInfo's signer a
// member of that tree and its signature good under that member's key. The
// tree of the extension is decoded under `limits` when given.
Result<CheckedGroupInfo> check_group_info(const GroupInfo& group_info,
                                          const std::optional<RatchetTree>& given,
                                          std::optional<uint64_t> now, DecodeLimits* limits = nullptr);

}  // namespace mls::detail
