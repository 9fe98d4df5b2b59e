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

// Whether the validator's internal-name rule (1 to 40 code points, letters, digits and
// underscores) certainly holds: a short name of ASCII letters, digits and underscores, which is
// what event names nearly always are. Any other name goes to the validator.
bool isPlainInternalName(const std::string& name) {
  if (name.empty() || name.size() > 40) return false;
  for (const char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::optional<APMEventAggregates> APMEventAggregates::initWithName(const std::string& name, int32_t lifetimeCount,
                                                                   int32_t currentBundleCount,
                                                                   int32_t currentSessionCount,
                                                                   double lastFireTimestamp) {
  if (!isPlainInternalName(name) && !APMDataTypeValidator::isValidInternalEventName(name, nullptr)) return std::nullopt;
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
