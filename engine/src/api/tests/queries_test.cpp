// The group queries and exports, and the error tables of messages: byte
// forms, refusals, and a database file that no query and no failure changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "engine/credential.h"
#include "two_engines.h"

namespace kestrel::engine {
namespace {

using test::B;
using ::testing::StartsWith;

// The base supplies two sides, a_ and b_, each with its own engine, device and database file, so a
// test can compare what two members of one group see.
class QueriesTest : public test::TwoEngines {};

// Every group operation of this family, run for `id` on `e`; answers the
// error text, or "" on success.
std::vector<std::pair<std::string, std::function<std::string(MlsEngine&, const mls::Bytes&)>>> all_operations(
    const test::Device& d) {
  // Reduces results of different types to one string, so that a single table can hold all the
  // calls. The entries capture by copy, both this helper and the device, because they are called
  // after this function has returned.
  auto text = [](const auto& r) { return r.ok() ? std::string() : r.error(); };
  return {
      {"group_id", [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_id(id)); }},
      {"group_epoch", [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_epoch(id)); }},
      {"group_is_active", [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_is_active(id)); }},
      {"group_own_index", [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_own_index(id)); }},
      {"group_members", [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_members(id)); }},
      {"group_member_at", [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_member_at(id, 0)); }},
      {"group_member_leaf_index",
       [=](MlsEngine& e, const mls::Bytes& id) {
         // A well-formed credential with an empty identity: type 1, then length 0. It decodes, so
         // on an existing group the call succeeds and simply finds no member.
         return text(e.group_member_leaf_index(id, {0x00, 0x01, 0x00}));
       }},
      {"group_credential", [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_credential(id)); }},
      {"group_own_leaf_node",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_own_leaf_node(id)); }},
      {"group_extensions", [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_extensions(id)); }},
      {"group_ciphersuite",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_ciphersuite(id)); }},
      {"export_group_context",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.export_group_context(id)); }},
      {"group_confirmation_tag",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_confirmation_tag(id)); }},
      {"group_epoch_authenticator",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_epoch_authenticator(id)); }},
      {"group_configuration",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.group_configuration(id)); }},
      {"export_secret",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.export_secret(id, "l", {}, 32)); }},
      {"export_ratchet_tree",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.export_ratchet_tree(id)); }},
      {"export_group_info",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.export_group_info(id, d.signer())); }},
      {"get_past_resumption_psk",
       [=](MlsEngine& e, const mls::Bytes& id) { return text(e.get_past_resumption_psk(id, 0)); }},
      {"set_configuration",
       [=](MlsEngine& e, const mls::Bytes& id) {
         auto s = e.set_configuration(id, MlsGroupConfig::default_config(
                                              MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519));
         return s.ok() ? std::string() : s.error();
       }},
      {"create_message",
       [=](MlsEngine& e, const mls::Bytes& id) {
         // The signer is a usable one on purpose: create_message reads it before it looks at the
         // engine, and a bad one would hide the errors about the group and the closed engine.
         return text(e.create_message(id, d.signer(), {1}, std::nullopt));
       }},
      {"process_message",
       [=](MlsEngine& e, const mls::Bytes& id) {
         // These two bytes are not a message, yet the test below expects the missing group or the
         // closed engine to be reported. That fixes the order: the group is loaded before the
         // message is decoded.
         return text(e.process_message(id, {1, 2}));
       }},
      {"process_message_with_inspect",
       [=](MlsEngine& e, const mls::Bytes& id) {
         return text(e.process_message_with_inspect(id, {1, 2}));
       }},
  };
}

TEST_F(QueriesTest, MissingGroupAndClosedEngine) {
  create_group(a_, B("present"));
  const std::string before = a_.file();
  for (const auto& [name, op] : all_operations(a_.device)) {
    EXPECT_EQ(op(*a_.engine, B("absent")), "No group found in storage") << name;
  }
  EXPECT_EQ(a_.file(), before);
  a_.engine->close();
  for (const auto& [name, op] : all_operations(a_.device)) {
    // Asks for the group that does exist, so being closed is the only reason left to refuse.
    EXPECT_EQ(op(*a_.engine, B("present")), "MlsEngine is closed") << name;
  }
  EXPECT_EQ(a_.file(), before);
}

