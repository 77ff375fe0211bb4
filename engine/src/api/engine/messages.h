// Results of the operations that create and process messages. The operations
// are members of MlsEngine.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/messages.h"
#include "mls/secure_bytes.h"

namespace kestrel::engine {

struct CreateMessageResult {
  // The application message as an MLSMessage (PrivateMessage).
  mls::Bytes message;
};

enum class ProcessedMessageType : uint32_t { application = 0, proposal = 1, staged_commit = 2 };

enum class MlsProposalType : uint32_t {
  add = 0,
  remove = 1,
  update = 2,
  pre_shared_key = 3,
  reinit = 4,
  external_init = 5,
  group_context_extensions = 6,
  custom = 7,
};

// The engine's kind of an MLS proposal type: the seven base kinds by name,
// every later or custom type as `custom`.
MlsProposalType proposal_kind(mls::ProposalType type);

struct ProcessedMessageResult {
  ProcessedMessageType message_type = ProcessedMessageType::application;
  // Present for a member sender.
  std::optional<uint32_t> sender_leaf_index;
  // The group's epoch before any merge.
  uint64_t epoch = 0;
  std::optional<mls::Bytes> application_message;
  bool staged_commit_merged = false;
  bool proposal_stored = false;
  std::optional<MlsProposalType> proposal_type;
};

// What a received commit holds, read before it is merged, in the commit's
// proposal order.
struct StagedCommitInfo {
  std::vector<mls::Bytes> added_credentials;
  std::vector<uint32_t> removed_leaf_indices;
  bool has_update_proposals = false;
  bool self_removed = false;
  uint32_t psk_proposal_count = 0;
};

struct ProcessedMessageWithInspectResult {
  ProcessedMessageType message_type = ProcessedMessageType::application;
  std::optional<uint32_t> sender_leaf_index;
  uint64_t epoch = 0;
  std::optional<mls::Bytes> application_message;
  std::optional<StagedCommitInfo> staged_commit;
  std::optional<MlsProposalType> proposal_type;
};

}  // namespace kestrel::engine
