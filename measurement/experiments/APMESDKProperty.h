// APMESDKProperty: what an SDK tells the experiments server about itself when it registers: its
// name, version, app ID, diversion key and custom properties, plus the pairs a delegate adds at
// request time.
#ifndef MEASUREMENT_EXPERIMENTS_APMESDKPROPERTY_H_
#define MEASUREMENT_EXPERIMENTS_APMESDKPROPERTY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "measurement/messages/APMPBClientProperty.h"

// Experiments-monitor codes of the class (level 1).
enum APMESDKPropertyMessageCode : int64_t {
  kAPMESDKPropertyCodeInvalidName = 860000,
  kAPMESDKPropertyCodeEmptyDiversionKey = 860001,
};

class APMESDKProperty;

// Supplies extra custom properties each time a request is built.
class APMESDKPropertyProviderDelegate {
 public:
  virtual ~APMESDKPropertyProviderDelegate() = default;
  virtual std::map<std::string, std::string> dynamicCustomPropertiesForSDKProperty(const APMESDKProperty& property) = 0;
};

class APMESDKProperty {
 public:
  // An empty name logs 860000 and gives null.
  static std::shared_ptr<APMESDKProperty> initWithName(const std::string& name);

  const std::string& name() const { return name_; }
  int64_t version() const;
  void setVersion(int64_t version);
  std::string appID() const;
  void setAppID(std::string appID);
  // The SDK's own diversion key; empty when it uses the engine identity's.
  std::string diversionKey() const;
  void setDiversionKey(std::string diversionKey);
  std::map<std::string, std::string> customProperties() const;
  void setCustomProperties(std::map<std::string, std::string> customProperties);
  // Held weakly.
  void setDelegate(const std::shared_ptr<APMESDKPropertyProviderDelegate>& delegate);

  // The client-property message: name, "<diversion key>-<name>", version, app ID and the custom
  // properties (the delegate's pairs win on equal keys; the list is set only when not empty).
  // The diversion key is the property's own, else the engine identity's; when both are empty it
  // logs 860001 and gives null, and the SDK is left out of the request.
  std::shared_ptr<APMPBClientProperty> proto() const;

  explicit APMESDKProperty(std::string name) : name_(std::move(name)) {}

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  int64_t version_ = 0;
  std::string appID_;
  std::string diversionKey_;
  std::map<std::string, std::string> customProperties_;
  std::weak_ptr<APMESDKPropertyProviderDelegate> delegate_;
};

#endif  // MEASUREMENT_EXPERIMENTS_APMESDKPROPERTY_H_
