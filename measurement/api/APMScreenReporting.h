// APMScreenReporting: what the front end asks of the screen-view reporter. The front end hands it
// every "screen_view" event instead of logging it, reads the current screen's parameters for the
// events it stamps, and passes on setScreenName calls made on the main thread.
//
// By default it is the screen-view reporter (APMScreenViewReporter); tests install recorders
// (setSharedInstance).
// The installed reporter is called from any thread (the callers of the front end), except
// setScreenName, which the front end calls on the main thread only.
#ifndef MEASUREMENT_API_APMSCREENREPORTING_H_
#define MEASUREMENT_API_APMSCREENREPORTING_H_

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

class APMScreenReporting {
 public:
  virtual ~APMScreenReporting() = default;

  // A "screen_view" event with its parameters and the time of the call (seconds since 1970): the
  // reporter checks the screen and logs the screen event itself.
  virtual void trackScreenWithParameters(const platform::Dictionary& parameters, double timestamp) = 0;
  // The current screen as event parameters: those of "_si" (integer), "_sc" and "_sn" (strings)
  // that are known, as tagged values; empty when no screen is known.
  virtual platform::Dictionary screenParameters() = 0;
  // The same parameters as a shared snapshot (never null), which a caller keeps without copying
  // them. By default a copy of screenParameters().
  virtual std::shared_ptr<const platform::Dictionary> screenParametersSnapshot() {
    return std::make_shared<const platform::Dictionary>(screenParameters());
  }
  virtual void setScreenName(const std::optional<std::string>& screenName,
                             const std::optional<std::string>& screenClass) = 0;

  // The installed reporter (never null).
  static std::shared_ptr<APMScreenReporting> sharedInstance();
  // Installs a reporter; null puts the default back. Thread-safe.
  static void setSharedInstance(std::shared_ptr<APMScreenReporting> reporter);
};

#endif  // MEASUREMENT_API_APMSCREENREPORTING_H_
