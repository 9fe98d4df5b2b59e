// The engine follows the life of the app: the launch and its stored link, first open, app and OS
// updates, becoming active, resigning active with its background task, entering the foreground.
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/config/APMAEU.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/engine/APMEnvironmentInfo.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMScreenViewReporter.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/url.h"
#include "platform/uikit/application.h"
#include "platform/uikit/user_activity.h"

namespace {

// Codes passed to APMLog, one per message below.
enum : int64_t {
  kCodeFirstOpenQuery = 23019,
  kCodeFirstOpenQueryAfterSet = 23020,
  kCodeFirstOpenSet = 23021,
  kCodeFetchPending = 23143,
  kCodeResignActive = 23144,
  kCodeTaskStarted = 23145,
  kCodeFirstOpenInstallQuery = 23161,
  kCodeFirstOpenInstallSet = 23162,
  kCodeAdNetworkOptOut = 23217,
};

// Defaults key holding the time, in seconds, at which the launch link was stored next to
// kAPMDeepLinkKey.
constexpr const char* kDeepLinkTimestampKey = "/vorlix/measurement/deep_link_timestamp_seconds";
constexpr const char* kBackgroundTaskName = "APMAnalyticsMeasurementBackgroundTask";
constexpr const char* kPrewarmEnvironmentKey = "ActivePrewarm";
constexpr const char* kSceneManifestKey = "UIApplicationSceneManifest";
constexpr const char* kNotSet = "(not set)";
// A configuration at least this old (seconds) is fetched again when the app becomes active.
constexpr double kConfigRefetchAge = 604800;
// One hour in milliseconds, used to floor a stored time to its hour.
constexpr int64_t kHourMillis = 3600000;

std::shared_ptr<APMUserDefaults> sharedDefaults() { return APMUserDefaults::sharedUserDefaults(); }

// The stored previous first-open count ("%lld"); 0 when there is none or it does not read as one,
// the way the write transaction reads it when it raises it.
int64_t storedCount(const std::optional<std::string>& text) {
  if (!text) return 0;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [last, failure] = std::from_chars(text->data(), end, value);
  // The whole text must be read: "3" gives 3, while "3x" stops early and gives 0. An empty text or
  // one out of int64 range fails and gives 0.
  return failure == std::errc() && last == end ? value : 0;
}

// Parameter values are wrapped as APMValue objects, the form the event parameters take.
platform::Object taggedInt64(int64_t value) { return APMValue::initWithInt64(value)->object(); }
platform::Object taggedString(const std::string& value) { return APMValue::initWithString(value)->object(); }

// The major number of the OS version ("17.5" -> 17); 0 when it does not start with one.
int osMajorVersion() {
  const std::string version = APMEnvironmentInfo::sharedInstance()->deviceOSVersion();
  int major = 0;
  // A leading letter or space also leaves major at 0, so OS-version checks treat it as older than
  // any release.
  std::from_chars(version.data(), version.data() + version.size(), major);
  return major;
}

// The application object, or null inside an app extension or without one.
std::shared_ptr<platform::UIApplication> application() {
  // sharedApplication() hands out a const instance. The dynamic cast gives null when it is not a
  // UIApplication.
  const auto instance = std::const_pointer_cast<platform::Instance>(APMAEU::sharedApplication());
  return std::dynamic_pointer_cast<platform::UIApplication>(instance);
}

// Shared by setFrontEndOperationQueue and queueFrontEndOperation; the mutex guards the function.
struct FrontEndQueue {
  std::mutex mutex;
  std::function<void(platform::Block)> queue;
};

FrontEndQueue& frontEndQueue() {
  // Allocated once and never deleted, so a call made while other statics are being destroyed still
  // finds it.
  static FrontEndQueue* const queue = new FrontEndQueue();
  return *queue;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The stored launch link

void APMStoreDeepLink(const std::string& link) {
  const auto defaults = sharedDefaults();
  defaults->setObject(platform::Object(link), kAPMDeepLinkKey);
  // The link and its time are written together. The age checks and the campaign read the time, and
  // APMRemoveStoredDeepLink removes both keys.
  defaults->setDouble(platform::now(), kDeepLinkTimestampKey);
}

bool APMIsStoredDeepLinkOlderThan(double seconds) {
  const auto stored = sharedDefaults()->numberForKey(kDeepLinkTimestampKey);
  // A link with no stored time never counts as older.
  if (!stored) return false;
  // fabs makes a stored time ahead of the clock count by its distance too: stored 1000, now 900
  // gives an age of 100.
  return std::fabs(platform::now() - stored->doubleValue()) > seconds;
}

void APMRemoveStoredDeepLink() {
  const auto defaults = sharedDefaults();
  defaults->removeObjectForKey(kAPMDeepLinkKey);
  defaults->removeObjectForKey(kDeepLinkTimestampKey);
}

bool APMRemoveExpiredStoredDeepLink() {
  // The age limit comes from the remote configuration. Returns whether anything was removed.
  if (!APMIsStoredDeepLinkOlderThan(APMMeasurement::remoteConfig()->attributionCacheTTLInterval())) return false;
  APMRemoveStoredDeepLink();
  return true;
}

APMLaunchLinkCampaign APMLaunchLinkCampaignFor(const std::string& link, double storedSeconds, bool expired) {
  APMLaunchLinkCampaign campaign;
  // An expired link is reported as "(not set)" with "(not set)" source and medium and "_cc" 1, so
  // the stored link itself is not passed on.
  if (expired) {
    campaign.link = kNotSet;
    campaign.extraParameters["utm_source"] = platform::Object(kNotSet);
    campaign.extraParameters["utm_medium"] = platform::Object(kNotSet);
    campaign.extraParameters["_cc"] = platform::Object::integer(1);
    return campaign;
  }
  campaign.link = link;
  // Integer division floors toward zero. Stored at 7200.5 s this gives 7200500 ms, an hour start
  // of 7200000, and 3600000 as "_cc". A stored 0 s gives "_cc" -3600000.
  const int64_t hourStart = (platform::millisecondsFromSeconds(storedSeconds) / kHourMillis) * kHourMillis;
  // A stored time near the lowest representable one stays at its hour rather than overflow.
  const int64_t previousHour =
      hourStart < std::numeric_limits<int64_t>::min() + kHourMillis ? hourStart : hourStart - kHourMillis;
  campaign.extraParameters["_cc"] = platform::Object::integer(previousHour);
  return campaign;
}

bool APMIsProcessPrewarmed() {
  const auto value = platform::ProcessInfo::shared().environmentValue(kPrewarmEnvironmentKey);
  // The variable must be present and read as true; absent means not prewarmed.
  return value && platform::textToBool(*value);
}

bool APMAppHasSceneManifest() {
  // Only the presence of the key counts, not its contents.
  return platform::Bundle::main()->objectForInfoDictionaryKey(kSceneManifestKey).has_value();
}

void APMMeasurement::dropExpiredLaunchDeepLinkOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("dropExpiredLaunchDeepLinkOnWorkerQueue");
  // Removes the link and its time only once they are older than the attribution cache TTL.
  APMRemoveExpiredStoredDeepLink();
}

// ---------------------------------------------------------------------------------------------
// Launch

void APMMeasurement::subscribeForAppDidFinishLaunchingNotifications() {
  // Once per process, however often the registrations run.
  static std::once_flag subscribed;
  // The observer is never removed, so launch handling runs for each launch notification the
  // process receives.
  std::call_once(subscribed, [] {
    platform::NotificationCenter::defaultCenter().addObserver(
        platform::kUIApplicationDidFinishLaunchingNotification, nullptr,
        [](const platform::Notification& notification) { handleAppDidFinishLaunching(notification); });
  });
}

void APMMeasurement::handleAppDidFinishLaunching(const platform::Notification& notification) {
  // Called for the shared screen view reporter itself, so it exists from launch; the returned
  // instance is not used. Without launch options there is no link to store.
  APMScreenViewReporter::sharedInstance();
  if (!notification.userInfo.empty()) handleStoredURLAfterAppLaunchWithNotification(notification);
}

void APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(const platform::Notification& notification) {
  const platform::Dictionary& options = notification.userInfo;
  // The launch URL, given as a URL or as its text.
  std::optional<platform::URL> launchURL;
  if (const auto it = options.find(platform::kUIApplicationLaunchOptionsURLKey); it != options.end()) {
    // The option may arrive as text, parsed here, or as a URL instance; either one fills
    // launchURL.
    if (const auto* text = it->second.asString()) launchURL = platform::URL::parse(*text);
    if (const auto* instance = it->second.asInstance()) {
      if (const auto url = std::dynamic_pointer_cast<const platform::URL>(*instance)) launchURL = *url;
    }
  }
  // The web link of the user activity that launched the app comes first, else the launch URL.
  std::optional<std::string> link;
  if (const auto it = options.find(platform::kUIApplicationLaunchOptionsUserActivityDictionaryKey);
      it != options.end()) {
    const platform::UserActivity* activity = nullptr;
    // held keeps the activity alive while deepLinkFromUserActivity uses the raw pointer.
    std::shared_ptr<const platform::UserActivity> held;
    if (const auto* entry = it->second.asDictionary()) {
      if (const auto inner = entry->find(platform::kUIApplicationLaunchOptionsUserActivityKey); inner != entry->end()) {
        if (const auto* instance = inner->second.asInstance()) {
          held = std::dynamic_pointer_cast<const platform::UserActivity>(*instance);
          activity = held.get();
        }
      }
    }
    if (const auto web = deepLinkFromUserActivity(activity)) link = web->absoluteString();
  }
  // The launch URL is the fallback. An empty link is not stored, so an old stored link is not
  // replaced by nothing.
  if (!link && launchURL) link = launchURL->absoluteString();
  if (link && !link->empty()) APMStoreDeepLink(*link);
  // Debug-mode handling sees the launch URL even when the activity's link was the one stored.
  if (launchURL) handleSQTRDebugModeWithURL(*launchURL);
}

// ---------------------------------------------------------------------------------------------
// The front end's operation queue

void APMMeasurement::setFrontEndOperationQueue(std::function<void(platform::Block)> queue) {
  FrontEndQueue& q = frontEndQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  // Replaces any earlier queue; an empty function makes later operations run inline.
  q.queue = std::move(queue);
}

void APMMeasurement::queueFrontEndOperation(platform::Block block) {
  // A null block is dropped.
  if (!block) return;
  std::function<void(platform::Block)> queue;
  {
    FrontEndQueue& q = frontEndQueue();
    std::lock_guard<std::mutex> lock(q.mutex);
    // Copied under the lock and called outside it, so the queue may call back in here without
    // deadlocking on the mutex.
    queue = q.queue;
  }
  if (queue) {
    queue(std::move(block));
  } else {
    // With no queue set, the block runs at once on the caller's thread.
    block();
  }
}

// ---------------------------------------------------------------------------------------------
// First open and updates

void APMMeasurement::reportFirstOpenOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  if (!database_) return;
  platform::Error error;
  // hasFirstOpen is empty when the query fails. The method then logs and returns, reporting
  // nothing and starting no session.
  const auto hasFirstOpen = database_->containsUserAttributeWithName("_fot", &error);
  if (!hasFirstOpen) {
    APMLog(1, kCodeFirstOpenQuery, "Failed to query first open property. Error", error.toObject());
    return;
  }
  // The stored previous count as a number, 0 when missing or unreadable.
  const int64_t count = storedCount(previousFirstOpenCount());
  const double start = initTimestamp();
  // A prewarmed launch of an app with scenes is not the user opening it: its session starts when
  // the first scene connects.
  const auto startSessionIfActive = [this, start] {
    if (osMajorVersion() >= 15 && APMAppHasSceneManifest() && APMIsProcessPrewarmed()) {
      reportSessionStartWhenSceneWillConnectOnWorkerQueue();
    } else if (isAppActive()) {
      reportSessionStartOnWorkerQueueWithTimestamp(start, false);
    }
  };

