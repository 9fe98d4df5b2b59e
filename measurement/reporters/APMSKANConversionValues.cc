/*
 * Fetches SKAdNetwork conversion values from the analytics server and passes them to the OS, only
 * when the OS version is 16.1 or later. scheduleSKANCVFetchAfterDataUpload arms a delay alarm.
 * fetchSKANCV checks its preconditions, waits for connectivity when offline, and posts one request
 * at a time. handleSKANFetchResponse sorts each outcome into stop, which resets the persisted
 * retry count, or retry, which maybeScheduleSKANCVFetchRetry bounds by that count. An accepted
 * value is persisted and handed to the OS, and the OS completion logs an internal event on the
 * worker queue. The host is held weakly, and every callback holds this object only through a weak
 * pointer.
 */
#include "measurement/reporters/APMSKANConversionValues.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMAEU.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/messages/APMPBSkAdNetworkConversionValueRequest.h"
#include "measurement/messages/APMPBSkAdNetworkConversionValueResponse.h"
#include "measurement/storage/APMEvent.h"
#include "nano/NANOAccessors.h"
#include "platform/core/deployment.h"
#include "platform/foundation/clock.h"
#include "platform/utilities/QPLGzip.h"

namespace {

// The OS version as (major, minor, patch); missing or unreadable fields count as 0.
std::vector<long> osVersion() {
  const std::string text = APMAEU::systemVersion();
  std::vector<long> fields;
  size_t start = 0;
  // The condition start <= size lets the loop read an empty last field after a trailing dot; it
  // counts as 0.
  while (start <= text.size() && fields.size() < 3) {
    size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    fields.push_back(std::strtol(text.substr(start, end - start).c_str(), nullptr, 10));
    start = end + 1;
  }
  while (fields.size() < 3) fields.push_back(0);
  return fields;
}

bool osAtLeast(long major, long minor) {
  const auto v = osVersion();
  // Minors are compared only when the majors are equal. Against (16, 1): 16.0 gives false, 16.1
  // gives true, 17.0 gives true and 15.9 gives false.
  return v[0] != major ? v[0] > major : v[1] >= minor;
}

int64_t nowMillis() { return platform::millisecondsFromSeconds(platform::now()); }

struct ResponseObserver {
  std::mutex mutex;
  std::function<void()> observer;
};
// Allocated once and never freed, so it stays valid while other statics are being destroyed.
ResponseObserver& responseObserver() {
  static auto* o = new ResponseObserver();
  return *o;
}

void notifyResponseObserver() {
  std::function<void()> observer;
  {
    ResponseObserver& o = responseObserver();
    std::lock_guard<std::mutex> lock(o.mutex);
    // The observer is copied under the lock and called outside it, so an observer may call
    // setResponseObserverForTesting without deadlocking.
    observer = o.observer;
  }
  if (observer) observer();
}

}  // namespace

void APMSKANConversionValues::setResponseObserverForTesting(std::function<void()> observer) {
  ResponseObserver& o = responseObserver();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.observer = std::move(observer);
}

APMSKANConversionValues::APMSKANConversionValues(std::weak_ptr<APMSKANHost> host) : host_(std::move(host)) {}

// The first threshold reached wins. For example, 14.5.1 fails (16, 1) and (14, 6) and passes (14,
// 5), so it gives "2.2".
std::string APMSKANConversionValues::SKANVersion() {
  if (osAtLeast(16, 1)) return "4.0";
  if (osAtLeast(14, 6)) return "3.0";
  if (osAtLeast(14, 5)) return "2.2";
  if (osAtLeast(14, 0)) return "2.1";
  if (osAtLeast(13, 7)) return "1.0";
  return "0";
}

bool APMSKANConversionValues::isSKAN4Available() { return osAtLeast(16, 1); }

bool APMSKANConversionValues::isInFirstSKANPostbackWindow() {
  const auto host = host_.lock();
  // Without a host or persisted config, the app counts as outside the first window.
  if (!host || !host->persistedConfig()) return false;
  return nowMillis() <= host->persistedConfig()->firstOpenTimestampMilliseconds() + kAPMSKANFirstWindowMillis;
}

