/*
 * Drives VLXApp::configure through a test environment that writes the service-info plist,
 * info-plist values and launch arguments. StartRecorder stands in for the analytics layer's start
 * hook and counts its calls. The tests cover one app per process under repeated and concurrent
 * calls, failures that leave no app, the collection switches, relaunch, component lookup, library
 * registration, logger level and registry access.
 */
#include "platform/core/VLXApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/VLXConfiguration.h"
#include "platform/core/VLXVersion.h"
#include "platform/foundation/class_registry.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Records every call of the analytics start hook.
struct StartRecorder {
  std::mutex mu;
  int calls = 0;
  std::shared_ptr<VLXAnalyticsConfiguration> configuration;
  std::shared_ptr<VLXOptions> options;
  // Filled from a value the hook reads before it locks mu, so the hook never holds its own mutex
  // while calling into VLXApp.
  bool appConfiguredWhenCalled = false;

  void install() {
    VLXApp::registerAnalyticsStartHook([this](std::shared_ptr<VLXAnalyticsConfiguration> c, std::shared_ptr<VLXOptions> o) {
      bool configured = VLXApp::isDefaultAppConfigured();
      std::lock_guard<std::mutex> lock(mu);
      ++calls;
      configuration = std::move(c);
      options = std::move(o);
      appConfiguredWhenCalled = configured;
    });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class VLXAppTest : public vlx::test::PlatformTest {
 protected:
  StartRecorder start_;
};

TEST_F(VLXAppTest, ConfigureTwiceMakesOneAppAndStartsAnalyticsOnce) {
  env().writeServiceInfoPlist(Dictionary{{"VORLIX_APP_ID", Object("1:1234567890:ios:abcdef")},
                                         {"OTHER_KEY", Object("ignored")}});
  // Both info-plist switches are set against their defaults so the options read by the hook show
  // they were honoured.
  env().setInfoPlistValue("TAMSOREL_ANALYTICS_COLLECTION_ENABLED", Object::boolean(false));
  env().setInfoPlistValue("TAMSOREL_ANALYTICS_COLLECTION_DEACTIVATED", Object::boolean(true));
  start_.install();
  EXPECT_FALSE(VLXApp::isDefaultAppConfigured());
  EXPECT_EQ(VLXApp::defaultApp(), nullptr);

  ASSERT_TRUE(VLXApp::configure());
  std::shared_ptr<VLXApp> first = VLXApp::defaultApp();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isDefaultApp());
  EXPECT_FALSE(env().systemLogContains("already been configured"));

  EXPECT_TRUE(VLXApp::configure());
  EXPECT_EQ(VLXApp::defaultApp(), first);
  // The second call returns true, leaves the same app in place and only writes this tagged log
  // line.
  EXPECT_TRUE(env().systemLogContains("[VLXCore][I-COR000003] The default app has already been configured."));

  ASSERT_EQ(start_.count(), 1);
  EXPECT_TRUE(start_.appConfiguredWhenCalled);  // the public API's guard already passes
  EXPECT_EQ(start_.configuration, VLXAnalyticsConfiguration::sharedInstance());
  ASSERT_NE(start_.options, nullptr);
  EXPECT_EQ(start_.options, first->options());
  EXPECT_EQ(start_.options->vorlixAppID(), "1:1234567890:ios:abcdef");
  EXPECT_FALSE(start_.options->isAnalyticsCollectionEnabled());
  EXPECT_TRUE(start_.options->isAnalyticsCollectionDeactivated());
}

TEST_F(VLXAppTest, ConcurrentConfigureMakesOneAppAndOneStart) {
  // Only an app ID is needed for configure to succeed.
  env().writeServiceInfoPlist("1:1:ios:1");
  start_.install();
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  // One slot per thread, and each thread writes only its own slot; the joins make those writes
  // visible without a lock.
  std::vector<std::shared_ptr<VLXApp>> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (VLXApp::configure()) ++succeeded;
      seen[i] = VLXApp::defaultApp();
    });
  }
  for (auto& t : threads) t.join();
  // All eight threads get true: the threads that did not make the app take the already-configured
  // path, which also returns true.
  EXPECT_EQ(succeeded.load(), 8);
  // Exactly one thread made the app, so the hook ran once.
  EXPECT_EQ(start_.count(), 1);
  for (const auto& app : seen) EXPECT_EQ(app, VLXApp::defaultApp());
}

