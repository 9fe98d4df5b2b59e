/*
 * Carries requests from sibling libraries into the analytics front end, and carries logged events
 * back out to their listeners. VLXConnectorUtils checks each call, which is then either dropped or
 * passed on: to VLXAnalytics, to the conditional-user-property controller, or to the engine's
 * event type. A local helper turns conditional-user-property dictionaries into typed setter calls.
 * Listener registration keeps a per-origin table and installs one front-end log-event listener
 * while that table is non-empty. forwardLoggedEvent picks recipients under the table lock,
 * simplifies parameters on the shared serial connector queue, then tells listeners on the main
 * queue; registrationMutex_ orders whole registrations while mutex_ guards the table, token and
 * installed flag.
 */
#include "measurement/api/VLXAnalyticsConnector.h"

#include <utility>
#include <vector>

#include "measurement/api/APMConditionalUserPropertyControlling.h"
#include "measurement/api/VLXAnalytics.h"
#include "measurement/api/VLXConnectorUtils.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMConditionalUserProperty.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"
#include "platform/core/VLXComponent.h"
#include "platform/foundation/clock.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Object;

// The campaign event and the integration each sibling library reports it under.
constexpr const char* kCampaignEventName = "_cmp";
constexpr const char* kCampaignIntegrationParameter = "_cis";
// Crash reporting's app-exception event is sent in real time.
constexpr const char* kAppExceptionEventName = "_ae";
constexpr const char* kRealtimeParameter = "_r";

const std::string* stringOf(const Object& value) { return value.asString(); }

// Gives null for anything but a number; integer numbers convert as well, which is how an integer
// timeToLive or creationTimestamp reaches the double setters.
std::optional<double> doubleOf(const Object& value) {
  const platform::Number* number = value.asNumber();
  if (!number) return std::nullopt;
  return number->doubleValue();
}

// Sets one entry of a conditional-user-property dictionary through its typed setter; false for an
// unknown key or a value of the wrong type.
bool applyConditionalUserPropertyEntry(APMConditionalUserProperty& property, const std::string& key,
                                       const Object& value) {
  // Each key group checks the value's type before calling any setter, so a wrong-typed value
  // leaves the property untouched and returns false for the caller to log.
  if (key == "origin" || key == "name" || key == "triggerEventName") {
    const std::string* text = stringOf(value);
    if (!text) return false;
    if (key == "origin") property.setOrigin(*text);
    if (key == "name") property.setName(*text);
    if (key == "triggerEventName") property.setTriggerEventName(*text);
    return true;
  }
  // A plain string is wrapped as a tagged string value; any other object must already convert to a
  // tagged value, so a bare Object::integer(5) is refused.
  if (key == "value") {
    if (const std::string* text = stringOf(value)) {
      property.setValue(VLXAValue::initWithValue(*APMValue::initWithString(*text)));
      return true;
    }
    if (const auto tagged = APMValue::fromObject(value)) {
      property.setValue(tagged);
      return true;
    }
    return false;
  }
  if (key == "triggerTimeout" || key == "timeToLive" || key == "creationTimestamp" || key == "triggeredTimestamp") {
    const auto number = doubleOf(value);
    if (!number) return false;
    if (key == "triggerTimeout") property.setTriggerTimeout(*number);
    if (key == "timeToLive") property.setTimeToLive(*number);
    if (key == "creationTimestamp") property.setCreationTimestamp(*number);
    if (key == "triggeredTimestamp") property.setTriggeredTimestamp(*number);
    return true;
  }
  // Any number is accepted and its boolValue decides, so Object::boolean(true) sets active while
  // the string "YES" is refused.
  if (key == "active") {
    const platform::Number* number = value.asNumber();
    if (!number) return false;
    property.setActive(number->boolValue());
    return true;
  }
  // Nested event dictionaries go through eventFromDictionary; a null result, such as for a
  // dictionary with an origin but no name, rejects the entry rather than storing a null event.
  if (key == "triggeredEvent" || key == "timedOutEvent" || key == "expiredEvent") {
    const Dictionary* dictionary = value.asDictionary();
    if (!dictionary) return false;
    const auto event = VLXAnalyticsConnector::eventFromDictionary(*dictionary);
    if (!event) return false;
    if (key == "triggeredEvent") property.setTriggeredEvent(event);
    if (key == "timedOutEvent") property.setTimedOutEvent(event);
    if (key == "expiredEvent") property.setExpiredEvent(event);
    return true;
  }
  // Unknown keys such as "colour" end up here and are logged by the caller.
  return false;
}

}  // namespace

