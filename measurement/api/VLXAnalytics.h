// VLXAnalytics: the analytics API the app, its web-bridge plugin, the platform core and the
// connector call. A thin layer over the front end APMAnalytics: almost every method forwards with
// a fixed origin or key. Its own behaviour:
//   - startWithConfiguration, the start entry the platform core calls once it has configured its
//     default app: the front end's start options are built from the core's options object and the
//     front end is started with the origin "vq"; then the installations library's installation ID
//     is fetched and its changes observed;
//   - a guard on events, user properties and conversion user data: while the platform core has no
//     configured default app, such calls are logged (25018, 25019, 25051-25054) and dropped;
//   - a warning (25040) for event parameters holding an unbridgeable Swift value ("__SwiftValue"),
//     the event still going on;
//   - hashed conversion identifiers given as 64 hexadecimal characters become their 32 bytes; other
//     lengths are warned (25056, 25057) and passed on unchanged;
//   - the installation ID: fetched and handed to the identity; a failed fetch keeps the ID the
//     identity already has.
// Every method runs on its caller's thread and does no waiting.
#ifndef MEASUREMENT_API_VLXANALYTICS_H_
#define MEASUREMENT_API_VLXANALYTICS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/api/APMAnalytics.h"
#include "platform/core/VLXAnalyticsConfiguration.h"
#include "platform/core/VLXOptions.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url.h"
#include "platform/storekit/transaction.h"
#include "platform/uikit/user_activity.h"

inline constexpr const char* kVLXAnalyticsClassName = "VLXAnalytics";
inline constexpr const char* kVLXTopLevelVersionSelector = "topLevelVersion";
// The run-time class of a Swift value that has no platform form.
inline constexpr const char* kVLXSwiftValueClassName = "__SwiftValue";
// The consent key of this API (source 10).
inline constexpr const char* kVLXConsentKey = "consent_settings_3p";

// Keys of conversion user data.
inline constexpr const char* kVLXUserDataEmailAddress = "email_address";
inline constexpr const char* kVLXUserDataPhoneNumber = "phone_number";
inline constexpr const char* kVLXUserDataHashedEmailAddress = "hashed_email_address";
inline constexpr const char* kVLXUserDataHashedPhoneNumber = "hashed_phone_number";
// The length of a SHA-256 hash, and of its hexadecimal text.
inline constexpr size_t kVLXHashedIdentifierLength = 32;
inline constexpr size_t kVLXHashedIdentifierHexLength = 64;

enum VLXAnalyticsMessageCode : int64_t {
  kVLXAnalyticsCodeEventNotConfigured = 25018,
  kVLXAnalyticsCodeUserPropertyNotConfigured = 25019,
  kVLXAnalyticsCodeInstallationIDFailed = 25038,
  kVLXAnalyticsCodeUnbridgeableSwiftValue = 25040,
  kVLXAnalyticsCodeEmailNotConfigured = 25051,
  kVLXAnalyticsCodePhoneNotConfigured = 25052,
  kVLXAnalyticsCodeHashedEmailNotConfigured = 25053,
  kVLXAnalyticsCodeHashedPhoneNotConfigured = 25054,
  kVLXAnalyticsCodeHashedEmailLength = 25056,
  kVLXAnalyticsCodeHashedPhoneLength = 25057,
  kVLXAnalyticsCodeDeviceVerificationFailed = 25058,
};

class VLXAnalytics : public platform::Instance {
 public:
  // The one instance (no state), receiver of the three instance methods below.
  static std::shared_ptr<VLXAnalytics> sharedInstance();

  // ---- Start ----
  // Starts the front end with origin "vq" and the options { TAMSOREL_ANALYTICS_CONFIGURATION: the
  // configuration (when given), TAMSOREL_ANALYTICS_COLLECTION_DEACTIVATED and _ENABLED: the
  // options' switches, app_measurement_log_tag: the core's analytics tag }, then
  // updateTamsorelInstallationID and observeTamsorelInstallationIDChanges. Null options: nothing.
  static void startWithConfiguration(const std::shared_ptr<VLXAnalyticsConfiguration>& configuration,
                                     const std::shared_ptr<VLXOptions>& options);
  // The platform family's version string.
  static std::string topLevelVersion();

