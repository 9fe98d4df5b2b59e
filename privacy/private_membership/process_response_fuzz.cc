// Feeds the mini client answers built from fuzz input around a genuine exchange: real and
// made-up encrypted ids, points, bucket entries, values, metadata, bin counts and schemes. Every
// answer must end in results or a status, never a crash or an out-of-bounds read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "privacy/private_membership/crypto_utils.h"
#include "privacy/private_membership/membership_test_server.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

namespace private_membership::blinders {
namespace {

// Holds one client together with the answer the test server gave to that client's request, plus
// flat pools of that answer's ids, bucket entries and values for the mutators to reuse.
struct Setup {
  std::unique_ptr<PrivateMembershipBlindersMiniClient> client;
  PrivateMembershipBlindersResponse genuine;
  std::vector<DoublyEncryptedId> ids;       // every answered id of the genuine answer
  std::vector<std::string> entries;         // every bucket entry of the genuine answer
  std::vector<std::string> values;          // every encrypted value of the genuine answer
};

Setup* MakeSetup() {
  auto* setup = new Setup();
  auto server = test_server::MembershipTestServer::Create({});
  if (!server.ok()) std::abort();
  for (const char* member : {"alice", "bob", "carol"}) {
    if (!(*server)->Add(member, "+1", std::string("value of ") + member).ok()) std::abort();
  }
  // Adding bob a second time with an empty value puts a repeated member and an empty value into
  // the server's data.
  if (!(*server)->Add("bob", "+1", "").ok()) std::abort();
  PrivateMembershipBlindersParameters parameters;
  parameters.hashed_non_sensitive_id_prefix_bit_length = 3;
  parameters.hash_type = 1;
  parameters.max_hash_prefixes_count = 4;
  auto client = PrivateMembershipBlindersMiniClient::Create(
      {{"A", "alice", "+1"}, {"B", "bob", "+1"}, {"D", "dave", "+1"}}, parameters);
  if (!client.ok()) std::abort();
  setup->client = std::move(*client);
  auto request = setup->client->CreateRequest(1);
  if (!request.ok()) std::abort();
  auto response = (*server)->Answer(*request);
  if (!response.ok()) std::abort();
  setup->genuine = std::move(*response);
  // Pools are gathered across every encrypted response, so a pick can move bytes from one response
  // into another.
  for (const EncryptedResponse& r : setup->genuine.encrypted_response) {
    setup->ids.insert(setup->ids.end(), r.doubly_encrypted_id.begin(), r.doubly_encrypted_id.end());
    setup->entries.insert(setup->entries.end(), r.encrypted_bucket.encrypted_id.begin(),
                          r.encrypted_bucket.encrypted_id.end());
    setup->values.insert(setup->values.end(), r.encrypted_bucket.encrypted_value.begin(),
                         r.encrypted_bucket.encrypted_value.end());
  }
  return setup;
}

// A byte string: a genuine one (maybe with one byte changed) or fuzz bytes.
std::string PickBytes(FuzzedDataProvider& data, const std::vector<std::string>& genuine,
                      size_t max_length) {
  // An empty pool skips the genuine branch without reading a bool, so the fuzz bytes are consumed
  // differently for that pool.
  if (!genuine.empty() && data.ConsumeBool()) {
    std::string bytes = genuine[data.ConsumeIntegralInRange<size_t>(0, genuine.size() - 1)];
    if (!bytes.empty() && data.ConsumeBool()) {
      // XOR with a value from 1 to 255 always changes the byte, since zero is excluded. For
      // example, 0x41 ^ 0x01 gives 0x40.
      bytes[data.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^=
          static_cast<char>(data.ConsumeIntegralInRange<int>(1, 255));
    }
    return bytes;
  }
  return data.ConsumeRandomLengthString(max_length);
}

// Each of the three lists gets 0 to 4 items. Values and metadata either copy the entry count or
// draw their own, so lists of unequal length come up, such as 2 entries with 3 values and 0
// metadata.
EncryptedBucket MakeBucket(FuzzedDataProvider& data, const Setup& setup) {
  EncryptedBucket bucket;
  size_t entries = data.ConsumeIntegralInRange<size_t>(0, 4);
  size_t values = data.ConsumeBool() ? entries : data.ConsumeIntegralInRange<size_t>(0, 4);
  size_t metadata = data.ConsumeBool() ? entries : data.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < entries; ++i) bucket.encrypted_id.push_back(PickBytes(data, setup.entries, 40));
  for (size_t i = 0; i < values; ++i) bucket.encrypted_value.push_back(PickBytes(data, setup.values, 64));
  for (size_t i = 0; i < metadata; ++i) {
    PrivateMembershipBlindersIdValuePairMetadata m;
    m.unencrypted_metadata = data.ConsumeRandomLengthString(8);
    // The key is left unset on some entries, so that both present and missing keys reach the
    // client.
    if (data.ConsumeBool()) m.metadata_key = data.ConsumeRandomLengthString(8);
    bucket.metadata.push_back(std::move(m));
  }
  return bucket;
}

}  // namespace
}  // namespace private_membership::blinders

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace private_membership::blinders;
  // The setup is built on the first call and never freed, so the same client, genuine answer and
  // byte pools serve every input that follows.
  static Setup* setup = MakeSetup();
  FuzzedDataProvider data(bytes, size);

  PrivateMembershipBlindersResponse response;
  // Without the genuine answer the response starts empty, and with extra at 0 the client receives
  // no responses at all.
  if (data.ConsumeBool()) response = setup->genuine;  // start from the genuine answer
  size_t extra = data.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t r = 0; r < extra; ++r) {
    EncryptedResponse answer;
    size_t ids = data.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < ids; ++i) {
      DoublyEncryptedId id;
      // An id is either a copy of a genuine one or default-constructed. The step below may then
      // replace only its doubly encrypted part, so an encrypted id can be paired with a point that
      // is not its own.
      if (!setup->ids.empty() && data.ConsumeBool()) {
        id = setup->ids[data.ConsumeIntegralInRange<size_t>(0, setup->ids.size() - 1)];
      }
      if (data.ConsumeBool()) {
        std::vector<std::string> points;
        for (const DoublyEncryptedId& known : setup->ids) points.push_back(known.doubly_encrypted_id);
        id.doubly_encrypted_id = PickBytes(data, points, 70);
      }
      answer.doubly_encrypted_id.push_back(std::move(id));
    }
    answer.encrypted_bucket = MakeBucket(data, *setup);
    answer.binned_encrypted_bucket = MakeBucket(data, *setup);
    // Half the time the bin count spans the whole int32 range, including negatives and extremes.
    // Otherwise it stays between 0 and 512.
    answer.response_metadata.bin_count = data.ConsumeBool()
                                             ? data.ConsumeIntegral<int32_t>()
                                             : data.ConsumeIntegralInRange<int32_t>(0, 1 << 9);
    answer.response_metadata.encryption_scheme = data.ConsumeIntegralInRange<int32_t>(-1, 3);
    response.encrypted_response.push_back(std::move(answer));
  }
  // Edit the genuine part too.
  if (!response.encrypted_response.empty() && data.ConsumeBool()) {
    // Only the first response is edited. It is the genuine first response when the answer started
    // from the genuine one, and a fuzz-made one otherwise.
    EncryptedResponse& first = response.encrypted_response[0];
    first.response_metadata.encryption_scheme = data.ConsumeIntegralInRange<int32_t>(-1, 3);
    // This range reaches -2, unlike the 0 lower bound used for added responses.
    first.response_metadata.bin_count = data.ConsumeIntegralInRange<int32_t>(-2, 1 << 9);
    if (data.ConsumeBool()) first.encrypted_bucket = MakeBucket(data, *setup);
  }

  // The same answer as views of its strings must give the same results or the same failure. A view
  // of an entry's metadata always carries a key (empty when the wire had none), so the records'
  // missing keys are made empty first.
  for (EncryptedResponse& answer : response.encrypted_response) {
    for (EncryptedBucket* bucket : {&answer.encrypted_bucket, &answer.binned_encrypted_bucket}) {
      for (auto& metadata : bucket->metadata) {
        if (!metadata.metadata_key) metadata.metadata_key.emplace();
      }
    }
  }
  // The view points into the strings of response. Those strings must not change until both
  // ProcessResponse calls below have returned.
  PrivateMembershipBlindersResponseView view;
  for (const EncryptedResponse& answer : response.encrypted_response) {
    EncryptedResponseView& out = view.encrypted_response.emplace_back();
    for (const DoublyEncryptedId& id : answer.doubly_encrypted_id) {
      out.doubly_encrypted_id.push_back({id.encrypted_id, id.doubly_encrypted_id});
    }
    for (const auto& [from, to] : {std::pair{&answer.encrypted_bucket, &out.encrypted_bucket},
                                   std::pair{&answer.binned_encrypted_bucket, &out.binned_encrypted_bucket}}) {
      for (const std::string& id : from->encrypted_id) to->encrypted_id.emplace_back(id);
      for (const std::string& value : from->encrypted_value) to->encrypted_value.emplace_back(value);
      // Dereferencing the key relies on the loop above having filled in every missing key.
      for (const auto& metadata : from->metadata) to->metadata.push_back({metadata.unencrypted_metadata, *metadata.metadata_key});
    }
    out.response_metadata = answer.response_metadata;
  }
  auto results = setup->client->ProcessResponse(response);
  auto from_view = setup->client->ProcessResponse(view);
  // A failure must give an equal status from both forms, not just a failure from each.
  if (results.ok() != from_view.ok() || (!results.ok() && results.status() != from_view.status())) std::abort();
  if (results.ok()) {
    if (results->size() != from_view->size()) std::abort();
    for (size_t i = 0; i < results->size(); ++i) {
      const MembershipResult& a = (*results)[i];
      const MembershipResult& b = (*from_view)[i];
      // Results are compared field by field and in order, so a reordering between the two forms
      // also aborts.
      if (!(a.id_value_pair == b.id_value_pair) || a.is_member != b.is_member || a.value != b.value ||
          a.values != b.values || a.metadata != b.metadata) {
        std::abort();
      }
    }
  }
  if (results.ok()) {
    for (const MembershipResult& result : *results) {
      // Metadata is either absent or has one item per value. For example, 2 values with 1 metadata
      // item abort.
      if (!result.metadata.empty() && result.metadata.size() != result.values.size()) std::abort();
      // When values exist, value must equal the first of them.
      if (!result.values.empty() && result.value != result.values.front()) std::abort();
    }
  }
  // libFuzzer expects 0 here. Failures are reported through std::abort instead.
  return 0;
}