TEST_F(VLXAppTest, WithoutAStartHookTheAppIsStillMade) {
  env().writeServiceInfoPlist("1:1:ios:1");
  EXPECT_TRUE(VLXApp::configure());
  EXPECT_TRUE(VLXApp::isDefaultAppConfigured());
}

TEST_F(VLXAppTest, ConfigureFailuresMakeNoAppAndLogTheReason) {
  struct Case {
    const char* name;
    // Sets up the service-info plist.
    std::function<void(vlx::test::TestEnvironment&)> prepare;
    int64_t code;
    const char* logged;
  };
  // Each case breaks the plist in its own way and gives the expected error code plus a fragment of
  // the logged reason. The empty-string and integer IDs both count as a missing app ID.
  const std::vector<Case> cases = {
      {"missing file", [](auto& env) { env.removeServiceInfoPlist(); }, kVLXErrorCodeServiceInfoMissing,
       "Could not locate configuration file: 'VorlixService-Info.plist'."},
      {"not a plist", [](auto& env) { env.writeServiceInfoPlistBytes("VORLIX_APP_ID = 1"); },
       kVLXErrorCodeServiceInfoInvalid, "cannot be read"},
      {"an array", [](auto& env) { env.writeServiceInfoPlistBytes(
                                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                                       "<array><string>VORLIX_APP_ID</string></array></plist>\n"); },
       kVLXErrorCodeServiceInfoInvalid, "does not hold a dictionary"},
      {"no app ID", [](auto& env) { env.writeServiceInfoPlist(Dictionary{{"API_KEY", Object("k")}}); },
       kVLXErrorCodeMissingAppID, "VORLIX_APP_ID"},
      {"empty app ID", [](auto& env) { env.writeServiceInfoPlist(std::string()); }, kVLXErrorCodeMissingAppID,
       "VORLIX_APP_ID"},
      {"numeric app ID",
       [](auto& env) { env.writeServiceInfoPlist(Dictionary{{"VORLIX_APP_ID", Object::integer(12)}}); },
       kVLXErrorCodeMissingAppID, "VORLIX_APP_ID"},
  };
  start_.install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start with no default app, since configure on an existing app only logs.
    env().relaunch();
    c.prepare(env());
    // A fresh capture per case, so one case's lines cannot satisfy the next case's search.
    platform::SystemLogCapture log;
    platform::Error error;
    EXPECT_FALSE(VLXApp::configure(&error));
    EXPECT_EQ(error.domain(), kVLXErrorDomain);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_FALSE(VLXApp::isDefaultAppConfigured());
    EXPECT_EQ(VLXApp::defaultApp(), nullptr);
    bool found = false;
    for (const std::string& line : log.lines()) {
      // rfind with position 0 is a prefix test: the line must start with the core tag and the
      // configure-failed code, and contain the case's fragment anywhere.
      if (line.rfind("[VLXCore][I-COR000012] ", 0) == 0 && line.find(c.logged) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << "no error line containing: " << c.logged;
  }
  // No failed configure ever reaches the start hook.
  EXPECT_EQ(start_.count(), 0);

  // A failure is not remembered: once the file is right, configure makes the app.
  env().writeServiceInfoPlist("1:2:ios:3");
  // Configure succeeds right after the failures, and the hook then runs for the first time.
  EXPECT_TRUE(VLXApp::configure());
  EXPECT_EQ(start_.count(), 1);
}

TEST_F(VLXAppTest, CollectionSwitchesComeFromInfoPlistNumbers) {
  struct Case {
    std::optional<Object> enabled;
    std::optional<Object> deactivated;
    bool expectEnabled;
    bool expectDeactivated;
  };
  // The first case leaves both keys absent, giving enabled true and deactivated false. The fourth
  // uses integers: 0 turns enabling off and 2 counts as deactivated, so any number is read for its
  // truth.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, false},
      {Object::boolean(false), Object::boolean(false), false, false},
      {Object::boolean(true), Object::boolean(true), true, true},
      {Object::integer(0), Object::integer(2), false, true},
      // Not numbers: the defaults, whatever the text says.
      {Object("NO"), Object("YES"), true, false},
  };
  env().writeServiceInfoPlist("1:1:ios:1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enabled ? c.enabled->description() : "absent");
    if (c.enabled) env().setInfoPlistValue(kVLXInfoCollectionEnabledKey, *c.enabled);
    else env().removeInfoPlistValue(kVLXInfoCollectionEnabledKey);
    if (c.deactivated) env().setInfoPlistValue(kVLXInfoCollectionDeactivatedKey, *c.deactivated);
    else env().removeInfoPlistValue(kVLXInfoCollectionDeactivatedKey);
    // A fresh default app is needed per case; a second configure on an existing app would keep its
    // old options.
    env().relaunch();
    ASSERT_TRUE(VLXApp::configure());
    std::shared_ptr<VLXOptions> options = VLXApp::defaultApp()->options();
    EXPECT_EQ(options->isAnalyticsCollectionEnabled(), c.expectEnabled);
    EXPECT_EQ(options->isAnalyticsCollectionDeactivated(), c.expectDeactivated);
  }
}

