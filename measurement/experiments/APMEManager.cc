/*
 * Implements the experiments manager: registration, flag look-ups, activation and the task
 * manager's callbacks all meet on one serial queue. Asynchronous blocks go through
 * dispatchAsyncOnSerialQueue, which counts them and, after each one, publishes a fresh Published
 * copy of the clients, the defaults and the activated and launched snapshots. Look-ups read that
 * copy and wait on the queue only while the count is above zero. Synchronous paths (activation,
 * status, reset to defaults, snapshot copies) run their block on the queue, and those that change
 * state publish it themselves. Snapshots arrive from the task manager at start and after fetches,
 * and activation hands the resulting split back to it.
 */
#include "measurement/experiments/APMEManager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/experiments/APMEExperimentRequestBuilder.h"
#include "measurement/experiments/APMEVersion.h"
#include "measurement/messages/APMPBFlagValue.h"
#include "platform/foundation/clock.h"

using platform::Error;

namespace {

// Timestamps at or below this count as unset, so a snapshot stamped 0 reports None rather than
// Stale.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

}  // namespace

std::shared_ptr<APMEManager> APMEManager::sharedInstance() {
  // Made once on first use and never destroyed: its queue may still run blocks while the process
  // ends.
  static const std::shared_ptr<APMEManager>* manager = [] {
    // initWithTaskManager sets the delegate before startTaskManager runs, so any callback from the
    // start finds this manager in place.
    auto made = initWithTaskManager(APMETaskManager::init());
    made->taskManager()->startTaskManager();
    return new std::shared_ptr<APMEManager>(std::move(made));
  }();
  return *manager;
}

std::shared_ptr<APMEManager> APMEManager::initWithTaskManager(std::shared_ptr<APMETaskManager> taskManager) {
  // A null task manager yields a null manager, which the caller must check.
  if (!taskManager) return nullptr;
  auto manager = std::make_shared<APMEManager>(PassKey{}, std::move(taskManager));
  manager->taskManager_->setDelegate(manager);
  return manager;
}

APMEManager::APMEManager(PassKey, std::shared_ptr<APMETaskManager> taskManager)
    : taskManager_(std::move(taskManager)),
      queue_(platform::DispatchQueue::serial(kAPMEExperimentSerialQueueLabel, platform::QualityOfService::kUtility)) {}

int64_t APMEManager::version() { return APMEVersion(); }

// ---- queue ----

void APMEManager::dispatchAsyncOnSerialQueue(platform::Block block) {
  // The block is counted before it is enqueued, so a published() call on another thread sees it at
  // once and waits for it instead of reading an older copy.
  queuedBlocks_.fetch_add(1, std::memory_order_relaxed);
  std::weak_ptr<APMEManager> weak = weak_from_this();
  // Only a weak reference is captured, so a queued block does not keep the manager alive. The
  // block still runs if the manager is gone, but it then neither publishes nor uncounts.
  queue_->async([weak, block = std::move(block)] {
    // An exception is logged and swallowed so that the publish and uncount below still happen.
    try {
      block();
    } catch (const platform::Exception& exception) {
      APMELog(1, kAPMEManagerCodeAsyncException, "Exception on async Experimentation serial queue",
              exception.toObject());
    }
    if (const auto self = weak.lock()) {
      // The block publishes before the count drops, so a reader that sees zero finds the copy this
      // block left. For example, a registration is visible to flagValueForFlagName as soon as the
      // counter returns to 0.
      self->publishOnQueue();
      self->queuedBlocks_.fetch_sub(1, std::memory_order_acq_rel);
    }
  });
}

void APMEManager::dispatchSyncOnSerialQueue(const platform::Block& block) {
  // The block is captured by reference; sync returns only after it has run, so the reference
  // outlives its use.
  queue_->sync([&block] {
    try {
      // A platform::Exception is logged and not rethrown, so the caller continues with whatever
      // the block had set before throwing.
      block();
    } catch (const platform::Exception& exception) {
      APMELog(1, kAPMEManagerCodeSyncException, "Exception on sync Experimentation serial queue", exception.toObject());
    }
  });
}

