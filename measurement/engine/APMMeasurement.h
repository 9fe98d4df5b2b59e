// APMMeasurement: the engine. One object per process owns the database, the remote configuration,
// identity, the audience evaluator, the session and search-ads reporters, the consent-string
// client, the timers and the network object, and does all its work on the serial worker queue
// "com.vorlix.vlxa.worker". The front end creates it once the app ID is known
// (initializeSharedInstanceWithAppID); everything else reaches it through sharedInstance().
//
// Life: created -> enabled or disabled (posted at once) -> components started on the first
// successful enable, once per process -> enabled and disabled any number of times. Disabling never
// stops components; it stops the upload timer and the reporters. A component start that fails
// switches collection off at once on the worker queue and leaves didInitializeComponents false,
// so the next enable tries the whole start again; blocks queued behind a failed start find no
// database and no components and do nothing.
//
// Threads. Fields belong to the worker queue unless noted. Public entry points (setEnabled,
// reportSessionStart, setSessionTimeoutInterval, reachabilityDidChange) only post to the worker
// queue and hold the engine weakly. The fields read from other threads (enabled, the started
// flag, the remote configuration, the background task) are atomics or behind a lock.
#ifndef MEASUREMENT_ENGINE_APMMEASUREMENT_H_
#define MEASUREMENT_ENGINE_APMMEASUREMENT_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/odm/APMPSMContext.h"
#include "platform/core/deployment.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url.h"
#include "platform/uikit/user_activity.h"
#include "platform/utilities/QPLNetwork.h"

class APMAlarm;
class APMAudienceEvaluator;
struct APMBundlingPass;
class APMDailyCounts;
class APMDatabase;
class APMEvent;
class APMIdentity;
class APMMetadataMemo;
class APMMonitor;
class APMPBMeasurementBundle;
class APMPersistedConfig;
class APMRawEventData;
class APMRawEventTimes;
class APMRemoteConfig;
class APMRemoteConfigExperiments;
class APMScheduler;
class APMSearchAdReporting;
class APMSKANConversionValues;
class APMSKANHost;
class APMSessionReporting;
class APMTCFClient;
class APMTCFFrontEnd;
class APMUserAttribute;
namespace platform {
class SKPaymentTransaction;
}

inline constexpr const char* kAPMWorkerQueueLabel = "com.vorlix.vlxa.worker";
// The worker-queue block of an event handed over by the front end. Text made once (the scheduler
// takes block IDs as strings, and an event passes it twice) and never destroyed: the worker queue
// may still run while the process ends.
inline const std::string& kAPMLogEventBlockID = *new std::string("APMMeasurement:2476");
inline constexpr const char* kAPMMeasurementTimerName = "Measurement timer";
// The host the network object watches for reachability (the upload host).
inline constexpr const char* kAPMReachabilityHost = platform::deployment::kAnalyticsHost;
// Shared-defaults key of the launch deep link.
inline constexpr const char* kAPMDeepLinkKey = "/vorlix/measurement/deep_link";
// Class names asked at run time.
inline constexpr const char* kAPMPublicAPIClassName = "VLXAnalytics";
inline constexpr const char* kAPMPlatformRemoteConfigClassName = "VLXRemoteConfig";

// What one call of bundleRawEvents did.
enum class APMBundlingOutcome {
  kBundleStored,       // a bundle went into the upload queue
  kAllSampledOut,      // every selected event was sampled out: the events were deleted, no bundle
  kAllRejected,        // every selected event was rejected (block-list, redundant engagement): deleted
  kUnreadableDropped,  // raw events whose rows or metadata cannot be read were deleted
  kNothingToBundle,    // no raw events are stored
  kFailed,             // the transaction rolled back; the raw events stay for a later pass
};
struct APMBundlingResult {
  APMBundlingOutcome outcome = APMBundlingOutcome::kFailed;
  // Raw events are still stored after the call (so an upload must stay scheduled); true when it
  // cannot be known.
  bool rawEventsRemain = true;
  // Whether an upload pass builds its next bundle: after a bundle was stored or a run of events
  // was all sampled out or all rejected (the run is gone, the next data waits behind it). Every
  // other outcome ends the pass's bundling.
  bool madeProgress() const {
    return outcome == APMBundlingOutcome::kBundleStored || outcome == APMBundlingOutcome::kAllSampledOut ||
           outcome == APMBundlingOutcome::kAllRejected;
  }
};

