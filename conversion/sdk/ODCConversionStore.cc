/*
 * Keeps the store's dictionary in memory, loaded once in `create` from the binary property list,
 * and rewrites the whole file on every change. Typed getters check that their key holds the right
 * kind of value; a wrong kind is logged and erased, and reads as none. Setters first read the
 * current value through the getter and skip the write when nothing changes. Each successful write
 * then marks the file excluded from backup.
 */
#include "conversion/sdk/ODCConversionStore.h"

#include <cmath>

#include "conversion/sdk/ODCLogging.h"
#include "platform/foundation/app_container.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"

namespace {

constexpr const char* kStoreFolder = "Vorlix/Ads/OnDeviceConversion";
constexpr const char* kStoreFileName = "com.vorlix.ads.on_device_conversion.plist";

// Returns "" when the path has no slash; paths built below always contain one.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string ODCConversionStoreFilePath() {
  const std::string support = platform::AppContainer::applicationSupportDirectory();
  // The empty result makes `create` fail before any directory is made.
  if (support.empty()) {
    ODCLogError(kODCErrorNoApplicationSupport, "Cannot find ApplicationSupport directory.");
    return "";
  }
  return support + "/" + kStoreFolder + "/" + kStoreFileName;
}

bool ODCIsEqualDateInSeconds(const std::optional<double>& a, const std::optional<double>& b) {
  // Two nones are equal; a none never equals a value.
  if (!a || !b) return !a && !b;
  // 100.2 and 100.9 both floor to 100 and count as equal, while 100.9 and 101.0 differ although
  // only 0.1 apart.
  return std::floor(*a) == std::floor(*b);
}

std::shared_ptr<ODCConversionStore> ODCConversionStore::create() {
  const std::string path = ODCConversionStoreFilePath();
  platform::Error error;
  // An empty path short-circuits before any directory creation.
  if (path.empty() || !platform::FileSystem::current().createDirectories(folderOf(path), &error)) {
    ODCLogError(kODCErrorStoreDirectory, "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  platform::Dictionary content;
  if (platform::FileSystem::current().exists(path)) {
    // A file that is missing, unreadable or not a dictionary starts an empty store instead of
    // failing; the next write replaces it.
    const std::optional<platform::Object> loaded = platform::readPlistFile(path, nullptr);
    if (loaded && loaded->isDictionary()) content = *loaded->asDictionary();
  }
  return std::shared_ptr<ODCConversionStore>(new ODCConversionStore(path, std::move(content)));
}

void ODCConversionStore::writeToFile() {
  platform::Error error;
  // On failure `content_` already holds the change, so reads still see it until the process ends.
  if (!platform::writePlistFile(filePath_, platform::Object(content_), platform::PlistFormat::kBinary, &error)) {
    ODCLogError(kODCErrorPersistFailed, "Failed to persist data.");
    return;
  }
  // Runs only after a successful write; a failed exclusion is logged without undoing the write.
  if (!platform::FileSystem::current().setAttribute(filePath_, kODCExcludedFromBackupAttribute, "1", &error)) {
    ODCLogError(kODCErrorBackupExclusion, "Failed to exclude conversion store from backup.");
  }
}

void ODCConversionStore::setObject(const std::optional<platform::Object>& object, const std::string& key) {
  if (object) {
    content_[key] = *object;
  } else {
    // Erasing an absent key still rewrites the file.
    content_.erase(key);
  }
  writeToFile();
}

std::optional<double> ODCConversionStore::date(const char* key, int64_t code, const char* warning) {
  const auto found = content_.find(key);
  if (found == content_.end()) return std::nullopt;
  if (!found->second.isDate()) {
    ODCLogWarning(code, warning);
    // Removing the bad value from memory and file means its warning is logged only once.
    setObject(std::nullopt, key);
    return std::nullopt;
  }
  return found->second.asDate()->secondsSince1970;
}

std::optional<std::string> ODCConversionStore::string(const char* key, const char* warning) {
  const auto found = content_.find(key);
  if (found == content_.end()) return std::nullopt;
  if (!found->second.isString()) {
    ODCLogWarning(kODCErrorInvalidStoredInfo, warning);
    setObject(std::nullopt, key);
    return std::nullopt;
  }
  return *found->second.asString();
}

void ODCConversionStore::setDate(const char* key, const std::optional<double>& timestamp,
                                 std::optional<double> current) {
  // Equal to the whole second, including none over none, means no write.
  if (ODCIsEqualDateInSeconds(timestamp, current)) return;
  setObject(timestamp ? std::optional<platform::Object>(platform::Object::date(*timestamp)) : std::nullopt, key);
}

void ODCConversionStore::setString(const char* key, const std::optional<std::string>& value,
                                   const std::optional<std::string>& current) {
  // Unlike dates, none over none does not match here, so clearing an absent string still rewrites
  // the file.
  if (value && current && *value == *current) return;
  setObject(value ? std::optional<platform::Object>(platform::Object::string(*value)) : std::nullopt, key);
}

std::optional<double> ODCConversionStore::firstLaunchTimestamp() {
  return date(kODCStoreFirstLaunchKey, kODCErrorInvalidFirstLaunch,
              "Invalid first launch timestamp in the conversion store.");
}
void ODCConversionStore::setFirstLaunchTimestamp(const std::optional<double>& timestamp) {
  // The getter runs first and may erase a wrong-kind value before the comparison.
  setDate(kODCStoreFirstLaunchKey, timestamp, firstLaunchTimestamp());
}
std::optional<double> ODCConversionStore::matchFoundTimestamp() {
  return date(kODCStoreMatchFoundKey, kODCErrorInvalidMatchFound,
              "Invalid match found timestamp in the conversion store.");
}
void ODCConversionStore::setMatchFoundTimestamp(const std::optional<double>& timestamp) {
  setDate(kODCStoreMatchFoundKey, timestamp, matchFoundTimestamp());
}

std::optional<int64_t> ODCConversionStore::odm2RetryCount() {
  const auto found = content_.find(kODCStoreRetryCountKey);
  if (found == content_.end()) return std::nullopt;
  if (!found->second.isNumber()) {
    ODCLogWarning(kODCErrorInvalidRetryCount, "Invalid odm2 retry count in the conversion store.");
    setObject(std::nullopt, kODCStoreRetryCountKey);
    return std::nullopt;
  }
  // Any stored number kind is accepted and read through `int64Value`.
  return found->second.asNumber()->int64Value();
}
void ODCConversionStore::setOdm2RetryCount(const std::optional<int64_t>& count) {
  const std::optional<int64_t> current = odm2RetryCount();
  // As with strings, none over none still rewrites the file.
  if (count && current && *count == *current) return;
  setObject(count ? std::optional<platform::Object>(platform::Object::integer(*count)) : std::nullopt,
            kODCStoreRetryCountKey);
}

std::optional<std::string> ODCConversionStore::aggregateConversionInfo() {
  return string(kODCStoreAggregateInfoKey, "Invalid aggregate conversion info in the conversion store.");
}
void ODCConversionStore::setAggregateConversionInfo(const std::optional<std::string>& value) {
  setString(kODCStoreAggregateInfoKey, value, aggregateConversionInfo());
}
std::optional<std::string> ODCConversionStore::measurementInfo() {
  return string(kODCStoreMeasurementInfoKey, "Invalid measurement info in the conversion store.");
}
void ODCConversionStore::setMeasurementInfo(const std::optional<std::string>& value) {
  setString(kODCStoreMeasurementInfoKey, value, measurementInfo());
}