std::map<std::string, std::shared_ptr<APMEClient>> APMEManager::registeredClients() const {
  // Returns a copy taken under the lock, so callers on either queue can iterate it without holding
  // the lock.
  std::lock_guard<std::mutex> lock(clientsMutex_);
  return registeredClientsBySDKName_;
}

void APMEManager::publishOnQueue() {
  // A new object is made each time instead of changing the old one, so readers still holding the
  // previous shared_ptr keep a consistent view.
  auto made = std::make_shared<Published>();
  made->clients = registeredClients();
  made->defaultFlags = defaultFlagsBySDKName_;
  made->activated = activatedSnapshotsBySDKName_;
  made->launched = launchedSnapshotsBySDKName_;
  std::lock_guard<std::mutex> lock(publishedMutex_);
  published_ = std::move(made);
}

std::shared_ptr<const APMEManager::Published> APMEManager::published() {
  // Blocks still queued (a registration, new snapshots) publish when they have run: the look-up
  // waits for them as it would on the queue.
  if (queuedBlocks_.load(std::memory_order_acquire) != 0) dispatchSyncOnSerialQueue([] {});
  std::lock_guard<std::mutex> lock(publishedMutex_);
  return published_;
}

// ---- registration and lookups ----

std::shared_ptr<APMEClient> APMEManager::registerSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                                                             const platform::Dictionary& defaultFlags) {
  if (!property) {
    APMELog(0, kAPMEManagerCodeNilProperty, "Cannot register client with a nil SDK property");
    return nullptr;
  }
  if (property->name().empty()) {
    APMELog(0, kAPMEManagerCodeNoSDKName, "Cannot register experiment client with no SDK name");
    return nullptr;
  }
  // Every flag is converted before anything is registered; if APMPBFlagCreate rejects a single
  // flag, the method returns null and registers nothing.
  std::vector<std::shared_ptr<APMPBFlag>> flags;
  FlagsByName flagsByName;
  for (const auto& [name, value] : defaultFlags) {
    auto flag = APMPBFlagCreate(platform::Object(name), value);
    if (!flag) {
      APMELog(0, kAPMEManagerCodeInvalidDefaultFlag, "Cannot register experiment client invalid flags. Flag name, value",
              name, value);
      return nullptr;
    }
    flags.push_back(flag);
    flagsByName[name] = flag;
  }
  // The client is built here on the caller's thread; only the bookkeeping below moves to the
  // queue.
  auto client = APMEClient::initWithSDKProperty(property, flags, shared_from_this());
  if (!client) {
    APMELog(1, kAPMEManagerCodeRegisterFailed, "Cannot register client. SDK name", property->name());
    return nullptr;
  }
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, client, flagsByName = std::move(flagsByName)] {
    const auto self = weak.lock();
    if (!self) return;
    const std::string& name = client->SDKName();
    {
      std::lock_guard<std::mutex> lock(self->clientsMutex_);
      // A repeat registration under the same name is logged and then replaces the client, the
      // default flags and the request builder's SDK property.
      if (self->registeredClientsBySDKName_.count(name)) {
        APMELog(3, kAPMEManagerCodeRegisteredAgain,
                "Registered an SDK that has already registered. Default flags will be overwritten. SDK name", name);
      }
      self->registeredClientsBySDKName_[name] = client;
    }
    // Default flags are queue state outside clientsMutex_, because only the queue and the
    // published copy read them.
    self->defaultFlagsBySDKName_[name] = flagsByName;
    APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(client->SDKProperty());
    APMELog(8, kAPMEManagerCodeRegistered, "Registered client", name);
  });
  // The client is returned before the queued block runs. Until then clientForSDKName may return
  // null for it, while flag look-ups wait for the block through published().
  return client;
}

