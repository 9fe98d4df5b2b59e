/*
 * Filters each log call by level. Calls that pass may go two ways: loggable ones are formatted
 * into text for a logger, and monitorable ones are folded into a sampled health record kept in the
 * monitor's own user-defaults suite. Both kinds of work run on one serial utility queue. The
 * queue's first block migrates and loads the stored record, so every record update queued later
 * finds it loaded. Each queued block holds only a weak reference and does nothing once the monitor
 * is gone. Debug and verbose modes are chosen at start from launch arguments and stored flags.
 * Test sinks receive every call synchronously, before any filtering.
 */
#include "measurement/base/APMMonitor.h"

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "measurement/base/APMASLLogger.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/base/APMMonitorDependencies.h"
#include "measurement/base/APMUserDefaults.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/process_info.h"
#include "platform/utilities/QPLLogger.h"

namespace {

// ---- test sinks ----

// A sink and the number of its calls running now. A log call copies the sinks under the lock and
// calls them outside it (a sink may log, or add and remove sinks), so removeTestSink marks the
// sink removed and waits for the calls already running on other threads: a sink that captured
// its owner is never called once removeTestSink has returned.
struct InstalledSink {
  APMMonitor::TestSink sink;
  // Calls of this sink in progress on any thread; guarded by TestSinks::mutex and waited on by
  // removeTestSink.
  int running = 0;
  // Set under the lock before the entry is erased, so a log call holding an older snapshot skips
  // this sink.
  bool removed = false;
};

// One mutex guards the map, every running count and every removed flag; idle is notified each time
// a running count drops to zero.
struct TestSinks {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<uint64_t, std::shared_ptr<InstalledSink>> sinks;
  // Tokens start at 1 and only grow, so a removed token is never handed out again.
  uint64_t nextToken = 1;
};

// Leaked on purpose: log calls may run during static destruction.
TestSinks& testSinks() {
  static TestSinks* sinks = new TestSinks();
  return *sinks;
}

// How many sinks are installed; read on every log call without taking the lock.
std::atomic<int> gTestSinkCount{0};

// The sink calls running on this thread, innermost first, so that a sink that removes itself does
// not wait for its own call. Frames live on the stack; the list head is trivially destructible, so
// log calls during static destruction still find it.
struct SinkCall {
  const InstalledSink* sink;
  const SinkCall* outer;
};
// Head of this thread's chain of SinkCall frames; null when no sink is running on the thread.
thread_local const SinkCall* tInnermostSinkCall = nullptr;

// Snapshots the sinks under the lock, then handles each sink in turn: under the lock it skips a
// removed sink or counts the call as running, it calls the sink outside the lock with a frame
// pushed on this thread's chain, and it finally uncounts the call and wakes any remover.
void deliverToTestSinks(int64_t level, int64_t messageCode, std::string_view message,
                        const platform::Array& contexts) {
  std::vector<std::shared_ptr<InstalledSink>> sinks;
  TestSinks& all = testSinks();
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    sinks.reserve(all.sinks.size());
    // The snapshot holds shared_ptrs, so a sink erased during the loop stays alive until this call
    // ends.
    for (const auto& [token, installed] : all.sinks) sinks.push_back(installed);
  }
  // Copied once, because sinks take a const std::string& and all of them get the same text.
  const std::string text(message);
  for (const auto& installed : sinks) {
    {
      std::lock_guard<std::mutex> lock(all.mutex);
      if (installed->removed) continue;
      ++installed->running;
    }
    const SinkCall call{installed.get(), tInnermostSinkCall};
    // The frame lets removeTestSink, called from inside this sink, count this call as its own and
    // not wait for it.
    tInnermostSinkCall = &call;
    installed->sink(level, messageCode, text, contexts);
    tInnermostSinkCall = call.outer;
    std::lock_guard<std::mutex> lock(all.mutex);
    // Wakes removeTestSink, which waits for running to fall to its own count.
    if (--installed->running == 0) all.idle.notify_all();
  }
}

