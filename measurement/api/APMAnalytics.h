// APMAnalytics: the class-side front end between every caller (the public API, the connector, the
// engine's own reporters) and the engine object APMMeasurement. Its operations are static; the
// state it shares with the engine (load time, reset bookkeeping, stored consent, the consent lock)
// comes from APMAnalyticsState, whose methods are its own.
//
// Three kinds of work on three kinds of thread:
//   - cheap checks and reads on the caller's thread (start-up, consent, reset bookkeeping,
//     appInstanceID);
//   - every call into the engine on the serial queue "APMAnalyticsQueue" (queue());
//   - for everything that needs an engine, a hand-over in call order: queueOperationWithBlock.
//     Until start-up has handed the engine's creation to the serial queue, such calls are held in
//     the front end's own first-in-first-out list, at most kAPMMaxCallsHeldBeforeStart of them (a
//     further call drops the oldest, logged 25061). Start-up then gives them, in order, to the
//     one-wide operation queue "APMAnalyticsOperationQueue", whose operations only hand their
//     block to the serial queue, and resumes it; so held calls reach the serial queue behind the
//     engine's creation, and later calls behind them.
//
// After start, what the front end has accepted and the engine has not yet finished (stored, for
// an event) is bounded: at most kAPMMaxAcceptedCalls calls and kAPMMaxAcceptedBytes estimated
// bytes (APMEstimatedBytesOfCall). The bound keeps what an acknowledged call can lose at a crash
// to about a second of the store's work, and memory flat however fast callers are. A call past it:
//   - from the main thread is refused at once: logged (25062, with the count of refusals so far)
//     and counted, never waited for, since the main thread must not block;
//   - from any other thread waits up to kAPMAcceptWaitSeconds for room (the store frees room at
//     its own pace, so a caller that outruns it is slowed to it), then is refused as above;
//   - from the serial queue or the engine's worker queue (work the engine makes out of work it
//     already took, such as the listeners' notifications) is not counted: it is bounded by the
//     calls that caused it, and it is never waited for (the engine would wait on itself) nor
//     refused.
// The app host keeps its bridge input behind the bound (waitForIntakeRoom), so that calls of the
// web layer are held back by the host's stopping to read instead of refused. Calls held before
// start are counted once they are released. At a normal exit, waitUntilAcceptedCallsStored lets
// the engine store what was accepted, within the time given.
//
// Start-up (startWithAppID) checks its guards on every call and runs its start block once per
// process, on the caller's thread, guarded by an atomic flag: a start call made from inside the
// start block (an observer of kAPMWillStartNotification) repeats the guards and returns.
//
// The collection switch persists at once on the caller's thread and applies the rest through
// queueOperationWithBlock, so it is ordered with the calls queued around it; one made before start
// is applied after the engine's creation, over the engine's initial state.
//
// Consent changes (priority test, update of APMConsentSettingsUtil, persisting of the result) run
// under consentLock(), so concurrent changes never store a result the consent state does not hold.
#ifndef MEASUREMENT_API_APMANALYTICS_H_
#define MEASUREMENT_API_APMANALYTICS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/reporters/APMInAppPurchaseTransactionReporter.h"
#include "measurement/storage/APMEventParameters.h"
#include "platform/foundation/error.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url.h"
#include "platform/storekit/payment_queue.h"
#include "platform/uikit/user_activity.h"

inline constexpr const char* kAPMAnalyticsQueueLabel = "APMAnalyticsQueue";
inline constexpr const char* kAPMAnalyticsOperationQueueName = "APMAnalyticsOperationQueue";
inline constexpr const char* kAPMWillStartNotification = "kVLXAnalyticsWillStartNotification";

// Start options.
inline constexpr const char* kAPMCollectionEnabledOption = "TAMSOREL_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kAPMCollectionDeactivatedOption = "TAMSOREL_ANALYTICS_COLLECTION_DEACTIVATED";
inline constexpr const char* kAPMConfigurationOption = "TAMSOREL_ANALYTICS_CONFIGURATION";
inline constexpr const char* kAPMLogTagOption = "app_measurement_log_tag";
inline constexpr const char* kAPMSafelistedEventsOption = "safelisted_events";