std::shared_ptr<APMEClient> APMEManager::clientForSDKName(const std::string& SDKName) const {
  if (SDKName.empty()) {
    APMELog(0, kAPMEManagerCodeClientEmptyName, "Cannot find the client for empty SDK Name");
    return nullptr;
  }
  // Reads the live map rather than the published copy and does not wait for queued registrations.
  std::lock_guard<std::mutex> lock(clientsMutex_);
  const auto found = registeredClientsBySDKName_.find(SDKName);
  return found == registeredClientsBySDKName_.end() ? nullptr : found->second;
}

std::optional<platform::Object> APMEManager::flagValueForFlagName(const std::string& flagName,
                                                                  const std::string& SDKName) {
  if (SDKName.empty()) {
    APMELog(0, kAPMEManagerCodeLookupEmptySDKName, "Cannot retrieve flag value for empty SDK name");
    return std::nullopt;
  }
  if (flagName.empty()) {
    APMELog(0, kAPMEManagerCodeLookupEmptyFlagName, "Cannot retrieve flag value for empty flag name");
    return std::nullopt;
  }
  // One published copy serves all three levels, so a look-up never mixes state from before and
  // after a concurrent activation.
  const std::shared_ptr<const Published> state = published();
  if (!state->clients.count(SDKName)) {
    APMELog(3, kAPMEManagerCodeNotRegistered, "SDK is not registered yet", SDKName);
    return std::nullopt;
  }
  const auto defaults = state->defaultFlags.find(SDKName);
  if (defaults == state->defaultFlags.end()) {
    APMELog(3, kAPMEManagerCodeNoDefaultFlags, "Cannot get flag for unregistered SDK. SDK name, flag name", SDKName,
            flagName);
    return std::nullopt;
  }
  std::optional<platform::Object> value;
  // Example: the activated snapshot lacks flag "x", the launched one has it with value 2 and the
  // default is 1, so the look-up returns 2. A flag that is present but has no value also falls
  // through to the next level.
  if (const auto activated = state->activated.find(SDKName); activated != state->activated.end()) {
    APMELog(8, kAPMEManagerCodeActivatedFlag, "Looking for activated flag. SDK name, flag name, activated snapshot",
            SDKName, flagName);
    if ((value = APMPBFlagGetValue(activated->second.flagByName(flagName)))) return value;
  }
  if (const auto launched = state->launched.find(SDKName); launched != state->launched.end()) {
    APMELog(8, kAPMEManagerCodeLaunchedFlag,
            "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched flag", SDKName,
            flagName);
    if ((value = APMPBFlagGetValue(launched->second.flagByName(flagName)))) return value;
  }
  // Last level: the defaults that were registered with the client.
  const auto flag = defaults->second.find(flagName);
  if (flag != defaults->second.end() && (value = APMPBFlagGetValue(flag->second))) {
    APMELog(8, kAPMEManagerCodeDefaultFlag,
            "Cannot find launched flag. Returned the default flag value. SDK name, flag name, default flag", SDKName,
            flagName, *value);
    return value;
  }
  APMELog(8, kAPMEManagerCodeNoDefaultValue, "No default flag value. SDK name, flag name", SDKName, flagName);
  return std::nullopt;
}

// ---- activation and state ----

