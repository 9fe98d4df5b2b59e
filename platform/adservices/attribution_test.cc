/*
 * One test walks AAAttribution from the empty initial token, through a set token and then a set
 * error, by direct calls and through the registry. It ends by removing the class. SetUp resets the
 * state and registers the classes again, so the entry removed at the end is back for each test.
 */
#include "platform/adservices/attribution.h"

#include <gtest/gtest.h>

#include "platform/adservices/advertising.h"
#include "platform/foundation/class_registry.h"

namespace platform {
namespace {

class AAAttributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AAAttribution::resetForTesting();
    registerAdServicesClasses();
  }
};

TEST_F(AAAttributionTest, FoundByNameAnswersTheTokenOrTheError) {
  ASSERT_TRUE(ClassRegistry::shared().respondsToSelector(kAAAttributionClassName, kAttributionTokenWithErrorSelector));
  auto answer = ClassRegistry::shared().callClassMethod(kAAAttributionClassName, kAttributionTokenWithErrorSelector);
  ASSERT_TRUE(answer && answer->isString());
  // Right after a reset the token is empty, and an empty token is still answered as a string, not
  // as an error.
  EXPECT_EQ(*answer->asString(), "");

  AAAttribution::setTokenForTesting("abc");
  Error error;
  EXPECT_EQ(AAAttribution::attributionTokenWithError(&error), "abc");

  AAAttribution::setErrorForTesting(Error(kAAAttributionErrorDomain, 2));
  EXPECT_FALSE(AAAttribution::attributionTokenWithError(&error));
  EXPECT_EQ(error.domain(), kAAAttributionErrorDomain);
  EXPECT_EQ(error.code(), 2);
  EXPECT_FALSE(AAAttribution::attributionTokenWithError(nullptr));
  answer = ClassRegistry::shared().callClassMethod(kAAAttributionClassName, kAttributionTokenWithErrorSelector);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->isString());
  // Five calls in all: two through the registry and three direct, including the one with a null
  // error pointer.
  EXPECT_EQ(AAAttribution::callCountForTesting(), 5);

  // A build without the framework: the name finds nothing.
  ASSERT_TRUE(ClassRegistry::shared().removeClass(kAAAttributionClassName));
  EXPECT_FALSE(ClassRegistry::shared().respondsToSelector(kAAAttributionClassName, kAttributionTokenWithErrorSelector));
}

}  // namespace
}  // namespace platform
