/*
 * Keeps each suite's preferences as an in-memory dictionary backed by one property-list file, and
 * writes changes to disk lazily. A process-wide registry hands out one shared instance per suite
 * name, and the first lookup registers an exit hook that flushes the registered suites. Every read
 * and change goes through ensureLoadedLocked under mutex_. It loads the file once and, while the
 * file cannot be read, keeps changes aside in unloadedChanges_. Each change bumps generation_ and
 * queues at most one delayed write. writeIfDirty snapshots under mutex_, writes under writeMutex_
 * alone, then records the generation or reschedules with a doubling delay.
 */
#include "platform/foundation/user_defaults.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <locale.h>

#include <vector>

#include "platform/foundation/app_container.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/system_log.h"

namespace platform {

namespace {

// Map from suite name to its single instance; lookups, flushes and resets all take mutex before
// touching suites.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<UserDefaults>> suites;
};

Registry& registry() {
  // Never destroyed, so writeAllPending, run from the atexit hook, still finds the registry
  // whatever the order of static destruction.
  static auto* instance = new Registry;
  return *instance;
}

// Uses the NSDebugDescription entry of userInfo when it is a string; when it is missing or not a
// string, falls back to localizedDescription.
std::string debugDescription(const Error& error) {
  auto it = error.userInfo().find("NSDebugDescription");
  if (it != error.userInfo().end() && it->second.isString()) return *it->second.asString();
  return error.localizedDescription();
}

// The six characters isspace accepts in the "C" locale, listed out so the result does not follow
// the process locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The leading integer of a string, as the platform's string integerValue reads it: white space,
// an optional sign, digits; saturating at the 64-bit bounds; 0 when there is none.
int64_t leadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  // Only one sign is taken: for "+-5" the second sign is no digit, the loop never runs and the
  // result is 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  // The negative bound is one more than INT64_MAX, so "-9223372036854775808" reads exactly as
  // INT64_MIN.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Clamps when magnitude * 10 + digit would pass limit; once at limit it stays there, since
    // limit > (limit - digit) / 10. "99999999999999999999" ends at INT64_MAX.
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  // 2^63 is handled apart because negating it as int64_t would overflow.
  if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// The leading number of a string, read in the "C" locale; 0 when there is none.
double leadingDouble(const std::string& text) {
  // Made once; with it strtod_l takes '.' as the decimal point whatever the process locale, so "
  // -5.75e1x" gives -57.5 (leading blanks skipped, parsing stops at 'x').
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, cLocale);
  // end stays at the start when nothing parses (e.g. "no"), and that case answers 0.
  return end == text.c_str() ? 0.0 : value;
}

}  // namespace

// serialQueue_ can use suiteName_ because members initialise in declaration order and suiteName_
// is declared first.
UserDefaults::UserDefaults(std::string suiteName, std::string filePath)
    : suiteName_(std::move(suiteName)),
      filePath_(std::move(filePath)),
      serialQueue_(DispatchQueue::serial("UserDefaults " + suiteName_)) {}

std::shared_ptr<UserDefaults> UserDefaults::instanceFor(const std::string& name) {
  // Whatever is pending when the process ends is written then.
  static std::once_flag exitHook;
  // Registered once per process, on the first lookup of any suite.
  std::call_once(exitHook, [] { std::atexit(&UserDefaults::writeAllPending); });
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // operator[] inserts an empty pointer for a new name; that slot is filled below and returned,
  // all under the registry lock.
  std::shared_ptr<UserDefaults>& instance = r.suites[name];
  if (!instance) {
    // The path comes from the preferences directory as it is now; a later container change affects
    // only instances made after it.
    instance.reset(new UserDefaults(name, joinPath(AppContainer::preferencesDirectory(), name + ".plist")));
  }
  return instance;
}

// Same registry key as suite(bundle identifier), so both calls return one instance.
std::shared_ptr<UserDefaults> UserDefaults::standard() { return instanceFor(Bundle::main()->bundleIdentifier()); }

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
  if (name.empty()) return standard();
  // Refuses names that would leave the preferences directory or cut the C path short. "../escape"
  // fails on '/', while a name such as "..x" is accepted.
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    systemLog("UserDefaults: \"" + name + "\" cannot name a user-defaults suite");
    return nullptr;
  }
  return instanceFor(name);
}

void UserDefaults::writeAllPending() {
  // Copies the instances out under the lock and writes after releasing it, so file I/O never holds
  // the registry lock.
  std::vector<std::shared_ptr<UserDefaults>> suites;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, suite] : r.suites) suites.push_back(suite);
  }
  // No retry: at exit no queue run follows; a failing suite is logged and the next one is tried.
  for (const std::shared_ptr<UserDefaults>& suite : suites) suite->writeIfDirty(/*retry=*/false, nullptr);
}

