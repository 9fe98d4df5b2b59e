/*
 * Classifies events and parameter dictionaries by fixed name lists, and picks out, drops or counts
 * their parameters. The functions share no changing state: each reads only its arguments and
 * constant tables, and the dictionary helpers build and return a new dictionary instead of
 * changing the given one. APMIsErrorEvent and APMEventProtoHasParameter also write a log line
 * through the shared monitor when there is one.
 */
#include "measurement/storage/APMEventClassifiers.h"

#include <set>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBEventParam.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMValue.h"

namespace {

// Exact, case-sensitive match against each candidate in turn, which is enough for the few short
// names it is given.
bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

}  // namespace

bool APMIsErrorEvent(const APMEvent& event) {
  // The empty name is caught before the comparison so that it is logged; the name-only test below
  // never logs.
  if (event.name().empty()) {
    if (const auto& monitor = APMMonitor::sharedMonitor()) {
      monitor->logWithLevel(2, kAPMEventClassifiersCodeEmptyName, "Cannot check the event name. Name is empty");
    }
    return false;
  }
  return event.name() == kAPMErrorEventName;
}

bool APMIsNotErrorEventName(std::string_view name) { return name != kAPMErrorEventName; }

bool APMIsSubscriptionEvent(const APMEvent& event) {
  if (event.name() == "_assc" || event.name() == "_assr") return true;
  if (event.name() != "_iap") return false;
  // Only a tagged 64-bit integer equal to 1 counts: a string "1", a double 1.0 or a missing
  // parameter leaves "_iap" not a subscription.
  auto subscription = APMParameterValue(event.parameters(), "subscription");
  return subscription && subscription->isInt64() && subscription->int64Value() == 1;
}

bool APMIsEcommerceItemParameter(std::string_view name) {
  // Built on the first call and never destroyed, so it stays usable during static destruction;
  // std::less<> lets count() take the string_view without building a std::string.
  static const std::set<std::string, std::less<>>* names = new std::set<std::string, std::less<>>{
      "affiliation",    "coupon",          "creative_name",  "creative_slot",  "currency",       "discount",
      "index",          "item_id",         "item_brand",     "item_category",  "item_category2", "item_category3",
      "item_category4", "item_category5",  "item_list_name", "item_list_id",   "item_name",      "item_variant",
      "location_id",    "payment_type",    "price",          "promotion_id",   "promotion_name", "quantity",
      "shipping",       "shipping_tier",   "tax",            "transaction_id", "value",          "checkout_step",
      "checkout_option", "item_list",      "item_location_id",
  };
  return names->count(name) > 0;
}

bool APMIsDefaultConversionEventName(std::string_view name) {
  return isOneOf(name, {"ecommerce_purchase", "_f", "_iap", "purchase", "refund"});
}

bool APMIsPurchaseEventName(std::string_view name) { return isOneOf(name, {"_iap", "purchase", "ecommerce_purchase"}); }

bool APMHasScreenParameters(const platform::Dictionary& parameters) {
  return parameters.count(kAPMParameterScreenID) > 0 || parameters.count(kAPMParameterScreenClass) > 0 ||
         parameters.count(kAPMParameterScreenName) > 0;
}

platform::Dictionary APMScreenParameters(const platform::Dictionary& parameters) {
  platform::Dictionary screen;
  // Keys the input lacks are skipped, so the result may be empty.
  for (const char* key : {kAPMParameterScreenName, kAPMParameterScreenClass, kAPMParameterScreenID}) {
    auto it = parameters.find(key);
    if (it != parameters.end()) screen.emplace(key, it->second);
  }
  return screen;
}

platform::Dictionary APMRemoveZubParameters(const platform::Dictionary& parameters) {
  platform::Dictionary result;
  for (const auto& [key, value] : parameters) {
    // compare(0, 4, ...) on a shorter key compares the whole key, so "zub" stays and only keys
    // starting with "zub_" are dropped.
    if (key.compare(0, 4, "zub_") != 0) result.emplace(key, value);
  }
  return result;
}

int64_t APMArrayParameterItemCount(const APMEvent* event) {
  if (event == nullptr) return 0;
  int64_t count = 0;
  for (const auto& [key, object] : event->parameters()) {
    // Values that are not arrays add nothing, and only the top-level element counts are summed: an
    // array of 3 items and one of 2 give 5.
    if (const APMValue* value = APMValue::borrowFromObject(object); value && value->isArray()) {
      count += static_cast<int64_t>(value->arrayPointer()->size());
    }
  }
  return count;
}

bool APMEventProtoHasParameter(const std::vector<std::shared_ptr<APMPBEventParam>>& parameters,
                               std::string_view name) {
  for (const auto& parameter : parameters) {
    // A parameter without a name gives an empty optional, which never equals the name; the scan
    // stops at the first match, so one log line at most.
    if (NANOGetString(parameter, APMPBEventParam::kName) == std::optional<std::string>(std::string(name))) {
      if (const auto& monitor = APMMonitor::sharedMonitor()) {
        monitor->logWithLevel(4, kAPMEventClassifiersCodeDuplicateParameter,
                              "Event parameter already exists. Parameter name", platform::Object(name));
      }
      return true;
    }
  }
  return false;
}
