/*
 * Process-wide overrides for the bundle builder's audience evaluator and its receipt answer, kept
 * in one lock-guarded record. Each getter copies the override under the lock and, when none is
 * set, falls back to the engine's audience component or to the receipt reader. The ForTesting
 * setters replace an override, and the reset clears both so that the built-in sources answer
 * again.
 */
#include "measurement/engine/APMBundlingServices.h"

#include <mutex>
#include <optional>
#include <utility>

#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMReceipt.h"

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<APMBundleAudience> audience;
  std::optional<bool> receiptVerified;
};

Installed& installed() {
  // Allocated once and never deleted, so the record is never destroyed during static destruction
  // and stays usable from any thread for the whole process.
  static auto* value = new Installed();
  return *value;
}

}  // namespace

std::shared_ptr<APMBundleAudience> APMBundlingServices::audience(const APMMeasurement& engine) {
  {
    Installed& s = installed();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.audience) return s.audience;
  }
  // The cast yields null when the engine's audience component is null or is not an
  // APMBundleAudience, which is the null case the header describes.
  return std::dynamic_pointer_cast<APMBundleAudience>(engine.audience());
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
