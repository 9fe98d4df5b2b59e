/*
 * Runs experiment storage and fetching for a client delegate on one serial worker queue.
 * startTaskManager opens the database, then fetchAllSnapshotsOnWorkerQueue cleans and activates
 * stored snapshots, reports them, and scheduling begins. scheduleFetchingExperimentsOnWorkerQueue
 * arms the alarm from three persisted times: last success S, last failure F and overload back-off
 * B. When the alarm fires, the fetch is either postponed or sent; its answer goes through
 * inflateAnswerBody and handleFetchingExperimentsResponse, which record a failure or a success.
 * Every path reschedules, so the loop continues until the computed time is 0. Queued blocks hold
 * the manager weakly and do nothing once it is gone.
 */
#include "measurement/experiments/APMETaskManager.h"

#include <cmath>
#include <limits>

#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/experiments/APMEExperimentRequestBuilder.h"
#include "measurement/experiments/APMEMonitor.h"
#include "measurement/messages/APMPBSdkResponse.h"
#include "measurement/messages/APMPBSnapshot.h"
#include "nano/NANOAccessors.h"
#include "platform/core/deployment.h"
#include "platform/foundation/clock.h"
#include "platform/utilities/QPLGzip.h"

using platform::Error;

namespace {

// This is the tolerance for reading the computed fetch time as exactly 0, the give-up value.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Joins the deployment scheme, "://", the analytics host and the fetch path into the POST target.
std::string experimentsURL() {
  return std::string(platform::deployment::kDeploymentScheme) + "://" + platform::deployment::kAnalyticsHost +
         kAPMExperimentFetchPath;
}

// Collects the SDK names of the snapshots, used only as log context when storing fetched snapshots
// fails.
platform::Object snapshotsContext(const std::vector<APMESnapshot>& snapshots) {
  platform::Array names;
  for (const APMESnapshot& snapshot : snapshots) names.emplace_back(snapshot.SDKName());
  return names;
}

}  // namespace

// Production wiring; the creation time is taken now and later anchors the retry series when no
// success time is stored.
std::shared_ptr<APMETaskManager> APMETaskManager::init() {
  auto queue = platform::DispatchQueue::serial(kAPMExperimentWorkerQueueLabel, platform::QualityOfService::kUtility);
  auto alarm = APMAlarm::create(queue, kAPMExperimentAlarmName);
  auto network = QPLNetwork::create(platform::deployment::kAnalyticsHost);
  auto storage = std::make_shared<APMUserDefaults>(std::string(kAPMExperimentSuiteName));
  return initWithQueue(std::move(queue), std::move(alarm), std::move(network), std::move(storage),
                       APMMeasurementFilePath(kAPMEDatabaseFileName), platform::now());
}

std::shared_ptr<APMETaskManager> APMETaskManager::initWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                                std::shared_ptr<APMAlarm> alarm,
                                                                std::shared_ptr<QPLNetwork> network,
                                                                std::shared_ptr<APMConfigStore> persistedStorage,
                                                                std::string databasePath, double initTimestamp) {
  // make_shared keeps the manager owned by a shared_ptr, which weak_from_this in the async methods
  // needs in order to yield a live pointer.
  return std::make_shared<APMETaskManager>(PassKey{}, std::move(queue), std::move(alarm), std::move(network),
                                           std::move(persistedStorage), std::move(databasePath), initTimestamp);
}

APMETaskManager::APMETaskManager(PassKey, std::shared_ptr<platform::DispatchQueue> queue,
                                 std::shared_ptr<APMAlarm> alarm, std::shared_ptr<QPLNetwork> network,
                                 std::shared_ptr<APMConfigStore> persistedStorage, std::string databasePath,
                                 double initTimestamp)
    : alarm_(std::move(alarm)),
      network_(std::move(network)),
      persistedStorage_(std::move(persistedStorage)),
      workerQueue_(std::move(queue)),
      databasePath_(std::move(databasePath)),
      initializationTimestamp_(initTimestamp) {}

void APMETaskManager::setDelegate(const std::shared_ptr<APMETaskManagerDelegate>& delegate) {
  // The mutex guards the weak pointer that setDelegate writes and that blocks on the worker queue
  // read.
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = delegate;
}

