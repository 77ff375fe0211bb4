// In-process checks of the interface's pieces that need no library loading.
#include <gtest/gtest.h>

#include "decode.h"
#include "kestrel_bridge/table.h"
#include "table_copy.def"
#include "table_modified.def"

namespace {

using namespace kestrel::bridge;

TEST(ContentHash, FollowsTheTableAndOnlyIt) {
  // A copy of the table under other macro names hashes the same; the copy
  // with one argument kind changed does not.
  constexpr int32_t copy =
      kestrel_wire::content_hash_of(KESTREL_INTERFACE_TEXT(COPY_OPERATIONS, COPY_RECORDS));
  // Declaring both results constexpr makes the compiler do the hashing, so content_hash_of must
  // stay usable in constant expressions.
  constexpr int32_t modified =
      kestrel_wire::content_hash_of(KESTREL_INTERFACE_TEXT(MODIFIED_OPERATIONS, MODIFIED_RECORDS));
  EXPECT_EQ(copy, kestrel_wire::kContentHash);
  EXPECT_NE(modified, kestrel_wire::kContentHash);
  // The two texts have equal length and differ in one letter, so a hash of the length alone would
  // fail here.
  EXPECT_NE(kestrel_wire::content_hash_of("op(a)\n"), kestrel_wire::content_hash_of("op(b)\n"));
}

// The expected offset is where the bad sequence starts, not the byte that breaks it: "ok" followed
// by a cut-off three-byte form gives 2.
TEST(Utf8, FirstInvalidSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> bad;
  };
  // Hex escapes take in every hex digit that follows, so a new case must not put a letter a to f
  // or a digit right after one.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"\xc3\xa9t\xc3\xa9", std::nullopt},
      {"\xe2\x82\xac\xf0\x9f\x90\xa6", std::nullopt},  // 3- and 4-byte forms
      {"ab\xff", 2},
      {"\x80", 0},              // lone continuation byte
      {"\xc0\x80", 0},          // overlong NUL
      {"x\xe0\x80\xaf", 1},     // overlong 3-byte
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"ok\xe2\x82", 2},        // truncated
      {"\xe2(\xa1", 0},         // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(first_invalid_utf8(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.bad);
  }
}

TEST(Lists, AdoptedBufferBecomesTheValueWithoutCopy) {
  auto* header = static_cast<wire_cst_list_prim_u_8_strict*>(
      wire_alloc_zeroed(1, sizeof(wire_cst_list_prim_u_8_strict)));
  header->ptr = static_cast<uint8_t*>(wire_alloc_zeroed(4, 1));
  header->len = 4;
  // Saved before decoding, so that the header need not be read once decode_bytes has had it.
  uint8_t* buffer = header->ptr;
  buffer[3] = 42;
  Bytes b = decode_bytes(header);
  EXPECT_EQ(b.data(), buffer);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b[3], 42);
  // The move constructor swaps with a fresh list, leaving b with no buffer and size 0, so only one
  // owner frees the storage.
  Bytes moved = std::move(b);
  EXPECT_EQ(moved.data(), buffer);
  EXPECT_TRUE(b.empty());
}

TEST(Enumerations, CiphersuiteIndexesAndCodes) {
  EXPECT_EQ(ciphersuite_code(decode_ciphersuite(0)), 0x0001);
  EXPECT_EQ(ciphersuite_code(decode_ciphersuite(3)), 0x004D);
  EXPECT_EQ(ciphersuite_code(decode_ciphersuite(12)), 0xF042);
  // Valid indexes run from 0 to kCiphersuiteCount - 1, which is 12, making 13 the first one
  // refused.
  EXPECT_THROW(decode_ciphersuite(13), Fault);
  EXPECT_EQ(decode_wire_format_policy(1), MlsWireFormatPolicy::ciphertext);
  // EXPECT_THROW checks only the type; catching the fault by hand lets the test compare its text,
  // sign of the index included.
  try {
    decode_wire_format_policy(-3);
    ADD_FAILURE();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(),
                 "internal error: entered unreachable code: Invalid variant for MlsWireFormatPolicy: -3");
  }
}

}  // namespace
