// LoggedAnalyticsModifier: logs a screen view each time the view it is applied to appears. The
// parameters are the extra parameters with "screen_name" and "screen_class" set to the modifier's
// screen name and class (replacing extra entries of those names); the event "screen_view" goes
// through VLXAnalytics::logEventWithName, so the front end hands it to the screen reporter.
// onAppear() runs where view appearance is reported, on the main thread.
#ifndef MEASUREMENT_API_LOGGEDANALYTICSMODIFIER_H_
#define MEASUREMENT_API_LOGGEDANALYTICSMODIFIER_H_

#include <string>

#include "platform/foundation/object.h"

struct LoggedAnalyticsModifier {
  std::string screenName;
  std::string screenClass;
  platform::Dictionary extraParameters;

  // The parameters of the screen-view event.
  platform::Dictionary parameters() const;
  void onAppear() const;
};

#endif  // MEASUREMENT_API_LOGGEDANALYTICSMODIFIER_H_
