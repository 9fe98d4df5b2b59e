/*
 * Holds the installed screen reporter behind a mutex; by default this is an adapter that forwards
 * each call to the screen-view reporter's shared instance.
 */
#include "measurement/api/APMScreenReporting.h"

#include <mutex>
#include <utility>

#include "measurement/reporters/APMScreenViewReporter.h"

namespace {

// The screen-view reporter.
class ScreenViewReporting final : public APMScreenReporting {
 public:
  void trackScreenWithParameters(const platform::Dictionary& parameters, double timestamp) override {
    APMScreenViewReporter::sharedInstance()->trackScreenWithParameters(parameters, timestamp);
  }
  platform::Dictionary screenParameters() override { return APMScreenViewReporter::sharedInstance()->screenParameters(); }
  std::shared_ptr<const platform::Dictionary> screenParametersSnapshot() override {
    return APMScreenViewReporter::sharedInstance()->screenParametersSnapshot();
  }
  void setScreenName(const std::optional<std::string>& screenName,
                     const std::optional<std::string>& screenClass) override {
    APMScreenViewReporter::sharedInstance()->setScreenName(screenName, screenClass);
  }
};

struct Installed {
  std::mutex mutex;
  // The default member initializer means the very first read already finds the adapter, so the
  // pointer is never null.
  std::shared_ptr<APMScreenReporting> reporter = std::make_shared<ScreenViewReporting>();
};

Installed& installed() {
  static Installed* state = new Installed();
  return *state;
}

}  // namespace

std::shared_ptr<APMScreenReporting> APMScreenReporting::sharedInstance() {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A copy is returned under the lock, so a concurrent replacement does not free the reporter a
  // caller is still using.
  return state.reporter;
}

void APMScreenReporting::setSharedInstance(std::shared_ptr<APMScreenReporting> reporter) {
  // Null is swapped for a new default adapter before the lock is taken, which keeps the never-null
  // rule.
  if (!reporter) reporter = std::make_shared<ScreenViewReporting>();
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.reporter = std::move(reporter);
}
