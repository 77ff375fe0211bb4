/*
 * Checks the JSON writer against exact text and the reader against round trips, loose whitespace
 * and malformed input. The reader works as a cursor: a test opens an object or array, steps with
 * next_member or next_element, reads the value in place, and ends with finish, which refuses
 * trailing text. A failed read returns false and leaves its reason in error(), which the tests
 * match by substring.
 */
#include "mls/json.h"

#include <gtest/gtest.h>

#include <string>

namespace mls {
namespace {

ByteSpan span(std::string_view s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string text(const SecureBytes& b) { return std::string(b.begin(), b.end()); }

TEST(JsonWriter, WritesTheCompactForm) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.uint(0);
  w.key("b");
  // The largest 64-bit value must come out digit for digit; a detour through a double would round
  // it up to 18446744073709551616.
  w.uint(18446744073709551615ull);
  w.key("c");
  w.bytes(Bytes{1, 255, 0, 10, 100});
  w.key("d");
  // Unlike bytes, which writes a bare array, vec wraps the array in an object, so an empty one
  // becomes {"vec":[]}.
  w.vec(Bytes{});
  w.key("e");
  w.begin_array();
  w.boolean(true);
  w.boolean(false);
  w.string("q\"\\\n\x01");
  w.begin_object();
  w.end_object();
  w.raw(std::string_view("[7]"));
  w.end_array();
  w.end_object();
  EXPECT_EQ(text(w.buffer()),
            "{\"a\":0,\"b\":18446744073709551615,\"c\":[1,255,0,10,100],\"d\":{\"vec\":[]},"
            "\"e\":[true,false,\"q\\\"\\\\\\n\\u0001\",{},[7]]}");
}

TEST(JsonWriter, EveryByteValueRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  JsonWriter w;
  w.bytes(all);
  JsonReader r(w.buffer());
  Bytes back;
  ASSERT_TRUE(r.bytes(back) && r.finish()) << r.error();
  EXPECT_EQ(back, all);
}

TEST(JsonReader, ReadsMembersWithWhitespaceAndSkipsUnknownValues) {
  const std::string in =
      " { \"x\" : [ 1 , 2 ] ,\n\"skip\": {\"n\":[{\"deep\":null},\"s\\u00e9\\ud83d\\ude00\",true]}, "
      "\"v\":{\"vec\":[]},"
      "\"s\":\"a\\/b\"}  ";
  JsonReader r(span(in));
  Bytes x, v;
  std::string s, name;
  ASSERT_TRUE(r.begin_object());
  while (r.next_member(name)) {
    if (name == "x") {
      r.bytes(x);
    } else if (name == "v") {
      r.vec(v);
    } else if (name == "s") {
      r.string(s);
    } else {
      // The value of an unknown member has to be consumed too, or the cursor would still stand
      // before it at the next next_member call.
      r.skip_value();
    }
  }
  ASSERT_TRUE(r.finish()) << r.error();
  EXPECT_EQ(x, (Bytes{1, 2}));
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(s, "a/b");
}

TEST(JsonReader, RefusesMalformedInput) {
  struct Case {
    const char* in;
    const char* what;
  };
  const Case cases[] = {
      {"[256]", "byte value out of range"},
      {"[01]", "leading zero"},
      {"[1,]", "expected a byte value"},
      {"[1 2]", "expected ',' or ']'"},
      {"[1.5]", "expected a byte value"},
      {"[-1]", "expected a byte value"},
      {"[1", "unterminated array"},
      {"[1] x", "trailing characters"},
      {"", "expected '['"},
      {"{\"vec\":[1]}", "expected '['"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    JsonReader r(span(c.in));
    Bytes out;
    // "[1] x" holds a complete array, so only finish can refuse it; the condition therefore needs
    // both calls.
    EXPECT_FALSE(r.bytes(out) && r.finish());
    EXPECT_NE(r.error().find(c.what), std::string::npos) << r.error();
  }
  const Case values[] = {
      {"18446744073709551616", "out of range"},
      {"\"abc", "unterminated string"},
      {"\"\\ud800\"", "unpaired surrogate"},
      {"\"\\q\"", "invalid escape"},
      {"nul", "invalid literal"},
      {"{\"a\" 1}", "expected ':'"},
      {"{\"a\":1 \"b\":2}", "expected ','"},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.in);
    JsonReader r(span(c.in));
    // Skipping still validates: 18446744073709551616 is 2^64, one more than 64 bits hold, and is
    // refused although nobody asked for its value.
    EXPECT_FALSE(r.skip_value() && r.finish());
    EXPECT_NE(r.error().find(c.what), std::string::npos) << r.error();
  }
}

TEST(JsonReader, DeepNestingFailsInsteadOfRecursingWithoutBound) {
  // A reader that recursed once per bracket would need 100000 nested calls here and could exhaust
  // the stack.
  const std::string deep(100000, '[');
  JsonReader r(span(deep));
  EXPECT_FALSE(r.skip_value());
  EXPECT_NE(r.error().find("nesting too deep"), std::string::npos);
}

TEST(JsonReader, NumbersOfEachWidthAreRangeChecked) {
  JsonReader r(span("[65535,65536,4294967295,4294967296]"));
  uint16_t a = 0;
  uint32_t c = 0;
  ASSERT_TRUE(r.begin_array() && r.next_element() && r.uint16(a));
  EXPECT_EQ(a, 65535);
  ASSERT_TRUE(r.next_element());
  // The element itself is well formed, so next_element succeeds; 65536 fails only because it is
  // one more than 16 bits hold. The 32-bit limits then get a fresh reader, as this one has failed.
  EXPECT_FALSE(r.uint16(a));
  JsonReader r2(span("[4294967295,4294967296]"));
  ASSERT_TRUE(r2.begin_array() && r2.next_element() && r2.uint32(c));
  EXPECT_EQ(c, 4294967295u);
  ASSERT_TRUE(r2.next_element());
  EXPECT_FALSE(r2.uint32(c));
}

}  // namespace
}  // namespace mls
