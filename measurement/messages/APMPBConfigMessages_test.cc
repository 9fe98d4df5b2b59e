// Configuration messages against libprotobuf (same .proto files): every field of every message in
// both directions, the index order with its gap in the tags, declared defaults that must not
// apply, undeclared tags, consent values outside their enums, and the audiences taken out before
// the configuration is stored.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "measurement/messages/APMPBAudience.h"
#include "measurement/messages/APMPBConsentConfig.h"
#include "measurement/messages/APMPBConsentDefaultEntry.h"
#include "measurement/messages/APMPBConsentDelegationEntry.h"
#include "measurement/messages/APMPBCorePlatformServiceEntry.h"
#include "measurement/messages/APMPBDataControl.h"
#include "measurement/messages/APMPBEventConfig.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/messages/APMPBMessageCases_test.h"
#include "measurement/messages/APMPBProgram.h"
#include "measurement/messages/APMPBPsmSetting.h"
#include "measurement/messages/APMPBRegion.h"
#include "measurement/messages/APMPBSetting.h"
#include "measurement/messages/APMPBSqtrSetting.h"
#include "nano/NANOAccessors.h"
#include "measurement_config.nano.h"
#include "measurement_config.pb.h"

namespace {

using apmpb_test::bytesField;
using apmpb_test::varintField;

std::vector<apmpb_test::MessageCase> configCases() {
  using apmpb_test::messageCase;
  return {
      messageCase<APMPBMeasurementConfig, apmpb::MeasurementConfig>("MeasurementConfig"),
      messageCase<APMPBSetting, apmpb::Setting>("Setting"),
      messageCase<APMPBEventConfig, apmpb::EventConfig>("EventConfig"),
      messageCase<APMPBDataControl, apmpb::DataControl>("DataControl"),
      messageCase<APMPBRegion, apmpb::Region>("Region"),
      messageCase<APMPBConsentConfig, apmpb::ConsentConfig>("ConsentConfig"),
      messageCase<APMPBConsentDefaultEntry, apmpb::ConsentDefaultEntry>("ConsentDefaultEntry"),
      messageCase<APMPBConsentDelegationEntry, apmpb::ConsentDelegationEntry>("ConsentDelegationEntry"),
      messageCase<APMPBCorePlatformServiceEntry, apmpb::CorePlatformServiceEntry>(
          "CorePlatformServiceEntry"),
      messageCase<APMPBPsmSetting, apmpb::PsmSetting>("PsmSetting"),
      messageCase<APMPBSqtrSetting, apmpb::SqtrSetting>("SqtrSetting"),
  };
}

TEST(APMPBConfigMessagesTest, DescriptorsAgreeWithNanopbAndCoverEveryMessage) {
  EXPECT_EQ(apmpb_test::checkDescriptors(configCases(), NANOLayouts_measurement_config,
                                         NANOLayouts_measurement_configCount),
            "");
}

TEST(APMPBConfigMessagesTest, EveryFieldRoundTripsThroughLibprotobuf) {
  // Seeds move every enum through its values and the strings through empty, ASCII, non-ASCII and
  // long text; depth 4 reaches the audience filters and program entities inside a configuration.
  for (const auto& c : configCases()) {
    for (int seed : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      EXPECT_EQ(c.roundTrip(seed, 4), "");
    }
  }
}

// Each configuration field set through its index lands on the wire under its own tag; indexes 11 to
// 15 carry tags 14 to 18.
TEST(APMPBConfigMessagesTest, IndexesMapToTheirTags) {
  struct Case {
    int32_t index;
    std::function<void(const std::shared_ptr<APMPBMeasurementConfig>&)> set;
    std::function<bool(const apmpb::MeasurementConfig&)> holds;
  };
  const std::vector<Case> cases = {
      {APMPBMeasurementConfig::kVersion,
       [](auto& m) { NANOSetInt64(m, APMPBMeasurementConfig::kVersion, -1); },
       [](auto& t) { return t.has_version() && t.version() == -1; }},
      {APMPBMeasurementConfig::kKvqAppId,
       [](auto& m) { NANOSetString(m, APMPBMeasurementConfig::kKvqAppId, "1:123:ios:abc"); },
       [](auto& t) { return t.kvq_app_id() == "1:123:ios:abc"; }},
      {APMPBMeasurementConfig::kField3,
       [](auto& m) { NANOSetInt32(m, APMPBMeasurementConfig::kField3, -7); },
       [](auto& t) { return t.has_field_3() && t.field_3() == -7; }},
      {APMPBMeasurementConfig::kField7,
       [](auto& m) { NANOSetString(m, APMPBMeasurementConfig::kField7, ""); },
       [](auto& t) { return t.has_field_7() && t.field_7().empty(); }},
      {APMPBMeasurementConfig::kField8,
       [](auto& m) { NANOSetBool(m, APMPBMeasurementConfig::kField8, false); },
       [](auto& t) { return t.has_field_8() && !t.field_8(); }},
      {APMPBMeasurementConfig::kUploadSubdomain,
       [](auto& m) { NANOSetString(m, APMPBMeasurementConfig::kUploadSubdomain, "eu"); },
       [](auto& t) { return t.upload_subdomain() == "eu"; }},
      {APMPBMeasurementConfig::kField14,
       [](auto& m) { NANOSetString(m, APMPBMeasurementConfig::kField14, "x"); },
       [](auto& t) { return t.field_14() == "x"; }},
      {APMPBMeasurementConfig::kConsentConfig,
       [](auto& m) {
         auto consent = std::make_shared<APMPBConsentConfig>();
         NANOSetBool(consent, APMPBConsentConfig::kDmaRegion, true);
         NANOSetMessage(m, APMPBMeasurementConfig::kConsentConfig, consent);
       },
       [](auto& t) { return t.has_consent_config() && t.consent_config().dma_region(); }},
      {APMPBMeasurementConfig::kPsmSetting,
       [](auto& m) {
         auto psm = std::make_shared<APMPBPsmSetting>();
         NANOSetInt32(psm, APMPBPsmSetting::kSigninDelay, 30);
         NANOSetMessage(m, APMPBMeasurementConfig::kPsmSetting, psm);
       },
       [](auto& t) { return t.psm_setting().has_signin_delay() && !t.psm_setting().has_prefix_email(); }},
      {APMPBMeasurementConfig::kSqtrSetting,
       [](auto& m) {
         auto sqtr = std::make_shared<APMPBSqtrSetting>();
         NANOSetInt32(sqtr, APMPBSqtrSetting::kRolloutPercentage, 100);
         NANOSetString(sqtr, APMPBSqtrSetting::kUploadUrl, "https://sqtr.example/a");
         NANOSetMessage(m, APMPBMeasurementConfig::kSqtrSetting, sqtr);
       },
       [](auto& t) {
         return t.sqtr_setting().rollout_percentage() == 100 &&
                t.sqtr_setting().upload_url() == "https://sqtr.example/a";
       }},
      {APMPBMeasurementConfig::kRegion,
       [](auto& m) { NANOSetMessage(m, APMPBMeasurementConfig::kRegion, std::make_shared<APMPBRegion>()); },
       [](auto& t) { return t.has_region(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    auto config = std::make_shared<APMPBMeasurementConfig>();
    c.set(config);
    apmpb::MeasurementConfig theirs;
    ASSERT_TRUE(theirs.ParseFromString(apmpb_test::asString(config->protoBuffer())));
    EXPECT_TRUE(c.holds(theirs)) << theirs.ShortDebugString();
    // Exactly one field is on the wire.
    std::vector<const google::protobuf::FieldDescriptor*> present;
    theirs.GetReflection()->ListFields(theirs, &present);
    EXPECT_EQ(present.size(), 1u);
  }
}

// Absent fields read as 0, NO or none: the declared defaults (false for tag 8; 14, 11 and 60 for
// the set-membership settings) never reach the message, while libprotobuf reports them.
TEST(APMPBConfigMessagesTest, DeclaredDefaultsDoNotApply) {
  apmpb::MeasurementConfig theirs;
  theirs.set_kvq_app_id("app");
  theirs.mutable_psm_setting();  // present and empty
  ASSERT_EQ(theirs.psm_setting().prefix_email(), 14);
  ASSERT_EQ(theirs.psm_setting().signin_delay(), 60);

  auto config = APMPBMeasurementConfig::initWithBuffer(theirs.SerializeAsString());
  ASSERT_NE(config, nullptr);
  EXPECT_FALSE(NANOHasField(config, APMPBMeasurementConfig::kVersion));
  EXPECT_EQ(NANOGetInt64(config, APMPBMeasurementConfig::kVersion), 0);
  EXPECT_FALSE(NANOHasField(config, APMPBMeasurementConfig::kField8));
  EXPECT_FALSE(NANOGetBool(config, APMPBMeasurementConfig::kField8));

  auto psm = NANOGetMessage<APMPBPsmSetting>(config, APMPBMeasurementConfig::kPsmSetting);
  ASSERT_NE(psm, nullptr);
  for (int32_t index : {APMPBPsmSetting::kPrefixEmail, APMPBPsmSetting::kPrefixPhone,
                        APMPBPsmSetting::kSigninDelay}) {
    EXPECT_FALSE(NANOHasField(psm, index));
    EXPECT_EQ(NANOGetInt32(psm, index), 0);
  }
  // An absent child stays absent (the decoder made one while parsing).
  EXPECT_FALSE(NANOHasField(config, APMPBMeasurementConfig::kSqtrSetting));
  EXPECT_EQ(NANOGetMessage<APMPBSqtrSetting>(config, APMPBMeasurementConfig::kSqtrSetting), nullptr);
}

// The stored configuration is the decoded message serialised again: tags the message does not
// declare (12, 13, 19, and 3 inside a setting) are dropped; everything else is kept in tag order.
TEST(APMPBConfigMessagesTest, UndeclaredTagsDoNotSurviveStorage) {
  const std::string setting = bytesField(1, "measurement.upload.max_queue_time") +
                              bytesField(2, "2419200000") + varintField(3, 9);
  const std::string wire = varintField(1, 42) + bytesField(2, "app") + bytesField(4, setting) +
                           varintField(12, 5) + bytesField(13, "unknown") + bytesField(11, "eu") +
                           varintField(19, 1);
  auto config = APMPBMeasurementConfig::initWithBuffer(wire);
  ASSERT_NE(config, nullptr);
  const std::string stored = apmpb_test::asString(config->protoBuffer());

  const std::string expected =
      varintField(1, 42) + bytesField(2, "app") +
      bytesField(4, bytesField(1, "measurement.upload.max_queue_time") + bytesField(2, "2419200000")) +
      bytesField(11, "eu");
  EXPECT_EQ(stored, expected);
  apmpb::MeasurementConfig theirs;
  ASSERT_TRUE(theirs.ParseFromString(stored));
  EXPECT_EQ(theirs.GetReflection()->GetUnknownFields(theirs).field_count(), 0);
  EXPECT_EQ(theirs.settings(0).value(), "2419200000");
}

// Consent entries keep values outside their enums (type 5, value 3, a field_3 of 9): the reader
// turns them into empty text, so they must arrive as sent. libprotobuf keeps such values as
// unknown fields, which it writes after the known ones; parsed by us, its bytes give ours again.
TEST(APMPBConfigMessagesTest, ConsentValuesOutsideTheEnumsAreKept) {
  struct Case {
    uint64_t type, value, field3;
  };
  const std::vector<Case> cases = {{5, 3, 9}, {0, 0, 0}, {1, 2, 0}, {4294967295u, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.value));
    const std::string entry = varintField(1, c.type) + varintField(2, c.value) + varintField(3, c.field3);
    const std::string wire = bytesField(1, entry) + bytesField(5, entry);
    auto consent = APMPBConsentConfig::initWithBuffer(wire);
    ASSERT_NE(consent, nullptr);
    for (int32_t list : {APMPBConsentConfig::kDefaults, APMPBConsentConfig::kEnforcedDefaults}) {
      auto entries = NANOGetArray<std::shared_ptr<APMPBConsentDefaultEntry>>(consent, list);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(NANOGetInt32(entries[0], APMPBConsentDefaultEntry::kConsentType),
                static_cast<int32_t>(c.type));
      EXPECT_EQ(NANOGetInt32(entries[0], APMPBConsentDefaultEntry::kConsentValue),
                static_cast<int32_t>(c.value));
      EXPECT_EQ(NANOGetInt32(entries[0], APMPBConsentDefaultEntry::kField3),
                static_cast<int32_t>(c.field3));
    }
    const std::string ours = apmpb_test::asString(consent->protoBuffer());
    EXPECT_EQ(ours, wire);
    apmpb::ConsentConfig theirs;
    ASSERT_TRUE(theirs.ParseFromString(ours));
    EXPECT_EQ(theirs.defaults(0).has_consent_type(), c.type <= 4);
    auto again = APMPBConsentConfig::initWithBuffer(theirs.SerializeAsString());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(apmpb_test::asString(again->protoBuffer()), wire);
  }
}

// Step 3 of accepting a configuration: the audiences are read, the field cleared, and the rest
// stored; the stored bytes are libprotobuf's for the same configuration without audiences.
TEST(APMPBConfigMessagesTest, AudiencesTakenOutBeforeStoring) {
  apmpb::MeasurementConfig theirs;
  nano_test::fillEveryField(&theirs, 7, 3);
  ASSERT_GT(theirs.audiences_size(), 0);
  auto config = APMPBMeasurementConfig::initWithBuffer(theirs.SerializeAsString());
  ASSERT_NE(config, nullptr);

  auto audiences = NANOGetArray<std::shared_ptr<APMPBAudience>>(config, APMPBMeasurementConfig::kAudiences);
  ASSERT_EQ(static_cast<int>(audiences.size()), theirs.audiences_size());
  EXPECT_EQ(nano_test::compareFields(*audiences[1], theirs.audiences(1)), "");
  NANOClearField(config, APMPBMeasurementConfig::kAudiences);
  EXPECT_TRUE(NANOHasField(config, APMPBMeasurementConfig::kAudiences));  // repeated: always
  EXPECT_TRUE(NANOGetArray<std::shared_ptr<APMPBAudience>>(config, APMPBMeasurementConfig::kAudiences)
                  .empty());

  theirs.clear_audiences();
  const std::string stored = apmpb_test::asString(config->protoBuffer());
  EXPECT_EQ(stored, theirs.SerializeAsString());
  auto reparsed = APMPBMeasurementConfig::initWithBuffer(stored);
  ASSERT_NE(reparsed, nullptr);
  EXPECT_EQ(nano_test::compareFields(*reparsed, theirs), "");
}

// Settings keep their order, duplicate keys included (the later entry wins in the reader's cache),
// and event configs keep sampling rates of any sign.
TEST(APMPBConfigMessagesTest, RepeatedEntriesKeepOrderAndValues) {
  auto config = std::make_shared<APMPBMeasurementConfig>();
  std::vector<std::shared_ptr<APMPBSetting>> settings;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"measurement.max_bundles", "100"}, {"", "5"}, {"measurement.max_bundles", "200"}}) {
    auto setting = std::make_shared<APMPBSetting>();
    NANOSetString(setting, APMPBSetting::kName, key);
    NANOSetString(setting, APMPBSetting::kValue, value);
    settings.push_back(setting);
  }
  NANOSetArray(config, APMPBMeasurementConfig::kSettings, settings);
  std::vector<std::shared_ptr<APMPBEventConfig>> events;
  for (int32_t rate : {1, 0, -1, 2, 65535, 65536}) {
    auto event = std::make_shared<APMPBEventConfig>();
    NANOSetString(event, APMPBEventConfig::kName, "purchase");
    NANOSetInt32(event, APMPBEventConfig::kSamplingRate, rate);
    events.push_back(event);
  }
  NANOSetArray(config, APMPBMeasurementConfig::kEventConfig, events);

