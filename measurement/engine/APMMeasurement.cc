/*
 * Creates one analytics engine per process and brings it up in stages.
 * `initializeSharedInstanceWithAppID` runs once under a creation lock. It installs the
 * configuration and identity providers, builds the engine through `initWithAppID` and
 * `initWithDatabaseName`, and publishes it behind a separate leaf lock. The engine decides at
 * creation whether collection is on, then posts the switch to its scheduler's worker queue. There,
 * the first enable builds the components in a fixed order: identity, consent, wipe check,
 * database, remote configuration, reporters, TCF client and lifecycle observers. Work posted to
 * the queue holds the engine only weakly. A process-wide generation counter, moved after every
 * engine or configuration change, lets each thread keep its own memo of the current configuration.
 */
#include "measurement/engine/APMMeasurement.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include "measurement/base/APMASLLogger.h"
#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMMonitorDependencies.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/config/APMTCFClient.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/engine/APMBackwardCompatibilityUtil.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMEngineExperiments.h"
#include "measurement/engine/APMRemoteConfigDatabaseAdapter.h"
#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/reporters/APMSessionStartEvent.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/allocator.h"
#include "platform/foundation/app_container.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/format.h"
#include "platform/utilities/QPLLogger.h"

namespace {

// Message codes attached to the log lines below; each message keeps its own fixed code.
enum : int64_t {
  kCodeStarted = 23007,
  kCodeDebugHint = 23008,
  kCodeDebugEnabled = 23009,
  kCodeNoNetwork = 23010,
  kCodeStartFailed = 23011,
  kCodeCollectionEnabled = 23012,
  kCodeCollectionDisabled = 23013,
  kCodeBackupExclusion = 23015,
  kCodeReady = 23016,
  kCodeStaleData = 23018,
  kCodeFileAttributes = 23022,
  kCodeAggregatesQuery = 23063,
  kCodeNotCreated = 23147,
  kCodeEmptyAppID = 23170,
  kCodeNPARead = 23172,
  kCodeNPARemove = 23173,
  kCodeNPARemoved = 23180,
  kCodeDeactivated = 23206,
  kCodeVerboseHint = 23207,
  kCodeWipeFailed = 23208,
  kCodeKVRDisabled = 23210,
  kCodeScreenReporting = 23220,
  kCodeBuild = 23222,
  kCodeAppIDChanged = 23294,
  kCodeDatabaseOpenRetry = 23330,
};

// Waits before the second and third try of opening the database after a try that failed because
// another process held the file past the busy wait. Any other failure is tried once more at once
// (a damaged file has been replaced by then).
constexpr double kDatabaseOpenRetryDelays[] = {0.25, 1.0};

// Page named at the end of the debug and verbose logging hints.
constexpr const char* kHelpPage = "https://vorlix.dev/analytics/logging";
// Info.plist key read by `shouldDisableAdPersonalization`: a number there decides the answer, and
// any other value present gives 0.
constexpr const char* kAdPersonalizationPlistKey = "VORLIX_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";
// Info.plist key read by `isScreenReportingEnabled`; when it is absent or not a number, screen
// reporting counts as on.
constexpr const char* kScreenReportingPlistKey = "TamsorelAutomaticScreenReportingEnabled";

// The made-once flag and creation are serialised by the creation lock; the pointer itself sits
// behind a leaf lock, so readers (the configuration and identity providers, which any log or
// validation call may reach) never wait for a creation in progress.
struct Shared {
  // Held for the whole of a creation or reset, so a second caller waits and then finds `made`
  // already set.
  std::mutex creationMutex;
  // Guards `made` and `engine`; nothing slow runs while it is held.
  std::mutex pointerMutex;
  // Set before any creation work starts, so an empty app ID or a failed creation is not retried
  // until the reset for tests clears it.
  bool made = false;
  // Null until creation finishes, and stays null when the app ID was empty or creation returned
  // null.
  std::shared_ptr<APMMeasurement> engine;
  // Guards `stepObserver` and `tcfFrontEnd`.
  std::mutex hooksMutex;
  std::function<void(const std::string&)> stepObserver;
  // Whether an observer is installed: the steps of every event ask it without taking the lock or
  // making the step's text.
  std::atomic<bool> hasStepObserver{false};
  // Read once, at the `tcfClient` step of component start, so it must be set before collection is
  // first enabled to reach that engine.
  std::shared_ptr<APMTCFFrontEnd> tcfFrontEnd;
};

// Allocated once and never deleted, so the state stays usable during static destruction at process
// exit.
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

// Returns a copy of the pointer taken under the leaf lock, so the caller keeps the engine alive
// for as long as it uses it.
std::shared_ptr<APMMeasurement> currentEngine() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.pointerMutex);
  return s.engine;
}

// Moves on, after the change, whenever the shared engine or an engine's configuration changes.
std::atomic<uint64_t>& configGeneration() {
  // Starts at 1 so that a thread's fresh memo, whose generation is 0, never matches on its first
  // read.
  static std::atomic<uint64_t> generation{1};
  return generation;
}

// Called after the new pointer or configuration is stored, so a reader that sees the new
// generation and rereads finds the new value.
void noteConfigChange() { configGeneration().fetch_add(1, std::memory_order_acq_rel); }

// The shared engine's configuration, or null: read many times per event, through two locks. Each
// thread keeps the last answer with the generation it was read at; the answer is held weakly, so
// the memo keeps no configuration (nor the database behind it) alive.
std::shared_ptr<APMRemoteConfig> currentEngineRemoteConfig() {
  // `none` caches a null answer as well. A configuration that has since been released makes
  // `lock()` fail, which forces a reread even within the same generation.
  struct Memo {
    uint64_t generation = 0;
    bool none = false;
    std::weak_ptr<APMRemoteConfig> config;
  };
  thread_local Memo memo;
  // For example, a memo kept at generation 5 answers while the counter reads 5; once
  // `noteConfigChange` moves it to 6, the next call rereads through both locks.
  const uint64_t generation = configGeneration().load(std::memory_order_acquire);
  if (memo.generation == generation) {
    if (memo.none) return nullptr;
    if (auto config = memo.config.lock()) return config;
  }
  // Read after the generation: a change made meanwhile moves the generation past the one kept.
  const auto engine = currentEngine();
  auto config = engine ? engine->engineRemoteConfig() : nullptr;
  memo.generation = generation;
  memo.none = config == nullptr;
  memo.config = config;
  return config;
}

