// APMMonitor: the one logger of the engine. Every class logs through it with a level (0-8), a
// six-digit message code and a message, plus optional context objects. The monitor decides per
// message whether it is printed (through its console sink over the utilities logger) and whether
// it is recorded for health monitoring.
//
// Reached through APMMonitor::sharedMonitor() (the engine forwards APMMonitor::sharedMonitor() to it).
//
// Levels: 0-2 errors, 3-5 warnings, 6 notice, 7 debug, 8 verbose. Levels 2 and 5 (and any value
// outside 0-8) are silent: never printed. Levels 1, 2, 4, 5 (and values outside 0-8) are
// monitorable: sampled into the health record. What prints is decided by the utilities logger's
// level, which the mode switches keep in step with the monitor's own `logLevel` (notice by
// default, debug in debug and verbose modes); level 8 prints only while verbose logging is on.
//
// A log call checks the level on the caller's thread first: a message that is neither printed nor
// monitorable costs two table look-ups and builds no text. Console writes and every change of the
// health record run in order on the monitor queue "APMMonitorQueue"; tests drain it through
// monitorQueue().
//
// Debug and verbose modes are switched by launch arguments and by flags stored in the app's own
// user defaults: an argument that switches a mode off beats a stored flag, which beats an argument
// that switches it on. App Store installs ignore both. When the platform core's class
// VLXConfiguration is present and one of its debug arguments is given, the core owns the
// utilities logger's level and the monitor never sets it (deferToVLXLogger).
//
// Tests see every log call, before any level filter, through APMMonitorCapture (or addTestSink).
#ifndef MEASUREMENT_BASE_APMMONITOR_H_
#define MEASUREMENT_BASE_APMMONITOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/base/APMMonitoringSampledData.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMLogging;
class APMUserDefaults;

// The console category of the engine's lines until the front end sets its own.
inline constexpr const char* kAPMDefaultLogTag = "<VarErivuzororu>";
// Keys of the app's own user defaults: the stored mode flags (present only while a mode is on) and
// the older place of the health record. The health record itself and its migration state live in
// the user-defaults suite kAPMMonitorSuiteName (APMUserDefaults.h).
inline constexpr const char* kAPMDebugModeKey = "/vorlix/measurement/debug_mode";
inline constexpr const char* kAPMVerboseLoggingKey = "/vorlix/measurement/verbose_logging";
// Key of the health record (in the monitor suite; formerly in the app's own defaults).
inline constexpr const char* kAPMHealthMonitorKey = "/vorlix/measurement/health_monitor";
// Integer in the monitor suite: 0 (or absent) nothing moved yet, 1 copied, 2 done.
inline constexpr const char* kAPMMonitorMigrationStateKey = "/vorlix/measurement/monitor_migration_state";

// Launch arguments of the modes.
inline constexpr const char* kAPMDebugDisabledArguments[] = {"-noAPMAnalyticsDebugEnabled",
                                                             "-noVLXAnalyticsDebugEnabled", "-VLXDebugDisabled"};
inline constexpr const char* kAPMDebugEnabledArguments[] = {"-APMAnalyticsDebugEnabled", "-VLXAnalyticsDebugEnabled",
                                                            "-VLXDebugEnabled"};
inline constexpr const char* kAPMVerboseDisabledArguments[] = {"-APMAnalyticsVerboseLoggingDisabled",
                                                               "-VLXAnalyticsVerboseLoggingDisabled"};
inline constexpr const char* kAPMVerboseEnabledArguments[] = {"-APMAnalyticsVerboseLoggingEnabled",
                                                              "-VLXAnalyticsVerboseLoggingEnabled"};

// The monitor's own message codes.
enum APMMonitorMessageCode : int64_t {
  kAPMMonitorCodeDebugModeOn = 24000,
  kAPMMonitorCodeDebugModeOff = 24001,
  kAPMMonitorCodeVerboseLoggingOn = 24003,
  kAPMMonitorCodeSQTRDebugModeOn = 24006,
  kAPMMonitorCodeSQTRDebugModeOff = 24007,
};

