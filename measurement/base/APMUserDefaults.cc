/*
 * A typed key-value store over one platform preferences suite, either a named one or the app's
 * own. Each call looks the platform suite up again through store(), so the object keeps only the
 * suite name and a backup flag. Every getter reads through objectForKey and every setter writes
 * through setObject, so the key and value checks and their warnings live in one place each.
 * synchronize writes the suite and then, once its preferences file exists, marks that file as
 * excluded from backup, with the flag behind a mutex so this happens once per object.
 */
#include "measurement/base/APMUserDefaults.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "measurement/base/APMStorePaths.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/user_defaults.h"
#include "platform/utilities/QPLLogger.h"

namespace {

constexpr const char* kLogSubsystem = "com.vorlix.tamsorel.analytics";
constexpr const char* kLogCategory = "<VarErivuzororu>";

// Message codes attached to each logger line; the tests find lines by these codes.
constexpr const char* kCodeExcludeFailed = "I-DOZ041000";
constexpr const char* kCodeInvalidGetKey = "I-DOZ041001";
constexpr const char* kCodeInvalidSetKey = "I-DOZ041002";
constexpr const char* kCodeInvalidValue = "I-DOZ041003";
constexpr const char* kCodeSynchronizeFailed = "I-DOZ041004";
constexpr const char* kCodeInvalidSuiteName = "I-DOZ041005";

// A float from a double as the platform's number does it: out-of-range finite values become
// the infinity of their sign instead of an undefined conversion.
float floatFromDouble(double value) {
  // Example: 1e300 is finite and above FLT_MAX, so it gives +infinity. NaN and infinities fail
  // isfinite and are cast as they are, while converting an out-of-range finite double to float
  // would be undefined behaviour.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

}  // namespace

std::shared_ptr<APMUserDefaults> APMUserDefaults::sharedUserDefaults() {
  // A function-local static is initialised once, even with concurrent first calls; the heap
  // pointer is never deleted, so the store outlives static destruction.
  static const auto* shared = [] {
    auto* made = new std::shared_ptr<APMUserDefaults>(std::make_shared<APMUserDefaults>());
    // The app's own preferences file is the app's business: never mark it.
    (*made)->setIsPreferenceFileExcluded(true);
    return made;
  }();
  // Every caller gets a copy of the same shared pointer, so all of them share one object.
  return *shared;
}

APMUserDefaults::APMUserDefaults() : APMUserDefaults(std::nullopt) {}

APMUserDefaults::APMUserDefaults(std::optional<std::string> suiteName)
    : suiteName_(std::move(suiteName)), appName_(suiteName_.value_or("")) {
  // Only the constructor warns about a refused name; later calls on such a store quietly do
  // nothing.
  if (!store()) {
    QPLOSLogWarning(kLogSubsystem, kLogCategory, false, kCodeInvalidSuiteName,
                    "Cannot use user defaults suite with invalid name %@", appName_);
  }
}

std::shared_ptr<platform::UserDefaults> APMUserDefaults::store() const {
  return platform::UserDefaults::suite(appName_);
}

bool APMUserDefaults::isPreferenceFileExcluded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isPreferenceFileExcluded_;
}

void APMUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
  std::lock_guard<std::mutex> lock(mutex_);
  isPreferenceFileExcluded_ = excluded;
}