class APMMeasurement : public std::enable_shared_from_this<APMMeasurement>,
                       public QPLNetworkLoggerDelegate,
                       public QPLNetworkReachabilityDelegate {
 public:
  // ---- The process-wide engine ----
  // Makes the engine once per process, under the global lock. The first call sets the made-once
  // flag even with an empty app ID, which then leaves the process without an engine for good.
  static void initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const std::optional<std::vector<std::string>>& safelistedEvents);
  // The engine or null. Before creation, logs 23147 through the utilities logger when the public
  // API layer is linked.
  static std::shared_ptr<APMMeasurement> sharedInstance();
  static bool hasSharedInstance();
  static const std::shared_ptr<APMMonitor>& monitor();
  // The engine's configuration, or the default instance while there is none.
  static std::shared_ptr<APMRemoteConfig> remoteConfig();
  // Forgets the engine and the made-once flag (a relaunch inside one test). The old engine's
  // queued work still runs against the old object.
  static void resetSharedInstanceForTesting();
  // The front end the consent-string client reports to (installed by the front end's start-up
  // registration).
  static void setTCFFrontEnd(std::shared_ptr<APMTCFFrontEnd> frontEnd);

  // ---- Creation ----
  // Null for an empty app ID (23170). Makes the network object, the scheduler and the alarm.
  static std::shared_ptr<APMMeasurement> initWithAppID(
      const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
      const std::optional<std::vector<std::string>>& safelistedEvents,
      std::shared_ptr<APMRemoteConfigExperiments> experimentManager);
  // The designated initialiser: takes every collaborator. Posts the first enable decision.
  static std::shared_ptr<APMMeasurement> initWithDatabaseName(
      const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<QPLNetwork> network, std::shared_ptr<APMScheduler> scheduler,
      std::shared_ptr<APMAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated, const std::optional<std::vector<std::string>>& safelistedEvents,
      std::shared_ptr<APMRemoteConfigExperiments> experimentManager);
  ~APMMeasurement() override;
  APMMeasurement(const APMMeasurement&) = delete;
  APMMeasurement& operator=(const APMMeasurement&) = delete;

  // ---- Switching ----
  // NO when collection is deactivated; else the persisted state decides (1 on, 2 off); else the
  // start switch.
  bool shouldEnableMeasurement();
  // Posts setEnabledOnWorkerQueue, holding the engine weakly.
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  // Starts the components once; every later enable repeats the steps after them.
  bool startMeasurementOnWorkerQueue();
  bool didInitializeComponents() const { return didInitializeComponents_.load(); }
  void setDidInitializeComponents(bool value) { didInitializeComponents_.store(value); }

  // ---- Start-up steps ----
  bool shouldWipeDataWithAppID(const std::string& appID, const std::optional<std::string>& appIDFromKVQ,
                               const std::optional<std::string>& persistedAppIDFromKVQ);
  void setProspectiveConsentSettings();
  void updatePersistedAppIDFromKVQ();
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  void updateAdPersonalizationConsentFromNPAValue(const std::optional<platform::Number>& value);
  void updateConsentSettingsUtilWithRemoteConfig();
  void updateCachedAdCampaignInfoWithExistingVBRAIDProperty();
  void backfillSessionNumber();
  // 1 disables personalisation, 0 allows it; none when no source has a value.
  std::optional<platform::Number> shouldDisableAdPersonalization();

  // ---- Sessions ----
  void reportSessionStart();
  // Posts a session start at `timestamp` (the session reporter asks for one on activation).
  void reportSessionStartWithTimestamp(double timestamp, bool appInBackground);
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
  // The app's session timeout, to the session reporter; while there is none yet, to the persisted
  // store it reads when it is made.
  void setSessionTimeoutInterval(double seconds);

  // ---- Reset ----
  // Wipes everything collected and starts over as a new first open; runs synchronously on the
  // worker queue, so it must not be called there. An empty ID is refused (23167) unless analytics
  // storage is denied.
  bool resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID);
  bool wipeoutAnalyticsDataAndResetComponents();

  // ---- Event intake ----
  // Takes the origin, the public name, the parameters (plain objects) and the timestamp (seconds).
  using Interceptor = std::function<void(const std::string& origin, const std::string& name,
                                         const platform::Dictionary& parameters, double timestamp)>;
  // Hands the event to the worker queue (the block holds the engine strongly). Events handed over
  // one after the other with no other block of the scheduler between them are handled by the
  // first one's block as a group that commits once (group commit): each event's writes sit in
  // savepoints of one transaction, so that each stays all-or-nothing and a failing one rolls back
  // alone; what tells anyone of an event (after-commit actions, the event listeners, the upload
  // schedule) follows the group's commit. A lone event commits at once, in its own transactions.
  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const platform::Dictionary& parameters, double timestamp, bool enabled, bool ignoreEnabled,
                          bool ignoreInterceptor, Interceptor interceptor,
                          const std::optional<platform::Dictionary>& addedScreenParameters);
  void logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                       const platform::Dictionary& parameters, double timestamp, bool enabled,
                                       bool ignoreEnabled, bool ignoreInterceptor, const Interceptor& interceptor,
                                       const std::optional<platform::Dictionary>& addedScreenParameters);
  // The same with parameters the caller hands over (a waiting event's own): the event is made of
  // their entries unless an interceptor gets them; afterwards they are of no further use.
  void logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                       platform::Dictionary&& parameters, double timestamp, bool enabled,
                                       bool ignoreEnabled, bool ignoreInterceptor, const Interceptor& interceptor,
                                       const std::optional<platform::Dictionary>& addedScreenParameters);
  // A null event logs 23048 and schedules nothing.
  void logEvent(const std::shared_ptr<APMEvent>& event);
  void logEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event, bool notifyEventListeners);
  // Runs `block` once on the worker queue after everything handed to the engine before this call
  // has been handled, each event committed (or dropped by the pipeline). The front end gives back
  // its intake room and waits for a drained exit through it, so a write path that keeps handed-over
  // events waiting past their own worker block must run this block only after they are stored.
  // Without a worker queue the block runs at once.
  void runAfterAcceptedWork(platform::Block block);
  // ---- Event pipeline (worker queue) ----
  // The pipeline's entry: collection switch, safelist, background sessions, de-duplication,
  // session-start side effects, event editing (the edited event is written first, then the
  // events the scripts created), and at the end a new upload schedule.
  void handleEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // Events the engine and its reporters make: the default event parameters (none for "_err",
  // none of the "zub_" ones for "_cmp"), the pipeline, then the listeners with the same event.
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // Conditional user properties, then writeFilteredEventOnWorkerQueue for the event and every
  // event the conditional-user-property controller returns.
  void writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // Block-list, identifiers, conversion flag, the write transaction. With
  // `conditionalPropertiesFound`, the transaction first checks that no conditional user property
  // is stored; finding one (or failing to read), it writes nothing and sets the flag.
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event,
                                       bool* conditionalPropertiesFound = nullptr);
  // "_s": the session ID and number back-filled into earlier events; the "_ssr" marker written
  // before it when feature rollouts are set.
  void writeSessionStartEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // Null when a non-empty safelist does not hold the name (23174); a listed event comes back as a
  // copy with "qo_safelisted" = 1.
  std::shared_ptr<APMEvent> eventAfterSafelistingEvent(const std::shared_ptr<APMEvent>& event);
  // In the background only: "extend_session" starts or extends a session; an expired session
  // loses its "_sid", "_sno" and "_se" user properties.
  void processSessionFromEvent(const APMEvent& event);
  // False (drop) for a subscription purchase whose ID was stored before.
  bool dedupeSubscriptionEvent(const APMEvent& event);
  // True (drop) for an "_ssr" that repeats the stored feature-rollouts value; otherwise stores the
  // event's value.
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const APMEvent& event);
  // "_ae" with the stored feature-rollouts value as "_ffr" while one is stored.
  std::shared_ptr<APMEvent> appExceptionEventWithTamsorelFeatureRollouts(const std::shared_ptr<APMEvent>& event);
  // The front end's listeners, told of every recorded event (installed by the front end).
  static void setEventListenerNotifier(std::function<void(const std::shared_ptr<APMEvent>&)> notifier);
  static void notifyEventListeners(const std::shared_ptr<APMEvent>& event);
  // Whether the app is active: the screen-view reporter's flag. Tests and benchmarks answer in its
  // place with setAppActiveQuery (no activation's side effects); an empty function restores it.
  static void setAppActiveQuery(std::function<bool()> query);
  static bool isAppActive();

  // ---- Event write transaction (worker queue) ----
  // One exclusive transaction: lifetime value, daily limits and counters (kept even when the
  // event is rejected), real-time decision, then writeEvent. False when it rolled back. The
  // side effects outside the database (the unmatched-first-open flag, the identity's "_lair"
  // request, the keychain's first-open count, "_fx", the "Event logged" line) follow its commit.
  bool writeEventTransactionOnWorkerQueue(const std::shared_ptr<APMEvent>& event,
                                          bool* conditionalPropertiesFound = nullptr);
  bool updateLifetimeValueWithEvent(const APMEvent& event);
  // Daily limits; counts the event whether it passes or not. True: store it.
  bool shouldProcessEvent(const APMEvent& event, APMDailyCounts& dailyCounts, bool isPublicEvent);
  // Real-time decision; clears a real-time flag over its limit and marks debug-mode events.
  bool isRealtimeEvent(APMEvent& event, const APMDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(APMEvent& event);
  // Name cardinality, metadata bundle (stored once per fingerprint), stored-event limit, the raw
  // event. Runs inside the write transaction.
  bool writeEvent(APMEvent& event, bool isPublicEvent, bool isRealtime);
  // The metadata bundle: platform, app, identity, consent, device and the given user attributes
  // (followed by the stored "_npa" when they lack it). `hasUserID`: an "_id" property is set.
  std::shared_ptr<APMPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<std::shared_ptr<const APMUserAttribute>>& userAttributes, bool hasUserID);
  // After the commit: clears the unmatched-first-open flag and schedules "_fx" (real-time) at
  // `timestamp` with "_pfo" and "_uwa".
  void logFirstOpenConsentedEvent(double timestamp, bool firstInstallBelowOne);

  // ---- Bundling (worker queue; APMBundleBuilder.h) ----
  // Builds at most one bundle from the oldest raw events in one transaction and stores it in the
  // upload queue; the answer says what happened and whether raw events are left.
  APMBundlingResult bundleRawEvents();
  // An upload pass's bundling: bundleRawEvents until it makes no progress or has run `maxBundles`
  // times. The bundles of the pass commit together (each still all-or-nothing on its own, a
  // savepoint of the pass's transaction), and what a bundle changes outside the database (the
  // consent signals it was compared with, the health sample it took, the personalised-ads update)
  // follows that commit while the pass's later bundles already see it. True when the bundling
  // failed: a bundle rolled back or the pass's commit failed.
  bool bundleRawEventsForUploadPass(int32_t maxBundles);

  // ---- Default event parameters ----
  // None clears them all.
  void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters);
  void handleSetDefaultEventParametersOnWorkerQueue(const std::optional<platform::Dictionary>& parameters,
                                                    bool backfillEvents);
  bool shouldBackfillEvents();
  void backfillEventsWithParameters(const platform::Dictionary& parameters, bool isPublic,
                                    const std::function<bool(const APMRawEventData&)>& eventFilter);
  void backfillSessionID(int64_t sessionID, int64_t sessionNumber);
  double backfillStartTimestampForSessionID(int64_t sessionID);
  platform::Dictionary parametersWithAddedDefaultEventParameters(const platform::Dictionary& parameters);

  // ---- User properties ----
  // Null logs 23079 (set) or 23074 (remove) and schedules nothing.
  void setUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute);
  void removeUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute);
  // Stores the property unless collection is off (23081).
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute);
  // False when the property was not stored; `refusedByLimit` (may be null) tells a refusal by the
  // user-property limits apart from a failed database step.
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute,
                                              bool* refusedByLimit = nullptr);
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute);
  // Callbacks run on the global queue, never on the worker queue.
  void userAttributeWithName(const std::string& name,
                             std::function<void(std::shared_ptr<const APMUserAttribute>)> callback);
  void userPropertiesIncludingInternal(bool includingInternal, std::function<void(platform::Dictionary)> callback);
  void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback);
  // The completion runs on the worker queue; failures are engine errors of code 13.
  void sessionIDWithCompletion(std::function<void(int64_t, std::optional<platform::Error>)> completion);
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  bool hasUserPropertyUserIDOnWorkerQueue();

  // ---- Conversion user data ----
  void setUserData(const platform::Dictionary& userData);
  void setUserDataOnWorkerQueue(const platform::Dictionary& userData);
  void initiateODM1ProtocolWithUserData(const platform::Dictionary& userData);

  // ---- Other questions ----
  bool shouldAllowAdNetworkRegistration();
  std::optional<std::string> previousFirstOpenCount();
  void setPreviousFirstOpenCount(const std::optional<std::string>& count);
  // Seconds; read on the worker queue (a caller elsewhere waits for it there).
  double firstOpenTimestamp();
  bool hasDataToUpload();
  bool removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& rowIDs);

  // ---- Helpers ----
  // (ms / 3,600,000, truncated) * 3,600,000 + 3,600,000.
  static int64_t timestampMillisRoundedUpToNextHour(int64_t milliseconds);
  std::optional<platform::Dictionary> fileAttributesForPath(const std::string& path);
  // The network object's reachability changed: re-plan the upload.
  void reachabilityDidChange() override;
  void QPLNetwork_logWithLevel(int level, int messageCode, const std::string& message,
                               const platform::Array& contexts) override;
  void tcfClientSetConsentFromData();
  static bool isTamsorelRemoteConfigSDKPresent();

  // ---- Lifecycle (APMMeasurement+Lifecycle.cc) ----
  // Observes the app's did-finish-launching notification for the rest of the process: a start-up
  // registration, so that the launch is seen before any engine exists.
  static void subscribeForAppDidFinishLaunchingNotifications();
  // Main thread: makes the screen-view reporter, so it watches the app from its launch on, and
  // stores the launch link the notification carries.
  static void handleAppDidFinishLaunching(const platform::Notification& notification);
  // Stores the launch URL of the notification's options (APMStoreDeepLink).
  static void handleStoredURLAfterAppLaunchWithNotification(const platform::Notification& notification);
  // The front end's operation queue (installed by the front end's start-up registration): work
  // queued there runs after the front end's calls already queued. Without one, a block runs at once.
  static void setFrontEndOperationQueue(std::function<void(platform::Block)> queue);
  static void queueFrontEndOperation(platform::Block block);
  // First open of the installation ("_fi", "_fot", "_f", "_e"), or the session start of a later
  // launch; run at each component start and after a reset.
  void reportFirstOpenOnWorkerQueue();
  // The campaign event of a stored launch link (consumed once; an expired one is reported as
  // "(not set)").
  void reportStoredCampaignEventOnWorkerQueue(const std::optional<platform::Number>& clickTimestampMillis);
  // "_au" and "_ou" with the previous version when the stored one changed.
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  // Observes did-become-active, will-resign-active and will-enter-foreground until the engine is
  // released (once per engine).
  void subscribeForAppForegroundBackgroundNotifications();
  // Main thread.
  void handleAppDidBecomeActiveEvent(const platform::Notification& notification);
  // Writes the persisted configuration, begins the background task and queues the upload behind
  // the front end's work.
  void handleAppWillResignActiveEvent(const platform::Notification& notification);
  void handleAppWillEnterForegroundNotification(const platform::Notification& notification);
  // The session starts when the first scene connects (a prewarmed launch).
  void reportSessionStartWhenSceneWillConnectOnWorkerQueue();
  // Drops a stored launch deep link older than the attribution cache time.
  void dropExpiredLaunchDeepLinkOnWorkerQueue();

  // ---- On-device conversion measurement (APMMeasurement+OnDeviceMeasurement.cc) ----
  void checkPSMDependencyOnWorkerQueue();
  void checkODM2DependencyOnWorkerQueue();
  void maybeDeleteExpiredPSMValueOnWorkerQueue();
  // Follow-ups of an upload or a configuration answer.
  void retrievePSMResponse();
  void updateAdsOnDeviceConversionMeasurement();
  // Writes `event` through the event path with `writes` run first inside the event's own write
  // transaction, so that they and the event commit together or not at all. When the event reaches
  // no write transaction (blocked) `writes` commits in a transaction of its own; without a database
  // nothing is written. `writes` must not open a transaction. Answers whether `writes` committed.
  bool writeEventWithPrecedingWritesOnWorkerQueue(const std::shared_ptr<APMEvent>& event,
                                                  const std::function<bool()>& writes);

  // ---- Campaigns, deep links and SKAdNetwork (APMMeasurement+Campaigns.cc) ----
  bool shouldAllowRequestDeferredDeepLink();
  void requestDeferredDeepLink();
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds);
  // Follow-ups of an upload (SKAdNetwork) and the server-side tagging preview headers (none while
  // the debug mode that sets them is off).
  void scheduleSKANCVFetchAfterDataUpload();
  bool isInFirstSKANPostbackWindow();
  static std::optional<platform::Dictionary> SQTRPreviewHeaders();
  // The campaign event and record of a URL, with the extra parameters (strings and numbers) of a
  // stored launch link or a deferred deep link; `url` need not parse (then only the extra
  // parameters count). Worker queue.
  void handleOpenURLOnWorkerQueue(const std::string& url, const std::optional<platform::Number>& clickTimestampMillis,
                                  double storedSeconds, const platform::Dictionary& extra);
  // Posts the attribution of a non-empty URL to the worker queue (block "APMMeasurement:502").
  void handleOpenURL(const std::string& url, const std::optional<platform::Number>& clickTimestampMillis,
                     double eventTimestampInSeconds);
  // Click identifiers may be used: below iOS 14, with an advertising ID, or tracking authorised.
  bool shouldAllowClickID();
  // The deferred deep-link answer (worker queue).
  void deferredDeepLinkCompletionHandler(const std::optional<QPLHTTPResponse>& response, const platform::Data& body,
                                         const std::optional<platform::Error>& error);
  // Hands the answer's link to the app delegate on the main queue, then attributes it.
  void handleDeferredDeepLinkInfo(const platform::Dictionary& info);
  // Main thread: whether the app delegate took the URL (application:openURL:options:).
  static bool sendDeepLinkURLToAppDelegateOnMainThread(const platform::URL& url,
                                                       const std::optional<platform::Dictionary>& options);
  // The web page URL of a browsing-the-web activity, else none (logged).
  static std::optional<platform::URL> deepLinkFromUserActivity(const platform::UserActivity* userActivity);
  // "sqtr_debug_enable" 1 or 0 switches the server-side-tagging debug mode and its preview headers.
  static void handleSQTRDebugModeWithURL(const platform::URL& url);
  static void resetSQTRPreviewHeadersForTesting();
  void registerAppForAdNetworkAttribution();
  void fetchSKANCV();
  void maybeFetchSKANCVAfterReachabilityChange();
  // A conversion-value fetch waits for the network (the engine then listens to reachability).
  bool isWaitingForNetworkForSKAN() const;
  // The conversion values' state, made on first use (worker queue).
  const std::shared_ptr<APMSKANConversionValues>& SKANConversionValues();
  void setSKANRetryCount(int32_t count) { SKANRetryCount_ = count; }

  // ---- Upload (worker queue unless said otherwise) ----
  // A queued bundle and the row ID of its queue row.
  using UploadBundles = std::vector<std::pair<std::shared_ptr<APMPBMeasurementBundle>, int64_t>>;
  // (Re)arms or cancels the upload alarm from the times of the newest data, the last success, the
  // last failure and the server's back-off. Called after every handled event, at start-up, on
  // reachability changes and after every upload or configuration answer.
  void updateSchedule();
  // Seconds since 1970 of the next upload; 0: none.
  double nextUploadingTime();
  // The same from the raw events' and the queue's answers already read with the question whether
  // there is data to upload (defined with the upload schedule).
  struct ScheduleAnswers;
  // updateSchedule with the schedule's answers already read (none: read them).
  void updateScheduleWithRead(const std::shared_ptr<const ScheduleAnswers>& read);
  double nextUploadingTime(const ScheduleAnswers& answers);
  // While one lives (worker queue), every event write transaction reads what the upload schedule
  // asks after its last write; updateSchedule after the commit uses the last such read while no
  // write of this connection came after it, instead of a read transaction of its own.
  class ScheduleReadsInWriteTransactions {
   public:
    explicit ScheduleReadsInWriteTransactions(APMMeasurement& engine);
    ~ScheduleReadsInWriteTransactions();
    ScheduleReadsInWriteTransactions(const ScheduleReadsInWriteTransactions&) = delete;
    ScheduleReadsInWriteTransactions& operator=(const ScheduleReadsInWriteTransactions&) = delete;

   private:
    APMMeasurement& engine_;
    const bool outer_;
  };
  // Uploads now when connected and data is waiting, else updateSchedule.
  void uploadDataOrRegisterAlarm();
  // One upload pass: bundles raw events, posts the oldest queued bundles that belong together as
  // one batch, or fetches the configuration when it has expired and nothing is queued. Run by the
  // alarm, after a success with more data waiting, and when the app resigns active. Never runs
  // while uploads are suspended or the server asked to back off.
  void uploadData();
  // No request of the engine and no upload of the network client in flight.
  bool isNetworkReadyForRequest();
  bool shouldUseBackgroundSession();
  // The longest leading run of bundles of `appID` whose advertising ID (or, with a vendor ID, vendor
  // ID) is absent or equal; empty when both IDs are given (23042).
  UploadBundles filteredBundlesWithCompatibleAppID(const std::string& appID,
                                                   const std::optional<std::string>& resettableDeviceID,
                                                   const std::optional<std::string>& vendorDeviceID,
                                                   const UploadBundles& bundlesToUpload);
  void networkUploadCompletionHandlerWithResponse(const std::optional<QPLHTTPResponse>& response,
                                                  const std::optional<platform::Error>& error);
  void incrementRetryCounter();
  void setUploadInProgressWithBundleIDs(const std::vector<int64_t>& rowIDs);
  const std::vector<int64_t>& uploadingBundleIDs() const { return uploadingBundleIDs_; }
  int64_t lastEventEndTimestampMsec() const { return lastEventEndTimestampMsec_; }
  int32_t SKANRetryCount() const { return SKANRetryCount_; }
  // Any thread.
  bool isNetworkRequestPending() const { return isNetworkRequestPending_.load(); }
  void setIsNetworkRequestPending(bool pending) { isNetworkRequestPending_.store(pending); }

  // ---- Configuration fetch (worker queue) ----
  // The conditional GET of the configuration; shares the upload's one-request rule, failure and
  // back-off times.
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(const std::optional<QPLHTTPResponse>& response,
                                                 const platform::Data& body,
                                                 const std::optional<platform::Error>& error);

  // ---- Background task (any thread) ----
  // The platform background task the engine holds (a UIBackgroundTaskIdentifier; 0, the invalid
  // identifier, when none). Swapping puts in a new one and ends the one it replaces; terminating,
  // when a task is held, writes the persisted configuration to disk and ends it (without one it
  // does nothing: the schedule asks after every event).
  uint64_t backgroundUpdateTask() const { return backgroundUpdateTask_.load(); }
  void swapBackgroundTaskWithNewTaskID(uint64_t taskID);
  void terminateBackgroundTask();

  // ---- Purchases ----
  // The App Store receipt's original application version is the running build's (true on the
  // simulator and with a sandbox receipt); first open asks it.
  bool isVersionSameAsOriginalVersion();
  // Keeps, on the worker queue, the purchased transactions not seen before (by fingerprint, stored
  // in the database), in their order; one whose fingerprint is missing or cannot be stored is kept
  // unchecked. The callback gets them on the global queue; without an engine, never.
  using PurchaseTransactions = std::vector<std::shared_ptr<const platform::SKPaymentTransaction>>;
  void filterPurchaseTransactions(const PurchaseTransactions& transactions,
                                  std::function<void(const PurchaseTransactions&)> callback);

  // ---- Accessors ----
  const std::string& appID() const { return appID_; }
  const std::string& databaseName() const { return databaseName_; }
  const std::shared_ptr<APMScheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }
  const std::shared_ptr<QPLNetwork>& network() const { return network_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  // Worker queue.
  const std::shared_ptr<APMDatabase>& database() const { return database_; }
  const std::shared_ptr<APMAudienceEvaluator>& audience() const { return audience_; }
  const std::shared_ptr<APMSessionReporting>& sessionReporter() const { return sessionReporter_; }
  const std::shared_ptr<APMSearchAdReporting>& searchAdReporter() const { return searchAdReporter_; }
  const std::shared_ptr<APMTCFClient>& tcfClient() const { return tcfClient_; }
  const std::shared_ptr<APMPSMContext>& ODM1Context() const { return ODM1Context_; }
  void setODM1Context(std::shared_ptr<APMPSMContext> context) { ODM1Context_ = std::move(context); }
  const std::optional<std::string>& previousKVQAppID() const { return previousKVQAppID_; }
  bool shouldRequestDeferredDeepLinkAfterConfigFetch() const { return shouldRequestDeferredDeepLinkAfterConfigFetch_; }
  bool shouldUpdateNPAUserProperty() const { return shouldUpdateNPAUserProperty_; }
  void setShouldUpdateNPAUserProperty(bool value) { shouldUpdateNPAUserProperty_ = value; }
  bool foundAdPersonalizationPlistFlag() const { return foundAdPersonalizationPlistFlag_.load(); }
  // Any thread.
  std::shared_ptr<APMIdentity> identity() const;
  std::shared_ptr<APMRemoteConfig> engineRemoteConfig() const;
  bool enabled() const { return enabled_.load(); }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_; }
  const std::optional<std::vector<std::string>>& safelistedEvents() const { return safelistedEvents_; }
  double initTimestamp() const { return initTimestamp_.load(); }
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }

  // Tests and benchmarks: the most events one group commits together (at least 1; 1 gives every
  // event its own transactions).
  static void setMaxEventsPerGroupForTesting(size_t count);
  static constexpr size_t kMaxEventsPerGroup = 256;
  // A group also ends, and commits, once it has taken this long (real time): on a slow or starved
  // store the events that waited first are not held back from disk for a whole group's work.
  // Tests set 0 (every event commits on its own once its group has one).
  static void setMaxGroupSecondsForTesting(double seconds);
  static constexpr double kMaxGroupSeconds = 0.25;

  // Tests: called with the name of every component-start step and every not-yet-built step as
  // it is reached (on the worker queue). An empty function removes it.
  static void setStepObserverForTesting(std::function<void(const std::string& step)> observer);

 private:
  struct PassKey {};

 public:
  APMMeasurement(PassKey, std::string databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
                 std::shared_ptr<QPLNetwork> network, std::shared_ptr<APMScheduler> scheduler,
                 std::shared_ptr<APMAlarm> alarm, std::string appID, bool isAnalyticsCollectionEnabled,
                 bool isAnalyticsCollectionDeactivated, std::optional<std::vector<std::string>> safelistedEvents,
                 std::shared_ptr<APMRemoteConfigExperiments> experimentManager);

 private:
  friend class APMBundleBuilder;
  // The component start, in its fixed order; false at the first step that fails.
  bool initializeComponentsOnWorkerQueue();
  // Opens the database: a second try when the first fails, and after a busy file (another process
  // held it past the busy wait) up to two more, each after a short wait (logged, 23330, level 5);
  // nothing when every try failed.
  std::shared_ptr<APMDatabase> openDatabaseOnWorkerQueue();
  // Hands `step` followed by `name` to the step observer; without one it costs a flag test.
  static void noteStep(std::string_view step, std::string_view name = {});
  // Posts `block` to the worker queue holding the engine weakly.
  void postWeakly(const std::string& blockID, std::function<void(APMMeasurement&)> block);
  // Runs `action` once the write transaction in progress commits (dropped when it rolls back);
  // outside one at once. Inside a group (group commit) it waits for the group's commit; an action
  // whose effect later events read (`laterEventsReadIt`) then ends the group after its event, so
  // that the next event sees it as it would after a commit of its own.
  void runAfterCommit(std::function<void()> action, bool laterEventsReadIt = true);
  // Whether the database still has the write transaction open (SQLite ends it by itself after
  // some failures).
  bool isWriteTransactionOpen() const;
  // Sets "_lair" inside the write transaction; the identity's request is cleared after commit.
  bool setLastAdvertisingIDResetUserPropertyInTransaction();
  // Stores `current` and logs `eventName` with `parameterName` = the stored version when they
  // differ and a non-empty version was stored.
  void reportVersionChange(const std::optional<std::string>& current, const std::optional<std::string>& stored,
                           const std::function<void(const std::optional<std::string>&)>& store,
                           const std::string& eventName, const std::string& parameterName);
  void unsubscribeFromLifecycleNotifications();
  // Event editing: writes the edited event (the unedited one when editing fails or its result is
  // no valid event), then the valid events the scripts created.
  void writeEventThroughEditing(const std::shared_ptr<APMEvent>& event);

  const std::string databaseName_;
  std::atomic<bool> didInitializeComponents_{false};
  std::mutex initializeComponentsLock_;
  const std::shared_ptr<APMAlarm> alarm_;
  std::shared_ptr<APMAudienceEvaluator> audience_;
  std::shared_ptr<APMDatabase> database_;
  mutable std::mutex sharedFieldsMutex_;  // guards identity_ and remoteConfig_
  std::shared_ptr<APMIdentity> identity_;
  std::shared_ptr<APMRemoteConfig> remoteConfig_;
  const std::shared_ptr<QPLNetwork> network_;
  const std::shared_ptr<APMPersistedConfig> persistedConfig_;
  const std::shared_ptr<APMScheduler> scheduler_;
  std::shared_ptr<APMSessionReporting> sessionReporter_;
  std::shared_ptr<APMSearchAdReporting> searchAdReporter_;
  const std::shared_ptr<APMRemoteConfigExperiments> experimentManager_;
  std::shared_ptr<APMPSMContext> ODM1Context_;
  std::optional<std::string> previousKVQAppID_;
  std::atomic<double> initTimestamp_{0};
  double suspendedUploadTimestamp_ = 0;
  const std::string appID_;
  const std::optional<std::vector<std::string>> safelistedEvents_;
  // Set by the decision, which the front end asks from its own queue.
  std::atomic<bool> foundAdPersonalizationPlistFlag_{false};
  bool shouldUpdateNPAUserProperty_ = false;
  bool shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
  std::shared_ptr<APMTCFClient> tcfClient_;
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  const bool isAnalyticsCollectionEnabled_;
  const bool isAnalyticsCollectionDeactivated_;
  // The write transaction in progress (worker queue): its after-commit actions, and whether one of
  // them is read by later events.
  bool inWriteTransaction_ = false;
  std::vector<std::function<void()>> afterCommitActions_;
  bool afterCommitReadByLaterEvents_ = false;

  // Group commit (APMMeasurement+GroupCommit.cc). The events handed over and not yet handled, in
  // hand-over order, each with the number of its worker-queue block (any thread, under the mutex).
  struct WaitingEvent {
    std::string origin;
    bool isPublicEvent = false;
    std::string name;
    platform::Dictionary parameters;
    double timestamp = 0;
    bool enabled = false;
    bool ignoreEnabled = false;
    bool ignoreInterceptor = false;
    Interceptor interceptor;
    std::optional<platform::Dictionary> addedScreenParameters;
    uint64_t blockNumber = 0;
    bool taken = false;
    // Blocks that wait for this event to be stored (runAfterAcceptedWork), run once its group
    // has committed; a block of their own between two events would split the group.
    std::vector<platform::Block> afterHandled{};
  };
  std::mutex waitingEventsMutex_;
  std::deque<std::shared_ptr<WaitingEvent>> waitingEvents_;
  // The block of `event`: handles it, with the events waiting right behind it as one group.
  void handleWaitingEventsOnWorkerQueue(const std::shared_ptr<WaitingEvent>& event);
  // Takes `event` and the events whose blocks directly follow its block (none when an earlier
  // group took it).
  std::vector<std::shared_ptr<WaitingEvent>> takeWaitingEvents(const std::shared_ptr<WaitingEvent>& event);
  // Hands the event's parameters over to the engine's event: released after it anyway.
  void handleWaitingEvent(WaitingEvent& event);
  // Handles events from `*next` on in one group transaction until they end, an event's committed
  // state is read by the next one, or the transaction is lost; then commits.
  void handleEventGroup(const std::vector<std::shared_ptr<WaitingEvent>>& events, size_t* next);
  // Worker queue: a group is being handled; it ends after the current event; the listeners' events
  // and (below) the upload schedule's reads that wait for its commit.
  bool inEventGroup_ = false;
  bool endEventGroup_ = false;
  std::vector<std::shared_ptr<APMEvent>> groupListenerEvents_;
  // The writes the write transaction of one event runs first (writeEventWithPrecedingWrites...);
  // taken once by that event's transaction.
  std::function<bool()> takePrecedingWrites(const APMEvent& event);
  const APMEvent* precedingWritesEvent_ = nullptr;
  std::function<bool()> precedingWrites_;

  // Upload (worker queue, except the two atomics).
  // The end of a pass that sent nothing: the schedule is re-armed, and when data is left the pass
  // counts as a failed attempt, so the retry steps space the next ones.
  void endUploadPassWithoutRequest();
  // Seconds of the suspension left (0: not suspended); clears a suspension that is over.
  double uploadSuspensionSecondsLeft();
  // Seconds of the server's back-off left (0: none), counted in elapsed time: device uptime since
  // the failure that started it. A back-off this process did not start (an earlier launch stored
  // it) takes what the wall clock says has passed since then, at least none and at most all of
  // it, once; from there uptime counts. A back-off found over is cleared.
  double backoffSecondsLeft();
  // Starts the server's back-off at the wall-clock time `now` (persisted) and at the uptime of
  // this moment.
  void startBackoff(double now);
  // Stores a configuration answer's body in one transaction; false when it was refused or not stored.
  bool storeRemoteConfigFromBody(const platform::Data& body);
  std::vector<int64_t> uploadingBundleIDs_;
  // The back-off being counted: the persisted wall-clock start it belongs to and the uptime it
  // counts from (none while not counted, or when the uptime could not be read).
  double backoffStartTimestamp_ = 0;
  std::optional<double> backoffStartUptime_;
  // The largest bundle end time (ms) of the batch in flight, and of the bundles uploaded so far.
  int64_t uploadingEndTimestampMsec_ = 0;
  int64_t lastEventEndTimestampMsec_ = 0;
  int32_t SKANRetryCount_ = 0;
  std::shared_ptr<APMSKANHost> SKANHost_;
  std::shared_ptr<APMSKANConversionValues> SKANConversionValues_;
  std::atomic<bool> isNetworkRequestPending_{false};
  std::atomic<uint64_t> backgroundUpdateTask_{0};
  // The lifecycle notifications observed (any thread; removed on release), and whether the
  // foreground and background ones are among them.
  std::mutex lifecycleObserversMutex_;
  std::vector<platform::NotificationCenter::Token> lifecycleObservers_;
  bool observesForegroundBackground_ = false;
  // The stored raw events' latest time and real-time mark, kept between schedules (made on first use).
  std::shared_ptr<APMRawEventTimes> rawEventTimes_;
  // The upload pass whose bundles commit together, while one runs (bundleRawEventsForUploadPass).
  APMBundlingPass* bundlingPass_ = nullptr;
  // The schedule's reads inside write transactions (ScheduleReadsInWriteTransactions): whether
  // they are asked for, and the last committed read with the connection's count of changed rows
  // when it was taken.
  bool readsScheduleInWriteTransactions_ = false;
  std::shared_ptr<const ScheduleAnswers> scheduleReadCommitted_;
  std::vector<std::shared_ptr<const ScheduleAnswers>> groupScheduleReads_;
  int64_t scheduleReadChanges_ = 0;
  // Inside a write transaction, after its last write: reads the schedule's answers into `read`
  // when asked for (none when a read failed). False when the read ended the transaction (an
  // error SQLite rolls back on).
  bool readScheduleInWriteTransaction(std::shared_ptr<const ScheduleAnswers>* read);
  // After that transaction: a committed read is kept; a rolled-back one is dropped together with
  // the raw events' times it moved.
  void keepScheduleReadOfWriteTransaction(std::shared_ptr<const ScheduleAnswers> read, bool committed);
  // The committed read, taken, when no write of this connection came after it.
  std::shared_ptr<const ScheduleAnswers> takeScheduleRead();
  // The schedule's reads: the queue's summary and the raw events' times; none when one failed.
  std::optional<ScheduleAnswers> readScheduleAnswers();
  // The last stored event's encoded metadata, reused while its inputs repeat (made on first use).
  std::shared_ptr<APMMetadataMemo> metadataMemo_;
};

