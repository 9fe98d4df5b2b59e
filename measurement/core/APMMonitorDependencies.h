// What the monitor and its display helpers need from other parts of the engine: the library
// version, the App Store install check of the identity support, the name tables of the validator,
// and a view into tagged values. The identity support installs its check through the setter.
//
// Every function here is thread-safe. The hooks are set at start-up (or by tests) and read by log
// calls on any thread.
#ifndef MEASUREMENT_CORE_APMMONITORDEPENDENCIES_H_
#define MEASUREMENT_CORE_APMMONITORDEPENDENCIES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

class APMMonitorDependencies {
 public:
  // The engine's library version as a number: the nine-digit version string "111500000" without
  // its last three digits (111500). Part of every health-record key.
  static int64_t varErivuzororuLibraryVersion();

  // Whether the app was installed from the App Store. NO until the identity support installs its
  // check; an App Store install ignores the debug and verbose switches.
  static bool isFAS();
  // Installs the check (an empty function restores the default NO).
  static void setIsFASHook(std::function<bool()> hook);

  // Name tables used to show internal names next to their public aliases in debug lines. Made
  // once, never changed.
  // Public event name -> internal short name ("first_open" -> "_f").
  static const platform::Dictionary& publicToInternalEventNames();
  // Long event-parameter name -> internal name ("qo_error" -> "_err").
  static const platform::Dictionary& publicToInternalParameterNames();
  // Long user-property name -> internal name ("first_open_time" -> "_fot").
  static const platform::Dictionary& userPropertyInternalNames();
  // Error-event code -> its name (5 -> "ParameterLimitReached"); codes 24 to 27 have none.
  static const std::map<int64_t, std::string>& eventErrorCodeNames();

  // The items of a tagged value (an APMValue) holding an array, and the number held by one of the
  // 64-bit integer kind; none for anything else.
  static std::optional<platform::Array> taggedArrayValue(const platform::Object& object);
  static std::optional<int64_t> taggedInt64Value(const platform::Object& object);
};

#endif  // MEASUREMENT_CORE_APMMONITORDEPENDENCIES_H_
