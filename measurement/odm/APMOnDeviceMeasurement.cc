/*
 * Runs on-device conversion measurement through a host interface. Class-registry lookups decide
 * which client or service is linked. Start-up checks create the private-set-membership context or
 * warn that it is missing. A run then goes through gate, client creation, request, response, and
 * either retry or storage. All state lives in the host: the context holds the client, retry and
 * start counts, the in-progress and postponed flags and the retry alarm, while the database and
 * user attributes hold matched values and answer counters. Network completions and retry alarms
 * return through the host's weak runner and act on a fresh instance built over the host.
 */
#include "measurement/odm/APMOnDeviceMeasurement.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMAEU.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/odm/APMOnDeviceMeasurementHost.h"
#include "measurement/odm/APMPSMContext.h"
#include "measurement/odm/APMPrivateSetMembershipClient.h"
#include "measurement/odm/ODCConversionServiceProtocol.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/process_info.h"
#include "platform/utilities/QPLNetwork.h"

namespace {

// User-data keys read by initiateODM1ProtocolWithUserData and compared again in makeClient to pick
// the client initializer.
constexpr const char* kEmailAddressKey = "email_address";
constexpr const char* kPhoneNumberKey = "phone_number";
constexpr const char* kHashedEmailAddressKey = "hashed_email_address";
constexpr const char* kHashedPhoneNumberKey = "hashed_phone_number";
// All four answer counters, one per input type, with the same names PSMCountPropertyForInputType
// returns; maybeDeleteExpiredPSMValue removes every one of them together with an expired match.
constexpr const char* kCounterProperties[] = {"_psmcount", "_psmcountph", "_psmcounth", "_psmcounthph"};

// Characters that stay as they are in a query value: the unreserved set of URIs.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Escapes each byte outside the unreserved set as '%' plus uppercase hex of its high and low
// nibble; bytes are read unsigned so values above 0x7F still give two digits, e.g. a space (0x20)
// becomes "%20".
std::string percentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserves only the input length; escaped bytes can grow the result to three times that.
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Appends "&key=value" (the value percent-encoded); nothing when either is empty.
void appendQueryItem(std::string* url, const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return;
  *url += "&" + key + "=" + percentEncoded(value);
}

// A value of the wrong type counts as empty, so a number under the e-mail key fails the check the
// same way an empty string does.
bool isNonEmptyString(const platform::Object& value) { return value.isString() && !value.asString()->empty(); }
bool isNonEmptyData(const platform::Object& value) { return value.isData() && !value.asData()->empty(); }

// None when the attribute or its value is missing; otherwise whatever stringValue yields.
std::optional<std::string> stringOfAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) {
  if (!attribute || !attribute->value()) return std::nullopt;
  return attribute->value()->stringValue();
}

// Builds the "_fx" event with its source parameter at the given time and marks it real-time; a
// null event from initWithOrigin comes back as null, and storeValue then writes without an event.
std::shared_ptr<APMEvent> realtimeODMEvent(const char* source, double timestamp) {
  auto event = APMEvent::initWithOrigin(kAPMOriginAuto, false, kAPMODMEventName, timestamp, 0,
                                        {{kAPMODMEventSourceParameter, platform::Object::string(source)}});
  if (event) event->setRealtime(true);
  return event;
}

}  // namespace

// ---- Class questions ----

std::optional<std::string> APMOnDeviceMeasurement::PSMClientClassName() {
  // The APM client class is checked first, so it wins when both classes are registered; none when
  // neither is.
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  if (registry.hasClass(kAPMPrivateSetMembershipClientClassName)) return kAPMPrivateSetMembershipClientClassName;
  if (registry.hasClass(kODCPrivateSetMembershipClientClassName)) return kODCPrivateSetMembershipClientClassName;
  return std::nullopt;
}

bool APMOnDeviceMeasurement::isAPMPrivateSetMembershipClientLinked() {
  return platform::ClassRegistry::shared().hasClass(kAPMPrivateSetMembershipClientClassName);
}

bool APMOnDeviceMeasurement::isAdsOnDeviceConversionLinked() {
  return platform::ClassRegistry::shared().hasClass(kODCConversionServiceClassName);
}

std::shared_ptr<ODCConversionServiceProtocol> APMOnDeviceMeasurement::conversionServiceFromReflection() {
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  // Both the shared-instance selector and protocol conformance must hold before the class method
  // is called, so an incompatible class yields null without a call.
  if (!registry.respondsToSelector(kODCConversionServiceClassName, kODCConversionServiceSharedInstanceSelector)) {
    return nullptr;
  }
  if (!registry.conformsToProtocol(kODCConversionServiceClassName, kODCConversionServiceProtocolName)) return nullptr;
  const auto answer = registry.callClassMethod(kODCConversionServiceClassName,
                                               kODCConversionServiceSharedInstanceSelector);
  // The class method may return nothing or a non-instance; the dynamic cast also yields null when
  // the instance does not implement the service protocol.
  if (!answer || !answer->asInstance()) return nullptr;
  return std::dynamic_pointer_cast<ODCConversionServiceProtocol>(
      std::const_pointer_cast<platform::Instance>(*answer->asInstance()));
}