// Asks the platform class registry whether a class of this name is present; used to tell whether
// the public API layer is linked in.
bool classExists(const char* name) { return platform::ClassRegistry::shared().hasClass(name); }

// Reads the Info.plist flag, defaulting to true when it is missing or not a number.
bool isScreenReportingEnabled() {
  const auto value = platform::Bundle::main()->objectForInfoDictionaryKey(kScreenReportingPlistKey);
  if (value && value->isNumber()) return value->asNumber()->boolValue();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The process-wide engine

void APMMeasurement::initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::optional<std::vector<std::string>>& safelistedEvents) {
  // Public setup entry point. The whole creation is serialised by the creation lock, while readers
  // only ever take the pointer lock.
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.creationMutex);
  {
    std::lock_guard<std::mutex> pointerLock(s.pointerMutex);
    // `made` is claimed before any work, so even a creation that yields no engine is not attempted
    // again.
    if (s.made) return;
    s.made = true;
  }
  // An empty app ID leaves the engine null but `made` true, so `sharedInstance` returns null
  // without its warning.
  if (appID.empty()) return;
  // Bundling frees and allocates a few megabytes per bundle: the allocator keeps them for the next
  // one instead of returning them to the kernel after every bundle.
  platform::keepFreedMemoryForReuse();
  // Calls the shared monitor once before the engine starts logging.
  monitor();
  // Engine classes read the engine's configuration and identity through these providers.
  APMRemoteConfig::setMeasurementRemoteConfigProvider([] { return currentEngineRemoteConfig(); });
  APMIdentifiers::setEngineIdentityProvider([] {
    const auto engine = currentEngine();
    return engine ? engine->identity() : nullptr;
  });
  // The server-side-tagging debug switch of opened URLs admits this device to tagged uploads.
  APMRemoteConfig::setSQTRPreviewHeadersProvider(&APMMeasurement::SQTRPreviewHeaders);
  // Built outside the pointer lock, so concurrent readers see a null engine until the assignment
  // below.
  auto engine = initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated, safelistedEvents,
                              APMEngineExperimentsClient());
  {
    std::lock_guard<std::mutex> pointerLock(s.pointerMutex);
    s.engine = std::move(engine);
  }
  // Moved after publishing, so any thread's memo made from the earlier null engine is reread.
  noteConfigChange();
}

// Copies both fields under one lock. It warns only when setup never ran and the public API class
// is present, and it returns null in that case.
std::shared_ptr<APMMeasurement> APMMeasurement::sharedInstance() {
  Shared& s = shared();
  bool made;
  std::shared_ptr<APMMeasurement> engine;
  {
    std::lock_guard<std::mutex> lock(s.pointerMutex);
    made = s.made;
    engine = s.engine;
  }
  if (!made && classExists(kAPMPublicAPIClassName)) {
    QPLOSLogWarning(kAPMLoggerSubsystem, kAPMDefaultLogTag, false, platform::format("I-DOZ%06ld", static_cast<long>(kCodeNotCreated)),
                    "Vorlix Analytics for Tamsorel has not been created. Please, configure Tamsorel by calling "
                    "[VLXApp configure]");
  }
  return engine;
}

// True only after setup ran and produced an engine; an empty app ID or a failed creation gives
// false.
bool APMMeasurement::hasSharedInstance() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.pointerMutex);
  return s.made && s.engine != nullptr;
}

// Same monitor for every engine; every log line and debug switch here goes through it.
const std::shared_ptr<APMMonitor>& APMMeasurement::monitor() { return APMMonitor::sharedMonitor(); }

// Falls back to the default configuration while no engine exists or its components have not
// started.
std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfig() {
  auto config = currentEngineRemoteConfig();
  return config ? config : APMRemoteConfig::defaultInstance();
}

// Takes the creation lock then the pointer lock, the same order as creation, so the two cannot
// deadlock.
void APMMeasurement::resetSharedInstanceForTesting() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.creationMutex);
  std::lock_guard<std::mutex> pointerLock(s.pointerMutex);
  s.made = false;
  s.engine.reset();
  noteConfigChange();
}

// Stored under the hooks lock; a running engine that already made its TCF client does not see a
// later front end.
void APMMeasurement::setTCFFrontEnd(std::shared_ptr<APMTCFFrontEnd> frontEnd) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.hooksMutex);
  s.tcfFrontEnd = std::move(frontEnd);
}

// The atomic mirrors whether the function is non-empty, so clearing the observer also switches off
// the fast path in `noteStep`.
void APMMeasurement::setStepObserverForTesting(std::function<void(const std::string& step)> observer) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.hooksMutex);
  s.stepObserver = std::move(observer);
  s.hasStepObserver.store(static_cast<bool>(s.stepObserver), std::memory_order_release);
}