TEST_F(VLXAppTest, RelaunchConfiguresAndStartsAgain) {
  env().writeServiceInfoPlist("1:1:ios:1");
  start_.install();
  ASSERT_TRUE(VLXApp::configure());
  std::shared_ptr<VLXApp> first = VLXApp::defaultApp();
  env().relaunch();
  EXPECT_FALSE(VLXApp::isDefaultAppConfigured());
  ASSERT_TRUE(VLXApp::configure());
  EXPECT_NE(VLXApp::defaultApp(), first);
  EXPECT_EQ(start_.count(), 2);  // the hook survives a relaunch, as linked code does
}

// A library class as the connector registers it: its components answer through their blocks.
class VLXAppComponentsTest : public VLXAppTest {
 protected:
  struct Made : platform::Instance {
    explicit Made(int n) : serial(n) {}
    std::string className() const override { return "Made"; }
    int serial;
  };

  void registerLibraryClass(const std::string& className) {
    platform::ClassInfo info;
    info.name = className;
    info.protocols = {kVLXLibraryProtocol};
    // The class method answers two components and one string, so the container must keep the
    // components and log the string.
    info.classMethods[kVLXComponentsToRegisterSelector] = [this](const platform::Array&) {
      // This block leaves the cacheable flag alone, so every lookup runs it again.
      auto fresh = VLXComponent::componentWithProtocol("TestInterop", [this](VLXComponentContainer&, bool*) {
        return std::make_shared<Made>(++made_);
      });
      auto cached = VLXComponent::componentWithProtocol("CachedInterop", [this](VLXComponentContainer&, bool* cacheable) {
        *cacheable = true;
        return std::make_shared<Made>(++made_);
      });
      return Object(platform::Array{Object(std::shared_ptr<const platform::Instance>(fresh)),
                                    Object(std::shared_ptr<const platform::Instance>(cached)),
                                    Object("not a component")});
    };
    platform::ClassRegistry::shared().registerClass(std::move(info));
  }

  std::atomic<int> made_{0};
};

TEST_F(VLXAppComponentsTest, ContainerAnswersThroughTheCreationBlocks) {
  registerLibraryClass("VLXTestLibrary");
  VLXApp::registerInternalLibrary("VLXTestLibrary", "test-library", "1.0");
  // Registered with VLXApp but absent from the class registry, so building the container logs it
  // as not linked and continues.
  VLXApp::registerInternalLibrary("VLXMissingLibrary", "missing-library", "2.0");
  env().writeServiceInfoPlist("1:1:ios:1");
  ASSERT_TRUE(VLXApp::configure());
  EXPECT_EQ(made_.load(), 0);  // nothing is made before it is asked for

  VLXComponentContainer& container = VLXApp::defaultApp()->container();
  auto a = container.instanceForProtocol<Made>("TestInterop");
  auto b = container.instanceForProtocol<Made>("TestInterop");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);  // a new instance each time the block leaves the flag alone
  EXPECT_EQ(made_.load(), 2);

  auto c = container.instanceForProtocol<Made>("CachedInterop");
  EXPECT_EQ(container.instanceForProtocol<Made>("CachedInterop"), c);
  // The count is 3: two uncached instances plus one cached one, because the second CachedInterop
  // lookup never runs the block.
  EXPECT_EQ(made_.load(), 3);

  // A protocol no library provided answers null instead of failing.
  EXPECT_EQ(container.instanceForProtocol("UnknownInterop"), nullptr);
  EXPECT_TRUE(env().systemLogContains("VLXMissingLibrary is not linked"));
  EXPECT_TRUE(env().systemLogContains("not a component"));
}

