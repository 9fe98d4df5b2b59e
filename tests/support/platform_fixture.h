// The per-test platform environment: everything that would outlive a test is pointed into a
// fresh temporary folder and put back afterwards.
//
// TestEnvironment (RAII, usable outside gtest) gives:
//   - a temporary folder (mkdtemp under $TMPDIR, else /tmp) holding
//       container/   the app container            ($APP_CONTAINER)
//       bundle/      the main bundle              ($APP_BUNDLE), with an Info.plist holding the
//                    test bundle identifier and versions
//       keychain/    the keychain directory       ($APP_KEYCHAIN_DIR)
//       home/        the user's home              ($HOME)
//   - the locale and time zone (en_US and UTC unless the options say otherwise; $LANG and $TZ
//     follow, $LC_ALL and $LANGUAGE are removed), settable during the test;
//   - an empty $QPL_NETWORK_HOST_MAP;
//   - a ManualClock installed as the process clock (clock()), and runUntilIdle() /
//     fastForwardBy(seconds), which run every live queue and every timer of that clock until
//     idle (tests/support/run_until_idle.h);
//   - captures of the utilities logger and of the system log, alive for the whole test;
//   - fresh singletons that cache paths or app state (main bundle, user defaults, the core's
//     default app, libraries and start hook, the installations object), and the platform's
//     classes registered as the app's start-up registers them (registerUIKitClasses,
//     registerUIDeviceClass, registerAdServicesClasses, registerPlatformCoreClasses).
// The environment is changed through platform::ProcessInfo only (the real process environment is
// never touched). The destructor uninstalls the clock and any installed file system, clears a
// secure-random failure, sets the network reachability back to connected, drops the
// singletons again, restores every environment value, the launch arguments, the locale, the time
// zone and the logger level, and removes the temporary folder.
//
// PlatformTest is the gtest base class over it: the environment is made in the fixture's
// constructor, so members of a derived fixture are made inside it, and it is torn down after them.
#ifndef TESTS_SUPPORT_PLATFORM_FIXTURE_H_
#define TESTS_SUPPORT_PLATFORM_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/object.h"
#include "platform/foundation/system_log.h"
#include "platform/utilities/QPLLogger.h"
#include "tests/support/run_until_idle.h"
#include "tests/support/temp_files.h"

namespace vlx::test {

struct TestEnvironmentOptions {
  std::string bundleIdentifier = "com.vorlix.tests";
  std::string shortVersion = "1.2.3";
  std::string bundleVersion = "123";
  std::string locale = "en_US";
  std::string timeZone = "UTC";
  // Where the manual clock starts.
  double wallStart = 1767225600.0;  // 2026-01-01 00:00:00 UTC
  double uptimeStart = 1000.0;
};

class TestEnvironment {
 public:
  using Options = TestEnvironmentOptions;

  TestEnvironment();
  explicit TestEnvironment(Options options);
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  const std::string& rootDirectory() const { return root_.path(); }
  const std::string& containerDirectory() const { return container_; }
  const std::string& bundleDirectory() const { return bundle_; }
  const std::string& keychainDirectory() const { return keychain_; }
  const std::string& homeDirectory() const { return home_; }
  // `relative` inside the temporary folder (nothing is created).
  std::string path(std::string_view relative) const { return root_.path(relative); }

  platform::ManualClock& clock() { return *clock_; }
  const std::shared_ptr<platform::ManualClock>& clockShared() const { return clock_; }

  // Runs every live queue (the main queue on this thread) and every due timer until idle, without
  // moving the clock; fastForwardBy also moves the clock `seconds` ahead, firing each timer at its
  // own deadline and running until idle after each. A failure (something still busy after the
  // real-time safety bound) is recorded at the caller's line; both answer whether all went idle.
  bool runUntilIdle(std::source_location where = std::source_location::current()) {
    return vlx::test::runUntilIdle(*clock_, kIdleSafetyBoundSeconds, where);
  }
  bool fastForwardBy(double seconds, std::source_location where = std::source_location::current()) {
    return vlx::test::fastForwardBy(*clock_, seconds, kIdleSafetyBoundSeconds, where);
  }

