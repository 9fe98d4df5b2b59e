/*
 * Checks the per-test platform environment from the outside, through the platform's own accessors
 * rather than the environment's fields. Tests on PlatformTest read paths, the bundle, locale, time
 * zone, clock, log captures and registered classes inside one environment. Two plain tests build
 * TestEnvironment objects in nested scopes. One checks that a second environment starts fresh
 * after the first is destroyed. The other checks that destruction restores the environment
 * variables, launch arguments, logger level, clock and file system, and removes the temporary
 * folder.
 */
#include "tests/support/platform_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/VLXApp.h"
#include "platform/foundation/app_container.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/user_defaults.h"
#include "platform/security/keychain.h"
#include "tests/support/temp_files.h"

namespace vlx::test {
namespace {

// One key written by several tests; no environment may see a value another one stored under it.
constexpr const char* kSharedKey = "vlx.fixture.shared_key";

// Reads through platform::ProcessInfo, the only environment the fixture changes, so what is read
// here is what platform code sees.
std::optional<std::string> env(const char* name) { return platform::ProcessInfo::shared().environmentValue(name); }

// True only for a path strictly inside `prefix`. The added slash rejects a sibling such as
// "/tmp/vlx-test-ab/home" for prefix "/tmp/vlx-test-a", and it rejects the prefix itself; an unset
// value is false.
bool startsWith(const std::optional<std::string>& value, const std::string& prefix) {
  return value && value->rfind(prefix + "/", 0) == 0;
}

class PlatformFixtureTest : public PlatformTest {};

// These two run in this order in one process when the executable is run by hand, and in two
// processes under CTest: either way the second starts from an empty suite.
TEST_F(PlatformFixtureTest, IsolationA_WritesAUserDefaultsKey) {
  ASSERT_TRUE(platform::UserDefaults::standard()->setObject(platform::Object("written"), kSharedKey));
  // synchronize puts the key on disk, so the file check below and the next test's absence check
  // concern a real file, not only memory.
  ASSERT_TRUE(platform::UserDefaults::standard()->synchronize());
  EXPECT_TRUE(platform::FileSystem::current().exists(platform::UserDefaults::standard()->filePath()));
}

TEST_F(PlatformFixtureTest, IsolationB_ReadsTheKeyAbsent) {
  // Holds only because this test's environment has a new container and drops the cached user
  // defaults before the test runs.
  EXPECT_FALSE(platform::UserDefaults::standard()->objectForKey(kSharedKey));
}

TEST(TestEnvironmentTest, SuccessiveEnvironmentsInOneProcessStartFresh) {
  std::string firstRoot;
  {
    TestEnvironment first;
    firstRoot = first.rootDirectory();
    ASSERT_TRUE(platform::UserDefaults::standard()->setObject(platform::Object("written"), kSharedKey));
    first.writeServiceInfoPlist("1:1:ios:1");
    // Configuring leaves a default app behind, so the second environment must drop it as well as
    // the stored key.
    ASSERT_TRUE(VLXApp::configure());
  }
  TestEnvironment second;
  // The folder is made with mkdtemp, so the second root differs from the first even though the
  // first was removed.
  EXPECT_NE(second.rootDirectory(), firstRoot);
  EXPECT_FALSE(platform::UserDefaults::standard()->objectForKey(kSharedKey));
  EXPECT_FALSE(VLXApp::isDefaultAppConfigured());
}

TEST_F(PlatformFixtureTest, EnvironmentPointsIntoTheTemporaryFolder) {
  const std::string& root = env().rootDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_EQ(root.find("vlx-test-") != std::string::npos, true);
  for (const char* name : {"APP_CONTAINER", "APP_BUNDLE", "APP_KEYCHAIN_DIR", "HOME"}) {
    EXPECT_TRUE(startsWith(vlx::test::env(name), root)) << name << " = " << vlx::test::env(name).value_or("(unset)");
  }
  // Set but empty: an optional holding "" rather than nullopt.
  EXPECT_EQ(vlx::test::env("QPL_NETWORK_HOST_MAP"), std::string());
  EXPECT_FALSE(vlx::test::env("LC_ALL"));
  // Each singleton takes its location from the redirected variables, so each must sit inside the
  // temporary folder.
  EXPECT_EQ(platform::AppContainer::rootDirectory(), env().containerDirectory());
  EXPECT_TRUE(startsWith(platform::UserDefaults::standard()->filePath(), env().containerDirectory()));
  EXPECT_EQ(platform::Keychain().directory(), env().keychainDirectory());
  EXPECT_EQ(platform::Bundle::main()->bundlePath(), env().bundleDirectory());
  EXPECT_EQ(platform::Bundle::main()->bundleIdentifier(), "com.vorlix.tests");
  EXPECT_EQ(platform::Bundle::main()->shortVersionString(), "1.2.3");
  EXPECT_EQ(platform::Bundle::main()->version(), "123");
  EXPECT_EQ(platform::Locale::current().identifier(), "en_US");
  EXPECT_EQ(platform::TimeZone::current().name(), "UTC");
}

TEST_F(PlatformFixtureTest, ManualClockIsInstalled) {
  EXPECT_EQ(&platform::Clock::current(), &clock());
  // The defaults wallStart and uptimeStart of TestEnvironmentOptions.
  EXPECT_EQ(platform::now(), 1767225600.0);
  EXPECT_EQ(platform::uptime(), 1000.0);
  bool fired = false;
  // Uptime starts at 1000, so a monotonic deadline of 1060 is reached exactly by advance(60). The
  // wall clock moves the same 60 s: 1767225600 + 60 = 1767225660.
  platform::Clock::current().scheduleTimer(platform::TimeBase::kMonotonic, 1060.0, [&] { fired = true; });
  clock().advance(60);
  EXPECT_TRUE(fired);
  EXPECT_EQ(platform::now(), 1767225660.0);
}

TEST_F(PlatformFixtureTest, InfoPlistHelpersWriteWhatOthersRead) {
  env().setInfoPlistValue("VORLIX_ANALYTICS_TCF_DATA_ENABLED", platform::Object::boolean(false));
  // setInfoPlistValue rewrote the file and dropped the cached main bundle, so this read sees the
  // new value without a relaunch.
  EXPECT_EQ(platform::Bundle::main()->objectForInfoDictionaryKey("VORLIX_ANALYTICS_TCF_DATA_ENABLED"),
            platform::Object::boolean(false));
  env().removeInfoPlistValue("VORLIX_ANALYTICS_TCF_DATA_ENABLED");
  EXPECT_FALSE(platform::Bundle::main()->objectForInfoDictionaryKey("VORLIX_ANALYTICS_TCF_DATA_ENABLED"));

  env().writeServiceInfoPlist("1:42:ios:7");
  EXPECT_EQ(platform::Bundle::main()->pathForResource("VorlixService-Info", "plist"), env().serviceInfoPlistPath());
  // Both files as an independent reader sees them.
  std::string read = pythonOutput(
      "import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb'))['CFBundleIdentifier'], "
      "plistlib.load(open(sys.argv[2],'rb'))['VORLIX_APP_ID'])",
      {env().bundleDirectory() + "/Info.plist", env().serviceInfoPlistPath()});
  // Python's print joins both values with a space and ends with a newline.
  EXPECT_EQ(read, "com.vorlix.tests 1:42:ios:7\n");
  env().removeServiceInfoPlist();
  EXPECT_FALSE(platform::Bundle::main()->pathForResource("VorlixService-Info", "plist"));
}

TEST_F(PlatformFixtureTest, LocaleAndTimeZoneAreSettable) {
  env().setLocale("de_DE", std::vector<std::string>{"de-DE", "en"});
  env().setTimeZone("Asia/Kolkata");
  EXPECT_EQ(platform::Locale::current().identifier(), "de_DE");
  EXPECT_EQ(platform::Locale::preferredLanguages(), (std::vector<std::string>{"de-DE", "en"}));
  EXPECT_EQ(platform::TimeZone::current().name(), "Asia/Kolkata");
  // Asia/Kolkata is 5.5 hours ahead of GMT: 5.5 × 3600 = 19800.
  EXPECT_EQ(platform::TimeZone::current().secondsFromGMT(), 19800);
  EXPECT_EQ(vlx::test::env("TZ"), "Asia/Kolkata");
}

TEST_F(PlatformFixtureTest, LogCapturesSeeBothLoggers) {
  platform::systemLog("fixture system line");
  QPLOSLogDebug("subsystem", "[Tag]", false, "I-TST000001", "fixture %s line", "logger");
  EXPECT_TRUE(env().systemLogContains("fixture system line"));
  auto entries = loggerCapture().entriesWithCode("I-TST000001");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "fixture logger line");
  // The capture records entries below the logger level; `printed` tells whether the logger also
  // output them.
  EXPECT_FALSE(entries[0].printed);  // debug is below the default level
}

TEST_F(PlatformFixtureTest, NewContainerIsEmptyAndRelaunched) {
  ASSERT_TRUE(platform::UserDefaults::standard()->setObject(platform::Object::integer(1), kSharedKey));
  std::string old = env().containerDirectory();
  // useNewContainer also relaunches, so UserDefaults::standard() below is a new object reading the
  // empty container.
  std::string fresh = env().useNewContainer();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(platform::AppContainer::rootDirectory(), fresh);
  EXPECT_FALSE(platform::UserDefaults::standard()->objectForKey(kSharedKey));
}

// The classes the app's start-up registers are there, as they are in the running app.
TEST_F(PlatformFixtureTest, ThePlatformClassesAreRegistered) {
  platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  for (const char* name : {"UIApplication", "UIViewController", "VLXApp", "VLXConfiguration", "VLXInstallations"}) {
    EXPECT_TRUE(registry.hasClass(name)) << name;
  }
  EXPECT_TRUE(registry.respondsToSelector("UIApplication", "sharedApplication"));
  EXPECT_TRUE(registry.instancesRespondToSelector("UIViewController", "viewDidAppear:"));
  // Called through the registry, and false because this fresh environment has configured no app.
  EXPECT_EQ(registry.callClassMethod("VLXApp", "isDefaultAppConfigured"), platform::Object::boolean(false));
}

TEST(TestEnvironmentTest, DestructionRestoresEverything) {
  platform::ProcessInfo& info = platform::ProcessInfo::shared();
  const char* names[] = {"APP_CONTAINER", "APP_BUNDLE", "APP_KEYCHAIN_DIR", "HOME", "LANG", "TZ",
                         "QPL_NETWORK_HOST_MAP", "VLX_FIXTURE_EXTRA"};
  std::map<std::string, std::optional<std::string>> before;
  for (const char* name : names) before[name] = info.environmentValue(name);
  std::vector<std::string> argumentsBefore = info.arguments();
  int levelBefore = QPLLoggerLevel();
  // Pointers taken before any environment exists, compared once it has been destroyed.
  platform::Clock* clockBefore = &platform::Clock::current();
  platform::FileSystem* fileSystemBefore = &platform::FileSystem::current();

  std::string root;
  platform::Clock* manual = nullptr;
  {
    TestEnvironment environment;
    root = environment.rootDirectory();
    manual = &environment.clock();
    environment.setEnvironmentValue("VLX_FIXTURE_EXTRA", "1");
    environment.setEnvironmentValue("HOME", "/elsewhere");
    environment.setLaunchArguments({"-VLXDebugEnabled"});
    // Installed inside the environment without its help; the destructor must still uninstall it.
    platform::FileSystem::install(std::make_shared<platform::FaultingFileSystem>());
    QPLSetLoggerLevel(kQPLLoggerLevelDebug);
    // The program's path stays first; setLaunchArguments replaces only what follows it.
    EXPECT_EQ(info.arguments().size(), 2u);
    EXPECT_EQ(info.arguments()[1], "-VLXDebugEnabled");
  }
  for (const char* name : names) EXPECT_EQ(info.environmentValue(name), before[name]) << name;
  EXPECT_EQ(info.arguments(), argumentsBefore);
  EXPECT_EQ(QPLLoggerLevel(), levelBefore);
  // Not the manual clock, and the very clock that was current before.
  EXPECT_NE(&platform::Clock::current(), manual);
  EXPECT_EQ(&platform::Clock::current(), clockBefore);
  EXPECT_EQ(&platform::FileSystem::current(), fileSystemBefore);
  // The destructor removed the whole temporary folder.
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace vlx::test
