#include "measurement/engine/APMBundlingServices.h"

#include <mutex>
#include <utility>

#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"

namespace {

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

std::shared_ptr<APMBundleAudience> APMBundlingServices::audience(const APMMeasurement& engine) {
  {
    Installed& s = installed();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.audience) return s.audience;
  }
  return std::dynamic_pointer_cast<APMBundleAudience>(engine.audience());
}

bool APMBundlingServices::isReceiptVerified() {
  Installed& s = installed();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.receiptVerified.value_or(false);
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