std::shared_ptr<APMETaskManagerDelegate> APMETaskManager::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  // Returns null when no delegate was set or the delegate is destroyed; callers treat that as
  // having no delegate.
  return delegate_.lock();
}

// ---- queue ----

void APMETaskManager::dispatchAsyncOnWorkerQueue(platform::Block block) {
  // A platform::Exception is logged at level 1 and dropped inside the queued block; other
  // exception types are not caught here.
  workerQueue_->async([block = std::move(block)] {
    try {
      block();
    } catch (const platform::Exception& exception) {
      APMELog(1, kAPMETaskManagerCodeAsyncException, "Exception on async worker queue", exception.toObject());
    }
  });
}

void APMETaskManager::dispatchSyncOnWorkerQueue(const platform::Block& block) {
  // Capturing the block by reference is valid because sync waits for it. The exception is logged
  // and then rethrown to the caller.
  workerQueue_->sync([&block] {
    try {
      block();
    } catch (const platform::Exception& exception) {
      APMELog(1, kAPMETaskManagerCodeSyncException, "Exception on sync worker queue", exception.toObject());
      throw;
    }
  });
}

// ---- start ----

void APMETaskManager::startTaskManager() {
  // Weak capture: if the manager is destroyed before the block runs, nothing happens.
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    const auto self = weak.lock();
    if (!self) return;
    self->database_ = APMEDatabase::initWithPath(self->databasePath_);
    // A failed open ends start here: no stored snapshots are reported and no fetch is scheduled.
    if (!self->database_) return;
    self->fetchAllSnapshotsOnWorkerQueue();
    self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

void APMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  if (!database_) return;
  // The lambda returns false when either step fails, which makes started false. When the stale
  // delete fails, automatic activation does not run.
  const bool started = database_->performTransaction([this] {
    Error error;
    if (!database_->deleteStaleActivatedSnapshots(&error)) {
      APMELog(1, kAPMETaskManagerCodeDeleteStaleFailed, "Cannot delete stale activated snapshots. Error",
              error.toObject());
      return false;
    }
    if (!database_->activatePendingSnapshotsAutomatically(&error)) {
      APMELog(1, kAPMETaskManagerCodeAutoActivationFailed, "Cannot activate pending snapshots automatically. Error",
              error.toObject());
      return false;
    }
    return true;
  });
  if (!started) {
    APMELog(2, kAPMETaskManagerCodeStartFailed, "Failed to start the task manager");
    return;
  }
  APMELog(8, kAPMETaskManagerCodeStarted, "Successfully start the task manager");
  const auto owner = delegate();
  // Without a delegate, the stored snapshots are not read at all.
  if (!owner) return;
  // A failed read logs its own code and becomes an empty list, so the delegate still hears of the
  // start with whatever the other reads returned.
  const auto read = [](std::optional<std::vector<APMESnapshot>> snapshots, const Error& error, int64_t code,
                       const char* message) {
    if (!snapshots) {
      APMELog(2, code, message, error.toObject());
      return std::vector<APMESnapshot>();
    }
    return std::move(*snapshots);
  };
  Error activatedError, pendingError, launchedError;
  auto activated = read(database_->fetchAllActivatedSnapshots(&activatedError), activatedError,
                        kAPMETaskManagerCodeReadActivatedFailed, "Error in fetching all activated snapshots. Error");
  auto pending = read(database_->fetchAllPendingSnapshots(&pendingError), pendingError,
                      kAPMETaskManagerCodeReadPendingFailed, "Error in fetching all pending snapshots. Error");
  auto launched = read(database_->fetchAllLaunchedSnapshots(&launchedError), launchedError,
                       kAPMETaskManagerCodeReadLaunchedFailed, "Error in fetching all launched snapshots. Error");
  owner->taskManagerDidStart(*this, std::move(activated), std::move(pending), std::move(launched));
}

// ---- schedule ----

double APMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccessfulTimestamp,
                                                             double lastFailedTimestamp) {
  const double now = platform::now();
  // A success stamped in the future (the clock was moved back) counts as that far in the past.
  const double base = now - std::fabs(lastSuccessfulTimestamp - now);
  const double next = base + kAPMExperimentFetchInterval;
  // exchange sets the flag and returns its old value, so only the first call of the process takes
  // this branch, whatever F is. For now 100000 and S 0, this returns max(100010, 14400) = 100010.
  if (!hasMadeInitialFetch_.exchange(true)) return std::max(now + kAPMExperimentInitialFetchDelay, next);
  // With no positive failure time, the next fetch is simply the regular interval after S.
  if (!(lastFailedTimestamp > 0)) return next;
  // Retry steps 1800, 3600, 7200, 14400, 28800 and 57600 add up cumulatively. For creation time
  // 1000, S 0 and F 5000: 2800 is not after F, but 2800 + 3600 = 6400 is, so 6400 is returned.
  double time = base == 0 ? initializationTimestamp_ : next;
  double step = kAPMExperimentRetryBaseInterval;
  for (int attempt = 0; attempt < kAPMExperimentRetrySteps; ++attempt, step *= 2) {
    time += step;
    if (time > lastFailedTimestamp) return time;
  }
  // All six steps landed at or before F, so 0 signals giving up.
  return 0;
}

void APMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  // After this main-thread check returns, scheduling carries on as usual.
  if (platform::isMainThread()) {
    APMScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue");
  }
  double time = fetchTimeFromLastSuccessfulTimestamp(persistedStorage_->doubleForKey(kAPMExperimentFetchSuccessTimestampKey),
                                                     persistedStorage_->doubleForKey(kAPMExperimentFetchFailureTimestampKey));
  // On giving up, S is removed, so a later computation starts from base 0 and any failure series
  // is anchored at the manager's creation time.
  if (std::fabs(time) < kEpsilon) {
    persistedStorage_->removeObjectForKey(kAPMExperimentFetchSuccessTimestampKey);
    APMELog(2, kAPMETaskManagerCodeGaveUp, "Network attempted too many times. Will not schedule new network.");
    return;
  }
  const double now = platform::now();
  // A pending alarm due at or before the new time already covers it. Only a later or absent alarm
  // lets scheduling continue.
  if (const std::optional<double> pending = alarm_->scheduledTimestamp(); pending && *pending <= time) {
    APMELog(8, kAPMETaskManagerCodeTaskExists,
            "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
            platform::Object::number(*pending - now));
    return;
  }
  const double backoff = persistedStorage_->doubleForKey(kAPMExperimentFetchBackoffTimestampKey);
  // A B of 0 is ignored. With B = now − 3600, the time is pushed to at least B + 43200 = now +
  // 39600.
  if (backoff > 0 && now - backoff < kAPMExperimentBackoffInterval) {
    time = std::max(time, backoff + kAPMExperimentBackoffInterval);
  }
  double delay = time - now;
  // A time already passed runs almost at once; the delay handed on is always positive.
  if (delay <= 0) delay = 0.001;
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    const auto owner = self->delegate();
    // Without a delegate the fetch runs; only a delegate answering false postpones it.
    if (owner && !owner->taskManagerShouldFetchExperiments(*self)) {
      self->postponeFetchExperiments();
    } else {
      self->fetchExperiments();
    }
  });
}