TEST_F(QueriesTest, QueriesNeverWrite) {
  const mls::Bytes id = B("g");
  converse_setup(id);
  const std::string before = a_.file();
  for (const auto& [name, op] : all_operations(a_.device)) {
    // Leaves out the operations that are meant to change state, and the process calls, whose two
    // bytes of input would fail on an existing group. rfind with position 0 is a prefix test, so
    // "process_" covers both variants.
    if (name == "set_configuration" || name.rfind("create_message", 0) == 0 ||
        name.rfind("process_", 0) == 0) {
      continue;
    }
    EXPECT_EQ(op(*a_.engine, id), "") << name;
    // Compared after each operation and not once at the end, so a failure names the query that
    // wrote.
    EXPECT_EQ(a_.file(), before) << name;
  }
}

TEST_F(QueriesTest, ByteFormsAndMembers) {
  const mls::Bytes id = B("g-forms");
  const mls::Bytes identity(32, 0x41);
  ASSERT_TRUE(
      a_.engine
          ->create_group(config(), a_.device.signer(), identity, a_.device.public_key(), id, std::nullopt)
          .ok());
  // A basic credential: type 1, then the identity behind its length.
  mls::Bytes basic(35, 0x41);
  basic[0] = 0x00;
  basic[1] = 0x01;
  basic[2] = 0x20;
  EXPECT_EQ(*a_.engine->group_credential(id), basic);
  auto leaf = a_.engine->group_own_leaf_node(id);
  ASSERT_TRUE(leaf.ok()) << leaf.error();
  EXPECT_EQ(leaf->credential, basic);
  EXPECT_EQ(leaf->signature_key, a_.device.public_key());
  // The encryption key comes with its length in front, 1 + 32 bytes, while the signature key above
  // equals the device's raw public key.
  ASSERT_EQ(leaf->encryption_key.size(), 33u);
  EXPECT_EQ(leaf->encryption_key[0], 0x20);
  EXPECT_EQ(leaf->capabilities.versions, std::vector<uint16_t>{1});
  EXPECT_EQ(leaf->capabilities.credentials, std::vector<uint16_t>{1});
  EXPECT_TRUE(leaf->extensions.empty());
  // An empty list of extensions is still one byte, its length of zero. The leaf's extensions above
  // are a decoded list and are really empty.
  EXPECT_EQ(*a_.engine->group_extensions(id), mls::Bytes{0x00});
  auto tag = a_.engine->group_confirmation_tag(id);
  // The confirmation tag carries a length byte like the encryption key, whereas the epoch
  // authenticator below is the bare 32 bytes.
  ASSERT_EQ(tag->size(), 33u);
  EXPECT_EQ((*tag)[0], 0x20);
  EXPECT_EQ(a_.engine->group_epoch_authenticator(id)->size(), 32u);
  auto context = a_.engine->export_group_context(id);
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->group_id, id);
  EXPECT_EQ(context->epoch, 0u);
  EXPECT_EQ(context->ciphersuite, kTestSuite);
  EXPECT_EQ(context->extensions, mls::Bytes{0x00});
  EXPECT_EQ(context->tree_hash.size(), 32u);
  EXPECT_EQ(*a_.engine->group_ciphersuite(id), kTestSuite);
  auto cfg = a_.engine->group_configuration(id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->wire_format_policy, MlsWireFormatPolicy::ciphertext);
  EXPECT_EQ(cfg->padding_size, 0u);
  EXPECT_EQ(cfg->out_of_order_tolerance, 5u);
  EXPECT_EQ(cfg->maximum_forward_distance, 1000u);
  // The default configuration keeps no resumption secrets.
  for (uint64_t epoch : {0u, 1u, 7u}) EXPECT_FALSE(*a_.engine->get_past_resumption_psk(id, epoch)) << epoch;

  // Three members, the middle one removed: ascending, not contiguous.
  test::Side c;
  c.path = dir_ / "c.db";
  c.key_seed = 3;
  c.open();
  // The creator has leaf 0 and the two additions take 1 and 2. Removing 1 leaves a gap, since the
  // remaining members keep their indices.
  ASSERT_TRUE(a_.engine->add_members(id, a_.device.signer(), {key_package(b_), key_package(c)}).ok());
  ASSERT_TRUE(a_.engine->remove_members(id, a_.device.signer(), {1}).ok());
  auto members = a_.engine->group_members(id);
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].leaf_index, 0u);
  EXPECT_EQ((*members)[1].leaf_index, 2u);
  for (const MlsMemberInfo& m : *members) {
    // Looks each member up both ways, by index and by credential, which must agree with the list.
    EXPECT_EQ(*a_.engine->group_member_at(id, m.leaf_index), m);
    EXPECT_EQ(*a_.engine->group_member_leaf_index(id, m.credential), m.leaf_index);
  }
  // Index 1 was vacated, 3 is beyond the last leaf, and the last is the largest uint32_t. Each
  // gives an ok result holding nothing, not an error.
  for (uint32_t index : {1u, 3u, 4294967295u}) EXPECT_FALSE(*a_.engine->group_member_at(id, index)) << index;
  // An unknown but well-formed credential is likewise an empty answer. Only bytes that do not
  // decode exactly, such as one with a trailing zero, are an error.
  EXPECT_FALSE(*a_.engine->group_member_leaf_index(id, *MlsCredential::basic(B("stranger"))->serialize()));
  auto trailing = basic;
  trailing.push_back(0);
  auto bad = a_.engine->group_member_leaf_index(id, trailing);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), StartsWith("Failed to deserialize credential: "));
}

