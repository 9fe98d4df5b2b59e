/*
 * Tests the client's hashing and Create errors, the per-key selection rule of
 * CollectMatchedValues, and a full request-and-answer round trip against an in-process PSM test
 * server. They also check that the serialization helpers agree with the protobuf library. Metadata
 * bytes are built with the generated protobuf class, so the NANO-based decoder is checked against
 * an independent encoder.
 */
#include "conversion/odm/on_device_measurement_v2_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "absl/strings/escaping.h"
#include "conversion/messages/APMSerializationUtil.h"
#include "conversion/odm/ODCSerializationUtil.h"
#include "conversion/psm/PSMTestServer_test_util.h"
#include "psm.pb.h"

namespace ads::conversion_tracking::app_conversion::odm {
namespace {

namespace pm = private_membership::blinders;

std::string metadataBytes(int64_t rank, int32_t kind) {
  psm::OdmResponseUnencryptedMetadata message;
  message.set_rank(rank);
  message.set_kind(kind);
  return message.SerializeAsString();
}

pm::PrivateMembershipBlindersIdValuePairMetadata metadata(const std::string& key, int64_t rank, int32_t kind) {
  // In aggregate order: the encoded rank and kind, then the key, with the last member left empty.
  return {metadataBytes(rank, kind), key, std::nullopt};
}

std::unique_ptr<OnDeviceMeasurementV2Client> client() {
  // One client serves every case, since CollectMatchedValues is const and keeps no state between
  // calls.
  auto made = OnDeviceMeasurementV2Client::Create("bWF0Y2g", "2024-01-01", "x.y", 4, ODCDeserializeUnencryptedMetadata);
  EXPECT_TRUE(made.ok()) << made.status();
  return std::move(*made);
}

TEST(OnDeviceMeasurementV2ClientTest, HashesTheJoinedIdentifierAndRefusesABadMatchingID) {
  EXPECT_EQ(HashMatchingId("abc", "2024-01-01", "x.y"), odc_test::sha256("abc:2024-01-01:x.y"));
  // The text contains "/" and "+", which web-safe Base64 does not use, so decoding fails before
  // the mini client is built.
  auto bad = OnDeviceMeasurementV2Client::Create("not/base64+", "d", "b", 4, ODCDeserializeUnencryptedMetadata);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "matching_id_unescape_error");
  // A valid ID with a negative prefix length shows that mini client errors reach the caller.
  EXPECT_FALSE(OnDeviceMeasurementV2Client::Create("bWF0Y2g", "d", "b", -1, ODCDeserializeUnencryptedMetadata).ok());
}

TEST(OnDeviceMeasurementV2ClientTest, ValuesSharingAKeyKeepTheBestRankThenKind) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, pm::PrivateMembershipBlindersIdValuePairMetadata>> entries;
    // Values in the order CollectMatchedValues returns them.
    std::vector<std::string> expected;
  } cases[] = {
      {"higher rank wins, first", {{"a", metadata("k", 7, 2)}, {"b", metadata("k", 5, 1)}}, {"a"}},
      {"higher rank wins, second", {{"a", metadata("k", 5, 1)}, {"b", metadata("k", 7, 2)}}, {"b"}},
      {"kind 1 replaces kind 2", {{"a", metadata("k", 5, 2)}, {"b", metadata("k", 5, 1)}}, {"b"}},
      {"kind 2 never replaces kind 1", {{"a", metadata("k", 5, 1)}, {"b", metadata("k", 5, 2)}}, {"a"}},
      {"equal kinds: the first stays", {{"a", metadata("k", 5, 2)}, {"b", metadata("k", 5, 2)}}, {"a"}},
      {"different keys both", {{"a", metadata("k1", 1, 1)}, {"b", metadata("k2", 1, 1)}}, {"a", "b"}},
      {"absent keys are one empty key", {{"a", {metadataBytes(1, 1), "", std::nullopt}}, {"b", {metadataBytes(1, 1), "", std::nullopt}}}, {"a"}},
      {"unreadable metadata is skipped", {{"a", {"\xff", "k", std::nullopt}}, {"b", metadata("k", 0, 0)}}, {"b"}},
  };
  const auto v2 = client();
  for (const Case& c : cases) {
    pm::MembershipResult result;
    result.is_member = true;
    for (const auto& [value, meta] : c.entries) {
      result.values.push_back(value);
      result.metadata.push_back(meta);
    }
    // Each case is one member result; clearing is_member then checks that the same entries yield
    // nothing.
    EXPECT_EQ(v2->CollectMatchedValues({result}), c.expected) << c.label;
    result.is_member = false;
    EXPECT_TRUE(v2->CollectMatchedValues({result}).empty()) << c.label;
  }
  // Values and metadata pair by position: a third value without metadata is dropped.
  pm::MembershipResult uneven;
  uneven.is_member = true;
  uneven.values = {"a", "b", "c"};
  uneven.metadata = {metadata("k1", 0, 0), metadata("k2", 0, 0)};
  // Two copies of one result are not merged across results: each keeps k1 and k2, giving a and b
  // twice, and the third value has no metadata.
  EXPECT_EQ(v2->CollectMatchedValues({uneven, uneven}), (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(OnDeviceMeasurementV2ClientTest, ARequestAnsweredByTheServerGivesTheMatchedValues) {
  const std::string id = "match";
  odc_test::PSMTestServer server;
  // Only this entry uses the client's date; the expected output shows that the rank-9 entry hashed
  // with another date is not matched.
  server.add(id, HashMatchingId(id, "2024-01-01", "x.y"), "value-1", metadata("k", 1, 1));
  server.add(id, HashMatchingId(id, "2024-01-02", "x.y"), "other date", metadata("k2", 9, 1));
  const auto v2 = client();
  auto request = v2->CreateRequest();
  ASSERT_TRUE(request.ok());
  // 35 is kUseCase.
  EXPECT_EQ(request->use_case, 35);
  ASSERT_EQ(request->encrypted_request.size(), 1u);
  EXPECT_EQ(request->encrypted_request[0].id, "");
  // The answer goes through bytes and the SDK's own response parser, so that parser is exercised
  // as well.
  auto response = server.answerBytes(*request);
  auto decoded = APMDeserializePSMResponse(response);
  ASSERT_TRUE(decoded.ok());
  auto values = v2->ProcessResponse(*decoded);
  ASSERT_TRUE(values.ok()) << values.status();
  EXPECT_EQ(*values, std::vector<std::string>{"value-1"});
}

TEST(ODCSerializationUtilTest, MatchedValuesAndMetadataAgreeWithLibprotobuf) {
  // An empty list encodes to no bytes at all.
  EXPECT_EQ(ODCSerializeMVs({}), "");
  psm::MVs parsed;
  // An embedded NUL and an empty value are included; all three must survive, with the empty string
  // kept as an element.
  ASSERT_TRUE(parsed.ParseFromString(ODCSerializeMVs({"a", std::string("\0b", 2), ""})));
  ASSERT_EQ(parsed.odm2_values_size(), 3);
  EXPECT_EQ(parsed.odm2_values(1), std::string("\0b", 2));
  EXPECT_EQ(parsed.odm2_values(2), "");

  // A negative rank must come back unchanged.
  auto metadata = ODCDeserializeUnencryptedMetadata(metadataBytes(-3, 2));
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ(metadata->rank, -3);
  EXPECT_EQ(metadata->kind, 2);
  // Empty bytes are a valid empty message, so the fields default to 0.
  auto empty = ODCDeserializeUnencryptedMetadata("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rank, 0);
  // Bytes that do not parse are refused with the exact message the header documents.
  auto bad = ODCDeserializeUnencryptedMetadata("\x08");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Failed to deserialize the unencrypted Metadata.");
}

}  // namespace
}  // namespace ads::conversion_tracking::app_conversion::odm
