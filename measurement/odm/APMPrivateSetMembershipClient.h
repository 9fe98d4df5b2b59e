// What the engine's on-device measurement asks of a private-set-membership client. The engine
// never links the library that implements it: it finds the class by name in the class registry
// ("APMPrivateSetMembershipClient", else "ODCPrivateSetMembershipClient"), makes an instance with
// the class's factory and then calls one of the initialisers, which answer whether the client
// could be made (an initialiser that answers false leaves an object that must not be used). Which
// initialisers a class implements is what the class entry lists among its instance selectors,
// under the names below; `debugKey` is optional in the same way.
//
// One client serves one measurement run, including its retries, on the engine's worker queue.
// Header-only: the implementing library includes it and nothing else of the engine.
#ifndef MEASUREMENT_ODM_APMPRIVATESETMEMBERSHIPCLIENT_H_
#define MEASUREMENT_ODM_APMPRIVATESETMEMBERSHIPCLIENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

// The kind of identifier a client was made for.
enum APMPSMInputType : int64_t {
  kAPMPSMInputTypeEmailAddress = 1,
  kAPMPSMInputTypePhoneNumber = 2,
  kAPMPSMInputTypeHashedEmailAddress = 3,
  kAPMPSMInputTypeHashedPhoneNumber = 4,
};

// The class names the engine looks up, and the protocol a class conforms to.
inline constexpr const char* kAPMPrivateSetMembershipClientClassName = "APMPrivateSetMembershipClient";
inline constexpr const char* kODCPrivateSetMembershipClientClassName = "ODCPrivateSetMembershipClient";
inline constexpr const char* kAPMPrivateSetMembershipClientProtocol = "APMPrivateSetMembershipClient";

// Instance selectors a class lists for the initialisers and the optional method it implements.
inline constexpr const char* kAPMPSMInitWithEmailAddress = "initWithEmailAddress:appID:";
inline constexpr const char* kAPMPSMInitWithPhoneNumber = "initWithPhoneNumber:appID:";
inline constexpr const char* kAPMPSMInitWithEmailAddressPrefix = "initWithEmailAddress:appID:prefixBitLength:";
inline constexpr const char* kAPMPSMInitWithPhoneNumberPrefix = "initWithPhoneNumber:appID:prefixBitLength:";
inline constexpr const char* kAPMPSMInitWithHashedEmailAddress = "initWithHashedEmailAddress:appID:prefixBitLength:";
inline constexpr const char* kAPMPSMInitWithHashedPhoneNumber = "initWithHashedPhoneNumber:appID:prefixBitLength:";
inline constexpr const char* kAPMPSMDebugKey = "debugKey";

class APMPrivateSetMembershipClient : public platform::Instance {
 public:
  // Initialisers: false when the identifier or the app ID is refused or the client cannot be made.
  virtual bool initWithEmailAddress(const std::string& emailAddress, const std::string& appID) = 0;
  virtual bool initWithPhoneNumber(const std::string& phoneNumber, const std::string& appID) = 0;
  virtual bool initWithEmailAddress(const std::string& emailAddress, const std::string& appID,
                                    int32_t prefixBitLength) = 0;
  virtual bool initWithPhoneNumber(const std::string& phoneNumber, const std::string& appID,
                                   int32_t prefixBitLength) = 0;
  // `digest`: the caller's SHA-256 of the normalised identifier.
  virtual bool initWithHashedEmailAddress(const platform::Data& digest, const std::string& appID,
                                          int32_t prefixBitLength) = 0;
  virtual bool initWithHashedPhoneNumber(const platform::Data& digest, const std::string& appID,
                                         int32_t prefixBitLength) = 0;

  // The request body (JSON); none when the request cannot be built. Every call of one client
  // answers the same request.
  virtual std::optional<platform::Data> payloadWithPSMRequest() = 0;
  virtual int32_t prefixBitLength() const = 0;
  virtual int64_t inputType() const = 0;
  // The request URL for the given attempt (0 for the first); the caller appends query items.
  virtual std::string PSMRequestURLWithRetryCount(int32_t retryCount) const = 0;
  // The matched value of an answer's body; none for no match or an unusable body.
  virtual std::optional<std::string> parsedPSMValueFromResponse(const platform::Data& body) = 0;
  // Optional (see above): a key the server's debug tooling can match the request by.
  virtual std::optional<std::string> debugKey() const { return std::nullopt; }
};

#endif  // MEASUREMENT_ODM_APMPRIVATESETMEMBERSHIPCLIENT_H_
