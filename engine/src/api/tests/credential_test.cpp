/*
 * Checks how credentials turn into bytes and back, through MlsCredential and through
 * credential_with_key, which pairs a credential with a signature key. The wire form is a two-byte
 * type, a length prefix and the content, and the tests compare it byte by byte. Refusals are
 * matched by the start of the error text, because the rest comes from the decoder. The last test
 * ties the two entry points together, so a change to one decoder must be made to both.
 */
#include "engine/credential.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrel::engine {
namespace {

using ::testing::StartsWith;

TEST(Credential, BasicSerializesAsRfcCredential) {
  auto c = MlsCredential::basic({'a', 'b', 'c'});
  EXPECT_EQ(c->credential_type(), 1);
  EXPECT_EQ(c->serialized_content(), (mls::Bytes{'a', 'b', 'c'}));
  auto bytes = c->serialize();
  ASSERT_TRUE(bytes.ok());
  // Type 1 is written as 00 01, then the length 3 in one byte, then the three content bytes.
  EXPECT_EQ(*bytes, (mls::Bytes{0x00, 0x01, 0x03, 'a', 'b', 'c'}));
  auto identity = c->identity();
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(*identity, (mls::Bytes{'a', 'b', 'c'}));
  auto certs = c->certificates();
  ASSERT_FALSE(certs.ok());
  EXPECT_EQ(certs.error(), "Not an X.509 credential");
}

TEST(Credential, X509ContentAndCertificates) {
  // An empty chain is a valid credential with empty content, and it reads back as an empty list,
  // not as an error.
  auto empty = MlsCredential::x509({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->credential_type(), 2);
  EXPECT_TRUE((*empty)->serialized_content().empty());
  auto none = (*empty)->certificates();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // One hundred bytes is past 63, the most a one-byte length can hold, so this entry forces a
  // two-byte prefix.
  const mls::Bytes cert100(100, 0x30);
  const mls::Bytes cert3 = {1, 2, 3};
  auto c = MlsCredential::x509({cert100, {}, cert3});
  ASSERT_TRUE(c.ok());
  const mls::Bytes content = (*c)->serialized_content();
  // The entries take 2 + 100 bytes, 1 + 0 for the empty certificate, and 1 + 3 for the last, 107
  // in total.
  ASSERT_EQ(content.size(), 102u + 1 + 4);
  // The top two bits 01 announce a two-byte length, and the remaining 14 bits hold 100, which is
  // 0x64.
  EXPECT_EQ(content[0], 0x40);
  EXPECT_EQ(content[1], 0x64);
  auto certs = (*c)->certificates();
  ASSERT_TRUE(certs.ok()) << certs.error();
  EXPECT_EQ(*certs, (std::vector<mls::Bytes>{cert100, {}, cert3}));

  auto identity = (*c)->identity();
  ASSERT_FALSE(identity.ok());
  EXPECT_THAT(identity.error(), StartsWith("Failed to extract identity: "));
}

TEST(Credential, CertificatesOfMalformedContent) {
  struct Case {
    mls::Bytes content;
  };
  const Case cases[] = {
      {{0x05, 1, 2}},        // announces 5 bytes, 2 follow
      {{0x02, 1, 2, 0x40}},  // second length cut short
      {{0xC0, 0, 0, 0, 0}},  // invalid length prefix
      {{0x40, 0x01, 0x00}},  // not minimally encoded
  };
  for (const Case& c : cases) {
    // The constructor takes the content as given, so the fault shows up only when certificates()
    // parses it.
    MlsCredential cred(2, c.content);
    auto certs = cred.certificates();
    ASSERT_FALSE(certs.ok());
    EXPECT_THAT(certs.error(), StartsWith("Failed to deserialize certificate: "));
  }
}

TEST(Credential, DeserializeIsExactAndRoundTrips) {
  // The outer length 4 covers the inner prefix 3 and the three certificate bytes.
  const mls::Bytes valid = {0x00, 0x02, 0x04, 0x03, 'x', 'y', 'z'};
  auto c = MlsCredential::deserialize(valid);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ((*c)->credential_type(), 2);
  auto again = (*c)->serialize();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, valid);

  // Any type is carried unchanged.
  const mls::Bytes other = {0xAB, 0xCD, 0x01, 0x07};
  // The type is read high byte first, so AB CD becomes 0xABCD.
  auto o = MlsCredential::deserialize(other);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ((*o)->credential_type(), 0xABCD);
  EXPECT_EQ((*o)->serialize().value(), other);

  const mls::Bytes refused[] = {
      {0x00, 0x01, 0x01, 'a', 0x00},  // a byte after the credential
      {0x00, 0x01, 0x02, 'a'},        // truncated content
      {0x00},                         // truncated type
      {},                             // empty
      {0x00, 0x01, 0xC0},             // invalid length
  };
  for (const mls::Bytes& bytes : refused) {
    auto r = MlsCredential::deserialize(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Failed to deserialize credential: "));
  }
}

TEST(CredentialWithKey, GivenCredentialWinsOverIdentity) {
  const mls::Bytes x509 = {0x00, 0x02, 0x04, 0x03, 'x', 'y', 'z'};
  auto pair = credential_with_key({}, {7, 7}, x509);
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(pair->credential.credential_type, 2);
  // The certificate arrives without its inner length prefix: 04 03 x y z yields just x y z.
  ASSERT_EQ(pair->credential.certificates.size(), 1u);
  EXPECT_EQ(pair->credential.certificates[0].cert_data, (mls::Bytes{'x', 'y', 'z'}));
  EXPECT_EQ(pair->signature_key, (mls::Bytes{7, 7}));

  // Without a serialized credential, the identity is wrapped in a basic one.
  auto basic = credential_with_key({'i', 'd'}, {1}, std::nullopt);
  ASSERT_TRUE(basic.ok());
  EXPECT_EQ(basic->credential.credential_type, 1);
  EXPECT_EQ(basic->credential.identity, (mls::Bytes{'i', 'd'}));

  // A malformed credential fails the call even though a usable identity is given; there is no
  // fallback to the identity.
  auto bad = credential_with_key({'i', 'd'}, {1}, mls::Bytes{0x00, 0x01, 0x01, 'a', 0x00});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), StartsWith("Failed to deserialize credential: "));
}