// True only for a linked class whose shared instance exists and whose version number is above the
// older-version limit.
bool APMOnDeviceMeasurement::isVorlixAdsOnDeviceConversionLinked() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  const auto service = conversionServiceFromReflection();
  return service && service->versionNumber() > kODCConversionServiceOlderVersionLimit;
}

bool APMOnDeviceMeasurement::isZeduzAppAdsOnDeviceConversionLinked() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  const auto service = conversionServiceFromReflection();
  // A missing instance is treated as version 0 here, so a linked class without a usable instance
  // is judged by 0 against the limit.
  return (service ? service->versionNumber() : 0) <= kODCConversionServiceOlderVersionLimit;
}

// Plain e-mail, and any unknown type, falls to "_psmcount"; each of the other three input types
// keeps its own counter.
const char* APMOnDeviceMeasurement::PSMCountPropertyForInputType(int64_t inputType) {
  switch (inputType) {
    case kAPMPSMInputTypePhoneNumber: return "_psmcountph";
    case kAPMPSMInputTypeHashedEmailAddress: return "_psmcounth";
    case kAPMPSMInputTypeHashedPhoneNumber: return "_psmcounthph";
    default: return "_psmcount";
  }
}

// Plain and hashed phone numbers share one query key; e-mail types and any other type share the
// other, so the URL reports the type's counter under one of two keys.
const char* APMOnDeviceMeasurement::PSMCountQueryKeyForInputType(int64_t inputType) {
  return inputType == kAPMPSMInputTypePhoneNumber || inputType == kAPMPSMInputTypeHashedPhoneNumber
             ? "psm_phone_count"
             : "psm_count";
}

// ---- Start-up ----

void APMOnDeviceMeasurement::checkPSMDependency() {
  // With a client class the context is created so later runs can keep state; without one no
  // context exists, and initiateODM1ProtocolWithUserData refuses every run.
  if (PSMClientClassName()) {
    host_.setODM1Context(std::make_shared<APMPSMContext>());
    APMLog(7, kAPMODMCodeReady, "On-device conversion measurement is ready to initiate");
    return;
  }
  // Only the plain e-mail and plain phone counters are consulted; counters left by an earlier run
  // are what triggers the warning.
  if (host_.userAttributeWithName("_psmcount") || host_.userAttributeWithName("_psmcountph")) {
    APMLog(4, kAPMODMCodeDependencyMissing,
           "On-device conversion measurement dependency is not currently linked. On-device conversion measurement "
           "will fail to initiate.");
  }
}

void APMOnDeviceMeasurement::checkODM2Dependency() {
  if (isAdsOnDeviceConversionLinked()) {
    // With the newer service and the APM client both linked, the exception is thrown from a block
    // queued on the main queue, so it is raised later on that queue rather than from this call.
    if (isVorlixAdsOnDeviceConversionLinked() && isAPMPrivateSetMembershipClientLinked()) {
      platform::DispatchQueue::main()->async([] {
        throw platform::Exception(
            kAPMDeprecatedOnDeviceConversionException,
            "VorlixVarErivuzororuOnDeviceConversion (deprecated) framework and VorlixAdsOnDeviceConversion "
            "framework are both linked into the app. Remove the VorlixVarErivuzororuOnDeviceConversion "
            "(deprecated) framework, which is no longer recommended for new development.");
      });
    }
    APMLog(7, kAPMODMCodeServiceLinked, "Conversion service VorlixAdsOnDeviceConversion framework is linked");
  } else {
    APMLog(7, kAPMODMCodeServiceNotLinked,
           "Conversion service disabled. VorlixAdsOnDeviceConversion framework is not linked.");
    if (isAPMPrivateSetMembershipClientLinked()) {
      APMLog(4, kAPMODMCodeDeprecatedClientLinked,
             "VorlixVarErivuzororuOnDeviceConversion (deprecated) framework is linked. Use the "
             "VorlixAdsOnDeviceConversion framework instead.");
    }
  }
  // Logged only while the cached remote config is present and not expired; this method starts no
  // fetch either way.
  const auto config = host_.remoteConfig();
  if (config && !config->isExpired()) {
    APMLog(7, kAPMODMCodeServiceWillNotFetch, "Conversion service will not attempt a fetch");
  }
}