  apmpb::MeasurementConfig theirs;
  ASSERT_TRUE(theirs.ParseFromString(apmpb_test::asString(config->protoBuffer())));
  ASSERT_EQ(theirs.settings_size(), 3);
  EXPECT_EQ(theirs.settings(0).value(), "100");
  EXPECT_TRUE(theirs.settings(1).has_name());
  EXPECT_EQ(theirs.settings(1).name(), "");
  EXPECT_EQ(theirs.settings(2).value(), "200");
  ASSERT_EQ(theirs.event_config_size(), 6);
  EXPECT_EQ(theirs.event_config(2).sampling_rate(), -1);
  EXPECT_EQ(theirs.event_config(5).sampling_rate(), 65536);
  EXPECT_FALSE(theirs.event_config(0).has_blocklisted());

  auto back = APMPBMeasurementConfig::initWithBuffer(theirs.SerializeAsString());
  ASSERT_NE(back, nullptr);
  auto backEvents = NANOGetArray<std::shared_ptr<APMPBEventConfig>>(back, APMPBMeasurementConfig::kEventConfig);
  ASSERT_EQ(backEvents.size(), 6u);
  EXPECT_EQ(NANOGetInt32(backEvents[2], APMPBEventConfig::kSamplingRate), -1);
  EXPECT_FALSE(NANOHasField(backEvents[2], APMPBEventConfig::kBlocklisted));
}