// ---- helpers ----

template <size_t N>
bool containsAny(const std::vector<std::string>& arguments, const char* const (&names)[N]) {
  for (const std::string& argument : arguments) {
    for (const char* name : names) {
      if (argument == name) return true;
    }
  }
  return false;
}

// ASCII whitespace only: space, tab, newline, carriage return, vertical tab and form feed.
bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line into runs of non-whitespace, so leading, trailing or repeated whitespace never
// yields an empty part: "2  Module  0x1  f + 8" gives six parts.
std::vector<std::string> splitAtWhiteSpace(const std::string& line) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isWhiteSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isWhiteSpace(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

// ASCII case-insensitive search for "apm"; a text shorter than three characters gives false, while
// "-[APMFoo bar]" and "xApm" both match.
bool containsAPMIgnoringCase(const std::string& text) {
  for (size_t i = 0; i + 3 <= text.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) == 'a' && lower(text[i + 1]) == 'p' && lower(text[i + 2]) == 'm') return true;
  }
  return false;
}

// The decimal bucket of a number whose magnitude is at least 100: [10^e, 10^(e+1) - 1] for
// positive values, [-(10^(e+1) - 1), -10^e] for negative ones, e being the number of digits less
// one. Digits are counted on the unsigned magnitude, so INT64_MIN and values of 19 digits need no
// floating point and cannot overflow; the far bound of the 19-digit buckets is clamped to the
// int64 range.
std::string encodedNumber(int64_t value) {
  // Values from -99 to 99 are printed exactly; for example 12345 gives "10000...99999" and -250
  // gives "-999...-100".
  if (value >= -99 && value <= 99) return std::to_string(value);
  const uint64_t magnitude =
      value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  uint64_t power = 1;
  while (magnitude / power >= 10) power *= 10;  // power <= 10^18 < 2^63
  const int64_t p = static_cast<int64_t>(power);
  const bool tenTimesFits = p <= std::numeric_limits<int64_t>::max() / 10;
  if (value > 0) {
    // A 19-digit value, where power is 10^18, gives "1000000000000000000...9223372036854775807".
    const int64_t upper = tenTimesFits ? 10 * p - 1 : std::numeric_limits<int64_t>::max();
    return std::to_string(p) + "..." + std::to_string(upper);
  }
  // INT64_MIN gives "-9223372036854775808...-1000000000000000000".
  const int64_t lower = tenTimesFits ? 1 - 10 * p : std::numeric_limits<int64_t>::min();
  return std::to_string(lower) + "..." + std::to_string(-p);
}

// Null becomes "(nil)"; an exception gets its APM symbol and ": " in front of its description when
// one is found; any other object uses its own description.
std::string describedContext(const platform::Object& context) {
  if (context.isNull()) return "(nil)";
  if (auto exception = context.instanceAs<platform::Exception>()) {
    const std::optional<std::string> symbol = APMMonitor::lastAPMSymbolFromException(exception.get());
    if (symbol && !symbol->empty()) return *symbol + ": " + exception->description();
    return exception->description();
  }
  return context.description();
}

}  // namespace

// ---- creation ----

APMMonitor::APMMonitor(PassKey, int64_t logLevel, std::shared_ptr<APMLogging> logger, int64_t libraryVersion)
    : logLevel_(logLevel),
      logger_(std::move(logger)),
      libraryVersion_(libraryVersion),
      monitorQueue_(platform::DispatchQueue::serial("APMMonitorQueue", platform::QualityOfService::kUtility)),
      monitorUserDefaults_(std::make_shared<APMUserDefaults>(std::string(kAPMMonitorSuiteName))) {}

APMMonitor::~APMMonitor() = default;

std::shared_ptr<APMMonitor> APMMonitor::initWithLibraryVersion(int64_t libraryVersion) {
  // Level 6 with an APMASLLogger.
  return initWithLogLevel(6, std::make_shared<APMASLLogger>(), libraryVersion);
}

