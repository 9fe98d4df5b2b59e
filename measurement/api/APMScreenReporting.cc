#include "measurement/api/APMScreenReporting.h"

#include <mutex>
#include <utility>

namespace {

// Knows no screen and reports nothing.
class NoScreenReporting final : public APMScreenReporting {
 public:
  void trackScreenWithParameters(const platform::Dictionary&, double) override {}
  platform::Dictionary screenParameters() override { return {}; }
  void setScreenName(const std::optional<std::string>&, const std::optional<std::string>&) override {}
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<APMScreenReporting> reporter = std::make_shared<NoScreenReporting>();
};

Installed& installed() {
  static Installed* state = new Installed();
  return *state;
}

}  // namespace

std::shared_ptr<APMScreenReporting> APMScreenReporting::sharedInstance() {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.reporter;
}

void APMScreenReporting::setSharedInstance(std::shared_ptr<APMScreenReporting> reporter) {
  if (!reporter) reporter = std::make_shared<NoScreenReporting>();
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.reporter = std::move(reporter);
}