// Equal configurations encode to equal bytes whatever order their fields were set in; this is what
// lets the stored copy be compared and re-read.
TEST(APMPBConfigMessagesTest, EncodingIsDeterministic) {
  apmpb::MeasurementConfig theirs;
  nano_test::fillEveryField(&theirs, 3, 3);
  const std::string wire = theirs.SerializeAsString();
  auto parsed = APMPBMeasurementConfig::initWithBuffer(wire);
  ASSERT_NE(parsed, nullptr);

  // The same values copied field by field, last index first, into a new message.
  auto rebuilt = std::make_shared<APMPBMeasurementConfig>();
  using C = APMPBMeasurementConfig;
  NANOSetMessage(rebuilt, C::kRegion, NANOGetMessage<APMPBRegion>(parsed, C::kRegion));
  NANOSetMessage(rebuilt, C::kSqtrSetting, NANOGetMessage<APMPBSqtrSetting>(parsed, C::kSqtrSetting));
  NANOSetMessage(rebuilt, C::kPsmSetting, NANOGetMessage<APMPBPsmSetting>(parsed, C::kPsmSetting));
  NANOSetMessage(rebuilt, C::kConsentConfig, NANOGetMessage<APMPBConsentConfig>(parsed, C::kConsentConfig));
  NANOSetString(rebuilt, C::kField14, NANOGetString(parsed, C::kField14));
  NANOSetString(rebuilt, C::kUploadSubdomain, NANOGetString(parsed, C::kUploadSubdomain));
  NANOSetArray(rebuilt, C::kDataControls, NANOGetArray<std::shared_ptr<APMPBDataControl>>(parsed, C::kDataControls));
  NANOSetArray(rebuilt, C::kDynamicEventEditing,
               NANOGetArray<std::shared_ptr<APMPBProgram>>(parsed, C::kDynamicEventEditing));
  NANOSetBool(rebuilt, C::kField8, NANOGetBool(parsed, C::kField8));
  NANOSetString(rebuilt, C::kField7, NANOGetString(parsed, C::kField7));
  NANOSetArray(rebuilt, C::kAudiences, NANOGetArray<std::shared_ptr<APMPBAudience>>(parsed, C::kAudiences));
  NANOSetArray(rebuilt, C::kEventConfig, NANOGetArray<std::shared_ptr<APMPBEventConfig>>(parsed, C::kEventConfig));
  NANOSetArray(rebuilt, C::kSettings, NANOGetArray<std::shared_ptr<APMPBSetting>>(parsed, C::kSettings));
  NANOSetInt32(rebuilt, C::kField3, NANOGetInt32(parsed, C::kField3));
  NANOSetString(rebuilt, C::kKvqAppId, NANOGetString(parsed, C::kKvqAppId));
  NANOSetInt64(rebuilt, C::kVersion, NANOGetInt64(parsed, C::kVersion));

  const std::string first = apmpb_test::asString(parsed->protoBuffer());
  EXPECT_EQ(first, wire);
  EXPECT_EQ(apmpb_test::asString(rebuilt->protoBuffer()), first);
  EXPECT_EQ(apmpb_test::asString(parsed->protoBuffer()), first);
}

}  // namespace
