/*
 * Keeps six daily counters and the day they belong to. Every increment calls startDay first, which
 * zeroes all six when the day differs, then adds with 32-bit wraparound. decrementAllEventsCount
 * stops at 0.
 */
#include "measurement/storage/APMDailyCounts.h"

namespace {

// 32-bit addition that wraps instead of overflowing.
int32_t wrappingAdd(int32_t value, int64_t delta) {
  // The addition goes through uint32_t, where wraparound is defined, and only the low 32 bits of
  // delta count. Example: INT32_MAX + 1 comes back as INT32_MIN.
  return static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(delta));
}

}  // namespace

void APMDailyCounts::startDay(int32_t day) {
  // Any different day resets the counters, an earlier day as well as a later one.
  if (day != day_) resetWithNewDay(day);
}

void APMDailyCounts::resetWithNewDay(int32_t day) {
  day_ = day;
  conversionsCount_ = 0;
  allEventsCount_ = 0;
  publicEventsCount_ = 0;
  errorEventsCount_ = 0;
  realtimeCount_ = 0;
  dcuRealtimeCount_ = 0;
}

void APMDailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion) {
  incrementCountsForCurrentDay(day, isPublicEvent, isConversion, 1);
}

void APMDailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion,
                                                  int64_t byEffectiveEventCount) {
  startDay(day);
  // Conversions go up by 1 even when byEffectiveEventCount is larger.
  if (isConversion) conversionsCount_ = wrappingAdd(conversionsCount_, 1);
  allEventsCount_ = wrappingAdd(allEventsCount_, byEffectiveEventCount);
  if (isPublicEvent) publicEventsCount_ = wrappingAdd(publicEventsCount_, byEffectiveEventCount);
}

void APMDailyCounts::incrementErrorEventsCountForCurrentDay(int32_t day) {
  startDay(day);
  allEventsCount_ = wrappingAdd(allEventsCount_, 1);
  errorEventsCount_ = wrappingAdd(errorEventsCount_, 1);
}

void APMDailyCounts::incrementRealtimeCountsForCurrentDay(int32_t day) {
  startDay(day);
  realtimeCount_ = wrappingAdd(realtimeCount_, 1);
}

void APMDailyCounts::incrementDCURealtimeCountsForCurrentDay(int32_t day) {
  startDay(day);
  dcuRealtimeCount_ = wrappingAdd(dcuRealtimeCount_, 1);
}

// A count that has wrapped to a negative value also goes to 0 here.
void APMDailyCounts::decrementAllEventsCount() { allEventsCount_ = allEventsCount_ <= 0 ? 0 : allEventsCount_ - 1; }
