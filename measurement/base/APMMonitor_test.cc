/*
 * Exercises the monitor end to end against the platform fixture: level tables, console text,
 * context encoding, mode switches, test sinks and the stored health record. Most tests make a
 * monitor through makeMonitor, which drains the start-up work posted to the monitor queue, then
 * log and call runUntilIdle before reading the fixture's utilities-logger capture or the record.
 * Printed lines are found in that capture by message code, while APMMonitorCapture and addTestSink
 * see every call whatever its level. Mode and migration cases reset the container, launch
 * arguments, App Store hook and class registry per case, and storage cases read the monitor suite
 * or its file directly.
 */
#include "measurement/base/APMMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMASLLogger.h"
#include "measurement/base/APMMonitorDependencies.h"
#include "measurement/base/APMMonitoringSampledData.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/base/APMUserDefaults.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/random.h"
#include "platform/foundation/user_defaults.h"
#include "platform/utilities/QPLLogger.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

// Exceptions made a few frames below a function whose name holds "APM", so that the symbol search
// (which starts at the third frame) finds it. Outside any anonymous namespace so that the names
// are exported and show in the call-stack symbols.
volatile int gAPMMonitorTestDepth = 0;

// Together with apmMonitorTestMiddle and APMMonitorTestRaiser::raise this builds a three-deep call
// chain; since the symbol search skips the first two frames, the expected symbol is raise even
// though the two lower names also contain the three letters in lower case.
__attribute__((noinline)) platform::Exception apmMonitorTestMakeException(const std::string& name) {
  platform::Exception exception(name, "Something broke");
  // The write to a volatile global after the call keeps the call from becoming a tail call, so
  // each function keeps its own frame on the stack.
  gAPMMonitorTestDepth = gAPMMonitorTestDepth + 1;
  return exception;
}

__attribute__((noinline)) platform::Exception apmMonitorTestMiddle(const std::string& name) {
  platform::Exception exception = apmMonitorTestMakeException(name);
  gAPMMonitorTestDepth = gAPMMonitorTestDepth + 1;
  return exception;
}

struct APMMonitorTestRaiser {
  __attribute__((noinline)) static platform::Exception raise(const std::string& name) {
    platform::Exception exception = apmMonitorTestMiddle(name);
    gAPMMonitorTestDepth = gAPMMonitorTestDepth + 1;
    return exception;
  }
};

// Made on a thread of its own whose stack names nothing with those three letters.
std::shared_ptr<platform::Exception> exceptionWithoutEngineFrames(const std::string& name) {
  std::shared_ptr<platform::Exception> made;
  // The exception is built on a fresh thread, so no test-function frame lies beneath it and the
  // search finds no matching symbol; join makes `made` safe to read afterwards.
  std::thread thread([&made, name] { made = std::make_shared<platform::Exception>(name, "Plain failure"); });
  thread.join();
  return made;
}

namespace {

// The numeric library version the engine derives from "111500000"; it appears in every expected
// record key, as in "1E_111500:Database failed".
constexpr int64_t kVersion = 111500;

// Wraps a platform error as a context object; the optional user info lets a test attach a
// monitor-context entry to a non-engine error.
platform::Object errorObject(const std::string& domain, int64_t code, platform::Dictionary userInfo = {}) {
  return platform::Error(domain, code, std::move(userInfo)).toObject();
}

// An object that counts how often it is described, to show which log calls build text.
class CountingInstance : public platform::Instance {
 public:
  explicit CountingInstance(std::atomic<int>* count) : count_(count) {}
  std::string className() const override { return "CountingInstance"; }
  // Each description bumps the shared counter, so a test can tell whether a log call built console
  // text for this context.
  std::string description() const override {
    count_->fetch_add(1);
    return "counted";
  }

 private:
  std::atomic<int>* count_;
};

class APMMonitorTest : public vlx::test::PlatformTest {
 protected:
  // Resets the App Store check so a hook installed by one test does not change the mode handling
  // of the next.
  ~APMMonitorTest() override { APMMonitorDependencies::setIsFASHook(nullptr); }

  std::shared_ptr<APMMonitor> makeMonitor() {
    auto monitor = APMMonitor::initWithLibraryVersion(kVersion);
    // Drains the migration and loading of the health record and the start-up mode lines, so a
    // test's own log calls and reads start from a settled record.
    EXPECT_TRUE(runUntilIdle());
    return monitor;
  }

  // The console lines (through the utilities logger) with this code, as the capture saw them.
  std::vector<QPLLogEntry> printed(int64_t code) {
    std::vector<QPLLogEntry> lines;
    // Keeps only entries flagged as printed, so a line that reached the utilities logger but was
    // dropped by its level does not count as shown.
    for (const QPLLogEntry& entry : loggerCapture().entriesWithCode(APMASLLogger::messageCodeString(code))) {
      if (entry.printed) lines.push_back(entry);
    }
    return lines;
  }

