// What the reporters need of the engine and the front end, which lie above them: whether the
// engine exists and has started, whether it collects, its session reporter, and the front end's
// entry points for internal events and user properties. The front end installs the host at
// start-up; until then (and in tests of a reporter alone) a host that answers "no engine" and
// drops everything stands in.
//
// Every method may be called on any thread.
#ifndef MEASUREMENT_REPORTERS_APMREPORTERHOST_H_
#define MEASUREMENT_REPORTERS_APMREPORTERHOST_H_

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

class APMSessionReporter;

class APMReporterHost {
 public:
  virtual ~APMReporterHost() = default;

  // ---- The engine ----
  virtual bool engineExists() { return false; }
  // The engine exists and its components have started.
  virtual bool engineComponentsInitialized() { return false; }
  // The front end's collection-enabled flag.
  virtual bool isCollectionEnabled() { return false; }
  // The engine's session reporter; null without an engine.
  virtual std::shared_ptr<APMSessionReporter> sessionReporter() { return nullptr; }
  // Posts a session start to the engine's worker queue (timestamp in seconds since 1970).
  virtual void reportSessionStart(double /*timestamp*/, bool /*appInBackground*/) {}

  // ---- The front end ----
  virtual void logInternalEventWithOrigin(const std::string& /*origin*/, const std::string& /*name*/,
                                          const platform::Dictionary& /*parameters*/) {}
  virtual void logInternalEventWithOrigin(const std::string& /*origin*/, const std::string& /*name*/,
                                          double /*timestamp*/, const platform::Dictionary& /*parameters*/) {}
  virtual void logEventWithOrigin(const std::string& /*origin*/, bool /*isPublicEvent*/, const std::string& /*name*/,
                                  const platform::Dictionary& /*parameters*/) {}
  // None removes the property.
  virtual void setInternalUserProperty(const std::optional<platform::Object>& /*value*/, const std::string& /*name*/,
                                       const std::string& /*origin*/) {}

  // The host in force (never null).
  static std::shared_ptr<APMReporterHost> current();
  // Installs `host`; null restores the stand-in.
  static void set(std::shared_ptr<APMReporterHost> host);
};

#endif  // MEASUREMENT_REPORTERS_APMREPORTERHOST_H_
