// The engine's components that are made at start-up and have their own implementations elsewhere:
// the audience evaluator, the session reporter and the search-ads reporter. The engine holds each
// through the narrow interface below and makes it through APMEngineComponentFactory, whose
// default makers give the built-in implementations (the audience evaluator is APMEngineAudience);
// tests install makers of their own (a failing audience evaluator, recorders).
#ifndef MEASUREMENT_ENGINE_APMENGINECOMPONENTS_H_
#define MEASUREMENT_ENGINE_APMENGINECOMPONENTS_H_

#include <functional>
#include <memory>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/object.h"

class APMDatabase;
class APMPersistedConfig;
class APMSessionReporter;
class APMUserAttribute;

// Evaluates events and user properties against the stored audiences.
class APMAudienceEvaluator {
 public:
  virtual ~APMAudienceEvaluator() = default;
};

// Sessions and engagement.
class APMSessionReporting {
 public:
  virtual ~APMSessionReporting() = default;
  virtual void setReportingEnabled(bool enabled) = 0;
  virtual bool isReportingEnabled() const = 0;
  // Whether the time since the last session activity exceeds the session timeout.
  virtual bool isSessionExpired() = 0;
  // Raises the persisted session number and marks the activity now.
  virtual void updatePropertiesForNewSessionStart() = 0;
  // "_sid" (origin "auto") holding the timestamp in whole seconds.
  virtual std::shared_ptr<const APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) = 0;
  // "_sno" (origin "auto") holding the persisted session number.
  virtual std::shared_ptr<const APMUserAttribute> sessionNumberProperty() = 0;
  // Seconds; a negative value becomes 0.
  virtual void setTimeoutSessionInterval(double seconds) = 0;
  // Starts a session when the last one has expired, in one step (an activation on the main
  // thread may ask at the same time); answers whether it did.
  virtual bool beginSessionIfExpired() {
    if (!isSessionExpired()) return false;
    updatePropertiesForNewSessionStart();
    return true;
  }
  // The reporter behind this interface, for the screen-view reporter; null for stand-ins.
  virtual std::shared_ptr<APMSessionReporter> reporter() { return nullptr; }
};

// Search-ads attribution.
class APMSearchAdReporting {
 public:
  virtual ~APMSearchAdReporting() = default;
  virtual void setSearchAdReporterEnabled(bool enabled) = 0;
  virtual void start() = 0;
};

struct APMEngineComponentFactory {
  // Null makes the engine's component start fail.
  std::function<std::shared_ptr<APMAudienceEvaluator>(const std::shared_ptr<APMDatabase>&)> makeAudience;
  // `replacing`: the reporter a data wipe replaces (null at start), whose app-set timeout holds on.
  std::function<std::shared_ptr<APMSessionReporting>(const std::shared_ptr<APMPersistedConfig>&,
                                                     const std::shared_ptr<APMSessionReporting>& replacing)>
      makeSessionReporter;
  // Null when the reporter's work is already over; the engine then goes on without one.
  std::function<std::shared_ptr<APMSearchAdReporting>(const std::shared_ptr<platform::DispatchQueue>& workerQueue,
                                                      const std::shared_ptr<APMPersistedConfig>&)>
      makeSearchAdReporter;

  // The makers in force (the built-in ones unless a test installed others).
  static APMEngineComponentFactory current();
  static APMEngineComponentFactory builtIn();
  // Installs `factory`; a maker left empty falls back to the built-in one.
  static void setForTesting(APMEngineComponentFactory factory);
  static void resetForTesting();
};

#endif  // MEASUREMENT_ENGINE_APMENGINECOMPONENTS_H_
