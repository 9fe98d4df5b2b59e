/*
 * Gates the analytics front end's public calls behind start-up and a bounded intake, then hands
 * their work to one serial dispatch queue. Calls made before start wait in a capped held list.
 * runStartBlock applies consent, identity and options, queues the engine's creation on the serial
 * queue, and then releases the held calls to an operation queue that starts suspended. After the
 * release, a call must win room in the intake bound before it is queued, and that room comes back
 * only once the engine has finished what the call handed it. The rest of the file handles the
 * collection switch, consent, reset, URLs and a test hook, most of them routing engine work
 * through this same path.
 */
#include "measurement/api/APMAnalytics.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "measurement/api/APMAppDelegateInterceptor.h"
#include "measurement/base/APMIntakeBound.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMVorlixServiceFileUtil.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMValue.h"
#include "platform/core/VLXAnalyticsConfiguration.h"
#include "platform/core/deployment.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "platform/uikit/application.h"
#include "platform/utilities/QPLAppDelegateSwizzler.h"
#include "platform/utilities/QPLNetwork.h"

namespace {

using platform::Array;
using platform::Block;
using platform::Dictionary;
using platform::Object;

// Logged with the held-list cap each time the oldest held call is pushed out.
constexpr const char* kDroppedCallMessage =
    "Dropped the oldest call queued before Analytics started. Too many calls before start";
// Logged with the intake's running refused count each time acceptCall turns a call away.
constexpr const char* kIntakeFullMessage =
    "Analytics is storing more calls than it can hold. Call dropped. Calls dropped so far";
// Logged with the number of accepted calls still unfinished when waitUntilAcceptedCallsStored
// times out.
constexpr const char* kCallsLeftMessage =
    "Analytics could not store every accepted call before the app exits. Calls left";

// A held call and the room it will take once released.
struct HeldCall {
  Block block;
  // The intake room this call takes once the held list is released.
  size_t bytes = 0;
};

// The front end's process-wide state, made on first use and never destroyed.
struct FrontEnd {
  FrontEnd()
      : operationQueue(kAPMAnalyticsOperationQueueName), intake(kAPMMaxAcceptedCalls, kAPMMaxAcceptedBytes) {
    // Suspended until runStartBlock has moved the held calls in, so nothing reaches the serial
    // queue ahead of them.
    operationQueue.setSuspended(true);
  }

  // Guards `released` and `held`, and orders additions to the operation queue with the release.
  std::mutex gateMutex;
  // Set once, under gateMutex, at release and never cleared.
  bool released = false;
  // Oldest first; kept at kAPMMaxCallsHeldBeforeStart entries by dropping from the front.
  std::deque<HeldCall> held;
  platform::OperationQueue operationQueue;
  // The calls accepted after start that the engine has not finished.
  APMIntakeBound intake;
  // Read by acceptCall without the lock; it becomes true together with `released` under gateMutex.
  std::atomic<bool> intakeOpen{false};

  // Claimed by compare-and-swap, so the start block runs at most once per process.
  std::atomic<bool> startBlockRan{false};
  std::atomic<bool> appDelegateProxyCreated{false};
  // While set, setAnalyticsEnabled(true) has no effect.
  std::atomic<bool> collectionDeactivated{false};
  // Set at engine creation from the engine's own state, and later by setAnalyticsEnabled; read by
  // isAnalyticsCollectionEnabled.
  std::atomic<bool> collectionEnabled{false};

  // Serial queue only.
  std::function<void(const platform::URL&)> openURLListener;

