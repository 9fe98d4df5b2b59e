#include "measurement/storage/APMEventAggregates.h"

#include <limits>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDataTypeValidator.h"

namespace {

void log(int64_t code, const char* message) {
  if (const auto& monitor = APMMonitor::sharedMonitor()) monitor->logWithLevel(5, code, message);
}

// Adds 1; INT32_MAX starts again at 0 with the given log line.
void increment(int32_t* count, int64_t code, const char* message) {
  if (*count == std::numeric_limits<int32_t>::max()) {
    log(code, message);
    *count = 0;
    return;
  }
  ++*count;
}

}  // namespace

std::optional<APMEventAggregates> APMEventAggregates::initWithName(const std::string& name, int32_t lifetimeCount,
                                                                   int32_t currentBundleCount,
                                                                   int32_t currentSessionCount,
                                                                   double lastFireTimestamp) {
  if (!APMDataTypeValidator::isValidInternalEventName(name, nullptr)) return std::nullopt;
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    log(kAPMEventAggregatesCodeNegativeCount, "Failed to create event aggregates object. Received negative count.");
    return std::nullopt;
  }
  return APMEventAggregates(name, lifetimeCount, currentBundleCount, currentSessionCount, lastFireTimestamp);
}

void APMEventAggregates::incrementLifetimeCount() {
  increment(&lifetimeCount_, kAPMEventAggregatesCodeLifetimeOverflow,
            "Lifetime count overflow. Lifetime count reset to 0.");
}

void APMEventAggregates::incrementCurrentBundleCount() {
  increment(&currentBundleCount_, kAPMEventAggregatesCodeBundleOverflow,
            "Bundle count overflow. Bundle count reset to 0.");
}

void APMEventAggregates::incrementCurrentSessionCount() {
  increment(&currentSessionCount_, kAPMEventAggregatesCodeSessionOverflow,
            "Session count overflow. Session count reset to 0.");
}