void APMETaskManager::postponeFetchExperiments() {
  // Skipping is not an answer from the server: an overload back-off it asked for still holds.
  persistedStorage_->setDouble(platform::now(), kAPMExperimentFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(kAPMExperimentFetchFailureTimestampKey);
  scheduleFetchingExperimentsOnWorkerQueue();
}

// ---- fetch ----

void APMETaskManager::fetchExperiments() {
  const auto request = APMEExperimentRequestBuilder::sharedInstance()->request();
  const std::optional<platform::Data> bytes = request->protoBuffer();
  // A request that fails to encode is logged and sent as empty data.
  APMELog(8, kAPMETaskManagerCodeFetching, "Fetching new experiments. Request",
          platform::Object::data(bytes.value_or(platform::Data())));
  // A missing network object counts as a failure with status 0, which continues the retry series.
  if (!network_) {
    recordFetchFailure(0, Error(kQPLNetworkURLErrorDomain, kQPLNetworkURLErrorUnknown));
    return;
  }
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  // The answer callback is handed workerQueue_, the same queue the rest of the work runs on.
  const std::string session = network_->postURL(
      experimentsURL(), bytes.value_or(platform::Data()), workerQueue_, /*usingBackgroundSession=*/false,
      [weak](std::optional<QPLHTTPResponse> response, platform::Data body, std::optional<Error> error) {
        const auto self = weak.lock();
        if (!self) return;
        // Without a response the status is 0, which the response handler treats as a failure.
        const int status = response ? response->statusCode : 0;
        Error inflateError;
        // An empty outer optional means inflation failed; an empty inner optional means the body
        // was empty.
        std::optional<std::optional<platform::Data>> data = inflateAnswerBody(body, &inflateError);
        if (!data) {
          APMELog(2, kAPMETaskManagerCodeInflateFailed, "Cannot inflate downloaded experiment data. Error",
                  inflateError.toObject());
          // An answer that cannot be read is no answer: retried on the failure schedule.
          self->recordFetchFailure(status, error ? error : std::optional<Error>(inflateError));
          return;
        }
        self->handleFetchingExperimentsResponse(status, *data, error);
      });
  // An empty session string means the post did not start; it is recorded as a bad-URL failure with
  // status 0.
  if (session.empty()) recordFetchFailure(0, Error(kQPLNetworkURLErrorDomain, kQPLNetworkURLErrorBadURL));
}

void APMETaskManager::recordFetchFailure(int statusCode, const std::optional<Error>& error) {
  const double now = platform::now();
  persistedStorage_->setDouble(now, kAPMExperimentFetchFailureTimestampKey);
  // Only these two statuses set B, which holds fetches back for 12 h from now.
  if (statusCode == kQPLNetworkHTTPStatusCodeUnavailable || statusCode == kQPLNetworkHTTPStatusCodeCannotAcceptTraffic) {
    persistedStorage_->setDouble(now, kAPMExperimentFetchBackoffTimestampKey);
  }
  APMELog(1, kAPMETaskManagerCodeFetchFailed, "Network fetch failed. Will retry later. Code, error",
          platform::Object::integer(statusCode), error ? error->toObject() : platform::Object::null());
  // Each failure reschedules, and with F = now the first retry step after now is chosen.
  scheduleFetchingExperimentsOnWorkerQueue();
}

void APMETaskManager::handleFetchingExperimentsResponse(int statusCode, const std::optional<platform::Data>& data,
                                                        const std::optional<Error>& error) {
  // Any other status fails here, including 0 for no response. A transport error that comes with
  // 200 or 204 is not checked.
  if (statusCode != kQPLNetworkHTTPStatusOK && statusCode != kQPLNetworkHTTPStatusNoContent) {
    recordFetchFailure(statusCode, error);
    return;
  }
  // An empty body, meaning an empty inner optional, is decoded as empty Data.
  const auto response = APMPBExperimentResponse::initWithBuffer(data.value_or(platform::Data()));
  if (!response) {
    // Bytes that inflate but are no experiment answer are no answer either: retried on the
    // failure schedule like a body that cannot be inflated, never stored as a success.
    APMELog(2, kAPMETaskManagerCodeNilResponse, "Cannot decode the downloaded experiment answer. Code, data",
            platform::Object::integer(statusCode), platform::Object::data(data.value_or(platform::Data())));
    recordFetchFailure(statusCode, error);
    return;
  }
  APMELog(8, kAPMETaskManagerCodeFetchSucceeded, "Successful fetch. Got network response. Code, data",
          platform::Object::integer(statusCode), platform::Object::data(data.value_or(platform::Data())));
  // On success, S = now and F and B are removed, so the next fetch is now + 4 h with no back-off.
  persistedStorage_->setDouble(platform::now(), kAPMExperimentFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(kAPMExperimentFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(kAPMExperimentFetchBackoffTimestampKey);

  std::vector<APMESnapshot> snapshots = experimentSnapshotsFromExperimentResponse(response).value_or(
      std::vector<APMESnapshot>());
  std::map<std::string, Error> errors = errorsFromExperimentResponse(response);
  // Nothing is stored when there are no snapshots or no open database; the delegate is still told
  // and scheduling continues.
  if (!snapshots.empty() && database_) {
    Error upsertError;
    if (!database_->upsertPendingExperimentSnapshots(snapshots, &upsertError)) {
      // A failed store is only logged; the fetch still counts as a success.
      APMELog(1, kAPMETaskManagerCodeStoreFetchedFailed, "Cannot upsert pending snapshots. Error, snapshots",
              upsertError.toObject(), snapshotsContext(snapshots));
    }
  }
  if (const auto owner = delegate()) owner->taskManagerDidFinishFetching(*this, std::move(snapshots), std::move(errors));
  scheduleFetchingExperimentsOnWorkerQueue();
}

std::optional<std::vector<APMESnapshot>> APMETaskManager::experimentSnapshotsFromExperimentResponse(
    const std::shared_ptr<APMPBExperimentResponse>& response) {
  if (!response) {
    APMELog(2, kAPMETaskManagerCodeNilResponse, "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<APMPBSnapshot>> messages =
      NANOGetArray<std::shared_ptr<APMPBSnapshot>>(response, APMPBExperimentResponse::kSnapshots);
  // "sdk_responses" is read only when "snapshots" is empty. Entries without a snapshot are
  // skipped, and a non-empty entry name overwrites the snapshot's own name.
  if (messages.empty()) {
    for (const auto& entry :
         NANOGetArray<std::shared_ptr<APMPBSdkResponse>>(response, APMPBExperimentResponse::kSdkResponses)) {
      auto snapshot = NANOGetMessage<APMPBSnapshot>(entry, APMPBSdkResponse::kSnapshot);
      if (!snapshot) continue;
      if (std::optional<std::string> name = NANOGetString(entry, APMPBSdkResponse::kSdkName); name && !name->empty()) {
        NANOSetString(snapshot, APMPBSnapshot::kSdkName, *name);
      }
      messages.push_back(std::move(snapshot));
    }
  }
  std::vector<APMESnapshot> snapshots;
  for (const auto& message : messages) {
    // A message without an SDK name fails here, is logged and is left out; the other snapshots are
    // kept.
    if (std::optional<APMESnapshot> snapshot = APMESnapshot::initWithProtobuf(message)) {
      snapshots.push_back(std::move(*snapshot));
    } else {
      APMELog(2, kAPMETaskManagerCodeBadSnapshot, "Cannot create a snapshot from the proto");
    }
  }
  return snapshots;
}

std::map<std::string, Error> APMETaskManager::errorsFromExperimentResponse(
    const std::shared_ptr<APMPBExperimentResponse>& response) {
  std::map<std::string, Error> errors;
  if (!response) return errors;
  for (const auto& entry :
       NANOGetArray<std::shared_ptr<APMPBSdkResponse>>(response, APMPBExperimentResponse::kSdkResponses)) {
    const int32_t status = NANOGetInt32(entry, APMPBSdkResponse::kStatus);
    const std::string name = NANOGetString(entry, APMPBSdkResponse::kSdkName).value_or("");
    // Entries with status 0 or with no name produce no error.
    if (status == 0 || name.empty()) continue;
    // Status 1 maps to −2, 2 to −3 and 3 to −4; any other non-zero status, negative ones included,
    // maps to −1. A later entry with the same name replaces an earlier one.
    const int64_t code = (status >= 1 && status <= 3) ? -(static_cast<int64_t>(status) + 1) : -1;
    errors.insert_or_assign(name, Error(kAPMExperimentErrorDomain, code));
  }
  return errors;
}

std::optional<std::optional<platform::Data>> APMETaskManager::inflateAnswerBody(const platform::Data& body,
                                                                               Error* error) {
  // An empty body succeeds with no data and is never passed to the inflater.
  if (body.empty()) return std::optional<platform::Data>();
  std::optional<platform::Data> inflated = qpl_dataByInflatingGzippedData(body, error, kAPMExperimentMaxAnswerBytes);
  // On failure the inflater has filled error, and the outer optional is returned empty.
  if (!inflated) return std::nullopt;
  return inflated;
}

std::optional<std::vector<APMESnapshot>> APMETaskManager::experimentSnapshotsFromData(const platform::Data& data) {
  // Non-empty data that does not decode still reaches the null-response case below, which logs
  // 820015.
  if (data.empty()) {
    APMELog(2, kAPMETaskManagerCodeEmptyData, "Cannot create experiment snapshots from empty data");
    return std::nullopt;
  }
  return experimentSnapshotsFromExperimentResponse(APMPBExperimentResponse::initWithBuffer(data));
}

// ---- calls of the manager ----

void APMETaskManager::activatePendingSnapshot(const std::optional<APMESnapshot>& snapshot, double timestamp) {
  // The check happens before queuing, so an empty snapshot never reaches the database; it is
  // logged at level 0.
  if (!snapshot) {
    APMELog(0, kAPMETaskManagerCodeActivateEmpty, "Cannot activate an empty snapshot");
    return;
  }
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  // The optional and the timestamp are captured by value, so the block keeps its own copies.
  dispatchAsyncOnWorkerQueue([weak, snapshot, timestamp] {
    const auto self = weak.lock();
    if (!self || !self->database_) return;
    Error error;
    const bool activated =
        self->database_->performTransaction([&] { return self->database_->activateSnapshot(snapshot, timestamp, &error); });
    if (!activated) {
      APMELog(1, kAPMETaskManagerCodeActivateFailed, "Cannot activate snapshot for SDK Name. Error",
              snapshot->SDKName(), error.toObject());
    }
  });
}

void APMETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
  // The empty name is rejected before queuing, so no database work is queued for it.
  if (SDKName.empty()) {
    APMELog(1, kAPMETaskManagerCodeResetEmptyName, "Cannot reset to defaults for empty SDK name");
    return;
  }
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, SDKName] {
    const auto self = weak.lock();
    if (!self || !self->database_) return;
    Error error;
    // Unlike activation, this delete runs outside performTransaction.
    if (!self->database_->deleteActivatedExperimentsOfSDKName(SDKName, &error)) {
      APMELog(1, kAPMETaskManagerCodeResetFailed, "Cannot reset to defaults in the database. SDK Name, error", SDKName,
              error.toObject());
    }
  });
}

void APMETaskManager::upsertPendingSnapshots(const std::vector<APMESnapshot>& snapshots) {
  // An empty list is rejected before queuing and logged at level 2.
  if (snapshots.empty()) {
    APMELog(2, kAPMETaskManagerCodeUpsertEmpty, "Cannot upsert empty pending snapshot list");
    return;
  }
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, snapshots] {
    const auto self = weak.lock();
    if (!self) return;
    Error error;
    // A missing database counts as a failure and logs an unset error. The delegate is told only
    // after a successful write.
    if (self->database_ && self->database_->upsertPendingExperimentSnapshots(snapshots, &error)) {
      if (const auto owner = self->delegate()) owner->taskManagerDidUpsertPendingSnapshots(*self, snapshots);
    } else {
      APMELog(1, kAPMETaskManagerCodeUpsertFailed, "Cannot upsert pending snapshots into the database. Error",
              error.toObject());
    }
  });
}

// With all three times gone, the next computation sees S = 0 and F = 0.
void APMETaskManager::removeStoredTimes() {
  persistedStorage_->removeObjectForKey(kAPMExperimentFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(kAPMExperimentFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(kAPMExperimentFetchBackoffTimestampKey);
}

void APMETaskManager::reset() {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    const auto self = weak.lock();
    if (!self) return;
    // An open database is emptied; if none is open, because start failed or never ran, opening is
    // tried again.
    if (self->database_) {
      self->database_->reset();
    } else {
      self->database_ = APMEDatabase::initWithPath(self->databasePath_);
    }
    self->removeStoredTimes();
    // The times are removed first. Once the initial fetch is marked, S = 0 gives next = 14400;
    // when the clock reads more than that, the delay falls to 0.001 and a fetch runs almost at
    // once.
    self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

void APMETaskManager::clearAndDelete() {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    const auto self = weak.lock();
    if (!self) return;
    // Unlike reset, nothing is scheduled afterward.
    if (self->database_) self->database_->closeAndDelete();
    self->removeStoredTimes();
  });
}
