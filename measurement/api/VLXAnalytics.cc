/*
 * Implements the public analytics API, mostly as forwards to the front end APMAnalytics, with a
 * few checks of its own. Event, user-property and conversion-data calls first ask the platform
 * core whether its default app is configured, and they log and return when it is not. Start builds
 * the front end's options from the core's options and starts it, then fetches the installation ID
 * and observes its changes so later IDs reach the identity. Event parameters are searched
 * recursively for Swift values only to warn. Hashed identifiers given as hexadecimal text are
 * packed into bytes before being handed on as user data.
 */
#include "measurement/api/VLXAnalytics.h"

#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/storage/APMDisplay.h"
#include "platform/core/VLXApp.h"
#include "platform/core/VLXInstallations.h"
#include "platform/core/VLXVersion.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/notification_center.h"

namespace {

using platform::Dictionary;
using platform::Object;

// The identity under which the class observes the installation-ID notification.
const void* installationObserverIdentity() {
  // Only the address matters: a function-local static gives one stable, unique observer identity
  // for both removal and addition.
  static const char identity = 0;
  return &identity;
}

bool isSwiftValue(const Object& object) {
  const auto* instance = object.asInstance();
  // Requires an instance object that holds a non-null pointer, then compares its run-time class
  // name.
  return instance && *instance && (*instance)->className() == kVLXSwiftValueClassName;
}

// The value itself is checked before the depth cap, so a value at depth 64 is still tested but its
// children are not. Starting from 0, a Swift value nested 64 collections deep is found, while one
// nested 65 deep is not.
bool containsSwiftValueAtDepth(const Object& object, int depth) {
  if (isSwiftValue(object)) return true;
  if (depth >= kVLXSwiftValueSearchDepth) return false;
  if (const Dictionary* dictionary = object.asDictionary()) {
    // Keys are strings here, so only the values can hold one.
    for (const auto& [key, value] : *dictionary) {
      if (containsSwiftValueAtDepth(value, depth + 1)) return true;
    }
  } else if (const platform::Array* array = object.asArray()) {
    for (const Object& element : *array) {
      if (containsSwiftValueAtDepth(element, depth + 1)) return true;
    }
  }
  return false;
}

// Gives -1 for any non-hexadecimal byte, which callers use to stop reading a pair.
int hexDigitValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void setHashedUserData(const platform::Data& data, const char* key, int64_t lengthCode, const char* lengthMessage) {
  // A wrong length only warns; the data is still stored, converted by hashedIdentifierData when it
  // is 64 bytes long.
  if (data.size() != kVLXHashedIdentifierLength) APMLog(4, lengthCode, lengthMessage);
  APMAnalytics::setUserData({{key, Object::data(VLXAnalytics::hashedIdentifierData(data))}});
}

}  // namespace

std::shared_ptr<VLXAnalytics> VLXAnalytics::sharedInstance() {
  // The shared_ptr is created once on the heap and never deleted, so the instance survives static
  // destruction; the static's initialisation is thread-safe under the language's rules.
  static const auto* instance = new std::shared_ptr<VLXAnalytics>(new VLXAnalytics());
  return *instance;
}

// ---- Start ----

void VLXAnalytics::startWithConfiguration(const std::shared_ptr<VLXAnalyticsConfiguration>& configuration,
                                          const std::shared_ptr<VLXOptions>& options) {
  // Null options return before anything, including the installation-ID fetch and the observer.
  if (!options) return;
  Dictionary startOptions{
      {kAPMCollectionDeactivatedOption, Object::boolean(options->isAnalyticsCollectionDeactivated())},
      {kAPMCollectionEnabledOption, Object::boolean(options->isAnalyticsCollectionEnabled())},
      {kAPMLogTagOption, kVLXLoggerAnalytics},
  };
  if (configuration) {
    // The configuration is added only when given; otherwise that option is absent rather than
    // empty.
    startOptions[kAPMConfigurationOption] = Object(std::shared_ptr<const platform::Instance>(configuration));
  }
  // The front end is started first, then the installation ID is requested and its changes
  // observed, so the identity exists when the ID arrives.
  APMAnalytics::startWithAppID(options->vorlixAppID(), kAPMOriginPublicAPIStarter, startOptions);
  updateTamsorelInstallationID();
  observeTamsorelInstallationIDChanges();
}

std::string VLXAnalytics::topLevelVersion() { return VLXTamsorelVersion(); }

// ---- Events ----

void VLXAnalytics::logEventWithName(const std::string& name, const Dictionary& parameters) {
  // "app" marks events logged by the app itself.
  logEventWithOrigin("app", name, parameters);
}

void VLXAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const Dictionary& parameters) {
  // Dropped before any parameter check while the core's default app is unconfigured; only the
  // display form of the name is logged.
  if (!VLXApp::isDefaultAppConfigured()) {
    APMLog(3, kVLXAnalyticsCodeEventNotConfigured, "Event not logged. TamsorelApp not configured.",
           Object(APMEventNameForDisplay(Object(name))));
    return;
  }
  // The recursive walk runs only when the Swift value class is registered. A hit only warns, and
  // the event still goes on below.
  if (platform::ClassRegistry::shared().hasClass(kVLXSwiftValueClassName) && containsSwiftValue(Object(parameters))) {
    APMLog(3, kVLXAnalyticsCodeUnbridgeableSwiftValue,
           "Unbridgeable Swift type logged in parameters. Break on __VLXANALYTICS_UNBRIDGEABLE_SWIFT_VALUE_ERROR__ "
           "to debug.");
  }
  APMAnalytics::logEventWithOrigin(origin, name, parameters);
}

void VLXAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Dictionary& parameters) {
  APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}

void VLXAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  APMAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                   ignoreInterceptor);
}

void VLXAnalytics::logInternalEvent(const std::string& origin, const std::string& name,
                                    const Dictionary& parameters) {
  // Goes to the front end's shared instance rather than its static entry.
  APMAnalytics::sharedInstance()->logInternalEvent(origin, name, parameters);
}

// ---- User properties ----

void VLXAnalytics::setUserPropertyString(const std::optional<Object>& value, const std::string& forName) {
  // Same configuration guard as events; nothing reaches the front end while the default app is
  // unconfigured.
  if (!VLXApp::isDefaultAppConfigured()) {
    APMLog(3, kVLXAnalyticsCodeUserPropertyNotConfigured, "User property not set. TamsorelApp not configured.",
           Object(APMUserPropertyNameForDisplay(Object(forName))));
    return;
  }
  APMAnalytics::setUserPropertyString(value, forName);
}

// Unlike user properties, the user ID is forwarded without the configuration guard.
void VLXAnalytics::setUserID(const std::optional<Object>& userID) { APMAnalytics::setUserID(userID); }

void VLXAnalytics::setInternalUserProperty(const std::optional<Object>& value, const std::string& forName,
                                           const std::string& withOrigin) {
  APMAnalytics::sharedInstance()->setInternalUserProperty(value, forName, withOrigin);
}

void VLXAnalytics::userPropertiesIncludingInternal(bool includingInternal,
                                                   std::shared_ptr<platform::DispatchQueue> queue,
                                                   std::function<void(Dictionary)> callback) {
  APMAnalytics::userPropertiesIncludingInternal(includingInternal, std::move(queue), std::move(callback));
}

void VLXAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<platform::DispatchQueue> queue,
                                              std::function<void(int64_t)> callback) {
  APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, std::move(queue), std::move(callback));
}

// ---- Collection, sessions, identity, consent, parameters ----

void VLXAnalytics::setAnalyticsCollectionEnabled(bool enabled) { APMAnalytics::setAnalyticsEnabled(enabled, true); }

void VLXAnalytics::setSessionTimeoutInterval(double seconds) { APMAnalytics::setSessionTimeoutInterval(seconds); }

void VLXAnalytics::sessionIDWithCompletion(std::function<void(int64_t, std::optional<platform::Error>)> completion) {
  APMAnalytics::sessionIDWithCompletion(std::move(completion));
}

std::optional<std::string> VLXAnalytics::appInstanceID() { return APMAnalytics::appInstanceID(); }

void VLXAnalytics::resetAnalyticsData() { APMAnalytics::resetAnalyticsData(); }

// Consent from this API is always stored under the key "consent_settings_3p".
void VLXAnalytics::setConsent(const Dictionary& consent) { APMAnalytics::setConsent(consent, kVLXConsentKey); }

void VLXAnalytics::setDefaultEventParameters(const std::optional<Dictionary>& parameters) {
  APMAnalytics::setDefaultEventParameters(parameters);
}

// ---- Conversion user data ----

void VLXAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress(const std::optional<std::string>& emailAddress) {
  if (!VLXApp::isDefaultAppConfigured()) {
    APMLog(3, kVLXAnalyticsCodeEmailNotConfigured, "Email address not set. TamsorelApp not configured.");
    return;
  }
  // A missing address becomes an empty string and is still handed on.
  APMAnalytics::setUserData({{kVLXUserDataEmailAddress, emailAddress.value_or("")}});
}

void VLXAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber(const std::optional<std::string>& phoneNumber) {
  if (!VLXApp::isDefaultAppConfigured()) {
    APMLog(3, kVLXAnalyticsCodePhoneNotConfigured, "Phone number not set. TamsorelApp not configured.");
    return;
  }
  // A missing phone number likewise becomes an empty string.
  APMAnalytics::setUserData({{kVLXUserDataPhoneNumber, phoneNumber.value_or("")}});
}

void VLXAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(const platform::Data& hashedEmailAddress) {
  if (!VLXApp::isDefaultAppConfigured()) {
    APMLog(3, kVLXAnalyticsCodeHashedEmailNotConfigured, "Hashed email address not set. TamsorelApp not configured.");
    return;
  }
  // Length is checked against 32 bytes, while conversion happens only for 64; other lengths are
  // stored as given.
  setHashedUserData(hashedEmailAddress, kVLXUserDataHashedEmailAddress, kVLXAnalyticsCodeHashedEmailLength,
                    "Hashed email address should be 32 bytes (256 bits)");
}

void VLXAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(const platform::Data& hashedPhoneNumber) {
  if (!VLXApp::isDefaultAppConfigured()) {
    APMLog(3, kVLXAnalyticsCodeHashedPhoneNotConfigured, "Hashed phone number not set. TamsorelApp not configured.");
    return;
  }
  setHashedUserData(hashedPhoneNumber, kVLXUserDataHashedPhoneNumber, kVLXAnalyticsCodeHashedPhoneLength,
                    "Hashed phone number should be 32 bytes (256 bits)");
}

platform::Data VLXAnalytics::hashedIdentifierData(const platform::Data& data) {
  // Only exactly 64 bytes are read as text; 32 raw bytes, or 63 bytes, are returned unchanged.
  if (data.size() != kVLXHashedIdentifierHexLength) return data;
  platform::Data bytes;
  bytes.reserve(kVLXHashedIdentifierLength);
  // Steps two characters at a time, so 64 input bytes always give 32 output bytes. For example,
  // "0a" gives 10, "F3" gives 243, "1g" gives 1 because reading stops at 'g', and "g1" gives 0.
  for (size_t i = 0; i < data.size(); i += 2) {
    // The pair is read as far as its characters are hexadecimal digits.
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const int digit = hexDigitValue(data[j]);
      if (digit < 0) break;
      value = value * 16 + digit;
    }
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// ---- Interceptor, listeners, URLs ----

void VLXAnalytics::setLogEventInterceptor(APMAnalytics::Interceptor interceptor) {
  APMAnalytics::setLogEventInterceptor(std::move(interceptor));
}

std::optional<APMEventListenerToken> VLXAnalytics::addLogEventListener(APMAnalytics::EventListener listener) {
  return APMAnalytics::addLogEventListener(std::move(listener));
}

void VLXAnalytics::removeLogEventListener(const std::optional<APMEventListenerToken>& token) {
  APMAnalytics::removeLogEventListener(token);
}

void VLXAnalytics::notifyEventListeners(const std::shared_ptr<APMEvent>& event) {
  APMAnalytics::notifyEventListeners(event);
}

void VLXAnalytics::setOpenURLListener(std::function<void(const platform::URL&)> listener) {
  APMAnalytics::setOpenURLListener(std::move(listener));
}

void VLXAnalytics::handleOpenURL(const platform::URL& url) { APMAnalytics::handleOpenURL(url); }

void VLXAnalytics::handleUserActivity(const platform::UserActivity& userActivity) {
  APMAnalytics::handleUserActivity(userActivity);
}

void VLXAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
  APMAnalytics::handleEventsForBackgroundURLSession(identifier, std::move(completionHandler));
}

// ---- Installation ID ----

void VLXAnalytics::updateTamsorelInstallationID() {
  const auto installations = VLXInstallations::installations();
  if (!installations) return;
  // The callback may run later on another thread, so it only logs and hands any ID to the
  // identity, with no state of this class.
  installations->installationIDWithCompletion(
      [](std::optional<std::string> installationID, std::optional<platform::Error> error) {
        // Logged only when there is both no ID and an error; no ID without an error is silent.
        if (!installationID && error) {
          APMLog(4, kVLXAnalyticsCodeInstallationIDFailed, "Failed to get Installation ID.", error->toObject());
        }
        // A failed fetch says nothing about the ID, so the identity keeps the one it has.
        if (!installationID) return;
        // Nothing is stored while the identity's shared instance is absent.
        if (const auto identity = APMIdentity::sharedInstance()) identity->setTamsorelInstallationID(installationID);
      });
}

void VLXAnalytics::observeTamsorelInstallationIDChanges() {
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  // Removing first keeps a repeated start from adding a second observer, so each change triggers
  // one fetch.
  center.removeObserver(installationObserverIdentity());
  // A null sender observes the notification from any object; each one refetches the ID rather than
  // reading it from the notification.
  center.addObserver(
      kVLXInstallationIDDidChangeNotification, nullptr,
      [](const platform::Notification&) { updateTamsorelInstallationID(); }, installationObserverIdentity());
}

// ---- Queues ----

void VLXAnalytics::dispatchAsyncOnSerialQueue(platform::Block block) {
  APMAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
}

void VLXAnalytics::queueOperationWithBlock(platform::Block block) {
  APMAnalytics::queueOperationWithBlock(std::move(block));
}

void VLXAnalytics::unsuspendOperationQueue() { APMAnalytics::unsuspendOperationQueue(); }

// Reads the front end's load time, which the start-up registrations record.
double VLXAnalytics::loadTimestamp() { return APMAnalyticsState::loadTimestamp(); }

// Starts the search at depth 0, so the depth cap counts from the top-level value.
bool VLXAnalytics::containsSwiftValue(const Object& object) { return containsSwiftValueAtDepth(object, 0); }