  if (*hasFirstOpen) {
    // When first open was already reported, the count is raised to at least "1" so later launches
    // know it happened. A larger count is kept.
    if (count < 1) setPreviousFirstOpenCount(std::string("1"));
    APMAnalyticsState::setDeferredAnalyticsCollection(std::nullopt);
    startSessionIfActive();
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(std::nullopt);
    return;
  }

  // fi is 1 when an earlier first open was counted or when the version equals the original
  // version, else 0. "_uwa" below is 1 - fi: count 0 with a changed version gives fi 0 and "_uwa"
  // 1.
  const int64_t fi = count >= 1 ? 1 : (isVersionSameAsOriginalVersion() ? 1 : 0);
  const int64_t storedFirstOpenMillis = persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  // A stored first-open time is preferred: 5000 ms gives a set time of 5.0 s. Zero means none, and
  // the launch time is used.
  const double fiSetTime = storedFirstOpenMillis != 0 ? static_cast<double>(storedFirstOpenMillis) / 1000.0 : start;
  setUserAttributeOnWorkerQueue(
      APMUserAttribute::initWithOrigin("auto", "_fi", APMValue::initWithInt64(fi), fiSetTime));
  platform::Error fiError;
  // The property is read back. If it is absent or the query fails, the method stops before "_f" is
  // logged.
  const auto hasFI = database_->containsUserAttributeWithName("_fi", &fiError);
  if (!hasFI) {
    APMLog(1, kCodeFirstOpenInstallQuery, "Failed to query first open after install property after setting it. Error",
           fiError.toObject());
    return;
  }
  if (!*hasFI) {
    APMLog(1, kCodeFirstOpenInstallSet, "Failed to set first open after install property");
    return;
  }

