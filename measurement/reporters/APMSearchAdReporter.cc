/*
 * Decides whether the install came from a search-ads campaign by posting the platform's
 * attribution token to the attribution API and turning the reply into an APMSearchAdAnswer. The
 * reporter keeps one alarm on the worker queue. Each firing runs maybeLogIAdCampaignEvent, which
 * stamps the lookup time, spends one attempt, sends the request and re-arms for about a day later.
 * The URL session's reply hops back to the worker queue. There handleAttributionResponse either
 * reschedules, or stores the answer and calls cancelScheduling, after which alarm() is null and
 * every later scheduling call stops at once. The persisted configuration keeps the attempt count,
 * last lookup time and stored answer across launches.
 */
#include "measurement/reporters/APMSearchAdReporter.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMAEU.h"
#include "measurement/reporters/APMReporterHost.h"
#include "platform/adservices/attribution.h"
#include "platform/core/deployment.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/json.h"

namespace {

// iOS 14.3 or later.
bool isAttributionOS() {
  const std::string version = APMAEU::systemVersion();
  char* end = nullptr;
  // Reads the leading major number, and a minor number only when a dot follows it; patch numbers
  // are ignored. "14.2" gives 14 and 2, so false; "14.3.1" gives 14 and 3, so true; "15" gives 15,
  // so true. Text without leading digits gives major 0, so false.
  const long major = std::strtol(version.c_str(), &end, 10);
  long minor = 0;
  if (end && *end == '.') minor = std::strtol(end + 1, nullptr, 10);
  return major != 14 ? major > 14 : minor >= 3;
}

// A JSON value as decimal text: a number's text, a string itself, else empty.
std::string decimalText(const platform::Dictionary& object, const std::string& key) {
  // Lets numeric and string IDs compare alike: campaignId 1234 and "1234" both give "1234". A
  // missing key or another type gives empty text, which callers treat as absent.
  const auto it = object.find(key);
  if (it == object.end()) return "";
  if (const auto* number = it->second.asNumber()) return number->stringValue();
  if (const auto* text = it->second.asString()) return *text;
  return "";
}

struct AnswerObserver {
  std::mutex mutex;
  std::function<void()> observer;
};
AnswerObserver& answerObserver() {
  // Allocated once and never deleted, so the holder stays valid even for calls made while static
  // objects are being destroyed.
  static auto* o = new AnswerObserver();
  return *o;
}

void notifyAnswerObserver() {
  // The hook is copied under the lock and called after the lock is released. This lets the hook
  // call setAnswerObserverForTesting without deadlocking on the non-recursive mutex.
  std::function<void()> observer;
  {
    AnswerObserver& o = answerObserver();
    std::lock_guard<std::mutex> lock(o.mutex);
    observer = o.observer;
  }
  if (observer) observer();
}

}  // namespace

void APMSearchAdReporter::setAnswerObserverForTesting(std::function<void()> observer) {
  AnswerObserver& o = answerObserver();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.observer = std::move(observer);
}

APMSearchAdAnswer APMSearchAdAnswerFromResponse(int statusCode, const platform::Data& body) {
  APMSearchAdAnswer answer;
  // Any status but 200 is kUnusable, whatever the body says, so an error reply such as
  // {"attribution":false} never stores "not attributed".
  if (statusCode != 200) return answer;
  platform::Error error;
  const auto object =
      platform::objectFromJSON(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), &error);
  if (!object) {
    answer.kind = APMSearchAdAnswer::Kind::kNotJSON;
    answer.error = error;
    return answer;
  }
  const auto* dictionary = object->asDictionary();
  // A JSON array, a scalar or {} falls through as kUnusable, the default kind.
  if (!dictionary || dictionary->empty()) return answer;
  // The test-data check runs before the attribution check, so a reply with the test ID in both
  // adId and campaignId is never stored, even with "attribution":true. One matching ID alone is
  // not enough.
  if (decimalText(*dictionary, "adId") == kAPMSearchAdTestID &&
      decimalText(*dictionary, "campaignId") == kAPMSearchAdTestID) {
    answer.kind = APMSearchAdAnswer::Kind::kTestData;
    return answer;
  }
  const auto attribution = dictionary->find("attribution");
  // JSON true and false arrive as a number flagged boolean. A plain 0 or 1, or the string "false",
  // is rejected as kUnusable.
  if (attribution == dictionary->end() || !attribution->second.isNumber() ||
      !attribution->second.asNumber()->isBoolean()) {
    return answer;
  }
  answer.kind = APMSearchAdAnswer::Kind::kAttribution;
  answer.attributed = attribution->second.asNumber()->boolValue();
  answer.campaign = decimalText(*dictionary, "campaignId");
  answer.term = decimalText(*dictionary, "keywordId");
  return answer;
}