TEST_F(QueriesTest, MembersAgreeAndExportsJoin) {
  const mls::Bytes id = B("g-agree");
  converse_setup(id);
  EXPECT_EQ(a_.engine->export_group_context(id)->tree_hash, b_.engine->export_group_context(id)->tree_hash);
  EXPECT_EQ(*a_.engine->group_confirmation_tag(id), *b_.engine->group_confirmation_tag(id));
  // Both members must derive the same secret from the same label, context and length, without
  // exchanging anything for it.
  EXPECT_EQ(*a_.engine->export_secret(id, "x", B("c"), 48), *b_.engine->export_secret(id, "x", B("c"), 48));
  // 65536 is one more than a 16-bit length can express.
  auto too_long = a_.engine->export_secret(id, "x", {}, 65536);
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error(), StartsWith("Failed to export secret: "));

  // A group info exported without the tree setting still carries the tree.
  MlsGroupConfig no_tree = config();
  no_tree.use_ratchet_tree_extension = false;
  // Turns the setting off in the stored configuration of the group, which is where the export
  // would pick it up.
  ASSERT_TRUE(a_.engine->set_configuration(id, no_tree).ok());
  auto info = a_.engine->export_group_info(id, a_.device.signer());
  ASSERT_TRUE(info.ok()) << info.error();
  test::Side c;
  c.path = dir_ / "c.db";
  c.key_seed = 3;
  c.open();
  // The join is the proof: c has had no contact with the group and is given only the exported
  // info, so the tree must be inside it.
  auto joined =
      c.engine->join_group_external_commit(config(), *info, std::nullopt, c.device.signer(),
                                           c.device.public_key(), c.device.public_key(), std::nullopt);
  ASSERT_TRUE(joined.ok()) << joined.error();
}

TEST_F(QueriesTest, ResumptionSecretsKeptByCount) {
  const mls::Bytes id = B("g-psk");
  MlsGroupConfig c = config();
  // Differs from the default, under which ByteFormsAndMembers finds no secret for any epoch it
  // asks about. Both sides use this configuration, as each keeps its own secrets.
  c.number_of_resumption_psks = 3;
  create_group(a_, id, c);
  auto added = a_.engine->add_members(id, a_.device.signer(), {key_package(b_)});
  ASSERT_TRUE(added.ok()) << added.error();
  ASSERT_TRUE(b_.engine->join_group_from_welcome(c, added->welcome, std::nullopt, b_.device.signer()).ok());
  auto at_a = a_.engine->get_past_resumption_psk(id, 1);
  // Two layers to check: the call may fail, or succeed with nothing stored. The message tells the
  // two apart.
  ASSERT_TRUE(at_a.ok() && *at_a) << (at_a.ok() ? "absent" : at_a.error());
  EXPECT_EQ(**at_a, **b_.engine->get_past_resumption_psk(id, 1));
  // Adding b moved the group from epoch 0 to 1. Side a was there for both, so with room for 3 it
  // still has the secret of epoch 0.
  EXPECT_TRUE(*a_.engine->get_past_resumption_psk(id, 0));
  EXPECT_FALSE(*a_.engine->get_past_resumption_psk(id, 2)) << "an epoch never reached";
}

