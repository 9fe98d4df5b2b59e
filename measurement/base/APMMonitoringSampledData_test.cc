/*
 * Tests the record's round trip through the stored array, the reservoir replacement under scripted
 * random draws, and clear. Draws are fixed with Random::shared().script, and time comes from the
 * clock() that the tests read and advance.
 */
#include "measurement/base/APMMonitoringSampledData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/foundation/random.h"
#include "tests/support/platform_fixture.h"

namespace {

class APMMonitoringSampledDataTest : public vlx::test::PlatformTest {};

// Builds the array in the order context, population, key, date that fromStoredObject reads.
platform::Object stored(platform::Object context, platform::Object population, platform::Object key,
                        platform::Object date) {
  return platform::Object(platform::Array{std::move(context), std::move(population), std::move(key), std::move(date)});
}

TEST_F(APMMonitoringSampledDataTest, OnlyAFourElementArrayOfTheRightKindsIsTaken) {
  const platform::Object ctx("ctx"), key("1E_1:m"), date = platform::Object::date(1000);
  const platform::Object one = platform::Object::integer(1);
  struct Row {
    const char* name;
    std::optional<platform::Object> object;
    bool taken;
  };
  // Each row probes one rule of fromStoredObject. A wrong element count, a wrong kind in any slot,
  // a number where a date belongs, a null element, a population below 1 or a non-finite date are
  // all refused.
  const std::vector<Row> rows = {
      {"well formed", stored(ctx, platform::Object::integer(3), key, date), true},
      {"empty context", stored(platform::Object(""), one, key, date), true},
      {"nothing stored", std::nullopt, false},
      {"not an array", platform::Object("1E_1:m"), false},
      {"three elements", platform::Object(platform::Array{ctx, one, key}), false},
      {"five elements", platform::Object(platform::Array{ctx, one, key, date, date}), false},
      {"context not a string", stored(one, one, key, date), false},
      {"population not a number", stored(ctx, platform::Object("1"), key, date), false},
      {"key not a string", stored(ctx, one, one, date), false},
      {"date a number", stored(ctx, one, key, platform::Object::number(1000)), false},
      {"null element", stored(ctx, one, platform::Object::null(), date), false},
      {"population zero", stored(ctx, platform::Object::integer(0), key, date), false},
      {"population negative", stored(ctx, platform::Object::integer(-4), key, date), false},
      {"date not a number", stored(ctx, one, key, platform::Object::date(std::nan(""))), false},
      {"date infinite", stored(ctx, one, key, platform::Object::date(HUGE_VAL)), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const APMMonitoringSampledData record = APMMonitoringSampledData::fromStoredObject(row.object);
    EXPECT_EQ(record.hasEntry(), row.taken);
    if (row.taken) {
      // A taken record must store back exactly the array it was read from, so no element is
      // altered by the round trip.
      EXPECT_EQ(record.storedObject(), row.object);
    } else {
      EXPECT_FALSE(record.storedObject().has_value());
    }
  }
}

TEST_F(APMMonitoringSampledDataTest, EveryMessageOfAPeriodCanBeTheSampledOne) {
  // Draws for the second message (below 2) and the third (below 3): a draw of 0 takes the new
  // message.
  struct Row {
    uint64_t secondDraw;
    uint64_t thirdDraw;
    const char* winner;
  };
  // The second message replaces the sample on a draw of 0 below 2, the third on a draw of 0 below
  // 3, and a later win overrides an earlier one. For {0, 2}, the second message takes the sample
  // and the third leaves it, so "second" wins.
  const Row rows[] = {
      {1, 1, "first"}, {1, 2, "first"}, {0, 1, "second"}, {0, 2, "second"}, {0, 0, "third"}, {1, 0, "third"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.secondDraw) + "," + std::to_string(row.thirdDraw));
    // Two draws are enough because the first insert creates the entry without drawing; each later
    // insert consumes one.
    platform::Random::shared().script({row.secondDraw, row.thirdDraw});
    APMMonitoringSampledData record;
    const double madeAt = clock().now();
    record.insertOrUpdateSampledDataWithKey("first", "c1");
    // Advancing the clock after the entry is made shows that later updates leave the timestamp at
    // the creation time.
    clock().advance(10);
    record.insertOrUpdateSampledDataWithKey("second", "c2");
    record.insertOrUpdateSampledDataWithKey("third", "c3");
    EXPECT_EQ(record.population(), 3);
    EXPECT_EQ(record.key(), row.winner);
    // Maps the winner's first letter to its context, checking that key and context are always
    // replaced together.
    EXPECT_EQ(record.encodedContext(), std::string("c") + (row.winner[0] == 'f' ? "1" : row.winner[0] == 's' ? "2" : "3"));
    EXPECT_EQ(record.timestamp(), madeAt);
  }
}

TEST_F(APMMonitoringSampledDataTest, ClearEmptiesTheRecord) {
  APMMonitoringSampledData record;
  record.insertOrUpdateSampledDataWithKey("k", "c");
  ASSERT_TRUE(record.hasEntry());
  record.clear();
  EXPECT_FALSE(record.hasEntry());
  // clear drops the population to 0 as well as removing the entry.
  EXPECT_EQ(record.population(), 0);
  EXPECT_FALSE(record.storedObject().has_value());
}

}  // namespace