// Origins.
inline constexpr const char* kAPMOriginPublicAPIStarter = "vq";
// kAPMOriginAuto ("auto") and kAPMOriginApp ("app") come from APMEventParameters.h.
inline constexpr const char* kAPMOriginAdExposure = "am";

// Classes whose presence the start guards and the tag manager hook ask about.
inline constexpr const char* kAPMOlderLibraryClassName = "VLXADatabase";
inline constexpr const char* kAPMTagManagerClassName = "RQNManager";
inline constexpr const char* kAPMTagManagerInitializeSelector = "initializeSharedInstance";

// The most engine-bound calls held before start.
inline constexpr size_t kAPMMaxCallsHeldBeforeStart = 1000;
// The intake bound after start (see the top of this file): calls, estimated bytes, and how long a
// caller off the main thread waits for room before its call is refused.
inline constexpr size_t kAPMMaxAcceptedCalls = 500;
inline constexpr size_t kAPMMaxAcceptedBytes = 1 << 20;
inline constexpr double kAPMAcceptWaitSeconds = 1.0;
// How long waitUntilAcceptedCallsStored waits for the log lines made before it to be written.
inline constexpr double kAPMExitLogWaitSeconds = 1.0;
// Seconds the operation queue pauses after queueOperationWithBlockThenWait.
inline constexpr double kAPMOperationQueuePauseSeconds = 0.5;

// Internal names the consent setter uses.
inline constexpr const char* kAPMDMAConsentUpdateEventName = "_dcu";
inline constexpr const char* kAPMAllowPersonalizedAdsUserProperty = "allow_personalized_ads";

enum APMAnalyticsMessageCode : int64_t {
  kAPMAnalyticsCodeSetEnabledWithoutNumber = 25000,
  kAPMAnalyticsCodeNoTagManagerImplementation = 25016,
  kAPMAnalyticsCodeDeferToPlatform = 25026,
  kAPMAnalyticsCodeDeferToPublicAPILibrary = 25027,
  kAPMAnalyticsCodeOlderLibrary = 25029,
  kAPMAnalyticsCodeInvalidLogTag = 25030,
  kAPMAnalyticsCodeSafelistNotArray = 25034,
  kAPMAnalyticsCodeInvalidSafelistedName = 25035,
  kAPMAnalyticsCodeAppDelegateProxyDisabled = 25036,
  kAPMAnalyticsCodeResetFailed = 25037,
  kAPMAnalyticsCodeNoNewAppInstanceID = 25039,
  kAPMAnalyticsCodeEmptyConsent = 25041,
  kAPMAnalyticsCodeInvalidConsentValue = 25042,
  kAPMAnalyticsCodeLowerPriorityConsent = 25043,
  kAPMAnalyticsCodeConsentDescription = 25055,
  kAPMAnalyticsCodeDroppedCallBeforeStart = 25061,
  kAPMAnalyticsCodeIntakeFull = 25062,
  kAPMAnalyticsCodeAcceptedCallsLeftAtExit = 25063,
  // Events, user properties, listeners, sessions and user data.
  kAPMAnalyticsCodeUserPropertyNotString = 25003,
  kAPMAnalyticsCodeUserIDNotString = 25004,
  kAPMAnalyticsCodeInvalidUserPropertyOrigin = 25005,
  kAPMAnalyticsCodeNilUserPropertiesCallback = 25006,
  kAPMAnalyticsCodeNilUserPropertiesQueue = 25007,
  kAPMAnalyticsCodeUserPropertiesWhileDisabled = 25008,
  kAPMAnalyticsCodeEmptyMaxUserPropertiesOrigin = 25009,
  kAPMAnalyticsCodeNilMaxUserPropertiesQueue = 25010,
  kAPMAnalyticsCodeNilMaxUserPropertiesCallback = 25011,
  kAPMAnalyticsCodeNilListener = 25012,
  kAPMAnalyticsCodeNilListenerToken = 25013,
  kAPMAnalyticsCodeNoListenerTable = 25014,
  kAPMAnalyticsCodeUnknownListenerToken = 25015,
  kAPMAnalyticsCodeAdEventIDNotNumber = 25024,
  kAPMAnalyticsCodeScreenNameOffMainThread = 25025,
  kAPMAnalyticsCodePersonalizedAdsWhileDisabled = 25033,
  kAPMAnalyticsCodeUserDataWhileDisabled = 25044,
  kAPMAnalyticsCodeNilSessionIDCompletion = 25050,
  kAPMAnalyticsCodeSessionTimeoutSet = 25059,
  kAPMAnalyticsCodeInvalidSessionTimeout = 25060,
};

