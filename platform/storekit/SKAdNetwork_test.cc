/*
 * Tests SKAdNetwork's recording and completion rules. The fixture resets the shared state before
 * and after each test, so records and scripted errors do not carry over between tests. Completions
 * gathers each completion's error and thread under its own mutex, and lets the test block until
 * enough of them have arrived.
 */
#include "platform/storekit/SKAdNetwork.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/dispatch.h"

namespace platform {
namespace {

class SKAdNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { SKAdNetwork::resetForTesting(); }
  void TearDown() override { SKAdNetwork::resetForTesting(); }
};

struct Completions {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Error>> errors;
  std::vector<std::thread::id> threads;
  // Waits up to 30 seconds for at least `count` completions and returns false on timeout, which
  // the caller turns into a failed assertion.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return errors.size() >= count; });
  }
};

TEST_F(SKAdNetworkTest, RecordsUpdatesInOrderAndCompletesEachOnceOffTheCallersThread) {
  // Held by shared_ptr and captured by the callback, so a completion that runs after the test body
  // has ended still writes into live memory.
  auto seen = std::make_shared<Completions>();
  const Error notNeeded(kSKANErrorDomain, kSKANErrorUnsupported);
  SKAdNetwork::failNextUpdateForTesting(notNeeded);
  const auto record = [seen](std::optional<Error> error) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->errors.push_back(std::move(error));
    seen->threads.push_back(std::this_thread::get_id());
    seen->changed.notify_all();
  };
  SKAdNetwork::updatePostbackConversionValue(63, SKAdNetworkCoarseConversionValue::kHigh, true, record);
  SKAdNetwork::updatePostbackConversionValue(0, SKAdNetworkCoarseConversionValue::kMedium, false, record);
  // This update has no completion, so only two completions are awaited below, though three updates
  // are recorded.
  SKAdNetwork::updatePostbackConversionValue(5, SKAdNetworkCoarseConversionValue::kLow, false, nullptr);
  ASSERT_TRUE(seen->waitFor(2));

  const auto updates = SKAdNetwork::updatesForTesting();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].fineValue, 63);
  EXPECT_EQ(updates[0].coarseValue, SKAdNetworkCoarseConversionValue::kHigh);
  EXPECT_TRUE(updates[0].lockWindow);
  EXPECT_EQ(updates[1].fineValue, 0);
  EXPECT_EQ(updates[1].coarseValue, SKAdNetworkCoarseConversionValue::kMedium);
  EXPECT_FALSE(updates[1].lockWindow);
  EXPECT_EQ(updates[2].fineValue, 5);

  // Locked before reading, since the completions ran on other threads.
  std::lock_guard<std::mutex> lock(seen->mutex);
  ASSERT_EQ(seen->errors.size(), 2u);
  // The scripted error belongs to the first update only; which completion runs first is the
  // global queue's choice.
  int failed = 0;
  for (const auto& error : seen->errors) {
    if (!error) continue;
    ++failed;
    EXPECT_EQ(error->domain(), kSKANErrorDomain);
    EXPECT_EQ(error->code(), kSKANErrorUnsupported);
  }
  EXPECT_EQ(failed, 1);
  // Every completion ran on a thread other than the test's, because updatePostbackConversionValue
  // dispatches to the global queue.
  for (const auto& thread : seen->threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(SKAdNetworkTest, CountsRegistrationsAndNamesCoarseValues) {
  SKAdNetwork::registerAppForAdNetworkAttribution();
  SKAdNetwork::registerAppForAdNetworkAttribution();
  EXPECT_EQ(SKAdNetwork::registrationCountForTesting(), 2);
  EXPECT_EQ(SKAdNetworkCoarseConversionValueName(SKAdNetworkCoarseConversionValue::kLow), "low");
  EXPECT_EQ(SKAdNetworkCoarseConversionValueName(SKAdNetworkCoarseConversionValue::kMedium), "medium");
  EXPECT_EQ(SKAdNetworkCoarseConversionValueName(SKAdNetworkCoarseConversionValue::kHigh), "high");
  // The reset clears both the registration count and the update list recorded above.
  SKAdNetwork::resetForTesting();
  EXPECT_EQ(SKAdNetwork::registrationCountForTesting(), 0);
  EXPECT_TRUE(SKAdNetwork::updatesForTesting().empty());
}

}  // namespace
}  // namespace platform
