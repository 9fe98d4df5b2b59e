/*
 * Tests the room rule on a table of loads, shows that force goes over the limits and that release
 * clamps at zero, and covers the waits across threads: a waiter woken by a release, waits that run
 * out, waitUntilEmpty, and four threads that never hold more than the count limit.
 */
#include "measurement/base/APMIntakeBound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Whether one more call of `bytes` is taken at once, from a given load.
struct RoomCase {
  const char* name;
  std::vector<size_t> held;  // bytes of the calls outstanding
  size_t bytes;
  bool taken;
};

TEST(APMIntakeBoundTest, TakesACallOnlyWhileBothLimitsHold) {
  const RoomCase cases[] = {
      {"empty", {}, 10, true},
      {"below both limits", {10, 10}, 10, true},
      {"count limit reached", {1, 1, 1}, 1, false},
      {"bytes would pass the limit", {60}, 41, false},
      {"bytes exactly at the limit", {60}, 40, true},
      {"a call larger than the limit, nothing outstanding", {}, 1000, true},
      {"a call larger than the limit behind another", {1}, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh bound of 3 calls and 100 bytes, and forced calls skip the
    // limits. With {60} held, 41 more makes 101 and is refused, while 40 makes 100 and is taken.
    APMIntakeBound bound(3, 100);
    for (size_t bytes : c.held) bound.force(bytes);
    EXPECT_EQ(bound.acquire(c.bytes, 0), c.taken);
    EXPECT_EQ(bound.refusedCount(), c.taken ? 0u : 1u);
    EXPECT_EQ(bound.count(), c.held.size() + (c.taken ? 1 : 0));
  }
}

TEST(APMIntakeBoundTest, ForceGoesOverTheLimitsAndReleaseGivesBackExactly) {
  APMIntakeBound bound(1, 10);
  bound.force(8);
  bound.force(8);
  EXPECT_EQ(bound.count(), 2u);
  EXPECT_EQ(bound.bytes(), 16u);
  // Over both limits nothing fits, and a zero timeout returns at once.
  EXPECT_FALSE(bound.waitForRoom(1, 1, 0));
  bound.release(8);
  bound.release(8);
  EXPECT_EQ(bound.count(), 0u);
  EXPECT_EQ(bound.bytes(), 0u);
  // A release without a matching acquire never wraps around.
  bound.release(8);
  EXPECT_EQ(bound.count(), 0u);
  EXPECT_EQ(bound.bytes(), 0u);
  // After the clamp the bound is empty, so 10 bytes, exactly the limit, fits.
  EXPECT_TRUE(bound.acquire(10, 0));
}

TEST(APMIntakeBoundTest, AWaitingCallIsTakenOnceRoomIsGivenBack) {
  APMIntakeBound bound(1, 100);
  ASSERT_TRUE(bound.acquire(5, 0));
  std::atomic<bool> taken{false};
  // Waits up to 60 seconds, longer than the release takes to arrive.
  std::thread caller([&] { taken = bound.acquire(5, 60); });
  // The caller waits: nothing else can give the room back.
  EXPECT_FALSE(bound.waitForRoom(2, 0, 0.05));
  bound.release(5);
  caller.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(bound.count(), 1u);
  EXPECT_EQ(bound.refusedCount(), 0u);
}

TEST(APMIntakeBoundTest, AWaitThatRunsOutIsRefusedAndCounted) {
  APMIntakeBound bound(1, 100);
  ASSERT_TRUE(bound.acquire(5, 0));
  // Waits 0.02 seconds; nothing releases, so the call is refused and counted.
  EXPECT_FALSE(bound.acquire(5, 0.02));
  EXPECT_FALSE(bound.acquire(5, 0));
  EXPECT_EQ(bound.refusedCount(), 2u);
  EXPECT_EQ(bound.count(), 1u);
}

TEST(APMIntakeBoundTest, WaitUntilEmptyAnswersWhatIsLeft) {
  APMIntakeBound bound(10, 100);
  EXPECT_EQ(bound.waitUntilEmpty(0), 0u);
  bound.force(1);
  bound.force(1);
  // The wait runs out with both forced calls still outstanding.
  EXPECT_EQ(bound.waitUntilEmpty(0.02), 2u);
  std::thread worker([&] {
    bound.release(1);
    bound.release(1);
  });
  EXPECT_EQ(bound.waitUntilEmpty(60), 0u);
  worker.join();
}

TEST(APMIntakeBoundTest, ManyCallersNeverHoldMoreThanTheLimit) {
  constexpr size_t kLimit = 4;
  APMIntakeBound bound(kLimit, 1000);
  std::atomic<size_t> inside{0};
  std::atomic<size_t> most{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // Each thread acquires and releases 500 times; inside counts threads between the two calls,
    // and most keeps its peak through a compare-exchange loop.
    callers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(bound.acquire(10, 60));
        const size_t now = ++inside;
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        bound.release(10);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // Holds only if acquire never lets a fifth call in.
  EXPECT_LE(most.load(), kLimit);
  EXPECT_EQ(bound.count(), 0u);
  EXPECT_EQ(bound.bytes(), 0u);
}

}  // namespace
