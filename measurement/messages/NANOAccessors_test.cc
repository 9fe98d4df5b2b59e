// The accessors: values, copies at every boundary, and the exact lines of every misuse.
#include "nano/NANOAccessors.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "measurement/messages/APMPBMeasurementBatch.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBResultData.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "platform/foundation/system_log.h"
#include "upload.nano.h"

namespace {

using Bundle = APMPBMeasurementBundle;

// Runs the action while a platform::SystemLogCapture is in scope and returns what it captured, so
// each test can demand the exact lines that one accessor call writes.
std::vector<std::string> logged(const std::function<void()>& action) {
  platform::SystemLogCapture capture;
  action();
  return capture.lines();
}

std::string bytesOf(const NANOMessageBase& message) {
  auto data = message.protoBuffer();
  return data ? std::string(data->begin(), data->end()) : "<none>";
}

// Round-trips each scalar kind, including edge values such as -300 minutes and INT64_MIN, and
// checks that presence is tracked separately from value.
TEST(NANOAccessorsTest, ScalarsReadBackAndAbsentFieldsReadZero) {
  auto bundle = std::make_shared<Bundle>();
  // A fresh message has nothing set, so getters answer 0 and 0.0 rather than failing.
  EXPECT_EQ(NANOGetInt32(bundle, Bundle::kProtocolVersion), 0);
  EXPECT_EQ(NANOGetDouble(std::make_shared<APMPBEventParam>(), APMPBEventParam::kDoubleValue), 0.0);
  NANOSetInt32(bundle, Bundle::kTimeZoneOffsetMinutes, -300);
  NANOSetInt64(bundle, Bundle::kEndTimestamp, INT64_MIN);
  // Setting false still marks the field present, as the HasField check below relies on.
  NANOSetBool(bundle, Bundle::kLimitedAdTracking, false);
  NANOSetBool(bundle, Bundle::kDmaRegion, true);
  NANOSetString(bundle, Bundle::kAppId, "com.vorlix.app");
  EXPECT_EQ(NANOGetInt32(bundle, Bundle::kTimeZoneOffsetMinutes), -300);
  EXPECT_EQ(NANOGetInt64(bundle, Bundle::kEndTimestamp), INT64_MIN);
  EXPECT_TRUE(NANOHasField(bundle, Bundle::kLimitedAdTracking));  // false is present
  EXPECT_FALSE(NANOGetBool(bundle, Bundle::kLimitedAdTracking));
  EXPECT_TRUE(NANOGetBool(bundle, Bundle::kDmaRegion));
  EXPECT_EQ(NANOGetString(bundle, Bundle::kAppId), "com.vorlix.app");
  // Clearing removes presence, not just the value.
  NANOClearField(bundle, Bundle::kAppId);
  EXPECT_FALSE(NANOHasField(bundle, Bundle::kAppId));

  auto param = std::make_shared<APMPBEventParam>();
  NANOSetDouble(param, APMPBEventParam::kDoubleValue, -0.125);
  EXPECT_EQ(NANOGetDouble(param, APMPBEventParam::kDoubleValue), -0.125);
}

// Enum fields go through the Int32 accessors, and -1 must survive both the in-memory set/get and a
// serialise-and-parse round trip.
TEST(NANOAccessorsTest, Int32AccessorsUseThe32BitPatternOfEnumFields) {
  auto bundle = std::make_shared<Bundle>();
  NANOSetInt32(bundle, Bundle::kAppleConsentStatus, -1);
  EXPECT_EQ(NANOGetInt32(bundle, Bundle::kAppleConsentStatus), -1);
  // Unsigned on the wire: the 32-bit pattern as a five-byte varint.
  EXPECT_EQ(bytesOf(*bundle), std::string("\xA8\x03\xFF\xFF\xFF\xFF\x0F", 7));
  // Parsing the exact expected bytes back must yield -1 again, so the reader turns the 32-bit
  // pattern back into a signed value.
  auto parsed = Bundle::initWithBuffer(std::string("\xA8\x03\xFF\xFF\xFF\xFF\x0F", 7));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(NANOGetInt32(parsed, Bundle::kAppleConsentStatus), -1);
}

TEST(NANOAccessorsTest, StringsAreUTF8AndEmptyStringsArePresent) {
  auto event = std::make_shared<APMPBEvent>();
  // An empty string is a value, not absence: the field is present and is still written to the
  // bytes.
  NANOSetString(event, APMPBEvent::kName, "");
  EXPECT_TRUE(NANOHasField(event, APMPBEvent::kName));
  EXPECT_EQ(NANOGetString(event, APMPBEvent::kName), "");
  EXPECT_EQ(bytesOf(*event), std::string("\x12\x00", 2));
  // Passing nullopt clears the field, so nothing at all is serialised.
  NANOSetString(event, APMPBEvent::kName, std::nullopt);
  EXPECT_FALSE(NANOHasField(event, APMPBEvent::kName));
  EXPECT_EQ(bytesOf(*event), "");

  // Parsing accepts the payload without checking its text, so the field counts as present.
  // GetString still answers nullopt because it can't decode the bytes as UTF-8.
  auto invalid = APMPBEvent::initWithBuffer(std::string("\x12\x02\xC3\x28", 4));
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(NANOHasField(invalid, APMPBEvent::kName));
  EXPECT_EQ(NANOGetString(invalid, APMPBEvent::kName), std::nullopt);
}

// SetMessage stores a copy and GetMessage hands out a copy, so edits made on either side after the
// call never reach the stored child.
TEST(NANOAccessorsTest, MessagesAreCopiedInAndOut) {
  auto bundle = std::make_shared<Bundle>();
  auto campaign = std::make_shared<APMPBAdCampaignInfo>();
  NANOSetString(campaign, APMPBAdCampaignInfo::kVbraid, "b1");
  NANOSetMessage(bundle, Bundle::kAdCampaignInfo, campaign);
  // Edited after the set; the stored child must still read b1.
  NANOSetString(campaign, APMPBAdCampaignInfo::kVbraid, "changed after set");

  auto stored = NANOGetMessage<APMPBAdCampaignInfo>(bundle, Bundle::kAdCampaignInfo);
  ASSERT_TRUE(stored);
  EXPECT_EQ(NANOGetString(stored, APMPBAdCampaignInfo::kVbraid), "b1");
  // Edited after the get; the fresh read below still sees b1.
  NANOSetString(stored, APMPBAdCampaignInfo::kVbraid, "changed after get");
  EXPECT_EQ(NANOGetString(NANOGetMessage<APMPBAdCampaignInfo>(bundle, Bundle::kAdCampaignInfo),
                          APMPBAdCampaignInfo::kVbraid),
            "b1");
  // Another class gives nothing, silently.
  EXPECT_EQ(NANOGetMessage<APMPBEvent>(bundle, Bundle::kAdCampaignInfo), nullptr);
  // An empty child is present.
  NANOSetMessage(bundle, Bundle::kAdCampaignInfo, std::make_shared<APMPBAdCampaignInfo>());
  // The empty child is present and still shows up in the serialised bytes.
  EXPECT_TRUE(NANOHasField(bundle, Bundle::kAdCampaignInfo));
  EXPECT_EQ(bytesOf(*bundle), std::string("\xFA\x04\x00", 3));
  // Passing nullptr clears the child field.
  NANOSetMessage(bundle, Bundle::kAdCampaignInfo, nullptr);
  EXPECT_FALSE(NANOHasField(bundle, Bundle::kAdCampaignInfo));
}

// Sets and reads repeated fields of every element kind (unsigned and signed integers, strings and
// messages), and also checks copying and reads at a different width.
TEST(NANOAccessorsTest, ArraysOfEveryElementKind) {
  auto bundle = std::make_shared<Bundle>();
  // 4294967295u is UINT32_MAX, so the unsigned range is tested at its top.
  NANOSetArray(bundle, Bundle::kExperimentIds, std::vector<uint32_t>{4294967295u, 0, 17});
  NANOSetArray(bundle, Bundle::kRedactedFields, std::vector<std::string>{"device_model", ""});
  auto first = std::make_shared<APMPBEvent>();
  NANOSetString(first, APMPBEvent::kName, "a");
  auto second = std::make_shared<APMPBEvent>();
  NANOSetString(second, APMPBEvent::kName, "b");
  NANOSetArray(bundle, Bundle::kEvents, std::vector<std::shared_ptr<APMPBEvent>>{first, second});
  // Like SetMessage, SetArray copies each message, so this edit must not show in the stored array.
  NANOSetString(first, APMPBEvent::kName, "changed after set");

  EXPECT_EQ(NANOGetArray<uint32_t>(bundle, Bundle::kExperimentIds),
            (std::vector<uint32_t>{4294967295u, 0, 17}));
  // Reading uint32 elements as int64 widens them: 4294967295 stays 4294967295 rather than turning
  // negative.
  EXPECT_EQ(NANOGetArray<int64_t>(bundle, Bundle::kExperimentIds),
            (std::vector<int64_t>{4294967295, 0, 17}));
  EXPECT_EQ(NANOGetArray<std::string>(bundle, Bundle::kRedactedFields),
            (std::vector<std::string>{"device_model", ""}));
  auto events = NANOGetArray<std::shared_ptr<APMPBEvent>>(bundle, Bundle::kEvents);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(NANOGetString(events[0], APMPBEvent::kName), "a");
  EXPECT_EQ(NANOGetString(events[1], APMPBEvent::kName), "b");
  // Items of another message class are skipped silently.
  EXPECT_TRUE(NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(bundle, Bundle::kEvents).empty());

  auto data = std::make_shared<APMPBResultData>();
  // uint64 extremes: ~0ull is 18446744073709551615 and 1ull << 63 is 9223372036854775808.
  NANOSetArray(data, APMPBResultData::kStatus, std::vector<uint64_t>{~0ull, 1ull << 63});
  EXPECT_EQ(NANOGetArray<uint64_t>(data, APMPBResultData::kStatus),
            (std::vector<uint64_t>{~0ull, 1ull << 63}));
  // Read as int64, the same bit patterns give -1 and INT64_MIN, so 64-bit elements are
  // reinterpreted rather than range-checked.
  EXPECT_EQ(NANOGetArray<int64_t>(data, APMPBResultData::kStatus),
            (std::vector<int64_t>{-1, INT64_MIN}));

  // An empty array or none empties the field, which is then left out of the bytes.
  NANOSetArray(bundle, Bundle::kEvents, std::vector<std::shared_ptr<APMPBEvent>>{});
  NANOSetArray(bundle, Bundle::kRedactedFields, std::nullopt);
  // In memory the emptied events field still counts as present; the reparse below shows that none
  // of it reached the bytes.
  EXPECT_TRUE(NANOHasField(bundle, Bundle::kEvents));
  // Serialising and parsing again drops the emptied fields, while the untouched experiment ids
  // keep all three elements.
  auto reparsed = Bundle::initWithBuffer(*bundle->protoBuffer());
  ASSERT_TRUE(reparsed);
  EXPECT_TRUE(NANOGetArray<std::shared_ptr<APMPBEvent>>(reparsed, Bundle::kEvents).empty());
  EXPECT_TRUE(NANOGetArray<std::string>(reparsed, Bundle::kRedactedFields).empty());
  EXPECT_EQ(NANOGetArray<uint32_t>(reparsed, Bundle::kExperimentIds).size(), 3u);
}

// GetArray drops any element it can't convert instead of failing the whole read, and the valid
// neighbours keep their order.
TEST(NANOAccessorsTest, GetArraySkipsItemsThatDoNotConvert) {
  // The second string is not UTF-8: the result is shorter than the field.
  auto bundle = Bundle::initWithBuffer(std::string("\x82\x04\x01" "a" "\x82\x04\x01\xFF" "\x82\x04\x01" "c", 12));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(NANOGetArray<std::string>(bundle, Bundle::kRedactedFields),
            (std::vector<std::string>{"a", "c"}));
}

// Every accessor given no message writes exactly one line with the shared prefix and returns its
// absent value: false, 0, 0.0, nullopt, nullptr or an empty vector.
TEST(NANOAccessorsTest, NoMessageLogsNotInitialisedAndAnswersTheAbsentResult) {
  using Case = std::pair<std::function<void()>, std::string>;
  const std::string prefix = "ProtocolBuffer message hasn't been initialized. ";
  // A typed null pointer; the other cases pass nullptr directly, and both must log the same way.
  std::shared_ptr<APMPBEvent> none;
  // Only HasField adds the message name, printed as (null); every other line ends with the
  // operation's name.
  const Case cases[] = {
      {[&] { EXPECT_FALSE(NANOHasField(none, 0)); }, prefix + "HasField operation can't be performed. Message name (null)"},
      {[&] { NANOClearField(none, 0); }, prefix + "ClearField can't be performed"},
      {[&] { EXPECT_FALSE(NANOGetBool(nullptr, 0)); }, prefix + "GetBool can't be performed"},
      {[&] { NANOSetBool(nullptr, 0, true); }, prefix + "SetBool can't be performed"},
      {[&] { EXPECT_EQ(NANOGetInt32(nullptr, 0), 0); }, prefix + "GetInt32 can't be performed"},
      {[&] { NANOSetInt32(nullptr, 0, 1); }, prefix + "SetInt32 can't be performed"},
      {[&] { EXPECT_EQ(NANOGetInt64(nullptr, 0), 0); }, prefix + "GetInt64 can't be performed"},
      {[&] { NANOSetInt64(nullptr, 0, 1); }, prefix + "SetInt64 can't be performed"},
      {[&] { EXPECT_EQ(NANOGetDouble(nullptr, 0), 0.0); }, prefix + "GetDouble can't be performed"},
      {[&] { NANOSetDouble(nullptr, 0, 1); }, prefix + "SetDouble can't be performed"},
      {[&] { EXPECT_EQ(NANOGetString(nullptr, 0), std::nullopt); }, prefix + "GetString can't be performed"},
      {[&] { NANOSetString(nullptr, 0, "x"); }, prefix + "SetString can't be performed"},
      {[&] { EXPECT_EQ(NANOGetBytes(nullptr, 0), std::nullopt); }, prefix + "GetBytes can't be performed"},
      {[&] { NANOSetBytes(nullptr, 0, "x"); }, prefix + "SetBytes can't be performed"},
      {[&] { EXPECT_EQ(NANOGetMessage<APMPBEvent>(nullptr, 0), nullptr); }, prefix + "GetMessage can't be performed"},
      {[&] { NANOSetMessage(nullptr, 0, std::make_shared<APMPBEvent>()); }, prefix + "SetMessage can't be performed"},
      {[&] { EXPECT_TRUE(NANOGetArray<std::string>(nullptr, 0).empty()); }, prefix + "GetArray can't be performed"},
      {[&] { NANOSetArray(nullptr, 0, std::vector<std::string>{"x"}); }, prefix + "SetArray can't be performed"},
  };
  // Each case runs alone under capture and must produce exactly its one line.
  for (const auto& [action, line] : cases) {
    EXPECT_EQ(logged(action), std::vector<std::string>{line});
  }
}

// Each call uses a field of the wrong kind. It must log one failure line and leave the serialised
// bytes exactly as they were.
TEST(NANOAccessorsTest, WrongKindLogsANanoFailureAndChangesNothing) {
  auto bundle = std::make_shared<Bundle>();
  NANOSetInt32(bundle, Bundle::kProtocolVersion, 1);
  NANOSetString(bundle, Bundle::kAppId, "app");
  NANOSetArray(bundle, Bundle::kExperimentIds, std::vector<uint32_t>{5});
  // The snapshot is taken after three fields are set, so a bad call that cleared or rewrote any of
  // them would show up.
  std::string before = bytesOf(*bundle);
  using Case = std::pair<std::function<void()>, std::string>;
  // The field ID in each line is the index passed in, and the message is named MeasurementBundle
  // rather than by its C++ class name. A repeated message field fails the scalar MESSAGE check. A
  // repeated field read with the wrong element type gets its own mismatch line.
  const Case cases[] = {
      {[&] { EXPECT_FALSE(NANOGetBool(bundle, Bundle::kProtocolVersion)); },
       "<Nano/Failure> Field type isn't a scalar BOOL. Message: MeasurementBundle, field ID: 0"},
      {[&] { NANOSetInt32(bundle, Bundle::kAppId, 4); },
       "<Nano/Failure> Field type isn't a scalar INT32. Message: MeasurementBundle, field ID: 14"},
      {[&] { NANOSetInt32(bundle, Bundle::kExperimentIds, 4); },
       "<Nano/Failure> Field type isn't a scalar INT32. Message: MeasurementBundle, field ID: 37"},
      {[&] { EXPECT_EQ(NANOGetInt64(bundle, Bundle::kProtocolVersion), 0); },
       "<Nano/Failure> Field type isn't a scalar INT64. Message: MeasurementBundle, field ID: 0"},
      {[&] { NANOSetDouble(bundle, Bundle::kEndTimestamp, 1.5); },
       "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: MeasurementBundle, field ID: 5"},
      {[&] { NANOSetString(bundle, Bundle::kRedactedFields, "x"); },
       "<Nano/Failure> Field type isn't a scalar STRING. Message: MeasurementBundle, field ID: 44"},
      {[&] { NANOSetBytes(bundle, Bundle::kAppId, "x"); },
       "<Nano/Failure> Field type isn't a scalar BYTES. Message: MeasurementBundle, field ID: 14"},
      {[&] { EXPECT_EQ(NANOGetMessage<APMPBEvent>(bundle, Bundle::kEvents), nullptr); },
       "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: MeasurementBundle, field ID: 1"},
      {[&] { NANOSetMessage(bundle, Bundle::kAppId, std::make_shared<APMPBEvent>()); },
       "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: MeasurementBundle, field ID: 14"},
      {[&] { EXPECT_TRUE(NANOGetArray<std::string>(bundle, Bundle::kAppId).empty()); },
       "<Nano/Failure> Field type isn't REPEATED. Message: MeasurementBundle, field ID: 14"},
      {[&] { NANOSetArray(bundle, Bundle::kProtocolVersion, std::vector<int32_t>{1}); },
       "<Nano/Failure> Field type isn't REPEATED. Message: MeasurementBundle, field ID: 0"},
      {[&] { EXPECT_TRUE(NANOGetArray<std::string>(bundle, Bundle::kExperimentIds).empty()); },
       "<Nano/Failure> Array element type doesn't match the field. Message: MeasurementBundle, field ID: 37"},
      {[&] { NANOSetMessage(bundle, Bundle::kAdCampaignInfo, std::make_shared<APMPBEvent>()); },
       "<Nano/Failure> Message type doesn't match the field. Message: MeasurementBundle, field ID: 52, value: Event"},
      {[&] { NANOSetArray(bundle, Bundle::kEvents, std::vector<std::shared_ptr<APMPBUserAttribute>>{std::make_shared<APMPBUserAttribute>()}); },
       "<Nano/Failure> Message type doesn't match the field. Message: MeasurementBundle, field ID: 1, value: UserAttribute"},
  };
  for (const auto& [action, line] : cases) {
    EXPECT_EQ(logged(action), std::vector<std::string>{line});
    // Streaming the expected line names the failing case in the test output.
    EXPECT_EQ(bytesOf(*bundle), before) << line;
  }
}

// Indices past the last field, negative ones and INT32_MIN are all rejected. Each logs one line
// ending in the index exactly as passed.
TEST(NANOAccessorsTest, IndexOutOfRangeLogsANanoFailure) {
  auto event = std::make_shared<APMPBEvent>();
  const std::string line = "<Nano/Failure> Field index is out of range. Message: Event, field ID: ";
  using Case = std::pair<std::function<void()>, int32_t>;
  const Case cases[] = {
      {[&] { EXPECT_FALSE(NANOHasField(event, 5)); }, 5},
      {[&] { NANOClearField(event, -1); }, -1},
      {[&] { NANOSetInt64(event, 5, 1); }, 5},
      {[&] { EXPECT_EQ(NANOGetString(event, 1000), std::nullopt); }, 1000},
      {[&] { NANOSetMessage(event, INT32_MIN, std::make_shared<APMPBEvent>()); }, INT32_MIN},
      {[&] { NANOSetArray(event, 5, std::vector<std::string>{"x"}); }, 5},
      {[&] { EXPECT_TRUE(NANOGetArray<int64_t>(event, -2).empty()); }, -2},
  };
  for (const auto& [action, index] : cases) {
    EXPECT_EQ(logged(action), std::vector<std::string>{line + std::to_string(index)});
  }
  // None of the rejected calls wrote anything, so the event still serialises to nothing.
  EXPECT_EQ(bytesOf(*event), "");
}

// A message array with one unfit element is refused as a whole. Elements of a wholly wrong kind
// instead log an error and empty the field.
TEST(NANOAccessorsTest, SetArrayWithUnfitElements) {
  auto bundle = std::make_shared<Bundle>();
  auto good = std::make_shared<APMPBEvent>();
  NANOSetString(good, APMPBEvent::kName, "kept");
  NANOSetArray(bundle, Bundle::kEvents, std::vector<std::shared_ptr<APMPBEvent>>{good});
  NANOSetArray(bundle, Bundle::kExperimentIds, std::vector<uint32_t>{1, 2});
  // Snapshot of the two valid arrays, used to check that the refused message arrays below leave
  // them untouched.
  std::string before = bytesOf(*bundle);

  // A message element of another type, or a null one, changes nothing.
  std::vector<std::shared_ptr<NANOMessageBase>> mixed = {good, std::make_shared<APMPBUserAttribute>()};
  // The valid first element is not kept on its own: the call logs the unfit element's message name
  // and writes nothing.
  auto lines = logged([&] { NANOSetArray(bundle, Bundle::kEvents, mixed); });
  EXPECT_EQ(lines, std::vector<std::string>{"<Nano/Failure> Message type doesn't match the field. "
                                            "Message: MeasurementBundle, field ID: 1, value: UserAttribute"});
  // A null element is refused the same way and is reported as (null).
  lines = logged([&] {
    NANOSetArray(bundle, Bundle::kEvents, std::vector<std::shared_ptr<APMPBEvent>>{good, nullptr});
  });
  EXPECT_EQ(lines, std::vector<std::string>{"<Nano/Failure> Message type doesn't match the field. "
                                            "Message: MeasurementBundle, field ID: 1, value: (null)"});
  EXPECT_EQ(bytesOf(*bundle), before);

  // Elements of another kind empty the field.
  using Case = std::pair<std::function<void()>, std::string>;
  // Each of these logs an ERROR line naming the expected and the given kinds, and clears the
  // targeted field.
  const Case cases[] = {
      {[&] { NANOSetArray(bundle, Bundle::kExperimentIds, std::vector<std::string>{"1"}); },
       "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSString"},
      {[&] { NANOSetArray(bundle, Bundle::kRedactedFields, std::vector<int>{1}); },
       "<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber"},
      {[&] { NANOSetArray(bundle, Bundle::kEvents, std::vector<platform::Data>{{1}}); },
       "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: NSData"},
  };
  // Gives the redacted field something to lose, so the empty result at the end proves that each of
  // the three cases emptied its field.
  NANOSetArray(bundle, Bundle::kRedactedFields, std::vector<std::string>{"x"});
  for (const auto& [action, line] : cases) {
    EXPECT_EQ(logged(action), std::vector<std::string>{line});
  }
  // Events, experiment ids and redacted fields were the only fields set, and all three are now
  // empty.
  EXPECT_EQ(bytesOf(*bundle), "");
}

// The conversion messages share this runtime with another policy: misuse is reported as an
// assertion failure of the accessor.
class ConversionEvent final : public NANOMessage<ConversionEvent> {
 public:
  using NANOMessage::NANOMessage;
  static const NANOMessageDescriptor kDescriptor;
};
// Five field kinds, one per field index: index 1 is a string and index 2 an int64, which the test
// below uses.
const uint32_t kConversionEventTypes[] = {
    kNANORepeated | kNANOMessage, kNANOOptional | kNANOString, kNANOOptional | kNANOInt64,
    kNANOOptional | kNANOInt64,   kNANOOptional | kNANOInt32,
};
// Parallel to the types: only the repeated message field at index 0 has a child descriptor.
const NANOMessageDescriptor* const kConversionEventChildren[] = {&APMPBEventParam::kDescriptor, nullptr,
                                                                 nullptr, nullptr, nullptr};
// className says ConversionEvent, yet the failure lines below name the message Event.
const NANOMessageDescriptor ConversionEvent::kDescriptor = {
    .layout = &apmpb_Event_layout,
    .fieldCount = std::size(kConversionEventTypes),
    .types = kConversionEventTypes,
    .children = kConversionEventChildren,
    .runtime = &kNANOConversionRuntime,
    .className = "ConversionEvent",
};

// Under this runtime the same Nano failure text is wrapped in an assertion-failure line that names
// the accessor's signature, while valid use still works.
TEST(NANOAccessorsTest, ConversionPolicyReportsMisuseAsAssertionFailure) {
  auto event = std::make_shared<ConversionEvent>();
  // Field 1 is a string, so reading it as int32 is a kind mismatch.
  EXPECT_EQ(logged([&] { NANOGetInt32(event, 1); }),
            std::vector<std::string>{"*** Assertion failure in int32_t NANOGetInt32(NANOMessageRef, "
                                     "int32_t), NANO.m: <Nano/Failure> Field type isn't a scalar "
                                     "INT32. Message: Event, field ID: 1"});
  // Field 1 isn't repeated either.
  EXPECT_EQ(logged([&] { NANOSetArray(event, 1, std::vector<std::string>{"x"}); }),
            std::vector<std::string>{"*** Assertion failure in void NANOSetArray(NANOMessageRef, "
                                     "int32_t, std::vector<T>), NANO.m: <Nano/Failure> Field type "
                                     "isn't REPEATED. Message: Event, field ID: 1"});
  // Field 2 is an int64, so this set and read are valid and the value serialises.
  NANOSetInt64(event, 2, 42);
  EXPECT_EQ(NANOGetInt64(event, 2), 42);
  EXPECT_EQ(bytesOf(*event), std::string("\x18\x2A", 2));
}

}  // namespace
