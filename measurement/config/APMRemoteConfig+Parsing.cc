// Taking in a measurement configuration: storing a fetched one, loading the stored one, and
// applying either to the settings cache and to what the getters of this file answer.
//
// Applying builds a new settings cache and a new Parsed aside, then swaps both in under one lock:
// a getter on another thread sees the old configuration or the new one, never a mixture, and
// never puts a value of the old one into the new cache.
#include <algorithm>
#include <map>
#include <utility>

#include "measurement/base/APMIsPublicName.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfig+Parsed.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/config/APMRemoteConfigExperiments.h"
#include "measurement/messages/APMPBConsentConfig.h"
#include "measurement/messages/APMPBConsentDefaultEntry.h"
#include "measurement/messages/APMPBConsentDelegationEntry.h"
#include "measurement/messages/APMPBCorePlatformServiceEntry.h"
#include "measurement/messages/APMPBDataControl.h"
#include "measurement/messages/APMPBEventConfig.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/messages/APMPBProgram.h"
#include "measurement/messages/APMPBPsmSetting.h"
#include "measurement/messages/APMPBSetting.h"
#include "measurement/messages/APMPBSqtrSetting.h"
#include "measurement/script/APMPEventEditing.h"
#include "measurement/script/APMPRuntime.h"
#include "measurement/script/APMPixieLogger.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/bundle.h"
#include "platform/utilities/QPLMutableDictionary.h"

namespace {

// The module names under which the event-editing program finds the settings, the app metadata and
// the logger.
constexpr const char* kRemoteConfigModule = "internal.remoteConfig";
constexpr const char* kAppMetadataModule = "internal.appMetadata";
constexpr const char* kLoggerModule = "internal.logger";

// The private-set-membership settings message's fields and the settings they stand for.
constexpr std::pair<int32_t, const char*> kPSMSettingKeys[] = {
    {APMPBPsmSetting::kPrefixEmail, "measurement.psm_prefix_email"},
    {APMPBPsmSetting::kPrefixPhone, "measurement.psm_prefix_phone"},
    {APMPBPsmSetting::kSigninDelay, "measurement.psm_signin_delay"},
};

// What a script sees of a setting: the text as the configuration sent it, or the text of the
// number it was read as.
std::optional<std::string> settingText(const QPLMutableDictionary& settings, const std::string& key) {
  // A string is returned as sent and a number as its text; any other type gives none.
  const std::optional<platform::Object> value = settings.objectForKey(key);
  if (!value) return std::nullopt;
  if (const std::string* text = value->asString()) return *text;
  if (const platform::Number* number = value->asNumber()) return number->stringValue();
  return std::nullopt;
}

platform::Object::Dictionary appMetadata() {
  // Each call builds a new dictionary, so the app version reflects the identity at the time of the
  // call.
  platform::Object::Dictionary metadata{
      {"platform", platform::Object("ios")},
      {"package_name", platform::Object(platform::Bundle::main()->bundleIdentifier())},
      {"kvq_version", platform::Object::integer(APMIdentity::varErivuzororuLibraryVersion())},
  };
  // app_version is added only when an identity exists and knows the version.
  if (const auto identity = APMIdentity::sharedInstance()) {
    if (const std::optional<std::string>& version = identity->appVersion()) {
      metadata["app_version"] = platform::Object(*version);
    }
  }
  return metadata;
}

}  // namespace

// Maps a consent type code to its name; any other code gives an empty string.
std::string APMConsentTypeStringFromCode(int32_t code) {
  switch (code) {
    case APMPBConsentDefaultEntry::kConsentTypeAdStorage:
      return kAPMConsentTypeAdStorage;
    case APMPBConsentDefaultEntry::kConsentTypeAnalyticsStorage:
      return kAPMConsentTypeAnalyticsStorage;
    case APMPBConsentDefaultEntry::kConsentTypeAdUserData:
      return kAPMConsentTypeAdUserData;
    case APMPBConsentDefaultEntry::kConsentTypeAdPersonalization:
      return kAPMConsentTypeAdPersonalization;
    default:
      return "";
  }
}

// Only granted and denied have names; any other code gives an empty string.
std::string APMConsentStatusStringFromCode(int32_t code) {
  switch (code) {
    case APMPBConsentDefaultEntry::kConsentValueGranted:
      return kAPMConsentStatusGranted;
    case APMPBConsentDefaultEntry::kConsentValueDenied:
      return kAPMConsentStatusDenied;
    default:
      return "";
  }
}

