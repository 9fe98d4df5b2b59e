// The PSM request and response conversions, checked against libprotobuf's classes of the same
// .proto file.
#include "conversion/messages/APMSerializationUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "conversion/messages/PSMPrivateMembershipBlindersParameters.h"
#include "nano/NANOAccessors.h"
#include "nano/NANORuntime.h"
#include "privacy/private_membership/response_view_test_util.h"
#include "psm.nano.h"
#include "psm.pb.h"

namespace {

namespace pm = private_membership::blinders;

// Each generated descriptor of the psm file is run through NANOVerifyMessageDescriptor, which
// returns an empty string when it has nothing to report; the class name is streamed after the
// check, so a failure names the table at fault.
TEST(PSMMessagesTest, EveryDescriptorAgreesWithNanopbIncludingTheWiderTables) {
  for (size_t k = 0; k < NANODescriptors_psmCount; ++k) {
    const NANOMessageDescriptor& descriptor = *NANODescriptors_psm[k];
    EXPECT_EQ(NANOVerifyMessageDescriptor(descriptor), "") << descriptor.className;
  }
  // The two wider tables: one wire field more than the record has slots.
  EXPECT_EQ(PSMPrivateMembershipBlindersParameters::kDescriptor.fieldCount, 2u);
  // Pinning both counts, 2 in the descriptor and 3 in its layout, makes any change to either table
  // fail here rather than surface later as a shifted slot.
  EXPECT_EQ(PSMPrivateMembershipBlindersParameters::kDescriptor.layout->fieldCount, 3u);
}

// A value is written by libprotobuf for a field the runtime decodes but never writes back; after
// that field is cleared on the libprotobuf side, the runtime's re-encoding must equal
// libprotobuf's bytes.
TEST(PSMMessagesTest, AWireOnlyFieldIsDecodedAndDroppedNeverEncoded) {
  psm::PrivateMembershipBlindersParameters wire;
  wire.set_hash_type(psm::HASH_TYPE_SHA256_NON_SENSITIVE_AND_SENSITIVE_ID);
  wire.set_hashed_non_sensitive_id_prefix_bit_length(14);
  // A negative value takes a long sign-extended varint on the wire, so the parse below must also
  // get past a long value in a field it then drops.
  wire.set_max_hash_prefixes_count(-7);
  auto parameters = PSMPrivateMembershipBlindersParameters::initWithBuffer(wire.SerializeAsString());
  ASSERT_NE(parameters, nullptr);
  // The enumeration comes back as its plain number, the same number the record types carry.
  EXPECT_EQ(NANOGetInt32(parameters, PSMPrivateMembershipBlindersParameters::kHashType), 2);
  // Clearing the dropped field turns `wire` into exactly what the runtime should write, so the
  // comparison below shows nothing extra was encoded.
  wire.clear_max_hash_prefixes_count();
  auto bytes = parameters->protoBuffer();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), wire.SerializeAsString());
}

// Fills every field of the request record, including request_tag and max_hash_prefixes_count,
// which the serialization test below expects to find absent after a round trip.
pm::PrivateMembershipBlindersRequest fullRequest() {
  pm::PrivateMembershipBlindersRequest request;
  request.use_case = 7;
  // In writeRequestDirectly, -2 becomes int64 -2 and then uint64 0xFFFFFFFFFFFFFFFE, which takes
  // ten varint bytes.
  request.request_number = -2;  // sign-extended to 64 bits on the wire
  request.request_tag = "never sent";
  request.parameters = {.hashed_non_sensitive_id_prefix_bit_length = 11, .hash_type = 2,
                        .max_hash_prefixes_count = 9};
  // The three entries cover one with all fields, one with no id and one with no bucket id; the
  // 33-byte encrypted id still has a one-byte length.
  request.encrypted_request = {
      {.id = "app", .hashed_bucket_id = std::string("\x01\x80", 2), .encrypted_id = std::string(33, '\x02')},
      {.id = "", .hashed_bucket_id = "b", .encrypted_id = "dummy"},    // a padding entry: no id
      {.id = "x", .hashed_bucket_id = "", .encrypted_id = "e"},        // prefix length 0: no bucket id
  };
  return request;
}

