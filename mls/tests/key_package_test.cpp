/*
 * Tests how key packages are built, stored, validated and taken from the store. The fixture gives
 * each test its own signer, credential and in-memory store, so the number of entries in store_
 * shows what the builds wrote and the takes removed. Builds use the fixed time kNow unless a test
 * passes another, which makes the lifetime bounds exact and lets validation run at a chosen
 * second.
 */
#include "mls/key_package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace mls {
namespace {

constexpr uint64_t kNow = 1'800'000'000;

class KeyPackageTest : public ::testing::Test {
 protected:
  KeyPackageTest() : rng_(crypto::Rng::from_os()) {
    auto key = crypto::SignaturePrivateKey::generate(crypto::SignatureScheme::Ed25519, rng_);
    EXPECT_TRUE(key.ok());
    signer_.emplace(std::move(*key));
    credential_ =
        CredentialWithKey{Credential::basic(Bytes{'a', 'l', 'i', 'c', 'e'}), signer_->public_bytes()};
  }

  Result<KeyPackageBundle> build(const KeyPackageBuilder& b, uint64_t now = kNow) {
    return b.build(0x0001, *signer_, credential_, storage_, rng_, now);
  }

  crypto::Rng rng_;
  std::optional<crypto::SignaturePrivateKey> signer_;
  CredentialWithKey credential_;
  MemoryStore store_;
  // Members are initialised in the order of their declaration, so store_ must stand before
  // storage_, which is built from it.
  Storage storage_{store_};
};

TEST_F(KeyPackageTest, DefaultPackageValidatesAndIsStoredWithItsPrivateKeys) {
  auto bundle = build(KeyPackageBuilder{});
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  const KeyPackage& kp = bundle->key_package;
  // By default the lifetime opens an hour before the build time, so a peer whose clock runs
  // slightly behind still accepts the package, and closes 7257600 seconds, or 84 days, after it.
  EXPECT_EQ(kp.leaf_node.lifetime.not_before, kNow - 3600);
  EXPECT_EQ(kp.leaf_node.lifetime.not_after, kNow + 7257600);
  EXPECT_EQ(kp.leaf_node.capabilities.versions, std::vector<ProtocolVersion>{1});
  EXPECT_EQ(kp.leaf_node.capabilities.cipher_suites,
            (std::vector<CipherSuite>{0x0001, 0x0002, 0x0003, 0x004D, 0x0042, 0x0906, 0x004E, 0x004F, 0x0050,
                                      0x0052, 0x0051, 0x0907, 0xF042}));
  EXPECT_TRUE(kp.leaf_node.capabilities.extensions.empty());
  EXPECT_EQ(kp.leaf_node.capabilities.credentials, std::vector<CredentialType>{1});
  EXPECT_FALSE(is_last_resort(kp));
  EXPECT_TRUE(validate_key_package(kp, kNow, 0x0001).ok());

  auto ref = key_package_ref(kp);
  ASSERT_TRUE(ref.ok());
  // The reference in the bundle must equal the one computed from the package, since the store key
  // is made from it and later reads depend on it.
  EXPECT_EQ(*ref, bundle->reference);
  ASSERT_EQ(store_.entries().size(), 1u);
  EXPECT_EQ(store_.entries().begin()->first, storage_key(label::key_package, group_key_text(*ref)));

  auto record = read_key_package(storage_, *ref);
  ASSERT_TRUE(record.ok() && record->has_value()) << record.error();
  EXPECT_EQ((*record)->key_package, kp);
  auto suite = crypto::CipherSuite::from_code(0x0001);
  // Computing the public keys from the stored private ones shows that both were saved, and each
  // under its own name rather than swapped.
  EXPECT_EQ(*suite->hpke().public_key_of((*record)->private_init_key), kp.init_key);
  EXPECT_EQ(*suite->hpke().public_key_of((*record)->private_encryption_key), kp.leaf_node.encryption_key);
}

TEST_F(KeyPackageTest, LifetimeOptions) {
  auto short_lived = build(KeyPackageBuilder{}.lifetime(60));
  ASSERT_TRUE(short_lived.ok());
  const Lifetime& l = short_lived->key_package.leaf_node.lifetime;
  // The hour before the build time counts towards the span: 3600 + 60 = 3660.
  EXPECT_EQ(l.not_after - l.not_before, 3660u);

  auto early = build(KeyPackageBuilder{}.lifetime(10), 100);
  ASSERT_TRUE(early.ok());
  // At time 100 the subtraction 100 - 3600 would wrap around in unsigned arithmetic, so the start
  // stops at 0.
  EXPECT_EQ(early->key_package.leaf_node.lifetime.not_before, 0u);

  // kNow plus this lifetime is 2^64, one more than fits. One second less, as in the last build
  // below, ends exactly at UINT64_MAX and is accepted.
  auto overflow = build(KeyPackageBuilder{}.lifetime(UINT64_MAX - kNow + 1));
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().rfind("Lifetime out of range: ", 0), 0u) << overflow.error();
  EXPECT_TRUE(build(KeyPackageBuilder{}.lifetime(UINT64_MAX - kNow)).ok());
  EXPECT_EQ(store_.entries().size(), 3u);  // the refused one wrote nothing
}