  // Guards only callObserver, kept apart from gateMutex.
  std::mutex hooksMutex;
  APMAnalytics::CallObserver callObserver;
};

FrontEnd& frontEnd() {
  // Never freed, so the state stays usable for calls made while the process exits.
  static FrontEnd* state = new FrontEnd();
  return *state;
}

// The identity the front end's notification observations are registered under.
const void* observationIdentity() { return &frontEnd(); }

void notifyCallObserver(const std::string& name, const Array& arguments) {
  // The observer is copied under the lock and called outside it, so an observer that replaces
  // itself cannot deadlock on hooksMutex.
  APMAnalytics::CallObserver observer;
  {
    FrontEnd& f = frontEnd();
    std::lock_guard<std::mutex> lock(f.hooksMutex);
    observer = f.callObserver;
  }
  if (observer) observer(name, arguments);
}

// The engine, or null before its creation (or when it could not be made).
std::shared_ptr<APMMeasurement> engine() {
  // Existence is checked first, so the shared instance is fetched only after it has been made.
  return APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
}

// Gives back a call's intake room once the engine has finished what the call handed it.
void giveBackAfterEngine(size_t bytes) {
  const auto measurement = engine();
  if (measurement) {
    // The room is freed only after the engine's accepted work queued so far has run, so the bound
    // covers work still pending inside the engine, not just calls waiting in the front end.
    measurement->runAfterAcceptedWork([bytes] { frontEnd().intake.release(bytes); });
  } else {
    // With no engine, nothing of the call's can still be pending there, so the room comes back at
    // once.
    frontEnd().intake.release(bytes);
  }
}

// The operation of a counted call: it hands the block to the serial queue, which runs it and then
// gives the room back behind the engine's work. An operation runs once, so it moves the block on.
Block countedHandOver(Block block, size_t bytes) {
  return [block = std::move(block), bytes]() mutable {
    // The block runs on the serial queue rather than on the operation queue's thread, so it keeps
    // its order with blocks dispatched there directly.
    APMAnalytics::queue()->async([block = std::move(block), bytes] {
      block();
      giveBackAfterEngine(bytes);
    });
  };
}

// Whether the caller runs on a queue of the engine's own: the serial queue or the worker queue.
bool callerIsEngine() {
  // A call made from inside a serial-queue block counts as engine work and is accepted without
  // taking intake room.
  if (APMAnalytics::isCurrentQueueSerialQueue()) return true;
  const auto measurement = engine();
  // With no engine there is no worker queue to check, so the answer is false.
  const auto& scheduler = measurement ? measurement->scheduler() : nullptr;
  return scheduler && scheduler->workerQueue() && scheduler->workerQueue()->isCurrent();
}

// Hands the held calls to the operation queue, in order, counting each, and lets every later call
// go straight to it.
void releaseHeldCalls() {
  FrontEnd& f = frontEnd();
  std::lock_guard<std::mutex> lock(f.gateMutex);
  // A call that saw intakeOpen as false but takes the gate lock after this point finds `released`
  // set and is counted in queueAcceptedOperation.
  f.released = true;
  f.intakeOpen.store(true);
  for (HeldCall& call : f.held) {
    // These calls were accepted uncounted, so their room is taken with force rather than with
    // acquire, which can wait or refuse.
    f.intake.force(call.bytes);
    f.operationQueue.addOperation(countedHandOver(std::move(call.block), call.bytes));
  }
  f.held.clear();
}

bool isGrantedOrDenied(const Object& value) {
  // Values that are not strings, such as numbers, never pass.
  const std::string* text = value.asString();
  return text && (*text == kAPMConsentStatusGranted || *text == kAPMConsentStatusDenied);
}

bool boolOption(const Dictionary& options, const char* key, bool fallback) {
  const auto it = options.find(key);
  // A missing key or a value that is not a number gives the fallback, so a string such as "NO"
  // still leaves it unchanged.
  if (it == options.end() || !it->second.isNumber()) return fallback;
  return it->second.asNumber()->boolValue();
}

// The engine's creation and what follows it, on the serial queue.
void createEngineOnSerialQueue(const std::string& appID, bool enabled, bool deactivated,
                               const std::optional<std::vector<std::string>>& safelist) {
  APMMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
  if (QPLAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
    // The proxy is made on the main thread, and not at all while collection is deactivated.
    if (!deactivated) platform::DispatchQueue::main()->async([] { APMAnalytics::createAppDelegateProxy(); });
  } else {
    APMLog(6, kAPMAnalyticsCodeAppDelegateProxyDisabled, "App Delegate Proxy is disabled");
  }
  const auto measurement = engine();
  // False when the engine could not be made.
  frontEnd().collectionEnabled.store(measurement && measurement->wasEnabledDuringInitialization());
  APMAnalytics::maybeEnableRqnManager();
}

// The start block: once per process, on the caller's thread.
void runStartBlock(const std::string& appID, const std::string& origin, const Dictionary& options) {
  FrontEnd& f = frontEnd();
  // Persisted consent is loaded only when no source has set consent yet, so consent given before
  // start is not overwritten.
  if (APMConsentSettingsUtil::consentSource() == kAPMConsentSourceUnset) APMAnalytics::loadPersistedConsentSettings();

  if (origin == kAPMOriginPublicAPIStarter) {
    if (const auto identity = APMIdentity::sharedInstance()) {
      // Only the public-API starter origin writes the app ID, and only when it differs from the
      // stored one.
      if (identity->appIDFromKVQ() != appID) identity->setAppIDFromKVQ(appID);
    }
  }

  platform::NotificationCenter::defaultCenter().post(kAPMWillStartNotification);

  if (const auto identifiers = APMIdentifiers::sharedInstance()) identifiers->setOrigin(origin);

  // Not deactivated unless the options say so.
  f.collectionDeactivated.store(false);
  bool enabled = true;
  Object configuration;
  std::optional<std::vector<std::string>> safelist;
  if (!options.empty()) {
    // Defaults to enabled when the option is missing or is not a number.
    enabled = boolOption(options, kAPMCollectionEnabledOption, true);
    if (const auto it = options.find(kAPMCollectionDeactivatedOption);
        it != options.end() && it->second.isNumber()) {
      f.collectionDeactivated.store(it->second.asNumber()->boolValue());
    }
    if (const auto it = options.find(kAPMConfigurationOption); it != options.end()) configuration = it->second;
    if (const auto it = options.find(kAPMSafelistedEventsOption); it != options.end()) {
      // An invalid list leaves the optional empty, so the engine gets no safelist rather than an
      // empty one.
      if (APMIsValidSafelistedEvents(it->second)) {
        safelist.emplace();
        for (const Object& name : *it->second.asArray()) {
          if (const std::string* text = name.asString()) safelist->push_back(*text);
        }
      }
    }
    const Dictionary startConsent = APMConsentSettingsUtil::consentSettingsFromDictionary(options);
    if (!startConsent.empty()) APMAnalytics::setConsentSettings1PStart(startConsent);
  }

  const bool deactivated = f.collectionDeactivated.load();
  // Dispatched to the serial queue before any held call can reach it, so the engine exists by the
  // time those calls run.
  APMAnalytics::dispatchAsyncOnSerialQueue(
      [appID, enabled, deactivated, safelist] { createEngineOnSerialQueue(appID, enabled, deactivated, safelist); });

  // Observed only when the options carried a configuration.
  if (!configuration.isNull()) APMAnalytics::observeNotificationsForAnalyticsConfiguration(configuration);

  platform::DispatchQueue::main()->async([] { APMAnalytics::addSharedInstanceAsPaymentTransactionObserver(); });

  // The held calls enter the operation queue under the gate lock before any later call can, which
  // keeps their order; unsuspending then lets them pass to the serial queue.
  releaseHeldCalls();
  APMAnalytics::unsuspendOperationQueue();
}

}  // namespace

