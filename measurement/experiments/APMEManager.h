// APMEManager: the process-wide experiments manager. SDKs register with it (an SDK property and
// default flags) and get an APMEClient; it keeps, per SDK, the activated, pending and launched
// snapshots in memory, answers flag lookups (activated, then launched, then default), activates
// pending snapshots on request, and tells clients about new snapshots and fetch errors. It owns
// the task manager, which fetches, stores and schedules, and is its delegate.
//
// All manager state lives on its serial queue "APMEExperimentSerialQueue". Every block that may
// change it publishes a copy of what the flag and experiment look-ups read when it ends; a look-up
// reads that copy on the caller's thread and enters the queue (synchronously, so never from its own
// blocks) only while blocks are queued, to read the copy they publish. Calls from the task manager
// move onto the queue asynchronously, so neither queue ever waits on the other. The registered
// clients are also read from the task manager's queue (under their own lock).
#ifndef MEASUREMENT_EXPERIMENTS_APMEMANAGER_H_
#define MEASUREMENT_EXPERIMENTS_APMEMANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/experiments/APMEClient.h"
#include "measurement/experiments/APMEMonitor.h"
#include "measurement/experiments/APMESDKProperty.h"
#include "measurement/experiments/APMESnapshot.h"
#include "measurement/experiments/APMETaskManager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

inline constexpr const char* kAPMEExperimentSerialQueueLabel = "APMEExperimentSerialQueue";

// The state of an SDK's activated snapshot.
enum APMEActivatedSnapshotStatus : int {
  kAPMEActivatedSnapshotStatusUnknownSDK = -1,
  kAPMEActivatedSnapshotStatusNone = -2,
  kAPMEActivatedSnapshotStatusFresh = 0,
  kAPMEActivatedSnapshotStatusStale = 1,
};

enum APMEManagerMessageCode : int64_t {
  kAPMEManagerCodeNilProperty = 800000,
  kAPMEManagerCodeNoSDKName = 800001,
  kAPMEManagerCodeInvalidDefaultFlag = 800002,
  kAPMEManagerCodeRegisteredAgain = 800003,
  kAPMEManagerCodeRegisterFailed = 800004,
  kAPMEManagerCodeRegistered = 800005,
  kAPMEManagerCodeClientEmptyName = 800007,
  kAPMEManagerCodeLookupEmptySDKName = 800010,
  kAPMEManagerCodeLookupEmptyFlagName = 800011,
  kAPMEManagerCodeNotRegistered = 800012,
  kAPMEManagerCodeNoDefaultFlags = 800013,
  kAPMEManagerCodeNoDefaultValue = 800014,
  kAPMEManagerCodeActivatedFlag = 800015,
  kAPMEManagerCodeLaunchedFlag = 800016,
  kAPMEManagerCodeAsyncException = 800017,
  kAPMEManagerCodeSyncException = 800018,
  kAPMEManagerCodeDefaultFlag = 800019,
  kAPMEManagerCodeNothingToNotify = 800020,
  // Also the new-snapshot callback a delegate lacks (level 0).
  kAPMEManagerCodeActivateNilName = 800021,
  kAPMEManagerCodeActivateEmptyName = 800022,
  kAPMEManagerCodeNoPendingSnapshot = 800023,
  kAPMEManagerCodeStatusEmptyName = 800024,
  kAPMEManagerCodeResetEmptyName = 800025,
  kAPMEManagerCodeResetUnregistered = 800026,
  kAPMEManagerCodeResetDone = 800027,
  kAPMEManagerCodeActivated = 800028,
};

class APMEManager : public APMETaskManagerDelegate, public std::enable_shared_from_this<APMEManager> {
 public:
  // Made once: a new task manager, started at once.
  static std::shared_ptr<APMEManager> sharedInstance();
  // A manager over `taskManager` (not started), as its delegate.
  static std::shared_ptr<APMEManager> initWithTaskManager(std::shared_ptr<APMETaskManager> taskManager);

  static const std::shared_ptr<APMEMonitor>& monitor() { return APMEMonitor::shared(); }
  // The experiments library's version number (10000).
  static int64_t version();