// An empty key warns on every call and answers nothing without asking the platform.
std::optional<platform::Object> APMUserDefaults::objectForKey(const std::string& key) {
  if (key.empty()) {
    QPLOSLogWarning(kLogSubsystem, kLogCategory, false, kCodeInvalidGetKey,
                    "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  auto defaults = store();
  if (!defaults) return std::nullopt;
  return defaults->objectForKey(key);
}

std::optional<platform::Array> APMUserDefaults::arrayForKey(const std::string& key) {
  auto object = objectForKey(key);
  if (!object || !object->isArray()) return std::nullopt;
  return *object->asArray();
}

std::optional<platform::Dictionary> APMUserDefaults::dictionaryForKey(const std::string& key) {
  auto object = objectForKey(key);
  if (!object || !object->isDictionary()) return std::nullopt;
  return *object->asDictionary();
}

std::optional<std::string> APMUserDefaults::stringForKey(const std::string& key) {
  auto object = objectForKey(key);
  if (!object || !object->isString()) return std::nullopt;
  return *object->asString();
}

std::optional<platform::Number> APMUserDefaults::numberForKey(const std::string& key) {
  auto object = objectForKey(key);
  // Kinds are checked strictly: the string "12" gives nothing here and 0 from integerForKey.
  if (!object || !object->isNumber()) return std::nullopt;
  return *object->asNumber();
}

int64_t APMUserDefaults::integerForKey(const std::string& key) {
  auto number = numberForKey(key);
  // Missing or non-number values answer 0; the conversion itself belongs to the platform number,
  // which per the tests turns -2.75 into -2.
  return number ? number->int64Value() : 0;
}

float APMUserDefaults::floatForKey(const std::string& key) {
  auto number = numberForKey(key);
  // Goes through floatFromDouble, so a double above FLT_MAX reads as infinity.
  return number ? floatFromDouble(number->doubleValue()) : 0.0f;
}

double APMUserDefaults::doubleForKey(const std::string& key) {
  auto number = numberForKey(key);
  return number ? number->doubleValue() : 0.0;
}

bool APMUserDefaults::boolForKey(const std::string& key) {
  auto number = numberForKey(key);
  return number ? number->boolValue() : false;
}

// The key is checked before the suite, and a missing object removes the key before any validation,
// so std::nullopt is never refused.
void APMUserDefaults::setObject(const std::optional<platform::Object>& object, const std::string& forKey) {
  if (forKey.empty()) {
    QPLOSLogWarning(kLogSubsystem, kLogCategory, false, kCodeInvalidSetKey,
                    "Cannot set object for invalid user default key.");
    return;
  }
  auto defaults = store();
  if (!defaults) return;
  if (!object) {
    defaults->removeObject(forKey);
    return;
  }
  // The platform refuses the rest too (text that is not UTF-8, nesting too deep); either way
  // the stored value stays as it was.
  if (!object->isPropertyList() || !defaults->setObject(*object, forKey)) {
    QPLOSLogWarning(kLogSubsystem, kLogCategory, false, kCodeInvalidValue,
                    "Cannot set invalid object to user defaults. Must be a string or number or an array. Value %@",
                    *object);
  }
}

void APMUserDefaults::setFloat(float value, const std::string& forKey) {
  // The float is widened to double and stored as a floating number, so floatForKey reads 1.5f back
  // exactly.
  setObject(platform::Object::number(static_cast<double>(value)), forKey);
}

void APMUserDefaults::setDouble(double value, const std::string& forKey) {
  setObject(platform::Object::number(value), forKey);
}

void APMUserDefaults::setInteger(int64_t value, const std::string& forKey) {
  setObject(platform::Object::integer(value), forKey);
}

void APMUserDefaults::setBool(bool value, const std::string& forKey) {
  setObject(platform::Object::boolean(value), forKey);
}

// Goes through setObject, so an empty key gives the set warning I-DOZ041002, not the get warning.
void APMUserDefaults::removeObjectForKey(const std::string& key) { setObject(std::nullopt, key); }

void APMUserDefaults::clearAllData() {
  auto defaults = store();
  if (!defaults) return;
  // The platform keeps one domain per suite, so removing every key it lists leaves the suite
  // empty.
  for (const auto& [key, value] : defaults->dictionaryRepresentation()) {
    defaults->removeObject(key);
  }
}

void APMUserDefaults::synchronize() {
  auto defaults = store();
  // A refused suite logs this error too, since it has nothing to write.
  if (!defaults || !defaults->synchronize()) {
    QPLOSLogError(kLogSubsystem, kLogCategory, false, kCodeSynchronizeFailed,
                  "Cannot synchronize user defaults to disk");
  }
  // A suite the platform refused has no file of its own (and its name must not become a path).
  if (!defaults) return;

  // For the app's own preferences appName_ is "", so the path is "" and that file is never marked
  // here.
  const std::string path = APMPreferencesPlistPath(appName_);
  bool excludeFailed = false;
  platform::Error error;
  {
    // The existence check, the attribute write and the flag update share one lock, so concurrent
    // calls mark the file at most once.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isPreferenceFileExcluded_ && !path.empty() && platform::FileSystem::current().exists(path)) {
      if (APMExcludeFromBackup(path, &error)) {
        isPreferenceFileExcluded_ = true;
      } else {
        excludeFailed = true;
      }
    }
  }
  // Logged after the lock is released, from the error captured inside it.
  if (excludeFailed) {
    QPLOSLogWarning(kLogSubsystem, kLogCategory, false, kCodeExcludeFailed,
                    "Failed to exclude preferences file from backup. Error code %@", error);
  }
}
