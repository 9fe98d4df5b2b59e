// The PSM request and response conversions, checked against libprotobuf's classes of the same
// .proto file.
#include "conversion/messages/APMSerializationUtil.h"

#include <gtest/gtest.h>

#include <string>

#include "conversion/messages/PSMPrivateMembershipBlindersParameters.h"
#include "nano/NANOAccessors.h"
#include "nano/NANORuntime.h"
#include "psm.nano.h"
#include "psm.pb.h"

namespace {

namespace pm = private_membership::blinders;

TEST(PSMMessagesTest, EveryDescriptorAgreesWithNanopbIncludingTheWiderTables) {
  for (size_t k = 0; k < NANODescriptors_psmCount; ++k) {
    const NANOMessageDescriptor& descriptor = *NANODescriptors_psm[k];
    EXPECT_EQ(NANOVerifyMessageDescriptor(descriptor), "") << descriptor.className;
  }
  // The two wider tables: one wire field more than the record has slots.
  EXPECT_EQ(PSMPrivateMembershipBlindersParameters::kDescriptor.fieldCount, 2u);
  EXPECT_EQ(PSMPrivateMembershipBlindersParameters::kDescriptor.layout->fieldCount, 3u);
}

TEST(PSMMessagesTest, AWireOnlyFieldIsDecodedAndDroppedNeverEncoded) {
  psm::PrivateMembershipBlindersParameters wire;
  wire.set_hash_type(psm::HASH_TYPE_SHA256_NON_SENSITIVE_AND_SENSITIVE_ID);
  wire.set_hashed_non_sensitive_id_prefix_bit_length(14);
  wire.set_max_hash_prefixes_count(-7);
  auto parameters = PSMPrivateMembershipBlindersParameters::initWithBuffer(wire.SerializeAsString());
  ASSERT_NE(parameters, nullptr);
  EXPECT_EQ(NANOGetInt32(parameters, PSMPrivateMembershipBlindersParameters::kHashType), 2);
  wire.clear_max_hash_prefixes_count();
  auto bytes = parameters->protoBuffer();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), wire.SerializeAsString());
}

pm::PrivateMembershipBlindersRequest fullRequest() {
  pm::PrivateMembershipBlindersRequest request;
  request.use_case = 7;
  request.request_number = -2;  // sign-extended to 64 bits on the wire
  request.request_tag = "never sent";
  request.parameters = {.hashed_non_sensitive_id_prefix_bit_length = 11, .hash_type = 2,
                        .max_hash_prefixes_count = 9};
  request.encrypted_request = {
      {.id = "app", .hashed_bucket_id = std::string("\x01\x80", 2), .encrypted_id = std::string(33, '\x02')},
      {.id = "", .hashed_bucket_id = "b", .encrypted_id = "dummy"},    // a padding entry: no id
      {.id = "x", .hashed_bucket_id = "", .encrypted_id = "e"},        // prefix length 0: no bucket id
  };
  return request;
}

TEST(APMSerializePSMRequestTest, WritesWhatLibprotobufWritesAndLeavesTheDeviceOnlyFieldsOut) {
  std::string bytes;
  APMSerializePSMRequest(fullRequest(), &bytes);

  psm::PrivateMembershipBlindersRequest expected;
  expected.set_use_case(psm::USE_CASE_PHONE_NUMBER);
  expected.set_request_number(-2);
  expected.mutable_parameters()->set_hash_type(psm::HASH_TYPE_SHA256_NON_SENSITIVE_AND_SENSITIVE_ID);
  expected.mutable_parameters()->set_hashed_non_sensitive_id_prefix_bit_length(11);
  auto* first = expected.add_encrypted_request();
  first->set_hashed_bucket_id(std::string("\x01\x80", 2));
  first->set_encrypted_id(std::string(33, '\x02'));
  first->set_id("app");
  auto* dummy = expected.add_encrypted_request();
  dummy->set_hashed_bucket_id("b");
  dummy->set_encrypted_id("dummy");
  auto* unbucketed = expected.add_encrypted_request();
  unbucketed->set_encrypted_id("e");
  unbucketed->set_id("x");
  EXPECT_EQ(bytes, expected.SerializeAsString());

  psm::PrivateMembershipBlindersRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_FALSE(parsed.has_request_tag());
  EXPECT_FALSE(parsed.parameters().has_max_hash_prefixes_count());
  EXPECT_FALSE(parsed.encrypted_request(1).has_id());
  EXPECT_FALSE(parsed.encrypted_request(2).has_hashed_bucket_id());
}

