/*
 * Drives APMLifetimeValueRecorder::recordLifetimeValueToDatabase against a real APMDatabase and
 * checks the stored lifetime-value user attributes after each event. The fixture opens the
 * database in its constructor. record() builds an "app" event stamped with the test clock, and
 * values() reads every lifetime-value attribute back as a name-to-int64 map, expecting each to
 * have origin "auto". APMMonitorCapture gathers log entries so tests can count the codes the
 * recorder logs. A test that installs a remote config provider or a faulting file system has that
 * undone by the destructor or before it finishes.
 */
#include "measurement/reporters/APMLifetimeValueRecorder.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/file_system.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Reports success with no stored update timestamp, so APMRemoteConfig can be built without a real
// config database behind it.
class NoDatabase : public APMRemoteConfigDatabase {
 public:
  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error*) override {
    timestamp->reset();
    return true;
  }
};

class LifetimeValueTest : public vlx::test::PlatformTest {
 protected:
  LifetimeValueTest() { database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, nullptr); }
  // Clears the provider so that a remote config installed by one test does not reach the next one.
  ~LifetimeValueTest() override { APMRemoteConfig::setMeasurementRemoteConfigProvider(nullptr); }

  bool record(const std::string& name, Dictionary parameters) {
    const auto event = APMEvent::initWithOrigin("app", false, name, env().clock().now(), 0, parameters);
    EXPECT_TRUE(event);
    // The recorder's answer: the tests expect true even when nothing is counted, and false only
    // when a database step fails.
    return APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*database_, *event);
  }
  std::map<std::string, int64_t> values() {
    std::map<std::string, int64_t> result;
    // A failed read gives an empty map, which then fails the comparison in the caller rather than
    // here.
    for (const auto& p : database_->allLifetimeValueUserAttributes(nullptr).value_or(
             std::vector<std::shared_ptr<const APMUserAttribute>>{})) {
      result[p->name()] = p->value()->int64Value();
      EXPECT_EQ(p->origin(), "auto");
    }
    return result;
  }

  std::shared_ptr<APMDatabase> database_;
  APMMonitorCapture logs_;
};

TEST_F(LifetimeValueTest, PurchasesAddPerCurrencyInMicros) {
  ASSERT_TRUE(database_);
  // Each step records one event and compares the whole map afterwards; a nonzero code means
  // exactly one log entry with that code is expected for that step.
  struct Step {
    const char* name;
    Dictionary parameters;
    std::map<std::string, int64_t> after;
    int64_t code;
  };
  // Worked numbers: "usd" lands under _ltv_USD, so the currency is upper-cased. _iap's integer
  // 990000 is stored as given. purchase's 1.0000005 adds 1000001 (1000000.5 rounded up), giving
  // 1990001. refund's 1.5 subtracts 1500000 from EUR. ecommerce_purchase's integer 2 adds 2000000,
  // giving EUR 500000. The last four steps leave both totals unchanged.
  const std::vector<Step> steps = {
      {"_iap", {{"currency", "usd"}, {"value", Object::integer(990000)}}, {{"_ltv_USD", 990000}}, 0},
      {"purchase", {{"currency", "USD"}, {"value", Object::number(1.0000005)}}, {{"_ltv_USD", 1990001}}, 0},
      {"refund", {{"currency", "EUR"}, {"value", Object::number(1.5)}},
       {{"_ltv_USD", 1990001}, {"_ltv_EUR", -1500000}}, 0},
      {"ecommerce_purchase", {{"currency", "EUR"}, {"value", Object::integer(2)}},
       {{"_ltv_USD", 1990001}, {"_ltv_EUR", 500000}}, 0},
      // Not counted, each with its reason; the event itself is never refused.
      {"level_up", {{"currency", "USD"}, {"value", Object::integer(5)}},
       {{"_ltv_USD", 1990001}, {"_ltv_EUR", 500000}}, 0},
      {"purchase", {{"currency", "DOLLAR"}, {"value", Object::integer(5)}},
       {{"_ltv_USD", 1990001}, {"_ltv_EUR", 500000}}, kAPMLifetimeValueCodeInvalidCurrency},
      {"purchase", {{"currency", "USD"}, {"value", "5"}}, {{"_ltv_USD", 1990001}, {"_ltv_EUR", 500000}},
       kAPMLifetimeValueCodeInvalidValue},
      {"purchase", {{"currency", "USD"}, {"value", Object::number(1e13)}},
       {{"_ltv_USD", 1990001}, {"_ltv_EUR", 500000}}, kAPMLifetimeValueCodeOutOfBounds},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Cleared per step, so the count below refers only to this step's event.
    logs_.clear();
    EXPECT_TRUE(record(step.name, step.parameters));
    EXPECT_EQ(values(), step.after);
    if (step.code) {
      EXPECT_EQ(logs_.entriesWithCode(step.code).size(), 1u);
    }
  }
}

