// APMAppMetadata: the record of the database's one app-metadata row, the running indexes and
// times of the last bundle the engine built and handed over for delivery.
//
// A value type used on the worker queue. The bundle index is never negative: an index that would
// pass INT32_MAX wraps around (4001), the delivery index goes back to 0 after INT32_MAX (4002).
#ifndef MEASUREMENT_STORAGE_APMAPPMETADATA_H_
#define MEASUREMENT_STORAGE_APMAPPMETADATA_H_

#include <cstdint>
#include <optional>

enum APMAppMetadataMessageCode : int64_t {
  kAPMAppMetadataCodeNegativeBundleIndex = 4000,
  kAPMAppMetadataCodeBundleIndexOverflow = 4001,
  kAPMAppMetadataCodeDeliveryIndexOverflow = 4002,
};

class APMAppMetadata {
 public:
  // Nothing (with log 4000) for a negative lastBundleIndex.
  static std::optional<APMAppMetadata> initWithLastBundleIndex(int32_t lastBundleIndex, int32_t lastDeliveryIndex,
                                                               double lastBundleStartTimestamp,
                                                               double lastBundleEndTimestamp);
  // The delivery index 0.
  static std::optional<APMAppMetadata> initWithLastBundleIndex(int32_t lastBundleIndex,
                                                               double lastBundleStartTimestamp,
                                                               double lastBundleEndTimestamp);

  int32_t lastBundleIndex() const { return lastBundleIndex_; }
  int32_t lastDeliveryIndex() const { return lastDeliveryIndex_; }
  double lastBundleStartTimestamp() const { return lastBundleStartTimestamp_; }
  double lastBundleEndTimestamp() const { return lastBundleEndTimestamp_; }
  void setLastBundleStartTimestamp(double timestamp) { lastBundleStartTimestamp_ = timestamp; }
  void setLastBundleEndTimestamp(double timestamp) { lastBundleEndTimestamp_ = timestamp; }

  // Adds `delta` (the events of a new bundle); a sum of 2^31 or more wraps to delta - 1.
  void increaseLastBundleIndex(int64_t delta);
  // Adds 1; INT32_MAX becomes 0.
  void incrementLastDeliveryIndex();

  bool operator==(const APMAppMetadata& other) const = default;

 private:
  APMAppMetadata(int32_t lastBundleIndex, int32_t lastDeliveryIndex, double lastBundleStartTimestamp,
                 double lastBundleEndTimestamp)
      : lastBundleIndex_(lastBundleIndex),
        lastDeliveryIndex_(lastDeliveryIndex),
        lastBundleStartTimestamp_(lastBundleStartTimestamp),
        lastBundleEndTimestamp_(lastBundleEndTimestamp) {}

  int32_t lastBundleIndex_;
  int32_t lastDeliveryIndex_;
  double lastBundleStartTimestamp_;
  double lastBundleEndTimestamp_;
};

#endif  // MEASUREMENT_STORAGE_APMAPPMETADATA_H_
