/*
 * Keeps a dictionary of property-list values in memory behind mutex_ and mirrors it whole to one
 * XML plist file. Every access first goes through ensureLoadedLocked, which reads the file once,
 * drops unusable files or entries, and merges changes recorded while the file could not be read.
 * Each accepted change bumps generation_ and calls schedulePersistLocked, which queues at most one
 * delayed writeIfDirty on serialQueue_. writeIfDirty copies content_ under mutex_, writes the copy
 * outside it under writeMutex_, and records which generation reached the file; a failed write
 * reschedules itself with a doubling delay.
 */
#include "measurement/base/APMPersistentDictionary.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "measurement/base/APMStorePaths.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "platform/utilities/QPLLogger.h"

namespace {

constexpr const char* kLogSubsystem = "com.vorlix.tamsorel.analytics";
constexpr const char* kLogCategory = "<VarErivuzororu>";

constexpr const char* kCodePersistFailed = "I-DOZ043000";
constexpr const char* kCodeInvalidGetKey = "I-DOZ043001";
constexpr const char* kCodeInvalidSetKey = "I-DOZ043002";
constexpr const char* kCodeInvalidValue = "I-DOZ043003";
constexpr const char* kCodeCreateDirectoryFailed = "I-DOZ043004";
constexpr const char* kCodeUnreadableFileDropped = "I-DOZ043005";

constexpr const char* kInvalidValueMessage =
    "Cannot set invalid object to config. Must be a string, number, array, dictionary, date, or data. Value %@";

// Whether `key` can be a key of the file: a non-empty string the XML form can carry.
bool isValidKey(const std::string& key) {
  // A getter only rejects an empty key, but a setter also needs the key to survive the XML writer,
  // so a key the file cannot hold is never stored.
  return !key.empty() && platform::plistDataFromObject(platform::Object(key), platform::PlistFormat::kXML, nullptr);
}

// A float from a double as the platform's number does it: out-of-range finite values become the
// infinity of their sign instead of an undefined conversion.
float floatFromDouble(double value) {
  // NaN and the infinities fail this test and keep their value through the cast; for example 1e39
  // becomes +infinity and -1e39 becomes -infinity.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

void warnInvalidValue(const platform::Object& value) {
  QPLOSLogWarning(kLogSubsystem, kLogCategory, false, kCodeInvalidValue, kInvalidValueMessage, value);
}

}  // namespace

std::shared_ptr<APMPersistentDictionary> APMPersistentDictionary::initWithFileName(const std::string& fileName) {
  if (fileName.empty()) return nullptr;
  std::string path = APMMeasurementPlistPath(fileName);
  if (path.empty()) return nullptr;
  // Without the directory the first write could never succeed, so no store is made.
  if (!platform::FileSystem::current().createDirectories(platform::parentPath(path), nullptr)) {
    QPLOSLogError(kLogSubsystem, kLogCategory, false, kCodeCreateDirectoryFailed,
                  "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  auto dictionary = std::make_shared<APMPersistentDictionary>(PassKey{}, std::move(path));
  // ensureLoadedLocked requires mutex_. The instance exists only through make_shared, because
  // PassKey is private, so weak_from_this in schedulePersistLocked can always lock.
  std::lock_guard<std::mutex> lock(dictionary->mutex_);
  dictionary->ensureLoadedLocked();
  return dictionary;
}

APMPersistentDictionary::APMPersistentDictionary(PassKey, std::string filePath)
    : filePath_(std::move(filePath)), serialQueue_(platform::DispatchQueue::serial("APMPersistentDictionary")) {}

// retry is false because weak_from_this no longer locks here, so a failure is only logged.
APMPersistentDictionary::~APMPersistentDictionary() { writeIfDirty(/*retry=*/false, nullptr); }

bool APMPersistentDictionary::isPersisted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_ == writtenGeneration_;
}

bool APMPersistentDictionary::hasPendingPersistence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasPendingPersistence_;
}

bool APMPersistentDictionary::isStorableValue(const platform::Object& object) {
  // The XML writer checks every nested value; wrapping the value in a dictionary makes it sit as
  // deep as it will in the file.
  return object.isPropertyList() &&
         platform::plistDataFromObject(platform::Object(platform::Dictionary{{"key", object}}),
                                       platform::PlistFormat::kXML, nullptr);
}

void APMPersistentDictionary::reportDroppedFile(const std::string& reason, const std::string& detail) const {
  // What was lost: every value the file held. Its size says how much that was; the file itself
  // stays until the first change replaces it.
  const int64_t size = platform::FileSystem::current().fileSize(filePath_, nullptr).value_or(0);
  // A missing file also gives a size of 0 and is not reported.
  if (size <= 0) return;  // an empty file held nothing to lose
  // For example, a 250-byte detail is logged as its first 200 bytes followed by "...".
  std::string shown = detail.size() > kMaxReportedDetail ? detail.substr(0, kMaxReportedDetail) + "..." : detail;
  QPLOSLogError(kLogSubsystem, kLogCategory, false, kCodeUnreadableFileDropped,
                "Config plist file cannot be read because %@; all %lld bytes of its values are dropped and the "
                "store starts empty. Path %@, detail %@",
                reason, static_cast<long long>(size), filePath_, shown);
}

bool APMPersistentDictionary::ensureLoadedLocked(platform::Error* error) {
  // While the file stays unreadable, loaded_ stays false, so every later access tries to read it
  // again.
  if (loaded_) return true;
  platform::Error readError;
  std::optional<platform::Object> file = platform::readPlistFile(filePath_, &readError);
  platform::Dictionary values;
  if (file) {
    // A top level of another kind is no store of ours: start empty, as with garbage.
    if (const platform::Dictionary* dictionary = file->asDictionary()) {
      values = *dictionary;
    } else {
      reportDroppedFile("it does not hold a dictionary", file->description());
    }
  } else if (readError.domain() == platform::kPOSIXErrorDomain && readError.code() != ENOENT) {
    // The file is there but cannot be read now: never replace it with what little is known.
    platform::setError(error, std::move(readError));
    return false;
  } else if (readError.domain() != platform::kPOSIXErrorDomain) {
    reportDroppedFile("it is not a property list", readError.description());
  }
  // A file written by someone else (the legacy preferences file is binary) may hold what the XML
  // form cannot; keeping such an entry would make every later write fail.
  if (!values.empty() &&
      !platform::plistDataFromObject(platform::Object(values), platform::PlistFormat::kXML, nullptr)) {
    for (auto it = values.begin(); it != values.end();) {
      if (isValidKey(it->first) && isStorableValue(it->second)) {
        ++it;
      } else {
        warnInvalidValue(it->second);
        it = values.erase(it);
      }
    }
  }
  // clearAllData empties unloadedChanges_ when it sets this flag, so the map holds only changes
  // made after the clear. For example, if the file holds {a, b}, then a clear and a later set of c
  // give {c}.
  if (clearedBeforeLoad_) values.clear();
  // The map keeps only the last change per key, and a removal is applied as an erase.
  for (auto& [key, value] : unloadedChanges_) {
    if (value) {
      values[key] = std::move(*value);
    } else {
      values.erase(key);
    }
  }
  content_ = std::move(values);
  unloadedChanges_.clear();
  clearedBeforeLoad_ = false;
  loaded_ = true;
  return true;
}

std::optional<platform::Object> APMPersistentDictionary::objectForKey(const std::string& key) {
  if (key.empty()) {
    // The lookup takes mutex_ and may retry reading the file, so every typed getter below pays the
    // same cost.
    QPLOSLogWarning(kLogSubsystem, kLogCategory, false, kCodeInvalidGetKey, "Cannot get object for invalid config key.");
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ensureLoadedLocked();
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  return it->second;
}

std::optional<platform::Array> APMPersistentDictionary::arrayForKey(const std::string& key) {
  auto object = objectForKey(key);
  if (!object || !object->isArray()) return std::nullopt;
  return *object->asArray();
}

std::optional<platform::Dictionary> APMPersistentDictionary::dictionaryForKey(const std::string& key) {
  auto object = objectForKey(key);
  if (!object || !object->isDictionary()) return std::nullopt;
  return *object->asDictionary();
}

std::optional<std::string> APMPersistentDictionary::stringForKey(const std::string& key) {
  auto object = objectForKey(key);
  if (!object || !object->isString()) return std::nullopt;
  return *object->asString();
}

std::optional<platform::Number> APMPersistentDictionary::numberForKey(const std::string& key) {
  auto object = objectForKey(key);
  if (!object || !object->isNumber()) return std::nullopt;
  return *object->asNumber();
}

int64_t APMPersistentDictionary::integerForKey(const std::string& key) {
  auto number = numberForKey(key);
  // An absent key and a value of another type both read as 0, the same as a stored 0.
  return number ? number->int64Value() : 0;
}

float APMPersistentDictionary::floatForKey(const std::string& key) {
  auto number = numberForKey(key);
  // A double stored by setDouble, such as 1e300, reads back as +infinity here.
  return number ? floatFromDouble(number->doubleValue()) : 0.0f;
}

double APMPersistentDictionary::doubleForKey(const std::string& key) {
  auto number = numberForKey(key);
  return number ? number->doubleValue() : 0.0;
}

bool APMPersistentDictionary::boolForKey(const std::string& key) {
  auto number = numberForKey(key);
  return number ? number->boolValue() : false;
}

void APMPersistentDictionary::setObject(const std::optional<platform::Object>& object, const std::string& forKey) {
  if (!isValidKey(forKey)) {
    QPLOSLogWarning(kLogSubsystem, kLogCategory, false, kCodeInvalidSetKey, "Cannot set object for invalid config key.");
    return;
  }
  if (!object) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the file could be read the key may be in it: the removal is recorded either way.
    if (ensureLoadedLocked() && content_.find(forKey) == content_.end()) return;
    content_.erase(forKey);
    changedLocked(forKey, std::nullopt);
    return;
  }
  if (!isStorableValue(*object)) {
    warnInvalidValue(*object);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ensureLoadedLocked();
  auto it = content_.find(forKey);
  // Storing an equal value neither bumps generation_ nor schedules a write.
  if (it != content_.end() && it->second == *object) return;
  content_[forKey] = *object;
  changedLocked(forKey, *object);
}

void APMPersistentDictionary::setFloat(float value, const std::string& forKey) {
  // The float is widened to a double, and floatForKey narrows it back through floatFromDouble.
  setObject(platform::Object::number(static_cast<double>(value)), forKey);
}

void APMPersistentDictionary::setDouble(double value, const std::string& forKey) {
  setObject(platform::Object::number(value), forKey);
}

void APMPersistentDictionary::setInteger(int64_t value, const std::string& forKey) {
  setObject(platform::Object::integer(value), forKey);
}

void APMPersistentDictionary::setBool(bool value, const std::string& forKey) {
  setObject(platform::Object::boolean(value), forKey);
}

void APMPersistentDictionary::removeObjectForKey(const std::string& key) { setObject(std::nullopt, key); }

void APMPersistentDictionary::clearAllData() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ensureLoadedLocked()) {
    if (content_.empty()) return;
  } else {
    // The clear cannot be applied to unread file contents yet, so it is recorded, and earlier
    // unloaded changes become moot.
    clearedBeforeLoad_ = true;
    unloadedChanges_.clear();
  }
  content_.clear();
  ++generation_;
  schedulePersistLocked(kPersistDelay);
}

