/*
 * Checks the conversions between the engine's own types and those of the MLS layer: cipher suites,
 * group configurations, capabilities and extensions. The tests call plain conversion functions and
 * compare what comes back with literal values, so a change to a default or a mapping shows up
 * here. They need no engine or database and share only the constant kSuiteTable, so they can run
 * in any order.
 */
#include "engine/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrel::engine {
namespace {

using mls::crypto::SignatureScheme;

// index is the numeric value of the enum and code the number that MLS uses for the suite. Neither
// can be computed from the other: index 1 has code 0x0003 and index 2 has code 0x0002.
struct SuiteCase {
  uint32_t index;
  uint16_t code;
  SignatureScheme scheme;
};

const SuiteCase kSuiteTable[] = {
    {0, 0x0001, SignatureScheme::Ed25519},
    {1, 0x0003, SignatureScheme::Ed25519},
    {2, 0x0002, SignatureScheme::EcdsaSecp256r1Sha256},
    {3, 0x004D, SignatureScheme::Ed25519},
    {4, 0x0042, SignatureScheme::EcdsaSecp384r1Sha384},
    {5, 0x004E, SignatureScheme::Ed25519},
    {6, 0x004F, SignatureScheme::Ed25519},
    {7, 0x0050, SignatureScheme::EcdsaSecp256r1Sha256},
    {8, 0x0051, SignatureScheme::MlDsa65},
    {9, 0x0052, SignatureScheme::MlDsa44},
    {10, 0x0906, SignatureScheme::MlDsa87},
    {11, 0x0907, SignatureScheme::MlDsa87},
    {12, 0xF042, SignatureScheme::Ed25519},
};

// Goes from index to code and back, for example 7 to 0x0050 to 7, so two suites that shared a code
// would fail on the way back. The index is printed with a mismatch to name the row.
TEST(Ciphersuites, TableBothWays) {
  for (const SuiteCase& c : kSuiteTable) {
    const auto suite = static_cast<MlsCiphersuite>(c.index);
    EXPECT_EQ(ciphersuite_code(suite), c.code) << c.index;
    EXPECT_EQ(ciphersuite_signature_scheme(suite), c.scheme) << c.index;
    auto back = ciphersuite_from_code(c.code);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, suite);
  }
}

// Value i stands at position i, so the list has neither gaps nor repeats from 0 to 12. A new suite
// needs a new count here and a row in kSuiteTable.
TEST(Ciphersuites, SupportedInIndexOrder) {
  const auto all = supported_ciphersuites();
  ASSERT_EQ(all.size(), 13u);
  for (uint32_t i = 0; i < all.size(); ++i) EXPECT_EQ(static_cast<uint32_t>(all[i]), i);
}

// Two kinds of refusal: codes that MLS defines are reported by name, others as four hex digits
// with leading zeros, so 0 becomes 0x0000.
TEST(Ciphersuites, CodesWithoutValueAreUnsupported) {
  const std::pair<uint16_t, std::string> cases[] = {
      {0x0004, "Unsupported ciphersuite: MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448"},
      {0x0007, "Unsupported ciphersuite: MLS_256_DHKEMP384_AES256GCM_SHA384_P384"},
      {0x1234, "Unsupported ciphersuite: Unknown(0x1234)"},
      {0x0000, "Unsupported ciphersuite: Unknown(0x0000)"},
  };
  for (const auto& [code, text] : cases) {
    auto r = ciphersuite_from_code(code);
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_EQ(r.error(), text);
  }
}

TEST(GroupConfig, Default) {
  const auto c = MlsGroupConfig::default_config(MlsCiphersuite::MLS_128_MLKEM768_AES256GCM_SHA384_P256);
  EXPECT_EQ(c.ciphersuite, MlsCiphersuite::MLS_128_MLKEM768_AES256GCM_SHA384_P256);
  EXPECT_EQ(c.wire_format_policy, MlsWireFormatPolicy::ciphertext);
  EXPECT_TRUE(c.use_ratchet_tree_extension);
  // 0 means that no past epoch is kept unless the caller asks for it.
  EXPECT_EQ(c.max_past_epochs, 0u);
  EXPECT_EQ(c.padding_size, 0u);
  EXPECT_EQ(c.sender_ratchet_out_of_order_tolerance, 5u);
  EXPECT_EQ(c.sender_ratchet_maximum_forward_distance, 1000u);
  EXPECT_EQ(c.number_of_resumption_psks, 0u);
}

