// The engine's side of on-device conversion measurement: the engine serves as the host of
// APMOnDeviceMeasurement (measurement/odm), which holds the private-set-membership run and the
// conversion service's questions, and the engine's steps hand over to it.
#include "measurement/engine/APMMeasurement+OnDeviceMeasurement.h"

#include <memory>
#include <string>
#include <utility>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/odm/APMOnDeviceMeasurement.h"
#include "measurement/odm/APMOnDeviceMeasurementHost.h"
#include "measurement/storage/APMDatabase.h"

namespace {

// The host over a live engine; made for one call on the worker queue.
class EngineODMHost final : public APMOnDeviceMeasurementHost {
 public:
  // The host keeps the engine alive by a strong pointer for as long as the host exists. The
  // callables from weakRunner and weakPoster hold only weak pointers, so they never keep the
  // engine alive on their own.
  explicit EngineODMHost(std::shared_ptr<APMMeasurement> engine) : engine_(std::move(engine)) {}

  std::shared_ptr<APMDatabase> database() override { return engine_->database(); }
  // Prefers the engine's own remote config and falls back to the static
  // APMMeasurement::remoteConfig() when the engine has none.
  std::shared_ptr<APMRemoteConfig> remoteConfig() override {
    auto config = engine_->engineRemoteConfig();
    return config ? config : APMMeasurement::remoteConfig();
  }
  // Takes the app ID from the identity when there is one, otherwise from the engine itself.
  std::string appID() override {
    const auto identity = engine_->identity();
    return identity ? identity->appID() : engine_->appID();
  }
  std::shared_ptr<APMPSMContext> ODM1Context() override { return engine_->ODM1Context(); }
  void setODM1Context(std::shared_ptr<APMPSMContext> context) override { engine_->setODM1Context(std::move(context)); }
  // Without a persisted config this answers 0 rather than failing.
  int64_t firstOpenTimestampMilliseconds() override {
    const auto& persisted = engine_->persistedConfig();
    return persisted ? persisted->firstOpenTimestampMilliseconds() : 0;
  }
  double initTimestamp() override { return engine_->initTimestamp(); }
  std::shared_ptr<platform::DispatchQueue> workerQueue() override { return engine_->scheduler()->workerQueue(); }

  // Answers null when the engine has no database or the lookup finds no attribute. The lookup's
  // error is dropped.
  std::shared_ptr<const APMUserAttribute> userAttributeWithName(const std::string& name) override {
    const auto& database = engine_->database();
    if (!database) return nullptr;
    platform::Error error;
    const auto attribute = database->userAttributeWithName(name, &error);
    return attribute ? *attribute : nullptr;
  }
  // A null attribute or a disabled engine goes to setUserAttributeOnWorkerQueue and the call
  // counts as done (true). Otherwise the answer is true when the database write succeeded or the
  // engine refused it by limit, so a refusal by limit does not read as a failure.
  bool setUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) override {
    // A disabled engine only logs that it sets nothing.
    if (!attribute || !engine_->enabled()) {
      engine_->setUserAttributeOnWorkerQueue(attribute);
      return true;
    }
    bool refusedByLimit = false;
    return engine_->setUserPropertyInDatabaseOnWorkerQueue(attribute, &refusedByLimit) || refusedByLimit;
  }
  void removeUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) override {
    engine_->removeUserAttributeOnWorkerQueue(attribute);
  }
  void writeEvent(const std::shared_ptr<APMEvent>& event) override { engine_->writeEventOnWorkerQueue(event); }
  // Answers whether the caller's writes were committed, alongside the event or on their own.
  bool writeEvent(const std::shared_ptr<APMEvent>& event, const std::function<bool()>& writes) override {
    return engine_->writeEventWithPrecedingWritesOnWorkerQueue(event, writes);
  }

  bool isNetworkReadyForRequest() override { return engine_->isNetworkReadyForRequest(); }
  void setIsNetworkRequestPending(bool pending) override { engine_->setIsNetworkRequestPending(pending); }
  std::shared_ptr<QPLNetwork> network() override { return engine_->network(); }
  bool shouldUseBackgroundSession() override { return engine_->shouldUseBackgroundSession(); }
  void updateSchedule() override { engine_->updateSchedule(); }

  // The returned callable runs `block` at once with a fresh host over the engine, if the engine
  // still lives; otherwise it does nothing.
  WeakRunner weakRunner() override {
    std::weak_ptr<APMMeasurement> weak = engine_;
    return [weak](const std::function<void(APMOnDeviceMeasurementHost&)>& block) {
      if (const auto engine = weak.lock()) {
        EngineODMHost host(engine);
        block(host);
      }
    };
  }
  // Two weak checks apply here. If the scheduler is gone when the poster is called, nothing is
  // scheduled. If the engine is gone when the scheduled block runs, `block` is skipped.
  WeakPoster weakPoster() override {
    std::weak_ptr<APMMeasurement> weak = engine_;
    std::weak_ptr<APMScheduler> scheduler = engine_->scheduler();
    return [weak, scheduler](const std::string& blockID, std::function<void(APMOnDeviceMeasurementHost&)> block) {
      const auto liveScheduler = scheduler.lock();
      if (!liveScheduler) return;
      liveScheduler->scheduleOnWorkerQueueBlockID(blockID, [weak, block = std::move(block)] {
        if (const auto engine = weak.lock()) {
          EngineODMHost host(engine);
          block(host);
        }
      });
    };
  }

 private:
  std::shared_ptr<APMMeasurement> engine_;
};

}  // namespace

