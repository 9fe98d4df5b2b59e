/*
 * Builds what one SDK tells the experiments server in a request. Every mutable field sits behind
 * one mutex, so setters and proto() may run on different threads. proto() assembles the
 * client-property message from the stored fields, falling back to the engine identity's diversion
 * key, and merges in pairs from a weakly held delegate.
 */
#include "measurement/experiments/APMESDKProperty.h"

#include <vector>

#include "measurement/config/APMIdentity.h"
#include "measurement/experiments/APMEMonitor.h"
#include "measurement/messages/APMPBCustomProperty.h"
#include "nano/NANOAccessors.h"

std::shared_ptr<APMESDKProperty> APMESDKProperty::initWithName(const std::string& name) {
  // Only the empty name is refused; any other string is accepted as is.
  if (name.empty()) {
    APMELog(1, kAPMESDKPropertyCodeInvalidName, "Cannot init SDK property with invalid name", name);
    return nullptr;
  }
  return std::make_shared<APMESDKProperty>(name);
}

int64_t APMESDKProperty::version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}
void APMESDKProperty::setVersion(int64_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_ = version;
}
std::string APMESDKProperty::appID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appID_;
}
void APMESDKProperty::setAppID(std::string appID) {
  std::lock_guard<std::mutex> lock(mutex_);
  appID_ = std::move(appID);
}
std::string APMESDKProperty::diversionKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return diversionKey_;
}
void APMESDKProperty::setDiversionKey(std::string diversionKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  diversionKey_ = std::move(diversionKey);
}
std::map<std::string, std::string> APMESDKProperty::customProperties() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return customProperties_;
}
void APMESDKProperty::setCustomProperties(std::map<std::string, std::string> customProperties) {
  std::lock_guard<std::mutex> lock(mutex_);
  customProperties_ = std::move(customProperties);
}
void APMESDKProperty::setDelegate(const std::shared_ptr<APMESDKPropertyProviderDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<APMPBClientProperty> APMESDKProperty::proto() const {
  // proto() reads each field through its getter, taking the lock once per read, so a setter
  // running concurrently can land between two reads.
  std::string key = diversionKey();
  if (key.empty()) {
    if (const auto identity = APMIdentity::sharedInstance()) key = identity->diversionKey();
  }
  if (key.empty()) {
    APMELog(1, kAPMESDKPropertyCodeEmptyDiversionKey, "Diversion key is empty");
    return nullptr;
  }
  auto proto = std::make_shared<APMPBClientProperty>();
  NANOSetString(proto, APMPBClientProperty::kName, name_);
  // Key "k1" with name "sdk" gives "k1-sdk", so one shared key still yields a distinct ID per SDK.
  NANOSetString(proto, APMPBClientProperty::kDiversionId, key + "-" + name_);
  NANOSetString(proto, APMPBClientProperty::kAppId, appID());
  NANOSetInt64(proto, APMPBClientProperty::kVersion, version());

  std::map<std::string, std::string> properties = customProperties();
  std::shared_ptr<APMESDKPropertyProviderDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The delegate is promoted to a strong pointer under the lock but called only after the lock
    // is released, so a delegate that reads this property's getters cannot deadlock on the
    // non-recursive mutex.
    delegate = delegate_.lock();
  }
  if (delegate) {
    for (auto& [name, value] : delegate->dynamicCustomPropertiesForSDKProperty(*this)) {
      // A delegate pair replaces a stored one with the same key, e.g. stored {"k":"a"} plus
      // delegate {"k":"b"} sends "b".
      properties.insert_or_assign(name, std::move(value));
    }
  }
  if (!properties.empty()) {
    std::vector<std::shared_ptr<APMPBCustomProperty>> entries;
    // The map iterates in key order, so the entries are sent sorted by key.
    for (const auto& [name, value] : properties) {
      auto entry = std::make_shared<APMPBCustomProperty>();
      NANOSetString(entry, APMPBCustomProperty::kKey, name);
      NANOSetString(entry, APMPBCustomProperty::kValue, value);
      entries.push_back(std::move(entry));
    }
    NANOSetArray(proto, APMPBClientProperty::kCustomProperties, entries);
  }
  return proto;
}
