/*
 * These tests pin down the wire format of the codec's Writer and Reader: variable-length integers,
 * length-prefixed vectors, opaque bytes and presence octets. Valid values are compared byte for
 * byte and read back, with finish confirming that no input is left. Malformed input must fail with
 * a recognizable part of the error text, so rewording those messages in the codec breaks tests
 * here.
 */
#include "mls/codec.h"

#include <gtest/gtest.h>

using mls::Bytes;
using mls::Reader;
using mls::Writer;

// The top two bits of the first byte give the size: 00 for one byte, 01 for two, 10 for four. So
// 15293, which is 0x3bbd, becomes 0x7bbd once 0x4000 is set. The cases sit on both sides of 63/64
// and 16383/16384, where the size changes.
TEST(Varint, EncodesMinimallyAtEachBoundary) {
  struct Case {
    uint32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {37, {0x25}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {15293, {0x7b, 0xbd}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {mls::kMaxVarint, {0xbf, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(w.bytes(), c.bytes) << c.value;
    EXPECT_EQ(mls::varint_size(c.value), c.bytes.size());
    Reader r(c.bytes);
    uint32_t got = 0;
    ASSERT_TRUE(r.varint(got) && r.finish()) << r.error();
    EXPECT_EQ(got, c.value);
  }
}

// The non-minimal cases hold 63 and 0 in two bytes and 16383 in four, each of which fits a shorter
// form. Prefix 11 is refused as such even when no bytes follow it.
TEST(Varint, RefusesMalformedHeaders) {
  struct Case {
    Bytes bytes;
    const char* error_part;
  } cases[] = {
      {{0x40, 0x3f}, "not minimally encoded"},
      {{0x40, 0x00}, "not minimally encoded"},
      {{0x80, 0x00, 0x3f, 0xff}, "not minimally encoded"},
      {{0xc0}, "invalid variable-length integer prefix"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "invalid variable-length integer prefix"},
      {{0x40}, "truncated input"},
      {{0x80, 0x01, 0x00}, "truncated input"},
      {{}, "truncated input"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    uint32_t got = 0;
    EXPECT_FALSE(r.varint(got));
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(Writer, NestedVectorsGetTheirHeadersInserted) {
  Writer w;
  w.vector([&] {
    w.u16(0x0102);
    w.vector([&] {
      for (int i = 0; i < 70; ++i) w.u8(uint8_t(i));
    });
  });
  const Bytes& b = w.bytes();
  // Outer length 2 + 2 + 70 = 74 needs two header bytes; inner 70 needs two.
  ASSERT_EQ(b.size(), 2u + 74u);
  EXPECT_EQ(b[0], 0x40);
  EXPECT_EQ(b[1], 74);
  EXPECT_EQ(b[2], 0x01);
  EXPECT_EQ(b[3], 0x02);
  EXPECT_EQ(b[4], 0x40);
  EXPECT_EQ(b[5], 70);
  // The last byte of the output, index 75: two outer header bytes, the u16, two inner header
  // bytes, then 70 data bytes.
  EXPECT_EQ(b[6 + 69], 69);

  Reader r(b);
  uint16_t head = 0;
  Bytes inner;
  ASSERT_TRUE(r.vector([&] { return r.u16(head) && r.opaque(inner); }) && r.finish()) << r.error();
  EXPECT_EQ(head, 0x0102);
  EXPECT_EQ(inner.size(), 70u);
}

TEST(Reader, VectorItemsMustFillTheVectorExactly) {
  // A vector announcing 3 bytes of u16 items: the second item crosses its end.
  const Bytes b = {0x03, 0x00, 0x01, 0x00, 0x02};
  Reader r(b);
  std::vector<uint16_t> items;
  // The vector covers 00 01 00, so the second item has one byte inside it. The final 02 lies
  // outside; a reader checking just the end of the input would wrongly accept 0x0002.
  EXPECT_FALSE(r.u16_vector(items));
  EXPECT_NE(r.error().find("truncated input"), std::string::npos) << r.error();
}

TEST(Reader, FirstErrorIsKeptAndLaterReadsFail) {
  const Bytes b = {0x01, 0x02, 0x03};
  Reader r(b);
  uint32_t v = 0;
  EXPECT_FALSE(r.u32(v));
  const std::string first = r.error();
  EXPECT_NE(first.find("4 bytes needed, 3 left"), std::string::npos) << first;
  EXPECT_NE(first.find("offset 0"), std::string::npos) << first;
  uint8_t x = 0;
  // Three bytes are still unread, so this read would succeed if the earlier failure did not stick.
  EXPECT_FALSE(r.u8(x));
  EXPECT_EQ(r.error(), first);
}

TEST(Reader, OpaqueLongerThanInputFailsWithoutAllocating) {
  // Announces 2^30-1 bytes but holds 2.
  const Bytes b = {0xbf, 0xff, 0xff, 0xff, 0xaa, 0xbb};
  Reader r(b);
  Bytes out;
  EXPECT_FALSE(r.opaque(out));
  EXPECT_TRUE(out.empty());
  EXPECT_NE(r.error().find("truncated input"), std::string::npos);
}

TEST(Reader, PresenceOctetIsZeroOrOne) {
  for (uint8_t v : {uint8_t(2), uint8_t(0x80), uint8_t(0xff)}) {
    const Bytes b = {v};
    Reader r(b);
    bool present = false;
    EXPECT_FALSE(r.presence(present));
    EXPECT_NE(r.error().find("invalid optional presence octet"), std::string::npos);
  }
}

TEST(Reader, FinishReportsTrailingBytes) {
  const Bytes b = {0x00, 0x07};
  Reader r(b);
  uint8_t v = 0;
  ASSERT_TRUE(r.u8(v));
  // The read before this succeeded, so the error comes from finish itself, which both returns
  // false and records it.
  EXPECT_FALSE(r.finish());
  EXPECT_NE(r.error().find("1 trailing bytes"), std::string::npos) << r.error();
}