// Null in, null out.
std::unique_ptr<APMOnDeviceMeasurementHost> APMOnDeviceMeasurementHostForEngine(
    std::shared_ptr<APMMeasurement> engine) {
  if (!engine) return nullptr;
  return std::make_unique<EngineODMHost>(std::move(engine));
}

// Only the event the writes were registered for receives them, matched by address; any other event
// gets an empty function. Taking them also clears the registration, so the writes are handed out
// at most once.
std::function<bool()> APMMeasurement::takePrecedingWrites(const APMEvent& event) {
  if (precedingWritesEvent_ != &event) return {};
  precedingWritesEvent_ = nullptr;
  return std::exchange(precedingWrites_, {});
}

// With no writes, this is a plain event write that answers true. Otherwise the writes are
// registered for this event before it is written. The answer comes from whether the writes ran
// inside the event's transaction; if they never ran, they get a transaction of their own.
bool APMMeasurement::writeEventWithPrecedingWritesOnWorkerQueue(const std::shared_ptr<APMEvent>& event,
                                                                const std::function<bool()>& writes) {
  if (!writes) {
    writeEventOnWorkerQueue(event);
    return true;
  }
  bool ran = false;
  bool committed = false;
  if (event && database_) {
    // The event path may write other events first (timed-out conditional properties): only this
    // event's transaction takes the writes.
    precedingWritesEvent_ = event.get();
    // Captures locals and `writes` by reference, so the registration must not outlive this call.
    // `committed` is set only by the after-commit callback, never by the writes succeeding alone.
    precedingWrites_ = [&] {
      ran = true;
      if (!writes()) return false;
      runAfterCommit([&committed] { committed = true; });
      return true;
    };
    // Its destructor clears the registration when the block ends, whether or not a transaction
    // took it. Without it, a lambda referring to dead locals would stay stored on the engine.
    struct Unclaimed {
      APMMeasurement& engine;
      ~Unclaimed() {
        engine.precedingWritesEvent_ = nullptr;
        engine.precedingWrites_ = nullptr;
      }
    } unclaimed{*this};
    // The caller plans the upload schedule right after (a match ends its run): the event's write
    // transaction reads what the schedule asks, so that the update needs no read of its own.
    ScheduleReadsInWriteTransactions reads(*this);
    writeEventOnWorkerQueue(event);
  }
  // Example: the writes succeed but a trigger refuses the event insert. Then `ran` is true but no
  // commit happens, so the answer is false and the writes do not run again.
  if (ran) return committed;
  // Blocked, or no database: the writes stand alone.
  return database_ && database_->performTransaction(writes);
}

// Each step wraps the engine in a host for this call only. This needs the engine to be owned by a
// shared_ptr for shared_from_this to work.
void APMMeasurement::checkPSMDependencyOnWorkerQueue() {
  noteStep("checkPSMDependency");
  EngineODMHost host(shared_from_this());
  APMOnDeviceMeasurement(host).checkPSMDependency();
}

void APMMeasurement::checkODM2DependencyOnWorkerQueue() {
  noteStep("checkODM2Dependency");
  EngineODMHost host(shared_from_this());
  APMOnDeviceMeasurement(host).checkODM2Dependency();
}

void APMMeasurement::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  noteStep("maybeDeleteExpiredPSMValue");
  EngineODMHost host(shared_from_this());
  APMOnDeviceMeasurement(host).maybeDeleteExpiredPSMValue();
}

void APMMeasurement::initiateODM1ProtocolWithUserData(const platform::Dictionary& userData) {
  noteStep("initiateODM1Protocol");
  EngineODMHost host(shared_from_this());
  APMOnDeviceMeasurement(host).initiateODM1ProtocolWithUserData(userData);
}

void APMMeasurement::retrievePSMResponse() {
  noteStep("retrievePSMResponse");
  EngineODMHost host(shared_from_this());
  APMOnDeviceMeasurement(host).retrievePSMResponse();
}

void APMMeasurement::updateAdsOnDeviceConversionMeasurement() {
  noteStep("updateAdsOnDeviceConversionMeasurement");
  EngineODMHost host(shared_from_this());
  APMOnDeviceMeasurement(host).updateAdsOnDeviceConversionMeasurement();
}