std::shared_ptr<APMAnalytics> APMAnalytics::sharedInstance() {
  static auto* instance = new std::shared_ptr<APMAnalytics>(new APMAnalytics());
  return *instance;
}

// ---- Queues and gating ----

const std::shared_ptr<platform::DispatchQueue>& APMAnalytics::queue() {
  // Never freed; its label is what isCurrentQueueSerialQueue compares against.
  static auto* serialQueue = new std::shared_ptr<platform::DispatchQueue>(
      platform::DispatchQueue::serial(kAPMAnalyticsQueueLabel, platform::QualityOfService::kDefault));
  return *serialQueue;
}

void APMAnalytics::dispatchAsyncOnSerialQueue(Block block) {
  // Bypasses the operation queue and the intake, so the block is neither held before start nor
  // counted.
  if (block) queue()->async(std::move(block));
}

// The result is dropped, so a refused call leaves only the log written by acceptCall.
void APMAnalytics::queueOperationWithBlock(Block block) { queueOperationWithBlock(std::move(block), kAPMCallBytes); }

bool APMAnalytics::queueOperationWithBlock(Block block, size_t estimatedBytes) {
  // An empty block counts as accepted and takes no room.
  if (!block) return true;
  const auto accepted = acceptCall(estimatedBytes);
  if (!accepted) return false;
  queueAcceptedOperation(std::move(block), *accepted);
  return true;
}