  static std::shared_ptr<APMUserDefaults> monitorSuite() {
    // A separate handle on the monitor suite, used to check what the monitor actually stored
    // rather than what it holds in memory.
    return std::make_shared<APMUserDefaults>(std::string(kAPMMonitorSuiteName));
  }
};

// ---- levels ----

struct LevelCase {
  int64_t level;
  bool printedAtNotice;
  bool printedInDebug;
  bool printedInVerbose;
  bool monitored;
};

// Runs every level through the three modes. For example, level 7 prints in debug and verbose mode
// only, level 8 only in verbose mode, and level 2 never prints but is recorded; 9 and -1 behave as
// silent monitorable levels.
TEST_F(APMMonitorTest, LevelsPrintAndRecordAsTheirTableSays) {
  const LevelCase cases[] = {
      {0, true, true, true, false},    {1, true, true, true, true},     {2, false, false, false, true},
      {3, true, true, true, false},    {4, true, true, true, true},     {5, false, false, false, true},
      {6, true, true, true, false},    {7, false, true, true, false},   {8, false, false, true, false},
      {9, false, false, false, true},  {-1, false, false, false, true},
  };
  auto monitor = makeMonitor();
  enum Mode { kNotice, kDebug, kVerbose };
  for (Mode mode : {kNotice, kDebug, kVerbose}) {
    // Debug is set before verbose so that switching verbose off in the notice pass leaves the
    // level at 6 and in the debug pass at 7.
    monitor->setDebugModeEnabled(mode != kNotice);
    monitor->setVerboseLoggingEnabled(mode == kVerbose);
    for (const LevelCase& c : cases) {
      SCOPED_TRACE("level " + std::to_string(c.level) + " mode " + std::to_string(mode));
      // Clearing per case makes hasEntry reflect only this case's call; clearing also drops the
      // stored debug flag but not the running mode.
      monitor->clearMonitoringData();
      loggerCapture().clear();
      const bool expectPrinted = mode == kNotice ? c.printedAtNotice : mode == kDebug ? c.printedInDebug : c.printedInVerbose;
      // What callers ask before building a message: yes exactly when the line prints or is recorded
      // (asked before the capture below, which makes every level count).
      EXPECT_EQ(monitor->willLogWithLevel(c.level), expectPrinted || c.monitored);
      APMMonitorCapture capture;
      // A live capture counts as a sink, so every level now reports true, including levels that
      // neither print nor record.
      EXPECT_TRUE(monitor->willLogWithLevel(c.level));
      // A distinct code per level keeps the lookups apart, e.g. 24107 for level 7 and 24099 for
      // level -1.
      const int64_t code = 24100 + c.level;
      monitor->logWithLevel(c.level, code, "Level line", platform::Object::integer(7));
      ASSERT_TRUE(runUntilIdle());

      const std::vector<QPLLogEntry> lines = printed(code);
      EXPECT_EQ(lines.size(), expectPrinted ? 1u : 0u);
      if (!lines.empty()) {
        EXPECT_EQ(lines[0].message, "Level line: 7");
        // The printed line carries the utilities-logger level mapped from the monitor level, not
        // the monitor level itself.
        EXPECT_EQ(lines[0].level, APMASLLogger::QPLLoggerLevelFromLogLevel(c.level));
      }
      // The test sink sees every call, whatever the level.
      ASSERT_EQ(capture.entriesWithCode(code).size(), 1u);
      EXPECT_EQ(capture.entriesWithCode(code)[0].level, c.level);

      const APMMonitoringSampledData record = monitor->monitoringSampledData();
      EXPECT_EQ(record.hasEntry(), c.monitored);
      if (c.monitored) {
        EXPECT_EQ(record.key(), APMMonitor::monitoringDataKeyWithMessage("Level line", c.level, kVersion));
        // The integer context 7 lies within 99 of zero, so its encoding is the number itself.
        EXPECT_EQ(record.encodedContext(), "7");
      }
    }
  }
}

// Checks the static level tables row by row: level 8 maps to the debug logger level but has no
// description, and levels outside 0-8, including INT64_MAX, map to warning and are both silent and
// monitorable.
TEST_F(APMMonitorTest, LevelTablesMapToTheUtilitiesLoggerAndDescriptions) {
  struct Row {
    int64_t level;
    int loggerLevel;
    const char* description;  // null: none
    bool silent;
    bool monitorable;
    char keyLetter;
  };
  const Row rows[] = {
      {0, kQPLLoggerLevelError, "ERROR", false, false, 'E'},
      {1, kQPLLoggerLevelError, "ERROR", false, true, 'E'},
      {2, kQPLLoggerLevelError, "ERROR", true, true, 'E'},
      {3, kQPLLoggerLevelWarning, "WARNING", false, false, 'W'},
      {4, kQPLLoggerLevelWarning, "WARNING", false, true, 'W'},
      {5, kQPLLoggerLevelWarning, "WARNING", true, true, 'W'},
      {6, kQPLLoggerLevelNotice, "NOTICE", false, false, '?'},
      {7, kQPLLoggerLevelDebug, "DEBUG", false, false, '?'},
      {8, kQPLLoggerLevelDebug, nullptr, false, false, '?'},
      {9, kQPLLoggerLevelWarning, nullptr, true, true, '?'},
      {-3, kQPLLoggerLevelWarning, nullptr, true, true, '?'},
      {std::numeric_limits<int64_t>::max(), kQPLLoggerLevelWarning, nullptr, true, true, '?'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    EXPECT_EQ(APMASLLogger::QPLLoggerLevelFromLogLevel(row.level), row.loggerLevel);
    EXPECT_EQ(APMMonitor::isSilentLevel(row.level), row.silent);
    EXPECT_EQ(APMMonitor::isMonitorableLevel(row.level), row.monitorable);
    const std::optional<std::string> description = APMMonitor::logLevelDescriptionFromLogLevel(row.level);
    if (row.description) {
      EXPECT_EQ(description, std::optional<std::string>(row.description));
    } else {
      EXPECT_FALSE(description.has_value());
    }
    // The key keeps the message verbatim, format specifier included, and takes the version
    // argument (42 here) rather than the library's own version.
    EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Text: %d", row.level, 42),
              std::string("1") + row.keyLetter + "_42:Text: %d");
  }
}

TEST_F(APMMonitorTest, FilteredOutLevelsBuildNoText) {
  auto monitor = makeMonitor();
  std::atomic<int> descriptions{0};
  // The counting instance is wrapped as a plain object, so it reaches the encoder as an
  // unrecognised kind.
  const platform::Object counting(std::shared_ptr<const platform::Instance>(std::make_shared<CountingInstance>(&descriptions)));

  // Debug and verbose lines at the notice level: neither printed nor monitorable.
  monitor->logWithLevel(7, 24200, "Not shown", counting);
  monitor->logWithLevel(8, 24201, "Not shown", counting, counting, counting);
  // Silent and monitorable: encoded, never described.
  monitor->logWithLevel(2, 24202, "Recorded", counting);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(descriptions.load(), 0);
  EXPECT_EQ(monitor->monitoringSampledData().encodedContext(), "?");

  monitor->logWithLevel(0, 24203, "Shown", counting);
  ASSERT_TRUE(runUntilIdle());
  // Level 0 prints, so the context is described exactly once to produce "Shown: counted".
  EXPECT_EQ(descriptions.load(), 1);
  ASSERT_EQ(printed(24203).size(), 1u);
  EXPECT_EQ(printed(24203)[0].message, "Shown: counted");
}

// Debug mode lowers the printing threshold to debug, yet level 8 prints only while verbose logging
// is on; it then prints at the debug logger level.
TEST_F(APMMonitorTest, VerboseLinesNeedVerboseLoggingEvenInDebugMode) {
  auto monitor = makeMonitor();
  monitor->setDebugModeEnabled(true);
  monitor->logWithLevel(8, 24300, "Verbose detail");
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(printed(24300).empty());

  monitor->setVerboseLoggingEnabled(true);
  monitor->logWithLevel(8, 24300, "Verbose detail");
  ASSERT_TRUE(runUntilIdle());
  ASSERT_EQ(printed(24300).size(), 1u);
  EXPECT_EQ(printed(24300)[0].level, kQPLLoggerLevelDebug);
}

// ---- console text ----

TEST_F(APMMonitorTest, ConsoleTextForms) {
  // An error with no user info is described as "Error Domain=D Code=3 \"(null)\"" in console text
  // and encoded as its domain "D".
  const platform::Object error = errorObject("D", 3);
  struct Row {
    std::optional<std::string> message;
    platform::Array contexts;
    bool encode;
    std::string expected;
  };
  // Worked rows: encoded, "clicks" becomes "-" and 250 falls in "100...999"; described, they stay
  // "clicks, 250". A null context shows as "(nil)" when described and as an empty slot when
  // encoded.
  const std::vector<Row> rows = {
      {"Plain message", {}, false, "Plain message"},
      {std::nullopt, {}, false, "(Message was nil)"},
      {"", {}, false, "(Message was empty)"},
      {"", {platform::Object("x")}, false, "(Message was empty): x"},
      {"Name, value", {platform::Object("clicks"), platform::Object::integer(250)}, false, "Name, value: clicks, 250"},
      {"Nothing", {platform::Object::null(), platform::Object::number(0.5)}, false, "Nothing: (nil), 0.5"},
      {"Failed", {error}, false, "Failed: Error Domain=D Code=3 \"(null)\""},
      {"Name, value", {platform::Object("clicks"), platform::Object::integer(250)}, true, "Name, value: -, 100...999"},
      {"Mixed", {platform::Object::null(), error, platform::Object::integer(-5)}, true, "Mixed: , D, -5"},
      {"No contexts", {}, true, "No contexts"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    const std::optional<std::string_view> message =
        row.message ? std::optional<std::string_view>(*row.message) : std::nullopt;
    // The level passed here is 1 for every row; the rows show the text depends on message,
    // contexts and the encode flag.
    EXPECT_EQ(APMMonitor::stringWithLogMessage(message, 1, row.contexts, row.encode), row.expected);
  }
}

TEST_F(APMMonitorTest, ConsoleTextOfExceptionsNamesTheirEngineSymbol) {
  const platform::Exception withSymbol = APMMonitorTestRaiser::raise("NSInternalInconsistencyException");
  // The three-letter search finds the raiser's frame, which also replaces the exception name in
  // console text ("symbol: reason") and in the encoded form.
  EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(&withSymbol), std::optional<std::string>("APMMonitorTestRaiser::raise"));
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Exception on worker queue", 1, {withSymbol.toObject()}, false),
            "Exception on worker queue: APMMonitorTestRaiser::raise: Something broke");
  EXPECT_EQ(APMMonitor::encodedStringWithContextObject(withSymbol.toObject()), "APMMonitorTestRaiser::raise");

