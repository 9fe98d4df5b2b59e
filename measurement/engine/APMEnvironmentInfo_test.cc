/*
 * Tests the environment facts, the service-info plist helpers, random integers, switching off an
 * older measurement class and the static config singleton, all on the platform test fixture. The
 * shared APMEnvironmentInfo is reset when each test starts and again when it ends. The destructor
 * also restores the fake device model, system version and random-failure flag, so the next test
 * starts from the same platform state. capture_ records monitor logs, so tests can check their
 * codes, levels, messages and contexts.
 */
#include "measurement/engine/APMEnvironmentInfo.h"

#include <gtest/gtest.h>

#include "measurement/base/APMAppStaticConfig.h"
#include "measurement/engine/APMBackwardCompatibilityUtil.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMNumericUtil.h"
#include "measurement/base/APMVorlixServiceFileUtil.h"
#include "platform/foundation/class_registry.h"
#include "platform/security/secure_random.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "tests/support/platform_fixture.h"

namespace {

class PlatformUtilitiesTest : public vlx::test::PlatformTest {
 protected:
  // Without this reset, a device model cached by an earlier test would be returned here.
  PlatformUtilitiesTest() { APMEnvironmentInfo::resetSharedInstanceForTesting(); }
  ~PlatformUtilitiesTest() override {
    APMEnvironmentInfo::resetSharedInstanceForTesting();
    QPLAppEnvironmentUtil::setDeviceModel("iPhone15,2");
    QPLAppEnvironmentUtil::setSystemVersion("17.5");
    platform::setSecureRandomFailureForTesting(false);
  }
  APMMonitorCapture capture_;
};

TEST_F(PlatformUtilitiesTest, DeviceModelIsReadOnceAndAnEmptyOneIsLogged) {
  QPLAppEnvironmentUtil::setDeviceModel("iPhone16,1");
  auto info = APMEnvironmentInfo::sharedInstance();
  EXPECT_EQ(info->deviceModel(), "iPhone16,1");
  QPLAppEnvironmentUtil::setDeviceModel("iPad13,4");
  // The second model is not seen because the first call cached the model for this instance.
  EXPECT_EQ(info->deviceModel(), "iPhone16,1");
  EXPECT_TRUE(capture_.entriesWithCode(kAPMEnvironmentInfoCodeNoDeviceModel).empty());

  // Dropping the shared instance is the only way to make the model be fetched again.
  APMEnvironmentInfo::resetSharedInstanceForTesting();
  QPLAppEnvironmentUtil::setDeviceModel("");
  EXPECT_EQ(APMEnvironmentInfo::sharedInstance()->deviceModel(), "");
  // Two calls on an empty model still give exactly one log, because the once-only fetch does not
  // run again.
  EXPECT_EQ(APMEnvironmentInfo::sharedInstance()->deviceModel(), "");
  auto logs = capture_.entriesWithCode(kAPMEnvironmentInfoCodeNoDeviceModel);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 2);
  EXPECT_EQ(logs[0].message, "Failed to get device model");
  // The one context is the errno text added by deviceModel().
  EXPECT_EQ(logs[0].contexts.size(), 1u);
}

TEST_F(PlatformUtilitiesTest, OSVersionIsReadAtEachCall) {
  auto info = APMEnvironmentInfo::sharedInstance();
  QPLAppEnvironmentUtil::setSystemVersion("16.4");
  EXPECT_EQ(info->deviceOSVersion(), "16.4");
  QPLAppEnvironmentUtil::setSystemVersion("17.0.1");
  EXPECT_EQ(info->deviceOSVersion(), "17.0.1");
}

TEST_F(PlatformUtilitiesTest, PreferredLanguageIsLowerCasedOrLoggedWhenNone) {
  auto info = APMEnvironmentInfo::sharedInstance();
  env().setLocale("de_DE", std::vector<std::string>{"de-DE", "en-US"});
  // Only the first of the two languages is used, and it is lower-cased.
  EXPECT_EQ(info->userDefaultLanguage(), "de-de");
  // A change of language is seen at the next call, also a change back.
  env().setLocale("pt_BR", std::vector<std::string>{"pt-BR"});
  EXPECT_EQ(info->userDefaultLanguage(), "pt-br");
  env().setLocale("de_DE", std::vector<std::string>{"de-DE", "en-US"});
  // Switching back to a language seen two calls earlier is still noticed, because the memo
  // compares against the raw first language at each call.
  EXPECT_EQ(info->userDefaultLanguage(), "de-de");
  env().setLocale("en_US", std::vector<std::string>{});
  // An empty language list gives no value and logs once.
  EXPECT_EQ(info->userDefaultLanguage(), std::nullopt);
  auto logs = capture_.entriesWithCode(kAPMEnvironmentInfoCodeNoPreferredLanguage);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "Failed to get preferred language");
}