// Checked addition: a sum beyond the 64-bit range leaves the stored value and keeps the event.
TEST_F(LifetimeValueTest, ASumBeyondTheRangeIsLoggedAndLeavesTheValue) {
  ASSERT_TRUE(database_);
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Stored exactly as given, because _iap values are not scaled.
  EXPECT_TRUE(record("_iap", {{"currency", "USD"}, {"value", Object::integer(max - 5)}}));
  // max - 5 + 6 is one past the int64 maximum, so the sum is refused and logged once, while the
  // event is still accepted.
  EXPECT_TRUE(record("_iap", {{"currency", "USD"}, {"value", Object::integer(6)}}));
  EXPECT_EQ(values(), (std::map<std::string, int64_t>{{"_ltv_USD", max - 5}}));
  EXPECT_EQ(logs_.entriesWithCode(kAPMLifetimeValueCodeSumOutOfBounds).size(), 1u);
  // max - 5 + 5 is exactly the maximum, so the bound is inclusive and this sum is stored.
  EXPECT_TRUE(record("_iap", {{"currency", "USD"}, {"value", Object::integer(5)}}));
  EXPECT_EQ(values(), (std::map<std::string, int64_t>{{"_ltv_USD", max}}));
}

TEST_F(LifetimeValueTest, ANewCurrencyBeyondTheLimitReplacesTheLeastRecentlySet) {
  ASSERT_TRUE(database_);
  auto config = APMRemoteConfig::initWithAppID("1:123:ios:abc", std::make_shared<NoDatabase>(), nullptr);
  // Limits tracking to three currencies for this test.
  ASSERT_TRUE(config->replaceCachedSettings({{"measurement.lifetimevalue.max_currency_tracked", "3"}}));
  APMRemoteConfig::setMeasurementRemoteConfigProvider([config] { return config; });
  for (const char* currency : {"AAA", "BBB", "CCC"}) {
    EXPECT_TRUE(record("_iap", {{"currency", currency}, {"value", Object::integer(1)}}));
    // Each set gets a distinct clock time, so "least recently set" is well defined.
    env().clock().advance(1);
  }
  // AAA set again: BBB is now the least recently set.
  EXPECT_TRUE(record("_iap", {{"currency", "AAA"}, {"value", Object::integer(1)}}));
  env().clock().advance(1);
  // The fourth currency evicts BBB, which was last set at time 1, since AAA was set again at time
  // 3. AAA keeps its sum of 2.
  EXPECT_TRUE(record("_iap", {{"currency", "DDD"}, {"value", Object::integer(1)}}));
  EXPECT_EQ(values(), (std::map<std::string, int64_t>{{"_ltv_AAA", 2}, {"_ltv_CCC", 1}, {"_ltv_DDD", 1}}));
}

// A database step that fails is the one answer that refuses the event (its transaction then
// rolls back); nothing is written.
TEST_F(LifetimeValueTest, AFailedWriteAnswersFalseAndChangesNothing) {
  // Drops the constructor's database so that the next one is opened through the faulting file
  // system.
  database_.reset();
  auto faulting = std::make_shared<platform::FaultingFileSystem>();
  platform::FileSystem::install(faulting);
  database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, nullptr);
  ASSERT_TRUE(database_);
  EXPECT_TRUE(record("_iap", {{"currency", "USD"}, {"value", Object::integer(5)}}));
  // From here on every write fails with ENOSPC.
  faulting->addFault(platform::FaultingFileSystem::Operation::kWrite, ENOSPC);
  EXPECT_FALSE(record("_iap", {{"currency", "USD"}, {"value", Object::integer(7)}}));
  EXPECT_FALSE(record("_iap", {{"currency", "EUR"}, {"value", Object::integer(7)}}));
  // One log entry for each refused event, USD and EUR alike.
  EXPECT_EQ(logs_.entriesWithCode(kAPMLifetimeValueCodeUpsertFailed).size(), 2u);
  // Cleared before values() so that reading back goes through normally.
  faulting->clearFaults();
  EXPECT_EQ(values(), (std::map<std::string, int64_t>{{"_ltv_USD", 5}}));
  // The database is closed while the faulting file system is still installed, and only then is the
  // default restored.
  database_.reset();
  platform::FileSystem::install(nullptr);
}

}  // namespace
