/*
 * Tests the TCF client end to end against the app's preferences, reading its derived event
 * parameters, consents and stored snapshot. Each test writes IABTCF_ keys through writeKeys,
 * builds a client on a RecordingFrontEnd, and then checks what that front end received and what
 * the snapshot suite holds. The fixture table covers the reading rules case by case. The remaining
 * tests cover the string form, which vendor bits count as a change, the Info.plist switch, the
 * one-time vendor fix and the DMA flag.
 */
#include "measurement/config/APMTCFClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/base/APMUserDefaults.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Keeps every call in arrival order, so a test can count how many events and consents a run
// produced. The test holds the shared pointer, so it can still read them after the client is
// built.
class RecordingFrontEnd : public APMTCFFrontEnd {
 public:
  struct Event {
    std::string origin, name;
    Dictionary parameters;
  };
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const Dictionary& parameters) override {
    events.push_back({origin, name, parameters});
  }
  void setConsent(const Dictionary& consent, const std::string& forKey) override {
    consents.push_back({consent, forKey});
  }
  std::vector<Event> events;
  std::vector<std::pair<Dictionary, std::string>> consents;
};

// A bit string of `length` characters, "1" at the given 1-based positions.
std::string bits(size_t length, std::initializer_list<int64_t> ones) {
  // Positions are 1-based and must lie in 1..length. For example, bits(5, {2, 5}) gives "01001".
  std::string s(length, '0');
  // The 1-based position p lands at index p - 1.
  for (int64_t p : ones) s[static_cast<size_t>(p - 1)] = '1';
  return s;
}

// The vendor strings with this SDK's entry on or off (and another vendor's on).
std::string vendorBits(bool own) { return own ? bits(kAPMTCFVendorID, {3, kAPMTCFVendorID}) : bits(kAPMTCFVendorID, {3}); }

// A restriction string whose character at this SDK's position is `c`.
std::string restriction(char c) {
  // Every other vendor's character is '3', which publisherRestrictionTypeFromString maps to no
  // restriction, so only this SDK's character can change the outcome.
  std::string s(kAPMTCFVendorID, '3');
  s[kAPMTCFVendorID - 1] = c;
  return s;
}

// The baseline in which every derived consent comes out "granted": consent mode on, GDPR applies,
// policy version 4, both of this SDK's vendor bits set, and all ten purpose bits set in both
// purpose strings.
const Dictionary kGranting = {
    {kIABTCFEnableAdvertiserConsentModeKey, Object::integer(1)},
    {kIABTCFGdprAppliesKey, Object::integer(1)},
    {kIABTCFCmpSdkIDKey, Object::integer(300)},
    {kIABTCFPolicyVersionKey, Object::integer(4)},
    {kIABTCFVendorConsentsKey, vendorBits(true)},
    {kIABTCFVendorLegitimateInterestsKey, vendorBits(true)},
    {kIABTCFPurposeConsentsKey, "1111111111"},
    {kIABTCFPurposeLegitimateInterestsKey, "1111111111"},
};

// Takes base by value and overwrites or adds each key of changes, so kGranting is never modified.
// with(kGranting, {}) equals kGranting.
Dictionary with(Dictionary base, const Dictionary& changes) {
  for (const auto& [k, v] : changes) base[k] = v;
  return base;
}

class TCFClientTest : public vlx::test::PlatformTest {
 protected:
  TCFClientTest() : frontEnd_(std::make_shared<RecordingFrontEnd>()) {}

  // Replaces every IABTCF_ key of the app's preferences with `values`.
  void writeKeys(const Dictionary& values) {
    // The keys are removed first so that values from an earlier write can't leak into the next
    // case.
    auto defaults = APMUserDefaults::sharedUserDefaults();
    for (const char* key : {kIABTCFEnableAdvertiserConsentModeKey, kIABTCFVendorConsentsKey,
                            kIABTCFVendorLegitimateInterestsKey, kIABTCFCmpSdkIDKey, kIABTCFGdprAppliesKey,
                            kIABTCFPolicyVersionKey, kIABTCFPurposeConsentsKey, kIABTCFPurposeLegitimateInterestsKey,
                            kIABTCFPurposeOneTreatmentKey, kIABTCFPublisherCCKey}) {
      defaults->removeObjectForKey(key);
    }
    // PublisherRestrictions1 to PublisherRestrictions10 are removed as well, matching the ten
    // purposes that the reader looks up.
    for (int p = 1; p <= 10; ++p) {
      defaults->removeObjectForKey(std::string(kIABTCFPublisherRestrictionsKey) + Object::integer(p).description());
    }
    for (const auto& [key, value] : values) defaults->setObject(value, key);
  }