TEST_F(VLXAppComponentsTest, LibraryRegistrationRefusesBadAndDuplicateEntries) {
  VLXApp::registerInternalLibrary("VLXAnalyticsConnector", "tamsorel-analytics", "11.15.0");
  // Only the first call is kept: the same name again is a duplicate, and an empty class name or
  // empty name is refused.
  VLXApp::registerInternalLibrary("OtherClass", "tamsorel-analytics", "1.0");
  VLXApp::registerInternalLibrary("", "nameless-class", "1.0");
  VLXApp::registerInternalLibrary("NamelessLibrary", "", "1.0");
  std::vector<VLXApp::Library> libraries = VLXApp::registeredLibraries();
  ASSERT_EQ(libraries.size(), 1u);
  EXPECT_EQ(libraries[0].className, "VLXAnalyticsConnector");
  EXPECT_EQ(libraries[0].version, "11.15.0");
  EXPECT_TRUE(env().systemLogContains("tamsorel-analytics is already registered"));
}

TEST_F(VLXAppTest, DebugLaunchArgumentsSetTheLoggerLevel) {
  env().writeServiceInfoPlist("1:1:ios:1");
  struct Case {
    std::vector<std::string> arguments;
    int levelBefore;
    int levelAfter;
  };
  // The third case passes both flags and ends at debug. The last case's unrelated argument leaves
  // the level exactly where it was set.
  const std::vector<Case> cases = {
      {{"-VLXDebugEnabled"}, kQPLLoggerLevelNotice, kQPLLoggerLevelDebug},
      {{"-VLXDebugDisabled"}, kQPLLoggerLevelDebug, kQPLLoggerLevelNotice},
      {{"-VLXDebugDisabled", "-VLXDebugEnabled"}, kQPLLoggerLevelNotice, kQPLLoggerLevelDebug},
      {{"-OtherArgument"}, kQPLLoggerLevelWarning, kQPLLoggerLevelWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    env().relaunch();
    env().setLaunchArguments(c.arguments);
    // The level is set before configure, so any change must come from the launch arguments.
    QPLSetLoggerLevel(c.levelBefore);
    ASSERT_TRUE(VLXApp::configure());
    EXPECT_EQ(QPLLoggerLevel(), c.levelAfter);
  }
}

TEST_F(VLXAppTest, RegistrationPutsTheCoreClassesInTheRegistry) {
  platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  for (const char* name : {"VLXApp", "VLXConfiguration", "VLXInstallations"}) {
    EXPECT_TRUE(registry.hasClass(name)) << name;
  }
  // Class methods called by name through the registry answer wrapped Objects, here Booleans.
  EXPECT_EQ(registry.callClassMethod("VLXApp", "isDefaultAppConfigured"), Object::boolean(false));
  env().writeServiceInfoPlist("1:1:ios:1");
  EXPECT_EQ(registry.callClassMethod("VLXApp", "configure"), Object::boolean(true));
  EXPECT_EQ(registry.callClassMethod("VLXApp", "isDefaultAppConfigured"), Object::boolean(true));
  std::optional<Object> app = registry.callClassMethod("VLXApp", "defaultApp");
  ASSERT_TRUE(app);
  // The wrapped instance is the same object as the static accessor returns.
  EXPECT_EQ(app->instanceAs<VLXApp>(), VLXApp::defaultApp());
}

TEST(VLXVersionTest, VersionAndLogTag) {
  // Fixes the family version string and the analytics log tag.
  EXPECT_EQ(VLXTamsorelVersion(), "11.15.0");
  EXPECT_STREQ(kVLXLoggerAnalytics, "[VLXAnalytics]");
}

}  // namespace