bool APMSKANConversionValues::isPastAllSKANPostbackWindows() {
  const auto host = host_.lock();
  if (!host || !host->persistedConfig()) return true;
  const int64_t firstOpen = host->persistedConfig()->firstOpenTimestampMilliseconds();
  // An unknown first-open time, stored as 0, counts as past all windows, which stops every fetch.
  if (firstOpen == 0) return true;
  return nowMillis() > firstOpen + kAPMSKANLastWindowMillis;
}

platform::SKAdNetworkCoarseConversionValue APMSKANConversionValues::convertCoarseConversionValueFromProtoValue(
    int64_t value) {
  if (value == 3) return platform::SKAdNetworkCoarseConversionValue::kHigh;
  if (value == 2) return platform::SKAdNetworkCoarseConversionValue::kMedium;
  return platform::SKAdNetworkCoarseConversionValue::kLow;
}

int32_t APMSKANConversionValues::SKANFetchRetryLimit() {
  const auto host = host_.lock();
  if (!host || !host->persistedConfig() || !host->remoteConfig()) return 0;
  const auto persisted = host->persistedConfig();
  const int64_t evaluation = persisted->SKANEvaluationEventTimeMillis();
  const int64_t backoff = persisted->SKANEvaluationUpdateBackoffMillis();
  // During a backoff the limit is 1. For example, evaluation 1,000,000 ms plus backoff 60,000 ms
  // is 1,060,000, which is at or after a current time of 1,050,000.
  if (evaluation >= 1 && backoff >= 1 && evaluation + backoff >= nowMillis()) return 1;
  return isInFirstSKANPostbackWindow() ? host->remoteConfig()->SKANFirstWindowCVFetchRetryLimit()
                                       : host->remoteConfig()->SKANCVFetchRetryLimit();
}

bool APMSKANConversionValues::shouldFetchSKANConversionValue() {
  const auto host = host_.lock();
  if (!host || !host->remoteConfig() || !host->identity()) return false;
  if (!isSKAN4Available() || !host->remoteConfig()->SKANUpdateConversionValueEnabled()) return false;
  // isSKANRequestInProgress_ allows only one request in flight; the response callback or a failed
  // start clears it.
  if (isPastAllSKANPostbackWindows() || isSKANRequestInProgress_) return false;
  const auto appInstanceID = host->identity()->appInstanceID();
  return appInstanceID && !appInstanceID->empty();
}

void APMSKANConversionValues::runFetchWeakly(const std::shared_ptr<APMAlarm>& alarm, double delay) {
  // Only a weak pointer is captured, so a pending alarm does not keep this object alive.
  // weak_from_this works only when the object is owned by a shared_ptr.
  std::weak_ptr<APMSKANConversionValues> weak = weak_from_this();
  alarm->runAfterDelay(delay, [weak] {
    if (const auto self = weak.lock()) self->fetchSKANCV();
  });
}

void APMSKANConversionValues::scheduleSKANCVFetchAfterDataUpload() {
  if (!shouldFetchSKANConversionValue()) return;
  const auto host = host_.lock();
  if (!host) return;
  // Created once and reused for every later schedule.
  if (!SKANDelayAlarm_) SKANDelayAlarm_ = APMAlarm::create(host->workerQueue(), kAPMSKANDelayAlarmName);
  const double delay = isInFirstSKANPostbackWindow() ? host->remoteConfig()->SKANFirstWindowCVFetchDelay()
                                                     : host->remoteConfig()->SKANInitialCVFetchDelay();
  runFetchWeakly(SKANDelayAlarm_, delay);
}