TEST_F(KeyPackageTest, LifetimeCheckBoundaries) {
  const Lifetime l{100, 200};
  // The start is inclusive and the end exclusive: for 100 to 200, time 100 passes and time 200 is
  // already past.
  EXPECT_TRUE(check_lifetime(l, 100).ok());
  EXPECT_EQ(check_lifetime(l, 200).error(), "Lifetime is in the past: not_after=200, now=200.");
  EXPECT_EQ(check_lifetime(l, 99).error(), "Lifetime is in the future: not_before=100, now=99.");
  // At 250 this inverted range fails both bounds; the message shows that the end is checked first.
  EXPECT_EQ(check_lifetime(Lifetime{300, 200}, 250).error(),
            "Lifetime is in the past: not_after=200, now=250.");
}

TEST_F(KeyPackageTest, LastResortIsAnnouncedKeptOnTakeAndOthersAreConsumed) {
  auto lr = build(KeyPackageBuilder{}.last_resort());
  auto plain = build(KeyPackageBuilder{});
  ASSERT_TRUE(lr.ok() && plain.ok());
  EXPECT_TRUE(is_last_resort(lr->key_package));
  const auto& caps = lr->key_package.leaf_node.capabilities.extensions;
  // The builder must list the last-resort extension type in the leaf's capabilities as well as
  // mark the package.
  EXPECT_NE(std::find(caps.begin(), caps.end(), extension_type::last_resort), caps.end());
  EXPECT_TRUE(validate_key_package(lr->key_package, kNow).ok());

  // Two takes are needed, because the first would succeed even if it consumed the package.
  for (int i = 0; i < 2; ++i) {
    auto taken = take_key_package(storage_, lr->reference);
    ASSERT_TRUE(taken.ok() && taken->has_value());
  }
  auto taken = take_key_package(storage_, plain->reference);
  ASSERT_TRUE(taken.ok() && taken->has_value());
  auto again = take_key_package(storage_, plain->reference);
  // Taking a consumed package is a success without a value, not an error, so callers must check
  // both.
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(store_.entries().size(), 1u);
}

TEST_F(KeyPackageTest, ExtensionListsAreChecked) {
  const Extension a{0xFF00, Bytes{1}};
  const Extension b{0xFF00, Bytes{2}};
  // The two extensions differ in content but share a type, and the type alone makes them
  // duplicates.
  auto dup_kp = build(KeyPackageBuilder{}.key_package_extensions({a, b}));
  ASSERT_FALSE(dup_kp.ok());
  EXPECT_EQ(dup_kp.error(), "The provided extension list contains duplicate extensions.");
  auto dup_leaf = build(KeyPackageBuilder{}.leaf_extensions({a, b}));
  ASSERT_FALSE(dup_leaf.ok());
  EXPECT_EQ(dup_leaf.error(), "The provided extension list contains duplicate extensions.");

  auto unlisted = build(KeyPackageBuilder{}.leaf_extensions({a}));
  ASSERT_FALSE(unlisted.ok());
  // 65280 is 0xFF00 in decimal: the error names the leaf extension that the capabilities do not
  // list.
  EXPECT_NE(unlisted.error().find("65280"), std::string::npos) << unlisted.error();

  Capabilities caps;
  caps.extensions = {0xFF00};
  // 0xFF00 is listed and so may appear in the leaf, while application_id passes without being
  // listed.
  auto listed = build(KeyPackageBuilder{}.leaf_capabilities(caps).leaf_extensions({a}).key_package_extensions(
      {Extension{extension_type::application_id, Bytes{7}}}));
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(validate_key_package(listed->key_package, kNow).ok());
  // Only the last of the four builds wrote a record; the refused ones left the store untouched.
  EXPECT_EQ(store_.entries().size(), 1u);
}

TEST_F(KeyPackageTest, ValidationRefusals) {
  auto bundle = build(KeyPackageBuilder{}.lifetime(100));
  ASSERT_TRUE(bundle.ok());
  const KeyPackage good = bundle->key_package;

  struct Case {
    const char* name;
    KeyPackage kp;
    uint64_t now;
    std::string cause;
  };
  std::vector<Case> cases;
  // kNow + 100 is exactly the exclusive end of the lifetime, and kNow - 3601 in the next case lies
  // one second before its start.
  cases.push_back({"expired", good, kNow + 100, "Lifetime is in the past"});
  cases.push_back({"not yet valid", good, kNow - 3601, "Lifetime is in the future"});
  KeyPackage sig = good;
  sig.signature[0] ^= 1;
  cases.push_back({"package signature", sig, kNow, "Invalid key package signature"});
  KeyPackage leaf_sig = good;
  // Changing the identity spoils the leaf signature and also the package signature, which covers
  // the leaf. The expected cause shows that the leaf is checked first.
  leaf_sig.leaf_node.credential.identity = {'e', 'v', 'e'};
  cases.push_back({"leaf signature", leaf_sig, kNow, "Invalid leaf node signature"});
  KeyPackage version = good;
  // The version is covered by the package signature too, so this cause can only appear if the
  // version is checked before that signature.
  version.version = 2;
  cases.push_back({"version", version, kNow, "Unsupported protocol version 2"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = validate_key_package(c.kp, c.now);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find(c.cause), std::string::npos) << s.error();
  }
  EXPECT_FALSE(validate_key_package(good, kNow, 0x0003).ok());
}

}  // namespace
}  // namespace mls
