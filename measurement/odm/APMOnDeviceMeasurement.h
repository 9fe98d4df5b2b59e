// APMOnDeviceMeasurement: the engine's on-device conversion measurement, over the engine's host
// interface (APMOnDeviceMeasurementHost.h). Made on the worker queue for one call and dropped;
// all state lives in the engine's APMPSMContext and its database.
//
// The private-set-membership run takes the user data the app hands to the public API (an e-mail
// address or phone number, plain or hashed), checks whether a run may start, makes a client found
// by class name (APMPrivateSetMembershipClient.h), posts its request to the conversion endpoint
// with retries on the engine's one network slot, and stores a matched value as the on-device
// measurement value "odm1_value", the internal user property "_psmvalue" and the real-time event
// "_fx" {"_fxs": "psm"}. A stored match stops further runs for 90 days.
//
// The conversion service (ODCConversionServiceProtocol.h), reached only by reflection, is asked
// for its measurement info after every accepted configuration fetch; its answer is stored the same
// way as "odm2_value", "_psmvalue_zubs" and "_fx" {"_fxs": "psm_zubs"}.
#ifndef MEASUREMENT_ODM_APMONDEVICEMEASUREMENT_H_
#define MEASUREMENT_ODM_APMONDEVICEMEASUREMENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMOnDeviceMeasurementHost;
class APMPrivateSetMembershipClient;
class ODCConversionServiceProtocol;

// Log codes of on-device measurement.
enum APMOnDeviceMeasurementCode : int64_t {
  kAPMODMCodeInitiated = 23225,
  kAPMODMCodeInvalidURL = 23227,
  kAPMODMCodeRequestFailed = 23228,
  kAPMODMCodeFoundMatch = 23229,
  kAPMODMCodeNoMatch = 23230,
  kAPMODMCodeRetryLimitReached = 23231,
  kAPMODMCodePostponed = 23232,
  kAPMODMCodeNotLinked = 23233,
  kAPMODMCodeEmptyEmail = 23234,
  kAPMODMCodeInProgress = 23235,
  kAPMODMCodeStartLimit = 23236,
  kAPMODMCodeExistingMatch = 23237,
  kAPMODMCodeRetryLimit = 23238,
  kAPMODMCodeEmptyPhone = 23239,
  kAPMODMCodeReady = 23253,
  kAPMODMCodeDependencyMissing = 23254,
  kAPMODMCodeOutsideFirstOpenWindow = 23261,
  kAPMODMCodePhoneUnsupported = 23262,
  kAPMODMCodeEmptyHashedIdentifier = 23264,
  kAPMODMCodeHashedUnsupported = 23265,
  kAPMODMCodeNoConversionService = 23268,
  kAPMODMCodeServiceFetchFailed = 23269,
  kAPMODMCodeServiceRemoteConfigDisabled = 23275,
  kAPMODMCodeServiceAdStorageDenied = 23276,
  kAPMODMCodeServiceEnabled = 23277,
  kAPMODMCodeServiceLinked = 23278,
  kAPMODMCodeServiceNotLinked = 23279,
  kAPMODMCodeServiceWillNotFetch = 23280,
  kAPMODMCodeServiceEmptyValue = 23281,
  kAPMODMCodeServiceSameValue = 23282,
  kAPMODMCodeUpdateValueFailed = 23286,
  kAPMODMCodeDeleteValueFailed = 23289,
  kAPMODMCodeUpdateServiceValueFailed = 23290,
  kAPMODMCodeDeprecatedClientLinked = 23292,
  kAPMODMCodeInvalidPayload = 23293,
  // A matched value that the "_psmvalue" property cannot hold: nothing is stored.
  kAPMODMCodeValueTooLong = 23297,
};

// Names the engine stores.
inline constexpr const char* kAPMODM1ValueName = "odm1_value";
inline constexpr const char* kAPMODM2ValueName = "odm2_value";
inline constexpr const char* kAPMPSMValueProperty = "_psmvalue";
inline constexpr const char* kAPMPSMServiceValueProperty = "_psmvalue_zubs";
inline constexpr const char* kAPMODMEventName = "_fx";
inline constexpr const char* kAPMODMEventSourceParameter = "_fxs";
inline constexpr const char* kAPMPSMRetryTimerName = "On-device conversion measurement timer";
inline constexpr const char* kAPMConversionServiceBlockID = "APMMeasurement:186";
inline constexpr const char* kAPMPSMDebugArgument = "-DebugOnDeviceConversionMeasurement";
inline constexpr const char* kAPMDeprecatedOnDeviceConversionException =
    "MeasurementDeprecatedOnDeviceConversionException";
