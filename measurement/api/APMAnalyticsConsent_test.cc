// The front end's consent setters: validation, sources and priorities, persistence (read back by
// an outside plist reader), loading after a relaunch, concurrent changes and what a change passes
// on through the event and user-property entry points to the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measurement/api/APMAnalytics.h"

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement_config.pb.h"
#include "measurement/api/APMAnalyticsTCFFrontEnd.h"
#include "measurement/api/APMAnalytics_test_util.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMTCFClient.h"
#include "measurement/config/APMTCFData.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/dispatch.h"
#include "tests/support/temp_files.h"

namespace {

using apm_analytics_test::FrontEndTest;
using platform::Array;
using platform::Dictionary;
using platform::Object;

class APMAnalyticsConsentTest : public FrontEndTest {
 protected:
  // Back to a process that has never seen consent.
  void forgetConsent() {
    // Clearing the public consent first and then the consent util's state leaves neither layer
    // holding settings or a source; the monitor is cleared last so that log entries written while
    // clearing do not count in a test's later checks.
    APMAnalytics::clearConsent();
    APMConsentSettingsUtil::resetForTesting();
    monitor().clear();
  }
  // Returns the consent util's in-memory settings, or an empty Dictionary when it holds none, so
  // "nothing stored" and "stored but empty" compare the same in the assertions.
  static Dictionary liveSettings() { return APMConsentSettingsUtil::consentSettings().value_or(Dictionary()); }
};

TEST_F(APMAnalyticsConsentTest, InvalidValuesAreDroppedOneByOne) {
  // Of the three entries only ad_storage survives: "yes" is not a valid value and raises the
  // single invalid-value entry with "yes" as its context, while other_type is dropped without
  // raising one.
  APMAnalytics::setConsent({{"ad_storage", "granted"}, {"analytics_storage", "yes"}, {"other_type", "denied"}});
  const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeInvalidConsentValue);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].message, "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting");
  EXPECT_EQ(lines[0].contexts, Array{Object("yes")});
  EXPECT_EQ(liveSettings(), (Dictionary{{"ad_storage", "granted"}}));
  // A call without a key counts as the measurement API source, in the live state and in what the
  // suite persisted alike.
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceMeasurementAPI);
  EXPECT_EQ(APMAnalytics::consentSettings1P(), (Dictionary{{"ad_storage", "granted"}}));
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), kAPMConsentSourceMeasurementAPI);
}

TEST_F(APMAnalyticsConsentTest, NothingValidLeftIsDiscarded) {
  struct Case {
    const char* name;
    Dictionary consent;
    // How many invalid-value entries the case must raise before the whole call is found to hold
    // nothing usable.
    size_t invalidLines;
  };
  // An empty input or a name that is not a consent type raises no invalid-value entry; the wrong
  // case "Granted" raises one; a boolean and an integer raise one each, so two.
  const Case cases[] = {
      {"empty", {}, 0},
      {"no consent type", {{"personalization", "granted"}}, 0},
      {"value not granted or denied", {{"ad_storage", "Granted"}}, 1},
      {"value not a string", {{"ad_storage", Object::boolean(true)}, {"ad_user_data", Object::integer(1)}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the monitor is cleared per case, because no case stores any consent that a later case
    // could see.
    monitor().clear();
    APMAnalytics::setConsent(c.consent, kAPMConsentSettings3PKey);
    EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeInvalidConsentValue).size(), c.invalidLines);
    // However the single values failed, the call as a whole is discarded once and reported under
    // the empty-consent code.
    EXPECT_EQ(codesLogged(kAPMAnalyticsCodeEmptyConsent), std::vector<int64_t>{3});
    EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeEmptyConsent)[0].message, "Discarding empty consent settings");
    EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceUnset);
    // A discarded call writes nothing to the suite, not even the source key.
    EXPECT_FALSE(APMAnalytics::suite()->objectForKey(kAPMConsentSourceKey).has_value());
  }
}