// The launch deep link in the shared user defaults: stored with the time it was stored; older
// than `seconds` when a time is stored and now lies more than that away from it, either way;
// expired when older than the attribution cache time (removing it answers whether it was).
void APMStoreDeepLink(const std::string& link);
bool APMIsStoredDeepLinkOlderThan(double seconds);
void APMRemoveStoredDeepLink();
bool APMRemoveExpiredStoredDeepLink();
// What a stored launch link reports: the link text, "(not set)" once expired, and the extra
// parameters handed on with it: "_cc" the start of the hour before the one it was stored in
// (milliseconds), or, once expired, "_cc" = 1 with "utm_source" and "utm_medium" "(not set)".
struct APMLaunchLinkCampaign {
  std::string link;
  platform::Dictionary extraParameters;
};
APMLaunchLinkCampaign APMLaunchLinkCampaignFor(const std::string& link, double storedSeconds, bool expired);
// A launch the platform prewarmed: the environment value "ActivePrewarm" is true.
bool APMIsProcessPrewarmed();
// The main bundle's Info.plist declares scenes ("UIApplicationSceneManifest").
bool APMAppHasSceneManifest();

// Adds the entries of `from` (string values) to `headers`, later entries replacing earlier ones;
// an entry that cannot go on the wire (a control character in its value, a name that is no
// field name) is left out and logged (23149).
void APMAddSendableHeaders(const std::optional<platform::Dictionary>& from, QPLNetworkHeaders& headers);

// Whether the daily real-time limit applies to the event: never in debug mode, nor to "_iap",
// "_f", "_dcu" and "_fx".
bool APMIsSubjectToRealtimeLimit(const APMEvent& event);
// Whether the real-time limit of "_dcu" applies: to "_dcu" only, never in debug mode.
bool APMIsSubjectToDCURealtimeLimit(const APMEvent& event);

#endif  // MEASUREMENT_ENGINE_APMMEASUREMENT_H_
