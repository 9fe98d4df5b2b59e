#include "measurement/api/APMStartupRegistrations.h"

#include "measurement/config/APMPlatformIdentitySupport.h"

void APMRunStartupRegistrations() { APMRegisterPlatformIdentitySupport(); }
