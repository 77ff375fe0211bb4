/*
 * Exercises creation, lifetime reading and deletion of MLS key packages through the engine, and
 * checks what each step leaves in storage. A test makes a device, asks the engine for a package,
 * decodes the returned bytes and looks up the matching record by the package's reference. Several
 * tests compare the stored file before and after a call, so a refused or pointless request has to
 * leave its bytes unchanged. Others close or reopen the engine between steps, which separates what
 * was persisted from what an open engine merely remembers.
 */
#include "engine/key_packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine_fixture.h"
#include "mls/key_package.h"
#include "mls/storage.h"

namespace kestrel::engine {
namespace {

using test::Device;
using test::make_device;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class KeyPackagesTest : public test::EngineFixture {
 protected:
  // Signs with the device's own key and passes no ready-made credential, so the identity "id" goes
  // into the leaf. Default options serve tests that need just some valid package.
  mls::Result<KeyPackageResult> create(const Device& d, KeyPackageOptions options = {}) {
    return engine_->create_key_package_with_options(d.suite, d.signer(), {'i', 'd'}, d.public_key(),
                                                    std::move(options), std::nullopt);
  }

  // Returns a value, so it cannot use ASSERT. A decoding failure is recorded by EXPECT, and the
  // caller goes on with an empty package.
  static mls::KeyPackage decode(const KeyPackageResult& r) {
    auto kp = mls::KeyPackage::from_bytes(r.key_package);
    EXPECT_TRUE(kp.ok()) << kp.error();
    return kp.ok() ? *kp : mls::KeyPackage{};
  }

  // The stored value of the key package's record, seen by a global load.
  std::optional<mls::SecureBytes> stored(const mls::KeyPackage& kp) {
    auto ref = mls::key_package_ref(kp);
    EXPECT_TRUE(ref.ok());
    // The record is addressed by the label plus the text form of the package's reference, so this
    // lookup has to build its key just as the engine does when it stores the package.
    const mls::Bytes key = mls::storage_key(mls::label::key_package, mls::group_key_text(*ref));
    auto v = engine_->run_read_only<std::optional<mls::SecureBytes>>(
        Load::global(), [&](EngineProvider& p) -> mls::Result<std::optional<mls::SecureBytes>> {
          return p.snapshot().snapshot_get(key);
        });
    EXPECT_TRUE(v.ok()) << v.error();
    // A failed load also comes back as nullopt, but the expectation above has by then failed the
    // test, so it cannot pass for an absent record.
    return v.ok() ? *v : std::nullopt;
  }

  // The reference with its length prefix, the form delete_key_package reads. The bare hash from
  // key_package_ref would not do.
  static mls::Bytes encoded_ref(const mls::KeyPackage& kp) {
    auto ref = mls::key_package_ref(kp);
    EXPECT_TRUE(ref.ok());
    mls::Writer w;
    w.opaque(*ref);
    return w.take();
  }
};

TEST_F(KeyPackagesTest, CreatedPackageIsStoredValidAndHasTheDefaultPeriod) {
  const Device d = make_device();
  // The clock is read on both sides of the call, so the creation time is bracketed without
  // assuming that it takes less than a second.
  const uint64_t before = unix_now();
  auto r = engine_->create_key_package(d.suite, d.signer(), {'a', 'l', 'i', 'c', 'e'}, d.public_key(),
                                       std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  const uint64_t after = unix_now();
  const mls::KeyPackage kp = decode(*r);
  EXPECT_EQ(kp.cipher_suite, 0x0001);
  EXPECT_EQ(kp.leaf_node.credential.identity, (mls::Bytes{'a', 'l', 'i', 'c', 'e'}));
  EXPECT_EQ(kp.leaf_node.signature_key, d.public_key());

  auto period = key_package_lifetime(r->key_package);
  ASSERT_TRUE(period.ok()) << period.error();
  // The default period is 7257600 seconds, which is 84 days, and the start is set 3600 seconds
  // before creation. The whole span is therefore 7261200 seconds.
  EXPECT_EQ(period->not_after - period->not_before, 7257600u + 3600u);
  EXPECT_GE(period->not_before + 3600, before);
  EXPECT_LE(period->not_before + 3600, after);

  // Looked up after reopen(), so a record known just to the creating engine would not be enough.
  reopen();
  EXPECT_TRUE(stored(kp).has_value());
}

TEST_F(KeyPackagesTest, OptionsReachThePackage) {
  const Device d = make_device();
  KeyPackageOptions options;
  options.lifetime = 60;
  options.last_resort = true;
  // Type 0xFF00 has to be listed here because the leaf extension below uses it. Without the entry,
  // creation is refused, as RefusedOptionsLeaveTheFileUnchanged shows.
  options.capabilities = MlsCapabilities{{}, {}, {0xFF00}, {}, {}};
  options.leaf_node_extensions = std::vector<MlsExtension>{{0xFF00, {1, 2}}};
  options.key_package_extensions = std::vector<MlsExtension>{{0x0001, {3}}};
  auto r = create(d, options);
  ASSERT_TRUE(r.ok()) << r.error();
  const mls::KeyPackage kp = decode(*r);
  auto period = key_package_lifetime(r->key_package);
  ASSERT_TRUE(period.ok()) << period.error();
  // The requested 60 seconds count from the moment of creation, and the backdated start adds 3600.
  EXPECT_EQ(period->not_after - period->not_before, 3660u);
  // The test passes no extension of type 0x000A, which is last_resort in MLS, so it must have come
  // from the last_resort flag. The given 0x0001 must survive next to it.
  EXPECT_TRUE(mls::find_extension(kp.extensions, 0x000A) != nullptr);
  EXPECT_TRUE(mls::find_extension(kp.extensions, 0x0001) != nullptr);
  ASSERT_TRUE(mls::find_extension(kp.leaf_node.extensions, 0xFF00) != nullptr);
  EXPECT_EQ(mls::find_extension(kp.leaf_node.extensions, 0xFF00)->extension_data, (mls::Bytes{1, 2}));
}

TEST_F(KeyPackagesTest, TwoPackagesAreStoredApartAndDeletedByReference) {
  const Device d = make_device();
  auto first = create(d);
  auto second = create(d);
  ASSERT_TRUE(first.ok() && second.ok());
  const mls::KeyPackage a = decode(*first), b = decode(*second);
  // The inputs of both calls are equal, yet the references must differ. If they were the same, the
  // second record would replace the first, and deleting one would remove both.
  ASSERT_NE(encoded_ref(a), encoded_ref(b));
  EXPECT_TRUE(stored(a) && stored(b));

  ASSERT_TRUE(engine_->delete_key_package(encoded_ref(a)).ok());
  reopen();
  EXPECT_FALSE(stored(a).has_value());
  EXPECT_TRUE(stored(b).has_value());
}

TEST_F(KeyPackagesTest, DeletingAnUnknownReferenceWritesNothing) {
  ASSERT_TRUE(create(make_device()).ok());
  const std::string before = file();
  // The bytes are a length of 3 followed by three bytes: well formed, but matching no record.
  // Deletion reports success, so repeating a delete is not an error.
  ASSERT_TRUE(engine_->delete_key_package({0x03, 1, 2, 3}).ok());
  EXPECT_EQ(file(), before);

  // Here the same length of 3 is followed by four bytes. The byte left over makes it a decoding
  // error, not an unknown reference.
  auto extra = engine_->delete_key_package({0x03, 1, 2, 3, 4});
  ASSERT_FALSE(extra.ok());
  EXPECT_THAT(extra.error(), StartsWith("Failed to deserialize key package ref: "));
  EXPECT_EQ(file(), before);
}

TEST_F(KeyPackagesTest, RefusedOptionsLeaveTheFileUnchanged) {
  const Device d = make_device();
  ASSERT_TRUE(create(d).ok());
  const std::string before = file();

  struct Case {
    KeyPackageOptions options;
    std::string prefix;
  };
  std::vector<Case> cases;
  cases.push_back({KeyPackageOptions{}, "Invalid ciphersuite 4660: 4660 is not a valid ciphersuite value"});
  // 0x0001 is accepted and 0x1234 is not, so the error names the second entry, in decimal: 0x1234
  // is 4660.
  cases.back().options.capabilities = MlsCapabilities{{}, {0x0001, 0x1234}, {}, {}, {}};
  cases.push_back({KeyPackageOptions{}, "Failed to create key package extensions: "});
  // Both entries are well formed by themselves. The list is refused because type 0x0001 occurs
  // twice, and the leaf case below does the same with 0x0002.
  cases.back().options.key_package_extensions = std::vector<MlsExtension>{{0x0001, {1}}, {0x0001, {2}}};
  cases.push_back({KeyPackageOptions{}, "Failed to create leaf node extensions: "});
  cases.back().options.leaf_node_extensions = std::vector<MlsExtension>{{0x0002, {}}, {0x0002, {}}};
  // Leaf extensions of a type the capabilities do not list.
  cases.push_back({KeyPackageOptions{}, "Failed to create key package: "});
  cases.back().options.leaf_node_extensions = std::vector<MlsExtension>{{0xFF00, {}}};
  // An end of validity past the range of u64 is refused, not wrapped.
  cases.push_back({KeyPackageOptions{}, "Failed to create key package: Lifetime out of range"});
  cases.back().options.lifetime = UINT64_MAX;

  for (Case& c : cases) {
    auto r = create(d, std::move(c.options));
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_THAT(r.error(), StartsWith(c.prefix));
    EXPECT_EQ(file(), before) << c.prefix;
  }
}

TEST_F(KeyPackagesTest, SignatureKeyOfAnotherSignerIsRefused) {
  const Device d = make_device();
  // Same ciphersuite as the first device, so the key passed below has the right kind and just does
  // not belong to the signer.
  const Device other = make_device();
  const std::string before = file();
  auto r = engine_->create_key_package(d.suite, d.signer(), {'i'}, other.public_key(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Failed to create key package: "));
  EXPECT_EQ(file(), before);
}

TEST_F(KeyPackagesTest, StatelessChecksAnswerOnAClosedEngine) {
  const Device d = make_device();
  engine_->close();
  auto bad_signer =
      engine_->create_key_package(d.suite, mls::SecureBytes(std::string_view("{")), {}, {}, std::nullopt);
  ASSERT_FALSE(bad_signer.ok());
  EXPECT_THAT(bad_signer.error(), StartsWith("Failed to deserialize signer: "));
  // The public key is empty too, yet the answer is about the credential, so the credential is
  // decoded before the key is compared with the signer. One byte is too short for the two-byte
  // credential type.
  auto bad_credential = engine_->create_key_package(d.suite, d.signer(), {}, {}, mls::Bytes{0x00});
  ASSERT_FALSE(bad_credential.ok());
  EXPECT_THAT(bad_credential.error(), StartsWith("Failed to deserialize credential: "));

  auto valid = engine_->create_key_package(d.suite, d.signer(), {}, d.public_key(), std::nullopt);
  ASSERT_FALSE(valid.ok());
  EXPECT_EQ(valid.error(), "MlsEngine is closed");
  // Deleting loads first: a malformed reference meets the closed engine.
  auto del = engine_->delete_key_package({0xFF});
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error(), "MlsEngine is closed");
}

TEST_F(KeyPackagesTest, CloseDuringCreationKeepsWhatWasAnswered) {
  const Device d = make_device(MlsCiphersuite::MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87);
  for (int round = 0; round < 3; ++round) {
    // The starting text matches neither accepted outcome, so a thread that never stored its result
    // would fail the round.
    mls::Result<KeyPackageResult> r = mls::make_error("not run");
    std::thread creator([&] { r = create(d); });
    engine_->close();
    // The join must come before r is read and before engine_ is replaced below, because the thread
    // uses both.
    creator.join();
    EXPECT_TRUE(engine_->is_closed());
    engine_ = open();
    ASSERT_TRUE(engine_);
    // Either the creation ran first, and its package is in the file, or it
    // found the engine closed.
    if (r.ok()) {
      EXPECT_TRUE(stored(decode(*r)).has_value());
    } else {
      EXPECT_EQ(r.error(), "MlsEngine is closed");
    }
  }
}

TEST_F(KeyPackagesTest, GivenCredentialIsUsedInsteadOfIdentity) {
  const Device d = make_device();
  // Type 0x0002 is x509. Then comes a certificate list of 4 bytes, holding one certificate with
  // its length 3 and the bytes "xyz".
  const mls::Bytes x509 = {0x00, 0x02, 0x04, 0x03, 'x', 'y', 'z'};
  auto r = engine_->create_key_package(d.suite, d.signer(), {}, d.public_key(), x509);
  ASSERT_TRUE(r.ok()) << r.error();
  const mls::KeyPackage kp = decode(*r);
  EXPECT_EQ(kp.leaf_node.credential.credential_type, 2);
  EXPECT_EQ(kp.leaf_node.credential.to_bytes().value(), x509);
}

TEST_F(KeyPackagesTest, LifetimeOfReceivedPackages) {
  const Device d = make_device(MlsCiphersuite::MLS_128_DHKEMP256_AES128GCM_SHA256_P256);
  KeyPackageOptions expired;
  expired.lifetime = 0;  // ends at the moment of creation
  // Creation accepts a zero lifetime. Nothing waits before the check below, so a period that ends
  // in the current second must already count as past.
  auto old = create(d, expired);
  ASSERT_TRUE(old.ok()) << old.error();
  auto r = key_package_lifetime(old->key_package);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Failed to validate key package: "));
  EXPECT_THAT(r.error(), HasSubstr("Lifetime is in the past"));

  auto good = create(d);
  ASSERT_TRUE(good.ok());
  mls::Bytes extra = good->key_package;
  extra.push_back(0);
  auto trailing = key_package_lifetime(extra);
  ASSERT_FALSE(trailing.ok());
  EXPECT_THAT(trailing.error(), StartsWith("Failed to deserialize key package: "));
  mls::Bytes tampered = good->key_package;
  // The signature is the last field, so the package still decodes and the failure has to come from
  // validation. The appended byte above fails earlier, in decoding.
  tampered[tampered.size() - 3] ^= 1;  // inside the package signature
  auto bad = key_package_lifetime(tampered);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), StartsWith("Failed to validate key package: "));
}

}  // namespace
}  // namespace kestrel::engine
