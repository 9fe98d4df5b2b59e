// APMETaskManager: the experiments work that touches storage and the network, all on its own
// serial queue "APMExperimentWorkerQueue".
//
// Start: opens the experiments database, deletes stale activated snapshots and activates what
// waits for automatic activation (one transaction), hands the stored snapshots to its delegate
// and schedules the first fetch.
//
// Fetch schedule, from the stored times S (last success), F (last failure) and B (last overload
// answer), kept in the user-defaults suite "APMExperimentSuiteName":
//   - the first fetch of a process: 10 s after start, or 4 h after S when that is later;
//   - after a success: 4 h after it;
//   - after failures: 1800 s after 4 h past S (or after the manager's creation when S is 0), then
//     3600, 7200, 14400, 28800 and 57600 s more (cumulatively), the first such time after F; when
//     all six have passed, nothing is scheduled until the next launch (and S is forgotten);
//   - never earlier than 12 h after an overload answer (429 or 503) while that is under 12 h old;
//   - an alarm already due at or before the computed time is kept.
// When the alarm fires and no client wants a fetch, the fetch is skipped and counted as a success
// (the overload back-off stays). A fetch POSTs the encoded request to "/sdk-exp" on the analytics
// host; the answer's body is gzip-compressed. An answer other than 200 or 204, a transport error,
// and a body that does not inflate are failures; a success stores the answer's snapshots as
// pending and reports them, with the per-SDK errors, to the delegate.
#ifndef MEASUREMENT_EXPERIMENTS_APMETASKMANAGER_H_
#define MEASUREMENT_EXPERIMENTS_APMETASKMANAGER_H_

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMConfigStore.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/experiments/APMEDatabase.h"
#include "measurement/experiments/APMESnapshot.h"
#include "measurement/messages/APMPBExperimentResponse.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/utilities/QPLNetwork.h"

inline constexpr const char* kAPMExperimentAlarmName = "APMExperimentAlarm";
inline constexpr const char* kAPMExperimentWorkerQueueLabel = "APMExperimentWorkerQueue";
inline constexpr const char* kAPMExperimentFetchSuccessTimestampKey = "APMExperimentFetchSuccessTimestamp";
inline constexpr const char* kAPMExperimentFetchFailureTimestampKey = "APMExperimentFetchFailureTimestamp";
inline constexpr const char* kAPMExperimentFetchBackoffTimestampKey = "APMExperimentFetchBackoffTimestamp";
inline constexpr const char* kAPMExperimentFetchPath = "/sdk-exp";
inline constexpr const char* kAPMExperimentErrorDomain = "com.vorlix.kvq.measurement.experiment.ErrorDomain";
// Seconds: the regular interval, the first retry step, the overload back-off, the earliest first
// fetch after start.
inline constexpr double kAPMExperimentFetchInterval = 14400;
inline constexpr double kAPMExperimentRetryBaseInterval = 1800;
inline constexpr int kAPMExperimentRetrySteps = 6;
inline constexpr double kAPMExperimentBackoffInterval = 43200;
inline constexpr double kAPMExperimentInitialFetchDelay = 10;
// The most bytes an answer may inflate to: far above any real answer, small enough that a hostile
// one cannot exhaust memory. A larger answer is a failed fetch.
inline constexpr size_t kAPMExperimentMaxAnswerBytes = size_t{8} << 20;

enum APMETaskManagerMessageCode : int64_t {
  kAPMETaskManagerCodeFetching = 820001,
  kAPMETaskManagerCodeFetchFailed = 820002,
  kAPMETaskManagerCodeFetchSucceeded = 820003,
  kAPMETaskManagerCodeDeleteStaleFailed = 820006,
  kAPMETaskManagerCodeAutoActivationFailed = 820007,
  kAPMETaskManagerCodeStartFailed = 820008,
  kAPMETaskManagerCodeStarted = 820009,
  kAPMETaskManagerCodeReadActivatedFailed = 820010,
  kAPMETaskManagerCodeReadPendingFailed = 820011,
  kAPMETaskManagerCodeReadLaunchedFailed = 820012,
  kAPMETaskManagerCodeActivateEmpty = 820013,
  kAPMETaskManagerCodeActivateFailed = 820014,
  kAPMETaskManagerCodeNilResponse = 820015,
  kAPMETaskManagerCodeBadSnapshot = 820016,
  kAPMETaskManagerCodeTaskExists = 820017,
  kAPMETaskManagerCodeResetEmptyName = 820018,
  kAPMETaskManagerCodeResetFailed = 820019,
  kAPMETaskManagerCodeUpsertEmpty = 820020,
  kAPMETaskManagerCodeUpsertFailed = 820021,
  kAPMETaskManagerCodeStoreFetchedFailed = 820022,
  kAPMETaskManagerCodeInflateFailed = 820023,
  kAPMETaskManagerCodeGaveUp = 820024,
  kAPMETaskManagerCodeEmptyData = 820025,
  kAPMETaskManagerCodeAsyncException = 820026,
  kAPMETaskManagerCodeSyncException = 820027,
};

class APMETaskManager;

// What the task manager tells its owner (the manager). Every call comes on the task manager's
// queue.
class APMETaskManagerDelegate {
 public:
  virtual ~APMETaskManagerDelegate() = default;
  virtual bool taskManagerShouldFetchExperiments(APMETaskManager& taskManager) = 0;
  virtual void taskManagerDidStart(APMETaskManager& taskManager, std::vector<APMESnapshot> activatedSnapshots,
                                   std::vector<APMESnapshot> pendingSnapshots,
                                   std::vector<APMESnapshot> launchedSnapshots) = 0;
  virtual void taskManagerDidFinishFetching(APMETaskManager& taskManager, std::vector<APMESnapshot> snapshots,
                                            std::map<std::string, platform::Error> errors) = 0;
  virtual void taskManagerDidUpsertPendingSnapshots(APMETaskManager& taskManager,
                                                    std::vector<APMESnapshot> snapshots) = 0;
};

