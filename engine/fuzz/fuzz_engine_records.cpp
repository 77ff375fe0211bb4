// Feeds arbitrary bytes to the decoders of the records the engine keeps in
// its database (the MLS implementation's JSON record forms). The first byte
// picks the family (record_labels.h), the rest is the stored value. A value
// that decodes must encode to a text that decodes again to the same text.
#include <cstdlib>
#include <string_view>

#include "mls/records.h"
#include "mls/storage.h"
#include "record_labels.h"

namespace {

using namespace mls;

const crypto::CipherSuite& suite() {
  static const crypto::CipherSuite s(crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
  return s;
}

void same(const SecureBytes& a, const SecureBytes& b) {
  if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin())) std::abort();
}

// Decodes, re-encodes, decodes the encoding and encodes it again: the two
// encodings must agree.
template <typename Decode, typename Encode>
void stable(ByteSpan value, Decode decode, Encode encode) {
  auto first = decode(value);
  if (!first.ok()) {
    if (first.error().empty()) std::abort();
    return;
  }
  const SecureBytes text = encode(*first);
  auto second = decode(ByteSpan(text.data(), text.size()));
  if (!second.ok()) std::abort();
  same(text, encode(*second));
}

template <typename R>
void record(ByteSpan value) {
  stable(
      value, [](ByteSpan v) { return R::from_json(v); }, [](const R& r) { return r.to_json(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan value(data + 1, size - 1);
  const SenderRatchetConfig config{5, 50};
  const std::string_view family = engine_fuzz::kRecordLabels[data[0] % engine_fuzz::kRecordFamilies];
  if (family == label::join_config) {
    record<MlsGroupJoinConfig>(value);
  } else if (family == label::tree) {
    record<TreeRecord>(value);
  } else if (family == label::group_state) {
    record<GroupStateRecord>(value);
  } else if (family == label::group_context) {
    stable(value, group_context_from_json, group_context_to_json);
  } else if (family == label::own_leaf_node_index) {
    stable(value, leaf_index_from_json, leaf_index_to_json);
  } else if (family == label::own_leaf_nodes || family == label::proposal_queue_refs) {
    // A list: a JSON array of items; OwnLeafNodes items are leaf nodes.
    auto items = decode_list(value);
    if (items.ok() && family == label::own_leaf_nodes) {
      for (const SecureBytes& item : *items) {
        stable(ByteSpan(item.data(), item.size()), leaf_node_item_from_json, leaf_node_item_to_json);
      }
    }
    if (items.ok()) {
      const SecureBytes text = encode_list(*items);
      if (!decode_list(ByteSpan(text.data(), text.size())).ok()) std::abort();
    }
  } else if (family == label::queued_proposal) {
    record<QueuedProposalRecord>(value);
  } else if (family == label::message_secrets) {
    auto state = message_secrets_from_json(value, suite(), config);
    if (state.ok() && state->current) {
      stable(
          value, [&](ByteSpan v) { return message_secrets_from_json(v, suite(), config); },
          [](const MessageSecretsState& s) {
            return s.current ? message_secrets_to_json(*s.current, s.past) : SecureBytes();
          });
    }
  } else if (family == label::confirmation_tag) {
    stable(value, confirmation_tag_from_json, [](const Bytes& b) { return confirmation_tag_to_json(b); });
  } else if (family == label::epoch_secrets) {
    record<EpochSecretsRecord>(value);
  } else if (family == label::resumption_psk) {
    stable(value, resumption_psk_store_from_json, resumption_psk_store_to_json);
  } else if (family == label::interim_transcript_hash) {
    stable(value, byte_string_from_json, [](const Bytes& b) { return byte_string_to_json(b); });
  } else if (family == label::encryption_key_pair) {
    record<EncryptionKeyPairRecord>(value);
  } else if (family == label::epoch_key_pairs) {
    stable(value, key_pairs_from_json, key_pairs_to_json);
  } else if (family == label::signature_key_pair) {
    record<SignatureKeyPairRecord>(value);
  } else if (family == label::psk) {
    record<PskBundle>(value);
  } else if (family == label::key_package) {
    record<KeyPackageRecord>(value);
  }
  return 0;
}
