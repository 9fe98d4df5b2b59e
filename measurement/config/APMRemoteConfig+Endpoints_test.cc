// The URLs the configuration hands out: the configuration request, uploads (host by tracking
// authorisation, upload subdomain) and server-side tagging (the switches, the rollout, the URL
// and the header).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/NSString+Bit.h"
#include "measurement/config/APMDefaultIdentitySupport.h"
#include "measurement/config/APMPlatformIdentitySupport.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigTestSupport_test.h"
#include "platform/adservices/advertising.h"
#include "platform/core/deployment.h"
#include "platform/foundation/url.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "tests/support/platform_fixture.h"

namespace {

using namespace remote_config_test;
using platform::Dictionary;
using platform::Object;

// The expected hosts: the plain analytics host, and the one used when tracking is authorised.
constexpr const char* kHost = platform::deployment::kAnalyticsHost;
constexpr const char* kTwinHost = platform::deployment::kAnalyticsTrackingAuthorizedHost;

class APMRemoteConfigEndpointsTest : public vlx::test::PlatformTest {
 protected:
  // Each test starts with the ad-services classes and the bridge registered. Both shared identity
  // supports are dropped so they are rebuilt over this test's classes, and the tracking status is
  // 0, which is not authorised.
  APMRemoteConfigEndpointsTest() {
    platform::registerAdServicesClasses();
    APMRegisterPlatformIdentitySupport();
    APMPlatformIdentitySupport::resetSharedInstanceForTesting();
    APMDefaultIdentitySupport::resetSharedInstanceForTesting();
    QPLAppEnvironmentUtil::setSystemVersion("17.5");
    platform::ATTrackingManager::setTrackingAuthorizationStatus(0);
    // A named persisted store lets tests set the app instance ID that the rollout hashes.
    persistedConfig_ = APMPersistedConfig::initWithSuiteName("com.vorlix.tests.remoteconfig");
    // The fixture's config is bound to the fake database, so apply() can store a configuration
    // before applying it.
    config_ = APMRemoteConfig::initWithAppID(kAppID, database_, persistedConfig_, nullptr);
  }
  // Undoes the process-wide state a test may have changed: the preview provider, the tracking
  // status and both shared instances.
  ~APMRemoteConfigEndpointsTest() override {
    APMRemoteConfig::setSQTRPreviewHeadersProvider(nullptr);
    platform::ATTrackingManager::setTrackingAuthorizationStatus(0);
    APMPlatformIdentitySupport::resetSharedInstanceForTesting();
    APMDefaultIdentitySupport::resetSharedInstanceForTesting();
  }

  // Fails the test at once if the configuration is not both stored and applied, for example on an
  // app ID mismatch.
  void apply(const apmpb::MeasurementConfig& config) { ASSERT_TRUE(config_->updateMeasurementConfig(Decode(config))); }
  // A null url or attURL leaves that field unset, but the SQTR message itself is always present
  // with the given rollout.
  static apmpb::MeasurementConfig TaggingConfig(const char* url, int32_t rollout, const char* attURL = nullptr,
                                                const char* serverInfo = nullptr) {
    apmpb::MeasurementConfig config = SettingsConfig();
    auto* sqtr = config.mutable_sqtr_setting();
    if (url) sqtr->set_upload_url(url);
    sqtr->set_rollout_percentage(rollout);
    if (attURL) sqtr->set_att_upload_url(attURL);
    if (serverInfo) sqtr->set_server_info(serverInfo);
    return config;
  }