bool APMEManager::activateSnapshotOfSDK(const std::string& SDKName, Error* error) {
  // Only this case fills error; an SDK with nothing pending returns false and leaves error
  // untouched.
  if (SDKName.empty()) {
    APMELog(3, kAPMEManagerCodeActivateEmptyName, "Cannot activate a pending snapshot for an empty SDK name");
    APMSetError(error, 1, "SDK name cannot be empty");
    return false;
  }
  bool activated = false;
  dispatchSyncOnSerialQueue([&] {
    const auto pending = pendingSnapshotsBySDKName_.find(SDKName);
    if (pending == pendingSnapshotsBySDKName_.end()) {
      APMELog(3, kAPMEManagerCodeNoPendingSnapshot, "No pending snapshot to activate. SDK name", SDKName);
      return;
    }
    // A single time stamps both new snapshots and is passed to the task manager, so memory and
    // storage hold the same value.
    const double now = platform::now();
    std::vector<APMEExperiment> running;
    for (const auto& [id, experiment] : pending->second.experimentsByExperimentID()) {
      // ID 0 goes to the launched snapshot and every other ID counts as running. Example: pending
      // {0, 5, 7} gives launched {0} and activated {5, 7}, while pending {0} alone removes the
      // activated snapshot.
      if (id == 0) {
        APMESnapshot launched = *APMESnapshot::initWithSDKName(SDKName, {experiment});
        launched.setTimestamp(now);
        launchedSnapshotsBySDKName_.insert_or_assign(SDKName, std::move(launched));
      } else {
        running.push_back(experiment);
      }
    }
    // As in the database: without running experiments the SDK has no activated snapshot, so that
    // memory and the next launch agree.
    if (running.empty()) {
      activatedSnapshotsBySDKName_.erase(SDKName);
    } else {
      APMESnapshot snapshot = *APMESnapshot::initWithSDKName(SDKName, running);
      snapshot.setTimestamp(now);
      activatedSnapshotsBySDKName_.insert_or_assign(SDKName, std::move(snapshot));
    }
    // The snapshot is copied before erase, which would otherwise destroy the one the task manager
    // is handed.
    APMESnapshot activatedPending = pending->second;
    pendingSnapshotsBySDKName_.erase(pending);
    taskManager_->activatePendingSnapshot(activatedPending, now);
    publishOnQueue();
    APMELog(8, kAPMEManagerCodeActivated, "Successfully activated a snapshot of SDK", SDKName);
    activated = true;
  });
  // Nothing pending is not an error: there is simply nothing new.
  return activated;
}

APMEActivatedSnapshotStatus APMEManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    APMELog(0, kAPMEManagerCodeStatusEmptyName, "Cannot check activated snapshot for empty SDK Name");
    return kAPMEActivatedSnapshotStatusUnknownSDK;
  }
  APMEActivatedSnapshotStatus status = kAPMEActivatedSnapshotStatusUnknownSDK;
  // On the queue, behind any registration still on its way.
  dispatchSyncOnSerialQueue([&] {
    // An unregistered SDK stays UnknownSDK. A registered one with no activated snapshot, or with a
    // non-positive timestamp, is None.
    if (!clientForSDKName(SDKName)) return;
    status = kAPMEActivatedSnapshotStatusNone;
    const auto found = activatedSnapshotsBySDKName_.find(SDKName);
    if (found == activatedSnapshotsBySDKName_.end() || !(found->second.timestamp() > kEpsilon)) return;
    // The snapshot is Stale when its stamp lies further than kAPMEStaleSnapshotInterval from now
    // in either direction, so a stamp ahead of the clock also counts.
    status = std::fabs(found->second.timestamp() - platform::now()) > kAPMEStaleSnapshotInterval
                 ? kAPMEActivatedSnapshotStatusStale
                 : kAPMEActivatedSnapshotStatusFresh;
  });
  return status;
}

void APMEManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    APMELog(0, kAPMEManagerCodeResetEmptyName, "Cannot reset to defaults for empty SDK Name");
    return;
  }
  dispatchSyncOnSerialQueue([&] {
    // Only the activated snapshot is dropped; the launched snapshot and the defaults remain, so
    // look-ups fall back to those. With no activated snapshot, nothing is published or passed to
    // the task manager.
    if (activatedSnapshotsBySDKName_.erase(SDKName) == 0) {
      APMELog(0, kAPMEManagerCodeResetUnregistered, "Cannot reset to defaults for unregistered SDK name", SDKName);
      return;
    }
    publishOnQueue();
    taskManager_->resetToDefaultsForSDKName(SDKName);
    APMELog(8, kAPMEManagerCodeResetDone, "Reset all experiments to default. SDK name", SDKName);
  });
}