std::optional<APMAnalytics::AcceptedCall> APMAnalytics::acceptCall(size_t bytes) {
  FrontEnd& f = frontEnd();
  // Before start the held list has its own cap; its calls are counted when it is released.
  if (!f.intakeOpen.load()) return AcceptedCall{bytes, false};
  // Marked as engine work: it passes without room and is never counted.
  if (callerIsEngine()) return AcceptedCall{bytes, false, true};
  // The main thread never waits (a timeout of 0); other threads wait up to kAPMAcceptWaitSeconds
  // before being refused.
  if (f.intake.acquire(bytes, platform::isMainThread() ? 0 : kAPMAcceptWaitSeconds)) return AcceptedCall{bytes, true};
  APMLog(1, kAPMAnalyticsCodeIntakeFull, kIntakeFullMessage,
         Object::integer(static_cast<int64_t>(f.intake.refusedCount())));
  return std::nullopt;
}

void APMAnalytics::queueAcceptedOperation(Block block, AcceptedCall accepted) {
  FrontEnd& f = frontEnd();
  if (!block) {
    // Any room taken for an empty block is given back at once.
    if (accepted.counted) f.intake.release(accepted.bytes);
    return;
  }
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(f.gateMutex);
    if (f.released && accepted.engineWork) {
      // Engine work is handed on uncounted, so there is no room to give back after it runs.
      f.operationQueue.addOperation([block = std::move(block)]() mutable { queue()->async(std::move(block)); });
    } else if (f.released) {
      // Accepted before the release but handed over after it: counted now.
      if (!accepted.counted) f.intake.force(accepted.bytes);
      f.operationQueue.addOperation(countedHandOver(std::move(block), accepted.bytes));
    } else {
      f.held.push_back({std::move(block), accepted.bytes});
      // With a cap of N, the call that makes N+1 pushes out the oldest, so the list keeps the
      // newest N.
      if (f.held.size() > kAPMMaxCallsHeldBeforeStart) {
        f.held.pop_front();
        dropped = true;
      }
    }
  }
  // Logged after the gate lock is released.
  if (dropped) {
    APMLog(2, kAPMAnalyticsCodeDroppedCallBeforeStart, kDroppedCallMessage,
           Object::integer(static_cast<int64_t>(kAPMMaxCallsHeldBeforeStart)));
  }
}

void APMAnalytics::queueOperationWithBlockThenWait(Block block) {
  queueOperationWithBlock(std::move(block));
  FrontEnd& f = frontEnd();
  {
    std::lock_guard<std::mutex> lock(f.gateMutex);
    // Before start the call is only held, so there is nothing to wait for.
    if (!f.released) return;
  }
  // A suspended queue would not finish its operations, so the call returns instead of waiting.
  if (f.operationQueue.isSuspended()) return;
  // This waits only until every operation has handed its block on; the blocks may still be pending
  // on the serial queue.
  f.operationQueue.waitUntilAllOperationsAreFinished();
  // Pausing, with a delayed resume on the serial queue, holds new calls back for
  // kAPMOperationQueuePauseSeconds.
  f.operationQueue.setSuspended(true);
  queue()->after(kAPMOperationQueuePauseSeconds, [] { APMAnalytics::unsuspendOperationQueue(); });
}

void APMAnalytics::unsuspendOperationQueue() { frontEnd().operationQueue.setSuspended(false); }

