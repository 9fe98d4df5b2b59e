#include "conversion/psm/ODCPrivateSetMembershipClient.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "conversion/messages/APMSerializationUtil.h"
#include "conversion/psm/ODCIdentifierNormalizer.h"
#include "conversion/psm/ODCWebSafeBase64.h"
#include "nlohmann/json.hpp"
#include "platform/core/deployment.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"
#include "security/util/sha256.h"

namespace {

namespace pm = private_membership::blinders;

// SHA-256 of the given parts, one after the other.
std::string sha256(std::initializer_list<std::string_view> parts) {
  security::SHA256 hasher;
  for (std::string_view part : parts) hasher.Update(part.data(), part.size());
  return hasher.DigestString();
}

constexpr int32_t kHashType = 2;

// The text between the quotes of "psm_response" when the body is the envelope the server writes,
// {"psm_response": "..."} with JSON white space at most between its tokens, the string ending at
// its first quote; its characters are not looked at (see envelopeText). The server's answer is
// Base64 text of a few kilobytes, which the JSON parser would copy character by character into a
// document first.
std::optional<std::string_view> envelopeSpan(const platform::Data& body) {
  const char* at = reinterpret_cast<const char*>(body.data());
  const char* const end = at + body.size();
  const auto skipSpace = [&] {
    while (at != end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
  };
  const auto take = [&](std::string_view token) {
    skipSpace();
    if (static_cast<size_t>(end - at) < token.size() || std::string_view(at, token.size()) != token) return false;
    at += token.size();
    return true;
  };
  if (!take("{") || !take("\"psm_response\"") || !take(":") || !take("\"")) return std::nullopt;
  const char* const text = at;
  at = static_cast<const char*>(std::memchr(at, '"', static_cast<size_t>(end - at)));
  if (at == nullptr) return std::nullopt;
  const std::string_view found(text, static_cast<size_t>(at - text));
  ++at;
  if (!take("}")) return std::nullopt;
  skipSpace();
  if (at != end) return std::nullopt;
  return found;
}

// The envelope's text when it is printable ASCII other than a quote or a backslash: such a string
// reads as itself, and the body is that one member. Anything else (escapes, other members, other
// kinds) is none here and goes to the JSON parser.
std::optional<std::string_view> envelopeText(std::optional<std::string_view> span) {
  if (!span) return std::nullopt;
  for (const char ch : *span) {
    if (ch < 0x20 || ch > 0x7e || ch == '\\') return std::nullopt;
  }
  return span;
}

}  // namespace

ODCPrivateSetMembershipClient::ODCPrivateSetMembershipClient() = default;
ODCPrivateSetMembershipClient::~ODCPrivateSetMembershipClient() = default;

bool ODCPrivateSetMembershipClient::initWithEmailAddress(const std::string& emailAddress, const std::string& appID) {
  return initWithEmailAddress(emailAddress, appID, kDefaultEmailPrefixBitLength);
}

bool ODCPrivateSetMembershipClient::initWithPhoneNumber(const std::string& phoneNumber, const std::string& appID) {
  return initWithPhoneNumber(phoneNumber, appID, kDefaultPhonePrefixBitLength);
}

bool ODCPrivateSetMembershipClient::initWithEmailAddress(const std::string& emailAddress, const std::string& appID,
                                                         int32_t prefixBitLength) {
  if (appID.empty()) return false;
  std::optional<std::string> normalized = ODCNormalizedEmailAddress(emailAddress);
  if (!normalized || normalized->empty()) return false;
  return initWithInput(sha256({sha256({*normalized}), appID}), appID, kAPMPSMInputTypeEmailAddress, kEmailUseCase,
                       prefixBitLength);
}

bool ODCPrivateSetMembershipClient::initWithPhoneNumber(const std::string& phoneNumber, const std::string& appID,
                                                        int32_t prefixBitLength) {
  if (appID.empty()) return false;
  std::optional<std::string> normalized = ODCNormalizedPhoneNumber(phoneNumber);
  if (!normalized || normalized->empty()) return false;
  return initWithInput(sha256({sha256({*normalized}), appID}), appID, kAPMPSMInputTypePhoneNumber, kPhoneUseCase,
                       prefixBitLength);
}

bool ODCPrivateSetMembershipClient::initWithHashedEmailAddress(const platform::Data& digest, const std::string& appID,
                                                               int32_t prefixBitLength) {
  // Only a whole SHA-256 digest stands in for the hashed identifier: anything else is refused
  // rather than read past its end or hashed short.
  if (digest.size() != security::SHA256::kDigestLength || appID.empty()) return false;
  std::string_view bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  return initWithInput(sha256({bytes, appID}), appID, kAPMPSMInputTypeHashedEmailAddress, kEmailUseCase,
                       prefixBitLength);
}

bool ODCPrivateSetMembershipClient::initWithHashedPhoneNumber(const platform::Data& digest, const std::string& appID,
                                                              int32_t prefixBitLength) {
  if (digest.size() != security::SHA256::kDigestLength || appID.empty()) return false;
  std::string_view bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  return initWithInput(sha256({bytes, appID}), appID, kAPMPSMInputTypeHashedPhoneNumber, kPhoneUseCase,
                       prefixBitLength);
}

bool ODCPrivateSetMembershipClient::initWithInput(std::string input, const std::string& appID, int64_t inputType,
                                                  int32_t useCase, int32_t prefixBitLength) {
  PSMInput_ = std::move(input);
  appID_ = appID;
  inputType_ = inputType;
  prefixBitLength_ = prefixBitLength;
  pm::PrivateMembershipBlindersParameters parameters;
  parameters.hashed_non_sensitive_id_prefix_bit_length = prefixBitLength;
  parameters.hash_type = kHashType;
  parameters.max_hash_prefixes_count = 0;
  auto client = pm::PrivateMembershipBlindersMiniClient::Create({pm::IdValuePair{appID, PSMInput_, PSMInput_}},
                                                                parameters);
  if (!client.ok()) return false;
  blindersClient_ = std::move(*client);
  blindersUseCase_ = useCase;
  return true;
}

std::optional<std::string> ODCPrivateSetMembershipClient::serializedRequestAsWebsafeBase64() {
  if (!serializedBlindersRequest_.empty()) return serializedBlindersRequest_;
  if (blindersClient_ == nullptr) return std::nullopt;
  absl::StatusOr<pm::PrivateMembershipBlindersRequest> request = blindersClient_->CreateRequest(blindersUseCase_);
  if (!request.ok()) return std::nullopt;
  std::string bytes;
  APMSerializePSMRequest(*request, &bytes);
  if (bytes.empty()) return std::nullopt;
  serializedBlindersRequest_ = absl::WebSafeBase64Escape(bytes);
  return serializedBlindersRequest_;
}

std::optional<platform::Data> ODCPrivateSetMembershipClient::payloadWithPSMRequest() {
  std::optional<std::string> text = serializedRequestAsWebsafeBase64();
  if (!text || text->empty()) return std::nullopt;
  // Web-safe Base64 needs no escaping in a JSON string, so the envelope is written around the
  // text as it stands, straight into the body.
  static constexpr std::string_view kOpen = "{\"psm_request\":\"";
  static constexpr std::string_view kClose = "\"}";
  platform::Data body;
  body.reserve(kOpen.size() + text->size() + kClose.size());
  body.insert(body.end(), kOpen.begin(), kOpen.end());
  body.insert(body.end(), text->begin(), text->end());
  body.insert(body.end(), kClose.begin(), kClose.end());
  return body;
}

std::string ODCPrivateSetMembershipClient::PSMRequestURLWithRetryCount(int32_t retryCount) const {
  return std::string(platform::deployment::kDeploymentScheme) + "://" + platform::deployment::kConversionPSMHost +
         "/pagead/conversion/app/psm?version=1.1&retry_count=" + std::to_string(retryCount);
}

std::optional<std::string> ODCPrivateSetMembershipClient::parsedPSMValueFromResponse(const platform::Data& body) {
  if (body.empty() || body.size() > kMaxResponseBodyBytes || blindersClient_ == nullptr) return std::nullopt;
  const std::optional<std::string_view> span = envelopeSpan(body);
  std::string bytes;
  // The server's text, all of it the web-safe alphabet, decodes in one pass that also checks its
  // characters; any other text is read as a JSON string first.
  if (!span || !ODCDecodeWebSafeBase64Alphabet(*span, &bytes)) {
    std::optional<std::string_view> text = envelopeText(span);
    nlohmann::json json;
    if (!text) {
      json = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
      if (!json.is_object() || json.empty()) return std::nullopt;
      const auto found = json.find("psm_response");
      if (found == json.end() || !found->is_string()) return std::nullopt;
      text = found->get_ref<const std::string&>();
    }
    // Text that is not web-safe Base64 reads as no bytes: an answer without entries.
    bytes.clear();
    if (!absl::WebSafeBase64Unescape(absl::string_view(text->data(), text->size()), &bytes)) bytes.clear();
  }
  // An answer in the servers' form is processed from views of its bytes, its entries never copied
  // (the client compares most of them and decrypts only its own); the runtime decodes any other.
  absl::StatusOr<std::vector<pm::MembershipResult>> results;
  if (std::optional<pm::PrivateMembershipBlindersResponseView> view = APMReadPSMResponseView(bytes)) {
    results = blindersClient_->ProcessResponse(*view);
  } else {
    absl::StatusOr<pm::PrivateMembershipBlindersResponse> response = APMDeserializePSMResponse(bytes);
    if (!response.ok()) return std::nullopt;
    results = blindersClient_->ProcessResponse(*response);
  }
  if (!results.ok()) return std::nullopt;
  for (const pm::MembershipResult& result : *results) {
    if (result.is_member && !result.value.empty()) return absl::WebSafeBase64Escape(result.value);
  }
  return std::nullopt;
}

std::optional<std::string> ODCPrivateSetMembershipClient::debugKey() const {
  if (PSMInput_.empty()) return std::nullopt;
  return absl::WebSafeBase64Escape(PSMInput_ + PSMInput_);
}

platform::ClassInfo ODCPrivateSetMembershipClient::classInfo() {
  platform::ClassInfo info;
  info.name = kODCPrivateSetMembershipClientClassName;
  info.factory = [] { return std::make_shared<ODCPrivateSetMembershipClient>(); };
  info.instanceSelectors = {kAPMPSMInitWithEmailAddress,       kAPMPSMInitWithPhoneNumber,
                            kAPMPSMInitWithEmailAddressPrefix, kAPMPSMInitWithPhoneNumberPrefix,
                            kAPMPSMInitWithHashedEmailAddress, kAPMPSMInitWithHashedPhoneNumber,
                            kAPMPSMDebugKey};
  info.protocols = {kAPMPrivateSetMembershipClientProtocol};
  return info;
}