class APMEvent;

// What addLogEventListener answers: a counter value, never an address.
struct APMEventListenerToken {
  uint64_t value = 0;
  bool operator==(const APMEventListenerToken&) const = default;
  bool operator<(const APMEventListenerToken& other) const { return value < other.value; }
};

class APMAnalytics : public APMAnalyticsState {
 public:
  // The one APMAnalytics object (made once, never destroyed): the payment-transaction observer.
  static std::shared_ptr<APMAnalytics> sharedInstance();

  // ---- Queues and gating ----
  // The serial queue "APMAnalyticsQueue" (default quality of service).
  static const std::shared_ptr<platform::DispatchQueue>& queue();
  // Runs the block on the serial queue at once, start or not.
  static void dispatchAsyncOnSerialQueue(platform::Block block);
  // Hands the block to the serial queue in call order, once start-up has created the engine (see
  // the top of this file). An empty block is ignored.
  static void queueOperationWithBlock(platform::Block block);
  // Queues like queueOperationWithBlock; then, only when the operation queue is running, waits on
  // the caller's thread until it has handed over all its operations, suspends it and resumes it
  // from the serial queue kAPMOperationQueuePauseSeconds later (uptime, on the installed clock).
  static void queueOperationWithBlockThenWait(platform::Block block);
  static void unsuspendOperationQueue();
  // Takes room in the intake bound for one call of about `bytes` (see the top of this file); false
  // when the call is refused (logged 25062). Every call accepted here must be handed to
  // queueAcceptedOperation with the same answer.
  struct AcceptedCall {
    size_t bytes = 0;
    bool counted = false;  // room was taken (after start); held calls are counted at release
    bool engineWork = false;  // made by the engine's own queues: never counted
  };
  static std::optional<AcceptedCall> acceptCall(size_t bytes);
  static void queueAcceptedOperation(platform::Block block, AcceptedCall accepted);
  // acceptCall, then queueAcceptedOperation; false when refused. queueOperationWithBlock(block)
  // is this with kAPMCallBytes.
  static bool queueOperationWithBlock(platform::Block block, size_t estimatedBytes);
  // Waits up to `timeoutSeconds` until `calls` more calls of `bytes` in all fit in the intake
  // bound (or nothing accepted is outstanding); true when they do. For a caller that holds its
  // input back instead of having calls refused (the app host's reading of bridge input).
  static bool waitForIntakeRoom(size_t calls, size_t bytes, double timeoutSeconds);
  // Waits up to `timeoutSeconds` until the engine has finished every accepted call; answers how
  // many are left, after logging that number (25063) when it is not zero. Then waits, at most
  // kAPMExitLogWaitSeconds, until the log lines made so far are written: the caller is about to end
  // the process.
  static size_t waitUntilAcceptedCallsStored(double timeoutSeconds);
  // Calls accepted and not yet finished, their estimated bytes, and the calls refused so far.
  static size_t acceptedCallCount();
  static size_t acceptedCallBytes();
  static uint64_t refusedCallCount();
  // Whether the caller runs on a queue labelled exactly "APMAnalyticsQueue".
  static bool isCurrentQueueSerialQueue();