const std::shared_ptr<APMMonitor>& APMMonitor::sharedMonitor() {
  // Made once on first use and never destroyed: log calls may come from any thread at any time,
  // static destruction included.
  static const std::shared_ptr<APMMonitor>* monitor = new std::shared_ptr<APMMonitor>(
      initWithLibraryVersion(APMMonitorDependencies::varErivuzororuLibraryVersion()));
  return *monitor;
}

std::shared_ptr<APMMonitor> APMMonitor::initWithLogLevel(int64_t logLevel, std::shared_ptr<APMLogging> logger,
                                                         int64_t libraryVersion) {
  // The monitor must already be owned by a shared_ptr before start runs, since weak_from_this
  // gives an empty pointer during construction.
  auto monitor = std::make_shared<APMMonitor>(PassKey{}, logLevel, std::move(logger), libraryVersion);
  monitor->start();
  return monitor;
}

void APMMonitor::start() {
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  // Queued first, so on the serial queue migration and loading run before any record update queued
  // by a later log call.
  monitorQueue_->async([weak] {
    // A monitor released before the block runs is simply skipped.
    if (auto self = weak.lock()) self->migrateAndLoadOnMonitorQueue();
  });

  // App Store installs ignore the launch arguments and the stored flags: both modes stay off.
  if (APMMonitorDependencies::isFAS()) return;

  const std::vector<std::string> arguments = platform::ProcessInfo::shared().arguments();
  const char* const coreDebugArguments[] = {"-VLXDebugDisabled", "-VLXDebugEnabled"};
  // Set only when one of the two arguments is present and the named class is registered; while
  // set, applyLoggerLevel leaves the QPL level alone.
  deferToVLXLogger_.store(containsAny(arguments, coreDebugArguments) &&
                          platform::ClassRegistry::shared().hasClass("VLXConfiguration"));

  const std::shared_ptr<APMUserDefaults> shared = APMUserDefaults::sharedUserDefaults();
  // Off-arguments beat the stored flags, which beat the on-arguments: a mode switched on once stays
  // on across launches until an off-argument is given.
  if (containsAny(arguments, kAPMDebugDisabledArguments)) {
    // Turning a mode off also removes its stored flag, so the next launch starts with it off.
    setDebugModeEnabled(false);
  } else if (shared->boolForKey(kAPMDebugModeKey)) {
    setDebugModeEnabled(true);
  } else if (containsAny(arguments, kAPMDebugEnabledArguments)) {
    setDebugModeEnabled(true);
  }

  // Same precedence as debug mode, decided independently of it.
  if (containsAny(arguments, kAPMVerboseDisabledArguments)) {
    setVerboseLoggingEnabled(false);
  } else if (shared->boolForKey(kAPMVerboseLoggingKey)) {
    setVerboseLoggingEnabled(true);
  } else if (containsAny(arguments, kAPMVerboseEnabledArguments)) {
    setVerboseLoggingEnabled(true);
  }
}

// ---- modes ----

void APMMonitor::applyLoggerLevel(int level) {
  // While deferring, only logLevel_ and the stored flags change; the QPL logger level does not.
  if (!deferToVLXLogger_.load()) QPLSetLoggerLevel(level);
}

// Enabling is refused for App Store installs and falls through to the off branch, which resets the
// level to 6, lowers the logger to notice and clears the stored flag.
void APMMonitor::setDebugModeEnabled(bool enabled) {
  const std::shared_ptr<APMUserDefaults> shared = APMUserDefaults::sharedUserDefaults();
  if (enabled && !APMMonitorDependencies::isFAS()) {
    logLevel_.store(7);
    applyLoggerLevel(kQPLLoggerLevelDebug);
    shared->setBool(true, kAPMDebugModeKey);
    // Logged after the logger level is raised to debug, so the line can pass the loggable check.
    logWithLevel(7, kAPMMonitorCodeDebugModeOn, "Debug mode is on");
    debugModeEnabled_.store(true);
  } else {
    logLevel_.store(6);
    applyLoggerLevel(kQPLLoggerLevelNotice);
    shared->removeObjectForKey(kAPMDebugModeKey);
    // The new level no longer prints level 7, so this line normally does not show.
    logWithLevel(7, kAPMMonitorCodeDebugModeOff, "Debug mode is off");
    debugModeEnabled_.store(false);
  }
}

