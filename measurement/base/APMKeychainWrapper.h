// APMKeychainWrapper: generic-password keychain items that survive a reinstall, one per
// identifier and app ID: service = app ID, generic = account = identifier, value = the UTF-8
// bytes of a string, accessible "always, this device only". Items written by earlier versions
// may hold the generic and account attributes as data; the first read of the process rewrites
// them as strings.
//
// All calls run synchronously on the caller's thread and report failure by their answer only
// (nothing is logged).
#ifndef MEASUREMENT_BASE_APMKEYCHAINWRAPPER_H_
#define MEASUREMENT_BASE_APMKEYCHAINWRAPPER_H_

#include <optional>
#include <string>

#include "platform/foundation/object.h"

class APMKeychainWrapper {
 public:
  // Stores `value` (a non-empty string): updates the existing item, else adds one. True exactly
  // when the keychain reports success.
  static bool upsertKeychainValue(const platform::Object& value, const std::string& withIdentifier,
                                  const std::string& appID);
  // The stored string; none when there is no item or its data is empty. The first call of the
  // process first migrates the item it asks for.
  static std::optional<std::string> keychainValueWithIdentifier(const std::string& identifier,
                                                                const std::string& appID);
  static void deleteKeychainValueWithIdentifier(const std::string& identifier, const std::string& appID);
  static std::optional<platform::Data> keychainDataWithIdentifier(const std::string& identifier,
                                                                  const std::string& appID);
  // The query of the item; none when the identifier or the app ID is empty.
  static std::optional<platform::Dictionary> searchDirectoryForIdentifier(const std::string& identifier,
                                                                          const std::string& withAppID);
  static bool isMigrationNeededForIdentifier(const std::string& identifier, const std::string& withAppID);
  static void migrateKeychainDataToStringWithIdentifier(const std::string& identifier, const std::string& withAppID);

  // Lets the next read run the once-per-process migration again (a relaunch inside one test).
  static void resetMigrationForTesting();
};

#endif  // MEASUREMENT_BASE_APMKEYCHAINWRAPPER_H_
