// The app's preferences store: one property-list file per suite.
//
// standard() is the app's own suite, kept in a file named after the main bundle's identifier;
// suite(name) is a named suite. There is one shared instance per name per process, and both
// are safe to use from any thread.
//
// Storage: a binary property list at <container>/Library/Preferences/<suite>.plist (a dictionary
// at the top; the path is fixed when the instance is made), loaded lazily on first use and
// written whole, atomically, through FileSystem::current().
//
// Writing. A change updates memory and, unless a write is already scheduled, schedules one for
// kWriteDelay seconds later on the suite's serial queue; that write carries every change made
// until it runs, so a burst of changes (or clearing a suite key by key) is one file write.
// synchronize() writes pending changes at once on the calling thread, and so does the end of the
// process (std::exit or a return from main) for every suite. A write that fails leaves the old
// file intact; the changes stay in memory, pending, the failure is logged to the system log, and
// the write is tried again after a growing delay (kWriteDelay doubling up to kMaxRetryDelay), by
// synchronize() and at exit. A file that cannot be read (an I/O error, a path that names no
// regular file, a file larger than kMaxPlistFileSize) is never overwritten: changes wait in
// memory, on top of what the file holds, until it can be read; the failure is logged once. A
// file that is not a property list is replaced by the next write.
//
// Values must be property-list values (nested ones too): setObject refuses anything else (null,
// instances, strings that are not UTF-8, nesting deeper than the property-list limit), logs a
// warning naming the key and leaves the stored value as it was.
//
// Typed getters convert as the platform does: boolForKey is a number's boolValue or a string's
// textToBool; integerForKey / doubleForKey read a number, or the leading number of a string
// ("12abc" is 12); stringForKey answers a string, or a number's text; the others answer only
// their own kind.
#ifndef PLATFORM_FOUNDATION_USER_DEFAULTS_H_
#define PLATFORM_FOUNDATION_USER_DEFAULTS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

namespace platform {

class UserDefaults : public std::enable_shared_from_this<UserDefaults> {
 public:
  // Delay from the first change of a burst to the write that carries it, in seconds.
  static constexpr double kWriteDelay = 1.0;
  // Longest wait between two tries of a failing write, in seconds.
  static constexpr double kMaxRetryDelay = 60.0;

  static std::shared_ptr<UserDefaults> standard();
  // The suite's shared instance. An empty name, or the main bundle's identifier, is the app's
  // own suite (standard()). A name that cannot be a file name ("/" or NUL in it, "." or "..")
  // gives null.
  static std::shared_ptr<UserDefaults> suite(const std::string& name);
  // Writes pending changes, as the end of the process does, then drops the shared instances (the
  // next call makes new ones, which read their files again): a relaunch of the app inside one
  // test.
  static void resetForTesting();

  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& suiteName() const { return suiteName_; }
  // <container>/Library/Preferences/<suite>.plist, the container as it was when the instance
  // was made (a relaunch into another container makes new instances).
  const std::string& filePath() const { return filePath_; }
  // The queue the delayed writes run on (tests drain it).
  const std::shared_ptr<DispatchQueue>& serialQueue() const { return serialQueue_; }
  // Whether a delayed write is scheduled and has not run yet.
  bool hasPendingWrite() const;

  std::optional<Object> objectForKey(const std::string& key);
  // False (and a warning naming the key on the system log) for a value that is not a property
  // list; the stored value stays. True once the value is stored in memory, whether or not the
  // file write succeeded.
  bool setObject(const Object& object, const std::string& forKey);
  void removeObject(const std::string& forKey);

  bool boolForKey(const std::string& key);
  int64_t integerForKey(const std::string& key);
  double doubleForKey(const std::string& key);
  std::optional<std::string> stringForKey(const std::string& key);
  std::optional<Array> arrayForKey(const std::string& key);
  std::optional<Dictionary> dictionaryForKey(const std::string& key);
  std::optional<Data> dataForKey(const std::string& key);

  bool setBool(bool value, const std::string& forKey);
  bool setInteger(int64_t value, const std::string& forKey);
  bool setDouble(double value, const std::string& forKey);

  // Every key and value of the suite.
  Dictionary dictionaryRepresentation();

  // Writes pending changes now. True when the file holds every change (nothing was pending, or
  // the write succeeded); false with the write's (or the blocking read's) error otherwise.
  bool synchronize(Error* error = nullptr);

 private:
  UserDefaults(std::string suiteName, std::string filePath);
  static std::shared_ptr<UserDefaults> instanceFor(const std::string& name);
  // Writes the pending changes of every shared instance (at exit and before a reset).
  static void writeAllPending();

  // With mutex_ held: reads the file unless it was read already. False while it cannot be read.
  bool ensureLoadedLocked(Error* error);
  // With mutex_ held: counts a change and schedules the write that carries it.
  void changedLocked();
  void scheduleWriteLocked(double delay);
  // Writes the current values when they are newer than the file. retry: a failure schedules
  // another try.
  bool writeIfDirty(bool retry, Error* error);

  const std::string suiteName_;
  const std::string filePath_;
  const std::shared_ptr<DispatchQueue> serialQueue_;
  std::mutex writeMutex_;  // serialises file writes; taken before mutex_
  mutable std::mutex mutex_;  // guards the fields below
  bool loaded_ = false;
  Dictionary values_;
  // Changes made while the file could not be read (none: removed), applied once it is read.
  std::map<std::string, std::optional<Object>> unloadedChanges_;
  uint64_t generation_ = 0;         // bumped by every change
  uint64_t writtenGeneration_ = 0;  // the generation the file holds
  bool hasPendingWrite_ = false;
  bool readFailureLogged_ = false;  // the file's read failure was logged
  double retryDelay_ = kWriteDelay;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_USER_DEFAULTS_H_
