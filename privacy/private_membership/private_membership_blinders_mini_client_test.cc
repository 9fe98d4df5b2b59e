/*
 * Tests the mini client against MembershipTestServer, which builds its answers from the same
 * primitives. Creation tests cover each parameter rejection and the caps on the bucket count.
 * Request tests cover ids, bucket ids, padding, sorting and the bound on dummies. End-to-end tests
 * run request, answer and results across both encryption schemes and binning. Response tests edit
 * a real answer to reach the matching, metadata, binning and failure paths, and the last test
 * checks that both ProcessResponse overloads render the same text.
 */
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/private_membership/crypto_utils.h"
#include "privacy/private_membership/hashed_bucket_id.h"
#include "privacy/private_membership/membership_test_server.h"

namespace private_membership::blinders {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_server::MembershipTestServer;

using Client = PrivateMembershipBlindersMiniClient;

PrivateMembershipBlindersParameters Parameters(int32_t bits, int32_t hash_type, int32_t count) {
  PrivateMembershipBlindersParameters parameters;
  parameters.hashed_non_sensitive_id_prefix_bit_length = bits;
  parameters.hash_type = hash_type;
  parameters.max_hash_prefixes_count = count;
  return parameters;
}

std::unique_ptr<Client> MakeClient(const std::vector<IdValuePair>& pairs,
                                   const PrivateMembershipBlindersParameters& parameters) {
  auto client = Client::Create(pairs, parameters);
  EXPECT_TRUE(client.ok()) << client.status();
  // EXPECT_TRUE records the failure without stopping the test. Callers that guard with
  // ASSERT_TRUE(client) then stop on the null pointer.
  return client.ok() ? std::move(*client) : nullptr;
}

std::unique_ptr<MembershipTestServer> MakeServer(MembershipTestServer::Options options = {}) {
  auto server = MembershipTestServer::Create(options);
  EXPECT_TRUE(server.ok()) << server.status();
  return server.ok() ? std::move(*server) : nullptr;
}

PrivateMembershipBlindersIdValuePairMetadata Metadata(const std::string& text) {
  PrivateMembershipBlindersIdValuePairMetadata metadata;
  metadata.unencrypted_metadata = text;
  // The key is derived from the text, so two metadata made from different texts differ in both
  // fields, and the ElementsAre checks compare both.
  metadata.metadata_key = "key-" + text;
  return metadata;
}

TEST(MiniClientCreateTest, RejectsBadParameters) {
  struct Case {
    PrivateMembershipBlindersParameters parameters;
    std::string message;  // empty: accepted
  };
  // (3, 1, 9) fails because 2^3 = 8 < 9, and (0, 2, 2) because 2^0 = 1 < 2. (300, 1, 0) passes
  // because Create never hashes. (31, 2, -7) passes because the power-of-two check is skipped at
  // 31 bits and a negative count only turns padding off.
  const std::vector<Case> cases = {
      {Parameters(-1, 1, 0), "hashed_non_sensitive_id_prefix_bit_length must be non-negative."},
      {Parameters(8, 0, 0), "Hash Type must be declared."},
      {Parameters(8, 3, 0), "Hash Type must be declared."},
      {Parameters(3, 1, 9),
       "Max hash prefixes count must be less than or equal to "
       "2^hashed_non_sensitive_id_prefix_bit_length."},
      {Parameters(0, 2, 2),
       "Max hash prefixes count must be less than or equal to "
       "2^hashed_non_sensitive_id_prefix_bit_length."},
      {Parameters(0, 1, 1), ""},
      {Parameters(1, 1, 1), ""},
      {Parameters(300, 1, 0), ""},
      {Parameters(31, 2, -7), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto client = Client::Create({}, c.parameters);
    if (c.message.empty()) {
      EXPECT_TRUE(client.ok()) << client.status();
    } else {
      // The whole status is compared, message included, so any change to Create's wording breaks
      // these cases.
      EXPECT_EQ(client.status(), absl::InvalidArgumentError(c.message));
    }
  }
}

// Padding costs a draw per dummy: the count is capped at half of the bucket space and at 65,536,
// so that Create refuses a request that would take minutes or run out of memory.
TEST(MiniClientCreateTest, CapsTheCountAtHalfTheBucketSpaceAndAt65536) {
  struct Case {
    int32_t bits;
    int32_t largest;  // the largest accepted count; one more is refused
  };
  // Up to 16 bits the largest count is 2^bits / 2; for example, 12 bits give 4096 / 2 = 2048. From
  // 17 bits on, the 65,536 cap decides.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 4}, {12, 2048}, {16, 32768}, {17, 65536},
                        {20, 65536}, {31, 65536}, {300, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_TRUE(Client::Create({}, Parameters(c.bits, 1, c.largest)).ok());
    auto refused = Client::Create({}, Parameters(c.bits, 2, c.largest + 1));
    EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
    // The message carries the limit MaxPaddedBucketCount computed, so the substring pins the exact
    // number and not just the error code.
    EXPECT_THAT(refused.status().message(), HasSubstr("must be at most " + std::to_string(c.largest)));
  }
  // At 31 bits the power-of-two check is skipped, so INT32_MAX is refused only by the 65,536 cap.
  // At 20 bits, 2^20 passes the power-of-two check and is refused by the cap.
  EXPECT_EQ(Client::Create({}, Parameters(31, 1, INT32_MAX)).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(Client::Create({}, Parameters(20, 1, 1 << 20)).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// 2048 is the largest count 12 bits allow: half of the 4096 buckets, the hardest padding Create
// accepts at this length. Padding stops as soon as the count is reached, so exactly 2048 distinct
// bucket ids appear.
TEST(MiniClientRequestTest, TheLargestAcceptedCountIsReached) {
  auto client = MakeClient({{"a", "one", "1"}}, Parameters(12, 1, 2048));
  ASSERT_TRUE(client);
  auto request = client->CreateRequest(0);
  ASSERT_TRUE(request.ok()) << request.status();
  std::set<std::string> buckets;
  for (const EncryptedRequest& entry : request->encrypted_request) buckets.insert(entry.hashed_bucket_id);
  EXPECT_EQ(buckets.size(), 2048u);
}

TEST(MiniClientRequestTest, CarriesTheUseCaseAndParameters) {
  const std::vector<IdValuePair> pairs = {{"first", "alice@example.com", "secret"},
                                          {"second", "bob@example.com", ""}};
  auto parameters = Parameters(14, 2, 0);
  auto client = MakeClient(pairs, parameters);
  auto request = client->CreateRequest(42);
  ASSERT_TRUE(request.ok()) << request.status();
  EXPECT_EQ(request->use_case, 42);
  EXPECT_EQ(request->request_tag, "");
  EXPECT_EQ(request->request_number, 0);
  EXPECT_EQ(request->parameters, parameters);
  // Count 0: no dummies, pair order kept.
  ASSERT_EQ(request->encrypted_request.size(), 2u);
  ::blinders::Context context;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const EncryptedRequest& entry = request->encrypted_request[i];
    EXPECT_EQ(entry.id, pairs[i].id);
    // 33 bytes is the compressed point size the header gives for encrypted_id.
    EXPECT_EQ(entry.encrypted_id.size(), 33u);
    // 14 bits need 2 bytes; truncation must leave the low 2 bits of the second byte zero, since 16
    // - 14 = 2.
    ASSERT_EQ(entry.hashed_bucket_id.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(entry.hashed_bucket_id[1]) & 0x03, 0);
    EXPECT_EQ(entry.hashed_bucket_id,
              HashedBucketId::Create(pairs[i].non_sensitive_id, 14, 2, &context)->hashed_bucket_id());
  }
  // The sensitive part enters the encryption only.
  auto same_bucket = MakeClient({{"x", "alice@example.com", "other"}}, parameters);
  EXPECT_EQ(same_bucket->CreateRequest(0)->encrypted_request[0].hashed_bucket_id,
            request->encrypted_request[0].hashed_bucket_id);
}

TEST(MiniClientRequestTest, PadsWithDummiesToTheDistinctBucketCountAndSorts) {
  const std::vector<IdValuePair> pairs = {
      {"a", "one", "1"}, {"b", "two", "2"}, {"c", "three", "3"}};
  // 8 bits give 256 buckets and a cap of 128, so 20 is accepted. The three pairs give at most 3
  // buckets, and dummies supply the rest.
  auto client = MakeClient(pairs, Parameters(8, 1, 20));
  auto request = client->CreateRequest(1);
  ASSERT_TRUE(request.ok()) << request.status();
  const auto& entries = request->encrypted_request;
  std::set<std::string> buckets;
  int real = 0;
  for (const EncryptedRequest& entry : entries) {
    buckets.insert(entry.hashed_bucket_id);
    EXPECT_EQ(entry.encrypted_id.size(), 33u);
    EXPECT_EQ(entry.hashed_bucket_id.size(), 1u);
    // Only dummies carry an empty id, so a non-empty id counts a real entry.
    if (!entry.id.empty()) ++real;
  }
  // Exactly 20, because padding stops at the count. The entry count can exceed 20 because entries
  // may share a bucket.
  EXPECT_EQ(buckets.size(), 20u);
  EXPECT_EQ(real, 3);
  EXPECT_GE(entries.size(), 20u);
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const EncryptedRequest& a, const EncryptedRequest& b) {
                               return a.encrypted_id < b.encrypted_id;
                             }));
}

TEST(MiniClientRequestTest, EdgeCountsAndPrefixLengths) {
  // No pairs, count 0: empty. No pairs, count 1: one dummy.
  EXPECT_TRUE(MakeClient({}, Parameters(8, 1, 0))->CreateRequest(0)->encrypted_request.empty());
  auto one_dummy = MakeClient({}, Parameters(8, 1, 1))->CreateRequest(0);
  ASSERT_TRUE(one_dummy.ok());
  ASSERT_EQ(one_dummy->encrypted_request.size(), 1u);
  EXPECT_EQ(one_dummy->encrypted_request[0].id, "");

  // Prefix length 0, count 1: every bucket id is empty and pairs already reach the count.
  auto no_buckets = MakeClient({{"a", "1", ""}, {"b", "2", ""}}, Parameters(0, 1, 1))->CreateRequest(0);
  ASSERT_TRUE(no_buckets.ok());
  ASSERT_EQ(no_buckets->encrypted_request.size(), 2u);
  for (const auto& entry : no_buckets->encrypted_request) EXPECT_EQ(entry.hashed_bucket_id, "");

  // A prefix longer than the hash passes Create but not the first entry.
  EXPECT_EQ(MakeClient({{"a", "1", ""}}, Parameters(300, 1, 0))->CreateRequest(0).status(),
            absl::InvalidArgumentError("Truncation bit length out of bounds."));
  // With no pairs and a count of 0, no bucket id is ever computed, so the oversized prefix never
  // reaches truncation.
  EXPECT_TRUE(MakeClient({}, Parameters(300, 1, 0))->CreateRequest(0)->encrypted_request.empty());
}

TEST(MiniClientRequestTest, ASecondRequestRepeatsTheRealEntriesAndKeepsTheFirstOnesDummies) {
  auto server = MakeServer();
  ASSERT_TRUE(server->Add("member", "x", "value").ok());
  // 4 bits give 16 buckets and a cap of 8, so a count of 6 needs some dummies in each request.
  auto client = MakeClient({{"A", "member", "x"}}, Parameters(4, 1, 6));
  auto first = client->CreateRequest(0);
  auto second = client->CreateRequest(0);
  ASSERT_TRUE(first.ok() && second.ok());
  auto real_ids = [](const PrivateMembershipBlindersRequest& request) {
    std::vector<std::string> ids;
    for (const EncryptedRequest& entry : request.encrypted_request) {
      if (!entry.id.empty()) ids.push_back(entry.encrypted_id);
    }
    return ids;
  };
  ASSERT_EQ(real_ids(*first).size(), 1u);
  EXPECT_EQ(real_ids(*first), real_ids(*second));  // the cipher is deterministic for its key

  // The answer to the first request, dummies included, is still understood.
  auto response = server->Answer(*first);
  ASSERT_TRUE(response.ok()) << response.status();
  // The second CreateRequest added new dummies without removing the first request's ones from
  // encrypted_id_to_index_, so every id in this answer still resolves.
  auto results = client->ProcessResponse(*response);
  ASSERT_TRUE(results.ok()) << results.status();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].value, "value");
}

