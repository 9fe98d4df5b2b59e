// APMUserDefaults: the engine's typed key-value store over the platform's preferences, either a
// named suite or (no name, or an empty one) the app's own preferences.
//
// Suites the engine uses:
//   the app's own preferences (sharedUserDefaults())   collection switch, debug and verbose
//                                                       flags, the old place of the health
//                                                       record, deep-link bookkeeping, the
//                                                       IABTCF_ consent keys
//   "APMAnalyticsSuiteName"                             reset and consent bookkeeping of the
//                                                       front end
//   "com.vorlix.kvq.measurement.monitor"                health-monitor data
//   "APMExperimentSuiteName"                            experiment fetch timestamps
//   "com.vorlix.kvq.measurement.tcf.userdefaults"       the consent reader's last values
//   "com.vorlix.kvq.measurement"                        legacy suite of the persisted
//                                                       configuration (moved, then removed)
//
// Values are property lists only; anything else is refused with a warning (I-DOZ041003) and the
// stored value stays. Typed getters are strict: a number getter answers 0 / false for a string,
// a string getter answers nothing for a number. Warnings go straight to the utilities logger
// (codes I-DOZ041000 to I-DOZ041004), not through the monitor, which itself keeps its data here.
//
// Safe to use from any thread: the platform's preferences are thread-safe, and the one field of
// this object (the backup-exclusion flag) is behind a lock.
#ifndef MEASUREMENT_BASE_APMUSERDEFAULTS_H_
#define MEASUREMENT_BASE_APMUSERDEFAULTS_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/base/APMConfigStore.h"

namespace platform {
class UserDefaults;
}

// Suite names of the engine's stores.
inline constexpr const char* kAPMAnalyticsSuiteName = "APMAnalyticsSuiteName";
inline constexpr const char* kAPMMonitorSuiteName = "com.vorlix.kvq.measurement.monitor";
inline constexpr const char* kAPMExperimentSuiteName = "APMExperimentSuiteName";
inline constexpr const char* kAPMTCFSuiteName = "com.vorlix.kvq.measurement.tcf.userdefaults";
inline constexpr const char* kAPMLegacyPersistedConfigSuiteName = "com.vorlix.kvq.measurement";

class APMUserDefaults : public APMConfigStore {
 public:
  // The app's own preferences, made once and never destroyed. It never touches the backup flag
  // of the app's preferences file.
  static std::shared_ptr<APMUserDefaults> sharedUserDefaults();

  // The app's own preferences.
  APMUserDefaults();
  // A named suite; none or "" is the app's own preferences. A name the platform cannot keep as
  // a file (a "/" in it, "." or "..") gives a store that holds nothing and says so once.
  explicit APMUserDefaults(std::optional<std::string> suiteName);

  const std::optional<std::string>& suiteName() const { return suiteName_; }

  // Whether the suite's preferences file has been excluded from backup by this object.
  bool isPreferenceFileExcluded() const;
  void setIsPreferenceFileExcluded(bool excluded);

  std::optional<platform::Object> objectForKey(const std::string& key) override;
  std::optional<platform::Array> arrayForKey(const std::string& key) override;
  std::optional<platform::Dictionary> dictionaryForKey(const std::string& key) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  std::optional<platform::Number> numberForKey(const std::string& key) override;
  int64_t integerForKey(const std::string& key) override;
  float floatForKey(const std::string& key) override;
  double doubleForKey(const std::string& key) override;
  bool boolForKey(const std::string& key) override;

  void setObject(const std::optional<platform::Object>& object, const std::string& forKey) override;
  void setFloat(float value, const std::string& forKey) override;
  void setDouble(double value, const std::string& forKey) override;
  void setInteger(int64_t value, const std::string& forKey) override;
  void setBool(bool value, const std::string& forKey) override;
  void removeObjectForKey(const std::string& key) override;

  // Removes every key of the suite. Does not synchronise by itself.
  void clearAllData() override;
  // Writes pending changes (an error line I-DOZ041004 when that fails; the values stay in memory
  // and are written later), then, once the suite's file exists, excludes it from backup (once per
  // object; a failure logs I-DOZ041000 and the next call tries again).
  void synchronize() override;

 private:
  // The platform store of the suite, looked up on each use so that a relaunch of the platform's
  // preferences (tests) is followed. Null for a suite name the platform refuses.
  std::shared_ptr<platform::UserDefaults> store() const;

  const std::optional<std::string> suiteName_;
  // The suite name to look up: "" for the app's own preferences.
  const std::string appName_;
  mutable std::mutex mutex_;
  bool isPreferenceFileExcluded_ = false;
};

#endif  // MEASUREMENT_BASE_APMUSERDEFAULTS_H_
