// Results of the read-only group queries. The operations are members of
// MlsEngine; none of them writes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/types.h"
#include "mls/secure_bytes.h"

namespace kestrel::engine {

struct MlsMemberInfo {
  uint32_t leaf_index = 0;
  // RFC 9420 Credential encoding, as MlsCredential::serialize writes it.
  mls::Bytes credential;
  mls::Bytes signature_key;
  bool operator==(const MlsMemberInfo&) const = default;
};

struct MlsLeafNodeInfo {
  // RFC 9420 Credential encoding.
  mls::Bytes credential;
  // The raw key bytes.
  mls::Bytes signature_key;
  // The HPKE public key with its variable-length length in front.
  mls::Bytes encryption_key;
  // The five lists exactly as the leaf announces them.
  MlsCapabilities capabilities;
  // The extensions of types the MLS implementation does not interpret.
  std::vector<MlsExtension> extensions;
};

struct MlsGroupContextInfo {
  mls::Bytes group_id;
  uint64_t epoch = 0;
  MlsCiphersuite ciphersuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  mls::Bytes tree_hash;
  mls::Bytes confirmed_transcript_hash;
  // The extension list in its RFC 9420 encoding.
  mls::Bytes extensions;
};

struct MlsGroupConfigurationInfo {
  MlsCiphersuite ciphersuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  // Plaintext only when both directions are always plaintext.
  MlsWireFormatPolicy wire_format_policy = MlsWireFormatPolicy::ciphertext;
  uint32_t padding_size = 0;
  uint32_t out_of_order_tolerance = 0;
  uint32_t maximum_forward_distance = 0;
};

}  // namespace kestrel::engine