// A context whose "random" bytes never change: every dummy lands in the same bucket.
class ConstantRandomContext : public ::blinders::Context {
 public:
  std::string RandomBytes(int32_t num_bytes) override { return std::string(num_bytes, 'r'); }
};

TEST(MiniClientRequestTest, PaddingThatCannotReachTheCountFailsInsteadOfLoopingForever) {
  // With no pairs, 2 bits and a count of 2, the first dummy reaches one bucket and every later
  // dummy repeats it. The set never grows, and the loop ends when 64 * 2 + 1024 = 1152 dummies
  // have been drawn.
  auto client = Client::CreateWithContext({}, Parameters(2, 1, 2),
                                          std::make_unique<ConstantRandomContext>());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->CreateRequest(0).status(),
            absl::InvalidArgumentError(
                "Could not pad the request to max_hash_prefixes_count distinct hashed bucket ids."));
}

struct EndToEndCase {
  const char* name;
  int32_t scheme;
  int32_t bin_count;
};

// Lets gtest print the case by its name field instead of its bytes.
void PrintTo(const EndToEndCase& c, std::ostream* os) { *os << c.name; }

class MiniClientEndToEndTest : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(MiniClientEndToEndTest, RecoversExactlyTheValuesOfTheServersMembers) {
  // The server's scheme and bin count come from the parameter; the client below uses 6-bit bucket
  // ids padded to 16 buckets.
  auto server = MakeServer({.encryption_scheme = GetParam().scheme,
                            .bin_count = GetParam().bin_count});
  // Each result shape appears once: alice has one value, bob has two values in insertion order,
  // and carol is a member without a value.
  ASSERT_TRUE(server->Add("alice@example.com", "+1", "alpha", Metadata("a")).ok());
  ASSERT_TRUE(server->Add("bob@example.com", "+2", "beta-1", Metadata("b1")).ok());
  ASSERT_TRUE(server->Add("bob@example.com", "+2", "beta-2", Metadata("b2")).ok());
  ASSERT_TRUE(server->Add("carol@example.com", "+3", "", Metadata("c")).ok());
  // Same non-sensitive id as alice, other sensitive id: not alice's point.
  ASSERT_TRUE(server->Add("alice@example.com", "+9", "other alpha").ok());