// Returns at once when no observer is installed, without locking or building text. Otherwise it
// copies the observer and calls it outside the lock, so the observer may itself replace the hook
// without deadlock. The text is step and name joined with no separator.
void APMMeasurement::noteStep(std::string_view step, std::string_view name) {
  Shared& s = shared();
  if (!s.hasStepObserver.load(std::memory_order_acquire)) return;
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(s.hooksMutex);
    observer = s.stepObserver;
  }
  if (!observer) return;
  std::string text;
  text.reserve(step.size() + name.size());
  text.append(step).append(name);
  observer(text);
}

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<APMMeasurement> APMMeasurement::initWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
    const std::optional<std::vector<std::string>>& safelistedEvents,
    std::shared_ptr<APMRemoteConfigExperiments> experimentManager) {
  // An empty app ID logs an error and builds nothing; the shared setup has already returned
  // earlier for this case.
  if (appID.empty()) {
    APMLog(1, kCodeEmptyAppID, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  // The version comes from the public API's `topLevelVersion` when that class answers with a
  // string; otherwise the library's own version string is used.
  const bool hasPublicAPI = classExists(kAPMPublicAPIClassName);
  std::string version = kAPMLibraryVersionString;
  if (hasPublicAPI) {
    const auto answer = platform::ClassRegistry::shared().callClassMethod(kAPMPublicAPIClassName, "topLevelVersion");
    if (answer && answer->isString()) version = *answer->asString();
  }
  APMLog(6, kCodeStarted, platform::format("Analytics v.%@ started", version));
  if (hasPublicAPI) APMLog(8, kCodeBuild, platform::format("Build %lld", static_cast<long long>(monitor()->libraryVersion())));

  // Prefix for the launch argument names in the hints, for example `-VLXAnalyticsDebugEnabled`
  // when the public API class is present and `-APMAnalyticsDebugEnabled` otherwise.
  const std::string prefix = hasPublicAPI ? "VLX" : "APM";
  const bool debug = monitor()->isDebugModeEnabled();
  const std::string help = platform::format(" (see %@)", std::string(kHelpPage));
  APMLog(6, kCodeDebugHint,
         debug ? platform::format("To disable debug logging set the following application argument: %@",
                                  "-no" + prefix + "AnalyticsDebugEnabled") + help
               : platform::format("To enable debug logging set the following application argument: %@",
                                  "-" + prefix + "AnalyticsDebugEnabled") + help);
  APMLog(7, kCodeDebugEnabled, "Debug logging enabled");
  const bool verbose = monitor()->isVerboseLoggingEnabled();
  APMLog(7, kCodeVerboseHint,
         verbose ? platform::format("To disable verbose logging set the following application argument: %@",
                                    "-" + prefix + "AnalyticsVerboseLoggingDisabled") + help
                 : platform::format("To enable verbose logging set the following application argument: %@",
                                    "-" + prefix + "AnalyticsVerboseLoggingEnabled") + help);

  // A null network only logs; the engine is still built, and later calls check `network_` where
  // the delegates are set.
  auto network = QPLNetwork::create(kAPMReachabilityHost);
  if (!network) APMLog(1, kCodeNoNetwork, "Failed to initialize network component");
  // The scheduler's worker queue is shared by the alarm and by every block the engine posts.
  auto scheduler = std::make_shared<APMScheduler>(kAPMWorkerQueueLabel);
  auto alarm = APMAlarm::create(scheduler->workerQueue(), kAPMMeasurementTimerName);
  auto engine = initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::sharedInstance(), network, scheduler,
                                     alarm, appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                                     safelistedEvents, std::move(experimentManager));
  // Delegates are set after the engine exists, since the engine itself receives the network's log
  // and reachability calls.
  if (network) {
    network->setLoggerDelegate(engine);
    network->setReachabilityDelegate(engine);
    network->setIsDebugModeEnabled(monitor()->isDebugModeEnabled());
  }
  return engine;
}

// Only stores its arguments; the start timestamp, the enabled decision and every component are set
// up by `initWithDatabaseName` and on the worker queue.
APMMeasurement::APMMeasurement(PassKey, std::string databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
                               std::shared_ptr<QPLNetwork> network, std::shared_ptr<APMScheduler> scheduler,
                               std::shared_ptr<APMAlarm> alarm, std::string appID, bool isAnalyticsCollectionEnabled,
                               bool isAnalyticsCollectionDeactivated,
                               std::optional<std::vector<std::string>> safelistedEvents,
                               std::shared_ptr<APMRemoteConfigExperiments> experimentManager)
    : databaseName_(std::move(databaseName)),
      alarm_(std::move(alarm)),
      network_(std::move(network)),
      persistedConfig_(std::move(persistedConfig)),
      scheduler_(std::move(scheduler)),
      experimentManager_(std::move(experimentManager)),
      ODM1Context_(std::make_shared<APMPSMContext>()),
      appID_(std::move(appID)),
      safelistedEvents_(std::move(safelistedEvents)),
      isAnalyticsCollectionEnabled_(isAnalyticsCollectionEnabled),
      isAnalyticsCollectionDeactivated_(isAnalyticsCollectionDeactivated) {}

// A released engine stops observing the app.
APMMeasurement::~APMMeasurement() { unsubscribeFromLifecycleNotifications(); }

// Builds the engine through `make_shared`, which `postWeakly` needs: `weak_from_this` only works
// on an object owned by a `shared_ptr`.
std::shared_ptr<APMMeasurement> APMMeasurement::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<QPLNetwork> network, std::shared_ptr<APMScheduler> scheduler, std::shared_ptr<APMAlarm> alarm,
    const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
    const std::optional<std::vector<std::string>>& safelistedEvents,
    std::shared_ptr<APMRemoteConfigExperiments> experimentManager) {
  auto engine = std::make_shared<APMMeasurement>(
      PassKey{}, databaseName, std::move(persistedConfig), std::move(network), std::move(scheduler), std::move(alarm),
      appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated, safelistedEvents,
      std::move(experimentManager));
  // The time this process counts as its start: a load time stored by an earlier process whose
  // first open has not run yet wins, so that first open carries the time the app was first loaded.
  double initTimestamp = APMAnalyticsState::loadTimestamp();
  // For example, if an earlier process stored 1000.0 and this one loaded at 1500.0, the start time
  // is 1000.0. When nothing is stored, this load time is written so a later process reads it.
  if (engine->persistedConfig_) {
    const auto stored = engine->persistedConfig_->loadTimestampValue();
    if (stored) {
      initTimestamp = stored->doubleValue();
    } else {
      engine->persistedConfig_->setLoadTimestampValue(platform::Number::floating(initTimestamp));
    }
  }
  engine->initTimestamp_.store(initTimestamp);
  // `enabled_` holds the decision at once, so callers see it before the worker queue applies it;
  // `setEnabled` then posts the real switch.
  const bool enabled = engine->shouldEnableMeasurement();
  engine->enabled_.store(enabled);
  engine->setEnabled(enabled);
  engine->wasEnabledDuringInitialization_ = enabled;
  return engine;
}

