// Test support: MLS messages made by hand, as a client of its own making (or
// a hostile one) could send them, which our group code never builds.
#pragma once

#include <vector>

#include "mls/group.h"

namespace mls::test_support {

// A joiner's external commit from `gi`: beside its ExternalInit it removes
// `removes` (applied to its view of the tree) and carries `extra` (not
// applied); its new leaf is `credential`'s with `capabilities`, signed with
// `signer`.
Result<MLSMessage> hand_made_external_commit(const GroupInfo& gi, const crypto::SignaturePrivateKey& signer,
                                             crypto::Rng& rng, const CredentialWithKey& credential,
                                             const std::vector<uint32_t>& removes,
                                             const std::vector<Proposal>& extra,
                                             const Capabilities& capabilities);

}  // namespace mls::test_support
