// Results and options of the operations that change a group by commits and
// proposals, and the inputs those operations share. The operations are
// members of MlsEngine (commits.cpp, proposals.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/keys.h"
#include "engine/messages.h"
#include "engine/types.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"
#include "snapshot_storage/snapshot_storage.h"

namespace kestrel::engine {

// The answer of the adding commits: the welcome is always there.
struct AddMembersResult {
  mls::Bytes commit;
  mls::Bytes welcome;
  std::optional<mls::Bytes> group_info;
};

// The answer of the other commits. Whether the welcome and the group
// information are MLSMessages or the bare structures depends on the operation.
struct CommitResult {
  mls::Bytes commit;
  std::optional<mls::Bytes> welcome;
  std::optional<mls::Bytes> group_info;
};

// The proposal as an MLSMessage in its wire encoding.
struct ProposalResult {
  mls::Bytes message;
};

// The content of a flexible commit.
struct FlexibleCommitOptions {
  std::vector<mls::Bytes> key_packages;
  std::vector<uint32_t> remove_leaf_indices;
  bool force_self_update = false;
  bool include_pending_proposals = true;
  // Present (even empty): the group context's whole new extension list.
  std::optional<std::vector<MlsExtension>> group_context_extensions;
  std::optional<mls::Bytes> authenticated_data;
  bool create_group_info = false;
  // Also makes the group information be returned.
  bool include_ratchet_tree = false;
};

// One queued proposal: its kind and, for a member sender, the leaf index.
struct MlsPendingProposalInfo {
  MlsProposalType proposal_type = MlsProposalType::custom;
  std::optional<uint32_t> sender_leaf_index;
  bool operator==(const MlsPendingProposalInfo&) const = default;
};

// ---- Inputs shared by the commit and proposal operations ----------------

// `r` unchanged, or its error behind `prefix`.
template <typename T>
mls::Result<T> prefixed(std::string_view prefix, mls::Result<T> r) {
  if (!r.ok()) return mls::make_error(std::string(prefix) + r.error());
  return r;
}
inline mls::Status prefixed(std::string_view prefix, mls::Status s) {
  if (!s.ok()) return mls::make_error(std::string(prefix) + s.error());
  return s;
}

// One key package on its own (no trailing byte), validated for MLS 1.0:
// "Failed to deserialize key package: {cause}",
// "Failed to validate key package: {cause}".
mls::Result<mls::KeyPackage> validated_key_package(const mls::Bytes& key_package);
// The same for a list, in order; the first failing one ends it.
mls::Result<std::vector<mls::KeyPackage>> validated_key_packages(const std::vector<mls::Bytes>& key_packages);

// Stores a signature key pair as a global "SignatureKeyPair" row of the
// snapshot; a failure is given behind `prefix`.
mls::Status store_key_pair(SnapshotStorage& snapshot, const Signer& signer, std::string_view prefix);

}  // namespace kestrel::engine