// ---- Storing and loading ----

bool APMRemoteConfig::updateMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config) {
  // Checks that the caller is on a background thread.
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  // The default instance can neither store nor apply a configuration.
  if (isDefaultInstance_) {
    APMLog(2, kAPMRemoteConfigCodeUpdateDefaultInstance, "Cannot update the default measurement configuration");
    return false;
  }
  if (!config) {
    APMLog(5, kAPMRemoteConfigCodeUpdateEmptyConfig, "Cannot set empty measurement config to database");
    return false;
  }
  // A configuration without an app ID is compared as an empty string.
  if (NANOGetString(config, APMPBMeasurementConfig::kKvqAppId).value_or("") != appID_) {
    APMLog(2, kAPMRemoteConfigCodeUpdateAppIDMismatch,
           "Cannot set measurement config when Vorlix App ID does not match");
    return false;
  }
  // A configuration that is not stored is not applied either: what applies now must be what the
  // next launch loads.
  platform::Error error;
  // A missing database counts as a failed store.
  const bool stored = database_ && database_->storeMeasurementConfig(config, &error);
  if (!stored) {
    // When the database reported no error, a generic operation-failed error is logged in its
    // place.
    if (error.domain().empty()) {
      error = apm_errorWithCode(kAPMMeasurementErrorCodeOperationFailed, "The configuration was not stored");
    }
    APMLog(1, kAPMRemoteConfigCodeStoreFailed, "Cannot store config into the database", error.toObject());
    return false;
  }
  // Every condition under which parsing returns false was already rejected above, so a stored
  // configuration is applied and true is returned.
  parseRemoteConfigFromMeasurementConfig(config);
  return true;
}

std::shared_ptr<APMPBMeasurementConfig> APMRemoteConfig::measurementConfigFromDatabase() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  if (isDefaultInstance_) {
    APMLog(2, kAPMRemoteConfigCodeLoadDefaultInstance,
           "Cannot retrieve a measurement configuration from the database for the default instance");
    return nullptr;
  }
  std::shared_ptr<APMPBMeasurementConfig> config;
  platform::Error error;
  // A missing database and a failed read are logged alike, and both give null.
  if (!database_ || !database_->storedMeasurementConfig(&config, &error)) {
    APMLog(2, kAPMRemoteConfigCodeLoadFailed, "Cannot retrieve configuration data from database. Error",
           error.toObject());
    return nullptr;
  }
  // A successful read may still find nothing stored. That null is returned and logged only at
  // level 7.
  if (!config) {
    APMLog(7, kAPMRemoteConfigCodeNothingStored,
           "Configuration was not found in database. The configuration will be fetched from the network when "
           "necessary");
  }
  return config;
}

// ---- Applying ----