bool APMAnalytics::waitForIntakeRoom(size_t calls, size_t bytes, double timeoutSeconds) {
  return frontEnd().intake.waitForRoom(calls, bytes, timeoutSeconds);
}

size_t APMAnalytics::waitUntilAcceptedCallsStored(double timeoutSeconds) {
  // The count of accepted calls still unfinished at the timeout; 0 means they all finished.
  const size_t left = frontEnd().intake.waitUntilEmpty(timeoutSeconds);
  if (left > 0) APMLog(1, kAPMAnalyticsCodeAcceptedCallsLeftAtExit, kCallsLeftMessage, Object::integer(static_cast<int64_t>(left)));
  // The process ends right after this: what the monitor has yet to write (this count above all)
  // is written first, in order behind the lines before it, for a bounded time.
  platform::Semaphore written;
  // The monitor queue runs blocks in order, so this signal follows every log queued before it; the
  // wait gives up after kAPMExitLogWaitSeconds.
  APMMonitor::sharedMonitor()->monitorQueue()->async([written]() mutable { written.signal(); });
  written.wait(kAPMExitLogWaitSeconds);
  return left;
}

size_t APMAnalytics::acceptedCallCount() { return frontEnd().intake.count(); }
size_t APMAnalytics::acceptedCallBytes() { return frontEnd().intake.bytes(); }
uint64_t APMAnalytics::refusedCallCount() { return frontEnd().intake.refusedCount(); }

bool APMAnalytics::isCurrentQueueSerialQueue() {
  const platform::DispatchQueue* current = platform::DispatchQueue::current();
  // Matched by label alone, so any queue carrying the same label counts as the serial queue.
  return current && current->label() == kAPMAnalyticsQueueLabel;
}

// ---- Start-up ----

void APMAnalytics::startWithAppID(const std::string& appID, const std::string& origin, const Dictionary& options) {
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  // An older library's class in the process turns start into a logged no-op.
  if (registry.hasClass(kAPMOlderLibraryClassName)) {
    APMLog(1, kAPMAnalyticsCodeOlderLibrary,
           "Detected an older version of Vorlix Analytics for Tamsorel framework. Data collection will be disabled. "
           "Please upgrade to the latest version of Vorlix Analytics for Tamsorel");
    return;
  }
  const bool publicAPILinked = registry.hasClass(kAPMPublicAPIClassName);
  // With the public-API library linked, only starts from its own starter origin continue.
  if (publicAPILinked && origin != kAPMOriginPublicAPIStarter) {
    APMLog(3, kAPMAnalyticsCodeDeferToPlatform, "Deferring to Tamsorel for event data collection");
    return;
  }
  if (!publicAPILinked) {
    const auto path = APMVorlixServiceFileUtil::vorlixServiceInfoPlistPath();
    // Without that library, a service-info plist path that is present and non-empty also stops the
    // start.
    if (path && !path->empty()) {
      APMLog(0, kAPMAnalyticsCodeDeferToPublicAPILibrary,
             std::string("Deferring to Vorlix Analytics for Tamsorel for event data collection. ") +
                 platform::deployment::kDeploymentScheme + "://" + platform::deployment::kHelpHost +
                 "/analytics/ios/get-started");
      return;
    }
  }
  if (!options.empty()) {
    const auto it = options.find(kAPMLogTagOption);
    const std::string* tag = it == options.end() ? nullptr : it->second.asString();
    // A log tag is applied only when it is a non-empty string; a missing tag in non-empty options
    // also logs the warning.
    if (tag && !tag->empty()) {
      APMMonitor::sharedMonitor()->setLogTag(*tag);
    } else {
      APMLog(2, kAPMAnalyticsCodeInvalidLogTag, "Invalid monitor tag. It must be a non-empty string.");
    }
  }
  // An atomic flag rather than a run-once token: a start call made from inside the start block
  // (an observer of the will-start notification) must return, not wait for the block.
  bool expected = false;
  if (frontEnd().startBlockRan.compare_exchange_strong(expected, true)) runStartBlock(appID, origin, options);
}