  // ---- Start-up ----
  static void startWithAppID(const std::string& appID, const std::string& origin, const platform::Dictionary& options);
  // Removes the front end's earlier observations; for an instance object, observes its
  // "VLXAnalyticsConfigurationSetEnabledNotification" (posted with the instance as sender).
  static void observeNotificationsForAnalyticsConfiguration(const platform::Object& configuration);
  static void handleSetEnabled(const platform::Notification& notification);
  // Once per process: installs the app-delegate proxy and registers APMAppDelegateInterceptor.
  static void createAppDelegateProxy();
  // Calls the optional tag manager's class method "initializeSharedInstance" when the class is
  // linked. A class that declares the method without an implementation logs 25016.
  static void maybeEnableRqnManager();
  // Adds the front end's transaction observer to the default payment queue (main queue).
  static void addSharedInstanceAsPaymentTransactionObserver();

  // ---- Purchases (APMAnalytics+Purchases.cc) ----
  // The payment queue's update: with collection on, the engine drops the transactions it has seen
  // before and the purchase reporter reports the rest; with collection off, nothing.
  static void paymentQueueUpdatedTransactions(const std::shared_ptr<platform::SKPaymentQueue>& queue,
                                              const platform::SKPaymentTransactions& transactions);
  // One transaction of the newer store API, handed to the purchase reporter on the caller's
  // thread, without gating.
  static void logTransactionWithProductID(const APMStoreKit2Transaction& transaction);

  // ---- Collection switch ----
  static void setAnalyticsEnabled(bool enabled);
  static void setAnalyticsEnabled(bool enabled, bool persistSetting);
  // The collection-enabled flag (false until the engine's creation sets it) and the
  // collection-deactivated flag of the start options.
  static bool isAnalyticsCollectionEnabled();
  static bool isAnalyticsCollectionDeactivated();

  // ---- Consent ----
  // First-party consent (key "consent_settings", source 30).
  static void setConsent(const platform::Dictionary& consent);
  // The key chooses the source: "consent_settings_tcf" 5, "consent_settings_3p" 10, any other 30.
  static void setConsent(const platform::Dictionary& consent, const std::string& forKey);
  // The source a consent key stands for.
  static int64_t consentSourceForKey(const std::string& key);

  // ---- Reset and identity ----
  static void resetAnalyticsData();
  // None while analytics storage is denied; else the ID of a reset whose engine call may not have
  // run yet; else the identity's.
  static std::optional<std::string> appInstanceID();

