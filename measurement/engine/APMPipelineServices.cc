/*
 * Holds one process-wide store, behind a mutex, of answers and a lifetime-value recorder that
 * tests may install. Each configuration query takes a snapshot of the answers under the lock and
 * calls the installed function when it is set, else the configuration's own getter. current()
 * returns the installed recorder or a built-in one that forwards to APMLifetimeValueRecorder.
 */
#include "measurement/engine/APMPipelineServices.h"

#include <mutex>
#include <utility>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/reporters/APMLifetimeValueRecorder.h"
#include "measurement/script/APMPEventEditing.h"

namespace {

struct Installed {
  std::mutex mutex;
  // Starts as an empty Answers so answers() is never null and every query falls back;
  // setAnswersForTesting replaces the whole object rather than mutating it, so a snapshot held by
  // another thread stays valid.
  std::shared_ptr<const APMEventConfigQueries::Answers> answers = std::make_shared<APMEventConfigQueries::Answers>();
  std::shared_ptr<APMLifetimeValueRecording> lifetimeValueRecorder;
};

Installed& installed() {
  // Allocated once and never freed, so it outlives static destruction while other threads may
  // still call in.
  static auto* value = new Installed();
  return *value;
}

std::shared_ptr<const APMEventConfigQueries::Answers> answers() {
  Installed& s = installed();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns a copy of the pointer so the answer function runs outside the lock; an install
  // meanwhile affects only later calls.
  return s.answers;
}

}  // namespace

bool APMEventConfigQueries::isEventBlocklisted(APMRemoteConfig& config, const std::string& eventName) {
  if (const auto all = answers(); all->isEventBlocklisted) return all->isEventBlocklisted(eventName);
  return config.isEventBlocklisted(eventName);
}

bool APMEventConfigQueries::isEventCustomConversion(APMRemoteConfig& config, const std::string& eventName) {
  if (const auto all = answers(); all->isEventCustomConversion) return all->isEventCustomConversion(eventName);
  return config.isEventCustomConversion(eventName);
}

std::shared_ptr<APMPEventEditing> APMEventConfigQueries::eventEditing(APMRemoteConfig& config) {
  if (const auto all = answers(); all->eventEditing) return all->eventEditing();
  return config.eventEditing();
}

std::set<std::string> APMEventConfigQueries::corePlatformServices(APMRemoteConfig& config) {
  if (const auto all = answers(); all->corePlatformServices) return all->corePlatformServices();
  return config.corePlatformServices();
}

void APMEventConfigQueries::setAnswersForTesting(Answers value) {
  Installed& s = installed();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.answers = std::make_shared<const Answers>(std::move(value));
}

// An empty Answers puts every query back on the configuration.
void APMEventConfigQueries::resetForTesting() { setAnswersForTesting({}); }

namespace {

// The purchase reporters' recorder of lifetime value per currency.
class ReporterLifetimeValueRecording : public APMLifetimeValueRecording {
 public:
  bool isPurchaseEvent(const APMEvent& event) override { return APMLifetimeValueRecorder::isPurchaseEvent(event); }
  bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event) override {
    return APMLifetimeValueRecorder::recordLifetimeValueToDatabase(database, event);
  }
};

}  // namespace

std::shared_ptr<APMLifetimeValueRecording> APMLifetimeValueRecording::current() {
  // Made once and never freed, like the store.
  static const auto* builtIn = new std::shared_ptr<APMLifetimeValueRecording>(
      std::make_shared<ReporterLifetimeValueRecording>());
  Installed& s = installed();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A null installed recorder (the default, or install(nullptr)) yields the built-in one.
  return s.lifetimeValueRecorder ? s.lifetimeValueRecorder : *builtIn;
}

void APMLifetimeValueRecording::install(std::shared_ptr<APMLifetimeValueRecording> recorder) {
  Installed& s = installed();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lifetimeValueRecorder = std::move(recorder);
}
