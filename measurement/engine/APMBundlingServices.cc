#include "measurement/engine/APMBundlingServices.h"

#include <mutex>
#include <optional>
#include <utility>

#include "measurement/reporters/APMReceipt.h"

namespace {

// Evaluates nothing and has nothing to bundle.
class NoAudience : public APMBundleAudience {
 public:
  void clearEvaluationResultsForSessionScopedFilters() override {}
  bool evaluateFiltersForEvent(const APMEvent&, const APMEventAggregates&, APMAudienceTimestampsCache*) override {
    return true;
  }
  bool evaluateFiltersForNanoUserProperty(const APMPBUserAttribute&, APMAudienceTimestampsCache*,
                                          std::optional<double>) override {
    return true;
  }
  bool resultsForBundling(std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>* results) override {
    if (results) results->clear();
    return true;
  }
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<APMBundleAudience> audience;
  std::optional<bool> receiptVerified;
};

Installed& installed() {
  static auto* value = new Installed();
  return *value;
}

}  // namespace

std::shared_ptr<APMBundleAudience> APMBundlingServices::audience() {
  static const auto* builtIn = new std::shared_ptr<APMBundleAudience>(std::make_shared<NoAudience>());
  Installed& s = installed();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.audience ? s.audience : *builtIn;
}

bool APMBundlingServices::isReceiptVerified() {
  std::optional<bool> answer;
  {
    Installed& s = installed();
    std::lock_guard<std::mutex> lock(s.mutex);
    answer = s.receiptVerified;
  }
  // The receipt reader reads the file: not under the lock.
  return answer ? *answer : APMIsReceiptVerified();
}

void APMBundlingServices::setAudienceForTesting(std::shared_ptr<APMBundleAudience> audience) {
  Installed& s = installed();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.audience = std::move(audience);
}

void APMBundlingServices::setReceiptVerifiedForTesting(std::optional<bool> verified) {
  Installed& s = installed();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.receiptVerified = verified;
}

void APMBundlingServices::resetForTesting() {
  setAudienceForTesting(nullptr);
  setReceiptVerifiedForTesting(std::nullopt);
}