void APMMonitor::setVerboseLoggingEnabled(bool enabled) {
  const std::shared_ptr<APMUserDefaults> shared = APMUserDefaults::sharedUserDefaults();
  if (enabled && !APMMonitorDependencies::isFAS()) {
    logLevel_.store(8);
    applyLoggerLevel(kQPLLoggerLevelDebug);
    shared->setBool(true, kAPMVerboseLoggingKey);
    // Logged before the flag is set: it prints only when verbose logging was already on.
    logWithLevel(8, kAPMMonitorCodeVerboseLoggingOn, "Verbose logging is on");
    verboseLoggingEnabled_.store(true);
  } else {
    // Turning verbose off falls back to 7 when debug mode is on and to 6 otherwise, mapping that
    // level to the matching QPL level.
    const int64_t level = debugModeEnabled_.load() ? 7 : 6;
    logLevel_.store(level);
    applyLoggerLevel(APMASLLogger::QPLLoggerLevelFromLogLevel(level));
    shared->removeObjectForKey(kAPMVerboseLoggingKey);
    verboseLoggingEnabled_.store(false);
  }
}

// Uses the same levels as debug mode, but stores no flag and ignores App Store installs, so it
// lasts only for this process.
void APMMonitor::setSQTRDebugModeEnabled(bool enabled) {
  if (enabled) {
    logLevel_.store(7);
    applyLoggerLevel(kQPLLoggerLevelDebug);
    logWithLevel(7, kAPMMonitorCodeSQTRDebugModeOn, "SQTR debug mode is on");
  } else {
    logLevel_.store(6);
    applyLoggerLevel(kQPLLoggerLevelNotice);
    logWithLevel(7, kAPMMonitorCodeSQTRDebugModeOff, "SQTR debug mode is off");
  }
  // Stored after the log call; it also decides the level that turning verbose off returns to.
  debugModeEnabled_.store(enabled);
}

std::string APMMonitor::logTag() const {
  // The tag is read on the monitor queue and may be set from any thread, hence the mutex.
  std::lock_guard<std::mutex> lock(logTagMutex_);
  return logTag_;
}

void APMMonitor::setLogTag(std::string logTag) {
  std::lock_guard<std::mutex> lock(logTagMutex_);
  logTag_ = std::move(logTag);
}

// ---- level table ----

bool APMMonitor::isSilentLevel(int64_t level) { return level == 2 || level == 5 || level < 0 || level > 8; }

// Levels 2 and 5 are silent yet monitorable, so they are only recorded. Levels 0 and 3 can print
// but are never recorded. Negative levels and those above 8 are both silent and monitorable.
bool APMMonitor::isMonitorableLevel(int64_t level) {
  return level == 1 || level == 2 || level == 4 || level == 5 || level < 0 || level > 8;
}

std::optional<std::string> APMMonitor::logLevelDescriptionFromLogLevel(int64_t level) {
  // 0–2 are errors and 3–5 warnings; 8 and out-of-range levels have no description.
  if (level >= 0 && level <= 2) return "ERROR";
  if (level >= 3 && level <= 5) return "WARNING";
  if (level == 6) return "NOTICE";
  if (level == 7) return "DEBUG";
  return std::nullopt;
}

// ---- logging ----

