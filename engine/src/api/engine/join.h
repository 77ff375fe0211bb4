// Results of the operations that join a group (from a welcome or by an
// external commit) and look into a welcome. The operations are members of
// MlsEngine.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/types.h"
#include "mls/secure_bytes.h"

namespace kestrel::engine {

struct JoinGroupResult {
  // The joined group's identifier, from its context.
  mls::Bytes group_id;
};

// What a welcome says about the group it leads into, read after its first
// stage (decryption with the key package); the tree is not checked.
struct MlsWelcomeInfo {
  mls::Bytes group_id;
  MlsCiphersuite ciphersuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  // Pre-shared keys named by the welcome's group secrets.
  uint32_t psk_count = 0;
  uint64_t epoch = 0;
};

struct ExternalCommitResult {
  mls::Bytes group_id;
  // The external commit as an MLSMessage, to be sent to the group.
  mls::Bytes commit;
  // The new epoch's group information, when the MLS implementation made one:
  // the bare GroupInfo from join_group_external_commit, an MLSMessage from
  // join_group_external_commit_v2.
  std::optional<mls::Bytes> group_info;
};

}  // namespace kestrel::engine