  // No frame from the third on names the engine: the exception's name stands in.
  const auto plain = exceptionWithoutEngineFrames("NSRangeException");
  // With no matching frame the exception's name stands in, both as the symbol and in the "name:
  // reason" console form.
  EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(plain.get()), std::optional<std::string>("NSRangeException"));
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Oops", 1, {plain->toObject()}, false), "Oops: NSRangeException: Plain failure");
  const auto unnamed = exceptionWithoutEngineFrames("");
  // With an empty name there is no symbol: the console text shows only the reason and the encoding
  // falls back to "-".
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Oops", 1, {unnamed->toObject()}, false), "Oops: Plain failure");
  EXPECT_EQ(APMMonitor::encodedStringWithContextObject(unnamed->toObject()), "-");

  EXPECT_FALSE(APMMonitor::lastAPMSymbolFromException(nullptr).has_value());
}

TEST_F(APMMonitorTest, SinkWritesTheTextUnchangedWithCodeTagAndSubsystem) {
  auto monitor = makeMonitor();
  // Percent signs and format specifiers reach the console unchanged, showing the message is never
  // treated as a format string.
  monitor->logWithLevel(3, 23007, "Rate 100% of %@ and %d", platform::Object("s"));
  // The tag is read when the line is written on the monitor queue.
  ASSERT_TRUE(runUntilIdle());
  // The drain before the tag change lets the first line be written with the default tag, since the
  // tag is read on the monitor queue when the line is written.
  monitor->setLogTag("<Custom>");
  monitor->logWithLevel(1, 7, "Second");
  // Set before the third call, so that line's contexts are encoded: "clicks" to "-" and 250 to its
  // bucket.
  monitor->setEncodeContexts(true);
  monitor->logWithLevel(0, 24400, "Name, value", platform::Object("clicks"), platform::Object::integer(250));
  ASSERT_TRUE(runUntilIdle());

  ASSERT_EQ(printed(23007).size(), 1u);
  const QPLLogEntry first = printed(23007)[0];
  EXPECT_EQ(first.message, "Rate 100% of %@ and %d: s");
  EXPECT_EQ(first.category, "<VarErivuzororu>");
  EXPECT_EQ(first.subsystem, "com.vorlix.tamsorel.analytics");
  EXPECT_EQ(first.level, kQPLLoggerLevelWarning);

  ASSERT_EQ(printed(7).size(), 1u);
  // The logger entry's code string carries the message code zero-padded to six digits, so code 7
  // ends in "000007".
  EXPECT_EQ(loggerCapture().entriesWithCode("I-DOZ000007").size(), 1u);
  EXPECT_EQ(printed(7)[0].category, "<Custom>");

  ASSERT_EQ(printed(24400).size(), 1u);
  EXPECT_EQ(printed(24400)[0].message, "Name, value: -, 100...999");
}