void APMAnalytics::observeNotificationsForAnalyticsConfiguration(const Object& configuration) {
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  // The earlier observation under the same identity is removed first, so a new configuration
  // replaces the old one instead of adding a second.
  center.removeObserver(observationIdentity());
  // Only an instance can be the sender of the configuration's notification.
  const auto* instance = configuration.asInstance();
  if (!instance || !*instance) return;
  center.addObserver(kVLXAnalyticsConfigurationSetEnabledNotification, instance->get(),
                     [](const platform::Notification& notification) { handleSetEnabled(notification); },
                     observationIdentity());
}

void APMAnalytics::handleSetEnabled(const platform::Notification& notification) {
  // The enabled value is looked up in the user info under the notification's own name.
  const auto it = notification.userInfo.find(kVLXAnalyticsConfigurationSetEnabledNotification);
  if (it != notification.userInfo.end() && it->second.isNumber()) {
    // Changes from the notification are never persisted.
    setAnalyticsEnabled(it->second.asNumber()->boolValue(), false);
    return;
  }
  APMLog(4, kAPMAnalyticsCodeSetEnabledWithoutNumber, "Received setEnabled notification without NSNumber",
         it == notification.userInfo.end() ? Object() : it->second);
}

void APMAnalytics::createAppDelegateProxy() {
  bool expected = false;
  // Only the first caller creates the proxy; later calls return.
  if (!frontEnd().appDelegateProxyCreated.compare_exchange_strong(expected, true)) return;
  QPLAppDelegateSwizzler::proxyOriginalDelegate();
  QPLAppDelegateSwizzler::registerAppDelegateInterceptor(APMAppDelegateInterceptor::sharedInstance());
}

void APMAnalytics::maybeEnableRqnManager() {
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  const auto info = registry.classNamed(kAPMTagManagerClassName);
  if (!info) return;
  const auto declared = info->classMethods.find(kAPMTagManagerInitializeSelector);
  if (declared == info->classMethods.end()) return;
  // A hook in the method table is the implementation in force; else the class's own.
  if (auto hooked = registry.methodImplementation(kAPMTagManagerClassName, kAPMTagManagerInitializeSelector, true)) {
    // The hook is called with a null receiver and no arguments.
    hooked(nullptr, {});
  } else if (declared->second) {
    declared->second({});
  } else {
    APMLog(2, kAPMAnalyticsCodeNoTagManagerImplementation, "RQNManager class doesn't define initializeSharedInstance");
  }
}

// ---- Collection switch ----

void APMAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void APMAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  if (persistSetting) {
    if (const auto persistedConfig = APMPersistedConfig::sharedInstance()) {
      // 1 is stored for enabled and 2 for disabled.
      persistedConfig->setMeasurementEnabledState(enabled ? 1 : 2);
    }
  }
  // Goes through the operation queue, so before start the switch is held and runs after the calls
  // held ahead of it.
  queueOperationWithBlock([enabled] {
    FrontEnd& f = frontEnd();
    // Deactivated collection is never switched on.
    if (enabled && f.collectionDeactivated.load()) return;
    f.collectionEnabled.store(enabled);
    if (const auto measurement = engine()) measurement->setEnabled(enabled);
  });
}

bool APMAnalytics::isAnalyticsCollectionEnabled() { return frontEnd().collectionEnabled.load(); }

bool APMAnalytics::isAnalyticsCollectionDeactivated() { return frontEnd().collectionDeactivated.load(); }

// ---- Consent ----

void APMAnalytics::setConsent(const Dictionary& consent) { setConsent(consent, kAPMConsentSettings1PKey); }

int64_t APMAnalytics::consentSourceForKey(const std::string& key) {
  // Any other key, the 1P key among them, maps to the measurement API source.
  if (key == kAPMConsentSettingsTCFKey) return kAPMConsentSourceTCF;
  if (key == kAPMConsentSettings3PKey) return kAPMConsentSourceThirdParty;
  return kAPMConsentSourceMeasurementAPI;
}

