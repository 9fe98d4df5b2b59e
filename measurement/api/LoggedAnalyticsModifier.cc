/*
 * Builds the screen-view parameters, screen keys overriding same-named extra entries, and logs
 * them as "screen_view" through the public API on each onAppear.
 */
#include "measurement/api/LoggedAnalyticsModifier.h"

#include "measurement/api/VLXAnalytics.h"

platform::Dictionary LoggedAnalyticsModifier::parameters() const {
  platform::Dictionary parameters = extraParameters;
  parameters["screen_name"] = screenName;
  parameters["screen_class"] = screenClass;
  return parameters;
}

void LoggedAnalyticsModifier::onAppear() const { VLXAnalytics::logEventWithName("screen_view", parameters()); }