  const int64_t ms = platform::millisecondsFromSeconds(start);
  // The value is the launch time in milliseconds passed through
  // timestampMillisRoundedUpToNextHour; the set time is the launch time itself.
  setUserAttributeOnWorkerQueue(APMUserAttribute::initWithOrigin(
      "auto", "_fot", APMValue::initWithInt64(timestampMillisRoundedUpToNextHour(ms)), start));
  platform::Error fotError;
  const auto hasFOT = database_->containsUserAttributeWithName("_fot", &fotError);
  if (!hasFOT) {
    APMLog(1, kCodeFirstOpenQueryAfterSet, "Failed to query first open property after setting it. Error",
           fotError.toObject());
    return;
  }
  if (!*hasFOT) {
    APMLog(1, kCodeFirstOpenSet, "Failed to set first open property");
    return;
  }

  const platform::Dictionary screenParameters = APMScreenViewReporter::sharedInstance()->screenParameters();
  const auto config = remoteConfig();
  const bool efficient = config->efficientEngagementReportingEnabled();
  platform::Dictionary parameters;
  if (previousKVQAppID_ && !previousKVQAppID_->empty()) parameters["_pkvq"] = taggedString(*previousKVQAppID_);
  // A count below 1, which includes a negative one, is reported as 0; 3 stays 3.
  parameters["_pfo"] = taggedInt64(count < 1 ? 0 : count);
  parameters["_uwa"] = taggedInt64(1 - fi);
  // "_dac" appears only when deferred collection was recorded as true. The flag is cleared after
  // "_f" is built.
  if (const auto deferred = APMAnalyticsState::deferredAnalyticsCollection(); deferred && deferred->boolValue()) {
    parameters["_dac"] = taggedInt64(1);
  }
  if (efficient) parameters["_et"] = taggedInt64(1);
  // A null event from initWithOrigin is skipped without a log.
  if (const auto firstOpen = APMEvent::initWithOrigin("auto", false, "_f", start, 0, parameters)) {
    firstOpen->addScreenParameters(screenParameters);
    handleInternalEventOnWorkerQueue(firstOpen);
  }

