// Small tests and helpers on events and parameter dictionaries used by the event pipeline, the
// sanitiser and the bundle builder. Plain functions without state; any thread.
#ifndef MEASUREMENT_STORAGE_APMEVENTCLASSIFIERS_H_
#define MEASUREMENT_STORAGE_APMEVENTCLASSIFIERS_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/object.h"

class APMEvent;
class APMPBEventParam;

enum APMEventClassifiersMessageCode : int64_t {
  kAPMEventClassifiersCodeEmptyName = 18004,
  kAPMEventClassifiersCodeDuplicateParameter = 23156,
};

// The event is the error event "_err"; an empty name logs 18004 and gives NO.
bool APMIsErrorEvent(const APMEvent& event);
bool APMIsNotErrorEventName(std::string_view name);
// "_assc", "_assr", or "_iap" whose "subscription" parameter holds the integer 1.
bool APMIsSubscriptionEvent(const APMEvent& event);
// The 33 standard parameters of an item of an items array.
bool APMIsEcommerceItemParameter(std::string_view name);
// "ecommerce_purchase", "_f", "_iap", "purchase", "refund".
bool APMIsDefaultConversionEventName(std::string_view name);
// "_iap", "purchase", "ecommerce_purchase".
bool APMIsPurchaseEventName(std::string_view name);
// Holds "_si", "_sc" or "_sn".
bool APMHasScreenParameters(const platform::Dictionary& parameters);
// Those of "_sn", "_sc", "_si" that the dictionary holds.
platform::Dictionary APMScreenParameters(const platform::Dictionary& parameters);
// A copy without the keys that begin with "zub_".
platform::Dictionary APMRemoveZubParameters(const platform::Dictionary& parameters);
// The sum of the element counts of the event's array values (0 without an event).
int64_t APMArrayParameterItemCount(const APMEvent* event);
// Whether one of the message parameters has the name (then logs 23156 at level 4).
bool APMEventProtoHasParameter(const std::vector<std::shared_ptr<APMPBEventParam>>& parameters,
                               std::string_view name);

#endif  // MEASUREMENT_STORAGE_APMEVENTCLASSIFIERS_H_
