/*
 * Checks that content type, epoch and group id can be read from an encoded message with no engine
 * or key involved. The helpers build messages from filler bytes and encode them; the tests pass
 * the bytes to the three inspection functions and compare either the header fields or the error
 * text.
 */
#include "engine/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrel::engine {
namespace {

using ::testing::StartsWith;

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
// value. On failure the caller gets empty bytes.
mls::Bytes encode(mls::MLSMessage m) {
  auto bytes = m.to_bytes();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : mls::Bytes{};
}

// Sender data and ciphertext are filler that decrypts to nothing, so a correct answer can come
// only from the unencrypted header fields.
mls::Bytes private_application(const mls::Bytes& group_id, uint64_t epoch) {
  mls::PrivateMessage pm;
  pm.group_id = group_id;
  pm.epoch = epoch;
  pm.content_type = mls::ContentType::application;
  pm.encrypted_sender_data = mls::Bytes(12, 0xEE);
  pm.ciphertext = mls::Bytes(40, 0xCC);
  mls::MLSMessage m;
  m.body = pm;
  return encode(m);
}

mls::Bytes public_handshake(const mls::Bytes& group_id, uint64_t epoch, bool commit) {
  mls::PublicMessage pub;
  pub.content.group_id = group_id;
  pub.content.epoch = epoch;
  pub.content.sender = mls::Sender{mls::SenderType::member, 0};
  if (commit) {
    pub.content.content = mls::Commit{};
    // Of the two kinds built here, only the commit gets a confirmation tag; signature and
    // membership tag are set for both. The signature is filler too, so inspection cannot depend on
    // verifying it.
    pub.auth.confirmation_tag = mls::Bytes(32, 0x11);
  } else {
    pub.content.content = mls::Proposal{mls::Remove{1}};
  }
  pub.auth.signature = mls::Bytes(64, 0x22);
  pub.membership_tag = mls::Bytes(32, 0x33);
  mls::MLSMessage m;
  m.body = pub;
  return encode(m);
}

TEST(MessageInspection, HeaderFieldsWithoutKeys) {
  struct Case {
    mls::Bytes message;
    const char* type;
    uint64_t epoch;
    mls::Bytes group_id;
  };
  const Case cases[] = {
      {private_application({1, 2, 3}, 42), "application", 42, {1, 2, 3}},
      {public_handshake({'g'}, 7, false), "proposal", 7, {'g'}},
      {public_handshake({}, UINT64_MAX, true), "commit", UINT64_MAX, {}},
  };
  for (const Case& c : cases) {
    auto type = mls_message_content_type(c.message);
    ASSERT_TRUE(type.ok()) << type.error();
    EXPECT_EQ(*type, c.type);
    auto epoch = mls_message_extract_epoch(c.message);
    ASSERT_TRUE(epoch.ok());
    EXPECT_EQ(*epoch, c.epoch);
    auto group_id = mls_message_extract_group_id(c.message);
    ASSERT_TRUE(group_id.ok());
    EXPECT_EQ(*group_id, c.group_id);
  }
}

TEST(MessageInspection, MalformedAndWrongKinds) {
  mls::Bytes extra = private_application({1}, 1);
  extra.push_back(0);
  // One byte too many and one too few must both fail: decoding has to consume the input exactly.
  mls::Bytes truncated = public_handshake({1}, 1, true);
  truncated.pop_back();
  mls::MLSMessage welcome;
  // Encodes and decodes properly but is not a message within a group, so it reaches the second
  // kind of refusal instead of the decoding error.
  welcome.body = mls::Welcome{0x0001, {}, {9, 9}};

  struct Case {
    mls::Bytes message;
    const char* prefix;
  };
  const Case cases[] = {
      {extra, "Failed to deserialize message: "},
      {truncated, "Failed to deserialize message: "},
      {{}, "Failed to deserialize message: "},
      {{0x00, 0x01, 0x00, 0x09}, "Failed to deserialize message: "},
      {encode(welcome), "Not a protocol message: "},
  };
  for (const Case& c : cases) {
    auto type = mls_message_content_type(c.message);
    ASSERT_FALSE(type.ok());
    EXPECT_THAT(type.error(), StartsWith(c.prefix));
    auto epoch = mls_message_extract_epoch(c.message);
    ASSERT_FALSE(epoch.ok());
    // The three functions must refuse the same input with identical text, not just the same
    // prefix.
    EXPECT_EQ(epoch.error(), type.error());
    auto group_id = mls_message_extract_group_id(c.message);
    ASSERT_FALSE(group_id.ok());
    EXPECT_EQ(group_id.error(), type.error());
  }
}

}  // namespace
}  // namespace kestrel::engine