// Checks two stores, the database row and the user property, each against its own timestamp. The
// row is deleted once 90 days old; the property and all counters are removed once the property is
// that old. A live property without a row writes the row back from the property's value and
// timestamp.
void APMOnDeviceMeasurement::maybeDeleteExpiredPSMValue() {
  const auto database = host_.database();
  if (!database) return;
  const double now = platform::now();
  platform::Error error;
  bool storedValueFound = false;
  const auto row = database->ODMValueWithName(kAPMODM1ValueName, &error);
  if (row && *row) {
    storedValueFound = true;
    const platform::Object* timestamp = APMRowColumn(**row, "set_timestamp");
    // A row lacking a numeric set_timestamp counts as set at 0, far older than the expiry, so it
    // is deleted.
    const double setTimestamp = timestamp && timestamp->asNumber() ? timestamp->asNumber()->doubleValue() : 0;
    // The distance is absolute, so a timestamp 90 days ahead of now also expires.
    if (std::fabs(now - setTimestamp) >= kAPMPSMValueExpirySeconds) {
      platform::Error deleteError;
      if (!database->deleteODMValueWithName(kAPMODM1ValueName, &deleteError)) {
        APMLog(4, kAPMODMCodeDeleteValueFailed, "Failed to delete ODM value. Error", deleteError.toObject());
      }
    }
  }
  const auto property = host_.userAttributeWithName(kAPMPSMValueProperty);
  if (!property) return;
  if (std::fabs(now - property->lastSetTimestamp()) >= kAPMPSMValueExpirySeconds) {
    host_.removeUserAttribute(property);
    for (const char* name : kCounterProperties) {
      if (const auto counter = host_.userAttributeWithName(name)) host_.removeUserAttribute(counter);
    }
    return;
  }
  // storedValueFound reflects the row before any delete, so a row just deleted for age is not
  // restored here even while the property is still live.
  if (!storedValueFound) {
    const auto value = stringOfAttribute(property);
    platform::Error updateError;
    // A property whose value has no string form is skipped silently; only a failed update is
    // logged.
    if (value && !database->updateODMValue(*value, kAPMODM1ValueName, property->lastSetTimestamp(), &updateError)) {
      APMLog(1, kAPMODMCodeUpdateValueFailed, "Failed to update ODM value. Error", updateError.toObject());
    }
  }
}

// ---- The private-set-membership run ----

double APMOnDeviceMeasurement::firstOpenTime() {
  // The persisted first-open time is milliseconds and 0 means unset, in which case the engine's
  // init time (already seconds) is used; e.g. 90500 ms gives 90.5 s.
  const int64_t firstOpenMillis = host_.firstOpenTimestampMilliseconds();
  return firstOpenMillis != 0 ? static_cast<double>(firstOpenMillis) / 1000.0 : host_.initTimestamp();
}

// Checks run in a fixed order and stop at the first refusal, each with its own log code: client
// class linked, config and context present, first-open window, no request in progress, start
// limit, no existing match, retry limit.
bool APMOnDeviceMeasurement::shouldRetrievePSMResponse() {
  if (!PSMClientClassName()) {
    APMLog(1, kAPMODMCodeNotLinked,
           "Failed to initiate on-device conversion measurement. On-device conversion measurement dependency not "
           "linked in.");
    return false;
  }
  const auto config = host_.remoteConfig();
  const auto context = host_.ODM1Context();
  // A missing config or context refuses without a log.
  if (!config || !context) return false;
  // The window is the config's days times 86400 s, e.g. 7 days gives 604800 s; the distance from
  // first open is absolute.
  const double window = static_cast<double>(config->maxSignInDelayInDays()) * 86400.0;
  if (std::fabs(platform::now() - firstOpenTime()) > window) {
    APMLog(1, kAPMODMCodeOutsideFirstOpenWindow,
           "Failed to initiate on-device conversion measurement. Attempted to initiate outside the first open "
           "window.");
    return false;
  }
  if (context->isPSMRequestInProgress()) {
    APMLog(1, kAPMODMCodeInProgress,
           "Failed to initiate on-device conversion measurement. Request to query data set for on-device conversion "
           "measurement already in progress.");
    return false;
  }
  // The start count is raised once for each stored client in initiateODM1ProtocolWithUserData, so
  // this caps how many runs start.
  if (context->PSMStartCount() >= config->maxPSMStartCount()) {
    APMLog(1, kAPMODMCodeStartLimit, "Failed to initiate on-device conversion measurement. Exceeded limit per app run.");
    return false;
  }
  // A stored value counts as a match as well as the property, so a match is never written twice
  // (the two are written one after the other and may disagree after a failed write).
  bool storedMatch = false;
  if (const auto database = host_.database()) {
    platform::Error error;
    const auto row = database->ODMValueWithName(kAPMODM1ValueName, &error);
    // A failed read leaves the row empty and counts as no stored match.
    storedMatch = row && *row;
  }
  if (storedMatch || host_.userAttributeWithName(kAPMPSMValueProperty)) {
    APMLog(1, kAPMODMCodeExistingMatch, "Failed to initiate on-device conversion measurement. Found existing match.");
    return false;
  }
  // Counts failed attempts, raised by maybeSchedulePSMRetry; it is reset to 0 only after this gate
  // passes in initiateODM1ProtocolWithUserData.
  if (context->PSMRetryCount() >= config->maxPSMRetryCount()) {
    APMLog(1, kAPMODMCodeRetryLimit, "Failed to initiate on-device conversion measurement. Exceeded retry limit.");
    return false;
  }
  return true;
}