TEST_F(APMAnalyticsConsentTest, SourcesAndTheirPriorities) {
  struct Step {
    const char* key;
    // Whether this call must replace the live settings or be refused for its lower priority.
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t finalSource;
  };
  // Sources map to 5 (TCF), 10 (public API) and 30 (own call); the TCF and public API sources
  // replace each other, and the own call is refused once either has set consent. For example, in
  // the first case ad_storage goes granted from the public API, denied from TCF, and stays denied
  // when the own call's granted is refused, so the source ends at 5.
  const Case cases[] = {
      {"TCF after public API, then own call refused",
       {{kAPMConsentSettings3PKey, true}, {kAPMConsentSettingsTCFKey, true}, {kAPMConsentSettings1PKey, false}},
       5},
      {"public API after TCF", {{kAPMConsentSettingsTCFKey, true}, {kAPMConsentSettings3PKey, true}}, 10},
      {"own call, public API, own call refused",
       {{kAPMConsentSettings1PKey, true}, {kAPMConsentSettings3PKey, true}, {"consent_settings", false}},
       10},
      {"own call twice", {{kAPMConsentSettings1PKey, true}, {"any other key", true}}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the previous test these cases store consent and a source, so each one starts from a
    // process that has never seen consent.
    forgetConsent();
    bool granted = false;
    Dictionary expected;
    for (const Step& step : c.steps) {
      // Alternating granted and denied makes every accepted step change the live settings and
      // every refused step visibly leave them alone.
      granted = !granted;
      const Dictionary consent{{"ad_storage", granted ? "granted" : "denied"}};
      APMAnalytics::setConsent(consent, step.key);
      // The expectation follows only accepted steps, so after a refused step the live settings
      // must still equal the last accepted consent.
      if (step.accepted) expected = consent;
      EXPECT_EQ(liveSettings(), expected) << step.key;
    }
    EXPECT_EQ(APMConsentSettingsUtil::consentSource(), c.finalSource);
    EXPECT_EQ(APMAnalytics::persistedConsentSource(), c.finalSource);
    // In every case only the last step can be refused, so a refusal shows as exactly one
    // lower-priority entry and an all-accepted case shows none.
    const bool refusedOne = !c.steps.back().accepted;
    EXPECT_EQ(codesLogged(kAPMAnalyticsCodeLowerPriorityConsent), refusedOne ? std::vector<int64_t>{3} : std::vector<int64_t>{});
  }
  // The key-to-source mapping matches the final sources expected above; "consent_settings" ranks
  // as the own call.
  EXPECT_EQ(APMAnalytics::consentSourceForKey("consent_settings_tcf"), 5);
  EXPECT_EQ(APMAnalytics::consentSourceForKey("consent_settings_3p"), 10);
  EXPECT_EQ(APMAnalytics::consentSourceForKey("consent_settings"), 30);
}

TEST_F(APMAnalyticsConsentTest, ChangesAreStoredInTheSuiteFileAndLoadedFromTheirOwnKeyAfterARelaunch) {
  // Settings merge per consent type: the public API call replaces ad_storage and adds
  // analytics_storage, while ad_user_data keeps the TCF value.
  APMAnalytics::setConsent({{"ad_storage", "denied"}, {"ad_user_data", "denied"}}, kAPMConsentSettingsTCFKey);
  APMAnalytics::setConsent({{"ad_storage", "granted"}, {"analytics_storage", "granted"}}, kAPMConsentSettings3PKey);
  const Dictionary merged{{"ad_storage", "granted"}, {"ad_user_data", "denied"}, {"analytics_storage", "granted"}};
  ASSERT_EQ(liveSettings(), merged);

  // The suite writes its file a second after the change.
  ASSERT_TRUE(fastForwardBy(1.0));
  // The suite's file lies under the container's preferences directory, named after the suite.
  const std::string path = env().containerDirectory() + "/Library/Preferences/APMAnalyticsSuiteName.plist";
  int status = -1;
  // Python's plistlib reads the file, so the check rests on the written bytes being a valid plist
  // and not on the suite's own reader; sort_keys fixes the printed order, and a missing key prints
  // as null.
  const std::string read = vlx::test::pythonOutput(R"PY(
import json, plistlib, sys
with open(sys.argv[1], "rb") as f:
    d = plistlib.load(f)
print(json.dumps({k: d.get(k) for k in ["consent_settings_tcf", "consent_settings_3p", "consent_settings",
                                         "consent_source"]}, sort_keys=True))
)PY",
                                                   {path}, &status);
  ASSERT_EQ(status, 0) << read;
  // The public API key holds the merged settings, including the ad_user_data that came from TCF,
  // whereas the TCF key holds only what TCF set; nothing is stored under the own call's key.
  EXPECT_EQ(read,
            "{\"consent_settings\": null, "
            "\"consent_settings_3p\": {\"ad_storage\": \"granted\", \"ad_user_data\": \"denied\", "
            "\"analytics_storage\": \"granted\"}, "
            "\"consent_settings_tcf\": {\"ad_storage\": \"denied\", \"ad_user_data\": \"denied\"}, "
            "\"consent_source\": 10}\n");

  // Relaunch: the consent state and the suite object start over; the file stays.
  APMConsentSettingsUtil::resetForTesting();
  APMAnalyticsState::resetForTesting();
  env().relaunch();
  // After the relaunch nothing has been loaded yet, so the source reads as unset until a change
  // arrives.
  ASSERT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceUnset);
  // The first change loads the stored consent before its priority test: the own call is refused.
  APMAnalytics::setConsent({{"analytics_storage", "denied"}});
  // The stored source 10 outranks the own call, so the call is refused and the live settings are
  // exactly what was stored.
  EXPECT_EQ(codesLogged(kAPMAnalyticsCodeLowerPriorityConsent), std::vector<int64_t>{3});
  EXPECT_EQ(liveSettings(), merged);
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceThirdParty);
}