void APMSKANConversionValues::fetchSKANCV() {
  // Checked again because the alarm fires later, when the conditions may have changed.
  if (!shouldFetchSKANConversionValue()) return;
  const auto host = host_.lock();
  if (!host) return;
  // Nothing is set here to resume this fetch; a later schedule or retry has to call again.
  if (!host->isNetworkReadyForRequest()) {
    APMLog(7, kAPMSKANCodeNetworkPending,
           "Network operation is pending. Request to fetch SKAdNetwork conversion value postponed.");
    return;
  }
  const auto network = host->network();
  if (!network) return;
  if (!network->isNetworkConnected()) {
    // maybeFetchSKANCVAfterReachabilityChange fetches only while this flag is set.
    fetchSKANWhenNetworkConnected_ = true;
    host->listenForReachability();
    return;
  }
  isSKANRequestInProgress_ = true;
  fetchSKANWhenNetworkConnected_ = false;
  host->setIsNetworkRequestPending(true);
  network->setTimeoutInterval(host->remoteConfig()->networkTimeout());
  // Cancels both alarms so that a delayed or retry fetch cannot start a second request after this
  // one.
  if (SKANDelayAlarm_) SKANDelayAlarm_->cancel();
  if (SKANRetryAlarm_) SKANRetryAlarm_->cancel();

  const auto identity = host->identity();
  auto request = std::make_shared<APMPBSkAdNetworkConversionValueRequest>();
  NANOSetInt64(request, APMPBSkAdNetworkConversionValueRequest::kLibraryVersion,
               APMIdentity::varErivuzororuLibraryVersion());
  NANOSetString(request, APMPBSkAdNetworkConversionValueRequest::kAppId, identity->appID());
  const auto appInstanceID = identity->appInstanceID();
  NANOSetString(request, APMPBSkAdNetworkConversionValueRequest::kAppInstanceId,
                appInstanceID ? std::optional<std::string_view>(*appInstanceID) : std::nullopt);
  NANOSetString(request, APMPBSkAdNetworkConversionValueRequest::kSkanVersion, SKANVersion());
  NANOSetInt64(request, APMPBSkAdNetworkConversionValueRequest::kEvaluationEventTimeMillis,
               host->persistedConfig()->SKANEvaluationEventTimeMillis());
  NANOSetInt64(request, APMPBSkAdNetworkConversionValueRequest::kLastUploadedEventTimeMillis,
               host->persistedConfig()->lastUploadedEventTimestampMillis());
  // If serialization fails, the request is posted with an empty body.
  const auto payload = request->protoBuffer().value_or(platform::Data{});

  const std::string url = std::string(platform::deployment::kDeploymentScheme) + "://" +
                          platform::deployment::kAnalyticsHost + kAPMSKANPath;
  std::weak_ptr<APMSKANConversionValues> weak = weak_from_this();
  const std::string started = network->postURL(
      url, {{"Accept-Encoding", "gzip"}}, payload, host->workerQueue(), false,
      [weak](std::optional<QPLHTTPResponse> response, platform::Data body, std::optional<platform::Error> error) {
        // The callback clears the in-progress and pending flags before handling the response, so a
        // retry scheduled by the handler can start a new request.
        const auto self = weak.lock();
        if (!self) return;
        self->isSKANRequestInProgress_ = false;
        self->fetchSKANWhenNetworkConnected_ = false;
        if (const auto owner = self->host_.lock()) owner->setIsNetworkRequestPending(false);
        self->handleSKANFetchResponse(response, body, error);
        // Called after the handler has run, so a test observer sees the final state.
        notifyResponseObserver();
      });
  if (started.empty()) {
    // No answer will come: free the one-request rule and try again later.
    isSKANRequestInProgress_ = false;
    host->setIsNetworkRequestPending(false);
    APMLog(1, kAPMSKANCodeRequestNotStarted, "Request to fetch SKAdNetwork conversion value could not start");
    maybeScheduleSKANCVFetchRetry();
  }
}

