/*
 * Builds and updates the app-metadata record. The factories refuse a negative bundle index by
 * logging at level 2 and returning no record. The three-argument form passes delivery index 0 to
 * the four-argument one. Both counters wrap instead of overflowing, and each wrap is logged at
 * level 5.
 */
#include "measurement/storage/APMAppMetadata.h"

#include <limits>

#include "measurement/base/APMMonitor.h"

namespace {

}  // namespace

std::optional<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(int32_t lastBundleIndex,
                                                                      int32_t lastDeliveryIndex,
                                                                      double lastBundleStartTimestamp,
                                                                      double lastBundleEndTimestamp) {
  // Only the bundle index is checked; a negative delivery index is kept as given.
  if (lastBundleIndex < 0) {
    APMLog(2, kAPMAppMetadataCodeNegativeBundleIndex,
        "Failed to create app metadata object. Received negative last bundle index.");
    return std::nullopt;
  }
  return APMAppMetadata(lastBundleIndex, lastDeliveryIndex, lastBundleStartTimestamp, lastBundleEndTimestamp);
}

std::optional<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(int32_t lastBundleIndex,
                                                                      double lastBundleStartTimestamp,
                                                                      double lastBundleEndTimestamp) {
  return initWithLastBundleIndex(lastBundleIndex, 0, lastBundleStartTimestamp, lastBundleEndTimestamp);
}

void APMAppMetadata::increaseLastBundleIndex(int64_t delta) {
  // The sum is taken in 64 bits, so it cannot overflow before the test below.
  int64_t sum = static_cast<int64_t>(lastBundleIndex_) + delta;
  if (sum >= (int64_t{1} << 31)) {
    APMLog(5, kAPMAppMetadataCodeBundleIndexOverflow, "Bundle index overflow. Bundle index wraparound.");
    // Example: INT32_MAX - 7 plus 10 gives 2^31 + 2, which becomes 10 - 1 = 9; a sum of exactly
    // INT32_MAX is kept as it is.
    sum = delta - 1;
  }
  lastBundleIndex_ = static_cast<int32_t>(sum);
}

void APMAppMetadata::incrementLastDeliveryIndex() {
  // The test runs before the increment, so INT32_MAX itself is reachable and only the step past it
  // resets.
  if (lastDeliveryIndex_ == std::numeric_limits<int32_t>::max()) {
    APMLog(5, kAPMAppMetadataCodeDeliveryIndexOverflow, "Delivery index overflow. Delivery index reset to 0.");
    lastDeliveryIndex_ = 0;
    return;
  }
  ++lastDeliveryIndex_;
}