TEST_F(APMAnalyticsConsentTest, ConcurrentChangesStoreWhatTheConsentStateHolds) {
  // The two dictionaries differ in every type, so a mix of the two calls' values would fail the
  // check below.
  const Dictionary grant{{"ad_storage", "granted"}, {"analytics_storage", "granted"}, {"ad_user_data", "granted"}};
  const Dictionary deny{{"ad_storage", "denied"}, {"analytics_storage", "denied"}, {"ad_user_data", "denied"}};
  for (int round = 0; round < 100; ++round) {
    // Both threads wait on the semaphore (with a timeout of 10) and each signal releases one, so
    // the two calls start as close together as the scheduler allows.
    platform::Semaphore go;
    std::thread first([&] {
      go.wait(10);
      APMAnalytics::setConsent(grant, kAPMConsentSettings3PKey);
    });
    std::thread second([&] {
      go.wait(10);
      APMAnalytics::setConsent(deny, kAPMConsentSettings3PKey);
    });
    go.signal();
    go.signal();
    first.join();
    second.join();
    const Dictionary live = liveSettings();
    // The live state must be one caller's whole dictionary, never a per-type mix of both.
    ASSERT_TRUE(live == grant || live == deny) << round;
    // What the suite holds under the public API key must match the winner in memory, so the store
    // never keeps the losing call's values.
    ASSERT_EQ(APMAnalytics::consentSettings3P(), live) << "round " << round;
  }
}

TEST_F(APMAnalyticsConsentTest, PublicAPIChangesLogTheConsentStateVerbosely) {
  // An own call, made without a key, logs no consent description.
  APMAnalytics::setConsent({{"ad_storage", "denied"}});
  EXPECT_TRUE(monitor().entriesWithCode(kAPMAnalyticsCodeConsentDescription).empty());
  APMAnalytics::setConsent({{"analytics_storage", "denied"}}, kAPMConsentSettings3PKey);
  const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeConsentDescription);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 8);
  // The logged message is the util's description of the state after the public API call, at level
  // 8.
  EXPECT_EQ(lines[0].message, APMConsentSettingsUtil::description());
}

