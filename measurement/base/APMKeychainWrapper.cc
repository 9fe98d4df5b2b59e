/*
 * Reads, writes and deletes one string per identifier and app ID as a generic-password keychain
 * item, matched by service set to the app ID and by the generic attribute and account both set to
 * the identifier. The first read in the process first runs a migration that writes those two
 * attributes onto an item found without string values for them. upsertKeychainValue reads through
 * that same path to choose between update and add.
 */
#include "measurement/base/APMKeychainWrapper.h"

#include <mutex>

#include "platform/security/keychain.h"

namespace {

std::mutex gMigrationMutex;
// Set before the migration runs, so it is tried at most once per process even if it does nothing;
// only resetMigrationForTesting clears it.
bool gMigrated = false;

}  // namespace

std::optional<platform::Dictionary> APMKeychainWrapper::searchDirectoryForIdentifier(const std::string& identifier,
                                                                                     const std::string& withAppID) {
  // An empty identifier or app ID gives no query, so every caller does nothing, answers none or
  // returns false.
  if (identifier.empty() || withAppID.empty()) return std::nullopt;
  return platform::Dictionary{
      {platform::kSecClass, platform::kSecClassGenericPassword},
      {platform::kSecAttrService, withAppID},
      {platform::kSecAttrGeneric, identifier},
      {platform::kSecAttrAccount, identifier},
  };
}

std::optional<platform::Data> APMKeychainWrapper::keychainDataWithIdentifier(const std::string& identifier,
                                                                             const std::string& appID) {
  auto query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return std::nullopt;
  (*query)[platform::kSecMatchLimit] = platform::kSecMatchLimitOne;
  (*query)[platform::kSecReturnData] = platform::Object::boolean(true);
  platform::Object result;
  // Any status other than success, including not found, answers none.
  if (platform::Keychain().copyMatching(*query, &result) != platform::errSecSuccess) return std::nullopt;
  // A result that is not data answers none.
  if (const platform::Data* data = result.asData()) return *data;
  return std::nullopt;
}

std::optional<std::string> APMKeychainWrapper::keychainValueWithIdentifier(const std::string& identifier,
                                                                          const std::string& appID) {
  {
    std::lock_guard<std::mutex> lock(gMigrationMutex);
    if (!gMigrated) {
      // The migration runs while the lock is held, so concurrent first reads wait until it ends.
      gMigrated = true;
      migrateKeychainDataToStringWithIdentifier(identifier, appID);
    }
  }
  auto data = keychainDataWithIdentifier(identifier, appID);
  // Empty data reads as no value; the bytes are copied into the string with no encoding check.
  if (!data || data->empty()) return std::nullopt;
  return std::string(data->begin(), data->end());
}

bool APMKeychainWrapper::upsertKeychainValue(const platform::Object& value, const std::string& withIdentifier,
                                             const std::string& appID) {
  const std::string* text = value.asString();
  // Only non-empty strings are stored; a number or empty text returns false without touching the
  // keychain.
  if (!text || text->empty()) return false;
  auto query = searchDirectoryForIdentifier(withIdentifier, appID);
  if (!query) return false;
  platform::Object bytes = platform::Object::data(std::string_view(*text));
  (*query)[platform::kSecValueData] = bytes;
  (*query)[platform::kSecAttrAccessible] = platform::kSecAttrAccessibleAlwaysThisDeviceOnly;
  platform::Keychain keychain;
  // This read can run the one-time migration before the write.
  auto stored = keychainValueWithIdentifier(withIdentifier, appID);
  platform::OSStatus status;
  if (stored && !stored->empty()) {
    // The new data moves from the match query to the attributes to update; the accessibility
    // attribute stays in the match.
    query->erase(platform::kSecValueData);
    status = keychain.update(*query, {{platform::kSecValueData, bytes}});
  } else {
    status = keychain.add(*query);
    // An item that exists but held no readable string (empty data) is updated instead of
    // failing on every later write.
    if (status == platform::errSecDuplicateItem) {
      query->erase(platform::kSecValueData);
      // The accessibility attribute is dropped too, so the match does not require the one the add
      // asked for.
      query->erase(platform::kSecAttrAccessible);
      status = keychain.update(*query, {{platform::kSecValueData, bytes}});
    }
  }
  return status == platform::errSecSuccess;
}

void APMKeychainWrapper::deleteKeychainValueWithIdentifier(const std::string& identifier, const std::string& appID) {
  auto query = searchDirectoryForIdentifier(identifier, appID);
  // The removal's status is ignored.
  if (query) platform::Keychain().remove(*query);
}

bool APMKeychainWrapper::isMigrationNeededForIdentifier(const std::string& identifier,
                                                        const std::string& withAppID) {
  if (identifier.empty() || withAppID.empty()) return false;
  platform::Dictionary query = {
      {platform::kSecClass, platform::kSecClassGenericPassword},
      {platform::kSecAttrService, withAppID},
      {platform::kSecAttrGeneric, identifier},
      {platform::kSecAttrAccount, identifier},
      {platform::kSecMatchLimit, platform::kSecMatchLimitOne},
      {platform::kSecReturnData, platform::Object::boolean(true)},
      {platform::kSecReturnAttributes, platform::Object::boolean(true)},
  };
  platform::Object result;
  // A missing item or any failed lookup means no migration.
  if (platform::Keychain().copyMatching(query, &result) != platform::errSecSuccess) return false;
  const platform::Object* account = result.get(platform::kSecAttrAccount);
  const platform::Object* generic = result.get(platform::kSecAttrGeneric);
  // Migration is needed when either attribute is missing or is not a string.
  if (!account || !account->isString()) return true;
  return !generic || !generic->isString();
}

void APMKeychainWrapper::migrateKeychainDataToStringWithIdentifier(const std::string& identifier,
                                                                   const std::string& withAppID) {
  if (!isMigrationNeededForIdentifier(identifier, withAppID)) return;
  auto data = keychainDataWithIdentifier(identifier, withAppID);
  if (!data || data->empty()) return;
  auto query = searchDirectoryForIdentifier(identifier, withAppID);
  if (!query) return;
  // Only the two attributes are rewritten; the stored data is left as it is.
  platform::Keychain().update(*query, {{platform::kSecAttrGeneric, identifier}, {platform::kSecAttrAccount, identifier}});
}

void APMKeychainWrapper::resetMigrationForTesting() {
  std::lock_guard<std::mutex> lock(gMigrationMutex);
  // Lets the next read run the migration again.
  gMigrated = false;
}
