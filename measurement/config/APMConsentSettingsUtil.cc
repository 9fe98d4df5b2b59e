#include "measurement/config/APMConsentSettingsUtil.h"

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/foundation/bundle.h"

namespace {

constexpr const char* kTypes[] = {kAPMConsentTypeAdStorage, kAPMConsentTypeAnalyticsStorage, kAPMConsentTypeAdUserData,
                                  kAPMConsentTypeAdPersonalization};

// Everything below belongs to the queue.
struct State {
  APMConsentSettingsUtil::Settings consent;
  APMConsentSettingsUtil::Settings defaults;
  APMConsentSettingsUtil::Settings delegated;
  APMConsentSettingsUtil::Settings regional;
  int64_t source = kAPMConsentSourceUnset;
  std::optional<std::map<std::string, int64_t>> digits;
  int64_t version = 1;
  // Raised by every write. The diagnostics text depends on the state alone (its refresh of the
  // digits gives the same digits again while nothing was written), so the last text serves
  // until the next write; the metadata of every event asks for it.
  uint64_t writes = 0;
  std::optional<uint64_t> diagnosticsWrites;
  std::string diagnostics;
  // The same for the answers the metadata of every event asks for (the signals, and whether
  // analytics storage and ad user data are denied): made from the state alone, they serve until
  // the next write.
  std::optional<uint64_t> answersWrites;
  std::string signals;
  bool analyticsStorageDenied = false;
  bool adUserDataDenied = false;
};

State& state() {
  static auto* s = new State();
  return *s;
}

bool isKnownType(const std::string& type) {
  for (const char* t : kTypes) {
    if (type == t) return true;
  }
  return false;
}

// The value as one of the three known words, lower-cased; none for anything else. The words are
// ASCII, and no non-ASCII character lower-cases into one of their letters, so ASCII folding
// decides the same as full case mapping.
std::optional<std::string> knownValue(const platform::Object* value) {
  if (!value) return std::nullopt;
  const std::string* text = value->asString();
  if (!text || text->size() > 17) return std::nullopt;
  std::string lower;
  for (char c : *text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == kAPMConsentStatusGranted || lower == kAPMConsentStatusDenied ||
      lower == kAPMConsentStatusEUConsentPolicy) {
    return lower;
  }
  return std::nullopt;
}

std::optional<std::string> valueIn(const APMConsentSettingsUtil::Settings& settings, const std::string& type) {
  if (!settings) return std::nullopt;
  auto it = settings->find(type);
  return it == settings->end() ? std::nullopt : knownValue(&it->second);
}

// The known types as strings, made once: a look-up by one of the type constants would otherwise
// make a string of it at every call (two of the four are too long to be kept in place), and the
// metadata of every event asks several of them.
const std::string* typeKeys() {
  static const std::string* keys =
      new std::string[std::size(kTypes)]{kTypes[0], kTypes[1], kTypes[2], kTypes[3]};
  return keys;
}

std::optional<std::string> valueIn(const APMConsentSettingsUtil::Settings& settings, const char* type) {
  if (!settings) return std::nullopt;
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    if (std::strcmp(kTypes[i], type) == 0) return valueIn(settings, typeKeys()[i]);
  }
  return valueIn(settings, std::string(type));
}

bool isRegionalType(const std::string& type) {
  return type == kAPMConsentTypeAdUserData || type == kAPMConsentTypeAdPersonalization;
}

bool isEUPolicyValue(const std::optional<std::string>& value, const std::string& type) {
  return value && *value == kAPMConsentStatusEUConsentPolicy && isRegionalType(type);
}

// The regional default of `type`, or "denied" when there is none.
std::string regionalValue(const State& s, const std::string& type) {
  auto regional = valueIn(s.regional, type);
  if (regional && *regional != kAPMConsentStatusEUConsentPolicy) return *regional;
  return kAPMConsentStatusDenied;
}

// An EU-policy value of ad_user_data / ad_personalization replaced by its regional default.
std::optional<std::string> resolvedValue(const State& s, const std::string& type) {
  auto value = valueIn(s.consent, type);
  if (isEUPolicyValue(value, type)) return regionalValue(s, type);
  return value;
}

