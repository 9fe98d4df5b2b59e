// VLXConnectorUtils: what a sibling library of the platform family may do through the analytics
// connector, as fixed name sets and predicates over them.
//
// Origins the engine keeps for itself are refused; events and parameters that only the engine
// may produce are refused; user properties that belong to the engine are protected (by name and
// by two case-sensitive patterns); events about ads, campaigns, upgrades and experiments are
// hidden from listeners. Every set is made once and never changes; every predicate is safe on any
// thread.
#ifndef MEASUREMENT_API_VLXCONNECTORUTILS_H_
#define MEASUREMENT_API_VLXCONNECTORUTILS_H_

#include <set>
#include <string>
#include <vector>

#include "platform/foundation/object.h"

// Origins of the sibling libraries.
inline constexpr const char* kVLXOriginCloudMessaging = "wqa";
inline constexpr const char* kVLXOriginDynamicLinks = "wqb";
inline constexpr const char* kVLXOriginInAppMessaging = "wqcd";
inline constexpr const char* kVLXOriginRemoteConfig = "wqe";
inline constexpr const char* kVLXOriginCrashReporting = "wqf";
inline constexpr const char* kVLXOriginCrash = "crash";

class VLXConnectorUtils {
 public:
  // The origins that may register an event listener: "wqcd", "crash", "wqf".
  static const std::set<std::string>& allowedListenerOrigins();
  // "auto", "app", "am".
  static const std::set<std::string>& blocklistedOrigins();
  // "_e", "_f", "_iap", "_s", "_au".
  static const std::set<std::string>& blocklistedEventNames();
  // "_r", "_dbg".
  static const std::set<std::string>& blocklistedParameters();
  // "_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno".
  static const std::set<std::string>& blocklistedUserProperties();
  // "^_ltv_[A-Z]{3}$" and "^_cc[1-5]{1}$", as ICU regular expressions (case-sensitive).
  static const std::vector<std::string>& blocklistedUserPropertyPatterns();
  // Ads, campaign, upgrade and experiment events.
  static const std::set<std::string>& hiddenEventNames();

  // Not a blocklisted origin; an empty origin is allowed.
  static bool isOriginAllowed(const std::string& origin);
  // "app", or "app+" followed by anything.
  static bool isAppOrigin(const std::string& origin);
  static bool isListenerOriginAllowed(const std::string& origin);
  static bool isEventNameAllowedForListeners(const std::string& name);
  // True only for the screen-view event "_vs" and the origin "wqf": crash reporting hears every
  // screen view, whatever its origin.
  static bool isEventNameAllowedForListenerOrigin(const std::string& name, const std::string& origin);
  // False for an empty or blocklisted name, and for parameters holding a blocklisted key.
  static bool shouldLogEventWithName(const std::string& name, const platform::Dictionary& parameters);
  // False for an empty name; "_ln" only from "wqa" and "wqcd"; false for a blocklisted name or one
  // a pattern finds a match in.
  static bool isUserPropertyAllowed(const std::string& name, const std::string& withOrigin);
  // What a sibling library may read: "_fot" and the public (not "_"-prefixed) names.
  static bool isUserPropertyAllowedForQuery(const std::string& name);
};

#endif  // MEASUREMENT_API_VLXCONNECTORUTILS_H_
