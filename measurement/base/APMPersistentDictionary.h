// APMPersistentDictionary: a key-value store (APMConfigStore) kept whole in memory and written
// whole to an XML property list in the engine directory (APMMeasurementPlistPath of its name).
// The persisted configuration keeps its values here.
//
// Writing. A change marks the store dirty and, unless a write is already scheduled, schedules
// one for 1 second later on the queue "APMPersistentDictionary"; that write carries every change
// made until it runs, so a burst of changes is one file write. The write copies the values under
// the lock and writes the copy outside it (atomically), so readers never wait for the disk.
// synchronize() writes a dirty store at once on the calling thread, and destroying the store
// does the same. A write that fails (logged as I-DOZ043000) leaves the store dirty: it is tried
// again after a growing delay (1 s doubling up to 60 s), and by the next change, synchronize()
// and destruction. Storing a value equal to the stored one, removing an absent key and clearing
// an empty store change nothing and write nothing.
//
// Values are property-list values, checked to the bottom of nested arrays and dictionaries, and
// must be writable to the XML file (valid UTF-8 without control characters other than tab, line
// feed and carriage return; dates within the years 1 to 9999; nesting within the property-list
// limit). Anything else is refused with I-DOZ043003 and the stored value stays. A key must be a
// non-empty string the file can hold (I-DOZ043002 on set, I-DOZ043001 on get).
//
// Reading the file. It is read when the store is made. A missing file, or one that is not a
// property list with a dictionary at the top, starts an empty store that the first write
// replaces; a file dropped that way is logged (I-DOZ043005) with its path, its size and why. A
// file that cannot be read because of an I/O error is never overwritten: the store
// keeps the changes made meanwhile (reads see only those), tries the file again on every access
// and write, and applies the changes on top of the file once it reads.
//
// Messages go straight to the utilities logger (subsystem "com.vorlix.tamsorel.analytics",
// category "<VarErivuzororu>", codes I-DOZ043000 to I-DOZ043005), not through the monitor.
//
// Thread-safe: every method may be called from any thread.
#ifndef MEASUREMENT_BASE_APMPERSISTENTDICTIONARY_H_
#define MEASUREMENT_BASE_APMPERSISTENTDICTIONARY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/base/APMConfigStore.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMPersistentDictionary : public APMConfigStore, public std::enable_shared_from_this<APMPersistentDictionary> {
 public:
  // Delay from the first change to the write that carries it, in seconds.
  static constexpr double kPersistDelay = 1.0;
  // Longest wait between two tries of a failing write, in seconds.
  static constexpr double kMaxRetryDelay = 60.0;

  // The store of the file APMMeasurementPlistPath(fileName), with its directory made first.
  // Null for an empty name or path, and when the directory cannot be made (I-DOZ043004).
  static std::shared_ptr<APMPersistentDictionary> initWithFileName(const std::string& fileName);
  // Writes a dirty store once more, synchronously.
  ~APMPersistentDictionary() override;
  APMPersistentDictionary(const APMPersistentDictionary&) = delete;
  APMPersistentDictionary& operator=(const APMPersistentDictionary&) = delete;

  const std::string& filePath() const { return filePath_; }
  // The queue the delayed writes run on (tests drain it).
  const std::shared_ptr<platform::DispatchQueue>& serialQueue() const { return serialQueue_; }

  // Whether every accepted change is in the file.
  bool isPersisted() const;
  // Whether a delayed write is scheduled and has not run yet.
  bool hasPendingPersistence() const;

  // Whether `object` is a value the store accepts (see above).
  static bool isStorableValue(const platform::Object& object);

  std::optional<platform::Object> objectForKey(const std::string& key) override;
  std::optional<platform::Array> arrayForKey(const std::string& key) override;
  std::optional<platform::Dictionary> dictionaryForKey(const std::string& key) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  std::optional<platform::Number> numberForKey(const std::string& key) override;
  int64_t integerForKey(const std::string& key) override;
  float floatForKey(const std::string& key) override;
  double doubleForKey(const std::string& key) override;
  bool boolForKey(const std::string& key) override;

  // No value removes the key.
  void setObject(const std::optional<platform::Object>& object, const std::string& forKey) override;
  void setFloat(float value, const std::string& forKey) override;
  void setDouble(double value, const std::string& forKey) override;
  void setInteger(int64_t value, const std::string& forKey) override;
  void setBool(bool value, const std::string& forKey) override;
  void removeObjectForKey(const std::string& key) override;

  // Removes every key (and writes, when there was any).
  void clearAllData() override;
  // Writes pending changes now (see persistToDisk).
  void synchronize() override;

  // Schedules the delayed write unless one is scheduled already.
  void schedulePersistToDisk();
  // Writes the values to the file when any change is not in it yet (what the delayed write and
  // synchronize() run). True when the file holds every change; false otherwise, logged, with the
  // error filled when asked for and a retry scheduled unless a write is scheduled already.
  bool persistToDisk(platform::Error* error = nullptr);

 private:
  struct PassKey {};

 public:
  APMPersistentDictionary(PassKey, std::string filePath);

 private:
  // With mutex_ held: reads the file unless that was done. False (and the read's error) while it
  // cannot be read.
  bool ensureLoadedLocked(platform::Error* error = nullptr);
  // Logs I-DOZ043005: the file's values are dropped because of `reason` (with `detail`, cut to
  // kMaxReportedDetail bytes), naming the file and its size.
  void reportDroppedFile(const std::string& reason, const std::string& detail) const;
  static constexpr size_t kMaxReportedDetail = 200;
  // With mutex_ held: the write of the current values is due `delay` seconds from now.
  void schedulePersistLocked(double delay);
  // With mutex_ held: records a change of `key` (none: removal).
  void changedLocked(const std::string& key, const std::optional<platform::Object>& value);
  // The write itself. On failure a retry is scheduled when `retry` is set.
  bool writeIfDirty(bool retry, platform::Error* error);

  const std::string filePath_;
  const std::shared_ptr<platform::DispatchQueue> serialQueue_;

  // Serialises file writes, so that a later write always carries newer values. Taken before
  // mutex_.
  std::mutex writeMutex_;
  // Guards everything below.
  mutable std::mutex mutex_;
  // The values: all of them once the file has been read; before that, only those set since.
  platform::Dictionary content_;
  bool loaded_ = false;
  // Changes made before the file could be read (none: removed), and whether the store was
  // cleared meanwhile; applied on top of the file once it reads.
  std::map<std::string, std::optional<platform::Object>> unloadedChanges_;
  bool clearedBeforeLoad_ = false;
  uint64_t generation_ = 0;         // bumped by every change
  uint64_t writtenGeneration_ = 0;  // the generation the file holds
  bool hasPendingPersistence_ = false;
  double retryDelay_ = kPersistDelay;
};

#endif  // MEASUREMENT_BASE_APMPERSISTENTDICTIONARY_H_