void UserDefaults::resetForTesting() {
  writeAllPending();
  // The dropped instances are released when this local map goes out of scope, after the lock is
  // gone; holders of old pointers keep them, but lookups make new ones.
  std::map<std::string, std::shared_ptr<UserDefaults>> dropped;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    dropped.swap(r.suites);
  }
}

bool UserDefaults::ensureLoadedLocked(Error* error) {
  // A loaded instance never rereads its file.
  if (loaded_) return true;
  const std::string& path = filePath_;
  Error readError;
  std::optional<Object> contents = readPlistFile(path, &readError);
  if (!contents) {
    // Any POSIX error but ENOENT (the tests show EIO, EINVAL for a non-regular path, EFBIG for an
    // oversized file) leaves loaded_ false, so the next access reads again.
    if (readError.domain() == kPOSIXErrorDomain && readError.code() != ENOENT) {
      // The file may hold good values we could not see: never write over it. Every access tries
      // again; the refusal is logged once.
      if (!readFailureLogged_) {
        readFailureLogged_ = true;
        systemLog("UserDefaults: cannot read " + path + " (" + readError.localizedDescription() +
                  "); changes are kept in memory until it can be read");
      }
      setError(error, readError);
      return false;
    }
    // A non-POSIX error means the file was read but did not parse. A missing file (ENOENT) also
    // starts empty, without a log line.
    if (readError.domain() != kPOSIXErrorDomain) {
      systemLog("UserDefaults: " + path + " is not a property list (" + debugDescription(readError) +
                "); the next change replaces it");
    }
    values_.clear();
  } else if (const Dictionary* dictionary = contents->asDictionary()) {
    values_ = *dictionary;
  } else {
    systemLog("UserDefaults: " + path + " does not hold a dictionary; the next change replaces it");
    values_.clear();
  }
  // Replays changes made while the file was unreadable on top of its contents; an empty optional
  // is a removal. File {old}, changes new=x and remove gone: the result is {new, old}.
  for (auto& [key, value] : unloadedChanges_) {
    if (value) {
      values_[key] = std::move(*value);
    } else {
      values_.erase(key);
    }
  }
  unloadedChanges_.clear();
  loaded_ = true;
  return true;
}

void UserDefaults::changedLocked() {
  // Only grows; writeIfDirty compares it with writtenGeneration_ to know whether anything is left
  // to write.
  ++generation_;
  scheduleWriteLocked(kWriteDelay);
}

void UserDefaults::scheduleWriteLocked(double delay) {
  // One delayed write at a time: changes made before it runs ride on it, so a burst is one file
  // write.
  if (hasPendingWrite_) return;
  hasPendingWrite_ = true;
  // Weak, so a queued block does not keep an instance alive after resetForTesting drops it; then
  // the block does nothing.
  std::weak_ptr<UserDefaults> weak = weak_from_this();
  serialQueue_->after(delay, [weak] {
    std::shared_ptr<UserDefaults> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Cleared before writing, so a change made during the write schedules a new write, and a
      // failure below may reschedule.
      self->hasPendingWrite_ = false;
    }
    self->writeIfDirty(/*retry=*/true, nullptr);
  });
}

bool UserDefaults::hasPendingWrite() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasPendingWrite_;
}

bool UserDefaults::writeIfDirty(bool retry, Error* error) {
  // Held across the whole write so the queue and synchronize never write the file at once; taken
  // before mutex_, which is held only briefly so getters and setters do not wait on I/O.
  std::lock_guard<std::mutex> writeLock(writeMutex_);
  Dictionary snapshot;
  uint64_t generation;
  Error writeError;
  bool readable;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing changed since the last successful write: true without touching the disk.
    if (generation_ == writtenGeneration_) return true;
    // Loading first means a write never replaces a file whose contents were not merged in; a
    // failed load's error becomes the write's error.
    readable = ensureLoadedLocked(&writeError);
    if (readable) snapshot = values_;
    // Taken together with the snapshot: a change made during the file write stays newer than
    // writtenGeneration_ and is written later.
    generation = generation_;
  }
  // An unreadable file is not replaced: the write fails with the read's error.
  const bool written =
      readable && writePlistFile(filePath_, Object(std::move(snapshot)), PlistFormat::kBinary, &writeError);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (written) {
      if (generation > writtenGeneration_) writtenGeneration_ = generation;
      // A success resets the backoff.
      retryDelay_ = kWriteDelay;
    } else if (retry && !hasPendingWrite_) {
      scheduleWriteLocked(retryDelay_);
      retryDelay_ = std::min(retryDelay_ * 2, kMaxRetryDelay);
    }
  }
  if (!written) {
    // An unreadable file was already logged, once, by ensureLoadedLocked; only write failures are
    // logged here.
    if (readable) {
      systemLog("UserDefaults: cannot write " + filePath_ + " (" + writeError.localizedDescription() +
                "); the changes are kept and written again later");
    }
    setError(error, writeError);
  }
  return written;
}