  std::shared_ptr<RecordingFrontEnd> frontEnd_;
};

// With no keys at all, the string form is exactly kAPMTCFEmptyStringRepresentation, and the client
// sends nothing and stores no snapshot.
TEST_F(TCFClientTest, NoValuesMeansNothingToDo) {
  APMTCFClient client(frontEnd_);
  client.readTCFData();
  EXPECT_EQ(client.stringRepresentationFromTCFData(), "_v_=2,isTCFDataEnabled=1");
  EXPECT_FALSE(client.hasTCFDataToRead());
  client.setConsentFromTCFData();
  EXPECT_TRUE(frontEnd_->events.empty());
  EXPECT_TRUE(frontEnd_->consents.empty());
  EXPECT_EQ(client.userDefaults()->stringForKey(kAPMTCFStringRepresentationKey), std::nullopt);
}

// One reading case: the keys to write, the three expected event parameters, the expected consent,
// and whether setConsent is expected to be called.
struct Fixture {
  const char* name;
  Dictionary keys;
  std::string tcfd, tcfd2, tcfm;
  Dictionary consent;
  bool applied;
};

TEST_F(TCFClientTest, KeySetsGiveTheirParametersAndConsent) {
  const Dictionary allGranted = {{"ad_storage", "granted"}, {"ad_personalization", "granted"}, {"ad_user_data", "granted"}};
  // Each row changes only a few keys of kGranting. For example, policy version 2 makes
  // canAccessAdUserDataPurpose false, so only ad_user_data turns "denied". In the restriction row,
  // "0" on purpose 1 returns "no legal basis" before any registration lookup, so ad_storage is
  // denied. In the CH row, purpose 1's consent bit is 0, but the special treatment together with
  // the vendor consent still grants it.
  const Fixture fixtures[] = {
      {"everything granted", kGranting, "14I4f", "21111", "01", allGranted, true},
      {"policy version below 4 denies ad user data", with(kGranting, {{kIABTCFPolicyVersionKey, Object::integer(2)}}),
       "14I2f", "21111", "01",
       {{"ad_storage", "granted"}, {"ad_personalization", "granted"}, {"ad_user_data", "denied"}}, true},
      {"purpose 7 is a legitimate-interest purpose",
       with(kGranting, {{kIABTCFPurposeLegitimateInterestsKey, "1111110111"}}), "14I4f", "21117", "01",
       {{"ad_storage", "granted"}, {"ad_personalization", "granted"}, {"ad_user_data", "denied"}}, true},
      {"own vendor without legitimate interest",
       with(kGranting, {{kIABTCFVendorLegitimateInterestsKey, vendorBits(false)}}), "14I4f", "21115", "01",
       {{"ad_storage", "granted"}, {"ad_personalization", "granted"}, {"ad_user_data", "denied"}}, true},
      {"publisher restrictions: 0 on 1, 2 on 3, 1 on 7",
       with(kGranting, {{"IABTCF_PublisherRestrictions1", restriction('0')},
                        {"IABTCF_PublisherRestrictions3", restriction('2')},
                        {"IABTCF_PublisherRestrictions7", restriction('1')},
                        {kIABTCFPurposeLegitimateInterestsKey, "0000000000"}}),
       "14I4f", "23811", "00",  // denied before (no snapshot) and now
       {{"ad_storage", "denied"}, {"ad_personalization", "denied"}, {"ad_user_data", "denied"}}, true},
      {"purpose-one treatment in CH grants purpose 1 with the vendor consent",
       with(kGranting, {{kIABTCFPurposeConsentsKey, "0111111111"}, {kIABTCFPurposeOneTreatmentKey, Object::integer(1)},
                        {kIABTCFPublisherCCKey, "CH"}}),
       "14I4f", "21111", "01", allGranted, true},
      {"purpose-one treatment elsewhere does not",
       with(kGranting, {{kIABTCFPurposeConsentsKey, "0111111111"}, {kIABTCFPurposeOneTreatmentKey, Object::integer(1)},
                        {kIABTCFPublisherCCKey, "DE"}}),
       "14I4f", "26111", "01",
       {{"ad_storage", "denied"}, {"ad_personalization", "granted"}, {"ad_user_data", "denied"}}, true},
      {"own vendor without consent: the one-time fix applies",
       with(kGranting, {{kIABTCFVendorConsentsKey, vendorBits(false)}}), "14I4f", "24441", "10",
       {{"ad_storage", "denied"}, {"ad_personalization", "denied"}, {"ad_user_data", "denied"}}, true},
      {"advertiser consent mode off: logged, not applied",
       with(kGranting, {{kIABTCFEnableAdvertiserConsentModeKey, Object::integer(0)}}), "14I47", "21111", "01",
       allGranted, false},
      {"values of the wrong type read as absent",
       with(kGranting, {{kIABTCFGdprAppliesKey, "1"}, {kIABTCFCmpSdkIDKey, "300"}}), "1004d", "21111", "01",
       allGranted, false},
      {"CMP ID and policy version out of range",
       with(kGranting, {{kIABTCFCmpSdkIDKey, Object::integer(4096)}, {kIABTCFPolicyVersionKey, Object::integer(64)}}),
       "1000f", "21111", "01",
       allGranted, true},
      {"largest CMP ID", with(kGranting, {{kIABTCFCmpSdkIDKey, Object::integer(4095)}}), "1__4f", "21111", "01",
       allGranted, true},
  };
  // Each row needs a fresh environment: without it, the previous row's snapshot would match or
  // differ in ways the row does not intend.
  for (const auto& f : fixtures) {
    vlx::test::TestEnvironment fresh;  // a new app: no snapshot
    auto frontEnd = std::make_shared<RecordingFrontEnd>();
    writeKeys(f.keys);
    APMTCFClient client(frontEnd);
    client.setConsentFromTCFData();
    ASSERT_EQ(frontEnd->events.size(), 1u) << f.name;
    const auto& event = frontEnd->events[0];
    EXPECT_EQ(event.origin, "auto");
    EXPECT_EQ(event.name, "_tcf");
    EXPECT_EQ(Object(event.parameters).description(),
              Object(Dictionary{{"_tcfd", f.tcfd}, {"_tcfd2", f.tcfd2}, {"_tcfm", f.tcfm}}).description())
        << f.name;
    // Rows that are not applied still check the derived consent through consentFromData, so the
    // derivation is tested even when nothing is sent.
    if (f.applied) {
      ASSERT_EQ(frontEnd->consents.size(), 1u) << f.name;
      EXPECT_EQ(Object(frontEnd->consents[0].first).description(), Object(f.consent).description()) << f.name;
      EXPECT_EQ(frontEnd->consents[0].second, "consent_settings_tcf");
    } else {
      EXPECT_TRUE(frontEnd->consents.empty()) << f.name;
      EXPECT_EQ(Object(APMTCFClient::consentFromData(client.tcfData())).description(), Object(f.consent).description())
          << f.name;
    }
    // The same keys again cost nothing.
    APMTCFClient second(frontEnd);
    // The first client stored its snapshot, so the same keys compare equal here and the event
    // count stays at one.
    second.setConsentFromTCFData();
    EXPECT_EQ(frontEnd->events.size(), 1u) << f.name;
  }
}