// A monitor released while its work is still queued must leave no trace: the blocked queue keeps
// the console line and the record save pending until after the last reference is gone.
TEST_F(APMMonitorTest, QueuedWorkOfAReleasedMonitorIsDropped) {
  auto monitor = makeMonitor();
  const std::shared_ptr<platform::DispatchQueue> queue = monitor->monitorQueue();
  platform::Semaphore release;
  // Holds the monitor queue until the signal below, so both log calls stay queued while the
  // monitor is released.
  queue->async([release]() mutable { release.wait(30); });
  monitor->logWithLevel(0, 24500, "Pending line");
  monitor->logWithLevel(1, 24501, "Pending record");
  monitor.reset();
  release.signal();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(printed(24500).empty());
  EXPECT_FALSE(monitorSuite()->objectForKey(kAPMHealthMonitorKey).has_value());
}

// A sink that captured its owner must not run once removeTestSink has returned, even when a log
// call on another thread had already picked it up: removal waits for that call to end. A sink
// can also remove itself without waiting for its own call.
TEST_F(APMMonitorTest, RemovingATestSinkWaitsForItsCallOnAnotherThread) {
  auto monitor = makeMonitor();
  // At the notice level with no sink, level 8 does nothing; the sink below uses this answer to
  // notice its own removal.
  ASSERT_FALSE(monitor->willLogWithLevel(8));  // true only while a sink is installed
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  const uint64_t token = APMMonitor::addTestSink([&](int64_t, int64_t code, const std::string&, const platform::Array&) {
    if (code != 24550) return;
    entered = true;
    // Go on only once the remover has taken the sink out of the list (it is then in removal).
    while (monitor->willLogWithLevel(8)) std::this_thread::yield();
    finished = true;
  });
  std::thread logger([&] { monitor->logWithLevel(8, 24550, "Slow sink"); });
  while (!entered) std::this_thread::yield();
  APMMonitor::removeTestSink(token);
  EXPECT_TRUE(finished.load());
  logger.join();

  uint64_t self = 0;
  std::atomic<int> calls{0};
  self = APMMonitor::addTestSink([&](int64_t, int64_t code, const std::string&, const platform::Array&) {
    if (code != 24551) return;
    ++calls;
    // Removing itself from inside its own call must not wait for that call, otherwise the first
    // log would never return; the second log then finds no sink, so calls stays 1.
    APMMonitor::removeTestSink(self);
  });
  monitor->logWithLevel(8, 24551, "Removes itself");
  monitor->logWithLevel(8, 24551, "Not seen");
  EXPECT_EQ(calls.load(), 1);
}

// ---- context encoding ----

TEST_F(APMMonitorTest, ContextEncodingTable) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    platform::Object context;
    std::string expected;
  };
  // Worked rows: 250 and 999 share "100...999", -100 falls in "-999...-100", 10^18 and INT64_MAX
  // share the last bucket, kMin+1 lands in the INT64_MIN bucket, UINT64_MAX counts as INT64_MAX,
  // true encodes as 1, -0.7 truncates to 0, NaN gives 0 and ±1e300 saturate.
  const std::vector<Row> rows = {
      {platform::Object::null(), ""},
      {platform::Object("user@example.com"), "-"},
      {platform::Object(""), "-"},
      {platform::Object::integer(0), "0"},
      {platform::Object::integer(99), "99"},
      {platform::Object::integer(-99), "-99"},
      {platform::Object::integer(-5), "-5"},
      {platform::Object::integer(100), "100...999"},
      {platform::Object::integer(250), "100...999"},
      {platform::Object::integer(-250), "-999...-100"},
      {platform::Object::integer(-100), "-999...-100"},
      {platform::Object::integer(999), "100...999"},
      {platform::Object::integer(1000), "1000...9999"},
      {platform::Object::integer(12345), "10000...99999"},
      {platform::Object::integer(999999999999999999), "100000000000000000...999999999999999999"},
      {platform::Object::integer(1000000000000000000), "1000000000000000000...9223372036854775807"},
      {platform::Object::integer(kMax), "1000000000000000000...9223372036854775807"},
      {platform::Object::integer(-1000000000000000000), "-9223372036854775808...-1000000000000000000"},
      {platform::Object::integer(kMin), "-9223372036854775808...-1000000000000000000"},
      {platform::Object::integer(kMin + 1), "-9223372036854775808...-1000000000000000000"},
      {platform::Object::unsignedInteger(std::numeric_limits<uint64_t>::max()),
       "1000000000000000000...9223372036854775807"},
      {platform::Object::unsignedInteger(12345), "10000...99999"},
      {platform::Object::boolean(true), "1"},
      {platform::Object::number(250.9), "100...999"},
      {platform::Object::number(-0.7), "0"},
      {platform::Object::number(-1234.5), "-9999...-1000"},
      {platform::Object::number(1e300), "1000000000000000000...9223372036854775807"},
      {platform::Object::number(-1e300), "-9223372036854775808...-1000000000000000000"},
      {platform::Object::number(std::numeric_limits<double>::quiet_NaN()), "0"},
      {errorObject("com.vorlix.kvq.measurement.ErrorDomain", 2), "com.vorlix.kvq.measurement.ErrorDomain"},
      {errorObject("", 2), "-"},
      {platform::Object::data(std::string_view("ab")), "?"},
      {platform::Object::date(5), "?"},
      {platform::Object(platform::Array{platform::Object::integer(1)}), "?"},
      {platform::Object(platform::Dictionary{{"k", platform::Object("v")}}), "?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.context.description());
    EXPECT_EQ(APMMonitor::encodedStringWithContextObject(row.context), row.expected);
  }

  const platform::Array contexts = {platform::Object("s"), platform::Object::integer(5), platform::Object::null(),
                                    platform::Object::integer(-250)};
  // insertSpaces only changes the separator; the null context still leaves an empty slot between
  // separators in both forms.
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray(contexts, true), "-, 5, , -999...-100");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray(contexts, false), "-,5,,-999...-100");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({}, true), "");
}

