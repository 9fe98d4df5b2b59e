// When the engine uploads: the upload time rule, the upload alarm, network readiness, the
// suspension after uploaded bundles could not be deleted, the server's back-off, and the
// background task that an upload started on resigning active may hold.
//
// Times: the upload, failure and back-off times are wall-clock seconds in the persisted
// configuration; the suspension counts device uptime, so a change of the wall clock cannot
// shorten it, and so does the back-off once this process counts it (backoffSecondsLeft).
#include <sqlite3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMAEU.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRawEventTimes.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMSqliteStore.h"
#include "platform/foundation/clock.h"
#include "platform/uikit/application.h"

namespace {

enum : int64_t {
  kCodeSuspended = 23023,
  kCodeNoData = 23024,
  kCodeNoNextTime = 23025,
  kCodeNoNetwork = 23026,
  kCodeAlreadyScheduled = 23027,
  kCodeScheduled = 23028,
  kCodeLatestRawEventTime = 23029,
  kCodeLatestBundleTime = 23030,
  kCodeRealtimeBundles = 23031,
  kCodeRealtimeRawEvents = 23032,
  kCodeNotUploading = 23041,
  kCodeCancellingTask = 23142,
};

// How long uploads stay suspended after uploaded bundles could not be deleted (device uptime).
constexpr double kUploadSuspensionSeconds = 3600;
// The engine keeps its background task only while the next upload is at most this far away.
constexpr double kBackgroundTaskHorizonSeconds = 30;

// The latest time of a query that answers seconds, 0 when there is none or it failed (logged).
double latestTime(const std::optional<std::optional<double>>& answer, const platform::Error& error, int64_t code,
                  const char* message) {
  if (!answer) {
    APMLog(5, code, message, error.toObject());
    return 0;
  }
  return answer->value_or(0);
}

bool yesOrLog(const std::optional<bool>& answer, const platform::Error& error, int64_t code, const char* message) {
  if (!answer) {
    APMLog(5, code, message, error.toObject());
    return false;
  }
  return *answer;
}

// Runs the schedule's reads in one read transaction: outside a transaction each read would take
// and drop the database's locks on its own. Only where no transaction is open; when BEGIN fails,
// the reads run on their own as they would without it.
class ScheduleReads {
 public:
  explicit ScheduleReads(const std::shared_ptr<APMDatabase>& database)
      : store_(database ? database->sqliteStore() : nullptr) {
    if (!store_ || !store_->sqliteHandle() || !sqlite3_get_autocommit(store_->sqliteHandle()) ||
        !store_->executeSQL("BEGIN DEFERRED TRANSACTION", {}, nullptr)) {
      store_ = nullptr;
    }
  }
  ~ScheduleReads() {
    // A read that failed badly may have ended the transaction already.
    if (!store_ || !store_->sqliteHandle() || sqlite3_get_autocommit(store_->sqliteHandle())) return;
    if (!store_->executeSQL("COMMIT TRANSACTION", {}, nullptr)) store_->rollbackTransaction();
  }
  ScheduleReads(const ScheduleReads&) = delete;
  ScheduleReads& operator=(const ScheduleReads&) = delete;

 private:
  std::shared_ptr<APMSqliteStore> store_;
};

}  // namespace

// What the schedule reads after every event: whether data waits, the raw events' latest time and
// real-time mark (APMRawEventTimes, none when that read failed) and the queue's summary (none when
// not read or that read failed: then its questions are asked one by one).
struct APMMeasurement::ScheduleAnswers {
  bool hasData = false;
  std::optional<APMRawEventTimes::Answer> rawEvents;
  std::optional<APMDatabase::QueueSummary> queue;
};

double APMMeasurement::nextUploadingTime() {
  if (!database_ || !persistedConfig_) return 0;
  ScheduleAnswers answers;
  // The raw events' answers without a scan of the table at every event (APMRawEventTimes).
  if (!rawEventTimes_) rawEventTimes_ = std::make_shared<APMRawEventTimes>();
  if (database_->sqliteStore()) answers.rawEvents = rawEventTimes_->query(*database_, nullptr);
  // The queue's two answers come from one statement; when it fails, each is asked alone so that
  // each failure is logged as before.
  answers.queue = database_->queryQueueSummary(nullptr);
  return nextUploadingTime(answers);
}

