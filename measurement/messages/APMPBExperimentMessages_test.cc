// Experiment messages against libprotobuf (same .proto files): every field of every message in both
// directions, the request and response shapes the experiments client relies on, and the flag value
// functions.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experiment.nano.h"
#include "experiment.pb.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBAppProperty.h"
#include "measurement/messages/APMPBClientProperty.h"
#include "measurement/messages/APMPBCustomProperty.h"
#include "measurement/messages/APMPBExperiment.h"
#include "measurement/messages/APMPBExperimentRequest.h"
#include "measurement/messages/APMPBExperimentResponse.h"
#include "measurement/messages/APMPBFlag.h"
#include "measurement/messages/APMPBFlagValue.h"
#include "measurement/messages/APMPBMessageCases_test.h"
#include "measurement/messages/APMPBSdkResponse.h"
#include "measurement/messages/APMPBSnapshot.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/error.h"
#include "tests/support/platform_fixture.h"

namespace {

using apmpb_test::bytesField;
using apmpb_test::doubleField;
using apmpb_test::varintField;
using platform::Object;

// One case per experiment.proto message, pairing our class with the libprotobuf class generated
// from the same .proto; the string labels failures.
std::vector<apmpb_test::MessageCase> experimentCases() {
  using apmpb_test::messageCase;
  return {
      messageCase<APMPBExperimentRequest, apmpb::ExperimentRequest>("ExperimentRequest"),
      messageCase<APMPBAppProperty, apmpb::AppProperty>("AppProperty"),
      messageCase<APMPBClientProperty, apmpb::ClientProperty>("ClientProperty"),
      messageCase<APMPBCustomProperty, apmpb::CustomProperty>("CustomProperty"),
      messageCase<APMPBExperimentResponse, apmpb::ExperimentResponse>("ExperimentResponse"),
      messageCase<APMPBSdkResponse, apmpb::SdkResponse>("SdkResponse"),
      messageCase<APMPBSnapshot, apmpb::Snapshot>("Snapshot"),
      messageCase<APMPBExperiment, apmpb::Experiment>("Experiment"),
      messageCase<APMPBFlag, apmpb::Flag>("Flag"),
  };
}

// checkDescriptors compares each case's descriptor with the nanopb layout table of
// experiment.proto, passed with its count, and returns a description of any disagreement, so the
// test expects none.
TEST(APMPBExperimentMessagesTest, DescriptorsAgreeWithNanopbAndCoverEveryMessage) {
  EXPECT_EQ(apmpb_test::checkDescriptors(experimentCases(), NANOLayouts_experiment, NANOLayouts_experimentCount),
            "");
}

TEST(APMPBExperimentMessagesTest, EveryFieldRoundTripsThroughLibprotobuf) {
  // Each message is round-tripped with four seeds, and the trace names both message and seed when
  // one fails.
  for (const auto& c : experimentCases()) {
    for (int seed : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      EXPECT_EQ(c.roundTrip(seed, 4), "");
    }
  }
}

// The request as the experiments client builds it: no language when the platform lists none, no
// custom-property list for an SDK without properties; libprotobuf reads exactly what was set.
TEST(APMPBExperimentMessagesTest, RequestCarriesOnlyWhatWasSet) {
  // from_app_store is set to false explicitly, so the test can see that a false bool is still
  // written.
  auto app = std::make_shared<APMPBAppProperty>();
  NANOSetString(app, APMPBAppProperty::kPlatform, "ios");
  NANOSetString(app, APMPBAppProperty::kBundleId, "com.vorlix.tests");
  NANOSetBool(app, APMPBAppProperty::kFromAppStore, false);
  NANOSetInt64(app, APMPBAppProperty::kLibraryVersion, 10000);

  // bare sets no custom properties, so the parsed request must show an empty list for it.
  auto bare = std::make_shared<APMPBClientProperty>();
  NANOSetString(bare, APMPBClientProperty::kName, "app_measurement");
  NANOSetString(bare, APMPBClientProperty::kDiversionId, "abcde-app_measurement");
  NANOSetInt64(bare, APMPBClientProperty::kVersion, 111500);
  NANOSetString(bare, APMPBClientProperty::kAppId, "1:1:ios:1");
  auto custom = std::make_shared<APMPBCustomProperty>();
  NANOSetString(custom, APMPBCustomProperty::kKey, "tier");
  NANOSetString(custom, APMPBCustomProperty::kValue, "gold");
  // withProperties omits the version, which must read back as absent, and carries one custom
  // property.
  auto withProperties = std::make_shared<APMPBClientProperty>();
  NANOSetString(withProperties, APMPBClientProperty::kName, "other_sdk");
  NANOSetArray(withProperties, APMPBClientProperty::kCustomProperties,
               std::vector<std::shared_ptr<APMPBCustomProperty>>{custom});

  // The client list keeps its order: bare at index 0, withProperties at index 1.
  auto request = std::make_shared<APMPBExperimentRequest>();
  NANOSetMessage(request, APMPBExperimentRequest::kAppProperty, app);
  NANOSetArray(request, APMPBExperimentRequest::kClientProperties,
               std::vector<std::shared_ptr<APMPBClientProperty>>{bare, withProperties});

  apmpb::ExperimentRequest theirs;
  // libprotobuf parses our serialised bytes; a parse failure ends the test before any field check.
  ASSERT_TRUE(theirs.ParseFromString(apmpb_test::asString(request->protoBuffer())));
  const auto& a = theirs.app_property();
  EXPECT_EQ(a.platform(), "ios");
  // language and the two numbered fields were never set, so none of them may be present.
  EXPECT_FALSE(a.has_language());
  EXPECT_FALSE(a.has_field_2());
  EXPECT_FALSE(a.has_field_3());
  // Presence and value are checked separately: false must be present, not dropped as a default.
  EXPECT_TRUE(a.has_from_app_store());
  EXPECT_FALSE(a.from_app_store());
  EXPECT_EQ(a.library_version(), 10000);
  ASSERT_EQ(theirs.client_properties_size(), 2);
  EXPECT_EQ(theirs.client_properties(0).diversion_id(), "abcde-app_measurement");
  EXPECT_EQ(theirs.client_properties(0).custom_properties_size(), 0);
  EXPECT_FALSE(theirs.client_properties(1).has_version());
  ASSERT_EQ(theirs.client_properties(1).custom_properties_size(), 1);
  EXPECT_EQ(theirs.client_properties(1).custom_properties(0).value(), "gold");
}

// A response keeps both lists apart, and each SDK response its status, including values the
// experiments client maps to error codes without naming them (2, 7) and 0 sent explicitly.
TEST(APMPBExperimentMessagesTest, ResponseKeepsSnapshotsAndStatuses) {
  // The response is built by hand on the wire. A flag is its name in tag 1 plus a varint in tag 5.
  // A snapshot is an SDK name in tag 1 plus two experiments in tag 2, with IDs 0 and 1234.
  const std::string flag = bytesField(1, "customer_type_enabled") + varintField(5, 1);
  const std::string snapshot = bytesField(1, "app_measurement") +
                               bytesField(2, varintField(1, 0) + bytesField(2, flag)) +
                               bytesField(2, varintField(1, 1234) + bytesField(2, flag));
  // Tag 1 holds the top-level snapshot, and each tag 2 holds an SDK response: name in tag 1,
  // status varint in tag 2, optional snapshot in tag 3. sdk_a has no snapshot, while sdk_b nests
  // the same one.
  const std::string wire = bytesField(1, snapshot) +
                           bytesField(2, bytesField(1, "sdk_a") + varintField(2, 7)) +
                           bytesField(2, bytesField(1, "sdk_b") + varintField(2, 2) + bytesField(3, snapshot)) +
                           bytesField(2, bytesField(1, "sdk_c") + varintField(2, 0));
  // Parsing must yield a message; the assertion stops the test otherwise.
  auto response = APMPBExperimentResponse::initWithBuffer(wire);
  ASSERT_NE(response, nullptr);

  auto snapshots = NANOGetArray<std::shared_ptr<APMPBSnapshot>>(response, APMPBExperimentResponse::kSnapshots);
  ASSERT_EQ(snapshots.size(), 1u);
  auto experiments = NANOGetArray<std::shared_ptr<APMPBExperiment>>(snapshots[0], APMPBSnapshot::kExperiments);
  ASSERT_EQ(experiments.size(), 2u);
  // The ID 0 was written explicitly, so it reads as present, not merely as the default.
  EXPECT_TRUE(NANOHasField(experiments[0], APMPBExperiment::kExperimentId));
  EXPECT_EQ(NANOGetInt32(experiments[0], APMPBExperiment::kExperimentId), 0);
  EXPECT_EQ(NANOGetInt32(experiments[1], APMPBExperiment::kExperimentId), 1234);

  auto sdkResponses = NANOGetArray<std::shared_ptr<APMPBSdkResponse>>(response, APMPBExperimentResponse::kSdkResponses);
  ASSERT_EQ(sdkResponses.size(), 3u);
  EXPECT_EQ(NANOGetInt32(sdkResponses[0], APMPBSdkResponse::kStatus), 7);
  // sdk_a carried no tag 3, so its snapshot field stays absent.
  EXPECT_FALSE(NANOHasField(sdkResponses[0], APMPBSdkResponse::kSnapshot));
  EXPECT_EQ(NANOGetInt32(sdkResponses[1], APMPBSdkResponse::kStatus), 2);
  auto inner = NANOGetMessage<APMPBSnapshot>(sdkResponses[1], APMPBSdkResponse::kSnapshot);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(NANOGetString(inner, APMPBSnapshot::kSdkName), "app_measurement");
  // sdk_c's status 0 was on the wire, so it stays present.
  EXPECT_TRUE(NANOHasField(sdkResponses[2], APMPBSdkResponse::kStatus));

  // The stored snapshot (as the client writes it) is the snapshot's own bytes.
  EXPECT_EQ(apmpb_test::asString(snapshots[0]->protoBuffer()), snapshot);
  // Re-serialising reproduces the input byte for byte, so field order, repeated entries and the
  // explicit zeros all survive.
  const std::string ours = apmpb_test::asString(response->protoBuffer());
  EXPECT_EQ(ours, wire);
  apmpb::ExperimentResponse theirs;
  ASSERT_TRUE(theirs.ParseFromString(ours));
  // libprotobuf reads status 2 as a known enum constant.
  EXPECT_EQ(theirs.sdk_responses(1).status(), apmpb::SDK_RESPONSE_STATUS_FAILURE_2);
  EXPECT_EQ(theirs.SerializeAsString(), wire);  // 7 kept as an unknown field
}

// Which field gives a flag its value: int_value, then double_value, then string_value, then
// bool_value; nothing gives none.
TEST(APMPBExperimentMessagesTest, FlagValueTakesTheFirstPresentField) {
  // A flag's fields on the wire: name in tag 1, int in tag 2, string in tag 3, double in tag 4,
  // bool in tag 5. Each case adds value fields after the name.
  const std::string name = bytesField(1, "f");
  struct Case {
    const char* name;
    std::string wire;
    std::optional<Object> expected;
  };
  // Wire order does not matter: a double beats a string written before it. An int of 0 still beats
  // double, string and bool, and an empty string beats bool. -3 travels as a 64-bit varint and
  // reads back as -3. A string that is not valid UTF-8 gives no value rather than falling through
  // to bool.
  const std::vector<Case> cases = {
      {"int and string", name + varintField(2, 5) + bytesField(3, "s"), Object::integer(5)},
      {"int, double, string, bool", name + varintField(2, 0) + doubleField(4, 2.5) + bytesField(3, "s") + varintField(5, 1),
       Object::integer(0)},
      {"double and string", name + bytesField(3, "s") + doubleField(4, -0.5), Object::number(-0.5)},
      {"string and bool", name + bytesField(3, "") + varintField(5, 1), Object::string("")},
      {"bool", name + varintField(5, 0), Object::boolean(false)},
      {"negative int", name + varintField(2, static_cast<uint64_t>(int64_t{-3})), Object::integer(-3)},
      {"no value", name, std::nullopt},
      {"string not UTF-8", name + bytesField(3, "\xC3\x28") + varintField(5, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flag = APMPBFlag::initWithBuffer(c.wire);
    ASSERT_NE(flag, nullptr);
    std::optional<Object> value = APMPBFlagGetValue(flag);
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    // Cases that expect no value stop after the presence check.
    if (!value) continue;
    EXPECT_EQ(*value, *c.expected);
    // Kinds apart: an integer is not a double or a boolean.
    EXPECT_EQ(value->kind(), c.expected->kind());
    // Numbers also carry a kind of their own, compared here so an integer never passes for a
    // floating number.
    if (value->isNumber()) {
      EXPECT_EQ(value->asNumber()->kind(), c.expected->asNumber()->kind());
    }
  }
  // A null flag gives no value.
  EXPECT_EQ(APMPBFlagGetValue(nullptr), std::nullopt);
}

class APMPBFlagCreateTest : public vlx::test::PlatformTest {};

// Building a flag from a platform value: strings and floating numbers keep their kind, every other
// number (booleans included) becomes int_value; reading it back gives the number, never a boolean.
TEST_F(APMPBFlagCreateTest, StoresEachValueKindInItsField) {
  struct Case {
    const char* name;
    Object value;
    int32_t field;
    Object readBack;
  };
  // Booleans land in int_value as 1 and 0. 3.0 keeps the double field although it is whole.
  // UINT64_MAX goes into the int64 field, where its all-ones bits read back as -1.
  const std::vector<Case> cases = {
      {"YES", Object::boolean(true), APMPBFlag::kIntValue, Object::integer(1)},
      {"NO", Object::boolean(false), APMPBFlag::kIntValue, Object::integer(0)},
      {"3", Object::integer(3), APMPBFlag::kIntValue, Object::integer(3)},
      {"2.5", Object::number(2.5), APMPBFlag::kDoubleValue, Object::number(2.5)},
      {"3.0", Object::number(3.0), APMPBFlag::kDoubleValue, Object::number(3.0)},
      {"uint64 max", Object::unsignedInteger(UINT64_MAX), APMPBFlag::kIntValue, Object::integer(-1)},
      {"text", Object::string("on"), APMPBFlag::kStringValue, Object::string("on")},
  };
  // Captures monitor output across the whole loop; successful builds must log nothing, which is
  // checked after the last case.
  APMMonitorCapture monitor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same name, so only the value decides the field.
    auto flag = APMPBFlagCreate(Object::string("session_stitching_token_feature_enabled"), c.value);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(NANOGetString(flag, APMPBFlag::kName), "session_stitching_token_feature_enabled");
    // Exactly one value field may be set: the one the case names.
    for (int32_t field : {APMPBFlag::kIntValue, APMPBFlag::kStringValue, APMPBFlag::kDoubleValue,
                          APMPBFlag::kBoolValue}) {
      EXPECT_EQ(NANOHasField(flag, field), field == c.field) << "field " << field;
    }
    // Through the wire and libprotobuf, as a stored snapshot would carry it.
    apmpb::Flag theirs;
    // Each built flag must parse in libprotobuf with no bool_value. It is then re-serialised there
    // and parsed back by our class before its value is read.
    ASSERT_TRUE(theirs.ParseFromString(apmpb_test::asString(flag->protoBuffer())));
    EXPECT_FALSE(theirs.has_bool_value());
    auto parsed = APMPBFlag::initWithBuffer(theirs.SerializeAsString());
    std::optional<Object> value = APMPBFlagGetValue(parsed);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.readBack);
    ASSERT_EQ(value->kind(), c.readBack.kind());
    if (value->isNumber()) {
      EXPECT_EQ(value->asNumber()->kind(), c.readBack.asNumber()->kind());
      // Even a flag built from YES or NO must not read back as a boolean.
      EXPECT_FALSE(value->asNumber()->isBoolean());
    }
  }
  EXPECT_TRUE(monitor.entries().empty());
}

// Refused names and values: nothing is built, and one line at level 1 names the failure and the
// offending class (none for a missing value).
TEST_F(APMPBFlagCreateTest, RefusesMissingNamesAndUnfitValues) {
  // Each case passes name and value as optionals, where nullopt means not passed at all. It also
  // gives the code, message and context that the single log line must carry.
  struct Case {
    const char* name;
    std::optional<Object> flagName;
    std::optional<Object> value;
    int64_t code;
    const char* message;
    std::optional<Object> context;  // none: no context at all
  };
  // A platform error object serves as an arbitrary instance value.
  const auto error = std::make_shared<platform::Error>("domain", 1);
  // When both name and value are missing, the name check wins. An explicit null name is present
  // but is not a string, so it gets the not-string code. A missing value logs Object::null() as
  // its context, while a missing name logs no context at all.
  const std::vector<Case> cases = {
      {"nil name", std::nullopt, Object::integer(1), kAPMPBFlagNameNilCode, "Flag name must not be nil",
       std::nullopt},
      {"nil name and value", std::nullopt, std::nullopt, kAPMPBFlagNameNilCode, "Flag name must not be nil",
       std::nullopt},
      {"number name", Object::integer(7), Object::integer(1), kAPMPBFlagNameNotStringCode,
       "Flag name must be a string", Object::string("NSNumber")},
      {"null name", Object::null(), Object::integer(1), kAPMPBFlagNameNotStringCode, "Flag name must be a string",
       Object::string("NSNull")},
      {"nil value", Object::string("f"), std::nullopt, kAPMPBFlagValueInvalidCode, "Flag value is invalid",
       Object::null()},
      {"array value", Object::string("f"), Object(platform::Array{Object::integer(1)}), kAPMPBFlagValueInvalidCode,
       "Flag value is invalid", Object::string("NSArray")},
      {"data value", Object::string("f"), Object::data(std::string_view("x")), kAPMPBFlagValueInvalidCode,
       "Flag value is invalid", Object::string("NSData")},
      {"instance value", Object::string("f"), Object(std::shared_ptr<const platform::Instance>(error)),
       kAPMPBFlagValueInvalidCode, "Flag value is invalid", Object::string("NSError")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so each case counts only its own entries.
    APMMonitorCapture monitor;
    EXPECT_EQ(APMPBFlagCreate(c.flagName, c.value), nullptr);
    auto entries = monitor.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_EQ(entries[0].messageCode, c.code);
    EXPECT_EQ(entries[0].message, c.message);
    if (c.context) {
      ASSERT_EQ(entries[0].contexts.size(), 1u);
      EXPECT_EQ(entries[0].contexts[0], *c.context);
      EXPECT_EQ(entries[0].contexts[0].kind(), c.context->kind());
    } else {
      EXPECT_TRUE(entries[0].contexts.empty());
    }
  }
}

}  // namespace
