#include "measurement/engine/APMEngineComponents.h"

#include <algorithm>
#include <mutex>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"

namespace {

// Until audiences are evaluated on the device, the evaluator holds nothing.
class EmptyAudienceEvaluator : public APMAudienceEvaluator {};

// Sessions kept in the persisted configuration: a session expires when the time since its last
// activity exceeds the timeout (the app's value when it set one, else the configuration's).
class PersistedSessionReporter : public APMSessionReporting {
 public:
  explicit PersistedSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig)
      : persistedConfig_(std::move(persistedConfig)) {}

  void setReportingEnabled(bool enabled) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reportingEnabled_ = enabled;
  }
  bool isReportingEnabled() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return reportingEnabled_;
  }
  bool isSessionExpired() override {
    if (!persistedConfig_) return true;
    const double last = persistedConfig_->lastSessionActivityClockTime();
    return last <= 0 || platform::now() - last > timeout();
  }
  void updatePropertiesForNewSessionStart() override {
    if (!persistedConfig_) return;
    persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
    persistedConfig_->setLastSessionActivityClockTime(platform::now());
  }
  std::shared_ptr<const APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) override {
    return APMUserAttribute::initWithOrigin("auto", "_sid", APMValue::initWithInt64(static_cast<int64_t>(timestamp)),
                                            platform::now());
  }
  std::shared_ptr<const APMUserAttribute> sessionNumberProperty() override {
    const int64_t number = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
    return APMUserAttribute::initWithOrigin("auto", "_sno", APMValue::initWithInt64(number), platform::now());
  }
  void setTimeoutSessionInterval(double seconds) override {
    if (persistedConfig_) persistedConfig_->setSessionTimeoutValue(platform::Number::floating(std::max(0.0, seconds)));
  }

 private:
  double timeout() const {
    if (const auto value = persistedConfig_->sessionTimeoutValue()) return value->doubleValue();
    return APMRemoteConfig::measurementRemoteConfig()->sessionDefaultTimeoutInterval();
  }

  const std::shared_ptr<APMPersistedConfig> persistedConfig_;
  mutable std::mutex mutex_;
  bool reportingEnabled_ = false;
};

// Search-ads attribution has nothing to report until its reporter is built.
class IdleSearchAdReporter : public APMSearchAdReporting {
 public:
  void setSearchAdReporterEnabled(bool) override {}
  void start() override {}
};

std::mutex& factoryMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::optional<APMEngineComponentFactory>& installedFactory() {
  static auto* factory = new std::optional<APMEngineComponentFactory>();
  return *factory;
}

}  // namespace

APMEngineComponentFactory APMEngineComponentFactory::builtIn() {
  APMEngineComponentFactory factory;
  factory.makeAudience = [](const std::shared_ptr<APMDatabase>& database) -> std::shared_ptr<APMAudienceEvaluator> {
    if (!database) return nullptr;
    return std::make_shared<EmptyAudienceEvaluator>();
  };
  factory.makeSessionReporter = [](const std::shared_ptr<APMPersistedConfig>& persistedConfig) {
    return std::make_shared<PersistedSessionReporter>(persistedConfig);
  };
  factory.makeSearchAdReporter = [](const std::shared_ptr<platform::DispatchQueue>&,
                                    const std::shared_ptr<APMPersistedConfig>&) {
    return std::make_shared<IdleSearchAdReporter>();
  };
  return factory;
}

APMEngineComponentFactory APMEngineComponentFactory::current() {
  APMEngineComponentFactory factory = builtIn();
  std::lock_guard<std::mutex> lock(factoryMutex());
  if (const auto& installed = installedFactory()) {
    if (installed->makeAudience) factory.makeAudience = installed->makeAudience;
    if (installed->makeSessionReporter) factory.makeSessionReporter = installed->makeSessionReporter;
    if (installed->makeSearchAdReporter) factory.makeSearchAdReporter = installed->makeSearchAdReporter;
  }
  return factory;
}

void APMEngineComponentFactory::setForTesting(APMEngineComponentFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  installedFactory() = std::move(factory);
}

void APMEngineComponentFactory::resetForTesting() {
  std::lock_guard<std::mutex> lock(factoryMutex());
  installedFactory().reset();
}