// A matched value expires after 90 days.
inline constexpr double kAPMPSMValueExpirySeconds = 7776000;

class APMOnDeviceMeasurement {
 public:
  explicit APMOnDeviceMeasurement(APMOnDeviceMeasurementHost& host) : host_(host) {}

  // ---- Start-up ----
  // A new context when a client class is linked (23253); otherwise a warning (23254) when an
  // earlier run left its counters.
  void checkPSMDependency();
  // Which conversion library is linked (23278, 23279, 23292, 23280); both the deprecated client
  // and the current service raise on the main queue.
  void checkODM2Dependency();
  // Drops a stored match 90 days old with its counters; restores "odm1_value" from a live
  // "_psmvalue".
  void maybeDeleteExpiredPSMValue();

  // ---- The private-set-membership run ----
  // Starts a run with the first usable key of the user data ("email_address", "phone_number",
  // "hashed_email_address", "hashed_phone_number").
  void initiateODM1ProtocolWithUserData(const platform::Dictionary& userData);
  // Sends the current client's request, or postpones it while the network slot is busy.
  void retrievePSMResponse();
  // The gate of a run (logs why it refuses).
  bool shouldRetrievePSMResponse();
  // The request URL of the current attempt; none without a client or a URL.
  std::optional<std::string> PSMRequestURL();
  // The network's answer to the current request (its completion runs this on the worker queue):
  // counts it, stores a match and ends the run, or arms the retry.
  void handlePSMResponse(const std::optional<int>& statusCode, const platform::Data& body,
                         const std::optional<platform::Error>& error, const std::string& counterName);

  // ---- The conversion service ----
  // Asks the service for its measurement info (after an accepted configuration answer).
  void updateAdsOnDeviceConversionMeasurement();
  void handleAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                        const std::optional<platform::Error>& error);
  bool isAdsOnDeviceConversionEnabled();

  // ---- Class questions (any thread) ----
  // "APMPrivateSetMembershipClient" when registered, else "ODCPrivateSetMembershipClient", else none.
  static std::optional<std::string> PSMClientClassName();
  static bool isAPMPrivateSetMembershipClientLinked();
  static bool isAdsOnDeviceConversionLinked();
  // The service's shared instance when the class has one that conforms; else null.
  static std::shared_ptr<ODCConversionServiceProtocol> conversionServiceFromReflection();
  // Linked with a version number above 10000 / 10000 or less (no usable instance counts as 0).
  static bool isVorlixAdsOnDeviceConversionLinked();
  static bool isZeduzAppAdsOnDeviceConversionLinked();

  // The counter property and query key of a client's input type.
  static const char* PSMCountPropertyForInputType(int64_t inputType);
  static const char* PSMCountQueryKeyForInputType(int64_t inputType);

 private:
  bool checkEmailAddress(const platform::Object& value);
  bool checkPhoneNumber(const platform::Object& value, const std::string& className);
  bool checkHashedIdentifier(const platform::Object& value, const std::string& className);
  std::shared_ptr<APMPrivateSetMembershipClient> makeClient(const std::string& key, const platform::Object& value);
  void maybeSchedulePSMRetry();
  // A matched value, stored in one transaction with the count of answers named `counterName`.
  void handlePSMValue(const std::string& value, const std::string& counterName);
  // False when the count could not be written.
  bool incrementPSMCount(const std::string& name);
  // First-open seconds: the persisted time, else the engine's creation time.
  double firstOpenTime();
  // Writes the value row, its property and, when `counterName` is given, the incremented count
  // inside the write transaction of the "_fx" event, so that one commit stores all of them and a
  // failed write (the event's too) leaves none of them. A blocked event leaves the writes to
  // commit alone.
  void storeValue(const std::string& value, const char* valueName, const char* propertyName, const char* source,
                  int64_t failureCode, const std::string* counterName = nullptr);

  APMOnDeviceMeasurementHost& host_;
};

#endif  // MEASUREMENT_ODM_APMONDEVICEMEASUREMENT_H_