TEST(GroupConfig, JoinAndCreateConfigurations) {
  const auto def = MlsGroupConfig::default_config(MlsCiphersuite::MLS_128_DHKEMP256_AES128GCM_SHA256_P256);
  const mls::MlsGroupJoinConfig join = def.to_join_config();
  // The single policy of the group configuration sets both directions, outgoing and incoming.
  EXPECT_EQ(join.wire_format_policy.outgoing, mls::OutgoingWireFormatPolicy::AlwaysCiphertext);
  EXPECT_EQ(join.wire_format_policy.incoming, mls::IncomingWireFormatPolicy::AlwaysCiphertext);
  EXPECT_EQ(join.past_epoch_deletion_policy, mls::PastEpochDeletionPolicy::MaxEpochs(0));
  EXPECT_EQ(join.padding_size, 0u);
  EXPECT_EQ(join.sender_ratchet_configuration.out_of_order_tolerance, 5u);
  EXPECT_EQ(join.sender_ratchet_configuration.maximum_forward_distance, 1000u);
  EXPECT_EQ(join.number_of_resumption_psks, 0u);
  EXPECT_TRUE(join.use_ratchet_tree_extension);

  // The changed fields now differ from the defaults, so a conversion that filled in constants
  // instead of copying would fail.
  MlsGroupConfig c = def;
  c.wire_format_policy = MlsWireFormatPolicy::plaintext;
  c.max_past_epochs = 4294967295U;
  c.padding_size = 4294967295U;
  c.number_of_resumption_psks = 9;
  c.use_ratchet_tree_extension = false;
  const mls::MlsGroupJoinConfig plain = c.to_join_config();
  EXPECT_EQ(plain.wire_format_policy.outgoing, mls::OutgoingWireFormatPolicy::AlwaysPlaintext);
  EXPECT_EQ(plain.wire_format_policy.incoming, mls::IncomingWireFormatPolicy::AlwaysPlaintext);
  // The largest uint32_t passes through this conversion as an ordinary maximum; it is not turned
  // into a different policy value here.
  EXPECT_EQ(plain.past_epoch_deletion_policy, mls::PastEpochDeletionPolicy::MaxEpochs(4294967295U));
  EXPECT_EQ(plain.padding_size, 4294967295U);
  EXPECT_EQ(plain.number_of_resumption_psks, 9u);
  EXPECT_FALSE(plain.use_ratchet_tree_extension);

  const mls::CreateConfig create = c.to_create_config();
  EXPECT_EQ(create.cipher_suite, 0x0002);
  // The create configuration embeds the same join configuration that to_join_config gives, so the
  // creator and a joiner with equal settings behave alike.
  EXPECT_EQ(create.join_config, plain);
  EXPECT_EQ(create.lifetime, 7257600u);
  EXPECT_TRUE(create.capabilities.versions.empty());
  EXPECT_TRUE(create.leaf_extensions.empty());
  EXPECT_TRUE(create.group_context_extensions.empty());
}

// An empty list asks for the default, not for nothing. For extensions and proposals the default is
// itself empty. The cipher suites are compared as a sequence, and their order is not the index
// order of kSuiteTable: 0x0002 comes before 0x0003.
TEST(Capabilities, EmptyListsTakeDefaults) {
  auto caps = build_capabilities(MlsCapabilities{});
  ASSERT_TRUE(caps.ok()) << caps.error();
  EXPECT_EQ(caps->versions, (std::vector<uint16_t>{1}));
  EXPECT_EQ(caps->cipher_suites,
            (std::vector<uint16_t>{0x0001, 0x0002, 0x0003, 0x004D, 0x0042, 0x0906, 0x004E, 0x004F, 0x0050,
                                   0x0052, 0x0051, 0x0907, 0xF042}));
  EXPECT_TRUE(caps->extensions.empty());
  EXPECT_TRUE(caps->proposals.empty());
  EXPECT_EQ(caps->credentials, (std::vector<uint16_t>{1}));
}

// Given lists are neither sorted, filtered nor freed of repeats: 0x000A stays twice and the
// credential type 0x7777 stays. Suite 0x0005 is accepted although kSuiteTable has no such code, so
// this check is wider than the list of supported suites.
TEST(Capabilities, GivenListsAreKeptAsGiven) {
  MlsCapabilities in;
  in.versions = {1, 2};
  in.extensions = {0x0001, 0xFF00, 0x0A0A};
  in.proposals = {0x000A, 0x000A};
  in.credentials = {2, 0x7777};
  in.ciphersuites = {0x0005, 0x0001};
  auto caps = build_capabilities(in);
  ASSERT_TRUE(caps.ok()) << caps.error();
  EXPECT_EQ(caps->versions, in.versions);
  EXPECT_EQ(caps->cipher_suites, in.ciphersuites);
  EXPECT_EQ(caps->extensions, in.extensions);
  EXPECT_EQ(caps->proposals, in.proposals);
  EXPECT_EQ(caps->credentials, in.credentials);
}

TEST(Capabilities, UnknownCiphersuiteRefused) {
  MlsCapabilities in;
  in.ciphersuites = {0x0001, 0x1234, 0x4321};
  auto caps = build_capabilities(in);
  ASSERT_FALSE(caps.ok());
  // The first unknown code ends the check and is printed in decimal: 0x1234 is 4660, and 0x4321 is
  // not mentioned.
  EXPECT_EQ(caps.error(), "Invalid ciphersuite 4660: 4660 is not a valid ciphersuite value");
}

// Type 0x0002 occurs twice around 0x0001, and one entry has no data, so sorting, merging by type
// or dropping empty entries would each be noticed.
TEST(Extensions, OpaqueAndInOrder) {
  const std::vector<MlsExtension> in = {{0x0002, {1, 2, 3}}, {0x0001, {}}, {0x0002, {9}}};
  const auto out = build_extensions(in);
  // Stops the test on a wrong size, since the loop indexes out by the positions of in.
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].extension_type, in[i].extension_type);
    EXPECT_EQ(out[i].extension_data, in[i].data);
  }
}

}  // namespace
}  // namespace kestrel::engine
