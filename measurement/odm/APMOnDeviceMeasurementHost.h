// What on-device measurement needs of the engine, which lies above it: the engine's database,
// configuration, identity, its private-set-membership state, the user-property and event paths,
// and its network slot (the upload pass and the PSM request share one request at a time). The
// engine implements it over itself. Every method runs on the engine's worker queue.
#ifndef MEASUREMENT_ODM_APMONDEVICEMEASUREMENTHOST_H_
#define MEASUREMENT_ODM_APMONDEVICEMEASUREMENTHOST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"

class APMDatabase;
class APMEvent;
class APMPSMContext;
class APMRemoteConfig;
class APMUserAttribute;
class QPLNetwork;

class APMOnDeviceMeasurementHost {
 public:
  virtual ~APMOnDeviceMeasurementHost() = default;

  virtual std::shared_ptr<APMDatabase> database() = 0;
  virtual std::shared_ptr<APMRemoteConfig> remoteConfig() = 0;
  // The identity's app ID.
  virtual std::string appID() = 0;
  virtual std::shared_ptr<APMPSMContext> ODM1Context() = 0;
  virtual void setODM1Context(std::shared_ptr<APMPSMContext> context) = 0;
  // The persisted first-open time (0 when none) and the engine's creation time (seconds).
  virtual int64_t firstOpenTimestampMilliseconds() = 0;
  virtual double initTimestamp() = 0;
  virtual std::shared_ptr<platform::DispatchQueue> workerQueue() = 0;

  // The stored user property, or null (also when it cannot be read).
  virtual std::shared_ptr<const APMUserAttribute> userAttributeWithName(const std::string& name) = 0;
  // Answers false when the write failed, so that a caller writing inside a transaction can roll
  // it back; a disabled engine or a property refused by its limit writes nothing and is no failure.
  virtual bool setUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) = 0;
  virtual void removeUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) = 0;
  // Through the engine's event path (conditional user properties, the write transaction).
  virtual void writeEvent(const std::shared_ptr<APMEvent>& event) = 0;
  // The same, with `writes` (database writes that open no transaction of their own) run first
  // inside the event's write transaction: they and the event commit together or not at all. An
  // event that reaches no write transaction (blocked) leaves `writes` to commit alone. Answers
  // whether `writes` committed.
  virtual bool writeEvent(const std::shared_ptr<APMEvent>& event, const std::function<bool()>& writes) = 0;

  // The network slot.
  virtual bool isNetworkReadyForRequest() = 0;
  virtual void setIsNetworkRequestPending(bool pending) = 0;
  virtual std::shared_ptr<QPLNetwork> network() = 0;
  virtual bool shouldUseBackgroundSession() = 0;
  virtual void updateSchedule() = 0;

  // A function that later runs `block` with the host while the engine lives, and does nothing
  // once it has gone (completions and timers hold the engine weakly). Call it on the worker queue.
  using WeakRunner = std::function<void(const std::function<void(APMOnDeviceMeasurementHost&)>& block)>;
  virtual WeakRunner weakRunner() = 0;
  // A function that posts `block` to the worker queue under a block ID, to run with the host while
  // the engine lives. Callable on any thread.
  using WeakPoster =
      std::function<void(const std::string& blockID, std::function<void(APMOnDeviceMeasurementHost&)> block)>;
  virtual WeakPoster weakPoster() = 0;
};

#endif  // MEASUREMENT_ODM_APMONDEVICEMEASUREMENTHOST_H_