// Read under a lock because the identity provider may call it from any thread while the worker
// queue sets `identity_`.
std::shared_ptr<APMIdentity> APMMeasurement::identity() const {
  std::lock_guard<std::mutex> lock(sharedFieldsMutex_);
  return identity_;
}

// Null until the `remoteConfig` step of component start has run; read under the same lock as
// `identity()`.
std::shared_ptr<APMRemoteConfig> APMMeasurement::engineRemoteConfig() const {
  std::lock_guard<std::mutex> lock(sharedFieldsMutex_);
  return remoteConfig_;
}

// Without a scheduler the block is dropped silently. The block captures only a weak pointer, so
// queued work neither keeps a released engine alive nor runs on one.
void APMMeasurement::postWeakly(const std::string& blockID, std::function<void(APMMeasurement&)> block) {
  if (!scheduler_) return;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(blockID, [weak, block = std::move(block)] {
    if (const auto engine = weak.lock()) block(*engine);
  });
}

// ---------------------------------------------------------------------------------------------
// Switching

bool APMMeasurement::shouldEnableMeasurement() {
  // Deactivation always wins. A stored state of 1 forces collection on and 2 forces it off; any
  // other state, including 0 when there is no store, falls back to the flag given at setup. For
  // example, flag true with stored state 2 gives false.
  if (isAnalyticsCollectionDeactivated_) return false;
  const int64_t state = persistedConfig_ ? persistedConfig_->measurementEnabledState() : 0;
  if (state == 1) return true;
  if (state == 2) return false;
  return isAnalyticsCollectionEnabled_;
}

// Only posts the switch; `enabled_` is changed on the worker queue.
void APMMeasurement::setEnabled(bool enabled) {
  postWeakly("APMMeasurement:619", [enabled](APMMeasurement& engine) { engine.setEnabledOnWorkerQueue(enabled); });
}

// Must run on the worker queue. A deactivated engine refuses to enable without touching
// `enabled_`, though it still runs the disable steps.
void APMMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setEnabledOnWorkerQueue:");
  if (isAnalyticsCollectionDeactivated_ && enabled) {
    APMLog(6, kCodeDeactivated, "Analytics collection deactivated");
    return;
  }
  // Records the deferred-collection value only while none is stored: 0 when enabling, 1 when
  // disabling. The first switch therefore fixes it.
  if (!isAnalyticsCollectionDeactivated_ && !APMAnalyticsState::deferredAnalyticsCollection()) {
    APMAnalyticsState::setDeferredAnalyticsCollection(platform::Number::int64(enabled ? 0 : 1));
  }
  enabled_.store(enabled);
  if (enabled) {
    if (!startMeasurementOnWorkerQueue()) {
      APMLog(0, kCodeStartFailed, "Failed to start Analytics. Analytics is disabled");
      // Off at once, so that work queued behind the failed start finds collection off; the
      // posted switch then runs the disable steps.
      enabled_.store(false);
      setEnabled(false);
      return;
    }
    if (sessionReporter_) sessionReporter_->setReportingEnabled(true);
    if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(true);
    APMLog(6, kCodeCollectionEnabled, "Analytics collection enabled");
    if (isScreenReportingEnabled() && classExists(kAPMPublicAPIClassName)) {
      APMLog(6, kCodeScreenReporting,
             platform::format("Analytics screen reporting is enabled. Call Analytics.logEvent(AnalyticsEventScreenView, "
                              "parameters: [...]) to log a screen view event. To disable automatic screen reporting, "
                              "set the flag %@ to NO (boolean) in the Info.plist",
                              std::string(kScreenReportingPlistKey)));
    }
    return;
  }
  // Disable path: the alarm is cancelled and both reporters stop; the components themselves stay
  // built for a later enable.
  dropExpiredLaunchDeepLinkOnWorkerQueue();
  if (alarm_) alarm_->cancel();
  if (sessionReporter_) sessionReporter_->setReportingEnabled(false);
  if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(false);
  APMLog(6, kCodeCollectionDisabled, "Analytics collection disabled");
}

// The lock makes sure components are built once even if two starts overlap. The flag is set only
// on success, so a failed start is tried again from the top on the next enable.
bool APMMeasurement::startMeasurementOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  {
    std::lock_guard<std::mutex> lock(initializeComponentsLock_);
    if (!didInitializeComponents()) {
      if (!initializeComponentsOnWorkerQueue()) return false;
      setDidInitializeComponents(true);
    }
  }
  // Runs on every start, so a personalization change made while collection was off reaches the
  // `_npa` property.
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  if (APMAnalyticsState::needFirstOpenAfterReset()) {
    reportFirstOpenOnWorkerQueue();
    APMAnalyticsState::removeNeedFirstOpenAfterReset();
  }
  // Reschedules pending work now that collection is on.
  updateSchedule();
  if (APMBackwardCompatibilityUtil::disableKVRMeasurement()) {
    APMLog(1, kCodeKVRDisabled, "KVRMeasurement has been disabled");
  }
  return true;
}

// Up to three tries in all. For example, busy, busy, busy waits 0.25 s then 1.0 s and gives null
// after the third failure. Busy then another error waits 0.25 s and gives null after the second.
// Two other errors retry at once and give null after the second.
std::shared_ptr<APMDatabase> APMMeasurement::openDatabaseOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("openDatabaseOnWorkerQueue");
  std::shared_ptr<APMDatabase> database;
  for (size_t attempt = 0;; ++attempt) {
    platform::Error error;
    database = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &error);
    if (database) return database;
    const bool busy = APMSqliteStore::isBusyError(error);
    // Two tries at least; a third only after a busy file.
    if (attempt >= std::size(kDatabaseOpenRetryDelays) || (!busy && attempt >= 1)) return nullptr;
    if (!busy) continue;
    const double delay = kDatabaseOpenRetryDelays[attempt];
    APMLog(5, kCodeDatabaseOpenRetry, "Database is busy. Trying to open it again. Delay in seconds, error",
           {platform::Object::number(delay), error.toObject()});
    // A short real-time wait on the worker queue (never the main thread), as the busy wait of
    // each statement is.
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
}