bool APMRemoteConfig::parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config) {
  if (!config) {
    APMLog(2, kAPMRemoteConfigCodeParseEmptyConfig, "Cannot parse empty measurement config. Using default values");
    return false;
  }
  // No log here, unlike the null case above.
  if (isDefaultInstance_ || NANOGetString(config, APMPBMeasurementConfig::kKvqAppId).value_or("") != appID_) {
    return false;
  }
  // The new cache and the new Parsed are filled without holding mutex_. Readers keep seeing the
  // old ones until the swap below.
  auto settings = std::make_shared<QPLMutableDictionary>();
  auto parsed = std::make_shared<Parsed>();

  // Settings: later entries of a key replace earlier ones.
  for (const auto& setting : NANOGetArray<std::shared_ptr<APMPBSetting>>(config, APMPBMeasurementConfig::kSettings)) {
    const std::optional<std::string> key = NANOGetString(setting, APMPBSetting::kName);
    const std::optional<std::string> value =
        NANOHasField(setting, APMPBSetting::kValue) ? NANOGetString(setting, APMPBSetting::kValue) : std::nullopt;
    // A setting needs a non-empty name and a value field, but an empty value string is kept.
    // Example: entries a=1 then a=2 leave a=2.
    if (!key || key->empty() || !value) {
      APMLog(5, kAPMRemoteConfigCodeEmptyCacheValue, "Cannot cache empty configuration value");
      continue;
    }
    settings->setObject(platform::Object(*value), *key);
  }

  // Per-event configs, under the internal name of a public name.
  for (const auto& entry :
       NANOGetArray<std::shared_ptr<APMPBEventConfig>>(config, APMPBMeasurementConfig::kEventConfig)) {
    const std::string name = NANOGetString(entry, APMPBEventConfig::kName).value_or("");
    if (name.empty()) {
      APMLog(5, kAPMRemoteConfigCodeEmptyEventConfigName,
             "Cannot cache event configuration with an empty configuration name");
      continue;
    }
    // Each of the three flags stays unset unless its field is present, so an absent field is
    // distinct from false or 0.
    APMRemoteEventConfig eventConfig{name, std::nullopt, std::nullopt, std::nullopt};
    if (NANOHasField(entry, APMPBEventConfig::kBlocklisted)) {
      eventConfig.blocklisted = NANOGetBool(entry, APMPBEventConfig::kBlocklisted);
    }
    if (NANOHasField(entry, APMPBEventConfig::kCustomConversion)) {
      eventConfig.customConversion = NANOGetBool(entry, APMPBEventConfig::kCustomConversion);
    }
    if (NANOHasField(entry, APMPBEventConfig::kSamplingRate)) {
      eventConfig.samplingRate = NANOGetInt32(entry, APMPBEventConfig::kSamplingRate);
    }
    const std::string* internal = APMNameTableLookup(APMPublicToInternalEventNames(), name);
    // A public name is stored under its internal name and any other name as is. A later entry for
    // the same key replaces the earlier one.
    parsed->eventConfigs[internal ? *internal : name] = std::move(eventConfig);
  }

  if (NANOHasField(config, APMPBMeasurementConfig::kVersion)) {
    // Without this field, version() answers -1.
    parsed->version = NANOGetInt64(config, APMPBMeasurementConfig::kVersion);
    APMLog(7, kAPMRemoteConfigCodeParsed, "Successfully parsed a configuration. Version",
           platform::Object::integer(*parsed->version));
  }

  // The program's settings module captures this same cache pointer, so the PSM values added below
  // are visible to it as well.
  parsed->eventEditing = makeEventEditing(*config, settings);

  for (const auto& control :
       NANOGetArray<std::shared_ptr<APMPBDataControl>>(config, APMPBMeasurementConfig::kDataControls)) {
    // Data controls without a name are skipped, and order and duplicates are kept.
    if (auto name = NANOGetString(control, APMPBDataControl::kName)) parsed->dataControls.push_back(std::move(*name));
  }

  // Consent parts. A configuration without them leaves the region flag as it was.
  if (const auto consent = NANOGetMessage<APMPBConsentConfig>(config, APMPBMeasurementConfig::kConsentConfig)) {
    // When the consent message is present, the region flag is read from it.
    parsed->isDMARegion = NANOGetBool(consent, APMPBConsentConfig::kDmaRegion);
    for (const auto& entry :
         NANOGetArray<std::shared_ptr<APMPBConsentDefaultEntry>>(consent, APMPBConsentConfig::kDefaults)) {
      // Keys are consent type names and values are status names; a repeated type keeps its last
      // value.
      parsed->consentDefaults[APMConsentTypeStringFromCode(NANOGetInt32(entry, APMPBConsentDefaultEntry::kConsentType))] =
          platform::Object(APMConsentStatusStringFromCode(NANOGetInt32(entry, APMPBConsentDefaultEntry::kConsentValue)));
    }
    for (const auto& entry :
         NANOGetArray<std::shared_ptr<APMPBConsentDelegationEntry>>(consent, APMPBConsentConfig::kDelegations)) {
      // Maps a consent type to the type it is delegated to, both as names.
      parsed->consentDelegations[APMConsentTypeStringFromCode(
          NANOGetInt32(entry, APMPBConsentDelegationEntry::kConsentType))] =
          platform::Object(APMConsentTypeStringFromCode(NANOGetInt32(entry, APMPBConsentDelegationEntry::kDelegatedToType)));
    }
    // A set, so repeated service names collapse to one.
    for (const auto& entry : NANOGetArray<std::shared_ptr<APMPBCorePlatformServiceEntry>>(
             consent, APMPBConsentConfig::kCorePlatformServices)) {
      if (auto name = NANOGetString(entry, APMPBCorePlatformServiceEntry::kName)) {
        parsed->corePlatformServices.insert(std::move(*name));
      }
    }
    for (const auto& entry :
         NANOGetArray<std::shared_ptr<APMPBConsentDefaultEntry>>(consent, APMPBConsentConfig::kEnforcedDefaults)) {
      // Enforced defaults fill regionalDefaults, shaped like consentDefaults.
      parsed->regionalDefaults[APMConsentTypeStringFromCode(NANOGetInt32(entry, APMPBConsentDefaultEntry::kConsentType))] =
          platform::Object(APMConsentStatusStringFromCode(NANOGetInt32(entry, APMPBConsentDefaultEntry::kConsentValue)));
    }
  } else {
    // Reads the current configuration through parsed(), which takes mutex_. It must run before the
    // lock below is taken, because locking the non-recursive std::mutex twice on one thread would
    // deadlock. With no configuration yet, the flag is true.
    parsed->isDMARegion = isDMARegion();
  }

  // The private-set-membership settings replace settings of the same key. They go in as text, so
  // that their getters check them against the settings' bounds like any server value.
  if (const auto psm = NANOGetMessage<APMPBPsmSetting>(config, APMPBMeasurementConfig::kPsmSetting)) {
    for (const auto& [field, key] : kPSMSettingKeys) {
      if (NANOHasField(psm, field)) {
        // Example: a prefix-email field of 5 is stored as the text "5" under
        // measurement.psm_prefix_email.
        settings->setObject(platform::Object(platform::Number::int64(NANOGetInt32(psm, field)).stringValue()), key);
      }
    }
  }

  // None when the field is absent, and uploadURL() then keeps the bare host.
  parsed->uploadSubdomain = NANOGetString(config, APMPBMeasurementConfig::kUploadSubdomain);
  if (const auto sqtr = NANOGetMessage<APMPBSqtrSetting>(config, APMPBMeasurementConfig::kSqtrSetting)) {
    // Missing strings become empty. An empty upload URL later turns tagging off, and an empty
    // server info suppresses the header.
    parsed->sqtr = Parsed::SQTR{NANOGetString(sqtr, APMPBSqtrSetting::kUploadUrl).value_or(""),
                                NANOGetString(sqtr, APMPBSqtrSetting::kServerInfo).value_or(""),
                                NANOGetString(sqtr, APMPBSqtrSetting::kAttUploadUrl).value_or(""),
                                NANOGetInt32(sqtr, APMPBSqtrSetting::kRolloutPercentage)};
  }

  // The previous configuration (and its event-editing runtime) is released outside the lock.
  std::shared_ptr<const Parsed> previous = std::move(parsed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cachedValueByRemoteConfigKeys_ = std::move(settings);
    // Called with mutex_ held and the new cache already in place.
    settingsChangedLocked();
    std::swap(parsed_, previous);
  }
  return true;
}

