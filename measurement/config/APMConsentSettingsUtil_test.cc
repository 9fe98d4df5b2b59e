/*
 * Tests of the process-wide consent state, each starting from the state of a fresh process. The
 * tests feed in remote defaults, delegations, regional defaults and consent values with a source,
 * then check every reader: the denials, ad personalization, the "G1.." signals, the "1...."
 * diagnostics and the description. Other tests cover source priorities and their digits, the order
 * and effect of each writer, the Info.plist conversion, the filter on consent dictionaries and the
 * per-event answers after each kind of write.
 */
#include "measurement/config/APMConsentSettingsUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/platform_fixture.h"

namespace {

using platform::Dictionary;
using platform::Object;
using Util = APMConsentSettingsUtil;

// The state is class-level, so resetting in both the constructor and the destructor keeps anything
// one test sets from reaching the next.
class ConsentTest : public vlx::test::PlatformTest {
 protected:
  ConsentTest() { Util::resetForTesting(); }
  ~ConsentTest() override { Util::resetForTesting(); }
};

// With nothing set, both storage positions of the signals are '-' and every diagnostic digit is 9
// (not set). No denial holds, and the description names only the two storage types, each as
// granted.
TEST_F(ConsentTest, NothingSet) {
  EXPECT_EQ(Util::consentSignals(), "G1--");
  EXPECT_EQ(Util::consentDiagnostics(), "19999");
  EXPECT_FALSE(Util::isAdStorageDenied());
  EXPECT_FALSE(Util::isAnalyticsStorageDenied());
  EXPECT_FALSE(Util::isAdUserDataDenied());
  EXPECT_EQ(Util::adPersonalization(), std::nullopt);
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_EQ(Util::consentSettings(), std::nullopt);
  EXPECT_EQ(Util::description(), "ad_storage is granted. analytics_storage is granted.");
}

// One resolution scenario: what the engine fed in, and every answer.
struct Scenario {
  // Streamed into every failure message of the table, so a failing row can be found.
  const char* name;
  Dictionary consent;
  // Passed to updateSettings with the consent; the one row with empty consent never uses it.
  int64_t source;
  // A none here is still passed to the setter, so the row runs with that kind of setting absent.
  std::optional<Dictionary> defaults, delegated, regional;
  // The signals are "G1", then ad_storage, then analytics_storage, each 1 granted, 0 denied or '-'
  // not set: denied ad_storage with granted analytics_storage gives "G101". The diagnostics are
  // "1" plus one digit per type in the fixed order.
  std::string signals, diagnostics;
  bool adStorageDenied, analyticsDenied, adUserDataDenied;
  // 1 granted, 0 denied, none when no value, delegation or default decides it.
  std::optional<int64_t> adPersonalization;
  std::string description;
};

// Worked rows: at source 10 an ad_user_data delegated to a denied ad_storage gets digit 2, but its
// own "granted" gives 5 and wins. "eu_consent_policy" on ad_user_data or ad_personalization gets
// digit 8 and resolves through the regional default, denied when there is none. On ad_storage the
// same value is not valid, so the signal is '-' and nothing is denied. Remote defaults decide only
// the two ad types (digit 1), and analytics_storage stays granted. An invalid value ("maybe", an
// integer) counts as unset, so the delegation, then the remote default, decides.
TEST_F(ConsentTest, ResolutionTable) {
  const Scenario scenarios[] = {
      {"storage set through the API", {{"ad_storage", "denied"}, {"analytics_storage", "granted"}}, 10,
       std::nullopt, std::nullopt, std::nullopt, "G101", "15599", true, false, false, std::nullopt,
       "ad_storage is denied. analytics_storage is granted."},
      {"upper-case values count", {{"ad_storage", "DENIED"}, {"analytics_storage", "Granted"}}, 30,
       std::nullopt, std::nullopt, std::nullopt, "G101", "15599", true, false, false, std::nullopt,
       "ad_storage is denied. analytics_storage is granted."},
      {"TCF sets the ad types", {{"ad_storage", "granted"}, {"ad_user_data", "denied"}, {"ad_personalization", "granted"}},
       5, std::nullopt, std::nullopt, std::nullopt, "G11-", "17977", false, false, true, 1,
       "ad_storage is granted. analytics_storage is granted. ad_user_data is denied. ad_personalization is granted."},
      {"ad_user_data follows a denied ad_storage", {{"ad_storage", "denied"}}, 10, std::nullopt,
       Dictionary{{"ad_user_data", "ad_storage"}}, std::nullopt, "G10-", "15929", true, false, true, std::nullopt,
       "ad_storage is denied. analytics_storage is granted."},
      {"own value beats the delegation", {{"ad_storage", "denied"}, {"ad_user_data", "granted"}}, 10, std::nullopt,
       Dictionary{{"ad_user_data", "ad_storage"}}, std::nullopt, "G10-", "15959", true, false, false, std::nullopt,
       "ad_storage is denied. analytics_storage is granted. ad_user_data is granted."},
      {"EU policy from the Info.plist without regional defaults",
       {{"ad_user_data", "eu_consent_policy"}, {"ad_personalization", "eu_consent_policy"}}, 20, std::nullopt,
       std::nullopt, std::nullopt, "G1--", "19988", false, false, true, 0,
       "ad_storage is granted. analytics_storage is granted. ad_user_data is denied (eu_consent_policy). "
       "ad_personalization is denied (eu_consent_policy)."},
      {"EU policy with a granting regional default", {{"ad_user_data", "eu_consent_policy"}}, 20, std::nullopt,
       std::nullopt, Dictionary{{"ad_user_data", "granted"}}, "G1--", "19989", false, false, false, std::nullopt,
       "ad_storage is granted. analytics_storage is granted. ad_user_data is granted (eu_consent_policy)."},
      {"EU policy on a storage type is no policy value", {{"ad_storage", "eu_consent_policy"}}, 30, std::nullopt,
       std::nullopt, Dictionary{{"ad_storage", "denied"}}, "G1--", "15999", false, false, false, std::nullopt,
       "ad_storage is eu_consent_policy. analytics_storage is granted."},
      {"remote defaults decide unset types",
       {}, 100, Dictionary{{"analytics_storage", "denied"}, {"ad_user_data", "denied"}, {"ad_personalization", "denied"}},
       std::nullopt, std::nullopt, "G1--", "19911", false, false, true, 0,
       "ad_storage is granted. analytics_storage is granted."},
      {"an invalid value counts as unset, so the delegation decides", {{"ad_storage", "denied"}, {"ad_user_data", "maybe"}},
       10, Dictionary{{"ad_user_data", "granted"}}, Dictionary{{"ad_user_data", "ad_storage"}}, std::nullopt, "G10-",
       "15929", true, false, true, std::nullopt, "ad_storage is denied. analytics_storage is granted."},
      {"an invalid value falls back to the remote default", {{"ad_personalization", Object::integer(1)}}, 10,
       Dictionary{{"ad_personalization", "denied"}}, std::nullopt, std::nullopt, "G1--", "19991", false, false, false, 0,
       "ad_storage is granted. analytics_storage is granted."},
      {"a delegated EU-policy value takes its regional default", {{"ad_personalization", "eu_consent_policy"}}, 10,
       std::nullopt, Dictionary{{"ad_user_data", "ad_personalization"}}, Dictionary{{"ad_personalization", "granted"}},
       "G1--", "19928", false, false, false, 1,
       "ad_storage is granted. analytics_storage is granted. ad_personalization is granted (eu_consent_policy)."},
      {"a delegated EU-policy value without a regional default is denied", {{"ad_personalization", "eu_consent_policy"}},
       10, std::nullopt, Dictionary{{"ad_user_data", "ad_personalization"}}, std::nullopt, "G1--", "19928", false, false,
       true, 0,
       "ad_storage is granted. analytics_storage is granted. ad_personalization is denied (eu_consent_policy)."},
      {"start options", {{"analytics_storage", "denied"}}, 40, std::nullopt, std::nullopt, std::nullopt, "G1-0", "19499",
       false, true, false, std::nullopt, "ad_storage is granted. analytics_storage is denied."},
  };
  // The rows share one fixture, so each row resets by itself.
  for (const auto& s : scenarios) {
    // Without this, the settings of the previous row would still take part in the resolution.
    Util::resetForTesting();
    Util::setDefaultSettings(s.defaults);
    Util::setDelegatedSettings(s.delegated);
    Util::setRegionalDefaults(s.regional);
    // Empty consent skips the write, so the consent settings and the source keep their reset
    // values.
    if (!s.consent.empty()) Util::updateSettings(s.consent, s.source);
    EXPECT_EQ(Util::consentSignals(), s.signals) << s.name;
    EXPECT_EQ(Util::consentDiagnostics(), s.diagnostics) << s.name;
    EXPECT_EQ(Util::isAdStorageDenied(), s.adStorageDenied) << s.name;
    EXPECT_EQ(Util::isAnalyticsStorageDenied(), s.analyticsDenied) << s.name;
    EXPECT_EQ(Util::isAdUserDataDenied(), s.adUserDataDenied) << s.name;
    EXPECT_EQ(Util::adPersonalization(), s.adPersonalization) << s.name;
    EXPECT_EQ(Util::description(), s.description) << s.name;
  }
}

// Cases show that "higher" means at least as high: true when the candidate's code is lower or
// equal, with 5 and 10 ranking equal both ways (10 <- 30 false, 30 <- 20 true). "Equal" holds only
// for the same code or the 5/10 pair.
TEST_F(ConsentTest, SourcePriorities) {
  struct Case {
    int64_t current, candidate;
    bool higher, equal;
  } cases[] = {
      {5, 10, true, true},   {10, 5, true, true},   {10, 30, false, false}, {30, 20, true, false},
      {20, 20, true, true},  {100, 40, true, false}, {40, 100, false, false}, {5, 20, false, false},
      {30, 10, true, false},
  };
  for (const auto& c : cases) {
    // Sets the current source that each candidate is compared with.
    Util::setConsentSource(c.current);
    EXPECT_EQ(Util::isConsentSourceHigherPriority(c.candidate), c.higher) << c.current << " <- " << c.candidate;
    EXPECT_EQ(Util::isConsentSourceEqualPriority(c.candidate), c.equal) << c.current << " <- " << c.candidate;
  }
  // Codes outside the mapping, such as 100 or 7, give digit 0.
  for (auto [source, digit] : std::vector<std::pair<int64_t, int64_t>>{{5, 7}, {10, 5}, {30, 5}, {20, 3}, {40, 4}, {100, 0}, {7, 0}}) {
    EXPECT_EQ(Util::diagnosticSourceFromConsentSource(source), digit) << source;
  }
}

TEST_F(ConsentTest, WritersRunInOrderAndReadersSeeThem) {
  Util::updateSettings({{"ad_storage", "granted"}, {"analytics_storage", "granted"}}, 30);
  // A write without a source merges into the stored values, so analytics_storage stays granted,
  // and source 30 is kept.
  Util::updateSettings({{"ad_storage", "denied"}});  // merges, keeps the source
  EXPECT_EQ(Util::consentSignals(), "G101");
  EXPECT_EQ(Util::consentSource(), 30);
  // The digits are taken from the new source: 10 maps to 5 for both set storage types, giving
  // "15599".
  Util::setConsentSource(10);  // refreshes the digits from the new source
  EXPECT_EQ(Util::consentDiagnostics(), "15599");

  Util::updateSettings({{"ad_personalization", "granted"}}, 10);
  EXPECT_EQ(Util::adPersonalization(), 1);
  // The key is removed from the settings rather than set to a value, as the next check shows.
  Util::unsetAdPersonalization();
  EXPECT_EQ(Util::adPersonalization(), std::nullopt);
  EXPECT_EQ(Util::consentSettings()->count("ad_personalization"), 0u);

  // Overrides one type's digit only; the others keep the digit from source 10.
  Util::setDiagnosticSource(3, "ad_storage");
  EXPECT_EQ(Util::consentDiagnostics(), "13599");

  // Clearing the consent settings also puts the source back to 100.
  Util::setConsentSettings(std::nullopt);
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_EQ(Util::consentSignals(), "G1--");

  Util::updateSettings({{"ad_storage", "denied"}}, 5);
  Util::setDefaultSettings(Dictionary{{"ad_user_data", "denied"}});
  // Clears the source, the defaults and the digit table, so the remote denial of ad_user_data no
  // longer counts.
  Util::clearAllSettings();
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_EQ(Util::defaultSettings(), std::nullopt);
  EXPECT_FALSE(Util::isAdUserDataDenied());
  EXPECT_EQ(Util::consentDiagnostics(), "19999");

  // After 2 is set, the second write does not replace it: version reads 2.
  Util::setVersion(2);
  Util::setVersion(3);
  EXPECT_EQ(Util::version(), 2);
}

// The answer compares the argument with the current denial. With nothing set ad_user_data is not
// denied, so a previous denial counts as a change. After the denial, a previous "not denied"
// counts as one too.
TEST_F(ConsentTest, AdUserDataChangeIsMeasuredAgainstThePreviousDenial) {
  EXPECT_TRUE(Util::didAdUserDataConsentChange(true));
  EXPECT_FALSE(Util::didAdUserDataConsentChange(false));
  Util::updateSettings({{"ad_user_data", "denied"}}, 10);
  EXPECT_TRUE(Util::didAdUserDataConsentChange(false));
}

// Booleans and numbers map to granted or denied (integer 2 counts as granted). Strings follow a
// text-to-bool rule, so "  +0001" and "YES" grant while "granted" denies. "eu_consent_policy" in
// any case is kept only for ad_user_data and ad_personalization. Ad personalization is read only
// from a string, and arrays or data are dropped.
TEST_F(ConsentTest, InfoPlistDefaults) {
  struct Case {
    const char* name;
    Dictionary plist;
    Dictionary expected;
  } cases[] = {
      {"none", {}, {}},
      {"booleans",
       {{kAPMDefaultAllowAdStorageKey, Object::boolean(true)}, {kAPMDefaultAllowAnalyticsStorageKey, Object::boolean(false)},
        {kAPMDefaultAllowAdUserDataKey, Object::integer(2)}},
       {{"ad_storage", "granted"}, {"analytics_storage", "denied"}, {"ad_user_data", "granted"}}},
      {"strings by the text-to-bool rule",
       {{kAPMDefaultAllowAdStorageKey, "  +0001"}, {kAPMDefaultAllowAnalyticsStorageKey, "granted"},
        {kAPMDefaultAllowAdUserDataKey, "YES"}, {kAPMDefaultAllowAdPersonalizationSignalsKey, "true"}},
       {{"ad_storage", "granted"}, {"analytics_storage", "denied"}, {"ad_user_data", "granted"},
        {"ad_personalization", "granted"}}},
      {"EU policy only for the two ad types",
       {{kAPMDefaultAllowAdStorageKey, "EU_CONSENT_POLICY"}, {kAPMDefaultAllowAnalyticsStorageKey, "eu_consent_policy"},
        {kAPMDefaultAllowAdUserDataKey, "eu_consent_policy"}, {kAPMDefaultAllowAdPersonalizationSignalsKey, "Eu_Consent_Policy"}},
       {{"ad_user_data", "eu_consent_policy"}, {"ad_personalization", "eu_consent_policy"}}},
      {"ad personalization only as a string, values without a boolean value ignored",
       {{kAPMDefaultAllowAdPersonalizationSignalsKey, Object::boolean(false)},
        {kAPMDefaultAllowAdStorageKey, platform::Array{Object("1")}},
        {kAPMDefaultAllowAnalyticsStorageKey, Object::data(std::string_view("1"))}},
       {}},
  };
  for (const auto& c : cases) {
    for (const char* key : {kAPMDefaultAllowAdStorageKey, kAPMDefaultAllowAnalyticsStorageKey,
                            kAPMDefaultAllowAdUserDataKey, kAPMDefaultAllowAdPersonalizationSignalsKey}) {
      // The environment keeps values between cases, so all four keys are removed before each case
      // sets its own.
      env().removeInfoPlistValue(key);
    }
    for (const auto& [key, value] : c.plist) env().setInfoPlistValue(key, value);
    EXPECT_EQ(Util::consentSettingsFromPlist(), c.expected) << c.name;
  }
}

// Only the keys of the four types are copied, with their values unchecked and unconverted:
// "anything" and an integer pass, while "other" is dropped.
TEST_F(ConsentTest, SettingsFromADictionaryKeepOnlyTheFourTypes) {
  Dictionary given = {{"ad_storage", "anything"}, {"analytics_storage", Object::integer(1)}, {"other", "granted"}};
  EXPECT_EQ(Util::consentSettingsFromDictionary(given),
            (Dictionary{{"ad_storage", "anything"}, {"analytics_storage", Object::integer(1)}}));
}

// The signals and the two denials the metadata of every event asks for follow every kind of
// write at the next read, and the reads between writes answer the same.
TEST_F(ConsentTest, PerEventAnswersFollowEveryWrite) {
  // One write and the answers expected after it. Steps build on each other, since nothing resets
  // between them.
  struct Step {
    const char* label;
    // Runs the write under test; the first step writes nothing.
    std::function<void()> write;
    std::string signals;
    bool analyticsDenied;
    bool adUserDataDenied;
  };
  const Step steps[] = {
      {"nothing set", [] {}, "G1--", false, false},
      {"analytics storage denied", [] { Util::updateSettings({{"analytics_storage", Object("denied")}}, 10); },
       "G1-0", true, false},
      {"ad storage denied", [] { Util::updateSettings({{"ad_storage", Object("denied")}}, 10); }, "G100", true, false},
      {"ad user data follows ad storage",
       [] { Util::setDelegatedSettings(Dictionary{{"ad_user_data", Object("ad_storage")}}); }, "G100", true, true},
      {"ad user data by the EU policy without regional defaults",
       [] { Util::updateSettings({{"ad_user_data", Object("eu_consent_policy")}}, 10); }, "G100", true, true},
      {"a granting regional default", [] { Util::setRegionalDefaults(Dictionary{{"ad_user_data", Object("granted")}}); },
       "G100", true, false},
      {"both storages granted",
       [] { Util::updateSettings({{"analytics_storage", Object("granted")}, {"ad_storage", Object("granted")}}, 10); },
       "G111", false, false},
      {"everything cleared", [] { Util::clearAllSettings(); }, "G1--", false, false},
      {"a denying default", [] { Util::setDefaultSettings(Dictionary{{"ad_user_data", Object("denied")}}); }, "G1--",
       false, true},
      {"settings replaced", [] { Util::setConsentSettings(Dictionary{{"analytics_storage", Object("denied")}}); },
       "G1-0", true, true},
  };
  // For example, the "a granting regional default" step turns ad_user_data's "eu_consent_policy"
  // into granted, and that own value beats the delegation to the denied ad_storage. After
  // "settings replaced", no ad_user_data value is set, so the remote default set just before
  // denies it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.write();
    // A second read must give the same answers, so reading does not change the state.
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(Util::consentSignals(), step.signals);
      EXPECT_EQ(Util::isAnalyticsStorageDenied(), step.analyticsDenied);
      EXPECT_EQ(Util::isAdUserDataDenied(), step.adUserDataDenied);
    }
  }
}

}  // namespace