double APMMeasurement::nextUploadingTime(const ScheduleAnswers& answers) {
  if (!database_ || !persistedConfig_) return 0;
  platform::Error error;
  const auto& rawEvents = answers.rawEvents;
  const auto& queue = answers.queue;
  const double latestRaw =
      rawEvents ? rawEvents->latest.value_or(0)
                : latestTime(database_->queryLatestRawEventTime(&error), error, kCodeLatestRawEventTime,
                             "Failed to query latest raw event time. Error");
  error = platform::Error();
  const double latestBundle =
      queue ? queue->latestBundleTime.value_or(0)
            : latestTime(database_->queryLatestBundleTime(&error), error, kCodeLatestBundleTime,
                         "Failed to query latest bundle time. Error");
  const double latest = std::max(latestRaw, latestBundle);
  if (std::fabs(latest) < DBL_EPSILON) return 0;

  const std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  const bool debug = monitor()->isDebugModeEnabled();
  bool realtime = debug;
  if (!realtime) {
    error = platform::Error();
    realtime = queue ? queue->containsRealtime
                     : yesOrLog(database_->containsRealtimeBundlesWithError(&error), error, kCodeRealtimeBundles,
                                "Failed to query for real-time bundle indicator. Error");
  }
  if (!realtime) {
    error = platform::Error();
    realtime = rawEvents ? rawEvents->realtime
                         : yesOrLog(database_->containsRealtimeRawEventsWithError(&error), error,
                                    kCodeRealtimeRawEvents, "Failed to query for real-time raw event indicator. Error");
  }
  double interval = config->uploadingInterval();
  if (realtime) {
    interval = config->uploadingRealTimeInterval();
  } else if (config->SKANUpdateConversionValueEnabled() && isInFirstSKANPostbackWindow()) {
    interval = config->SKANFirstWindowUploadInterval();
  }

  const double now = platform::now();
  // Data dated in the future is mirrored into the past.
  const double base = now - std::fabs(latest - now);
  const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
  double next = std::fabs(now - lastSuccess) < interval ? lastSuccess + interval
                                                       : base + config->uploadingInitialDelayInterval();

  const double lastFailed = persistedConfig_->lastFailedUploadTimestamp();
  if (lastFailed >= base) {
    // An attempt failed after the newest data: the retry steps (interval, 2 x interval, ...)
    // added to the planned time; the first one after the failure is taken.
    const int32_t retries = config->uploadingRetryCount();
    const double retryInterval = config->uploadingRetryInterval();
    for (int32_t i = 0; i < retries; ++i) {
      next += retryInterval * std::ldexp(1.0, i);
      if (next > lastFailed) return next;
    }
    return 0;
  }
  if (debug) return std::min(next, base + config->uploadingDebugModeInterval());
  return next;
}

double APMMeasurement::uploadSuspensionSecondsLeft() {
  if (suspendedUploadTimestamp_ == 0 || std::isnan(suspendedUploadTimestamp_)) return 0;
  const double elapsed = std::fabs(platform::uptime() - suspendedUploadTimestamp_);
  if (elapsed < kUploadSuspensionSeconds) return kUploadSuspensionSeconds - elapsed;
  suspendedUploadTimestamp_ = 0;
  return 0;
}

double APMMeasurement::backoffSecondsLeft() {
  if (!persistedConfig_) return 0;
  const double lastBackoff = persistedConfig_->lastBackoffTimestamp();
  if (lastBackoff == 0 || std::isnan(lastBackoff)) {
    backoffStartUptime_.reset();
    return 0;
  }
  const double backoff = remoteConfig()->uploadingBackoffInterval();
  const double uptime = platform::uptime();
  double elapsed = 0;
  if (backoffStartUptime_ && backoffStartTimestamp_ == lastBackoff && uptime >= 0) {
    elapsed = uptime - *backoffStartUptime_;
  } else {
    // Started by an earlier launch (or the uptime could not be read): the wall clock is all there
    // is, read once and bounded, so that a clock set back cannot make the back-off last longer
    // than its length from now. From here on the uptime counts.
    elapsed = std::clamp(platform::now() - lastBackoff, 0.0, std::max(backoff, 0.0));
    if (std::isnan(elapsed)) elapsed = 0;
    backoffStartTimestamp_ = lastBackoff;
    if (uptime >= 0) {
      backoffStartUptime_ = uptime - elapsed;
    } else {
      backoffStartUptime_.reset();
    }
  }
  if (elapsed < backoff) return backoff - elapsed;
  // Over: nothing is left to count, also for a later launch.
  persistedConfig_->setLastBackoffTimestamp(0);
  backoffStartUptime_.reset();
  return 0;
}

void APMMeasurement::startBackoff(double now) {
  if (!persistedConfig_) return;
  persistedConfig_->setLastBackoffTimestamp(now);
  const double uptime = platform::uptime();
  backoffStartTimestamp_ = now;
  if (uptime >= 0) {
    backoffStartUptime_ = uptime;
  } else {
    backoffStartUptime_.reset();
  }
}

