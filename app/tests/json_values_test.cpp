#include "core/base/json_values.h"

#include <gtest/gtest.h>

#include "core/base/app_errors.h"

namespace {

// The reader must accept exactly what a conforming strict parser accepts and
// give the same document; the library's own parser serves as the reference.
TEST(JsonValuesTest, ReaderAgreesWithTheReferenceParser) {
  const std::string inputs[] = {
      "[]",
      "{}",
      " [ 1 , -2 , 3.5 , -0 , 0.25e2 , 1E-2 , true , false , null ] ",
      R"({"a":{"b":[{"c":"d"}]},"e":"\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\"})",
      R"({"k":1,"k":2,"j":3})",  // a repeated key keeps its place and its last value
      "9223372036854775807",
      "-9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "1e-400",
      "\"caf\xC3\xA9 \xF0\x9F\x91\x8D\"",
      // Refused:
      "",
      " ",
      "[",
      "[1,]",
      "{\"a\":1,}",
      "{a:1}",
      "[01]",
      "[1.]",
      "[.5]",
      "[-]",
      "[1e]",
      "[+1]",
      "tru",
      "nul",
      "[1] x",
      "[1][2]",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"a\nb\"",
      "\"\x01\"",
      "\"\xC3\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xFF\"",
      "[1e400]",
      "'a'",
      "[NaN]",
      "{\"a\" 1}",
      "\"unterminated",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    std::optional<Json> reference;
    try {
      reference = Json::parse(input);
    } catch (const Json::exception&) {
    }
    std::optional<Json> ours;
    try {
      ours = json_values::parse(input);
    } catch (const FormatException&) {
    }
    ASSERT_EQ(ours.has_value(), reference.has_value());
    if (ours) {
      EXPECT_EQ(*ours, *reference);
      EXPECT_EQ(json_values::dump(*ours), json_values::dump(*reference));
    }
  }
}

TEST(JsonValuesTest, ByteOrderMarkIsNotWhitespace) {
  // The reference parser skips a leading byte order mark; the text of a JSON
  // document does not start with one.
  EXPECT_THROW(json_values::parse(std::string("\xEF\xBB\xBF[]")), FormatException);
}

TEST(JsonValuesTest, DeepNestingIsRefusedWithoutCrashing) {
  std::string deep(100000, '[');
  EXPECT_THROW(json_values::parse(deep + std::string(100000, ']')), FormatException);
  std::string fine(100, '[');
  EXPECT_NO_THROW(json_values::parse(fine + std::string(100, ']')));
}

}  // namespace
