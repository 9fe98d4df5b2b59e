// Campaigns and deep links, and SKAdNetwork, as the engine runs them: opened URLs become campaign
// events and the campaign record of the bundles, the deferred deep link is asked for once per
// install and handed to the app delegate, the server-side-tagging debug switch of a URL, and the
// engine's side of the SKAdNetwork conversion values (APMSKANConversionValues does the work).
#include <algorithm>
#include <cmath>
#include <mutex>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/base/NSDictionary+APMNSDictionaryQuery.h"
#include "measurement/config/APMAEU.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/reporters/APMCampaignParameters.h"
#include "measurement/reporters/APMDeferredDeepLink.h"
#include "measurement/reporters/APMSKANConversionValues.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/url.h"
#include "platform/storekit/SKAdNetwork.h"
#include "platform/uikit/application.h"
#include "platform/uikit/user_activity.h"

namespace {

// Codes passed to APMLog with the monitor lines of this file. The tests wait on and count several
// of them (23199, 23200, 23195, 23163 and others), so changing a value breaks those expectations.
enum : int64_t {
  kCodeEmptyQuery = 23000,
  kCodeInvalidCampaign = 23001,
  kCodeEmptyUserActivity = 23003,
  kCodeNoDeepLinkInActivity = 23006,
  kCodeWrongQueue = 23163,
  kCodeDDLDisabled = 23193,
  kCodeDDLAlreadyRetrieved = 23194,
  kCodeDDLRetryLimit = 23195,
  kCodeDDLNoIDFA = 23196,
  kCodeDDLEnabled = 23197,
  kCodeDDLInvalidURL = 23198,
  kCodeDDLFailed = 23199,
  kCodeDDLRetrieved = 23200,
  kCodeDDLSending = 23203,
  kCodeDDLNoDelegate = 23204,
  kCodeDDLAdStorageDenied = 23252,
};

// Defaults key stored beside the launch link. The tests write and read the same literal path, so
// both must change together.
constexpr const char* kDeepLinkTimestampKey = "/vorlix/measurement/deep_link_timestamp_seconds";
// Name of the header that carries the preview key from a debug URL. The tests look for this exact
// name on requests to the tagging server.
constexpr const char* kPreviewHeaderName = "X-Qtr-Server-Preview";

// The server-side-tagging preview headers: written on the URL-handling thread, read on the worker
// queue.
struct PreviewHeaders {
  // Every reader and writer below takes this lock, because the URL-handling thread and the worker
  // queue reach the same instance.
  std::mutex mutex;
  // Empty means no preview header is sent. A debug URL with value 1 but no usable key also leaves
  // it empty.
  std::optional<platform::Dictionary> headers;
};
PreviewHeaders& previewHeaders() {
  // Allocated on first use and never freed, so the object stays valid for any thread that reaches
  // it while static destructors run at exit.
  static auto* p = new PreviewHeaders();
  return *p;
}

// The engine as the conversion values reach it.
class EngineSKANHost : public APMSKANHost {
 public:
  // Holds the engine weakly because the engine owns this host through SKANHost_, and a strong
  // pointer would form a cycle. Each method locks the pointer first; once the engine is gone, it
  // returns null, false or 0, or does nothing.
  explicit EngineSKANHost(std::weak_ptr<APMMeasurement> engine) : engine_(std::move(engine)) {}