class APMMonitor : public std::enable_shared_from_this<APMMonitor> {
 public:
  // The engine's monitor: level 6, an APMASLLogger as console sink.
  static std::shared_ptr<APMMonitor> initWithLibraryVersion(int64_t libraryVersion);
  // The process's one monitor, made on first use with the engine's library version; never
  // destroyed. Returned by reference: every log call passes through here.
  static const std::shared_ptr<APMMonitor>& sharedMonitor();
  // Makes the monitor, posts the migration and loading of the health record to the monitor queue,
  // then (unless the app is an App Store install) applies the launch arguments and stored flags
  // of debug and verbose mode. A null logger prints nothing.
  static std::shared_ptr<APMMonitor> initWithLogLevel(int64_t logLevel, std::shared_ptr<APMLogging> logger,
                                                      int64_t libraryVersion);
  virtual ~APMMonitor();
  APMMonitor(const APMMonitor&) = delete;
  APMMonitor& operator=(const APMMonitor&) = delete;

  // Logging (any thread). A missing context is the null object, so positions stay.
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message);
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    const platform::Object& context);
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    const platform::Object& context1, const platform::Object& context2);
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    const platform::Object& context1, const platform::Object& context2,
                    const platform::Object& context3);
  // The one that does the work.
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    const platform::Array& contexts);
  // Whether a log call at `level` would do anything now: print, record, or reach a test sink.
  // A caller whose message must be built first (concatenated or formatted) asks this and skips
  // the building when the answer is false; the log calls ask it themselves before making any
  // text.
  bool willLogWithLevel(int64_t level) const;

  // Modes. The debug and verbose switches store or remove their flag in the app's own user
  // defaults; on an App Store install they only switch off. The server-side-tagging switch stores
  // nothing and applies on every install.
  void setDebugModeEnabled(bool enabled);
  void setVerboseLoggingEnabled(bool enabled);
  void setSQTRDebugModeEnabled(bool enabled);
  bool isDebugModeEnabled() const { return debugModeEnabled_.load(); }
  bool isVerboseLoggingEnabled() const { return verboseLoggingEnabled_.load(); }
  bool deferToVLXLogger() const { return deferToVLXLogger_.load(); }

  std::string logTag() const;
  void setLogTag(std::string logTag);
  // Console lines show contexts in their encoded (privacy-reduced) form; set for App Store
  // installs.
  bool encodeContexts() const { return encodeContexts_.load(); }
  void setEncodeContexts(bool encodeContexts) { encodeContexts_.store(encodeContexts); }
  // The monitor's own level (6, 7 in debug mode, 8 in verbose mode). Setting it changes nothing
  // else: what prints follows the utilities logger's level.
  int64_t logLevel() const { return logLevel_.load(); }
  void setLogLevel(int64_t logLevel) { logLevel_.store(logLevel); }

  int64_t libraryVersion() const { return libraryVersion_; }
  const std::shared_ptr<platform::DispatchQueue>& monitorQueue() const { return monitorQueue_; }

  // Health monitoring. Both see every record update posted before them: the first runs on the
  // monitor queue; the second reads the copy the queue publishes after each change, entering the
  // queue only while a load or update is still queued.
  // The record to send when the entry is older than `samplePeriod` seconds: "population:key:context"
  // (or "population:key" without context), clearing the entry; "0:" when there is no entry and the
  // last dispatch (seconds since 1970; 0 for never) lies more than one period away from now;
  // otherwise none.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);
  // Removes the stored debug flag and every stored copy of the health record; the running
  // process's debug mode stays as it is.
  void clearMonitoringData();
  // A copy of the health record as the monitor queue holds it now.
  APMMonitoringSampledData monitoringSampledData();

  // Level table.
  static bool isSilentLevel(int64_t level);
  static bool isMonitorableLevel(int64_t level);
  // "ERROR" (0-2), "WARNING" (3-5), "NOTICE" (6), "DEBUG" (7); none for anything else.
  static std::optional<std::string> logLevelDescriptionFromLogLevel(int64_t level);

  // The console text: the message ("(Message was nil)" / "(Message was empty)" in place of a
  // missing or empty one), then ": " and the contexts joined with ", " when there are any, each
  // encoded or described ("(nil)" for the null object; "symbol: reason" for an exception).
  static std::string stringWithLogMessage(std::optional<std::string_view> message, int64_t logLevel,
                                          const platform::Array& contexts, bool encodeContexts);
  // The encodings of the contexts joined with ", " (insertSpaces) or ",".
  static std::string encodedStringWithContextArray(const platform::Array& contexts, bool insertSpaces);
  // The privacy-reduced form of one context: "" for the null object, "-" for a string, a number as
  // itself when |v| <= 99 and otherwise as its decimal bucket ("100...999", "-999...-100"; the
  // 19-digit buckets end at INT64_MAX and INT64_MIN, doubles truncate and saturate, unsigned values
  // above INT64_MAX count as INT64_MAX), an exception's symbol, an error's domain ("-" when either
  // is missing), "?" for anything else.
  static std::string encodedStringWithContextObject(const platform::Object& context);
  // A short symbol naming where the exception came from: the first frame from the third on whose
  // symbol contains "APM" (any case), else the exception's name; none for a missing exception.
  static std::optional<std::string> lastAPMSymbolFromException(const platform::Exception* exception);
  // "1E_<version>:<message>" for levels 0-2, "1W_..." for 3-5, "1?_..." otherwise.
  static std::string monitoringDataKeyWithMessage(std::string_view message, int64_t logLevel,
                                                  int64_t libraryVersion);

  // Test sinks: called on the logging thread with every log call of every monitor, before any
  // level filter (silent and filtered-out levels included). Answers a token for removeTestSink.
  using TestSink = std::function<void(int64_t level, int64_t messageCode, const std::string& message,
                                      const platform::Array& contexts)>;
  static uint64_t addTestSink(TestSink sink);
  static void removeTestSink(uint64_t token);

 private:
  struct PassKey {};

 public:
  APMMonitor(PassKey, int64_t logLevel, std::shared_ptr<APMLogging> logger, int64_t libraryVersion);

 private:
  void start();
  void applyLoggerLevel(int level);

  // Monitor queue only.
  void publishRecordOnMonitorQueue();
  void migrateAndLoadOnMonitorQueue();
  void loadOnMonitorQueue();
  void saveOnMonitorQueue();
  // Runs `block` on the monitor queue and waits for it (inline when already there).
  void syncOnMonitorQueue(const std::function<void()>& block);

  std::atomic<int64_t> logLevel_;
  const std::shared_ptr<APMLogging> logger_;
  const int64_t libraryVersion_;
  const std::shared_ptr<platform::DispatchQueue> monitorQueue_;
  const std::shared_ptr<APMUserDefaults> monitorUserDefaults_;
  std::atomic<bool> deferToVLXLogger_{false};
  std::atomic<bool> debugModeEnabled_{false};
  std::atomic<bool> verboseLoggingEnabled_{false};
  std::atomic<bool> encodeContexts_{false};
  mutable std::mutex logTagMutex_;
  std::string logTag_ = kAPMDefaultLogTag;
  // Monitor queue only.
  APMMonitoringSampledData monitoringSampledData_;
  // Record updates posted to the monitor queue and not yet run: an update that has another one
  // queued behind it leaves the save to that one.
  std::atomic<int64_t> pendingRecordUpdates_{0};
  // The record as the monitor queue last left it; set once the stored record has been loaded.
  std::atomic<bool> recordPublished_{false};
  mutable std::mutex publishedRecordMutex_;
  APMMonitoringSampledData publishedRecord_;
};

