/*
 * Pins the string helpers' edge cases: UTF-16 flag indexing, MD5 of non-ASCII and of malformed
 * UTF-8, whole-code-point UTF-32 output and invalid escapes. It also checks the dictionary-query
 * helpers: how an arguments string parses into a dictionary, and how a dictionary becomes a query
 * string.
 */
#include "measurement/base/NSString+Bit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "measurement/base/NSDictionary+APMNSDictionaryQuery.h"

namespace {

using platform::Dictionary;
using platform::Object;

TEST(NSStringBitTest, BitFlags) {
  const std::string flags = "0101";
  EXPECT_FALSE(isBitEnabledAtIndex(flags, -1));
  EXPECT_FALSE(isBitEnabledAtIndex(flags, 0));
  EXPECT_TRUE(isBitEnabledAtIndex(flags, 1));
  EXPECT_TRUE(isBitEnabledAtIndex(flags, 3));
  EXPECT_FALSE(isBitEnabledAtIndex(flags, 4));
  // The index counts UTF-16 units: the emoji takes two.
  EXPECT_TRUE(isBitEnabledAtIndex("\xF0\x9F\x98\x80" "1", 2));
}

TEST(NSStringBitTest, MD5String) {
  EXPECT_EQ(apm_MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Independently computed: hashlib.md5("é😀".encode()).hexdigest().
  EXPECT_EQ(apm_MD5String("\xC3\xA9\xF0\x9F\x98\x80"), "62b3afe3b01f6f80152b567d9b216cde");
  EXPECT_EQ(apm_MD5String("\xC3"), std::nullopt);  // no lossless UTF-8 form
}

TEST(NSStringBitTest, CodePointLengthAndBytes) {
  EXPECT_EQ(apm_UTF32Length("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(apm_UTF32Length("a\xC3\xA9"), 2u);

  uint8_t buffer[12];
  // The 0xAA filler shows which bytes the writer left alone.
  std::memset(buffer, 0xAA, sizeof buffer);
  // 10 bytes hold two whole code points; the third is not split.
  EXPECT_TRUE(apm_getUTF32Bytes("a\xF0\x9F\x98\x80z", buffer, 10));
  // The first code point's four little-endian bytes, then the second's four, then two filler bytes
  // that were never written.
  const uint8_t expected[] = {'a', 0, 0, 0, 0x00, 0xF6, 0x01, 0x00, 0xAA, 0xAA};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
  EXPECT_FALSE(apm_getUTF32Bytes("", buffer, 12));
  // Three bytes cannot hold one whole code point, so nothing is written.
  EXPECT_FALSE(apm_getUTF32Bytes("a", buffer, 3));
}

TEST(NSStringBitTest, UnescapingURLArguments) {
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("a+b%20c%2B"), "a b c+");
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("%zz"), std::nullopt);
}

TEST(NSDictionaryQueryTest, HttpArgumentsString) {
  struct Case {
    const char* text;
    Dictionary expected;
  };
  // A repeated key keeps its first value, a key without '=' maps to an empty value, only the first
  // '=' splits, an invalid escape leaves an empty value, and empty pairs are dropped.
  const Case cases[] = {
      {"a=1&a=2", {{"a", Object("1")}}},
      {"flag", {{"flag", Object("")}}},
      {"a=b=c", {{"a", Object("b=c")}}},
      {"x=%zz", {{"x", Object("")}}},
      {"&&", {}},
      {"", {}},
      {"q=a+b&k%26=v%3D", {{"q", Object("a b")}, {"k&", Object("v=")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(apm_dictionaryWithHttpArgumentsString(c.text), c.expected);
  }
}

TEST(NSDictionaryQueryTest, QueryStringKeepsQueryDelimitersInsideKeysAndValues) {
  // An empty dictionary gives an empty string.
  EXPECT_EQ(apm_queryString({}), "");
  const Dictionary dictionary = {
      {"a b", Object("x&y=z+1")},
      {"n", Object::integer(42)},
      {"é", Object::number(0.5)},
  };
  // Keys are percent-encoded, but '&', '=' and '+' inside a value are written as they are;
  // integers and numbers print in plain decimal form.
  EXPECT_EQ(apm_queryString(dictionary), "a%20b=x&y=z+1&n=42&%C3%A9=0.5");
}

}  // namespace