// The expected bytes come from libprotobuf, so field order, omitted zeros and empty strings, and
// length encoding must all match it byte for byte.
TEST(APMSerializePSMRequestTest, WritesWhatLibprotobufWritesAndLeavesTheDeviceOnlyFieldsOut) {
  std::string bytes;
  APMSerializePSMRequest(fullRequest(), &bytes);

  psm::PrivateMembershipBlindersRequest expected;
  // Built with the enumeration constants, so this comparison also ties the record's plain numbers
  // to them.
  expected.set_use_case(psm::USE_CASE_PHONE_NUMBER);
  expected.set_request_number(-2);
  expected.mutable_parameters()->set_hash_type(psm::HASH_TYPE_SHA256_NON_SENSITIVE_AND_SENSITIVE_ID);
  expected.mutable_parameters()->set_hashed_non_sensitive_id_prefix_bit_length(11);
  // Setters are called in a different order from the record's fields; libprotobuf writes by field
  // number regardless, so only the values matter.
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

  // The has_ accessors report presence, so an empty string written out would fail here even though
  // it compares equal to an absent one.
  psm::PrivateMembershipBlindersRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_FALSE(parsed.has_request_tag());
  EXPECT_FALSE(parsed.parameters().has_max_hash_prefixes_count());
  EXPECT_FALSE(parsed.encrypted_request(1).has_id());
  EXPECT_FALSE(parsed.encrypted_request(2).has_hashed_bucket_id());
}

// The request's bytes written directly are the runtime encoder's, for every kind of value: zeros
// left out, one- and multi-byte varints and lengths, negative numbers, empty and long entries.
TEST(APMSerializePSMRequestTest, TheDirectWritingIsTheRuntimeEncodersOnEveryValue) {
  // Starts from the full request and an all-default one; the loop then puts each number into all
  // five integer fields at once.
  std::vector<pm::PrivateMembershipBlindersRequest> requests = {fullRequest(), pm::PrivateMembershipBlindersRequest{}};
  // The numbers cross the varint size steps: 127 takes one byte, 128 two, 16384 three and
  // INT32_MAX five; the negative ones make writeRequestDirectly return false, so both calls below
  // end in the runtime encoder.
  for (const int32_t number : {1, 127, 128, 300, 16384, INT32_MAX, -1, INT32_MIN}) {
    pm::PrivateMembershipBlindersRequest request;
    request.use_case = number;
    request.request_number = number;
    request.parameters.hash_type = number;
    request.parameters.hashed_non_sensitive_id_prefix_bit_length = number;
    request.parameters.max_hash_prefixes_count = number;
    request.request_tag = "tag";
    requests.push_back(request);
    // use_case and hash_type turn positive while the prefix length stays negative, so that one
    // value alone must send the request to the runtime; the negative request_number does not, as
    // it is written directly.
    request.use_case = 3;
    request.parameters.hash_type = 2;
    requests.push_back(request);  // a negative prefix length alone
  }
  pm::PrivateMembershipBlindersRequest crowded;
  crowded.use_case = 35;
  crowded.parameters.hash_type = 1;
  // Lengths cross the one-byte length limit at 128, and 20000 needs a three-byte length; the
  // bucket id is half the length, so lengths 0 and 1 both give an empty bucket id.
  for (size_t length : {0, 1, 33, 127, 128, 200, 20000}) {
    crowded.encrypted_request.push_back({.id = std::string(length, 'i'),
                                         .hashed_bucket_id = std::string(length / 2, '\xff'),
                                         .encrypted_id = std::string(length, '\x02')});
    // Both writers must emit it as a field 1 of length 0 rather than skip it.
    crowded.encrypted_request.push_back({});  // an entry of empty fields: an empty message
  }
  requests.push_back(crowded);
  for (size_t i = 0; i < requests.size(); ++i) {
    // Both outputs start non-empty, so a writer that appends instead of clearing shows up as a
    // difference.
    std::string direct = "stale";
    std::string byRuntime = "stale";
    APMSerializePSMRequest(requests[i], &direct);
    APMSerializePSMRequestWithRuntime(requests[i], &byRuntime);
    // The runtime path always sets the parameters message, so its output is never empty.
    EXPECT_FALSE(byRuntime.empty()) << i;
    // CEscape turns binary bytes into readable text, so a mismatch shows where the two outputs
    // differ.
    EXPECT_EQ(absl::CEscape(direct), absl::CEscape(byRuntime)) << i;
  }
}