  std::shared_ptr<platform::DispatchQueue> workerQueue() override {
    const auto engine = engine_.lock();
    return engine ? engine->scheduler()->workerQueue() : nullptr;
  }
  void scheduleOnWorkerQueue(const std::string& blockID, std::function<void()> block) override {
    if (const auto engine = engine_.lock()) engine->scheduler()->scheduleOnWorkerQueueBlockID(blockID, std::move(block));
  }
  std::shared_ptr<QPLNetwork> network() override {
    const auto engine = engine_.lock();
    return engine ? engine->network() : nullptr;
  }
  std::shared_ptr<APMPersistedConfig> persistedConfig() override {
    const auto engine = engine_.lock();
    return engine ? engine->persistedConfig() : nullptr;
  }
  std::shared_ptr<APMRemoteConfig> remoteConfig() override {
    const auto engine = engine_.lock();
    return engine ? engine->engineRemoteConfig() : nullptr;
  }
  std::shared_ptr<APMIdentity> identity() override {
    const auto engine = engine_.lock();
    return engine ? engine->identity() : nullptr;
  }
  bool isNetworkReadyForRequest() override {
    const auto engine = engine_.lock();
    return engine && engine->isNetworkReadyForRequest();
  }
  void setIsNetworkRequestPending(bool pending) override {
    if (const auto engine = engine_.lock()) engine->setIsNetworkRequestPending(pending);
  }
  void listenForReachability() override {
    const auto engine = engine_.lock();
    // Registers the engine itself, not this host, as the network's reachability delegate. Nothing
    // happens without an engine or a network.
    if (engine && engine->network()) engine->network()->setReachabilityDelegate(engine);
  }
  int32_t SKANRetryCount() override {
    const auto engine = engine_.lock();
    return engine ? engine->SKANRetryCount() : 0;
  }
  void setSKANRetryCount(int32_t count) override {
    if (const auto engine = engine_.lock()) engine->setSKANRetryCount(count);
  }
  void handleInternalEvent(const std::shared_ptr<APMEvent>& event) override {
    if (const auto engine = engine_.lock()) engine->handleInternalEventOnWorkerQueue(event);
  }

