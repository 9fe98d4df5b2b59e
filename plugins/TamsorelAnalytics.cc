/*
 * Connects web-layer calls to VLXAnalytics. One name-to-member table drives both the advertised
 * method list and the dispatch in invoke, and any other name falls through to the base plugin.
 * Each handler reads its options from the call, makes one API call and settles the call. The only
 * logic of its own is in logEvent, which rewrites item quantities to exact integers or rejects the
 * whole event.
 */
#include "plugins/TamsorelAnalytics.h"

#include <cmath>

#include "measurement/api/VLXAnalytics.h"
#include "platform/core/VLXApp.h"
#include "platform/foundation/dispatch.h"

namespace {

using Method = void (TamsorelAnalytics::*)(const std::shared_ptr<CAPPluginCall>&);

// Pairs a bridge method name with its handler, so adding a row both advertises the method and
// routes calls to it.
struct Entry {
  const char* name;
  Method method;
};

constexpr Entry kMethods[] = {
    {"setUserId", &TamsorelAnalytics::setUserId},
    {"setUserProperty", &TamsorelAnalytics::setUserProperty},
    {"getAppInstanceId", &TamsorelAnalytics::getAppInstanceId},
    {"setScreenName", &TamsorelAnalytics::setScreenName},
    {"reset", &TamsorelAnalytics::reset},
    {"logEvent", &TamsorelAnalytics::logEvent},
    {"setCollectionEnabled", &TamsorelAnalytics::setCollectionEnabled},
    {"setSessionTimeoutDuration", &TamsorelAnalytics::setSessionTimeoutDuration},
    {"enable", &TamsorelAnalytics::enable},
    {"disable", &TamsorelAnalytics::disable},
};

// Used when setSessionTimeoutDuration gets no integer duration (1800 s is 30 minutes).
constexpr double kDefaultSessionTimeoutSeconds = 1800;

// The integer a quantity converts to exactly, or none (text, a fraction, a Boolean, a number out
// of the 64-bit range).
std::optional<int64_t> exactInteger(const platform::Object& value) {
  const platform::Number* number = value.asNumber();
  // Booleans are stored as Numbers, so they are excluded here explicitly: true must not become 1.
  if (!number || number->isBoolean()) return std::nullopt;
  if (number->isInteger()) {
    // An unsigned value above INT64_MAX would wrap in int64Value; for example, 2^63 gives none
    // instead of a negative number.
    if (number->kind() == platform::Number::Kind::kUInt64 && number->uint64Value() > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return number->int64Value();
  }
  const double d = number->doubleValue();
  // -2^63 fits in int64 but 2^63 does not, hence >= on the upper bound. 2.0 passes and gives 2,
  // while 1.5, NaN and infinity give none.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

}  // namespace

std::vector<CAPPluginMethod> TamsorelAnalytics::pluginMethods() const {
  std::vector<CAPPluginMethod> methods;
  // Every method is declared as promise-returning, matching handlers that always settle the call.
  for (const auto& entry : kMethods) methods.emplace_back(entry.name, kCAPReturnTypePromise);
  return methods;
}

bool TamsorelAnalytics::invoke(const std::string& methodName, const std::shared_ptr<CAPPluginCall>& call) {
  for (const auto& entry : kMethods) {
    if (methodName == entry.name) {
      (this->*entry.method)(call);
      return true;
    }
  }
  // The base class decides what happens to names missing from the table.
  return CAPPlugin::invoke(methodName, call);
}

void TamsorelAnalytics::load() {
  // Configures the default app only if none exists yet, so a second load, or configuration done
  // elsewhere, is not repeated.
  if (!VLXApp::defaultApp()) VLXApp::configure();
}

void TamsorelAnalytics::setUserId(const std::shared_ptr<CAPPluginCall>& call) {
  const auto userId = call->getString("userId");
  // getString yields nothing for a missing, null or non-string value, so all three get this
  // message; returning the reject ends the handler before resolve.
  if (!userId) return call->reject("userId property is missing");
  VLXAnalytics::setUserID(platform::Object(*userId));
  call->resolve();
}

void TamsorelAnalytics::setUserProperty(const std::shared_ptr<CAPPluginCall>& call) {
  const auto name = call->getString("name");
  if (!name) return call->reject("name property is missing");
  const auto value = call->getString("value");
  // Name is checked first, so when both options are absent the message is about the name.
  if (!value) return call->reject("value property is missing");
  VLXAnalytics::setUserPropertyString(platform::Object(*value), *name);
  call->resolve();
}

void TamsorelAnalytics::getAppInstanceId(const std::shared_ptr<CAPPluginCall>& call) {
  const auto id = VLXAnalytics::appInstanceID();
  // Resolves with a null instanceId rather than rejecting when the API has no ID (for example,
  // after analytics storage consent is denied).
  call->resolve({{"instanceId", id ? platform::Object(*id) : platform::Object::null()}});
}

void TamsorelAnalytics::setScreenName(const std::shared_ptr<CAPPluginCall>& call) {
  const auto screenName = call->getString("screenName");
  if (!screenName) return call->reject("screenName property is missing");
  const auto nameOverride = call->getString("nameOverride");
  platform::Dictionary parameters{{"screen_name", *screenName},
                                  {"screen_class", nameOverride ? platform::Object(*nameOverride) : platform::Object::null()}};
  // The parameters are moved into the task so they outlive this call; the call resolves before the
  // event is logged.
  platform::DispatchQueue::main()->async(
      [parameters = std::move(parameters)] { VLXAnalytics::logEventWithName("screen_view", parameters); });
  call->resolve();
}

void TamsorelAnalytics::reset(const std::shared_ptr<CAPPluginCall>& call) {
  VLXAnalytics::resetAnalyticsData();
  call->resolve();
}

void TamsorelAnalytics::logEvent(const std::shared_ptr<CAPPluginCall>& call) {
  const auto name = call->getString("name");
  // An empty name is rejected with the same message as a missing or non-string one.
  if (!name || name->empty()) return call->reject("Event name is required and can't be empty");
  auto params = call->getObject("params");
  // Absent params and an empty dictionary both log the event with no parameters.
  if (!params || params->empty()) {
    VLXAnalytics::logEventWithName(*name, {});
    return call->resolve();
  }
  // Only an array under "items" is examined; any other value passes through unchanged.
  if (const auto items = params->find("items"); items != params->end() && items->second.isArray()) {
    const platform::Array& elements = *items->second.asArray();
    bool allDictionaries = true;
    // If any element is not a dictionary, the whole array is left as it is and none of its
    // quantities are checked.
    for (const auto& element : elements) allDictionaries = allDictionaries && element.isDictionary();
    if (allDictionaries) {
      platform::Array updated;
      updated.reserve(elements.size());
      for (const auto& element : elements) {
        // Each item is copied, so a reject part-way through leaves params untouched and nothing is
        // logged.
        platform::Dictionary item = *element.asDictionary();
        if (const auto quantity = item.find("quantity"); quantity != item.end()) {
          const auto integer = exactInteger(quantity->second);
          // One bad quantity, such as "2", 1.5, true or null, rejects the whole event.
          if (!integer) return call->reject("Item quantity must be specified as an integer value");
          quantity->second = platform::Object::integer(*integer);
        }
        updated.emplace_back(std::move(item));
      }
      (*params)["items"] = std::move(updated);
    }
  }
  VLXAnalytics::logEventWithName(*name, *params);
  call->resolve();
}

void TamsorelAnalytics::setCollectionEnabled(const std::shared_ptr<CAPPluginCall>& call) {
  // A missing or non-Boolean "enabled" turns collection off.
  VLXAnalytics::setAnalyticsCollectionEnabled(call->getBool("enabled").value_or(false));
  call->resolve();
}

void TamsorelAnalytics::setSessionTimeoutDuration(const std::shared_ptr<CAPPluginCall>& call) {
  const auto duration = call->getInt("duration");
  // A value getInt cannot read, such as the string "120", falls back to 1800 seconds; 60 gives
  // 60.0.
  VLXAnalytics::setSessionTimeoutInterval(duration ? static_cast<double>(*duration) : kDefaultSessionTimeoutSeconds);
  call->resolve();
}

// Same effect as setCollectionEnabled with a fixed value, but it ignores its options.
void TamsorelAnalytics::enable(const std::shared_ptr<CAPPluginCall>& call) {
  VLXAnalytics::setAnalyticsCollectionEnabled(true);
  call->resolve();
}

void TamsorelAnalytics::disable(const std::shared_ptr<CAPPluginCall>& call) {
  VLXAnalytics::setAnalyticsCollectionEnabled(false);
  call->resolve();
}
