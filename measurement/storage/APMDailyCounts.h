// APMDailyCounts: the per-day counters kept in the app-metadata row, which the event write
// transaction checks its daily limits against.
//
// Every increment first compares the given day index with the stored one; on a new day all six
// counters start again from 0. The counters are 32-bit and wrap around instead of overflowing
// (the limits that use them stop far below).
#ifndef MEASUREMENT_STORAGE_APMDAILYCOUNTS_H_
#define MEASUREMENT_STORAGE_APMDAILYCOUNTS_H_

#include <cstdint>

class APMDailyCounts {
 public:
  APMDailyCounts(int32_t day, int32_t conversionsCount, int32_t allEventsCount, int32_t publicEventsCount,
                 int32_t errorEventsCount, int32_t realtimeCount, int32_t dcuRealtimeCount)
      : day_(day),
        conversionsCount_(conversionsCount),
        allEventsCount_(allEventsCount),
        publicEventsCount_(publicEventsCount),
        errorEventsCount_(errorEventsCount),
        realtimeCount_(realtimeCount),
        dcuRealtimeCount_(dcuRealtimeCount) {}

  int32_t day() const { return day_; }
  int32_t conversionsCount() const { return conversionsCount_; }
  int32_t allEventsCount() const { return allEventsCount_; }
  int32_t publicEventsCount() const { return publicEventsCount_; }
  int32_t errorEventsCount() const { return errorEventsCount_; }
  int32_t realtimeCount() const { return realtimeCount_; }
  int32_t dcuRealtimeCount() const { return dcuRealtimeCount_; }

  // One event: conversions + 1 when a conversion, all events + 1, public events + 1 when public.
  void incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion);
  // The same with `byEffectiveEventCount` in place of 1 for the all and public counts.
  void incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion, int64_t byEffectiveEventCount);
  // All events + 1 and error events + 1.
  void incrementErrorEventsCountForCurrentDay(int32_t day);
  void incrementRealtimeCountsForCurrentDay(int32_t day);
  void incrementDCURealtimeCountsForCurrentDay(int32_t day);
  // All events - 1, never below 0.
  void decrementAllEventsCount();
  // Sets the day and all six counters to 0.
  void resetWithNewDay(int32_t day);

  bool operator==(const APMDailyCounts& other) const = default;

 private:
  void startDay(int32_t day);

  int32_t day_;
  int32_t conversionsCount_;
  int32_t allEventsCount_;
  int32_t publicEventsCount_;
  int32_t errorEventsCount_;
  int32_t realtimeCount_;
  int32_t dcuRealtimeCount_;
};

#endif  // MEASUREMENT_STORAGE_APMDAILYCOUNTS_H_
