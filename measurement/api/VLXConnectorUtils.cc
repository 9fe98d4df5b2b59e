/*
 * Answers VLXConnectorUtils's predicates from fixed name sets and two user-property patterns. Each
 * set is built on its first call as a heap object that is never freed, so the references handed
 * out stay valid for the life of the process. isUserPropertyAllowed runs the cheap exact-name
 * checks first and only then anyPatternFindsMatch. That helper compiles the strings from
 * blocklistedUserPropertyPatterns once, in their order, and reuses the compiled patterns for every
 * later call.
 */
#include "measurement/api/VLXConnectorUtils.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace {

// The compiled user-property patterns, made once. A pattern that fails to compile is kept as null
// and then refuses every name: the patterns protect the engine's own properties.
const std::vector<std::unique_ptr<icu::RegexPattern>>& compiledUserPropertyPatterns() {
  // The language runs a function-local static's initializer once, even when several threads make
  // the first call together, so every caller sees the same compiled vector.
  static const auto* compiled = [] {
    auto* patterns = new std::vector<std::unique_ptr<icu::RegexPattern>>();
    for (const std::string& source : VLXConnectorUtils::blocklistedUserPropertyPatterns()) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parseError;
      std::unique_ptr<icu::RegexPattern> pattern(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, parseError, status));
      if (U_FAILURE(status)) pattern.reset();
      patterns->push_back(std::move(pattern));
    }
    return patterns;
  }();
  return *compiled;
}

// find() looks for a match anywhere in the name, so the ^ and $ anchors in the patterns are what
// make them whole-name tests: "_ltv_USD" matches, but "x_ltv_USD" and "_ltv_USDX" do not.
bool anyPatternFindsMatch(const std::string& name) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(name);
  for (const auto& pattern : compiledUserPropertyPatterns()) {
    if (!pattern) return true;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    // Any ICU failure while building a matcher or searching counts as a match, so the name is
    // refused rather than let through.
    if (U_FAILURE(status) || !matcher) return true;
    const bool found = matcher->find(status);
    if (U_FAILURE(status) || found) return true;
  }
  return false;
}

bool contains(const std::set<std::string>& set, const std::string& member) { return set.count(member) != 0; }

}  // namespace

const std::set<std::string>& VLXConnectorUtils::allowedListenerOrigins() {
  static const auto* set = new std::set<std::string>{kVLXOriginInAppMessaging, kVLXOriginCrash, kVLXOriginCrashReporting};
  return *set;
}

const std::set<std::string>& VLXConnectorUtils::blocklistedOrigins() {
  static const auto* set = new std::set<std::string>{"auto", "app", "am"};
  return *set;
}

const std::set<std::string>& VLXConnectorUtils::blocklistedEventNames() {
  static const auto* set = new std::set<std::string>{"_e", "_f", "_iap", "_s", "_au"};
  return *set;
}

const std::set<std::string>& VLXConnectorUtils::blocklistedParameters() {
  static const auto* set = new std::set<std::string>{"_r", "_dbg"};
  return *set;
}

const std::set<std::string>& VLXConnectorUtils::blocklistedUserProperties() {
  static const auto* set = new std::set<std::string>{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
  return *set;
}

const std::vector<std::string>& VLXConnectorUtils::blocklistedUserPropertyPatterns() {
  static const auto* patterns = new std::vector<std::string>{"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"};
  return *patterns;
}

const std::set<std::string>& VLXConnectorUtils::hiddenEventNames() {
  static const auto* set = new std::set<std::string>{
      "_xa", "_xu", "_aq", "_aa", "_ai", "_ac", "campaign_details", "_iapx", "_ug",
      "_exp_set", "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"};
  return *set;
}

bool VLXConnectorUtils::isOriginAllowed(const std::string& origin) { return !contains(blocklistedOrigins(), origin); }

bool VLXConnectorUtils::isAppOrigin(const std::string& origin) {
  // rfind with position 0 is a prefix test: "app+qtr" and even "app+" pass, while "apps", "App"
  // and "xapp+" fail.
  return origin == "app" || origin.rfind("app+", 0) == 0;
}

bool VLXConnectorUtils::isListenerOriginAllowed(const std::string& origin) {
  return contains(allowedListenerOrigins(), origin);
}

bool VLXConnectorUtils::isEventNameAllowedForListeners(const std::string& name) {
  return !contains(hiddenEventNames(), name);
}

bool VLXConnectorUtils::isEventNameAllowedForListenerOrigin(const std::string& name, const std::string& origin) {
  // Both strings must match exactly, so this grants "_vs" to the crash-reporting origin alone and
  // does not consult hiddenEventNames.
  return name == "_vs" && origin == kVLXOriginCrashReporting;
}

bool VLXConnectorUtils::shouldLogEventWithName(const std::string& name, const platform::Dictionary& parameters) {
  // Parameter keys are only tested for presence, so the value does not matter, and a key such as
  // "_r2" is not caught.
  if (name.empty() || contains(blocklistedEventNames(), name)) return false;
  for (const std::string& key : blocklistedParameters()) {
    if (parameters.count(key) != 0) return false;
  }
  return true;
}

bool VLXConnectorUtils::isUserPropertyAllowed(const std::string& name, const std::string& withOrigin) {
  if (name.empty()) return false;
  // "_ln" is tested before the blocklist because it is also in blocklistedUserProperties; in the
  // other order, no origin could ever set it.
  if (name == "_ln") return withOrigin == kVLXOriginCloudMessaging || withOrigin == kVLXOriginInAppMessaging;
  if (contains(blocklistedUserProperties(), name)) return false;
  return !anyPatternFindsMatch(name);
}

bool VLXConnectorUtils::isUserPropertyAllowedForQuery(const std::string& name) {
  if (name.empty()) return false;
  // "_fot" is tested before the underscore rule, which would otherwise refuse it. name[0] is
  // always readable here because the empty name has already returned.
  if (name == "_fot") return true;
  return name[0] != '_';
}