bool APMMonitor::willLogWithLevel(int64_t level) const {
  // While any test sink is installed every level passes, so sinks see each call.
  if (gTestSinkCount.load(std::memory_order_relaxed) > 0) return true;
  const bool loggable = !isSilentLevel(level) && QPLIsLoggableLevel(APMASLLogger::QPLLoggerLevelFromLogLevel(level));
  // Otherwise a level passes when it is loggable or monitorable, and level 8 passes only while
  // verbose logging is on.
  if (!loggable && !isMonitorableLevel(level)) return false;
  return level != 8 || verboseLoggingEnabled_.load();
}

void APMMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message) {
  // Checked before the array is built, so a dropped message costs no allocation; the array
  // overload repeats the check for direct callers.
  if (!willLogWithLevel(level)) return;
  logWithLevel(level, messageCode, message, platform::Array{});
}

void APMMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                              const platform::Object& context) {
  if (!willLogWithLevel(level)) return;
  logWithLevel(level, messageCode, message, platform::Array{context});
}

void APMMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                              const platform::Object& context1, const platform::Object& context2) {
  if (!willLogWithLevel(level)) return;
  logWithLevel(level, messageCode, message, platform::Array{context1, context2});
}

void APMMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                              const platform::Object& context1, const platform::Object& context2,
                              const platform::Object& context3) {
  if (!willLogWithLevel(level)) return;
  logWithLevel(level, messageCode, message, platform::Array{context1, context2, context3});
}

void APMMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                              const platform::Array& contexts) {
  // Sinks see the call before filtering, with the contexts as given.
  if (gTestSinkCount.load(std::memory_order_relaxed) > 0) deliverToTestSinks(level, messageCode, message, contexts);

  const bool loggable = !isSilentLevel(level) && QPLIsLoggableLevel(APMASLLogger::QPLLoggerLevelFromLogLevel(level));
  const bool monitorable = isMonitorableLevel(level);
  if (!loggable && !monitorable) return;
  if (level == 8 && !verboseLoggingEnabled_.load()) return;

  std::weak_ptr<APMMonitor> weak = weak_from_this();
  if (loggable) {
    // Formatted on the calling thread; only the finished text goes to the queue.
    std::string text = stringWithLogMessage(message, level, contexts, encodeContexts_.load());
    monitorQueue_->async([weak, text = std::move(text), messageCode, level] {
      auto self = weak.lock();
      if (!self || !self->logger_) return;
      // The tag is read when the block runs, so a tag set between the call and delivery applies.
      self->logger_->logMessage(text, self->logTag(), messageCode, level);
    });
  }
  if (monitorable) {
    std::string encoded = encodedStringWithContextArray(contexts, false);
    // Error contexts follow the encoded contexts after a comma, e.g. "1000...9999,-" then the
    // error part.
    const std::string errorContexts = APMMonitorContextsFromErrors(contexts);
    if (!errorContexts.empty()) {
      encoded += ",";
      encoded += errorContexts;
    }
    std::string key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
    // A burst of messages (a warning per event while the event table is full) would otherwise
    // rewrite the suite's file once per message: every update is saved, but an update with another
    // one queued behind it on this serial queue leaves the save to the last of them.
    pendingRecordUpdates_.fetch_add(1, std::memory_order_relaxed);
    monitorQueue_->async([weak, key = std::move(key), encoded = std::move(encoded)] {
      auto self = weak.lock();
      if (!self) return;
      self->monitoringSampledData_.insertOrUpdateSampledDataWithKey(key, encoded);
      self->publishRecordOnMonitorQueue();
      // fetch_sub returns the count before the decrement, so 1 means no update is queued behind
      // this one; with three queued, only the third saves. The record is published before this
      // decrement, so a reader's fast path that sees zero also sees the update.
      if (self->pendingRecordUpdates_.fetch_sub(1, std::memory_order_acq_rel) == 1) self->saveOnMonitorQueue();
    });
  }
}

// ---- text ----