std::shared_ptr<APMPEventEditing> APMRemoteConfig::makeEventEditing(
    const APMPBMeasurementConfig& config, const std::shared_ptr<QPLMutableDictionary>& settings) {
  // With no programs there is no event editing, and eventEditing() answers null.
  const auto programs = NANOGetArray<std::shared_ptr<APMPBProgram>>(config, APMPBMeasurementConfig::kDynamicEventEditing);
  if (programs.empty()) return nullptr;
  auto editing = std::make_shared<APMPEventEditing>();
  // The program reads the settings of the configuration it came with.
  editing->setModuleCreator(
      [settings](APMPObjectManager& manager) -> std::optional<APMPRuntimeValue> {
        return APMPRuntimeValue(APMPMakeKeyValueStore(
            manager, kRemoteConfigModule, [settings](const std::string& key) { return settingText(*settings, key); }));
      },
      kRemoteConfigModule);
  editing->setModuleCreator(
      [](APMPObjectManager& manager) -> std::optional<APMPRuntimeValue> {
        // appMetadata is handed over as a function, not as a built dictionary.
        return APMPRuntimeValue(APMPMakeObjectProvider(manager, kAppMetadataModule, appMetadata));
      },
      kAppMetadataModule);
  editing->setModuleCreator(
      [](APMPObjectManager& manager) -> std::optional<APMPRuntimeValue> {
        // Each module creation gets its own logger.
        return APMPRuntimeValue(APMPMakeMessageLogger(manager, std::make_shared<APMPixieLogger>()));
      },
      kLoggerModule);
  platform::Error error;
  // loadProgram is given only the first program. A null first program is logged as a failure with
  // the untouched error, and the instance is discarded.
  if (!programs.front() || !editing->loadProgram(*programs.front(), &error)) {
    APMLog(1, kAPMRemoteConfigCodeEventEditingFailed, "Failed to initiate event editing instance", error.toObject());
    return nullptr;
  }
  APMLog(7, kAPMRemoteConfigCodeEventEditingLoaded, "Loading Event Modification and Creation programs",
         platform::Object::integer(static_cast<int64_t>(programs.size())));
  return editing;
}