// The constructor needs the private PassKey, so only members can build a connector while
// make_shared still reaches a public constructor; every connector is therefore owned by a
// shared_ptr, which weak_from_this in the listener code relies on.
std::shared_ptr<VLXAnalyticsConnector> VLXAnalyticsConnector::create() {
  return std::make_shared<VLXAnalyticsConnector>(PassKey{});
}

// The shared_ptr is allocated on the first call and never freed, so the queue stays valid even
// during static destruction; the function-local static makes that first call thread-safe.
const std::shared_ptr<platform::DispatchQueue>& VLXAnalyticsConnector::connectorQueue() {
  static const auto* queue =
      new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::serial(kVLXAnalyticsConnectorQueueLabel));
  return *queue;
}

// The creation block ignores the container and the bool out-parameter and returns create(), so
// each resolution gets a new connector with its own listener table.
Array VLXAnalyticsConnector::componentsToRegister() {
  auto component = VLXComponent::componentWithProtocol(
      kVLXAnalyticsInteropProtocol,
      [](VLXComponentContainer&, bool*) -> std::shared_ptr<platform::Instance> { return create(); });
  return Array{Object(std::shared_ptr<const platform::Instance>(std::move(component)))};
}

// ---- Conditional user properties ----

void VLXAnalyticsConnector::setConditionalUserProperty(const Dictionary& dictionary) {
  // An empty request sends nothing, not even an empty property.
  if (dictionary.empty()) return;
  auto property = std::make_shared<APMConditionalUserProperty>();
  // Every entry is tried; a failing entry is logged with its key and value but does not stop the
  // others, so a partly valid request still reaches the controller.
  for (const auto& [key, value] : dictionary) {
    if (!applyConditionalUserPropertyEntry(*property, key, value)) {
      APMLog(2, kVLXConnectorCodeIgnoredConditionalUserPropertyEntry,
             "Conditional user property entry ignored. Key, value", Object(key), value);
    }
  }
  // Without a controller the built property is discarded; the name handed over is whatever the
  // "name" entry set, empty when it was absent or refused.
  const auto controller = APMConditionalUserPropertyControlling::sharedInstance();
  if (controller) controller->setConditionalUserProperty(property, property->name());
}

void VLXAnalyticsConnector::clearConditionalUserProperty(const std::string&, const std::string& forOrigin,
                                                         const std::string& clearEventName,
                                                         const Dictionary& clearEventParameters) {
  // The name given to the controller is the key of the first parameter, so with no parameters
  // there is nothing to clear.
  if (clearEventParameters.empty()) return;
  // The first entry names the property and is the clear event's only parameter.
  const auto& [propertyName, value] = *clearEventParameters.begin();
  const auto event = eventWithOrigin(forOrigin, clearEventName, Dictionary{{propertyName, value}});
  const auto controller = APMConditionalUserPropertyControlling::sharedInstance();
  if (controller) controller->clearConditionalUserPropertyWithClearEvent(event, propertyName);
}

// Only properties with a non-empty name and a string value are reported, each as {"name",
// "value"}; the controller takes the prefix first and the origin second.
Array VLXAnalyticsConnector::conditionalUserProperties(const std::string& origin,
                                                       const std::string& propertyNamePrefix) {
  Array answer;
  const auto controller = APMConditionalUserPropertyControlling::sharedInstance();
  if (!controller) return answer;
  const auto properties = controller->conditionalUserPropertiesWithNamePrefix(propertyNamePrefix, origin);
  if (!properties) return answer;
  for (const auto& property : *properties) {
    if (!property || property->name().empty() || !property->value()) continue;
    const std::string* value = property->value()->stringPointer();
    if (!value) continue;
    answer.push_back(Dictionary{{"name", property->name()}, {"value", *value}});
  }
  return answer;
}

// ---- User properties ----

int32_t VLXAnalyticsConnector::maxUserProperties(const std::string& origin) {
  // A fixed limit with no engine call, so it is answered before start and on any queue, including
  // the connector queue.
  return origin.empty() ? 0 : kVLXMaxUserPropertiesPerOrigin;
}

void VLXAnalyticsConnector::getUserPropertiesWithCallback(std::function<void(Dictionary)> callback) {
  // A null callback returns before the front end is asked anything.
  if (!callback) return;
  // The front end answers on the connector queue.
  VLXAnalytics::userPropertiesIncludingInternal(
      true, connectorQueue(),
      [callback = std::move(callback)](Dictionary properties) { callback(filteredUserProperties(properties)); });
}

void VLXAnalyticsConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const std::optional<Object>& value) {
  // Both checks must pass and a refusal is silent; value is passed through unchanged, including
  // when it is empty.
  if (!VLXConnectorUtils::isOriginAllowed(origin) || !VLXConnectorUtils::isUserPropertyAllowed(name, origin)) return;
  VLXAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

Dictionary VLXAnalyticsConnector::filteredUserProperties(const Dictionary& properties) {
  Dictionary filtered;
  for (const auto& [name, value] : properties) {
    // Entries are copied as they are; an empty input gives an empty result.
    if (VLXConnectorUtils::isUserPropertyAllowedForQuery(name)) filtered.emplace(name, value);
  }
  return filtered;
}

// ---- Events ----

void VLXAnalyticsConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const Dictionary& parameters) {
  auto accepted = parametersForLoggedEvent(origin, name, parameters);
  if (!accepted) return;
  VLXAnalytics::logInternalEventWithOrigin(origin, name, *accepted);
}

std::optional<Dictionary> VLXAnalyticsConnector::parametersForLoggedEvent(const std::string& origin,
                                                                          const std::string& name,
                                                                          const Dictionary& parameters) {
  // Refusal happens before any change, so a refused event never gets the added parameters; the
  // tests show that a caller-supplied "_r" or "_dbg" is refused here.
  if (!VLXConnectorUtils::isOriginAllowed(origin) || !VLXConnectorUtils::shouldLogEventWithName(name, parameters)) {
    return std::nullopt;
  }
  // Working on a copy leaves the caller's dictionary unchanged.
  Dictionary result = parameters;
  if (name == kCampaignEventName) {
    if (origin == kVLXOriginCloudMessaging || origin == kVLXOriginDynamicLinks ||
        origin == kVLXOriginInAppMessaging || origin == kVLXOriginRemoteConfig) {
      // Assignment replaces any "_cis" the caller sent: from origin "wqe" with {"_cis": "mine"}
      // the result is {"_cis": "wqe_integration"}. Other accepted origins keep their "_cmp"
      // parameters as they are.
      result[kCampaignIntegrationParameter] = origin + "_integration";
    }
  } else if (name == kAppExceptionEventName && origin == kVLXOriginCrashReporting) {
    // Only this origin and name pair gets "_r" = 1; "_ae" from any other accepted origin is logged
    // as given.
    result[kRealtimeParameter] = Object::integer(1);
  }
  return result;
}

// A missing or non-string origin or name becomes an empty string; the tests expect a null event
// for a dictionary without "name".
std::shared_ptr<APMEvent> VLXAnalyticsConnector::eventFromDictionary(const Dictionary& dictionary) {
  const auto text = [&](const char* key) {
    const auto it = dictionary.find(key);
    const std::string* string = it == dictionary.end() ? nullptr : it->second.asString();
    return string ? *string : std::string();
  };
  // A missing or non-numeric timestamp leaves the current time.
  double timestamp = platform::now();
  if (const auto it = dictionary.find("timestamp"); it != dictionary.end()) {
    if (const auto number = doubleOf(it->second)) timestamp = *number;
  }
  Dictionary parameters;
  // A "parameters" value that is not a dictionary is ignored, leaving no parameters.
  if (const auto it = dictionary.find("parameters"); it != dictionary.end() && it->second.asDictionary()) {
    parameters = *it->second.asDictionary();
  }
  // Uses the same non-public flag and trailing argument as eventWithOrigin.
  return APMEvent::initWithOrigin(text("origin"), false, text("name"), timestamp, 0, parameters);
}

std::shared_ptr<APMEvent> VLXAnalyticsConnector::eventWithOrigin(const std::string& origin,
                                                                 const std::string& eventName,
                                                                 const Dictionary& params) {
  return APMEvent::initWithOrigin(origin, false, eventName, platform::now(), 0, params);
}

// ---- Listeners ----

void VLXAnalyticsConnector::registerAnalyticsListener(std::shared_ptr<VLXAnalyticsInteropListener> listener,
                                                      const std::string& withOrigin) {
  // A refused registration touches neither the table nor the front end.
  if (!listener || !VLXConnectorUtils::isListenerOriginAllowed(withOrigin)) return;
  // Held to the end, so a concurrent unregister cannot remove the token before it is stored below,
  // and two registrations cannot both install.
  std::lock_guard<std::mutex> registration(registrationMutex_);
  bool install;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set before the front-end call, so only a registration that finds no listener
    // installed adds one; later ones only add or replace table entries.
    install = !logEventListenerInstalled_;
    listeners_[withOrigin] = std::move(listener);
    logEventListenerInstalled_ = true;
  }
  if (!install) return;
  // The block holds the connector weakly, so the front end does not keep it alive; once the
  // connector is gone, events are dropped.
  std::weak_ptr<VLXAnalyticsConnector> weak = weak_from_this();
  const auto token = VLXAnalytics::addLogEventListener([weak](const std::shared_ptr<APMEvent>& event) {
    if (const auto connector = weak.lock()) connector->forwardLoggedEvent(event);
  });
  // mutex_ is taken again only to publish the token, while registrationMutex_ is still held.
  std::lock_guard<std::mutex> lock(mutex_);
  logEventListener_ = token;
}

void VLXAnalyticsConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  std::lock_guard<std::mutex> registration(registrationMutex_);
  std::optional<APMEventListenerToken> token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing an unknown origin changes nothing, and while other origins remain the front-end
    // listener stays installed.
    listeners_.erase(origin);
    if (!listeners_.empty()) return;
    // An empty table is also reached when nothing was ever registered; the token is then none, and
    // none is handed to removeLogEventListener.
    token = logEventListener_;
    logEventListener_.reset();
    logEventListenerInstalled_ = false;
  }
  // Removal happens outside mutex_ but still under registrationMutex_, so no registration can
  // install a new listener in between.
  VLXAnalytics::removeLogEventListener(token);
}

void VLXAnalyticsConnector::forwardLoggedEvent(const std::shared_ptr<APMEvent>& event) {
  // Names that listeners may not hear go nowhere, whatever the origin.
  if (!event || !VLXConnectorUtils::isEventNameAllowedForListeners(event->name())) return;
  const std::string& origin = event->origin();
  std::shared_ptr<VLXAnalyticsInteropListener> target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The origin's own listener wins even for screen views: a "_vs" from "wqcd" goes only to its
    // listener.
    if (const auto it = listeners_.find(origin); it != listeners_.end()) {
      target = it->second;
    } else if (!VLXConnectorUtils::isAppOrigin(origin)) {
      // Screen views of any origin go to crash reporting; nothing else goes anywhere.
      if (!VLXConnectorUtils::isEventNameAllowedForListenerOrigin(event->name(), kVLXOriginCrashReporting)) return;
      const auto crash = listeners_.find(kVLXOriginCrashReporting);
      // Without a crash-reporting listener such an event is dropped.
      if (crash == listeners_.end()) return;
      target = crash->second;
    }
  }
  // With no target (an app origin) every listener of the table at delivery time is told.
  std::weak_ptr<VLXAnalyticsConnector> weak = weak_from_this();
  // Name and parameters are copied into the block, so the event need not outlive this call; the
  // target is held strongly, so a listener unregistered before delivery is still told.
  connectorQueue()->async([weak, target, name = event->name(), parameters = event->parameters()] {
    // Simplification runs on the connector queue, keeping that work off the main queue.
    Dictionary simplified = simplifiedParametersFromEventParameters(parameters);
    platform::DispatchQueue::main()->async([weak, target, name, simplified] {
      if (target) {
        target->messageTriggered(name, simplified);
        return;
      }
      const auto connector = weak.lock();
      if (!connector) return;
      // A broadcast reads a copy of the table at delivery time; listeners that register or
      // unregister during this loop do not change the copy being walked.
      for (const auto& [origin, listener] : connector->listeners()) listener->messageTriggered(name, simplified);
    });
  });
}

Dictionary VLXAnalyticsConnector::simplifiedParametersFromEventParameters(const Dictionary& parameters) {
  Dictionary simplified;
  for (const auto& [key, value] : parameters) {
    // Booleans count as numbers here and pass unchanged, as the tests show.
    if (value.isNumber() || value.isString()) {
      simplified.emplace(key, value);
      continue;
    }
    // Anything else is kept only if it converts to a tagged double, int64 or string; other kinds,
    // such as tagged arrays, match none of the branches below and are dropped.
    const auto tagged = APMValue::fromObject(value);
    if (!tagged) continue;
    // Each tagged kind keeps its plain kind: a tagged 1.5 stays floating and a tagged -4 stays an
    // integer.
    if (tagged->isDouble()) simplified.emplace(key, Object::number(tagged->doubleValue()));
    if (tagged->isInt64()) simplified.emplace(key, Object::integer(tagged->int64Value()));
    if (tagged->isString()) simplified.emplace(key, *tagged->stringPointer());
  }
  return simplified;
}

std::optional<APMEventListenerToken> VLXAnalyticsConnector::logEventListener() const {
  // A copy is returned so callers can iterate without holding mutex_, which is what lets listeners
  // register or unregister during a broadcast.
  std::lock_guard<std::mutex> lock(mutex_);
  return logEventListener_;
}

VLXAnalyticsConnector::Listeners VLXAnalyticsConnector::listeners() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_;
}
