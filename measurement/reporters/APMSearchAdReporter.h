// APMSearchAdReporter: search-ads attribution. When the app was installed from a search-ads
// campaign of the platform's store, the platform's attribution service says so. At most once a day
// (alarm "Search Ad campaign report alarm" on the engine's worker queue) the reporter takes the
// platform's attribution token (the class "AAAttribution", found by name, iOS 14.3 or later),
// posts it to the attribution API ("/api/v1/" of the attribution host) through the shared URL
// session, stores the answer in the persisted configuration once and for all and, for an
// attributed install, logs the campaign event "_cmp" (source "Apple", medium "search") through
// the front end (APMReporterHost). At most 10 attempts are made over the life of the install.
//
// An attempt counts as answered only for an HTTP 200 answer that is a JSON object whose
// "attribution" is a boolean (and that is not the platform's test data); every other answer (an
// error status, an error body, no "attribution", a transport failure) leaves the work pending for
// the next daily attempt, so a failure never stores "not attributed" for good.
//
// Switching collection off cancels the next attempt at once (the alarm object stays); switching it
// on again arms it as start() does.
//
// Threads: everything runs on the worker queue the reporter is made with. The URL session answers
// on its own queue; the answer hops to the worker queue before it touches the alarm or the
// stored values. Storing the answer and logging the event run under the reporter's lock, so the
// event is logged at most once. Blocks hold the reporter weakly.
#ifndef MEASUREMENT_REPORTERS_APMSEARCHADREPORTER_H_
#define MEASUREMENT_REPORTERS_APMSEARCHADREPORTER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/utilities/url_session.h"

class APMAlarm;
class APMPersistedConfig;

inline constexpr const char* kAPMSearchAdAlarmName = "Search Ad campaign report alarm";
inline constexpr const char* kAPMSearchAdAttributionPath = "/api/v1/";
inline constexpr int64_t kAPMSearchAdMaxAttempts = 10;
inline constexpr double kAPMSearchAdAttemptInterval = 86400;
inline constexpr double kAPMSearchAdRequestTimeout = 10;
// The campaign and ad IDs the platform answers in test builds.
inline constexpr const char* kAPMSearchAdTestID = "1234567890";

enum APMSearchAdReporterMessageCode : int64_t {
  kAPMSearchAdCodeNoQueue = 32000,
  kAPMSearchAdCodeNoPersistedConfig = 32001,
  kAPMSearchAdCodeAlreadyReported = 32002,
  kAPMSearchAdCodeNotScheduledReported = 32004,
  kAPMSearchAdCodeAlreadyScheduled = 32005,
  kAPMSearchAdCodeScheduling = 32006,
  kAPMSearchAdCodeRetriesExceeded = 32007,
  kAPMSearchAdCodeAlreadyTracked = 32008,
  kAPMSearchAdCodeNoClickTimestamp = 32009,
  kAPMSearchAdCodeAlarmCanceled = 32013,
  kAPMSearchAdCodeNotLinked = 32014,
  kAPMSearchAdCodeRequestFailed = 32015,
  kAPMSearchAdCodeTestData = 32016,
  kAPMSearchAdCodeBadJSON = 32017,
  kAPMSearchAdCodeTokenFailed = 32018,
  kAPMSearchAdCodeSimulator = 32019,
  // An answer other than HTTP 200 with a boolean "attribution": retried the next day.
  kAPMSearchAdCodeUnusableAnswer = 32020,
};

// What an attribution answer says.
struct APMSearchAdAnswer {
  enum class Kind {
    kAttribution,  // HTTP 200, a JSON object with a boolean "attribution"
    kTestData,     // the platform's test IDs
    kNotJSON,      // a 200 body that is not JSON (32017)
    kUnusable,     // another status, an empty object, no boolean "attribution" (32020)
  };
  Kind kind = Kind::kUnusable;
  bool attributed = false;
  std::string campaign;  // "campaignId" as decimal text, empty when absent
  std::string term;      // "keywordId" as decimal text, empty when absent
  std::optional<platform::Error> error;  // the JSON reader's error (kNotJSON)
};
APMSearchAdAnswer APMSearchAdAnswerFromResponse(int statusCode, const platform::Data& body);

class APMSearchAdReporter : public std::enable_shared_from_this<APMSearchAdReporter> {
 public:
  // Null (32000/32001) without a queue or persisted configuration; null without a log once more
  // than 9 attempts were made; null (32002) when an answer is stored.
  static std::shared_ptr<APMSearchAdReporter> initWithWorkerQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                                  std::shared_ptr<APMPersistedConfig> persistedConfig);
  ~APMSearchAdReporter();
  APMSearchAdReporter(const APMSearchAdReporter&) = delete;
  APMSearchAdReporter& operator=(const APMSearchAdReporter&) = delete;

  // Begins scheduling, unless the attribution class is missing (32014) or on a simulator (32019).
  void start();
  // Collection's switch (worker queue). Switching off cancels a pending attempt, so no request
  // goes out while collection is off; switching on again after start() schedules the next one.
  void setSearchAdReporterEnabled(bool enabled);
  bool isSearchAdReporterEnabled() const { return enabled_.load(); }
  // Arms the daily alarm, or stops for good.
  void scheduleSearchAdReport();
  // One attempt (the alarm's action).
  void maybeLogIAdCampaignEvent();
  void fetchAttributionDetails();
  void requestAttributionPayloadWithToken(const std::string& token);
  // The attribution API's answer, on the worker queue.
  void handleAttributionResponse(const std::optional<platform::HTTPURLResponse>& response, const platform::Data& body,
                                 const std::optional<platform::Error>& error);
  void logCampaignEventWithSearchAdCampaign(bool attributed, const std::string& campaign, const std::string& term);
  // Whether the attribution class is there (iOS 14.3 or later, the class registered by name).
  static bool isAdClientAvailable();
  // Cancels the alarm and drops it: scheduling is over for good.
  void cancelScheduling();
  // The alarm, null once scheduling was cancelled.
  std::shared_ptr<APMAlarm> alarm() const;
  // Tests: called on the worker queue after each attribution answer was handled (the URL
  // session answers on a thread of its own). An empty function removes it.
  static void setAnswerObserverForTesting(std::function<void()> observer);

 private:
  struct PassKey {};

 public:
  APMSearchAdReporter(PassKey, std::shared_ptr<platform::DispatchQueue> queue,
                      std::shared_ptr<APMPersistedConfig> persistedConfig);

 private:
  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::shared_ptr<APMPersistedConfig> persistedConfig_;
  mutable std::mutex mutex_;  // guards alarm_, and the answer's store-and-log step
  std::shared_ptr<APMAlarm> alarm_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> started_{false};
};

#endif  // MEASUREMENT_REPORTERS_APMSEARCHADREPORTER_H_
