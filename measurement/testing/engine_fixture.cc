/*
 * Sets up and tears down the process-wide measurement engine around each test. Construction runs
 * the start-up registrations, lengthens the identity's advertising-ID wait, blocks the experiments
 * fetch, and installs a step observer that appends to a shared, mutex-guarded StepLog. Destruction
 * drains the queues, then removes the observer and resets the component factory. The start helpers
 * may seed a first-open attribute, start the engine and run the queues until idle before answering
 * the shared instance. relaunch and letEngineGo tear down the singletons between launches.
 */
#include "measurement/testing/engine_fixture.h"

#include <algorithm>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMDefaultIdentitySupport.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMEngineExperiments.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"

namespace vlx::test {

// Members initialise in declaration order, so server_ exists before hostMap_ binds the
// reachability host to it.
EngineTest::EngineTest()
    : server_(std::make_unique<HttpServer>()),
      hostMap_(std::make_unique<ScopedHostMap>(*server_, std::vector<std::string>{kAPMReachabilityHost})),
      stepLog_(std::make_shared<StepLog>()) {
  APMRunStartupRegistrations();
  // The platform stand-in answers the advertising ID at once, but on a loaded machine its queue
  // may not run within the short bound the engine waits for it, and the identity would then miss
  // the ID (no tracking identity, no deferred deep link). Tests wait for it as long as for any
  // queue.
  APMDefaultIdentitySupport::sharedInstance()->setResettableDeviceIDWait(kIdleSafetyBoundSeconds);
  // The experiments fetch shares the analytics host; tests of it allow it again.
  APMEngineExperimentsSetFetchAllowedForTesting(false);
  // The observer captures only a weak reference, so a step reported after the fixture is gone
  // finds no log and is dropped. The lock guards the vector against steps() and clearSteps()
  // running on the test thread.
  std::weak_ptr<StepLog> weak = stepLog_;
  APMMeasurement::setStepObserverForTesting([weak](const std::string& step) {
    if (const auto log = weak.lock()) {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->steps.push_back(step);
    }
  });
}

// Drains the queues first, so no pending block reports a step or uses a component after the
// observer and the factory are reset.
EngineTest::~EngineTest() {
  runUntilIdle();
  APMMeasurement::setStepObserverForTesting(nullptr);
  APMEngineComponentFactory::resetForTesting();
}

std::shared_ptr<APMMeasurement> EngineTest::startEngine(const std::string& appID, bool collectionEnabled,
                                                        bool collectionDeactivated) {
  seedFirstOpenIfAsked();
  APMMeasurement::initializeSharedInstanceWithAppID(appID, collectionEnabled, collectionDeactivated, std::nullopt);
  runUntilIdle();
  return APMMeasurement::sharedInstance();
}

std::shared_ptr<APMMeasurement> EngineTest::startAnalytics(const platform::Dictionary& options,
                                                           const std::string& origin, const std::string& appID) {
  seedFirstOpenIfAsked();
  APMAnalytics::startWithAppID(appID, origin, options);
  runUntilIdle();
  return APMMeasurement::sharedInstance();
}

// Does nothing unless setStartsWithFirstOpenDone(true) was called. Otherwise it opens the engine's
// database directly and, only when no "_fot" is stored yet, writes one with origin "auto". Its set
// time is an hour before now, and its value is that time in milliseconds passed through
// timestampMillisRoundedUpToNextHour.
void EngineTest::seedFirstOpenIfAsked() {
  if (!startsWithFirstOpenDone_) return;
  platform::Error error;
  const auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::sharedInstance(), &error);
  ASSERT_TRUE(database) << error.description();
  const auto stored = database->containsUserAttributeWithName("_fot", &error);
  ASSERT_TRUE(stored) << error.description();
  // An existing "_fot" is left untouched, so repeated starts within one test keep the first one.
  if (*stored) return;
  const double setTime = platform::now() - 3600;
  const int64_t firstOpenMillis =
      APMMeasurement::timestampMillisRoundedUpToNextHour(platform::millisecondsFromSeconds(setTime));
  const auto firstOpen = APMUserAttribute::initWithOrigin("auto", "_fot", APMValue::initWithInt64(firstOpenMillis), setTime);
  ASSERT_TRUE(firstOpen && database->updateUserAttribute(firstOpen, &error)) << error.description();
}

std::shared_ptr<APMMeasurement> EngineTest::engine() const { return APMMeasurement::sharedInstance(); }

// Drains the queues first, so no pending work runs while the singletons are being reset.
// registerLoadTime is called only after env().relaunch(), so the new launch records its own load
// time.
void EngineTest::relaunch() {
  runUntilIdle();
  APMMeasurement::resetSharedInstanceForTesting();
  APMRemoteConfig::setMeasurementRemoteConfigProvider(nullptr);
  APMIdentifiers::setEngineIdentityProvider(nullptr);
  APMPersistedConfig::resetSharedInstanceForTesting();
  APMIdentity::resetSharedInstanceForTesting();
  APMConsentSettingsUtil::resetForTesting();
  APMAnalyticsState::resetForTesting();
  env().relaunch();
  APMAnalyticsState::registerLoadTime();
}

// Weak pointers are taken before the references are dropped, so their expiry can be polled. When
// engine is null, the shared instance is watched instead. Both the engine and its database must
// expire within runUntil's bound; otherwise the answer is false.
bool EngineTest::letEngineGo(std::shared_ptr<APMMeasurement>& engine) {
  std::weak_ptr<APMMeasurement> weakEngine = engine ? engine : APMMeasurement::sharedInstance();
  std::weak_ptr<APMDatabase> weakDatabase;
  if (const auto current = weakEngine.lock()) weakDatabase = current->database();
  engine.reset();
  APMMeasurement::resetSharedInstanceForTesting();
  if (!runUntil([&] { return weakEngine.expired() && weakDatabase.expired(); })) return false;
  // The block that dropped the last reference has finished its destructors once all is idle.
  return runUntilIdle();
}

// Returns a copy taken under the lock, so callers can iterate over it while the engine keeps
// appending.
std::vector<std::string> EngineTest::steps() const {
  std::lock_guard<std::mutex> lock(stepLog_->mutex);
  return stepLog_->steps;
}

void EngineTest::clearSteps() {
  std::lock_guard<std::mutex> lock(stepLog_->mutex);
  stepLog_->steps.clear();
}

bool EngineTest::ranStep(const std::string& step) const {
  const auto all = steps();
  return std::find(all.begin(), all.end(), step) != all.end();
}

}  // namespace vlx::test
