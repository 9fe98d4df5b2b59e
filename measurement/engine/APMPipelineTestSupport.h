// Test helpers (for *_test.cc files only) of the event pipeline and the write transaction: an
// engine fixture that logs events through the pipeline on the worker queue and reads back what
// the database holds (through the database and through the sqlite3 shell), and a statement-level
// fault injector for SQLite.
#ifndef MEASUREMENT_ENGINE_APMPIPELINETESTSUPPORT_H_
#define MEASUREMENT_ENGINE_APMPIPELINETESTSUPPORT_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMPipelineServices.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMValue.h"
#include "measurement/testing/engine_fixture.h"
#include "platform/foundation/clock.h"
#include "tests/support/child_process.h"

namespace apm_pipeline_test {

// Makes chosen SQLite statements of one connection fail as they run, as an interrupted statement
// (SQLITE_INTERRUPT): the statement's trace names it as it starts, and the progress handler,
// called while it runs, stops it when it is the one. Statements of triggers belong to the
// statement that fired them.
class StatementFaults {
 public:
  explicit StatementFaults(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementFaults::onTrace, this);
    sqlite3_progress_handler(db_, 1, &StatementFaults::onProgress, this);
  }
  ~StatementFaults() {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  StatementFaults(const StatementFaults&) = delete;
  StatementFaults& operator=(const StatementFaults&) = delete;

  // Forgets the statements seen and the fault.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    statements_.clear();
    target_.reset();
    containing_.clear();
    armed_ = false;
    failed_.clear();
  }
  // The `index`-th statement (from 0) counted from the last reset fails.
  void failStatementAt(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = index;
  }
  // Every statement whose text holds `text` fails, until the next reset.
  void failStatementsContaining(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    containing_ = std::move(text);
  }
  std::vector<std::string> statements() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statements_;
  }
  // The text of the statement that was made to fail, empty when none was.
  std::string failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

 private:
  static int onTrace(unsigned type, void* context, void*, void* text) {
    auto* self = static_cast<StatementFaults*>(context);
    const std::string sql = text ? static_cast<const char*>(text) : "";
    if (type != SQLITE_TRACE_STMT || sql.rfind("--", 0) == 0) return 0;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->armed_ = (self->target_ && *self->target_ == self->statements_.size()) ||
                   (!self->containing_.empty() && sql.find(self->containing_) != std::string::npos);
    if (self->armed_) self->current_ = sql;
    self->statements_.push_back(sql);
    return 0;
  }
  static int onProgress(void* context) {
    auto* self = static_cast<StatementFaults*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->armed_) return 0;
    self->armed_ = false;
    self->failed_ = self->current_;
    return 1;
  }

  sqlite3* db_;
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;
  std::optional<size_t> target_;
  std::string containing_;
  bool armed_ = false;
  std::string current_;
  std::string failed_;
};

class PipelineTest : public vlx::test::EngineTest {
 protected:
  PipelineTest() {
    // The pipeline's tests see only the events they log.
    setStartsWithFirstOpenDone(true);
    APMSetInternalEventLogger([this](const std::string&, const std::string& name, const platform::Dictionary& parameters) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (name == kAPMErrorEventName) errorEvents_.push_back(parameters);
    });
  }
  ~PipelineTest() override {
    runUntilIdle();
    APMSetInternalEventLogger(nullptr);
    APMEventConfigQueries::resetForTesting();
    APMLifetimeValueRecording::install(nullptr);
    APMMeasurement::setAppActiveQuery(nullptr);
  }

  // Makes the process's engine (collection on) and runs its start.
  void start(std::optional<std::vector<std::string>> safelist = std::nullopt) {
    seedFirstOpenIfAsked();
    APMMeasurement::initializeSharedInstanceWithAppID(vlx::test::kTestAppID, true, false, safelist);
    ASSERT_TRUE(runUntilIdle());
    engine_ = APMMeasurement::sharedInstance();
    ASSERT_TRUE(engine_ && engine_->database());
  }

  static std::shared_ptr<APMEvent> makeEvent(const std::string& name, const platform::Dictionary& parameters = {},
                                             const std::string& origin = "app") {
    auto event = APMEvent::initWithOrigin(origin, false, name, platform::now(), 0, parameters);
    EXPECT_TRUE(event) << name;
    return event;
  }
  // Runs `block` on the worker queue and waits until every queue is idle.
  void onWorker(const std::function<void()>& block) {
    ASSERT_TRUE(engine_) << "the engine did not start";
    engine_->scheduler()->workerQueue()->async(block);
    ASSERT_TRUE(runUntilIdle());
  }
  // The event through the pipeline's entry.
  void log(const std::shared_ptr<APMEvent>& event) {
    onWorker([this, event] { engine_->handleEventOnWorkerQueue(event); });
  }
  void log(const std::string& name, const platform::Dictionary& parameters = {}) { log(makeEvent(name, parameters)); }

  std::vector<std::shared_ptr<const APMRawEventData>> rawEvents() {
    platform::Error error;
    auto events = engine_->database()->allRawEventsWithError(&error);
    EXPECT_TRUE(events) << error.description();
    return events.value_or(std::vector<std::shared_ptr<const APMRawEventData>>{});
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& raw : rawEvents()) names.push_back(raw->rawEvent()->name());
    return names;
  }
  std::shared_ptr<APMEvent> lastStored() {
    const auto all = rawEvents();
    return all.empty() ? nullptr : all.back()->rawEvent();
  }
  static std::optional<platform::Object> plain(const APMEvent& event, const std::string& name) {
    const auto value = APMParameterValue(event.parameters(), name);
    if (!value) return std::nullopt;
    return value->value();
  }
  size_t count(int64_t code) const { return capture_.entriesWithCode(code).size(); }
  std::vector<platform::Dictionary> errorEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorEvents_;
  }
  std::vector<int64_t> errorCodes() {
    std::vector<int64_t> codes;
    for (const auto& parameters : errorEvents()) {
      const auto value = APMParameterValue(parameters, kAPMParameterError);
      codes.push_back(value ? value->int64Value() : -1);
    }
    return codes;
  }

  // The database file and the sqlite3 shell's answer to `sql` on it.
  std::string databasePath() const { return engine_->database()->sqliteStore()->databasePath(); }
  std::string shell(const std::string& sql) const {
    int status = -1;
    std::string output = vlx::test::commandOutput("sqlite3 '" + databasePath() + "' \"" + sql + "\" 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    return output;
  }
  // Every table's rows as the sqlite3 shell reads them from the file.
  std::string dump() const { return shell(".dump"); }

  APMMonitorCapture capture_;
  std::shared_ptr<APMMeasurement> engine_;
  std::mutex mutex_;
  std::vector<platform::Dictionary> errorEvents_;
};

}  // namespace apm_pipeline_test

#endif  // MEASUREMENT_ENGINE_APMPIPELINETESTSUPPORT_H_