void APMAnalytics::setConsent(const Dictionary& consent, const std::string& forKey) {
  Dictionary settings;
  bool adUserDataConsentChanged = false;
  std::optional<int64_t> adPersonalization;
  {
    std::lock_guard<std::recursive_mutex> lock(consentLock());
    if (APMConsentSettingsUtil::consentSource() == kAPMConsentSourceUnset) loadPersistedConsentSettings();

    settings = APMConsentSettingsUtil::consentSettingsFromDictionary(consent);
    // Entries that are not granted or denied are logged and erased; if one entry is granted and
    // another holds a number, only the granted one is kept.
    for (auto it = settings.begin(); it != settings.end();) {
      if (isGrantedOrDenied(it->second)) {
        ++it;
        continue;
      }
      APMLog(3, kAPMAnalyticsCodeInvalidConsentValue,
             "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting", it->second);
      it = settings.erase(it);
    }
    if (settings.empty()) {
      APMLog(3, kAPMAnalyticsCodeEmptyConsent, "Discarding empty consent settings");
      return;
    }

    const int64_t source = consentSourceForKey(forKey);
    if (!APMConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
      APMLog(3, kAPMAnalyticsCodeLowerPriorityConsent, "Ignoring lower priority consent settings");
      return;
    }
    // Read before the update so didAdUserDataConsentChange can compare the old state with the new
    // one.
    const bool adUserDataWasDenied = APMConsentSettingsUtil::isAdUserDataDenied();
    APMConsentSettingsUtil::updateSettings(settings, source);
    persistConsentSettings(APMConsentSettingsUtil::consentSettings().value_or(Dictionary()), source);

    // willLogWithLevel avoids building the description when level 8 would not be logged.
    if (forKey == kAPMConsentSettings3PKey && APMMonitor::sharedMonitor()->willLogWithLevel(8)) {
      APMLog(8, kAPMAnalyticsCodeConsentDescription, APMConsentSettingsUtil::description());
    }
    adUserDataConsentChanged = APMConsentSettingsUtil::didAdUserDataConsentChange(adUserDataWasDenied);
    // Captured only when this call set ad personalization; the user property is then set from the
    // stored result.
    if (settings.count(kAPMConsentTypeAdPersonalization)) adPersonalization = APMConsentSettingsUtil::adPersonalization();
  }

  // What this change caused, passed on outside the lock.
  if (adUserDataConsentChanged) {
    // The update event is logged only when the remote config has consent defaults.
    if (!APMMeasurement::remoteConfig()->consentDefaults().empty()) {
      logInternalEventWithOrigin(kAPMOriginAuto, kAPMDMAConsentUpdateEventName,
                                 {{"_r", Object(std::shared_ptr<const platform::Instance>(APMValue::initWithInt64(1)))}});
    }
  }
  if (adPersonalization) setUserPropertyString(Object::string(*adPersonalization ? "YES" : "NO"), kAPMAllowPersonalizedAdsUserProperty);
}

// ---- Reset and identity ----

void APMAnalytics::resetAnalyticsData() {
  // Recorded before the new ID is made, so a reset that later fails still leaves the retry count
  // raised and the first-open mark set.
  setLoadTimestamp(platform::now());
  setResetRetryCount(resetRetryCount() + 1);
  setNeedFirstOpenAfterReset(true);

  std::optional<std::string> appInstanceID = APMIdentity::randomAppInstanceID();
  if (appInstanceID->empty()) {
    APMLog(1, kAPMAnalyticsCodeNoNewAppInstanceID, "Cannot generate a new app instance ID");
    return;
  }
  // With analytics storage denied, no ID is stored and the engine is handed none.
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    appInstanceID.reset();
  } else {
    setAppInstanceIDAfterReset(appInstanceID);
  }

  queueOperationWithBlock([appInstanceID] {
    notifyCallObserver("resetAnalyticsDataWithAppInstanceID",
                       {appInstanceID ? Object::string(*appInstanceID) : Object::null()});
    const auto measurement = engine();
    if (!measurement || !measurement->resetAnalyticsDataWithAppInstanceID(appInstanceID)) {
      APMLog(1, kAPMAnalyticsCodeResetFailed, "Failed to reset Analytics data");
      return;
    }
    setResetRetryCount(0);
    // Cleared only when the stored ID is still the one this reset made.
    if (appInstanceID && appInstanceIDAfterReset() == appInstanceID) setAppInstanceIDAfterReset(std::nullopt);
    // The engine's reset starts the new first open itself; a mark left behind would make the next
    // enabling log a second one.
    removeNeedFirstOpenAfterReset();
  });
}