  APMAnalyticsState::setDeferredAnalyticsCollection(std::nullopt);
  if (persistedConfig_) persistedConfig_->setLoadTimestampValue(std::nullopt);
  // The session start comes after "_f" has been handled.
  startSessionIfActive();
  // A separate "_e" with "_et" 1 is logged only while redundant engagement removal is off; "_fr"
  // is added when efficient reporting is on.
  if (!config->redundantEngagementRemovalEnabled()) {
    platform::Dictionary engagement{{"_et", taggedInt64(1)}};
    if (efficient) engagement["_fr"] = taggedInt64(1);
    if (const auto event = APMEvent::initWithOrigin("auto", false, "_e", start, 0, engagement)) {
      event->addScreenParameters(screenParameters);
      handleInternalEventOnWorkerQueue(event);
    }
  }
  // The first-open time is stored only after every check above passed. A failed run leaves it
  // unset for the next launch.
  if (persistedConfig_) persistedConfig_->setFirstOpenTimestampMilliseconds(ms);
  // The launch link counts as clicked just before the first open.
  reportStoredCampaignEventOnWorkerQueue(
      platform::Number::int64(ms == std::numeric_limits<int64_t>::min() ? ms : ms - 1));
  // Registration for ad network attribution is the last step. When it is not allowed, the opt-out
  // is logged instead.
  if (shouldAllowAdNetworkRegistration()) {
    registerAppForAdNetworkAttribution();
  } else {
    APMLog(7, kCodeAdNetworkOptOut, "Opted out of registration for ad network attribution");
  }
}