std::vector<int32_t> APMEManager::experimentIDs() {
  const std::shared_ptr<const Published> state = published();
  // The set drops IDs shared by several clients and sorts them: activated {7, 3} and {3} give [3,
  // 7].
  std::set<int32_t> ids;
  for (const auto& [name, client] : state->clients) {
    if (!client->SDKProperty()->diversionKey().empty()) continue;
    const auto found = state->activated.find(name);
    if (found == state->activated.end()) continue;
    for (const auto& [id, experiment] : found->second.experimentsByExperimentID()) ids.insert(id);
  }
  return std::vector<int32_t>(ids.begin(), ids.end());
}

void APMEManager::reset() {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  // Memory is cleared after the task manager's reset in the same block, and the wrapper publishes
  // afterwards, so look-ups see no activated or launched snapshots once it has run.
  dispatchAsyncOnSerialQueue([weak] {
    const auto self = weak.lock();
    if (!self) return;
    self->taskManager_->reset();
    self->activatedSnapshotsBySDKName_.clear();
    self->pendingSnapshotsBySDKName_.clear();
    self->launchedSnapshotsBySDKName_.clear();
  });
}

void APMEManager::clearAndDelete() {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  // Same order as reset(), with the task manager's clearAndDelete in place of its reset.
  dispatchAsyncOnSerialQueue([weak] {
    const auto self = weak.lock();
    if (!self) return;
    self->taskManager_->clearAndDelete();
    self->activatedSnapshotsBySDKName_.clear();
    self->pendingSnapshotsBySDKName_.clear();
    self->launchedSnapshotsBySDKName_.clear();
  });
}

std::optional<APMESnapshot> APMEManager::snapshotOnQueue(const std::map<std::string, APMESnapshot>& snapshots,
                                                         const std::string& SDKName) {
  std::optional<APMESnapshot> snapshot;
  // The map is read on the queue because only queue blocks write it; the caller receives a copy.
  dispatchSyncOnSerialQueue([&] {
    const auto found = snapshots.find(SDKName);
    if (found != snapshots.end()) snapshot = found->second;
  });
  return snapshot;
}

std::optional<APMESnapshot> APMEManager::activatedSnapshot(const std::string& SDKName) {
  return snapshotOnQueue(activatedSnapshotsBySDKName_, SDKName);
}
std::optional<APMESnapshot> APMEManager::pendingSnapshot(const std::string& SDKName) {
  return snapshotOnQueue(pendingSnapshotsBySDKName_, SDKName);
}
std::optional<APMESnapshot> APMEManager::launchedSnapshot(const std::string& SDKName) {
  return snapshotOnQueue(launchedSnapshotsBySDKName_, SDKName);
}

// ---- the task manager's calls ----

bool APMEManager::taskManagerShouldFetchExperiments(APMETaskManager& /*taskManager*/) {
  // Returns true as soon as one client wants a fetch: it has no delegate, its delegate lacks the
  // query, or the delegate says yes. With no registered clients the loop never runs and the result
  // is false.
  for (const auto& [name, client] : registeredClients()) {
    const auto delegate = client->delegate();
    if (!delegate || !delegate->respondsToShouldFetchExperimentsForClient() ||
        delegate->shouldFetchExperimentsForClient(*client)) {
      return true;
    }
  }
  return false;
}

void APMEManager::taskManagerDidStart(APMETaskManager& /*taskManager*/, std::vector<APMESnapshot> activatedSnapshots,
                                      std::vector<APMESnapshot> pendingSnapshots,
                                      std::vector<APMESnapshot> launchedSnapshots) {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  // The vectors move into the block, and the wrapper publishes after it runs; that is when flag
  // look-ups first see stored snapshots. A later snapshot for the same SDK within a list replaces
  // an earlier one.
  dispatchAsyncOnSerialQueue([weak, activatedSnapshots = std::move(activatedSnapshots),
                              pendingSnapshots = std::move(pendingSnapshots),
                              launchedSnapshots = std::move(launchedSnapshots)] {
    const auto self = weak.lock();
    if (!self) return;
    for (const APMESnapshot& snapshot : activatedSnapshots) {
      self->activatedSnapshotsBySDKName_.insert_or_assign(snapshot.SDKName(), snapshot);
    }
    for (const APMESnapshot& snapshot : pendingSnapshots) {
      self->pendingSnapshotsBySDKName_.insert_or_assign(snapshot.SDKName(), snapshot);
    }
    for (const APMESnapshot& snapshot : launchedSnapshots) {
      self->launchedSnapshotsBySDKName_.insert_or_assign(snapshot.SDKName(), snapshot);
    }
  });
}

