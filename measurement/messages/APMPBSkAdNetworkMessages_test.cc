// SKAdNetwork conversion-value messages against libprotobuf (same .proto files): every field in both
// directions, the request as the engine sends it, and the response fields whose absence decides
// what the engine does (result, fine and coarse values, times, back-off).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessageCases_test.h"
#include "measurement/messages/APMPBSkAdNetworkConversionValueRequest.h"
#include "measurement/messages/APMPBSkAdNetworkConversionValueResponse.h"
#include "nano/NANOAccessors.h"
#include "skadnetwork.nano.h"
#include "skadnetwork.pb.h"

namespace {

using apmpb_test::bytesField;
using apmpb_test::varintField;
using Response = APMPBSkAdNetworkConversionValueResponse;

std::vector<apmpb_test::MessageCase> skanCases() {
  using apmpb_test::messageCase;
  return {
      messageCase<APMPBSkAdNetworkConversionValueRequest, apmpb::SkAdNetworkConversionValueRequest>(
          "SkAdNetworkConversionValueRequest"),
      messageCase<Response, apmpb::SkAdNetworkConversionValueResponse>("SkAdNetworkConversionValueResponse"),
  };
}

TEST(APMPBSkAdNetworkMessagesTest, DescriptorsAgreeWithNanopbAndCoverEveryMessage) {
  EXPECT_EQ(apmpb_test::checkDescriptors(skanCases(), NANOLayouts_skadnetwork, NANOLayouts_skadnetworkCount), "");
}

TEST(APMPBSkAdNetworkMessagesTest, EveryFieldRoundTripsThroughLibprotobuf) {
  for (const auto& c : skanCases()) {
    for (int seed : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      EXPECT_EQ(c.roundTrip(seed, 1), "");
    }
  }
}

// Every field is set on every request; the bytes are libprotobuf's for the same values, and equal
// requests give equal bytes whatever order their fields were set in.
TEST(APMPBSkAdNetworkMessagesTest, RequestEncodesEveryFieldDeterministically) {
  using Request = APMPBSkAdNetworkConversionValueRequest;
  const int64_t evaluation = 1767225600123;
  const int64_t lastUploaded = 1767225699999;
  auto forward = std::make_shared<Request>();
  NANOSetInt64(forward, Request::kLibraryVersion, 111500);
  NANOSetString(forward, Request::kAppId, "1:123:ios:abc");
  NANOSetString(forward, Request::kAppInstanceId, "0123456789abcdef0123456789abcdef");
  NANOSetString(forward, Request::kSkanVersion, "4.0");
  NANOSetInt64(forward, Request::kEvaluationEventTimeMillis, evaluation);
  NANOSetInt64(forward, Request::kLastUploadedEventTimeMillis, lastUploaded);
  auto backward = std::make_shared<Request>();
  NANOSetInt64(backward, Request::kLastUploadedEventTimeMillis, lastUploaded);
  NANOSetInt64(backward, Request::kEvaluationEventTimeMillis, evaluation);
  NANOSetString(backward, Request::kSkanVersion, "4.0");
  NANOSetString(backward, Request::kAppInstanceId, "0123456789abcdef0123456789abcdef");
  NANOSetString(backward, Request::kAppId, "1:123:ios:abc");
  NANOSetInt64(backward, Request::kLibraryVersion, 111500);

  apmpb::SkAdNetworkConversionValueRequest theirs;
  theirs.set_library_version(111500);
  theirs.set_app_id("1:123:ios:abc");
  theirs.set_app_instance_id("0123456789abcdef0123456789abcdef");
  theirs.set_skan_version("4.0");
  theirs.set_evaluation_event_time_millis(evaluation);
  theirs.set_last_uploaded_event_time_millis(lastUploaded);
  const std::string expected = theirs.SerializeAsString();
  EXPECT_EQ(apmpb_test::asString(forward->protoBuffer()), expected);
  EXPECT_EQ(apmpb_test::asString(backward->protoBuffer()), expected);
  EXPECT_EQ(apmpb_test::asString(forward->protoBuffer()), expected);
}

// What the engine reads from a response, field by field: present or not, and the value. Absent
// fields read 0 or NO, so "fine value missing" and "fine value 0" can only be told apart by
// presence.
TEST(APMPBSkAdNetworkMessagesTest, ResponseFieldsReadWithTheirPresence) {
  struct Expect {
    int32_t index;
    bool present;
    int64_t value;  // read with the accessor of the field's kind
  };
  struct Case {
    const char* name;
    std::string wire;
    std::vector<Expect> expect;
  };
  const int64_t expiry = 1767229200000;
  const std::vector<Case> cases = {
      {"coarse value only",
       varintField(1, 1) + varintField(4, 2) + varintField(6, expiry) + varintField(7, 1767225600000),
       {{Response::kResult, true, Response::kResultUpdate},
        {Response::kFineValue, false, 0},
        {Response::kCoarseValue, true, Response::kCoarseValueMedium},
        {Response::kLockWindow, false, 0},
        {Response::kBackoffMillis, false, 0},
        {Response::kSkanmValue, false, 0}}},
      {"fine value 64",
       varintField(1, 1) + varintField(3, 64) + varintField(5, 1),
       {{Response::kFineValue, true, 64}, {Response::kCoarseValue, false, 0}, {Response::kLockWindow, true, 1}}},
      {"negative fine value",
       varintField(3, static_cast<uint64_t>(int64_t{-1})),
       {{Response::kResult, false, 0}, {Response::kFineValue, true, -1}}},
      {"no result but values",
       varintField(3, 10) + varintField(4, 3) + varintField(8, 86400000),
       {{Response::kResult, false, 0},
        {Response::kFineValue, true, 10},
        {Response::kCoarseValue, true, Response::kCoarseValueHigh},
        {Response::kBackoffMillis, true, 86400000}}},
      {"result and coarse value outside the tables",
       varintField(1, 9) + varintField(4, 5),
       {{Response::kResult, true, 9}, {Response::kCoarseValue, true, 5}}},
      {"fine value 0 explicitly, after another (the last one wins)",
       varintField(1, 2) + varintField(3, 7) + varintField(3, 0) + varintField(6, 0),
       {{Response::kResult, true, Response::kResultStop},
        {Response::kFineValue, true, 0},
        {Response::kExpiryTimeMillis, true, 0},
        {Response::kEventTimeMillis, false, 0}}},
      {"large times",
       varintField(6, static_cast<uint64_t>(INT64_MAX)) + varintField(7, static_cast<uint64_t>(INT64_MIN)),
       {{Response::kExpiryTimeMillis, true, INT64_MAX}, {Response::kEventTimeMillis, true, INT64_MIN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Response::initWithBuffer(c.wire);
    ASSERT_NE(response, nullptr);
    for (const Expect& e : c.expect) {
      SCOPED_TRACE("index " + std::to_string(e.index));
      EXPECT_EQ(NANOHasField(response, e.index), e.present);
      switch (e.index) {
        case Response::kResult:
        case Response::kFineValue:
        case Response::kCoarseValue:
          EXPECT_EQ(NANOGetInt32(response, e.index), e.value);
          break;
        case Response::kLockWindow:
          EXPECT_EQ(NANOGetBool(response, e.index), e.value != 0);
          break;
        case Response::kSkanmValue:
          EXPECT_EQ(NANOGetString(response, e.index), std::nullopt);
          break;
        default:
          EXPECT_EQ(NANOGetInt64(response, e.index), e.value);
      }
    }
    // libprotobuf reads the same values (an out-of-table enum value as an unknown field) and
    // writes the message back as we do.
    const std::string ours = apmpb_test::asString(response->protoBuffer());
    apmpb::SkAdNetworkConversionValueResponse theirs;
    ASSERT_TRUE(theirs.ParseFromString(c.wire));
    EXPECT_EQ(theirs.SerializeAsString(), ours);
  }
}

// The skanm value is passed on unchanged, whatever text it holds.
TEST(APMPBSkAdNetworkMessagesTest, SkanmValuePassesThroughUnchanged) {
  for (const std::string& text : {std::string(""), std::string("opaque:token/\xE2\x9C\x93"), std::string(5000, 'z')}) {
    apmpb::SkAdNetworkConversionValueResponse theirs;
    theirs.set_result(apmpb::SKAN_RESULT_UPDATE);
    theirs.set_skanm_value(text);
    auto response = Response::initWithBuffer(theirs.SerializeAsString());
    ASSERT_NE(response, nullptr);
    EXPECT_TRUE(NANOHasField(response, Response::kSkanmValue));
    EXPECT_EQ(NANOGetString(response, Response::kSkanmValue), text);
  }
}

}  // namespace