std::shared_ptr<APMSearchAdReporter> APMSearchAdReporter::initWithWorkerQueue(
    std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (!queue) {
    APMLog(2, kAPMSearchAdCodeNoQueue, "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    APMLog(2, kAPMSearchAdCodeNoPersistedConfig, "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // Refuses without a log line once the count reaches kAPMSearchAdMaxAttempts. With 10 attempts
  // made, 10 > 9 returns null; with 9, one more attempt is allowed.
  if (persistedConfig->searchAdRetryCount() > kAPMSearchAdMaxAttempts - 1) return nullptr;
  if (persistedConfig->searchAdCampaignValue()) {
    APMLog(7, kAPMSearchAdCodeAlreadyReported,
           "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
    return nullptr;
  }
  // PassKey is private, so outside code gets a reporter only through these checks, while
  // make_shared can still reach the public constructor.
  return std::make_shared<APMSearchAdReporter>(PassKey{}, std::move(queue), std::move(persistedConfig));
}

// alarm_ is built from queue_, which is declared before alarm_, so queue_ is already set when
// APMAlarm::create runs.
APMSearchAdReporter::APMSearchAdReporter(PassKey, std::shared_ptr<platform::DispatchQueue> queue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig)
    : queue_(std::move(queue)),
      persistedConfig_(std::move(persistedConfig)),
      alarm_(APMAlarm::create(queue_, kAPMSearchAdAlarmName)) {}

APMSearchAdReporter::~APMSearchAdReporter() { cancelScheduling(); }

std::shared_ptr<APMAlarm> APMSearchAdReporter::alarm() const {
  // Locked because cancelScheduling may clear alarm_ while another thread reads it.
  std::lock_guard<std::mutex> lock(mutex_);
  return alarm_;
}

bool APMSearchAdReporter::isAdClientAvailable() {
  return isAttributionOS() && platform::ClassRegistry::shared().hasClass(platform::kAAAttributionClassName);
}

void APMSearchAdReporter::setSearchAdReporterEnabled(bool enabled) {
  // exchange returns the previous value, so repeating the same setting does nothing. Before
  // start() only the flag changes, and start() later schedules with it.
  const bool was = enabled_.exchange(enabled);
  if (was == enabled || !started_.load()) return;
  if (enabled) {
    scheduleSearchAdReport();
  } else if (const auto alarm = this->alarm()) {
    // Only the timer is cancelled. Unlike cancelScheduling, alarm_ is kept, so switching back on
    // can arm it again.
    alarm->cancel();
  }
}

void APMSearchAdReporter::start() {
  if (!isAdClientAvailable()) {
    APMLog(7, kAPMSearchAdCodeNotLinked, "AdServices framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  if (APMAEU::isNOD()) {
    APMLog(7, kAPMSearchAdCodeSimulator, "Search Ad Attribution Reporter is disabled on the simulator");
    return;
  }
  started_.store(true);
  scheduleSearchAdReport();
}

void APMSearchAdReporter::scheduleSearchAdReport() {
  // The checks run in this order. A dropped alarm means scheduling has ended for good. Collection
  // off only cancels the timer. A stored answer ends scheduling. An armed timer is left alone, so
  // repeated calls never stack attempts. Last, the attempt count decides between arming and giving
  // up.
  const auto alarm = this->alarm();
  if (!alarm) {
    APMLog(5, kAPMSearchAdCodeAlarmCanceled, "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  if (!isSearchAdReporterEnabled()) {
    alarm->cancel();
    return;
  }
  if (persistedConfig_->searchAdCampaignValue()) {
    APMLog(7, kAPMSearchAdCodeNotScheduledReported,
           "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
    cancelScheduling();
    return;
  }
  if (alarm->hasActiveTimer()) {
    APMLog(5, kAPMSearchAdCodeAlreadyScheduled, "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persistedConfig_->searchAdRetryCount() < kAPMSearchAdMaxAttempts) {
    APMLog(7, kAPMSearchAdCodeScheduling, "Scheduling Search Ad Report timer");
    // The delay is measured from the last lookup. With the last lookup at 100000 and now at
    // 150000, the delay is 86400 - 50000 = 36400 seconds. Right after a lookup is stamped it is
    // about 86400. With a stamp more than a day old the delay is negative, and the tests expect
    // the attempt to run at once.
    const double delay =
        kAPMSearchAdAttemptInterval - std::fabs(platform::now() - persistedConfig_->lastSearchAdLookUpTimestamp());
    std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
    alarm->runAfterDelay(delay, [weak] {
      if (const auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
    });
    return;
  }
  APMLog(5, kAPMSearchAdCodeRetriesExceeded,
         "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule again.");
  cancelScheduling();
}

void APMSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!isAdClientAvailable()) return;
  // The time is stamped before the request, so the re-arm below measures a full interval from this
  // attempt whatever the reply is.
  persistedConfig_->setLastSearchAdLookUpTimestamp(platform::now());
  fetchAttributionDetails();
  // Re-arms before the reply arrives. A later reschedule from the reply finds this timer and stops
  // at the already-scheduled check; a stored answer drops it through cancelScheduling.
  scheduleSearchAdReport();
}

void APMSearchAdReporter::fetchAttributionDetails() {
  // The attempt is counted first, so a missing selector, a token error or an empty token each use
  // up one of the attempts without sending anything.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  if (!isAttributionOS() || !platform::ClassRegistry::shared().respondsToSelector(
                                platform::kAAAttributionClassName, platform::kAttributionTokenWithErrorSelector)) {
    return;
  }
  platform::Error error;
  const auto token = platform::AAAttribution::attributionTokenWithError(&error);
  if (!token) {
    APMLog(1, kAPMSearchAdCodeTokenFailed, "Cannot send request for Search Ad campaign attribution. Error",
           error.toObject());
    return;
  }
  if (!token->empty()) requestAttributionPayloadWithToken(*token);
}

void APMSearchAdReporter::requestAttributionPayloadWithToken(const std::string& token) {
  if (token.empty()) return;
  platform::URLRequest request;
  request.url = std::string(platform::deployment::kDeploymentScheme) + "://" +
                platform::deployment::kSearchAdsAttributionHost + kAPMSearchAdAttributionPath;
  request.httpMethod = "POST";
  request.headers = {{"cache-control", "no-cache"}, {"Content-Type", "text/plain"}};
  request.body = platform::Data(token.begin(), token.end());
  request.timeoutInterval = kAPMSearchAdRequestTimeout;
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  // The queue is captured as its own pointer, so the hop still works after the reporter is gone;
  // the weak pointer then fails to lock and only the test hook runs.
  const auto queue = queue_;
  platform::URLSession::sharedSession()->dataTask(
      request, [weak, queue](std::optional<platform::HTTPURLResponse> response, platform::Data body,
                             std::optional<platform::Error> error) {
        // Serialise with the alarm: the answer is handled on the worker queue.
        queue->async([weak, response = std::move(response), body = std::move(body), error = std::move(error)] {
          if (const auto self = weak.lock()) self->handleAttributionResponse(response, body, error);
          notifyAnswerObserver();
        });
      });
}

void APMSearchAdReporter::handleAttributionResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                    const platform::Data& body,
                                                    const std::optional<platform::Error>& error) {
  // A transport error or a missing response is not an answer: the work stays pending and keeps its
  // daily spacing.
  if (error || !response) {
    APMLog(1, kAPMSearchAdCodeRequestFailed, "Cannot send request for Search Ad campaign attribution. Error",
           error ? error->toObject() : platform::Object::null());
    scheduleSearchAdReport();
    return;
  }
  const APMSearchAdAnswer answer = APMSearchAdAnswerFromResponse(response->statusCode, body);
  switch (answer.kind) {
    case APMSearchAdAnswer::Kind::kNotJSON:
      APMLog(1, kAPMSearchAdCodeBadJSON, "Search Ad Reporter failed to parse JSON data. Error",
             answer.error ? answer.error->toObject() : platform::Object::null());
      scheduleSearchAdReport();
      return;
    case APMSearchAdAnswer::Kind::kTestData:
      APMLog(7, kAPMSearchAdCodeTestData, "Search Ad Reporter returned test data. Will retry next time.");
      scheduleSearchAdReport();
      return;
    case APMSearchAdAnswer::Kind::kUnusable:
      APMLog(1, kAPMSearchAdCodeUnusableAnswer,
             "Search Ad Reporter answer holds no attribution. Will retry next time. Status code",
             platform::Object::integer(response->statusCode));
      scheduleSearchAdReport();
      return;
    case APMSearchAdAnswer::Kind::kAttribution:
      break;
  }
  // Only kAttribution reaches this point. The answer is stored, and possibly logged, then the
  // alarm is dropped so no later attempt runs.
  logCampaignEventWithSearchAdCampaign(answer.attributed, answer.campaign, answer.term);
  cancelScheduling();
}

void APMSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool attributed, const std::string& campaign,
                                                               const std::string& term) {
  // The check and the store happen together under mutex_. Of two answers, only the first stores
  // and logs; the second finds the value and logs 32008.
  bool storedBefore = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (persistedConfig_->searchAdCampaignValue()) {
      storedBefore = true;
    } else {
      persistedConfig_->setSearchAdCampaignValue(platform::Number::boolean(attributed));
    }
  }
  if (storedBefore) {
    APMLog(5, kAPMSearchAdCodeAlreadyTracked, "Search Ad Campaign is already tracked");
    return;
  }
  // "Not attributed" is still stored above, which ends the reporter's work, but no event is
  // logged.
  if (!attributed) return;
  platform::Dictionary parameters{{"source", platform::Object("Apple")}, {"medium", platform::Object("search")}};
  if (!campaign.empty()) parameters["campaign"] = platform::Object(campaign);
  if (!term.empty()) parameters["term"] = platform::Object(term);
  const int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  // click_timestamp is one millisecond before first open, so 1000 gives 999. It is set only when
  // first open is at least 2, so the value is never below 1.
  if (firstOpen >= 2) {
    parameters["click_timestamp"] = platform::Object::integer(firstOpen - 1);
  } else {
    APMLog(5, kAPMSearchAdCodeNoClickTimestamp, "Search Ad Campaign does not have click_timestamp.");
  }
  APMReporterHost::current()->logInternalEventWithOrigin("auto", "_cmp", parameters);
}

void APMSearchAdReporter::cancelScheduling() {
  std::shared_ptr<APMAlarm> alarm;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The alarm is moved out under the lock and cancelled after release. Afterwards alarm() is
    // null, and scheduleSearchAdReport stops at its first check for good.
    alarm = std::move(alarm_);
    alarm_.reset();
  }
  if (alarm) alarm->cancel();
}
