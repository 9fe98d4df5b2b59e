// The engine and the front end as the reporters see them (APMReporterHost): installed by the
// start-up registrations.
#ifndef MEASUREMENT_API_APMANALYTICSREPORTERHOST_H_
#define MEASUREMENT_API_APMANALYTICSREPORTERHOST_H_

#include "measurement/reporters/APMReporterHost.h"

// Every override is answered by the APMAnalytics front end or by the shared APMMeasurement engine.
// The class holds no fields, so any number of instances behave alike.
class APMAnalyticsReporterHost : public APMReporterHost {
 public:
  bool engineExists() override;
  // True only when an engine exists and its components have finished initializing; no engine means
  // false.
  bool engineComponentsInitialized() override;
  bool isCollectionEnabled() override;
  // Null until the engine's components have initialized, and null too when the engine has no
  // session reporting.
  std::shared_ptr<APMSessionReporter> sessionReporter() override;
  // Does nothing when no engine exists.
  void reportSessionStart(double timestamp, bool appInBackground) override;
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const platform::Dictionary& parameters) override;
  // The overload with a timestamp passes it through unchanged; the other leaves the time to
  // APMAnalytics.
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                  const platform::Dictionary& parameters) override;
  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const platform::Dictionary& parameters) override;
  void setInternalUserProperty(const std::optional<platform::Object>& value, const std::string& name,
                               const std::string& origin) override;
};

#endif  // MEASUREMENT_API_APMANALYTICSREPORTERHOST_H_