bool isAdUserDataDeniedOnQueue(const State& s) {
  std::optional<std::string> value = resolvedValue(s, kAPMConsentTypeAdUserData);
  if (!value) {
    std::optional<std::string> followed;
    if (s.delegated) {
      auto it = s.delegated->find(kAPMConsentTypeAdUserData);
      if (it != s.delegated->end() && it->second.asString()) followed = *it->second.asString();
    }
    auto followedValue = followed ? valueIn(s.consent, *followed) : std::nullopt;
    if (followedValue) {
      // The followed value is resolved like an own one: "eu_consent_policy" takes the followed
      // type's regional default, or "denied".
      if (*followedValue == kAPMConsentStatusEUConsentPolicy) followedValue = regionalValue(s, *followed);
      return *followedValue == kAPMConsentStatusDenied;
    }
    value = valueIn(s.defaults, kAPMConsentTypeAdUserData);
  }
  return value && *value == kAPMConsentStatusDenied;
}

std::map<std::string, int64_t>& digitTable(State& s) {
  if (!s.digits) {
    s.digits.emplace();
    for (const char* t : kTypes) (*s.digits)[t] = 0;
  }
  return *s.digits;
}

void refreshDiagnosticSources(State& s, bool fromCurrentSource) {
  auto& digits = digitTable(s);
  for (const char* type : kTypes) {
    auto value = valueIn(s.consent, type);
    if (value) {
      if (fromCurrentSource) digits[type] = APMConsentSettingsUtil::diagnosticSourceFromConsentSource(s.source);
      if (isEUPolicyValue(value, type)) digits[type] = kAPMConsentDiagnosticSourceEUConsentPolicy;
      continue;
    }
    std::string name = type;
    bool delegated = s.delegated && s.delegated->count(name);
    bool hasDefault = valueIn(s.defaults, name).has_value();
    bool storage = name.size() >= 8 && name.compare(name.size() - 8, 8, "_storage") == 0;
    if (name == kAPMConsentTypeAdUserData && delegated) {
      digits[type] = kAPMConsentDiagnosticSourceDelegated;
    } else if (hasDefault && !storage) {
      digits[type] = kAPMConsentDiagnosticSourceRemoteDefault;
    } else {
      digits[type] = kAPMConsentDiagnosticSourceNotSet;
    }
  }
}

void resetDiagnosticSources(State& s) {
  s.digits.reset();
  digitTable(s);
}

// Every read and write of the state holds this lock: a read made after a write sees it, and no
// caller pays a hop onto another thread (the engine reads consent several times per event).
std::recursive_mutex& stateMutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

// Any callable, called in place under the lock (not wrapped in a function object).
template <typename T, typename Read>
T readOnQueue(Read&& read) {
  std::lock_guard<std::recursive_mutex> lock(stateMutex());
  return read(state());
}

template <typename Write>
void writeOnQueue(Write&& write) {
  std::lock_guard<std::recursive_mutex> lock(stateMutex());
  write(state());
  ++state().writes;
}

char signalCharacter(const std::optional<std::string>& value) {
  if (value == std::string(kAPMConsentStatusGranted)) return '1';
  if (value == std::string(kAPMConsentStatusDenied)) return '0';
  return '-';
}

// The state with its per-event answers made for its current write count (under the lock).
const State& answered(State& s) {
  if (s.answersWrites == s.writes) return s;
  s.signals = "G1";
  s.signals.push_back(signalCharacter(valueIn(s.consent, kAPMConsentTypeAdStorage)));
  s.signals.push_back(signalCharacter(valueIn(s.consent, kAPMConsentTypeAnalyticsStorage)));
  s.analyticsStorageDenied = valueIn(s.consent, kAPMConsentTypeAnalyticsStorage) == std::string("denied");
  s.adUserDataDenied = isAdUserDataDeniedOnQueue(s);
  s.answersWrites = s.writes;
  return s;
}

}  // namespace

APMConsentSettingsUtil::Settings APMConsentSettingsUtil::consentSettings() {
  return readOnQueue<Settings>([](State& s) { return s.consent; });
}
APMConsentSettingsUtil::Settings APMConsentSettingsUtil::defaultSettings() {
  return readOnQueue<Settings>([](State& s) { return s.defaults; });
}
APMConsentSettingsUtil::Settings APMConsentSettingsUtil::delegatedSettings() {
  return readOnQueue<Settings>([](State& s) { return s.delegated; });
}
APMConsentSettingsUtil::Settings APMConsentSettingsUtil::regionalDefaults() {
  return readOnQueue<Settings>([](State& s) { return s.regional; });
}
int64_t APMConsentSettingsUtil::consentSource() {
  return readOnQueue<int64_t>([](State& s) { return s.source; });
}
int64_t APMConsentSettingsUtil::version() {
  return readOnQueue<int64_t>([](State& s) { return s.version; });
}

