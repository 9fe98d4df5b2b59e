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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/deployment.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/utilities/QPLNetwork.h"

class APMAlarm;
class APMAudienceEvaluator;
class APMDatabase;
class APMEvent;
class APMIdentity;
class APMMonitor;
class APMPersistedConfig;
class APMRawEventData;
class APMRemoteConfig;
class APMRemoteConfigExperiments;
class APMScheduler;
class APMSearchAdReporting;
class APMSessionReporting;
class APMTCFClient;
class APMTCFFrontEnd;
class APMUserAttribute;

inline constexpr const char* kAPMWorkerQueueLabel = "com.vorlix.vlxa.worker";
inline constexpr const char* kAPMMeasurementTimerName = "Measurement timer";
// The host the network object watches for reachability (the upload host).
inline constexpr const char* kAPMReachabilityHost = platform::deployment::kAnalyticsHost;
// Shared-defaults key of the launch deep link.
inline constexpr const char* kAPMDeepLinkKey = "/vorlix/measurement/deep_link";
// Class names asked at run time.
inline constexpr const char* kAPMPublicAPIClassName = "VLXAnalytics";
inline constexpr const char* kAPMPlatformRemoteConfigClassName = "VLXRemoteConfig";

// The state of an opaque private-set-membership flow; the engine only keeps it.
class APMPSMContext {
 public:
  bool isPSMRequestPostponed() const { return isPSMRequestPostponed_; }
  void setIsPSMRequestPostponed(bool postponed) { isPSMRequestPostponed_ = postponed; }

 private:
  bool isPSMRequestPostponed_ = false;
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
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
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
  // Hands the event to the worker queue (the block holds the engine strongly).
  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const platform::Dictionary& parameters, double timestamp, bool enabled, bool ignoreEnabled,
                          bool ignoreInterceptor, Interceptor interceptor,
                          const std::optional<platform::Dictionary>& addedScreenParameters);
  void logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                       const platform::Dictionary& parameters, double timestamp, bool enabled,
                                       bool ignoreEnabled, bool ignoreInterceptor, const Interceptor& interceptor,
                                       const std::optional<platform::Dictionary>& addedScreenParameters);
  // A null event logs 23048 and schedules nothing.
  void logEvent(const std::shared_ptr<APMEvent>& event);
  void logEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event, bool notifyEventListeners);
  // The event pipeline's entry.
  void handleEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // Conditional user properties, then writeFilteredEventOnWorkerQueue for the event and every
  // event the conditional-user-property controller returns.
  void writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // Block-list, identifiers, conversion flag, the write transaction.
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // The front end's listeners, told of every recorded event (installed by the front end).
  static void setEventListenerNotifier(std::function<void(const std::shared_ptr<APMEvent>&)> notifier);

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
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute);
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

  // ---- Steps whose own code comes with the lifecycle, pipeline, upload, deep-link and
  // conversion components; today they record that they were reached and do nothing else. ----
  void reportFirstOpenOnWorkerQueue();
  void reportStoredCampaignEventOnWorkerQueue(const std::optional<platform::Number>& clickTimestampMillis);
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void subscribeForAppForegroundBackgroundNotifications();
  void updateSchedule();
  bool shouldAllowRequestDeferredDeepLink();
  void requestDeferredDeepLink();
  void checkPSMDependencyOnWorkerQueue();
  void checkODM2DependencyOnWorkerQueue();
  void maybeDeleteExpiredPSMValueOnWorkerQueue();
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // Drops a stored launch deep link older than the attribution cache time.
  void dropExpiredLaunchDeepLinkOnWorkerQueue();
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds);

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
  const std::optional<std::string>& previousKVQAppID() const { return previousKVQAppID_; }
  bool shouldRequestDeferredDeepLinkAfterConfigFetch() const { return shouldRequestDeferredDeepLinkAfterConfigFetch_; }
  bool shouldUpdateNPAUserProperty() const { return shouldUpdateNPAUserProperty_; }
  void setShouldUpdateNPAUserProperty(bool value) { shouldUpdateNPAUserProperty_ = value; }
  bool foundAdPersonalizationPlistFlag() const { return foundAdPersonalizationPlistFlag_; }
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
  // The component start, in its fixed order; false at the first step that fails.
  bool initializeComponentsOnWorkerQueue();
  static void noteStep(const std::string& step);
  // Posts `block` to the worker queue holding the engine weakly.
  void postWeakly(const std::string& blockID, std::function<void(APMMeasurement&)> block);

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
  bool foundAdPersonalizationPlistFlag_ = false;
  bool shouldUpdateNPAUserProperty_ = false;
  bool shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
  std::shared_ptr<APMTCFClient> tcfClient_;
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  const bool isAnalyticsCollectionEnabled_;
  const bool isAnalyticsCollectionDeactivated_;
};

#endif  // MEASUREMENT_ENGINE_APMMEASUREMENT_H_
