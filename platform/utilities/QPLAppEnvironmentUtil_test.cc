/*
 * Checks the defaults, that the model differs from the host's machine name, and that the setters
 * take effect. The setters change process-wide state and nothing restores it, so later reads in
 * this process see the new values.
 */
#include "platform/utilities/QPLAppEnvironmentUtil.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

TEST(QPLAppEnvironmentUtilTest, DefaultsPlayAPhoneAndAreSettable) {
  EXPECT_EQ(QPLAppEnvironmentUtil::systemVersion(), "17.5");
  EXPECT_EQ(QPLAppEnvironmentUtil::deviceModel(), "iPhone15,2");
  utsname host{};
  ASSERT_EQ(uname(&host), 0);
  EXPECT_NE(QPLAppEnvironmentUtil::deviceModel(), host.machine);
  EXPECT_FALSE(QPLAppEnvironmentUtil::isFromAppStore());
  EXPECT_FALSE(QPLAppEnvironmentUtil::isSimulator());

  QPLAppEnvironmentUtil::setSystemVersion("16.1");
  QPLAppEnvironmentUtil::setDeviceModel("x86_64");
  QPLAppEnvironmentUtil::setIsFromAppStore(true);
  EXPECT_EQ(QPLAppEnvironmentUtil::systemVersion(), "16.1");
  EXPECT_EQ(QPLAppEnvironmentUtil::deviceModel(), "x86_64");
  EXPECT_TRUE(QPLAppEnvironmentUtil::isFromAppStore());
}

}  // namespace