// ---- modes ----

struct ModeCase {
  // Each case gives the inputs (arguments, stored flags, App Store check, whether the core class
  // is registered) and the expected modes, stored flags after start-up, monitor level and
  // utilities-logger level.
  const char* name;
  std::vector<std::string> arguments;
  bool storedDebug;
  bool storedVerbose;
  bool appStore;
  bool coreLinked;
  bool debug;
  bool verbose;
  bool deferToCore;
  bool storedDebugAfter;
  bool storedVerboseAfter;
  int64_t logLevel;
  int loggerLevel;
};

TEST_F(APMMonitorTest, ModePrecedence) {
  const int kNotice = kQPLLoggerLevelNotice;
  const int kDebug = kQPLLoggerLevelDebug;
  // E.g. "core debug argument defers": debug mode is on and the monitor level is 7, but the
  // utilities logger stays at notice because the core owns its level; without the core class the
  // same argument sets it to debug.
  const ModeCase cases[] = {
      {"nothing", {}, false, false, false, true, false, false, false, false, false, 6, kNotice},
      {"debug argument", {"-APMAnalyticsDebugEnabled"}, false, false, false, true, true, false, false, true, false, 7, kDebug},
      {"public debug argument", {"-VLXAnalyticsDebugEnabled"}, false, false, false, true, true, false, false, true, false, 7, kDebug},
      {"stored debug", {}, true, false, false, true, true, false, false, true, false, 7, kDebug},
      {"off argument beats stored", {"-noAPMAnalyticsDebugEnabled"}, true, false, false, true, false, false, false, false, false, 6, kNotice},
      {"off argument beats on argument", {"-APMAnalyticsDebugEnabled", "-noVLXAnalyticsDebugEnabled"}, false, false, false, true, false, false, false, false, false, 6, kNotice},
      {"verbose argument", {"-APMAnalyticsVerboseLoggingEnabled"}, false, false, false, true, false, true, false, false, true, 8, kDebug},
      {"stored verbose", {}, false, true, false, true, false, true, false, false, true, 8, kDebug},
      {"verbose off beats stored", {"-VLXAnalyticsVerboseLoggingDisabled", "-VLXAnalyticsVerboseLoggingEnabled"}, false, true, false, true, false, false, false, false, false, 6, kNotice},
      {"verbose off keeps debug", {"-APMAnalyticsVerboseLoggingDisabled"}, true, true, false, true, true, false, false, true, false, 7, kDebug},
      {"debug and verbose", {"-VLXAnalyticsDebugEnabled", "-VLXAnalyticsVerboseLoggingEnabled"}, false, false, false, true, true, true, false, true, true, 8, kDebug},
      {"app store ignores arguments and flags", {"-APMAnalyticsDebugEnabled", "-APMAnalyticsVerboseLoggingEnabled"}, true, true, true, true, false, false, false, true, true, 6, kNotice},
      {"core debug argument defers", {"-VLXDebugEnabled"}, false, false, false, true, true, false, true, true, false, 7, kNotice},
      {"core off argument defers", {"-VLXDebugDisabled"}, true, false, false, true, false, false, true, false, false, 6, kNotice},
      {"core argument without the core", {"-VLXDebugEnabled"}, false, false, false, false, true, false, false, true, false, 7, kDebug},
      {"defer only for the core's arguments", {"-APMAnalyticsDebugEnabled"}, false, false, false, true, true, false, false, true, false, 7, kDebug},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts as a fresh install with the logger at its default level.
    env().useNewContainer();
    // Resets the utilities logger level, since a previous case may have moved it and deferring
    // cases never set it.
    QPLSetLoggerLevel(kQPLLoggerLevelNotice);
    env().setLaunchArguments(c.arguments);
    auto shared = APMUserDefaults::sharedUserDefaults();
    if (c.storedDebug) shared->setBool(true, kAPMDebugModeKey);
    if (c.storedVerbose) shared->setBool(true, kAPMVerboseLoggingKey);
    APMMonitorDependencies::setIsFASHook([appStore = c.appStore] { return appStore; });
    std::optional<platform::ClassInfo> removedCore;
    if (!c.coreLinked) {
      // Taking VLXConfiguration out of the registry makes the core look absent; it is put back
      // after the checks so later cases see it again.
      removedCore = *platform::ClassRegistry::shared().classNamed("VLXConfiguration");
      platform::ClassRegistry::shared().removeClass("VLXConfiguration");
    }

    auto monitor = APMMonitor::initWithLibraryVersion(kVersion);
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose);
    EXPECT_EQ(monitor->deferToVLXLogger(), c.deferToCore);
    EXPECT_EQ(monitor->logLevel(), c.logLevel);
    EXPECT_EQ(QPLLoggerLevel(), c.loggerLevel);
    EXPECT_EQ(shared->objectForKey(kAPMDebugModeKey).has_value(), c.storedDebugAfter);
    EXPECT_EQ(shared->objectForKey(kAPMVerboseLoggingKey).has_value(), c.storedVerboseAfter);
    // On an App Store install the stored flag stays as it was, so only the other cases check that
    // a kept flag is true.
    if (c.storedDebugAfter && !c.appStore) {
      EXPECT_TRUE(shared->boolForKey(kAPMDebugModeKey));
    }

    if (removedCore) platform::ClassRegistry::shared().registerClass(*removedCore);
    APMMonitorDependencies::setIsFASHook(nullptr);
  }
}