bool APMMeasurement::initializeComponentsOnWorkerQueue() {
  // The factory is read once, so every component of this start comes from the same set of makers.
  const APMEngineComponentFactory factory = APMEngineComponentFactory::current();

  noteStep("identity");
  auto identity = APMIdentity::sharedInstance();
  // Returning false leaves any fields already set in place; the next start reruns every step from
  // here.
  if (!identity) return false;
  {
    std::lock_guard<std::mutex> lock(sharedFieldsMutex_);
    identity_ = identity;
  }

  noteStep("prospectiveConsent");
  setProspectiveConsentSettings();
  APMAnalyticsState::removeStartUpConsentSettings();
  APMAnalyticsState::removeDeferredResetOnDeniedConsent();

  noteStep("wipeCheck");
  if (shouldWipeDataWithAppID(appID_, identity->appIDFromKVQ(),
                              persistedConfig_ ? persistedConfig_->appIDFromKVQ() : std::nullopt)) {
    // The count is raised before the wipe and cleared only on success. After a failed wipe, each
    // later start wipes again while the count is between 1 and 9.
    APMAnalyticsState::setResetRetryCount(APMAnalyticsState::resetRetryCount() + 1);
    if (wipeoutAnalyticsDataAndResetComponents()) {
      APMAnalyticsState::setResetRetryCount(0);
    } else {
      APMLog(4, kCodeWipeFailed, "Failed to wipe out Analytics data");
    }
  }

  noteStep("identifiers");
  identity->updateIdentifiers();
  // An app instance ID saved across a reset is applied once and then cleared.
  if (const auto afterReset = APMAnalyticsState::appInstanceIDAfterReset()) {
    identity->setAppInstanceID(*afterReset);
    APMAnalyticsState::setAppInstanceIDAfterReset(std::nullopt);
  }

  noteStep("persistedAppID");
  updatePersistedAppIDFromKVQ();

  noteStep("database");
  // The database is opened only after identity, consent and the wipe check, so those steps run
  // without it.
  std::shared_ptr<APMDatabase> database = openDatabaseOnWorkerQueue();
  if (!database) return false;
  database_ = database;

  noteStep("remoteConfig");
  auto remoteConfig =
      APMRemoteConfig::initWithAppID(appID_, APMRemoteConfigDatabaseAdapter::create(database_), persistedConfig_,
                                     experimentManager_);
  if (!remoteConfig) return false;
  {
    std::lock_guard<std::mutex> lock(sharedFieldsMutex_);
    remoteConfig_ = remoteConfig;
  }
  // Moves the generation so the configuration provider stops returning the null it may have cached
  // before this point.
  noteConfigChange();

  noteStep("audience");
  // An audience is required: with no maker, or a null result, the whole start fails. The session
  // reporter below is optional.
  audience_ = factory.makeAudience ? factory.makeAudience(database_) : nullptr;
  if (!audience_) return false;

  noteStep("sessionReporter");
  sessionReporter_ = factory.makeSessionReporter ? factory.makeSessionReporter(persistedConfig_, nullptr) : nullptr;

  noteStep("backupExclusion");
  const std::string directory =
      platform::AppContainer::applicationSupportDirectory() + "/" + kAPMMeasurementDirectory;
  platform::Error backupError;
  if (!APMExcludeFromBackup(directory, &backupError)) {
    APMLog(5, kCodeBackupExclusion, "Failed to exclude directory from backup. Error", backupError.toObject());
  }

  noteStep("ready");
  APMLog(7, kCodeReady, "Analytics is ready to receive events");

  noteStep("encodeContexts");
  monitor()->setEncodeContexts(identity->isFromAppStore());

  noteStep("staleData");
  platform::Error staleError;
  // Logs only when the error carries a domain, so a false result with an empty error goes
  // unlogged.
  if (!database_->maybeDeleteStaleData(&staleError) && !staleError.domain().empty()) {
    APMLog(5, kCodeStaleData, "Unable to delete stale data. Error", staleError.toObject());
  }

  noteStep("remoteConsent");
  updateConsentSettingsUtilWithRemoteConfig();

  noteStep("conversionDependencies");
  checkPSMDependencyOnWorkerQueue();
  checkODM2DependencyOnWorkerQueue();
  maybeDeleteExpiredPSMValueOnWorkerQueue();

  noteStep("campaignRecord");
  updateCachedAdCampaignInfoWithExistingVBRAIDProperty();

  noteStep("personalizedAds");
  setPersonalizedAdsUserPropertyOnWorkerQueue();

  noteStep("sessionNumberBackfill");
  backfillSessionNumber();

  noteStep("firstOpen");
  reportFirstOpenOnWorkerQueue();

  noteStep("deepLink");
  // A stored deep link is replayed first. Otherwise a deferred deep link is requested now, or
  // after the next configuration fetch when the configuration has expired.
  if (APMUserDefaults::sharedUserDefaults()->objectForKey(kAPMDeepLinkKey)) {
    reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  } else if (shouldAllowRequestDeferredDeepLink()) {
    if (remoteConfig_->isExpired()) {
      shouldRequestDeferredDeepLinkAfterConfigFetch_ = true;
    } else {
      requestDeferredDeepLink();
    }
  }

  noteStep("updates");
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();

  noteStep("searchAdReporter");
  // A null result is allowed; `setEnabledOnWorkerQueue` checks `searchAdReporter_` before each
  // use.
  searchAdReporter_ = factory.makeSearchAdReporter
                          ? factory.makeSearchAdReporter(scheduler_->workerQueue(), persistedConfig_)
                          : nullptr;
  if (searchAdReporter_) {
    searchAdReporter_->setSearchAdReporterEnabled(true);
    searchAdReporter_->start();
  }

  noteStep("tcfClient");
  {
    std::shared_ptr<APMTCFFrontEnd> frontEnd;
    {
      Shared& s = shared();
      std::lock_guard<std::mutex> lock(s.hooksMutex);
      frontEnd = s.tcfFrontEnd;
    }
    // A new TCF client is made on each component start, using whatever front end is set at this
    // moment.
    tcfClient_ = std::make_shared<APMTCFClient>(std::move(frontEnd));
    tcfClient_->setIsDMARegion(remoteConfig_->isDMARegion());
    tcfClientSetConsentFromData();
  }

  noteStep("featureRollouts");
  // Stored feature rollouts are cleared whenever the remote config SDK class is absent from the
  // process.
  if (persistedConfig_ && persistedConfig_->tamsorelFeatureRollouts() && !isTamsorelRemoteConfigSDKPresent()) {
    persistedConfig_->setTamsorelFeatureRollouts(std::nullopt);
  }

  noteStep("lifecycleObservers");
  // Subscribes last, so lifecycle callbacks only reach an engine whose components are all built.
  subscribeForAppForegroundBackgroundNotifications();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Start-up steps

bool APMMeasurement::shouldWipeDataWithAppID(const std::string& /*appID*/,
                                             const std::optional<std::string>& appIDFromKVQ,
                                             const std::optional<std::string>& persistedAppIDFromKVQ) {
  // A retry count from 1 to 9 forces a wipe. Otherwise the two stored app IDs are compared only
  // when both are present and non-empty; for example, "a" stored and "b" now logs and returns
  // true.
  const int64_t retryCount = APMAnalyticsState::resetRetryCount();
  if (retryCount >= 1 && retryCount <= 9) return true;
  if (appIDFromKVQ && !appIDFromKVQ->empty() && persistedAppIDFromKVQ && !persistedAppIDFromKVQ->empty() &&
      *appIDFromKVQ != *persistedAppIDFromKVQ) {
    APMLog(4, kCodeAppIDChanged, "Analytics data will reset due to change in Vorlix App ID. Original ID, new ID",
           platform::Object(*persistedAppIDFromKVQ), platform::Object(*appIDFromKVQ));
    return true;
  }
  return false;
}

// Held under the recursive consent lock. Picks one source in order: TCF, then Info.plist, then
// start options, and third-party last. Each source needs non-empty settings and must outrank the
// current source. When the public API class is present and the current source is start options or
// the measurement API, consent is cleared. That branch leaves the candidate empty, so nothing is
// written at the end.
void APMMeasurement::setProspectiveConsentSettings() {
  std::lock_guard<std::recursive_mutex> lock(APMAnalyticsState::consentLock());
  const int64_t current = APMConsentSettingsUtil::consentSource();
  const platform::Dictionary thirdParty = APMAnalyticsState::consentSettings3P().value_or(platform::Dictionary{});
  const platform::Dictionary startOptions =
      APMAnalyticsState::consentSettings1PStart().value_or(platform::Dictionary{});
  const platform::Dictionary plist = APMConsentSettingsUtil::consentSettingsFromPlist();
  const platform::Dictionary tcf = APMAnalyticsState::consentSettingsTCF().value_or(platform::Dictionary{});

  platform::Dictionary candidate;
  int64_t source;
  if (!tcf.empty() && APMConsentSettingsUtil::isConsentSourceHigherPriority(kAPMConsentSourceTCF) &&
      (thirdParty.empty() || current == kAPMConsentSourceTCF)) {
    candidate = tcf;
    source = kAPMConsentSourceTCF;
  } else if (!plist.empty() && APMConsentSettingsUtil::isConsentSourceHigherPriority(kAPMConsentSourceInfoPlist)) {
    candidate = plist;
    source = kAPMConsentSourceInfoPlist;
  } else if (classExists(kAPMPublicAPIClassName) &&
             (current == kAPMConsentSourceStartOptions || current == kAPMConsentSourceMeasurementAPI)) {
    APMAnalyticsState::clearConsent();
    source = kAPMConsentSourceThirdParty;
  } else if (!startOptions.empty() &&
             APMConsentSettingsUtil::isConsentSourceHigherPriority(kAPMConsentSourceStartOptions)) {
    candidate = startOptions;
    source = kAPMConsentSourceStartOptions;
  } else {
    candidate = thirdParty;
    source = kAPMConsentSourceThirdParty;
  }
  if (candidate.empty() || !APMConsentSettingsUtil::isConsentSourceHigherPriority(source)) return;
  APMConsentSettingsUtil::setConsentSettings(candidate);
  APMConsentSettingsUtil::setConsentSource(source);
  APMAnalyticsState::persistConsentSettings(candidate, source);
}

// The identity's app ID is copied to the store when it differs. An origin of "vq" then overwrites
// it with this engine's app ID, and the stored `Quelb` ID is always cleared.
void APMMeasurement::updatePersistedAppIDFromKVQ() {
  if (!persistedConfig_) return;
  const auto identity = this->identity();
  const auto identityAppID = identity ? identity->appIDFromKVQ() : std::nullopt;
  if (identityAppID != persistedConfig_->appIDFromKVQ()) persistedConfig_->setAppIDFromKVQ(identityAppID);
  if (APMIdentifiers::sharedInstance()->origin() == "vq") persistedConfig_->setAppIDFromKVQ(appID_);
  persistedConfig_->setAppIDFromQuelb(std::nullopt);
}

std::optional<platform::Number> APMMeasurement::shouldDisableAdPersonalization() {
  if (persistedConfig_) {
    if (const auto allow = persistedConfig_->allowPersonalizedAds()) {
      return platform::Number::int64(allow->boolValue() ? 0 : 1);
    }
  }
  const auto settings = APMConsentSettingsUtil::consentSettings();
  if (settings && settings->count(kAPMConsentTypeAdPersonalization)) {
    const auto personalization = APMConsentSettingsUtil::adPersonalization();
    return platform::Number::int64(personalization && *personalization ? 0 : 1);
  }
  if (const auto value = platform::Bundle::main()->objectForInfoDictionaryKey(kAdPersonalizationPlistKey)) {
    if (value->isNumber()) {
      foundAdPersonalizationPlistFlag_.store(true);
      return platform::Number::int64(value->asNumber()->boolValue() ? 0 : 1);
    }
    return platform::Number::int64(0);
  }
  const auto defaults = APMConsentSettingsUtil::defaultSettings();
  if (defaults) {
    const auto it = defaults->find(kAPMConsentTypeAdPersonalization);
    if (it != defaults->end() && it->second.isString()) {
      // Lowercased before comparing, so the remote status matches regardless of case.
      std::string text = *it->second.asString();
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (text == kAPMConsentStatusDenied) return platform::Number::int64(1);
      if (text == kAPMConsentStatusGranted) return platform::Number::int64(0);
    }
  }
  return std::nullopt;
}

// Keeps the `_npa` user property in line with `shouldDisableAdPersonalization`. A failed read
// stops here; with no desired value, an existing property is deleted. For example, a stored 0 with
// desired 1 counts as changed, so the property is rewritten with origin "auto".
void APMMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setPersonalizedAdsUserPropertyOnWorkerQueue");
  if (!database_) return;
  platform::Error error;
  const auto stored = database_->userAttributeWithName("_npa", &error);
  if (!stored) {
    APMLog(1, kCodeNPARead, "Unable to read personalized ads user property. Error", error.toObject());
    return;
  }
  const std::shared_ptr<const APMUserAttribute>& property = *stored;
  const auto desired = shouldDisableAdPersonalization();
  if (!desired) {
    if (!property) return;
    platform::Error deleteError;
    if (!database_->deleteUserAttributeWithName("_npa", &deleteError)) {
      APMLog(1, kCodeNPARemove, "Unable to remove personalized ads user property in the database. Error",
             deleteError.toObject());
      return;
    }
    APMLog(4, kCodeNPARemoved, "No value set for personalized ads. Removing user property.");
    APMConsentSettingsUtil::setDiagnosticSource(kAPMConsentDiagnosticSourceUnknown, kAPMConsentTypeAdPersonalization);
    return;
  }
  const bool changed = !property || !property->value() || property->value()->int64Value() != desired->int64Value();
  if (!APMConsentSettingsUtil::adPersonalization()) updateAdPersonalizationConsentFromNPAValue(desired);
  if (changed) {
    setUserAttributeOnWorkerQueue(APMUserAttribute::initWithOrigin(
        "auto", "_npa", APMValue::initWithInt64(desired->int64Value()), platform::now()));
  }
}

