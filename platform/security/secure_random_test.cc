/*
 * Checks secure random output through both entry points: the requested sizes, two draws differing,
 * zero-length requests, and, with the failure hook set, the -1/EIO status and the Error's domain
 * and code.
 */
#include "platform/security/secure_random.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

TEST(SecureRandomTest, FillsTheRequestedBytes) {
  Error error;
  auto a = secureRandomBytes(32, &error);
  auto b = secureRandomBytes(32, &error);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);  // 2^-256 chance of a false failure
  EXPECT_EQ(secRandomCopyBytes(0, nullptr), 0);
  auto empty = secureRandomBytes(0, &error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SecureRandomTest, FailureIsReportedWithStatusErrnoAndError) {
  setSecureRandomFailureForTesting(true);
  unsigned char buffer[8];
  errno = 0;
  EXPECT_EQ(secRandomCopyBytes(sizeof buffer, buffer), -1);
  EXPECT_EQ(errno, EIO);
  Error error;
  EXPECT_FALSE(secureRandomBytes(8, &error));
  EXPECT_EQ(error.domain(), kOSStatusErrorDomain);
  EXPECT_EQ(error.code(), -1);
  // The hook is process-wide, so it is cleared here or every later request would fail; the last
  // call shows requests succeed again.
  setSecureRandomFailureForTesting(false);
  EXPECT_EQ(secRandomCopyBytes(sizeof buffer, buffer), 0);
}

}  // namespace
}  // namespace platform