TEST_F(APMMonitorTest, SwitchLinesAndStoredFlags) {
  env().setLaunchArguments({"-APMAnalyticsDebugEnabled", "-APMAnalyticsVerboseLoggingEnabled"});
  APMMonitorCapture capture;
  // The capture is made before the monitor so that the mode lines logged during start-up are seen.
  auto monitor = makeMonitor();
  // Debug mode's line prints; the verbose line is logged before the flag is set, so at start-up it
  // is recorded but not printed.
  EXPECT_EQ(printed(kAPMMonitorCodeDebugModeOn).size(), 1u);
  EXPECT_EQ(printed(kAPMMonitorCodeDebugModeOn)[0].message, "Debug mode is on");
  EXPECT_EQ(capture.entriesWithCode(kAPMMonitorCodeVerboseLoggingOn).size(), 1u);
  EXPECT_TRUE(printed(kAPMMonitorCodeVerboseLoggingOn).empty());
  monitor->setVerboseLoggingEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(printed(kAPMMonitorCodeVerboseLoggingOn).size(), 1u);

  // Verbose off falls back to debug, debug off to notice; both flags go.
  monitor->setVerboseLoggingEnabled(false);
  // Switching verbose off falls back to the debug level at once, without draining the queue.
  EXPECT_EQ(monitor->logLevel(), 7);
  EXPECT_EQ(QPLLoggerLevel(), kQPLLoggerLevelDebug);
  monitor->setDebugModeEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(monitor->logLevel(), 6);
  EXPECT_EQ(QPLLoggerLevel(), kQPLLoggerLevelNotice);
  EXPECT_EQ(capture.entriesWithCode(kAPMMonitorCodeDebugModeOff).size(), 1u);
  EXPECT_TRUE(printed(kAPMMonitorCodeDebugModeOff).empty());
  auto shared = APMUserDefaults::sharedUserDefaults();
  EXPECT_FALSE(shared->objectForKey(kAPMDebugModeKey).has_value());
  EXPECT_FALSE(shared->objectForKey(kAPMVerboseLoggingKey).has_value());

  // An App Store install only switches off.
  APMMonitorDependencies::setIsFASHook([] { return true; });
  monitor->setDebugModeEnabled(true);
  monitor->setVerboseLoggingEnabled(true);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_FALSE(monitor->isVerboseLoggingEnabled());
  EXPECT_EQ(QPLLoggerLevel(), kQPLLoggerLevelNotice);
  EXPECT_FALSE(shared->objectForKey(kAPMDebugModeKey).has_value());

  // The server-side-tagging switch applies on every install and stores nothing.
  monitor->setSQTRDebugModeEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 7);
  EXPECT_EQ(QPLLoggerLevel(), kQPLLoggerLevelDebug);
  EXPECT_EQ(printed(kAPMMonitorCodeSQTRDebugModeOn).size(), 1u);
  EXPECT_FALSE(shared->objectForKey(kAPMDebugModeKey).has_value());
  monitor->setSQTRDebugModeEnabled(false);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 6);
  EXPECT_EQ(QPLLoggerLevel(), kQPLLoggerLevelNotice);
  EXPECT_EQ(capture.entriesWithCode(kAPMMonitorCodeSQTRDebugModeOff).size(), 1u);
}

// The first launch stores the debug flag from the argument, the second picks it up with no
// argument, the off argument removes it, and the fourth launch finds nothing stored.
TEST_F(APMMonitorTest, AStoredModeSurvivesARelaunchUntilSwitchedOff) {
  env().setLaunchArguments({"-APMAnalyticsDebugEnabled"});
  auto first = makeMonitor();
  ASSERT_TRUE(first->isDebugModeEnabled());

  env().setLaunchArguments({});
  env().relaunch();
  auto second = makeMonitor();
  EXPECT_TRUE(second->isDebugModeEnabled());

  env().setLaunchArguments({"-noAPMAnalyticsDebugEnabled"});
  env().relaunch();
  auto third = makeMonitor();
  EXPECT_FALSE(third->isDebugModeEnabled());

  env().setLaunchArguments({});
  env().relaunch();
  EXPECT_FALSE(makeMonitor()->isDebugModeEnabled());
}

// ---- health record ----

TEST_F(APMMonitorTest, RecordKeepsEncodedContextsAndEngineErrorContexts) {
  auto monitor = makeMonitor();
  // An engine error built with a context value, placed first so that its domain, the bucket, "-"
  // and the other error's domain precede the appended context.
  const platform::Object engineError = apm_errorWithCode(3, "Failed to step", "sqlite_13").toObject();
  const platform::Object otherError =
      errorObject("Other", 1, {{kAPMMonitorContextKey, platform::Object("ignored")}});
  monitor->logWithLevel(2, 34004, "Database failed", platform::Array{engineError, platform::Object::integer(250),
                                                                     platform::Object("secret"), otherError});
  ASSERT_TRUE(runUntilIdle());
  const APMMonitoringSampledData record = monitor->monitoringSampledData();
  ASSERT_TRUE(record.hasEntry());
  // Contexts in the record are joined with "," and the engine error's context "sqlite_13" is added
  // at the end, while the monitor-context entry of the non-engine error is left out.
  EXPECT_EQ(record.encodedContext(), "com.vorlix.kvq.measurement.ErrorDomain,100...999,-,Other,sqlite_13");
  EXPECT_EQ(record.key(), "1E_111500:Database failed");
  EXPECT_EQ(record.population(), 1);
  // A first recorded message starts the population at 1 and stamps the record with the fixture
  // clock's current time.
  EXPECT_EQ(record.timestamp(), clock().now());
}

