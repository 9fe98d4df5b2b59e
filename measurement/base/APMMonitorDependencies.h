// What the monitor needs from other parts of the engine: the library version and the App Store
// install check of the identity support, which the identity support's registration installs
// through the setter.
//
// Every function here is thread-safe. The hooks are set at start-up (or by tests) and read by log
// calls on any thread.
#ifndef MEASUREMENT_BASE_APMMONITORDEPENDENCIES_H_
#define MEASUREMENT_BASE_APMMONITORDEPENDENCIES_H_

#include <cstdint>
#include <functional>
#include <string>

// The version string of this library: major, minor and patch in two digits each, then three
// build digits that the numeric version leaves out.
inline constexpr const char* kAPMLibraryVersionString = "111500000";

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
};

#endif  // MEASUREMENT_BASE_APMMONITORDEPENDENCIES_H_