TEST(APMSerializePSMRequestTest, AnAllZeroRequestStillCarriesAnEmptyParametersMessage) {
  std::string bytes = "stale";
  APMSerializePSMRequest(pm::PrivateMembershipBlindersRequest{}, &bytes);
  EXPECT_EQ(bytes, std::string("\x12\x00", 2));  // tag 2, length 0; no tags 1, 3 or 4
}

TEST(APMDeserializePSMResponseTest, ReadsEveryFieldTheClientUsesWithTheRecordDefaults) {
  psm::PrivateMembershipBlindersResponse wire;
  auto* first = wire.add_encrypted_response();
  auto* id = first->add_doubly_encrypted_id();
  id->set_encrypted_id("e1");
  id->set_doubly_encrypted_id("d1");
  first->add_doubly_encrypted_id()->set_doubly_encrypted_id("only doubly");
  auto* bucket = first->mutable_encrypted_bucket();
  // Entries are bytes, not text: a zero byte inside one and bytes above 0x7f stay as they are.
  const std::string binary("k\0\xff\x80", 4);
  bucket->add_encrypted_id("k1");
  bucket->add_encrypted_id(binary);
  bucket->add_encrypted_value("v1");
  bucket->add_encrypted_value("");
  bucket->add_encrypted_value(binary);
  auto* withKey = bucket->add_metadata();
  withKey->set_unencrypted_metadata("meta");
  withKey->set_metadata_key("key");
  bucket->add_metadata();  // neither field
  first->set_response_number(5);
  first->mutable_response_metadata()->set_bin_count(4);  // no encryption scheme: reads 0
  auto* second = wire.add_encrypted_response();
  second->mutable_binned_encrypted_bucket()->add_encrypted_id("bin");

  auto response = APMDeserializePSMResponse(wire.SerializeAsString());
  ASSERT_TRUE(response.ok()) << response.status();
  ASSERT_EQ(response->encrypted_response.size(), 2u);
  const pm::EncryptedResponse& a = response->encrypted_response[0];
  ASSERT_EQ(a.doubly_encrypted_id.size(), 2u);
  EXPECT_EQ(a.doubly_encrypted_id[0].encrypted_id, "e1");
  EXPECT_EQ(a.doubly_encrypted_id[0].doubly_encrypted_id, "d1");
  EXPECT_EQ(a.doubly_encrypted_id[1].encrypted_id, "");
  EXPECT_EQ(a.encrypted_bucket.encrypted_id, (std::vector<std::string>{"k1", binary}));
  EXPECT_EQ(a.encrypted_bucket.encrypted_value, (std::vector<std::string>{"v1", "", binary}));
  ASSERT_EQ(a.encrypted_bucket.metadata.size(), 2u);
  EXPECT_EQ(a.encrypted_bucket.metadata[0].unencrypted_metadata, "meta");
  EXPECT_EQ(a.encrypted_bucket.metadata[0].metadata_key, std::optional<std::string>("key"));
  EXPECT_EQ(a.encrypted_bucket.metadata[1].metadata_key, std::optional<std::string>(""));
  EXPECT_FALSE(a.encrypted_bucket.metadata[1].extra_metadata.has_value());
  EXPECT_EQ(a.response_number, 0);
  EXPECT_EQ(a.response_metadata.bin_count, 4);
  EXPECT_EQ(a.response_metadata.encryption_scheme, 0);
  const pm::EncryptedResponse& b = response->encrypted_response[1];
  EXPECT_EQ(b.binned_encrypted_bucket.encrypted_id, std::vector<std::string>{"bin"});
  EXPECT_EQ(b.response_metadata.bin_count, 0);
  EXPECT_EQ(b.response_metadata.encryption_scheme, 1);
}

