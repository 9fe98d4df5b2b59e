/*
 * Implements the reporter host by passing each call either to the shared measurement engine or to
 * the APMAnalytics front end, and it keeps no state of its own. Calls that need the engine check
 * hasSharedInstance before fetching sharedInstance. When no engine exists they answer false or
 * null, or they do nothing. The session reporter is also withheld until the engine reports that
 * its components have initialized. Event logging and user properties go straight to APMAnalytics,
 * whether or not an engine exists.
 */
#include "measurement/api/APMAnalyticsReporterHost.h"

#include "measurement/api/APMAnalytics.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"

bool APMAnalyticsReporterHost::engineExists() { return APMMeasurement::hasSharedInstance(); }

bool APMAnalyticsReporterHost::engineComponentsInitialized() {
  // sharedInstance is called only after hasSharedInstance answers true, so a process without an
  // engine reaches the null branch and answers false.
  const auto engine = APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
  return engine && engine->didInitializeComponents();
}

bool APMAnalyticsReporterHost::isCollectionEnabled() { return APMAnalytics::isAnalyticsCollectionEnabled(); }

std::shared_ptr<APMSessionReporter> APMAnalyticsReporterHost::sessionReporter() {
  const auto engine = APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
  // Read only once the components have started: the field is written by the component start.
  if (!engine || !engine->didInitializeComponents()) return nullptr;
  // Two levels can be missing: the engine's session reporting object and the reporter it holds. A
  // null at either level is passed on as null.
  const auto reporting = engine->sessionReporter();
  return reporting ? reporting->reporter() : nullptr;
}

void APMAnalyticsReporterHost::reportSessionStart(double timestamp, bool appInBackground) {
  // With no engine the session start is dropped, not queued; nothing keeps it for an engine
  // created later.
  if (const auto engine = APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr) {
    engine->reportSessionStartWithTimestamp(timestamp, appInBackground);
  }
}

void APMAnalyticsReporterHost::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                                          const platform::Dictionary& parameters) {
  APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}

void APMAnalyticsReporterHost::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                                          double timestamp, const platform::Dictionary& parameters) {
  APMAnalytics::logInternalEventWithOrigin(origin, name, timestamp, parameters);
}

void APMAnalyticsReporterHost::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                                  const std::string& name, const platform::Dictionary& parameters) {
  APMAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters);
}

void APMAnalyticsReporterHost::setInternalUserProperty(const std::optional<platform::Object>& value,
                                                       const std::string& name, const std::string& origin) {
  // Unlike the other forwarders this goes through APMAnalytics::sharedInstance(), because
  // setInternalUserProperty is an instance member there.
  APMAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}