void APMMeasurement::reportStoredCampaignEventOnWorkerQueue(
    const std::optional<platform::Number>& clickTimestampMillis) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportStoredCampaignEventOnWorkerQueue:");
  const auto defaults = sharedDefaults();
  const auto stored = defaults->objectForKey(kAPMDeepLinkKey);
  // Nothing stored means nothing to report; no campaign event is made.
  if (!stored) return;
  const std::string* link = stored->asString();
  if (!link || link->empty()) {
    // Nothing to report; a value that is no link would otherwise hold the key for good and keep
    // the deferred deep link from being asked.
    APMRemoveStoredDeepLink();
    return;
  }
  const auto storedAt = defaults->numberForKey(kDeepLinkTimestampKey);
  // A missing time reads as 0 and never counts as expired, giving "_cc" -3600000 as traced in
  // APMLaunchLinkCampaignFor.
  const double storedSeconds = storedAt ? storedAt->doubleValue() : 0;
  const APMLaunchLinkCampaign campaign = APMLaunchLinkCampaignFor(
      *link, storedSeconds, APMIsStoredDeepLinkOlderThan(remoteConfig()->attributionCacheTTLInterval()));
  // Removed before the URL is handled, so each stored link is reported once.
  APMRemoveStoredDeepLink();
  handleOpenURLOnWorkerQueue(campaign.link, clickTimestampMillis, storedSeconds, campaign.extraParameters);
}

void APMMeasurement::reportAppUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  const auto identity = this->identity();
  // Both the identity and the persisted configuration are needed; without either, nothing is
  // compared or stored.
  if (!identity || !persistedConfig_) return;
  const auto persisted = persistedConfig_;
  reportVersionChange(
      identity->appVersion(), persisted->appVersion(),
      [persisted](const std::optional<std::string>& value) { persisted->setAppVersion(value); }, "_au", "_pv");
}

void APMMeasurement::reportOSUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  if (!persistedConfig_) return;
  const auto persisted = persistedConfig_;
  reportVersionChange(
      APMEnvironmentInfo::sharedInstance()->deviceOSVersion(), persisted->osVersion(),
      [persisted](const std::optional<std::string>& value) { persisted->setOSVersion(value); }, "_ou", "_po");
}

void APMMeasurement::reportVersionChange(const std::optional<std::string>& current,
                                         const std::optional<std::string>& stored,
                                         const std::function<void(const std::optional<std::string>&)>& store,
                                         const std::string& eventName, const std::string& parameterName) {
  // Equal versions, including both missing, change nothing.
  if (current == stored) return;
  store(current);
  // The new version is stored even when it is missing. The event is logged only when there was a
  // non-empty earlier version: stored "1.0" and current "1.1" store "1.1" and log "_au" with "_pv"
  // "1.0". A first run only stores.
  if (stored && !stored->empty()) APMLogInternalEvent("auto", eventName, {{parameterName, taggedString(*stored)}});
}

// ---------------------------------------------------------------------------------------------
// Foreground and background

void APMMeasurement::subscribeForAppForegroundBackgroundNotifications() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // Observers hold the engine weakly, so they neither keep it alive nor call into it once it is
  // gone.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  const auto observe = [&center, weak](const char* name,
                                       void (APMMeasurement::*handler)(const platform::Notification&)) {
    return center.addObserver(name, nullptr, [weak, handler](const platform::Notification& notification) {
      if (const auto engine = weak.lock()) ((*engine).*handler)(notification);
    });
  };
  std::lock_guard<std::mutex> lock(lifecycleObserversMutex_);
  // A component start retried after a failure subscribes once.
  if (observesForegroundBackground_) return;
  // The flag is set under the same lock as the registrations, so concurrent calls cannot both add
  // observers.
  observesForegroundBackground_ = true;
  lifecycleObservers_.push_back(
      observe(platform::kUIApplicationDidBecomeActiveNotification, &APMMeasurement::handleAppDidBecomeActiveEvent));
  lifecycleObservers_.push_back(
      observe(platform::kUIApplicationWillResignActiveNotification, &APMMeasurement::handleAppWillResignActiveEvent));
  lifecycleObservers_.push_back(observe(platform::kUIApplicationWillEnterForegroundNotification,
                                        &APMMeasurement::handleAppWillEnterForegroundNotification));
}

