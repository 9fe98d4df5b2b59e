/*
 * Checks ProcessInfo against the running test binary, then shows that overrides on the shared
 * instance change what ProcessInfo reports while getenv keeps seeing the real environment.
 */
#include "platform/foundation/process_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

// Under the default declaration order this runs before the next test replaces the shared
// instance's arguments.
TEST(ProcessInfoTest, StartsFromTheProcessItself) {
  ProcessInfo& info = ProcessInfo::shared();
  std::vector<std::string> arguments = info.arguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_NE(arguments.front().find("platform_foundation_tests"), std::string::npos);
  // The test runner passes its filter as an argument.
  bool sawFilter = false;
  // An argument counts as a flag when it starts with "--gtest". A run with no flags has only the
  // program path, which the size check accepts.
  for (const auto& argument : arguments) sawFilter |= argument.rfind("--gtest", 0) == 0;
  EXPECT_TRUE(sawFilter || arguments.size() == 1);

  // This comes from /proc/self/exe, so it matches the binary's file name even though
  // arguments.front() may be a longer path.
  EXPECT_EQ(info.processName(), "platform_foundation_tests");
  EXPECT_EQ(info.processIdentifier(), static_cast<int>(getpid()));
  EXPECT_EQ(info.operatingSystemVersionString().rfind("Version ", 0), 0u);
}

TEST(ProcessInfoTest, TestsSetArgumentsAndEnvironmentWithoutTouchingTheRealOne) {
  ProcessInfo& info = ProcessInfo::shared();
  // The shared instance is never reset, so these arguments and the overrides below stay in place
  // for any later test in the process.
  info.setArguments({"app", "-DebugOnDeviceConversionMeasurement"});
  EXPECT_EQ(info.arguments(), (std::vector<std::string>{"app", "-DebugOnDeviceConversionMeasurement"}));

  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(info.environmentValue("PATH"), std::string(std::getenv("PATH")));
  // With no override and no real variable, the lookup falls through getenv to none.
  EXPECT_EQ(info.environmentValue("VLX_SURELY_UNSET_VARIABLE"), std::nullopt);

  info.setEnvironmentValue("ActivePrewarm", "1");
  // Removing PATH stores a none marker in the overrides. The real PATH stays, as the getenv check
  // below confirms.
  info.setEnvironmentValue("PATH", std::nullopt);
  EXPECT_EQ(info.environmentValue("ActivePrewarm"), "1");
  EXPECT_EQ(info.environmentValue("PATH"), std::nullopt);
  EXPECT_EQ(std::getenv("ActivePrewarm"), nullptr);
  EXPECT_NE(std::getenv("PATH"), nullptr);

  auto all = info.environment();
  EXPECT_EQ(all.at("ActivePrewarm"), "1");
  EXPECT_EQ(all.count("PATH"), 0u);
  ASSERT_NE(std::getenv("HOME"), nullptr);
  // Variables without overrides still come from environ.
  EXPECT_EQ(all.at("HOME"), std::getenv("HOME"));
}

}  // namespace
}  // namespace platform