TEST_F(TCFClientTest, StringFormAndSnapshot) {
  // PublisherRestrictions10 is one character long, too short to reach this SDK's position, so that
  // purpose is stored as "".
  writeKeys(with(kGranting, {{"IABTCF_PublisherRestrictions2", restriction('1')},
                             {"IABTCF_PublisherRestrictions10", "1"},  // too short to reach the entry
                             {kIABTCFPurposeOneTreatmentKey, Object::boolean(true)},
                             {kIABTCFPublisherCCKey, "FR"}}));
  APMTCFClient client(frontEnd_);
  client.readTCFData();
  EXPECT_EQ(client.stringRepresentationFromTCFData(),
            "_v_=2,isTCFDataEnabled=1,isAdvertiserConsentModeEnabled=1,cmpSDKID=300,hasVorlixInVendorConsents=1,"
            "hasVorlixInVendorLegitimateInterests=1,gdprApplies=1,policyVersion=4,purposeConsents=1111111111,"
            "purposeLegitimateInterests=1111111111,publisherRestrictions=|1||||||||,isPurposeOneTreatmentEnabled=1,"
            "publisherCC=FR");
  client.setConsentFromTCFData();
  auto snapshot = client.userDefaults();
  // The snapshot keeps the string form and the raw values it was built from, such as the CMP ID
  // and the full vendor string.
  EXPECT_EQ(snapshot->stringForKey(kAPMTCFStringRepresentationKey), client.stringRepresentationFromTCFData());
  EXPECT_TRUE(snapshot->boolForKey(kAPMTCFDataEnabledKey));
  EXPECT_EQ(snapshot->numberForKey(kIABTCFCmpSdkIDKey)->int64Value(), 300);
  EXPECT_EQ(snapshot->stringForKey(kIABTCFVendorConsentsKey), vendorBits(true));
  auto restrictions = snapshot->arrayForKey(kIABTCFPublisherRestrictionsKey);
  ASSERT_TRUE(restrictions.has_value());
  // There is one entry per purpose. Index 1 is purpose 2's character "1", and index 9 is the empty
  // entry from the short string.
  ASSERT_EQ(restrictions->size(), 10u);
  EXPECT_EQ((*restrictions)[1], Object("1"));
  EXPECT_EQ((*restrictions)[9], Object(""));
  // Once the snapshot is stored, previousConsent derives the same three values as the current
  // reading.
  EXPECT_EQ(client.previousConsent(), APMTCFClient::consentFromData(client.tcfData()));
  // An outside reader of the suite's file sees the same snapshot.
  snapshot->synchronize();
  // synchronize flushes the suite to its plist file, so that plistlib can read the file directly.
  // The ten restriction entries joined with "|" give nine separators, with "1" in the second slot.
  const std::string outside = vlx::test::pythonOutput(
      "import plistlib, sys\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "print(d['tcf_StringRepresentation'], d['IABTCF_CmpSdkID'], '|'.join(d['IABTCF_PublisherRestrictions']),"
      " d['VORLIX_ANALYTICS_TCF_DATA_ENABLED'], sep=';', end='')",
      {env().containerDirectory() + "/Library/Preferences/" + kAPMTCFSuiteName + ".plist"});
  // The Info.plist-derived enabled flag is stored as a boolean, which Python prints as True.
  EXPECT_EQ(outside, client.stringRepresentationFromTCFData() + ";300;|1||||||||;True");

  // A value that goes away is removed from the snapshot too.
  writeKeys(with(kGranting, {}));
  // The purpose-one treatment and the CC key are gone, so the string form changes: a second event
  // is logged, and the CC is removed from the snapshot.
  client.setConsentFromTCFData();
  EXPECT_EQ(snapshot->stringForKey(kIABTCFPublisherCCKey), std::nullopt);
  EXPECT_EQ(frontEnd_->events.size(), 2u);
}

// The string form records only this SDK's vendor bits as booleans. A change to another vendor's
// bit leaves it unchanged, so no event is logged even though the raw string differs.
TEST_F(TCFClientTest, OnlyThisSDKsVendorBitsCountAsAChange) {
  writeKeys(kGranting);
  APMTCFClient client(frontEnd_);
  client.setConsentFromTCFData();
  ASSERT_EQ(frontEnd_->events.size(), 1u);
  // Another vendor's bit: same string form, no event.
  writeKeys(with(kGranting, {{kIABTCFVendorConsentsKey, bits(kAPMTCFVendorID, {kAPMTCFVendorID})}}));
  client.setConsentFromTCFData();
  EXPECT_EQ(frontEnd_->events.size(), 1u);
  // Our own bit: an event, and the change from the snapshot's consent shows in "_tcfm".
  writeKeys(with(kGranting, {{kIABTCFVendorConsentsKey, vendorBits(false)}}));
  client.setConsentFromTCFData();
  ASSERT_EQ(frontEnd_->events.size(), 2u);
  // Clearing this SDK's consent bit changes the string form, so an event follows. Its "_tcfm"
  // reflects the snapshot's consent, which was taken from the previous reading.
  EXPECT_EQ(frontEnd_->events[1].parameters.at("_tcfm"), Object("01"));
  EXPECT_EQ(frontEnd_->consents.size(), 2u);
}

// Setting kAPMTCFDataEnabledKey to false in Info.plist disables application but not change
// logging. The event's "_tcfd" differs from the enabled readings, and setConsent is never called.
TEST_F(TCFClientTest, DisabledInInfoPlistLogsChangesButNeverApplies) {
  env().setInfoPlistValue(kAPMTCFDataEnabledKey, Object::boolean(false));
  writeKeys(with(kGranting, {{kIABTCFVendorConsentsKey, vendorBits(false)}}));
  APMTCFClient client(frontEnd_);
  EXPECT_FALSE(client.tcfData().isTCFDataEnabled());
  client.setConsentFromTCFData();
  ASSERT_EQ(frontEnd_->events.size(), 1u);
  EXPECT_EQ(frontEnd_->events[0].parameters.at("_tcfd"), Object("14I4b"));
  EXPECT_EQ(frontEnd_->events[0].parameters.at("_tcfm"), Object("00"));
  EXPECT_TRUE(frontEnd_->consents.empty());
}

TEST_F(TCFClientTest, VendorFixAppliesOnlyWithoutACurrentFormSnapshot) {
  const Dictionary keys = with(kGranting, {{kIABTCFVendorConsentsKey, vendorBits(false)}});
  writeKeys(keys);
  APMTCFClient client(frontEnd_);
  // A snapshot string in an older form makes shouldApplyOneTimeTCFVendorFix true before the first
  // run.
  client.userDefaults()->setObject(Object("isTCFDataEnabled=1"), kAPMTCFStringRepresentationKey);  // an older form
  client.readTCFData();
  EXPECT_TRUE(client.shouldApplyOneTimeTCFVendorFix());
  client.setConsentFromTCFData();
  // The run stored a snapshot in the current form, so the fix no longer applies.
  EXPECT_FALSE(client.shouldApplyOneTimeTCFVendorFix());
  writeKeys(with(keys, {{kIABTCFCmpSdkIDKey, Object::integer(7)}}));
  client.setConsentFromTCFData();
  ASSERT_EQ(frontEnd_->events.size(), 2u);
  EXPECT_EQ(frontEnd_->events[0].parameters.at("_tcfm"), Object("10"));
  // The first event carries "10" because the fix applied. The later change carries "00" because
  // the fix did not apply and the consent was denied both before and after.
  EXPECT_EQ(frontEnd_->events[1].parameters.at("_tcfm"), Object("00"));
}

// isDMARegion starts true. Turning it off changes only the last character of the bundle parameter,
// from "f" to "e".
TEST_F(TCFClientTest, DMARegionFlagIsTheLowBitOfTheFlags) {
  writeKeys(kGranting);
  APMTCFClient client(frontEnd_);
  client.readTCFData();
  EXPECT_TRUE(client.isDMARegion());
  EXPECT_EQ(client.tcfBundleParameterValue(), "14I4f");
  client.setIsDMARegion(false);
  EXPECT_EQ(client.tcfBundleParameterValue(), "14I4e");
  EXPECT_EQ(APMTCFClient::consentStatusFromEnabled(true), "granted");
  EXPECT_EQ(APMTCFClient::consentStatusFromEnabled(false), "denied");
}

}  // namespace
