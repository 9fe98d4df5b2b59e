#include "measurement/api/APMStartupRegistrations.h"

#include <memory>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMAnalyticsReporterHost.h"
#include "measurement/api/APMAnalyticsTCFFrontEnd.h"
#include "measurement/api/APMConditionalUserPropertyControlling.h"
#include "measurement/api/VLXAnalyticsRegistration.h"
#include "measurement/config/APMPlatformIdentitySupport.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMScreenClassName.h"
#include "measurement/reporters/APMScreenSessionListener.h"
#include "measurement/reporters/APMSessionReporter.h"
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
  APMMeasurement::setFrontEndOperationQueue([](platform::Block block) { APMAnalytics::queueOperationWithBlock(std::move(block)); });
  APMInstallEngineConditionalUserPropertyController();
  // The reporters reach the engine and the front end through the host; the screen-view reporter
  // tells the engine's session reporter of the app's life and its screens.
  APMReporterHost::set(std::make_shared<APMAnalyticsReporterHost>());
  APMScreenSessionListener::setResolver([](APMReporterHost& host) -> std::shared_ptr<APMScreenSessionListener> {
    return host.sessionReporter();
  });
  APMMeasurement::subscribeForAppDidFinishLaunchingNotifications();
  APMInstallScreenClassNameHooks();
  APMRegisterPlatformIdentitySupport();
}
