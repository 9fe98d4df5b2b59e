/*
 * Runs the client against a test server that builds answers from the requests it is given. The
 * tests cover five things: how each initialiser's input, type and prefix show up in the built
 * request; which identifiers, digests and app IDs are refused; that a request is built once per
 * client and differs between clients; that an answer with a match gives the value in web-safe
 * Base64; and that any JSON form of the answer envelope reads the way a JSON parser reads it.
 */
#include "conversion/psm/ODCPrivateSetMembershipClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "absl/strings/escaping.h"
#include "conversion/ODCRegistration.h"
#include "conversion/psm/PSMTestServer_test_util.h"
#include "nlohmann/json.hpp"

namespace {

// Any non-empty text serves as the app ID: the client only refuses an empty one. It is also the id
// of the request's single entry.
constexpr const char* kAppID = "1:123456789:ios:abcdef";

// Copy bytes between platform::Data and std::string one for one, so bodies can be built and
// checked as text.
platform::Data dataOf(const std::string& text) { return platform::Data(text.begin(), text.end()); }
std::string textOf(const platform::Data& data) { return std::string(data.begin(), data.end()); }

// The expected input types are 1 to 4 in the order email, phone, hashed email, hashed phone. For
// the hashed cases, SHA-256 of the identifier takes the place of the inner hash, so PSMInputFor
// gives the same input as for the plain identifier.
TEST(ODCPrivateSetMembershipClientTest, InitialisersSetTheInputTypeUseCaseAndDefaultPrefix) {
  struct {
    std::function<bool(ODCPrivateSetMembershipClient&)> init;
    int64_t inputType;
    int32_t prefix;
    std::string input;
  } cases[] = {
      {[](auto& c) { return c.initWithEmailAddress("A.B@Example.com", kAppID); }, 1, 14,
       odc_test::PSMInputFor("a.b@example.com", kAppID)},
      {[](auto& c) { return c.initWithPhoneNumber("(650) 555-0100", kAppID); }, 2, 11,
       odc_test::PSMInputFor("+6505550100", kAppID)},
      {[](auto& c) { return c.initWithEmailAddress("a@b.co", kAppID, 20); }, 1, 20,
       odc_test::PSMInputFor("a@b.co", kAppID)},
      {[](auto& c) { return c.initWithHashedEmailAddress(dataOf(odc_test::sha256("a@b.co")), kAppID, 9); }, 3, 9,
       odc_test::PSMInputFor("a@b.co", kAppID)},
      {[](auto& c) { return c.initWithHashedPhoneNumber(dataOf(odc_test::sha256("+12")), kAppID, 0); }, 4, 0,
       odc_test::PSMInputFor("+12", kAppID)},
  };
  for (auto& c : cases) {
    ODCPrivateSetMembershipClient client;
    ASSERT_TRUE(c.init(client));
    EXPECT_EQ(client.inputType(), c.inputType);
    EXPECT_EQ(client.prefixBitLength(), c.prefix);
    EXPECT_EQ(client.PSMInput(), c.input);
    // The input is 32 bytes, so the key encodes 64 bytes: 64 * 4 / 3 = 85.33, which rounds up to
    // 86 characters with no padding.
    EXPECT_EQ(client.debugKey()->size(), 86u);
    EXPECT_EQ(*client.debugKey(), absl::WebSafeBase64Escape(c.input + c.input));
    const auto request = odc_test::PSMTestServer::requestOfBody(textOf(*client.payloadWithPSMRequest()));
    ASSERT_TRUE(request);
    // Odd input types (email and hashed email) take use case 3, even ones (phone and hashed phone)
    // take use case 7.
    EXPECT_EQ(request->use_case, c.inputType % 2 == 1 ? 3 : 7);
    EXPECT_EQ(request->parameters.hash_type, 2);
    EXPECT_EQ(request->parameters.hashed_non_sensitive_id_prefix_bit_length, c.prefix);
    ASSERT_EQ(request->encrypted_request.size(), 1u);
    EXPECT_EQ(request->encrypted_request[0].id, kAppID);
  }
}

TEST(ODCPrivateSetMembershipClientTest, RefusesWhatCannotMakeAClient) {
  ODCPrivateSetMembershipClient client;
  EXPECT_FALSE(client.initWithEmailAddress("a@b.co", ""));
  EXPECT_FALSE(client.initWithEmailAddress("not an address", kAppID));
  EXPECT_FALSE(client.initWithPhoneNumber("0123", kAppID));
  // The app ID and the address are both valid, so the false can only come from building the
  // private-membership client with a negative prefix.
  EXPECT_FALSE(client.initWithEmailAddress("a@b.co", kAppID, -1));  // the crypto client refuses it
  const std::string digest = odc_test::sha256("a@b.co");
  // A digest of any other length than 32 bytes is refused, never read past or hashed short.
  for (size_t length : {0, 1, 31, 33, 64}) {
    // A 64-byte string of two digests, cut to each length; only exactly 32 bytes would be
    // accepted.
    std::string bytes = digest + digest;
    bytes.resize(length);
    EXPECT_FALSE(client.initWithHashedEmailAddress(dataOf(bytes), kAppID, 14)) << length;
    EXPECT_FALSE(client.initWithHashedPhoneNumber(dataOf(bytes), kAppID, 11)) << length;
  }
  EXPECT_FALSE(client.initWithHashedEmailAddress(dataOf(digest), "", 14));
  // A client that was never initialised has no private-membership client and an empty input, so
  // each of these answers none.
  ODCPrivateSetMembershipClient unmade;
  EXPECT_FALSE(unmade.payloadWithPSMRequest());
  EXPECT_FALSE(unmade.debugKey());
  EXPECT_FALSE(unmade.parsedPSMValueFromResponse(dataOf(R"({"psm_response":""})")));
}

TEST(ODCPrivateSetMembershipClientTest, OneRequestPerClientAFreshKeyPerClient) {
  ODCPrivateSetMembershipClient first;
  ODCPrivateSetMembershipClient second;
  ASSERT_TRUE(first.initWithEmailAddress("a@b.co", kAppID));
  ASSERT_TRUE(second.initWithEmailAddress("A@B.CO", kAppID));
  // Normalisation lower-cases both addresses to the same form, so the inputs match.
  EXPECT_EQ(first.PSMInput(), second.PSMInput());
  const auto payload = first.payloadWithPSMRequest();
  ASSERT_TRUE(payload);
  EXPECT_EQ(first.payloadWithPSMRequest(), payload);
  // The second client's own random key gives a different request, even though its input is the
  // same.
  EXPECT_NE(second.payloadWithPSMRequest(), payload);
  const nlohmann::json body = nlohmann::json::parse(textOf(*payload));
  EXPECT_EQ(body.size(), 1u);
  EXPECT_EQ(body["psm_request"], *first.serializedRequestAsWebsafeBase64());
  // The compact form, key and text as they stand: web-safe Base64 has nothing to escape.
  EXPECT_EQ(textOf(*payload), "{\"psm_request\":\"" + *first.serializedRequestAsWebsafeBase64() + "\"}");
  EXPECT_EQ(first.PSMRequestURLWithRetryCount(3),
            "https://conversion.vorlix.example/pagead/conversion/app/psm?version=1.1&retry_count=3");
}

TEST(ODCPrivateSetMembershipClientTest, AMatchingAnswerGivesTheValueInWebSafeBase64) {
  // The answer is checked once for each of the test server's two encryption schemes.
  for (int32_t scheme : {1, 2}) {
    odc_test::PSMTestServer server({.encryption_scheme = scheme});
    ODCPrivateSetMembershipClient client;
    ASSERT_TRUE(client.initWithEmailAddress("a@b.co", kAppID, 4));
    // The answer also carries an entry for another input, which the client has to skip in favour
    // of its own.
    server.addMatch(odc_test::PSMInputFor("x@y.zz", kAppID), "other");
    server.addMatch(client.PSMInput(), std::string("\xfb\xff\x01value", 8));
    const auto answer = server.answerBody(textOf(*client.payloadWithPSMRequest()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(client.parsedPSMValueFromResponse(dataOf(*answer)),
              absl::WebSafeBase64Escape(std::string("\xfb\xff\x01value", 8)))
        << scheme;
  }
}

// The answer's Base64 text in other JSON writings of the envelope: each gives the value exactly
// when an independent JSON parser reads the same text under "psm_response" from it.
TEST(ODCPrivateSetMembershipClientTest, TheEnvelopeReadsAsAJsonParserReadsIt) {
  odc_test::PSMTestServer server;
  ODCPrivateSetMembershipClient client;
  ASSERT_TRUE(client.initWithEmailAddress("a@b.co", kAppID, 4));
  server.addMatch(client.PSMInput(), "the value");
  const auto answer = server.answerBody(textOf(*client.payloadWithPSMRequest()));
  ASSERT_TRUE(answer);
  const std::string text = nlohmann::json::parse(*answer)["psm_response"].get<std::string>();
  ASSERT_GT(text.size(), 2u);
  char unicodeEscape[8];
  std::snprintf(unicodeEscape, sizeof unicodeEscape, "\\u%04x", static_cast<unsigned char>(text[0]));
  const std::string escaped = unicodeEscape;
  // The first two bodies are read by the direct envelope scan. Escapes, other members, duplicate
  // keys, a byte order mark, trailing text and non-ASCII bytes send the body to the JSON parser or
  // make it refused.
  const std::string bodies[] = {
      "{\"psm_response\":\"" + text + "\"}",
      " \t{ \"psm_response\" :\r\n \"" + text + "\" }\n",
      "{\"psm_response\":\"" + escaped + text.substr(1) + "\"}",
      "{\"psm_response\":\"" + text.substr(0, 1) + "\\/" + text.substr(1) + "\"}",
      "{\"psm_response\":\"" + text.substr(0, 3) + "\\\"" + text.substr(3) + "\"}",
      "{\"other\":1,\"psm_response\":\"" + text + "\"}",
      "{\"psm_response\":\"" + text + "\",\"other\":[]}",
      "{\"psm_response\":\"junk\",\"psm_response\":\"" + text + "\"}",
      "{\"psm_response\":\"" + text + "\",\"psm_response\":\"junk\"}",
      "\xef\xbb\xbf{\"psm_response\":\"" + text + "\"}",
      "{\"psm_response\":\"" + text + "\"}x",
      "{\"psm_response\":\"" + text + "\"",
      "{\"psm_response\":\"" + text + "\"}}",
      "{\"psm_response\":\"" + text + "\n\"}",
      "{\"psm_response\":\"" + text + "\xc3\xa9\"}",
      "{\"psm_response\":\"" + text + "\xff\"}",
      "{\"psm_response\" \"" + text + "\"}",
      "{\"PSM_response\":\"" + text + "\"}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    // Whatever an independent parser makes of each body, including which duplicate key it keeps,
    // is the verdict the client must match.
    const bool readsTheText = parsed.is_object() && parsed.contains("psm_response") &&
                              parsed["psm_response"].is_string() && parsed["psm_response"] == text;
    const auto value = client.parsedPSMValueFromResponse(dataOf(body));
    if (readsTheText) {
      EXPECT_EQ(value, absl::WebSafeBase64Escape("the value"));
    } else {
      EXPECT_FALSE(value);
    }
  }
}

TEST(ODCPrivateSetMembershipClientTest, UnusableAnswersGiveNoValue) {
  odc_test::PSMTestServer server;
  ODCPrivateSetMembershipClient client;
  ASSERT_TRUE(client.initWithPhoneNumber("+16505550100", kAppID, 2));
  server.addMatch(odc_test::PSMInputFor("+16505550199", kAppID), "someone else");
  // Its own entry is a member, but its value is empty, so nothing is reported.
  server.addMatch(client.PSMInput(), "");  // a member without a value
  const auto noValue = server.answerBody(textOf(*client.payloadWithPSMRequest()));
  ASSERT_TRUE(noValue);
  EXPECT_FALSE(client.parsedPSMValueFromResponse(dataOf(*noValue)));
  // These cover empty, wrongly typed and malformed JSON, a string outside the Base64 alphabet, and
  // alphabet-valid text whose bytes are no answer. Each must give none rather than fail.
  for (const char* body : {"", "5", "[]", "{}", "[{\"psm_response\":\"\"}]", R"({"psm_response":5})",
                           R"({"psm_response":null})", R"({"psm_response":"!!not base64!!"})",
                           R"({"psm_response":"_w"})", "{\"psm_response\":\"\"", "\xff"}) {
    EXPECT_FALSE(client.parsedPSMValueFromResponse(dataOf(body))) << body;
  }
}

TEST(ODCRegistrationTest, RegistersTheClientUnderItsNameWithItsSelectors) {
  ODCRegisterConversionClasses();
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  ASSERT_TRUE(registry.hasClass(kODCPrivateSetMembershipClientClassName));
  // Only the concrete client is registered; the base name is not. Callers reach it through the
  // protocol.
  EXPECT_FALSE(registry.hasClass(kAPMPrivateSetMembershipClientClassName));
  EXPECT_TRUE(registry.conformsToProtocol(kODCPrivateSetMembershipClientClassName,
                                          kAPMPrivateSetMembershipClientProtocol));
  for (const char* selector : {kAPMPSMInitWithPhoneNumber, kAPMPSMInitWithHashedEmailAddress, kAPMPSMDebugKey}) {
    EXPECT_TRUE(registry.instancesRespondToSelector(kODCPrivateSetMembershipClientClassName, selector)) << selector;
  }
  // The factory makes a shared instance, which is cast to the base interface and initialised
  // through it.
  auto instance = registry.classNamed(kODCPrivateSetMembershipClientClassName)->factory();
  auto client = std::dynamic_pointer_cast<APMPrivateSetMembershipClient>(instance);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->initWithEmailAddress("a@b.co", kAppID));
}

}  // namespace