  // Info.plist of the main bundle. Every change rewrites the file and drops the cached main
  // bundle, so the next platform::Bundle::main() reads it again.
  platform::Dictionary infoPlist() const { return info_; }
  void writeInfoPlist(platform::Dictionary contents);
  void setInfoPlistValue(const std::string& key, platform::Object value);
  void removeInfoPlistValue(const std::string& key);

  // "VorlixService-Info.plist" of the main bundle (XML).
  std::string serviceInfoPlistPath() const;
  void writeServiceInfoPlist(const platform::Dictionary& contents);
  // { "VORLIX_APP_ID": appID }.
  void writeServiceInfoPlist(const std::string& appID);
  // Any bytes (for unreadable-file tests).
  void writeServiceInfoPlistBytes(std::string_view bytes);
  void removeServiceInfoPlist();

  void setLocale(const std::string& identifier,
                 std::optional<std::vector<std::string>> preferredLanguages = std::nullopt);
  void setTimeZone(const std::string& name);
  // Sets (none: removes) a variable in platform::ProcessInfo; restored by the destructor.
  void setEnvironmentValue(const std::string& name, std::optional<std::string> value);
  // Replaces the launch arguments after the program's path; restored by the destructor.
  void setLaunchArguments(std::vector<std::string> arguments);

  // Drops the singletons that cache state across a launch (main bundle, user defaults, the
  // core's default app, the installations object), as a relaunch of the app does; registered
  // libraries and hooks stay.
  void relaunch();
  // Points $APP_CONTAINER at a new, empty container (a reinstall) and relaunches. Answers its path.
  std::string useNewContainer();

  QPLLogCapture& loggerCapture() { return *loggerCapture_; }
  platform::SystemLogCapture& systemLogCapture() { return *systemLogCapture_; }
  // Whether some captured system-log line contains `text`.
  bool systemLogContains(std::string_view text) const;

 private:
  void resetSingletons(bool full);
  void writeFile(const std::string& path, std::string_view bytes);

  Options options_;
  std::unique_ptr<QPLLogCapture> loggerCapture_;
  std::unique_ptr<platform::SystemLogCapture> systemLogCapture_;
  int savedLoggerLevel_ = 0;
  std::vector<std::string> savedArguments_;
  // The value each variable had before the environment first changed it.
  std::map<std::string, std::optional<std::string>> savedEnvironment_;
  TemporaryDirectory root_;
  std::string container_, bundle_, keychain_, home_;
  int containerCount_ = 0;
  platform::Dictionary info_;
  std::shared_ptr<platform::ManualClock> clock_;
};

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() = default;
  explicit PlatformTest(TestEnvironmentOptions options) : env_(std::move(options)) {}

  TestEnvironment& env() { return env_; }
  platform::ManualClock& clock() { return env_.clock(); }
  bool runUntilIdle(std::source_location where = std::source_location::current()) {
    return env_.runUntilIdle(where);
  }
  bool fastForwardBy(double seconds, std::source_location where = std::source_location::current()) {
    return env_.fastForwardBy(seconds, where);
  }
  // Runs the queues until `done` holds, for work another thread brings about (see runUntil in
  // run_until_idle.h).
  bool runUntil(const std::function<bool()>& done, std::source_location where = std::source_location::current()) {
    return vlx::test::runUntil(clock(), done, kIdleSafetyBoundSeconds, where);
  }
  QPLLogCapture& loggerCapture() { return env_.loggerCapture(); }
  platform::SystemLogCapture& systemLogCapture() { return env_.systemLogCapture(); }

 private:
  TestEnvironment env_;
};

}  // namespace vlx::test

#endif  // TESTS_SUPPORT_PLATFORM_FIXTURE_H_