std::optional<Object> UserDefaults::objectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ensureLoadedLocked(nullptr)) {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // While the file is unreadable, only changes made since are visible; a key removed then returns
  // its empty optional, i.e. nullopt.
  auto it = unloadedChanges_.find(key);
  if (it == unloadedChanges_.end()) return std::nullopt;
  return it->second;
}

bool UserDefaults::setObject(const Object& object, const std::string& forKey) {
  // Encoding checks everything the file needs (kinds at every depth, UTF-8, nesting).
  Error invalid;
  // The value is encoded only to check it, and the bytes are dropped. This runs before the lock is
  // taken, so a refusal changes no value, generation or schedule.
  if (!plistDataFromObject(object, PlistFormat::kBinary, &invalid)) {
    systemLog("UserDefaults: refusing to store a value that is not a property list for key \"" + forKey +
              "\" in suite \"" + suiteName_ + "\": " + debugDescription(invalid));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ensureLoadedLocked(nullptr)) {
      values_[forKey] = object;
    } else {
      unloadedChanges_[forKey] = object;
    }
    // Counts as a change even when the new value equals the old one.
    changedLocked();
  }
  return true;
}

void UserDefaults::removeObject(const std::string& forKey) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ensureLoadedLocked(nullptr)) {
      // Removing an absent key is no change: no generation bump, no write.
      if (values_.erase(forKey) == 0) return;
    } else {
      // Recorded without knowing whether the unread file holds the key.
      unloadedChanges_[forKey] = std::nullopt;
    }
    changedLocked();
  }
}

// Numbers use boolValue (3.99 is true), strings textToBool; other kinds and missing keys are
// false.
bool UserDefaults::boolForKey(const std::string& key) {
  std::optional<Object> value = objectForKey(key);
  if (!value) return false;
  if (const Number* n = value->asNumber()) return n->boolValue();
  if (const std::string* s = value->asString()) return textToBool(*s);
  return false;
}

int64_t UserDefaults::integerForKey(const std::string& key) {
  std::optional<Object> value = objectForKey(key);
  if (!value) return 0;
  // Numbers convert through int64Value (3.99 gives 3, true gives 1); strings through
  // leadingInteger ("12abc" gives 12, "YES" gives 0).
  if (const Number* n = value->asNumber()) return n->int64Value();
  if (const std::string* s = value->asString()) return leadingInteger(*s);
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) {
  std::optional<Object> value = objectForKey(key);
  if (!value) return 0;
  if (const Number* n = value->asNumber()) return n->doubleValue();
  if (const std::string* s = value->asString()) return leadingDouble(*s);
  return 0;
}

// A number comes back as its stringValue (42 gives "42"); containers, data and other kinds give
// nullopt.
std::optional<std::string> UserDefaults::stringForKey(const std::string& key) {
  std::optional<Object> value = objectForKey(key);
  if (!value) return std::nullopt;
  if (const std::string* s = value->asString()) return *s;
  if (const Number* n = value->asNumber()) return n->stringValue();
  return std::nullopt;
}

// This getter and the two below answer only their own kind, without conversion.
std::optional<Array> UserDefaults::arrayForKey(const std::string& key) {
  std::optional<Object> value = objectForKey(key);
  if (!value || !value->isArray()) return std::nullopt;
  return *value->asArray();
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(const std::string& key) {
  std::optional<Object> value = objectForKey(key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->asDictionary();
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) {
  std::optional<Object> value = objectForKey(key);
  if (!value || !value->isData()) return std::nullopt;
  return *value->asData();
}

// Stored as a boolean object, so it reads back as a boolean, not as the integer 1.
bool UserDefaults::setBool(bool value, const std::string& forKey) { return setObject(Object::boolean(value), forKey); }
bool UserDefaults::setInteger(int64_t value, const std::string& forKey) {
  return setObject(Object::integer(value), forKey);
}
bool UserDefaults::setDouble(double value, const std::string& forKey) { return setObject(Object::number(value), forKey); }

Dictionary UserDefaults::dictionaryRepresentation() {
  std::lock_guard<std::mutex> lock(mutex_);
  // While unreadable, answers only the pending stored values; removals are left out.
  if (ensureLoadedLocked(nullptr)) return values_;
  Dictionary changes;
  for (const auto& [key, value] : unloadedChanges_) {
    if (value) changes[key] = *value;
  }
  return changes;
}

// retry is true: a failed synchronize also queues a later try when none is pending.
bool UserDefaults::synchronize(Error* error) { return writeIfDirty(/*retry=*/true, error); }

}  // namespace platform