void APMSKANConversionValues::handleSKANFetchResponse(const std::optional<QPLHTTPResponse>& response,
                                                      const platform::Data& data,
                                                      const std::optional<platform::Error>& error) {
  // A missing response counts as status 0, which takes the failure-and-retry branch.
  const int status = response ? response->statusCode : 0;
  if (status == kQPLNetworkHTTPStatusCodeNotModified) {
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  if (status != kQPLNetworkHTTPStatusOK) {
    APMLog(7, kAPMSKANCodeRequestFailed, "Network request failed to fetch SKAN conversion value. Code, Error",
           platform::Object::integer(status), error ? error->toObject() : platform::Object::null());
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  platform::Data body = data;
  // Reaching this point requires status 200, and with no response the status would be 0, so the
  // response is present here.
  const auto encoding = response->valueForHeader("Content-Encoding");
  if (encoding) {
    std::string lower = *encoding;
    // ASCII lower-casing, so "GZIP" and "Gzip" also count as gzip.
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "gzip") {
      // If inflation fails, the raw bytes are kept and parsed as they are.
      if (auto inflated = qpl_dataByInflatingGzippedData(data, nullptr)) body = std::move(*inflated);
    }
  }
  if (body.empty()) {
    APMLog(1, kAPMSKANCodeNoData, "No SKAdNetwork conversion value data returned.");
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  const auto message = APMPBSkAdNetworkConversionValueResponse::initWithBuffer(body);
  if (!message) {
    APMLog(1, kAPMSKANCodeInvalidData, "Invalid SKAdNetwork conversion value data returned.");
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  const bool hasResult = NANOHasField(message, APMPBSkAdNetworkConversionValueResponse::kResult);
  // An absent result reads as 0 and is compared like any other value. Any value other than update
  // or stop schedules a retry.
  const int32_t result = hasResult ? NANOGetInt32(message, APMPBSkAdNetworkConversionValueResponse::kResult) : 0;
  if (result == APMPBSkAdNetworkConversionValueResponse::kResultUpdate) {
    updateSKANPostbackConversionValueFromResponse(message);
  } else if (result == APMPBSkAdNetworkConversionValueResponse::kResultStop) {
    stopProcessingSKANResponseAndResetRetryCount();
  } else {
    maybeScheduleSKANCVFetchRetry();
  }
}

void APMSKANConversionValues::updateSKANPostbackConversionValueFromResponse(
    const std::shared_ptr<APMPBSkAdNetworkConversionValueResponse>& response) {
  using Response = APMPBSkAdNetworkConversionValueResponse;
  // Below OS 16.1 the response is dropped without a retry or a reset.
  if (!isSKAN4Available()) return;
  const auto host = host_.lock();
  if (!host) return;
  if (!NANOHasField(response, Response::kEventTimeMillis)) {
    APMLog(1, kAPMSKANCodeMissingEventTime, "SKAdNetwork conversion value data missing event time field.");
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  const bool hasFine = NANOHasField(response, Response::kFineValue);
  const bool hasCoarse = NANOHasField(response, Response::kCoarseValue);
  if (!hasFine && !hasCoarse) {
    APMLog(1, kAPMSKANCodeMissingValues, "SKAdNetwork fine and coarse conversion values missing.");
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  // Defaults when only one value is present: fine 0, and coarse 1, which converts to kLow, as do 0
  // and any value other than 2 or 3.
  const int64_t fine = hasFine ? NANOGetInt32(response, Response::kFineValue) : 0;
  const int64_t coarse = hasCoarse ? NANOGetInt32(response, Response::kCoarseValue) : 1;
  const bool lockWindow = NANOHasField(response, Response::kLockWindow) && NANOGetBool(response, Response::kLockWindow);
  // A missing event time or result time, an expired value, or an outdated value gets a retry.
  // Missing values or an invalid fine value stops processing.
  if (!isValidFineConversionValue(fine)) {
    APMLog(1, kAPMSKANCodeInvalidFineValue, "Invalid SKAdNetwork fine conversion value. Fine value",
           platform::Object::integer(fine));
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  if (!NANOHasField(response, Response::kExpiryTimeMillis)) {
    APMLog(1, kAPMSKANCodeMissingResultTime, "SKAdNetwork conversion value data missing result time field.");
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  // Whole seconds of the result time, kept in 64 bits.
  const int64_t resultSeconds = NANOGetInt64(response, Response::kExpiryTimeMillis) / 1000;
  // Comparison in whole seconds. For example, a result time of 1,700,000,000,999 ms becomes
  // 1,700,000,000 s, so at 1,700,000,000.5 s the value counts as expired.
  if (platform::now() > static_cast<double>(resultSeconds)) {
    APMLog(4, kAPMSKANCodeExpired, "SKAdNetwork conversion value expired.");
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  const int64_t eventTime = NANOGetInt64(response, Response::kEventTimeMillis);
  const auto persisted = host->persistedConfig();
  // Responses about events older than the last upload are rejected.
  if (eventTime < persisted->lastUploadedEventTimestampMillis()) {
    APMLog(4, kAPMSKANCodeOutdated, "Received outdated SKAdNetwork conversion value.");
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  stopProcessingSKANResponseAndResetRetryCount();
  persisted->setSKANEvaluationEventTimeMillis(eventTime);
  // A missing backoff is stored as 0, which turns off the limit of 1 in SKANFetchRetryLimit
  // because that rule needs backoff >= 1.
  persisted->setSKANEvaluationUpdateBackoffMillis(
      NANOHasField(response, Response::kBackoffMillis) ? NANOGetInt64(response, Response::kBackoffMillis) : 0);
  APMLog(7, kAPMSKANCodeUpdating, "Updating SKAdNetwork postback conversion value.");
  std::weak_ptr<APMSKANConversionValues> weak = weak_from_this();
  // The OS completion is handed off to the worker queue. It captures the response so that the
  // logged event can repeat its fields.
  platform::SKAdNetwork::updatePostbackConversionValue(
      fine, convertCoarseConversionValueFromProtoValue(coarse), lockWindow,
      [weak, response](std::optional<platform::Error> error) {
        const auto self = weak.lock();
        const auto owner = self ? self->host_.lock() : nullptr;
        if (!owner) return;
        owner->scheduleOnWorkerQueue("APMMeasurement:429", [weak, response, error] {
          if (const auto values = weak.lock()) values->handleSKANUpdatePostbackCompletion(response, error);
        });
      });
}

void APMSKANConversionValues::handleSKANUpdatePostbackCompletion(
    const std::shared_ptr<APMPBSkAdNetworkConversionValueResponse>& response,
    const std::optional<platform::Error>& error) {
  using Response = APMPBSkAdNetworkConversionValueResponse;
  // An error is ignored only when it is the SKAN "unsupported" error on OS 16.1 or later; in that
  // case the event is still logged.
  if (error && !(isSKAN4Available() && error->domain() == platform::kSKANErrorDomain &&
                 error->code() == platform::kSKANErrorUnsupported)) {
    APMLog(1, kAPMSKANCodeUpdateFailed, "SKAdNetwork postback conversion value update failed. Error",
           error->toObject());
    return;
  }
  const auto host = host_.lock();
  if (!host) return;
  platform::Dictionary parameters;
  // Only the fields present in the response become parameters. The lock window is logged as 1 or
  // 0.
  if (NANOHasField(response, Response::kSkanmValue)) {
    parameters["_skanm"] = platform::Object(NANOGetString(response, Response::kSkanmValue).value_or(""));
  }
  if (NANOHasField(response, Response::kFineValue)) {
    parameters["_skanf"] = platform::Object::integer(NANOGetInt32(response, Response::kFineValue));
  }
  if (NANOHasField(response, Response::kCoarseValue)) {
    parameters["_skanc"] = platform::Object::integer(NANOGetInt32(response, Response::kCoarseValue));
  }
  if (NANOHasField(response, Response::kLockWindow)) {
    parameters["_skanl"] = platform::Object::integer(NANOGetBool(response, Response::kLockWindow) ? 1 : 0);
  }
  if (NANOHasField(response, Response::kEventTimeMillis)) {
    parameters["_skane"] = platform::Object::integer(NANOGetInt64(response, Response::kEventTimeMillis));
  }
  if (const auto event = APMEvent::initWithOrigin("auto", false, kAPMSKANEventName, platform::now(), 0, parameters)) {
    host->handleInternalEvent(event);
  }
}

void APMSKANConversionValues::maybeScheduleSKANCVFetchRetry() {
  const auto host = host_.lock();
  if (!host) return;
  // The persisted count is raised before the check. With a limit of 3, failures 1 to 3 schedule
  // retries and the fourth stops; with a limit of 0, the first failure stops.
  const int32_t count = host->SKANRetryCount() + 1;
  host->setSKANRetryCount(count);
  if (count > SKANFetchRetryLimit()) {
    APMLog(4, kAPMSKANCodeRetryLimit, "Reached retry limit for SKAdNetwork conversion value fetch.");
    return;
  }
  if (!SKANRetryAlarm_) SKANRetryAlarm_ = APMAlarm::create(host->workerQueue(), kAPMSKANRetryAlarmName);
  const double interval = isInFirstSKANPostbackWindow() ? host->remoteConfig()->SKANFirstWindowCVFetchRetryInterval()
                                                        : host->remoteConfig()->SKANCVFetchRetryInterval();
  runFetchWeakly(SKANRetryAlarm_, interval);
}

void APMSKANConversionValues::stopProcessingSKANResponseAndResetRetryCount() {
  // Resets only the count; the alarms that are already armed stay armed.
  if (const auto host = host_.lock()) host->setSKANRetryCount(0);
}

void APMSKANConversionValues::maybeFetchSKANCVAfterReachabilityChange() {
  const auto host = host_.lock();
  // Runs only when a fetch was deferred for lack of a connection and the network is now connected.
  if (!fetchSKANWhenNetworkConnected_ || !host || !host->network() || !host->network()->isNetworkConnected()) return;
  fetchSKANCV();
}
