// ODCPrivateSetMembershipClient: turns one user identifier (an e-mail address or a phone number,
// plain or already hashed) into a private-set-membership request for the conversion server, and
// the server's answer into the matched conversion value.
//
// The identifier never leaves the device: it is normalised (ODCIdentifierNormalizer.h) and hashed
// into the client's input, SHA-256(SHA-256(identifier) || app ID) (a hashed identifier, which
// must be exactly 32 bytes, stands in for the inner hash). The private-membership client made
// from that input keeps a random key for the object's life, so the request is built once and the
// same text goes out on every retry, and any attempt's answer can be processed.
//
// Failures are silent: an initialiser answers false, the other methods none. Used on one queue
// at a time (the engine's worker queue).
#ifndef CONVERSION_PSM_ODCPRIVATESETMEMBERSHIPCLIENT_H_
#define CONVERSION_PSM_ODCPRIVATESETMEMBERSHIPCLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "measurement/odm/APMPrivateSetMembershipClient.h"
#include "platform/foundation/class_registry.h"

namespace private_membership::blinders {
class PrivateMembershipBlindersMiniClient;
}

class ODCPrivateSetMembershipClient final : public APMPrivateSetMembershipClient {
 public:
  // The default prefix lengths of the two-argument initialisers.
  static constexpr int32_t kDefaultEmailPrefixBitLength = 14;
  static constexpr int32_t kDefaultPhonePrefixBitLength = 11;
  // The request's use cases.
  static constexpr int32_t kEmailUseCase = 3;
  static constexpr int32_t kPhoneUseCase = 7;
  // Answer bodies above this size are not read.
  static constexpr size_t kMaxResponseBodyBytes = 8 * 1024 * 1024;

  ODCPrivateSetMembershipClient();
  ~ODCPrivateSetMembershipClient() override;

  std::string className() const override { return kODCPrivateSetMembershipClientClassName; }

  bool initWithEmailAddress(const std::string& emailAddress, const std::string& appID) override;
  bool initWithPhoneNumber(const std::string& phoneNumber, const std::string& appID) override;
  bool initWithEmailAddress(const std::string& emailAddress, const std::string& appID,
                            int32_t prefixBitLength) override;
  bool initWithPhoneNumber(const std::string& phoneNumber, const std::string& appID,
                           int32_t prefixBitLength) override;
  bool initWithHashedEmailAddress(const platform::Data& digest, const std::string& appID,
                                  int32_t prefixBitLength) override;
  bool initWithHashedPhoneNumber(const platform::Data& digest, const std::string& appID,
                                 int32_t prefixBitLength) override;

  // {"psm_request": <web-safe Base64 of the encoded request>}.
  std::optional<platform::Data> payloadWithPSMRequest() override;
  int32_t prefixBitLength() const override { return prefixBitLength_; }
  int64_t inputType() const override { return inputType_; }
  // https://<conversion PSM host>/pagead/conversion/app/psm?version=1.1&retry_count=<n>
  std::string PSMRequestURLWithRetryCount(int32_t retryCount) const override;
  // The web-safe Base64 (no padding) of the first matched, non-empty value.
  std::optional<std::string> parsedPSMValueFromResponse(const platform::Data& body) override;
  // Web-safe Base64 (no padding) of the input twice (86 characters).
  std::optional<std::string> debugKey() const override;

  // The cached request text, built on first use; none when building fails.
  std::optional<std::string> serializedRequestAsWebsafeBase64();
  // The 32-byte hashed input.
  const std::string& PSMInput() const { return PSMInput_; }

  // The class entry the conversion library registers.
  static platform::ClassInfo classInfo();

 private:
  bool initWithInput(std::string input, const std::string& appID, int64_t inputType, int32_t useCase,
                     int32_t prefixBitLength);

  std::unique_ptr<private_membership::blinders::PrivateMembershipBlindersMiniClient> blindersClient_;
  int32_t blindersUseCase_ = 0;
  std::string serializedBlindersRequest_;
  std::string PSMInput_;
  std::string appID_;
  int64_t inputType_ = 0;
  int32_t prefixBitLength_ = 0;
};

#endif  // CONVERSION_PSM_ODCPRIVATESETMEMBERSHIPCLIENT_H_
