/*
 * Supplies the makers that build the engine's audience evaluator, session reporter and search-ads
 * reporter, and lets tests override any of them. builtIn wraps the concrete reporters in adapters
 * that forward each interface call. current starts from those and, under a process-wide mutex,
 * takes each maker a test installed with setForTesting, until resetForTesting clears them. The
 * mutex and the installed factory are allocated once and never deleted.
 */
#include "measurement/engine/APMEngineComponents.h"

#include <algorithm>
#include <mutex>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMEngineAudience.h"
#include "measurement/engine/APMPipelineServices.h"
#include "measurement/reporters/APMSearchAdReporter.h"
#include "measurement/reporters/APMSessionReporter.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"

namespace {

// The session reporter as the engine holds it.
class SessionReporterAdapter : public APMSessionReporting, public APMSessionExtending {
 public:
  explicit SessionReporterAdapter(std::shared_ptr<APMSessionReporter> reporter) : reporter_(std::move(reporter)) {}

  void setReportingEnabled(bool enabled) override { reporter_->setReportingEnabled(enabled); }
  bool isReportingEnabled() const override { return reporter_->isReportingEnabled(); }
  bool isSessionExpired() override { return reporter_->isSessionExpired(); }
  void updatePropertiesForNewSessionStart() override { reporter_->updatePropertiesForNewSessionStart(); }
  std::shared_ptr<const APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) override {
    return reporter_->sessionIDPropertyWithTimestamp(timestamp);
  }
  std::shared_ptr<const APMUserAttribute> sessionNumberProperty() override { return reporter_->sessionNumberProperty(); }
  void setTimeoutSessionInterval(double seconds) override { reporter_->setTimeoutSessionInterval(seconds); }
  // The reporter's own call answers a value whose presence is all this interface reports, so only
  // has_value() is kept.
  bool beginSessionIfExpired() override { return reporter_->beginSessionIfExpired().has_value(); }
  // Handing out the wrapped reporter lets a later makeSessionReporter call pass it on as the one
  // being replaced.
  std::shared_ptr<APMSessionReporter> reporter() override { return reporter_; }
  void extendSession() override { reporter_->extendSession(); }

 private:
  const std::shared_ptr<APMSessionReporter> reporter_;
};

// The search-ads reporter as the engine holds it.
class SearchAdReporterAdapter : public APMSearchAdReporting {
 public:
  explicit SearchAdReporterAdapter(std::shared_ptr<APMSearchAdReporter> reporter) : reporter_(std::move(reporter)) {}
  void setSearchAdReporterEnabled(bool enabled) override { reporter_->setSearchAdReporterEnabled(enabled); }
  void start() override { reporter_->start(); }

 private:
  const std::shared_ptr<APMSearchAdReporter> reporter_;
};

// Never deleted, so a call made while statics are being destroyed still finds a live mutex.
std::mutex& factoryMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Empty until a test installs makers; every read and write happens under factoryMutex.
std::optional<APMEngineComponentFactory>& installedFactory() {
  static auto* factory = new std::optional<APMEngineComponentFactory>();
  return *factory;
}

}  // namespace

APMEngineComponentFactory APMEngineComponentFactory::builtIn() {
  APMEngineComponentFactory factory;
  factory.makeAudience = [](const std::shared_ptr<APMDatabase>& database) -> std::shared_ptr<APMAudienceEvaluator> {
    return APMEngineAudience::create(database);
  };
  factory.makeSessionReporter = [](const std::shared_ptr<APMPersistedConfig>& persistedConfig,
                                    const std::shared_ptr<APMSessionReporting>& replacing) {
    // At start `replacing` is null and the new reporter gets no predecessor; after a data wipe it
    // gets the old adapter's reporter.
    return std::make_shared<SessionReporterAdapter>(
        APMSessionReporter::initWithPersistedConfig(persistedConfig, replacing ? replacing->reporter() : nullptr));
  };
  factory.makeSearchAdReporter = [](const std::shared_ptr<platform::DispatchQueue>& workerQueue,
                                    const std::shared_ptr<APMPersistedConfig>& persistedConfig)
      -> std::shared_ptr<APMSearchAdReporting> {
    auto reporter = APMSearchAdReporter::initWithWorkerQueue(workerQueue, persistedConfig);
    // Answering null instead of an adapter around null lets the engine go on without a search-ads
    // reporter.
    if (!reporter) return nullptr;
    return std::make_shared<SearchAdReporterAdapter>(std::move(reporter));
  };
  return factory;
}

APMEngineComponentFactory APMEngineComponentFactory::current() {
  // The built-in makers are made before the lock is taken, so only the copy of installed makers
  // happens under it.
  APMEngineComponentFactory factory = builtIn();
  std::lock_guard<std::mutex> lock(factoryMutex());
  // Each maker is taken on its own: a test that set only makeAudience still gets the built-in
  // reporters.
  if (const auto& installed = installedFactory()) {
    if (installed->makeAudience) factory.makeAudience = installed->makeAudience;
    if (installed->makeSessionReporter) factory.makeSessionReporter = installed->makeSessionReporter;
    if (installed->makeSearchAdReporter) factory.makeSearchAdReporter = installed->makeSearchAdReporter;
  }
  return factory;
}

void APMEngineComponentFactory::setForTesting(APMEngineComponentFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  // Replaces any earlier installation whole; empty makers fall back to built-in ones in current,
  // not here.
  installedFactory() = std::move(factory);
}

void APMEngineComponentFactory::resetForTesting() {
  std::lock_guard<std::mutex> lock(factoryMutex());
  // From here on, current answers exactly what builtIn does.
  installedFactory().reset();
}