std::optional<APMMeasurement::ScheduleAnswers> APMMeasurement::readScheduleAnswers() {
  const auto& store = database_ ? database_->sqliteStore() : nullptr;
  if (!store || !persistedConfig_) return std::nullopt;
  const auto queue = database_->queryQueueSummary(nullptr);
  if (!queue) return std::nullopt;
  if (!rawEventTimes_) rawEventTimes_ = std::make_shared<APMRawEventTimes>();
  const auto rawEvents = rawEventTimes_->query(*database_, nullptr);
  if (!rawEvents) return std::nullopt;
  ScheduleAnswers answers;
  answers.hasData = !queue->empty || rawEvents->stored;
  answers.rawEvents = rawEvents;
  answers.queue = queue;
  return answers;
}

// ---- the schedule's reads inside event write transactions ----

namespace {

// The connection's count of rows it changed, never going back (rolled-back changes count too):
// equal counts mean that this connection wrote nothing in between.
std::optional<int64_t> changedRows(const std::shared_ptr<APMDatabase>& database) {
  const auto& store = database ? database->sqliteStore() : nullptr;
  if (!store || !store->sqliteHandle()) return std::nullopt;
  return sqlite3_total_changes64(store->sqliteHandle());
}

}  // namespace

APMMeasurement::ScheduleReadsInWriteTransactions::ScheduleReadsInWriteTransactions(APMMeasurement& engine)
    : engine_(engine), outer_(!engine.readsScheduleInWriteTransactions_) {
  engine_.readsScheduleInWriteTransactions_ = true;
  // A read left from writes outside this scope is not taken for the writes inside it.
  if (outer_) engine_.scheduleReadCommitted_.reset();
}

APMMeasurement::ScheduleReadsInWriteTransactions::~ScheduleReadsInWriteTransactions() {
  if (outer_) engine_.readsScheduleInWriteTransactions_ = false;
}

bool APMMeasurement::readScheduleInWriteTransaction(std::shared_ptr<const ScheduleAnswers>* read) {
  read->reset();
  if (!readsScheduleInWriteTransactions_) return true;
  std::optional<ScheduleAnswers> answers = readScheduleAnswers();
  const auto& store = database_ ? database_->sqliteStore() : nullptr;
  // An error SQLite answers by rolling the whole transaction back leaves nothing to commit.
  if (!store || !store->sqliteHandle() || sqlite3_get_autocommit(store->sqliteHandle())) {
    if (rawEventTimes_) rawEventTimes_->invalidate();
    return false;
  }
  // A failed read is asked again after the commit, by the schedule's own reads, which log.
  if (answers) *read = std::make_shared<const ScheduleAnswers>(std::move(*answers));
  return true;
}

void APMMeasurement::keepScheduleReadOfWriteTransaction(std::shared_ptr<const ScheduleAnswers> read,
                                                        bool committed) {
  if (!read) return;
  if (!committed) {
    // The raw events' times may rest on rows that were rolled back.
    if (rawEventTimes_) rawEventTimes_->invalidate();
    scheduleReadCommitted_.reset();
    return;
  }
  const std::optional<int64_t> changes = changedRows(database_);
  if (!changes) return;
  scheduleReadCommitted_ = std::move(read);
  scheduleReadChanges_ = *changes;
}

std::shared_ptr<const APMMeasurement::ScheduleAnswers> APMMeasurement::takeScheduleRead() {
  std::shared_ptr<const ScheduleAnswers> read = std::move(scheduleReadCommitted_);
  scheduleReadCommitted_.reset();
  if (!read || changedRows(database_) != scheduleReadChanges_) return nullptr;
  return read;
}

void APMMeasurement::updateSchedule() {
  // Taken first: a read is used by the update right after its write transactions or never.
  updateScheduleWithRead(takeScheduleRead());
}