 private:
  const std::weak_ptr<APMMeasurement> engine_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opened URLs

void APMMeasurement::handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds) {
  // Compares queue labels, so a call made on the worker queue is refused with kCodeWrongQueue
  // instead of posting to the queue it is already on. Off any dispatch queue, current is null and
  // the call goes through.
  const auto* current = platform::DispatchQueue::current();
  if (current && current->label() == scheduler_->workerQueue()->label()) {
    APMLog(2, kCodeWrongQueue, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  // A link that did not launch the app has no click time, so the click timestamp stays empty.
  handleOpenURL(url, std::nullopt, eventTimestampInSeconds);
}

void APMMeasurement::handleOpenURL(const std::string& url, const std::optional<platform::Number>& clickTimestampMillis,
                                   double eventTimestampInSeconds) {
  // An empty string is dropped before any work is posted, and without a monitor line.
  if (url.empty()) return;
  // The lambda captures the arguments by value because the caller's string may be gone by the time
  // the worker queue runs the block.
  postWeakly("APMMeasurement:502", [url, clickTimestampMillis, eventTimestampInSeconds](APMMeasurement& engine) {
    engine.handleOpenURLOnWorkerQueue(url, clickTimestampMillis, eventTimestampInSeconds, {});
  });
}

void APMMeasurement::handleOpenURLOnWorkerQueue(const std::string& url,
                                                const std::optional<platform::Number>& clickTimestampMillis,
                                                double storedSeconds, const platform::Dictionary& extra) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleOpenURLOnWorkerQueue:clickTimestampInMs:"
                                                      "eventTimestampInSeconds:extraParameters:");
  noteStep("handleOpenURL");
  std::optional<std::string> query;
  // A string that does not parse leaves query empty, and the builder then reports kEmptyQuery. The
  // test's "not a url" logs 23000 this way.
  if (const auto parsed = platform::URL::parse(url)) query = parsed->query();
  // Zero when there is no persisted config. The launch-link test shows the event taking this
  // first-open time instead of the stored seconds.
  const int64_t firstOpenMillis = persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  // Click identifiers are kept only when shouldAllowClickID() agrees. Otherwise the event lacks
  // vclid and no campaign record is stored, as the tracking tests check.
  const APMCampaignAttribution campaign = APMCampaignAttributionFromQuery(
      query, clickTimestampMillis, storedSeconds, extra, firstOpenMillis, shouldAllowClickID());
  if (campaign.outcome == APMCampaignOutcome::kEmptyQuery) {
    APMLog(7, kCodeEmptyQuery, "Deep Link Web URL query is empty");
    return;
  }
  if (campaign.outcome == APMCampaignOutcome::kInvalid) {
    APMLog(3, kCodeInvalidCampaign, "Deep Link does not contain valid required params. URL params",
           platform::Object(campaign.mergedParameters));
    return;
  }
  // The serialized record replaces the stored one, and the next uploaded bundle carries it as
  // ad_campaign_info. If serializing yields no bytes, nothing is written.
  if (campaign.campaignInfo && persistedConfig_) {
    if (const auto bytes = campaign.campaignInfo->protoBuffer()) persistedConfig_->setAdCampaignInfoBuffer(*bytes);
  }
  // vbraid is also kept as the automatic user property named by kAPMVBRAIDUserPropertyName. It is
  // stamped with the campaign event's time, so later bundles carry it.
  if (campaign.vbraid) {
    if (const auto property = APMUserAttribute::initWithOrigin("auto", kAPMVBRAIDUserPropertyName,
                                                               APMValue::initWithString(*campaign.vbraid),
                                                               campaign.eventTimestamp)) {
      setUserPropertyInDatabaseOnWorkerQueue(property);
    }
  }
  // The builder picks the event name: "_cmp" for a plain campaign, "_cmpx" when the launch link's
  // "_cc" number asks for it. If initWithOrigin returns null, no event is stored.
  if (const auto event = APMEvent::initWithOrigin("auto", false, campaign.eventName, campaign.eventTimestamp, 0,
                                                  campaign.eventParameters)) {
    handleInternalEventOnWorkerQueue(event);
  }
}

// Click identifiers are allowed when there is no identity, below iOS 14, or when a non-empty
// advertising identifier exists. Otherwise only an authorised tracking status allows them; setting
// the system version to 13.7 is enough in the test.
bool APMMeasurement::shouldAllowClickID() {
  const auto identity = this->identity();
  if (!identity || !identity->iOS14OrAbove()) return true;
  const auto advertisingID = identity->resettableDeviceID();
  if (advertisingID && !advertisingID->empty()) return true;
  return identity->appleConsentStatus() == kAPMAppleConsentStatusAuthorized;
}

// ---------------------------------------------------------------------------------------------
// The stored launch link


// ---------------------------------------------------------------------------------------------
// The deferred deep link

bool APMMeasurement::shouldAllowRequestDeferredDeepLink() {
  noteStep("shouldAllowRequestDeferredDeepLink");
  const auto config = engineRemoteConfig();
  // Without configuration or persisted state, the request can be neither built nor recorded.
  if (!config || !persistedConfig_) return false;
  if (!config->isDeferredDeepLinkEnabled()) {
    APMLog(5, kCodeDDLDisabled, "Deferred Deep Link feature disabled");
    return false;
  }
  // The app must opt in with a boolean true in its Info.plist. A missing key, a non-boolean number
  // or a string such as "YES" refuses without any monitor line.
  const auto plistValue = platform::Bundle::main()->objectForInfoDictionaryKey(kAPMDeferredDeepLinkPlistKey);
  if (!plistValue || !plistValue->isNumber() || !plistValue->asNumber()->isBoolean() ||
      !plistValue->asNumber()->boolValue()) {
    return false;
  }
  // Any stored completion value stops further requests, whether it came from an answer or from the
  // retry limit below.
  if (persistedConfig_->deferredDeepLinkRetrievalComplete()) {
    APMLog(7, kCodeDDLAlreadyRetrieved, "Already retrieved Deferred Deep Link. Skipping");
    return false;
  }
  // With a limit of 2, two failed requests leave the count at 2. The third check then stores 1 and
  // logs 23195 once; later checks stop at the completion test above.
  if (persistedConfig_->deferredDeepLinkRetryCount() >= config->maxDeferredDeepLinkRetryCount()) {
    APMLog(3, kCodeDDLRetryLimit, "Failed to retrieve Deferred Deep Link. Reached retry limit");
    persistedConfig_->setDeferredDeepLinkRetrievalComplete(platform::Number::int64(1));
    return false;
  }
  // Consent is checked before identity, so denied ad storage logs 23252 even when an advertising
  // identifier exists.
  if (APMConsentSettingsUtil::isAdStorageDenied()) {
    APMLog(3, kCodeDDLAdStorageDenied,
           "IDFA unavailable to retrieve Deferred Deep Link due to denied ad storage consent. Skipping");
    return false;
  }
  const auto identity = this->identity();
  // Refuses when there is no identity, when the identity reports no limited-ad-tracking value, or
  // when limited ad tracking is on.
  const bool limited = !identity || !identity->hasLimitedAdTracking() || identity->limitedAdTracking();
  if (limited) {
    APMLog(3, kCodeDDLNoIDFA, "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
    return false;
  }
  APMLog(7, kCodeDDLEnabled, "Deferred Deep Link feature enabled");
  return true;
}

void APMMeasurement::requestDeferredDeepLink() {
  noteStep("requestDeferredDeepLink");
  const auto config = engineRemoteConfig();
  const auto identity = this->identity();
  if (!config || !identity || !persistedConfig_ || !network_) return;
  APMDeferredDeepLinkRequest request;
  // As the test reads the query, it starts with sdk_version, rdid, id_type, bundleid and retry,
  // followed by the consent items.
  request.libraryVersion = APMIdentity::varErivuzororuLibraryVersion();
  request.advertisingID = identity->resettableDeviceID().value_or("");
  request.bundleID = identity->appID();
  // Counts the failed earlier attempts, so the second try after one failure sends retry=1.
  request.retryCount = persistedConfig_->deferredDeepLinkRetryCount();
  const auto arguments = platform::ProcessInfo::shared().arguments();
  // The test-link flag is set only outside isFAS(), and only when kAPMDeferredDeepLinkTestArgument
  // is among the process's launch arguments.
  request.testLink = !APMAEU::isFAS() && std::find(arguments.begin(), arguments.end(),
                                                   kAPMDeferredDeepLinkTestArgument) != arguments.end();
  request.consentSignals = APMConsentSettingsUtil::consentSignals();
  request.dmaRegion = config->isDMARegion();
  request.adUserDataDenied = APMConsentSettingsUtil::isAdUserDataDenied();
  request.corePlatformServices = config->corePlatformServices();
  request.adPersonalization = APMConsentSettingsUtil::adPersonalization();
  const auto url = APMDeferredDeepLinkRequestURL(request);
  // No request is sent and neither the pending flag nor the retry count changes, so the next
  // attempt goes out with the same count.
  if (!url) {
    APMLog(3, kCodeDDLInvalidURL, "URL to retrieve Deferred Deep Link is invalid");
    return;
  }
  // Set before the call and cleared first in the completion handler, including the path where the
  // call never starts.
  setIsNetworkRequestPending(true);
  network_->setTimeoutInterval(config->networkTimeout());
  // The weak capture lets the engine go away while the request is in flight; the answer is then
  // dropped.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  const std::string started = network_->getURL(
      *url, {}, scheduler_->workerQueue(), shouldUseBackgroundSession(),
      [weak](std::optional<QPLHTTPResponse> response, platform::Data body, std::optional<platform::Error> error) {
        if (const auto engine = weak.lock()) engine->deferredDeepLinkCompletionHandler(response, body, error);
      });
  // The code treats an empty identifier as a request the network never started.
  if (started.empty()) {
    // No answer will come: count it as a failed request.
    deferredDeepLinkCompletionHandler(std::nullopt, {}, std::nullopt);
  }
}

void APMMeasurement::deferredDeepLinkCompletionHandler(const std::optional<QPLHTTPResponse>& response,
                                                       const platform::Data& body,
                                                       const std::optional<platform::Error>& error) {
  setIsNetworkRequestPending(false);
  // Without a response, the status is 0 and falls to the failure path. When an error is present,
  // even a 200 counts as a failure.
  const int status = response ? response->statusCode : 0;
  // 200, 204 and 304 all complete the lookup. A 204 carries no body, so it ends with no link and
  // no event.
  if (!error && (status == kQPLNetworkHTTPStatusOK || status == kQPLNetworkHTTPStatusNoContent ||
                 status == kQPLNetworkHTTPStatusCodeNotModified)) {
    // Stores 0 here, where the retry limit stores 1. Either value makes the gate skip later
    // requests with 23194.
    persistedConfig_->setDeferredDeepLinkRetrievalComplete(platform::Number::int64(0));
    if (const auto info = APMDeferredDeepLinkInfoFromResponseData(body); info && !info->empty()) {
      APMLog(7, kCodeDDLRetrieved, "Successfully retrieved Deferred Deep Link");
      handleDeferredDeepLinkInfo(*info);
    } else {
      // With no link, only the schedule is recomputed; no delegate call and no campaign event
      // follow.
      updateSchedule();
    }
    return;
  }
  APMLog(1, kCodeDDLFailed, "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error",
         platform::Object::integer(status), error ? error->toObject() : platform::Object::null());
  // The count is persisted across launches, and the gate compares it with
  // maxDeferredDeepLinkRetryCount.
  persistedConfig_->setDeferredDeepLinkRetryCount(persistedConfig_->deferredDeepLinkRetryCount() + 1);
  updateSchedule();
}

void APMMeasurement::handleDeferredDeepLinkInfo(const platform::Dictionary& info) {
  // Only a string "deeplink" that parses as a URL goes on. Anything else is dropped without a
  // monitor line, while the lookup stays marked complete.
  const auto link = info.find("deeplink");
  if (link == info.end() || !link->second.isString()) return;
  const auto url = platform::URL::parse(*link->second.asString());
  if (!url) return;
  // "cis" set to "ddp" marks the campaign as coming from this lookup, and the stored event shows
  // it as "_cis". vclid and vbraid are copied as given only when the answer has them, so the
  // click-ID check still decides whether they are kept.
  platform::Dictionary extra{{"cis", platform::Object("ddp")}};
  for (const char* key : {"vclid", "vbraid"}) {
    if (const auto it = info.find(key); it != info.end()) extra[key] = it->second;
  }
  std::optional<platform::Dictionary> options;
  // The answer's timestamp reaches the delegate unchanged in its options. Without one, the
  // delegate gets an empty dictionary.
  if (const auto it = info.find("timestamp"); it != info.end()) {
    options = platform::Dictionary{{"timestamp", it->second}};
  }
  APMLog(8, kCodeDDLSending, "Sending Deferred Deep Link to app delegate");
  // Taken on the worker queue before the hop to the main queue, so the event is stamped when the
  // answer was handled, not when the delegate ran.
  const double eventTimestamp = platform::now();
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The delegate is called on the main queue. The campaign is recorded only after the delegate
  // accepts the URL, so an app without openURL gets no "_cmp" event.
  platform::DispatchQueue::main()->async([weak, url = *url, options, extra, eventTimestamp] {
    if (!sendDeepLinkURLToAppDelegateOnMainThread(url, options)) {
      APMLog(3, kCodeDDLNoDelegate, "App delegate not configured to handle Deferred Deep Link",
             platform::Object(url.absoluteString()));
      return;
    }
    const auto engine = weak.lock();
    if (!engine) return;
    // handleOpenURLOnWorkerQueue checks for a background thread, so the URL and the extra
    // parameters are posted back to the worker queue.
    engine->postWeakly("APMMeasurement:424", [url, extra, eventTimestamp](APMMeasurement& measurement) {
      measurement.handleOpenURLOnWorkerQueue(url.absoluteString(), std::nullopt, eventTimestamp, extra);
    });
  });
}

bool APMMeasurement::sendDeepLinkURLToAppDelegateOnMainThread(const platform::URL& url,
                                                              const std::optional<platform::Dictionary>& options) {
  // The shared instance is cast to UIApplication; if it is not one, nothing is sent and the caller
  // logs kCodeDDLNoDelegate. The const cast is needed because openURL takes a mutable application.
  const auto instance = APMAEU::sharedApplication();
  const auto application =
      std::const_pointer_cast<platform::UIApplication>(std::dynamic_pointer_cast<const platform::UIApplication>(instance));
  if (!application) return false;
  const auto delegate = application->delegate();
  if (!delegate || !delegate->respondsToOpenURL()) return false;
  delegate->openURL(*application, url, options.value_or(platform::Dictionary{}));
  return true;
}

// ---------------------------------------------------------------------------------------------
// User activities and the server-side-tagging debug switch

std::optional<platform::URL> APMMeasurement::deepLinkFromUserActivity(const platform::UserActivity* userActivity) {
  if (!userActivity) {
    APMLog(7, kCodeEmptyUserActivity, "User Activity is empty. User Activity", platform::Object::null());
    return std::nullopt;
  }
  const auto& webpageURL = userActivity->webpageURL();
  // Only a web-browsing activity with a non-empty page URL counts. A handoff type or a missing URL
  // logs kCodeNoDeepLinkInActivity.
  if (userActivity->activityType() == platform::kUserActivityTypeBrowsingWeb && webpageURL &&
      !webpageURL->absoluteString().empty()) {
    return webpageURL;
  }
  APMLog(3, kCodeNoDeepLinkInActivity, "User Activity does not have Deep Link. User Activity",
         platform::Object(userActivity->activityType()));
  return std::nullopt;
}

void APMMeasurement::handleSQTRDebugModeWithURL(const platform::URL& url) {
  const auto& query = url.query();
  // A URL without a query changes neither the debug mode nor the headers.
  if (!query || query->empty()) return;
  const platform::Dictionary parameters = apm_dictionaryWithHttpArgumentsString(*query);
  const auto enable = parameters.find("sqtr_debug_enable");
  if (enable == parameters.end() || !enable->second.isString()) return;
  const std::string& value = *enable->second.asString();
  std::optional<platform::Dictionary> headers;
  // "1" turns the mode on and sets the header only for a non-empty preview key, so enabling
  // without a key clears an earlier header. "0" turns the mode off and also clears the header.
  if (value == "1") {
    const auto key = parameters.find("sqtr_preview_key");
    if (key != parameters.end() && key->second.isString() && !key->second.asString()->empty()) {
      headers = platform::Dictionary{{kPreviewHeaderName, key->second}};
    }
    monitor()->setSQTRDebugModeEnabled(true);
  } else if (value == "0") {
    monitor()->setSQTRDebugModeEnabled(false);
  } else {
    // Any other value, such as "2", returns before the headers are touched and keeps the previous
    // ones.
    return;
  }
  PreviewHeaders& p = previewHeaders();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.headers = std::move(headers);
}

// Returns a copy taken under the lock, so the caller can still use it after another thread
// replaces the headers.
std::optional<platform::Dictionary> APMMeasurement::SQTRPreviewHeaders() {
  PreviewHeaders& p = previewHeaders();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.headers;
}

void APMMeasurement::resetSQTRPreviewHeadersForTesting() {
  PreviewHeaders& p = previewHeaders();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.headers.reset();
}

// ---------------------------------------------------------------------------------------------
// SKAdNetwork

void APMMeasurement::registerAppForAdNetworkAttribution() {
  noteStep("registerAppForAdNetworkAttribution");
  platform::SKAdNetwork::registerAppForAdNetworkAttribution();
}

// The first call creates the host and then the conversion values that use it; later calls return
// the same object. weak_from_this only gives a usable pointer if the engine is already owned by a
// shared_ptr.
const std::shared_ptr<APMSKANConversionValues>& APMMeasurement::SKANConversionValues() {
  if (!SKANConversionValues_) {
    SKANHost_ = std::make_shared<EngineSKANHost>(weak_from_this());
    SKANConversionValues_ = std::make_shared<APMSKANConversionValues>(SKANHost_);
  }
  return SKANConversionValues_;
}

void APMMeasurement::fetchSKANCV() {
  noteStep("fetchSKANCV");
  SKANConversionValues()->fetchSKANCV();
}

void APMMeasurement::scheduleSKANCVFetchAfterDataUpload() {
  noteStep("scheduleSKANCVFetchAfterDataUpload");
  SKANConversionValues()->scheduleSKANCVFetchAfterDataUpload();
}

bool APMMeasurement::isInFirstSKANPostbackWindow() { return SKANConversionValues()->isInFirstSKANPostbackWindow(); }

// Reads the member directly, so it never creates the conversion values; it stays false until
// something has used them.
bool APMMeasurement::isWaitingForNetworkForSKAN() const {
  return SKANConversionValues_ && SKANConversionValues_->fetchSKANWhenNetworkConnected();
}

void APMMeasurement::maybeFetchSKANCVAfterReachabilityChange() {
  SKANConversionValues()->maybeFetchSKANCVAfterReachabilityChange();
}