void APMEManager::taskManagerDidFinishFetching(APMETaskManager& /*taskManager*/, std::vector<APMESnapshot> snapshots,
                                               std::map<std::string, Error> errors) {
  // An empty result queues nothing, so look-ups have nothing to wait for.
  if (snapshots.empty() && errors.empty()) {
    APMELog(3, kAPMEManagerCodeNothingToNotify, "No pending snapshots to notify the clients");
    return;
  }
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, snapshots = std::move(snapshots), errors = std::move(errors)] {
    const auto self = weak.lock();
    if (!self) return;
    const auto clients = self->registeredClients();
    std::vector<APMESnapshot> manual;
    // Each snapshot is taken by value so that its flag can be set and it can then be moved into
    // the map.
    for (APMESnapshot snapshot : snapshots) {
      const auto client = clients.find(snapshot.SDKName());
      const auto delegate = client == clients.end() ? nullptr : client->second->delegate();
      // Snapshots whose SDK's delegate takes the new-snapshot call are marked manually activated
      // and handed back to the task manager. The others only wait in the pending map.
      if (delegate && delegate->respondsToClientDidReceiveNewSnapshot()) {
        snapshot.setManuallyActivated(true);
        // This copy is made before the move below.
        manual.push_back(snapshot);
      }
      self->pendingSnapshotsBySDKName_.insert_or_assign(snapshot.SDKName(), std::move(snapshot));
    }
    for (const auto& [name, error] : errors) {
      const auto client = clients.find(name);
      // Errors for SDKs that are not registered are dropped.
      if (client == clients.end()) continue;
      const auto delegate = client->second->delegate();
      if (delegate && delegate->respondsToClientDidReceiveFetchError()) {
        delegate->clientDidReceiveFetchError(*client->second, error);
      }
    }
    // The marked snapshots go to the task manager once, after the loop, and only when there are
    // any.
    if (!manual.empty()) self->taskManager_->upsertPendingSnapshots(manual);
  });
}

void APMEManager::taskManagerDidUpsertPendingSnapshots(APMETaskManager& /*taskManager*/,
                                                       std::vector<APMESnapshot> snapshots) {
  // Runs on the caller's thread rather than the manager queue, so it touches only the locked
  // client map.
  const auto clients = registeredClients();
  for (const APMESnapshot& snapshot : snapshots) {
    const auto found = clients.find(snapshot.SDKName());
    if (found == clients.end()) continue;
    const std::shared_ptr<APMEClient> client = found->second;
    const auto delegate = client->delegate();
    if (!delegate || !delegate->respondsToClientDidReceiveNewSnapshot()) {
      APMELog(0, kAPMEManagerCodeActivateNilName,
              "Cannot notify new snapshot for SDK because the delegate does not implement -clientDidReceiveNewSnapshot:",
              snapshot.SDKName());
      continue;
    }
    std::shared_ptr<platform::DispatchQueue> queue = delegate->queue();
    if (!queue) queue = platform::DispatchQueue::main();
    // The delegate is held weakly across the hop, so one released before the block runs is not
    // called; the client is kept strongly.
    std::weak_ptr<APMEExperimentObserverDelegate> weakDelegate = delegate;
    queue->async([weakDelegate, client] {
      if (const auto target = weakDelegate.lock()) target->clientDidReceiveNewSnapshot(*client);
    });
  }
}
