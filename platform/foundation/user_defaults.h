// The app's preferences store: one property-list file per suite.
//
// standard() is the app's own suite, kept in a file named after the main bundle's identifier;
// suite(name) is a named suite. There is one shared instance per name per process, and both
// are safe to use from any thread.
//
// Storage: a binary property list at <container>/Library/Preferences/<suite>.plist (a dictionary
// at the top), loaded lazily on first use and written whole, atomically, through
// FileSystem::current() after each change, on the calling thread. A write that fails leaves the
// old file intact; the change stays in memory, marked pending, is logged to the system log, and
// the next change or synchronize() writes it again (synchronize() tells whether it got through).
// A file that cannot be read because of an I/O error is never overwritten: changes wait in
// memory, on top of what the file holds, until it can be read. A file that is not a property
// list is replaced by the next write.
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

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

namespace platform {

class UserDefaults {
 public:
  static std::shared_ptr<UserDefaults> standard();
  // The suite's shared instance. An empty name, or the main bundle's identifier, is the app's
  // own suite (standard()). A name that cannot be a file name ("/" or NUL in it, "." or "..")
  // gives null.
  static std::shared_ptr<UserDefaults> suite(const std::string& name);
  // Drops the shared instances (the next call makes new ones, which read their files again):
  // a relaunch of the app inside one test. Changes that never reached the file are lost, as
  // they would be in a process that ended.
  static void resetForTesting();

  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& suiteName() const { return suiteName_; }
  // <container>/Library/Preferences/<suite>.plist (the container is looked up on each call).
  std::string filePath() const;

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
  explicit UserDefaults(std::string suiteName) : suiteName_(std::move(suiteName)) {}
  static std::shared_ptr<UserDefaults> instanceFor(const std::string& name);

  // With mutex_ held: reads the file unless it was read already. False while it cannot be read.
  bool ensureLoadedLocked(Error* error);
  // Writes the current values when they are newer than the file.
  bool persist(Error* error);

  const std::string suiteName_;
  std::mutex writeMutex_;  // serialises file writes; taken before mutex_
  std::mutex mutex_;       // guards the fields below
  bool loaded_ = false;
  Dictionary values_;
  // Changes made while the file could not be read (none: removed), applied once it is read.
  std::map<std::string, std::optional<Object>> unloadedChanges_;
  uint64_t generation_ = 0;         // bumped by every change
  uint64_t writtenGeneration_ = 0;  // the generation the file holds
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_USER_DEFAULTS_H_
