/*
 * Translates the engine's own values into those of the MLS implementation. Ciphersuites go through
 * one constant table, read by index for the code and the signature scheme and searched by code for
 * the way back. Group settings become a join configuration, which the creation configuration then
 * contains, so the two cannot differ in a shared setting. Lists supplied by a caller are tested
 * where a bad entry can be named: unknown ciphersuite codes in capabilities, repeated types in
 * extension lists.
 */
#include "engine/types.h"

#include <string>

#include "mls/crypto/cipher_suite.h"
#include "mls/key_package.h"

namespace kestrel::engine {

namespace {

using mls::crypto::SignatureScheme;

// A row's position is the enumerator's value, so the rows must follow the enumeration and not the
// codes: position 1 holds 0x0003 and position 2 holds 0x0002.
struct SuiteRow {
  uint16_t code;
  SignatureScheme scheme;
};

// By index.
constexpr SuiteRow kSuites[kCiphersuiteCount] = {
    {0x0001, SignatureScheme::Ed25519},
    {0x0003, SignatureScheme::Ed25519},
    {0x0002, SignatureScheme::EcdsaSecp256r1Sha256},
    {0x004D, SignatureScheme::Ed25519},
    {0x0042, SignatureScheme::EcdsaSecp384r1Sha384},
    {0x004E, SignatureScheme::Ed25519},
    {0x004F, SignatureScheme::Ed25519},
    {0x0050, SignatureScheme::EcdsaSecp256r1Sha256},
    {0x0051, SignatureScheme::MlDsa65},
    {0x0052, SignatureScheme::MlDsa44},
    {0x0906, SignatureScheme::MlDsa87},
    {0x0907, SignatureScheme::MlDsa87},
    {0xF042, SignatureScheme::Ed25519},
};

const SuiteRow& row(MlsCiphersuite ciphersuite) { return kSuites[static_cast<uint32_t>(ciphersuite)]; }

}  // namespace

MlsGroupConfig MlsGroupConfig::default_config(MlsCiphersuite ciphersuite) {
  MlsGroupConfig config;
  config.ciphersuite = ciphersuite;
  config.wire_format_policy = MlsWireFormatPolicy::ciphertext;
  config.use_ratchet_tree_extension = true;
  config.max_past_epochs = 0;
  config.padding_size = 0;
  config.sender_ratchet_out_of_order_tolerance = 5;
  config.sender_ratchet_maximum_forward_distance = 1000;
  config.number_of_resumption_psks = 0;
  return config;
}

uint16_t ciphersuite_code(MlsCiphersuite ciphersuite) { return row(ciphersuite).code; }

SignatureScheme ciphersuite_signature_scheme(MlsCiphersuite ciphersuite) { return row(ciphersuite).scheme; }

mls::Result<MlsCiphersuite> ciphersuite_from_code(uint16_t code) {
  for (uint32_t i = 0; i < kCiphersuiteCount; ++i) {
    // The position found is the enumerator itself: 0x0042 matches at 4 and gives
    // MLS_192_MLKEM1024_AES256GCM_SHA384_P384.
    if (kSuites[i].code == code) return static_cast<MlsCiphersuite>(i);
  }
  return mls::make_error("Unsupported ciphersuite: " + mls::crypto::cipher_suite_name(code));
}

std::vector<MlsCiphersuite> supported_ciphersuites() {
  std::vector<MlsCiphersuite> all;
  all.reserve(kCiphersuiteCount);
  for (uint32_t i = 0; i < kCiphersuiteCount; ++i) all.push_back(static_cast<MlsCiphersuite>(i));
  return all;
}

mls::Result<mls::Capabilities> build_capabilities(const MlsCapabilities& capabilities) {
  // Only this list is tested; an empty one passes the loop untouched and gets its default at the
  // end. The first unknown code ends the call, so later ones go unreported.
  for (uint16_t code : capabilities.ciphersuites) {
    auto known = mls::crypto::CipherSuite::from_code(code);
    if (!known.ok()) {
      return mls::make_error("Invalid ciphersuite " + std::to_string(code) + ": " + known.error());
    }
  }
  // The input is const, so its lists are copied here and the copy is then moved on.
  mls::Capabilities given;
  given.versions = capabilities.versions;
  given.cipher_suites = capabilities.ciphersuites;
  given.extensions = capabilities.extensions;
  given.proposals = capabilities.proposals;
  given.credentials = capabilities.credentials;
  return mls::capabilities_with_defaults(std::move(given));
}

mls::MlsGroupJoinConfig MlsGroupConfig::to_join_config() const {
  mls::MlsGroupJoinConfig join;
  // Each policy fixes sending and receiving alike, so members of one group need the same setting
  // to read each other's handshake messages.
  if (wire_format_policy == MlsWireFormatPolicy::plaintext) {
    join.wire_format_policy = {mls::OutgoingWireFormatPolicy::AlwaysPlaintext,
                               mls::IncomingWireFormatPolicy::AlwaysPlaintext};
  } else {
    join.wire_format_policy = {mls::OutgoingWireFormatPolicy::AlwaysCiphertext,
                               mls::IncomingWireFormatPolicy::AlwaysCiphertext};
  }
  join.padding_size = padding_size;
  join.past_epoch_deletion_policy = mls::PastEpochDeletionPolicy::MaxEpochs(max_past_epochs);
  join.number_of_resumption_psks = number_of_resumption_psks;
  join.use_ratchet_tree_extension = use_ratchet_tree_extension;
  join.sender_ratchet_configuration.out_of_order_tolerance = sender_ratchet_out_of_order_tolerance;
  join.sender_ratchet_configuration.maximum_forward_distance = sender_ratchet_maximum_forward_distance;
  return join;
}

mls::Status check_group_config(const MlsGroupConfig& config) {
  // The limit itself is allowed: 65535 passes, 65536 is refused.
  if (config.padding_size > kMaxPaddingSize) {
    return mls::make_error("Padding size must be at most " + std::to_string(kMaxPaddingSize) + ", got " +
                           std::to_string(config.padding_size));
  }
  return mls::ok_status();
}

mls::CreateConfig MlsGroupConfig::to_create_config() const {
  mls::CreateConfig create;
  create.cipher_suite = ciphersuite_code(ciphersuite);
  create.join_config = to_join_config();
  return create;
}

mls::ExtensionList build_extensions(const std::vector<MlsExtension>& extensions) {
  mls::ExtensionList out;
  out.reserve(extensions.size());
  // A repeated type is kept as it is here; extension_list is the variant that refuses it.
  for (const MlsExtension& e : extensions) out.push_back(mls::Extension{e.extension_type, e.data});
  return out;
}

// `what` brings its own trailing space: "leaf node " gives "Failed to create leaf node extensions:
// " and the cause.
mls::Result<mls::ExtensionList> extension_list(const std::vector<MlsExtension>& extensions,
                                               std::string_view what) {
  auto set = mls::make_extension_set(build_extensions(extensions));
  if (!set.ok())
    return mls::make_error("Failed to create " + std::string(what) + "extensions: " + set.error());
  return std::move(set).value();
}

}  // namespace kestrel::engine