void APMMeasurement::updateScheduleWithRead(const std::shared_ptr<const ScheduleAnswers>& committedRead) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  // Tests of the callers see that the schedule was planned again.
  noteStep("updateSchedule");
  const auto stopScheduling = [this](bool offline) {
    if (alarm_) alarm_->cancel();
    // A conversion-value fetch that waits for the network also needs to hear when it is back.
    const bool listen = offline || isWaitingForNetworkForSKAN();
    if (network_) network_->setReachabilityDelegate(listen ? shared_from_this() : nullptr);
    terminateBackgroundTask();
  };

  // Collection off: nothing leaves the device, whatever asks for an upload; the data waits for
  // collection to be switched on again.
  if (!enabled()) {
    stopScheduling(false);
    return;
  }
  if (const double left = uploadSuspensionSecondsLeft(); left > 0) {
    APMLog(3, kCodeSuspended, "Upload has been suspended. Will update scheduling later. Seconds",
           platform::Object::number(left));
    stopScheduling(false);
    return;
  }
  bool hasData = false;
  double next = 0;
  if (committedRead) {
    // Read inside the write transaction that just committed, with nothing written since.
    hasData = committedRead->hasData;
    if (hasData) next = nextUploadingTime(*committedRead);
  } else {
    ScheduleReads reads(database_);
    // Whether data waits and when to upload it, from one read of the queue and one catch-up of the
    // raw events' times; when either fails, the questions are asked one by one as they log.
    if (const std::optional<ScheduleAnswers> read = readScheduleAnswers()) {
      hasData = read->hasData;
      if (hasData) next = nextUploadingTime(*read);
    } else {
      hasData = hasDataToUpload();
      if (hasData) next = nextUploadingTime();
    }
  }
  if (!hasData) {
    remoteConfig()->activateNewSnapshot();
    APMLog(8, kCodeNoData, "No data to upload. Upload task will not be scheduled");
    stopScheduling(false);
    return;
  }
  if (next == 0) {
    APMLog(8, kCodeNoNextTime, "No next uploading time. Upload task will not be scheduled");
    stopScheduling(false);
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    APMLog(8, kCodeNoNetwork, "No network. Upload task will not be scheduled");
    // The engine hears from the network when it is back.
    stopScheduling(true);
    return;
  }
  if (!isWaitingForNetworkForSKAN()) network_->setReachabilityDelegate(nullptr);
  // The back-off counts elapsed time: when it decides the time, the alarm follows device uptime,
  // so that a change of the wall clock neither shortens nor stretches it.
  platform::TimeBase alarmBase = platform::TimeBase::kWall;
  if (const double left = backoffSecondsLeft(); left > 0) {
    const double end = platform::now() + left;
    if (end >= next) {
      next = end;
      alarmBase = platform::TimeBase::kMonotonic;
    }
  }

  const double now = platform::now();
  if (!alarm_) return;
  if (const auto scheduled = alarm_->scheduledTimestamp(); scheduled && alarm_->hasActiveTimer() && *scheduled <= next) {
    const double seconds = *scheduled - now;
    APMLog(8, kCodeAlreadyScheduled, "Do not schedule an upload task. Task already exists. Will be executed in seconds",
           platform::Object::number(seconds));
    if (seconds > kBackgroundTaskHorizonSeconds) terminateBackgroundTask();
    return;
  }
  double delay = next - now;
  if (std::fabs(delay) < DBL_EPSILON) delay = 0.001;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  alarm_->runAfterDelay(
      delay,
      [weak] {
        const auto engine = weak.lock();
        if (!engine || !engine->scheduler_) return;
        engine->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1747", [weak] {
          if (const auto alive = weak.lock()) alive->uploadData();
        });
      },
      alarmBase);
  APMLog(8, kCodeScheduled, "Upload task scheduled to be executed in approx. (s)", platform::Object::number(delay));
  if (delay > kBackgroundTaskHorizonSeconds) terminateBackgroundTask();
}

void APMMeasurement::uploadDataOrRegisterAlarm() {
  if (network_ && network_->isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

bool APMMeasurement::isNetworkReadyForRequest() {
  const bool networkUploading = network_ && network_->hasUploadInProgress();
  if (!isNetworkRequestPending_.load()) return !networkUploading;
  if (!networkUploading) APMLog(1, kCodeNotUploading, "Analytics is uploading but network is not uploading");
  return false;
}

bool APMMeasurement::shouldUseBackgroundSession() {
  return remoteConfig()->isNetworkBackgroundSessionEnabled() &&
         backgroundUpdateTask_.load() != platform::kUIBackgroundTaskInvalid;
}

void APMMeasurement::swapBackgroundTaskWithNewTaskID(uint64_t taskID) {
  const uint64_t old = backgroundUpdateTask_.exchange(taskID);
  if (old == platform::kUIBackgroundTaskInvalid) return;
  APMLog(7, kCodeCancellingTask, "Cancelling background upload task. Task ID ",
         platform::Object::integer(static_cast<int64_t>(old)));
  const auto instance = std::const_pointer_cast<platform::Instance>(APMAEU::sharedApplication());
  if (const auto application = std::dynamic_pointer_cast<platform::UIApplication>(instance)) {
    application->endBackgroundTask(old);
  }
}

void APMMeasurement::terminateBackgroundTask() {
  // Without a task there is nothing to end and no suspension of the app to write ahead of: the
  // scheduling calls this after every event, which must not cost a disk write.
  if (backgroundUpdateTask_.load() == platform::kUIBackgroundTaskInvalid) return;
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(platform::kUIBackgroundTaskInvalid);
}