class APMETaskManager : public std::enable_shared_from_this<APMETaskManager> {
 public:
  // Its own queue, alarm, network (watching the analytics host), suite, database path (in the
  // engine's folder) and the creation time.
  static std::shared_ptr<APMETaskManager> init();
  static std::shared_ptr<APMETaskManager> initWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                        std::shared_ptr<APMAlarm> alarm,
                                                        std::shared_ptr<QPLNetwork> network,
                                                        std::shared_ptr<APMConfigStore> persistedStorage,
                                                        std::string databasePath, double initTimestamp);

  // Held weakly.
  void setDelegate(const std::shared_ptr<APMETaskManagerDelegate>& delegate);

  // Asynchronously: opens the database (nothing more when that fails), cleans and activates,
  // reports the stored snapshots, schedules the first fetch.
  void startTaskManager();
  void fetchAllSnapshotsOnWorkerQueue();

  // The time of the next fetch from the last success S and failure F (0 when absent); 0 means
  // "give up". The first call of the process marks the initial fetch as made.
  double fetchTimeFromLastSuccessfulTimestamp(double lastSuccessfulTimestamp, double lastFailedTimestamp);
  void scheduleFetchingExperimentsOnWorkerQueue();
  // The fetch no client wants: counted as a success (S = now, F removed, B kept), then scheduled.
  void postponeFetchExperiments();
  void fetchExperiments();
  // The answer of a fetch: a status (0 without a response), the inflated body, the transport
  // error.
  void handleFetchingExperimentsResponse(int statusCode, const std::optional<platform::Data>& data,
                                         const std::optional<platform::Error>& error);

  // The snapshots of a response ("snapshots", else those of "sdk_responses" renamed to their
  // entry's SDK name); none for a null response.
  static std::optional<std::vector<APMESnapshot>> experimentSnapshotsFromExperimentResponse(
      const std::shared_ptr<APMPBExperimentResponse>& response);
  // SDK name -> error of every "sdk_responses" entry with a non-zero status.
  static std::map<std::string, platform::Error> errorsFromExperimentResponse(
      const std::shared_ptr<APMPBExperimentResponse>& response);
  // The body of an answer inflated (within kAPMExperimentMaxAnswerBytes); an empty body is no
  // data. None, with the error, when it cannot be inflated.
  static std::optional<std::optional<platform::Data>> inflateAnswerBody(const platform::Data& body,
                                                                        platform::Error* error);
  // The snapshots of an encoded response; none for empty or undecodable data.
  static std::optional<std::vector<APMESnapshot>> experimentSnapshotsFromData(const platform::Data& data);

  // Asynchronously, in a transaction: persists the activation of the snapshot.
  void activatePendingSnapshot(const std::optional<APMESnapshot>& snapshot, double timestamp);
  // Asynchronously deletes the SDK's activated row.
  void resetToDefaultsForSDKName(const std::string& SDKName);
  // Asynchronously writes the snapshots into the pending table, then tells the delegate.
  void upsertPendingSnapshots(const std::vector<APMESnapshot>& snapshots);
  // Asynchronously: empties the database and the stored times, then schedules anew.
  void reset();
  // Asynchronously: deletes the database and the stored times; no new schedule.
  void clearAndDelete();

  // Run a block on the queue; an exception is logged (820026, dropped; 820027, thrown on).
  void dispatchAsyncOnWorkerQueue(platform::Block block);
  void dispatchSyncOnWorkerQueue(const platform::Block& block);

  bool hasMadeInitialFetch() const { return hasMadeInitialFetch_.load(); }
  double initializationTimestamp() const { return initializationTimestamp_; }
  const std::shared_ptr<platform::DispatchQueue>& workerQueue() const { return workerQueue_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }
  const std::shared_ptr<QPLNetwork>& network() const { return network_; }
  // Null until started (and after a failed open); touch only on the worker queue.
  const std::shared_ptr<APMEDatabase>& database() const { return database_; }
  const std::string& databasePath() const { return databasePath_; }

  struct PassKey {};
  APMETaskManager(PassKey, std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<APMAlarm> alarm,
                  std::shared_ptr<QPLNetwork> network, std::shared_ptr<APMConfigStore> persistedStorage,
                  std::string databasePath, double initTimestamp);

 private:
  std::shared_ptr<APMETaskManagerDelegate> delegate() const;
  // A failed fetch: F = now (and B for an overload answer), logged, scheduled again.
  void recordFetchFailure(int statusCode, const std::optional<platform::Error>& error);
  void removeStoredTimes();

  const std::shared_ptr<APMAlarm> alarm_;
  const std::shared_ptr<QPLNetwork> network_;
  const std::shared_ptr<APMConfigStore> persistedStorage_;
  const std::shared_ptr<platform::DispatchQueue> workerQueue_;
  std::shared_ptr<APMEDatabase> database_;
  const std::string databasePath_;
  std::atomic<bool> hasMadeInitialFetch_{false};
  mutable std::mutex delegateMutex_;
  std::weak_ptr<APMETaskManagerDelegate> delegate_;
  const double initializationTimestamp_;
};

#endif  // MEASUREMENT_EXPERIMENTS_APMETASKMANAGER_H_