  // ---- Events ----
  // logEventWithOrigin with origin "app".
  static void logEventWithName(const std::string& name, const platform::Dictionary& parameters);
  // Guarded (25018); warns 25040 for a Swift value in the parameters; then the front end's
  // public-event entry.
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const platform::Dictionary& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const platform::Dictionary& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const platform::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                 bool ignoreInterceptor);
  // Instance method: the front end's instance method (which converts an ad event ID first).
  void logInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters);

  // ---- User properties ----
  // Guarded (25019); none removes.
  static void setUserPropertyString(const std::optional<platform::Object>& value, const std::string& forName);
  // Not guarded.
  static void setUserID(const std::optional<platform::Object>& userID);
  // Instance method; none removes.
  void setInternalUserProperty(const std::optional<platform::Object>& value, const std::string& forName,
                               const std::string& withOrigin);
  static void userPropertiesIncludingInternal(bool includingInternal, std::shared_ptr<platform::DispatchQueue> queue,
                                              std::function<void(platform::Dictionary)> callback);
  // Instance method.
  void maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<platform::DispatchQueue> queue,
                                  std::function<void(int64_t)> callback);

  // ---- Collection, sessions, identity, consent, parameters ----
  // The switch is persisted.
  static void setAnalyticsCollectionEnabled(bool enabled);
  static void setSessionTimeoutInterval(double seconds);
  static void sessionIDWithCompletion(std::function<void(int64_t, std::optional<platform::Error>)> completion);
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  // Consent of this API: key "consent_settings_3p" (source 10).
  static void setConsent(const platform::Dictionary& consent);
  static void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters);

  // ---- Conversion user data (guarded: 25051-25054) ----
  // None or empty hands over an empty string.
  static void initiateOnDeviceConversionMeasurementWithEmailAddress(const std::optional<std::string>& emailAddress);
  static void initiateOnDeviceConversionMeasurementWithPhoneNumber(const std::optional<std::string>& phoneNumber);
  // A length other than 32 warns (25056, 25057) and still goes on; see hashedIdentifierData.
  static void initiateOnDeviceConversionMeasurementWithHashedEmailAddress(const platform::Data& hashedEmailAddress);
  static void initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(const platform::Data& hashedPhoneNumber);
  // The bytes handed on for a hashed identifier: 64 bytes are read as hexadecimal text, each pair
  // of characters as one byte (as far as the pair's characters are hexadecimal digits; a pair
  // that does not begin with one gives 0); any other length is handed on unchanged.
  static platform::Data hashedIdentifierData(const platform::Data& data);

  // ---- Interceptor, listeners, URLs ----
  static void setLogEventInterceptor(APMAnalytics::Interceptor interceptor);
  static std::optional<APMEventListenerToken> addLogEventListener(APMAnalytics::EventListener listener);
  static void removeLogEventListener(const std::optional<APMEventListenerToken>& token);
  static void notifyEventListeners(const std::shared_ptr<APMEvent>& event);
  static void setOpenURLListener(std::function<void(const platform::URL&)> listener);
  static void handleOpenURL(const platform::URL& url);
  static void handleUserActivity(const platform::UserActivity& userActivity);
  static void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                  std::function<void()> completionHandler);

  // ---- Installation ID ----
  // Asks the installations library for the ID; the completion (on the main queue) hands a
  // received ID to the identity. No ID keeps the identity's previous one; an error is logged
  // (25038).
  static void updateTamsorelInstallationID();
  // Observes "VLXInstallationIDDidChangeNotification" (any sender) once, replacing an earlier
  // observation: each such notification calls updateTamsorelInstallationID.
  static void observeTamsorelInstallationIDChanges();

  // ---- Queues ----
  static void dispatchAsyncOnSerialQueue(platform::Block block);
  static void queueOperationWithBlock(platform::Block block);
  static void unsuspendOperationQueue();
  static double loadTimestamp();

  // ---- Purchases of the newer store API (VLXAnalytics+Purchases.cc) ----
  // Forwards to the front end.
  static void logTransactionWithProductID(const APMStoreKit2Transaction& transaction);
  // The transaction was made on this device (APMVerifyTransactionDeviceVerification); false
  // logs 25058.
  static bool verifyTransactionWithDeviceVerification(const platform::Data& deviceVerification,
                                                      const std::optional<std::string>& UUID,
                                                      const std::string& nonce);
  // The app's hand-over of one transaction: offers from OS 17.2 on, the environment from OS 16
  // on, verified against the store's device-verification identifier (upper-case UUID text).
  static void logTransaction(const platform::storekit2::Transaction& transaction);

  // Whether a value holds, at any depth up to kVLXSwiftValueSearchDepth, an instance of the class
  // "__SwiftValue": the value itself, a dictionary's values, an array's elements.
  static bool containsSwiftValue(const platform::Object& object);

  std::string className() const override { return kVLXAnalyticsClassName; }

 private:
  VLXAnalytics() = default;
};

// How deep containsSwiftValue looks into nested collections.
inline constexpr int kVLXSwiftValueSearchDepth = 64;

#endif  // MEASUREMENT_API_VLXANALYTICS_H_
