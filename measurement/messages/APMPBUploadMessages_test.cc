// Upload messages against libprotobuf (same .proto files): every field of every message in both
// directions (packed input included), protoc's golden bytes for a full bundle, and the bundle's
// index order.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBConsentInfoExtra.h"
#include "measurement/messages/APMPBDeepLinkZubParamsEntry.h"
#include "measurement/messages/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "measurement/messages/APMPBLimitedDataEntry.h"
#include "measurement/messages/APMPBMarketReferrerZubParamsEntry.h"
#include "measurement/messages/APMPBMeasurementBatch.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBOnDeviceMeasurementInfo.h"
#include "measurement/messages/APMPBOnDeviceMeasurementValue.h"
#include "measurement/messages/APMPBResultData.h"
#include "measurement/messages/APMPBSequenceFilterResultTimestamp.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "measurement/messages/NANOWireTest.h"
#include "tests/support/temp_files.h"
#include "upload.nano.h"
#include "upload.pb.h"

namespace {

using Bundle = APMPBMeasurementBundle;
using Param = APMPBEventParam;

const NANOMessageDescriptor* const kUploadDescriptors[] = {
    &APMPBMeasurementBatch::kDescriptor,
    &APMPBMeasurementBundle::kDescriptor,
    &APMPBEvent::kDescriptor,
    &APMPBEventParam::kDescriptor,
    &APMPBUserAttribute::kDescriptor,
    &APMPBAudienceLeafFilterResult::kDescriptor,
    &APMPBResultData::kDescriptor,
    &APMPBDynamicFilterResultTimestamp::kDescriptor,
    &APMPBSequenceFilterResultTimestamp::kDescriptor,
    &APMPBAdCampaignInfo::kDescriptor,
    &APMPBDeepLinkZubParamsEntry::kDescriptor,
    &APMPBMarketReferrerZubParamsEntry::kDescriptor,
    &APMPBConsentInfoExtra::kDescriptor,
    &APMPBLimitedDataEntry::kDescriptor,
    &APMPBOnDeviceMeasurementInfo::kDescriptor,
    &APMPBOnDeviceMeasurementValue::kDescriptor,
};

TEST(APMPBUploadMessagesTest, EveryClassAgreesWithNanopbAndEveryMessageHasAClass) {
  std::set<const NANOMessageLayout*> covered;
  for (const NANOMessageDescriptor* d : kUploadDescriptors) {
    // An empty string means the descriptor agrees with its layout; otherwise the message text is
    // reported along with the class name.
    EXPECT_EQ(NANOVerifyMessageDescriptor(*d), "") << d->className;
    // The class name must be the descriptor's name() with "APMPB" in front, so a class renamed
    // without its message fails here.
    EXPECT_EQ(std::string("APMPB") + d->name(), d->className);
    // Collected by layout pointer, so two descriptors sharing a layout count once and leave some
    // generated layout uncovered.
    covered.insert(d->layout);
  }
  // Each generated layout must have a descriptor, and the failure names the layout that has none.
  for (size_t i = 0; i < NANOLayouts_uploadCount; ++i) {
    EXPECT_EQ(covered.count(NANOLayouts_upload[i]), 1u) << NANOLayouts_upload[i]->name;
  }
  // Together with the loop, this equal size means no descriptor points at a layout outside the
  // generated list.
  EXPECT_EQ(covered.size(), NANOLayouts_uploadCount);
}

// Returns a closure that, for a given seed, fills every field of the libprotobuf type and hands it
// to checkRoundTrips for the nano class. An empty result means both directions agreed.
template <class Ours, class Theirs>
std::function<std::string(int)> roundTrip() {
  return [](int seed) {
    Theirs theirs;
    nano_test::fillEveryField(&theirs, seed);
    return nano_test::checkRoundTrips<Ours>(theirs);
  };
}

// Names pair with checks so that a failure says which message and which seed broke.
TEST(APMPBUploadMessagesTest, EveryFieldRoundTripsThroughLibprotobufBothWays) {
  const std::pair<const char*, std::function<std::string(int)>> cases[] = {
      {"MeasurementBatch", roundTrip<APMPBMeasurementBatch, apmpb::MeasurementBatch>()},
      {"MeasurementBundle", roundTrip<APMPBMeasurementBundle, apmpb::MeasurementBundle>()},
      {"Event", roundTrip<APMPBEvent, apmpb::Event>()},
      {"EventParam", roundTrip<APMPBEventParam, apmpb::EventParam>()},
      {"UserAttribute", roundTrip<APMPBUserAttribute, apmpb::UserAttribute>()},
      {"AudienceLeafFilterResult", roundTrip<APMPBAudienceLeafFilterResult, apmpb::AudienceLeafFilterResult>()},
      {"ResultData", roundTrip<APMPBResultData, apmpb::ResultData>()},
      {"DynamicFilterResultTimestamp", roundTrip<APMPBDynamicFilterResultTimestamp, apmpb::DynamicFilterResultTimestamp>()},
      {"SequenceFilterResultTimestamp", roundTrip<APMPBSequenceFilterResultTimestamp, apmpb::SequenceFilterResultTimestamp>()},
      {"AdCampaignInfo", roundTrip<APMPBAdCampaignInfo, apmpb::AdCampaignInfo>()},
      {"DeepLinkZubParamsEntry", roundTrip<APMPBDeepLinkZubParamsEntry, apmpb::DeepLinkZubParamsEntry>()},
      {"MarketReferrerZubParamsEntry", roundTrip<APMPBMarketReferrerZubParamsEntry, apmpb::MarketReferrerZubParamsEntry>()},
      {"ConsentInfoExtra", roundTrip<APMPBConsentInfoExtra, apmpb::ConsentInfoExtra>()},
      {"LimitedDataEntry", roundTrip<APMPBLimitedDataEntry, apmpb::LimitedDataEntry>()},
      {"OnDeviceMeasurementInfo", roundTrip<APMPBOnDeviceMeasurementInfo, apmpb::OnDeviceMeasurementInfo>()},
      {"OnDeviceMeasurementValue", roundTrip<APMPBOnDeviceMeasurementValue, apmpb::OnDeviceMeasurementValue>()},
  };
  // Three seeds per message give different values; each failure is reported by name and seed, and
  // the loop continues.
  for (const auto& [name, check] : cases) {
    for (int seed : {1, 2, 5}) EXPECT_EQ(check(seed), "") << name << " seed " << seed;
  }
}

// Proves compareFields can report mismatches, so the empty results expected elsewhere carry
// weight. Three kinds are forced: a changed scalar, a changed nested string, and a field removed
// on one side only.
TEST(APMPBUploadMessagesTest, ComparisonHelperSeesDifferences) {
  apmpb::Event theirs;
  nano_test::fillEveryField(&theirs, 4);
  auto ours = APMPBEvent::initWithBuffer(theirs.SerializeAsString());
  ASSERT_TRUE(ours);
  // Parsed from the same bytes, the two sides must agree before anything is changed.
  EXPECT_EQ(nano_test::compareFields(*ours, theirs), "");
  theirs.set_timestamp(theirs.timestamp() + 1);
  // Index 1 requires the filled event to hold at least two params.
  theirs.mutable_params(1)->set_name("other");
  // Clearing on the libprotobuf side leaves the field set only in ours, the third kind of
  // difference.
  theirs.clear_field_5();
  std::string differences = nano_test::compareFields(*ours, theirs);
  EXPECT_NE(differences.find("Event.params[1].name: ours"), std::string::npos) << differences;
  EXPECT_NE(differences.find("Event.timestamp: ours"), std::string::npos) << differences;
  EXPECT_NE(differences.find("Event.field_5: present only in ours"), std::string::npos) << differences;
}

// ---- the full bundle of testdata/full_bundle.textproto, built through the accessors ----

std::shared_ptr<Param> param(const std::string& name) {
  // An empty name leaves kName unset rather than set to "", which is how item() makes nameless
  // entries.
  auto p = std::make_shared<Param>();
  if (!name.empty()) NANOSetString(p, Param::kName, name);
  return p;
}
// The value is set after the name; each helper differs only in which value field it writes.
std::shared_ptr<Param> stringParam(const std::string& name, const std::string& value) {
  auto p = param(name);
  NANOSetString(p, Param::kStringValue, value);
  return p;
}
std::shared_ptr<Param> intParam(const std::string& name, int64_t value) {
  auto p = param(name);
  NANOSetInt64(p, Param::kIntValue, value);
  return p;
}
std::shared_ptr<Param> doubleParam(const std::string& name, double value) {
  auto p = param(name);
  NANOSetDouble(p, Param::kDoubleValue, value);
  return p;
}
// A nameless parameter whose kParamValue holds the given parameters, used as one element of an
// array parameter.
std::shared_ptr<Param> item(std::vector<std::shared_ptr<Param>> params) {
  auto p = param("");
  NANOSetArray(p, Param::kParamValue, params);
  return p;
}

// Sets only timestamp and name; callers add the value field that fits the attribute.
std::shared_ptr<APMPBUserAttribute> attribute(int64_t setTime, const std::string& name) {
  auto a = std::make_shared<APMPBUserAttribute>();
  NANOSetInt64(a, APMPBUserAttribute::kSetTimestamp, setTime);
  NANOSetString(a, APMPBUserAttribute::kName, name);
  return a;
}

std::shared_ptr<APMPBOnDeviceMeasurementValue> odmValue(int64_t setTime, const std::string& value) {
  auto v = std::make_shared<APMPBOnDeviceMeasurementValue>();
  NANOSetInt64(v, APMPBOnDeviceMeasurementValue::kSetTimestamp, setTime);
  NANOSetString(v, APMPBOnDeviceMeasurementValue::kValue, value);
  return v;
}

// M must be a two-field message with kKey and kValue string fields, such as the zub-params
// entries.
template <class M>
std::shared_ptr<M> entry(const std::string& key, const std::string& value) {
  auto e = std::make_shared<M>();
  NANOSetString(e, M::kKey, key);
  NANOSetString(e, M::kValue, value);
  return e;
}

// Each value here must match testdata/full_bundle.textproto, because the golden test compares
// whole encodings; a change on one side needs the same change on the other. Every field of the
// bundle is set, since that test also requires each one to be present.
std::shared_ptr<Bundle> fullBundle() {
  auto purchase = std::make_shared<APMPBEvent>();
  auto items = param("items");
  // Two nameless entries, each holding two named parameters; the golden test reads this back as
  // the third param of the first event.
  NANOSetArray(items, Param::kParamValue,
               std::vector<std::shared_ptr<Param>>{
                   item({stringParam("item_id", "SKU_1"), intParam("quantity", 2)}),
                   item({stringParam("item_id", "SKU_2"), doubleParam("price", -0.5)})});
  // Order matters: items is placed at index 2, which the golden test reads as events(0).params(2).
  NANOSetArray(purchase, APMPBEvent::kParams,
               std::vector<std::shared_ptr<Param>>{stringParam("_o", "auto"), doubleParam("value", 9.99), items});
  NANOSetString(purchase, APMPBEvent::kName, "purchase");
  NANOSetInt64(purchase, APMPBEvent::kTimestamp, 1767225600123);
  NANOSetInt64(purchase, APMPBEvent::kPreviousTimestamp, 1767225000000);
  NANOSetInt32(purchase, APMPBEvent::kField5, 3);

  // No accessor writes a float: the parameter with a float value comes from its bytes.
  auto floatParam = Param::initWithBuffer(std::string("\x0A\x01" "f" "\x25\x00\x00\xA0\x3F", 8));
  // The second event mixes two int params with the byte-built float param.
  auto session = std::make_shared<APMPBEvent>();
  NANOSetArray(session, APMPBEvent::kParams,
               std::vector<std::shared_ptr<Param>>{intParam("_sr", 100), intParam("_efs", 1), floatParam});
  NANOSetString(session, APMPBEvent::kName, "_s");
  NANOSetInt64(session, APMPBEvent::kTimestamp, 1767225601000);

  auto fot = attribute(1767225500000, "_fot");
  NANOSetInt64(fot, APMPBUserAttribute::kIntValue, 1767229200000);
  auto npa = attribute(1767225500001, "_npa");
  // Zero is set explicitly so that the field is present and written, not merely defaulted.
  NANOSetInt64(npa, APMPBUserAttribute::kIntValue, 0);
  auto favorite = attribute(1767225500002, "favorite");
  // A string value holding multi-byte UTF-8 sequences, to check that non-ASCII text passes through
  // byte for byte.
  NANOSetString(favorite, APMPBUserAttribute::kStringValue, "blue \xC3\xBCn\xC3\xAF" "code");
  // Starts from a parsed five-byte buffer instead of an empty message; the accessors then add the
  // timestamp, name and double value on top of it.
  auto ltv = APMPBUserAttribute::initWithBuffer(std::string("\x2D\x00\x00\x00\x3F", 5));
  NANOSetInt64(ltv, APMPBUserAttribute::kSetTimestamp, 1767225500003);
  NANOSetString(ltv, APMPBUserAttribute::kName, "ltv");
  NANOSetDouble(ltv, APMPBUserAttribute::kDoubleValue, 12.5);

  auto current = std::make_shared<APMPBResultData>();
  // ~0ull is the largest uint64, which checks the widest varint in a repeated field.
  NANOSetArray(current, APMPBResultData::kStatus, std::vector<uint64_t>{1, ~0ull});
  NANOSetArray(current, APMPBResultData::kResults, std::vector<uint64_t>{1, 0});
  auto dynamic = std::make_shared<APMPBDynamicFilterResultTimestamp>();
  // Filter id 0 is set explicitly, so it must still appear in the encoding.
  NANOSetInt32(dynamic, APMPBDynamicFilterResultTimestamp::kFilterId, 0);
  NANOSetInt64(dynamic, APMPBDynamicFilterResultTimestamp::kEvalTimestamp, 1767225600);
  NANOSetArray(current, APMPBResultData::kDynamicFilterTimestamps,
               std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>{dynamic});
  auto sequence = std::make_shared<APMPBSequenceFilterResultTimestamp>();
  // A sequence filter with two evaluation times, written as a repeated int64.
  NANOSetInt32(sequence, APMPBSequenceFilterResultTimestamp::kFilterId, 64);
  NANOSetArray(sequence, APMPBSequenceFilterResultTimestamp::kEvalTimestamps,
               std::vector<int64_t>{1767225600, 1767225700});
  NANOSetArray(current, APMPBResultData::kSequenceFilterTimestamps,
               std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>{sequence});
  auto previous = std::make_shared<APMPBResultData>();
  NANOSetArray(previous, APMPBResultData::kStatus, std::vector<uint64_t>{1});
  NANOSetArray(previous, APMPBResultData::kResults, std::vector<uint64_t>{0});
  auto audience = std::make_shared<APMPBAudienceLeafFilterResult>();
  NANOSetInt32(audience, APMPBAudienceLeafFilterResult::kAudienceId, 7);
  NANOSetMessage(audience, APMPBAudienceLeafFilterResult::kCurrentData, current);
  NANOSetMessage(audience, APMPBAudienceLeafFilterResult::kPreviousData, previous);
  // Setting false explicitly makes new_audience present in the encoding.
  NANOSetBool(audience, APMPBAudienceLeafFilterResult::kNewAudience, false);

  auto campaign = std::make_shared<APMPBAdCampaignInfo>();
  NANOSetString(campaign, APMPBAdCampaignInfo::kVclid, "c1");
  NANOSetString(campaign, APMPBAdCampaignInfo::kVbraid, "b1");
  NANOSetString(campaign, APMPBAdCampaignInfo::kZubSource, "newsletter");
  NANOSetInt64(campaign, APMPBAdCampaignInfo::kTimestamp, 1767225600000);
  // The numbered fields 5 to 8 get placeholder values only so that every field of the campaign is
  // set.
  NANOSetString(campaign, APMPBAdCampaignInfo::kField5, "5");
  NANOSetString(campaign, APMPBAdCampaignInfo::kField6, "6");
  NANOSetString(campaign, APMPBAdCampaignInfo::kField7, "7");
  NANOSetInt64(campaign, APMPBAdCampaignInfo::kField8, 8);
  // One entry per zub-params list, built by the entry template from a key and value.
  NANOSetArray(campaign, APMPBAdCampaignInfo::kDeepLinkZubParams,
               std::vector{entry<APMPBDeepLinkZubParamsEntry>("zub_medium", "cpc")});
  NANOSetArray(campaign, APMPBAdCampaignInfo::kMarketReferrerZubParams,
               std::vector{entry<APMPBMarketReferrerZubParamsEntry>("zub_term", "t")});

  auto odm = std::make_shared<APMPBOnDeviceMeasurementInfo>();
  NANOSetMessage(odm, APMPBOnDeviceMeasurementInfo::kOdm1Value, odmValue(1767225000001, "v1"));
  NANOSetMessage(odm, APMPBOnDeviceMeasurementInfo::kOdm1SessionValue, odmValue(1767225000002, "v2"));
  // An empty value string, so odm2 carries only its timestamp and an empty string.
  NANOSetMessage(odm, APMPBOnDeviceMeasurementInfo::kOdm2Value, odmValue(1767225000003, ""));
  // Set with no fields of its own, so the field is present while its message is empty.
  NANOSetMessage(odm, APMPBOnDeviceMeasurementInfo::kField4, std::make_shared<APMPBOnDeviceMeasurementValue>());

  auto limited = std::make_shared<APMPBLimitedDataEntry>();
  // Both fields are explicit zeros, to check that zeros inside a nested repeated message are still
  // written.
  NANOSetInt32(limited, APMPBLimitedDataEntry::kField1, 0);
  NANOSetInt32(limited, APMPBLimitedDataEntry::kField2, 0);
  auto extra = std::make_shared<APMPBConsentInfoExtra>();
  NANOSetArray(extra, APMPBConsentInfoExtra::kLimitedDataModes, std::vector{limited});

  auto b = std::make_shared<Bundle>();
  NANOSetInt32(b, Bundle::kProtocolVersion, 1);
  NANOSetArray(b, Bundle::kEvents, std::vector{purchase, session});
  NANOSetArray(b, Bundle::kUserAttributes, std::vector{fot, npa, favorite, ltv});
  NANOSetInt64(b, Bundle::kUploadTimestamp, 1767225700000);
  NANOSetInt64(b, Bundle::kStartTimestamp, 1767225600123);
  NANOSetInt64(b, Bundle::kEndTimestamp, 1767225601000);
  NANOSetInt64(b, Bundle::kPreviousBundleStartTimestamp, 1767225000000);
  NANOSetInt64(b, Bundle::kPreviousBundleEndTimestamp, 1767225100000);
  NANOSetString(b, Bundle::kPlatform, "ios");
  NANOSetString(b, Bundle::kOsVersion, "17.4.1");
  NANOSetString(b, Bundle::kDeviceModel, "iPhone15,2");
  NANOSetString(b, Bundle::kUserDefaultLanguage, "en-us");
  // A negative int32, to exercise the encoding of a negative value in a non-repeated field.
  NANOSetInt32(b, Bundle::kTimeZoneOffsetMinutes, -300);
  NANOSetString(b, Bundle::kInstallSource, "manual_install");
  NANOSetString(b, Bundle::kAppId, "com.vorlix.app");
  NANOSetInt64(b, Bundle::kField15, 15);
  NANOSetString(b, Bundle::kAppVersion, "1.2.3");
  NANOSetInt64(b, Bundle::kLibraryVersion, 110200);
  NANOSetInt64(b, Bundle::kUploadingLibraryVersion, 110201);
  NANOSetString(b, Bundle::kResettableDeviceId, "00000000-0000-0000-0000-000000000000");
  NANOSetString(b, Bundle::kVendorDeviceId, "6D1A4E0C-1B2C-4D5E-8F90-A1B2C3D4E5F6");
  NANOSetBool(b, Bundle::kLimitedAdTracking, false);
  NANOSetString(b, Bundle::kAppInstanceId, "0123456789ABCDEF0123456789ABCDEF");
  NANOSetInt64(b, Bundle::kField22, -22);
  NANOSetInt32(b, Bundle::kBundleIndex, 42);
  NANOSetString(b, Bundle::kMonitoringData, "m");
  NANOSetString(b, Bundle::kKvqAppId, "1:1234567890:ios:abcdef");
  NANOSetBool(b, Bundle::kField28, false);
  NANOSetArray(b, Bundle::kAudienceEvaluationResults, std::vector{audience});
  NANOSetString(b, Bundle::kInstallationId, "fid-1");
  NANOSetInt32(b, Bundle::kAppVersionMajor, 1);
  NANOSetInt32(b, Bundle::kAppVersionMinor, 2);
  NANOSetInt32(b, Bundle::kAppVersionRelease, 3);
  NANOSetString(b, Bundle::kField34, "34");
  NANOSetInt64(b, Bundle::kConfigVersion, 1700000000000);
  NANOSetInt32(b, Bundle::kRetryCount, 2);
  NANOSetString(b, Bundle::kField41, "41");
  // 4294967295 is the largest uint32 and sits at the top of the repeated range.
  NANOSetArray(b, Bundle::kExperimentIds, std::vector<uint32_t>{101, 4294967295u});
  // A negative int64, the counterpart of the negative int32 above.
  NANOSetInt64(b, Bundle::kChecksum, -1234567890123456789);
  NANOSetString(b, Bundle::kField50, "50");
  NANOSetString(b, Bundle::kConsentSignals, "G1--");
  NANOSetInt32(b, Bundle::kAppleConsentStatus, 3);
  NANOSetBool(b, Bundle::kField55, true);
  NANOSetString(b, Bundle::kEnhancedUserId, "eu");
  NANOSetArray(b, Bundle::kRedactedFields, std::vector<std::string>{"device_model", "os_version"});
  NANOSetString(b, Bundle::kEphemeralAppInstanceId, "eph");
  NANOSetInt64(b, Bundle::kField67, 67);
  NANOSetString(b, Bundle::kConsentDiagnostics, "19911");
  NANOSetBool(b, Bundle::kDmaRegion, true);
  NANOSetString(b, Bundle::kCorePlatformServices, "-");
  NANOSetString(b, Bundle::kField75, "75");
  NANOSetInt32(b, Bundle::kDeliveryIndex, 9);
  NANOSetMessage(b, Bundle::kAdCampaignInfo, campaign);
  NANOSetMessage(b, Bundle::kOnDeviceMeasurementInfo, odm);
  NANOSetMessage(b, Bundle::kConsentInfoExtra, extra);
  NANOSetInt32(b, Bundle::kOnDeviceFlags, 15);
  return b;
}

// Runs protoc --encode on the given text file with upload.proto from VLX_PROTO_DIR and returns its
// stdout as the binary encoding.
std::string protocEncode(const std::string& messageType, const std::string& textFile) {
  int status = -1;
  std::string bytes = vlx::test::commandOutput(std::string(VLX_PROTOC) + " --encode=" + messageType +
                                                   " -I " + VLX_PROTO_DIR + " upload.proto < " +
                                                   textFile,
                                               &status);
  // A non-zero status fails the test but still returns whatever was read, and the caller's empty
  // check then stops the test.
  EXPECT_EQ(status, 0) << "protoc --encode failed";
  return bytes;
}

TEST(APMPBUploadMessagesTest, FullBundleMatchesProtocGoldenBytes) {
  std::string golden = protocEncode("apmpb.MeasurementBundle",
                                    std::string(VLX_SOURCE_DIR) + "/measurement/messages/testdata/full_bundle.textproto");
  // Empty bytes mean protoc produced nothing, and every comparison after this would be
  // meaningless.
  ASSERT_FALSE(golden.empty());
  auto bundle = fullBundle();
  auto bytes = bundle->protoBuffer();
  ASSERT_TRUE(bytes);
  // The exact-byte check, so field order, packing and varint widths must all agree with protoc.
  EXPECT_EQ(nano_test::asString(*bytes), golden);

  // The golden bytes parse to the same values, and every field of the bundle is set in them.
  auto parsed = Bundle::initWithBuffer(golden);
  ASSERT_TRUE(parsed);
  apmpb::MeasurementBundle theirs;
  ASSERT_TRUE(theirs.ParseFromString(golden));
  // Reading the golden bytes with both libraries must give the same values field by field.
  EXPECT_EQ(nano_test::compareFields(*parsed, theirs), "");
  // For each field, a repeated field counts as set when its array header has at least one element,
  // and any other field must report presence. The cast is applied to every field but read only for
  // repeated ones.
  for (int32_t i = 0; i < static_cast<int32_t>(Bundle::kDescriptor.fieldCount); ++i) {
    const auto* header = static_cast<const NANOArray*>(parsed->messageInfo()->fields[i]);
    bool repeated = (Bundle::kDescriptor.types[i] & kNANORepeated) != 0;
    EXPECT_TRUE(repeated ? header->count > 0 : NANOHasField(parsed, i))
        << Bundle::kDescriptor.layout->fields[i].name;
  }
  // The array parameter: one named entry holding two nameless entries of named parameters.
  const auto& items = theirs.events(0).params(2);
  // Checks the array parameter built by item(): one named outer param.
  EXPECT_EQ(items.name(), "items");
  ASSERT_EQ(items.param_value_size(), 2);
  // Nameless because item() passes an empty name, which leaves the field unset.
  EXPECT_FALSE(items.param_value(0).has_name());
  // The second item's second parameter is the price -0.5.
  EXPECT_EQ(items.param_value(1).param_value(1).double_value(), -0.5);

  // A batch of two such bundles is the two bundles' bytes under tag 1.
  auto batch = std::make_shared<APMPBMeasurementBatch>();
  // The bundle as built and the bundle parsed from the golden bytes hold the same values, so
  // libprotobuf's batch repeats theirs twice.
  NANOSetArray(batch, APMPBMeasurementBatch::kBundles, std::vector{bundle, parsed});
  NANOSetString(batch, APMPBMeasurementBatch::kUploadSubdomain, "region1");
  apmpb::MeasurementBatch theirBatch;
  *theirBatch.add_bundles() = theirs;
  *theirBatch.add_bundles() = theirs;
  theirBatch.set_upload_subdomain("region1");
  EXPECT_EQ(nano_test::asString(*batch->protoBuffer()), theirBatch.SerializeAsString());
}

// Field indexes are not tags minus one: index 6 carries tag 26 and index 20 carries tag 27. The
// neighbouring kvq_app_id and field_28 are set as well.
TEST(APMPBUploadMessagesTest, BundleIndexesSixAndTwentyAreTags26And27) {
  apmpb::MeasurementBundle theirs;
  theirs.set_kvq_app_id("k");
  theirs.set_previous_bundle_start_timestamp(26);
  theirs.set_vendor_device_id("v27");
  theirs.set_field_28(true);
  auto ours = Bundle::initWithBuffer(theirs.SerializeAsString());
  ASSERT_TRUE(ours);
  // Raw index 6 returns the value written through previous_bundle_start_timestamp.
  EXPECT_EQ(NANOGetInt64(ours, 6), 26);
  EXPECT_EQ(NANOGetString(ours, 20), "v27");
  // The enum constants must agree with those raw indexes and with the layout's tags.
  EXPECT_EQ(Bundle::kPreviousBundleStartTimestamp, 6);
  EXPECT_EQ(Bundle::kVendorDeviceId, 20);
  EXPECT_EQ(Bundle::kDescriptor.layout->fields[6].tag, 26u);
  EXPECT_EQ(Bundle::kDescriptor.layout->fields[20].tag, 27u);
  // Re-encoding must give libprotobuf's bytes, so the index-to-tag mapping also holds on write.
  EXPECT_EQ(nano_test::asString(*ours->protoBuffer()), theirs.SerializeAsString());
}

// Every non-repeated bool, 32-bit or 64-bit integer or enum field is set to zero or false;
// strings, messages and any other kind are skipped. scalars counts the fields set.
TEST(APMPBUploadMessagesTest, ScalarsSetToZeroAreWrittenAndReadBackPresent) {
  auto bundle = std::make_shared<Bundle>();
  const NANOMessageDescriptor& d = Bundle::kDescriptor;
  int scalars = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(d.fieldCount); ++i) {
    uint32_t t = d.types[i];
    if (t & kNANORepeated) continue;
    // The bool test comes first; a field of any other kind falls through to the integer checks in
    // turn.
    if (t & kNANOBool) {
      NANOSetBool(bundle, i, false);
    } else if (t & (kNANOInt32 | kNANOUInt32 | kNANOEnum)) {
      NANOSetInt32(bundle, i, 0);
    } else if (t & (kNANOInt64 | kNANOUInt64)) {
      NANOSetInt64(bundle, i, 0);
    } else {
      continue;
    }
    ++scalars;
  }
  apmpb::MeasurementBundle theirs;
  // libprotobuf must accept the encoding with the zeros in it.
  ASSERT_TRUE(theirs.ParseFromString(nano_test::asString(*bundle->protoBuffer())));
  EXPECT_EQ(nano_test::compareFields(*bundle, theirs), "");
  std::vector<const google::protobuf::FieldDescriptor*> present;
  theirs.GetReflection()->ListFields(theirs, &present);
  // Each field libprotobuf lists as present was written, so this count shows that every zero set
  // here reached the wire.
  EXPECT_EQ(static_cast<int>(present.size()), scalars);
  // After parsing its own bytes back, every field present before must still be present.
  auto back = Bundle::initWithBuffer(*bundle->protoBuffer());
  for (int32_t i = 0; i < static_cast<int32_t>(d.fieldCount); ++i) {
    if (NANOHasField(bundle, i)) {
      EXPECT_TRUE(NANOHasField(back, i)) << d.layout->fields[i].name;
    }
  }
}