// While alive, records every log call of every monitor, before any level filter. Several captures
// may be alive at once; each sees every call made during its life. Thread-safe.
class APMMonitorCapture {
 public:
  struct Entry {
    int64_t level = 0;
    int64_t messageCode = 0;
    std::string message;
    platform::Array contexts;
  };

  APMMonitorCapture();
  ~APMMonitorCapture();
  APMMonitorCapture(const APMMonitorCapture&) = delete;
  APMMonitorCapture& operator=(const APMMonitorCapture&) = delete;

  std::vector<Entry> entries() const;
  std::vector<Entry> entriesWithCode(int64_t messageCode) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint64_t token_ = 0;
};

// Logs through the engine's monitor: APMLog(level, code, message, contexts...), with the contexts
// logWithLevel takes (none, one to three objects, or an array).
template <typename... Contexts>
inline void APMLog(int64_t level, int64_t code, std::string_view message, const Contexts&... contexts) {
  APMMonitor::sharedMonitor()->logWithLevel(level, code, message, contexts...);
}
// The array form, so that a braced list of contexts can be passed.
inline void APMLog(int64_t level, int64_t code, std::string_view message, const platform::Array& contexts) {
  APMMonitor::sharedMonitor()->logWithLevel(level, code, message, contexts);
}

#endif  // MEASUREMENT_BASE_APMMONITOR_H_