bool APMConsentSettingsUtil::isAdStorageDenied() {
  return readOnQueue<bool>([](State& s) { return valueIn(s.consent, kAPMConsentTypeAdStorage) == std::string("denied"); });
}

bool APMConsentSettingsUtil::isAnalyticsStorageDenied() {
  return readOnQueue<bool>([](State& s) { return answered(s).analyticsStorageDenied; });
}

bool APMConsentSettingsUtil::isAdUserDataDenied() {
  return readOnQueue<bool>([](State& s) { return answered(s).adUserDataDenied; });
}

std::optional<int64_t> APMConsentSettingsUtil::adPersonalization() {
  return readOnQueue<std::optional<int64_t>>([](State& s) -> std::optional<int64_t> {
    auto value = resolvedValue(s, kAPMConsentTypeAdPersonalization);
    if (!value) value = valueIn(s.defaults, kAPMConsentTypeAdPersonalization);
    if (value == std::string(kAPMConsentStatusDenied)) return 0;
    if (value == std::string(kAPMConsentStatusGranted)) return 1;
    return std::nullopt;
  });
}

std::string APMConsentSettingsUtil::consentSignals() {
  return readOnQueue<std::string>([](State& s) { return answered(s).signals; });
}

std::string APMConsentSettingsUtil::consentDiagnostics() {
  return readOnQueue<std::string>([](State& s) {
    if (s.diagnosticsWrites == s.writes) return s.diagnostics;
    refreshDiagnosticSources(s, false);
    bool noDelegationsOrDefaults = !s.delegated && !s.defaults;
    std::string text = "1";
    for (const char* type : kTypes) {
      int64_t digit = (*s.digits)[type];
      if (noDelegationsOrDefaults && !valueIn(s.consent, type)) digit = kAPMConsentDiagnosticSourceNotSet;
      text.push_back(static_cast<char>('0' + (digit >= 0 && digit <= 9 ? digit : 0)));
    }
    s.diagnosticsWrites = s.writes;
    s.diagnostics = text;
    return text;
  });
}

std::string APMConsentSettingsUtil::description() {
  return readOnQueue<std::string>([](State& s) {
    std::string text;
    for (const char* type : {kAPMConsentTypeAdStorage, kAPMConsentTypeAnalyticsStorage}) {
      if (!text.empty()) text += " ";
      text += std::string(type) + " is " + valueIn(s.consent, type).value_or(kAPMConsentStatusGranted) + ".";
    }
    for (const char* type : {kAPMConsentTypeAdUserData, kAPMConsentTypeAdPersonalization}) {
      auto value = valueIn(s.consent, type);
      if (!value) continue;
      std::string shown = *value;
      if (isEUPolicyValue(value, type)) shown = regionalValue(s, type) + " (eu_consent_policy)";
      text += " ";
      text += type;
      text += " is ";
      text += shown;
      text += ".";
    }
    return text;
  });
}

void APMConsentSettingsUtil::setConsentSettings(const Settings& settings) {
  writeOnQueue([settings](State& s) {
    s.consent = settings;
    if (!settings) {
      s.source = kAPMConsentSourceUnset;
      refreshDiagnosticSources(s, true);
    }
  });
}

void APMConsentSettingsUtil::setDefaultSettings(const Settings& settings) {
  writeOnQueue([settings](State& s) { s.defaults = settings; });
}

void APMConsentSettingsUtil::setDelegatedSettings(const Settings& settings) {
  writeOnQueue([settings](State& s) { s.delegated = settings; });
}

void APMConsentSettingsUtil::setRegionalDefaults(const Settings& settings) {
  writeOnQueue([settings](State& s) { s.regional = settings; });
}

void APMConsentSettingsUtil::setConsentSource(int64_t source) {
  writeOnQueue([source](State& s) {
    s.source = source;
    refreshDiagnosticSources(s, true);
  });
}

void APMConsentSettingsUtil::setVersion(int64_t version) {
  if (version != 1 && version != 2) return;
  writeOnQueue([version](State& s) { s.version = version; });
}

void APMConsentSettingsUtil::updateSettings(const platform::Dictionary& settings) {
  writeOnQueue([settings](State& s) {
    if (!s.consent) s.consent.emplace();
    for (const auto& [key, value] : settings) (*s.consent)[key] = value;
  });
}