// An event whose name is cleared before storing must parse back without a name, keep its params,
// and match libprotobuf's first event once the name is restored. Here event holds the whole
// bundle.
TEST(APMPBUploadMessagesTest, StoredEventWithoutNameParsesWithoutName) {
  auto event = fullBundle();
  auto events = NANOGetArray<std::shared_ptr<APMPBEvent>>(event, Bundle::kEvents);
  ASSERT_EQ(events.size(), 2u);
  // Only the name of the first event is cleared; its params stay as built.
  NANOClearField(events[0], APMPBEvent::kName);
  auto stored = APMPBEvent::initWithBuffer(*events[0]->protoBuffer());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(NANOHasField(stored, APMPBEvent::kName));
  // The three params of purchase survive the round trip through storage.
  EXPECT_EQ(NANOGetArray<std::shared_ptr<Param>>(stored, APMPBEvent::kParams).size(), 3u);
  // Restoring the name makes stored comparable with the first event of the bundle as libprotobuf
  // reads it.
  NANOSetString(stored, APMPBEvent::kName, "purchase");
  apmpb::MeasurementBundle theirs;
  ASSERT_TRUE(theirs.ParseFromString(nano_test::asString(*event->protoBuffer())));
  EXPECT_EQ(nano_test::compareFields(*stored, theirs.events(0)), "");
}

}  // namespace
