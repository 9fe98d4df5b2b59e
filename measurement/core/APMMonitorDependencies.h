// What the monitor and its display helpers need from parts of the engine that sit above or beside
// them: the library version, the App Store install check of the identity support, the name tables
// of the validator, and a view into tagged values. Kept behind one narrow interface so that the
// monitor builds on its own; the owning components install their answers through the setters.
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

  // A read-only view of the engine's tagged values (instances of the class "APMValue") for the
  // dictionary display. Each function answers none for anything that is not a tagged value of
  // that kind; unset functions answer none for everything.
  struct TaggedValueView {
    // The items of a tagged value holding an array.
    std::function<std::optional<platform::Array>(const platform::Object&)> arrayValue;
    // The number held by a tagged value of the 64-bit integer kind.
    std::function<std::optional<int64_t>(const platform::Object&)> int64Value;
  };
  static void setTaggedValueView(TaggedValueView view);
  static std::optional<platform::Array> taggedArrayValue(const platform::Object& object);
  static std::optional<int64_t> taggedInt64Value(const platform::Object& object);
};

#endif  // MEASUREMENT_CORE_APMMONITORDEPENDENCIES_H_