TEST_F(APMMonitorTest, RecordSurvivesARestartAndIsWhatAnOutsideReaderSees) {
  const double madeAt = clock().now();
  {
    auto monitor = makeMonitor();
    monitor->logWithLevel(4, 29001, "Config rejected", platform::Object::integer(12345));
    monitor->logWithLevel(5, 29002, "Config late");
    ASSERT_TRUE(runUntilIdle());
  }
  const std::string file = platform::UserDefaults::suite(kAPMMonitorSuiteName)->filePath();
  // Reads the suite file with plistlib: the record is stored as a four-element array of context
  // string, population, key string and date, and the migration state is 2.
  const std::string script =
      "import plistlib, sys\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "r = d['/vorlix/measurement/health_monitor']\n"
      "print(len(r), type(r[0]).__name__, r[1], type(r[2]).__name__, type(r[3]).__name__,\n"
      "      d['/vorlix/measurement/monitor_migration_state'])\n";
  EXPECT_EQ(vlx::test::pythonOutput(script, {file}), "4 str 2 str datetime 2\n");

  // Dropping the cached defaults makes the relaunched monitor read the file; the clock moves 30
  // seconds, yet the record keeps its first timestamp.
  platform::UserDefaults::resetForTesting();
  clock().advance(30);
  auto relaunched = makeMonitor();
  const APMMonitoringSampledData record = relaunched->monitoringSampledData();
  ASSERT_TRUE(record.hasEntry());
  EXPECT_EQ(record.population(), 2);
  EXPECT_EQ(record.timestamp(), madeAt);
  // Both messages are level 4 or 5 and either one may be the kept sample, so either key is
  // accepted while the population counts both.
  EXPECT_TRUE(record.key() == "1W_111500:Config rejected" || record.key() == "1W_111500:Config late") << record.key();
}

TEST_F(APMMonitorTest, DispatchStringForms) {
  auto monitor = makeMonitor();
  const double period = 3600;
  // No entry and never dispatched: nothing; last dispatch more than a period away (either
  // direction): "0:"; within a period: nothing.
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0).has_value());
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, clock().now() - period - 1), "0:");
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, clock().now() + period + 1), "0:");
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(period, clock().now() - period).has_value());

  // Three messages: the draws (2 for the second, 3 for the third) keep the second one.
  platform::Random::shared().script({0, 1});
  monitor->logWithLevel(1, 23001, "First", platform::Object::integer(5));
  monitor->logWithLevel(1, 23002, "Second", platform::Object::integer(-250));
  monitor->logWithLevel(4, 23003, "Third");
  ASSERT_TRUE(runUntilIdle());

  // A young entry is kept.
  clock().advance(period);
  // At exactly one period old the entry is kept; one second later it is sent as
  // "3:1E_111500:Second:-999...-100" and cleared.
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0).has_value());
  clock().advance(1);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), "3:1E_111500:Second:-999...-100");
  // Cleared, in memory and in the store.
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0).has_value());
  // The dispatch also removes the record from the monitor suite, not just from memory.
  EXPECT_FALSE(monitorSuite()->objectForKey(kAPMHealthMonitorKey).has_value());

  // Without a context the form is "population:key".
  monitor->logWithLevel(4, 23003, "Third");
  ASSERT_TRUE(runUntilIdle());
  clock().advance(period + 1);
  // A record without a context leaves out the third field, giving "population:key".
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), "1:1W_111500:Third");
}

TEST_F(APMMonitorTest, ClearingRemovesEveryStoredCopyButKeepsTheRunningMode) {
  env().setLaunchArguments({"-APMAnalyticsDebugEnabled"});
  auto monitor = makeMonitor();
  auto shared = APMUserDefaults::sharedUserDefaults();
  // An old copy of the record in the app's own defaults, which the clear must remove too.
  shared->setObject(platform::Object(platform::Array{platform::Object("x")}), kAPMHealthMonitorKey);
  monitor->logWithLevel(1, 23001, "Failure");
  // No drain before the clear: the expectations show the queued update does not survive it, while
  // the running debug mode stays on.
  monitor->clearMonitoringData();
  EXPECT_FALSE(monitor->monitoringSampledData().hasEntry());
  EXPECT_FALSE(shared->objectForKey(kAPMDebugModeKey).has_value());
  EXPECT_FALSE(shared->objectForKey(kAPMHealthMonitorKey).has_value());
  EXPECT_FALSE(monitorSuite()->objectForKey(kAPMHealthMonitorKey).has_value());
  EXPECT_TRUE(monitor->isDebugModeEnabled());
}

TEST_F(APMMonitorTest, MigrationStates) {
  // Stored records are arrays of context, population, key and date; the legacy one sits in the
  // app's own defaults, the current one in the monitor suite.
  const platform::Object legacy(platform::Array{platform::Object("ctx"), platform::Object::integer(4),
                                                platform::Object("1E_111500:Legacy"), platform::Object::date(100)});
  const platform::Object current(platform::Array{platform::Object(""), platform::Object::integer(1),
                                                 platform::Object("1W_111500:Current"), platform::Object::date(200)});
  struct Row {
    const char* name;
    std::optional<int64_t> state;
    bool legacyInShared;
    bool currentInSuite;
    int64_t stateAfter;
    bool sharedKeptAfter;
    std::optional<std::string> loadedKey;
  };
  // State 1 removes the old copy without loading it, state 2 leaves the old copy in place, and an
  // unknown state such as 7 is left alone with nothing loaded.
  const Row rows[] = {
      {"absent: copied", std::nullopt, true, false, 2, false, "1E_111500:Legacy"},
      {"0: copied", 0, true, false, 2, false, "1E_111500:Legacy"},
      {"0: the suite's own record wins", 0, true, true, 2, false, "1W_111500:Current"},
      {"0: nothing to move", 0, false, false, 2, false, std::nullopt},
      {"1: only the old copy goes", 1, true, false, 2, false, std::nullopt},
      {"2: done", 2, true, true, 2, true, "1W_111500:Current"},
      {"unknown state: nothing", 7, true, false, 7, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env().useNewContainer();
    auto shared = APMUserDefaults::sharedUserDefaults();
    auto suite = monitorSuite();
    if (row.state) suite->setInteger(*row.state, kAPMMonitorMigrationStateKey);
    if (row.legacyInShared) shared->setObject(legacy, kAPMHealthMonitorKey);
    if (row.currentInSuite) suite->setObject(current, kAPMHealthMonitorKey);

    auto monitor = APMMonitor::initWithLibraryVersion(kVersion);
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(suite->integerForKey(kAPMMonitorMigrationStateKey), row.stateAfter);
    EXPECT_EQ(shared->objectForKey(kAPMHealthMonitorKey).has_value(), row.sharedKeptAfter);
    const APMMonitoringSampledData record = monitor->monitoringSampledData();
    EXPECT_EQ(record.hasEntry(), row.loadedKey.has_value());
    if (row.loadedKey) {
      EXPECT_EQ(record.key(), *row.loadedKey);
    }
  }
}

TEST_F(APMMonitorTest, AMalformedStoredRecordGivesAFreshOne) {
  // A two-element array is not a valid record: the monitor starts empty and the next message
  // begins a population of 1.
  monitorSuite()->setObject(platform::Object(platform::Array{platform::Object::integer(1), platform::Object("x")}),
                            kAPMHealthMonitorKey);
  auto monitor = makeMonitor();
  EXPECT_FALSE(monitor->monitoringSampledData().hasEntry());
  monitor->logWithLevel(1, 23001, "After");
  const APMMonitoringSampledData record = monitor->monitoringSampledData();
  EXPECT_EQ(record.population(), 1);
  EXPECT_EQ(record.key(), "1E_111500:After");
}

TEST_F(APMMonitorTest, EngineMonitorIsMadeOnceWithTheLibraryVersion) {
  const std::shared_ptr<APMMonitor> monitor = APMMonitor::sharedMonitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor, APMMonitor::sharedMonitor());
  EXPECT_EQ(monitor->libraryVersion(), 111500);
  EXPECT_EQ(monitor->logTag(), "<VarErivuzororu>");
  // The label matches the monitor queue the header names.
  EXPECT_EQ(monitor->monitorQueue()->label(), "APMMonitorQueue");
}

