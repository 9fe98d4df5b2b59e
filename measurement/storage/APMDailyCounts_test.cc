/*
 * Tests the daily counters by comparing whole records. Increments on the stored day add to the
 * current counts. An increment on any other day first zeroes all six counters. The decrement stops
 * at 0, while a full counter wraps to INT32_MIN.
 */
#include "measurement/storage/APMDailyCounts.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(APMDailyCountsTest, IncrementsOnTheSameDay) {
  // Starting every counter at 1 shows which ones an increment touches: the public conversion of
  // five events adds 1 to conversions and 5 to both the all and the public counts.
  APMDailyCounts counts(7, 1, 1, 1, 1, 1, 1);
  counts.incrementCountsForCurrentDay(7, true, true, 5);
  EXPECT_EQ(counts, APMDailyCounts(7, 2, 6, 6, 1, 1, 1));
  counts.incrementCountsForCurrentDay(7, false, false);
  EXPECT_EQ(counts, APMDailyCounts(7, 2, 7, 6, 1, 1, 1));
  counts.incrementErrorEventsCountForCurrentDay(7);
  counts.incrementRealtimeCountsForCurrentDay(7);
  counts.incrementDCURealtimeCountsForCurrentDay(7);
  EXPECT_EQ(counts, APMDailyCounts(7, 2, 8, 6, 2, 2, 2));
}

// A different day zeroes all six counters before the increment adds its own.
TEST(APMDailyCountsTest, AnotherDayStartsFromZero) {
  struct Case {
    const char* name;
    void (*increment)(APMDailyCounts&);
    APMDailyCounts expected;
  };
  // The real-time case uses day 6, earlier than the stored 7, to show that a past day resets the
  // counters too.
  const Case cases[] = {
      {"event", [](APMDailyCounts& c) { c.incrementCountsForCurrentDay(8, true, false); },
       APMDailyCounts(8, 0, 1, 1, 0, 0, 0)},
      {"error event", [](APMDailyCounts& c) { c.incrementErrorEventsCountForCurrentDay(8); },
       APMDailyCounts(8, 0, 1, 0, 1, 0, 0)},
      {"real-time", [](APMDailyCounts& c) { c.incrementRealtimeCountsForCurrentDay(6); },
       APMDailyCounts(6, 0, 0, 0, 0, 1, 0)},
      {"dcu real-time", [](APMDailyCounts& c) { c.incrementDCURealtimeCountsForCurrentDay(8); },
       APMDailyCounts(8, 0, 0, 0, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    APMDailyCounts counts(7, 10, 20, 30, 40, 50, 60);
    c.increment(counts);
    EXPECT_EQ(counts, c.expected) << c.name;
  }
}

TEST(APMDailyCountsTest, DecrementStopsAtZeroAndCountersWrapInsteadOfOverflowing) {
  APMDailyCounts counts(1, 0, 1, 0, 0, 0, 0);
  counts.decrementAllEventsCount();
  counts.decrementAllEventsCount();
  EXPECT_EQ(counts.allEventsCount(), 0);

  APMDailyCounts full(1, 0, std::numeric_limits<int32_t>::max(), 0, 0, 0, 0);
  full.incrementCountsForCurrentDay(1, false, false);
  EXPECT_EQ(full.allEventsCount(), std::numeric_limits<int32_t>::min());
  // INT32_MIN is below zero, so a single decrement lands on 0 instead of going one lower.
  full.decrementAllEventsCount();
  EXPECT_EQ(full.allEventsCount(), 0);
}

}  // namespace