// Both read the same bytes: whatever MlsCredential::deserialize accepts,
// credential_with_key accepts and carries back byte for byte.
TEST(CredentialWithKey, DecodesExactlyAsDeserialize) {
  // The table does not mark which entries are accepted; the test demands only that both functions
  // give the same answer.
  const mls::Bytes cases[] = {
      {0x00, 0x01, 0x02, 'i', 'd'},                   // basic
      {0x00, 0x02, 0x04, 0x03, 'x', 'y', 'z'},        // X.509, one certificate
      {0x00, 0x02, 0x02, 0x05, 'a'},                  // X.509 content that is no certificate list
      {0x00, 0x02, 0x00},                             // X.509 without certificates
      {0x12, 0x34, 0x01, 0x07},                       // another type
      {0x00, 0x02, 0x04, 0x03, 'x', 'y', 'z', 0x00},  // a byte too many
      {0x00, 0x01, 0x05, 'a'},                        // too short
  };
  for (const mls::Bytes& bytes : cases) {
    auto deserialized = MlsCredential::deserialize(bytes);
    auto pair = credential_with_key({}, {1}, bytes);
    ASSERT_EQ(pair.ok(), deserialized.ok()) << (pair.ok() ? "" : pair.error());
    if (!pair.ok()) {
      EXPECT_EQ(pair.error(), deserialized.error());
      continue;
    }
    EXPECT_EQ(pair->credential.credential_type, (*deserialized)->credential_type());
    // Writing the credential back must restore the input, including content that does not parse as
    // certificates.
    EXPECT_EQ(pair->credential.to_bytes().value(), bytes);
  }
}

}  // namespace
}  // namespace kestrel::engine