void APMMeasurement::unsubscribeFromLifecycleNotifications() {
  std::vector<platform::NotificationCenter::Token> tokens;
  {
    std::lock_guard<std::mutex> lock(lifecycleObserversMutex_);
    // The tokens are taken under the lock and removed after it is released.
    tokens.swap(lifecycleObservers_);
  }
  for (const auto token : tokens) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

void APMMeasurement::handleAppDidBecomeActiveEvent(const platform::Notification&) {
  // The refetch is posted only when the remote configuration's blocklistInternal() is true.
  // fetchSKANCV is posted on every activation.
  if (remoteConfig()->blocklistInternal()) {
    postWeakly("APMMeasurement:3972", [](APMMeasurement& engine) {
      const auto config = remoteConfig();
      // A configuration updated 3 days ago (259200 s) is younger than 604800 s and is not fetched.
      // The age is measured with fabs, so a last update in the future counts the same way.
      if (std::fabs(platform::now() - config->lastRemoteConfigUpdateTimestamp()) < kConfigRefetchAge) return;
      if (engine.isNetworkReadyForRequest()) {
        engine.fetchRemoteConfig();
      } else {
        APMLog(8, kCodeFetchPending, "Network operation is pending. Ignoring request to fetch configuration");
      }
    });
  }
  postWeakly("APMMeasurement:3979", [](APMMeasurement& engine) { engine.fetchSKANCV(); });
}

void APMMeasurement::handleAppWillResignActiveEvent(const platform::Notification&) {
  // Written now, since the app may be suspended soon; off the main thread, which never waits for
  // the disk (there the persisted configuration would only schedule its delayed write).
  if (const auto persisted = persistedConfig_) {
    platform::DispatchQueue::global()->async([persisted] { persisted->synchronizeToDisk(); });
  }
  APMLog(8, kCodeResignActive, "App will resign active state. Scheduling data upload");
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  if (const auto app = application()) {
    // When the system expires the task, it is ended through the engine if the engine still exists.
    const auto task = app->beginBackgroundTask(kBackgroundTaskName, [weak] {
      if (const auto engine = weak.lock()) engine->terminateBackgroundTask();
    });
    // The new task ID replaces the one held before.
    swapBackgroundTaskWithNewTaskID(task);
    APMLog(8, kCodeTaskStarted, "Background task started. Task ID", platform::Object::unsignedInteger(task));
  }
  // After the front end's work already queued, then on the worker queue.
  queueFrontEndOperation([weak] {
    if (const auto engine = weak.lock()) {
      engine->postWeakly("APMMeasurement:4025", [](APMMeasurement& alive) { alive.uploadData(); });
    }
  });
}

void APMMeasurement::handleAppWillEnterForegroundNotification(const platform::Notification&) {
  // Coming back to the foreground ends the background task begun on resigning active.
  terminateBackgroundTask();
}

// ---------------------------------------------------------------------------------------------
// The scene-connect session start

void APMMeasurement::reportSessionStartWhenSceneWillConnectOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartWhenSceneWillConnectOnWorkerQueue");
  // Below OS 13 no observer is added and no session is started here.
  if (osMajorVersion() < 13) return;
  // One observer for the first notification only: whoever takes the token removes it; the lock
  // holds a notification that arrives at once until the token is known.
  struct Once {
    std::mutex mutex;
    std::optional<platform::NotificationCenter::Token> token;
  };
  auto once = std::make_shared<Once>();
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  std::lock_guard<std::mutex> lock(once->mutex);
  // The lock on once->mutex is still held when addObserver returns. A notification arriving at
  // once waits for the token, and only the handler that swaps out a token removes the observer and
  // starts the session. Later deliveries find no token and return.
  once->token = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kUISceneWillConnectNotification, nullptr, [weak, once](const platform::Notification&) {
        std::optional<platform::NotificationCenter::Token> token;
        {
          std::lock_guard<std::mutex> inner(once->mutex);
          token.swap(once->token);
        }
        if (!token) return;
        platform::NotificationCenter::defaultCenter().removeObserver(*token);
        // The observer is removed even when the engine is gone; then no session is started.
        if (const auto engine = weak.lock()) engine->reportSessionStart();
      });
  // Removed with the other lifecycle observers when the engine goes first.
  std::lock_guard<std::mutex> observers(lifecycleObserversMutex_);
  // Kept with the other observer tokens, so unsubscribeFromLifecycleNotifications also removes it
  // if no scene ever connects.
  lifecycleObservers_.push_back(*once->token);
}