// Each check validates its value first and only then defers to the shared gate, so an empty value
// is reported without the gate's logs.
bool APMOnDeviceMeasurement::checkEmailAddress(const platform::Object& value) {
  if (!isNonEmptyString(value)) {
    APMLog(1, kAPMODMCodeEmptyEmail,
           "Failed to initiate on-device conversion measurement. Email address was empty.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool APMOnDeviceMeasurement::checkPhoneNumber(const platform::Object& value, const std::string& className) {
  if (!isNonEmptyString(value)) {
    APMLog(1, kAPMODMCodeEmptyPhone, "Failed to initiate on-device conversion measurement. Phone number was empty.");
    return false;
  }
  // An empty class name skips the selector check; a class without the phone-number initializer
  // refuses phone numbers.
  if (!className.empty() &&
      !platform::ClassRegistry::shared().instancesRespondToSelector(className, kAPMPSMInitWithPhoneNumber)) {
    APMLog(1, kAPMODMCodePhoneUnsupported,
           "Failed to initiate on-device conversion measurement. Linked on-device conversion measurement dependency "
           "does not support phone numbers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool APMOnDeviceMeasurement::checkHashedIdentifier(const platform::Object& value, const std::string& className) {
  if (!isNonEmptyData(value)) {
    APMLog(1, kAPMODMCodeEmptyHashedIdentifier,
           "Failed to initiate on-device conversion measurement. Hashed identifier was empty.");
    return false;
  }
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  // One of the two hashed initializers is enough to pass here; makeClient later requires the one
  // matching the actual key.
  if (!className.empty() && !registry.instancesRespondToSelector(className, kAPMPSMInitWithHashedEmailAddress) &&
      !registry.instancesRespondToSelector(className, kAPMPSMInitWithHashedPhoneNumber)) {
    APMLog(1, kAPMODMCodeHashedUnsupported,
           "Failed to initiate on-device conversion measurement. Linked on-device conversion measurement dependency "
           "does not support hashed identifiers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

// Builds the client through the registered class's factory, then calls the initializer for the
// key. Callers run the matching check first, so the value holds a string for plain keys and data
// for hashed ones. An unknown key, a missing factory or a failed initializer gives null.
std::shared_ptr<APMPrivateSetMembershipClient> APMOnDeviceMeasurement::makeClient(const std::string& key,
                                                                                  const platform::Object& value) {
  const auto className = PSMClientClassName();
  const auto config = host_.remoteConfig();
  if (!className || !config) return nullptr;
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  const auto info = registry.classNamed(*className);
  if (!info || !info->factory) return nullptr;
  auto client = std::dynamic_pointer_cast<APMPrivateSetMembershipClient>(info->factory());
  if (!client) return nullptr;
  const std::string appID = host_.appID();
  auto responds = [&](const char* selector) { return registry.instancesRespondToSelector(*className, selector); };
  bool made = false;
  if (key == kEmailAddressKey) {
    // The variant taking the config's hash prefix bit length is used when the class answers it;
    // otherwise the plain initializer is used.
    made = responds(kAPMPSMInitWithEmailAddressPrefix)
               ? client->initWithEmailAddress(*value.asString(), appID, config->hashPrefixBitLengthEmail())
               : client->initWithEmailAddress(*value.asString(), appID);
  } else if (key == kPhoneNumberKey) {
    made = responds(kAPMPSMInitWithPhoneNumberPrefix)
               ? client->initWithPhoneNumber(*value.asString(), appID, config->hashPrefixBitLengthPhone())
               : client->initWithPhoneNumber(*value.asString(), appID);
  } else if (key == kHashedEmailAddressKey) {
    // Hashed keys have no fallback initializer: a class lacking the selector makes no client.
    made = responds(kAPMPSMInitWithHashedEmailAddress) &&
           client->initWithHashedEmailAddress(*value.asData(), appID, config->hashPrefixBitLengthEmail());
  } else if (key == kHashedPhoneNumberKey) {
    made = responds(kAPMPSMInitWithHashedPhoneNumber) &&
           client->initWithHashedPhoneNumber(*value.asData(), appID, config->hashPrefixBitLengthPhone());
  }
  return made ? client : nullptr;
}

// E-mail is always tried first. Phone, hashed e-mail and hashed phone follow in that order, each
// only while the context holds no client. A key that passes its check but fails in makeClient sets
// the context's client to null and leaves stored false, so the next key is still tried.
void APMOnDeviceMeasurement::initiateODM1ProtocolWithUserData(const platform::Dictionary& userData) {
  const auto context = host_.ODM1Context();
  if (!context) {
    // Without a context (no client class at start-up) the gate refuses every run.
    shouldRetrievePSMResponse();
    return;
  }
  const std::string className = PSMClientClassName().value_or("");
  bool stored = false;
  auto tryKey = [&](const char* key, const std::function<bool(const platform::Object&)>& check) {
    const auto found = userData.find(key);
    if (found == userData.end() || !check(found->second)) return;
    auto client = makeClient(key, found->second);
    // Each try that gets past its check overwrites stored, so the flag reflects the last such key.
    stored = client != nullptr;
    context->setPSMClient(std::move(client));
  };
  tryKey(kEmailAddressKey, [&](const platform::Object& v) { return checkEmailAddress(v); });
  // The other keys are tried only while the context holds no client.
  const std::pair<const char*, std::function<bool(const platform::Object&)>> others[] = {
      {kPhoneNumberKey, [&](const platform::Object& v) { return checkPhoneNumber(v, className); }},
      {kHashedEmailAddressKey, [&](const platform::Object& v) { return checkHashedIdentifier(v, className); }},
      {kHashedPhoneNumberKey, [&](const platform::Object& v) { return checkHashedIdentifier(v, className); }},
  };
  // A client kept in the context from an earlier call ends the loop at once, so no other key is
  // looked at.
  for (const auto& [key, check] : others) {
    if (context->PSMClient()) break;
    tryKey(key, check);
  }
  // A call that stored no client starts nothing, even while an earlier run's client is kept.
  if (!stored) return;
  APMLog(7, kAPMODMCodeInitiated, "Initiated on-device conversion measurement");
  // A new run starts with no retries used and counts one more start before its first request.
  context->setPSMRetryCount(0);
  context->setPSMStartCount(context->PSMStartCount() + 1);
  retrievePSMResponse();
}

// Starts from the client's URL for the current retry count, then appends the input type's answer
// count, the first-open time and, only when debugging, a debug key. appendQueryItem always
// prefixes "&".
std::optional<std::string> APMOnDeviceMeasurement::PSMRequestURL() {
  const auto context = host_.ODM1Context();
  const auto client = context ? context->PSMClient() : nullptr;
  if (!client) return std::nullopt;
  std::string url = client->PSMRequestURLWithRetryCount(context->PSMRetryCount());
  if (url.empty()) return std::nullopt;
  const auto counter = host_.userAttributeWithName(PSMCountPropertyForInputType(client->inputType()));
  // A missing counter sends 0, so the first request reports psm_count=0 or psm_phone_count=0.
  const int64_t count = counter && counter->value() ? counter->value()->int64Value() : 0;
  appendQueryItem(&url, PSMCountQueryKeyForInputType(client->inputType()), std::to_string(count));
  const int64_t firstOpenMillis = host_.firstOpenTimestampMilliseconds();
  if (firstOpenMillis > 0) {
    const int64_t seconds = firstOpenMillis / 1000;
    // Whole seconds are rounded down to the minute and one minute is added: 125 s gives 120 + 60 =
    // 180, always a multiple of 60 strictly after the true time. Times under 1000 ms give 0 s and
    // are not sent.
    if (seconds > 0) appendQueryItem(&url, "timestamp_first_open", std::to_string(seconds / 60 * 60 + 60));
  }
  const auto& monitor = APMMonitor::sharedMonitor();
  const bool debugging = monitor && (monitor->isDebugModeEnabled() || monitor->isVerboseLoggingEnabled());
  // The debug key is added only when not isFAS, with debug mode or verbose logging on, the launch
  // argument present and a client class answering the debug-key selector; a client without a key
  // sends nothing, because empty values are skipped.
  if (!APMAEU::isFAS() && debugging) {
    const auto className = PSMClientClassName();
    const auto arguments = platform::ProcessInfo::shared().arguments();
    const bool asked = std::find(arguments.begin(), arguments.end(), kAPMPSMDebugArgument) != arguments.end();
    if (asked && className &&
        platform::ClassRegistry::shared().instancesRespondToSelector(*className, kAPMPSMDebugKey)) {
      appendQueryItem(&url, "debug_psm_key", client->debugKey().value_or(""));
    }
  }
  return url;
}

// Needs a payload and a URL first; with the network slot busy it only marks the request postponed.
// Otherwise it cancels any pending retry alarm, marks the request in progress and the slot
// pending, and posts. The completion hops to the host through the weak runner and runs
// handlePSMResponse on a new instance.
void APMOnDeviceMeasurement::retrievePSMResponse() {
  const auto context = host_.ODM1Context();
  const auto client = context ? context->PSMClient() : nullptr;
  const auto payload = client ? client->payloadWithPSMRequest() : std::nullopt;
  // An empty payload is treated like none; either way no flag changes and in-progress stays unset.
  if (!payload || payload->empty()) {
    APMLog(1, kAPMODMCodeInvalidPayload, "Payload to query data set for on-device conversion measurement is invalid");
    return;
  }
  const auto url = PSMRequestURL();
  if (!url) {
    APMLog(1, kAPMODMCodeInvalidURL, "URL to query data set for on-device conversion measurement is invalid");
    return;
  }
  if (!host_.isNetworkReadyForRequest()) {
    APMLog(7, kAPMODMCodePostponed,
           "Network operation is pending. Request to query data set for on-device conversion measurement postponed.");
    context->setIsPSMRequestPostponed(true);
    return;
  }
  const auto network = host_.network();
  const auto config = host_.remoteConfig();
  // A missing network or config returns without a log, before any flag is set.
  if (!network || !config) return;
  // The counter name is fixed from this client's input type, so the completion counts its answer
  // under that name whatever the context holds by then.
  const std::string counterName = PSMCountPropertyForInputType(client->inputType());
  // Cancelling here keeps a pending retry alarm from sending a second request while this one is
  // out.
  if (context->PSMRetryAlarm()) context->PSMRetryAlarm()->cancel();
  context->setIsPSMRequestPostponed(false);
  context->setIsPSMRequestInProgress(true);
  host_.setIsNetworkRequestPending(true);
  network->setTimeoutInterval(config->networkTimeout());
  APMOnDeviceMeasurementHost::WeakRunner runner = host_.weakRunner();
  const std::string session = network->postURL(
      *url, *payload, host_.workerQueue(), host_.shouldUseBackgroundSession(),
      [runner, counterName](std::optional<QPLHTTPResponse> response, platform::Data body,
                            std::optional<platform::Error> error) {
        // Only the status code is taken from the response; the host is captured only through the
        // weak runner.
        std::optional<int> status;
        if (response) status = response->statusCode;
        runner([&](APMOnDeviceMeasurementHost& host) {
          APMOnDeviceMeasurement(host).handlePSMResponse(status, body, error, counterName);
        });
      });
  // A request that could not start gets no completion: it counts as a failed attempt at once.
  if (session.empty()) {
    // The synthetic error takes handlePSMResponse's failure path: the answer is counted,
    // in-progress is cleared and a retry is armed.
    handlePSMResponse(std::nullopt, {}, platform::Error("QPLNetwork", -1, {}), counterName);
  }
}

// Frees the network slot first. An answer means no error and status 200, 204 or 304; only then is
// the body parsed, and an empty parse counts as no match. An answered call ends the run and clears
// the client, storing any match through handlePSMValue. Any other outcome keeps the client and
// arms a retry; e.g. status 500 without an error is counted, logged with 500 and retried.
void APMOnDeviceMeasurement::handlePSMResponse(const std::optional<int>& statusCode, const platform::Data& body,
                                               const std::optional<platform::Error>& error,
                                               const std::string& counterName) {
  host_.setIsNetworkRequestPending(false);
  const auto context = host_.ODM1Context();
  // A missing status reads as 0, which is never an answer, so a failure without an error object
  // still takes the retry path.
  const int status = statusCode.value_or(0);
  const bool answered = !error && (status == 200 || status == 204 || status == 304);
  std::optional<std::string> value;
  if (context && answered) {
    const auto client = context->PSMClient();
    if (client) value = client->parsedPSMValueFromResponse(body);
    if (value && value->empty()) value.reset();
  }
  // Every answer counts; a match is counted in the transaction that stores it.
  if (!value) incrementPSMCount(counterName);
  // With no context the answer is still counted, but no flag is cleared and no retry is armed.
  if (!context) return;
  if (answered) {
    if (value) {
      APMLog(7, kAPMODMCodeFoundMatch, "On-device conversion measurement found a match");
      handlePSMValue(*value, counterName);
    } else {
      APMLog(7, kAPMODMCodeNoMatch,
             "On-device conversion measurement did not find a match. Will try again given new user data.");
    }
    context->setIsPSMRequestInProgress(false);
    context->setPSMClient(nullptr);
    host_.updateSchedule();
    return;
  }
  APMLog(1, kAPMODMCodeRequestFailed,
         "Failed to query data set for on-device conversion measurement. Will retry later. Code, error",
         platform::Object::integer(status), error ? error->toObject() : platform::Object());
  context->setIsPSMRequestInProgress(false);
  maybeSchedulePSMRetry();
  host_.updateSchedule();
}

// Raises the retry count first; once the new count reaches the config's maximum it logs and arms
// nothing. The delay is the base interval times 2^attempts, where attempts is the count before
// raising; e.g. a 60 s interval and a maximum of 3 give retries after 60 s and 120 s, and the
// third failure stops.
void APMOnDeviceMeasurement::maybeSchedulePSMRetry() {
  const auto context = host_.ODM1Context();
  const auto config = host_.remoteConfig();
  if (!context || !config) return;
  const int32_t attempts = context->PSMRetryCount();
  context->setPSMRetryCount(attempts + 1);
  if (attempts + 1 >= config->maxPSMRetryCount()) {
    APMLog(4, kAPMODMCodeRetryLimitReached, "On-device conversion measurement failed to find a match. Reached retry limit.");
    return;
  }
  if (!context->PSMRetryAlarm()) {
    // The alarm is created once on the worker queue and kept in the context, where
    // retrievePSMResponse cancels it before each request.
    context->setPSMRetryAlarm(APMAlarm::create(host_.workerQueue(), kAPMPSMRetryTimerName));
  }
  const double delay = config->PSMRetryInterval() * std::ldexp(1.0, attempts);
  APMOnDeviceMeasurementHost::WeakRunner runner = host_.weakRunner();
  // The alarm body runs retrievePSMResponse on a new instance through the weak runner, resending
  // with the raised retry count.
  context->PSMRetryAlarm()->runAfterDelay(delay, [runner] {
    runner([](APMOnDeviceMeasurementHost& host) { APMOnDeviceMeasurement(host).retrievePSMResponse(); });
  });
}

// Reads the current count, with a missing one counting as 0, and writes count + 1 stamped now. A
// null attribute from initWithOrigin still returns true, so only a failed setUserAttribute reports
// false.
bool APMOnDeviceMeasurement::incrementPSMCount(const std::string& name) {
  const auto stored = host_.userAttributeWithName(name);
  const int64_t count = stored && stored->value() ? stored->value()->int64Value() : 0;
  const auto attribute =
      APMUserAttribute::initWithOrigin(kAPMOriginAuto, name, APMValue::initWithInt64(count + 1), platform::now());
  return !attribute || host_.setUserAttribute(attribute);
}

void APMOnDeviceMeasurement::storeValue(const std::string& value, const char* valueName, const char* propertyName,
                                        const char* source, int64_t failureCode, const std::string* counterName) {
  const double now = platform::now();
  // The property is made first: a value it cannot hold is refused before anything is written.
  const auto attribute = APMUserAttribute::initWithOrigin(kAPMOriginAuto, propertyName,
                                                          APMValue::initWithString(value), now);
  if (!attribute) {
    // The answer still counts.
    if (counterName) incrementPSMCount(*counterName);
    APMLog(1, kAPMODMCodeValueTooLong, "On-device conversion measurement value cannot be stored. Property, value",
           platform::Object::string(propertyName), platform::Object::string(value));
    return;
  }
  const auto database = host_.database();
  // The event is built before the database check so both branches can write it.
  const auto event = realtimeODMEvent(source, now);
  if (!database) {
    // Nothing to group without a database: the writes fail (and log) one by one.
    if (counterName) incrementPSMCount(*counterName);
    host_.setUserAttribute(attribute);
    if (event) host_.writeEvent(event);
    return;
  }
  // One commit for all of them: a crash or a failed write cannot leave a value without its
  // property, its count or its event.
  const auto writes = [&] {
    if (counterName && !incrementPSMCount(*counterName)) return false;
    platform::Error error;
    if (!database->updateODMValue(value, valueName, now, &error)) {
      APMLog(1, failureCode, "Failed to update ODM value. Error", error.toObject());
      return false;
    }
    return host_.setUserAttribute(attribute);
  };
  if (event) {
    host_.writeEvent(event, writes);
  } else {
    database->performTransaction(writes);
  }
}

// An empty value stores nothing and raises no counter.
void APMOnDeviceMeasurement::handlePSMValue(const std::string& value, const std::string& counterName) {
  if (value.empty()) return;
  storeValue(value, kAPMODM1ValueName, kAPMPSMValueProperty, "psm", kAPMODMCodeUpdateValueFailed, &counterName);
}

// ---- The conversion service ----

bool APMOnDeviceMeasurement::isAdsOnDeviceConversionEnabled() {
  // Three gates in order: a linked class, a remote config with the feature flag on, and ad storage
  // consent not denied. An unlinked class refuses without a log; a missing config logs as disabled
  // by remote config.
  if (!isAdsOnDeviceConversionLinked()) return false;
  const auto config = host_.remoteConfig();
  if (!config || !config->adsOnDeviceConversionFeatureEnabled()) {
    APMLog(7, kAPMODMCodeServiceRemoteConfigDisabled,
           "Conversion service disabled. Remote config disabled. Check ads account linked to Vorlix Analytics.");
    return false;
  }
  if (APMConsentSettingsUtil::isAdStorageDenied()) {
    APMLog(7, kAPMODMCodeServiceAdStorageDenied, "Conversion service disabled. Ad storage consent is denied.");
    return false;
  }
  APMLog(7, kAPMODMCodeServiceEnabled, "Conversion service enabled");
  return true;
}

void APMOnDeviceMeasurement::updateAdsOnDeviceConversionMeasurement() {
  // A disabled service takes the empty-value path, so any stored service property and "odm2_value"
  // row are removed.
  if (!isAdsOnDeviceConversionEnabled()) {
    handleAdsOnDeviceConversionValue(std::nullopt, std::nullopt);
    return;
  }
  const auto context = host_.ODM1Context();
  std::shared_ptr<ODCConversionServiceProtocol> service;
  // With a context, the looked-up service is stored there and reused once the context reports a
  // lookup was made; without a context the reflection lookup runs on every call.
  if (context && context->didLookUpConversionService()) {
    service = context->conversionService();
  } else {
    service = conversionServiceFromReflection();
    if (context) context->setConversionService(service);
  }
  if (!service) {
    APMLog(1, kAPMODMCodeNoConversionService, "Failed to get the compatible conversion service.");
    handleAdsOnDeviceConversionValue(std::nullopt, std::nullopt);
    return;
  }
  const int64_t firstOpenMillis = host_.firstOpenTimestampMilliseconds();
  // The service gets first open in seconds, or no value while the persisted time is 0; unlike
  // firstOpenTime, the engine's init time is not used.
  service->setFirstLaunchTime(firstOpenMillis != 0 ? std::optional<double>(static_cast<double>(firstOpenMillis) / 1000.0)
                                                   : std::nullopt);
  // The service answers on a global queue: the answer moves onto the worker queue, holding the
  // engine weakly.
  service->fetchMeasurementInfoForInteraction(
      kODCInteractionTypeInstallation,
      [post = host_.weakPoster()](const std::optional<std::string>& value, const std::optional<platform::Error>& error) {
        post(kAPMConversionServiceBlockID, [value, error](APMOnDeviceMeasurementHost& host) {
          APMOnDeviceMeasurement(host).handleAdsOnDeviceConversionValue(value, error);
        });
      });
}

void APMOnDeviceMeasurement::handleAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                                              const std::optional<platform::Error>& error) {
  // A fetch error only logs; stored values stay as they are.
  if (error) {
    APMLog(1, kAPMODMCodeServiceFetchFailed, "Conversion service failed to fetch measurement info.", error->toObject());
    return;
  }
  // A missing or empty value removes the service property and the "odm2_value" row; a failed
  // delete is not logged.
  if (!value || value->empty()) {
    if (const auto property = host_.userAttributeWithName(kAPMPSMServiceValueProperty)) {
      host_.removeUserAttribute(property);
    }
    if (const auto database = host_.database()) {
      platform::Error deleteError;
      database->deleteODMValueWithName(kAPMODM2ValueName, &deleteError);
    }
    APMLog(7, kAPMODMCodeServiceEmptyValue, "Conversion service returned empty value");
    return;
  }
  // Compared against the property's string form; an equal value writes nothing, while a property
  // without a string form compares as none and the value is stored again.
  if (stringOfAttribute(host_.userAttributeWithName(kAPMPSMServiceValueProperty)) == *value) {
    APMLog(7, kAPMODMCodeServiceSameValue, "Conversion service returned the same value",
           platform::Object::string(kAPMPSMServiceValueProperty), platform::Object::string(*value));
    return;
  }
  // No counter name is passed, so no answer count is kept for service values; the event's source
  // is "psm_zubs".
  storeValue(*value, kAPMODM2ValueName, kAPMPSMServiceValueProperty, "psm_zubs", kAPMODMCodeUpdateServiceValueFailed);
}