// Returns early when the current consent already agrees with the value: 1 with a value that does
// not disable, or 0 with one that does. Otherwise it writes granted or denied, with no value
// counting as granted. It then records a diagnostic source by checking the API value first, then
// the Info.plist flag, then remote defaults.
void APMMeasurement::updateAdPersonalizationConsentFromNPAValue(const std::optional<platform::Number>& value) {
  const auto personalization = APMConsentSettingsUtil::adPersonalization();
  if (value && personalization) {
    const bool disable = value->boolValue();
    if ((*personalization == 1 && !disable) || (*personalization == 0 && disable)) return;
  }
  const bool disable = value && value->boolValue();
  APMConsentSettingsUtil::updateSettings(platform::Dictionary{
      {kAPMConsentTypeAdPersonalization, platform::Object(disable ? kAPMConsentStatusDenied : kAPMConsentStatusGranted)}});
  int64_t diagnostic = kAPMConsentDiagnosticSourceUnknown;
  if (persistedConfig_ && persistedConfig_->allowPersonalizedAds()) {
    diagnostic = kAPMConsentDiagnosticSourceAPI;
  } else if (foundAdPersonalizationPlistFlag_.load()) {
    diagnostic = kAPMConsentDiagnosticSourceInfoPlist;
  } else if (const auto defaults = APMConsentSettingsUtil::defaultSettings();
             defaults && defaults->count(kAPMConsentTypeAdPersonalization)) {
    diagnostic = kAPMConsentDiagnosticSourceRemoteDefault;
  }
  if (diagnostic != kAPMConsentDiagnosticSourceUnknown) {
    APMConsentSettingsUtil::setDiagnosticSource(diagnostic, kAPMConsentTypeAdPersonalization);
  }
}