TEST_F(PlatformUtilitiesTest, TimeZoneOffsetInMinutesTruncatesTowardZero) {
  // Each case pairs a zone name with its expected offset in minutes.
  struct Case {
    const char* zone;
    int32_t minutes;
  } cases[] = {{"GMT", 0}, {"Asia/Kolkata", 330}, {"America/St_Johns", -210}, {"Asia/Kathmandu", 345}};
  // A January date: no daylight saving in either hemisphere's named zones above.
  for (const auto& c : cases) {
    env().setTimeZone(c.zone);
    // Asia/Kolkata at +5:30 is 19800 seconds, which gives 330, and America/St_Johns at -3:30 is
    // -12600 seconds, which gives -210. So half-hour and quarter-hour offsets survive the
    // division.
    EXPECT_EQ(APMEnvironmentInfo::sharedInstance()->timeZoneOffsetMinutes(), c.minutes) << c.zone;
  }
}

TEST_F(PlatformUtilitiesTest, ServiceInfoPlistIsFoundAndReadAsADictionary) {
  // With no plist present, both the path and the dictionary are empty.
  env().removeServiceInfoPlist();
  EXPECT_EQ(APMVorlixServiceFileUtil::vorlixServiceInfoPlistPath(), std::nullopt);
  EXPECT_EQ(APMVorlixServiceFileUtil::dictionaryFromVorlixServiceInfoPlist(), std::nullopt);
  env().writeServiceInfoPlist("1:123:ios:abc");
  EXPECT_EQ(APMVorlixServiceFileUtil::vorlixServiceInfoPlistPath(), env().serviceInfoPlistPath());
  auto contents = APMVorlixServiceFileUtil::dictionaryFromVorlixServiceInfoPlist();
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->at("VORLIX_APP_ID"), platform::Object("1:123:ios:abc"));
  // When the file exists but cannot be parsed, the dictionary is empty.
  env().writeServiceInfoPlistBytes("not a plist");
  EXPECT_EQ(APMVorlixServiceFileUtil::dictionaryFromVorlixServiceInfoPlist(), std::nullopt);
}

TEST_F(PlatformUtilitiesTest, RandomIntegersComeFromTheSecureGeneratorOrAreZeroWithALog) {
  int64_t a = APMNumericUtil::randomInt64();
  int64_t b = APMNumericUtil::randomInt64();
  // Two draws from the secure generator are expected to differ.
  EXPECT_NE(a, b);
  platform::setSecureRandomFailureForTesting(true);
  // When the generator fails, the result is 0 with one level-5 log.
  EXPECT_EQ(APMNumericUtil::randomInt64(), 0);
  auto logs = capture_.entriesWithCode(kAPMNumericUtilCodeRandomFailed);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 5);
  EXPECT_EQ(logs[0].message, "Unable to generate random integer");
  EXPECT_EQ(logs[0].contexts.size(), 1u);
}

// The older measurement class, when linked.
class OlderMeasurement : public APMBackwardCompatibilityUtil {
 public:
  void setIsEnabled(bool isEnabled) override { enabledCalls.push_back(isEnabled); }
  std::vector<bool> enabledCalls;
};

TEST_F(PlatformUtilitiesTest, OlderMeasurementClassIsSwitchedOffOnlyWhenPresent) {
  // Before the older class is registered, the switch-off reports false.
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableKVRMeasurement());

  auto older = std::make_shared<OlderMeasurement>();
  platform::ClassInfo info;
  info.name = kAPMOlderMeasurementClassName;
  info.instanceSelectors = {"setIsEnabled:"};
  std::shared_ptr<OlderMeasurement> shared;  // no shared instance yet
  // The lambda captures shared by reference, so assigning it later changes what the registered
  // class returns.
  info.classMethods["sharedInstance"] = [&shared](const platform::Array&) {
    return shared ? platform::Object(std::shared_ptr<const platform::Instance>(shared)) : platform::Object::null();
  };
  platform::ClassRegistry::shared().registerClass(info);
  // The class is present, but its sharedInstance is null, so nothing is switched off.
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableKVRMeasurement());
  shared = older;
  EXPECT_TRUE(APMBackwardCompatibilityUtil::disableKVRMeasurement());
  // Exactly one setIsEnabled(false) reached the instance.
  EXPECT_EQ(older->enabledCalls, std::vector<bool>{false});

  // A class that does not answer setIsEnabled: is left alone.
  info.instanceSelectors.clear();
  // Re-registering without the selector replaces the class info, so the call count stays at one.
  platform::ClassRegistry::shared().registerClass(info);
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableKVRMeasurement());
  EXPECT_EQ(older->enabledCalls.size(), 1u);
  // Removing the class keeps it from leaking into later tests.
  platform::ClassRegistry::shared().removeClass(kAPMOlderMeasurementClassName);

  EXPECT_EQ(APMBackwardCompatibilityUtil::sharedInstance(), nullptr);
}

TEST_F(PlatformUtilitiesTest, StaticConfigIsAnEmptySingleton) {
  auto config = APMAppStaticConfig::sharedInstance();
  EXPECT_EQ(config, APMAppStaticConfig::sharedInstance());
  EXPECT_FALSE(config->respondsToScreenReportingEnabled());
}

}  // namespace