std::string APMMonitor::stringWithLogMessage(std::optional<std::string_view> message, int64_t /*logLevel*/,
                                             const platform::Array& contexts, bool encodeContexts) {
  std::string text;
  if (!message) {
    text = "(Message was nil)";
  } else if (message->empty()) {
    text = "(Message was empty)";
  } else {
    text = std::string(*message);
  }
  if (contexts.empty()) return text;
  text += ": ";
  if (encodeContexts) {
    text += encodedStringWithContextArray(contexts, true);
    return text;
  }
  bool first = true;
  for (const platform::Object& context : contexts) {
    if (!first) text += ", ";
    first = false;
    text += describedContext(context);
  }
  return text;
}

// Empty contexts give an empty string; nulls encode as nothing, so [null, 5] gives ",5".
std::string APMMonitor::encodedStringWithContextArray(const platform::Array& contexts, bool insertSpaces) {
  std::string text;
  bool first = true;
  for (const platform::Object& context : contexts) {
    if (!first) text += insertSpaces ? ", " : ",";
    first = false;
    text += encodedStringWithContextObject(context);
  }
  return text;
}

std::string APMMonitor::encodedStringWithContextObject(const platform::Object& context) {
  switch (context.kind()) {
    case platform::Object::Kind::kNull:
      return "";
    case platform::Object::Kind::kString:
      // Strings may hold user data: never recorded.
      return "-";
    case platform::Object::Kind::kNumber: {
      const platform::Number& number = *context.asNumber();
      // An unsigned value above the int64 range belongs to the top bucket; read as int64 it would
      // wrap to a negative number.
      if (number.kind() == platform::Number::Kind::kUInt64 &&
          number.uint64Value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return encodedNumber(std::numeric_limits<int64_t>::max());
      }
      return encodedNumber(number.int64Value());
    }
    case platform::Object::Kind::kInstance: {
      if (auto exception = context.instanceAs<platform::Exception>()) {
        const std::optional<std::string> symbol = lastAPMSymbolFromException(exception.get());
        // A found symbol stands for the exception; without one only "-" is recorded.
        return symbol && !symbol->empty() ? *symbol : "-";
      }
      if (auto error = context.instanceAs<platform::Error>()) {
        // An error is recorded by its domain alone, or "-" when the domain is empty.
        return error->domain().empty() ? "-" : error->domain();
      }
      return "?";
    }
    default:
      return "?";
  }
}

// A null exception gives none; with fewer than two frames, or no matching frame, the exception's
// name is returned. Frames from index 2 on are split into parts, and the symbol starts at part 3.
// It is one part when part 4 is "+", as in "3 Module 0x1 apm_log + 8", which gives "apm_log";
// otherwise it is parts 3 and 4, as in "2 Module 0x1 -[APMFoo bar] + 52", which gives "-[APMFoo
// bar]". The first candidate containing "apm" wins.
std::optional<std::string> APMMonitor::lastAPMSymbolFromException(const platform::Exception* exception) {
  if (!exception) return std::nullopt;
  const std::vector<std::string>& lines = exception->callStackSymbols();
  if (lines.size() < 2) return exception->name();
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string> parts = splitAtWhiteSpace(lines[i]);
    if (parts.size() < 5) continue;
    const std::string candidate = parts[4] == "+" ? parts[3] : parts[3] + " " + parts[4];
    if (containsAPMIgnoringCase(candidate)) return candidate;
  }
  return exception->name();
}

// "1", a letter (E for 0–2, W for 3–5, ? otherwise), "_", the version, ":" and the message: level
// 5, version 1203 and "Table full" give "1W_1203:Table full".
std::string APMMonitor::monitoringDataKeyWithMessage(std::string_view message, int64_t logLevel,
                                                     int64_t libraryVersion) {
  char letter = '?';
  if (logLevel >= 0 && logLevel <= 2) {
    letter = 'E';
  } else if (logLevel >= 3 && logLevel <= 5) {
    letter = 'W';
  }
  std::string key = "1";
  key += letter;
  key += '_';
  key += std::to_string(libraryVersion);
  key += ':';
  key += message;
  return key;
}