// Both paths write the parameters field unconditionally: the direct writer pushes its tag and a
// zero length, and the runtime path sets an empty sub-message.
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
  // This id has no encrypted_id on the wire, which reads back as an empty string.
  first->add_doubly_encrypted_id()->set_doubly_encrypted_id("only doubly");
  auto* bucket = first->mutable_encrypted_bucket();
  // Entries are bytes, not text: a zero byte inside one and bytes above 0x7f stay as they are.
  const std::string binary("k\0\xff\x80", 4);
  bucket->add_encrypted_id("k1");
  bucket->add_encrypted_id(binary);
  bucket->add_encrypted_value("v1");
  // An empty value stays a list item: appendBytesItems adds an empty string rather than skipping
  // it, which keeps values aligned with ids.
  bucket->add_encrypted_value("");
  bucket->add_encrypted_value(binary);
  auto* withKey = bucket->add_metadata();
  withKey->set_unencrypted_metadata("meta");
  withKey->set_metadata_key("key");
  // Metadata with neither field still yields a metadata_key holding an empty string, because
  // bucketFromRecord always assigns it.
  bucket->add_metadata();  // neither field
  // Set on the wire but read back as 0, since responseFromRecord never reads it.
  first->set_response_number(5);
  first->mutable_response_metadata()->set_bin_count(4);  // no encryption scheme: reads 0
  auto* second = wire.add_encrypted_response();
  // The second response carries no metadata message, so it keeps the defaults bin_count 0 and
  // encryption_scheme 1.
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
  // bucketFromRecord never sets extra_metadata, so it stays empty.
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
  // For example ("id", 1, 7) gives "id1.", two zero bytes and "7"; the zero bytes check that each
  // entry is bounded by its length, not by a terminator.
  auto entryBytes = [](const char* what, int response, int entry) {
    return std::string(what) + std::to_string(response) + "." + std::string(static_cast<size_t>(entry % 5), '\0') +
           std::to_string(entry);
  };
  for (int r = 0; r < 3; ++r) {
    auto* item = wire.add_encrypted_response();
    auto* bucket = r == 1 ? item->mutable_binned_encrypted_bucket() : item->mutable_encrypted_bucket();
    for (int e = 0; e < 64; ++e) {
      // Entries 3, 10, 17 and so on get an empty id, checking that empty items keep their place in
      // the list.
      bucket->add_encrypted_id(e % 7 == 3 ? std::string() : entryBytes("id", r, e));
      bucket->add_encrypted_value(entryBytes("value", r, e));
      auto* metadata = bucket->add_metadata();
      metadata->set_unencrypted_metadata(entryBytes("meta", r, e));
      // Only even entries carry a key; odd ones must come back as an empty key, compared against
      // an empty string below.
      if (e % 2 == 0) metadata->set_metadata_key(entryBytes("key", r, e));
    }
    // Every response carries metadata with a scheme but no bin count, so the bin count reads 0,
    // not the record default.
    item->mutable_response_metadata()->set_encryption_scheme(psm::ENCRYPTION_SCHEME_AES_CTR_256_NO_AUTH);
  }

  auto response = APMDeserializePSMResponse(wire.SerializeAsString());
  ASSERT_TRUE(response.ok()) << response.status();
  ASSERT_EQ(response->encrypted_response.size(), 3u);
  for (int r = 0; r < 3; ++r) {
    const pm::EncryptedResponse& item = response->encrypted_response[static_cast<size_t>(r)];
    const pm::EncryptedBucket& bucket = r == 1 ? item.binned_encrypted_bucket : item.encrypted_bucket;
    const pm::EncryptedBucket& other = r == 1 ? item.encrypted_bucket : item.binned_encrypted_bucket;
    // The bucket absent from the wire must read as three empty lists.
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

// Describes a decoded answer field by field, so that two decodings compare as text and a
// difference shows where it lies.
std::string describe(const absl::StatusOr<pm::PrivateMembershipBlindersResponse>& response) {
  // A refusal is described by its message, so two refusals compare equal only when their messages
  // agree.
  if (!response.ok()) return "error: " + std::string(response.status().message());
  std::string out;
  auto quoted = [&out](const std::string& bytes) { out += "'" + absl::CEscape(bytes) + "' "; };
  auto bucket = [&](const char* name, const pm::EncryptedBucket& b) {
    out += name;
    out += " ids ";
    for (const auto& id : b.encrypted_id) quoted(id);
    out += "values ";
    for (const auto& value : b.encrypted_value) quoted(value);
    out += "metadata ";
    for (const auto& m : b.metadata) {
      quoted(m.unencrypted_metadata);
      // Presence is printed apart from the value, so an absent key and an empty key give different
      // text.
      out += m.metadata_key ? "key " : "no key ";
      if (m.metadata_key) quoted(*m.metadata_key);
      // Printed only when set, so one reader setting extra_metadata where the other does not shows
      // up as a difference.
      out += m.extra_metadata ? "extra " : "";
    }
    out += "\n";
  };
  for (const pm::EncryptedResponse& r : response->encrypted_response) {
    out += "response: doubly ";
    for (const auto& id : r.doubly_encrypted_id) {
      quoted(id.encrypted_id);
      quoted(id.doubly_encrypted_id);
    }
    // The response number is printed even though it is never read, so both readers must leave it
    // at the same value.
    out += "number " + std::to_string(r.response_number) + " bins " + std::to_string(r.response_metadata.bin_count) +
           " scheme " + std::to_string(r.response_metadata.encryption_scheme) + "\n";
    bucket("bucket", r.encrypted_bucket);
    bucket("binned", r.binned_encrypted_bucket);
  }
  return out;
}

// Checks the direct reading of `bytes` (as views) against the runtime's; a server's answer is
// always read directly.
void expectTheRuntimesReading(const std::string& bytes, bool serverForm, const std::string& name) {
  // Collects what the runtime prints while decoding, used below when the direct reading declines.
  NANOOutputCapture capture;
  const std::string byRuntime = describe(APMDeserializePSMResponse(bytes));
  const auto view = APMReadPSMResponseView(bytes);
  if (serverForm) {
    // An answer marked as the servers' form must be taken by the direct reading, not handed to the
    // runtime.
    EXPECT_TRUE(view.has_value()) << name;
  }
  if (view) {
    // RecordsOfView turns the views into records, so both readings go through the same describe
    // and compare as text.
    EXPECT_EQ(describe(pm::RecordsOfView(*view)), byRuntime) << name;
  } else {
    // When the direct reading declines, the runtime must print something exactly when it refuses
    // the bytes: no output means a decoded answer, any output means an error.
    EXPECT_EQ(capture.text().empty(), byRuntime.rfind("error", 0) != 0) << name << ": " << capture.text();
  }
}

// A crowded answer as a server writes it: two responses, entries with values and metadata.
std::string serverAnswer() {
  psm::PrivateMembershipBlindersResponse wire;
  for (int r = 0; r < 2; ++r) {
    auto* item = wire.add_encrypted_response();
    auto* id = item->add_doubly_encrypted_id();
    id->set_encrypted_id(std::string(33, static_cast<char>(0x02 + r)));
    id->set_doubly_encrypted_id(std::string(33, static_cast<char>(0x03 - r)));
    auto* bucket = r == 0 ? item->mutable_encrypted_bucket() : item->mutable_binned_encrypted_bucket();
    for (int e = 0; e < 6; ++e) {
      bucket->add_encrypted_id(std::string(static_cast<size_t>(e), static_cast<char>('a' + e)));
      bucket->add_encrypted_value(std::string(static_cast<size_t>(3 * e), static_cast<char>(0x80 + e)));
      auto* metadata = bucket->add_metadata();
      if (e % 2 == 0) metadata->set_unencrypted_metadata("m" + std::to_string(e));
      if (e % 3 == 0) metadata->set_metadata_key("k" + std::to_string(e));
    }
    item->set_response_number(r + 1);
    item->mutable_response_metadata()->set_bin_count(r * 16);
    item->mutable_response_metadata()->set_encryption_scheme(psm::ENCRYPTION_SCHEME_AES_CTR_256_NO_AUTH);
  }
  return wire.SerializeAsString();
}

// Bytes read straight in the servers' form and bytes the message runtime decodes must give the same
// answer, or the same refusal: every form the direct reading leaves to the runtime is listed here
// beside forms it takes, each inside a whole answer.
TEST(APMDeserializePSMResponseTest, TheDirectReadingAgreesWithTheRuntimeOnEveryForm) {
  // One response message with the given body, then a second, plain one.
  auto answer = [](const std::string& response) {
    // The body's size is written as a single byte, so each body given here must stay under 128
    // bytes for that length to be valid.
    return "\x0a" + std::string(1, static_cast<char>(response.size())) + response + std::string("\x0a\x02\x30\x01", 4);
  };
  const std::string bucket("\x12\x08\x0a\x01k\x12\x01v\x1a\x00", 10);  // field 2: one entry, empty metadata
  const struct {
    const char* name;
    std::string bytes;
    // Cases not marked as the servers' form may be read either way, but must give the runtime's
    // answer or its refusal.
    bool serverForm = false;
  } cases[] = {
      {"a server's answer", serverAnswer(), true},
      {"one empty response", std::string("\x0a\x00", 2), true},
      {"an empty bucket and empty metadata", answer(std::string("\x12\x00\x3a\x00", 4))},
      {"a bucket", answer(bucket), true},
      {"a bucket twice (merged)", answer(bucket + bucket)},
      {"a binned bucket twice", answer(std::string("\x2a\x03\x0a\x01x\x2a\x03\x0a\x01y", 10))},
      {"the metadata twice", answer(std::string("\x3a\x02\x10\x04\x3a\x02\x18\x02", 8))},
      {"a bin count twice", answer(std::string("\x3a\x04\x10\x04\x10\x08", 6))},
      {"a negative bin count", answer(std::string("\x3a\x0b\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 13))},
      {"a bin count of 2^31", answer(std::string("\x3a\x06\x10\x80\x80\x80\x80\x08", 8))},
      {"a 33-bit bin count", answer(std::string("\x3a\x06\x10\x80\x80\x80\x80\x10", 8))},
      {"an overlong bin count", answer(std::string("\x3a\x07\x10\x84\x80\x80\x80\x80\x00", 9))},
      {"an unknown scheme", answer(std::string("\x3a\x02\x18\x07", 4))},
      {"a 33-bit scheme", answer(std::string("\x3a\x06\x18\x80\x80\x80\x80\x10", 8))},
      {"a response number twice", answer(std::string("\x30\x01\x30\x02", 4))},
      {"a response number as bytes", answer(std::string("\x32\x01\x01", 3))},
      {"a fixed64 bin count", answer(std::string("\x3a\x09\x11\x01\x00\x00\x00\x00\x00\x00\x00", 11))},
      {"an encrypted id twice", answer(std::string("\x0a\x06\x0a\x01\x61\x0a\x01\x62", 8))},
      {"a doubly encrypted id twice", answer(std::string("\x0a\x06\x12\x01\x61\x12\x01\x62", 8))},
      {"a metadata key twice", answer(std::string("\x12\x08\x1a\x06\x1a\x01\x61\x1a\x01\x62", 10))},
      {"unencrypted metadata twice", answer(std::string("\x12\x08\x1a\x06\x0a\x01\x61\x0a\x01\x62", 10))},
      {"an unknown metadata field", answer(std::string("\x12\x05\x1a\x03\x12\x01\x61", 7))},
      {"an unknown response field", answer(std::string("\x22\x01\x61", 3))},
      {"an unknown top-level field", std::string("\x12\x01\x61\x0a\x00", 5)},
      {"an unknown varint field", std::string("\x18\x05\x0a\x00", 4)},
      {"a two-byte tag", std::string("\x8a\x00\x00", 3)},
      {"field number 0", std::string("\x02\x00", 2)},
      {"an entry as a varint", answer(std::string("\x12\x02\x08\x01", 4))},
      {"a bucket as a varint", answer(std::string("\x10\x01", 2))},
      {"an end group", answer(std::string("\x12\x01\x0c", 3))},
      {"a start group", std::string("\x0b\x0c", 2)},
      {"a truncated entry", answer(std::string("\x12\x03\x0a\x05\x61", 5))},
      {"a truncated response", std::string("\x0a\x05\x0a", 3)},
      {"a truncated length", std::string("\x0a\x80", 2)},
      {"an overlong length", answer(std::string("\x12\x07\x0a\x81\x80\x80\x80\x00\x61", 9))},
      {"a lone byte", std::string("\xff", 1)},
      {"nothing", std::string()},
  };
  // Each case is checked on its own name, so one failure still runs the rest.
  for (const auto& c : cases) expectTheRuntimesReading(c.bytes, c.serverForm, c.name);

  // Every answer one byte away from a server's (changed, left out, or cut short there).
  const std::string base = serverAnswer();
  // A fixed seed keeps the mutated bytes the same on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (size_t at = 0; at < base.size(); ++at) {
    // The answer cut short just before `at`, and the answer with the byte at `at` left out.
    std::vector<std::string> variants = {base.substr(0, at), base.substr(0, at) + base.substr(at + 1)};
    for (int k = 0; k < 3; ++k) {
      std::string changed = base;
      // Three random replacement bytes per position; one may equal the original byte, which then
      // checks an unchanged answer.
      changed[at] = static_cast<char>(random() & 0xff);
      variants.push_back(changed);
    }
    for (const std::string& bytes : variants) {
      expectTheRuntimesReading(bytes, false, "at " + std::to_string(at) + ": " + absl::CEscape(bytes));
      // Stops at the first failing variant, since the byte sweep would otherwise repeat one fault
      // many times.
      if (HasFailure()) return;
    }
  }
}

// Empty bytes are a valid message with no entries, so the runtime returns an empty answer, not an
// error.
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
    // The runtime prints an "<ERROR>" line on refusal, which the capture must have caught.
    EXPECT_NE(capture.text().find("<ERROR>"), std::string::npos) << capture.text();
  }
}

}  // namespace