TEST_F(QueriesTest, ConfigurationIsReplacedWhole) {
  const mls::Bytes id = B("g-config");
  create_group(a_, id);
  MlsGroupConfig c = config();
  c.wire_format_policy = MlsWireFormatPolicy::plaintext;
  c.padding_size = 64;
  c.sender_ratchet_out_of_order_tolerance = 7;
  c.sender_ratchet_maximum_forward_distance = 9;
  // A suite other than the group's own, to show that this one field is not taken over while the
  // rest of the configuration is.
  c.ciphersuite = MlsCiphersuite::MLS_128_DHKEMP256_AES128GCM_SHA256_P256;
  ASSERT_TRUE(a_.engine->set_configuration(id, c).ok());
  // Reopening forces the configuration to be read back from the file, so the checks below cover
  // what was stored.
  a_.reopen();
  auto cfg = a_.engine->group_configuration(id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->ciphersuite, kTestSuite) << "the group keeps its own ciphersuite";
  EXPECT_EQ(cfg->wire_format_policy, MlsWireFormatPolicy::plaintext);
  EXPECT_EQ(cfg->padding_size, 64u);
  EXPECT_EQ(cfg->out_of_order_tolerance, 7u);
  EXPECT_EQ(cfg->maximum_forward_distance, 9u);

  const std::string before = a_.file();
  // One above the limit is refused without touching the file, and 65535 itself is accepted at the
  // end. Only this field changes between the calls, so it alone decides.
  c.padding_size = 65536;
  auto refused = a_.engine->set_configuration(id, c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Padding size must be at most 65535, got 65536");
  EXPECT_EQ(a_.file(), before);
  c.padding_size = 65535;
  EXPECT_TRUE(a_.engine->set_configuration(id, c).ok());
}

TEST_F(QueriesTest, PaddingBoundAtCreation) {
  MlsGroupConfig c = config();
  // The largest uint32_t must be refused as it stands; cut down to 16 bits it would become 65535
  // and pass.
  c.padding_size = 4294967295u;
  const std::string before = a_.file();
  auto r = a_.engine->create_group(c, a_.device.signer(), {}, a_.device.public_key(), B("g"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Padding size must be at most 65535, got 4294967295");
  EXPECT_EQ(a_.file(), before);
}

// ---- Messages: the error tables ---------------------------------------------

TEST_F(QueriesTest, MessageRefusalsWriteNothing) {
  const mls::Bytes id = B("g-msg");
  converse_setup(id);
  const mls::Bytes good = send(a_, id, "ok");
  mls::Bytes trailing = good;
  trailing.push_back(0);
  mls::Bytes tampered = good;
  // Flips one bit near the end and keeps the length, so the message still decodes and is refused
  // only when it is processed.
  tampered[tampered.size() - 2] ^= 1;
  struct Case {
    const char* what;
    mls::Bytes message;
    std::string prefix;
  };
  const Case cases[] = {
      {"trailing byte", trailing, "Failed to deserialize message: "},
      {"truncated", mls::Bytes(good.begin(), good.begin() + 10), "Failed to deserialize message: "},
      {"welcome", welcome_, "Not a protocol message: "},
      {"tampered", tampered, "Failed to process message: "},
  };
  const std::string before = b_.file();
  for (const Case& c : cases) {
    auto r = b_.engine->process_message(id, c.message);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_THAT(r.error(), StartsWith(c.prefix)) << c.what;
    auto i = b_.engine->process_message_with_inspect(id, c.message);
    ASSERT_FALSE(i.ok()) << c.what;
    // The plain and the inspecting call must refuse with the same text, and neither may write, so
    // the file is compared after both.
    EXPECT_EQ(i.error(), r.error()) << c.what;
    EXPECT_EQ(b_.file(), before) << c.what;
  }
  // The message itself still reads once.
  EXPECT_TRUE(b_.engine->process_message(id, good).ok());

  const std::string a_before = a_.file();
  // A single byte is not a usable signer. The error is kept to compare with the one from the
  // closed engine, where a check of the engine first would have given "MlsEngine is closed".
  auto bad_signer = a_.engine->create_message(id, mls::SecureBytes{'x'}, B("m"), std::nullopt);
  ASSERT_FALSE(bad_signer.ok());
  a_.engine->close();
  auto closed_signer = a_.engine->create_message(id, mls::SecureBytes{'x'}, B("m"), std::nullopt);
  ASSERT_FALSE(closed_signer.ok());
  EXPECT_EQ(closed_signer.error(), bad_signer.error()) << "the signer is read before the engine";
  EXPECT_EQ(a_.file(), a_before);
}

}  // namespace
}  // namespace kestrel::engine