// ---- health record ----

void APMMonitor::syncOnMonitorQueue(const std::function<void()>& block) {
  // Runs inline when already on the queue, so a caller on it does not wait for itself.
  if (monitorQueue_->isCurrent()) {
    block();
  } else {
    monitorQueue_->sync(block);
  }
}

void APMMonitor::migrateAndLoadOnMonitorQueue() {
  // The state lives in the monitor's suite: 0 copies the legacy array, 1 removes it from the
  // shared defaults, and 2 means done. Each step is saved before the next one, so an interrupted
  // migration resumes without copying again.
  const int64_t state = monitorUserDefaults_->integerForKey(kAPMMonitorMigrationStateKey);
  if (state == 0 || state == 1) {
    const std::shared_ptr<APMUserDefaults> shared = APMUserDefaults::sharedUserDefaults();
    if (state == 0) {
      const std::optional<platform::Array> legacy = shared->arrayForKey(kAPMHealthMonitorKey);
      // A record already in the suite wins over the legacy copy.
      if (legacy && !monitorUserDefaults_->objectForKey(kAPMHealthMonitorKey)) {
        monitorUserDefaults_->setObject(platform::Object(*legacy), kAPMHealthMonitorKey);
      }
      monitorUserDefaults_->setInteger(1, kAPMMonitorMigrationStateKey);
      monitorUserDefaults_->synchronize();
    }
    shared->removeObjectForKey(kAPMHealthMonitorKey);
    shared->synchronize();
    monitorUserDefaults_->setInteger(2, kAPMMonitorMigrationStateKey);
    monitorUserDefaults_->synchronize();
  }
  loadOnMonitorQueue();
}

void APMMonitor::loadOnMonitorQueue() {
  monitoringSampledData_ =
      APMMonitoringSampledData::fromStoredObject(monitorUserDefaults_->objectForKey(kAPMHealthMonitorKey));
  publishRecordOnMonitorQueue();
  // Set after publishing, with release, so a reader that sees true also sees the loaded record.
  recordPublished_.store(true, std::memory_order_release);
}

void APMMonitor::publishRecordOnMonitorQueue() {
  std::lock_guard<std::mutex> lock(publishedRecordMutex_);
  // A copy under its own mutex, so monitoringSampledData can answer from other threads without
  // waiting on the queue.
  publishedRecord_ = monitoringSampledData_;
}

void APMMonitor::saveOnMonitorQueue() {
  const std::optional<platform::Object> stored = monitoringSampledData_.storedObject();
  if (stored) {
    monitorUserDefaults_->setObject(stored, kAPMHealthMonitorKey);
  } else {
    // When the record yields no stored object, the key is removed so the suite holds no stale
    // record.
    monitorUserDefaults_->removeObjectForKey(kAPMHealthMonitorKey);
  }
  monitorUserDefaults_->synchronize();
}

std::optional<std::string> APMMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                                 double lastSampledTimestamp) {
  std::optional<std::string> answer;
  syncOnMonitorQueue([&] {
    const double now = platform::now();
    const APMMonitoringSampledData& record = monitoringSampledData_;
    if (!record.hasEntry()) {
      // With no entry, "0:" is reported only when a sample time is known and it lies more than a
      // period away in either direction: period 86400, last 1000 and now 90000 differ by 89000.
      // Then "0:" is returned.
      if (lastSampledTimestamp > 0 && std::fabs(now - lastSampledTimestamp) > samplePeriod) answer = "0:";
    } else if (record.timestamp() < now - samplePeriod) {
      // An entry older than one period is reported and cleared: population 3, key "1W_1203:x" and
      // context "-" give "3:1W_1203:x:-". A newer entry gives none.
      std::string text = std::to_string(record.population()) + ":" + record.key();
      if (!record.encodedContext().empty()) text += ":" + record.encodedContext();
      answer = std::move(text);
      monitoringSampledData_.clear();
      publishRecordOnMonitorQueue();
    }
    if (answer) saveOnMonitorQueue();
  });
  return answer;
}