  // D has no record on the server. E shares alice's non-sensitive id, so it lands in alice's
  // bucket, but none of the entries there is a prefix of E's key.
  const std::vector<IdValuePair> pairs = {
      {"A", "alice@example.com", "+1"},
      {"B", "bob@example.com", "+2"},
      {"C", "carol@example.com", "+3"},
      {"D", "dave@example.com", "+4"},
      {"E", "alice@example.com", "+5"},
  };
  auto client = MakeClient(pairs, Parameters(6, 1, 16));
  auto request = client->CreateRequest(7);
  ASSERT_TRUE(request.ok()) << request.status();
  auto response = server->Answer(*request);
  ASSERT_TRUE(response.ok()) << response.status();
  auto results = client->ProcessResponse(*response);
  ASSERT_TRUE(results.ok()) << results.status();

  // One result per real pair; dummies give none.
  std::map<std::string, MembershipResult> by_id;
  // Results follow answer order, which comes from the server's map of bucket ids rather than pair
  // order, so they are keyed by id before checking.
  for (const MembershipResult& result : *results) by_id[result.id_value_pair.id] = result;
  // Checking both sizes requires one result per pair and distinct ids, which rules out one pair
  // answered twice and another not at all.
  ASSERT_EQ(results->size(), pairs.size());
  ASSERT_EQ(by_id.size(), pairs.size());
  for (const IdValuePair& pair : pairs) EXPECT_EQ(by_id[pair.id].id_value_pair, pair);