void APMPersistentDictionary::changedLocked(const std::string& key, const std::optional<platform::Object>& value) {
  if (!loaded_) unloadedChanges_[key] = value;
  ++generation_;
  schedulePersistLocked(kPersistDelay);
}

void APMPersistentDictionary::schedulePersistToDisk() {
  std::lock_guard<std::mutex> lock(mutex_);
  schedulePersistLocked(kPersistDelay);
}

void APMPersistentDictionary::schedulePersistLocked(double delay) {
  // A write that is already queued reads content_ only when it runs, so it also carries this
  // change.
  if (hasPendingPersistence_) return;
  hasPendingPersistence_ = true;
  std::weak_ptr<APMPersistentDictionary> weak = weak_from_this();
  serialQueue_->after(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->hasPendingPersistence_ = false;
    }
    self->persistToDisk();
  });
}

bool APMPersistentDictionary::persistToDisk(platform::Error* error) { return writeIfDirty(/*retry=*/true, error); }

void APMPersistentDictionary::synchronize() { persistToDisk(nullptr); }

bool APMPersistentDictionary::writeIfDirty(bool retry, platform::Error* error) {
  // Serialising whole writes keeps an older copy from landing in the file after a newer one.
  std::lock_guard<std::mutex> writeLock(writeMutex_);
  platform::Dictionary values;
  uint64_t generation = 0;
  bool readable = false;
  platform::Error writeError;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A clean store returns true without reading or touching the file.
    if (generation_ == writtenGeneration_) return true;
    readable = ensureLoadedLocked(&writeError);
    if (readable) {
      values = content_;
      generation = generation_;
    }
  }

  // An unreadable file is not replaced: the write fails with the read's error.
  const bool written =
      readable && platform::writePlistFile(filePath_, platform::Object(std::move(values)),
                                           platform::PlistFormat::kXML, &writeError);

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (written) {
      // Changes made during the write bump generation_ past the copied value, so the store stays
      // dirty. For example, if gen 5 is written while gen 6 arrives, isPersisted stays false until
      // the write queued for gen 6 runs.
      writtenGeneration_ = std::max(writtenGeneration_, generation);
      retryDelay_ = kPersistDelay;
    } else if (retry && !hasPendingPersistence_) {
      schedulePersistLocked(retryDelay_);
      retryDelay_ = std::min(retryDelay_ * 2, kMaxRetryDelay);
    }
  }
  if (!written) {
    QPLOSLogError(kLogSubsystem, kLogCategory, false, kCodePersistFailed, "Cannot persist configs to disk");
    platform::setError(error, std::move(writeError));
  }
  return written;
}
