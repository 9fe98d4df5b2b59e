#include "measurement/api/VLXAAdExposureReporter.h"

#include <gtest/gtest.h>

#include "measurement/reporters/APMScreenAdExposureListener.h"
#include "tests/support/platform_fixture.h"

namespace {

using VLXAAdExposureReporterTest = vlx::test::PlatformTest;

// Sibling libraries reach the one reporter, which hears the screen-view reporter's cuts.
TEST_F(VLXAAdExposureReporterTest, TheShimAnswersTheReporterThatListensToScreens) {
  const auto reporter = VLXAAdExposureReporter::sharedInstance();
  ASSERT_TRUE(reporter);
  EXPECT_EQ(reporter, APMAdExposureReporter::sharedInstance());
  EXPECT_EQ(APMScreenAdExposureListener::current(), reporter);
}

}  // namespace