  // The SDK's client, or null (logged) for a missing property or name or a default flag that is
  // neither a number nor a string. The registration itself happens asynchronously on the queue;
  // the client is returned at once. Registering an SDK again replaces its client and defaults.
  std::shared_ptr<APMEClient> registerSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                                                  const platform::Dictionary& defaultFlags);
  std::shared_ptr<APMEClient> clientForSDKName(const std::string& SDKName) const;

  // The flag's value: the activated snapshot's, else the launched snapshot's, else the default;
  // a flag without a value counts as absent. None for an unregistered SDK or an unknown flag.
  std::optional<platform::Object> flagValueForFlagName(const std::string& flagName, const std::string& SDKName);
  // Makes the SDK's pending snapshot current: experiments other than 0 become the activated
  // snapshot (stamped now; none when there are none), experiment 0 the launched one; the task
  // manager persists the same split. False when nothing is pending or the name is empty.
  bool activateSnapshotOfSDK(const std::string& SDKName, platform::Error* error);
  APMEActivatedSnapshotStatus activatedSnapshotStatusOfSDKName(const std::string& SDKName);
  void resetToDefaultsOfSDKName(const std::string& SDKName);
  // The IDs (ascending) of the activated experiments of every client without a diversion key of
  // its own (the engine's).
  std::vector<int32_t> experimentIDs();
  // Asynchronously: the task manager's reset (or clearAndDelete), then no snapshots in memory.
  void reset();
  void clearAndDelete();

  // Copies of the SDK's snapshots in memory (tests and diagnostics).
  std::optional<APMESnapshot> activatedSnapshot(const std::string& SDKName);
  std::optional<APMESnapshot> pendingSnapshot(const std::string& SDKName);
  std::optional<APMESnapshot> launchedSnapshot(const std::string& SDKName);

  void dispatchAsyncOnSerialQueue(platform::Block block);
  void dispatchSyncOnSerialQueue(const platform::Block& block);

  const std::shared_ptr<APMETaskManager>& taskManager() const { return taskManager_; }
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

  // APMETaskManagerDelegate.
  bool taskManagerShouldFetchExperiments(APMETaskManager& taskManager) override;
  void taskManagerDidStart(APMETaskManager& taskManager, std::vector<APMESnapshot> activatedSnapshots,
                           std::vector<APMESnapshot> pendingSnapshots,
                           std::vector<APMESnapshot> launchedSnapshots) override;
  void taskManagerDidFinishFetching(APMETaskManager& taskManager, std::vector<APMESnapshot> snapshots,
                                    std::map<std::string, platform::Error> errors) override;
  void taskManagerDidUpsertPendingSnapshots(APMETaskManager& taskManager,
                                            std::vector<APMESnapshot> snapshots) override;

  struct PassKey {};
  APMEManager(PassKey, std::shared_ptr<APMETaskManager> taskManager);

 private:
  using FlagsByName = std::map<std::string, std::shared_ptr<APMPBFlag>>;
  // What the look-ups read, as the queue last left it.
  struct Published {
    std::map<std::string, std::shared_ptr<APMEClient>> clients;
    std::map<std::string, FlagsByName> defaultFlags;
    std::map<std::string, APMESnapshot> activated;
    std::map<std::string, APMESnapshot> launched;
  };
  // Queue only: publishes the state as it is now.
  void publishOnQueue();
  // The published state once every block queued before the call has run.
  std::shared_ptr<const Published> published();

  std::map<std::string, std::shared_ptr<APMEClient>> registeredClients() const;
  std::optional<APMESnapshot> snapshotOnQueue(const std::map<std::string, APMESnapshot>& snapshots,
                                              const std::string& SDKName);

  // Queue state.
  std::map<std::string, APMESnapshot> activatedSnapshotsBySDKName_;
  std::map<std::string, APMESnapshot> pendingSnapshotsBySDKName_;
  std::map<std::string, APMESnapshot> launchedSnapshotsBySDKName_;
  std::map<std::string, FlagsByName> defaultFlagsBySDKName_;
  const std::shared_ptr<APMETaskManager> taskManager_;
  const std::shared_ptr<platform::DispatchQueue> queue_;
  // Read from both queues.
  mutable std::mutex clientsMutex_;
  std::map<std::string, std::shared_ptr<APMEClient>> registeredClientsBySDKName_;
  // Blocks queued asynchronously and not yet run (each publishes when it ends).
  std::atomic<int64_t> queuedBlocks_{0};
  mutable std::mutex publishedMutex_;
  std::shared_ptr<const Published> published_ = std::make_shared<const Published>();
};

#endif  // MEASUREMENT_EXPERIMENTS_APMEMANAGER_H_
