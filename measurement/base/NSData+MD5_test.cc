/*
 * Checks apm_MD5Data against published digests and the fingerprint against hand-built byte
 * strings, through both the string_view and Data overloads.
 */
#include "measurement/base/NSData+MD5.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/security/digest.h"

namespace {

TEST(NSDataMD5Test, DigestAndFingerprint) {
  // RFC 1321, appendix A.5.
  EXPECT_EQ(platform::hexString(apm_MD5Data(std::string_view(""))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(platform::hexString(apm_MD5Data(std::string_view("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  // Bytes 8..15 of those digests, big-endian, as signed integers.
  EXPECT_EQ(apm_64LSBMD5(std::string_view("abc")), -2984127896297046158);
  // The Data overload must agree with the string_view one for the same bytes.
  EXPECT_EQ(apm_64LSBMD5(platform::Data{'a', 'b', 'c'}), -2984127896297046158);
  // Empty input is still hashed: the fingerprint comes from the digest of "", not from zero bytes.
  EXPECT_EQ(apm_64LSBMD5(std::string_view("")), -1621285313438006658);
}

TEST(NSDataMD5Test, LeastSignificantBitsAreRightAligned) {
  struct Case {
    platform::Data bytes;
    int64_t expected;
  };
  // Empty input gives 0 and a short input is right-aligned. A ninth leading byte is dropped, and
  // the all-ones and high-bit cases show the unsigned value reread as int64.
  const Case cases[] = {
      {{}, 0},
      {{0x01, 0x02}, 258},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0102030405060708},
      // Only the last eight bytes count.
      {{0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0102030405060708},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -1},
      {{0x80, 0, 0, 0, 0, 0, 0, 0}, INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(apm_64LeastSignificantBits(c.bytes), c.expected);
}

}  // namespace
