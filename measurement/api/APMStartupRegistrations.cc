#include "measurement/api/APMStartupRegistrations.h"

#include <memory>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMAnalyticsTCFFrontEnd.h"
#include "measurement/api/APMConditionalUserPropertyControlling.h"
#include "measurement/api/VLXAnalyticsRegistration.h"
#include "measurement/config/APMPlatformIdentitySupport.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMEventParameters.h"

void APMRunStartupRegistrations() {
  VLXRegisterAnalyticsLibrary();
  APMAnalyticsState::registerLoadTime();
  APMMeasurement::setTCFFrontEnd(std::make_shared<APMAnalyticsTCFFrontEnd>());
  // Error events and the engine's recorded events reach the front end's entry points.
  APMSetInternalEventLogger(
      [](const std::string& origin, const std::string& name, const platform::Dictionary& parameters) {
        APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
      });
  APMMeasurement::setEventListenerNotifier(&APMAnalytics::notifyEventListeners);
  APMInstallEngineConditionalUserPropertyController();
  APMRegisterPlatformIdentitySupport();
}