// Counts the atomic writes of the monitor suite's file (their final rename).
class SuiteWriteCounter : public platform::FaultingFileSystem {
 public:
  // Counts only moves onto the suite's file, which mark the end of one atomic write of the monitor
  // suite.
  bool moveItem(const std::string& from, const std::string& to, platform::Error* error) override {
    const bool moved = FaultingFileSystem::moveItem(from, to, error);
    if (moved && to == platform::UserDefaults::suite(kAPMMonitorSuiteName)->filePath()) ++writes;
    return moved;
  }
  std::atomic<int> writes{0};
};

TEST_F(APMMonitorTest, ABurstOfRecordedMessagesIsSavedOnceAndASingleOneAtOnce) {
  auto monitor = makeMonitor();
  auto counting = std::make_shared<SuiteWriteCounter>();
  platform::FileSystem::install(counting);

  // The burst queues up behind a busy monitor queue.
  platform::Semaphore release;
  // Holding the queue makes all 100 updates queue up; each update with another one queued behind
  // it leaves the save to that one, so only the last writes.
  monitor->monitorQueue()->async([release]() mutable { release.wait(30); });
  constexpr int kBurst = 100;
  for (int i = 0; i < kBurst; ++i) monitor->logWithLevel(2, 23070, "Data loss", platform::Object::integer(i));
  release.signal();
  // With the fixture clock still, no delayed write of the suite runs, so the count reflects only
  // the monitor's own saves.
  ASSERT_TRUE(runUntilIdle());  // the clock does not move: no delayed write of the suite runs
  EXPECT_EQ(counting->writes, 1);
  EXPECT_EQ(monitor->monitoringSampledData().population(), kBurst);
  EXPECT_EQ(APMMonitoringSampledData::fromStoredObject(monitorSuite()->objectForKey(kAPMHealthMonitorKey))
                .population(),
            kBurst);

  // A message alone is saved when it is recorded.
  monitor->logWithLevel(1, 23057, "Data loss");
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(counting->writes, 2);
  platform::UserDefaults::resetForTesting();
  EXPECT_EQ(APMMonitoringSampledData::fromStoredObject(monitorSuite()->objectForKey(kAPMHealthMonitorKey))
                .population(),
            kBurst + 1);
}

// Reading the record does not wait on the monitor queue once nothing that changes the record is
// queued there; a record update posted before the read is waited for.
TEST_F(APMMonitorTest, ReadingTheRecordWaitsOnlyForQueuedChanges) {
  auto monitor = makeMonitor();
  monitor->logWithLevel(1, 23001, "Failure");
  ASSERT_TRUE(runUntilIdle());

  // The queue is held by work that does not touch the record.
  platform::Semaphore entered;
  platform::Semaphore release;
  // Holds the monitor queue with work that never touches the record, so a read must answer from
  // the published copy without entering the queue.
  monitor->monitorQueue()->async([entered, release]() mutable {
    entered.signal();
    release.wait(60);
  });
  ASSERT_TRUE(entered.wait(30));
  auto read = std::async(std::launch::async, [&monitor] { return monitor->monitoringSampledData(); });
  const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // An update posted now is behind the held work: a read after it waits for it.
  monitor->logWithLevel(4, 23002, "Warning");
  auto after = std::async(std::launch::async, [&monitor] { return monitor->monitoringSampledData(); });
  release.signal();
  ASSERT_TRUE(answered);
  const APMMonitoringSampledData record = read.get();
  EXPECT_TRUE(record.hasEntry());
  EXPECT_EQ(record.population(), 1);
  ASSERT_EQ(after.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(after.get().population(), 2);

  // A dispatch clears the record; the next read sees it cleared.
  clock().advance(3601);
  ASSERT_TRUE(monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0).has_value());
  EXPECT_FALSE(monitor->monitoringSampledData().hasEntry());
}

TEST_F(APMMonitorTest, LoggingFromManyThreadsCountsEveryMonitorableMessage) {
  auto monitor = makeMonitor();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&monitor, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Levels 1 and 5 are both monitorable, so all 4 × 50 = 200 messages count in the
        // population, while level 0 lines print alongside and the tag and encode flag change
        // mid-run.
        monitor->logWithLevel(i % 2 == 0 ? 1 : 5, 23000 + t, "Thread message", platform::Object::integer(i));
        monitor->logWithLevel(0, 23100 + t, "Printed");
      }
    });
  }
  monitor->setLogTag("<Threads>");
  monitor->setEncodeContexts(true);
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(monitor->monitoringSampledData().population(), kThreads * kPerThread);
}

}  // namespace