  // Records log entries so tests can check their codes, levels and messages.
  APMMonitorCapture capture_;
  std::shared_ptr<FakeDatabase> database_ = std::make_shared<FakeDatabase>();
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMRemoteConfig> config_;
};

TEST_F(APMRemoteConfigEndpointsTest, TheConfigurationURLCarriesTheAppIDAsOnePathSegmentAndTheQuery) {
  const auto url = config_->remoteConfigURLWithPlatform("ios", 120300, 0);
  ASSERT_TRUE(url);
  // The query keys are expected in the order kvq_version, platform, runtime_version.
  EXPECT_EQ(url->absoluteString(), std::string("https://") + kHost +
                                       "/config/app/1:123:ios:abc?kvq_version=120300&platform=ios&runtime_version=0");

  // App IDs that would break the path come back whole from the decoded path.
  for (const std::string appID : {"1:123:ios:abc", "a/b", "x y?z#w", "%41", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(appID);
    // No persisted config is passed here, because building the URL does not need one.
    auto config = APMRemoteConfig::initWithAppID(appID, database_, nullptr);
    // The platform name with a space checks that query values are percent-encoded too, as %20.
    const auto built = config->remoteConfigURLWithPlatform("i os", 1, 2);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->host(), kHost);
    EXPECT_EQ(built->scheme(), "https");
    // One segment: no "/" after the prefix, and the segment decodes to the app ID.
    EXPECT_EQ(built->components().percentEncodedPath().find('/', std::string("/config/app/").size()),
              std::string::npos);
    EXPECT_EQ(built->path(), "/config/app/" + appID);
    EXPECT_EQ(built->query(), "kvq_version=1&platform=i%20os&runtime_version=2");
  }

  struct Refusal {
    std::shared_ptr<APMRemoteConfig> config;
    const char* platformName;
    int64_t code;
    const char* message;
  };
  // The fixture's config has an app ID but is given an empty platform; the default instance is
  // refused for its empty app ID.
  const Refusal refusals[] = {
      {config_, "", 29010, "Cannot create a URL to fetch a configuration with empty platform"},
      {APMRemoteConfig::defaultInstance(), "ios", 29021,
       "Cannot create a URL to fetch a configuration with empty app ID"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.code);
    // Cleared for each case so that the count below covers only this call.
    capture_.clear();
    EXPECT_EQ(r.config->remoteConfigURLWithPlatform(r.platformName, 1, 0), std::nullopt);
    const auto entries = capture_.entriesWithCode(r.code);
    // Each refusal is logged exactly once, at level 2.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, 2);
    EXPECT_EQ(entries[0].message, r.message);
  }
}

TEST_F(APMRemoteConfigEndpointsTest, TheUploadURLFollowsTrackingAuthorisationAndTheSubdomain) {
  struct Case {
    uint64_t trackingStatus;
    std::optional<std::string> subdomain;
    std::string expected;
  };
  const std::string https = "https://";
  // Status 3 (authorised) switches to the twin host, while 0 and 2 keep the plain one, and the
  // subdomain prefixes whichever host is chosen. For the label limit, 64 characters is one too
  // many and 63 is accepted.
  const Case cases[] = {
      {0, std::nullopt, https + kHost + "/a"},
      {0, "eu", https + "eu." + kHost + "/a"},
      {2, "eu", https + "eu." + kHost + "/a"},  // denied
      {3, std::nullopt, https + kTwinHost + "/a"},
      {3, "eu", https + "eu." + kTwinHost + "/a"},
      {0, "", https + kHost + "/a"},
      // Not one host label: the upload stays on the analytics host.
      {0, "evil.example/", https + kHost + "/a"},
      {0, "a.b", https + kHost + "/a"},
      {0, "user@", https + kHost + "/a"},
      {0, std::string(64, 'x'), https + kHost + "/a"},
      {0, std::string(63, 'x'), https + std::string(63, 'x') + "." + kHost + "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.trackingStatus << " " << c.subdomain.value_or("(none)"));
    // Set before uploadURL() is called, since the host is chosen on each call.
    platform::ATTrackingManager::setTrackingAuthorizationStatus(c.trackingStatus);
    apmpb::MeasurementConfig config = SettingsConfig();
    // An empty subdomain is still set, and it reads back as present but empty.
    if (c.subdomain) config.set_upload_subdomain(*c.subdomain);
    apply(config);
    EXPECT_EQ(config_->uploadSubdomain(), c.subdomain);
    // An empty or non-label subdomain falls back to the bare host.
    EXPECT_EQ(config_->uploadURL().absoluteString(), c.expected);
  }
  // Without a configuration, the default instance too.
  platform::ATTrackingManager::setTrackingAuthorizationStatus(0);
  // The default instance has no parsed configuration, so no subdomain applies.
  EXPECT_EQ(APMRemoteConfig::defaultInstance()->uploadURL().absoluteString(), https + kHost + "/a");
}

TEST_F(APMRemoteConfigEndpointsTest, ServerSideTaggingNeedsEverySwitchThenPreviewOrTheRollout) {
  struct Case {
    const char* name;
    std::optional<Object> plist;       // Info.plist switch; none: absent
    const char* setting;               // "measurement.sqtr_upload_enabled"; null: absent
    const char* url;                   // upload URL; null: absent
    int32_t rollout;
    std::optional<std::string> appInstanceID;
    bool preview;
    bool enabled;
  };
  const std::optional<Object> on = Object::boolean(true);
  // A null setting leaves the setting out, and those cases show that an absent setting counts as
  // on. Preview is true in several failing cases to show it cannot override an earlier switch.
  // "over 100" admits even an empty ID because the 100 check comes first.
  const Case cases[] = {
      {"all on, everybody", on, nullptr, "https://t.example/u", 100, "ID", false, true},
      {"100 admits an instance without ID", on, nullptr, "https://t.example/u", 100, std::nullopt, false, true},
      {"over 100 too", on, nullptr, "https://t.example/u", 250, "", false, true},
      {"0 admits nobody", on, nullptr, "https://t.example/u", 0, "ID", false, false},
      {"negative admits nobody", on, nullptr, "https://t.example/u", -5, "ID", false, false},
      {"no ID below 100", on, nullptr, "https://t.example/u", 99, std::nullopt, false, false},
      {"preview beats the rollout", on, nullptr, "https://t.example/u", 0, std::nullopt, true, true},
      {"plist absent", std::nullopt, nullptr, "https://t.example/u", 100, "ID", true, false},
      {"plist NO", Object::boolean(false), nullptr, "https://t.example/u", 100, "ID", true, false},
      {"plist is text", Object("YES"), nullptr, "https://t.example/u", 100, "ID", true, false},
      {"plist 1", Object::integer(1), nullptr, "https://t.example/u", 100, "ID", false, true},
      {"setting off", on, "0", "https://t.example/u", 100, "ID", true, false},
      {"setting on", on, "1", "https://t.example/u", 100, "ID", false, true},
      {"no URL", on, nullptr, nullptr, 100, "ID", true, false},
      {"empty URL", on, nullptr, "", 100, "ID", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plist) {
      // Each case sets or removes the Info.plist value, the ID, the provider and the
      // configuration, so no case inherits another case's state.
      env().setInfoPlistValue(kAPMSQTRUploadEnabledPlistKey, *c.plist);
    } else {
      env().removeInfoPlistValue(kAPMSQTRUploadEnabledPlistKey);
    }
    persistedConfig_->setAppInstanceID(c.appInstanceID);
    // Any provider returning a dictionary is enough for preview to count; nullptr clears the
    // provider.
    APMRemoteConfig::setSQTRPreviewHeadersProvider(
        c.preview ? std::function<std::optional<Dictionary>()>(
                        [] { return Dictionary{{"X-Qtr-Server-Preview", Object("key")}}; })
                  : nullptr);
    apmpb::MeasurementConfig config = TaggingConfig(c.url, c.rollout);
    if (c.setting) {
      auto* setting = config.add_settings();
      setting->set_name("measurement.sqtr_upload_enabled");
      setting->set_value(c.setting);
    }
    apply(config);
    EXPECT_EQ(config_->SQTRUploadEnabled(), c.enabled);
  }
  // Without server-side tagging settings it is off whatever else holds.
  env().setInfoPlistValue(kAPMSQTRUploadEnabledPlistKey, Object::boolean(true));
  // SettingsConfig() carries no SQTR block, so tagging is off even with the Info.plist switch on.
  apply(SettingsConfig());
  EXPECT_FALSE(config_->SQTRUploadEnabled());
  // The default instance never has a configuration, so tagging is off there too.
  EXPECT_FALSE(APMRemoteConfig::defaultInstance()->SQTRUploadEnabled());
}

// The rollout bucket of an app instance is FNV-1a (64 bits) of its ID modulo 100, checked against
// the published FNV-1a test vectors; across many IDs the share admitted follows the percentage.
TEST_F(APMRemoteConfigEndpointsTest, TheRolloutBucketIsTheIDsFNV1aHashModulo100) {
  env().setInfoPlistValue(kAPMSQTRUploadEnabledPlistKey, Object::boolean(true));
  const struct {
    const char* id;
    uint64_t fnv1a64;
  } vectors[] = {{"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.id);
    // The admission test is hash % 100 < rollout. A rollout equal to the bucket therefore excludes
    // the ID, and one more admits it.
    const int32_t bucket = static_cast<int32_t>(v.fnv1a64 % 100);
    persistedConfig_->setAppInstanceID(std::string(v.id));
    apply(TaggingConfig("https://t.example/u", bucket));
    EXPECT_FALSE(config_->SQTRUploadEnabled());
    apply(TaggingConfig("https://t.example/u", bucket + 1));
    EXPECT_TRUE(config_->SQTRUploadEnabled());
  }

  for (const int32_t percentage : {10, 50, 90}) {
    apply(TaggingConfig("https://t.example/u", percentage));
    int admitted = 0;
    for (int i = 0; i < 2000; ++i) {
      // The IDs are MD5 strings of the numbers 0 to 1999, giving a spread of inputs for the hash.
      persistedConfig_->setAppInstanceID(*apm_MD5String(platform::Number::int64(i).stringValue()));
      if (config_->SQTRUploadEnabled()) ++admitted;
    }
    // 2000 IDs times percentage / 100 gives 20 * percentage expected admissions, for example 1000
    // at 50. The tolerance of 120 allows for the spread.
    EXPECT_NEAR(admitted, 20 * percentage, 120) << percentage;
  }
}

TEST_F(APMRemoteConfigEndpointsTest, TheTaggingURLAndHeader) {
  struct Case {
    const char* name;
    uint64_t trackingStatus;
    const char* url;
    const char* attURL;
    std::optional<std::string> expected;
  };
  // Authorised (3) prefers the ATT URL when it is absolute. A missing, unparsable or relative ATT
  // URL falls back to the plain URL, and a plain URL that is not absolute gives none.
  const Case cases[] = {
      {"plain", 0, "https://t.example/u", "https://att.example/u", "https://t.example/u"},
      {"authorised", 3, "https://t.example/u", "https://att.example/u", "https://att.example/u"},
      {"authorised, no twin URL", 3, "https://t.example/u", nullptr, "https://t.example/u"},
      {"authorised, twin URL broken", 3, "https://t.example/u", "not a url", "https://t.example/u"},
      {"authorised, twin URL relative", 3, "https://t.example/u", "/upload", "https://t.example/u"},
      {"URL broken", 0, "https://t.example/a b", nullptr, std::nullopt},
      {"URL relative", 0, "upload", nullptr, std::nullopt},
      {"no URL", 0, nullptr, "https://att.example/u", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ATTrackingManager::setTrackingAuthorizationStatus(c.trackingStatus);
    apply(TaggingConfig(c.url, 100, c.attURL));
    const auto url = config_->SQTRUploadURL();
    EXPECT_EQ(url ? std::optional<std::string>(url->absoluteString()) : std::nullopt, c.expected);
  }
  apply(SettingsConfig());
  // With no SQTR block there is no URL, whatever the tracking status.
  EXPECT_EQ(config_->SQTRUploadURL(), std::nullopt);

  apply(TaggingConfig("https://t.example/u", 100, nullptr, "srv-1"));
  // The server info is sent under the header x-sqtr-server-info.
  EXPECT_EQ(config_->SQTRUploadHTTPHeaders(), (Dictionary{{"x-sqtr-server-info", Object("srv-1")}}));
  apply(TaggingConfig("https://t.example/u", 100, nullptr, ""));
  // An empty server info yields no headers.
  EXPECT_EQ(config_->SQTRUploadHTTPHeaders(), std::nullopt);
}

}  // namespace