TEST_F(APMAnalyticsConsentTest, AChangeOfAdUserDataLogsTheConsentUpdateEventWhenTheConfigurationHasDefaults) {
  struct Case {
    const char* name;
    bool configurationDefaults;
    std::vector<const char*> adUserData;
    size_t events;
  };
  // Only a change of ad_user_data to a new value counts: denied once or twice gives one event,
  // denied then granted two, granted from unset none, and no configuration defaults means no event
  // at all.
  const Case cases[] = {
      {"denied with defaults", true, {"denied"}, 1},
      {"denied twice with defaults", true, {"denied", "denied"}, 1},
      {"denied then granted with defaults", true, {"denied", "granted"}, 2},
      {"granted from unset with defaults", true, {"granted"}, 0},
      {"denied without defaults", false, {"denied"}, 0},
  };
  // The events reach the engine, which tells the listeners of what it recorded.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  // The listener may run off the test thread, so the list it fills is guarded by a mutex.
  std::mutex mutex;
  std::vector<std::shared_ptr<APMEvent>> heard;
  APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& event) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only consent-update events are kept, so the start-up's and other events do not count.
    if (event->name() == "_dcu") heard.push_back(event);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with ad_user_data unset, so its first value is always a change.
    forgetConsent();
    // The engine's configuration carries consent defaults or none.
    apmpb::MeasurementConfig configuration;
    configuration.set_kvq_app_id(vlx::test::kTestAppID);
    if (c.configurationDefaults) {
      auto* defaults = configuration.mutable_consent_config()->add_defaults();
      defaults->set_consent_type(apmpb::CONSENT_TYPE_AD_STORAGE);
      defaults->set_consent_value(apmpb::CONSENT_VALUE_GRANTED);
    }
    std::string bytes;
    ASSERT_TRUE(configuration.SerializeToString(&bytes));
    // The configuration goes through the same serialize-and-parse path as the engine's remote
    // config, and the check after it proves whether defaults were taken up.
    APMMeasurement::remoteConfig()->parseRemoteConfigFromMeasurementConfig(APMPBMeasurementConfig::initWithBuffer(bytes));
    ASSERT_EQ(APMMeasurement::remoteConfig()->consentDefaults().empty(), !c.configurationDefaults);
    heard.clear();
    // Steps are cleared so the count below covers this case's calls alone.
    clearSteps();
    for (const char* value : c.adUserData) APMAnalytics::setConsent({{"ad_user_data", value}});
    ASSERT_TRUE(runUntilIdle());
    const auto ran = steps();
    // The engine's steps and the listener must both see the same number of consent-update events.
    EXPECT_EQ(static_cast<size_t>(std::count(ran.begin(), ran.end(), "handleEvent:_dcu")), c.events);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heard.size(), c.events);
    for (const auto& event : heard) {
      EXPECT_EQ(event->origin(), "auto");
      const auto realtime = APMParameterValue(event->parameters(), "_r");
      ASSERT_TRUE(realtime);
      EXPECT_TRUE(realtime->isInt64());
      // Every consent-update event comes with origin "auto" and an int64 "_r" parameter of 1.
      EXPECT_EQ(realtime->int64Value(), 1);
    }
  }
}