  // ---- URLs ----
  static void handleOpenURL(const platform::URL& url);
  static void handleUserActivity(const platform::UserActivity& userActivity);
  // Stored on the serial queue; an empty function clears it.
  static void setOpenURLListener(std::function<void(const platform::URL&)> listener);
  static void handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completionHandler);
  // The web page URL of a browsing-the-web activity; none for other activities.
  static std::optional<platform::URL> deepLinkFromUserActivity(const platform::UserActivity& userActivity);
  // Switches the server-side-tagging debug mode from an opened URL's query (the engine's switch),
  // after telling the call observer.
  static void handleSQTRDebugModeWithURL(const platform::URL& url);

  // ---- Events (APMAnalytics+Events.cc) ----
  // A public event of origin "app".
  static void logEventWithName(const std::string& name, const platform::Dictionary& parameters);
  // A public event of the given origin; the name is checked first (a refused name becomes an
  // error event).
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const platform::Dictionary& parameters);
  // An internal (non-public) event; no name check.
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const platform::Dictionary& parameters);
  // An internal event with a given time (seconds since 1970).
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                         const platform::Dictionary& parameters);
  // The common stamping path.
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const platform::Dictionary& parameters);
  // An event with a given time and flags (logging again an event an interceptor took).
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const platform::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                 bool ignoreInterceptor);
  // The serial-queue step that calls the engine.
  static void logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                              const platform::Dictionary& parameters, double timestamp,
                                              bool ignoreEnabled, bool ignoreInterceptor,
                                              const std::optional<platform::Dictionary>& addedScreenParameters);
  // The instance method of the internal-event entry (on sharedInstance()): converts the ad event
  // ID "_aeid" of origin "am" first.
  void logInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters);

  // ---- Interceptor and listeners ----
  using Interceptor = std::function<void(const std::string& origin, const std::string& name,
                                         const platform::Dictionary& parameters, double timestamp)>;
  using EventListener = std::function<void(const std::shared_ptr<APMEvent>& event)>;
  // An empty function clears it.
  static void setLogEventInterceptor(Interceptor interceptor);
  // None (logged 25012) for an empty listener; the token is answered at once.
  static std::optional<APMEventListenerToken> addLogEventListener(EventListener listener);
  static void removeLogEventListener(const std::optional<APMEventListenerToken>& token);
  static void notifyEventListeners(const std::shared_ptr<APMEvent>& event);
  static void notifyEventListenersOnSerialQueue(const std::shared_ptr<APMEvent>& event);
  // Main thread only (25025 elsewhere).
  static void setScreenName(const std::optional<std::string>& screenName, const std::optional<std::string>& screenClass);

  // ---- User properties ----
  // None removes; a value that is not a string logs 25003.
  static void setUserPropertyString(const std::optional<platform::Object>& value, const std::string& forName);
  static void setUserAttributeNumber(const platform::Object& value, const std::string& forName);
  // None removes "_id" and then "_lair"; a value that is not a string logs 25004.
  static void setUserID(const std::optional<platform::Object>& userID);
  static void removeUserAttributeForName(const std::string& name);
  // Instance method (on sharedInstance()); none removes.
  void setInternalUserProperty(const std::optional<platform::Object>& value, const std::string& forName,
                               const std::string& withOrigin);
  static void removeInternalUserAttributeForName(const std::string& name);
  // The callback runs on `queue` (the main queue when `queue` is null).
  static void userPropertiesIncludingInternal(bool includingInternal, std::shared_ptr<platform::DispatchQueue> queue,
                                              std::function<void(platform::Dictionary)> callback);
  // Instance method (on sharedInstance()); the callback runs on `queue`.
  void maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<platform::DispatchQueue> queue,
                                  std::function<void(int64_t)> callback);

  // ---- Sessions, parameters, user data ----
  static void setSessionTimeoutInterval(double seconds);
  // The completion runs on the global queue.
  static void sessionIDWithCompletion(std::function<void(int64_t, std::optional<platform::Error>)> completion);
  static void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters);
  static void setUserData(const platform::Dictionary& userData);
  static void setUserDataOnSerialQueue(const platform::Dictionary& userData);

  // Tests: called with the name and the arguments of the front end's calls of the engine's
  // server-side-tagging debug switch ("handleSQTRDebugModeWithURL", with the URL) and of its reset
  // ("resetAnalyticsDataWithAppInstanceID", with the ID or null). An empty function removes it.
  using CallObserver = std::function<void(const std::string& name, const platform::Array& arguments)>;
  static void setCallObserverForTesting(CallObserver observer);

 private:
  APMAnalytics() = default;
};

// The estimated bytes of an engine-bound call without parameters, and of one carrying `name` and
// `parameters`: what the intake bound counts. The estimate follows the size of the values (text
// lengths, a fixed share per number, entry and container), so that it grows with what the call
// keeps in memory; it does not measure the allocator.
inline constexpr size_t kAPMCallBytes = 256;
size_t APMEstimatedBytesOfCall(const std::string& name, const platform::Dictionary& parameters);

// Whether an object is a valid safelist: an array of valid internal event names (25034 when it is
// not an array, 25035 for the first invalid name). An empty array is valid.
bool APMIsValidSafelistedEvents(const platform::Object& object);

// The parameters of an internal event as the front end's instance entry passes them on: for the
// ad-exposure origin "am", a string "_aeid" that is a decimal number becomes a 64-bit integer value
// (sign and integer digits; a fractional part is dropped; beyond the 64-bit range the nearest
// bound); any other string "_aeid" stays and logs 25024. Other origins and values are unchanged.
platform::Dictionary APMAdEventParametersWithConvertedID(const std::string& origin,
                                                         const platform::Dictionary& parameters);

#endif  // MEASUREMENT_API_APMANALYTICS_H_
