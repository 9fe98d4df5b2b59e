// The fixed name tables of the engine: public event, parameter and user-property names to their
// internal short names and back, the reserved event names apps may still log, and the ecommerce
// events that may carry an items array. Each table is made once per process on first use
// (thread-safely) and never changes, so it may be read from any thread.
#ifndef MEASUREMENT_BASE_APMNAMETABLES_H_
#define MEASUREMENT_BASE_APMNAMETABLES_H_

#include <string_view>

#include "platform/foundation/object.h"

// Public event name -> internal name ("first_open" -> "_f"), 32 entries (string values).
const platform::Dictionary& APMPublicToInternalEventNames();
// The reverse. Two public names share "_cmp"; it maps back to "qo_campaign".
const platform::Dictionary& APMInternalToPublicEventNames();
// Reserved public event names that apps may still log: "ad_impression" -> "_ai".
const platform::Dictionary& APMAllowedReservedEventNames();
// Long user-property name -> internal name ("first_open_time" -> "_fot"), 10 entries.
const platform::Dictionary& APMUserPropertyInternalNames();
// Long event-parameter name -> internal name ("qo_error" -> "_err"), 55 entries.
const platform::Dictionary& APMPublicToInternalParameterNames();
// Whether the name is one of the 20 ecommerce events that may carry an array parameter (exact
// match of the public name).
bool APMIsEcommerceArrayEvent(std::string_view eventName);

// The value of `table` under `key` when it is a string; none otherwise.
const std::string* APMNameTableLookup(const platform::Dictionary& table, std::string_view key);

#endif  // MEASUREMENT_BASE_APMNAMETABLES_H_