// Clears the stored debug flag and both copies of the record, then reloads from the suite; the
// in-memory mode flags and the verbose flag are left as they are.
void APMMonitor::clearMonitoringData() {
  syncOnMonitorQueue([&] {
    const std::shared_ptr<APMUserDefaults> shared = APMUserDefaults::sharedUserDefaults();
    shared->removeObjectForKey(kAPMDebugModeKey);
    shared->removeObjectForKey(kAPMHealthMonitorKey);
    monitorUserDefaults_->removeObjectForKey(kAPMHealthMonitorKey);
    loadOnMonitorQueue();
  });
}

APMMonitoringSampledData APMMonitor::monitoringSampledData() {
  // Until the stored record is loaded, and while updates are queued, the queue has the answer.
  if (!recordPublished_.load(std::memory_order_acquire) ||
      pendingRecordUpdates_.load(std::memory_order_acquire) != 0) {
    APMMonitoringSampledData copy;
    syncOnMonitorQueue([&] { copy = monitoringSampledData_; });
    return copy;
  }
  std::lock_guard<std::mutex> lock(publishedRecordMutex_);
  return publishedRecord_;
}

// ---- test sinks ----

uint64_t APMMonitor::addTestSink(TestSink sink) {
  TestSinks& all = testSinks();
  std::lock_guard<std::mutex> lock(all.mutex);
  // Under the lock, so tokens stay unique and the count matches the map.
  const uint64_t token = all.nextToken++;
  auto installed = std::make_shared<InstalledSink>();
  installed->sink = std::move(sink);
  all.sinks.emplace(token, std::move(installed));
  gTestSinkCount.store(static_cast<int>(all.sinks.size()));
  return token;
}

void APMMonitor::removeTestSink(uint64_t token) {
  TestSinks& all = testSinks();
  std::unique_lock<std::mutex> lock(all.mutex);
  const auto found = all.sinks.find(token);
  // An unknown or already removed token returns at once.
  if (found == all.sinks.end()) return;
  const std::shared_ptr<InstalledSink> installed = found->second;
  installed->removed = true;
  all.sinks.erase(found);
  gTestSinkCount.store(static_cast<int>(all.sinks.size()));
  // Counts this thread's own nested calls of the sink. A sink that removes itself while another
  // thread is also inside it has running 2 and own 1, so it waits only for the other call.
  int own = 0;
  for (const SinkCall* call = tInnermostSinkCall; call != nullptr; call = call->outer) {
    if (call->sink == installed.get()) ++own;
  }
  // Waiting releases the mutex, letting running calls finish and decrement their count.
  all.idle.wait(lock, [&] { return installed->running <= own; });
}

// Shared by the capture and its sink, so any sink copy still held in a delivery snapshot finds
// valid state.
struct APMMonitorCapture::State {
  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

APMMonitorCapture::APMMonitorCapture() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  token_ = APMMonitor::addTestSink(
      [state](int64_t level, int64_t messageCode, const std::string& message, const platform::Array& contexts) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->entries.push_back(Entry{level, messageCode, message, contexts});
      });
}

// removeTestSink waits for calls on other threads, so no entry is added once destruction has
// finished.
APMMonitorCapture::~APMMonitorCapture() { APMMonitor::removeTestSink(token_); }

std::vector<APMMonitorCapture::Entry> APMMonitorCapture::entries() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy, so callers can read it while other threads keep logging.
  return state_->entries;
}

std::vector<APMMonitorCapture::Entry> APMMonitorCapture::entriesWithCode(int64_t messageCode) const {
  std::vector<Entry> out;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const Entry& entry : state_->entries) {
    if (entry.messageCode == messageCode) out.push_back(entry);
  }
  return out;
}

void APMMonitorCapture::clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->entries.clear();
}