std::optional<std::string> APMAnalytics::appInstanceID() {
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  // An ID stored by a reset the engine has not yet completed takes precedence over the identity's.
  if (auto stored = appInstanceIDAfterReset(); stored && !stored->empty()) return stored;
  const auto identity = APMIdentity::sharedInstance();
  return identity ? identity->appInstanceID() : std::nullopt;
}

// ---- URLs ----

void APMAnalytics::handleOpenURL(const platform::URL& url) {
  // Timed when the call is made, not when the queued block runs.
  const double timestamp = platform::now();
  // Runs on the caller's thread, before the block is queued.
  handleSQTRDebugModeWithURL(url);
  dispatchAsyncOnSerialQueue([url, timestamp] {
    if (const auto measurement = engine()) measurement->handleNonFirstOpenEventURL(url.absoluteString(), timestamp);
    // setOpenURLListener also writes on the serial queue, so this sees the last listener set
    // before the block was queued.
    if (const auto& listener = frontEnd().openURLListener) listener(url);
  });
}

void APMAnalytics::handleUserActivity(const platform::UserActivity& userActivity) {
  const double timestamp = platform::now();
  dispatchAsyncOnSerialQueue([userActivity, timestamp] {
    const auto deepLink = deepLinkFromUserActivity(userActivity);
    // Activities with no deep link, or an empty one, are ignored.
    if (!deepLink || deepLink->absoluteString().empty()) return;
    if (const auto measurement = engine()) {
      measurement->handleNonFirstOpenEventURL(deepLink->absoluteString(), timestamp);
    }
  });
}

void APMAnalytics::setOpenURLListener(std::function<void(const platform::URL&)> listener) {
  // The listener is set on the serial queue, the only place it is read.
  dispatchAsyncOnSerialQueue([listener = std::move(listener)] { frontEnd().openURLListener = listener; });
}

void APMAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
  QPLNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
}

std::optional<platform::URL> APMAnalytics::deepLinkFromUserActivity(const platform::UserActivity& userActivity) {
  return APMMeasurement::deepLinkFromUserActivity(&userActivity);
}

void APMAnalytics::handleSQTRDebugModeWithURL(const platform::URL& url) {
  notifyCallObserver("handleSQTRDebugModeWithURL", {Object::string(url.absoluteString())});
  APMMeasurement::handleSQTRDebugModeWithURL(url);
}

// ---- Tests ----

void APMAnalytics::setCallObserverForTesting(CallObserver observer) {
  FrontEnd& f = frontEnd();
  std::lock_guard<std::mutex> lock(f.hooksMutex);
  // The observer is replaced under hooksMutex, the lock notifyCallObserver takes to copy it.
  f.callObserver = std::move(observer);
}

// ---- Free functions ----

bool APMIsValidSafelistedEvents(const Object& object) {
  const Array* names = object.asArray();
  if (!names) {
    // A value that is not an array fails, and the engine gets no safelist.
    APMLog(0, kAPMAnalyticsCodeSafelistNotArray, "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  for (const Object& name : *names) {
    APMDataTypeValidator::FailureCode failureCode = 0;
    // Stops at the first invalid name, so one bad name rejects the whole list.
    if (!APMDataTypeValidator::isValidInternalEventName(&name, &failureCode)) {
      APMLog(0, kAPMAnalyticsCodeInvalidSafelistedName, "Invalid event name for safelisting. Name", name);
      return false;
    }
  }
  return true;
}
