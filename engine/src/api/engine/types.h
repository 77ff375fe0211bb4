// The engine's own vocabulary for ciphersuites, capabilities, extensions and
// group settings, and its conversions into the MLS implementation's values.
// Everything here is a pure function without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mls/crypto/signature.h"
#include "mls/group.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace kestrel::engine {

// The thirteen ciphersuites of the engine API, by index (0 to 12). The index
// order is not the order of the codes.
enum class MlsCiphersuite : uint32_t {
  MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 = 0,
  MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519 = 1,
  MLS_128_DHKEMP256_AES128GCM_SHA256_P256 = 2,
  MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519 = 3,
  MLS_192_MLKEM1024_AES256GCM_SHA384_P384 = 4,
  MLS_128_MLKEM768X25519_AES256GCM_SHA384_Ed25519 = 5,
  MLS_128_MLKEM768X25519_AES128GCM_SHA256_Ed25519 = 6,
  MLS_128_MLKEM768_AES256GCM_SHA384_P256 = 7,
  MLS_192_MLKEM768_AES256GCM_SHA384_MLDSA65 = 8,
  MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44 = 9,
  MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87 = 10,
  MLS_256_MLKEM1024_AES256GCM_SHA384_MLDSA87 = 11,
  MLS_128_MLKEM768_AES256GCM_SHA384_Ed25519 = 12,
};
inline constexpr uint32_t kCiphersuiteCount = 13;

// Whether a group's handshake messages travel as public or private messages.
enum class MlsWireFormatPolicy : uint32_t { plaintext = 0, ciphertext = 1 };

// The capabilities a leaf announces: five lists of 16-bit codes. As an input,
// an empty list stands for the MLS implementation's default of that field.
struct MlsCapabilities {
  std::vector<uint16_t> versions;
  std::vector<uint16_t> ciphersuites;
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  std::vector<uint16_t> credentials;
  bool operator==(const MlsCapabilities&) const = default;
};

// An extension as the engine API carries it: its type and opaque data.
struct MlsExtension {
  uint16_t extension_type = 0;
  mls::Bytes data;
  bool operator==(const MlsExtension&) const = default;
};

// The settings of a new or joined group. The u32 values reach the engine
// unchecked.
struct MlsGroupConfig {
  MlsCiphersuite ciphersuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  MlsWireFormatPolicy wire_format_policy = MlsWireFormatPolicy::ciphertext;
  bool use_ratchet_tree_extension = true;
  uint32_t max_past_epochs = 0;
  uint32_t padding_size = 0;
  uint32_t sender_ratchet_out_of_order_tolerance = 5;
  uint32_t sender_ratchet_maximum_forward_distance = 1000;
  uint32_t number_of_resumption_psks = 0;

  // That ciphersuite, ciphertext, ratchet tree extension on, 0, 0, 5, 1000, 0.
  static MlsGroupConfig default_config(MlsCiphersuite ciphersuite);
  // The group's join configuration: both wire-format directions from the
  // policy, MaxEpochs of the maximum; the ciphersuite is not used.
  mls::MlsGroupJoinConfig to_join_config() const;
  // The default creation configuration with this join configuration and
  // ciphersuite (leaf capabilities, lifetime and extensions at their defaults).
  mls::CreateConfig to_create_config() const;
  bool operator==(const MlsGroupConfig&) const = default;
};

// The largest padding size a configuration may ask for.
inline constexpr uint32_t kMaxPaddingSize = 65535;
// The checks of a configuration where it enters the engine (group creation,
// join, set_configuration): "Padding size must be at most 65535, got N".
mls::Status check_group_config(const MlsGroupConfig& config);

// The options of MlsEngine::create_key_package_with_options.
struct KeyPackageOptions {
  // Validity in seconds from the moment of creation; absent: the default.
  std::optional<uint64_t> lifetime;
  bool last_resort = false;
  std::optional<MlsCapabilities> capabilities;
  std::optional<std::vector<MlsExtension>> leaf_node_extensions;
  std::optional<std::vector<MlsExtension>> key_package_extensions;
};

// The 16-bit MLS code of a ciphersuite.
uint16_t ciphersuite_code(MlsCiphersuite ciphersuite);
// The signature scheme a ciphersuite implies.
mls::crypto::SignatureScheme ciphersuite_signature_scheme(MlsCiphersuite ciphersuite);
// The value of a 16-bit code, or "Unsupported ciphersuite: {name}".
mls::Result<MlsCiphersuite> ciphersuite_from_code(uint16_t code);
// All thirteen values in index order.
std::vector<MlsCiphersuite> supported_ciphersuites();

// The capabilities of a new leaf; empty lists take their defaults (version 1,
// the default ciphersuites, no extension or proposal type, the basic
// credential). A ciphersuite code the MLS implementation does not know fails
// with "Invalid ciphersuite {code}: {cause}".
mls::Result<mls::Capabilities> build_capabilities(const MlsCapabilities& capabilities);

// Opaque extensions with the same types and copies of the data, in order.
mls::ExtensionList build_extensions(const std::vector<MlsExtension>& extensions);

// The same as an extension list; a type given twice fails with
// "Failed to create {what}extensions: {cause}" (`what` is "" or, say,
// "group context ").
mls::Result<mls::ExtensionList> extension_list(const std::vector<MlsExtension>& extensions,
                                               std::string_view what);

}  // namespace kestrel::engine