// Defaults and delegations are replaced only when at least one of them is non-empty, while
// regional defaults are always set, and empty ones clear them. The `_npa` update is flagged when
// ad personalization moves to a new non-null value.
void APMMeasurement::updateConsentSettingsUtilWithRemoteConfig() {
  const auto before = APMConsentSettingsUtil::adPersonalization();
  const std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  const platform::Dictionary defaults = config->consentDefaults();
  const platform::Dictionary delegations = config->consentDelegations();
  const platform::Dictionary regional = config->regionalDefaults();
  if (!defaults.empty() || !delegations.empty()) {
    APMConsentSettingsUtil::setDefaultSettings(defaults);
    APMConsentSettingsUtil::setDelegatedSettings(delegations);
  }
  APMConsentSettingsUtil::setRegionalDefaults(regional.empty() ? APMConsentSettingsUtil::Settings{}
                                                               : APMConsentSettingsUtil::Settings{regional});
  const auto after = APMConsentSettingsUtil::adPersonalization();
  if (after && after != before) shouldUpdateNPAUserProperty_ = true;
}

// Only fills an absent or empty campaign buffer. It uses the `_vbraid` user property's string
// value, or the value's description when it is not a string, and the set time in milliseconds.
void APMMeasurement::updateCachedAdCampaignInfoWithExistingVBRAIDProperty() {
  if (!persistedConfig_ || !database_) return;
  const auto buffer = persistedConfig_->adCampaignInfoBuffer();
  if (buffer && !buffer->empty()) return;
  platform::Error error;
  const auto stored = database_->userAttributeWithName("_vbraid", &error);
  if (!stored || !*stored || !(*stored)->value()) return;
  const auto& property = *stored;
  auto info = std::make_shared<APMPBAdCampaignInfo>();
  const auto text = property->value()->stringValue();
  NANOSetString(info, APMPBAdCampaignInfo::kVbraid, text ? std::optional<std::string_view>(*text)
                                                          : std::optional<std::string_view>(property->value()->value().description()));
  NANOSetInt64(info, APMPBAdCampaignInfo::kTimestamp, platform::millisecondsFromSeconds(property->lastSetTimestamp()));
  if (const auto bytes = info->protoBuffer()) persistedConfig_->setAdCampaignInfoBuffer(*bytes);
}