// ---- What the configuration says ----

std::shared_ptr<const APMRemoteConfig::Parsed> APMRemoteConfig::parsed() const {
  // Only the pointer copy is guarded. A Parsed is never changed after the swap, so callers read it
  // without the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  return parsed_;
}

std::optional<APMRemoteEventConfig> APMRemoteConfig::eventConfigWithName(const std::string& name) {
  if (name.empty()) {
    APMLog(5, kAPMRemoteConfigCodeEmptyEventName, "Cannot find event config with empty event name");
    return std::nullopt;
  }
  const auto state = parsed();
  if (!state) return std::nullopt;
  // The lookup is by the stored key, which for a public name is its internal name.
  const auto it = state->eventConfigs.find(name);
  if (it == state->eventConfigs.end()) return std::nullopt;
  return it->second;
}

bool APMRemoteConfig::isEventBlocklisted(const std::string& name) {
  const std::optional<APMRemoteEventConfig> config = eventConfigWithName(name);
  // An explicit blocklist flag of true wins. Otherwise, including an explicit false, the general
  // public or internal blocklist decides.
  if (config && config->blocklisted.value_or(false)) return true;
  return APMIsPublicName(name) ? blocklistPublic() : blocklistInternal();
}

bool APMRemoteConfig::isEventCustomConversion(const std::string& name) {
  const std::optional<APMRemoteEventConfig> config = eventConfigWithName(name);
  return config && config->customConversion.value_or(false);
}

bool APMRemoteConfig::eventHasSamplingRate(const std::string& name) {
  const std::optional<APMRemoteEventConfig> config = eventConfigWithName(name);
  return config && config->samplingRate.has_value();
}

int32_t APMRemoteConfig::samplingRateForEvent(const std::string& name) {
  const std::optional<APMRemoteEventConfig> config = eventConfigWithName(name);
  if (!config || !config->samplingRate) return 1;
  const int32_t rate = *config->samplingRate;
  // Rates below 2 or above 65535 mean no sampling: 0 and 70000 give 1, while 10 gives 10.
  return rate >= 2 && rate <= 65535 ? rate : 1;
}

int64_t APMRemoteConfig::version() const {
  const auto state = parsed();
  // -1 when there is no configuration or the configuration had no version.
  return state && state->version ? *state->version : -1;
}

std::optional<std::string> APMRemoteConfig::uploadSubdomain() const {
  const auto state = parsed();
  return state ? state->uploadSubdomain : std::nullopt;
}

std::vector<std::string> APMRemoteConfig::dataControls() const {
  const auto state = parsed();
  return state ? state->dataControls : std::vector<std::string>();
}

platform::Dictionary APMRemoteConfig::consentDefaults() const {
  const auto state = parsed();
  return state ? state->consentDefaults : platform::Dictionary();
}

platform::Dictionary APMRemoteConfig::consentDelegations() const {
  const auto state = parsed();
  return state ? state->consentDelegations : platform::Dictionary();
}

platform::Dictionary APMRemoteConfig::regionalDefaults() const {
  const auto state = parsed();
  return state ? state->regionalDefaults : platform::Dictionary();
}

std::set<std::string> APMRemoteConfig::corePlatformServices() const {
  const auto state = parsed();
  return state ? state->corePlatformServices : std::set<std::string>();
}

bool APMRemoteConfig::isDMARegion() const {
  const auto state = parsed();
  // True until a configuration says otherwise.
  return state ? state->isDMARegion : true;
}

std::shared_ptr<APMPEventEditing> APMRemoteConfig::eventEditing() const {
  const auto state = parsed();
  return state ? state->eventEditing : nullptr;
}

std::vector<uint32_t> APMRemoteConfig::experimentIDs() const {
  // Experiment IDs come from experiments_, not from the parsed configuration.
  return experiments_ ? experiments_->experimentIDs() : std::vector<uint32_t>();
}
