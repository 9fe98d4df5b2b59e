#include "measurement/api/APMStartupRegistrations.h"

#include <memory>

#include "measurement/api/APMAnalyticsTCFFrontEnd.h"
#include "measurement/api/VLXAnalyticsRegistration.h"
#include "measurement/config/APMPlatformIdentitySupport.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/engine/APMMeasurement.h"

void APMRunStartupRegistrations() {
  VLXRegisterAnalyticsLibrary();
  APMAnalyticsState::registerLoadTime();
  APMMeasurement::setTCFFrontEnd(std::make_shared<APMAnalyticsTCFFrontEnd>());
  APMRegisterPlatformIdentitySupport();
}