// Runs only while the stored session number is 0. It takes the lifetime count of `_s` event
// aggregates, or 0 when there are none; a failed query logs and leaves the number unchanged.
void APMMeasurement::backfillSessionNumber() {
  if (!persistedConfig_ || !database_ || persistedConfig_->sessionNumber() != 0) return;
  platform::Error error;
  const auto aggregates = database_->eventAggregatesWithName("_s", &error);
  if (!aggregates) {
    APMLog(1, kCodeAggregatesQuery, "Unable to query event aggregates. Name, error", platform::Object("_s"),
           error.toObject());
    return;
  }
  persistedConfig_->setSessionNumber(*aggregates ? (*aggregates)->lifetimeCount() : 0);
}

// ---------------------------------------------------------------------------------------------
// Sessions

void APMMeasurement::reportSessionStart() {
  // Reports with this process's start timestamp rather than the current time.
  const double timestamp = initTimestamp();
  postWeakly("APMMeasurement:1102", [timestamp](APMMeasurement& engine) {
    engine.reportSessionStartOnWorkerQueueWithTimestamp(timestamp, false);
  });
}

void APMMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartOnWorkerQueueWithTimestamp:appInBackground:");
  // The expiry test and the new session number are one step: an activation on the main thread may
  // ask for a session at the same time.
  if (!sessionReporter_ || !sessionReporter_->beginSessionIfExpired()) return;
  setUserAttributeOnWorkerQueue(sessionReporter_->sessionIDPropertyWithTimestamp(timestamp));
  setUserAttributeOnWorkerQueue(sessionReporter_->sessionNumberProperty());
  // The background parameter is sent only when the app is in the background and the remote
  // configuration enables it.
  const bool background = appInBackground && remoteConfig()->appInBackgroundParameterEnabled();
  const int64_t sessionNumber = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
  handleInternalEventOnWorkerQueue(APMSessionStartEvent(sessionNumber, background, timestamp));
}

// Same block ID as `reportSessionStart`, with the caller's timestamp and background flag.
void APMMeasurement::reportSessionStartWithTimestamp(double timestamp, bool appInBackground) {
  postWeakly("APMMeasurement:1102", [timestamp, appInBackground](APMMeasurement& engine) {
    engine.reportSessionStartOnWorkerQueueWithTimestamp(timestamp, appInBackground);
  });
}

// Applied on the worker queue; with neither a reporter nor a store, the value is dropped.
void APMMeasurement::setSessionTimeoutInterval(double seconds) {
  postWeakly("APMMeasurement:1565", [seconds](APMMeasurement& engine) {
    if (engine.sessionReporter_) {
      engine.sessionReporter_->setTimeoutSessionInterval(seconds);
    } else if (engine.persistedConfig_) {
      // The components have not started (collection is off, or their start failed): the session
      // reporter takes the value from the store when it is made.
      engine.persistedConfig_->setSessionTimeoutValue(platform::Number::floating(seconds));
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Helpers

int64_t APMMeasurement::timestampMillisRoundedUpToNextHour(int64_t milliseconds) {
  // For example, 5,400,000 (1.5 h) gives 7,200,000. An exact hour such as 3,600,000 also moves on,
  // to 7,200,000, and -1 gives 3,600,000 because the division truncates toward zero.
  constexpr int64_t kHour = 3600000;
  return (milliseconds / kHour) * kHour + kHour;
}

std::optional<platform::Dictionary> APMMeasurement::fileAttributesForPath(const std::string& path) {
  // An empty path returns nullopt without logging. A size that cannot be read logs the error;
  // otherwise the size and whether the path is a directory are returned.
  if (path.empty()) return std::nullopt;
  auto& files = platform::FileSystem::current();
  platform::Error error;
  const auto size = files.fileSize(path, &error);
  if (!size) {
    APMLog(5, kCodeFileAttributes, "Unable to read attributes of path. Path, error", platform::Object(path),
           error.toObject());
    return std::nullopt;
  }
  return platform::Dictionary{
      {"NSFileSize", platform::Object::integer(*size)},
      {"NSFileType", platform::Object(files.isDirectory(path) ? "NSFileTypeDirectory" : "NSFileTypeRegular")}};
}

// Posted weakly, so a change reported after the engine is released does nothing.
void APMMeasurement::reachabilityDidChange() {
  postWeakly("APMMeasurement:998", [](APMMeasurement& engine) {
    engine.updateSchedule();
    engine.maybeFetchSKANCVAfterReachabilityChange();
  });
}

void APMMeasurement::QPLNetwork_logWithLevel(int level, int messageCode, const std::string& message,
                                             const platform::Array& contexts) {
  // Maps network log levels onto monitor levels. For example, 3 becomes 1, 5 becomes 3, and any
  // unlisted level also becomes 3.
  int64_t monitorLevel;
  switch (level) {
    case 3: monitorLevel = 1; break;
    case 4: monitorLevel = 4; break;
    case 5: monitorLevel = 3; break;
    case 6: monitorLevel = 6; break;
    case 7: monitorLevel = 7; break;
    default: monitorLevel = 3; break;
  }
  monitor()->logWithLevel(monitorLevel, messageCode, message, contexts);
}

// Does nothing until the `tcfClient` step of component start has made the client.
void APMMeasurement::tcfClientSetConsentFromData() {
  if (tcfClient_) tcfClient_->setConsentFromTCFData();
}

// True when the remote config SDK's class is registered in this process.
bool APMMeasurement::isTamsorelRemoteConfigSDKPresent() { return classExists(kAPMPlatformRemoteConfigClassName); }
