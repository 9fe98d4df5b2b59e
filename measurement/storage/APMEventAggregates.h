// APMEventAggregates: the record of one row of the events table: per event name, the lifetime,
// current-bundle and current-session counts, the last fire and bundling times and the sampling
// state of the last bundled complex event.
//
// A value type used on the worker queue. Counts are never negative: creation refuses a negative
// count (17000) and each increment that would pass INT32_MAX starts the count again at 0
// (17001-17003).
#ifndef MEASUREMENT_STORAGE_APMEVENTAGGREGATES_H_
#define MEASUREMENT_STORAGE_APMEVENTAGGREGATES_H_

#include <cstdint>
#include <optional>
#include <string>

enum APMEventAggregatesMessageCode : int64_t {
  kAPMEventAggregatesCodeNegativeCount = 17000,
  kAPMEventAggregatesCodeLifetimeOverflow = 17001,
  kAPMEventAggregatesCodeBundleOverflow = 17002,
  kAPMEventAggregatesCodeSessionOverflow = 17003,
};

class APMEventAggregates {
 public:
  // Nothing for a name that is not a valid internal event name (no log) or a negative count
  // (17000).
  static std::optional<APMEventAggregates> initWithName(const std::string& name, int32_t lifetimeCount,
                                                        int32_t currentBundleCount, int32_t currentSessionCount,
                                                        double lastFireTimestamp);

  const std::string& name() const { return name_; }
  int32_t lifetimeCount() const { return lifetimeCount_; }
  int32_t currentBundleCount() const { return currentBundleCount_; }
  int32_t currentSessionCount() const { return currentSessionCount_; }
  double lastFireTimestamp() const { return lastFireTimestamp_; }
  double lastBundledTimestamp() const { return lastBundledTimestamp_; }
  const std::optional<int64_t>& lastSampledComplexEventID() const { return lastSampledComplexEventID_; }
  int32_t lastSamplingRate() const { return lastSamplingRate_; }
  bool lastExemptFromSampling() const { return lastExemptFromSampling_; }
  int32_t lastBundledDay() const { return lastBundledDay_; }

  void setLastFireTimestamp(double value) { lastFireTimestamp_ = value; }
  void setLastBundledTimestamp(double value) { lastBundledTimestamp_ = value; }
  void setLastSampledComplexEventID(std::optional<int64_t> value) { lastSampledComplexEventID_ = value; }
  void setLastSamplingRate(int32_t value) { lastSamplingRate_ = value; }
  void setLastExemptFromSampling(bool value) { lastExemptFromSampling_ = value; }
  void setLastBundledDay(int32_t value) { lastBundledDay_ = value; }

  void incrementLifetimeCount();
  void incrementCurrentBundleCount();
  void incrementCurrentSessionCount();

  // The rowid of the events row this record was read from (0 when it was not read from the
  // table): a write-back of a record read in the same transaction finds its row by it. Not part
  // of the record's value: equality ignores it.
  int64_t rowID() const { return rowID_; }
  void setRowID(int64_t rowID) { rowID_ = rowID; }

  bool operator==(const APMEventAggregates& other) const {
    return name_ == other.name_ && lifetimeCount_ == other.lifetimeCount_ &&
           currentBundleCount_ == other.currentBundleCount_ && currentSessionCount_ == other.currentSessionCount_ &&
           lastFireTimestamp_ == other.lastFireTimestamp_ && lastBundledTimestamp_ == other.lastBundledTimestamp_ &&
           lastSampledComplexEventID_ == other.lastSampledComplexEventID_ &&
           lastSamplingRate_ == other.lastSamplingRate_ && lastExemptFromSampling_ == other.lastExemptFromSampling_ &&
           lastBundledDay_ == other.lastBundledDay_;
  }

 private:
  APMEventAggregates(std::string name, int32_t lifetimeCount, int32_t currentBundleCount, int32_t currentSessionCount,
                     double lastFireTimestamp)
      : name_(std::move(name)),
        lifetimeCount_(lifetimeCount),
        currentBundleCount_(currentBundleCount),
        currentSessionCount_(currentSessionCount),
        lastFireTimestamp_(lastFireTimestamp) {}

  std::string name_;
  int32_t lifetimeCount_;
  int32_t currentBundleCount_;
  int32_t currentSessionCount_;
  double lastFireTimestamp_;
  double lastBundledTimestamp_ = 0;
  std::optional<int64_t> lastSampledComplexEventID_;
  int32_t lastSamplingRate_ = 1;
  bool lastExemptFromSampling_ = false;
  int32_t lastBundledDay_ = 0;
  int64_t rowID_ = 0;
};

#endif  // MEASUREMENT_STORAGE_APMEVENTAGGREGATES_H_
