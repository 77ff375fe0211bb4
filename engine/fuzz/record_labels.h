// The stored record families fuzz_engine_records decodes, in selector order:
// the input's first byte picks the family (modulo their count). The seed
// maker picks each stored row's family by its key's label.
#pragma once

#include <cstddef>
#include <string_view>

#include "mls/storage.h"

namespace engine_fuzz {

inline constexpr std::string_view kRecordLabels[] = {
    mls::label::join_config,
    mls::label::tree,
    mls::label::group_state,
    mls::label::group_context,
    mls::label::own_leaf_node_index,
    mls::label::own_leaf_nodes,
    mls::label::queued_proposal,
    mls::label::proposal_queue_refs,
    mls::label::message_secrets,
    mls::label::confirmation_tag,
    mls::label::epoch_secrets,
    mls::label::resumption_psk,
    mls::label::interim_transcript_hash,
    mls::label::encryption_key_pair,
    mls::label::epoch_key_pairs,
    mls::label::signature_key_pair,
    mls::label::psk,
    mls::label::key_package,
};
inline constexpr std::size_t kRecordFamilies = std::size(kRecordLabels);

// The family of a storage key: the label it starts with, followed by the
// key's JSON text (never by another letter of a longer label).
inline int family_of_key(std::string_view key) {
  for (std::size_t i = 0; i < kRecordFamilies; ++i) {
    const std::string_view l = kRecordLabels[i];
    if (key.size() > l.size() && key.substr(0, l.size()) == l) {
      const char next = key[l.size()];
      if (!((next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z'))) return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace engine_fuzz