TEST(APMDeserializePSMResponseTest, ACrowdedBucketKeepsEveryEntryWithItsOwnValueAndMetadata) {
  // Entries of several lengths (empty ones too) in both buckets of several responses: each list
  // keeps the wire's order and every entry stays beside its own value and metadata.
  psm::PrivateMembershipBlindersResponse wire;
  auto entryBytes = [](const char* what, int response, int entry) {
    return std::string(what) + std::to_string(response) + "." + std::string(static_cast<size_t>(entry % 5), '\0') +
           std::to_string(entry);
  };
  for (int r = 0; r < 3; ++r) {
    auto* item = wire.add_encrypted_response();
    auto* bucket = r == 1 ? item->mutable_binned_encrypted_bucket() : item->mutable_encrypted_bucket();
    for (int e = 0; e < 64; ++e) {
      bucket->add_encrypted_id(e % 7 == 3 ? std::string() : entryBytes("id", r, e));
      bucket->add_encrypted_value(entryBytes("value", r, e));
      auto* metadata = bucket->add_metadata();
      metadata->set_unencrypted_metadata(entryBytes("meta", r, e));
      if (e % 2 == 0) metadata->set_metadata_key(entryBytes("key", r, e));
    }
    item->mutable_response_metadata()->set_encryption_scheme(psm::ENCRYPTION_SCHEME_AES_CTR_256_NO_AUTH);
  }

  auto response = APMDeserializePSMResponse(wire.SerializeAsString());
  ASSERT_TRUE(response.ok()) << response.status();
  ASSERT_EQ(response->encrypted_response.size(), 3u);
  for (int r = 0; r < 3; ++r) {
    const pm::EncryptedResponse& item = response->encrypted_response[static_cast<size_t>(r)];
    const pm::EncryptedBucket& bucket = r == 1 ? item.binned_encrypted_bucket : item.encrypted_bucket;
    const pm::EncryptedBucket& other = r == 1 ? item.encrypted_bucket : item.binned_encrypted_bucket;
    EXPECT_TRUE(other.encrypted_id.empty() && other.encrypted_value.empty() && other.metadata.empty()) << r;
    EXPECT_EQ(item.response_metadata.encryption_scheme, 2) << r;
    ASSERT_EQ(bucket.encrypted_id.size(), 64u);
    ASSERT_EQ(bucket.encrypted_value.size(), 64u);
    ASSERT_EQ(bucket.metadata.size(), 64u);
    for (int e = 0; e < 64; ++e) {
      const auto i = static_cast<size_t>(e);
      EXPECT_EQ(bucket.encrypted_id[i], e % 7 == 3 ? std::string() : entryBytes("id", r, e)) << r << "." << e;
      EXPECT_EQ(bucket.encrypted_value[i], entryBytes("value", r, e)) << r << "." << e;
      EXPECT_EQ(bucket.metadata[i].unencrypted_metadata, entryBytes("meta", r, e)) << r << "." << e;
      EXPECT_EQ(bucket.metadata[i].metadata_key, e % 2 == 0 ? entryBytes("key", r, e) : std::string())
          << r << "." << e;
    }
  }
}

TEST(APMDeserializePSMResponseTest, EmptyBytesAreAnEmptyAnswerAndMalformedBytesAFailure) {
  auto empty = APMDeserializePSMResponse("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->encrypted_response.empty());

  for (const std::string& bad : {std::string("\x0a\x05\x0a", 3), std::string("\xff", 1),
                                 std::string("\x08\x01", 2) /* varint where a message belongs */}) {
    NANOOutputCapture capture;
    auto response = APMDeserializePSMResponse(bad);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(response.status().message(), "Failed to deserialize PSM Response.");
    EXPECT_NE(capture.text().find("<ERROR>"), std::string::npos) << capture.text();
  }
}

}  // namespace
