// APMEClient: an SDK's handle on the experiments manager, made by registration. It reads flag
// values (activated, then launched, then default), activates the latest snapshot, reports
// staleness and resets to defaults, all through the manager, by SDK name. Any thread, except
// the manager's own queue.
#ifndef MEASUREMENT_EXPERIMENTS_APMECLIENT_H_
#define MEASUREMENT_EXPERIMENTS_APMECLIENT_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/experiments/APMEExperimentObserverDelegate.h"
#include "measurement/experiments/APMESDKProperty.h"
#include "measurement/messages/APMPBFlag.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMEManager;

enum APMEClientMessageCode : int64_t {
  kAPMEClientCodeNilProperty = 830000,
  kAPMEClientCodeNilFlags = 830001,
  kAPMEClientCodeEmptyFlagName = 830002,
};

class APMEClient {
 public:
  // A null property logs 830000, missing flags 830001 (level 0); null then.
  static std::shared_ptr<APMEClient> initWithSDKProperty(
      const std::shared_ptr<APMESDKProperty>& property,
      const std::optional<std::vector<std::shared_ptr<APMPBFlag>>>& defaultFlags,
      const std::shared_ptr<APMEManager>& manager);

  // The flag's value (a number or a string); an empty name logs 830002. None without a value.
  std::optional<platform::Object> valueForFlag(const std::string& flagName) const;
  bool activateLatestSnapshot(platform::Error* error) const;
  // Whether the activated snapshot is older than three days.
  bool hasStaleSnapshot() const;
  void resetToDefaults() const;

  const std::string& SDKName() const { return property_->name(); }
  const std::vector<std::shared_ptr<APMPBFlag>>& defaultFlags() const { return defaultFlags_; }
  const std::shared_ptr<APMESDKProperty>& SDKProperty() const { return property_; }
  // Held weakly.
  std::shared_ptr<APMEExperimentObserverDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<APMEExperimentObserverDelegate>& delegate);

  APMEClient(std::shared_ptr<APMESDKProperty> property, std::vector<std::shared_ptr<APMPBFlag>> defaultFlags,
             std::weak_ptr<APMEManager> manager)
      : property_(std::move(property)), defaultFlags_(std::move(defaultFlags)), manager_(std::move(manager)) {}

 private:
  const std::shared_ptr<APMESDKProperty> property_;
  const std::vector<std::shared_ptr<APMPBFlag>> defaultFlags_;
  const std::weak_ptr<APMEManager> manager_;
  mutable std::mutex mutex_;
  std::weak_ptr<APMEExperimentObserverDelegate> delegate_;
};

#endif  // MEASUREMENT_EXPERIMENTS_APMECLIENT_H_