void APMConsentSettingsUtil::updateSettings(const platform::Dictionary& settings, int64_t consentSource) {
  writeOnQueue([settings, consentSource](State& s) {
    if (!s.consent) s.consent.emplace();
    for (const auto& [key, value] : settings) (*s.consent)[key] = value;
    s.source = consentSource;
    // The digit table is made here when absent, so a type set before any refresh still says who
    // set it.
    auto& digits = digitTable(s);
    for (const auto& entry : settings) {
      if (isKnownType(entry.first)) digits[entry.first] = diagnosticSourceFromConsentSource(consentSource);
    }
  });
}

void APMConsentSettingsUtil::setDiagnosticSource(int64_t source, const std::string& forConsentType) {
  writeOnQueue([source, forConsentType](State& s) { digitTable(s)[forConsentType] = source; });
}

void APMConsentSettingsUtil::unsetAdPersonalization() {
  writeOnQueue([](State& s) {
    if (!s.consent || !s.consent->count(kAPMConsentTypeAdPersonalization)) return;
    s.consent->erase(kAPMConsentTypeAdPersonalization);
    digitTable(s)[kAPMConsentTypeAdPersonalization] = kAPMConsentDiagnosticSourceUnknown;
  });
}

void APMConsentSettingsUtil::clearAllSettings() {
  writeOnQueue([](State& s) {
    s.source = kAPMConsentSourceUnset;
    s.consent.reset();
    s.defaults.reset();
    s.delegated.reset();
    s.regional.reset();
    resetDiagnosticSources(s);
  });
}

void APMConsentSettingsUtil::resetForTesting() {
  std::lock_guard<std::recursive_mutex> lock(stateMutex());
  state() = State();
}

platform::Dictionary APMConsentSettingsUtil::consentSettingsFromDictionary(const platform::Dictionary& dictionary) {
  platform::Dictionary result;
  for (const char* type : kTypes) {
    auto it = dictionary.find(type);
    if (it != dictionary.end()) result[type] = it->second;
  }
  return result;
}

platform::Dictionary APMConsentSettingsUtil::consentSettingsFromPlist() {
  struct Key {
    const char* plistKey;
    const char* type;
  } keys[] = {{kAPMDefaultAllowAdStorageKey, kAPMConsentTypeAdStorage},
              {kAPMDefaultAllowAnalyticsStorageKey, kAPMConsentTypeAnalyticsStorage},
              {kAPMDefaultAllowAdUserDataKey, kAPMConsentTypeAdUserData},
              {kAPMDefaultAllowAdPersonalizationSignalsKey, kAPMConsentTypeAdPersonalization}};
  platform::Dictionary result;
  auto bundle = platform::Bundle::main();
  for (const auto& key : keys) {
    auto value = bundle->objectForInfoDictionaryKey(key.plistKey);
    if (!value) continue;
    std::string type = key.type;
    if (type == kAPMConsentTypeAdPersonalization && !value->isString()) continue;
    if (knownValue(&*value) == std::string(kAPMConsentStatusEUConsentPolicy)) {
      if (isRegionalType(type)) result[type] = kAPMConsentStatusEUConsentPolicy;
      continue;
    }
    if (!value->isString() && !value->isNumber()) continue;
    result[type] = value->boolValue() ? kAPMConsentStatusGranted : kAPMConsentStatusDenied;
  }
  return result;
}

bool APMConsentSettingsUtil::didAdUserDataConsentChange(bool previousDenial) {
  return isAdUserDataDenied() != previousDenial;
}

bool APMConsentSettingsUtil::isConsentSourceEqualPriority(int64_t source) {
  int64_t current = consentSource();
  if (source == current) return true;
  return (source == kAPMConsentSourceTCF && current == kAPMConsentSourceThirdParty) ||
         (source == kAPMConsentSourceThirdParty && current == kAPMConsentSourceTCF);
}

bool APMConsentSettingsUtil::isConsentSourceHigherPriority(int64_t source) {
  return isConsentSourceEqualPriority(source) || consentSource() >= source;
}

int64_t APMConsentSettingsUtil::diagnosticSourceFromConsentSource(int64_t source) {
  switch (source) {
    case kAPMConsentSourceTCF:
      return kAPMConsentDiagnosticSourceTCF;
    case kAPMConsentSourceThirdParty:
    case kAPMConsentSourceMeasurementAPI:
      return kAPMConsentDiagnosticSourceAPI;
    case kAPMConsentSourceInfoPlist:
      return kAPMConsentDiagnosticSourceInfoPlist;
    case kAPMConsentSourceStartOptions:
      return kAPMConsentDiagnosticSourceStartOptions;
    default:
      return kAPMConsentDiagnosticSourceUnknown;
  }
}
