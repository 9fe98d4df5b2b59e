/*
 * Builds the unchanging VLXOptions from two sources. The service-info plist supplies the required
 * app ID: defaultOptions finds it in the main bundle, or optionsWithContentsOfFile takes it as a
 * path. The main bundle's Info.plist supplies the two analytics collection switches.
 * defaultOptions only resolves the path and hands it on, so both entry points share one validation
 * sequence. Each failure fills `error` with a code from kVLXErrorDomain and returns null, and
 * nothing is cached, so every call reads the files again.
 */
#include "platform/core/VLXOptions.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"

namespace {

// Puts the message under the localized-description key, so callers read it back as the error's
// description.
platform::Error optionsError(int64_t code, const std::string& description) {
  return platform::Error(kVLXErrorDomain, code,
                         platform::Dictionary{{platform::kLocalizedDescriptionKey, platform::Object(description)}});
}

// A number's boolean, or `fallback` when the key is absent or holds another kind.
bool infoSwitch(const platform::Bundle& bundle, const char* key, bool fallback) {
  std::optional<platform::Object> value = bundle.objectForInfoDictionaryKey(key);
  // Only the kind is checked, not its spelling: a string value such as "NO" is not parsed and
  // yields `fallback`.
  if (!value || !value->isNumber()) return fallback;
  return value->boolValue();
}

}  // namespace

VLXOptions::VLXOptions(std::string vorlixAppID, bool analyticsCollectionEnabled, bool analyticsCollectionDeactivated)
    : vorlixAppID_(std::move(vorlixAppID)),
      analyticsCollectionEnabled_(analyticsCollectionEnabled),
      analyticsCollectionDeactivated_(analyticsCollectionDeactivated) {}

std::shared_ptr<VLXOptions> VLXOptions::defaultOptions(platform::Error* error) {
  std::optional<std::string> path =
      platform::Bundle::main()->pathForResource(kVLXServiceInfoResourceName, kVLXServiceInfoResourceType);
  // The message names the resource it looked for, e.g. "Could not locate configuration file:
  // 'VorlixService-Info.plist'.", under code ServiceInfoMissing.
  if (!path) {
    platform::setError(error, optionsError(kVLXErrorCodeServiceInfoMissing,
                                           std::string("Could not locate configuration file: '") +
                                               kVLXServiceInfoResourceName + "." + kVLXServiceInfoResourceType +
                                               "'."));
    return nullptr;
  }
  // `error` is passed on unchanged, so a read or app-ID failure fills it with that step's own
  // code.
  return optionsWithContentsOfFile(*path, error);
}

std::shared_ptr<VLXOptions> VLXOptions::optionsWithContentsOfFile(const std::string& path, platform::Error* error) {
  platform::Error readError;
  std::optional<platform::Object> contents = platform::readPlistFile(path, &readError);
  if (!contents || !contents->isDictionary()) {
    // readError only describes a failed read; a file that parsed to an array or string has no read
    // error, so a fixed reason is used instead.
    std::string reason = contents ? "it does not hold a dictionary" : readError.description();
    platform::setError(error, optionsError(kVLXErrorCodeServiceInfoInvalid,
                                           "The configuration file '" + path + "' cannot be read: " + reason));
    return nullptr;
  }
  const platform::Object* appID = contents->get(kVLXServiceInfoAppIDKey);
  // An empty string counts as missing, so VORLIX_APP_ID = "" fails with kVLXErrorCodeMissingAppID
  // just like an absent key.
  if (!appID || !appID->isString() || appID->asString()->empty()) {
    platform::setError(error, optionsError(kVLXErrorCodeMissingAppID,
                                           std::string("The configuration file '") + path + "' has no " +
                                               kVLXServiceInfoAppIDKey + " (a non-empty string)."));
    return nullptr;
  }
  // The switches always come from the main bundle, even when `path` points elsewhere; absent or
  // non-number values give enabled = true and deactivated = false.
  std::shared_ptr<platform::Bundle> bundle = platform::Bundle::main();
  return std::make_shared<VLXOptions>(*appID->asString(), infoSwitch(*bundle, kVLXInfoCollectionEnabledKey, true),
                                      infoSwitch(*bundle, kVLXInfoCollectionDeactivatedKey, false));
}