  EXPECT_TRUE(by_id["A"].is_member);
  EXPECT_EQ(by_id["A"].value, "alpha");
  EXPECT_THAT(by_id["A"].values, ElementsAre("alpha"));
  EXPECT_THAT(by_id["A"].metadata, ElementsAre(Metadata("a")));

  EXPECT_TRUE(by_id["B"].is_member);
  EXPECT_EQ(by_id["B"].value, "beta-1");
  // Bob's values and metadata follow the order in which his records sit in the bucket, which is
  // the order of the Add calls.
  EXPECT_THAT(by_id["B"].values, ElementsAre("beta-1", "beta-2"));
  EXPECT_THAT(by_id["B"].metadata, ElementsAre(Metadata("b1"), Metadata("b2")));

  EXPECT_TRUE(by_id["C"].is_member);
  // Carol's entry matched but has an empty value, so value, values and metadata all stay empty
  // while is_member is set.
  EXPECT_EQ(by_id["C"].value, "");
  EXPECT_TRUE(by_id["C"].values.empty());
  EXPECT_TRUE(by_id["C"].metadata.empty());

  for (const char* outsider : {"D", "E"}) {
    SCOPED_TRACE(outsider);
    EXPECT_FALSE(by_id[outsider].is_member);
    EXPECT_EQ(by_id[outsider].value, "");
    EXPECT_TRUE(by_id[outsider].values.empty());
    EXPECT_TRUE(by_id[outsider].metadata.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, MiniClientEndToEndTest,
    ::testing::Values(EndToEndCase{"RandomIv", kAesCtr256NoAuthScheme, 0},
                      EndToEndCase{"FixedIvLengthPrefixed", kAesCtr256WithFixedIvScheme, 0},
                      EndToEndCase{"Binned", kAesCtr256NoAuthScheme, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Clients made, asking and reading their answers on several threads at once share the curve's
// parameters yet keep keys of their own: each recovers its own member's value and nothing else.
TEST(MiniClientThreadsTest, ClientsOnSeveralThreadsAtOnceEachReadTheirOwnAnswer) {
  constexpr int kThreads = 8;
  std::vector<std::string> values(kThreads);
  std::vector<std::string> encrypted_ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &values, &encrypted_ids] {
      const std::string member = "user" + std::to_string(i) + "@example.com";
      // Each thread has its own server and client. Any failed step returns early and leaves
      // values[i] empty, and the check after the joins reports that.
      auto server = MembershipTestServer::Create({});
      if (!server.ok() || !(*server)->Add(member, "+1", "value " + std::to_string(i)).ok() ||
          !(*server)->Add("someone@example.com", "+1", "not yours").ok()) {
        return;
      }
      // With 0-bit bucket ids both server records share the single bucket, so the client must
      // separate its member from the other record by the key match alone.
      auto client = Client::Create({{"id", member, "+1"}}, Parameters(0, 2, 0));
      if (!client.ok()) return;
      auto request = (*client)->CreateRequest(3);
      if (!request.ok() || request->encrypted_request.size() != 1) return;
      auto response = (*server)->Answer(*request);
      if (!response.ok()) return;
      auto results = (*client)->ProcessResponse(*response);
      // A non-member result also counts as a failure here and leaves the thread's slot empty.
      if (!results.ok() || results->size() != 1 || !(*results)[0].is_member) return;
      encrypted_ids[i] = request->encrypted_request[0].encrypted_id;
      values[i] = (*results)[0].value;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(values[i], "value " + std::to_string(i)) << "thread " << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(encrypted_ids[i], encrypted_ids[j]) << i << " and " << j;
  }
}

// A client with one real pair, its request and the server's answer, for tests that edit answers.
struct Exchange {
  std::unique_ptr<Client> client;
  std::unique_ptr<MembershipTestServer> server;
  PrivateMembershipBlindersRequest request;
  PrivateMembershipBlindersResponse response;
};

// Every exchange uses 0-bit bucket ids, so all real pairs share one bucket. fill adds server
// records before the request is answered, so they appear in the answer.
Exchange MakeExchange(const std::vector<IdValuePair>& pairs, int32_t count,
                      MembershipTestServer::Options options = {},
                      const std::function<void(MembershipTestServer&)>& fill = {}) {
  Exchange exchange;
  exchange.server = MakeServer(options);
  if (fill) fill(*exchange.server);
  // The count is the only parameter a caller chooses; with a count of 1, dummies appear only when
  // there are no pairs.
  exchange.client = MakeClient(pairs, Parameters(0, 1, count));
  exchange.request = *exchange.client->CreateRequest(0);
  exchange.response = *exchange.server->Answer(exchange.request);
  return exchange;
}

TEST(MiniClientResponseTest, ValuesStayPairedWithTheirOwnMetadata) {
  // Two matching entries for one member: the first without a value, the second with one.
  Exchange exchange = MakeExchange({{"A", "member", ""}}, 0, {}, [](MembershipTestServer& server) {
    ASSERT_TRUE(server.Add("member", "", "", Metadata("no value")).ok());
    ASSERT_TRUE(server.Add("member", "", "the value", Metadata("with value")).ok());
  });
  auto results = exchange.client->ProcessResponse(exchange.response);
  ASSERT_TRUE(results.ok()) << results.status();
  ASSERT_EQ(results->size(), 1u);
  const MembershipResult& result = (*results)[0];
  EXPECT_TRUE(result.is_member);
  // The first entry matches but has no value, so it sets is_member and adds neither a value nor
  // metadata. The single metadata must therefore belong to the second entry.
  EXPECT_THAT(result.values, ElementsAre("the value"));
  EXPECT_THAT(result.metadata, ElementsAre(Metadata("with value")));
}

TEST(MiniClientResponseTest, AnEmptyEntryMatchesAnyKey) {
  Exchange exchange = MakeExchange({{"A", "stranger", ""}}, 0);
  ASSERT_EQ(exchange.response.encrypted_response.size(), 1u);
  EncryptedBucket& bucket = exchange.response.encrypted_response[0].encrypted_bucket;
  bucket.encrypted_id = {"", std::string(40, 'x')};  // the second is longer than any key
  bucket.encrypted_value = {""};                     // a missing value reads as empty
  auto results = exchange.client->ProcessResponse(exchange.response);
  ASSERT_TRUE(results.ok()) << results.status();
  ASSERT_EQ(results->size(), 1u);
  // The empty entry sets is_member. Its value at index 0 is empty and the 40-byte entry never
  // matches, so nothing is decrypted.
  EXPECT_TRUE((*results)[0].is_member);
  EXPECT_TRUE((*results)[0].values.empty());
}

TEST(MiniClientResponseTest, BinCountsSelectTheBinnedBucket) {
  // One bin: every bin id is empty, so the server's empty entry matches a non-member too.
  Exchange one_bin = MakeExchange({{"A", "stranger", ""}}, 0, {.bin_count = 1},
                                  [](MembershipTestServer& server) {
                                    ASSERT_TRUE(server.Add("member", "", "").ok());
                                  });
  ASSERT_THAT(one_bin.response.encrypted_response[0].binned_encrypted_bucket.encrypted_id,
              ElementsAre(""));
  auto results = one_bin.client->ProcessResponse(one_bin.response);
  ASSERT_TRUE(results.ok()) << results.status();
  EXPECT_TRUE((*results)[0].is_member);

  // With binning off the same entry sits in the unbinned bucket, which is searched instead.
  one_bin.response.encrypted_response[0].response_metadata.bin_count = 0;
  // Binning put the server's entry only in the binned bucket, so the unbinned bucket searched now
  // is empty and nothing matches.
  EXPECT_FALSE((*one_bin.client->ProcessResponse(one_bin.response))[0].is_member);

  one_bin.response.encrypted_response[0].response_metadata.bin_count = 6;
  // 6 is not a power of two, so ComputeBinId fails and its status passes through unchanged.
  EXPECT_EQ(one_bin.client->ProcessResponse(one_bin.response).status(),
            absl::InvalidArgumentError("Number of bins that is not a power of 2 isn't supported."));
}

TEST(MiniClientResponseTest, BadAnswersFailTheWholeCall) {
  // Two real pairs already fill the single bucket, so a count of 1 adds no dummies, and the
  // unedited answer must process cleanly.
  Exchange exchange = MakeExchange({{"A", "member", ""}, {"B", "other", ""}}, 1, {},
                                   [](MembershipTestServer& server) {
                                     ASSERT_TRUE(server.Add("member", "", "value").ok());
                                   });
  ASSERT_TRUE(exchange.client->ProcessResponse(exchange.response).ok());

  // An id that was never sent.
  PrivateMembershipBlindersResponse unknown = exchange.response;
  // The same server answers a fresh client's request. Appending that answer brings in an id
  // exchange.client never sent.
  auto unknown_point = exchange.server->Answer(*MakeClient({{"Z", "z", ""}}, Parameters(0, 1, 0))
                                                    ->CreateRequest(0));
  unknown.encrypted_response.push_back(unknown_point->encrypted_response[0]);
  EXPECT_EQ(exchange.client->ProcessResponse(unknown).status(),
            absl::InvalidArgumentError("Processed response does not correspond to created request."));

  // A 33-byte string the curve cannot decode. Decryption of the point fails and takes the whole
  // call with it, even though the other entries are valid.
  std::string bad_point(33, '\xff');
  bad_point[0] = 0x02;
  PrivateMembershipBlindersResponse bad = exchange.response;
  bad.encrypted_response[0].doubly_encrypted_id.back().doubly_encrypted_id = bad_point;
  EXPECT_THAT(std::string(exchange.client->ProcessResponse(bad).status().message()),
              HasSubstr("ECGroup::CreateECPoint(string) - Could not decode point."));

  // A value that does not decrypt under the scheme.
  PrivateMembershipBlindersResponse bad_scheme = exchange.response;
  // Scheme 0 is neither of the two schemes, so decrypting the member's value fails with the scheme
  // number in the message.
  bad_scheme.encrypted_response[0].response_metadata.encryption_scheme = 0;
  EXPECT_EQ(exchange.client->ProcessResponse(bad_scheme).status(),
            absl::InvalidArgumentError("Unsupported encryption scheme: 0"));

  // Metadata present but shorter than the entries.
  PrivateMembershipBlindersResponse short_metadata = exchange.response;
  EncryptedBucket& bucket = short_metadata.encrypted_response[0].encrypted_bucket;
  // The server gave the bucket one metadata per entry. The added entry leaves metadata shorter
  // than the entries, and that check runs before any matching.
  bucket.encrypted_id.push_back("");
  bucket.encrypted_value.push_back("");
  EXPECT_EQ(exchange.client->ProcessResponse(short_metadata).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(MiniClientResponseTest, DummyAnswersGiveNoResultButMustStillDecode) {
  // No pairs and a count of 1 make exactly one dummy; its answer decrypts but yields no result.
  Exchange exchange = MakeExchange({}, 1);
  ASSERT_EQ(exchange.request.encrypted_request.size(), 1u);
  auto results = exchange.client->ProcessResponse(exchange.response);
  ASSERT_TRUE(results.ok()) << results.status();
  EXPECT_TRUE(results->empty());

  // The point at infinity (a single zero byte) never decodes.
  exchange.response.encrypted_response[0].doubly_encrypted_id[0].doubly_encrypted_id =
      std::string(1, '\0');
  EXPECT_EQ(exchange.client->ProcessResponse(exchange.response).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(MiniClientResponseTest, IdenticalPairsAreBothAnsweredWithTheFirst) {
  Exchange exchange = MakeExchange({{"first", "same", "x"}, {"second", "same", "x"}}, 0, {},
                                   [](MembershipTestServer& server) {
                                     ASSERT_TRUE(server.Add("same", "x", "shared").ok());
                                   });
  auto results = exchange.client->ProcessResponse(exchange.response);
  ASSERT_TRUE(results.ok()) << results.status();
  // Both request entries are answered, and both look up the same point, whose stored index is 0.
  ASSERT_EQ(results->size(), 2u);
  for (const MembershipResult& result : *results) {
    EXPECT_EQ(result.id_value_pair.id, "first");
    EXPECT_EQ(result.value, "shared");
  }
}

TEST(MiniClientResponseTest, AnswersAreForTheClientThatAsked) {
  Exchange exchange = MakeExchange({{"A", "member", ""}}, 0, {}, [](MembershipTestServer& server) {
    ASSERT_TRUE(server.Add("member", "", "value").ok());
  });
  // This client has the same pair but its own key, so its map holds a different point and the
  // answer's id is unknown to it.
  auto stranger = MakeClient({{"A", "member", ""}}, Parameters(0, 1, 0));
  EXPECT_EQ(stranger->ProcessResponse(exchange.response).status(),
            absl::InvalidArgumentError("Processed response does not correspond to created request."));
}

}  // namespace
}  // namespace private_membership::blinders

namespace private_membership::blinders {
namespace {

// The answer as views of its own strings, as a reader of the wire form makes it (a key absent from
// an entry's metadata is an empty one there, as it is in the wire's owning records).
PrivateMembershipBlindersResponseView ViewOf(const PrivateMembershipBlindersResponse& response) {
  // The views point into response's strings, so response must outlive the returned view.
  auto bucket_view = [](const EncryptedBucket& bucket) {
    EncryptedBucketView view;
    for (const std::string& id : bucket.encrypted_id) view.encrypted_id.emplace_back(id);
    for (const std::string& value : bucket.encrypted_value) view.encrypted_value.emplace_back(value);
    for (const auto& metadata : bucket.metadata) {
      view.metadata.push_back({metadata.unencrypted_metadata,
                               metadata.metadata_key ? absl::string_view(*metadata.metadata_key) : absl::string_view()});
    }
    return view;
  };
  PrivateMembershipBlindersResponseView view;
  for (const EncryptedResponse& item : response.encrypted_response) {
    EncryptedResponseView& out = view.encrypted_response.emplace_back();
    for (const DoublyEncryptedId& id : item.doubly_encrypted_id) {
      out.doubly_encrypted_id.push_back({id.encrypted_id, id.doubly_encrypted_id});
    }
    out.encrypted_bucket = bucket_view(item.encrypted_bucket);
    out.binned_encrypted_bucket = bucket_view(item.binned_encrypted_bucket);
    out.response_metadata = item.response_metadata;
  }
  return view;
}

// Renders results, or the failure status, as one string, so records and views compare by one
// equality. An absent key renders as none, and an empty key renders as ''.
std::string Describe(const absl::StatusOr<std::vector<MembershipResult>>& results) {
  if (!results.ok()) return results.status().ToString();
  std::string out;
  for (const MembershipResult& result : *results) {
    out += result.id_value_pair.id + (result.is_member ? " member '" : " not '") + result.value + "' values";
    for (const std::string& value : result.values) out += " '" + value + "'";
    out += " metadata";
    for (const auto& metadata : result.metadata) {
      out += " '" + metadata.unencrypted_metadata + "' " + (metadata.metadata_key ? "'" + *metadata.metadata_key + "'" : "none");
      if (metadata.extra_metadata) out += " extra";
    }
    out += "\n";
  }
  return out;
}

// An answer read as views gives what the same answer gives as records, results and failures alike:
// members with several values and metadata, binned buckets, crowded buckets, and bad answers.
TEST(MiniClientResponseTest, AnswersAsViewsGiveWhatTheirRecordsGive) {
  std::vector<std::pair<std::string, Exchange>> answers;
  // Three server setups: the default, 2^20 bins, and the fixed-IV scheme. Each gets forty extra
  // records crowding the single bucket around the three members.
  for (const MembershipTestServer::Options& options :
       {MembershipTestServer::Options{}, MembershipTestServer::Options{.bin_count = 1 << 20},
        MembershipTestServer::Options{.encryption_scheme = kAesCtr256WithFixedIvScheme}}) {
    // Bob's first record has no value, so his metadata must pair with his second record only,
    // whichever form the answer takes.
    answers.emplace_back("members", MakeExchange({{"A", "alice", ""}, {"B", "bob", ""}, {"C", "carol", ""}}, 1,
                                                 options, [](MembershipTestServer& server) {
                                                   ASSERT_TRUE(server.Add("alice", "", "alpha", Metadata("a")).ok());
                                                   ASSERT_TRUE(server.Add("bob", "", "", Metadata("b0")).ok());
                                                   ASSERT_TRUE(server.Add("bob", "", "beta", Metadata("b1")).ok());
                                                   for (int i = 0; i < 40; ++i) {
                                                     ASSERT_TRUE(server.Add("x" + std::to_string(i), "", "other").ok());
                                                   }
                                                 }));
  }
  // Empty metadata keys, metadata shorter than the entries, an unknown scheme, a bad point.
  for (int edit = 0; edit < 4; ++edit) {
    Exchange edited = MakeExchange({{"A", "member", ""}}, 1, {}, [](MembershipTestServer& server) {
      ASSERT_TRUE(server.Add("member", "", "value", Metadata("m")).ok());
    });
    EncryptedResponse& item = edited.response.encrypted_response[0];
    switch (edit) {
      case 0:
        // Empty keys must render the same from views as from records, since OwnedMetadata makes an
        // empty view key a present, empty one.
        for (auto& metadata : item.encrypted_bucket.metadata) metadata.metadata_key = "";
        break;
      case 1:
        // Metadata is now shorter than the entries, so both forms must fail with the same status.
        item.encrypted_bucket.encrypted_id.push_back("");
        item.encrypted_bucket.encrypted_value.push_back("");
        break;
      case 2:
        item.response_metadata.encryption_scheme = 0;
        break;
      case 3:
        // The last doubly encrypted id becomes an undecodable point, so both forms must fail with
        // the same decoding error.
        item.doubly_encrypted_id.back().doubly_encrypted_id = std::string(1, '\x02') + std::string(32, '\xff');
        break;
    }
    answers.emplace_back("edit " + std::to_string(edit), std::move(edited));
  }
  for (auto& [name, exchange] : answers) {
    SCOPED_TRACE(name);
    ASSERT_NE(exchange.client, nullptr);
    const std::string as_records = Describe(exchange.client->ProcessResponse(exchange.response));
    // Records and views must give identical text, failures included.
    EXPECT_EQ(Describe(exchange.client->ProcessResponse(ViewOf(exchange.response))), as_records);
    // Every exchange has real pairs, so a non-empty rendering shows each case produced results or
    // a failure.
    EXPECT_NE(as_records, "");
  }
}

}  // namespace
}  // namespace private_membership::blinders