TEST_F(APMAnalyticsConsentTest, AdPersonalizationConsentSetsThePersonalizedAdsProperty) {
  struct Case {
    const char* name;
    bool publicAPIConsentFirst;
    Dictionary consent;
    // No value here means the persisted property must stay unset.
    std::optional<bool> allowPersonalizedAds;
  };
  // Granted sets true even with ad_storage denied; a call without ad_personalization, one whose
  // value is invalid, or a refused own call leaves the property unset.
  const Case cases[] = {
      {"denied", false, {{"ad_personalization", "denied"}}, false},
      {"granted", false, {{"ad_personalization", "granted"}, {"ad_storage", "denied"}}, true},
      {"other types only", false, {{"ad_storage", "granted"}}, std::nullopt},
      {"invalid value", false, {{"ad_personalization", "no"}, {"ad_storage", "granted"}}, std::nullopt},
      {"refused for its lower priority", true, {{"ad_personalization", "granted"}}, std::nullopt},
  };
  // The property's setting is applied on the serial queue once analytics has started.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  const auto persistedConfig = APMPersistedConfig::sharedInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetConsent();
    // Unsetting the property per case keeps an earlier case's value from meeting this case's
    // expectation.
    persistedConfig->setAllowPersonalizedAds(std::nullopt);
    if (c.publicAPIConsentFirst) APMAnalytics::setConsent({{"ad_storage", "granted"}}, kAPMConsentSettings3PKey);
    APMAnalytics::setConsent(c.consent);
    // The property is applied on the serial queue, so it is read only once that queue is idle.
    ASSERT_TRUE(runUntilIdle());
    const auto allow = persistedConfig->allowPersonalizedAds();
    ASSERT_EQ(allow.has_value(), c.allowPersonalizedAds.has_value());
    if (allow) {
      EXPECT_TRUE(allow->isBoolean());
      EXPECT_EQ(allow->boolValue(), *c.allowPersonalizedAds);
    }
  }
}

TEST_F(APMAnalyticsConsentTest, TheEnginesConsentStringClientSetsConsentThroughTheFrontEnd) {
  // Consent strings that grant everything, in the app's own preferences.
  const std::string vendor = std::string(kAPMTCFVendorID - 1, '0') + "1";
  const Dictionary strings = {
      {kIABTCFEnableAdvertiserConsentModeKey, Object::integer(1)}, {kIABTCFGdprAppliesKey, Object::integer(1)},
      {kIABTCFCmpSdkIDKey, Object::integer(300)},                  {kIABTCFPolicyVersionKey, Object::integer(4)},
      {kIABTCFVendorConsentsKey, vendor},                          {kIABTCFVendorLegitimateInterestsKey, vendor},
      {kIABTCFPurposeConsentsKey, "1111111111"},                   {kIABTCFPurposeLegitimateInterestsKey, "1111111111"},
  };
  // The strings are in the shared user defaults before start, so the engine's consent-string
  // client finds them as analytics starts.
  for (const auto& [key, value] : strings) APMUserDefaults::sharedUserDefaults()->setObject(value, key);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  // Once start has run, the settings from the consent strings hold with the TCF source, both live
  // and persisted, and grant ad_personalization, ad_storage and ad_user_data.
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceTCF);
  EXPECT_EQ(APMAnalytics::consentSettingsTCF(),
            (Dictionary{{"ad_personalization", "granted"}, {"ad_storage", "granted"}, {"ad_user_data", "granted"}}));
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), kAPMConsentSourceTCF);
}

TEST_F(APMAnalyticsConsentTest, TheConsentStringClientsEventsAndConsentGoThroughTheFrontEnd) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  std::vector<std::shared_ptr<APMEvent>> heard;
  APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& event) { heard.push_back(event); });
  ASSERT_TRUE(runUntilIdle());
  // Events raised during start-up are dropped, so only the front end's own event is counted.
  heard.clear();
  APMAnalyticsTCFFrontEnd frontEnd;
  // The TCF front end logs through the same entry point as the engine, so its event reaches the
  // listeners with origin, name and parameter unchanged.
  frontEnd.logInternalEventWithOrigin("auto", "_tcf", {{"_tcfd", "x"}});
  ASSERT_TRUE(runUntilIdle());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]->origin(), "auto");
  EXPECT_EQ(heard[0]->name(), "_tcf");
  const auto detail = APMParameterValue(heard[0]->parameters(), "_tcfd");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->stringValue(), "x");
  frontEnd.setConsent({{"ad_storage", "denied"}}, kAPMConsentSettingsTCFKey);
  // The source is read without running the queue, so consent set through the TCF front end takes
  // effect before the call returns.
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceTCF);
}

}  // namespace
